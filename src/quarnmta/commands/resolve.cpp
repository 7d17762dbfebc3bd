// resolve.cpp - the resolution of one recipient address into records.
//
// process_address takes one address, whether the RCPT named it or a
// configured forward, an alias, an include file or a user's forward file:
// a program ('|') or file ('/') target is recorded with the user it runs
// as, a remote address goes to the chain as it is, and a local name is
// expanded through its alias (recursively, with the done-alias list against
// loops) or asked of the user lookup, whose reply may read the user's
// forward file in turn.  The configured forward rules (with priorities)
// and copy rules hand their targets to the same resolution.  Each target is
// one step of the RCPT (rcpt_step, rcpt_done), whose answer waits for all.
//
// What the client typed, and what rules build from it, is resolved as the
// client's (PA_CLIENT): never a program or a file, nor a path.  The targets
// of an alias are the administrator's, whatever address led to the alias.
//
// Forward files and include files belong to users: each is read only when
// it is a regular file that its reader may trust (a forward file owned by
// its user or root and not writable by everyone, an include file reached
// through no link of another owner), at most kFwdFileMax bytes of it, and
// the programs and files it names run as its owner, never as root.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/profile.h"
#include "common/strings.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/alias.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/rcpt.h"
#include "quarnmta/commands/rcpt_internal.h"
#include "quarnmta/commands/userlookup.h"
#include "quarnmta/commands/virt.h"
#include "quarnmta/engine/tcp.h"
#include "shared/text.h"
#include "shared/wildrep.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;
constexpr const char* kIncludeWord = ":include:";

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

std::string unbracket(std::string s) {
    if (!s.empty() && s.front() == '<') s.erase(0, 1);
    if (!s.empty() && s.back() == '>') s.pop_back();
    return s;
}

// check_lwrusername "always": local names are looked up in lower case from
// the start.
bool always_lower() {
    const char* v = qn::qnc_getn(qn::M_CHECK_LWRUSERNAME, 0);
    return v && strcasecmp(v, "always") == 0;
}

// Aliases met a second time within one expansion (the loop guard), so that
// an expansion that ends in nothing but loops can be told from one that
// drops its targets on purpose.
unsigned g_alias_loops = 0;

StepOutcome ok_step(const char* reply, const char* log) {
    StepOutcome o;
    o.reply = reply;
    o.log = log;
    return o;
}

// --- reading users' files ----------------------------------------------------------

// Owns a descriptor opened for reading a user's file.
struct ReadFd {
    int fd = -1;
    ReadFd() = default;
    ReadFd(const ReadFd&) = delete;
    ReadFd& operator=(const ReadFd&) = delete;
    ~ReadFd() {
        if (fd >= 0) PIPECLOSE_M(fd);
    }
};

// What the file checks found.
struct UserFile {
    std::string text;
    uid_t owner = 0;
    gid_t group = 0;
};

// Opens and reads a user's file without ever waiting on it (a FIFO or a
// device is refused, not opened for good).  need_owner: the file must be
// owned by that user or root and not be writable by everyone.  false with
// the reason in why; errno_out holds the system error of a failed open.
bool read_user_file(const std::string& path, const uid_t* need_owner, UserFile& out,
                    std::string& why, int& errno_out) {
    errno_out = 0;
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0) {
        errno_out = errno;
        why = strerror(errno);
        return false;
    }
    ReadFd f;
    f.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (f.fd < 0) {
        errno_out = errno;
        why = strerror(errno);
        return false;
    }
    PIPEOPEN_M(f.fd);
    struct stat st {};
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return false;
    }
    if (S_ISLNK(link.st_mode) && link.st_uid != st.st_uid && link.st_uid != 0) {
        why = "reached through a link of another owner";
        return false;
    }
    if (need_owner && st.st_uid != *need_owner && st.st_uid != 0) {
        why = "owned by another user";
        return false;
    }
    if (need_owner && (st.st_mode & S_IWOTH)) {
        why = "writable by everyone";
        return false;
    }
    out.owner = st.st_uid;
    out.group = st.st_gid;
    char buf[8192];
    while (out.text.size() < kFwdFileMax) {
        const size_t want = std::min(sizeof buf, kFwdFileMax - out.text.size());
        const ssize_t n = read(f.fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// --- the rules --------------------------------------------------------------------------

// A parsed forward, forward_on_from, forward_cc or forwardcc_on_from value.
struct Rule {
    bool wild = false;  // "$WILD " before it
    int priority = kPriorityDefault;
    std::string pattern;
    std::string targets;
};

// "[$WILD ][@priority ]pattern targets": false for a value that names no
// targets.
bool parse_rule(std::string_view v, bool allow_wild, bool allow_priority, Rule& r) {
    r = Rule{};
    if (allow_wild && v.substr(0, 6) == "$WILD ") {
        r.wild = true;
        v.remove_prefix(6);
    }
    if (allow_priority && v.size() > 1 && v[0] == '@' &&
        ((v[1] >= '0' && v[1] <= '9') ||
         (v[1] == '-' && v.size() > 2 && v[2] >= '0' && v[2] <= '9'))) {
        const size_t b = v.find_first_of(" \t");
        if (b == std::string_view::npos) return false;
        r.priority = atoi(std::string(v.substr(1, b - 1)).c_str());
        if (r.priority < 0) r.priority = 0;
        v.remove_prefix(b);
        while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    }
    const size_t b = v.find_first_of(" \t");
    if (b == std::string_view::npos || b == 0) return false;
    r.pattern.assign(v.substr(0, b));
    v.remove_prefix(b);
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    if (v.empty()) return false;
    r.targets.assign(v);
    return true;
}

// The target list of a matching rule: as it stands for programs and files,
// else the key substituted into it ("$WILD ") or rewritten by virt_apply.
std::string rule_targets(const Rule& r, const std::string& key, bool special) {
    if (special) return r.targets;
    std::string out;
    if (r.wild) {
        qn::wildrep(key, r.pattern, r.targets, out);
        return out;
    }
    virt_apply(key.c_str(), out, r.targets.c_str());
    return out;
}

// --- resolving one address -----------------------------------------------------------------

// What resolving one address came to.
constexpr int RESOLVED = 1;  // taken (recorded, asked for, or expanded)
constexpr int NOTHING = 0;   // an empty text
constexpr int REFUSED = -1;  // a program or file target the ids may not run

// A program or file target: recorded with the ids it runs as.
int special_target(int c, const std::string& addr, int uid, int gid, const std::string& orig,
                   bool fromuser) {
    // A file target of an alias carries its domain behind a '|' as well.
    const bool file = addr[0] != '|';
    static constexpr const char* kSpecialOk = "250 Command RCPT  OK\r\n";
    static constexpr const char* kSpecialLog = "Command RCPT OK (special delivery accepted)";
    const char* w = qn::qnc_get(qn::M_WRITETOFILE_DEFAULT_USER);
    if (file && *w) {
        const int n = atoi(w);
        if (n == -1) {
            // File deliveries are switched off: the RCPT is still answered.
            rcpt_step_done(c, ok_step(kSpecialOk, kSpecialLog));
            return RESOLVED;
        }
        // A user's own file is written as that user.
        if (!fromuser) uid = gid = n;
    }
    std::string uinfo, why;
    const int made = make_xspecial(orig, uid, gid, addr, fromuser, uinfo, why);
    if (made == XS_REFUSED) {
        XMSG(4, " in=%02d: Refusing %s target %s for %s: %s", c, file ? "file" : "program",
             addr.c_str(), orig.c_str(), why.c_str());
        return REFUSED;
    }
    const int step = rcpt_step(c);
    if (made == XS_BROKEN)
        rcpt_lose(c, addr.c_str(), why.c_str());
    else
        add_fwd_u(c, ("<" + addr + ">").c_str(), uinfo.c_str(), 0, 0, 0);
    if (made == XS_OK) XMSG(1, " in=%02d: process_address adding %s to fwdpath", c, uinfo.c_str());
    rcpt_done(c, step, ok_step(kSpecialOk, kSpecialLog));
    return RESOLVED;
}

// What a client typed, or what became of it, is never a program or file
// target, nor a path: such a text is an unknown local user.
bool client_special(std::string_view a) {
    return a.find_first_of("/\\|") != std::string_view::npos ||
           a.find("..") != std::string_view::npos || a[0] == '@';
}

void refuse_client_special(int c, const std::string& a) {
    XMSG(1, " in=%02d: %s is taken for nobody: a client's address is never a program or file", c,
         qn::printable(a).c_str());
    StepOutcome o;
    o.kind = StepKind::refused;
    o.fail = "Command rejected: wierd RCPT";
    o.reply = "550 Unknown local user\r\n";
    o.log = "Command RCPT NOT OK (stonewalled local user with \\ or / in the name)";
    if (qn::qnc_true(qn::M_DELAY_BADRCPT))
        o.delayed = "501 The recipient's name has an invalid character in it";
    rcpt_step_done(c, std::move(o));
}

void ask_user(int c, const std::string& key, bool self) {
    if (self) {
        XMSG(4, " in=%02d: process_address sending self-aliased user_lookup for %s", c,
             key.c_str());
        if (always_lower())
            user_lookup(key.c_str(), cmd_user_lookup_lwr, c, 0);
        else
            user_lookup(key.c_str(), cmd_user_lookup_norm, c, 1);
        return;
    }
    if (always_lower())
        user_lookup(key.c_str(), cmd_user_lookup_lwr, c, 1);
    else
        user_lookup(key.c_str(), cmd_user_lookup_norm, c, 0);
}

// The global aliases are consulted after the domain's own unless the
// domain's settings keep them apart.
bool global_aliases_too(const std::string& domain, int cls, bool found) {
    if (found || cls == qn::DOM_VIRTUAL) return false;
    bool aliasdom = false;
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_ALIAS_FILE_DOMAIN, i); ++i) {
        const std::string s = v;
        if (qn::lib_matchdom(s.substr(0, s.find(' ')), domain)) {
            aliasdom = true;
            break;
        }
    }
    if (aliasdom) return qn::qnc_true(qn::M_ALIAS_FALLTHROUGH);
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_FALLBACK_ADDRESS, i); ++i) {
        const std::string s = v;
        if (qn::lib_matchdom(s.substr(0, s.find(' ')), domain))
            return qn::qnc_true(qn::M_GLOBALALIAS_BEFORE_FALLBACK);
    }
    return true;
}

int process_address_real(const std::string& in, int c, int uid, int gid, const std::string& orig,
                         int origin) {
    CChan& ch = chan_alloc(c);
    const bool fromuser = origin == PA_USER;
    std::string a = in;
    size_t lead = 0;
    while (lead < a.size() && is_blank(a[lead])) ++lead;
    a.erase(0, lead);
    if (a.empty() || a == "\"\"") return NOTHING;
    if (a.size() >= 2 && a.front() == '"' && a.back() == '"') a = a.substr(1, a.size() - 2);
    while (!a.empty() && is_blank(a.back())) a.pop_back();
    if (a.empty()) return NOTHING;
    XMSG(4, " in=%02d: process_address (%s) (%d/%d)", c, a.c_str(), uid, gid);

    if (origin == PA_CLIENT && client_special(a)) {
        refuse_client_special(c, a);
        return RESOLVED;
    }
    if (a.find('/') != std::string::npos || a[0] == '|')
        return special_target(c, a, uid, gid, orig, fromuser);

    const size_t at = address_at(a);
    std::string name = at == std::string::npos ? a : a.substr(0, at);
    std::string domain = at == std::string::npos ? "" : qn::lower(a.substr(at + 1));
    const int cls = at == std::string::npos ? qn::DOM_PRIMARY : qn::lib_isme(domain);
    if (cls == qn::DOM_REMOTE && ch.txn.authauto != 1) {
        std::string target = "<" + a + ">";
        // The first hop of a route never decides where the mail goes.
        remove_route(target);
        const int step = rcpt_step(c);
        XMSG(1, " in=%02d: process_address adding %s to fwdpath", c, target.c_str());
        add_fwd(c, target.c_str());
        rcpt_done(c, step,
                  ok_step("250 Command RCPT User OK\r\n",
                          "Command RCPT OK (redirection to remote user)"));
        return RESOLVED;
    }

    std::string alias;
    get_alias(name, alias, domain.empty() ? nullptr : domain.c_str());
    if (!domain.empty() && global_aliases_too(domain, cls, !alias.empty()))
        get_alias(name, alias, nullptr);
    if (domain.empty()) domain = qn::lower(qn::lib_domainname());

    const std::string key = name + "@" + domain;
    if (alias.empty()) {
        XMSG(2, " in=%02d: process_address sending user_lookup for %s", c, name.c_str());
        ask_user(c, key, false);
        return RESOLVED;
    }

    if (alias.find('@') != std::string::npos)
        XMSG(1, " in=%02d: got alias (%s) for %s", c, alias.c_str(), name.c_str());
    else
        XMSG(1, " in=%02d: got alias (%s)@%s for %s", c, alias.c_str(), domain.c_str(),
             name.c_str());
    if (donealiases_check(name.c_str(), domain.c_str())) {
        XMSG(1, " in=%02d: process_address already done alias %s", c, name.c_str());
        ++g_alias_loops;
        return RESOLVED;
    }
    donealiases_add(name.c_str(), domain.c_str());
    // The alias's own step comes before those of its targets, and completes
    // once they have all started.  Its targets are the administrator's:
    // whatever the address came from, they may be programs and files.
    const int step = rcpt_step(c);
    const auto records_before = std::distance(ch.txn.fwdfirst.begin(), ch.txn.fwdfirst.end());
    const unsigned loops_before = g_alias_loops;
    const int inner = origin == PA_CLIENT ? PA_CONF : origin;

    XMSG(2, " in=%02d: process_address crunching alias %s", c, alias.c_str());
    std::string rest = alias;
    for (;;) {
        size_t sep = rest.find(',');
        if (sep == std::string::npos) sep = rest.find(';');
        if (sep == std::string::npos) break;
        std::string item = rest.substr(0, sep);
        rest.erase(0, sep + 1);
        size_t skip = 0;
        while (skip < item.size() && item[skip] >= 1 && item[skip] <= 32) ++skip;
        item.erase(0, skip);
        XMSG(2, " in=%02d: alias pulled off (%s), remaining (%s)", c, item.c_str(), rest.c_str());
        if (item.empty()) continue;
        if (item == name || item == a) {
            ask_user(c, key, true);
            continue;
        }
        std::string target = item;
        if (item.find_first_of("|/") != std::string::npos)
            target = item + "|" + domain;
        else if (item.find('@') == std::string::npos && cls == qn::DOM_VIRTUAL)
            target = item + "@" + domain;
        process_address_real(target, c, uid, gid, a, inner);
    }
    XMSG(2, " in=%02d: alias left with (%s)", c, rest.c_str());
    if (rest.empty()) {
    } else if (rest.compare(0, strlen(kIncludeWord), kIncludeWord) == 0) {
        process_aliasfwds(c, rest.substr(strlen(kIncludeWord)).c_str(), orig.c_str());
    } else if (rest == name) {
        XMSG(4, " in=%02d: process_address sending self-aliased user_lookup for %s", c,
             key.c_str());
        ask_user(c, key, false);
    } else if (rest.find_first_of("|/") != std::string::npos) {
        process_address_real(rest + "|" + domain, c, uid, gid, a, inner);
    } else if (rest.find('@') == std::string::npos) {
        process_address_real(rest + "@" + domain, c, uid, gid, a, inner);
    } else {
        process_address_real(rest, c, uid, gid, a, inner);
    }
    // An alias that only leads back to aliases already met (postmaster
    // aliased to a sysadmin address that is postmaster itself) names no
    // mailbox at all: taking the mail would lose it.
    if (step == 0 && g_alias_loops != loops_before && ch.txn.nusers == ch.txn.upto + 1 &&
        std::distance(ch.txn.fwdfirst.begin(), ch.txn.fwdfirst.end()) == records_before)
        rcpt_lose(c, name.c_str(), "the alias leads to no recipient (alias loop)");
    StepOutcome o = ok_step("250 Command RCPT User found OK\r\n", "Command RCPT OK (got aliases)");
    o.hackchan = true;
    rcpt_done(c, step, std::move(o));
    return RESOLVED;
}

}  // namespace

// --- parsers ---------------------------------------------------------------------------------

size_t address_at(std::string_view a) {
    // The split every reader makes; a domain with quotes is none.
    const qn::AddrScan sc = qn::addr_scan(a);
    return sc.quote_after ? std::string_view::npos : sc.last_at;
}

std::string address_domain(std::string_view a) {
    const size_t at = address_at(a);
    return at == std::string_view::npos ? "" : qn::lower(std::string(a.substr(at + 1)));
}

std::vector<std::string> user_file_lines(std::string_view text, int& toolong) {
    std::vector<std::string> lines;
    toolong = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (end - pos > kFwdLineMax)
            ++toolong;
        else
            lines.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

FwdLine fwdfile_line(std::string_view raw, std::string_view domain) {
    FwdLine r;
    std::string line(raw.substr(0, kFwdLineMax));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || is_blank(line.back())))
        line.pop_back();
    if (line.size() <= 1) {
        r.skip = true;
        return r;
    }
    r.text = line;
    if (line.empty()) {
        r.skip = true;
        return r;
    }
    if (line[0] == '|' || (line[0] == '"' && line.size() > 1 && line[1] == '|')) {
        if (line[0] == '"') {
            line.erase(0, 1);
            if (!line.empty() && line.back() == '"') line.pop_back();
        }
        if (!domain.empty()) line += "|" + std::string(domain);
        r.targets.push_back(line);
        r.count = 1;
        return r;
    }
    // Targets are separated by runs of ';', ',' and blanks outside double
    // quotes, so that "a@x b@y" names two of them.
    static constexpr const char* kSeps = ";, \t";
    auto next_sep = [&line](size_t from) {
        bool quoted = false;
        for (size_t i = from; i < line.size(); ++i) {
            if (line[i] == '"') quoted = !quoted;
            if (!quoted && strchr(kSeps, line[i])) return i;
        }
        return std::string::npos;
    };
    size_t pos = 0;
    for (;;) {
        while (pos < line.size() && strchr(kSeps, line[pos])) ++pos;
        const size_t end = next_sep(pos);
        if (end == std::string::npos) break;
        std::string item = line.substr(pos, end - pos);
        pos = end;
        if (!item.empty() && item.front() == '"') item.erase(0, 1);
        if (!item.empty() && item.back() == '"') item.pop_back();
        if (item.compare(0, 5, "$user") == 0 || item.compare(0, 5, "$USER") == 0)
            r.keep = true;
        else if (!item.empty())
            r.targets.push_back(item);
        ++r.count;
    }
    const std::string last = pos < line.size() ? line.substr(pos) : "";
    if (strncasecmp(last.c_str(), "$user", 5) == 0)
        r.keep = true;
    else if (!last.empty())
        r.targets.push_back(last);
    ++r.count;
    return r;
}

std::string include_line(std::string_view raw) {
    std::string line(raw.substr(0, kFwdLineMax));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.find('|') == std::string::npos) qn::strip_spaces(line);
    qn::strip_brackets(line);
    return line;
}

// --- the public entries ------------------------------------------------------------------------

int process_address(const char* address, int c, int uid, int gid, const char* orig, int origin) {
    ASSERTCHAN(c);
    qn::pf_start(qn::PF_ADDRESS);
    const int r =
        process_address_real(address ? address : "", c, uid, gid, orig ? orig : "", origin);
    qn::pf_end(qn::PF_ADDRESS);
    return r;
}

int cmd_add_forward(const char* targets_in, int c, int uid, int gid, const char* orig, int origin) {
    const std::string targets = targets_in ? targets_in : "";
    std::vector<std::string> pieces(1);
    bool quoted = false;
    for (char ch : targets) {
        if (ch == '"') quoted = !quoted;
        if (ch == ',' && !quoted)
            pieces.emplace_back();
        else
            pieces.back() += ch;
    }
    if (quoted) {
        XMSG(4, " in=%02d: No close-quotes for forward rule (%s)", c, targets.c_str());
        pieces.pop_back();
    }
    for (const std::string& p : pieces) process_address(p.c_str(), c, uid, gid, orig, origin);
    return static_cast<int>(pieces.size());
}

int do_conf_fwds(const char* rcpt, const char* sender, int c) {
    const std::string key = qn::lower(unbracket(rcpt ? rcpt : ""));
    const std::string from = qn::lower(unbracket(sender ? sender : ""));
    // Targets built from the RCPT address carry the client's text: they are
    // resolved as the client's, never as programs or files.
    struct Found {
        std::string targets;
        int priority;
        int origin;
    };
    std::vector<Found> found;
    Rule r;
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_FORWARD, i); ++i) {
        if (!*v || !parse_rule(v, true, true, r)) continue;
        const std::string pattern = qn::lower(r.pattern);
        if (!qn::lib_matchaddr(pattern, key)) continue;
        XMSG(2, " in=%02d: config file forwarding command matched %s to %s (to %s) priority %d", c,
             rcpt, pattern.c_str(), r.targets.c_str(), r.priority);
        r.pattern = pattern;
        const bool special = r.targets.find_first_of("|/") != std::string::npos;
        found.push_back({rule_targets(r, key, special), r.priority, special ? PA_CONF : PA_CLIENT});
    }
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_FORWARD_ON_FROM, i); ++i) {
        if (!*v || !parse_rule(v, false, true, r)) continue;
        if (!qn::lib_matchaddr(qn::lower(r.pattern), from)) continue;
        XMSG(2,
             " in=%02d: config file forwarding on from command matched %s to %s (to %s) priority "
             "%d",
             c, rcpt, r.pattern.c_str(), r.targets.c_str(), r.priority);
        const bool special = r.targets.find_first_of("|/") != std::string::npos;
        found.push_back({rule_targets(r, key, special), r.priority, special ? PA_CONF : PA_CLIENT});
    }
    int top = -1;
    for (const Found& f : found) top = std::max(top, f.priority);
    int n = 0;
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        if (it->priority == top)
            n += cmd_add_forward(it->targets.c_str(), c, kConfUid, kConfGid, rcpt, it->origin);
    return n;
}

int do_conf_ccs(const char* rcpt, const char* sender, int c) {
    const std::string key = qn::lower(unbracket(rcpt ? rcpt : ""));
    const std::string from = qn::lower(unbracket(sender ? sender : ""));
    auto special = [](const std::string& t) {
        return (!t.empty() && t[0] == '|') || (t.size() > 1 && t[0] == '"' && t[1] == '|') ||
               t.find_first_of("/\\") != std::string::npos;
    };
    int n = 0;
    Rule r;
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_FORWARD_CC, i); ++i) {
        if (!*v || !parse_rule(v, true, false, r)) continue;
        const std::string pattern = qn::lower(r.pattern);
        if (!qn::lib_matchaddr(pattern, key)) continue;
        XMSG(2, " in=%02d: config file cc forwarding command matched %s to %s", c, rcpt,
             pattern.c_str());
        r.pattern = pattern;
        const bool as_is = special(r.targets);
        n += cmd_add_forward(rule_targets(r, key, as_is).c_str(), c, kConfUid, kConfGid, rcpt,
                             as_is ? PA_CONF : PA_CLIENT);
    }
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_FORWARDCC_ON_FROM, i); ++i) {
        if (!*v || !parse_rule(v, false, false, r)) continue;
        if (!qn::lib_matchaddr(qn::lower(r.pattern), from)) continue;
        XMSG(2, " in=%02d: config file cc forwarding on from command matched %s to %s", c, sender,
             r.pattern.c_str());
        const bool as_is = special(r.targets);
        n += cmd_add_forward(rule_targets(r, key, as_is).c_str(), c, kConfUid, kConfGid, rcpt,
                             as_is ? PA_CONF : PA_CLIENT);
    }
    return n;
}

void process_aliasfwds(int c, const char* fname_in, const char* orig) {
    const std::string fname = fname_in ? fname_in : "";
    UserFile file;
    std::string why;
    int err = 0;
    if (!read_user_file(fname, nullptr, file, why, err)) {
        if (err)
            XMSG(4, " in=%02d: Cannot open alias include file %s:%s", c, fname.c_str(),
                 why.c_str());
        else
            XMSG(4, " in=%02d: Not reading alias include file %s: %s", c, fname.c_str(),
                 why.c_str());
        return;
    }
    int toolong = 0;
    for (const std::string& raw : user_file_lines(file.text, toolong)) {
        const std::string line = include_line(raw);
        XMSG(1, " in=%02d: forwarding to %s, from alias includefile %s", c, line.c_str(),
             fname.c_str());
        process_address(line.c_str(), c, static_cast<int>(file.owner), static_cast<int>(file.group),
                        orig, PA_USER);
    }
    if (toolong || file.text.size() >= kFwdFileMax)
        XMSG(4, " in=%02d: alias include file %s: %d overlong lines dropped%s", c, fname.c_str(),
             toolong, file.text.size() >= kFwdFileMax ? ", read no further than its limit" : "");
}

int process_userfwds(int c, const char* fname_in, int uid, int gid, const char* domain_in,
                     const char* user_in) {
    ChanTxn& t = chan_alloc(c).txn;
    const std::string fname = fname_in ? fname_in : "";
    const std::string domain = domain_in ? domain_in : "";
    const std::string user = user_in ? user_in : "";
    struct Depth {
        int& n;
        explicit Depth(int& v) : n(v) { ++n; }
        ~Depth() { --n; }
    } depth(t.usrfwdlvl);
    if (t.usrfwdlvl >= kFwdDepthMax) {
        XMSG(4, " in=%02d: *ERROR* user forward files have exceed safe recusion depth at %s", c,
             fname.c_str());
        return 0;
    }
    if (cmd_doneuserfwd(c, fname.c_str())) {
        XMSG(1, " in=%02d: *ERROR* self-referential forward file chain stopped at %s", c,
             fname.c_str());
        return 0;
    }
    cmd_adddatastring(t.userfwds, fname);
    XMSG(1, " in=%02d: opening user forward file %s", c, fname.c_str());
    if (bad_filename(fname.c_str())) {
        XMSG(4, "Bad forward filename (%s)\n", fname.c_str());
        return 0;
    }
    UserFile file;
    std::string why;
    int err = 0;
    const uid_t owner = static_cast<uid_t>(uid);
    if (!read_user_file(fname, &owner, file, why, err)) {
        if (!err)
            XMSG(4, " in=%02d: Not reading user forward file %s: %s", c, fname.c_str(),
                 why.c_str());
        return 0;
    }
    int count = 0;
    bool keep = false;
    int toolong = 0;
    for (const std::string& raw : user_file_lines(file.text, toolong)) {
        const FwdLine l = fwdfile_line(raw, domain);
        if (l.skip) continue;
        XMSG(1, " in=%02d: forwarding to %s, from forwardfile %s", c, l.text.c_str(),
             fname.c_str());
        if (l.keep) keep = true;
        int refused = 0;
        for (const std::string& target : l.targets)
            if (process_address(target.c_str(), c, uid, gid, user.c_str(), PA_USER) < 0) ++refused;
        // A target refused for the ids it would run as is not taken: the
        // mail stays in the mailbox unless something else takes it.
        count += l.count - std::min(refused, l.count);
    }
    if (toolong)
        XMSG(4, " in=%02d: user forward file %s: %d overlong lines dropped", c, fname.c_str(),
             toolong);
    XMSG(1, " in=%02d: closing user forward file %s", c, fname.c_str());
    return keep ? 0 : count;
}

int bad_filename(const char* path_in) {
    static constexpr const char* kDevices[] = {"lpt1.", "lpt2.", "lpt3.", "lpt4.", "com1.",
                                               "com2.", "com3.", "com4.", "com5.", "com6.",
                                               "aux.",  "nul.",  "prn.",  "con."};
    const std::string path = path_in ? path_in : "";
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/' && path[i] != '\\') continue;
        for (const char* d : kDevices)
            if (path.compare(i + 1, strlen(d), d) == 0) return 1;
    }
    return 0;
}

}  // namespace mta
