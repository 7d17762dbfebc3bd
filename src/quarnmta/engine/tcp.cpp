// tcp.cpp - the channel table and the select loop of the SMTP server.
//
// Owns the 2000 channels and the listeners, the channel states, closing and
// pausing, the socket wrappers and tcp_wait, the one loop that everything
// runs in.  The loop waits with poll(2) rather than select(2) so that any
// descriptor number can be watched; the pass structure (sets, time-outs,
// per-pass limits, background work) is that of a select loop.  Buffered
// reads and writes are in tcpio.cpp, admission in admit.cpp.
//
// The channels' sockets are watched through one epoll set that the loop
// keeps up to date (a channel is re-registered only when what it waits for
// changes).  The listeners and the descriptors that stay open for the
// process's life (the disk-sync pool's completion descriptor, registered
// with loop_add_wake) sit in the same set, so that a pass whose units ask
// for nothing else waits in one epoll_wait.  The descriptors the units hand
// over per pass (the resolver's sockets, the child pipes, the
// authentication processes' pipes; engine/loop.h, wired by
// engine/server.cpp) come and go, and a descriptor number can be closed
// and reused between two passes, so they are never kept in the set: while
// there are any, the pass polls them beside the event set and then takes
// the set's events.  So a pass costs in the kernel what is ready, not what
// is open, and 2,000 silent connections cost nothing.  The sets of a
// select loop are still built per pass: in the channel scan, which also
// decides the wait.
//
// A close takes a socket out of the event set by itself unless another
// process holds the same socket: a child forked while it was open may hold
// it until its exec, so only a socket that a fork has seen is taken out
// before its close.
//
// A hold of the whole server (the control commands "sleep" and "pause")
// is not a sleep: while it lasts the passes leave the listeners and the
// channels' input out of their sets and run no idle time-outs, so nothing
// is read or accepted, while pending output still leaves and the
// background work goes on; the hold's end is one more timer of the wait.
//
// What a pass waits for: with a channel that still has buffered lines to
// hand out it does not wait at all (every 20th such pass in a row waits up
// to 2 ms, so that a flood cannot keep the processor); otherwise it waits in
// poll until a descriptor is ready or the earliest timer is due: the first
// idle deadline in the timer heap, a closing channel's hold, a channel
// waiting out "would block", and the wake-up marks the background work left
// (shared/clock.h), at most WAIT_MAX_MS.  The timer heap holds at most one
// live entry per channel; activity only moves a channel's time, and an entry
// that comes due early is put back with the channel's real deadline.
#include "quarnmta/engine/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <vector>

#include "common/child.h"
#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/loop.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/server.h"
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
    int line_limit = 300;  // seconds an inbound line may take from its first byte
    time_t last_second = 0;
    time_t last_pass = 0;
    unsigned passes = 0;
    std::vector<pollfd> fds;  // the poll set, kept between passes
    // Idle deadlines: (milliseconds, channel), earliest first.
    std::priority_queue<std::pair<long long, int>, std::vector<std::pair<long long, int>>,
                        std::greater<>>
        timers;
    int last_wait = 0;      // ms the last pass allowed itself
    bool batching = false;  // a pass is handling channels: writes are held
    std::vector<int> held;  // channels whose output waits for the pass's end
    // The channels' event set, made on the first pass (after the detach);
    // an object of the kernel, not a file, socket or pipe, so it is not in
    // the descriptor monitor.
    int epfd = -1;
    std::vector<epoll_event> events;
    std::vector<int> polled;  // channels in the poll set itself, without the event set
    // The listeners in the event set: the descriptor registered per slot
    // (-1 none) and whether it is armed (off while the server is held).
    std::array<int, MAX_LISTEN> listen_reg;
    std::array<bool, MAX_LISTEN> listen_armed{};
    std::array<bool, MAX_LISTEN> listen_ready{};
    // The address each listener is bound to, INADDR_ANY for all.
    std::array<in_addr_t, MAX_LISTEN> listen_addr{};
    // Whether each listener took TCP_NODELAY, which its connections inherit.
    std::array<bool, MAX_LISTEN> listen_nodelay{};
    std::vector<int> wakes_reg;  // loop_add_wake descriptors already in the set
    // By wakes_reg's index: whether the pass's wait found it readable; known
    // only while the pass waited in the event set.
    std::vector<char> wake_fired;
    bool wakes_known = false;
    // Forks made since the first socket was recorded, and per descriptor
    // the count when its socket was made plus one (0: not made here).
    unsigned forks = 0;
    std::vector<unsigned> born;
    std::array<short, MAX_CHANS> revents{};
    // A hold of the whole server (tcp_hold_all): its end in clock
    // milliseconds, 0 when none, and what to call when it ends.
    long long hold_until = 0;
    linefn hold_fn = nullptr;
    int hold_p1 = 0;
    TcpUnit() {
        listens.fill(-1);
        listen_reg.fill(-1);
    }
};

TcpUnit& T() {
    static TcpUnit u;
    return u;
}

void count_fork() { T().forks++; }

// Records that the server made socket fd now.
void note_born(int fd) {
    TcpUnit& u = T();
    static bool watching = false;
    if (!watching) {
        watching = true;
        pthread_atfork(nullptr, count_fork, nullptr);
    }
    if (fd < 0) return;
    if (static_cast<size_t>(fd) >= u.born.size()) u.born.resize(static_cast<size_t>(fd) + 64, 0);
    u.born[static_cast<size_t>(fd)] = u.forks + 1;
}

// Whether another process may hold socket fd: a fork came after it was
// made, or it was not made here.
bool maybe_shared(int fd) {
    const TcpUnit& u = T();
    if (fd < 0 || static_cast<size_t>(fd) >= u.born.size()) return true;
    const unsigned b = u.born[static_cast<size_t>(fd)];
    return b == 0 || b != u.forks + 1;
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

int tcp_selfpeer(int c) {
    const TcpChan& in = tcp_chan(c);
    if (in.used != U_IN || in.sock < 0) return -1;
    const sockaddr_in& peer = in.sin;
    if (peer.sin_family != AF_INET) return -1;
    TcpUnit& u = T();
    for (int o = 0; o < u.nchan; o++) {
        const TcpChan& ch = u.chans[o];
        if (ch.used != U_OUT || ch.sock < 0 || ch.local.sin_family != AF_INET) continue;
        if (ch.local.sin_port == peer.sin_port && ch.local.sin_addr.s_addr == peer.sin_addr.s_addr)
            return o;
    }
    return -1;
}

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
    ch.lineend = ch.prevend = LE_NONE;
    ch.cut = ch.prevcut = false;
    ch.used = use == U_OUT ? U_OUT : U_IN;
    ch.fn = nullptr;
    ch.sendfn = nullptr;
    ch.time = qn::clock_now();
    ch.linestart = 0;
    ch.timer_at = 0;
    ch.close_slow = 0;
    ch.out.clear();
    ch.held = false;
    ch.pauseinfo.clear();
    ch.sin = sockaddr_in{};
    ch.local = sockaddr_in{};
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

void tcp_perror(const char* text) { XMSG(1, "tcp_perror: %s: %s", text, strerror(T().werrno)); }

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
    // No child may inherit a socket of the server.
    int s = socket(family, type | SOCK_CLOEXEC, protocol);
    tcp_lasterror();
    if (s >= 0) {
        note_born(s);
        SOCKOPEN_M(s);
        XMSG(1, "tcp=%02d: Opened new socket", s);
    }
    return s;
}

int dupaccept(int lsock, sockaddr* addr, socklen_t* len) {
    // Close-on-exec and non-blocking from the start: no call per connection
    // to make it so afterwards.
    int s = accept4(lsock, addr, len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    tcp_lasterror();
    if (s >= 0) dupaccept_note(s);
    return s;
}

void dupaccept_note(int s) {
    note_born(s);
    SOCKOPEN_M(s);
    XMSG(1, "tcp=%02d: Accepted new socket", s);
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
    loop_released(c);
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
// Takes the socket out of the event set before its close when a forked
// child may still hold a copy, which would keep the registration alive
// after the close; otherwise the close takes it out.
void ep_forget(TcpChan& ch) {
    if (ch.ep_ev != 0 && ch.ep_fd == ch.sock && T().epfd >= 0 && maybe_shared(ch.sock))
        epoll_ctl(T().epfd, EPOLL_CTL_DEL, ch.sock, nullptr);
    ch.ep_fd = -1;
    ch.ep_ev = 0;
    ch.ep_want = 0;
    ch.ep_strict = false;
}

void close_socket(TcpChan& ch) {
    ep_forget(ch);
    if (FILE* dump = server_datadump()) fprintf(dump, "%03d: *** CLOSED ***\n", ch.sock);
    if (SOCKCLOSE_M(ch.sock) != 0) XMSG(4, "%s", strerror(errno));
    ch.sock = -1;
}
}  // namespace

void tcp_disable(int c) {
    TcpChan& ch = tcp_chan(c);
    loop_released(c);
    tcp_admit_released(c);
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
    ch.timer_at = 0;
}

void tcp_doclose(int c) {
    TcpChan& ch = tcp_chan(c);
    XMSG(1, "tcp=%02d: Closing tcp channel %d", ch.sock, c);
    loop_released(c);
    tcp_admit_released(c);
    qn::lib_removemon(c);
    if (ch.used == U_OUT) {
        if (loop_hears_close(ch.fn, ch.p1)) {
            XMSG(2, "tcp=%02d: Close: calling user function with param=%d", ch.sock, ch.p1);
            linefn fn = ch.fn;
            fn(ch.p1, "Channel closed");
        }
    } else if (ch.used == U_IN) {
        if (ch.cmdgood) {
            XMSG(2, "tcp=%02d: Freeing channel %d", ch.sock, c);
            ch.cmdgood = 0;
            inbound_event(c, "", CE_CLOSE);
        }
        inbound_removefiles(c);
    }
    ch.fn = nullptr;
    if (ch.sock >= 0) close_socket(ch);
    ch.sock = -1;
    ch.state = T_CLOSED;
    ch.out.clear();
    ch.inlen = 0;
    ch.used = U_FREE;
    ch.timer_at = 0;
}

void tcp_finish_for_exit(int c) {
    TcpChan& ch = tcp_chan(c);
    if (ch.sock < 0) return;
    if (!ch.out.empty()) tcp_write_bf(c);
    if (ch.sock < 0) return;
    shutdown(ch.sock, SHUT_WR);
    char buf[4096];
    while (recv(ch.sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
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
        // What the client sent meanwhile waited for us, not for the client.
        if (ch.linestart) ch.linestart = ch.time;
    } else {
        XMSG(2, "tcp=%02d: tried to unpause a non-paused channel", ch.sock);
    }
}

// --- listing ----------------------------------------------------------------

const char* tcp_statestring(TcpState state) {
    switch (state) {
        case T_CLOSED:
            return "closed  ";
        case T_WAITCMD:
            return "command ";
        case T_NEXTCMD:
            return "response";
        case T_INCMD:
            return "busy    ";
        case T_CLOSING:
            return "closing ";
        case T_EAGAIN:
            return "EAGAIN  ";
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
            snprintf(buf, sizeof buf, "%s socket=%03d ip=%s active %lds ago %s\n", prefix.c_str(),
                     ch.sock, ch.ipnum.c_str(), (long)(t - ch.time), extra);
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
        ch.ep_fd = -1;
        ch.ep_ev = 0;
        ch.ep_want = 0;
        ch.ep_strict = false;
    }
    u.listens.fill(-1);
    u.listen_reg.fill(-1);
    u.listen_armed.fill(false);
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

// The address a listener on port binds: bind_in when it is a dotted
// address, else every address of the host.
sockaddr_in listen_address(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    const char* bind_in = qn::qnc_get(qn::M_BIND_IN);
    in_addr ba{};
    if (bind_in[0] && inet_pton(AF_INET, bind_in, &ba) == 1) sa.sin_addr = ba;
    return sa;
}

// Opens one listening socket on port: its descriptor, -1 on failure.  With
// more than one loop every socket of the port's group takes SO_REUSEPORT
// (the kernel then spreads the connections over them).
int open_listener(int port, sockaddr_in& sa, bool& nodelay) {
    TcpUnit& u = T();
    int s = dupsocket(AF_INET, SOCK_STREAM, 0);
    XMSG(4, "** Set port %d listen socket %d to %d", port, u.num_listen, s);
    if (s < 0) {
        tcp_perror("tcp: Can't open socket");
        return -1;
    }
    int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        (loops_many() && setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)) {
        tcp_lasterror();
        XMSG(4, "*** Warning *** tcp: Can't setsockopt  %d", s);
        tcp_perror("tcptcpserver: setsockopt");
        SOCKCLOSE_M(s);
        return -1;
    }
    // Everything one pass of the loop says on a channel leaves in one write,
    // so Nagle's algorithm has nothing left to gather and would only hold a
    // reply back until the peer acknowledges the one before.  Set here once,
    // the accepted connections inherit it; without it each gets it itself.
    nodelay = setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    sa = listen_address(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        tcp_lasterror();
        XMSG(4, "%s", strerror(errno));
        tcp_perror("tcptcpserver: bind");
        printf("*** FATAL *** Cannot listen on port %d\n", port);
        fflush(stdout);
        SOCKCLOSE_M(s);
        return -1;
    }
    qn::close_on_exec(s);
    tcp_setblockraw(s, 0);
    if (listen(s, listen_backlog()) != 0) {
        tcp_lasterror();
        XMSG(4, "%s", strerror(errno));
        tcp_perror("tcptcpserver: listen");
        SOCKCLOSE_M(s);
        return -1;
    }
    return s;
}

// With more than one loop the group's sockets share their port with any
// other socket of the same user that asks for SO_REUSEPORT: a port another
// server holds is found by a bind without it first, so that a second
// server fails its start as it does with one loop instead of joining the
// group.
bool port_held(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = listen_address(port);
    const bool held =
        bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
    close(s);
    return held;
}

void add_listener(int s, in_addr_t addr, bool nodelay) {
    TcpUnit& u = T();
    u.listen_addr[u.num_listen] = addr;
    u.listen_nodelay[u.num_listen] = nodelay;
    u.listen_reg[u.num_listen] = -1;
    u.listens[u.num_listen++] = s;
}

int tcp_listen(int port) {
    TcpUnit& u = T();
    if (u.num_listen >= MAX_LISTEN) return 0;
    if (loops_many() && port_held(port)) {
        XMSG(4, "%s", strerror(EADDRINUSE));
        printf("*** FATAL *** Cannot listen on port %d\n", port);
        fflush(stdout);
        return 0;
    }
    sockaddr_in sa{};
    bool nodelay = false;
    const int s = open_listener(port, sa, nodelay);
    if (s < 0) return 0;
    // The other loops' sockets of the group, kept here for them.
    for (int k = 1; k < loops_count(); k++) {
        sockaddr_in other{};
        bool nd = false;
        const int o = open_listener(port, other, nd);
        if (o < 0) {
            SOCKCLOSE_M(s);
            return 0;
        }
        loops_keep_listener(k, o);
    }
    XMSG(4, "** Listening on port %d", port);
    add_listener(s, sa.sin_addr.s_addr, nodelay);
    return 1;
}

}  // namespace

in_addr_t tcp_listen_addr(int lsock) {
    const TcpUnit& u = T();
    for (int i = 0; i < u.num_listen; i++)
        if (lsock >= 0 && u.listens[i] == lsock) return u.listen_addr[i];
    return htonl(INADDR_ANY);
}

bool tcp_listen_nodelay(int lsock) {
    const TcpUnit& u = T();
    for (int i = 0; i < u.num_listen; i++)
        if (lsock >= 0 && u.listens[i] == lsock) return u.listen_nodelay[i];
    return false;
}

namespace {
void init_table() {
    TcpUnit& u = T();
    // A worker's channels begin at its range; the first loop's at the
    // reserved ones.
    u.nchan = loops_first() ? RESERVE_CHANS : loops_chan_lo();
    tcp_counters() = TcpCounters{};
    rbl_build();
    XMSG(4, "** tcp: DTableSize = %d", mygetdtablesize());
    for (auto& ch : u.chans) {
        ch.sock = -1;
        ch.out.clear();
        ch.inlen = 0;
    }
}
}  // namespace

int tcp_init_handed(const std::vector<int>& fds) {
    init_table();
    for (int fd : fds) {
        if (T().num_listen >= MAX_LISTEN) break;
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int nodelay = 0;
        socklen_t nlen = sizeof nodelay;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &nlen) != 0) nodelay = 0;
        XMSG(4, "** Listening on port %d", ntohs(sa.sin_port));
        add_listener(fd, sa.sin_addr.s_addr, nodelay != 0);
    }
    XMSG(4, "** now listening on %d ports", T().num_listen);
    admit_reset();
    return 1;
}

int tcp_init() {
    init_table();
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
    u.line_limit = in > 0 ? in : 1;
    if (in < 2 * authent) {
        in = 2 * authent;
        XMSG(4, "** Readjusting TCP timeout to %d, as authent timeout is %d", in, authent);
    }
    u.timeout_in = in;
    u.timeout_out = qn::qnc_get(qn::M_TCP_TIMEOUT_OUT)[0] ? qn::qnc_bget(qn::M_TCP_TIMEOUT_OUT)
                                                          : qn::qnc_bget(qn::M_TCP_TIMEOUT);
    XMSG(4, "** tcp: Wait start");
}

int tcp_line_limit() { return T().line_limit; }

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

// --- idle time-outs ------------------------------------------------------------

// A channel whose silence is timed: waiting for input or handing out lines,
// or an outbound channel streaming a message to a peer that must keep
// taking it (every write that makes progress moves its time).
bool timed(const TcpChan& ch) {
    if (ch.sock < 0 || ch.time <= 0) return false;
    return ch.state == T_WAITCMD || ch.state == T_NEXTCMD ||
           (ch.state == T_INCMD && ch.used == U_OUT);
}

int idle_limit(const TcpChan& ch) { return ch.used == U_OUT ? T().timeout_out : T().timeout_in; }

// An inbound channel waiting for the rest of a line it has begun.
bool line_timed(const TcpChan& ch) {
    return ch.used == U_IN && ch.linestart > 0 && ch.state == T_WAITCMD;
}

// The idle time-out takes a channel silent for strictly more seconds than
// its limit, so the first second that qualifies begins this millisecond;
// the line deadline likewise.
long long idle_deadline(const TcpChan& ch) {
    long long at = (static_cast<long long>(ch.time) + idle_limit(ch) + 1) * 1000;
    if (line_timed(ch))
        at = std::min(at, (static_cast<long long>(ch.linestart) + T().line_limit + 1) * 1000);
    return at;
}

void arm(int c, long long at) {
    TcpUnit& u = T();
    TcpChan& ch = u.chans[c];
    if (ch.timer_at != 0 && ch.timer_at <= at) return;
    ch.timer_at = at;
    u.timers.push({at, c});
}

void arm_idle(int c) {
    TcpChan& ch = T().chans[c];
    if (timed(ch)) arm(c, idle_deadline(ch));
}

// Runs the idle deadlines that have come: a channel silent for longer than
// its limit is closed; one that was active meanwhile goes back into the
// heap with its real deadline; one that no longer waits for input leaves
// the heap until it does again.
void run_timers(long long now_ms) {
    TcpUnit& u = T();
    const time_t t = static_cast<time_t>(now_ms / 1000);
    while (!u.timers.empty() && u.timers.top().first <= now_ms) {
        auto [at, c] = u.timers.top();
        u.timers.pop();
        TcpChan& ch = u.chans[c];
        if (ch.timer_at != at) continue;  // replaced or forgotten
        ch.timer_at = 0;
        if (!timed(ch)) continue;
        const int limit = idle_limit(ch);
        if (qn::lib_ismonitor(c)) {
            // Log copies keep a channel open however silent its peer is.
            arm(c, (static_cast<long long>(t) + limit + 1) * 1000);
            continue;
        }
        if (line_timed(ch) && t - ch.linestart > u.line_limit) {
            qn::fail_add("Connection closed:(in) line not complete in time");
            XMSG(1, "tcp=%02d: line not complete within %d seconds (%s)", ch.sock, u.line_limit,
                 ch.ipnum.c_str());
            tcp_disable(c);
            continue;
        }
        if (t - ch.time <= limit) {
            arm_idle(c);
            continue;
        }
        if (ch.state == T_WAITCMD) tcp_addsleepy(ch.ipnum.c_str());
        qn::fail_add("Connection closed:(in) timeout");
        XMSG(1, "tcp=%02d: timeout of %d seconds (%s)", ch.sock, qn::qnc_bget(qn::M_TCP_TIMEOUT),
             ch.ipnum.c_str());
        tcp_disable(c);
    }
}

}  // namespace

void tcp_rearm(int c) { arm_idle(c); }

namespace {

// --- the pass's one write per channel -----------------------------------------

void flush_held() {
    TcpUnit& u = T();
    for (int c : u.held) {
        TcpChan& ch = u.chans[c];
        if (!ch.held) continue;
        ch.held = false;
        if (ch.sock >= 0 && !ch.out.empty()) {
            qn::pf_start(qn::PF_TCP_WRITE);
            tcp_write_bf(c);
            qn::pf_end(qn::PF_TCP_WRITE);
        }
    }
    u.held.clear();
}

bool out_blocked(const TcpChan& ch) { return !ch.out.empty() && !ch.held; }

// --- the channels' event set ----------------------------------------------------

bool ep_open() {
    TcpUnit& u = T();
    if (u.epfd >= 0) return true;
    u.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (u.epfd < 0) {
        tcp_lasterror();
        tcp_perror("Can't make the event set");
        return false;
    }
    u.events.resize(MAX_CHANS);
    return true;
}

// Registers the channel's socket for want (0: not at all).  A socket that
// was closed behind the layer's back left the set with its close.
//
// A channel that stops waiting for input (paused for a sync or a lookup,
// sending, held) stays registered for it: the client mostly sends nothing
// until it has its reply, and taking the socket out and putting it back
// would cost two calls per pause.  Should such a channel report input (or
// an error, or a hang-up) it did not ask for, ep_take hides the report and
// from then on it is registered for want alone, so that the
// level-triggered set cannot wake the loop for it again.
void ep_sync(int c, uint32_t want) {
    TcpUnit& u = T();
    TcpChan& ch = u.chans[c];
    if (ch.ep_fd != ch.sock) {
        ch.ep_fd = -1;
        ch.ep_ev = 0;
        ch.ep_strict = false;
    }
    if (want & EPOLLIN) ch.ep_strict = false;
    ch.ep_want = want;
    if (!ch.ep_strict && (ch.ep_ev & EPOLLIN)) want |= EPOLLIN;
    if (want == ch.ep_ev) return;
    epoll_event e{};
    e.events = want;
    e.data.u32 = static_cast<uint32_t>(c);
    int op = ch.ep_ev == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (epoll_ctl(u.epfd, op, ch.sock, &e) != 0) {
        if (op == EPOLL_CTL_ADD && errno == EEXIST)
            epoll_ctl(u.epfd, EPOLL_CTL_MOD, ch.sock, &e);
        else if (op == EPOLL_CTL_MOD && errno == ENOENT)
            epoll_ctl(u.epfd, EPOLL_CTL_ADD, ch.sock, &e);
    }
    ch.ep_ev = want;
    ch.ep_fd = want ? ch.sock : -1;
}

// Event set entries that are not channels: listener slot i is
// kTagListen + i; wake descriptor i of wakes_reg is kTagWake + i.
constexpr uint32_t kTagListen = 0x40000000;
constexpr uint32_t kTagWake = 0x20000000;

// Keeps the listeners in the event set, armed unless the server is held.
void ep_listeners(bool armed) {
    TcpUnit& u = T();
    for (int i = 0; i < u.num_listen; i++) {
        const int fd = u.listens[i];
        if (fd < 0) continue;
        if (u.listen_reg[i] == fd && u.listen_armed[i] == armed) continue;
        epoll_event e{};
        e.events = armed ? static_cast<uint32_t>(EPOLLIN) : 0u;
        e.data.u32 = kTagListen + static_cast<uint32_t>(i);
        const bool known = u.listen_reg[i] == fd;
        if (epoll_ctl(u.epfd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) != 0 && !known &&
            errno == EEXIST)
            epoll_ctl(u.epfd, EPOLL_CTL_MOD, fd, &e);
        u.listen_reg[i] = fd;
        u.listen_armed[i] = armed;
    }
}

// Puts the wake descriptors registered since the last pass into the set
// and takes those in the set out of the pass's poll set (one that could not
// be put in stays in the poll set).
void ep_wakes(std::vector<pollfd>& fds, size_t from) {
    TcpUnit& u = T();
    for (int fd : loop_wakes()) {
        if (std::find(u.wakes_reg.begin(), u.wakes_reg.end(), fd) != u.wakes_reg.end()) continue;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = kTagWake + static_cast<uint32_t>(u.wakes_reg.size());
        if (epoll_ctl(u.epfd, EPOLL_CTL_ADD, fd, &e) == 0 ||
            (errno == EEXIST && epoll_ctl(u.epfd, EPOLL_CTL_MOD, fd, &e) == 0)) {
            u.wakes_reg.push_back(fd);
            u.wake_fired.push_back(0);
        }
    }
    if (u.wakes_reg.empty()) return;
    auto is_wake = [&u](const pollfd& p) {
        return p.events == POLLIN &&
               std::find(u.wakes_reg.begin(), u.wakes_reg.end(), p.fd) != u.wakes_reg.end();
    };
    fds.erase(std::remove_if(fds.begin() + static_cast<std::ptrdiff_t>(from), fds.end(), is_wake),
              fds.end());
}

}  // namespace

int tcp_wake_fired(int fd) {
    const TcpUnit& u = T();
    if (!u.wakes_known) return -1;
    for (size_t i = 0; i < u.wakes_reg.size(); i++)
        if (u.wakes_reg[i] == fd) return u.wake_fired[i];
    return -1;
}

namespace {

// The n events the set gave: channels into revents, listeners into
// listen_ready; a wake descriptor only ends the wait.
void ep_take(int n) {
    TcpUnit& u = T();
    for (int i = 0; i < n; i++) {
        const uint32_t tag = u.events[i].data.u32;
        if (tag >= kTagListen) {
            const uint32_t slot = tag - kTagListen;
            if (slot < static_cast<uint32_t>(u.num_listen) &&
                (u.events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
                u.listen_ready[slot] = true;
            continue;
        }
        if (tag >= kTagWake) {
            const uint32_t i = tag - kTagWake;
            if (i < u.wake_fired.size()) u.wake_fired[i] = 1;
            continue;
        }
        int c = static_cast<int>(tag);
        if (c < 0 || c >= u.nchan) continue;
        TcpChan& ch = u.chans[c];
        if (ch.sock < 0 || ch.ep_fd != ch.sock) continue;
        uint32_t ev = u.events[i].events & (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP);
        // What a socket registered for nothing would not have reported.
        const uint32_t shown = ch.ep_want ? ch.ep_want | EPOLLERR | EPOLLHUP : 0;
        if (ev & ~shown) {
            ev &= shown;
            ch.ep_strict = true;  // the next pass's ep_sync takes it out
        }
        u.revents[c] = static_cast<short>(ev);
    }
}

// The events of the set when the poll found it ready.
void ep_collect() {
    TcpUnit& u = T();
    ep_take(epoll_wait(u.epfd, u.events.data(), static_cast<int>(u.events.size()), 0));
}

}  // namespace

bool tcp_hold(int c, bool was_empty) {
    TcpUnit& u = T();
    TcpChan& ch = u.chans[c];
    if (!u.batching) return false;
    // Output that already waits for the socket is offered again at once,
    // as it always was.
    if (!was_empty && !ch.held) return false;
    if (ch.out.size() > static_cast<size_t>(OUT_PENDING)) {
        ch.held = false;
        return false;
    }
    if (!ch.held) {
        ch.held = true;
        u.held.push_back(c);
    }
    return true;
}

int tcp_isblocked(int c) { return out_blocked(tcp_chan(c)) ? 1 : 0; }

int tcp_last_wait_ms() { return T().last_wait; }

// The steps the units registered, in their order (server_wire).
void tcp_background() { loop_background(); }

void tcp_hold_all(int seconds, linefn fn, int p1) {
    TcpUnit& u = T();
    if (seconds <= 0) return;
    u.hold_until = qn::clock_ms() + static_cast<long long>(seconds) * 1000;
    u.hold_fn = fn;
    u.hold_p1 = p1;
    XMSG(4, "** Holding every channel for %d seconds", seconds);
}

long long tcp_held_until() { return T().hold_until; }

namespace {
// True while a hold lasts; the pass that finds it over ends it: every open
// channel's silence is measured afresh from now, then its caller hears.
bool holding(long long now_ms) {
    TcpUnit& u = T();
    if (u.hold_until == 0) return false;
    if (now_ms < u.hold_until) return true;
    u.hold_until = 0;
    const time_t t = static_cast<time_t>(now_ms / 1000);
    for (int c = 0; c < u.nchan; c++)
        if (u.chans[c].sock >= 0) u.chans[c].time = t;
    XMSG(4, "** Hold of every channel ended");
    const linefn fn = u.hold_fn;
    u.hold_fn = nullptr;
    if (fn) fn(u.hold_p1, "");
    return false;
}
}  // namespace

namespace {
// Within a pass nothing waits for a child to reach exec: its check is read
// from a later pass (common/child.h).  Outside the passes (start-up) the
// start still says at once whether the program runs.
class InPass {
  public:
    InPass() : was_(qn::child_checks_later()) { qn::child_check_later(true); }
    ~InPass() { qn::child_check_later(was_); }
    InPass(const InPass&) = delete;
    InPass& operator=(const InPass&) = delete;

  private:
    bool was_;
};
}  // namespace

int tcp_wait_pass() {
    const InPass in_pass;
    TcpUnit& u = T();
    qn::pf_start(qn::PF_POLL_LOOP);
    long long now_ms = qn::clock_ms();
    time_t t = static_cast<time_t>(now_ms / 1000);
    if (u.last_pass && t - u.last_pass > 1)
        XMSG(4, "** Main loop took %d seconds", (int)(t - u.last_pass));
    u.last_pass = t;
    // The whole pass holds its lines: the scan's closes, the channels' work
    // and the background steps (log_write_held before a wait).
    qn::log_hold();
    qn::panic_check();
    const bool on_hold = holding(now_ms);

    const bool new_second = t != u.last_second;
    u.last_second = t;

    qn::pf_start(qn::PF_SELECT);
    std::vector<pollfd>& fds = u.fds;
    fds.clear();
    const bool have_ep = ep_open();
    // Without an event set the listeners go into the poll set itself.
    for (int i = 0; i < u.num_listen && !on_hold && !have_ep; i++)
        if (u.listens[i] >= 0) fds.push_back({u.listens[i], POLLIN, 0});
    size_t first_other = fds.size();
    loop_setfds(fds);
    if (have_ep) {
        ep_listeners(!on_hold);
        ep_wakes(fds, first_other);
    }
    // Nothing to poll beside the event set: the pass waits in it alone.
    const bool direct = have_ep && fds.empty();
    const size_t ep_index = fds.size();
    if (have_ep && !direct) fds.push_back({u.epfd, POLLIN, 0});
    u.polled.clear();

    bool work = false;  // lines are waiting to be handed out
    long long due = qn::kWakeNever;
    for (int c = 0; c < u.nchan; c++) {
        TcpChan& ch = u.chans[c];
        if (ch.state == T_CLOSING && ch.out.empty()) {
            if (ch.close_slow < t) {
                XMSG(2, "tcp=%02d: Closing channel, no data left", ch.sock);
                tcp_doclose(c);
                continue;
            }
            due = std::min(due, (static_cast<long long>(ch.close_slow) + 1) * 1000);
        }
        if (ch.sock < 0) continue;
        if (ch.state == T_EAGAIN) {
            if (new_second)
                ch.state = T_WAITCMD;
            else
                due = std::min(due, (static_cast<long long>(t) + 1) * 1000);
        }
        // A channel resumed with nothing buffered waits for input now: the
        // line reader would find no line and say so a pass later, a pass
        // that would not wait and would not watch the socket meanwhile.
        if (!on_hold && ch.state == T_NEXTCMD && ch.inlen <= 0 && ch.out.empty())
            ch.state = T_WAITCMD;
        if (ch.timer_at == 0) arm_idle(c);
        uint32_t ev = 0;
        if (on_hold) {
            if (!ch.out.empty()) ev |= EPOLLOUT;
        } else {
            if (ch.state == T_WAITCMD) ev |= EPOLLIN;
            if (!ch.out.empty() || ch.state == T_INCMD) ev |= EPOLLOUT;
            if (ch.state == T_NEXTCMD && ch.out.empty()) work = true;
        }
        if (have_ep) {
            ep_sync(c, ev);
        } else if (ev) {
            // Without an event set the channels go into the poll set itself.
            fds.push_back({ch.sock, static_cast<short>(ev), 0});
            u.polled.push_back(c);
        }
    }
    due = std::min(due, qn::wake_take());
    // Entries of channels that closed or were re-armed only take space.
    while (!u.timers.empty() && u.chans[u.timers.top().second].timer_at != u.timers.top().first)
        u.timers.pop();
    if (on_hold)
        due = std::min(due, u.hold_until);
    else if (!u.timers.empty())
        due = std::min(due, u.timers.top().first);
    int timeout_ms = 0;
    if (!work) {
        long long wait = due == qn::kWakeNever ? WAIT_MAX_MS : due <= now_ms ? 0 : due - now_ms;
        timeout_ms = static_cast<int>(std::clamp<long long>(wait, 0, WAIT_MAX_MS));
    }
    if (++u.passes % 20 == 4) {
        u.passes = 4;
        if (work) timeout_ms = 2;
    }
    u.last_wait = timeout_ms;
    // What the pass logged so far (closes of the scan) does not wait with it.
    if (timeout_ms > 0) qn::log_write_held();
    qn::pf_start(qn::PF_SELECT_ONLY);
    if (!work) qn::pf_start(qn::PF_IDLE);
    int n = direct
                ? epoll_wait(u.epfd, u.events.data(), static_cast<int>(u.events.size()), timeout_ms)
                : poll(fds.data(), fds.size(), timeout_ms);
    int pollerr = errno;
    if (!work) qn::pf_end(qn::PF_IDLE);
    qn::pf_end(qn::PF_SELECT_ONLY);
    qn::pf_end(qn::PF_SELECT);

    if (n < 0) {
        if (pollerr == EINTR) {
            qn::log_release();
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
        loop_probe_bad();
        qn::log_release();
        qn::pf_end(qn::PF_POLL_LOOP);
        return -1;
    }

    u.revents.fill(0);
    u.listen_ready.fill(false);
    std::fill(u.wake_fired.begin(), u.wake_fired.end(), 0);
    u.wakes_known = have_ep;
    if (direct) {
        ep_take(n);
    } else if (have_ep) {
        if (fds[ep_index].revents & POLLIN) ep_collect();
    } else {
        for (size_t i = 0; i < u.polled.size(); i++) {
            short r = fds[ep_index + i].revents;
            if (r & POLLNVAL) r |= POLLERR;
            u.revents[u.polled[i]] = r;
        }
    }
    u.batching = true;
    qn::pf_start(qn::PF_TCP_NEW);
    if (have_ep) {
        // A held server's listeners are disarmed, but an error still shows.
        for (int i = 0; i < u.num_listen && !on_hold; i++)
            if (u.listen_ready[i] && u.listens[i] >= 0) tcp_newchan_all(u.listens[i]);
    } else if (n > 0) {
        for (size_t i = 0; i < first_other; i++)
            if (fds[i].revents & POLLIN) tcp_newchan_all(fds[i].fd);
    }
    qn::pf_end(qn::PF_TCP_NEW);

    qn::pf_start(qn::PF_TCP_MISC);
    // The wait may have taken a while: deadlines are judged by the time now.
    if (!on_hold) run_timers(qn::clock_ms());
    long long timer = qn::clock_ms();
    for (int c = 0; c < u.nchan; c++) {
        TcpChan& ch = u.chans[c];
        if (ch.sock < 0) continue;
        const short rev = u.revents[c];
        // A hold that a line of this pass began counts at once.
        if (u.hold_until != 0) {
            if ((rev & POLLOUT) && !ch.held) tcp_write_bf(c);
            continue;
        }
        if (rev == 0 && ch.state != T_NEXTCMD) continue;  // nothing to do here
        if (rev & POLLERR) {
            if (tcp_except(c)) XMSG(1, "tcp=%02d: Channel closed or didn't open", ch.sock);
            continue;
        }
        qn::pf_start(qn::PF_TCP_CMD);
        for (int i = 0;
             i < LINES_PER_PASS && ch.sock >= 0 && ch.state == T_NEXTCMD && !out_blocked(ch); i++)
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
            if (!ch.held) tcp_write_bf(c);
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
    u.batching = false;
    // The pass's log lines are in the files before its replies leave.
    qn::log_release();
    flush_held();
    qn::pf_end(qn::PF_POLL_LOOP);
    return n;
}

void tcp_wait() {
    tcp_read_timeouts();
    for (;;) tcp_wait_pass();
}

// --- a connection handed between loops ------------------------------------------

int tcp_adopt(int fd, const sockaddr_in& peer, const char* ipnum, const char* ipus,
              const char* ipname, const char* input, int inlen) {
    if (fd < 0 || fd >= mygetdtablesize() || inlen < 0 || inlen > IN_BUFFER) return -1;
    if (inlen > 0 && !input) return -1;
    const int c = tcp_getchan(U_IN);
    if (c < 0) return -1;
    if (c >= tcp_max_chans()) {
        tcp_doclose(c);
        return -1;
    }
    // The descriptor came in a message: only the status flags (non-blocking)
    // travel with the socket, close-on-exec is this descriptor's own.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The sending loop may still hold its copy when this one closes: the
    // close must take the socket out of the event set itself.
    std::vector<unsigned>& born = T().born;
    if (static_cast<size_t>(fd) >= born.size()) born.resize(static_cast<size_t>(fd) + 64, 0);
    born[static_cast<size_t>(fd)] = 0;
    SOCKOPEN_M(fd);
    TcpChan& ch = tcp_chan(c);
    ch.sock = fd;
    ch.sin = peer;
    ch.ipnum = ipnum ? ipnum : "";
    ch.ipus = ipus ? ipus : "";
    ch.ipname = ipname && *ipname ? ipname : ch.ipnum;
    if (inlen > 0) memcpy(ch.in, input, static_cast<size_t>(inlen));
    ch.inlen = inlen;
    ch.in[inlen] = 0;
    ch.state = inlen > 0 ? T_NEXTCMD : T_WAITCMD;
    ch.cmdgood = 1;
    XMSG(1, "tcp=%02d: Assigned handed-over socket to channel %d", fd, c);
    return c;
}

void tcp_handoff(int c) {
    TcpChan& ch = tcp_chan(c);
    if (ch.sock < 0 || ch.used != U_IN) return;
    if (ch.ep_ev != 0 && ch.ep_fd == ch.sock && T().epfd >= 0)
        epoll_ctl(T().epfd, EPOLL_CTL_DEL, ch.sock, nullptr);
    ch.ep_fd = -1;
    ch.ep_ev = 0;
    ch.ep_want = 0;
    ch.ep_strict = false;
    ch.out.clear();
    ch.held = false;
    tcp_doclose(c);
}

}  // namespace mta
