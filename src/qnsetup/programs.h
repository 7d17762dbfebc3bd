// programs.h - the programs qnsetup installs and the commands it runs, in
// two tables, and how it stops and starts the servers.
//
// kPrograms says which file of the distribution goes into which directory
// and when; kCommands says how a server is stopped or started.  A command's
// form is a line of words; "{pop}", "{smtp}", "{list}", "{guard}" and
// "{conf}" stand for the POP, SMTP, list and watchdog directories and the
// settings file, each taken as part of its word (never split into more
// words), and the command is run with that argument vector, never through
// a shell.  The init script writes the same forms.
//
// A signal goes only to a process that is still the program its pid file
// names: a pid file outlives a crash and its number is soon another
// process's, so process_is looks at the process's program as well, the
// way the watchdog does (quarnguard/procs.h).
//
//     run_command(Command::StopPop, s);   // quarnboxctl -i <conf> shutdown 10
//     if (process_is(pid, "quarnguard")) kill(pid, SIGTERM);
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "qnsetup/setup.h"

namespace qnsetup {

enum class Place { Pop, Smtp, List, Guard };
enum class When { Always, Smtp, List, Guard, Imap };

struct ProgramRow {
    const char* name;  // the file in the distribution
    Place place;
    When when;
    bool exe_too;     // also into exe_path
    bool if_present;  // only when the distribution holds it
};
extern const ProgramRow kPrograms[];
extern const std::size_t kProgramCount;

enum class Command {
    StopPop,
    StopSmtp,
    StartGuard,
    StartPop,
    StartSmtp,
    StartList,
    StartImap,
    FixInetd
};
struct CommandRow {
    Command id;
    const char* form;
};
extern const CommandRow kCommands[];
extern const std::size_t kCommandCount;

// The directory of a place in this setup.
const std::string& place_dir(const Setup& s, Place p);
bool program_wanted(const Setup& s, When w);
// Copies every wanted program into its directories; the number copied.
int install_programs(Setup& s);

// The argument vector of a command in this setup.
std::vector<std::string> command_words(Command c, const Setup& s);
// The command as one shell line (each word quoted where needed).
std::string command_line(Command c, const Setup& s);
// Runs it (ask.h send_cmd); its exit status.
int run_command(Command c, const Setup& s);

// The process exists, has not ended, and runs the program of that name as
// the watchdog tells it (the file it was started from, or its argv[0]); a
// binary renamed to "<name>_old" since, as the system's submission command
// is when the stub replaces it, still counts.
bool process_is(pid_t pid, std::string_view program);
// The number in the first line of a pid file (at most 99 characters); 0
// when there is no file or no number.
pid_t read_pid(const std::string& path);
// Waits until the process is no longer that program, at most ms
// milliseconds; true when it is gone.
bool wait_gone(pid_t pid, std::string_view program, int ms);

// Stopping and starting.
void shutdown_quarncast(const Setup& s);
void shutdown_quarnguard(const Setup& s);
void start_quarnguard(const Setup& s);
// Waits (bounded) until the servers whose pid files are in the watchdog
// directory have ended.
void wait_servers_stopped(const Setup& s);

// The system's submission daemon: its pid file, its init script, and the
// stub that replaces its command.
std::string submit_pid_file(const Setup& s);
std::string submit_init_script(const Setup& s);
// Stops the daemon when its pid file names it (asked first); msg_kill is
// the question.
void stop_submit_daemon(const Setup& s, const std::string& question);
// Installs the stub at s.stub_path (asked first unless it is there from an
// earlier run); upgrade changes the wording.
void install_stub(Setup& s, bool upgrade);

}  // namespace qnsetup
