// minion.h - the watched programs and the watch loop.
//
// One `mlist` record per watch file.  The watchdog checks each program when
// its interval has passed: the watch file is read again when it changed,
// the pid file is read, and a pid that is still the program (procs.h) means
// it runs.  A dead program is counted, its log copied, and restarted, up to
// its restart limit; an alert mail follows each restart and the give-up.
// A missing pid file means the program was stopped in order: it is not
// restarted, and watched again once a pid file reappears.
//
// Nothing in the loop waits.  A restart is a task of its record that the
// loop steps: the port check (a probe), the stop of a server that holds
// its port without answering (its exit file, then SIGTERM and SIGKILL to
// its verified pid, each after a wait), the start line run by the shell
// (its end is reaped without waiting), and the wait for the new pid file
// (polled, with a deadline that covers a slow start).  The administration
// port, the alert mails and the disk syncs sit in the same poll set.
//
//     guard::crunchfile("quarnmta.wat");   // at start-up, for each watch file
//     guard::minion_watch();               // until the exit request
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarnguard/probe.h"
#include "quarnguard/settings.h"
#include "quarnguard/watchfile.h"

namespace guard {

constexpr int kShellLimitMs = 60000;  // a start line that has not ended by then failed
constexpr int kPidWaitMs = 30000;     // for a started program's pid file
constexpr int kPollStepMs = 100;      // looking at a pid file or a process while waiting
constexpr int kDisabledRecheckMs = 10000;
constexpr int kExitCheckMs = 1000;     // looking for quarnguard.exit
constexpr int kClosingWaitMs = 30000;  // for the servers to stop after the exit requests
constexpr int kKillWaitMs = 5000;
constexpr int kWatchFilesMax = 1000;
constexpr std::size_t kWatchNameMax = 63;

enum class Task { Idle, Probing, Stopping, Spawning, WaitPid };
enum class Why { Startup, Restart, AdminStart };

// A running check of the start-up: the word the greeting holds, the port,
// the server's name.
struct CheckSpec {
    const char* expected;
    int port;
    std::string name;
};

struct mlist {
    int mespawn = -1;  // the process id as last read, -1 unknown
    int time = kDefaultTime;
    time_t last = 0;
    int rest = kDefaultRest;
    int cdie = 0;
    int ignore = 0;
    int disable = 0;
    std::string dfile;  // the exec line
    std::string lfile;  // the log file
    std::string sysad;  // the alert address
    std::string pidf;
    std::string watf;  // the watch file's name in the watchdog directory

    // The work under way.
    Task task = Task::Idle;
    Why why = Why::Startup;
    std::vector<CheckSpec> checks;  // start-up: the running checks still to make
    bool running = false;           // start-up: a check found it running
    int result = 0;                 // start-up: crunchfile's result
    Probe probe;
    pid_t shell = -1;
    pid_t stop_pid = -1;  // the hung server being stopped
    int stop_stage = 0;
    long long deadline = 0;
    long long next_poll = 0;
    long long next_check = 0;
    bool silent = false;  // the dead pid read 9999: no alert for its restart
    // Called when a start ends (the administration port's answer): the
    // record and whether the program was started.
    std::function<void(mlist&, bool)> on_started;
};

// The administration port as the loop sees it.
struct PortLink {
    std::function<void(std::vector<pollfd>&)> fill;
    std::function<void(const std::vector<pollfd>&)> serve;
    std::function<void()> expire;
    std::function<int(int)> wait_ms;  // the poll time-out it needs, at most the one given
    std::function<void()> close;
};

enum class Phase { Starting, Watching, Closing, Ended };

struct GuardState {
    GuardConf conf;
    std::vector<std::unique_ptr<mlist>> list;
    Phase phase = Phase::Starting;
    bool nostart = false;
    bool exit_asked = false;
    bool scrubbed = false;
    std::vector<pid_t> stopping;  // closing: the servers asked to stop
    long long closing_deadline = 0;
    long long next_exit_check = 0;
    int status = 0;
    std::string host;  // the local host name
    int sigpipe[2] = {-1, -1};
    int ready_fd = -1;  // to the parent waiting for the start-up
    PortLink port;
    // Called once the start-up has ended (true: watching).
    std::function<void(bool)> started;
};

GuardState& G();
// Forgets every record and the state; for tests.
void guard_reset_for_test();

// "st", "nd", "rd" or "th" for a count (11th, 12th, 13th).
const char* ordinal(int n);

// --- start-up ------------------------------------------------------------------------------

// Reads one watch file of the watchdog directory and begins its start-up
// task (running checks, then a start or an adoption); false when the
// program is not watched (no exec line, unreadable or unsafe file).
bool crunchfile(const std::string& watf);
// Makes a record.
mlist& minion_add(int time, int rest, const std::string& exec, const std::string& lfile,
                  const std::string& sysad, const std::string& pidf, int pid,
                  const std::string& watf, int disable, bool passive);

// --- the loop ------------------------------------------------------------------------------

// Runs until the exit request was handled (phase Ended).
void minion_watch();
// One pass: poll at most max_wait_ms, then everything that is due.
void minion_pass(int max_wait_ms);
// The check of one program.
void minion_check(mlist& m);
// Begins a start of the program; with port_check the port of its kind is
// probed first (a hung server on it is stopped).
void minion_spawn(mlist& m, Why why, bool port_check);
// Whether the number is a process of the program the pid file names.
bool minion_isalive(int pid, const std::string& pidf);
void minion_reload(mlist& m);
void minion_copylog(const std::string& lfile, int n);
void minion_alert(const mlist& m, bool final);
// 1 when quarnguard.exit asks the watchdog to stop (it is removed, with the
// pid file).
int exit_check();
// Writes the exit request of a pid file's program, with its log line.
void write_exit_request(const std::string& pidf);

// By service name (a pid file's base name): the record (last match), or
// nullptr, logging each record that does not match.
mlist* minion_find(const std::string& service);
// The pid of the program: mespawn, -1 when its pid file is missing (the
// pid file is removed first with remove), -100 when no program matches.
int minion_findpid(const std::string& service, bool remove);
// Starts the program by service name (the first match): false when none.
bool minion_spawnpid(const std::string& service, std::function<void(mlist&, bool)> done);

// The orderly stop: exit requests for every program with a known process,
// every pid file removed.
void minion_scrub();

// The port a pid file's program is probed on before a restart (0: none).
int check_port(const std::string& pidf);

}  // namespace guard
