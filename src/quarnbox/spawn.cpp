// spawn.cpp - starting, reading and stopping the POP3 server's piped
// children.
//
// Owns the pid of the last child started, the reaper's list (children that
// were told to go, with the second of their SIGTERM and whether SIGKILL
// followed) and the reply pipes the loop is to poll.  Everything the child
// needs between fork and exec is made before the fork; the child's way to
// exec and its status word are the suite's one core (shared/childexec.h).
#include "quarnbox/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "quarnbox/log.h"
#include "shared/childexec.h"
#include "shared/clock.h"
#include "store/strutil.h"

// Turns a command line into a running child with pipes for its requests and replies, carries text
// over those pipes, and sees each child it lists through to its collection. Callers write requests
// to one pipe and either gather a reply over several passes or wait a bounded time for one line. A
// child being let go moves to a list in the shared unit, which the repeated spawn_reap call
// empties. That list and the watched descriptors are plain vectors without locking.
extern char** environ;

namespace pop {

namespace {

// The grace time is counted from since: the moment the pid was listed, moved forward when
// spawn_reap itself sends SIGTERM.
struct Reaped {
    pid_t pid = 0;
    time_t since = 0;
    bool termed = false;
    bool killed = false;
};

struct SpawnUnit {
    pid_t last = 0;
    std::vector<Reaped> reap;
    std::vector<int> watched;
};

SpawnUnit& U() {
    static SpawnUnit u;
    return u;
}

// Skipping -1 lets the failure path in lib_spawn close all six pipe ends, however many were
// opened, and the reset makes a second call harmless.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

std::vector<std::string> spawn_args(const std::string& cmdline) {
    std::string line = cmdline.substr(0, kSpawnLineMax);
    std::vector<char*> arr(static_cast<std::size_t>(kSpawnArgsMax) + 5, nullptr);
    const int n = store::token_split(line.data(), arr.data(), " \t\r\n", kSpawnArgsMax + 5);
    std::vector<std::string> out;
    // Ends at the first null slot as well as at n; all 99 slots start out null.
    for (int i = 0; i < n && arr[static_cast<std::size_t>(i)]; ++i)
        out.emplace_back(arr[static_cast<std::size_t>(i)]);
    return out;
}

std::vector<std::string> spawn_environ(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string kv(*e);
        // The name keeps its "=", so an extra "PATH2=x" does not displace "PATH=/bin".
        const std::string name = kv.substr(0, kv.find('=') + 1);
        const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& s) {
            return s.compare(0, name.size(), name) == 0;
        });
        if (!replaced) env.push_back(kv);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

pid_t lib_spawn(const std::string& cmdline, const std::vector<std::string>& env, int& pin,
                int& pout, std::string& err) {
    // Set before anything can fail, so a return of 0 leaves both at -1 and the caller has nothing
    // to close.
    pin = pout = -1;
    err.clear();
    std::vector<std::string> args = spawn_args(cmdline);
    if (args.empty()) {
        err = std::strerror(ENOENT);
        return 0;
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1}, st[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(st, O_CLOEXEC) != 0) {
        // The text is taken before the closes below, which may change errno.
        err = std::strerror(errno);
        for (int* p : {in, out, st}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        return 0;
    }
    // These pointers reach into args and envs, so neither vector nor its strings may change
    // between here and the fork.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = env;
    std::vector<char*> envp;
    for (std::string& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The line a child that cannot be executed leaves on its reply pipe.
    std::string failed = store::my_lang_get("-ERR Spawn error on exec %s %s\n");
    if (const std::size_t at = failed.find("%s"); at != std::string::npos)
        failed.replace(at, 2, args[0]);
    // The last mark goes with everything after it: for /bin/auth the untranslated text ends up as
    // "-ERR Spawn error on exec /bin/auth ", without a line feed. A translation with fewer than
    // two marks falls back to the English line.
    if (const std::size_t at = failed.rfind("%s"); at != std::string::npos)
        failed.erase(at);
    else
        failed = "-ERR Spawn error on exec " + args[0] + " ";
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    qn::ExecPlan plan;
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.in = in[0];
    plan.out = out[1];
    plan.err = devnull;
    plan.status = st[1];
    plan.exec_failed_line = failed.c_str();

    // Text still buffered in stdio would otherwise be copied into the child and could be written
    // twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) qn::exec_child(plan);
    const int fork_errno = errno;
    if (devnull >= 0) close(devnull);
    // The parent must drop the child's ends. An open st[1] here would keep the status pipe from
    // reaching its end after a good exec, and an open out[1] would hide the child's exit from the
    // readers.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(st[1]);
    if (pid < 0) {
        err = std::strerror(fork_errno);
        close_fd(in[1]);
        close_fd(out[0]);
        close_fd(st[0]);
        return 0;
    }
    // Exec closes the status pipe; a failed step writes its word first.
    const qn::ExecResult r = qn::exec_wait(st[0], kSpawnExecWaitMs);
    close_fd(st[0]);
    if (r.step != qn::ExecStep::none) {
        log_error("lib_spawn: Error on exec %s %s", args[0].c_str(), std::strerror(r.err));
        err = std::strerror(r.err);
        close_fd(in[1]);
        close_fd(out[0]);
        // The fork worked, so the pid still has to be collected or it stays a zombie. After a
        // timeout the child may still be alive, so it gets SIGTERM at once.
        spawn_forget(pid);
        if (r.err == ETIMEDOUT) spawn_stop(pid);
        return 0;
    }
    // Only the parent's ends become non-blocking; the child's ends are separate open files and
    // keep blocking. lib_sp_read relies on this for its time limit.
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    pin = in[1];
    pout = out[0];
    U().last = pid;
    return pid;
}

pid_t spawn_last_pid() { return U().last; }

// A full pipe counts as a failure, since only EINTR is retried. On a non-blocking pipe a write of
// up to PIPE_BUF bytes goes in whole or not at all, so a short count can come only from longer
// text.
int spawn_write(int fd, const char* text, std::size_t len) {
    if (fd < 0) {
        log_debug("spawn_write() failure - %d (%s)", EBADF, std::strerror(EBADF));
        return -1;
    }
    ssize_t r;
    do {
        r = write(fd, text, len);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        log_debug("spawn_write() failure - %d (%s)", errno, std::strerror(errno));
        return -1;
    }
    if (static_cast<std::size_t>(r) != len) {
        // A request is one write of a short line; a part of one is none.
        log_debug("spawn_write() failure - %d (%s)", EAGAIN, "short write");
        return -1;
    }
    return static_cast<int>(r);
}

int lib_sp_write(int fd, const std::string& text) {
    return spawn_write(fd, text.data(), text.size());
}

// The bytes are not null-terminated, and 0 does not tell an empty pipe from one whose child has
// gone.
int spawn_read(int fd, char* buf, int size) {
    int avail = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &avail) != 0) return -1;
    if (avail <= 0) return avail;
    const ssize_t r = read(fd, buf, static_cast<std::size_t>(std::min(avail, size)));
    return static_cast<int>(r);
}

int spawn_collect(std::string& buf, const char* data, std::size_t len, int limit) {
    if (limit < 2) return 0;
    const std::size_t room = static_cast<std::size_t>(limit) - 1;
    // With limit 10, at most 9 characters are kept. If buf holds 8 and 4 arrive, buf is cut to its
    // first 5 and all 4 are added; if it holds 3 and 20 arrive, only the first 6 are added.
    if (buf.size() + len >= static_cast<std::size_t>(limit)) {
        log_info("Error too many chars available %lu, max %d, throwing some away.\n",
                 static_cast<unsigned long>(len), limit);
        if (buf.size() > static_cast<std::size_t>(limit / 2))
            buf.resize(static_cast<std::size_t>(limit / 2));
    }
    buf.append(data, std::min(len, room - std::min(room, buf.size())));
    // Only the last byte counts: "OK\nmore" gives 0, while "a\nb\n" gives 1 with two lines in buf.
    if (!buf.empty() && buf.back() == '\n') {
        log_debug("lib_sp_bread() returning true.\n");
        return 1;
    }
    return 0;
}

int lib_sp_bread(int fd, std::string& buf, int limit) {
    int avail = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &avail) != 0) {
        log_error("lib_sp_bread: error on read");
        return -1;
    }
    if (avail <= 0) {
        // Nothing waits: a child that has gone leaves its pipe at the end.
        pollfd pf{fd, POLLIN, 0};
        // Checked only once the pipe is empty, so the last reply of a child that answered and then
        // exited is still read first.
        if (poll(&pf, 1, 0) > 0 && (pf.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            log_error("lib_sp_bread: error on read");
            return -1;
        }
        return 0;
    }
    if (limit < 2) return 0;
    // Bytes beyond limit stay in the pipe for the next pass.
    std::string got(static_cast<std::size_t>(std::min(avail, limit)), '\0');
    const ssize_t r = read(fd, got.data(), got.size());
    if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) return 0;
        log_error("lib_sp_bread: error on read");
        return -1;
    }
    if (r < avail)
        log_debug("Error only read %d of %lu available\n", static_cast<int>(r),
                  static_cast<unsigned long>(avail));
    return spawn_collect(buf, got.data(), static_cast<std::size_t>(r), limit);
}

int lib_sp_read(int fd, std::string& buf, int limit) {
    buf.clear();
    int waited = 0;
    while (buf.size() + 1 < static_cast<std::size_t>(std::max(limit, 1))) {
        char b = 0;
        // One byte at a time, so nothing after the line feed is taken and a following line stays
        // in the pipe.
        const ssize_t r = read(fd, &b, 1);
        if (r == 1) {
            buf += b;
            if (b == '\n') break;
            continue;
        }
        // What came before the end is still returned, so a positive count does not prove a
        // complete line.
        if (r == 0) break;  // the child has closed its end
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            buf.clear();
            log_error("lib_sp_read: error on read\n");
            return -1;
        }
        // Counts polls, not seconds, and arriving bytes do not reset it: ten polls of at most a
        // second each bound the whole call.
        if (waited >= kSpawnWaitSeconds) break;
        ++waited;
        log_info("Waiting for data from spawned process waited %d secs\n", waited);
        // The wait ends as soon as a byte comes.
        pollfd pf{fd, POLLIN, 0};
        poll(&pf, 1, 1000);
    }
    return static_cast<int>(buf.size());
}

void spawn_stop(pid_t pid) {
    // kill() with 0 or -1 would signal a whole group of processes, the server possibly among them.
    if (pid <= 0) return;
    // Listing comes first because the loop signals only listed pids; termed keeps a repeated call
    // from sending a second SIGTERM.
    spawn_forget(pid);
    for (Reaped& r : U().reap)
        if (r.pid == pid && !r.termed) {
            log_info("killing process %d", static_cast<int>(pid));
            kill(pid, SIGTERM);
            r.termed = true;
        }
}

void spawn_forget(pid_t pid) {
    if (pid <= 0) return;
    // Keeps one entry per pid; a repeated call does not restart the grace time.
    for (const Reaped& r : U().reap)
        if (r.pid == pid) return;
    U().reap.push_back(Reaped{pid, qn::clock_now(), false, false});
}

void spawn_reap() {
    std::vector<Reaped>& list = U().reap;
    const time_t now = qn::clock_now();
    for (std::size_t i = 0; i < list.size();) {
        Reaped& r = list[i];
        int st = 0;
        // Collecting comes before signalling: until waitpid has taken a child, its pid cannot be
        // reused, so the kills below cannot hit a stranger. ECHILD means there is nothing left to
        // collect.
        const pid_t w = waitpid(r.pid, &st, WNOHANG);
        if (w == r.pid || (w < 0 && errno == ECHILD)) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // With a pass every second, a child listed at second 100 gets SIGTERM at 111 and SIGKILL
        // at 122; one that spawn_stop listed and signalled at 100 gets SIGKILL at 111. The entry
        // then stays until waitpid collects it.
        if (now - r.since > kSpawnGraceSeconds) {
            if (!r.termed) {
                kill(r.pid, SIGTERM);
                r.termed = true;
                r.since = now;
            } else if (!r.killed) {
                log_error("child process %d did not end, killing it", static_cast<int>(r.pid));
                kill(r.pid, SIGKILL);
                r.killed = true;
            }
        }
        ++i;
    }
}

int spawn_reaping() { return static_cast<int>(U().reap.size()); }

void spawn_watch(int fd, bool on) {
    std::vector<int>& w = U().watched;
    // Removing first keeps a descriptor in the list at most once. The list does not own it, so it
    // must be taken out when it is closed, or the loop would poll a dead or reused number.
    w.erase(std::remove(w.begin(), w.end(), fd), w.end());
    if (on && fd >= 0) w.push_back(fd);
}

// Appends only, so entries the caller already placed keep their positions.
void spawn_setfd(std::vector<pollfd>& fds) {
    for (int fd : U().watched) fds.push_back({fd, POLLIN, 0});
}

// Clears the records only: no child is signalled and no descriptor closed.
void spawn_reset_for_test() {
    U().reap.clear();
    U().watched.clear();
    U().last = 0;
}

}  // namespace pop
