// lists.cpp - lists.dat, info.dat, the list addresses, limits and the
// throttle (see lists.h).
//
// Owns the chain of lists, the approval flag of the message being handled,
// the drop_path line of lists.dat and the stamp of lists.dat as last read.
#include "quarncast/lists.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarncast/log.h"
#include "quarncast/settings.h"
#include "quarncast/statefile.h"
#include "shared/clock.h"
#include "shared/lang.h"
#include "shared/text.h"

namespace cast {

namespace {

// Indexed by the ListOption value, so the order here must match that enum: a name inserted in the
// wrong place makes every later option read under its neighbour's word.
constexpr const char* kOptionNames[kListOptions] = {
    "list",
    "path",
    "archive",
    "quota",
    "reply_to_user",
    "max_size",
    "from_list",
    "moderator",
    "status_interval",
    "subject_prefix",
    "access_join",
    "access_put",
    "access_get",
    "access_who",
    "access_post",
    "access_overwrite",
    "web_abs",
    "web_rel",
    "web",
    "bounce_remove",
    "digest_only",
    "digest_days",
    "digest",
    "domain",
    "title",
    "invisible",
    "access_leave",
    "password",
    "join_cookie",
    "from",
    "footer",
    "max_per_user",
    "list_global",
    "skip_postmaster_check",
    "skip_mailer_check",
    "forward_from_user",
    "footer_html",
    "join_cookie_subject",
    "access_block",
    "log_bounce",
    "max_users",
    "no_welcome_message",
    "no_processed_message",
    "language_file",
    "text_digest",
    "send_faster",
    "to_user",
    "body_template",
    "throttle_hourly",
    "leave_bounces",
};

constexpr const char* kStatNames[kStatShown] = {
    "Received for list", "Sent to list members", "Bounces",    "Requests Processed",
    "Looping Messages",  "Newly Joined",         "Newly Left",
};

// Static state shared by the functions below. head owns the first LIST and each next the one after
// it, so a LIST pointer handed out dies when the chain is freed or reloaded.
struct ListsState {
    std::unique_ptr<LIST> head;
    // While set, list_ismod says yes for any address on any list; a reload does not clear it, only
    // list_setmod does.
    bool approved = false;
    std::string drop_path;  // the drop_path line of lists.dat
    FileStamp seen;
    // False until check_config has run once, so the first call reads lists.dat even if its stamp
    // equals the default one.
    bool looked = false;
};

ListsState& S() {
    static ListsState s;
    return s;
}

int idx(ListOption o) { return static_cast<int>(o); }

// Caps a piece at 200 bytes. The address and path builders below use it on their pieces, so one
// overlong option cannot grow the result without bound.
std::string part(std::string_view s) { return std::string(s.substr(0, 200)); }

std::string trimmed(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return "";
    const std::size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Tab passes, as do bytes from 0x80 up, so UTF-8 text is accepted; without the unsigned cast those
// bytes could be negative and fall below 0x20.
bool has_controls(std::string_view s) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
    }
    return false;
}

// Options whose repeated lines replace the earlier one: the SMTP server
// reads them so, and both must find the same drop files.
bool replaces(ListOption o) { return o == L_DOMAIN || o == L_LIST_GLOBAL; }

// Options whose numbers take the multipliers 'k' and 'm'.
bool multiplied(ListOption o) { return o == L_MAX_PER_USER || o == L_THROTTLE_HOURLY; }

// Repeated lines of an option collect into one comma-separated value: "moderator a" then
// "moderator b" gives "a,b". Only when joining is each side cut to 200 bytes; a single line is
// kept whole.
void put_option(LIST& l, ListOption o, const std::string& value) {
    std::string& v = l.values[idx(o)];
    if (l.set[idx(o)] && !replaces(o))
        v = part(v) + "," + part(value);
    else
        v = value;
    l.set[idx(o)] = true;
}

}  // namespace

const char* list_option_name(ListOption o) { return kOptionNames[idx(o)]; }

int list_option(std::string_view name) {
    for (int i = 0; i < kListOptions; ++i)
        if (strcmpnc(name, kOptionNames[i]) == 0) return i;
    return -1;
}

// Kinds at or past kStatShown have no name and give "", which keeps the index inside kStatNames.
const char* stat_description(StatKind k) {
    const int i = static_cast<int>(k);
    return i >= 0 && i < kStatShown ? kStatNames[i] : "";
}

// Builds a new chain without touching the current one. An option belongs to the "list" line above
// it, and options before the first list are dropped. New lists go in at the head, so the chain
// runs in the reverse of the file's order.
std::unique_ptr<LIST> lists_parse(FILE* f, const std::string& name, std::string& drop_path) {
    std::unique_ptr<LIST> head;
    drop_path.clear();
    std::string line;
    bool cut = false;
    bool named = true;  // the last "list" line named a list
    int lineno = 0;
    while (read_line(f, line, kListsLineMax, cut)) {
        ++lineno;
        // A CR left from a CR LF line end counts as a control character, so without this
        // has_controls would reject the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (cut) {
            emsg("%.200s: line %d is longer than %d characters, skipped", name.c_str(), lineno,
                 static_cast<int>(kListsLineMax));
            continue;
        }
        if (has_controls(line)) {
            emsg("%.200s: line %d holds control characters, skipped", name.c_str(), lineno);
            continue;
        }
        const std::size_t b = line.find_first_not_of(" \t\n");
        if (b == std::string::npos || line[b] == '#') continue;
        const std::size_t e = line.find_first_of(" \t\n", b);
        // For "  quota  5", b is 2 and e is 7, so the word is the 5 characters "quota" and the
        // value is " 5" trimmed to "5". With no blank after the word, e is npos and substr takes
        // the rest of the line.
        const std::string word = line.substr(b, e == std::string::npos ? e : e - b);
        const std::string value = e == std::string::npos ? "" : trimmed(line.substr(e + 1));
        if (word.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Belongs to the whole file rather than to a list, so it is taken before the option lookup
        // and may stand anywhere; the last such line wins.
        if (strcmpnc(word, "drop_path") == 0) {
            drop_path = value;
            continue;
        }
        const int o = list_option(trimmed(word));
        if (o < 0) continue;
        if (o == idx(L_LIST) && value.empty()) {
            // A list without a name would have no directory of its own; the
            // options that follow belong to no list.
            emsg("%.200s: line %d: list without a name, ignored with its options", name.c_str(),
                 lineno);
            // head still points at the previous list here; clearing the flag keeps the nameless
            // list's options from landing on it.
            named = false;
            continue;
        }
        if (o == idx(L_LIST)) {
            named = true;
            auto l = std::make_unique<LIST>();
            l->values[idx(L_LIST)] = value;
            l->set[idx(L_LIST)] = true;
            // The old chain must move into next before head takes the new list, or it would be
            // freed.
            l->next = std::move(head);
            head = std::move(l);
            continue;
        }
        if (head && named) put_option(*head, static_cast<ListOption>(o), value);
    }
    // Runs after all lines are read, so for a list named with an '@' the domain found from the
    // name replaces any domain line, wherever that line stood.
    for (LIST* l = head.get(); l; l = l->next.get()) {
        if (l->values[idx(L_LIST)].find('@') == std::string::npos) continue;
        const qn::ListDropName n = qn::list_drop_name(l->values[idx(L_LIST)], "", "");
        l->values[idx(L_DOMAIN)] = n.domain;
        l->set[idx(L_DOMAIN)] = true;
    }
    return head;
}

// When the file cannot be opened the chain stays as it was. Assigning over a loaded chain frees it
// without saving its counters, which is why list_reload calls list_free first.
bool read_lists(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) {
        emsg("Unable to find ini file in  {%.200s} ", file.c_str());
        return false;
    }
    ListsState& s = S();
    s.head = lists_parse(f, file, s.drop_path);
    std::fclose(f);
    for (LIST* l = s.head.get(); l; l = l->next.get()) {
        list_lang_change(l);
        create_dir(file_alist(l, "x"));
        list_read_info(l);
    }
    // Throttle figures are not kept in info.dat, so each load starts every list on a fresh period
    // with nothing sent.
    for (LIST* l = s.head.get(); l; l = l->next.get()) {
        list_lang_change(l);
        throttle_reset(l, true);
    }
    return true;
}

// list_free writes the counters to info.dat and read_lists picks them up again; in the other
// order, whatever was counted since the last write would be lost. LIST pointers obtained earlier
// are invalid afterwards.
bool list_reload(const std::string& file) {
    list_free();
    return read_lists(file);
}

void list_free() {
    ListsState& s = S();
    for (LIST* l = s.head.get(); l; l = l->next.get()) {
        list_lang_change(l);
        list_write_info(l);
    }
    // Unlinked one by one: a long chain must not free itself recursively.
    while (s.head) s.head = std::move(s.head->next);
}

// Cheap to call often: it reloads only when the stamp of lists.dat has changed. As a reload frees
// every LIST, callers must not keep LIST pointers across this call.
void check_config() {
    ListsState& s = S();
    const std::string file = file_list("lists.dat");
    const FileStamp now = file_stamp(file);
    if (s.looked && now == s.seen) return;
    s.looked = true;
    // The stamp was taken before reading, so a change made during the read shows up as a
    // difference on the next call.
    s.seen = now;
    list_reload(file);
}

// Without an info.dat, as for a new list, the counters keep the values they have. Unknown or short
// lines are skipped.
bool list_read_info(LIST* list) {
    if (!list) return false;
    const std::string path = file_alist(list, "info.dat");
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) {
        imsg("list_read_info(%.200s) failed %.200s", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string line;
    bool cut = false;
    while (read_line(f, line, kListsLineMax, cut)) {
        if (cut) continue;
        const std::vector<std::string> w = token_split(line, " \t\r", 10);
        if (w.size() >= 2 && w[0] == "upto") {
            list->upto = std::atoi(w[1].c_str());
        } else if (w.size() >= 4 && w[0] == "stats") {
            const int kind = std::atoi(w[1].c_str());
            // The kind comes from the file and is used as an index, so a number out of range must
            // be refused before the arrays are written.
            if (kind < 0 || kind >= kStatKinds) continue;
            list->stats_n[kind] = std::atoll(w[2].c_str());
            list->stats_k[kind] = std::atoll(w[3].c_str());
        }
    }
    std::fclose(f);
    return true;
}

// Must stay in the form list_read_info parses: "stats 1 40 90000" means kind 1, 40 events, 90000
// bytes. Kinds from kStatShown on are not saved.
std::string list_info_text(const LIST* list) {
    std::string out = "upto " + std::to_string(list->upto) + "\n";
    for (int k = 0; k < kStatShown; ++k)
        out += "stats " + std::to_string(k) + " " + std::to_string(list->stats_n[k]) + " " +
               std::to_string(list->stats_k[k]) + "\n";
    return out;
}

bool list_write_info(LIST* list) {
    if (!list) return false;
    const std::string path = file_alist(list, "info.dat");
    std::string err;
    if (write_state_file(path, file_alist(list, "info.new"), list_info_text(list), err))
        return true;
    // Tells the two failures apart by the start of the error text, so this depends on the wording
    // write_state_file uses.
    if (err.compare(0, 6, "rename") == 0)
        imsg("Rename info.new, info.dat failed %.200s", err.c_str());
    else
        emsg("Cannot write (%.200s) %.200s", path.c_str(), err.c_str());
    return false;
}

LIST* list_top() { return S().head.get(); }

// Leaves the language switched to the list found, or to the last one in the chain when none
// matches. If two lists share a name, the later one in lists.dat is found, as the chain is
// reversed.
LIST* list_find_name(std::string_view name) {
    for (LIST* l = S().head.get(); l; l = l->next.get()) {
        list_lang_change(l);
        if (strcmpnc(l->values[idx(L_LIST)], name) == 0) return l;
    }
    return nullptr;
}

// A null list reads as having every option empty, which lets the functions below take null for the
// command robot. The reference points into the LIST and ends with it.
const std::string& l_str(const LIST* list, ListOption o) {
    static const std::string none;
    return list ? list->values[idx(o)] : none;
}

// Looks for "true" anywhere in the value, so repeated lines joined to "false,true" count as true.
bool l_true(const LIST* list, ListOption o) {
    return l_str(list, o).find("true") != std::string::npos;
}

// Not the opposite of l_true: an option never set gives false, one set to any text without "false"
// gives true, and the joined value "false,true" gives false.
bool l_notfalse(const LIST* list, ListOption o) {
    return list && list->set[idx(o)] && l_str(list, o).find("false") == std::string::npos;
}

// Reads the leading number only, so a joined "10,20" gives 10 and an unset option 0. For the two
// multiplied options "5k" is 5000 and "2m" is 2000000; for others the letter is ignored.
long long l_num(const LIST* list, ListOption o) {
    const std::string& v = l_str(list, o);
    long long n = std::atoll(v.c_str());
    if (multiplied(o)) {
        if (v.find('m') != std::string::npos)
            n *= 1000000;
        else if (v.find('k') != std::string::npos)
            n *= 1000;
    }
    return n;
}

// Without an '@' find gives npos, and min then leaves kNameCut as the length.
std::string l_nameonly(const LIST* list) {
    const std::string& n = l_str(list, L_LIST);
    return n.substr(0, std::min(n.find('@'), kNameCut));
}

std::string list_domain_of(const LIST* list) {
    const std::string& d = l_str(list, L_DOMAIN);
    return part(d.empty() ? list_domain() : d);
}

// With domain d, a from of "desk" gives "desk@d", while a from holding an '@' is used as it
// stands. Without from the list's name is treated the same way.
std::string list_email(const LIST* list) {
    const std::string d = list_domain_of(list);
    if (!list) return part(qn::list_robot()) + "@" + d;
    const std::string& from = l_str(list, L_FROM);
    const std::string& name = l_str(list, L_LIST);
    if (from.empty())
        return name.find('@') != std::string::npos ? part(name) : part(name) + "@" + d;
    if (from.find('@') != std::string::npos) return part(from);
    return part(from) + "@" + d;
}

// A from option with an '@' is returned without "-request", so such a list has the same address
// here and in list_email. Otherwise "desk" gives "desk-request@d".
std::string list_request(const LIST* list) {
    const std::string d = list_domain_of(list);
    if (!list) return part(qn::list_robot()) + "@" + d;
    const std::string& from = l_str(list, L_FROM);
    if (from.empty()) return part(l_nameonly(list)) + "-request@" + d;
    if (from.find('@') != std::string::npos) return part(from);
    return part(from) + "-request@" + d;
}

// Ignores the from option, unlike the two above: the address is always built on the list's own
// name.
std::string list_bounce(const LIST* list) {
    const std::string d = list_domain_of(list);
    if (!list) return part(qn::list_robot()) + "-bounce@" + d;
    return part(l_nameonly(list)) + "-bounce@" + d;
}

// Sets the language for the whole program, not for one list, so it has to be called again whenever
// work moves to another list. Null or no language file means English; a relative name goes through
// file_list.
void list_lang_change(const LIST* list) {
    const std::string& file = l_str(list, L_LANGUAGE_FILE);
    if (file.empty()) {
        qn::lang_english();
        dmsg("no language file to use - using 'english'");
        return;
    }
    std::string path = file;
    const bool absolute = file[0] == '/' || file[0] == '\\' || (file.size() > 1 && file[1] == ':');
    if (!absolute) path = file_list(file);
    qn::lang_read(path.c_str());
    dmsg("using language file %s", path.c_str());
}

// The approval flag is tested first and overrides both the list and the address. Otherwise the
// moderator option, lowered and split at commas and blanks, is compared entry by entry.
bool list_ismod(const LIST* list, std::string_view address) {
    if (S().approved) return true;
    const std::string mods = qn::lower(l_str(list, L_MODERATOR));
    for (const std::string& m : token_split(mods, ", \t", kModeratorsMax + 5))
        if (strcmpnc(fix_email(m), address) == 0) return true;
    return false;
}

// Holds until the next call, across messages and lists, so it must be set back to false once the
// approved message is done.
void list_setmod(bool approved) { S().approved = approved; }

// The option counts thousands of bytes: 50 gives 50000. Unset and 0 both mean the default.
long long list_max_size(const LIST* list) {
    const long long n = l_num(list, L_MAX_SIZE) * 1000;
    return n == 0 ? kDefaultMaxSize : n;
}

// Unset or negative means the default, but an explicit 0 is returned as 0. The cap keeps the cast
// to int in range.
int max_per_hour(const LIST* list) {
    if (l_str(list, L_MAX_PER_USER).empty()) return kDefaultMaxPerHour;
    const long long n = l_num(list, L_MAX_PER_USER);
    if (n < 0) return kDefaultMaxPerHour;
    return n > 1000000000 ? 1000000000 : static_cast<int>(n);
}

int l_current_users(const LIST* list) { return list ? list->current_users : 0; }

void l_current_users_inc(LIST* list) {
    if (list) ++list->current_users;
}

void stats_add(LIST* list, StatKind kind, long long bytes) {
    const int k = static_cast<int>(kind);
    if (!list || k < 0 || k >= kStatKinds) return;
    ++list->stats_n[k];
    list->stats_k[k] += bytes;
}

// The period is not tied to the clock's hours: it begins at the first check made more than
// kThrottleSeconds after the previous reset, or at once with force.
void throttle_reset(LIST* list, bool force) {
    if (!list) return;
    const time_t now = qn::clock_now();
    const long long since = static_cast<long long>(now - list->throttle_time_reset);
    if (force || since > kThrottleSeconds) {
        list->throttle_time_reset = now;
        list->throttle_messages_sent = 0;
        imsg("reset throttle usage for list '%s'", l_str(list, L_LIST).c_str());
    } else {
        dmsg(
            "rejected throttle_reset for list '%s' - time since last reset is %d, and force was "
            "%d",
            l_str(list, L_LIST).c_str(), static_cast<int>(since), force ? 1 : 0);
    }
}

void throttle_increment(LIST* list) {
    if (!list) return;
    // Must come before the count, or a message that opens a new period would be wiped from it.
    throttle_reset(list, false);
    ++list->throttle_messages_sent;
}

// Only tests; the sender counts through throttle_increment. With a limit of 100 the list is within
// it at 99 sent and held at 100. A limit of 0 or none means no throttling.
bool throttle_hit_limit(LIST* list) {
    if (!list) return false;
    const long long limit = l_num(list, L_THROTTLE_HOURLY);
    if (limit == 0) {
        dmsg("not throttling list '%s' as no throttle_hourly setting found",
             l_str(list, L_LIST).c_str());
        return false;
    }
    // Drops the count of a period that has run out, which would otherwise go on holding the list
    // back.
    throttle_reset(list, false);
    if (list->throttle_messages_sent >= limit) {
        imsg("list '%s' has hit hourly throttle limit - sent '%d' with limit of '%d'",
             l_str(list, L_LIST).c_str(), list->throttle_messages_sent, static_cast<int>(limit));
        return true;
    }
    dmsg("list '%s' is within hourly throttle limit - sent '%d' with limit of '%d'",
         l_str(list, L_LIST).c_str(), list->throttle_messages_sent, static_cast<int>(limit));
    return false;
}

std::string list_dirname(const LIST* list) { return fixdots(l_str(list, L_LIST)); }

std::string file_alist(const LIST* list, std::string_view name) {
    return part(ini_get(qn::I_QUARNCAST_PATH)) + "/" + part(list_dirname(list)) + "/" + part(name);
}

qn::ListDropName list_drop_name_of(const LIST* list) {
    return qn::list_drop_name(l_str(list, L_LIST), l_str(list, L_DOMAIN),
                              l_str(list, L_LIST_GLOBAL));
}

// The base directory comes from the drop_path line last read, so lists.dat must be loaded first
// for that line to count. For the robot, a null list, the address plays no part.
std::string list_drop_path(const LIST* list, std::string_view address) {
    const std::string base = qn::list_drop_base(S().drop_path);
    if (!list) return qn::list_robot_drop_file(base);
    return qn::list_drop_file(base, list_drop_name_of(list), address);
}

// Writes no info.dat, unlike list_free. Clearing looked as well makes the next check_config read
// lists.dat again.
void lists_reset_for_test() {
    ListsState& s = S();
    while (s.head) s.head = std::move(s.head->next);
    s = ListsState{};
}

}  // namespace cast
