// bounce.cpp - header capture, bounce and loop tests, bounce removals and
// the per-sender counter (see bounce.h).
//
// Owns the removal list of the address being scanned and the counter table
// with its hourly reset time.
#include "quarncast/bounce.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <list>
#include <unordered_map>

#include "quarncast/log.h"
#include "quarncast/qnsvr.h"
#include "quarncast/settings.h"
#include "quarncast/users.h"
#include "shared/clock.h"
#include "shared/text.h"

namespace cast {

namespace {

// Decides whether a message is a bounce, finds the address that failed and takes that member off
// the list; separately it counts calls per sender. process_headers must run first, as it fills Msg
// and leaves the stream at the body, where process_bounce starts. A member found there is only
// queued, and list_remove_now later hands the queue to list_remove_lots, which rewrites the
// membership and logs it. The queue and the counter table share one static state without a lock.
// The table stays bounded because dup_count moves a counted sender to the back and trim_table
// drops from the front.
struct DupEntry {
    std::string name;
    int num = 0;
    int bucket = 0;
};

// age owns the entries and index points into it by name, so an entry must enter or leave both
// together, with in_bucket adjusted as well. index relies on list iterators staying valid while
// other entries come and go.
struct BounceState {
    WordList removals;
    std::list<DupEntry> age;  // the one counted longest ago first
    std::unordered_map<std::string, std::list<DupEntry>::iterator> index;
    std::array<int, kDupBuckets> in_bucket{};
    int place = 0;  // bucket of the last entry trimmed
    bool reset_once = false;
    time_t last_reset = 0;
};

BounceState& B() {
    static BounceState s;
    return s;
}

// Ties a header name to its Msg field, so clearing and capturing run over the same table and a
// header added there is handled by both.
struct HeaderName {
    const char* name;
    std::string Msg::*value;
};

// The colon is part of the name, so "To:" cannot match a longer header name that begins alike.
const HeaderName kHeaders[] = {
    {"From:", &Msg::h_from},
    {"To:", &Msg::h_to},
    {"Resent-from:", &Msg::h_resent},
    {"Subject:", &Msg::h_subject},
    {"X-Mailing-List:", &Msg::h_mailing_list},
    {"Reply-To:", &Msg::h_reply_to},
    {"Return-Path:", &Msg::h_return_path},
    {"X-QUARNCAST-Approved:", &Msg::h_approved},
    {"Content-Type:", &Msg::h_content_type},
};

// The words of a bounce line.
std::vector<std::string> bounce_words(std::string_view line) {
    return token_split(line, " ,\t\r\n", 100);
}

// The number a line begins with (after blanks), -1 when none.
int leading_number(std::string_view line) {
    std::size_t p = line.find_first_not_of(" \t");
    if (p == std::string_view::npos || line[p] < '0' || line[p] > '9') return -1;
    long n = 0;
    // The bound keeps a long run of digits from overflowing n; a number cut short there is still
    // far outside 500-599.
    while (p < line.size() && line[p] >= '0' && line[p] <= '9' && n < 100000)
        n = n * 10 + (line[p++] - '0');
    return static_cast<int>(n);
}

// One of the "postmaster" and "mailer-daemon" tests over one value.
void probable_bounce(const LIST* list, Msg& m, const std::string& value, const char* who,
                     ListOption skip, const char* allow, const char* option, bool need_status) {
    if (!qn::icontains(value, who)) return;
    // Tested before the subject, so the option lets the message pass this test in any case. A mark
    // set by an earlier test stays.
    if (l_true(list, skip)) {
        imsg("%s", allow);
        return;
    }
    if (need_status && qn::lower(m.h_subject).find("mail status") == std::string::npos) return;
    m.isbounce = true;
    imsg("Ignoring probable bounce %.200s %.200s, set %s true to stop this", value.c_str(),
         m.h_subject.c_str(), option);
}

void trim_table() {
    BounceState& s = B();
    while (static_cast<int>(s.age.size()) > kDupMax) {
        // e refers into the front node, so its bucket and name are used before pop_front destroys
        // it.
        const DupEntry& e = s.age.front();
        s.place = e.bucket;
        --s.in_bucket[e.bucket];
        s.index.erase(e.name);
        s.age.pop_front();
        dmsg("division_free removed table[%d], total_count is now{%d}", s.place,
             static_cast<int>(s.age.size()));
    }
}

}  // namespace

// --- envelope ----------------------------------------------------------------------

Envelope envelope_of(std::string_view line, std::string& sender) {
    // Cleared first, so sender is non-empty only together with E_SENDER.
    sender.clear();
    if (line.substr(0, 5) != "From ") return E_UNKNOWN;
    std::string_view rest = line.substr(5);
    // The delivery side writes "From " and the bare reverse path, empty for
    // the null one, then two blanks and the date.
    if (rest.empty() || rest[0] == ' ' || rest[0] == '\t') return E_NULL;
    const std::size_t e = rest.find_first_of(" \t\r");
    std::string_view word = rest.substr(0, e);
    if (word == "<>") return E_NULL;
    if (word.size() >= 2 && word.front() == '<' && word.back() == '>')
        word = word.substr(1, word.size() - 2);
    // The word is empty when a carriage return directly follows "From ", which also counts as the
    // null path.
    if (word.empty()) return E_NULL;
    sender = std::string(word.substr(0, kAddressCut));
    return E_SENDER;
}

// --- header capture ------------------------------------------------------------------

void capture_headers(FILE* f, Msg& m) {
    std::string line;
    bool cut = false;
    // Stops just behind the blank line, so the body is read next. Each line stands alone: a folded
    // continuation is not joined to its header, and of a repeated header the last one wins.
    while (read_line(f, line, kHeaderLineMax, cut)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty()) break;
        for (const HeaderName& h : kHeaders) {
            const std::size_t n = std::strlen(h.name);
            if (!qn::iprefix(line, h.name)) continue;
            // What follows the name, without the blanks before it (a header
            // may stand without the blank after its colon).
            std::size_t p = n;
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
            std::string v = line.substr(p, kHeaderValueMax);
            // A control byte inside the line (a lone CR) would break the
            // lines a value is put into: it counts as a blank.
            for (char& c : v)
                if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = ' ';
            m.*h.value = v;
            break;
        }
    }
}

// The tests can only set isbounce, so one hit is enough and no later test undoes it. On the way a
// blank From is filled in and h_user is worked out.
void bounce_tests(const LIST* list, Msg& m) {
    if (m.h_return_path == "<>") {
        m.isbounce = true;
        imsg("Return path is <> so ignoring bounce");
    }
    const std::string posting = list_email(list);
    if (m.h_mailing_list == posting) {
        m.isbounce = true;
        imsg("Found mailing-list header that matched (%.100s) so must be a bounce\n",
             m.h_mailing_list.c_str());
    } else {
        imsg("Checking for loops (%.100s) (%.100s) \n", m.h_mailing_list.c_str(), posting.c_str());
    }
    // Runs before the fallback below, so a Return-Path standing in for a blank From is not tested
    // for "-request@".
    if (m.h_from.find("-request@") != std::string::npos &&
        !ini_true(qn::I_QUARNCAST_ACCEPT_FROM_REQUEST)) {
        m.isbounce = true;
        imsg("Probably bounce as from address contains -request (%.200s)", m.h_from.c_str());
    }
    if (m.h_from.empty()) {
        m.h_from = m.h_return_path;
        imsg("Using returnpath as from was blank (%s)\n", m.h_from.c_str());
    }
    imsg("Fix email (%.200s)", m.h_from.c_str());
    m.h_user = fix_email(m.h_from);
    // Later assignments override earlier ones: Resent-from beats Reply-To, which beats From.
    if (!m.h_reply_to.empty()) m.h_user = fix_email(m.h_reply_to);
    if (!m.h_resent.empty()) m.h_user = fix_email(m.h_resent);
    m.h_user = m.h_user.substr(0, kAddressCut);
    imsg("Fix email done (%.200s)", m.h_user.c_str());
    // A sender with a control byte or a bracket is no address: nothing is
    // answered to it, and it is nobody's membership.
    if (!address_safe(m.h_user)) {
        imsg("Sender (%.200s) is no address, nothing is sent to it", m.h_user.c_str());
        m.h_user.clear();
    }
    for (const std::string* v : {&m.h_from, &m.h_return_path})
        probable_bounce(list, m, *v, "POSTMASTER@", L_SKIP_POSTMASTER_CHECK,
                        "Allowing message from postmaster@ to pass.", "skip_postmaster_check",
                        true);
    if (m.h_return_path == "<>") m.isbounce = true;
    for (const std::string* v : {&m.h_from, &m.h_return_path})
        probable_bounce(list, m, *v, "MAILER-DAEMON@", L_SKIP_MAILER_CHECK,
                        "Allowing message from mailer-daemon@ to pass.", "skip_mailer_check",
                        false);
}

// f must stand at the first header line. The header fields are cleared first, so a Msg used again
// carries nothing over; m.envelope is left alone.
bool process_headers(LIST* list, FILE* f, ScanMode, Msg& m) {
    m.isbounce = false;
    for (const HeaderName& h : kHeaders) (m.*h.value).clear();
    m.h_user.clear();
    capture_headers(f, m);
    bounce_tests(list, m);
    return true;
}

// --- the failed address ----------------------------------------------------------------

bool BounceScan::feed(std::string_view line) {
    // The first address found stays, whatever lines follow.
    if (found()) return true;
    line = line.substr(0, kBounceLineMax);
    const int code = leading_number(line);
    if (code >= 500 && code <= 599) {
        const std::vector<std::string> w = bounce_words(line);
        if (w.size() >= 2 && w[1].find('>') != std::string::npos) {
            address_ = w[1].substr(0, w[1].find('>') + 1);
            imsg("Bounce for user (%.200s)", address_.c_str());
            return true;
        }
    }
    if (line.substr(0, 4) == "For ") {
        const std::vector<std::string> w = bounce_words(line);
        if (w.size() >= 2) {
            address_ = w[1];
            imsg("Bounce for user (%.200s)", address_.c_str());
            return true;
        }
    }
    // marker_ carries over between calls: "did not reach" at the start of a line sets it, lines of
    // up to two characters leave it waiting, and the next longer line gives its first word as the
    // address. It is cleared before the words are looked at, so a longer line of blanks uses it
    // up.
    if (marker_ && line.size() > 2) {
        marker_ = false;
        const std::vector<std::string> w = bounce_words(line);
        if (!w.empty()) {
            address_ = w[0];
            imsg("Bounce for exchange user (%.200s)", address_.c_str());
            return true;
        }
    } else if (line.substr(0, 13) == "did not reach") {
        marker_ = true;
    }
    return false;
}

std::string bounce_member(std::string_view address) {
    std::string a(address);
    if (!a.empty() && a[0] == '<') {
        a.erase(0, 1);
        const std::size_t gt = a.find('>');
        if (gt != std::string::npos) a.erase(gt);
    }
    return a;
}

// Returns true when an address was queued for removal. It must be found in the body, the message
// must have come with the null reverse path, and the address must be a member of the list.
bool process_bounce(LIST* list, FILE* f, ScanMode, const Msg& m) {
    const long body = std::ftell(f);
    if (l_true(list, L_LOG_BOUNCE)) {
        const std::string path = file_list("bounces.log");
        if (FILE* out = std::fopen(path.c_str(), "a")) {
            std::fputs("-------------\n", out);
            copy_rest(f, out, false);
            std::fclose(out);
        } else {
            emsg("Could not write (%.200s) %.200s", path.c_str(), std::strerror(errno));
        }
        // Copying to the log has used up the stream; without going back, the scan below would
        // start at its end.
        std::fseek(f, body, SEEK_SET);
    }
    BounceScan scan;
    std::string line;
    bool cut = false;
    while (!scan.found() && read_line(f, line, kBounceLineMax, cut)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        scan.feed(line);
    }
    if (!scan.found() || !list) return false;
    const std::string member = bounce_member(scan.address());
    // Delivery reports travel with an empty reverse path. A message with a sender of its own may
    // merely quote a "550" line, which must not cost the quoted member the subscription.
    if (m.envelope != E_NULL) {
        imsg("Bounce for (%.200s) did not come with the null reverse path, nobody is removed",
             member.c_str());
        return false;
    }
    bool is_member = false;
    for (const USER& u : list_users_read(list))
        if (strcmpnc(u.name, member) == 0) is_member = true;
    if (!is_member) {
        imsg("Bounce for (%.200s) names no member of the list, nobody is removed", member.c_str());
        return false;
    }
    list_remove_add(list, member, "bounce");
    return true;
}

// --- removals -------------------------------------------------------------------------

void list_remove_add(LIST*, const std::string& address, const std::string&) {
    dmsg("List_remove_add (%s)\n", address.c_str());
    // The queue does not record the list, so it has to be emptied with list_remove_now for the
    // same list before another one is scanned.
    word_addend(B().removals, address);
}

void list_remove_now(LIST* list) {
    BounceState& s = B();
    if (s.removals.empty()) return;
    WordList todo;
    // The queue is empty before the work starts, so no address is handled twice. Without a list
    // the addresses are dropped.
    todo.swap(s.removals);
    if (list) list_remove_lots(list, todo, "remove_now");
}

const WordList& removal_list() { return B().removals; }

// Changes the chain in memory, writes it back once, then logs the names users_del accepted. If the
// log cannot be opened, the removal still stands.
void list_remove_lots(LIST* list, const WordList& members, const std::string& reason_text) {
    imsg("List_remove_lots called\n");
    if (!list) return;
    std::string reason = reason_text.substr(0, 200);
    // The reason has to fit on the single '#' line of removed.log, so it ends at the first line
    // break.
    reason = reason.substr(0, reason.find_first_of("\r\n"));
    UserChain& chain = list_users_read(list);
    std::vector<std::string> removed;
    for (const std::string& raw : members) {
        const std::string a = bounce_member(raw);
        imsg("User {%.200s} is being removed from list (%.200s)", a.c_str(),
             l_str(list, L_LIST).c_str());
        if (users_del(chain, a)) {
            stats_add(list, S_LEFT, 0);
            removed.push_back(a);
        }
    }
    users_write(list, chain);
    if (removed.empty()) return;
    const std::string path = file_alist(list, "removed.log");
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) return;
    for (const std::string& a : removed)
        std::fprintf(f, "# %.200s\n%.200s\n", reason.c_str(), printable(a, true).c_str());
    // The sync works on the file descriptor, so what stdio still buffers must be handed down
    // first.
    std::fflush(f);
    qnsvr_wait_sync(fileno(f), true);
    std::fclose(f);
}

// --- the per-sender counter ---------------------------------------------------------------

int str_hash(std::string_view text, int n) {
    // Each byte is weighted by its position times 8: "ab" gives 97 * 0 + 98 * 8 = 784, which n =
    // 100 puts in bucket 84. n must be positive. Two senders in one bucket are not mixed up, since
    // dup_count looks them up by full name.
    long long h = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        h += static_cast<long long>(static_cast<unsigned char>(text[i])) *
             static_cast<long long>(i) * 8;
    const int r = static_cast<int>(h % n);
    return r < 0 ? -r : r;
}

// Returns the sender's count since the last reset, this call included. Names are compared exactly,
// so a difference in case makes two senders, and one trimmed from the table starts again at 1.
int dup_count(const std::string& sender) {
    BounceState& s = B();
    auto it = s.index.find(sender);
    if (it != s.index.end()) {
        // splice moves the entry to the back without copying it, so the iterator in index stays
        // valid and a busy sender is trimmed last.
        s.age.splice(s.age.end(), s.age, it->second);
        const int num = ++it->second->num;
        emsg("n->num is (%d)", num);
        return num;
    }
    const int b = str_hash(sender, kDupBuckets);
    const bool empty = s.in_bucket[b] == 0;
    s.age.push_back(DupEntry{sender, 1, b});
    s.index[sender] = std::prev(s.age.end());
    ++s.in_bucket[b];
    if (empty) {
        dmsg("no name struct at that point on table yet");
        dmsg("so new one added,total count = {%d}", static_cast<int>(s.age.size()));
    } else {
        dmsg("new one added,total count = {%d}", static_cast<int>(s.age.size()));
    }
    // Trimming follows the insertion, so the new entry is already at the back when the oldest one
    // goes.
    trim_table();
    return 1;
}

// Acts only when called, and the first call resets in any case. Entries and their order stay, so a
// known sender's next dup_count goes from 0 to 1.
void hourly_subtract() {
    BounceState& s = B();
    const time_t now = qn::clock_now();
    if (s.reset_once && now - s.last_reset <= kDupResetSeconds) return;
    s.reset_once = true;
    s.last_reset = now;
    dmsg("Resetting users' messages posted count.");
    for (DupEntry& e : s.age) e.num = 0;
}

// Brings the table down to at most kDupMax entries; it does not empty it.
void table_del() {
    BounceState& s = B();
    dmsg("table_del called, total_count is {%d}, table_place is {%d}",
         static_cast<int>(s.age.size()), s.place);
    trim_table();
}

// Counts distinct senders, not messages; one whose count was reset to 0 is still included.
int dup_total() { return static_cast<int>(B().age.size()); }

void bounce_reset_for_test() { B() = BounceState{}; }

}  // namespace cast
