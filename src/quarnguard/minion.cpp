// minion.cpp - the watched programs, their start-up, the watch loop and the
// restart policy (see minion.h).
#include "quarnguard/minion.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quarnguard/alert.h"
#include "quarnguard/guardlog.h"
#include "quarnguard/procs.h"
#include "shared/clock.h"
#include "shared/syncpool.h"
#include "shared/text.h"

namespace guard {

// Keeps a list of watched programs running, with a small state machine in each record, so that the
// loop does not wait on any one program. minion_pass polls, handles signals and ended children,
// then lets timed_work move tasks and phases on: Starting, Watching, Closing, Ended. A start goes
// from a port probe (Probing), through Stopping if a hung server holds the port, to Spawning and
// WaitPid, and ends in spawn_done, which picks the outcome by the record's Why. The records and
// the phase are shared through G().
void spawn_done(mlist& m, bool started);

namespace {

long long now_ms() { return qn::clock_ms(); }

// A time of 0 or less counts as 1 second, so a record cannot come due again on the spot.
long long interval_ms(const mlist& m) { return static_cast<long long>(std::max(m.time, 1)) * 1000; }

// The running checks a start line chooses, in the order they are made.
std::vector<CheckSpec> checks_for(const std::string& exec) {
    const GuardConf& c = G().conf;
    // One start line may match several programs and then gets a check for each; the match is on
    // lower-cased text anywhere in the line, so "/opt/QN_run" chooses the QUARNMTA check.
    const std::string e = qn::lower(exec);
    std::vector<CheckSpec> v;
    if (e.find("quarnmta") != std::string::npos || e.find("qn_") != std::string::npos)
        v.push_back({"QUARNMTA", c.smtp_port, "quarnmta"});
    if (e.find("quarncast") != std::string::npos || e.find("qc_") != std::string::npos)
        v.push_back({"hash", c.cast_port, "quarncast"});
    if (e.find("quarnbox") != std::string::npos) v.push_back({"QUARNBOX", c.pop_port, "quarnbox"});
    if (e.find("quarnfolio") != std::string::npos) v.push_back({"* OK", kImapPort, "quarnfolio"});
    return v;
}

// --- starting a program's shell --------------------------------------------------------

void close_from(int first) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
    for (int fd = first; fd < 1024; ++fd) close(fd);
}

// Runs the start line through the shell, its standard input at its end.
// Between fork and exec the child (of a process with the disk-sync
// threads) makes only calls that are safe there.
pid_t run_shell(const std::string& line) {
    // Built before the fork, because allocating memory in the child could hang on a lock another
    // thread held.
    char sh[] = "sh", dash_c[] = "-c";
    char* const argv[] = {sh, dash_c, const_cast<char*>(line.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: the signals as a new program expects them, its own group.
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives exec, and so does an ignored signal such as SIGPIPE here; the
    // handlers must go too, as until exec they would write into the pipe shared with the watchdog.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != 0) {
        dup2(null, 0);
        close(null);
    }
    close_from(3);
    execv("/bin/sh", argv);
    _exit(127);
}

void finish_task(mlist& m) {
    m.task = Task::Idle;
    m.shell = -1;
    m.stop_pid = -1;
}

void start_shell(mlist& m) {
    // An old pid file would be read by pid_wait_step as the new program's.
    unlink(m.pidf.c_str());
    std::fflush(stdout);
    const pid_t pid = run_shell(m.dfile);
    if (pid < 0) {
        std::printf("%s: %s\n", m.dfile.c_str(), std::strerror(errno));
        // A failed fork ends the start here and now, so a callback can run before minion_spawn
        // returns.
        spawn_done(m, false);
        return;
    }
    m.task = Task::Spawning;
    m.shell = pid;
    m.deadline = now_ms() + kShellLimitMs;
}

// --- the ends of the tasks ---------------------------------------------------------------

void give_up(mlist& m) {
    unlink(m.pidf.c_str());
    m.mespawn = -1;
    m.cdie = 0;
    m.ignore = 1;
}

void startup_done(mlist& m, int pid) {
    m.result = pid;
    // Values below 2 and kSilentPid name no process to stop, so mespawn becomes -1; result keeps
    // the raw value for the count in startup_ended.
    m.mespawn = pid >= 2 && pid != kSilentPid ? pid : -1;
    log("** I believe %s's pid to be %d", m.dfile.c_str(), pid);
    finish_task(m);
}

// The start-up of a program found running, disabled or not to be started.
void adopt(mlist& m) {
    const PidValue v = minion_getpid(m.pidf);
    if (v.state == PidState::Missing || v.state == PidState::Dead) {
        // No live process, but a result of 1 keeps the record in the count of watched programs,
        // and ignore silences the report of a missing pid file.
        m.ignore = 1;
        startup_done(m, 1);
        m.mespawn = -1;
        return;
    }
    startup_done(m, v.value);
}

}  // namespace

// A start has ended: started, and the pid file as it reads now.
void spawn_done(mlist& m, bool started) {
    const PidValue v = started ? minion_getpid(m.pidf) : PidValue{};
    const bool have_pid = started && v.state == PidState::Running;
    const Why why = m.why;
    // The callback is taken out before it is run, so it cannot run twice and is free to start the
    // record again.
    auto cb = std::move(m.on_started);
    m.on_started = nullptr;
    finish_task(m);
    switch (why) {
        case Why::Startup:
            startup_done(m, started ? v.value : -1);
            break;
        case Why::Restart:
            if (!have_pid) {
                log("*** Error *** could not resurrect %s", m.dfile.c_str());
                minion_alert(m, true);
                give_up(m);
            } else {
                m.mespawn = v.value;
                // silent was set by minion_check from the pid state; such a restart sends no alert
                // unless it fails.
                if (!m.silent) minion_alert(m, false);
            }
            break;
        case Why::AdminStart:
            m.mespawn = have_pid ? v.value : -1;
            break;
    }
    if (cb) cb(m, why == Why::Startup ? started : have_pid);
}

namespace {

void pid_wait_step(mlist& m) {
    if (now_ms() < m.next_poll) return;
    m.next_poll = now_ms() + kPollStepMs;
    const PidValue v = minion_getpid(m.pidf);
    // The deadline also counts as started: spawn_done reads the pid file again and decides by what
    // it finds then.
    if (v.state == PidState::Running || now_ms() >= m.deadline) spawn_done(m, true);
}

void shell_ended(mlist& m, int status) {
    // Status 0 says the start line has finished, not that the program runs; that is left to the
    // pid file, looked at once here and then at steps of kPollStepMs.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        log("** Created process %s:%d", m.dfile.c_str(), -2);
        m.task = Task::WaitPid;
        m.shell = -1;
        m.deadline = now_ms() + kPidWaitMs;
        m.next_poll = 0;
        pid_wait_step(m);
        return;
    }
    if (WIFEXITED(status))
        std::printf("%s: ended with status %d\n", m.dfile.c_str(), WEXITSTATUS(status));
    else
        std::printf("%s: ended by signal %d\n", m.dfile.c_str(), WTERMSIG(status));
    spawn_done(m, false);
}

// A hung server: the verified process holding the port, or the one the pid
// file or the record last named.
pid_t hung_server(const mlist& m, int port, int last_pid) {
    const std::string program = program_of(m.pidf);
    const PidValue v = minion_getpid(m.pidf);
    // The candidates are tried from pid file to last known pid to port owner, with the program
    // name each time, since a number may have passed to another process.
    if (v.state == PidState::Running && process_is(v.value, program)) return v.value;
    if (last_pid >= 2 && process_is(last_pid, program)) return last_pid;
    return port_owner(port, program);
}

void stop_step(mlist& m) {
    // A number now used by another program counts as gone, so that it gets no signal.
    const bool gone = !process_is(m.stop_pid, program_of(m.pidf));
    if (gone) {
        // The stop request must go before the new start, or it would be there for the new process
        // to find.
        unlink(exit_path(m.pidf).c_str());
        start_shell(m);
        return;
    }
    if (now_ms() < m.deadline) return;
    // After the exit file SIGTERM, after that SIGKILL, each with its wait.
    struct Stage {
        int sig;
        const char* name;
        long long wait_ms;
    };
    const Stage stages[] = {{SIGTERM, "SIGTERM", static_cast<long long>(G().conf.stop_wait) * 1000},
                            {SIGKILL, "SIGKILL", kKillWaitMs}};
    // stop_stage counts the signals sent. With stop_wait at 10, the exit file is written at 0 s,
    // SIGTERM follows at 10 s and SIGKILL at 20 s; if the process outlasts kKillWaitMs as well,
    // the start fails.
    if (m.stop_stage >= 2) {
        log("*** Didn't restart %s: could not stop process %d", m.dfile.c_str(), m.stop_pid);
        spawn_done(m, false);
        return;
    }
    const Stage& st = stages[m.stop_stage++];
    log("** %s did not stop: %s to %d", m.dfile.c_str(), st.name, m.stop_pid);
    kill(m.stop_pid, st.sig);
    m.deadline = now_ms() + st.wait_ms;
}

void begin_stop(mlist& m, pid_t pid) {
    log("** Stopping %s (process %d), which holds its port without answering", m.dfile.c_str(),
        pid);
    write_exit_request(m.pidf);
    m.task = Task::Stopping;
    m.stop_pid = pid;
    m.stop_stage = 0;
    m.deadline = now_ms() + static_cast<long long>(G().conf.stop_wait) * 1000;
}

void probe_done(mlist& m);

// The port check before a start is answered.
void port_checked(mlist& m) {
    const std::string r = m.probe.result();
    const int port = m.probe.port();
    // Nothing listens, so the start can go ahead; any other answer leads to a stop first or to a
    // failed start.
    if (r.rfind("ERR", 0) == 0 && r.find("(no socket)") != std::string::npos) {
        start_shell(m);
        return;
    }
    if (r == "timeout" || r.rfind("ERR", 0) == 0) {
        // stop_pid is borrowed here: minion_check put the pid it knew into it before asking for
        // the restart.
        const pid_t pid = hung_server(m, port, m.stop_pid);
        if (pid > 0) {
            begin_stop(m, pid);
            return;
        }
        log("*** Didn't restart %s: Something is still listening on port %d", m.dfile.c_str(),
            port);
    } else {
        log("*** Didn't restart %s: Got unexpected response on port %d:%s", m.dfile.c_str(), port,
            r.c_str());
    }
    spawn_done(m, false);
}

// The start-up's running checks, one after the other; then a start or an
// adoption.
void next_startup_check(mlist& m) {
    if (!m.checks.empty()) {
        const CheckSpec& c = m.checks.front();
        checkfor_begin(c.expected, c.port, c.name);
        m.task = Task::Probing;
        m.probe.start(c.port, "", G().conf.probe_wait * 1000);
        // A probe can finish inside start and is then handled at once, not on a later tick. The
        // calls nest no deeper than the number of checks, as probe_done removes one each time.
        if (m.probe.done()) probe_done(m);
        return;
    }
    log("** Done checking");
    if (!m.running && !m.disable && !G().nostart) {
        log("** manually starting up %s", m.dfile.c_str());
        start_shell(m);
        return;
    }
    if (m.disable && !m.running) log("*** not starting %s as DISABLED", m.dfile.c_str());
    adopt(m);
}

void probe_done(mlist& m) {
    if (m.why == Why::Startup) {
        // A copy, because erase destroys the element.
        const CheckSpec c = m.checks.front();
        m.checks.erase(m.checks.begin());
        m.running = checkfor(m.probe.result(), c.expected, c.port, c.name, m.pidf) == 1;
        next_startup_check(m);
    } else {
        port_checked(m);
    }
}

// The timed work of a record's task.
void task_tick(mlist& m) {
    switch (m.task) {
        case Task::Probing:
            m.probe.tick();
            if (m.probe.done()) probe_done(m);
            break;
        case Task::Stopping:
            if (now_ms() >= m.next_poll) {
                m.next_poll = now_ms() + kPollStepMs;
                stop_step(m);
            }
            break;
        case Task::Spawning:
            if (now_ms() >= m.deadline && m.shell > 0) {
                std::printf("%s: did not end within %d seconds\n", m.dfile.c_str(),
                            kShellLimitMs / 1000);
                kill(m.shell, SIGKILL);
                // Moved on so that the kill is not repeated in each pass; the record stays in
                // Spawning until reap_children collects the shell and shell_ended fails the start.
                m.deadline = now_ms() + kShellLimitMs;  // reaped when it ends
            }
            break;
        case Task::WaitPid:
            pid_wait_step(m);
            break;
        case Task::Idle:
            break;
    }
}

long long task_wake(const mlist& m) {
    switch (m.task) {
        case Task::Probing:
            // 0 lies in the past, so minion_pass polls without waiting and task_tick handles the
            // finished probe.
            return m.probe.done() ? 0 : m.probe.deadline_ms();
        case Task::Stopping:
        case Task::WaitPid:
            return std::min(m.next_poll, m.deadline);
        case Task::Spawning:
            return m.deadline;
        case Task::Idle:
            return m.next_check;
    }
    return qn::kWakeNever;
}

void reap_children() {
    int status = 0;
    pid_t pid;
    // Several ended children can raise a single SIGCHLD, so the loop runs until none is left. A
    // child that matches no record is collected and forgotten.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto& r : G().list)
            if (r->task == Task::Spawning && r->shell == pid) shell_ended(*r, status);
    }
}

void handle_signal(int sig) {
    switch (sig) {
        case SIGCHLD:
            reap_children();
            break;
        case SIGHUP:
            log("Got HUP signal");
            break;
        case SIGTERM:
        case SIGQUIT:
            log("Got exit signal %d", sig);
            // _exit does not flush stdio. The watched programs and their pid files are left as
            // they are.
            std::fflush(stdout);
            _exit(0);
        default:
            break;
    }
}

void drain_signals() {
    if (G().sigpipe[0] < 0) return;
    unsigned char buf[64];
    ssize_t n;
    // Ends when the empty non-blocking pipe gives an error. Each byte is one signal number, in
    // order of arrival.
    while ((n = read(G().sigpipe[0], buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; ++i) handle_signal(buf[i]);
}

bool all_idle() {
    for (const auto& r : G().list)
        if (r->task != Task::Idle) return false;
    return true;
}

// The end of the start-up: how many programs are watched.
void startup_ended() {
    GuardState& g = G();
    int watched = 0;
    // Results of 4312, 1 and -1 give 2 watched: a running program, one with no live process but
    // kept in view, and a failed start, which is left out.
    for (const auto& r : g.list)
        if (r->result > 0 || r->result < -9) ++watched;
    if (watched == 0) {
        log("*** FATAL *** Nothing to do");
        unlink((g.conf.guard_path + "quarnguard.pid").c_str());
        g.status = 1;
        g.phase = Phase::Ended;
        if (g.started) g.started(false);
        return;
    }
    log("** Found %d processes to watch", watched);
    for (auto& r : g.list) r->next_check = now_ms();
    g.phase = Phase::Watching;
    if (g.started) g.started(true);
}

void closing_step() {
    GuardState& g = G();
    if (!g.scrubbed) {
        // Probes and stops are dropped; starts under way are let finish, so
        // that no server comes up after the exit requests.
        for (auto& r : g.list)
            if (r->task == Task::Probing || r->task == Task::Stopping) {
                r->on_started = nullptr;
                finish_task(*r);
            }
        // Tried again on the next pass; minion_scrub needs the final pid of each program to ask it
        // to stop.
        if (!all_idle()) return;
        log("*** Warning *** quarnguard closing down");
        minion_scrub();
        g.scrubbed = true;
        g.closing_deadline = now_ms() + kClosingWaitMs;
    }
    g.stopping.erase(std::remove_if(g.stopping.begin(), g.stopping.end(),
                                    [](pid_t p) { return process_gone(p); }),
                     g.stopping.end());
    // The port is kept open until the stopping processes are gone or kClosingWaitMs has passed.
    if (g.stopping.empty() || now_ms() >= g.closing_deadline) {
        for (pid_t p : g.stopping) log("*** Warning *** process %d has not stopped", p);
        if (g.port.close) g.port.close();
        log("Finished");
        g.phase = Phase::Ended;
    }
}

void timed_work() {
    GuardState& g = G();
    for (auto& r : g.list) task_tick(*r);
    alerts().tick();
    if (now_ms() >= g.next_exit_check) {
        g.next_exit_check = now_ms() + kExitCheckMs;
        // exit_check deletes the file it finds, so the request must be remembered in exit_asked
        // until the phase can change.
        if (!g.exit_asked && g.phase != Phase::Ended && exit_check()) g.exit_asked = true;
    }
    switch (g.phase) {
        case Phase::Starting:
            if (all_idle()) {
                if (g.exit_asked) {
                    if (g.started) g.started(false);
                    g.phase = Phase::Closing;
                } else {
                    startup_ended();
                }
            }
            break;
        case Phase::Watching:
            if (g.exit_asked) {
                g.phase = Phase::Closing;
                break;
            }
            for (auto& r : g.list)
                if (r->task == Task::Idle && now_ms() >= r->next_check) minion_check(*r);
            break;
        case Phase::Closing:
            closing_step();
            break;
        case Phase::Ended:
            break;
    }
}

}  // namespace

GuardState& G() {
    static GuardState g;
    return g;
}

void guard_reset_for_test() {
    GuardState& g = G();
    // The handlers stay installed and go on writing to this pipe, so it outlives the reset.
    const int p0 = g.sigpipe[0], p1 = g.sigpipe[1];
    g = GuardState();
    g.sigpipe[0] = p0;
    g.sigpipe[1] = p1;
}

const char* ordinal(int n) {
    // 11 to 13 are tested first: 112 gives h = 12 and "th", where its last digit alone would give
    // "nd"; 21 gives "st".
    const int h = n % 100;
    if (h >= 11 && h <= 13) return "th";
    switch (n % 10) {
        case 1:
            return "st";
        case 2:
            return "nd";
        case 3:
            return "rd";
        default:
            return "th";
    }
}

mlist& minion_add(int time, int rest, const std::string& exec, const std::string& lfile,
                  const std::string& sysad, const std::string& pidf, int pid,
                  const std::string& watf, int disable, bool passive) {
    auto m = std::make_unique<mlist>();
    m->time = time;
    m->rest = std::min(rest, kRestMax);
    m->dfile = exec;
    m->lfile = lfile;
    m->sysad = sysad;
    m->pidf = pidf;
    m->watf = watf;
    m->disable = disable;
    m->mespawn = pid >= -8 && pid <= 0 ? -1 : pid;
    if (passive) {
        m->mespawn = -1;
        m->ignore = 1;
    }
    // The list holds pointers, so the reference returned stays valid when it grows, until
    // minion_scrub clears it.
    G().list.push_back(std::move(m));
    return *G().list.back();
}

// Adds a record for one watch file and takes its first start-up step. Only a file that cannot be
// read or has no start line is refused; a missing contact, log file or pid file brings a warning.
// The start goes on in later passes, so true does not mean the program runs.
bool crunchfile(const std::string& watf) {
    GuardState& g = G();
    const std::string path = g.conf.guard_path + watf;
    std::printf("\nProcessing file %s\n", path.c_str());
    WatchData w;
    std::string err;
    const WatchRead r = read_watch(path, w, false, err);
    if (r == WatchRead::CannotOpen) {
        log("*** Error *** Cannot open %s:%s", path.c_str(), err.c_str());
        return false;
    }
    if (r == WatchRead::Unsafe) {
        log("*** Error *** Not reading %s: %s", path.c_str(), err.c_str());
        return false;
    }
    if (!w.has_exec) {
        log("*** Error *** no executable specified in %s", path.c_str());
        return false;
    }
    if (w.disable)
        log("*** Warning *** re-start disabled: QuarnGuard will not (re-)start %s", w.exec.c_str());
    if (!w.has_sysadmin || w.sysadmin.empty())
        log("*** Warning *** no-one to contact if %s dies", w.exec.c_str());
    if (!w.has_logfile || w.logfile.empty())
        log("*** Warning *** no logfile specified for %s", w.exec.c_str());
    if (!w.has_pidf) {
        w.pidf = guess_pidfile(w.exec);
        log("*** Warning *** guessing pidfile to be:%s.pid",
            w.pidf.substr(0, w.pidf.size() - 4).c_str());
    }
    log("** Added %s to watch-list (%s)", w.exec.c_str(), w.pidf.c_str());
    log("** Checking for services that are already running...");
    mlist& m = minion_add(w.time, w.rest, w.exec, w.logfile, w.sysadmin, w.pidf, -1, watf,
                          w.disable, false);
    m.why = Why::Startup;
    m.task = Task::Probing;  // until its first step says otherwise
    if (!g.nostart) m.checks = checks_for(w.exec);
    next_startup_check(m);
    return true;
}

void minion_spawn(mlist& m, Why why, bool port_check) {
    m.why = why;
    const int port = port_check ? check_port(m.pidf) : 0;
    if (port > 0) {
        m.task = Task::Probing;
        m.probe.start(port, "", G().conf.probe_wait * 1000);
        if (m.probe.done()) probe_done(m);
        return;
    }
    start_shell(m);
}

int check_port(const std::string& pidf) {
    const std::string p = program_of(pidf);
    if (p == "quarnmta") return G().conf.smtp_port;
    if (p == "quarnbox") return G().conf.pop_port;
    if (p == "quarncast") return G().conf.cast_port;
    return 0;
}

bool minion_isalive(int pid, const std::string& pidf) {
    return pid >= 2 && pid != kSilentPid && process_is(pid, program_of(pidf));
}

// One visit: read the settings and the pid file, then rest, pause or restart. The restart is just
// begun here; spawn_done finishes it and sends the alert.
void minion_check(mlist& m) {
    minion_reload(m);
    if (m.disable) {
        m.next_check = now_ms() + kDisabledRecheckMs;
        return;
    }
    m.last = lib_gmtime();
    // Set before any return below, so a record that is healthy or given up is still visited again.
    m.next_check = now_ms() + interval_ms(m);
    const PidValue v = minion_getpid(m.pidf);
    flog("** got %d from %s", v.value, m.pidf.c_str());
    // No pid file is taken as a deliberate stop: no restart, the death count starts afresh, and
    // ignore keeps the message from being repeated.
    if (v.state == PidState::Missing) {
        if (!m.ignore)
            log("** pidfile %s missing: giving up watching %s for now", m.pidf.c_str(),
                m.dfile.c_str());
        m.mespawn = -1;
        m.cdie = 0;
        m.ignore = 1;
        return;
    }
    const bool was_ignored = m.ignore != 0;
    m.ignore = 0;
    if (v.state == PidState::Running && minion_isalive(v.value, m.pidf)) {
        m.mespawn = v.value;
        if (was_ignored) log("** %s is back from the dead", m.dfile.c_str());
        return;
    }
    // The process the record knew, in case it still holds the port.
    const int known = v.state == PidState::Running ? v.value : m.mespawn;
    m.mespawn = v.state == PidState::Running ? v.value : -1;
    // A manual restart is not a death and leaves cdie alone.
    if (v.state == PidState::ManualRestart) {
        log("** Found what appears to be a manual restart for %s", m.dfile.c_str());
    } else {
        ++m.cdie;
        log("** Process %s died for the %d%s time", m.dfile.c_str(), m.cdie, ordinal(m.cdie));
        minion_copylog(m.lfile, m.cdie);
        // With rest at 3, the first two deaths lead to restarts and the third to give_up. A
        // healthy check does not reset cdie, so deaths add up however far apart they are.
        if (m.cdie >= m.rest) {
            minion_alert(m, true);
            log("** Process %s has died too many times (%d)", m.dfile.c_str(), m.cdie);
            give_up(m);
            return;
        }
    }
    m.silent = v.state == PidState::Silent;
    m.stop_pid = known;
    minion_spawn(m, Why::Restart, true);
}

void minion_reload(mlist& m) {
    const std::string path = G().conf.guard_path + m.watf;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    // With time at 60, a file changed within the last 70 seconds is read. The extra 10 cover a
    // check that comes late; the same change may be read twice, which gives the same values.
    if (st.st_mtime < lib_gmtime() - (m.time + 10)) return;
    log("** Reloading %s", path.c_str());
    std::string err;
    if (!trusted_dir(G().conf.guard_path, err)) {
        log("*** Error *** Not reading %s: %s", path.c_str(), err.c_str());
        return;
    }
    WatchData w;
    // Starts from the record's values, so a setting read_watch does not set keeps its value. The
    // start line and the pid file are not taken over from a changed file.
    w.time = m.time;
    w.rest = m.rest;
    w.sysadmin = m.sysad;
    w.logfile = m.lfile;
    w.disable = m.disable != 0;
    const WatchRead r = read_watch(path, w, true, err);
    if (r != WatchRead::Ok) {
        log("*** Error *** Not reading %s: %s", path.c_str(), err.c_str());
        return;
    }
    m.time = w.time;
    m.rest = std::min(w.rest, kRestMax);
    m.sysad = w.sysadmin;
    m.lfile = w.logfile;
    const int disable = w.disable ? 1 : 0;
    if (disable != m.disable)
        log(disable ? "*** Disable status changed: re-start DISABLED"
                    : "*** Disable status changed: re-start ENABLED");
    m.disable = disable;
}

void minion_copylog(const std::string& lfile, int n) {
    if (lfile.empty()) return;
    const int in = open(lfile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return;
    log("** copying logfile %s", lfile.c_str());
    const std::string to = copy_name(G().conf.guard_path, n, lfile);
    const std::string tmp = to + ".tmp";
    const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        log("** Couldn't open %s: %s", to.c_str(), std::strerror(errno));
        close(in);
        return;
    }
    char buf[65536];
    ssize_t got;
    bool ok = true;
    // A short write counts as failure; the temporary file is then removed and no partial copy gets
    // the final name.
    while (ok && (got = read(in, buf, sizeof buf)) > 0)
        ok = write(out, buf, static_cast<std::size_t>(got)) == got;
    close(in);
    if (close(out) != 0) ok = false;
    if (ok && rename(tmp.c_str(), to.c_str()) == 0) {
        log("** Copied %s to %s", lfile.c_str(), to.c_str());
    } else {
        log("** Couldn't open %s: %s", to.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
    }
}

void minion_alert(const mlist& m, bool final) {
    if (m.sysad.empty()) return;
    if (!alert_address_ok(m.sysad)) {
        log("*** Warning *** no alert: the address of %s is not usable", m.dfile.c_str());
        return;
    }
    Alert a;
    a.to = m.sysad;
    a.date = rcvd_date(G().conf.timezone);
    a.cmdline = m.dfile;
    a.final = final;
    alerts().add(std::move(a));
}

int exit_check() {
    const std::string dir = G().conf.guard_path;
    const std::string f = dir + "quarnguard.exit";
    if (access(f.c_str(), F_OK) != 0) return 0;
    unlink(f.c_str());
    unlink((dir + "quarnguard.pid").c_str());
    log("** quarnguard.exit found... exiting nicely. Thankyou.");
    return 1;
}

void write_exit_request(const std::string& pidf) {
    const std::string f = exit_path(pidf);
    if (write_exit_file(f))
        log("** Writing %s", f.c_str());
    else
        log("** Eeep. can't write %s", f.c_str());
}

// Walks the whole list even after a match, so the last of several matching records is returned;
// nullptr means none.
mlist* minion_find(const std::string& service) {
    mlist* found = nullptr;
    for (auto& r : G().list) {
        if (service_name(r->pidf) == service)
            found = r.get();
        else
            log("** watfile for %s doesn't match %s", r->pidf.c_str(), service.c_str());
    }
    return found;
}

int minion_findpid(const std::string& service, bool remove) {
    mlist* m = minion_find(service);
    // -100 means an unknown service, apart from -1 for one that is not running.
    if (!m) return -100;
    int pid = m->mespawn;
    if (remove) {
        // With the file gone, the next minion_check takes the program as stopped on purpose and
        // does not restart it.
        unlink(m->pidf.c_str());
    } else if (access(m->pidf.c_str(), F_OK) != 0) {
        log("** %s missing, assumed dead", m->pidf.c_str());
        pid = -1;
    }
    flog("** Found pid %d for %s", pid, service.c_str());
    return pid;
}

bool minion_spawnpid(const std::string& service, std::function<void(mlist&, bool)> done) {
    for (auto& r : G().list) {
        if (service_name(r->pidf) != service || r->task != Task::Idle) continue;
        r->cdie = 0;
        r->ignore = 0;
        // Stored before the start, which may fail and call it before minion_spawn returns. If no
        // idle record matches, done is not called.
        r->on_started = std::move(done);
        minion_spawn(*r, Why::AdminStart, true);
        return true;
    }
    return false;
}

void minion_scrub() {
    GuardState& g = G();
    for (auto& r : g.list) {
        if (r->mespawn >= 0) {
            write_exit_request(r->pidf);
            if (minion_isalive(r->mespawn, r->pidf)) g.stopping.push_back(r->mespawn);
        }
        unlink(r->pidf.c_str());
    }
    g.list.clear();
}

void minion_pass(int max_wait_ms) {
    GuardState& g = G();
    std::vector<pollfd> fds;
    if (g.sigpipe[0] >= 0) fds.push_back({g.sigpipe[0], POLLIN, 0});
    const std::size_t first_probe = fds.size();
    for (auto& r : g.list)
        if (r->task == Task::Probing && r->probe.fd() >= 0)
            fds.push_back({r->probe.fd(), r->probe.events(), 0});
    const std::size_t after_probes = fds.size();
    alerts().fill_poll(fds);
    if (g.port.fill) g.port.fill(fds);
    qn::sync_setfd(fds);

    long long wake = now_ms() + max_wait_ms;
    for (const auto& r : g.list) wake = std::min(wake, task_wake(*r));
    wake = std::min(wake, alerts().next_ms());
    wake = std::min(wake, g.next_exit_check);
    if (g.phase == Phase::Closing) wake = std::min(wake, now_ms() + kPollStepMs);
    long long wait = wake - now_ms();
    // An overdue task gives a negative wait, which poll would take as no time limit. With
    // max_wait_ms at 1000, a check due in 250 ms gives 250.
    if (wait < 0) wait = 0;
    if (wait > max_wait_ms) wait = max_wait_ms;
    int timeout = static_cast<int>(wait);
    if (g.port.wait_ms) timeout = g.port.wait_ms(timeout);

    const int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) log("*** Error *** poll: %s", std::strerror(errno));
    drain_signals();
    qn::sync_collect();
    if (n > 0) {
        for (std::size_t i = first_probe; i < after_probes; ++i) {
            if (!fds[i].revents) continue;
            // Looked up by descriptor again, as work done earlier in this pass may have moved a
            // record to another task.
            for (auto& r : g.list)
                if (r->task == Task::Probing && r->probe.fd() == fds[i].fd) {
                    r->probe.ready(fds[i].revents);
                    if (r->probe.done()) probe_done(*r);
                    break;
                }
        }
        alerts().serve(fds);
        if (g.port.serve) g.port.serve(fds);
    }
    if (g.port.expire) g.port.expire();
    // Also run without a signal, so a SIGCHLD byte lost to a full pipe only delays the collection.
    reap_children();
    timed_work();
}

void minion_watch() {
    while (G().phase != Phase::Ended) minion_pass(1000);
}

}  // namespace guard
