// server.h - the list server's process: command line, start-up, the main
// loop, signals, the pid and exit files and the stop.
//
// quarncast is one single-threaded daemon without children (the suite's sync
// workers aside).  Every pass of its main loop scans each list's intake,
// sends the copies kept for a retry, sends digests and removal reports when
// the date changes, reloads lists.dat and the settings when they change, and
// then serves the administration port for ten to twenty seconds, looking for
// the exit request file quarncast.exit (in quarnguard_path) after every
// second.  Its pid file quarncast.pid tells the watchdog that it runs.
//
//     quarncast [-ini file] [-nodetach] [-nolisten]
//               [-digest list | -testlist file | -testrequest file |
//                -testbounce file | -dup] [-h]
//
// Signal handlers only set flags; the loop writes "Got HUP signal" or "Got
// exit signal %d" and stops after TERM, TRAP, QUIT or an FPE sent by
// another process.  BUS, SEGV and a real FPE write their line from the
// handler and abort.
#pragma once

#include <string>
#include <vector>

namespace cast {

constexpr int kLoopWaits = 10;  // one-second waits of the port per pass

struct Options {
    std::string ini;
    bool nodetach = false;
    bool nolisten = false;
    bool help = false;
    // The first of -digest, -testlist, -testrequest, -testbounce and -dup,
    // with its argument; what = "" when none was given.
    std::string what;
    std::string arg;
};
// Parses the command line: 0, or 2 with err saying what is wrong.
int parse_options(const std::vector<std::string>& args, Options& o, std::string& err);
const char* usage_text();

void set_shutdown();
// A stop was asked for: the flag, the exit request file or a signal.
bool shutdown_requested();
// Looks for the exit request file; sets the flag when it is there.
bool check_exit_file();
// Ends the process at once in the middle of a send, once what was not sent
// is kept: removes the pid file and exits with status 0.
[[noreturn]] void stop_now();

// While one lives (the intake of a pass, the test options), a stop asked
// for in the middle of a send does not end the process: the send keeps
// what it did not serve in a copy for a retry and returns, the message in
// hand is finished and its progress recorded, and the loop stops after it.
class StopDefer {
  public:
    StopDefer();
    ~StopDefer();
    StopDefer(const StopDefer&) = delete;
    StopDefer& operator=(const StopDefer&) = delete;
};
bool stop_deferred();

// The short name of the list being scanned followed by "-request", for the
// X-listMember header of the copies.
const std::string& cur_list_name();
void set_cur_list_name(std::string name);

// One intake pass over every list, then the command robot's intake.
void check_newmail();
// One pass of the main loop without its wait.
void loop_work();
// The wait between passes: up to kLoopWaits one-second waits of the port,
// ending early at a stop or when work marked a wake-up (shared/clock.h).
void loop_wait(bool listening);

bool write_pidf();
bool remove_pidf();

// The handlers; their flags are looked at by the loop (signal_work).
void sig_init();
void signal_work();

int quarncast_main(int argc, char** argv);

void server_reset_for_test();

}  // namespace cast
