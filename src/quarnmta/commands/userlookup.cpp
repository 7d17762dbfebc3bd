// userlookup.cpp - user lookups: asking the configured method, the reply
// handlers that turn a reply into the outcome of its RCPT step and the
// recipient records, the drop-path computation, the password walk and the
// password checks of the internal and the system methods.
//
// The unit keeps per channel the callbacks of its requests to the
// authentication processes (each with the RCPT step it answers) and the
// lookups waiting for room; what else a lookup needs lives in the channel
// record (nusers, upto, curruser, fallback, domdrop, authauto), in the RCPT
// unit's gathering of outcomes and in the lookup service's chandoms.
#include "quarnmta/commands/userlookup.h"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/rcpt.h"
#include "quarnmta/commands/userlookup_internal.h"
#include "quarnmta/commands/virt.h"
#include "quarnmta/delivery/deliver.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"
#include "shared/hashdir.h"
#include "shared/text.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_AUTH;
constexpr const char* kSystemPasswd = "/etc/passwd";
constexpr const char* kShadow = "/etc/shadow";
constexpr const char* kQueueFull = "-DEAD XXX LOOKUP QUEUE FULL";

// A lookup waiting for the authentication processes.  The service calls
// back with the channel number alone, so every request gets a callback of
// its own (one of kWaitSlots functions, the slot number being its
// identity): its answer is known for what it is, and an answer for a
// connection that has gone (the channel's generation moved on) is dropped
// rather than taken for a newer connection's lookup.
struct Wait {
    bool busy = false;
    uint32_t gen = 0;
    user_handler fn = nullptr;
    int step = -1;              // the RCPT's step it answers for
    long long stale_since = 0;  // when the slot was first seen to be an earlier connection's
};
constexpr int kWaitSlots = 256;
// A request of a connection that went is answered within the time-out of
// the authentication processes (queued ones are withdrawn with it); after
// that much longer its slot is free again.
constexpr long long kStaleGraceMs = 30000;

// A lookup that could not be asked yet: every slot of its channel was
// taken, or the request queue was full.  It is asked as soon as an answer
// of the channel frees room; when nothing of the channel is out any more
// and there is still no room, it fails as a full queue.
struct Held {
    std::string req;
    std::string domain;
    user_handler fn = nullptr;
    int step = -1;
    uint32_t gen = 0;
};
constexpr size_t kHeldMax = 4096;  // lookups one channel may have waiting for room

struct LookupSeams {
    lookup_queue_fn queue = nullptr;
    std::array<std::vector<Wait>, MAX_CHANS> waits;
    std::array<std::deque<Held>, MAX_CHANS> held;
};
LookupSeams& S() {
    static LookupSeams s;
    return s;
}

void answer_slot(int n, int k, const char* line);

template <int K>
void answer_to(int n, const char* line) {
    answer_slot(n, K, line);
}

template <size_t... K>
constexpr std::array<lookup_fn, sizeof...(K)> make_slots(std::index_sequence<K...>) {
    return {&answer_to<static_cast<int>(K)>...};
}
constexpr std::array<lookup_fn, kWaitSlots> kSlotFns =
    make_slots(std::make_index_sequence<kWaitSlots>{});

long long stale_after_ms() {
    const char* t = qn::qnc_get(qn::C_AUTHENT_TIMEOUT);
    const long long secs = *t && atol(t) > 0 ? atol(t) : 60;
    return secs * 1000 + kStaleGraceMs;
}

// A free slot of channel c for a request answered to fn for step: its
// callback, or nullptr when every slot is taken.
lookup_fn wait_for(int c, user_handler fn, int step) {
    std::vector<Wait>& w = S().waits[static_cast<size_t>(c)];
    const uint32_t gen = tcp_chan_gen(c);
    const long long now = qn::clock_ms();
    int pick = -1;
    int oldest = -1;  // the slot of the longest gone connection
    for (size_t k = 0; k < w.size(); ++k) {
        Wait& s = w[k];
        if (s.busy && s.gen != gen) {
            if (!s.stale_since) s.stale_since = now;
            if (now - s.stale_since > stale_after_ms()) s.busy = false;
            if (s.busy &&
                (oldest < 0 || s.stale_since < w[static_cast<size_t>(oldest)].stale_since))
                oldest = static_cast<int>(k);
        }
        if (!s.busy && pick < 0) pick = static_cast<int>(k);
    }
    if (pick < 0 && w.size() < static_cast<size_t>(kWaitSlots)) {
        pick = static_cast<int>(w.size());
        w.emplace_back();
    }
    // Every slot taken: one of a connection that went is given back at once
    // (the lookup service drops the answers of such connections itself), so
    // that connections coming and going cannot use the slots up.
    if (pick < 0) pick = oldest;
    if (pick < 0) return nullptr;
    w[static_cast<size_t>(pick)] = Wait{true, gen, fn, step, 0};
    return kSlotFns[static_cast<size_t>(pick)];
}

// Requests of the channel's current connection that are out.
int outstanding(int c) {
    const uint32_t gen = tcp_chan_gen(c);
    int n = 0;
    for (const Wait& w : S().waits[static_cast<size_t>(c)])
        if (w.busy && w.gen == gen) ++n;
    return n;
}

// Runs a reply handler for the step it answers.
void handle(int c, user_handler fn, int step, const char* reply) {
    const int was = rcpt_answering(c);
    rcpt_set_answering(c, step);
    fn(c, reply);
    rcpt_set_answering(c, was);
}

// An answer of the internal or the system method: no lower-case retry, but
// a domain user's answer still takes the drop name of the domain user.
void answer_at_once(int c, user_handler fn, int step, const char* reply) {
    const int was = rcpt_answering(c);
    rcpt_set_answering(c, step);
    if (fn == cmd_user_lookup_dom)
        cmd_user_lookup_dom(c, reply);
    else
        cmd_user_lookup(c, reply);
    rcpt_set_answering(c, was);
}

int slot_of(lookup_fn fn) {
    for (size_t k = 0; k < kSlotFns.size(); ++k)
        if (kSlotFns[k] == fn) return static_cast<int>(k);
    return -1;
}

// The request of that slot was not queued after all.
void answer_slot_forget(int c, lookup_fn fn) {
    std::vector<Wait>& w = S().waits[static_cast<size_t>(c)];
    const int k = slot_of(fn);
    if (k >= 0 && static_cast<size_t>(k) < w.size()) w[static_cast<size_t>(k)].busy = false;
}

// Asks the authentication processes: false when there was no room.
bool ask_external(int c, const Held& h) {
    const lookup_fn slot = wait_for(c, h.fn, h.step);
    if (slot && user_lookup_ask(h.req.c_str(), slot, c, h.domain.c_str())) return true;
    if (slot) answer_slot_forget(c, slot);
    return false;
}

// Asks what waits for room, as far as there is room; what can never get
// room (nothing of the channel is out to free some) fails as a full queue.
void ask_held(int c) {
    std::deque<Held>& q = S().held[static_cast<size_t>(c)];
    const uint32_t gen = tcp_chan_gen(c);
    while (!q.empty()) {
        if (q.front().gen != gen) {
            q.pop_front();
            continue;
        }
        if (!ask_external(c, q.front())) break;
        q.pop_front();
    }
    if (q.empty() || outstanding(c) > 0) return;
    std::deque<Held> failed;
    failed.swap(q);
    for (const Held& h : failed) {
        if (h.gen != gen) continue;
        XMSG(4, " in=%02d: Lookup queue is full, %s not asked", c, h.req.c_str());
        chandoms(c) = h.domain;
        handle(c, h.fn, h.step, kQueueFull);
    }
}

void answer_slot(int n, int k, const char* line) {
    if (n < 0 || n >= MAX_CHANS) return;
    std::vector<Wait>& w = S().waits[static_cast<size_t>(n)];
    if (static_cast<size_t>(k) >= w.size() || !w[static_cast<size_t>(k)].busy) {
        XMSG(4, " in=%02d: Ignoring user lookup reply that nothing waits for (%s)", n,
             line ? line : "");
        return;
    }
    Wait& s = w[static_cast<size_t>(k)];
    s.busy = false;
    if (s.gen != tcp_chan_gen(n)) {
        XMSG(4, " in=%02d: Ignoring user lookup reply for an earlier connection (%s)", n,
             line ? line : "");
        return;
    }
    const user_handler fn = s.fn;
    const int step = s.step;
    // The reply is taken first, so that what waited for room is asked (or
    // failed) only behind it and the RCPT is not answered early.
    const RcptHold hold(n);
    handle(n, fn, step, line);
    ask_held(n);
}

bool starts(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

std::string primary() { return qn::lib_domainname(); }

std::string separator() {
    const char* s = qn::qnc_get(qn::M_VDOMAIN_SEPARATOR);
    return *s ? s : "_";
}

// The text after the first blank of a "<word> <rest>" value, leading blanks
// skipped; first receives the word.  false when the value has no blank.
bool split_value(std::string_view v, std::string& first, std::string& rest) {
    const size_t b = v.find(' ');
    if (b == std::string_view::npos) return false;
    first.assign(v.substr(0, b));
    size_t r = b;
    while (r < v.size() && v[r] == ' ') ++r;
    rest.assign(v.substr(r));
    return true;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = qn::vstrnprintf(kLookupReplyMax, fmt, ap);
    va_end(ap);
    return s;
}

bool is_control(unsigned char u) { return u < 0x20 || u == 0x7f; }

bool no_controls(std::string_view t) {
    for (char ch : t)
        if (is_control(static_cast<unsigned char>(ch))) return false;
    return true;
}

// Passwords may hold blanks only where the protocol allows none either.
bool pass_safetext(std::string_view p) {
    for (char ch : p)
        if (ch == ' ' || is_control(static_cast<unsigned char>(ch))) return false;
    return true;
}

// Equal without leaking where they differ through the time taken.
bool same_secret(std::string_view a, std::string_view b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

std::optional<UnixUser> from_passwd(const passwd* pw) {
    if (!pw) return std::nullopt;
    UnixUser u;
    u.name = pw->pw_name ? pw->pw_name : "";
    u.passwd = pw->pw_passwd ? pw->pw_passwd : "";
    u.home = pw->pw_dir ? pw->pw_dir : "";
    u.uid = static_cast<int>(pw->pw_uid);
    u.gid = static_cast<int>(pw->pw_gid);
    u.system = true;
    return u;
}

// --- outcomes of a lookup ---------------------------------------------------------

const std::string& rcpt_address(const CChan& ch) { return ch.txn.e_rcpt.crcpt; }

std::string with_rcpt(const char* fmt, const CChan& ch) {
    const std::string a = qn::printable(rcpt_address(ch));
    std::vector<char> buf(strlen(fmt) + a.size() + 1);
    snprintf(buf.data(), buf.size(), fmt, a.c_str());
    return buf.data();
}

StepOutcome outcome(StepKind kind, std::string reply, std::string log, const char* fail = "") {
    StepOutcome o;
    o.kind = kind;
    o.reply = std::move(reply);
    o.log = std::move(log);
    o.fail = fail;
    return o;
}

// A refusal that delay_badrcpt accepts and reports with text.
StepOutcome refusal(std::string reply, std::string log, const char* fail, bool delay,
                    const char* text) {
    StepOutcome o = outcome(StepKind::refused, std::move(reply), std::move(log), fail);
    if (delay) o.delayed = text;
    return o;
}

// The lookup service could not say: the RCPT is to be tried again, whatever
// delay_badrcpt says (a report of it would lose the mail).
StepOutcome temporary(std::string reply, std::string log, const char* fail) {
    return outcome(StepKind::temp, std::move(reply), std::move(log), fail);
}

std::string rcpt_domain(const CChan& ch) {
    std::string d = rcpt_address(ch);
    const size_t at = d.rfind('@');
    if (at == std::string::npos) return primary();
    d.erase(0, at + 1);
    if (!d.empty() && d.back() == '>') d.pop_back();
    return d.empty() ? primary() : d;
}

// --- the drop path -----------------------------------------------------------------

// The hashed subdirectories of name appended to dir (ending in '/'), and name
// in its file-safe form.
bool add_hash(std::string& dir, std::string& name) {
    const int level = atoi(qn::qnc_get(qn::M_HASH_SPOOL));
    std::string enc;
    if (!qn::hash_new(dir, name, qn::qnc_get(qn::M_INVALID_CHARS), level, 0, &enc)) return false;
    if (dir.back() != '/') dir += '/';
    name = enc;
    return true;
}

// A path beginning with '~' in the home directory of the user; false when the
// walk knows no such user or the user has no home, since every such user
// would otherwise share one relative path.
bool home_path(std::string& path, const std::string& name, const std::string& domain) {
    std::string u = name;
    const auto pw = mygetpwnam(u, domain.c_str());
    if (!pw || pw->home.empty()) return false;
    path = pw->home + path.substr(1);
    if (!path.empty() && path.back() == '/') path.pop_back();
    return true;
}

// The maildir suffix names the maildir itself, also when the configured path
// ends in a separator.
void add_suffix(std::string& path, bool suffix) {
    if (!suffix) return;
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    path += ".mdir";
}

// The drop path of a found user: the drop word itself, or computed from the
// settings when it is "config" (followed by an optional mailbox name).
// false when no drop path can be made.
bool drop_path(const std::string& name, const std::string& dropword, const std::string& domain,
               std::string& out) {
    const bool maildir = qn::qnc_true(qn::M_USE_MAILDIR);
    const bool suffix = qn::qnc_true(qn::M_MAILDIR_USESUFFIX);
    if (!starts(dropword, "config")) {
        out = dropword;
        if (maildir && suffix) out += ".mdir";
        return true;
    }
    const std::string after = dropword.substr(6);
    const bool with_prefix = qn::qnc_true(qn::M_DROP_PREFIX);
    std::string prefix, vdrop;
    const char* home = qn::qnc_get(qn::M_MAILDIR_HOME);
    if (!maildir || !*home) {
        std::string path = qn::qnc_get(qn::M_DROP_PATH);
        get_altdrop(path, domain.c_str());
        if (get_vdomdrop(domain.c_str(), prefix, vdrop) && !vdrop.empty()) path = vdrop;
        replace_all(path, "$user$", name);
        if (!path.empty() && path[0] == '~') {
            if (!home_path(path, name, domain)) return false;
        } else {
            std::string mbox = !after.empty() ? after
                               : !prefix.empty() && starts(name, prefix)
                                   ? name.substr(prefix.size())
                                   : name;
            if (!add_hash(path, mbox)) return false;
            if (with_prefix) path += prefix;
            path += mbox;
        }
        add_suffix(path, maildir && suffix);
        out = path;
        return true;
    }
    std::string path = home;
    bool alt = false;
    std::string wild, rest;
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_MAILDIR_ALTHOME, i); ++i) {
        if (split_value(v, wild, rest) && !rest.empty() && qn::lib_matchdom(wild, domain)) {
            path = rest;
            alt = true;
            break;
        }
    }
    if (path.find("$user") != std::string::npos) {
        replace_all(path, "$user$", name);
        replace_all(path, "$user", name);
    } else if (path[0] == '~') {
        if (!home_path(path, name, domain)) return false;
    } else {
        const bool isv = get_vdomdrop(domain.c_str(), prefix, vdrop) != 0;
        if (!alt && isv && !vdrop.empty()) path = vdrop;
        std::string mbox = name;
        if (!add_hash(path, mbox)) return false;
        if (with_prefix) path += prefix;
        path += mbox;
    }
    add_suffix(path, suffix);
    out = path;
    return true;
}

// --- the reply handler ---------------------------------------------------------------

bool has_upper_before_at(std::string_view user) {
    for (char ch : user) {
        if (ch == '@') return false;
        if (ch >= 'A' && ch <= 'Z') return true;
    }
    return false;
}

void garbage_reply(int c, int step, CChan& ch, const std::string& reply) {
    XMSG(4, " in=%02d: Invalid authent response (%s)\n", c, reply.c_str());
    qn::fail_add("Command failed: RCPT Invalid authent response");
    ch.txn.curruser.clear();
    rcpt_done(c, step,
              temporary(with_rcpt("450 Command RCPT User %s not OK\r\n", ch),
                        "Command RCPT NOT OK (auth process talking garbage)",
                        "Command failed: Bad authent response"));
}

// A not-found reply.
void not_found_reply(int c, int step, CChan& ch, const UserReply& r, int trylower, bool delay) {
    const bool dead = starts(r.first, "-DEAD");
    if (strcasecmp(qn::qnc_get(qn::M_CHECK_LWRUSERNAME), "false") != 0 && trylower == 1 && !dead &&
        has_upper_before_at(r.user)) {
        // The same step asks again.
        XMSG(1, " in=%02d: Attempting lowercase lookup of %s", c, r.user.c_str());
        user_lookup_step(r.user.c_str(), cmd_user_lookup_lwr, c, 1, step);
        return;
    }
    if (!ch.txn.curruser.empty() && !dead) baduser_add(ch.txn.curruser.c_str());
    ch.txn.curruser.clear();
    if (dead) {
        rcpt_done(c, step,
                  temporary("450 Command RCPT User not OK. User database is down or broken. Try "
                            "again later.\r\n",
                            "Command RCPT NOT OK (auth process timedout or dead)",
                            "Command failed: RCPT Authent processes misbehaving"));
        return;
    }
    qn::fail_add("Command failed: RCPT Unknown user");
    // What stands for an unknown user (its fallbacks, the relay rules of an
    // automatic host) stands for the RCPT's own address, its first step.
    if (step == 0 && !ch.txn.fallback.empty()) {
        add_fallbacks(c);
        rcpt_done(c, step,
                  outcome(StepKind::ok, "250 Command RCPT Address OK\r\n",
                          "Command RCPT OK (got fallback address)"));
        return;
    }
    const size_t at = r.user.find('@');
    if (step == 0 && ch.txn.authauto == 1 && at != std::string::npos) {
        const std::string dom = r.user.substr(at + 1);
        if (qn::lib_isme(dom) == qn::DOM_REMOTE) {
            ch.txn.authauto = 0;
            XMSG(1, " in=%02d: Passing failed lookup for %s on to remote rcpt handler", c,
                 r.user.c_str());
            rcpt_remote_at(c, r.user.c_str(), dom.c_str(), step);
            return;
        }
    }
    if (step > 0) {
        const std::string line = r.first + " " + r.user + " " + r.drop + " " + r.uidtext;
        XMSG(1, " in=%02d: RCPT %s: a local user it names does not exist (%s)", c,
             rcpt_address(ch).c_str(), line.c_str());
    }
    StepOutcome o = refusal(with_rcpt("550 Command RCPT User %s not OK\r\n", ch),
                            "Command RCPT " + rcpt_address(ch) + " NOT OK (no such user)", "",
                            delay, "501 Unknown recipient");
    o.badrcpt = true;
    rcpt_done(c, step, std::move(o));
}

// The lookup found a user that cannot have a mailbox here: it is unknown.
void refuse_found(int c, int step, CChan& ch, const std::string& user, const char* why,
                  bool delay) {
    XMSG(4, " in=%02d: Refusing user %s: %s", c, user.c_str(), why);
    UserReply nf;
    user_reply_split(kNotFound, nf);
    not_found_reply(c, step, ch, nf, 0, delay);
}

// Group quotas: the quota of the last group whose qroup_quota wildcard matches.
void group_quota(int c, const std::vector<UserAttr>& attrs, const std::string& user, int& quota) {
    for (const UserAttr& a : attrs) {
        if (a.name != "group") continue;
        if (a.value.empty()) return;
        XMSG(1, " in=%02d: Got group=%s for user %s", c, a.value.c_str(), user.c_str());
        if (qn::qnc_n(qn::M_QROUP_QUOTA) == 0) return;
        std::string wild, size;
        for (int i = 0; const char* v = qn::qnc_getn(qn::M_QROUP_QUOTA, i); ++i) {
            if (!split_value(v, wild, size)) continue;
            if (qn::match_wild_s(wild, a.value)) {
                quota = user_size(size, true);
                break;
            }
        }
    }
}

const UserAttr* find_attr(const std::vector<UserAttr>& attrs, std::string_view name) {
    for (const UserAttr& a : attrs)
        if (a.name == name) return &a;
    return nullptr;
}

// The stale-user test of check_last_login: 0 fresh, 1 vanish, 2 reject.
int stale_action(const std::vector<UserAttr>& attrs) {
    std::string secs, action;
    if (!split_value(qn::qnc_get(qn::M_CHECK_LAST_LOGIN), secs, action)) return 0;
    const long limit = atol(secs.c_str());
    if (limit <= 0) return 0;
    const UserAttr* last = find_attr(attrs, "lastlogin");
    const long when = last ? atol(last->value.c_str()) : 0;
    if (qn::clock_now() - when < limit) return 0;
    const size_t e = action.find(' ');
    if (e != std::string::npos) action.erase(e);
    if (qn::iequal(action, "vanish")) return 1;
    if (qn::iequal(action, "reject")) return 2;
    return 0;
}

// Forward targets of the fwd attribute; true when the user's own mailbox is
// kept as well ("$user" among them, or no target could be taken).
bool forward_targets(int c, const std::string& fwd, const std::string& user, int uid, int gid,
                     const CChan& ch) {
    bool keep = false;
    int taken = 0;
    size_t pos = 0;
    while (pos <= fwd.size()) {
        size_t comma = fwd.find(',', pos);
        if (comma == std::string::npos) comma = fwd.size();
        std::string item = fwd.substr(pos, comma - pos);
        pos = comma + 1;
        const size_t lead = item.find_first_not_of(' ');
        if (lead == std::string::npos) continue;
        item.erase(0, lead);
        while (!item.empty() && item.back() == ' ') item.pop_back();
        if (qn::iequal(item, "$user")) {
            keep = true;
            continue;
        }
        if (item[0] == '$' || !no_controls(item)) {
            XMSG(2, " in=%02d: Ignoring invalid forward info (%s)", c, item.c_str());
            continue;
        }
        std::string target;
        if (item[0] == '|' || (item[0] == '"' && item.size() > 1 && item[1] == '|') ||
            item.find_first_of("/\\") != std::string::npos)
            target = item;
        else
            virt_apply(user.c_str(), target, item.c_str());
        if (!target.empty() && target[0] == '|') {
            // The program runs as the user, which the lookup may have named
            // root: such a program is not run at all.
            std::string uinfo, why;
            const int made =
                make_xspecial(user, uid, gid, target + "|" + rcpt_domain(ch), true, uinfo, why);
            if (made != XS_OK) {
                XMSG(4, " in=%02d: Ignoring forward program %s of %s: %s", c, target.c_str(),
                     user.c_str(), why.c_str());
                continue;
            }
            add_fwd_u(c, ("<" + target + ">").c_str(), uinfo.c_str(), 0, 0, 0);
            XMSG(1, " in=%02d: adding %s from user (%s) fwd", c, target.c_str(), user.c_str());
            ++taken;
        } else if (target.find('@') != std::string::npos) {
            add_fwd(c, ("<" + target + ">").c_str());
            XMSG(1, " in=%02d: adding %s from user (%s) fwd", c, target.c_str(), user.c_str());
            ++taken;
        } else {
            XMSG(2, " in=%02d: Ignoring invalid forward info (%s)", c, item.c_str());
        }
    }
    // A list without one usable target must not swallow the mail.
    if (!keep && taken == 0) {
        XMSG(1, " in=%02d: No usable forward target for user %s, keeping the mailbox", c,
             user.c_str());
        return true;
    }
    return keep;
}

// A found reply.
void found_reply(int c, int step, CChan& ch, const UserReply& r, bool delay, bool usefwd) {
    const std::string& user = r.user;
    std::string name, domain;
    const size_t at = user.rfind('@');
    if (at != std::string::npos && at + 1 < user.size()) {
        name = user.substr(0, at);
        domain = qn::lower(user.substr(at + 1));
        ch.txn.authauto = 0;
    } else {
        name = at != std::string::npos ? user.substr(0, at) : user;
        const std::string& asked = chandoms(c);
        if (!asked.empty()) {
            domain = asked;
            XMSG(1, " in=%02d: Lookup domain is %s", c, domain.c_str());
        } else {
            domain = qn::lower(primary());
        }
    }

    const bool config = starts(r.drop, "config");
    if (!user_safetext(user) || !user_safetext(name) || name.find('*') != std::string::npos)
        return refuse_found(c, step, ch, user, "the name cannot stand in the delivery information",
                            delay);
    if (config && (!user_pathsafe(name) || (r.drop.size() > 6 && !user_pathsafe(r.drop.substr(6)))))
        return refuse_found(c, step, ch, user, "the name cannot stand in a path", delay);

    std::string drop;
    qn::pf_start(qn::PF_DROPCALC);
    const bool made = drop_path(name, r.drop, domain, drop);
    qn::pf_end(qn::PF_DROPCALC);
    if (!made) return refuse_found(c, step, ch, user, "no drop path can be made", delay);

    int uid = static_cast<int>(strtol(r.uidtext.c_str(), nullptr, 10));
    int gid = 0;
    const size_t slash = r.word4.find('/');
    if (slash != std::string::npos) {
        gid = static_cast<int>(strtol(r.word4.c_str() + slash + 1, nullptr, 10));
    } else if (const group* g = getgrnam("mail")) {
        gid = static_cast<int>(g->gr_gid);
    }

    std::string fwdfile = drop + ".fwd";
    if (lookup_method() != kMethodExternal && !qn::qnc_true(qn::M_NO_DOTFORWARD)) {
        std::string u = name;
        if (const auto pw = mygetpwnam(u, domain.c_str())) {
            if (!pw->home.empty()) fwdfile = format("%s%c%s", pw->home.c_str(), '/', ".forward");
            name = pw->name;
            uid = pw->uid;
            gid = pw->gid;
        }
    }
    if (drop.find('*') != std::string::npos || fwdfile.find('*') != std::string::npos ||
        name.find('*') != std::string::npos)
        return refuse_found(c, step, ch, user, "its paths cannot stand in the delivery information",
                            delay);
    // Cut short, the delivery information would name another file and no
    // uid: such a user cannot be delivered to.
    const std::string uinfo =
        format("%s*%s*%s*%d/%d", name.c_str(), drop.c_str(), fwdfile.c_str(), uid, gid);
    if (uinfo.size() > kUinfoMax)
        return refuse_found(c, step, ch, user, "its delivery information would be too long", delay);

    if (qn::qnc_true(qn::M_CACHE_QUOTAHITS) && cmd_cache_quotacheck(drop.c_str())) {
        ch.txn.curruser.clear();
        rcpt_done(c, step,
                  refusal(with_rcpt("550 Command RCPT User %s isn't OK\r\n", ch),
                          "Command RCPT " + rcpt_address(ch) + " NOT OK (user recently hit quota)",
                          "Command failed: RCPT hit quota less than an hour ago", delay,
                          "501 Unknown recipient"));
        return;
    }

    const std::vector<UserAttr> attrs = user_attrs(r.attrs);
    int quota = 0;
    int maxmsg = 0;
    group_quota(c, attrs, user, quota);

    if (const int stale = stale_action(attrs)) {
        ch.txn.curruser.clear();
        const std::string log = "Command RCPT " + rcpt_address(ch) + " NOT OK (user stale)";
        if (stale == 1) {
            StepOutcome o =
                outcome(StepKind::ok, with_rcpt("250 Command RCPT User %s good\r\n", ch), log,
                        "Command failed: Vanishing message for stale user");
            o.rcptaction = 2;
            rcpt_done(c, step, std::move(o));
        } else {
            rcpt_done(c, step,
                      refusal(with_rcpt("550 Command RCPT User %s not OK.\r\n", ch), log,
                              "Command failed: Rejecting message for stale user", delay,
                              "501 Unknown recipient"));
        }
        return;
    }

    for (const UserAttr& a : attrs) {
        if (a.name != "vscan") continue;
        if (qn::iprefix(a.value, "true")) ch.txn.gotvscan = 1;
        XMSG(1, " in=%02d: User %s requested virus scan", c, user.c_str());
    }
    if (const UserAttr* q = find_attr(attrs, "quota"); q && !q->value.empty()) {
        quota = user_size(q->value, false);
        const char* cap = qn::qnc_get(qn::M_MAX_AUTH_QUOTA);
        const int limit = *cap ? user_size(cap, false) : 0;
        if (*cap && static_cast<unsigned>(quota) > static_cast<unsigned>(limit)) {
            quota = limit;
            XMSG(1, " in=%02d: Got capped quota=%d for user %s", c, quota, user.c_str());
        } else {
            XMSG(1, " in=%02d: Got quota=%d for user %s", c, quota, user.c_str());
        }
    }
    if (const UserAttr* m = find_attr(attrs, "maxmsgsize")) {
        maxmsg = m->value.empty() ? 0 : user_size(m->value, false);
        XMSG(1, " in=%02d: Got maxmsgsize=%d for user %s", c, maxmsg, user.c_str());
    }
    std::string fwd;
    if (const UserAttr* f = find_attr(attrs, "fwd")) {
        fwd = f->value;
        cmd_adjustfwd(user.c_str(), fwd);
        if (!fwd.empty())
            XMSG(1, " in=%02d: Got fwd=\"%s\" for user %s", c, fwd.c_str(), user.c_str());
    }
    const bool keep = fwd.empty() || forward_targets(c, fwd, user, uid, gid, ch);

    // The records first, then the outcome: a recipient that could not be
    // recorded is not answered 250.
    // The depth of nested forward files is kept by process_userfwds itself:
    // a lookup answered while one is read counts on from there.
    if (keep) {
        if (drop.find('@') != std::string::npos && drop.find_first_of("|/") == std::string::npos) {
            add_fwd(c, ("<" + drop + ">").c_str());
        } else {
            XMSG(2, " in=%02d: Made userinfo=%s", c, uinfo.c_str());
            const int taken = usefwd ? process_userfwds(c, fwdfile.c_str(), uid, gid,
                                                        domain.c_str(), user.c_str())
                                     : 0;
            if (taken == 0) add_fwd_u_log(c, user.c_str(), uinfo.c_str(), quota, maxmsg, 0);
        }
    }
    rcpt_done(c, step,
              outcome(StepKind::ok, "250 Command RCPT User found OK\r\n",
                      "Command RCPT OK (local user exists)"));
}

// The password walk over one file.
struct Walk {
    int hits = 0;
    int misses = 0;
    std::optional<UnixUser> result;
};

// A short memory of the password walk's answers, found or not.  Every RCPT
// to a local user walks the password file and, for a name the file does not
// hold once, asks the system's name service twice (dozens of system calls
// through its modules), and a busy server asks for the same few users over
// and over.  An answer stands while the file it was walked in is the same
// file, unchanged (device, inode, size and modification time, one stat),
// and at most kPwMemorySeconds, within which a change that only the name
// service sees (an account of another source) is taken up.
constexpr time_t kPwMemorySeconds = 10;
constexpr size_t kPwMemoryMax = 4096;

struct PwMemory {
    time_t until = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    Walk walk;
    std::string user;  // the name the walk rewrote the user to
};

std::unordered_map<std::string, PwMemory>& pw_memory() {
    static std::unordered_map<std::string, PwMemory> m;
    return m;
}

// One lookup asks the walk more than once for the same file (the method's
// answer, then the forward file's owner, a '~' drop path): within one
// lookup the file is looked at once, while every lookup still sees the
// file as it is now.
struct FileLook {
    std::string file;
    bool known = false;
    struct stat st {};
};
struct LookScope {
    int depth = 0;
    std::vector<FileLook> seen;
    long long looks = 0;  // stats of a password file made
};
LookScope& look_scope() {
    static LookScope s;
    return s;
}

class OneLook {
  public:
    OneLook() { ++look_scope().depth; }
    ~OneLook() {
        LookScope& s = look_scope();
        if (--s.depth == 0) s.seen.clear();
    }
    OneLook(const OneLook&) = delete;
    OneLook& operator=(const OneLook&) = delete;
};

// The state of the password file, taken once per lookup.
bool file_state(const std::string& file, struct stat& st) {
    LookScope& s = look_scope();
    for (const FileLook& l : s.seen) {
        if (l.file == file) {
            st = l.st;
            return l.known;
        }
    }
    ++s.looks;
    const bool known = stat(file.c_str(), &st) == 0;
    if (s.depth > 0) s.seen.push_back({file, known, st});
    return known;
}

bool same_file(const PwMemory& e, const struct stat& st) {
    return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
           e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

void walk_file(FILE* f, const std::string& user, bool own, bool casesens, Walk& w) {
    struct stat st {};
    if (own && fstat(fileno(f), &st) != 0) st = {};
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&line, &cap, f)) >= 0) {
        std::string_view l(line, static_cast<size_t>(len));
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
        const std::string_view name = l.substr(0, l.find(':'));
        if (!(casesens ? name == user : qn::iequal(name, user))) {
            ++w.misses;
            continue;
        }
        if (++w.hits > 1) break;
        if (!own) {
            w.result = from_passwd(getpwnam(std::string(name).c_str()));
            continue;
        }
        std::vector<std::string_view> field;
        for (size_t at = 0;;) {
            const size_t colon = l.find(':', at);
            field.push_back(l.substr(at, colon == std::string_view::npos ? colon : colon - at));
            if (colon == std::string_view::npos) break;
            at = colon + 1;
        }
        UnixUser u;
        u.name.assign(name);
        if (field.size() > 1) u.passwd.assign(field[1]);
        if (field.size() > 5 && field[5] != "-1") u.home.assign(field[5]);
        u.uid = static_cast<int>(st.st_uid);
        u.gid = static_cast<int>(st.st_gid);
        u.system = false;
        w.result = u;
    }
    free(line);
}

}  // namespace

// --- parsers -----------------------------------------------------------------------

int user_reply_split(std::string_view line, UserReply& r) {
    r = UserReply{};
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty() || (line[0] != '+' && line[0] != '-')) return 0;
    const size_t b1 = line.find(' ');
    const size_t b2 = b1 == std::string_view::npos ? b1 : line.find(' ', b1 + 1);
    const size_t b3 = b2 == std::string_view::npos ? b2 : line.find(' ', b2 + 1);
    if (b3 == std::string_view::npos) return 0;
    r.first.assign(line.substr(0, b1));
    r.user.assign(line.substr(b1 + 1, b2 - b1 - 1));
    r.drop.assign(line.substr(b2 + 1, b3 - b2 - 1));
    r.uidtext.assign(line.substr(b3 + 1));
    const size_t b4 = r.uidtext.find(' ');
    r.word4 = r.uidtext.substr(0, b4);
    if (b4 != std::string::npos) r.attrs = r.uidtext.substr(b4 + 1);
    return 1;
}

std::vector<UserAttr> user_attrs(std::string_view text) {
    std::vector<UserAttr> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size()) break;
        const size_t eq = text.find('=', i);
        const size_t blank = text.find(' ', i);
        if (eq == std::string_view::npos || (blank != std::string_view::npos && blank < eq) ||
            eq + 1 >= text.size() || text[eq + 1] != '"') {
            i = blank == std::string_view::npos ? text.size() : blank;
            continue;
        }
        const size_t close = text.find('"', eq + 2);
        if (close == std::string_view::npos) break;
        // A pair whose name is not a word is dropped, its value still skipped.
        const std::string_view name = text.substr(i, eq - i);
        if (!name.empty() &&
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789_-") == std::string_view::npos)
            out.push_back({std::string(name), std::string(text.substr(eq + 2, close - eq - 2))});
        i = close + 1;
    }
    return out;
}

int user_size(std::string_view text, bool bare_is_k) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    long long n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (n <= INT_MAX) n = n * 10 + (text[i] - '0');
    const char unit = i < text.size() ? text[i] : '\0';
    if (unit == 'k' || unit == 'K')
        n *= 1024;
    else if (unit == 'm' || unit == 'M')
        n *= 1048576;
    else if (bare_is_k && !((unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z')))
        n *= 1024;
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

int user_lookup_ask(const char* name, lookup_fn fn, int n, const char* dom) {
    return S().queue ? S().queue(name, fn, n, dom) : user_lookup_que(name, fn, n, dom);
}

void userlookup_set_queue_for_test(lookup_queue_fn fn) {
    S().queue = fn;
    for (auto& w : S().waits) w.clear();
    for (auto& h : S().held) h.clear();
}

int user_lookup_held(int c) {
    if (c < 0 || c >= MAX_CHANS) return 0;
    return static_cast<int>(S().held[static_cast<size_t>(c)].size());
}

user_handler user_lookup_waiting(int c, lookup_fn fn) {
    if (c < 0 || c >= MAX_CHANS) return nullptr;
    const std::vector<Wait>& w = S().waits[static_cast<size_t>(c)];
    const int k = slot_of(fn);
    if (k < 0 || static_cast<size_t>(k) >= w.size() || !w[static_cast<size_t>(k)].busy)
        return nullptr;
    return w[static_cast<size_t>(k)].fn;
}

// --- checks of outside text ------------------------------------------------------------

int user_safetext(std::string_view text) {
    if (text.empty()) return 0;
    for (char ch : text)
        if (ch == ' ' || is_control(static_cast<unsigned char>(ch))) return 0;
    return 1;
}

int user_pathsafe(std::string_view name) {
    if (!user_safetext(name) || name[0] == '.') return 0;
    return name.find_first_of("/*") == std::string_view::npos &&
                   name.find("..") == std::string_view::npos
               ? 1
               : 0;
}

int cmd_check_creds(int c, std::string_view user, std::string_view password) {
    if (user_safetext(user) && pass_safetext(password)) return 1;
    XMSG(2,
         " in=%02d: refusing check for %s: the user name or password holds a blank or a control "
         "byte",
         c, qn::printable(user).c_str());
    return 0;
}

// --- asking ------------------------------------------------------------------------

void user_addprefix(std::string& user, const char* domain) {
    std::string prefix;
    if (domain && *domain && qn::lib_findvdom(domain, &prefix, nullptr))
        user = prefix + separator() + user;
}

void user_lookup(const char* address, user_handler fn, int c, int dolower) {
    ASSERTCHAN(c);
    user_lookup_step(address, fn, c, dolower, rcpt_step(c));
}

void user_lookup_step(const char* address, user_handler fn, int c, int dolower, int step) {
    ASSERTCHAN(c);
    const OneLook look;
    CChan& ch = chan_alloc(c);
    TCP_PAUSE(c);
    std::string addr = address ? address : "";
    if (qn::qnc_n(qn::M_VIRTUAL_USER_POST) > 0) {
        std::string out;
        if (virt_search(addr.c_str(), out, 0)) addr = out;
    }

    const bool preserve = qn::qnc_true(qn::M_PRESERVE_DOMAIN);
    const bool autohost = qn::qnc_true(qn::M_AUTHENT_AUTOHOST);
    std::string local, domain;
    size_t at = addr.find('@');
    if (at != std::string::npos) {
        if (const size_t second = addr.find('@', at + 1); second != std::string::npos) at = second;
        local = addr.substr(0, at);
        domain = addr.substr(at + 1);
        if (qn::lib_isme(domain) == qn::DOM_LOCAL && !preserve && !autohost) domain = primary();
    } else {
        local = addr;
        domain = primary();
    }
    domain = qn::lower(domain);

    if (!user_safetext(addr)) {
        XMSG(1, " in=%02d: Not looking up %s: the name holds a blank or a control byte", c,
             qn::printable(addr).c_str());
        chandoms(c) = domain;
        handle(c, cmd_user_lookup_lwr, step, kNotFound);
        return;
    }
    std::string prefixed = local;
    user_addprefix(prefixed, domain.c_str());

    const int method = lookup_method();
    if (method == kMethodInternal) {
        chandoms(c) = domain;
        const std::string reply = format("+OK %s %s%s 0/0", addr.c_str(), "config", local.c_str());
        XMSG(2, " in=%02d: sending brindle lookup %s to cmd_user_lookup", c, reply.c_str());
        answer_at_once(c, fn, step, reply.c_str());
        return;
    }
    if (method == kMethodExternal) {
        std::string user;
        const int cls = qn::lib_isme(domain);
        if (!qn::qnc_true(qn::M_AUTHENT_DOMAIN) && !autohost && !preserve)
            user = prefixed;
        else if (qn::qnc_true(qn::M_AUTHENT_DOMAIN_LEGACY) &&
                 (cls == qn::DOM_PRIMARY || cls == qn::DOM_LOCAL))
            user = local;
        else
            user = local + "@" + domain;
        std::string req = "lookup " + user;
        if (dolower) qn::strlwr(req);
        if (req.size() > kLookupRequestMax) {
            XMSG(1, " in=%02d: Not looking up %s: the request would be cut", c, user.c_str());
            chandoms(c) = domain;
            handle(c, cmd_user_lookup_lwr, step, kNotFound);
            return;
        }
        const std::string& sender = ch.txn.revpath;
        for (int i = 0; const char* v = qn::qnc_getn(qn::M_AUTH_APPEND, i); ++i) {
            if (strcasecmp(v, "FROM") != 0 || sender.empty()) continue;
            const std::string more = " mailfrom=" + sender;
            if (req.size() + more.size() > kLookupRequestMax || !user_safetext(sender)) {
                XMSG(2, " in=%02d: sender left out of the lookup of %s", c, user.c_str());
                continue;
            }
            req += more;
        }
        XMSG(2, " in=%02d: sending %s to external lookup", c, req.c_str());
        const Held h{req, domain, fn, step, tcp_chan_gen(c)};
        std::deque<Held>& q = S().held[static_cast<size_t>(c)];
        // What an earlier connection left waiting is nobody's any more.
        std::erase_if(q, [&h](const Held& x) { return x.gen != h.gen; });
        // Behind what waits already, and asked now when there is room.
        if (q.empty() && ask_external(c, h)) return;
        if (outstanding(c) > 0 && q.size() < kHeldMax) {
            // The channel stays paused: an answer of its own frees the room.
            XMSG(2, " in=%02d: Lookup of %s waits for room", c, user.c_str());
            q.push_back(h);
            return;
        }
        XMSG(4, " in=%02d: Lookup queue is full, %s not asked", c, user.c_str());
        chandoms(c) = domain;
        handle(c, cmd_user_lookup_lwr, step, kQueueFull);
        return;
    }

    chandoms(c) = domain;
    std::string found = prefixed;
    int plen = 0;
    std::string reply;
    if (const auto pw = mygetpwnam(found, domain.c_str(), &plen)) {
        const std::string mbox =
            found.size() >= static_cast<size_t>(plen) ? found.substr(plen) : "";
        reply = format("+OK %s %s%s %d/%d", addr.c_str(), "config", mbox.c_str(), pw->uid, pw->gid);
        XMSG(2, " in=%02d: sending unix lookup %s to cmd_user_lookup", c, reply.c_str());
    } else {
        XMSG(2, " in=%02d: could not get unix passwd for %s (Password struct NULL)", c,
             prefixed.c_str());
        reply = kNotFound;
    }
    answer_at_once(c, fn, step, reply.c_str());
}

// --- the reply handlers ------------------------------------------------------------

void cmd_user_lookup_norm(int c, const char* reply) { cmd_user_lookup(c, reply, 1); }
void cmd_user_lookup_lwr(int c, const char* reply) { cmd_user_lookup(c, reply, 0); }

void cmd_user_lookup_dom(int c, const char* reply) {
    ASSERTCHAN(c);
    std::string r = reply ? reply : "";
    const CChan* ch = chan_get(c);
    if (ch && !ch->txn.domdrop.empty() && !r.empty() && r[0] != '-') {
        const size_t b1 = r.find(' ');
        const size_t b2 = b1 == std::string::npos ? b1 : r.find(' ', b1 + 1);
        if (b2 != std::string::npos) {
            const size_t b3 = r.find(' ', b2 + 1);
            const std::string rest = b3 == std::string::npos ? "" : r.substr(b3);
            r = r.substr(0, b2 + 1) + "config" + ch->txn.domdrop + rest;
            XMSG(1, " in=%02d: domainuser %s translates to user %s", c, rcpt_address(*ch).c_str(),
                 r.c_str());
        }
    }
    cmd_user_lookup(c, r.c_str(), 0);
}

void cmd_user_lookup(int c, const char* reply, int trylower) {
    const OneLook look;
    qn::pf_start(qn::PF_LOOKUP);
    cmd_user_lookup_real(c, reply, trylower);
    qn::pf_end(qn::PF_LOOKUP);
}

void cmd_user_lookup_real(int c, const char* reply_in, int trylower) {
    ASSERTCHAN(c);
    std::string reply = reply_in ? reply_in : "";
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
    CChan* chp = chan_get(c);
    // A reply for a connection that has gone (or for a lookup already
    // answered) must not reach the one that took the channel since.
    if (!chp || chp->txn.nusers <= chp->txn.upto) {
        XMSG(4, " in=%02d: Ignoring user lookup reply that nothing waits for (%s)", c,
             reply.c_str());
        return;
    }
    CChan& ch = *chp;
    // The step this reply answers: as the lookup was asked, or, for a
    // reply handed in without one, the next to complete.
    const int asked = rcpt_answering(c);
    const int step = asked >= 0 ? asked : ch.txn.upto;
    const bool delay = qn::qnc_true(qn::M_DELAY_BADRCPT);
    const bool usefwd = strcasecmp(qn::qnc_get(qn::M_USE_FORWARD_FILES), "false") != 0;
    XMSG(1, " in=%02d: user lookup info %s\n", c, reply.c_str());

    // What this reply resolves may ask further lookups: the RCPT is
    // answered once the last of them is in.
    const RcptHold hold(c);
    UserReply r;
    if (!user_reply_split(reply, r))
        garbage_reply(c, step, ch, reply);
    else if (reply[0] == '-')
        not_found_reply(c, step, ch, r, trylower, delay);
    else
        found_reply(c, step, ch, r, delay, usefwd);
}

// --- the password walk -----------------------------------------------------------------

std::optional<UnixUser> mygetpwnam(std::string& user, const char* domain, int* prefixlen) {
    if (prefixlen) *prefixlen = 0;
    if (user.empty()) return std::nullopt;
    const bool casesens = qn::qnc_true(qn::M_UNIX_CASE);
    const std::string dom = qn::lower(domain && *domain ? domain : primary().c_str());

    std::string file = kSystemPasswd;
    bool own = false;
    std::string vd, vfile;
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_VDOMAIN_PASSWD, i); ++i) {
        if (split_value(v, vd, vfile) && !vfile.empty() && qn::iequal(vd, dom)) {
            file = vfile;
            own = true;
        }
    }

    std::string prefix;
    int plen = 0;
    if (qn::lib_findvdom(dom, &prefix, nullptr)) {
        prefix += separator();
        const bool has = casesens ? starts(user, prefix) : qn::iprefix(user, prefix);
        if (own) {
            if (has) user.erase(0, prefix.size());
        } else {
            plen = static_cast<int>(prefix.size());
            if (!has) user = prefix + user;
        }
    }
    if (prefixlen) *prefixlen = plen;

    // What the walk answers depends on the file, the name and these two.
    const std::string key = file + '\n' + user + '\n' + (own ? '1' : '0') + (casesens ? '1' : '0');
    auto& memory = pw_memory();
    const time_t now = qn::clock_now();
    struct stat st {};
    const bool known = file_state(file, st);
    if (known) {
        auto it = memory.find(key);
        if (it != memory.end() && now < it->second.until &&
            now + kPwMemorySeconds >= it->second.until && same_file(it->second, st)) {
            user = it->second.user;
            return it->second.walk.result;
        }
    }

    qn::MonFile f(FOPEN_M(file.c_str(), "r"));
    if (!f) {
        XMSG(4, "** couldn't open %s, using plain old getpwnam", file.c_str());
        if (own) return std::nullopt;
        auto r = from_passwd(getpwnam(user.c_str()));
        if (r) user = r->name;
        return r;
    }
    Walk w;
    walk_file(f.get(), user, own, casesens, w);
    f.reset();
    XMSG(1, "** %spassword walk for %s@%s found %d hits and %d misses (prefix is %d chars)",
         own ? "vdomain " : "", user.c_str(), dom.c_str(), w.hits, w.misses, plen);
    if (!own && w.hits != 1) {
        const passwd* pw = getpwnam(user.c_str());
        XMSG(1, "** Checked user (%s) using getpwnam as our password walk failed %p\n",
             user.c_str(), static_cast<const void*>(pw));
        if (!pw) pw = getpwnam(qn::lower(user).c_str());
        w.result = from_passwd(pw);
    }
    if (w.result) user = w.result->name;
    if (known) {
        if (memory.size() >= kPwMemoryMax) memory.clear();
        PwMemory& e = memory[key];
        e.until = now + kPwMemorySeconds;
        e.dev = st.st_dev;
        e.ino = st.st_ino;
        e.size = st.st_size;
        e.mtime = st.st_mtim;
        e.walk = w;
        e.user = user;
    }
    return w.result;
}

void userlookup_forget_passwords() { pw_memory().clear(); }

long long userlookup_password_looks() { return look_scope().looks; }

void get_altdrop(std::string& drop, const char* domain) {
    std::string wild, path;
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_ALT_DROP_PATH, i); ++i)
        if (split_value(v, wild, path) && !path.empty() &&
            qn::lib_matchdom(wild, domain ? domain : ""))
            drop = path;
}

int get_vdomdrop(const char* domain, std::string& prefix, std::string& drop) {
    std::string p, d;
    if (!domain || !qn::lib_findvdom(domain, &p, &d)) return 0;
    auto trim = [](std::string& s) {
        while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
    };
    trim(p);
    trim(d);
    // A virtual domain without a drop directory of its own keeps the
    // configured one: "/" would put its mailboxes at the root.
    if (!d.empty() && d.back() != '/') d += '/';
    drop = d;
    prefix = p + separator();
    return 1;
}

void cmd_adjustfwd(const char* user, std::string& fwd) {
    std::string addr = user ? user : "";
    if (addr.find('@') == std::string::npos) addr += "@" + primary();
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_USRFWD_EXEMPT, i); ++i)
        if (*v && qn::lib_matchaddr(v, addr)) return;
    std::string wild, rest;
    const int id = fwd.empty() ? qn::M_USRFWD_DEFAULT : qn::M_USRFWD_OVERRIDE;
    for (int i = 0; const char* v = qn::qnc_getn(id, i); ++i) {
        if (split_value(v, wild, rest) && !rest.empty() && qn::lib_matchaddr(wild, addr)) {
            fwd = rest;
            break;
        }
    }
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_USRFWD_APPEND, i); ++i)
        if (split_value(v, wild, rest) && !rest.empty() && qn::lib_matchaddr(wild, addr))
            fwd += "," + rest;
}

// --- password checks -------------------------------------------------------------------

std::string cmd_check_brindle(int c, std::string_view user, std::string_view local,
                              std::string_view domain, std::string_view password) {
    std::string answer = kNotFound;
    if (cmd_check_creds(c, user, password) && user_safetext(local)) {
        chandoms(c) = std::string(domain);
        const std::string word = qn::qnc_get(qn::C_BUILTIN_AUTH_WORD);
        if (word.empty())
            XMSG(2, " in=%02d: the internal method has no builtin_auth_word, check for %s refused",
                 c, std::string(user).c_str());
        else if (starts(local, word) && same_secret(password, word))
            answer = format("+OK %s %s%s 0/0", std::string(user).c_str(), "config",
                            std::string(local).c_str());
    }
    XMSG(2, " in=%02d: sending brindle check %s to cmd_check_done", c, answer.c_str());
    return answer;
}

std::string cmd_check_unix(int c, std::string_view user, std::string_view prefixed,
                           std::string_view domain, std::string_view password) {
    if (!cmd_check_creds(c, user, password) || !user_safetext(prefixed)) return kNotFound;
    chandoms(c) = std::string(domain);
    std::string found(prefixed);
    const std::string dom(domain);
    int plen = 0;
    const auto pw = mygetpwnam(found, dom.c_str(), &plen);
    if (!pw) {
        XMSG(2, " in=%02d: could not get unix passwd for %s (%s)", c, std::string(prefixed).c_str(),
             "no such user");
        return kNotFound;
    }
    std::string stored;
    if (pw->system) {
        // A process that may not read the shadow file would only see what
        // other sources make up (a locked entry at best): it refuses.
        if (faccessat(AT_FDCWD, kShadow, R_OK, AT_EACCESS) != 0 && errno != ENOENT) {
            XMSG(2,
                 " in=%02d: cannot check the password of %s: the shadow entries cannot be read "
                 "by this process (%s)",
                 c, std::string(prefixed).c_str(), strerror(errno));
            return kNotFound;
        }
        const spwd* sp = getspnam(pw->name.c_str());
        if (!sp) {
            XMSG(2, " in=%02d: cannot check the password of %s: it has no shadow entry", c,
                 std::string(prefixed).c_str());
            return kNotFound;
        }
        stored = sp->sp_pwdp ? sp->sp_pwdp : "";
        if (!stored.empty() && (stored[0] == '!' || stored[0] == '*')) {
            XMSG(2, " in=%02d: cannot check the password of %s: the account is locked", c,
                 std::string(prefixed).c_str());
            return kNotFound;
        }
    } else {
        stored = pw->passwd;
    }
    if (stored.empty()) {
        XMSG(2, " in=%02d: could not get unix passwd for %s (%s)", c, std::string(prefixed).c_str(),
             "invalid password");
        return kNotFound;
    }
    std::string clear(password);
    const char* enc = crypt(clear.c_str(), stored.c_str());
    const bool right = enc && enc[0] != '*' && same_secret(enc, stored);
    explicit_bzero(clear.data(), clear.size());
    if (!right) {
        XMSG(2, " in=%02d: passwd for %s (wrong password)", c, std::string(prefixed).c_str());
        return kNotFound;
    }
    const std::string mbox = found.size() >= static_cast<size_t>(plen) ? found.substr(plen) : "";
    const std::string answer = format("+OK %s %s%s %d/%d", std::string(user).c_str(), "config",
                                      mbox.c_str(), pw->uid, pw->gid);
    XMSG(2, " in=%02d: sending unix lookup %s to cmd_user_lookup", c, answer.c_str());
    return answer;
}

}  // namespace mta
