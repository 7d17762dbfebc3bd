// robot.h - delivery programs (robots) and the starter of piped children.
//
// Addresses that name a program ("|command" in aliases and forward files)
// are delivered by starting the program with two pipes, the envelope in its
// environment (MAILFROM, RCPTTO, ADDRESS, MSGSIZE, FROMIP, HOME, USER) and
// the message on its standard input.  Local delivery prepares the message
// file (robot_preparefile, numbered 0), starts the program (robot_spawn),
// renames the file to the program's pid (robot_file) and hands it over
// (robot_add); from then on every loop pass (robot_tryemall) feeds it a
// piece at a time without waiting, drains what it writes, gives up on one
// that stops reading (robot_try), stops one that runs on too long
// (robot_wait) and reaps the finished, telling a watching owner how it
// ended.  robot_spawn answers 0 when the program could not be started (bad
// command, pipes, fork; before the loop runs also a change of root or
// identity or an exec that fails), never a pid; once the loop runs, those
// last steps are learnt from the loop instead (common/child.h) and a robot
// that failed them ends with ROBOT_NOSTART.
//
// robot_spawn also starts the authentication processes and the long-running
// virus scanner, in its plain mode (no envelope, no change of identity).
// The process functions below (robot_isalive, robot_kill, robot_isready,
// robot_readln, robot_closehandlesx) serve those owners too; none of them
// waits: killing is SIGTERM, then SIGKILL from a later pass.
#pragma once

#include <poll.h>

#include <string>
#include <string_view>
#include <vector>

namespace mta {

constexpr int ROBOT_CMD_MAX = 255;    // characters of a command line
constexpr int ROBOT_WORDS = 10;       // words taken from it
constexpr int ROBOT_ARGS = 6;         // arguments after the program
constexpr int ROBOT_LINE_MAX = 4094;  // characters of a message line per piece

// Starts a piped child; the child's pid, or 0 when nothing was started.  The
// caller gets the write end of the child's standard input in robwrite and the
// read end of its standard output in robread (both non-blocking, -1 when
// nothing was started).  isrobot 1: robot mode, with the envelope in the
// environment and the identity uid/gid; otherwise plain mode.  A non-empty
// rootpath changes the root directory first.  The last five texts are the
// values of MAILFROM, RCPTTO, ADDRESS, MSGSIZE and FROMIP.
int robot_spawn(const char* cmdorg, int* robwrite, int* robread, int isrobot, const char* rootpath,
                int uid, int gid, const char* from, const char* rcpt, const char* addr,
                const char* msgsz, const char* ip);

// Splits a command line into words as robot_spawn does (at single blanks;
// quotes protect blanks; inside double quotes a backslash keeps the next
// character from closing them, and both stay; a word in double quotes loses
// them; at most ROBOT_WORDS words).  0 when a quote is not closed, with the
// rest of the line from that quote in rest.
int robot_split(std::string_view cmd, std::vector<std::string>& words, std::string& rest);
// The same with the command line already split into words (the program
// first; at most ROBOT_ARGS arguments after it are passed); shown is the
// command as the log lines name it.  No length limit applies here: the
// words are passed as they are.
int robot_spawn_argv(const std::vector<std::string>& words, const char* shown, int* robwrite,
                     int* robread, int isrobot, const char* rootpath, int uid, int gid,
                     const char* from, const char* rcpt, const char* addr, const char* msgsz,
                     const char* ip);

// Copies channel c's message file into the robot file numbered 0, adding
// "X-Rcpt-To" and showing the domain dom in place of the primary domain in
// the header when dom is given.  Its size in bytes, 0 on failure.  src, when
// given, is read in place of the channel's message file (a delivery that
// holds the message open names it by its descriptor).
long robot_preparefile(int c, const char* dom, const char* rcpt, const char* src = nullptr);
// The robot file for number r ("%sq_%d.rbt" in work_path).
std::string robot_file(int r);
// What became of a watched robot, told once when it leaves the list: its
// exit code (0 to 255), or one of these.
constexpr int ROBOT_KILLED = -1;   // ended by a signal, or stopped for running too long
constexpr int ROBOT_UNFED = -2;    // it never took the whole message (given up, file lost)
constexpr int ROBOT_LOST = -3;     // its end could not be learnt
constexpr int ROBOT_NOSTART = -4;  // it never ran: its start failed after robot_spawn returned
using RobotDone = void (*)(int id, int pid, int result);

// Takes a started robot over for feeding and reaping (fed from offset 0).
// With done, the robot is watched: done(id, pid, result) follows from a
// later robot step, once the program has ended and been reaped.
void robot_add(int robread, int robwrite, int pid, RobotDone done = nullptr, int id = 0);

// The robot step of every loop pass: feed, drain, give up, stop, reap.
void robot_tryemall();
// The robots' pipes that the loop waits for: input that waits for room,
// output to drain.
void robot_setfd(std::vector<pollfd>& fds);
// Start-up: forgets the list and removes message files of an earlier run.
void robot_init();
// Orderly stop: every robot is stopped (SIGTERM, SIGKILL after the grace
// time) and forgotten.
void robot_genocide();
// The crash dump: SIGKILL to every robot at once; async-signal-safe.
void robot_genocide_now();
// Robots in the list.
int robot_count();

// --- process functions of the piped children --------------------------------
// 1 while the child has not exited; an exited child is reaped.  Never waits.
int robot_isalive(int pid);
// Stops a child that has not exited: SIGTERM now, SIGKILL after the grace
// time from a later pass, reaped by the robot step.
void robot_kill(int pid);
// Bytes waiting on the descriptor (0 when the count cannot be read).
int robot_isready(int fd);
// One line from the descriptor without waiting: the line (its LF or CR
// kept, at most len - 1 bytes) is copied into buf and its length returned;
// 0 while no whole line is there (the part read so far is kept); -1 at the
// end of the file.
int robot_readln(int fd, char* buf, int len);
// Closes two descriptors of a child (-1 is skipped).
void robot_closehandlesx(int robwrite, int robread);

}  // namespace mta
