// server.cpp - start-up, signals, reload and the orderly stop of quarnbox.
//
// Owns the process-wide values: the settings path and the port override,
// the start and shutdown times, and the flags the signal handlers set.
// Handlers do nothing but set a flag (the reload, a stop) or, for a fault
// the process cannot survive, write the backtrace and end it; everything
// else runs from the loop (signal_work).
//
// Detaching: the parent waits for the child to report that it is serving
// (or why it is not) through a pipe, and exits with that status, so a start
// that fails after the detach still fails with a status other than 0.
#include "quarnbox/server.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "conf/mailid.h"
#include "conf/qnconf.h"
#include "quarnbox/achan.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/log.h"
#include "quarnbox/manager.h"
#include "quarnbox/quit.h"
#include "quarnbox/regular.h"
#include "quarnbox/schan.h"
#include "quarnbox/stats.h"
#include "quarnbox/tcp.h"
#include "quarnbox/users.h"
#include "shared/clock.h"
#include "shared/lang.h"
#include "shared/lock.h"
#include "shared/profile.h"
#include "shared/syncpool.h"
#include "shared/text.h"
#include "store/auth.h"
#include "store/bull.h"
#include "store/popini.h"
#include "store/storelog.h"

namespace pop {

namespace {

struct ServerUnit {
    std::string ini;
    std::string port;
    time_t start = 0;
    time_t shutdown = 0;
    bool exiting = false;
    int ready_fd = -1;  // the detached child's report to its parent
};

ServerUnit& S() {
    static ServerUnit u;
    return u;
}

volatile sig_atomic_t g_hup = 0;
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_in_fault = 0;

void on_hup(int) { g_hup = 1; }
void on_stop(int sig) { g_stop = sig; }

// A fault the process cannot go on from: the log gets the backtrace (with
// calls safe in a handler), the dot-locks are given up and the process
// ends with a core dump where the system allows one.  The pid file stays,
// so a watchdog finds a dead server and starts a new one.
void on_fault(int sig) {
    if (g_in_fault) std::abort();
    g_in_fault = 1;
    char line[80];
    const int n = std::snprintf(line, sizeof line, "quarnbox: Signal %d exiting\n", sig);
    if (n > 0 && write(2, line, static_cast<std::size_t>(n)) < 0) {
    }
    void* frames[64];
    const int depth = backtrace(frames, 64);
    backtrace_symbols_fd(frames, depth, 2);
    signal(sig, SIG_DFL);
    raise(sig);
}

void report_ready(int status) {
    ServerUnit& u = S();
    if (u.ready_fd < 0) return;
    const char b = static_cast<char>(status);
    if (write(u.ready_fd, &b, 1) < 0) {
    }
    close(u.ready_fd);
    u.ready_fd = -1;
}

[[noreturn]] void fail_start(const char* why, int status = kExitFailure) {
    log_error("%s", why);
    flush_log();
    report_ready(status);
    quarnbox_exit(why, __FILE__, __LINE__, status);
    std::exit(status);
}

// Forks; the parent waits for the child's report and exits with it.  The
// child starts a session of its own with /dev/null on 0, 1 and 2.  0 in
// the child, -1 when nothing could be done.
int detach() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid > 0) {
        close(p[1]);
        char b = 1;
        ssize_t r;
        do {
            r = read(p[0], &b, 1);
        } while (r < 0 && errno == EINTR);
        _exit(r == 1 ? b : kExitFailure);
    }
    close(p[0]);
    S().ready_fd = p[1];
    if (setsid() < 0) return -1;
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return -1;
    for (int i = 0; i < 3; ++i) dup2(fd, i);
    if (fd > 2) close(fd);
    return 0;
}

const char* host_name() {
    static std::string h;
    if (h.empty()) h = tcp_hostname();
    return h.c_str();
}
void bin_opened() { pchan_nopen(1); }
int user_count() { return users_count(); }
void settings_changed(int, int) {
    tcp_init_poptimeout();
    achan_init();
    acache_init();
    schan_init();
}

int stdout_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int stdout_msg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = qn::vstrnprintf(599, fmt, ap);
    va_end(ap);
    log_error("%s", text.c_str());
    return 1;
}

// The POP3 server's 56 profiling slots; the named ones time the verbs.
void name_slots() {
    static std::string names[kPfSlots];
    static const char* ptrs[kPfSlots];
    for (int i = 0; i < kPfSlots; ++i) {
        names[i] = "pop slot " + std::to_string(i);
        ptrs[i] = names[i].c_str();
    }
    ptrs[3] = "USER";
    ptrs[4] = "PASS";
    ptrs[5] = "RETR";
    ptrs[6] = "QUIT";
    ptrs[27] = "STAT";
    ptrs[28] = "LIST";
    ptrs[29] = "APOP password";
    ptrs[32] = "DELE";
    qn::pf_names(ptrs, kPfSlots);
}

}  // namespace

const char* build_date() { return __DATE__; }

Options parse_args(int argc, char** argv) {
    Options o;
    int i = 1;
    auto is = [&](const char* w) { return i < argc && std::strcmp(argv[i], w) == 0; };
    if (is("-foreground")) {
        o.foreground = true;
        ++i;
    }
    if (is("-version")) {
        o.version = true;
        ++i;
    }
    if (is("-i") && i + 1 < argc) {
        o.ini = argv[i + 1];
        if (o.ini.size() > kIniPathMax) o.too_long = true;
        i += 2;
    }
    if (is("-port") && i + 1 < argc) {
        o.port = argv[i + 1];
        if (o.port.size() > kPortTextMax) o.too_long = true;
        i += 2;
    }
    if (is("-foreground")) o.foreground = true;
    return o;
}

int lport() {
    const std::string& s = S().port.empty() ? std::string(qn::qnc_get(qn::C_POP_PORT)) : S().port;
    return std::atoi(s.c_str());
}

const std::string& settings_path() { return S().ini; }
time_t start_time() { return S().start; }
time_t get_shutdown_time() { return S().shutdown; }
void set_shutdown_time(time_t t) { S().shutdown = t; }

void quarnbox_exit(const char*, const char*, int, int status) {
    ServerUnit& u = S();
    if (u.exiting) return;
    u.exiting = true;
    std::fflush(nullptr);
    std::exit(status);
}

void sig_init() {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_hup;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
    sa.sa_handler = on_fault;
    sigaction(SIGTRAP, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGFPE, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
}

void init_limits() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    if (rl.rlim_cur == RLIM_INFINITY) {
        log_error("Good, no FILE OPEN limit on this machine\n");
        return;
    }
    log_error("Current file open limit is %d\n", static_cast<int>(rl.rlim_cur));
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) log_error("Set rlimit failed\n");
    log_error("Current RLIMIT_NOFILE is now set to %d\n",
              rl.rlim_max == RLIM_INFINITY ? -1 : static_cast<int>(rl.rlim_max));
}

void log_fork() {
    std::printf("QUARNBOX %s forking...\n", kVersion);
    std::printf(" Log file:\t%s\n", log_filename(SEP_DEFAULT).c_str());
    std::printf(" Port:\t\t%s\n", qn::qnc_get(qn::C_POP_PORT));
    if (const char* b = qn::qnc_get(qn::M_BIND_IN); b && *b) std::printf(" Binding to:\t%s\n", b);
    std::fflush(stdout);
}

void signal_work() {
    if (g_hup) {
        g_hup = 0;
        log_error("quarnbox: Signal %d SIGHUP", SIGHUP);
        const int r = store::ini_readp(S().ini.c_str());
        if (r != 0 && r != store::kIniNoManagerPassword)
            log_error("Reload of %s failed (%d)", S().ini.c_str(), r);
        store::bull_init();
        tcp_init_poptimeout();
    }
    if (g_stop) {
        const int sig = g_stop;
        g_stop = 0;
        store::set_log_flush(1);
        log_error("quarnbox: Signal %d exiting", sig);
        log_error("producing backtrace for diagnostics:");
        void* frames[64];
        const int depth = backtrace(frames, 64);
        if (char** names = backtrace_symbols(frames, depth)) {
            for (int i = 0; i < depth; ++i) log_error("    %s", names[i]);
            std::free(names);
        }
        qn::dotlock_exit();
        achan_exit_all();
        schan_exit_all();
        flush_log();
        signal(SIGABRT, SIG_DFL);
        std::abort();
    }
}

void do_shutdown() {
    log_error("QUARNBOX closing down active chans = %d", tcp_active_chans());
    // Updates that QUIT began reach the disk before anything is let go.
    quit_drain(5000);
    qn::dotlock_exit();
    achan_exit_all();
    log_error("Closing down Slave Chans\n");
    schan_exit_all();
    log_error("Closing stats file\n");
    close_stats();
    log_error("Save userfile\n");
    save_userf();
    log_error("Remove PIDF\n");
    store::remove_pidf();
    log_error("Close Logfile....\n");
    close_log();
    quarnbox_exit("Manager requested shutdown", __FILE__, __LINE__, kExitClean);
    std::exit(kExitClean);
}

void install_hooks() {
    store::StoreHost h;
    h.hostname = host_name;
    h.bin_opened = bin_opened;
    h.user_count = user_count;
    h.settings_changed = settings_changed;
    store::install_store_host(h);
    qn::SyncHooks sync;
    sync.msg = stdout_msg;
    sync.opened = [](int) {};  // the POP3 server keeps no descriptor record
    qn::sync_set_hooks(sync);
}

int quarnbox_main(int argc, char** argv) {
    ServerUnit& u = S();
    u.ini = qn::mailid_config();
    signal(SIGFPE, SIG_IGN);
    signal(SIGVTALRM, SIG_IGN);
    signal(SIGPROF, SIG_IGN);
    qn::lang_init();
    install_hooks();

    const std::string legacy = qn::mailid_root("quarnbox.conf");
    struct stat st;
    if (stat(legacy.c_str(), &st) == 0) {
        bool bad = false;
        if (stat(u.ini.c_str(), &st) == 0) {
            std::printf("Error: Found both %s and %s\n", legacy.c_str(), u.ini.c_str());
            bad = true;
        } else if (std::rename(legacy.c_str(), u.ini.c_str()) != 0 && errno != ENOENT) {
            std::printf("Rename %s to %s failed\n", legacy.c_str(), u.ini.c_str());
            bad = true;
        }
        if (bad) {
            std::printf("       The settings from quarnbox.conf must be added to %s\n",
                        qn::mailid_get(qn::MID_CONFIG));
            std::printf("       then delete quarnbox.conf and restart quarnbox\n");
            return kExitFailure;
        }
    }

    const Options o = parse_args(argc, argv);
    if (o.version) {
        std::printf("QUARNBOX %s.  Build date %s.\n", kVersion, build_date());
        return kExitClean;
    }
    if (o.too_long) {
        std::printf("quarnbox: an argument is too long\n");
        return kExitFailure;
    }
    if (!o.ini.empty()) u.ini = o.ini;
    u.port = o.port;

    const int r = store::ini_readp(u.ini.c_str());
    if (r != 0) {
        std::printf("quarnbox: cannot load the settings from %s (%d)%s\n", u.ini.c_str(), r,
                    r == store::kIniNoManagerPassword
                        ? ": no manager password (set manager_password once, or quarnboxctl "
                          "password)"
                        : "");
        return kExitFailure;
    }

    if (o.foreground) {
        log_info("Running quarnbox in foreground");
    } else {
        log_fork();
        if (detach() != 0) log_error("quarnbox: detach failed");
    }

    const std::string slave_log = get_log_filename(-1);
    if (std::remove(slave_log.c_str()) == 0)
        log_info("Removed %s", slave_log.c_str());
    else if (errno != ENOENT)
        log_info("Failed to remove %s - %s", slave_log.c_str(), std::strerror(errno));
    std::remove(store::file_quarnguard("quarnbox.exit").c_str());
    store::write_pidf();
    store::bull_init();
    store::bull_find();
    if (!inilog()) log_error("ERROR - failed to initialise logfiles - inilog() returned FALSE");
    log_error("QUARNBOX %s Starting (%s%s, build date %s)", kVersion, kPlatform, "", build_date());
    u.start = qn::clock_now();
    u.shutdown = 0;

    sig_init();
    init_limits();

    log_debug("Loading TCP");
    tcp_startup();
    store::quarnbox_ini();
    single_disable(nullptr);
    regular_init();
    name_slots();
    qn::pf_init();
    if (!tcp_init(-1)) fail_start("tcp: the listener could not be opened");

    qn::myflock_set_fcntl(qn::qnc_true(qn::M_LOCK_FCNTL));
    log_error("Locking style is (%s)\n", qn::myflock_style());

    if (!users_init()) fail_start("failed to initialise users.idx file, so exiting QUARNBOX.");

    std::srand(static_cast<unsigned>(qn::clock_now()));
    online();

    if (!achan_first()) {
        log_error("Remove PIDF\n");
        store::remove_pidf();
        log_error("Close Logfile....\n");
        report_ready(kExitFailure);
        close_log();
        quarnbox_exit("Startup Failed", __FILE__, __LINE__, kExitFailure);
        return kExitFailure;
    }
    if (std::atoi(qn::qnc_get(qn::C_SLAVE_NUMBER)) > 0) schan_first();
    tcp_set_maxchans();
    // The store's directories come out 0700 and its files 0600 whatever
    // mode a creator asks for; files that others must read get their
    // mode explicitly (the drop file's is set by the drop check).
    log_error("setting umask to 077");
    umask(077);
    report_ready(kExitClean);
    tcp_wait();
}

}  // namespace pop
