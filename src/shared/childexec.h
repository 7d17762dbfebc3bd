// childexec.h - the one core of the suite's fork-and-exec: what a child does
// between fork and exec, and how the parent learns whether it got there.
//
// The guarantees every piped child of the suite needs: signal dispositions
// and the signal mask back to their defaults (a server ignores or blocks
// some, and an ignored signal would stay ignored in the program), the given
// pipes as standard input, output and error, every other descriptor above
// standard error closed whatever its close-on-exec mark says, then a change
// of root and of identity when asked, then execve of an argument vector,
// never a shell line.  A step that fails is written as one word (the step
// and errno) into the status pipe, a close-on-exec pipe made before the
// fork: exec closes it unwritten, so the parent tells a program that runs
// from one that never started without guessing.
//
// exec_child runs in the child and does only what is safe after a fork: all
// it needs (the vectors, the descriptor limit) is made beforehand.  In the
// parent, exec_wait waits for the word with a bound (start-up, tools and
// callers that may wait); exec_check reads it without waiting, for a loop
// that keeps the status pipe in its poll set.
//
//     int st[2]; pipe2(st, O_CLOEXEC);
//     qn::ExecPlan plan; plan.argv = argv; plan.envp = envp; plan.in = in[0];
//     plan.out = out[1]; plan.status = st[1];
//     pid_t pid = fork();
//     if (pid == 0) qn::exec_child(plan);
//     close(st[1]);
//     qn::ExecResult r = qn::exec_wait(st[0], 5000);   // r.step == ExecStep::none: running
#pragma once

#include <sys/types.h>

namespace qn {

enum class ExecStep : int {
    none = 0,
    dup,  // the pipes to standard input, output and error
    chroot,
    chdir,  // into the new root
    setgroups,
    setgid,
    setuid,
    exec,
    lost,  // the parent's wait ran out with no word and no exec
};

struct ExecPlan {
    char* const* argv = nullptr;  // argv[0] is the program's path
    char* const* envp = nullptr;
    int in = -1;                // becomes standard input; -1 leaves it as it is
    int out = -1;               // becomes standard output
    int err = -1;               // becomes standard error
    int status = -1;            // the status pipe's write end
    const char* root = "";      // change the root directory here first; "" no change
    bool set_identity = false;  // supplementary groups to gid alone, then gid, then uid
    uid_t uid = 0;
    gid_t gid = 0;
    long maxfd = 65536;            // descriptors closed one by one up to here if close_range fails
    void (*in_child)() = nullptr;  // right after fork; async-signal-safe work only
    // After a failed exec: this text, the error's description and a line
    // feed on standard output, as the caller's first reply would come.
    const char* exec_failed_line = nullptr;
    int fail_status = 127;  // the child's exit status after a failed step
};

[[noreturn]] void exec_child(const ExecPlan& plan);

struct ExecResult {
    ExecStep step = ExecStep::none;  // none: the program runs
    int err = 0;                     // errno of the failed step
};

// Waits at most wait_ms of the machine's monotonic clock for the child's
// word and closes nothing.  A short word is a broken start (exec, EIO); no
// word within the wait is ExecStep::lost with ETIMEDOUT.
ExecResult exec_wait(int status_r, int wait_ms);
// The same without waiting, on a non-blocking status pipe: false while the
// child is still on its way, true once out holds the answer.
bool exec_check(int status_r, ExecResult& out);

}  // namespace qn
