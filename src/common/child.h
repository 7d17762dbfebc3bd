// child.h - the SMTP server's child processes: starting, reading, stopping.
//
// Every program the server runs with pipes (delivery programs, the
// authentication processes, the long-running virus scanner) starts here.
// child_start forks and executes an argument vector, never a shell line.
// The child writes the step that failed (pipes, change of root, identity,
// exec) into a close-on-exec error pipe, so a program that cannot be
// started is never taken for a running one.  Outside a loop (start-up,
// tools, tests) child_start waits for that word and reports a failed start
// at once; once the loop runs (child_check_later) it never waits: it
// returns with the pid as soon as the child is forked, the error pipe is
// read from the loop's passes (child_step, with the pipe in the poll set),
// and a start that failed shows as the child's end, with the wait status
// kChildStartFailed.  The child keeps only its own pipes: every other
// descriptor above standard error is closed before exec, whatever its
// close-on-exec mark says.  After a change of root it moves into the new
// root first.
//
// Nothing here waits for a child.  child_alive reaps without blocking;
// child_stop sends SIGTERM and, once the grace time is over, SIGKILL from a
// later pass, which child_step (every loop pass) also reaps; the times are
// wake-up marks of the suite's clock, so the loop wakes for them.  The table
// of children is plain fixed memory so that the crash dump can kill from
// inside a signal handler (child_kill_now).
//
// LineReader assembles the lines a child writes without ever waiting for
// the rest of a line: what a read brings is kept until its line end comes,
// and a line is bounded.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

// Kinds of child, so that each owner (and the crash dump) can stop its own.
constexpr int CHILD_OTHER = 0;
constexpr int CHILD_AUTHENT = 1;
constexpr int CHILD_ROBOT = 2;

constexpr int kChildMax = 4096;           // children followed at once
constexpr int kChildGraceMs = 2000;       // from SIGTERM to SIGKILL
constexpr int kChildStartWaitMs = 5000;   // longest wait for a child to reach exec (outside a loop)
constexpr size_t kChildNameMax = 96;      // characters of the program's path kept for the log
constexpr int kChildResistedMs = 50000;   // after SIGKILL: logged as resisting
constexpr size_t kChildLineMax = 4094;    // longest line a LineReader hands out
constexpr size_t kChildReadChunk = 4096;  // bytes one fill reads at the most

// What to start.
struct ChildSpec {
    std::vector<std::string> argv;  // argv[0] is the program's path and its argument 0
    std::vector<std::string> env;   // "NAME=value", set over the server's environment
    std::string root;               // change the root directory here; empty: no change
    bool set_identity = false;      // supplementary groups to gid alone, then gid, then uid
    uid_t uid = 0;
    gid_t gid = 0;
    bool pipes = true;  // standard input and output are pipes to the server
    int kind = CHILD_OTHER;
    // Runs in the child right after fork (the server's fork mark); only
    // async-signal-safe work.
    void (*in_child)() = nullptr;
};

// The step of a start that failed.
enum class ChildStep {
    none = 0,
    pipe_in,   // the pipe to the child's standard input
    pipe_out,  // the pipe from its standard output
    pipe_err,  // the error pipe
    table,     // too many children
    fork,
    dup,  // connecting the pipes to standard input and output
    chroot,
    chdir,  // into the new root
    setgroups,
    setgid,
    setuid,
    exec,
    lost,  // no word from the child within kChildStartWaitMs
};
const char* child_step_name(ChildStep step);

struct ChildStart {
    pid_t pid = 0;        // 0: the program does not run
    int to_child = -1;    // write end of its standard input, non-blocking
    int from_child = -1;  // read end of its standard output, non-blocking
    ChildStep failed = ChildStep::none;
    int err = 0;          // errno of the failed step
    bool checked = true;  // false: the exec check comes later, from the loop
};

// Starts the program.  With pipes, both ends the server keeps are recorded
// in the descriptor monitor and close-on-exec; the caller closes them with
// PIPECLOSE_M.  A failure leaves nothing open and nothing running (a child
// that failed after the fork is reaped later by child_step).
[[nodiscard]] ChildStart child_start(const ChildSpec& launch);

// Whether child_start leaves the exec check to the loop (true) or waits
// for it (false, the default).  The server switches it on when its loop
// begins.
void child_check_later(bool on);
bool child_checks_later();

// The wait status child_alive gives a child whose start failed after
// child_start returned.  It reads as an end by a signal (WIFSIGNALED, with
// a signal number no system has), so an owner that takes a signal for a
// temporary failure needs nothing more; compare with it to tell a start
// that failed from a program that ran.
constexpr int kChildStartFailed = 0x7e;

// 1 while the child runs (a stopped child counts as running).  0 once it
// has exited (it is then reaped, and status holds its wait status, or
// kChildStartFailed) or when there is no such child (status -1).  Never
// waits.
int child_alive(pid_t pid, int* status = nullptr);
// The error pipes of starts still being checked, for the loop's poll set.
void child_setfd(std::vector<pollfd>& fds);
// Starts whose exec check has not come in yet.
int child_checking();

// Stops a child without waiting: SIGTERM term_after_ms from now (0: at
// once), SIGKILL kill_after_ms from now, unless it was reaped before.
// child_step sends the signals when due and reaps; the owner forgets the pid.
// The result of the signal sent now (0, or -1 with errno), 0 when none was.
int child_stop(pid_t pid, int term_after_ms = 0, int kill_after_ms = kChildGraceMs);
// Reads the exec checks that came in, reaps stopped children and sends the
// signals that are due; leaves a wake-up mark for the next one.  Every
// loop pass.
void child_step();
// Children being stopped and not yet reaped; whether pid is one of them.
int child_stopping();
bool child_is_stopping(pid_t pid);
// Children of the kind the table follows (running or being stopped).
int child_count(int kind);
// The server is ending: no later pass will send what is due, so every child
// being stopped that was not sent SIGTERM yet gets it now.
void child_exit_all();
// SIGKILL to every child of the kind, at once.  Async-signal-safe (the
// crash dump): no logging, no allocation.
void child_kill_now(int kind);
// Forgets the table (children keep running); for tests.
void child_reset_for_test();

// --- lines from a child ------------------------------------------------------

// Lines end at LF or CR, and the line handed out keeps its end; a CR LF pair
// is one end.  A line longer than the bound is handed out cut at the bound
// (without an end) and the rest of it, up to its end, is dropped.  NUL bytes
// arrive as blanks.
class LineReader {
  public:
    LineReader() = default;
    explicit LineReader(size_t max) : max_(max) {}

    // Reads what the descriptor holds now, without waiting (at most
    // kChildReadChunk bytes): the number of bytes read, 0 at the end of
    // file, -1 when nothing is there, -2 on an error.
    int fill(int fd);
    // Takes the next whole line; false when none is complete yet.
    bool next(std::string& line);
    bool has_line() const { return !ready_.empty(); }
    bool eof() const { return eof_; }
    // Bytes of a line begun and not yet ended.
    size_t partial() const { return part_.size(); }
    void clear();
    // The bytes as a read would bring them (tests, fuzzing, fill).
    void feed(std::string_view bytes);

  private:
    size_t max_ = kChildLineMax;
    std::string part_;
    std::deque<std::string> ready_;
    bool skipping_ = false;  // dropping the rest of a line cut at the bound
    bool after_cr_ = false;  // the last byte ended a line with CR
    bool eof_ = false;
};

}  // namespace qn
