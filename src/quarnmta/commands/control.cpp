// control.cpp - the control extension: XTRAUTH, XQUARNCTL and the control
// subcommands.
//
// XTRAUTH draws a token from the system's random source, keeps it in the
// connection record and counts it against the client's address until it is
// answered right; XQUARNCTL uses it up, checks the answer (or, from a
// loopback peer only, the password itself) against ctlpass.dat read
// afresh, counts a wrong one against the client's address, and runs the
// subcommand from the table below, in the order the subcommands are
// compared.  Each subcommand works on the real part of the server: the
// queue and its scheduler, the send slots, the authentication processes,
// the channel layer, the settings store, the log core, the statistics.
//
// Replies go through the log core at level minus the channel number, so
// every line ends in CR LF and carries no control byte of its own.
// Listings that walk another unit's tables pause the connection while they
// write.  "sleep" and "pause" hold every channel through the channel layer
// (tcp_hold_all) instead of sleeping in the loop; "sleep" answers again
// when the hold ends.  "rcpt" and the "user_" pass-throughs may wait for
// the authentication processes, with the connection paused meanwhile.
#include "quarnmta/commands/control.h"

#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/pidfile.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/alias.h"
#include "quarnmta/commands/badip.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/control_internal.h"
#include "quarnmta/commands/events.h"
#include "quarnmta/commands/userlookup.h"
#include "quarnmta/commands/userlookup_internal.h"
#include "quarnmta/dns/mxcache.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/loopwire.h"
#include "quarnmta/engine/misc.h"
#include "quarnmta/engine/names.h"
#include "quarnmta/engine/robot.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/send.h"
#include "quarnmta/rules/rules.h"
#include "shared/clock.h"
#include "shared/codec.h"
#include "shared/ctlpass.h"
#include "shared/lock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CTL;
constexpr size_t kEnvLineMax = 1023;  // characters of an envelope line "showqfile" reads
constexpr const char* kRule = "+DATA --------------------------------------------------";
constexpr const char* kConfigRule = "+DATA ------------------------------------------------";
constexpr const char* kBadFileArg = "-ERR Invalid file name (%s)";
// The first field of a LoopMsg::Control payload.
constexpr int64_t kWireHandOver = 1;  // worker -> first loop: a session and its socket
constexpr int64_t kWireTaken = 2;     // first loop -> worker: taken or not
constexpr int64_t kWireState = 3;     // first loop -> worker: offline, a hold
constexpr int64_t kWireAsk = 4;       // a worker's start -> first loop: the state, please
constexpr int64_t kWireFollowed = 5;  // worker -> first loop: the state is in force here
constexpr int64_t kWireFlags = 6;     // first loop -> worker: the log flags, caches to clear
// The longest a reply waits for the workers to follow its subcommand.
constexpr long long kCtlFollowWaitMs = 500;

struct CtlFail {
    int count = 0;
    time_t last = 0;
};

struct ControlUnit {
    std::unordered_map<std::string, CtlFail> fails;  // by client address
    // Per channel: the connection whose last token was counted as a
    // failure when it was handed out.
    std::vector<bool> counted = std::vector<bool>(MAX_CHANS, false);
    std::vector<uint32_t> countedgen = std::vector<uint32_t>(MAX_CHANS, 0);
    // An "rcpt" lookup waits for the authentication processes: the
    // generation of the connection that asked.
    std::vector<bool> telling = std::vector<bool>(MAX_CHANS, false);
    std::vector<uint32_t> tellgen = std::vector<uint32_t>(MAX_CHANS, 0);
    // The connection that asked for the hold in force, for "sleep"'s
    // closing line.
    int hold_chan = -1;
    uint32_t hold_gen = 0;
    bool hold_reply = false;  // "sleep": "+OK Done" when it ends
    void (*exit_fn)(int) = nullptr;
    // A worker: the channels being handed to the first loop.
    struct Handing {
        int chan = 0;
        uint32_t gen = 0;
        std::string line;
        time_t deadline = 0;
        bool sent = false;  // the socket is with the first loop, the answer awaited
    };
    std::vector<Handing> handing;
    // The first loop: the sessions it took from workers (channel, generation).
    std::vector<std::pair<int, uint32_t>> adopted;
    // The first loop: replies that wait for the workers to follow.
    struct Told {
        int chan = 0;
        uint32_t gen = 0;
        std::string reply;
        unsigned waiting = 0;  // bit k: worker k has not answered yet
        long long deadline = 0;
        bool unpause = false;  // the wait paused the channel
    };
    std::vector<Told> told;
};

ControlUnit& U() {
    static ControlUnit u;
    return u;
}

// Control-channel lines.  The format is always the caller's constant.
#define CTL(c, ...) XMSG(-(c), __VA_ARGS__)

// Outside text (the command's words, answers of the authentication
// processes) as a reply line may quote it.
std::string shown(std::string_view text) { return qn::printable(text); }

[[noreturn]] void real_exit(int status) { std::exit(status); }

void end_process(int status) {
    if (U().exit_fn)
        U().exit_fn(status);
    else
        real_exit(status);
}

// --- the password and its challenge -----------------------------------------------

int random_seed() {
    uint32_t v = 0;
    size_t got = 0;
    while (got < sizeof v) {
        const ssize_t n = getrandom(reinterpret_cast<char*>(&v) + got, sizeof v - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof v) {
        std::random_device rd;
        v = rd();
    }
    return static_cast<int>(v % static_cast<uint32_t>(kCtlSeedMax)) + 1;
}

bool is_loopback(std::string_view ip) {
    return ip.substr(0, 4) == "127." || ip == "::1" || ip.substr(0, 11) == "::ffff:127.";
}

// Compares without leaving the position of the first difference in the time.
bool same_secret(std::string_view a, std::string_view b) {
    unsigned diff = a.size() == b.size() ? 0 : 1;
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

// The value of 1 to maxlen decimal digits and nothing else (maxlen at most 9).
bool digits_value(std::string_view text, size_t maxlen, int& value) {
    if (text.empty() || text.size() > maxlen) return false;
    value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + (ch - '0');
    }
    return true;
}

// A challenge answer: 1 to 8 decimal digits (the answer has 24 bits).
bool answer_value(std::string_view text, int& value) { return digits_value(text, 8, value); }

// The failures of ip, forgotten once its window has passed.
CtlFail* failures_of(const std::string& ip, time_t now) {
    auto it = U().fails.find(ip);
    if (it == U().fails.end()) return nullptr;
    if (now - it->second.last > kCtlFailWindow) {
        U().fails.erase(it);
        return nullptr;
    }
    return &it->second;
}

// One more wrong answer from ip.  A full table first forgets the addresses
// whose window has passed, then the one that failed longest ago.
void add_failure(const std::string& ip, time_t now) {
    auto& fails = U().fails;
    if (!fails.count(ip) && fails.size() >= static_cast<size_t>(kCtlFailAddrs)) {
        for (auto it = fails.begin(); it != fails.end();)
            it = now - it->second.last > kCtlFailWindow ? fails.erase(it) : std::next(it);
        if (fails.size() >= static_cast<size_t>(kCtlFailAddrs)) {
            auto oldest = fails.begin();
            for (auto it = fails.begin(); it != fails.end(); ++it)
                if (it->second.last < oldest->second.last) oldest = it;
            fails.erase(oldest);
        }
    }
    CtlFail& f = fails[ip];
    f.count++;
    f.last = now;
}

// A token answered right is no failure after all.
void take_back_failure(const std::string& ip) {
    auto it = U().fails.find(ip);
    if (it == U().fails.end()) return;
    if (--it->second.count <= 0) U().fails.erase(it);
}

// A queue number as "killq" takes it: decimal digits only.
bool strict_qnum(std::string_view text, int& n) { return digits_value(text, 9, n); }

// --- helpers of the subcommands ------------------------------------------------------

// The decimal value of an argument, 0 when it is none (as atoi would give).
long number_of(const char* text) {
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text ? text : "", &end, 10);
    if (errno == ERANGE) v = v < 0 ? LONG_MIN : LONG_MAX;
    return v;
}

int queue_number(const char* text) {
    const long v = number_of(text);
    return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// A queue number a listing or removal may name: 0 to the last pair number.
bool valid_qnum(int n) { return n >= 0 && n < QUE_RESERVED; }

// A file-name argument confined below a directory: relative, no "..", no
// backslash, no control byte; with slash false a plain name.
bool confined_name(std::string_view name, bool slash) {
    if (name.empty() || name.size() > kCtlNameMax || name[0] == '/') return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (char ch : name) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f || ch == '\\' || (ch == '/' && !slash)) return false;
    }
    return true;
}

// A day of the statistics files: DDMM.
bool valid_day(std::string_view d) {
    if (d.size() != 4) return false;
    for (char ch : d)
        if (ch < '0' || ch > '9') return false;
    const int day = (d[0] - '0') * 10 + (d[1] - '0');
    const int month = (d[2] - '0') * 10 + (d[3] - '0');
    return day >= 1 && day <= 31 && month >= 1 && month <= 12;
}

std::string with_slash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

// A text that ends where the decoded bytes hold their first NUL.
std::string upto_nul(const char* data, size_t n) {
    const size_t len = strnlen(data, n);
    return std::string(data, len);
}

void paused_listing(int c, void (*list)(int)) {
    TCP_PAUSE(c);
    list(c);
    tcp_unpause(c);
    CTL(c, "+OK finished");
}

// --- what the workers follow -----------------------------------------------------------

// With more than one loop, the subcommands that stop new sessions ("offline")
// or hold every channel ("sleep", "pause") must reach the workers, which
// serve connections of their own: the first loop tells them (hold seconds,
// 0 none), each answers once it follows, and the subcommand's reply waits
// for them, so that a client that reads it finds every loop in the new
// state, as with one loop.  A worker that starts asks for the state.
std::string state_payload(int hold, bool answer) {
    WireOut w;
    w.num(kWireState);
    w.num(connect_state().offline ? 1 : 0);
    w.num(hold);
    w.num(answer ? 1 : 0);
    return w.bytes();
}

// The bits of the workers told.
unsigned tell_workers(int hold) {
    if (!loops_many() || !loops_first()) return 0;
    const std::string p = state_payload(hold, true);
    unsigned told = 0;
    for (int k = 1; k < loops_count(); k++)
        if (loops_send(k, LoopMsg::Control, p.data(), p.size())) told |= 1u << k;
    return told;
}

void release_told(size_t i) {
    ControlUnit::Told t = std::move(U().told[i]);
    U().told.erase(U().told.begin() + static_cast<long>(i));
    if (tcp_chan_gen(t.chan) != t.gen || !tcp_isopen(t.chan)) return;
    CTL(t.chan, "%s", t.reply.c_str());
    if (t.unpause && tcp_chan(t.chan).state == T_PAUSED) tcp_unpause(t.chan);
}

// The reply of a subcommand the workers told must follow first; the
// channel reads nothing meanwhile (a "sleep" has it paused already).
void reply_when_followed(int c, std::string reply, unsigned waiting, bool paused) {
    if (!waiting) {
        CTL(c, "%s", reply.c_str());
        return;
    }
    if (!paused) TCP_PAUSE(c);
    const long long deadline = qn::clock_ms() + kCtlFollowWaitMs;
    U().told.push_back(
        ControlUnit::Told{c, tcp_chan_gen(c), std::move(reply), waiting, deadline, !paused});
    qn::wake_at(deadline);
}

// Worker k follows: the oldest reply that waits for it (a worker answers
// in the order it was told).
void followed(int k) {
    if (k <= 0 || k >= LOOPS_MAX) return;
    auto& told = U().told;
    for (size_t i = 0; i < told.size(); i++) {
        if (!(told[i].waiting & (1u << k))) continue;
        told[i].waiting &= ~(1u << k);
        if (!told[i].waiting) release_told(i);
        return;
    }
}

// Replies whose workers did not all answer in time (one may have ended).
void told_overdue() {
    const long long now = qn::clock_ms();
    for (size_t i = 0; i < U().told.size();) {
        if (now >= U().told[i].deadline)
            release_told(i);
        else
            i++;
    }
    if (!U().told.empty()) qn::wake_at(U().told.front().deadline);
}

// A reply still waiting on channel c leaves now.
void release_told_of(int c) {
    for (size_t i = 0; i < U().told.size();) {
        if (U().told[i].chan == c)
            release_told(i);
        else
            i++;
    }
}

// A worker: the first loop's state.  false when the payload is none.
bool follow_state(const void* data, size_t len) {
    WireIn r(data, len);
    if (r.num() != kWireState) return false;
    const int offline = static_cast<int>(r.num(0, 1));
    const int hold = static_cast<int>(r.num(0, kCtlHoldMax));
    const bool answer = r.num(0, 1) == 1;
    if (!r.ok()) return false;
    connect_state().offline = offline;
    if (hold > 0) tcp_hold_all(hold, nullptr, 0);
    if (answer) {
        WireOut w;
        w.num(kWireFollowed);
        loops_send(0, LoopMsg::Control, w.bytes().data(), w.bytes().size());
    }
    return true;
}

// The log level and "quiet" of the first loop, and the caches to clear,
// go to every worker too ("loglvl", "quiet", "clear_cache_all",
// "clear_dns_cache"), and to a worker that starts.  Nothing waits for them.
enum : int64_t { kClearAuth = 1, kClearDns = 2 };

std::string flags_payload(int64_t clears) {
    const qn::LogFlags& f = qn::log_flags();
    WireOut w;
    w.num(kWireFlags);
    w.num(f.info ? 1 : 0);
    w.num(f.debug ? 1 : 0);
    w.num(f.quiet ? 1 : 0);
    w.num(clears);
    return w.bytes();
}

void tell_flags(int64_t clears) {
    if (!loops_many() || !loops_first()) return;
    const std::string p = flags_payload(clears);
    for (int k = 1; k < loops_count(); k++) loops_send(k, LoopMsg::Control, p.data(), p.size());
}

bool follow_flags(const void* data, size_t len) {
    WireIn r(data, len);
    if (r.num() != kWireFlags) return false;
    const int info = static_cast<int>(r.num(0, 1));
    const int debug = static_cast<int>(r.num(0, 1));
    const int quiet = static_cast<int>(r.num(0, 1));
    const int64_t clears = r.num(0, kClearAuth | kClearDns);
    if (!r.ok()) return false;
    qn::LogFlags& f = qn::log_flags();
    f.info = info;
    f.debug = debug;
    f.quiet = quiet;
    if (clears & kClearAuth) lookup_cacheclear();
    if (clears & kClearDns) mxc_age(1);
    return true;
}

bool is_kind(const void* data, size_t len, int64_t kind) {
    WireIn r(data, len);
    return r.num() == kind && r.ok();
}

// --- the subcommands ---------------------------------------------------------------------

struct Args {
    const char* p3;
    const char* p4;
};

void sub_shutdown(int c, const Args&) {
    const bool neutral = server().hideself != 0;
    CTL(c, neutral ? "+OK smtp server terminating normally" : "+OK quarnmta terminating normally");
    // The reply leaves before anything stops: no pass follows to send it.
    tcp_finish_for_exit(c);
    XMSG(4, neutral ? "*************** SMTP server terminating normally ***************"
                    : "*************** QUARNMTA terminating normally ***************");
    qn::quarnguard_unpacify();
    qn::dotlock_exit();
    lookup_killall();
    robot_genocide();
    cmd_vrobot_kill();
    write_stats(qn::dlog_date(), 0);
    server().realexit = 1;
    end_process(0);
}

void sub_showauth(int c, const Args&) { paused_listing(c, lookup_show); }
void sub_showchans(int c, const Args&) {
    paused_listing(c, [](int ch) { tcp_chan_show(ch); });
}
void sub_queue_count(int c, const Args&) { CTL(c, "+OK %d q-files found", que_filecount()); }

// Raw message files are imported from the spool directories only: the
// argument is a name pattern looked for in each of them.
void sub_readraw(int c, const Args& a) {
    if (!confined_name(a.p3, false)) {
        CTL(c, kBadFileArg, shown(a.p3).c_str());
        return;
    }
    int n = 0;
    for (int i = 0; const char* dir = qn::qnc_getn(qn::M_SPOOL_DIR, i); ++i)
        if (*dir) n += que_scanin((with_slash(dir) + a.p3).c_str(), 1);
    CTL(c, "+OK %d messages read in", n);
}

void sub_currentrcpts(int c, const Args&) {
    const CChan& ch = chan_alloc(c);
    CTL(c, "+DATA");
    if (ch.txn.fwdfirst.empty()) CTL(c, "No valid address");
    for (const fwddata& f : ch.txn.fwdfirst)
        CTL(c, "%s: %s", shown(f.path).c_str(),
            f.uinfo.empty() ? "(remote address)" : shown(f.uinfo).c_str());
    CTL(c, "+OK");
}

void sub_authdecode(int c, const Args& a) {
    std::string user, pass;
    if (auth_plain_decode(a.p3, user, pass))
        CTL(c, "+OK %s %s", shown(user).c_str(), shown(pass).c_str());
    else
        CTL(c, "-ERR Invalid string");
}

void sub_authencode(int c, const Args& a) {
    std::string out;
    if (auth_plain_encode(a.p3, a.p4, out))
        CTL(c, "+OK %s", out.c_str());
    else
        CTL(c, "-ERR Invalid string");
}

// The text with three NUL bytes behind it, base64-encoded.
std::string encode_with_nuls(const char* text) {
    const std::string in = std::string(text) + std::string(3, '\0');
    std::vector<char> out(qn::encode_base64_size(in.size()));
    const int n = qn::encode_base64(in, out);
    return n < 0 ? std::string() : std::string(out.data(), static_cast<size_t>(n));
}

std::string decode_text(const std::string& in) {
    std::vector<char> out(kCtlCodecMax, 0);
    const int n = qn::decode_base64(in, std::span<char>(out.data(), out.size() - 1));
    return n < 0 ? std::string() : upto_nul(out.data(), static_cast<size_t>(n));
}

void sub_loopcode(int c, const Args& a) {
    if (!*a.p3) {
        CTL(c, "-ERR nothing to encode");
        return;
    }
    CTL(c, "+DATA loopcoding %s gives %s", shown(a.p3).c_str(),
        shown(decode_text(encode_with_nuls(a.p3))).c_str());
    CTL(c, "+OK Done");
}

void sub_encode(int c, const Args& a) {
    if (!*a.p3) {
        CTL(c, "-ERR nothing to encode");
        return;
    }
    CTL(c, "+DATA encoding %s gives %s", shown(a.p3).c_str(), encode_with_nuls(a.p3).c_str());
    CTL(c, "+OK Done");
}

void sub_decode(int c, const Args& a) {
    if (!*a.p3) {
        CTL(c, "-ERR nothing to decode");
        return;
    }
    CTL(c, "+DATA decoding %s gives %s", shown(a.p3).c_str(), shown(decode_text(a.p3)).c_str());
    CTL(c, "+OK Done");
}

void sub_countfiles(int c, const Args&) {
    char text[512] = "";
    qn::lib_countfiles(text, sizeof text);
    CTL(c, "+OK %s", text);
}

void sub_showsend(int c, const Args&) { paused_listing(c, send_show); }

void sub_checkq(int c, const Args& a) {
    que_check(c, queue_number(a.p3));
    CTL(c, "+OK finished");
}

// Sends the lines of a file: the envelope skips empty lines, the message
// shows them.
void send_file_lines(int c, const std::string& path, bool envelope) {
    FILE* f = FOPEN_M(path.c_str(), envelope ? "r" : "rb");
    if (!f) {
        CTL(c, "+DATA *** Couldn't open %s", path.c_str());
        return;
    }
    qn::MonFile owner(f);
    std::vector<char> buf(envelope ? kEnvLineMax + 1 : static_cast<size_t>(QUE_LINE_MAX) + 1);
    while (fgets(buf.data(), static_cast<int>(buf.size()), f)) {
        std::string line = buf.data();
        if (envelope) {
            while (!line.empty() && line.back() == '\n') line.pop_back();
            if (line.empty()) continue;
        } else {
            while (!line.empty() && static_cast<unsigned char>(line.back()) < 32) line.pop_back();
        }
        CTL(c, "+DATA %s", line.c_str());
    }
}

void sub_showqfile(int c, const Args& a) {
    const int n = queue_number(a.p3);
    if (!valid_qnum(n)) {
        CTL(c, "-ERR Invalid q number");
        return;
    }
    if (que_busy(n) == 0) {
        CTL(c, "+OK No such qfile %d", n);
        return;
    }
    const std::string idx = file_qidx(n);
    const std::string itm = file_qitm(n);
    CTL(c, "%s", kRule);
    send_file_lines(c, idx, true);
    TCP_PAUSE(c);
    CTL(c, "%s", kRule);
    send_file_lines(c, itm, false);
    CTL(c, "%s", kRule);
    CTL(c, "+OK Done");
    tcp_unpause(c);
}

void sub_clear_cache_all(int c, const Args&) {
    lookup_cacheclear();
    tell_flags(kClearAuth);
    CTL(c, "+OK user authentication cache cleared");
}

void sub_killq(int c, const Args& a) {
    int n = -1;
    if (!strict_qnum(a.p3, n) || !valid_qnum(n)) {
        CTL(c, "-ERR Invalid q number");
        return;
    }
    // A pair whose results are on their way to disk is busy too: removing
    // it now would leave the rewrite an envelope without its message.
    const int busy = que_rewrite_pending(n) ? 2 : que_busy(n);
    if (busy == 0) {
        XMSG(1, " in=%02d: Attempting to delete qfile %d", c, n);
        const std::string idx = file_qidx(n);
        const std::string itm = file_qitm(n);
        DUPREMOVE(idx.c_str());
        DUPREMOVE(itm.c_str());
        que_forget(n);
        CTL(c, "+OK No such qfile %d. Attempted deletion anyway.", n);
    } else if (busy == 2) {
        CTL(c, "+OK Cannot delete qfile %d, it appears to be busy", n);
    } else {
        que_reread(n, 0);
        que_dead(n);
        CTL(c, "+OK Killed qfile %d", n);
    }
}

// Whether the global aliases stand behind a local domain's own ones.
bool global_aliases_too(const std::string& domain, int kind) {
    if (kind == qn::DOM_VIRTUAL) return false;
    if (!qn::qnc_true(qn::M_ALIAS_FALLTHROUGH))
        for (int i = 0; const char* v = qn::qnc_getn(qn::M_ALIAS_FILE_DOMAIN, i); ++i) {
            const std::string s = v;
            if (qn::lib_matchdom(s.substr(0, s.find(' ')), domain)) return false;
        }
    if (!qn::qnc_true(qn::M_GLOBALALIAS_BEFORE_FALLBACK))
        for (int i = 0; const char* v = qn::qnc_getn(qn::M_FALLBACK_ADDRESS, i); ++i) {
            const std::string s = v;
            if (qn::lib_matchdom(s.substr(0, s.find(' ')), domain)) return false;
        }
    return true;
}

void sub_rcpt(int c, const Args& a) {
    std::string addr = a.p3;
    if (addr.find('@') == std::string::npos) addr = addr + "@" + qn::lib_domainname();
    const size_t at = addr.find('@');
    const std::string user = addr.substr(0, at);
    const std::string domain = addr.substr(at + 1);
    const int kind = qn::lib_isme(domain);
    if (kind == qn::DOM_REMOTE) {
        std::string host;
        if (qn::lib_gateget(host, domain.c_str()) > 0 && !host.empty())
            CTL(c, "+OK remote delivery to %s@%s", shown(user).c_str(), shown(host).c_str());
        else
            CTL(c, "+OK remote delivery to %s@%s", shown(user).c_str(), shown(domain).c_str());
        return;
    }
    std::string name = user, target;
    int found = get_alias(name, target, domain.c_str());
    if (!found && global_aliases_too(domain, kind)) {
        name = user;
        found = get_alias(name, target, nullptr);
    }
    if (found) {
        CTL(c,
            kind == qn::DOM_VIRTUAL ? "+OK local vdomain delivery to %s"
                                    : "+OK local delivery to %s",
            shown(target).c_str());
        return;
    }
    cmd_tellrcpt(c, user.c_str(), domain.c_str());
}

void sub_monitors(int c, const Args&) {
    qn::lib_monitors(c);
    CTL(c, "+OK finished");
}

void sub_offline(int c, const Args&) {
    int& off = connect_state().offline;
    const char* reply =
        off ? "+OK Incoming connections already suspended" : "+OK Incoming connections suspended";
    off = 1;
    reply_when_followed(c, reply, tell_workers(0), false);
}

void sub_online(int c, const Args&) {
    int& off = connect_state().offline;
    const char* reply =
        off ? "+OK Incoming connections allowed" : "+OK Incoming connections already allowed";
    off = 0;
    reply_when_followed(c, reply, tell_workers(0), false);
}

void sub_que_query(int c, const Args& a) {
    CTL(c, que_query(queue_number(a.p3)) ? "+OK qfile is in memory" : "+OK qfile is not in memory");
}

void sub_rescan(int c, const Args&) {
    if (send_busy()) {
        CTL(c, "-ERR outgoing channels are still busy. Try issuing a quarnmtactl suspend command");
        return;
    }
    que_init(1);
    CTL(c, "+OK %d que files read in", que_memorize());
}

void sub_suspend(int c, const Args&) {
    int& s = server().suspend;
    CTL(c, s ? "+OK Outgoing message processing already suspended"
             : "+OK Outgoing message processing suspended");
    s = 1;
}

void sub_resume(int c, const Args&) {
    ServerState& st = server();
    if (st.rasmode) {
        CTL(c, "-ERR server is in dialup mode");
        return;
    }
    CTL(c, st.suspend ? "+OK Outgoing message processing resumed"
                      : "+OK Outgoing message processing already active");
    st.suspend = 0;
}

void sub_filters(int c, const Args& a) {
    TCP_PAUSE(c);
    show_filters(c, a.p3);
    tcp_unpause(c);
    CTL(c, "+OK finished");
}

const char* level_word() {
    const qn::LogFlags& f = qn::log_flags();
    return f.debug ? "debug" : f.info ? "info" : "error";
}

void sub_sendlog(int c, const Args&) {
    CTL(c, "+OK Sending live %s level logfile updates to you ****", level_word());
    if (qn::lib_addmonitor(c) != 0) XMSG(4, " in=%02d: No room for another live log channel", c);
}

void sub_showfiles(int c, const Args&) { qn::show_files(c); }

void sub_configcount(int c, const Args& a) {
    const int id = qn::qnc_find(a.p3);
    if (id < 0) {
        CTL(c, "-ERR Unknown command: %s", shown(a.p3).c_str());
        return;
    }
    CTL(c, "+OK Command %s has %d entries", shown(a.p3).c_str(), qn::qnc_n(id));
}

// The listing of "config" and "configdomain" in the current settings block.
void config_listing(int c, const std::string& name, const std::string& text_in) {
    const int id = qn::qnc_find(name.c_str());
    if (id < 0) {
        CTL(c, "-ERR Unknown command: %s", shown(name).c_str());
        return;
    }
    const int n = qn::qnc_n(id);
    if (n <= 0) {
        CTL(c, "-ERR No params for command %s", shown(name).c_str());
        CTL(c, ".");
        CTL(c, "+OK finished");
        return;
    }
    const std::string text = text_in.substr(0, kCtlPatternMax);
    std::string pattern;
    if (!text.empty()) pattern = (text[0] == '*' ? "" : "*") + text + "*";
    CTL(c, "+DATA");
    CTL(c, "+DATA Command %s has %d params", shown(name).c_str(), n);
    if (!text.empty()) CTL(c, "+DATA Matching to: %s", shown(text).c_str());
    CTL(c, "%s", kConfigRule);
    int listed = 0;
    for (int i = 0; i < n && listed < kCtlListMax; i++) {
        const std::string v = qn::qnc_sgetn(id, i);
        if (id == qn::M_HOST_DOMAIN) {
            CTL(c, autohost_find(v.c_str()) ? "+DATA %s (automatically added entry)" : "+DATA %s",
                shown(v).c_str());
        } else if (pattern.empty() || qn::match_wild_s(pattern, v)) {
            CTL(c, "+DATA %s", shown(v).c_str());
        } else {
            continue;
        }
        listed++;
    }
    CTL(c, "%s", kConfigRule);
    if (listed == kCtlListMax) CTL(c, "+DATA Only the first 500 entries can be shown");
    CTL(c, "+OK");
    CTL(c, ".");
    CTL(c, "+OK finished");
}

void sub_config(int c, const Args& a) { config_listing(c, a.p3, a.p4); }

void sub_configdomain(int c, const Args& a) {
    const std::string rest = a.p4;
    const size_t b = rest.find(' ');
    const std::string name = rest.substr(0, b);
    const std::string text = b == std::string::npos ? "" : rest.substr(b + 1);
    qn::qnc_set_domain(a.p3);
    config_listing(c, name, text);
    qn::qnc_set_did(0);
}

// The statistics block of a day goes to that day's file of the log
// directory: only the day's number (DDMM) names it.
void sub_dumpstats(int c, const Args& a) {
    if (!valid_day(a.p3)) {
        CTL(c, "-ERR Invalid day number (%s)", shown(a.p3).c_str());
        return;
    }
    write_stats(a.p3, 0);
    CTL(c, "+OK done");
}

void sub_profile(int c, const Args&) {
    qn::pf_disp(c);
    CTL(c, "+OK finished");
}

void sub_rotate(int c, const Args&) {
    CTL(c, qn::set_rotate() ? "+OK A logfile rotation has already been requested"
                            : "+OK A logfile rotation has been requested");
}

void sub_clear_dns_cache(int c, const Args&) {
    mxc_age(1);
    tell_flags(kClearDns);
    CTL(c, "+OK dns cache cleared");
}

void sub_trace(int c, const Args&) {
    std::vector<char> buf(qn::kBacktraceMax, 0);
    qn::make_backtrace(buf.data(), buf.size());
    std::string_view text(buf.data(), strnlen(buf.data(), buf.size()));
    while (!text.empty()) {
        const size_t e = text.find('\n');
        const std::string line(text.substr(0, e));
        CTL(c, "%s", line.c_str());
        if (e == std::string_view::npos) break;
        text.remove_prefix(e + 1);
    }
}

// Seconds of a hold: at most kCtlHoldMax, 0 for none.
int hold_seconds(const char* text) {
    const long n = number_of(text);
    return n <= 0 ? 0 : n > kCtlHoldMax ? kCtlHoldMax : static_cast<int>(n);
}

// The connection that asked for a hold waits with the rest (its next
// line, a QUIT the client sent at once, comes after the hold); "sleep"
// then answers again.
void hold_done(int c, const char*) {
    ControlUnit& u = U();
    if (u.hold_chan != c) return;
    release_told_of(c);
    u.hold_chan = -1;
    if (c < 0 || c >= MAX_CHANS || !tcp_isopen(c) || tcp_chan_gen(c) != u.hold_gen) return;
    if (u.hold_reply) CTL(c, "+OK Done");
    if (tcp_chan(c).state == T_PAUSED) tcp_unpause(c);
}

// The bits of the workers told to hold as well.
unsigned start_hold(int c, int seconds, bool reply) {
    ControlUnit& u = U();
    u.hold_chan = c;
    u.hold_gen = tcp_chan_gen(c);
    u.hold_reply = reply;
    TCP_PAUSE(c);
    tcp_hold_all(seconds, hold_done, c);
    return tell_workers(seconds);
}

void sub_pause(int c, const Args& a) {
    const int n = hold_seconds(a.p3);
    if (n > 0) start_hold(c, n, false);
}

void sub_showbad(int c, const Args&) { badip_show(c); }

void sub_status(int c, const Args&) {
    const ServerState& st = server();
    const MsgCounters& m = msg_counters();
    const time_t now = qn::clock_now();
    const long up = st.ontime > 0 && now > st.ontime ? static_cast<long>(now - st.ontime) : 0;
    const double secs = up < 1 ? 1.0 : static_cast<double>(up);
    CTL(c, "+DATA");
    if (st.hideself)
        CTL(c, "\nStatus as at %s", qn::from_date());
    else
        CTL(c, "\nQUARNMTA v%s status as at %s", kVersion, qn::from_date());
    CTL(c, "\nUptime: %d days, %02d hours, %02d minutes", static_cast<int>(up / 86400),
        static_cast<int>(up % 86400 / 3600), static_cast<int>(up % 3600 / 60));
    CTL(c, "\nCon per second %4.2f,  delivered/sec %4.2f", connect_state().ncon / secs,
        m.totdlv / secs);
    CTL(c, "\nMessage Statistics");
    CTL(c, "Messages     received: %d", m.totrcv);
    CTL(c, "Messages local/remote: %d\n", m.totdbl);
    CTL(c, "Messages    generated: %d\n", m.totgen);
    CTL(c, "Messages    delivered: %d", m.totdlv);
    CTL(c, "Messages       failed: %d", m.totfail);
    CTL(c, "Messages      sent on: %d", m.totsend);
    CTL(c, "Messages      gave up: %d", m.tottrash);
    CTL(c, "Messages      pending: %d", m.totque);
    CTL(c, "Messages   to unknown: %d", m.totunk);
    CTL(c, "Messages   incomplete: %d", m.totinc);
    CTL(c, "Messages     rejected: %d\n", m.totrej);
    CTL(c, "Total in:  %d", m.totrcv + m.totdbl + m.totgen);
    CTL(c, "Total out: %d\n",
        m.totdlv + m.totsend + m.tottrash + m.totque + m.totunk + m.totinc + m.totrej + m.totfail);
    // Each byte count is kept as a pair (units of 1,024,000 bytes and the
    // bytes below one); the figure shown is the whole count in kilobytes.
    const TcpCounters& t = tcp_counters();
    const long long unit = 1024000;
    CTL(c, "\nTotal kbytes read: %lld\n", (t.totreadhi * unit + t.totreadlo) / 1024);
    CTL(c, "Total kbytes written: %lld\n\n", (t.totwritehi * unit + t.totwritelo) / 1024);
    const LookupTotals a = lookup_totals();
    CTL(c, "Authentication requests: %ld (%ld failed, %ld (%ld percent) from cache)\n", a.totauth,
        a.totauthf, a.totauthc, a.totauth ? 100 * a.totauthc / a.totauth : 0L);
    qn::lib_showfails(c);
    CTL(c, "%s", "");
    CTL(c, "Config file notes:");
    CTL(c, "%s", qn::qnc_serrors());
    CTL(c, "%s", "");
    CTL(c, ".");
    CTL(c, "+OK finished");
}

void sub_showq(int c, const Args&) {
    que_show(c);
    CTL(c, "+OK finished");
}

void sub_tryall(int c, const Args&) { CTL(c, "+OK %d recipients queued for retry", que_tryall()); }

void sub_loglvl(int c, const Args& a) {
    qn::LogFlags& f = qn::log_flags();
    const std::string level = a.p3;
    if (level.empty()) {
        CTL(c, "+OK log level currently '%s'", level_word());
    } else if (level == "error") {
        f.info = f.debug = 0;
        CTL(c, "+OK log level now 'error'");
    } else if (level == "info") {
        f.info = 1;
        f.debug = 0;
        CTL(c, "+OK log level now 'info'");
    } else if (level == "debug") {
        f.info = f.debug = 1;
        CTL(c, "+OK log level now 'debug'");
    } else {
        CTL(c, "-ERR Unknown loglvl (%s)", shown(a.p3).c_str());
    }
    if (!level.empty()) tell_flags(0);
}

void sub_sleep(int c, const Args& a) {
    const int n = hold_seconds(a.p3);
    if (n <= 0) return;
    const unsigned told = start_hold(c, n, true);
    reply_when_followed(c, "+OK Sleeping for " + std::to_string(n) + " seconds", told, true);
}

// Stops at once the way a crash would, leaving the pid file, so that the
// watchdog's restart can be tried on a live system.
void sub_die(int c, const Args&) {
    XMSG(4, " in=%02d: *** Stopping as a crash would, on request (die)", c);
    tcp_finish_for_exit(c);
    server().pretendcrash = 1;
    server().realexit = 1;
    qn::log_close_all();
    end_process(1);
}

void sub_reload(int c, const Args&) {
    if (qn::qnc_true(qn::M_SMART_RELOAD)) {
        reload_start(0);
        CTL(c, "+OK started reloading config file");
    } else if (std::strcmp(qn::qnc_sgetn(qn::M_SMART_RELOAD, 0), "monitor") == 0) {
        reload_start(1);
        CTL(c, "+OK started reloading config file");
    } else {
        // The full reload compiles varaviz.rul again itself.
        ini_reload(nullptr);
        CTL(c, "+OK successfully reloaded config file");
    }
}

// The message file and the rules file are read below the work directory
// only.
void sub_varaviz_test(int c, const Args& a) {
    const std::string work = with_slash(qn::qnc_get(qn::M_WORK));
    if (!confined_name(a.p3, true)) {
        CTL(c, kBadFileArg, shown(a.p3).c_str());
        return;
    }
    std::string rules = work + "varaviz.rul";
    if (*a.p4) {
        if (std::strlen(a.p4) > kCtlRulesMax || !confined_name(a.p4, true)) {
            CTL(c, kBadFileArg, shown(a.p4).c_str());
            return;
        }
        rules = work + a.p4;
    }
    varaviz_test(c, (work + a.p3).c_str(), rules.c_str());
}

void sub_quiet(int c, const Args&) {
    int& quiet = qn::log_flags().quiet;
    quiet = quiet ? 0 : 1;
    tell_flags(0);
    if (quiet) {
        fputs("******** now running quietly\n", stdout);
        fflush(stdout);
        CTL(c, "+OK now running quietly");
    } else {
        CTL(c, "+OK not running quietly");
    }
}

void run_user_verb(int c, const std::string& sub, const Args& a) {
    if (lookup_method() == kMethodExternal) {
        const std::string req = sub.substr(5) + " " + a.p3 + " " + a.p4;
        if (!user_data_que(req.c_str(), user_data_ret, c))
            XMSG(4, " in=%02d: Lookup queue is full, %s not asked", c, sub.c_str());
    } else {
        CTL(c, "-ERR not using an external authent method\n");
    }
    CTL(c, "+OK finished");
}

using SubFn = void (*)(int c, const Args& a);
struct Sub {
    const char* name;
    SubFn run;  // nullptr: the "user_" pass-through, tested at its place
};

// In the order the names are compared.
const Sub kSubs[] = {
    {"shutdown", sub_shutdown},
    {"showauth", sub_showauth},
    {"showchans", sub_showchans},
    {"queue_count", sub_queue_count},
    {"readraw", sub_readraw},
    {"currentrcpts", sub_currentrcpts},
    {"authdecode", sub_authdecode},
    {"authencode", sub_authencode},
    {"loopcode", sub_loopcode},
    {"encode", sub_encode},
    {"decode", sub_decode},
    {"countfiles", sub_countfiles},
    {"showsend", sub_showsend},
    {"checkq", sub_checkq},
    {"showqfile", sub_showqfile},
    {"clear_cache_all", sub_clear_cache_all},
    {"killq", sub_killq},
    {"rcpt", sub_rcpt},
    {"user_", nullptr},
    {"monitors", sub_monitors},
    {"offline", sub_offline},
    {"online", sub_online},
    {"que_query", sub_que_query},
    {"rescan", sub_rescan},
    {"suspend", sub_suspend},
    {"resume", sub_resume},
    {"filters", sub_filters},
    {"sendlog", sub_sendlog},
    {"showfiles", sub_showfiles},
    {"configcount", sub_configcount},
    {"config", sub_config},
    {"configdomain", sub_configdomain},
    {"dumpstats", sub_dumpstats},
    {"profile", sub_profile},
    {"rotate", sub_rotate},
    {"clear_dns_cache", sub_clear_dns_cache},
    {"trace", sub_trace},
    {"pause", sub_pause},
    {"showbad", sub_showbad},
    {"status", sub_status},
    {"showq", sub_showq},
    {"tryall", sub_tryall},
    {"loglvl", sub_loglvl},
    {"log_level", sub_loglvl},
    {"loglevel", sub_loglvl},
    {"sleep", sub_sleep},
    {"die", sub_die},
    {"reload", sub_reload},
    {"varaviz_test", sub_varaviz_test},
    {"quiet", sub_quiet},
};

void run_subcommand(int c, const std::string& sub, const Args& a) {
    for (const Sub& s : kSubs) {
        if (!s.run) {
            if (sub.compare(0, 5, "user_") == 0) {
                run_user_verb(c, sub, a);
                return;
            }
            continue;
        }
        if (sub == s.name) {
            s.run(c, a);
            return;
        }
    }
    CTL(c, "-ERR Unknown quarnmtactl command (%s)", shown(sub).c_str());
    XMSG(4, " in=%02d: Unknown quarnmtactl command (%s)", c, shown(sub).c_str());
}

// --- "rcpt" through the authentication processes -------------------------------------

void tell_answer(int n, const char* line) {
    ControlUnit& u = U();
    if (n < 0 || n >= MAX_CHANS || !u.telling[static_cast<size_t>(n)]) return;
    u.telling[static_cast<size_t>(n)] = false;
    if (u.tellgen[static_cast<size_t>(n)] != tcp_chan_gen(n)) return;
    tcp_unpause(n);
    std::string answer = line ? line : "";
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    cmd_tellrcpt_ret(n, answer.c_str());
}

// --- a control session handed to the first loop ------------------------------------

constexpr const char* kHandBusy = "-ERR Control commands cannot be taken just now, try again later";
constexpr const char* kHandTxn =
    "-ERR Control commands are not taken during a mail transaction, send RSET first";

bool is_worker() { return loops_many() && !loops_first(); }

// What every Control payload starts with: its kind, and the worker's
// channel and generation it is about.
void write_head(WireOut& w, int64_t kind, int64_t chan, int64_t gen) {
    w.num(kind);
    w.num(chan);
    w.num(gen);
}

bool read_head(WireIn& r, int64_t kind, int64_t& chan, int64_t& gen) {
    if (r.num() != kind) return false;
    chan = r.num(0, MAX_CHANS - 1);
    gen = r.num(0, UINT32_MAX);
    return true;
}

// A session the connection record may carry on: an AUTH exchange under way
// starts again in the first loop.
int carried_authstate(AuthState a) {
    return a == AUTH_SUCCESS || a == AUTH_RLYSUCCESS || a == AUTH_NORLYSUCCESS
               ? static_cast<int>(a)
               : static_cast<int>(AUTH_NONE);
}

void hand_over(int c, std::string line) {
    CChan& ch = chan_alloc(c);
    ControlUnit& u = U();
    if (!ch.txn.revpath.empty()) {
        CTL(c, "%s", kHandTxn);
        return;
    }
    if (u.handing.size() >= static_cast<size_t>(kCtlHandPending)) {
        XMSG(4, " in=%02d: Control session not handed to the first loop: %d wait already", c,
             kCtlHandPending);
        CTL(c, "%s", kHandBusy);
        return;
    }
    // Paused, the channel reads and hands out nothing more: what the client
    // sent after the line stays in its buffer and goes along.
    TCP_PAUSE(c);
    u.handing.push_back(ControlUnit::Handing{c, tcp_chan_gen(c), std::move(line),
                                             qn::clock_now() + kCtlHandWaitSecs, false});
}

// The hand-over failed before the first loop took the connection: the
// worker goes on with it.
void hand_back(int c) {
    XMSG(4, " in=%02d: Control session could not be handed to the first loop", c);
    tcp_unpause(c);
    CTL(c, "%s", kHandBusy);
}

CtlHandOver session_of(int c, const std::string& line) {
    const TcpChan& t = tcp_chan(c);
    const CChan& ch = chan_alloc(c);
    CtlHandOver h;
    h.chan = c;
    h.gen = tcp_chan_gen(c);
    h.peer_addr = t.sin.sin_addr.s_addr;
    h.peer_port = t.sin.sin_port;
    h.ipnum = t.ipnum.substr(0, kCtlAddrMax);
    h.ipus = t.ipus.substr(0, kCtlAddrMax);
    h.ipname = t.ipname.substr(0, kCtlNameTextMax);
    h.domain = ch.sess.domain.substr(0, kCtlTextMax);
    h.badcoms = ch.sess.badcoms;
    h.badrcpts = ch.sess.badrcpts;
    h.rcptct = ch.sess.rcptct;
    h.notar = ch.sess.notar;
    h.reqtls = ch.sess.reqtls;
    h.recentpop = ch.sess.recentpop;
    h.processrelay = ch.sess.processrelay;
    h.rblaction = ch.sess.rblaction;
    h.rblrule = ch.sess.rblrule.substr(0, kCtlTextMax);
    h.authstate = carried_authstate(ch.auth.authstate);
    if (h.authstate != static_cast<int>(AUTH_NONE))
        h.authuser = ch.auth.authuser.substr(0, kCtlTextMax);
    h.etrnrelay = ch.auth.etrnrelay;
    h.line = line.substr(0, kCtlLineMax);
    h.input.assign(t.in ? t.in : "", t.in ? static_cast<size_t>(std::max(0, t.inlen)) : 0);
    return h;
}

// A worker, every pass: a channel whose owed replies have left goes.
void send_handovers() {
    ControlUnit& u = U();
    const time_t now = qn::clock_now();
    for (size_t i = 0; i < u.handing.size();) {
        ControlUnit::Handing& p = u.handing[i];
        const int c = p.chan;
        if (tcp_chan_gen(c) != p.gen || !tcp_isopen(c)) {
            u.handing.erase(u.handing.begin() + static_cast<long>(i));
            continue;
        }
        if (p.sent) {
            // Never answered (the first loop may have it): it is not ours to
            // write to any more.
            if (now > p.deadline) {
                XMSG(4, " in=%02d: No answer from the first loop to a control hand-over", c);
                u.handing.erase(u.handing.begin() + static_cast<long>(i));
                tcp_handoff(c);
                continue;
            }
            i++;
            continue;
        }
        // The replies to the lines before leave from here, before the first
        // loop's.
        if (!tcp_chan(c).out.empty()) tcp_write_bf(c);
        if (!tcp_isopen(c)) {
            u.handing.erase(u.handing.begin() + static_cast<long>(i));
            continue;
        }
        if (!tcp_chan(c).out.empty()) {
            if (now > p.deadline) {
                u.handing.erase(u.handing.begin() + static_cast<long>(i));
                hand_back(c);
                continue;
            }
            i++;
            continue;
        }
        const std::string payload = ctl_handover_encode(session_of(c, p.line));
        if (!loops_send(0, LoopMsg::Control, payload.data(), payload.size(), tcp_chan(c).sock)) {
            u.handing.erase(u.handing.begin() + static_cast<long>(i));
            hand_back(c);
            continue;
        }
        p.sent = true;
        p.deadline = now + kCtlHandWaitSecs;
        i++;
    }
    if (!u.handing.empty()) qn::wake_at((static_cast<long long>(now) + 1) * 1000);
}

// A worker: the first loop's answer.
void handover_answered(const CtlTaken& t) {
    ControlUnit& u = U();
    for (size_t i = 0; i < u.handing.size(); i++) {
        const ControlUnit::Handing p = u.handing[i];
        if (p.chan != t.chan || p.gen != t.gen || !p.sent) continue;
        u.handing.erase(u.handing.begin() + static_cast<long>(i));
        if (tcp_chan_gen(p.chan) != p.gen || !tcp_isopen(p.chan)) return;
        if (t.ok) {
            XMSG(4, " in=%02d: Control session handed over to the first loop", p.chan);
            tcp_handoff(p.chan);
        } else {
            hand_back(p.chan);
        }
        return;
    }
}

int adopted_alive() {
    auto& a = U().adopted;
    std::erase_if(a, [](const std::pair<int, uint32_t>& e) {
        return tcp_chan_gen(e.first) != e.second || !tcp_isopen(e.first);
    });
    return static_cast<int>(a.size());
}

// The first loop: a worker's session becomes one of its own channels.
void adopt_session(int from, CtlHandOver& h, int fd) {
    CtlTaken answer{h.chan, h.gen, false};
    int c = -1;
    if (adopted_alive() >= kCtlAdoptMax)
        XMSG(4, "*** Warning *** Control session from loop %d refused: %d taken already", from,
             kCtlAdoptMax);
    else
        c = tcp_adopt(fd, sockaddr_in{AF_INET, h.peer_port, {h.peer_addr}, {}}, h.ipnum.c_str(),
                      h.ipus.c_str(), h.ipname.c_str(), h.input.data(),
                      static_cast<int>(h.input.size()));
    if (c >= 0 && !tcp_admit_adopted(c, h.ipnum.c_str())) {
        // Over the client's connection limit in all loops: the worker keeps
        // the session (the descriptor goes with the channel).
        XMSG(4,
             "*** Warning *** Control session from loop %d refused: too many connections from %s",
             from, h.ipnum.c_str());
        tcp_handoff(c);
        fd = -1;
        c = -1;
    }
    if (c < 0) {
        if (fd >= 0) close(fd);
        const std::string p = ctl_taken_encode(answer);
        loops_send(from, LoopMsg::Control, p.data(), p.size());
        return;
    }
    answer.ok = true;
    const std::string p = ctl_taken_encode(answer);
    // Unanswered, the worker lets the channel go when its wait ends.
    loops_send(from, LoopMsg::Control, p.data(), p.size());
    U().adopted.emplace_back(c, tcp_chan_gen(c));
    chan_init(c);
    CChan& ch = chan_alloc(c);
    ChanSession& s = ch.sess;
    s.domain = h.domain;
    s.badcoms = h.badcoms;
    s.badrcpts = h.badrcpts;
    s.rcptct = h.rcptct;
    s.notar = s.notar || h.notar ? 1 : 0;
    s.reqtls = h.reqtls;
    s.recentpop = h.recentpop;
    s.processrelay = h.processrelay;
    s.rblaction = h.rblaction;
    s.rblrule = h.rblrule;
    ch.auth.authstate = static_cast<AuthState>(h.authstate);
    ch.auth.authuser = h.authuser;
    ch.auth.etrnrelay = h.etrnrelay;
    XMSG(4, " in=%02d: Control session from %s taken over from loop %d", c, h.ipnum.c_str(), from);
    cmd_event(c, h.line.c_str(), CE_LINE);
}

void control_message(int from, const void* data, size_t len, int fd) {
    CtlTaken t;
    if (ctl_taken_decode(data, len, t)) {
        if (fd >= 0) close(fd);
        if (is_worker() && from == 0) handover_answered(t);
        return;
    }
    if (fd < 0 && is_worker() && from == 0 && (follow_state(data, len) || follow_flags(data, len)))
        return;
    if (fd < 0 && loops_first() && is_kind(data, len, kWireFollowed)) {
        followed(from);
        return;
    }
    if (fd < 0 && loops_first() && is_kind(data, len, kWireAsk)) {
        const std::string p = state_payload(0, false);
        loops_send(from, LoopMsg::Control, p.data(), p.size());
        const std::string f = flags_payload(0);
        loops_send(from, LoopMsg::Control, f.data(), f.size());
        return;
    }
    CtlHandOver h;
    if (!loops_first() || fd < 0 || !ctl_handover_decode(data, len, h)) {
        XMSG(4, "*** Error *** Control message from loop %d refused (%zu bytes%s)", from, len,
             fd < 0 ? ", no socket" : "");
        if (fd >= 0) close(fd);
        return;
    }
    adopt_session(from, h, fd);
}

}  // namespace

// --- the payloads of the hand-over ---------------------------------------------------

std::string ctl_handover_encode(const CtlHandOver& h) {
    WireOut w;
    write_head(w, kWireHandOver, h.chan, h.gen);
    w.num(h.peer_addr);
    w.num(h.peer_port);
    for (const std::string* t : {&h.ipnum, &h.ipus, &h.ipname, &h.domain}) w.text(*t);
    for (int v : {h.badcoms, h.badrcpts, h.rcptct, h.notar, h.reqtls, h.recentpop, h.processrelay,
                  h.rblaction})
        w.num(v);
    w.text(h.rblrule);
    w.num(h.authstate);
    w.text(h.authuser);
    w.num(h.etrnrelay);
    w.text(h.line);
    w.text(h.input);
    return w.bytes();
}

bool ctl_handover_decode(const void* data, size_t len, CtlHandOver& out) {
    WireIn r(data, len);
    CtlHandOver h;
    if (!read_head(r, kWireHandOver, h.chan, h.gen)) return false;
    h.peer_addr = static_cast<uint32_t>(r.num(0, UINT32_MAX));
    h.peer_port = static_cast<uint16_t>(r.num(0, UINT16_MAX));
    h.ipnum = r.text(kCtlAddrMax);
    h.ipus = r.text(kCtlAddrMax);
    h.ipname = r.text(kCtlNameTextMax);
    h.domain = r.text(kCtlTextMax);
    for (int* v : {&h.badcoms, &h.badrcpts, &h.rcptct, &h.notar, &h.reqtls, &h.recentpop,
                   &h.processrelay, &h.rblaction})
        *v = static_cast<int>(r.num(INT32_MIN, INT32_MAX));
    h.rblrule = r.text(kCtlTextMax);
    h.authstate = static_cast<int>(r.num(0, static_cast<int>(AUTH_NORLYSUCCESS)));
    h.authuser = r.text(kCtlTextMax);
    h.etrnrelay = static_cast<int>(r.num(0, 1));
    h.line = r.text(kCtlLineMax);
    h.input = r.text(IN_BUFFER);
    if (!r.ok() || h.ipnum.empty() || h.line.empty()) return false;
    if (h.authstate != carried_authstate(static_cast<AuthState>(h.authstate))) return false;
    out = std::move(h);
    return true;
}

std::string ctl_taken_encode(const CtlTaken& t) {
    WireOut w;
    write_head(w, kWireTaken, t.chan, t.gen);
    w.num(t.ok ? 1 : 0);
    return w.bytes();
}

bool ctl_taken_decode(const void* data, size_t len, CtlTaken& out) {
    WireIn r(data, len);
    CtlTaken t;
    if (!read_head(r, kWireTaken, t.chan, t.gen)) return false;
    t.ok = r.num(0, 1) == 1;
    if (!r.ok()) return false;
    out = t;
    return true;
}

void control_loops_init() {
    static bool done = false;
    if (!loops_many() || done) return;
    done = true;
    loops_on(LoopMsg::Control, control_message);
    if (is_worker()) {
        WireOut w;
        w.num(kWireAsk);
        loops_send(0, LoopMsg::Control, w.bytes().data(), w.bytes().size());
    }
}

void control_background() {
    if (!loops_many()) return;
    control_loops_init();
    if (is_worker() && !U().handing.empty()) send_handovers();
    if (!U().told.empty()) told_overdue();
}

// --- the verbs ------------------------------------------------------------------------

void cmd_xtrauth(int c) {
    if (is_worker()) {
        hand_over(c, "xtrauth");
        return;
    }
    CChan& ch = chan_alloc(c);
    ControlUnit& u = U();
    // Until it is answered right, a token counts as a wrong answer; an
    // address already locked out earns no more (its hour runs from its
    // last real failure).
    const std::string ip = tcp_chan_ipnum(c);
    const time_t now = qn::clock_now();
    const CtlFail* f = failures_of(ip, now);
    const bool count = !f || f->count <= kCtlFailMax;
    if (count) add_failure(ip, now);
    u.counted[static_cast<size_t>(c)] = count;
    u.countedgen[static_cast<size_t>(c)] = tcp_chan_gen(c);
    ch.sess.seed = random_seed();
    ch.sess.seedfresh = 1;
    CTL(c, "token %d", ch.sess.seed);
}

void cmd_quarnctl(int c, const char* p1, const char* p2, const char* p3, const char* p4) {
    if (is_worker()) {
        // The words as the command line had them: split again, they give
        // the same parameters.
        std::string line = "xquarnctl";
        for (const char* p : {p1, p2, p3, p4})
            if (p && *p) line += std::string(" ") + p;
        hand_over(c, line);
        return;
    }
    CChan& ch = chan_alloc(c);
    // Every attempt uses the token up, whatever its outcome.
    const bool fresh = ch.sess.seedfresh != 0;
    ch.sess.seedfresh = 0;
    ControlUnit& u = U();
    // Whether the token used now was counted when it was handed out.
    const bool counted = fresh && u.counted[static_cast<size_t>(c)] &&
                         u.countedgen[static_cast<size_t>(c)] == tcp_chan_gen(c);
    u.counted[static_cast<size_t>(c)] = false;
    const std::string ip = tcp_chan_ipnum(c);
    const time_t now = qn::clock_now();

    // The token just used is counted already; the attempt itself is not
    // one of the failures that lock the address out.
    if (const CtlFail* f = failures_of(ip, now); f && f->count - (counted ? 1 : 0) > kCtlFailMax) {
        XMSG(4,
             " in=%02d: *** ALERT *** There have been a suspicious number of manager commands "
             "with bad passwords",
             c);
        XMSG(4,
             " in=%02d: *** ALERT *** in the last hour. Please review the previous hour's worth "
             "of loglines for such activity.",
             c);
        CTL(c, "-ERR This machine has received too many failed command attempts. Denying access.");
        return;
    }

    std::string pw;
    const int got = qn::get_pass(pw, qn::qnc_get(qn::M_WORK));
    // Without a password nothing was tried: the token is not held against
    // the client.
    if ((got != qn::kPassOk || pw.empty()) && counted) take_back_failure(ip);
    if (got == qn::kPassNoFile) {
        CTL(c, "-ERR Could not find password file, command rejected");
        XMSG(4, " in=%02d: Could not find quarnmtactl (remote admin) password file.", c);
        return;
    }
    // An empty password would let an empty answer in: it counts as unreadable.
    if (got != qn::kPassOk || pw.empty()) {
        CTL(c, "-ERR Could not read password file, command rejected");
        XMSG(4, " in=%02d: Could not read quarnmtactl (remote admin) password file.", c);
        return;
    }

    const std::string given = p1 ? p1 : "";
    bool ok = false;
    int value = 0;
    if (same_secret(given, pw)) {
        ok = is_loopback(ip);
        if (!ok)
            XMSG(4,
                 " in=%02d: *** Warning *** quarnmtactl (remote admin) password sent in clear "
                 "from %s: only challenge answers are taken from other hosts",
                 c, ip.c_str());
    } else if (fresh && answer_value(given, value)) {
        ok = value == qn::lib_hash(pw.c_str(), ch.sess.seed);
    }
    if (!ok) {
        // A counted token was held against the client when it was handed out.
        if (!counted) add_failure(ip, now);
        CTL(c, "-ERR Invalid password, command rejected");
        XMSG(4,
             " in=%02d: *** Warning *** Invalid quarnmtactl (remote admin) password from %s (%s)",
             c, ip.c_str(), tcp_chan_ipname(c));
        return;
    }
    if (counted) take_back_failure(ip);
    run_subcommand(c, p2 ? p2 : "", Args{p3 ? p3 : "", p4 ? p4 : ""});
}

void cmd_tellrcpt(int c, const char* user_in, const char* domain_in) {
    const std::string user = user_in ? user_in : "";
    const std::string domain = domain_in ? domain_in : "";
    if (!user_safetext(user)) {
        cmd_tellrcpt_ret(c, "?");
        return;
    }
    const int method = lookup_method();
    if (method == kMethodInternal) {
        cmd_tellrcpt_ret(c, ("?" + user + "@" + domain).c_str());
        return;
    }
    if (method == kMethodUnix) {
        std::string name = user;
        const auto pw = mygetpwnam(name, domain.c_str());
        cmd_tellrcpt_ret(c, pw ? ("?" + pw->name).c_str() : "?");
        return;
    }
    std::string req = "lookup " + user;
    if (qn::qnc_true(qn::M_AUTHENT_DOMAIN) || qn::qnc_true(qn::M_AUTHENT_AUTOHOST) ||
        qn::qnc_true(qn::M_PRESERVE_DOMAIN)) {
        const int kind = qn::lib_isme(domain);
        const bool hostdom = kind == qn::DOM_PRIMARY || kind == qn::DOM_LOCAL;
        if (!(qn::qnc_true(qn::M_AUTHENT_DOMAIN_LEGACY) && hostdom))
            req += "@" + ((kind == qn::DOM_LOCAL && !qn::qnc_true(qn::M_PRESERVE_DOMAIN))
                              ? std::string(qn::lib_domainname())
                              : domain);
    }
    const std::string& sender = chan_alloc(c).txn.revpath;
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_AUTH_APPEND, i); ++i)
        if (strcasecmp(v, "FROM") == 0 && !sender.empty()) req += " mailfrom=" + sender;
    ControlUnit& u = U();
    TCP_PAUSE(c);
    u.telling[static_cast<size_t>(c)] = true;
    u.tellgen[static_cast<size_t>(c)] = tcp_chan_gen(c);
    if (!user_lookup_ask(req.c_str(), tell_answer, c, domain.c_str())) {
        XMSG(4, " in=%02d: Lookup queue is full, %s not asked", c, user.c_str());
        tell_answer(c, "-ERR queue full");
    }
}

void cmd_tellrcpt_ret(int c, const char* answer_in) {
    const std::string answer = answer_in ? answer_in : "";
    const char* nothing = "-ERR String does not match anything.";
    if (answer.size() > 1 && answer[0] == '?') {
        CTL(c, "+OK local delivery to %s", shown(answer.substr(1)).c_str());
        return;
    }
    if (answer.empty() || answer[0] == '-' || answer == "?") {
        CTL(c, "%s", nothing);
        return;
    }
    const size_t b = answer.find(' ');
    if (b == std::string::npos) {
        CTL(c, "%s", nothing);
        return;
    }
    const size_t e = answer.find(' ', b + 1);
    const std::string word = answer.substr(b + 1, e == std::string::npos ? e : e - b - 1);
    CTL(c, "+OK local delivery to %s", shown(word).c_str());
}

int ctl_hidden_args(const std::string& sub) {
    if (sub == "authencode") return CTL_HIDE_P4;
    if (sub == "authdecode") return CTL_HIDE_P3;
    if (sub.compare(0, 5, "user_") == 0) return CTL_HIDE_P4;
    return 0;
}

// --- for tests ------------------------------------------------------------------------

CtlFailView ctl_failures(const std::string& ip) {
    auto it = U().fails.find(ip);
    if (it == U().fails.end()) return {};
    return {it->second.count, it->second.last};
}

int ctl_failure_addrs() { return static_cast<int>(U().fails.size()); }

void control_reset_for_test() { U() = ControlUnit{}; }

void control_set_exit_for_test(void (*fn)(int status)) { U().exit_fn = fn; }

}  // namespace mta
