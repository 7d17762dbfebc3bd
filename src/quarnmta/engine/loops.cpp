// loops.cpp - the loops' processes and their messages.
//
// The first loop makes every listening socket of every loop (the server
// never changes its user, but a worker started again later must not need
// to bind: the sockets of a worker that died stay open here, and the
// connections the kernel queued on them meanwhile wait for its successor
// instead of being reset).  It starts each worker by fork and exec of its
// own program with "-loop k count listeners": the message socket as
// descriptor 3, the listeners from 4 on, then the shared limit table
// (engine/sharedlimits.h), nothing else open above standard error.  The
// worker reads the settings itself and runs a worker's start-up
// (engine/server.cpp).
//
// Both sides keep their message sockets in one epoll set of this unit,
// which itself sits in the loop's event set as a wake descriptor (it stays
// open for the life of the process, whatever workers come and go); the
// background step reads what is ready, writes the backlogs, reaps the
// workers that ended (waitpid with WNOHANG only) and starts them again.
//
// Signals only raise flags here; the background step acts on them.  In the
// first loop TERM and INT stop the workers first and end the process with
// the signal's own action once they have gone (or after kStopWaitMs);
// HUP reloads the settings and is passed on to every worker.  A worker
// ends at TERM (also the signal its parent's death sends it) and reloads
// at HUP.
#include "quarnmta/engine/loops.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/loop.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/sharedlimits.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_MAIN;

constexpr int kMsgFd = 3;          // a worker's message socket
constexpr int kFirstListen = 4;    // a worker's first listener
constexpr int kStopWaitMs = 5000;  // workers that outlive a stop by this are killed
// A worker that dies within kQuickDeathMs of its start is started again
// after a pause that doubles with each such death, up to kRestartMaxMs.
constexpr long long kQuickDeathMs = 10000;
constexpr long long kRestartMinMs = 250;
constexpr long long kRestartMaxMs = 30000;

struct Packet {
    std::string bytes;  // type byte and payload
    int fd = -1;        // our own duplicate, closed once sent
};

// One end of a message socket, ours.
struct Peer {
    int fd = -1;
    std::deque<Packet> backlog;
    uint32_t ev = 0;    // what it is registered for in the unit's set
    bool gone = false;  // hung up: out of the set, sends refused
};

struct Worker {
    pid_t pid = 0;
    Peer peer;
    std::vector<int> listeners;  // kept open for the life of the first loop
    long long started_ms = 0;
    long long restart_at = 0;  // 0: not waiting to be started
    long long backoff = 0;
};

struct LoopsUnit {
    int count = 1;
    int index = 0;
    int lo = RESERVE_CHANS;
    int hi = MAX_CHANS;
    std::array<loops_handler, 256> handlers{};
    loops_endfn on_end = nullptr;
    void (*tidy)(int lo, int hi) = nullptr;
    bool (*tidy_step)() = nullptr;
    bool tidying = false;  // a tidy of an ended worker's files is under way
    bool (*hold)(int k) = nullptr;
    std::vector<Worker> workers;  // by index; [0] unused
    Peer first;                   // a worker's socket to the first loop
    int epfd = -1;
    pid_t parent = 0;  // a worker's first loop
    std::string cfile;
    int limits_fd = -1;       // the first loop's: the shared limit table
    std::string bad_setting;  // a loops value that was read as 1
    bool stopping = false;
    int stop_sig = 0;
    long long stop_deadline = 0;
    bool killed = false;
    void (*then)() = nullptr;  // the stop's end; none: the signal's action
    long long next_parent_check = 0;
    long long next_reap = 0;  // the first loop: when workers are next looked at
    struct sigaction old_term {
    }, old_int{};  // the one-loop actions
};

LoopsUnit& U() {
    static LoopsUnit u;
    return u;
}

volatile sig_atomic_t g_term = 0;  // the signal that asked us to stop
volatile sig_atomic_t g_hup = 0;
// For the crash dump's hook: the workers' pids, readable in a handler.
std::array<volatile pid_t, LOOPS_MAX> g_pids{};

void on_stop_signal(int sig) {
    if (!g_term) g_term = sig;
}
void on_hup(int) { g_hup = 1; }

void set_handler(int sig, void (*fn)(int), struct sigaction* old = nullptr) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, old);
}

void ranges(int count, int index, int& lo, int& hi) {
    const int share = (MAX_CHANS - RESERVE_CHANS) / count;
    lo = RESERVE_CHANS + index * share;
    hi = index == count - 1 ? MAX_CHANS : lo + share;
}

void set_count(int count, int index) {
    LoopsUnit& u = U();
    u.count = count;
    u.index = index;
    ranges(count, index, u.lo, u.hi);
}

// --- the unit's event set ------------------------------------------------

void ep_want(Peer& p) {
    LoopsUnit& u = U();
    if (u.epfd < 0 || p.fd < 0 || p.gone) return;
    const uint32_t want = EPOLLIN | (p.backlog.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
    if (want == p.ev) return;
    epoll_event e{};
    e.events = want;
    e.data.fd = p.fd;
    epoll_ctl(u.epfd, p.ev == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, p.fd, &e);
    p.ev = want;
}

void peer_close(Peer& p) {
    if (p.fd >= 0) {
        if (U().epfd >= 0 && p.ev) epoll_ctl(U().epfd, EPOLL_CTL_DEL, p.fd, nullptr);
        SOCKCLOSE_M(p.fd);
    }
    for (Packet& k : p.backlog)
        if (k.fd >= 0) close(k.fd);
    p.backlog.clear();
    p.fd = -1;
    p.ev = 0;
    p.gone = false;
}

Peer* peer_of(int to) {
    LoopsUnit& u = U();
    if (u.index != 0) return to == 0 && u.first.fd >= 0 && !u.first.gone ? &u.first : nullptr;
    if (to <= 0 || to >= u.count || static_cast<size_t>(to) >= u.workers.size()) return nullptr;
    Worker& w = u.workers[static_cast<size_t>(to)];
    return w.pid > 0 && w.peer.fd >= 0 && !w.peer.gone ? &w.peer : nullptr;
}

// Sends one packet now: 1 sent, 0 the socket is full, -1 the peer is gone.
int send_now(int fd, const Packet& k) {
    iovec iov{const_cast<char*>(k.bytes.data()), k.bytes.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    if (k.fd >= 0) {
        memset(ctl, 0, sizeof ctl);
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &k.fd, sizeof(int));
    }
    for (;;) {
        ssize_t n = sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return 1;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
        return -1;
    }
}

// Writes the backlog in order while the socket takes it.
void flush_backlog(Peer& p) {
    while (!p.backlog.empty()) {
        Packet& k = p.backlog.front();
        const int r = send_now(p.fd, k);
        if (r == 0) break;
        if (r < 0) XMSG(4, "*** Error *** loops: a message was lost (%s)", strerror(errno));
        if (k.fd >= 0) close(k.fd);
        p.backlog.pop_front();
    }
    ep_want(p);
}

void dispatch(int from, const char* data, size_t len, int fd) {
    if (len < 1) {
        if (fd >= 0) close(fd);
        return;
    }
    const unsigned type = static_cast<unsigned char>(data[0]);
    loops_handler h = U().handlers[type];
    if (!h) {
        XMSG(4, "*** Error *** loops: message of type %u from loop %d has no handler", type, from);
        if (fd >= 0) close(fd);
        return;
    }
    h(from, data + 1, len - 1, fd);
}

// Reads what peer `from` sent, all of it: false once the peer is gone.
bool read_peer(int from, Peer& p) {
    static std::vector<char> buf(LOOPS_MSG_MAX + 1);
    for (;;) {
        iovec iov{buf.data(), buf.size()};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(p.fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) return false;
        int fd = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
                c->cmsg_len >= CMSG_LEN(sizeof(int)))
                memcpy(&fd, CMSG_DATA(c), sizeof(int));
        dispatch(from, buf.data(), static_cast<size_t>(n), fd);
    }
}

// --- workers -----------------------------------------------------------------

// Starts worker k (first loop).  Everything the child needs is made before
// the fork: between fork and exec it makes only async-signal-safe calls.
bool start_worker(int k) {
    LoopsUnit& u = U();
    Worker& w = u.workers[static_cast<size_t>(k)];
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) {
        XMSG(4, "*** Error *** loops: no message socket for loop %d (%s)", k, strerror(errno));
        return false;
    }
    std::vector<int> hand{sv[1]};
    for (int fd : w.listeners) hand.push_back(fd);
    hand.push_back(u.limits_fd);
    const std::string ks = std::to_string(k), cs = std::to_string(u.count),
                      ns = std::to_string(w.listeners.size());
    const std::string self = "quarnmta";
    std::vector<const char*> argv{self.c_str(), "-i",       u.cfile.c_str(), "-nofork", "-loop",
                                  ks.c_str(),   cs.c_str(), ns.c_str(),      nullptr};
    const pid_t parent = getpid();
    const int nhand = static_cast<int>(hand.size());
    const pid_t pid = fork();
    if (pid < 0) {
        XMSG(4, "*** Error *** loops: cannot start loop %d (%s)", k, strerror(errno));
        close(sv[0]);
        close(sv[1]);
        return false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; sig++)
            if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
        // Out of the way of the numbers they go to, then down to them
        // (dup2 leaves the copy open across the exec).
        int tmp[LOOPS_MAX + MAX_LISTEN + 2];
        for (int i = 0; i < nhand; i++)
            tmp[i] = fcntl(hand[static_cast<size_t>(i)], F_DUPFD, kMsgFd + nhand);
        for (int i = 0; i < nhand; i++) dup2(tmp[i], kMsgFd + i);
        syscall(SYS_close_range, static_cast<unsigned>(kMsgFd + nhand), ~0U, 0U);
        execv("/proc/self/exe", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(sv[1]);
    w.pid = pid;
    g_pids[static_cast<size_t>(k)] = pid;
    w.peer.fd = sv[0];
    SOCKOPEN_M(sv[0]);
    w.peer.ev = 0;
    ep_want(w.peer);
    w.started_ms = qn::clock_ms();
    w.restart_at = 0;
    XMSG(4, "** Loop %d started (pid %d)", k, static_cast<int>(pid));
    return true;
}

// Worker k has ended: what it sent is handled, its socket closed, and it
// is started again after its back-off (unless the server is stopping).
void worker_ended(int k, int status) {
    LoopsUnit& u = U();
    Worker& w = u.workers[static_cast<size_t>(k)];
    if (w.peer.fd >= 0) (void)read_peer(k, w.peer);
    peer_close(w.peer);
    const int pid = static_cast<int>(w.pid);
    w.pid = 0;
    g_pids[static_cast<size_t>(k)] = 0;
    if (WIFSIGNALED(status))
        XMSG(4, "*** Error *** Loop %d (pid %d) ended by signal %d", k, pid, WTERMSIG(status));
    else
        XMSG(4, "*** Error *** Loop %d (pid %d) ended with status %d", k, pid,
             WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    limits_loop_ended(k);
    // What the worker left of its connections goes before anyone reuses the
    // channels: its messages answered 250 are delivered or queued already.
    if (u.tidy) {
        int lo = 0, hi = 0;
        ranges(u.count, k, lo, hi);
        u.tidy(lo, hi);
        u.tidying = true;
    }
    if (u.on_end) u.on_end(k);
    if (u.stopping) return;
    const long long now = qn::clock_ms();
    if (now - w.started_ms < kQuickDeathMs)
        w.backoff = w.backoff ? std::min(w.backoff * 2, kRestartMaxMs) : kRestartMinMs;
    else
        w.backoff = 0;
    w.restart_at = now + w.backoff;
    if (w.backoff) XMSG(4, "** Loop %d starts again in %lld ms", k, w.backoff);
}

void reap_workers() {
    LoopsUnit& u = U();
    for (int k = 1; k < u.count; k++) {
        Worker& w = u.workers[static_cast<size_t>(k)];
        if (w.pid <= 0) continue;
        int st = 0;
        const pid_t r = waitpid(w.pid, &st, WNOHANG);
        if (r == w.pid) worker_ended(k, st);
    }
}

bool any_worker() {
    const LoopsUnit& u = U();
    for (int k = 1; k < u.count; k++)
        if (u.workers[static_cast<size_t>(k)].pid > 0) return true;
    return false;
}

void signal_workers(int sig) {
    const LoopsUnit& u = U();
    for (int k = 1; k < u.count; k++)
        if (u.workers[static_cast<size_t>(k)].pid > 0)
            kill(u.workers[static_cast<size_t>(k)].pid, sig);
}

// The stop of the first loop: workers first, then the signal's own action.
void first_stop_step() {
    LoopsUnit& u = U();
    if (!u.stopping) {
        u.stopping = true;
        u.stop_sig = u.then ? 0 : static_cast<int>(g_term);
        u.stop_deadline = qn::clock_ms() + kStopWaitMs;
        if (u.stop_sig)
            XMSG(4, "** Stopping: signal %d, %d loops to end first", u.stop_sig, u.count - 1);
        else
            XMSG(4, "** Stopping: %d loops to end first", u.count - 1);
        signal_workers(SIGTERM);
    }
    if (any_worker() && qn::clock_ms() < u.stop_deadline) {
        qn::wake_at(qn::clock_ms() + 20);
        return;
    }
    if (any_worker() && !u.killed) {
        u.killed = true;
        XMSG(4, "*** Error *** Loops still running after %d ms: killed", kStopWaitMs);
        signal_workers(SIGKILL);
        u.stop_deadline = qn::clock_ms() + kStopWaitMs;
        qn::wake_at(qn::clock_ms() + 20);
        return;
    }
    XMSG(4, "** Every loop has ended");
    if (!u.stop_sig) {
        u.then();
        _exit(1);
    }
    qn::log_write_held_now();
    // The signal's action as one loop has it (the crash handler for TERM).
    sigaction(u.stop_sig, u.stop_sig == SIGINT ? &u.old_int : &u.old_term, nullptr);
    raise(u.stop_sig);
    _exit(1);
}

// A worker: the first loop reloaded its settings from the file named.
void reload_from(int, const void* data, size_t len, int fd) {
    if (fd >= 0) close(fd);
    const std::string file(static_cast<const char*>(data), len);
    if (file.empty() || file.find('\0') != std::string::npos) return;
    XMSG(4, "** Loop %d reloads its settings from %s", U().index, file.c_str());
    ini_reload(file.c_str());
}

}  // namespace

// --- the interface ---------------------------------------------------------------

int loops_count() { return U().count; }
int loops_index() { return U().index; }
int loops_chan_lo() { return U().lo; }
int loops_chan_hi() { return U().hi; }

int loops_read_setting() {
    const char* v = qn::qnc_get(qn::M_LOOPS);
    char* end = nullptr;
    errno = 0;
    const long n = strtol(v, &end, 10);
    int count = static_cast<int>(n);
    U().bad_setting.clear();
    if (!v[0] || *end || errno || n < 1 || n > LOOPS_MAX) {
        U().bad_setting = v;
        count = 1;
    }
    set_count(count, 0);
    U().workers.assign(static_cast<size_t>(count), Worker{});
    return count;
}

int loops_worker_switch(int argc, char** argv, std::vector<int>& listeners) {
    for (int i = 1; i + 3 < argc; i++) {
        if (strcmp(argv[i], "-loop") != 0) continue;
        const int k = atoi(argv[i + 1]), count = atoi(argv[i + 2]), n = atoi(argv[i + 3]);
        if (count < 2 || count > LOOPS_MAX || k < 1 || k >= count || n < 0 || n > MAX_LISTEN)
            return -1;
        set_count(count, k);
        LoopsUnit& u = U();
        u.parent = getppid();
        u.first.fd = kMsgFd;
        listeners.clear();
        // Ours alone: none goes further into a filter or a program.
        for (int fd = kMsgFd; fd < kFirstListen + n; fd++) {
            if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
            SOCKOPEN_M(fd);
            if (fd >= kFirstListen) listeners.push_back(fd);
        }
        // The table is mapped; its descriptor is needed no more.
        const int table = kFirstListen + n;
        if (!limits_shared_attach(table, k)) return -1;
        close(table);
        return k;
    }
    return 0;
}

std::string loops_own_name(const std::string& name) {
    return U().index == 0 ? name : name + "-" + std::to_string(U().index);
}

void loops_report_setting() {
    const std::string& bad = U().bad_setting;
    if (!bad.empty())
        XMSG(4, "*** Error *** loops %s is not a number from 1 to %d: one loop", bad.c_str(),
             LOOPS_MAX);
}

void loops_keep_listener(int k, int fd) {
    LoopsUnit& u = U();
    if (k <= 0 || static_cast<size_t>(k) >= u.workers.size()) return;
    u.workers[static_cast<size_t>(k)].listeners.push_back(fd);
}

void loops_start(const char* cfile) {
    LoopsUnit& u = U();
    if (u.count <= 1) return;
    u.cfile = cfile;
    u.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (u.epfd < 0) {
        XMSG(4, "*** FATAL *** loops: no event set (%s)", strerror(errno));
        do_die();
    }
    loop_add_wake(u.epfd);
    // A worker ends at INT as at TERM (a terminal's interrupt reaches every
    // loop of a server in the foreground).
    set_handler(SIGTERM, on_stop_signal, &u.old_term);
    set_handler(SIGINT, on_stop_signal, &u.old_int);
    set_handler(SIGHUP, on_hup);
    if (u.index == 0) {
        // Before any worker: every loop counts in it from its start.
        u.limits_fd = limits_shared_create(u.count);
        if (u.limits_fd < 0) {
            XMSG(4, "*** FATAL *** loops: no shared limit table (%s)", strerror(errno));
            do_die();
        }
        for (int k = 1; k < u.count; k++) start_worker(k);
    } else {
        loops_on(LoopMsg::Reload, reload_from);
        ep_want(u.first);
        // The first loop may have ended before the death signal was asked for.
        if (getppid() != u.parent) {
            XMSG(4, "** Loop %d: the first loop has gone", u.index);
            server().realexit = 1;
            exit(0);
        }
    }
}

void loops_background() {
    LoopsUnit& u = U();
    if (u.count <= 1) return;
    // The message sockets' set is looked at when the pass's wait found it
    // ready (what it holds stays there until then), not on every pass.
    if (u.epfd >= 0 && tcp_wake_fired(u.epfd) != 0) {
        epoll_event ev[LOOPS_MAX];
        const int n = epoll_wait(u.epfd, ev, LOOPS_MAX, 0);
        for (int i = 0; i < n; i++) {
            const int fd = ev[i].data.fd;
            if (u.index != 0) {
                if (fd != u.first.fd) continue;
                if (ev[i].events & EPOLLOUT) flush_backlog(u.first);
                if ((ev[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !read_peer(0, u.first)) {
                    XMSG(4, "** Loop %d: the first loop has gone", u.index);
                    server().realexit = 1;
                    exit(0);
                }
                continue;
            }
            for (int k = 1; k < u.count; k++) {
                Worker& w = u.workers[static_cast<size_t>(k)];
                if (w.peer.fd != fd) continue;
                if (ev[i].events & EPOLLOUT) flush_backlog(w.peer);
                if ((ev[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !read_peer(k, w.peer)) {
                    // Gone: out of the set; the reap below ends it.
                    epoll_ctl(u.epfd, EPOLL_CTL_DEL, w.peer.fd, nullptr);
                    w.peer.ev = 0;
                    w.peer.gone = true;
                }
                break;
            }
        }
    }
    if (u.index != 0) {
        if (g_term) {
            XMSG(4, "** Loop %d stopping (signal %d)", u.index, static_cast<int>(g_term));
            server().realexit = 1;
            exit(0);
        }
        if (g_hup) {
            g_hup = 0;
            ini_reload(nullptr);
        }
        const long long now = qn::clock_ms();
        if (now >= u.next_parent_check) {
            u.next_parent_check = now + 1000;
            if (getppid() != u.parent) {
                XMSG(4, "** Loop %d: the first loop has gone", u.index);
                server().realexit = 1;
                exit(0);
            }
        }
        qn::wake_at(u.next_parent_check);
        return;
    }
    // Workers are looked at (one waitpid each) when one hung up, while
    // stopping, and once a second otherwise; not on every pass.
    const long long at = qn::clock_ms();
    bool gone = false;
    for (int k = 1; k < u.count; k++)
        gone = gone || (u.workers[static_cast<size_t>(k)].pid > 0 &&
                        u.workers[static_cast<size_t>(k)].peer.gone);
    if (gone || g_term || u.stopping || at >= u.next_reap) {
        u.next_reap = at + 1000;
        reap_workers();
    }
    if (g_term || u.stopping) {
        first_stop_step();
        return;
    }
    if (g_hup) {
        g_hup = 0;
        ini_reload(nullptr);
    }
    if (u.tidying) u.tidying = u.tidy_step && u.tidy_step();
    const long long now = qn::clock_ms();
    for (int k = 1; k < u.count; k++) {
        Worker& w = u.workers[static_cast<size_t>(k)];
        if (w.pid > 0) continue;
        if (u.tidying) continue;  // its channels' files first (the step wakes the loop)
        if (w.restart_at > now) {
            qn::wake_at(w.restart_at);
            continue;
        }
        if (u.hold && u.hold(k)) continue;  // the rescan wakes the loop until done
        if (!start_worker(k)) w.restart_at = now + kRestartMaxMs;
    }
    // A worker's end comes as a hang-up of its socket (the process may
    // still be on its way out: looked at again shortly), and also without
    // one (a socket its children still hold): looked at within a second.
    bool hung = false;
    for (int k = 1; k < u.count; k++)
        hung = hung || (u.workers[static_cast<size_t>(k)].pid > 0 &&
                        u.workers[static_cast<size_t>(k)].peer.gone);
    qn::wake_at(hung ? now + 10 : u.next_reap);
}

void loops_stop(void (*then)()) {
    LoopsUnit& u = U();
    if (u.count <= 1 || u.index != 0 || u.stopping) return;
    u.then = then;
    first_stop_step();
}

void loops_reloaded(const char* file) {
    const LoopsUnit& u = U();
    if (u.count <= 1 || u.index != 0) return;
    const size_t len = strlen(file);
    for (int k = 1; k < u.count; k++)
        if (!loops_send(k, LoopMsg::Reload, file, len))
            XMSG(4, "*** Error *** Loop %d was not told to reload", k);
}

void loops_kill_now() {
    for (size_t k = 1; k < g_pids.size(); k++)
        if (g_pids[k] > 0) kill(g_pids[k], SIGKILL);
}

bool loops_send(int to, LoopMsg type, const void* data, size_t len, int fd) {
    if (len > LOOPS_MSG_MAX) return false;
    Peer* p = peer_of(to);
    if (!p) return false;
    Packet k;
    k.bytes.reserve(len + 1);
    k.bytes.push_back(static_cast<char>(type));
    if (len) k.bytes.append(static_cast<const char*>(data), len);
    if (fd >= 0) {
        k.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (k.fd < 0) return false;
    }
    if (p->backlog.empty()) {
        const int r = send_now(p->fd, k);
        if (r != 0) {
            if (k.fd >= 0) close(k.fd);
            return r > 0;
        }
    }
    p->backlog.push_back(std::move(k));
    ep_want(*p);
    return true;
}

bool loops_up(int to) { return peer_of(to) != nullptr; }

int loops_share(int limit) {
    const LoopsUnit& u = U();
    if (u.count <= 1) return limit;
    const int share = limit / u.count + (u.index < limit % u.count ? 1 : 0);
    return share < 1 ? 1 : share;
}

void loops_attach_for_test(int count, int index, int to, int fd) {
    LoopsUnit& u = U();
    peer_close(u.first);
    for (Worker& w : u.workers) peer_close(w.peer);
    if (u.epfd >= 0) close(u.epfd);
    u.epfd = -1;
    set_count(count, index);
    u.workers.assign(static_cast<size_t>(count), Worker{});
    if (count <= 1) return;
    u.epfd = epoll_create1(EPOLL_CLOEXEC);
    u.parent = getppid();
    Peer& p = index == 0 ? u.workers[static_cast<size_t>(to)].peer : u.first;
    if (index == 0) u.workers[static_cast<size_t>(to)].pid = getpid();
    p.fd = fd;
    ep_want(p);
}

void loops_on(LoopMsg type, loops_handler h) { U().handlers[static_cast<uint8_t>(type)] = h; }
void loops_on_end(loops_endfn fn) { U().on_end = fn; }
void loops_set_tidy(void (*start)(int lo, int hi), bool (*step)()) {
    U().tidy = start;
    U().tidy_step = step;
}
void loops_set_restart_hold(bool (*hold)(int k)) { U().hold = hold; }

}  // namespace mta
