// guard.cpp - the watchdog's start-up, detach and signals (see guard.h).
#include "quarnguard/guard.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quarnguard/alert.h"
#include "quarnguard/guardlog.h"
#include "quarnguard/minion.h"
#include "quarnguard/procs.h"
#include "quarnguard/svrport.h"
#include "shared/syncpool.h"
#include "shared/text.h"
#include "shared/version.h"

namespace guard {

namespace {

// Brings the watchdog up in a fixed order and takes it down again. guard_main loads the settings
// into the state shared through G(), installs the signal handlers, refuses to go on beside a
// running watchdog, and then detaches, after which the child does the rest. Each watch file goes
// to crunchfile, and minion_watch runs the loop until it ends. A pipe made by detach carries the
// outcome back to the waiting parent: the callback in G().started, or the call after the loop,
// writes one byte to it. Signals reach the loop through a second pipe.
constexpr int kSyncDrainMs = 5000;

// Does no work in the handler itself: the signal number goes as one byte into the pipe that
// minion_pass polls, and drain_signals acts on it there. errno is put back because write may
// change it under the interrupted code.
void on_signal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    if (G().sigpipe[1] >= 0) [[maybe_unused]]
        ssize_t w = write(G().sigpipe[1], &b, 1);
    errno = saved;
}

// A fault: the loop cannot be trusted to run again.
void on_fault(int sig) {
    log_signal_safe(sig);
    // _exit runs no exit handlers and flushes no stdio buffers. If the fault comes during the
    // start-up, the pipe closes without a byte and the parent exits with 1.
    _exit(0);
}

void set_signals() {
    // Non-blocking on both ends: a full pipe must not hang the handler, and the reader must get an
    // error, not a wait, once it is empty.
    if (G().sigpipe[0] < 0 && pipe2(G().sigpipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        G().sigpipe[0] = G().sigpipe[1] = -1;
    }
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = on_signal;
    for (int s : {SIGHUP, SIGTERM, SIGQUIT, SIGCHLD}) sigaction(s, &sa, nullptr);
    sa.sa_handler = on_fault;
    sa.sa_flags = SA_RESETHAND;
    for (int s : {SIGTRAP, SIGBUS, SIGSEGV, SIGFPE}) sigaction(s, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = 0;
    sigaction(SIGPIPE, &sa, nullptr);
}

std::string hostname() {
    char name[191] = "";
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    name[sizeof name - 1] = '\0';
    return name;
}

// Another watchdog: its port answers, or its pid file names a live one.
bool another_guard() {
    GuardConf& c = G().conf;
    const std::string r = probe_now(c.svr_port, "", c.probe_wait * 1000);
    // Just one answer means the port is free. A "timeout", for example, counts as another
    // watchdog.
    if (!(r.rfind("ERR", 0) == 0 && r.find("(no socket)") != std::string::npos)) return true;
    const PidValue v = minion_getpid(c.guard_path + "quarnguard.pid");
    // A stale file can hold a number since given to another program or to this very process, hence
    // both extra tests.
    return v.state == PidState::Running && v.value != getpid() && process_is(v.value, "quarnguard");
}

// Forks; the parent waits for the child's word on the start-up and exits
// with it.  The child leaves the terminal and the session.
void detach() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return;
    }
    if (pid > 0) {
        // With its own write end open, the parent would not see the end of the pipe if the child
        // died, and would wait forever.
        close(p[1]);
        char b = 1;
        ssize_t r;
        do {
            r = read(p[0], &b, 1);
        } while (r < 0 && errno == EINTR);
        // A byte of 0 means watching and 1 means not; a pipe closed without a byte also gives 1.
        _exit(r == 1 ? b : 1);
    }
    close(p[0]);
    G().ready_fd = p[1];
    setsid();
    const int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
        for (int i = 0; i < 3; ++i) dup2(fd, i);
        if (fd > 2) close(fd);
    }
}

// The first call wins: it closes the pipe and sets ready_fd to -1, so the later call in guard_main
// does nothing after a start-up already reported.
void tell_parent(bool ok) {
    GuardState& g = G();
    if (g.ready_fd < 0) return;
    const char b = ok ? 0 : 1;
    [[maybe_unused]] ssize_t w = write(g.ready_fd, &b, 1);
    close(g.ready_fd);
    g.ready_fd = -1;
}

// "quarnguard.pid", through a temporary name.
void write_pidfile() {
    const std::string path = G().conf.guard_path + "quarnguard.pid";
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    const std::string text = std::to_string(getpid()) + "\n";
    // The rename comes after the data is on disk, so a reader finds the old file or a complete new
    // one. A failure is logged and the watchdog carries on.
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        log("*** Error *** Could not write %s: %s", path.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
    }
}

// The "*.wat" names of the watchdog directory, in name order.
std::vector<std::string> watch_files() {
    const std::string dir = G().conf.guard_path;
    std::vector<std::string> names;
    std::string err;
    if (!trusted_dir(dir, err)) {
        log("*** Error *** Not reading watch files from %s: %s", dir.c_str(), err.c_str());
        return names;
    }
    DIR* d = opendir(dir.c_str());
    if (!d) {
        log("*** Warning *** Could not read %s", dir.c_str());
        return names;
    }
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == ".." || n.size() <= 4 || n.compare(n.size() - 4, 4, ".wat") != 0)
            continue;
        if (n.size() > kWatchNameMax) {
            log("*** Warning *** Watch file name too long, not read: %.63s...", n.c_str());
            continue;
        }
        names.push_back(n);
    }
    closedir(d);
    // readdir gives no set order; sorting fixes the order of the starts and which files the limit
    // drops.
    std::sort(names.begin(), names.end());
    if (names.size() > static_cast<std::size_t>(kWatchFilesMax)) {
        log("*** Warning *** More than %d watch files: only the first are read", kWatchFilesMax);
        names.resize(kWatchFilesMax);
    }
    return names;
}

// Where alerts go: the configured host (a name is looked up once, here).
sockaddr_in alert_server() {
    const GuardConf& c = G().conf;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(c.mail_port()));
    std::string host = c.alert_host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) == 1) return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
        a.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    } else {
        log("*** Error *** Cannot find %s: alerts go to 127.0.0.1", host.c_str());
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    }
    return a;
}

int sync_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sync_msg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = qn::vstrnprintf(511, fmt, ap);
    va_end(ap);
    log("*** Error *** %s", text.c_str());
    return 0;
}

}  // namespace

void usage(std::FILE* out) { std::fputs("usage: quarnguard [-h]\n", out); }

int guard_main(int argc, char** argv) {
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "-h") == 0;
        usage(help ? stdout : stderr);
        return help ? 0 : 1;
    }
    GuardState& g = G();
    if (!gethome(g.conf)) {
        std::printf("*** FATAL *** No quarnguard_path entry in config file\n");
        return 1;
    }
    log_setdir(g.conf.log_dir());
    g.host = hostname();
    set_signals();
    qn::sync_set_hooks({sync_msg, [](int) {}});

    log("** Checking for another quarnguard");
    if (another_guard()) {
        std::printf("quarnguard is already active!!\n");
        return 1;
    }
    log("** OK, no other quarnguard found");
    log("********** quarnguard v%s commencing on %s", qn::kVersion, log_date().c_str());
    detach();
    // An exit request from before this start is stale; one that comes from
    // now on is for this watchdog, even during its start-up.  It goes before
    // the pid file shows: a request made once that file is there must hold.
    unlink((g.conf.guard_path + "quarnguard.exit").c_str());
    // Needs to follow detach: the child has a different pid from the process that was started.
    write_pidfile();
    const std::string nostart = g.conf.guard_path + "nostart.dat";
    g.nostart = access(nostart.c_str(), F_OK) == 0;
    log(g.nostart ? "*** Found %s" : "*** Didn't find %s", nostart.c_str());
    // Removed once read, so it holds for this start alone.
    unlink(nostart.c_str());

    alerts().setup(g.conf.guard_path, alert_server(), g.host);
    g.started = [](bool watching) {
        // The port is set up before the parent is told, so its exit status of 0 comes after that.
        if (watching) qnsvr_init(G().conf.svr_port, G().conf.nolisten);
        tell_parent(watching);
    };
    for (const std::string& w : watch_files()) crunchfile(w);
    minion_watch();
    tell_parent(false);
    alerts().keep_all();
    qn::sync_drain(kSyncDrainMs);
    return g.status;
}

}  // namespace guard
