// admit.cpp - the door of the POP3 loop: the listener, the channel limit,
// the admission of new connections, the greeting with its APOP stamp, and
// the name lookups with their cache.
//
// A connection that cannot be given a slot (every one of the 1024 in use,
// or a socket number beyond the descriptor table) is told so in one line and
// closed at once; an admitted one that the address lists, max_sessions or
// the channel limit refuse gets its refusal queued like any reply and is
// closed after it has gone out.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conf/qnconf.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/log.h"
#include "quarnbox/server.h"
#include "quarnbox/stats.h"
#include "quarnbox/tcp.h"
#include "shared/clock.h"
#include "store/auth.h"
#include "store/session.h"
#include "store/strutil.h"

namespace pop {

namespace {

// Forward and reverse answers share this one table, which is searched from the front on every
// lookup.
constexpr int kDnsCache = 400;
constexpr int kWantDescriptors = 4096;
constexpr int kListenBacklog = 50;
constexpr int kBindTries = 120;
constexpr char kServerFull[] = "-ERR Sorry server is full, try later\r\n";

// One remembered answer. An empty name marks a failed reverse lookup, which is then found by its
// address; a failed forward lookup keeps its name, with ok false and a zero address.
struct DnsEntry {
    std::string name;
    in_addr addr{};
    bool ok = false;
    time_t when = 0;
};

// The state the functions here share. An lsock of -1 means no listener, a dtablesize of 0 means
// not yet worked out, and a max_chans of 0 turns the channel limit check in tcp_admit off.
struct AdmitUnit {
    int lsock = -1;
    int dtablesize = 0;
    int max_chans = 0;
    std::array<DnsEntry, kDnsCache> cache;
    int used = 0;
    // The slot to overwrite next; it matters only once used has reached kDnsCache.
    int cursor = 0;
};

AdmitUnit& A() {
    static AdmitUnit u;
    return u;
}

void perror_line(const char* what) { log_error("tcp_perror: %s %s\n", what, std::strerror(errno)); }

// Limits are in seconds and inclusive: a good answer lasts just under seven days (age 604799
// passes, 604800 does not), a failed reverse lookup just under three days, a failed forward lookup
// just under an hour.
bool fresh(const DnsEntry& e, bool reverse) {
    const time_t age = qn::clock_now() - e.when;
    if (e.ok) return age <= 604799;
    return age <= (reverse ? 259199 : 3599);
}

// Refreshes an existing entry in place, so asking again after an answer went stale does not fill
// the table with duplicates. Entries match by name, or by address when the name is empty.
void cache_add(const std::string& name, const in_addr& addr, bool ok) {
    AdmitUnit& u = A();
    for (int i = 0; i < u.used; ++i) {
        DnsEntry& e = u.cache[i];
        if ((!name.empty() && e.name == name) || (name.empty() && e.addr.s_addr == addr.s_addr)) {
            e = DnsEntry{name, addr, ok, qn::clock_now()};
            return;
        }
    }
    int slot;
    if (u.used < kDnsCache) {
        slot = u.used++;
    } else {
        // With the table full, entries are replaced in slot order: slot 0 first, then 1, up to 399
        // and back to 0. A refresh in place does not move the cursor.
        slot = u.cursor;
        u.cursor = (u.cursor + 1) % kDnsCache;
    }
    u.cache[slot] = DnsEntry{name, addr, ok, qn::clock_now()};
}

// Refuses a connection that has no slot: one line, written without waiting,
// and the socket closed.
void refuse_unslotted(int sock) {
    // MSG_NOSIGNAL keeps a peer that has already gone from raising SIGPIPE, and MSG_DONTWAIT keeps
    // a full buffer from stalling the loop. The size less one leaves out the terminating zero. The
    // result does not matter, since the socket is closed next.
    const ssize_t w = send(sock, kServerFull, sizeof kServerFull - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)w;
    close(sock);
}

}  // namespace

// The first call works the limit out and stores it; later calls return the stored number, so a
// changed setting has no effect afterwards. A positive setting is taken as it stands, without
// looking at the process limits.
int mygetdtablesize() {
    AdmitUnit& u = A();
    if (u.dtablesize == 0) {
        const int configured = std::atoi(qn::qnc_get(qn::M_DTABLESIZE));
        if (configured > 0) {
            u.dtablesize = configured;
        } else {
            rlimit rl{};
            int limit = kWantDescriptors;
            if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
                rlim_t want = kWantDescriptors;
                // The soft limit cannot go above the hard one, so the wish shrinks to fit: with a
                // hard limit of 1024, want becomes 1024 instead of 4096.
                if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) want = rl.rlim_max;
                if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur < want) {
                    rl.rlim_cur = want;
                    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) log_error("Set rlimit failed\n");
                }
                // Read again because setrlimit may have failed or been skipped; the answer must
                // come from the limit in force. A soft limit of 8192 is left alone, but the result
                // is still capped at 4096.
                getrlimit(RLIMIT_NOFILE, &rl);
                limit = rl.rlim_cur == RLIM_INFINITY
                            ? kWantDescriptors
                            : static_cast<int>(std::min<rlim_t>(rl.rlim_cur, kWantDescriptors));
            }
            u.dtablesize = limit;
        }
        log_debug("tcp: descriptors %d\n", u.dtablesize);
    }
    return u.dtablesize;
}

// Returns 1 when listening and 0 on failure. The socket is stored in lsock only after listen
// succeeds, so tcp_listener does not hand out a half-prepared one; the failing paths close it
// themselves.
int tcp_init(int) {
    AdmitUnit& u = A();
    log_error("tcp: DTableSize = %d \n", mygetdtablesize());
    // Non-blocking, because tcp_newchan_all accepts until the call reports that nothing is
    // waiting. Close-on-exec keeps the listener out of programs this process starts.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        perror_line("tcp: Can't open socket");
        return 0;
    }
    // The port is chosen in three steps: lport(), then the system's service table, then 110.
    int port = lport();
    if (port == 0) {
        if (servent* se = getservbyname("pop3", "tcp"))
            port = ntohs(static_cast<uint16_t>(se->s_port));
        else
            log_error("tcp: Can't get pop3 service by name using port number (%d) instead", 110);
    }
    if (port == 0) port = 110;
    log_error("Setting reuseaddr");
    int one = 1;
    // Lets a restarted server bind while connections of the previous run are still in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    const std::string bind_in = qn::qnc_get(qn::M_BIND_IN);
    if (!bind_in.empty()) {
        in_addr a{};
        if (tcp_getaddr(bind_in.c_str(), a)) {
            sa.sin_addr = a;
            log_error("Bind_in to address (%s)", bind_in.c_str());
        } else {
            log_error("Host lookup failed for (%s) use a number. Accepting any.", bind_in.c_str());
        }
    }
    log_debug("tcp: port selected %d", port);
    // The attempt counter starts at 0 and gives up at 120, which makes 121 binds with 120
    // one-second pauses: about two minutes for the port to come free.
    for (int attempt = 0;; ++attempt) {
        if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
        log_error("tcp: Can't bind \n");
        perror_line("tcptcpserver: bind");
        if (attempt >= kBindTries) {
            close(s);
            return 0;
        }
        // Start-up only: the loop is not running yet.
        sleep(1);
        log_error("Trying again - try %d/120\n", attempt + 1);
    }
    if (listen(s, kListenBacklog) != 0) {
        log_error("tcp: Can't set listen \n");
        perror_line("tcptcpserver: listen");
        close(s);
        return 0;
    }
    u.lsock = s;
    log_error("tcp: Listening on port %d", port);
    return 1;
}

int tcp_listener() { return A().lsock; }

// Returns 1 only when an open listener was closed; 0 covers both having none and a failing close.
int tcp_stop_listen() {
    AdmitUnit& u = A();
    if (u.lsock < 0) return 0;
    if (close(u.lsock) != 0) return 0;
    u.lsock = -1;
    return 1;
}

// Works out how many channels the available file handles can carry. With 500 sessions at 2 files
// each and no external processes, want is 32 + 1000 = 1032; if only 600 are granted, the limit
// becomes (600 - 32) / 2 = 284.
void tcp_set_maxchans() {
    AdmitUnit& u = A();
    double fps = std::atof(qn::qnc_get(qn::M_FILES_PER_SESSION));
    if (fps <= 0) fps = 2;
    int extra = 32;
    int auths = 0;
    if (store::auth_method_id() == 4) {
        auths = store::max_auth();
        // Two handles are set aside for each external authentication process, so 10 of them raise
        // extra from 32 to 52.
        extra += 2 * auths;
    }
    log_debug("set_maxchans: Ext. Auths = %d\n", auths);
    log_debug("set_maxchans: extra handles = %d fps=%f \n", extra, fps);
    const int sessions = std::atoi(qn::qnc_get(qn::C_MAX_SESSIONS));
    const int want = extra + static_cast<int>(sessions * fps);
    log_error("Checking max file opens...");
    int got = store::lib_test_files(want);
    if (got == 0) {
        log_error("Setting max file handles to 100\n");
        // A result of 0 is taken as no usable answer, and 100 is assumed; with extra at 32 and 2
        // files per session that gives 34 channels.
        got = 100;
    } else if (got < want) {
        log_error("Could not get file handles required for %s setting of %d (%d) got (%d)\n",
                  qn::qnc_name(qn::C_MAX_SESSIONS), sessions, want, got);
    }
    int mc = static_cast<int>((got - extra) / fps);
    // When got is below extra the quotient is zero or negative. At least 1 must remain, as 0 would
    // switch the check in tcp_admit off.
    if (mc < 1) mc = 1;
    const int dt = mygetdtablesize();
    if (dt < mc) {
        log_error("Capped max_chans to getdtablesize,%d wanted %d\n", dt, mc);
        mc = dt;
    }
    // The override replaces the handle calculation and the descriptor cap above; only MAX_CHANS
    // still bounds it.
    const int override_n = std::atoi(qn::qnc_get(qn::M_MAX_SESSIONS_OVERRIDE));
    if (override_n > 0) {
        log_error(
            "Allowing max_sessions_override setting of (%d) to override all TCPIP channel "
            "checking",
            override_n);
        mc = override_n;
    }
    mc = std::min(mc, MAX_CHANS);
    u.max_chans = mc;
    log_error("Max fopens=%d setting max_chans=%d", got, mc);
}

int tcp_get_maxchans() { return A().max_chans; }

// Takes waiting connections until none is left or ACCEPTS_PER_PASS is reached. The rest stay in
// the kernel's queue for a later pass, so a burst of clients cannot hold up running sessions
// indefinitely.
void tcp_newchan_all(int lsock) {
    int taken = 0;
    while (taken < ACCEPTS_PER_PASS) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int s =
            accept4(lsock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // These concern a single call or a connection that went away before it was accepted,
            // so the next one is tried without counting this one.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            perror_line("Socket newchan accept() call failed ");
            log_error("Socket newchan accept() call failed [%d]\n", -1);
            // Other errors, such as running out of descriptors, would likely repeat at once;
            // leaving the loop avoids spinning on them.
            break;
        }
        // Counted before admission, so refused connections use up the allowance of a pass too.
        ++taken;
        tcp_admit(s, peer);
    }
    if (taken > 20)
        log_error("Processed %d pending new channel requests, maybe something is blocking\n",
                  taken);
}

namespace {

// A stamp no other connection gets (RFC 1939): the process and channel, then
// the second with a counter of the process behind it, so that two
// connections in one second on one channel still differ.
std::string apop_stamp(int c, const std::string& host) {
    static unsigned seq = 0;
    seq = (seq + 1) % 1000000;
    char when[40];
    // The counter is padded to six digits so that second and counter cannot run into each other:
    // second 1700000000 with counter 42 gives 1700000000000042.
    std::snprintf(when, sizeof when, "%lld%06u", static_cast<long long>(qn::clock_now()), seq);
    // Process 4000 on channel 7 begins the stamp with 4007. The cut to kApopStampMax takes from
    // the end, so an overlong host name is shortened first.
    return (std::to_string(static_cast<int>(getpid()) + c) + "." + when + "@" + host)
        .substr(0, store::kApopStampMax);
}

}  // namespace

// Takes over the accepted socket. The steps run from cheap to costly: descriptor number, free
// channel, address lists, session count, channel limit, then session set-up and greeting. Until a
// channel holds the socket, a refusal must write to it directly; afterwards it goes through the
// channel's own output.
void tcp_admit(int s, const sockaddr_in& peer) {
    if (s >= mygetdtablesize()) {
        log_error("FATAL, channel is > than dtablesize %d %d\n", s, mygetdtablesize());
        refuse_unslotted(s);
        return;
    }
    const int c = tcp_getchan();
    if (c < 0) {
        log_error("No free channel for a new connection, refusing it");
        inc_bcons(BadCon::max_channels);
        refuse_unslotted(s);
        return;
    }
    PopChan& ch = tcp_chan(c);
    ch.sock = s;
    ch.peer = peer;
    // What a pass queues goes in one write at its end, whole: nothing is
    // gained by holding a short answer back for more (Nagle's rule would
    // hold the next piece of a long answer until the client acknowledges
    // the last, which a client that only reads delays).
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setchan(c);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    ch.ipnum = std::string(ip).substr(0, 20);
    // The number stands in for the name, so the log, the name list and $WHONAME have something to
    // work with when lookups are off or fail.
    ch.ipname = ch.ipnum;
    if (qn::qnc_true(qn::M_LOOKUP_NAMES)) {
        // The lookup runs inside the loop and may wait for the resolver, hence the timing; a
        // cached answer returns at once.
        const time_t t0 = qn::clock_now();
        std::string name;
        const int ok = tcp_getname(name, peer.sin_addr);
        const time_t took = qn::clock_now() - t0;
        if (took > 10)
            log_error("Reverse Name lookup took %d seconds, disable lookups if possible \n",
                      static_cast<int>(took));
        else if (took > 2)
            log_debug("Reverse Name lookup took %d seconds \n", static_cast<int>(took));
        if (ok && !name.empty())
            ch.ipname = name.substr(0, 99);
        else
            log_error("Reverse Name lookup failed for {%s}\n", ch.ipnum.c_str());
    }
    log_debug("tcp: Connection [%d:%d] From %s %s", c, s, ch.ipname.c_str(), ch.ipnum.c_str());

    // Needs ipnum and ipname, so it must come after the lookup above.
    if (!tcp_cantalk(c)) {
        inc_bcons(BadCon::banned_ip);
        log_error("Refusing connection from {%s} - %s", ch.ipname.c_str(),
                  "You have no permission to talk");
        tcp_write_t(c, "-ERR %s, Goodbye", "You have no permission to talk");
        tcp_close(c);
        return;
    }
    const int max_sessions = std::atoi(qn::qnc_get(qn::C_MAX_SESSIONS));
    // A setting of 0 means no session limit.
    if (max_sessions != 0 && tcp_busy_chans() > max_sessions) {
        inc_bcons(BadCon::max_sessions);
        log_error("Refusing connection from {%s} %s\n", ch.ipname.c_str(), "max_sessions exceeded");
        tcp_write_t(c, "-ERR %s, Goodbye", "max_sessions exceeded");
        tcp_close(c);
        return;
    }
    // Channels count from 0: with a limit of 34, channels 0 to 33 pass and 34 is refused.
    if (c >= A().max_chans && A().max_chans > 0) {
        inc_bcons(BadCon::max_channels);
        tcp_write_t(c, "-ERR Sorry only %d channels available, try later", A().max_chans);
        tcp_close(c);
        log_error("Refusing connection max_chans exceeded");
        return;
    }

    logging_off(c);
    store::pop3chan& p = pchan(c);
    // Comes before the stamp and the SSL flags are stored, so that initialising the session cannot
    // undo them.
    store::cmd_init_pchan(p);
    const int want = qn::qnc_bget(qn::M_TCP_SEND_SIZE);
    int have = 0;
    socklen_t hl = sizeof have;
    if (getsockopt(s, SOL_SOCKET, SO_SNDBUF, &have, &hl) != 0) {
        perror_line("get buff size:");
    } else if (want > 0 && have != want) {
        log_debug("send buffer was %d", have);
        if (setsockopt(s, SOL_SOCKET, SO_SNDBUF, &want, sizeof want) != 0)
            perror_line("set buff size:");
        hl = sizeof have;
        if (getsockopt(s, SOL_SOCKET, SO_SNDBUF, &have, &hl) != 0)
            perror_line("check buff size:");
        else
            log_debug("send buffer is now %d", have);
    }
    std::string host = qn::qnc_get(qn::C_QUARNBOX_HOST);
    if (host.empty()) host = qn::qnc_get(qn::M_HOST_DOMAIN);
    // The stamp is stored even with APOP off, but the greeting shows it only when APOP is on. A
    // client's digest covers the stamp it saw, so both must come from this one string.
    p.apop_stamp = apop_stamp(c, host);
    std::string tmpl = qn::qnc_get(qn::M_POP_WELCOME);
    if (qn::qnc_true(qn::C_APOP_ENABLE)) tmpl += " <" + p.apop_stamp + ">";
    // Both SSL lists are matched against the numeric address, so they work the same with name
    // lookups on or off.
    p.allow_ssl = store::list_match(qn::qnc_get(qn::C_QUARNBOX_ALLOW_SSL), ch.ipnum.c_str());
    p.require_ssl = store::list_match(qn::qnc_get(qn::C_QUARNBOX_REQUIRE_SSL), ch.ipnum.c_str());
    const std::string greeting = fmt_welcome(tmpl.c_str(), c);
    tcp_write(c, greeting.data(), static_cast<int>(greeting.size()));
}

// One match is enough: the number list is tried first, and the name list only when lookups are on.
// Returns 0 when neither matches.
int tcp_cantalk(int c) {
    PopChan& ch = tcp_chan(c);
    log_debug("from ip num = %s", ch.ipnum.c_str());
    if (store::list_match(qn::qnc_get_list(qn::C_USER_IP_ADDRESS), ch.ipnum.c_str())) return 1;
    if (qn::qnc_true(qn::M_LOOKUP_NAMES)) {
        log_debug("from ip name = %s", ch.ipname.c_str());
        if (store::list_match(qn::qnc_get_list(qn::C_USER_IP_NAME), ch.ipname.c_str())) return 1;
    }
    return 0;
}

// Compares the texts exactly, so ip must be written as inet_ntop writes it; a null ip is refused.
int tcp_user_allowed(int c, const char* ip) {
    if (ip && tcp_chan(c).ipnum == ip) {
        log_debug("user is allowed to connect from IP %s", ip);
        return 1;
    }
    log_info("user not allowed to connect from IP %s", ip ? ip : "");
    return 0;
}

// The local address this client reached, asked from its own socket because the listener may be
// bound to all addresses. On failure a fixed placeholder text is returned instead of an empty
// string.
std::string tcp_to(int c) {
    PopChan& ch = tcp_chan(c);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    char ip[INET_ADDRSTRLEN] = "";
    if (ch.sock < 0 || getsockname(ch.sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        !inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip)) {
        log_error("tcp_to: failed for [%d]", c);
        return "no.to.ip.num";
    }
    return std::string(ip).substr(0, 20);
}

// Builds the greeting line from the template by replacing its $ macros. A null template counts as
// empty and a channel out of range gives an empty string. The cut to 512 characters is made before
// the macros are replaced, so the result can be longer.
std::string fmt_welcome(const char* tmpl, int c) {
    if (c < 0 || c >= MAX_CHANS) {
        log_error("invalid channel for welcome message generation: {%d}", c);
        return "";
    }
    const std::string t = std::string(tmpl ? tmpl : "").substr(0, 512);
    std::string out = "+OK ";
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '$') {
            out += t[i];
            continue;
        }
        const std::string_view rest(t.c_str() + i);
        // On a match, i moves to the macro's last character and the loop's own step goes past it:
        // for "$HOST!" at 0, i becomes 4, then 5, the exclamation mark. Inserted text is not
        // scanned again, so a $ in a value stays as it is.
        auto take = [&](std::string_view macro, const std::string& value) {
            if (rest.substr(0, macro.size()) != macro) return false;
            out += value;
            i += macro.size() - 1;
            return true;
        };
        const std::string admin = qn::qnc_sgetn(qn::M_SYSADMIN, 0);
        if (take("$DATE", store::rcvd_date())) continue;
        if (take("$HOST", qn::qnc_get(qn::M_HOST_DOMAIN))) continue;
        // Without an administrator setting the macro is left in the text unreplaced.
        if (!admin.empty() && take("$ADMIN", admin)) continue;
        if (take("$VERSION", kVersion)) continue;
        if (take("$WHOIP", tcp_chan(c).ipnum)) continue;
        if (take("$WHONAME", tcp_chan(c).ipname)) continue;
        // No macro matched, so the $ is copied and the characters after it follow as ordinary
        // text; "$FOO" comes out unchanged.
        out += '$';
    }
    // Nothing of the settings or of a peer's name may end the line early.
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    // The line end is added after the loop above, which would otherwise turn it into question
    // marks.
    return out + "\r\n";
}

// Tries the cache, then a numeric address, then the resolver. Rely on out only when the result is
// 1: a cached failure also writes its zero address there.
int tcp_getaddr(const char* name, in_addr& out) {
    if (!name) {
        log_error("tcp_getaddr: Can't lookup NULL string\n");
        return 0;
    }
    if (!*name) {
        log_error("tcp_getaddr: Can't lookup empty string\n");
        return 0;
    }
    AdmitUnit& u = A();
    for (int i = 0; i < u.used; ++i) {
        const DnsEntry& e = u.cache[i];
        if (e.name == name && fresh(e, false)) {
            out = e.addr;
            // A fresh failure is answered from the cache too, which spares a repeated wait on a
            // name that does not resolve.
            return e.ok;
        }
    }
    // A name beginning with a digit is treated as a dotted address and does not reach the
    // resolver; if it does not parse, the result is 0 and nothing is cached.
    if (name[0] >= '0' && name[0] <= '9') {
        if (inet_pton(AF_INET, name, &out) == 1) return 1;
        return 0;
    }
    log_debug("tcp: Doing forward DNS lookup\n");
    addrinfo hints{};
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const bool ok = getaddrinfo(name, nullptr, &hints, &res) == 0 && res;
    in_addr a{};
    // The first address of the list is used; it is copied before the list is freed.
    if (ok) a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    if (res) freeaddrinfo(res);
    log_debug("tcp: forward DNS completed\n");
    cache_add(name, a, ok);
    if (!ok) {
        log_error("tcp_getaddr() failed for name {%s} \n", name);
        return 0;
    }
    out = a;
    return 1;
}

// The reverse lookup, from address to name. Returns 1 with at most 99 characters of name, or 0
// with name empty, which is also the answer when lookups are off.
int tcp_getname(std::string& name, const in_addr& addr) {
    name.clear();
    if (!qn::qnc_true(qn::M_LOOKUP_NAMES)) return 0;
    AdmitUnit& u = A();
    for (int i = 0; i < u.used; ++i) {
        const DnsEntry& e = u.cache[i];
        // The empty name tells a failed reverse lookup from a failed forward one, which also has
        // ok false but keeps its name.
        if (e.name.empty() && !e.ok && e.addr.s_addr == addr.s_addr && fresh(e, true)) return 0;
        if (e.ok && e.addr.s_addr == addr.s_addr && !e.name.empty() && fresh(e, true)) {
            name = e.name.substr(0, 99);
            return 1;
        }
    }
    log_debug("tcp: Doing reverse DNS lookup\n");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    char host[NI_MAXHOST] = "";
    // NI_NAMEREQD makes the call fail when the address has no name; without it the number would
    // come back as text and pass for a name.
    const bool ok = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host,
                                nullptr, 0, NI_NAMEREQD) == 0;
    log_debug("tcp: Reverse DNS completed\n");
    // Blanks and control bytes are replaced before the name is cached, so a later cache hit gives
    // the same text as this first answer.
    for (char* q = host; *q; ++q)
        if (static_cast<unsigned char>(*q) <= 0x20 || *q == 0x7f) *q = '?';
    cache_add(ok ? host : "", addr, ok);
    if (!ok) return 0;
    name = std::string(host).substr(0, 99);
    return 1;
}

std::string tcp_hostname() {
    char buf[191] = "";
    // A failed call is tried once more. One byte is held back and zeroed below because gethostname
    // need not terminate a name that was cut short.
    if (gethostname(buf, sizeof buf - 1) != 0 && gethostname(buf, sizeof buf - 1) != 0) {
        log_error("tcp: Can't get host name\n");
        return "";
    }
    buf[sizeof buf - 1] = 0;
    return buf;
}

void admit_reset_for_test() {
    AdmitUnit& u = A();
    // The listener must be closed before the state is replaced, since its number is lost with it.
    // The reset also empties the cache and makes mygetdtablesize work its limit out anew.
    if (u.lsock >= 0) close(u.lsock);
    u = AdmitUnit{};
}

}  // namespace pop
