// spawn.h - the POP3 server's piped children: starting, talking, stopping.
//
// The authentication processes (achan) and the mailbox slaves (schan) are
// long-lived children with a pipe on their standard input (requests) and
// one on their standard output (reply lines).  lib_spawn starts one from a
// command line split at blanks, tabs, CR and LF (no quoting, no search
// path), with the environment given; the child keeps nothing of the server
// but its two pipes (every other descriptor is closed before exec, standard
// error is /dev/null).  A program that cannot be executed is known at once:
// the child reports the failed exec through a close-on-exec status pipe, so
// lib_spawn gives 0 for it as for a pipe or fork failure, never a pid.
//
// Reading never blocks the loop: lib_sp_bread takes only what the pipe
// holds (FIONREAD) and assembles a line across passes; a reply is complete
// only once its line feed is there.  lib_sp_read is the one bounded wait
// (at most ten seconds), for the few callers that need an answer at once.
//
// Stopping never waits either: spawn_stop sends SIGTERM and hands the pid
// to the reaper, which spawn_reap (every pass) collects without blocking,
// with SIGKILL for one that outlives its grace time.
//
// spawn_watch puts a reply pipe into the loop's poll set (spawn_setfd), so
// an answer wakes the loop at once rather than at its next second.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace pop {

constexpr std::size_t kSpawnLineMax = 999;  // characters of a command line
constexpr int kSpawnArgsMax = 94;           // arguments of a command line
constexpr int kSpawnWaitSeconds = 10;       // the bounded reader's longest wait
constexpr int kSpawnExecWaitMs = 5000;      // longest wait for a child to reach exec
constexpr int kSpawnGraceSeconds = 10;      // from SIGTERM to SIGKILL

// The arguments of a command line (at most kSpawnArgsMax; "Too many tokens
// on line" is logged when text is left over).
std::vector<std::string> spawn_args(const std::string& cmdline);

// Starts a child: its pid, with pin (write end of its standard input) and
// pout (read end of its standard output, non-blocking); 0 when the pipes,
// the fork or the exec failed (err holds the system's text).  env is the
// whole environment of the child.
pid_t lib_spawn(const std::string& cmdline, const std::vector<std::string>& env, int& pin,
                int& pout, std::string& err);
// The pid of the last child started.
pid_t spawn_last_pid();
// The server's environment plus extra ("NAME=value").
std::vector<std::string> spawn_environ(const std::vector<std::string>& extra);

int spawn_write(int fd, const char* text, std::size_t len);
// Writes the text to a request pipe: the write's result.
int lib_sp_write(int fd, const std::string& text);
// Reads at most size of the bytes the pipe holds: 0 (or less) when none.
int spawn_read(int fd, char* buf, int size);
// Collects what the pipe holds onto buf (bounded by limit - 1 characters):
// 1 when buf now ends with a line feed, 0 when not, -1 on a read error or
// when the child has closed its end.
int lib_sp_bread(int fd, std::string& buf, int limit);
// Reads one line with the bounded wait: the number of bytes in buf, -1 on
// a read error.
int lib_sp_read(int fd, std::string& buf, int limit);
// The bytes of one pass as lib_sp_bread appends them (tests and fuzzing):
// the same bound and cut, the same answer.
int spawn_collect(std::string& buf, const char* data, std::size_t len, int limit);

// SIGTERM now, reaped later (SIGKILL after the grace); pid 0 does nothing.
void spawn_stop(pid_t pid);
// A child that ends on its own (after "exit"): reaped later, signalled
// only when it outlives the grace.
void spawn_forget(pid_t pid);
void spawn_reap();
int spawn_reaping();

void spawn_watch(int fd, bool on);
void spawn_setfd(std::vector<pollfd>& fds);

void spawn_reset_for_test();

}  // namespace pop
