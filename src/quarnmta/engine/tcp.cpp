// tcp.cpp - the channel table and the select loop of the SMTP server.
//
// Owns the 2000 channels and the listeners, the channel states, closing and
// pausing, the socket wrappers and tcp_wait, the one loop that everything
// runs in.  The loop waits with poll(2) rather than select(2) so that any
// descriptor number can be watched; the pass structure (sets, time-outs,
// per-pass limits, background work) is that of a select loop.  Buffered
// reads and writes are in tcpio.cpp, admission in admit.cpp.
#include "quarnmta/engine/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/events.h"
#include "quarnmta/dns/mx.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/misc.h"
#include "quarnmta/engine/robot.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/queue/send.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_TCP;

// The descriptor limit the server asks for: channels, send slots, resolver
// sockets, child pipes, log and work files.
constexpr int kWantDescriptors = 8192;

struct TcpUnit {
    std::array<TcpChan, MAX_CHANS> chans;
    std::array<int, MAX_LISTEN> listens;
    int num_listen = 0;
    int nchan = RESERVE_CHANS;
    int werrno = 0;
    int dtablesize = 0;  // the platform value, computed once
    int timeout_in = 300, timeout_out = 300;
    time_t last_second = 0;
    time_t last_pass = 0;
    unsigned passes = 0;
    std::vector<pollfd> fds;  // the poll set, kept between passes
    TcpUnit() { listens.fill(-1); }
};

TcpUnit& T() {
    static TcpUnit u;
    return u;
}

}  // namespace

void assertchan_fail(int c, const char* unit, int line) {
    XMSG(4, "*** ERROR *** assertchan(%d) on %s:%d", c, unit, line);
    exit(1);
}

TcpChan& tcp_chan(int c) {
    ASSERTCHAN(c);
    return T().chans[c];
}

int tcp_nchan() { return T().nchan; }
void tcp_set_nchan(int n) { T().nchan = n; }

const char* tcp_chan_ipnum(int c) { return tcp_chan(c).ipnum.c_str(); }
const char* tcp_chan_ipus(int c) { return tcp_chan(c).ipus.c_str(); }
const char* tcp_chan_ipname(int c) { return tcp_chan(c).ipname.c_str(); }
const char* tcp_realname(int c) { return tcp_chan_ipname(c); }
int tcp_isopen(int c) { return tcp_chan(c).sock >= 0 ? 1 : 0; }
int tcp_isclosing(int c) { return tcp_isopen(c) ? 0 : 1; }
uint32_t tcp_chan_gen(int c) { return tcp_chan(c).gen; }

int tcp_chan_init(int c, ChanUse use) {
    TcpChan& ch = tcp_chan(c);
    if (!ch.allocated) {
        ch.in = new char[IN_BUFFER + 2];
        ch.allocated = true;
    }
    ch.inlen = 0;
    ch.in[0] = 0;
    ch.rblserver = nullptr;
    ch.rblrules.clear();
    ch.state = T_WAITCMD;
    ch.cmdgood = 0;
    ch.used = use == U_OUT ? U_OUT : U_IN;
    ch.fn = nullptr;
    ch.sendfn = nullptr;
    ch.time = qn::clock_now();
    ch.close_slow = 0;
    ch.out.clear();
    ch.pauseinfo.clear();
    ch.gen++;
    XMSG(2, "chn=%02d: Initialising channel data for %s connection", c,
         use == U_OUT ? "outgoing" : "incoming");
    return 1;
}

// --- descriptor limit ------------------------------------------------------

int mygetdtablesize() {
    int configured = qn::qnc_bget(qn::M_DTABLESIZE);
    TcpUnit& u = T();
    if (u.dtablesize == 0) {
        rlimit rl{};
        int limit = kWantDescriptors;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
            rlim_t want = kWantDescriptors;
            if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) want = rl.rlim_max;
            rl.rlim_cur = want;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
                XMSG(2, "*** Error *** Set rlimit failed");
                getrlimit(RLIMIT_NOFILE, &rl);
                want = rl.rlim_cur;
            }
            limit = static_cast<int>(want);
        }
        XMSG(2, "** tcp: FD_SETSIZE %d, rlim %d", kWantDescriptors, limit);
        u.dtablesize = limit;
    }
    if (configured > 0 && configured < u.dtablesize) return configured;
    return u.dtablesize;
}

// --- socket wrappers and error reporting -------------------------------------

int tcp_lasterror() {
    T().werrno = errno;
    return T().werrno;
}

void tcp_perror(const char* text) {
    XMSG(1, "tcp_perror: %s: %s", text, strerror(T().werrno));
}

void wsock_error(const char* text) {
    XMSG(4, "*** Warning *** sock: (%s) socket error %d", text, T().werrno);
}

int tcp_errbusy() {
    int e = T().werrno;
    if (e == EAGAIN || e == EWOULDBLOCK) return 1;
    if (e == EINPROGRESS) {
        XMSG(1, "*** Warning *** socket: EINPROGRESS The open is pending ");
        return 1;
    }
    return 0;
}

int dupsocket(int family, int type, int protocol) {
    int s = socket(family, type, protocol);
    tcp_lasterror();
    if (s >= 0) {
        SOCKOPEN_M(s);
        XMSG(1, "tcp=%02d: Opened new socket", s);
    }
    return s;
}

int dupaccept(int lsock, sockaddr* addr, socklen_t* len) {
    int s = accept(lsock, addr, len);
    tcp_lasterror();
    if (s >= 0) {
        SOCKOPEN_M(s);
        XMSG(1, "tcp=%02d: Accepted new socket", s);
    }
    return s;
}

void tcp_setblockraw(int sock, int blocking) {
    int on = blocking ? 0 : 1;
    if (ioctl(sock, FIONBIO, &on) != 0) {
        tcp_lasterror();
        XMSG(4, "%s", strerror(errno));
    }
}

void tcp_setblock(int c, int blocking) { tcp_setblockraw(tcp_chan(c).sock, blocking); }

// --- closing ----------------------------------------------------------------

void tcp_close(int c) {
    TcpChan& ch = tcp_chan(c);
    if (ch.sock < 0) return;
    ch.state = T_CLOSING;
    ch.close_slow = 0;
    mx_freechan(RESOLVER_ID_BASE + c);
}

void tcp_close_slow(int c) {
    tcp_close(c);
    TcpChan& ch = tcp_chan(c);
    if (ch.sock >= 0 && c < 500) ch.close_slow = qn::clock_now() + 60;
}

void tcp_closesend(int c) {
    tcp_close(c);
    tcp_chan(c).fn = nullptr;
}

namespace {
void close_socket(TcpChan& ch) {
    if (FILE* dump = server_datadump()) fprintf(dump, "%03d: *** CLOSED ***\n", ch.sock);
    if (SOCKCLOSE_M(ch.sock) != 0) XMSG(4, "%s", strerror(errno));
    ch.sock = -1;
}
}  // namespace

void tcp_disable(int c) {
    TcpChan& ch = tcp_chan(c);
    mx_freechan(RESOLVER_ID_BASE + c);
    if (ch.sock >= 0) {
        XMSG(1, "tcp=%02d: Closing %d", ch.sock, c);
        close_socket(ch);
    } else {
        XMSG(1, "tcp=-1: Channel %d is not open, cannot disable", c);
    }
    ch.sock = -1;
    ch.state = T_CLOSING;
    ch.out.clear();
    ch.inlen = 0;
}

void tcp_doclose(int c) {
    TcpChan& ch = tcp_chan(c);
    XMSG(1, "tcp=%02d: Closing tcp channel %d", ch.sock, c);
    mx_freechan(RESOLVER_ID_BASE + c);
    qn::lib_removemon(c);
    if (ch.used == U_OUT) {
        if (ch.fn && ch.fn == send_step && !send_isfree(ch.p1)) {
            XMSG(2, "tcp=%02d: Close: calling user function with param=%d", ch.sock, ch.p1);
            linefn fn = ch.fn;
            fn(ch.p1, "Channel closed");
        }
    } else if (ch.used == U_IN) {
        if (ch.cmdgood) {
            XMSG(2, "tcp=%02d: Freeing channel %d", ch.sock, c);
            ch.cmdgood = 0;
            cmd_event(c, "", CE_CLOSE);
        }
        chan_removefiles(c);
    }
    ch.fn = nullptr;
    if (ch.sock >= 0) close_socket(ch);
    ch.sock = -1;
    ch.state = T_CLOSED;
    ch.out.clear();
    ch.inlen = 0;
    ch.used = U_FREE;
}

// --- pausing ----------------------------------------------------------------

void tcp_pause(int c, const char* file, int line) {
    TcpChan& ch = tcp_chan(c);
    if (ch.sock < 0) {
        XMSG(1, "tcp=-1: %s:%d tried to pause closed socket for channel %d", file, line, c);
        return;
    }
    if (ch.state == T_PAUSED) {
        XMSG(1, "tcp=%02d: %s:%d tried to pause a paused channel", ch.sock, file, line);
        return;
    }
    XMSG(2, "tcp=%02d: paused by %s:%d", ch.sock, file, line);
    ch.oldstate = ch.state;
    ch.state = T_PAUSED;
    char buf[256];
    snprintf(buf, sizeof buf, "%s:%d", file, line);
    ch.pauseinfo = buf;
}

void tcp_unpause(int c) {
    TcpChan& ch = tcp_chan(c);
    ch.pauseinfo.clear();
    if (ch.sock < 0) {
        XMSG(1, "tcp=-1: Tried to unpause closed socket for channel %d", c);
        return;
    }
    if (ch.state == T_PAUSED) {
        ch.state = ch.oldstate;
        XMSG(2, "tcp=%02d: unpaused, resetting timeout value", ch.sock);
        ch.time = qn::clock_now();
    } else {
        XMSG(2, "tcp=%02d: tried to unpause a non-paused channel", ch.sock);
    }
}

// --- listing ----------------------------------------------------------------

const char* tcp_statestring(TcpState state) {
    switch (state) {
        case T_CLOSED: return "closed  ";
        case T_WAITCMD: return "command ";
        case T_NEXTCMD: return "response";
        case T_INCMD: return "busy    ";
        case T_CLOSING: return "closing ";
        case T_EAGAIN: return "EAGAIN  ";
        case T_PAUSED:
            return "paused  ";
    }
    return "unknown ";
}

namespace {
const char* use_string(ChanUse use) {
    switch (use) {
        case U_FREE:
            return "idle ";
        case U_OUT:
            return "out  ";
        case U_IN:
            return "in   ";
    }
    return "???? ";
}
}  // namespace

int tcp_chan_show(int out) {
    time_t t = qn::clock_now();
    for (int c = 0; c < T().nchan; c++) {
        const TcpChan& ch = T().chans[c];
        const char* use = use_string(ch.used);
        std::string prefix = "chan[";
        char num[16];
        snprintf(num, sizeof num, "%03d] ", c);
        prefix += num;
        prefix += use;
        prefix += tcp_statestring(ch.state);
        std::string line;
        char buf[600];
        if (ch.sock < 0) {
            snprintf(buf, sizeof buf, "%s socket=-1  ip=%s closed %lds ago\n", prefix.c_str(),
                     ch.ipnum.empty() ? "unknown" : ch.ipnum.c_str(), (long)(t - ch.time));
        } else {
            const char* extra = "";
            if (ch.state == T_PAUSED && !ch.pauseinfo.empty())
                extra = ch.pauseinfo.c_str();
            else if (qn::lib_ismonitor(c))
                extra = "(receiving loglines)";
            snprintf(buf, sizeof buf, "%s socket=%03d ip=%s active %lds ago %s\n",
                     prefix.c_str(), ch.sock, ch.ipnum.c_str(), (long)(t - ch.time), extra);
        }
        qn::tcp_printf(out, "%s", buf);
    }
    return 1;
}

// --- listeners ----------------------------------------------------------------

void tcp_startup() {
    TcpUnit& u = T();
    for (auto& ch : u.chans) {
        ch.sock = -1;
        ch.state = T_CLOSED;
        ch.used = U_FREE;
    }
    u.listens.fill(-1);
    u.num_listen = 0;
}

namespace {

// The longest listen queue the system allows.  A short queue drops the
// connections of a burst beyond it, and their clients see no banner until
// the kernel resends their SYNs seconds later.
int listen_backlog() {
    int n = 0;
    if (FILE* f = FOPEN_M("/proc/sys/net/core/somaxconn", "r")) {
        if (fscanf(f, "%d", &n) != 1) n = 0;
        FCLOSE_M(f);
    }
    return n > 0 ? n : SOMAXCONN;
}

int tcp_listen(int port) {
    TcpUnit& u = T();
    if (u.num_listen >= MAX_LISTEN) return 0;
    int s = dupsocket(AF_INET, SOCK_STREAM, 0);
    XMSG(4, "** Set port %d listen socket %d to %d", port, u.num_listen, s);
    if (s < 0) {
        tcp_perror("tcp: Can't open socket");
        return 0;
    }
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        tcp_lasterror();
        XMSG(4, "*** Warning *** tcp: Can't setsockopt  %d", s);
        tcp_perror("tcptcpserver: setsockopt");
        SOCKCLOSE_M(s);
        return 0;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    const char* bind_in = qn::qnc_get(qn::M_BIND_IN);
    in_addr ba{};
    if (bind_in[0] && inet_pton(AF_INET, bind_in, &ba) == 1) sa.sin_addr = ba;
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        tcp_lasterror();
        XMSG(4, "%s", strerror(errno));
        tcp_perror("tcptcpserver: bind");
        printf("*** FATAL *** Cannot listen on port %d\n", port);
        fflush(stdout);
        SOCKCLOSE_M(s);
        return 0;
    }
    qn::close_on_exec(s);
    tcp_setblockraw(s, 0);
    if (listen(s, listen_backlog()) != 0) {
        tcp_lasterror();
        XMSG(4, "%s", strerror(errno));
        tcp_perror("tcptcpserver: listen");
        SOCKCLOSE_M(s);
        return 0;
    }
    XMSG(4, "** Listening on port %d", port);
    u.listens[u.num_listen++] = s;
    return 1;
}

}  // namespace

int tcp_init() {
    TcpUnit& u = T();
    u.nchan = RESERVE_CHANS;
    tcp_counters() = TcpCounters{};
    rbl_build();
    XMSG(4, "** tcp: DTableSize = %d", mygetdtablesize());
    for (auto& ch : u.chans) {
        ch.sock = -1;
        ch.out.clear();
        ch.inlen = 0;
    }
    int n = qn::qnc_n(qn::M_SMTP_PORT);
    int used = 0;
    if (n == 0) {
        if (!tcp_listen(25)) return 0;
        used = 1;
    }
    for (int i = 0; i < n && i < MAX_LISTEN; i++) {
        int port = atoi(qn::qnc_sgetn(qn::M_SMTP_PORT, i));
        if (port <= 0) continue;
        if (!tcp_listen(port)) return 0;
        used++;
    }
    XMSG(4, "** now listening on %d ports", used);
    admit_reset();
    return 1;
}

// --- the loop -----------------------------------------------------------------

void tcp_read_timeouts() {
    TcpUnit& u = T();
    int in = qn::qnc_n(qn::M_TCP_TIMEOUT_IN) && qn::qnc_get(qn::M_TCP_TIMEOUT_IN)[0]
                 ? qn::qnc_bget(qn::M_TCP_TIMEOUT_IN)
                 : qn::qnc_bget(qn::M_TCP_TIMEOUT);
    int authent = qn::qnc_bget(qn::C_AUTHENT_TIMEOUT);
    if (in < 2 * authent) {
        in = 2 * authent;
        XMSG(4, "** Readjusting TCP timeout to %d, as authent timeout is %d", in, authent);
    }
    u.timeout_in = in;
    u.timeout_out = qn::qnc_get(qn::M_TCP_TIMEOUT_OUT)[0] ? qn::qnc_bget(qn::M_TCP_TIMEOUT_OUT)
                                                          : qn::qnc_bget(qn::M_TCP_TIMEOUT);
    XMSG(4, "** tcp: Wait start");
}

namespace {

// Exception on a channel: a pending socket error closes it and tells an
// outbound step through its callback.
int tcp_except(int c) {
    TcpChan& ch = tcp_chan(c);
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(ch.sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        tcp_disable(c);
        if (ch.fn) {
            XMSG(2, "tcp=%02d: Exception: calling user fn with channel param=%d", ch.sock, ch.p1);
            linefn fn = ch.fn;
            ch.fn = nullptr;
            fn(ch.p1, "");
        }
        ch.fn = nullptr;
        return 1;
    }
    XMSG(2, "tcp=%02d: Zero-valued exception for ip %s", ch.sock, ch.ipnum.c_str());
    return 0;
}

void lookup_replies(long long& timer_ms) {
    long long t = qn::clock_ms();
    if (t - timer_ms > 15) {
        qn::pf_start(qn::PF_LOOKUP);
        lookup_idle();
        qn::pf_end(qn::PF_LOOKUP);
        timer_ms = t;
    }
}

}  // namespace

void tcp_background() {
    qn::pf_start(qn::PF_QUE);
    misc_background();
    qn::pf_end(qn::PF_QUE);
    qn::pf_start(qn::PF_SEND);
    send_background();
    qn::pf_end(qn::PF_SEND);
    qn::pf_start(qn::PF_MX_BKGND);
    mx_bkgnd();
    qn::pf_end(qn::PF_MX_BKGND);
    for (int i = 0; i < 20; i++)
        if (!lookup_idle()) break;
    qn::pf_start(qn::PF_ROBOT);
    robot_tryemall();
    qn::pf_end(qn::PF_ROBOT);
}

int tcp_wait_pass() {
    TcpUnit& u = T();
    qn::pf_start(qn::PF_POLL_LOOP);
    time_t t = qn::clock_now();
    if (u.last_pass && t - u.last_pass > 1)
        XMSG(4, "** Main loop took %d seconds", (int)(t - u.last_pass));
    u.last_pass = t;
    qn::panic_check();

    if (t != u.last_second) {
        u.last_second = t;
        for (int c = 0; c < u.nchan; c++)
            if (u.chans[c].state == T_EAGAIN) u.chans[c].state = T_WAITCMD;
    }

    qn::pf_start(qn::PF_SELECT);
    std::vector<pollfd>& fds = u.fds;
    fds.clear();
    for (int i = 0; i < u.num_listen; i++)
        if (u.listens[i] >= 0) fds.push_back({u.listens[i], POLLIN, 0});
    size_t first_other = fds.size();
    lookup_setfd(fds);
    mx_setfd(fds);
    size_t first_chan = fds.size();

    // channel -> index in fds, -1 when not polled (also for the channels the
    // accepts below add)
    std::array<int, MAX_CHANS> slot;
    slot.fill(-1);
    bool any_next = false, all_paused = true;
    for (int c = 0; c < u.nchan; c++) {
        TcpChan& ch = u.chans[c];
        if (ch.state == T_CLOSING && ch.out.empty() && ch.close_slow < t) {
            XMSG(2, "tcp=%02d: Closing channel, no data left", ch.sock);
            tcp_doclose(c);
            continue;
        }
        if (ch.sock < 0) continue;
        short ev = 0;
        if (ch.state == T_WAITCMD) ev |= POLLIN;
        if (!ch.out.empty() || ch.state == T_INCMD) ev |= POLLOUT;
        if (ch.state == T_NEXTCMD) any_next = true;
        if (ch.state != T_PAUSED) all_paused = false;
        if (ev) {
            slot[c] = static_cast<int>(fds.size());
            fds.push_back({ch.sock, ev, 0});
        }
    }
    int timeout_ms = (!any_next && all_paused) ? 500 : 2;
    if (++u.passes % 20 == 4) {
        u.passes = 4;
        usleep(2000);
    }
    qn::pf_start(qn::PF_SELECT_ONLY);
    if (!any_next && all_paused) qn::pf_start(qn::PF_IDLE);
    int n = poll(fds.data(), fds.size(), timeout_ms);
    int pollerr = errno;
    if (!any_next && all_paused) qn::pf_end(qn::PF_IDLE);
    qn::pf_end(qn::PF_SELECT_ONLY);
    qn::pf_end(qn::PF_SELECT);

    if (n < 0) {
        if (pollerr == EINTR) {
            qn::pf_end(qn::PF_POLL_LOOP);
            return 0;
        }
        errno = pollerr;
        tcp_lasterror();
        tcp_perror("Select call failed - master");
        for (int c = 0; c < u.nchan; c++) {
            TcpChan& ch = u.chans[c];
            if (ch.sock < 0) continue;
            pollfd one{ch.sock, POLLIN, 0};
            int r = poll(&one, 1, 0);
            if (r < 0 || (one.revents & POLLNVAL)) {
                XMSG(4, "tcp=%02d: bad status %d ", ch.sock, r);
                tcp_disable(c);
            }
        }
        lookup_probe_bad();
        mx_probe_bad();
        qn::pf_end(qn::PF_POLL_LOOP);
        return -1;
    }

    qn::pf_start(qn::PF_TCP_NEW);
    if (n > 0)
        for (size_t i = 0; i < first_other; i++)
            if (fds[i].revents & POLLIN) tcp_newchan_all(fds[i].fd);
    qn::pf_end(qn::PF_TCP_NEW);
    (void)first_chan;

    qn::pf_start(qn::PF_TCP_MISC);
    long long timer = qn::clock_ms();
    for (int c = 0; c < u.nchan; c++) {
        TcpChan& ch = u.chans[c];
        if (ch.sock < 0) continue;
        if ((ch.state == T_WAITCMD || ch.state == T_NEXTCMD) && !qn::lib_ismonitor(c) &&
            ch.time > 0) {
            int limit = ch.used == U_OUT ? u.timeout_out : u.timeout_in;
            if (t - ch.time > limit) {
                if (ch.state == T_WAITCMD) tcp_addsleepy(ch.ipnum.c_str());
                qn::fail_add("Connection closed:(in) timeout");
                XMSG(1, "tcp=%02d: timeout of %d seconds (%s)", ch.sock,
                     qn::qnc_bget(qn::M_TCP_TIMEOUT), ch.ipnum.c_str());
                tcp_disable(c);
                continue;
            }
        }
        short rev = slot[c] >= 0 ? fds[slot[c]].revents : 0;
        if (rev & (POLLERR | POLLNVAL)) {
            if (tcp_except(c)) XMSG(1, "tcp=%02d: Channel closed or didn't open", ch.sock);
            continue;
        }
        qn::pf_start(qn::PF_TCP_CMD);
        for (int i = 0; i < LINES_PER_PASS && ch.sock >= 0 && ch.state == T_NEXTCMD &&
                        ch.out.empty();
             i++)
            tcp_nextcmd(c);
        qn::pf_end(qn::PF_TCP_CMD);
        if (ch.sock >= 0 && (rev & (POLLIN | POLLHUP)) && ch.state == T_WAITCMD) {
            qn::pf_start(qn::PF_TCP_READ);
            tcp_doread(c);
            qn::pf_end(qn::PF_TCP_READ);
            lookup_replies(timer);
        }
        if (ch.sock >= 0 && (rev & POLLOUT)) {
            qn::pf_start(qn::PF_TCP_WRITE);
            tcp_write_bf(c);
            qn::pf_end(qn::PF_TCP_WRITE);
            if (ch.sock >= 0 && ch.state == T_INCMD && ch.out.empty() && ch.sendfn) {
                qn::pf_start(qn::PF_TCP_SEND);
                ch.sendfn(ch.sendp1, "");
                qn::pf_end(qn::PF_TCP_SEND);
            }
        }
    }
    qn::pf_end(qn::PF_TCP_MISC);

    tcp_background();
    qn::pf_end(qn::PF_POLL_LOOP);
    return n;
}

void tcp_wait() {
    tcp_read_timeouts();
    for (;;) tcp_wait_pass();
}

}  // namespace mta
