// server.cpp - the list server's process (see server.h).
//
// Owns the stop flag and the signal flags, the remembered day, the current
// list name of the X-listMember header and the pipe through which a
// detached process tells the parent that its start-up is over.
#include "quarncast/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quarncast/bounce.h"
#include "quarncast/digest.h"
#include "quarncast/intake.h"
#include "quarncast/lists.h"
#include "quarncast/log.h"
#include "quarncast/qnsvr.h"
#include "quarncast/retry.h"
#include "quarncast/settings.h"
#include "quarncast/smtp.h"
#include "quarncast/tpl.h"
#include "shared/clock.h"
#include "shared/lang.h"
#include "shared/listdrop.h"
#include "shared/lock.h"
#include "shared/syncpool.h"
#include "shared/version.h"

namespace cast {

namespace {

// Runs the list server as one process: it reads the options and settings, performs a single action
// or detaches, and then alternates loop_work and loop_wait until a stop is requested. Signal
// handlers for ordinary stops and HUP just set flags, which signal_work later logs and turns into
// the shutdown state. A stop can also come from the exit file. ServerState holds what these steps
// share. The start-up order matters: settings and lists are read before detaching, the port is
// opened before the pid file is written, and the waiting parent is told last.
constexpr std::size_t kDupLineMax = 80;

// The flags are sig_atomic_t because a handler may write them between two instructions of the main
// code.
volatile sig_atomic_t g_hup = 0;
// The number of the latest exit signal, 0 while none has come.
volatile sig_atomic_t g_exit_signal = 0;

struct ServerState {
    bool shutdown = false;
    // Keeps signal_work from logging the same exit signal on every call, since g_exit_signal stays
    // set.
    bool exit_logged = false;
    int day = -1;  // day of the year last seen, -1 before the first pass
    std::string cur_list_name;
    int ready_fd = -1;  // the detached parent waits on it
    // A count and not a flag, because the scopes may be nested.
    int defer = 0;      // StopDefer scopes alive
};

ServerState& V() {
    static ServerState s;
    return s;
}

const char kUsage[] =
    "usage: quarncast [-ini file] [-nodetach] [-nolisten] [action]\n"
    "  -ini file          settings file (default: the identity file's, /etc/quarn.conf)\n"
    "  -nodetach          stay in the foreground\n"
    "  -nolisten          open no administration port\n"
    "actions (the first one given runs, then the program ends):\n"
    "  -digest list       send the list's digest now\n"
    "  -testlist file     run the message file as a post to the list juggle\n"
    "  -testrequest file  ... as a message to juggle-request\n"
    "  -testbounce file   ... as a message to juggle-bounce\n"
    "  -dup               count senders read from standard input (stop, hour)\n"
    "  -h                 this text\n";

// --- signals ------------------------------------------------------------------

void on_hup(int) { g_hup = 1; }

void on_exit_signal(int sig) { g_exit_signal = sig; }

// Runs inside a signal handler, where printf and its kin may not be used, so the number is turned
// into digits by hand.
[[noreturn]] void die_of(int sig) {
    char text[64] = "Got exit signal ";
    char num[16];
    int n = 0;
    int v = sig;
    // The digits come out last first: 10 is stored as '0', '1' and then copied backwards behind
    // the text. The text's 16 characters and at most 15 digits fit well into the 64 bytes.
    do {
        num[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0 && n < 15);
    std::size_t len = std::strlen(text);
    while (n > 0) text[len++] = num[--n];
    text[len] = 0;
    log_line_from_signal(text);
    // With the default action restored, abort ends the process at once. Returning from the handler
    // would run the faulting instruction again.
    signal(SIGABRT, SIG_DFL);
    abort();
}

void on_fault(int sig) { die_of(sig); }

void on_fpe(int sig, siginfo_t* info, void*) {
    // Sent by another process: a stop like TERM.  Raised by an instruction:
    // a fault.
    if (info && info->si_code <= 0) {
        g_exit_signal = sig;
        return;
    }
    die_of(sig);
}

// No SA_RESTART is set, so a blocking call is interrupted with EINTR and the code around it can
// notice the flag.
void install(int sig, void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// --- start-up helpers -----------------------------------------------------------

int print_to_stdout(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vprintf(fmt, ap);
    va_end(ap);
    return n;
}

void sync_opened(int) {}

// Forks; the parent waits until the child says how its start-up ended and
// exits with that status.  The child leaves the terminal (setsid, /dev/null
// on 0, 1 and 2).  0 in the child, or -1 when it cannot detach (said on
// standard error).
int lib_detach() {
    int p[2];
    // O_CLOEXEC keeps both ends out of programs the server may execute later.
    if (pipe2(p, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "quarncast: cannot detach: pipe: %s\n", std::strerror(errno));
        return -1;
    }
    // Text still buffered at the fork would be in both processes and could be printed twice.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "quarncast: cannot detach: fork: %s\n", std::strerror(errno));
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid > 0) {
        // The parent must give up its own write end, or read would never report the end of the
        // pipe if the child died.
        close(p[1]);
        unsigned char status = 1;
        ssize_t n;
        do {
            n = read(p[0], &status, 1);
        } while (n < 0 && errno == EINTR);
        // A child that ends without writing its byte gives n == 0 and so status 1. _exit leaves
        // buffers and exit handlers alone.
        _exit(n == 1 ? status : 1);
    }
    close(p[0]);
    if (setsid() < 0) {
        std::fprintf(stderr, "quarncast: cannot detach: setsid: %s\n", std::strerror(errno));
        const unsigned char status = 1;
        if (write(p[1], &status, 1) < 0) {
        }
        _exit(1);
    }
    const int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
        // dup2 closes the old descriptors itself; the extra one is closed below unless it already
        // is 0, 1 or 2.
        for (int i = 0; i < 3; ++i) dup2(fd, i);
        if (fd > 2) close(fd);
    }
    // From here on the parent waits for report_start, so each way out of the start-up has to call
    // it or end the process.
    V().ready_fd = p[1];
    return 0;
}

// Tells a waiting parent how the start-up ended.
void report_start(int status) {
    // Nothing to tell when the process was not detached or has already reported, so calling it
    // again does no harm.
    if (V().ready_fd < 0) return;
    const unsigned char s = static_cast<unsigned char>(status);
    if (write(V().ready_fd, &s, 1) < 0) {
    }
    close(V().ready_fd);
    V().ready_fd = -1;
}

// For a start that fails after detaching: the parent exits with the same status as the child.
int fail_start(int status) {
    report_start(status);
    return status;
}

// -dup: one sender per line from standard input.
int run_dup() {
    std::string line;
    int c;
    for (;;) {
        line.clear();
        bool any = false;
        while ((c = std::getchar()) != EOF) {
            any = true;
            if (c == '\n') break;
            // The rest of an overlong line is read and dropped, so a sender of 100 characters is
            // counted by its first 80.
            if (line.size() < kDupLineMax) line.push_back(static_cast<char>(c));
        }
        // Tells the end of the input from an empty line. A last line without a newline is still
        // counted.
        if (!any) return 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "stop") return 0;
        if (line == "hour") {
            hourly_subtract();
            continue;
        }
        emsg("number of emails =%d", dup_count(line));
        table_del();
    }
}

// The list name is fixed: without a list juggle in lists.dat the test ends with status 1.
int run_test_file(ScanMode mode, const std::string& file) {
    StopDefer defer;
    LIST* l = list_find_name("juggle");
    if (!l) {
        emsg("List juggle does not exist");
        return 1;
    }
    if (ini_true(qn::I_QUARNCAST_SEPARATE_LOGS)) log_setlist(l_str(l, L_LIST));
    set_cur_list_name(l_nameonly(l) + "-request");
    process_file(l, file, mode);
    return 0;
}

int run_action(const Options& o) {
    if (o.what == "-dup") return run_dup();
    if (o.what == "-digest") {
        // parse_options lets -digest through without a name, so the check is made here, with the
        // status of a usage error.
        if (o.arg.empty()) {
            emsg("You must specifiy a list for which to send a digest");
            return 2;
        }
        set_cur_list_name("");
        StopDefer defer;
        if (LIST* l = list_find_name(o.arg)) {
            if (ini_true(qn::I_QUARNCAST_SEPARATE_LOGS)) log_setlist(l_str(l, L_LIST));
            digest_send(l);
        }
        return 0;
    }
    if (o.what == "-testlist") return run_test_file(M_LIST, o.arg);
    if (o.what == "-testrequest") return run_test_file(M_REQUEST, o.arg);
    // What is left can be just -testbounce, since parse_options stores no other action.
    return run_test_file(M_BOUNCE, o.arg);
}

// Local time, counted from 0. Callers compare for a difference, so the step from 364 or 365 back
// to 0 at new year counts as a new day.
int day_of_year() {
    const time_t now = qn::clock_now();
    struct tm tm;
    localtime_r(&now, &tm);
    return tm.tm_yday;
}

void select_list_log(const LIST* l) {
    if (ini_true(qn::I_QUARNCAST_SEPARATE_LOGS)) log_setlist(l_str(l, L_LIST));
}

}  // namespace

// --- command line -------------------------------------------------------------------

const char* usage_text() { return kUsage; }

// The first action wins, but later ones still take their argument and are still checked: "-dup
// -testlist m.txt" runs -dup, while "-dup -testlist" is an error. Returns 0, or 2 with err filled
// in.
int parse_options(const std::vector<std::string>& args, Options& o, std::string& err) {
    o = Options{};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The option's argument: the next word, unless it is an option itself.
        auto next = [&]() -> std::string {
            // A word beginning with '-' is left for the loop, so "-digest -nodetach" gives an
            // empty list name and still sets nodetach.
            if (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-')
                return args[++i];
            return "";
        };
        if (a == "-ini") {
            o.ini = next();
            if (o.ini.empty()) {
                err = "-ini needs a file name";
                return 2;
            }
        } else if (a == "-nodetach") {
            o.nodetach = true;
        } else if (a == "-nolisten") {
            o.nolisten = true;
        } else if (a == "-h" || a == "-help" || a == "--help") {
            o.help = true;
        } else if (a == "-digest") {
            const std::string v = next();
            if (o.what.empty()) {
                o.what = a;
                o.arg = v;
            }
        } else if (a == "-testlist" || a == "-testrequest" || a == "-testbounce") {
            const std::string v = next();
            if (v.empty()) {
                err = a + " needs a message file";
                return 2;
            }
            if (o.what.empty()) {
                o.what = a;
                o.arg = v;
            }
        } else if (a == "-dup") {
            if (o.what.empty()) o.what = a;
        } else {
            err = "unknown option " + a;
            return 2;
        }
    }
    return 0;
}

// --- flags, files and names -------------------------------------------------------

void set_shutdown() { V().shutdown = true; }

// Looks at the signal flag as well, so a stop is seen before signal_work has handled it.
bool shutdown_requested() { return V().shutdown || g_exit_signal != 0; }

// Logged once, as the flag is set right after. The file itself is left in place here;
// quarncast_main removes it at its end and at the next start.
bool check_exit_file() {
    if (!file_exists(file_quarnguard("quarncast.exit"))) return false;
    if (!V().shutdown) imsg("Found quarncast.exit, shutting down");
    set_shutdown();
    return true;
}

// Ends the process from deep inside a send, without unwinding the stack and without the other
// closing steps of quarncast_main. Whatever must survive has to be saved before the call.
void stop_now() {
    imsg("Shutdown requested while sending to list, attempting to obey\n");
    remove_pidf();
    qn::sync_shutdown();
    std::exit(0);
}

// stop_deferred stays true until the outermost scope has ended: with two alive, the end of the
// inner one leaves 1.
StopDefer::StopDefer() { ++V().defer; }

StopDefer::~StopDefer() { --V().defer; }

bool stop_deferred() { return V().defer > 0; }

const std::string& cur_list_name() { return V().cur_list_name; }

void set_cur_list_name(std::string name) { V().cur_list_name = std::move(name); }

// Has to run after lib_detach, because the child's process id is the one to record.
bool write_pidf() {
    const std::string path = file_quarnguard("quarncast.pid");
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        emsg("write_pidf: Cant open pid file %.200s", path.c_str());
        return false;
    }
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
    return true;
}

bool remove_pidf() {
    const std::string path = file_quarnguard("quarncast.pid");
    // A file that is already gone counts as removed.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        emsg("remove_pidf: Cant remove pid file %.200s", path.c_str());
        return false;
    }
    return true;
}

// --- signals ----------------------------------------------------------------------

void sig_init() {
    install(SIGHUP, on_hup);
    install(SIGTERM, on_exit_signal);
    install(SIGTRAP, on_exit_signal);
    install(SIGQUIT, on_exit_signal);
    struct sigaction sa {};
    // SIGFPE needs the three-argument form, as on_fpe reads from siginfo whether a process sent
    // it.
    sa.sa_sigaction = on_fpe;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGFPE, &sa, nullptr);
    install(SIGBUS, on_fault);
    install(SIGSEGV, on_fault);
    // Writing to a connection the peer has closed then fails with EPIPE and does not kill the
    // process.
    install(SIGPIPE, SIG_IGN);
}

void signal_work() {
    if (g_hup) {
        // Cleared before logging, so a HUP that arrives meanwhile is kept for the next call.
        // Several before one call are logged once.
        g_hup = 0;
        emsg("Got HUP signal");
    }
    if (g_exit_signal && !V().exit_logged) {
        V().exit_logged = true;
        emsg("Got exit signal %d", static_cast<int>(g_exit_signal));
        set_shutdown();
    }
}

// --- the loop ---------------------------------------------------------------------

void check_newmail() {
    StopDefer defer;
    // Taken before the scan: if midnight passes during a long scan, the digests go out on the next
    // pass.
    const int day = day_of_year();
    for (LIST* l = list_top(); l && !shutdown_requested(); l = l->next.get()) {
        list_lang_change(l);
        select_list_log(l);
        // The whole list is skipped, its requests and bounces included; its mail is looked at
        // again on a later pass.
        if (throttle_hit_limit(l)) {
            imsg(
                "hit limit of '%d' for received messages by list '%s' - waiting until hour has "
                "elapsed",
                static_cast<int>(l_num(l, L_THROTTLE_HOURLY)), l_str(l, L_LIST).c_str());
            continue;
        }
        const std::string name = l_nameonly(l);
        set_cur_list_name(name + "-request");
        list_scan(l, name, M_LIST);
        list_scan(l, name + "-request", M_REQUEST);
        if (!l_true(l, L_LEAVE_BOUNCES)) list_scan(l, name + "-bounce", M_BOUNCE);
    }
    // The first pass merely remembers the day, so a restart sends no digests. If day 41 was
    // remembered and it is now 42, each list gets its digest and its removals.
    if (V().day >= 0 && day != V().day) {
        for (LIST* l = list_top(); l; l = l->next.get()) {
            list_lang_change(l);
            select_list_log(l);
            digest_send(l);
            remove_send(l);
        }
    }
    // Set after the loop above, which does not stop halfway on a shutdown request, so no list
    // misses its daily work.
    V().day = day;
    if (!shutdown_requested()) list_scan(nullptr, qn::list_robot(), M_MAISER);
}

void loop_work() {
    signal_work();
    check_newmail();
    // Signals that came during the mail scan are handled here, so that retries do not begin once a
    // stop is asked for.
    signal_work();
    if (!shutdown_requested()) retry_pass();
    dmsg("Check config ");
    check_config();
    dmsg("Check lists ");
    check_lists();
}

// Waits in rounds of one to two seconds, serving the port, and looks for signals, the exit file
// and an earlier wake time between rounds. Without the port there is a single round.
void loop_wait(bool listening) {
    dmsg("Sleep 10 seconds");
    long long due = qn::wake_take();
    const int waits = listening ? std::min(kLoopWaits, loop_waits()) : 1;
    for (int i = 0; i < waits && !shutdown_requested(); ++i) {
        // Tested before sleeping, so a wake time that has already passed costs no wait at all.
        if (qn::clock_ms() >= due) break;
        qnsvr_sleep(1);
        signal_work();
        check_exit_file();
        // Serving the port may have asked for a new wake time; the earlier of the two counts.
        const long long more = qn::wake_take();
        if (more < due) due = more;
    }
    dmsg("Wake up");
    hourly_subtract();
    ini_checks();
}

// --- main ---------------------------------------------------------------------------

int quarncast_main(int argc, char** argv) {
    qn::LangOptions lang;
    lang.line_max = qn::kLangListLineMax;
    lang.tab_escapes = true;
    // Language messages go to standard output, since the settings that name the log have not been
    // read yet.
    lang.msg = print_to_stdout;
    qn::lang_init(lang);
    sig_init();

    std::vector<std::string> args(argv + 1, argv + argc);
    Options o;
    std::string err;
    if (parse_options(args, o, err) != 0) {
        std::fprintf(stderr, "quarncast: %s\n%s", err.c_str(), kUsage);
        return 2;
    }
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    set_conf_name(o.ini);
    const std::string conf = quarn_conf();
    if (!ini_read(conf)) {
        std::printf("FATAL, config file could not be read %s\n", conf.c_str());
        return 1;
    }
    std::printf("QUARNCAST V%.200s %.200s starting, logging to %.200s, build date %.200s\n",
                qn::kVersion, qn::system_name(), log_name(0).c_str(), qn::build_date());
    std::fflush(stdout);
    log_rotate();
    ini_checks();
    imsg("QUARNCAST V%.200s %.200s started, build date %.200s", qn::kVersion, qn::system_name(),
         qn::build_date());
    // Checked before lists.dat is read, because the server's own files are located through this
    // setting.
    if (ini_get(qn::I_QUARNCAST_PATH).empty()) {
        emsg("quarncast_path must be defined in %s", conf.c_str());
        std::printf("quarncast_path must be defined in %s\n", conf.c_str());
        return 1;
    }
    qn::SyncHooks hooks;
    hooks.msg = emsg_cb;
    hooks.opened = sync_opened;
    qn::sync_set_hooks(hooks);
    cache_init();
    if (!read_lists(file_list("lists.dat"))) {
        emsg("lists.dat file could not be read");
        std::printf("lists.dat file could not be read\n");
        return 1;
    }
    // An action runs in the foreground, without the port, the pid file or the loop, and its result
    // becomes the exit status.
    if (!o.what.empty()) {
        const int rc = run_action(o);
        // Waits for the sync work the action has handed to the workers, which would otherwise be
        // cut off by the exit.
        qn::sync_drain(-1);
        return rc;
    }
    qn::myflock_set_fcntl(ini_true(qn::M_LOCK_FCNTL) ? 1 : 0);
    imsg("Locking style is (%s)\n", qn::myflock_style());

    // Comes after the settings and lists are read, so that errors in them still appear on the
    // terminal.
    if (!o.nodetach && lib_detach() != 0) return 1;
    // Also the check that no other server is running, since two cannot hold the port. With
    // -nolisten that check is not made.
    if (!o.nolisten && !qnsvr_init(admin_port())) {
        emsg(
            "Unable to listen on port 7111 so shutting down as their may already be a quarncast "
            "running\n");
        return fail_start(1);
    }
    const std::string exitfile = file_quarnguard("quarncast.exit");
    dmsg("Removing (%.200s) ", exitfile.c_str());
    // A request left from an earlier run would stop this one at once. It is removed after the port
    // is open, so a second server that fails to listen leaves the running one's exit request and
    // pid file alone.
    std::remove(exitfile.c_str());
    write_pidf();
    tcp_set_bind(ini_get(qn::I_QUARNCAST_BIND));
    retry_load();
    // The waiting parent exits with 0 now, when the port, pid file and retry table are in place.
    report_start(0);

    while (!shutdown_requested()) {
        loop_work();
        // Leaves before the wait, so a stop noticed during the work is obeyed without further
        // delay.
        if (shutdown_requested()) break;
        loop_wait(!o.nolisten);
    }
    // Logs an exit signal that came after the last call, before the closing line is written.
    signal_work();
    imsg("Shutdown requested, shutting down normally");
    // What the lists counted since their last save is kept.
    list_free();
    qn::dotlock_exit();
    // The request has been obeyed, so it must not stand for the next server.
    std::remove(exitfile.c_str());
    remove_pidf();
    qnsvr_close();
    qn::sync_shutdown();
    return 0;
}

// Returns the stop, signal and day state to that of a fresh process, so that one test's shutdown
// does not end the next test's loop.
void server_reset_for_test() {
    ServerState& s = V();
    s.shutdown = false;
    s.exit_logged = false;
    s.day = -1;
    s.cur_list_name.clear();
    s.defer = 0;
    g_hup = 0;
    g_exit_signal = 0;
}

}  // namespace cast
