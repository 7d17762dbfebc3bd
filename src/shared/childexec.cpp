// childexec.cpp - the child's way from fork to exec, and the status word.
#include "shared/childexec.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace qn {

namespace {

// Callers must come here straight from the failed call, because errno is read on entry. _exit
// skips the exit handlers and stdio buffers copied from the parent.
[[noreturn]] void fail(const ExecPlan& p, int status, ExecStep step) {
    const int word[2] = {static_cast<int>(step), errno};
    (void)!write(status, word, sizeof word);
    _exit(p.fail_status);
}

// Moves fd above standard error (close-on-exec), so that no dup2 onto 0, 1
// or 2 closes another descriptor the child still needs.
int above_stderr(int fd) { return fd >= 0 && fd < 3 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd; }

// Closes every descriptor from 3 up but keep.
void close_rest(int keep, long maxfd) {
    bool done = true;
    // With keep at 5 this closes 3 and 4, and the next call closes 6 and up. With keep at 3 the
    // lower range would be empty, which close_range rejects, so it is skipped.
    if (keep > 3 && close_range(3, static_cast<unsigned>(keep - 1), 0) != 0) done = false;
    if (done && close_range(static_cast<unsigned>(std::max(3, keep + 1)), ~0U, 0) != 0)
        done = false;
    if (done) return;
    for (long fd = 3; fd < maxfd; ++fd)
        if (fd != keep) close(static_cast<int>(fd));
}

long long mono_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// No bytes means the pipe closed unwritten, so step stays none; four of the eight bytes give exec
// with EIO.
ExecResult from_word(const int* word, std::size_t got) {
    ExecResult r;
    if (got == 0) return r;
    r.step = got == 2 * sizeof(int) ? static_cast<ExecStep>(word[0]) : ExecStep::exec;
    r.err = got == 2 * sizeof(int) ? word[1] : EIO;
    // A full word that names no step must not read as success.
    if (r.step == ExecStep::none) r.step = ExecStep::exec;
    return r;
}

}  // namespace

void exec_child(const ExecPlan& p) {
    if (p.in_child) p.in_child();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Dispositions are reset before the mask is cleared, so a signal unblocked below cannot run a
    // handler inherited from the parent.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // The status pipe moves first, so that later failures can be reported through it.
    const int status = above_stderr(p.status);
    if (status < 0) _exit(p.fail_status);
    // All three move before any dup2: if out were 0, putting in onto 0 would destroy it.
    const int in = above_stderr(p.in), out = above_stderr(p.out), err = above_stderr(p.err);
    if ((p.in >= 0 && in < 0) || (p.out >= 0 && out < 0) || (p.err >= 0 && err < 0))
        fail(p, status, ExecStep::dup);
    if ((in >= 0 && dup2(in, 0) < 0) || (out >= 0 && dup2(out, 1) < 0) ||
        (err >= 0 && dup2(err, 2) < 0))
        fail(p, status, ExecStep::dup);
    close_rest(status, p.maxfd);
    // The root changes while the process still has its privileges; chroot leaves the working
    // directory outside, hence the chdir.
    if (p.root && p.root[0]) {
        if (chroot(p.root) != 0) fail(p, status, ExecStep::chroot);
        if (chdir("/") != 0) fail(p, status, ExecStep::chdir);
    }
    if (p.set_identity) {
        // The uid goes last, since giving up root first would forbid the group changes.
        const gid_t g = p.gid;
        // Only root can set the groups; anyone else keeps their own.
        if (geteuid() == 0 && setgroups(1, &g) != 0) fail(p, status, ExecStep::setgroups);
        if (setgid(p.gid) != 0) fail(p, status, ExecStep::setgid);
        if (setuid(p.uid) != 0) fail(p, status, ExecStep::setuid);
    }
    execve(p.argv[0], p.argv, p.envp);
    // The writes below may change errno, so it is kept here and restored for fail.
    const int e = errno;
    if (p.exec_failed_line) {
        // strerrordesc_np reads a fixed table: safe between fork and exec.
        const char* why = strerrordesc_np(e);
        if (!why) why = "unknown error";
        (void)!write(1, p.exec_failed_line, strlen(p.exec_failed_line));
        (void)!write(1, why, strlen(why));
        (void)!write(1, "\n", 1);
    }
    errno = e;
    fail(p, status, ExecStep::exec);
}

// The caller must have closed its own copy of the write end, or end-of-file never arrives. The
// deadline is fixed once, so interruptions and partial reads do not extend it.
ExecResult exec_wait(int status_r, int wait_ms) {
    int word[2] = {0, 0};
    std::size_t got = 0;
    const long long end = mono_ms() + wait_ms;
    for (;;) {
        const long long left = end - mono_ms();
        if (left <= 0) return ExecResult{ExecStep::lost, ETIMEDOUT};
        pollfd pf{status_r, POLLIN, 0};
        const int r = poll(&pf, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return ExecResult{ExecStep::lost, ETIMEDOUT};
        if (r < 0) return ExecResult{ExecStep::lost, errno};
        const ssize_t n = read(status_r, reinterpret_cast<char*>(word) + got, sizeof word - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got >= sizeof word) break;
    }
    return from_word(word, got);
}

bool exec_check(int status_r, ExecResult& out) {
    int word[2] = {0, 0};
    ssize_t n;
    do {
        n = read(status_r, word, sizeof word);
    } while (n < 0 && errno == EINTR);
    // Nothing written and the pipe still open: out stays untouched, and the caller asks again
    // later.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    out = from_word(word, n > 0 ? static_cast<std::size_t>(n) : 0);
    return true;
}

}  // namespace qn
