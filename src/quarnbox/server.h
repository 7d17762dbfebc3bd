// server.h - the quarnbox process: command line, start-up, signals, reload
// and the orderly stop.
//
// main() hands over to quarnbox_main, which starts the server in a fixed
// order (settings, detach, pid file, bulletins, log files, signals, channel
// table, listener, user index, pools) and enters tcp_wait, which never
// returns.  The process ends through the shutdown sequence that the loop
// runs (exit status 0), through a fatal signal, or through a start-up
// failure (a status other than 0).
//
// Signal handlers only set flags: the loop runs the reload (SIGHUP) and the
// stop (SIGTERM and the other fatal signals, after the handler logged the
// backtrace) at its next pass, never inside a handler.
#pragma once

#include <ctime>
#include <string>

namespace pop {

constexpr char kVersion[] = "3.1a";
constexpr char kPlatform[] = "BSDI";
constexpr std::size_t kIniPathMax = 127;
constexpr std::size_t kPortTextMax = 19;
constexpr int kPfSlots = 56;

constexpr int kExitClean = 0;
constexpr int kExitFailure = 1;

struct Options {
    bool foreground = false;
    bool version = false;
    std::string ini;        // "" = the identity file's settings file
    std::string port;       // "" = pop_port
    bool too_long = false;  // an argument did not fit its buffer
};

// The fixed-order options: -foreground, -version, -i file, -port n,
// -foreground.
Options parse_args(int argc, char** argv);
int quarnbox_main(int argc, char** argv);

// The listening port: the -port override, else pop_port (0 when neither is
// a number).
int lport();
const std::string& settings_path();
const char* build_date();

time_t start_time();
time_t get_shutdown_time();
void set_shutdown_time(time_t t);

// Ends the process with status (a second call does nothing).
void quarnbox_exit(const char* msg, const char* file, int line, int status);
void sig_init();
void init_limits();
void log_fork();
// The loop's share of the signals: a reload asked for by SIGHUP.
void signal_work();
// The shutdown sequence; ends the process.
[[noreturn]] void do_shutdown();

// Tests: what the hooks of the store library answer, installed at start-up.
void install_hooks();

}  // namespace pop
