// child.cpp - starting, reading and stopping the server's child processes.
//
// Owns the table of children (pid, kind, and for those being stopped the
// times of their signals).  The table is fixed memory of plain records and is
// never allocated, so the crash dump may walk it inside a signal handler.
// child_step runs on every loop pass, so the unit counts the slots that
// need a pass (starts being checked, children being stopped) and keeps the
// end of the slots in use: a pass with nothing to do costs a test, and the
// walks stop at the last slot in use instead of the end of the table.
//
// Between fork and exec the child runs the suite's one core
// (shared/childexec): all it needs (argument and environment vectors, the
// descriptor limit) is made beforehand, and it reports a failed step
// through the error pipe before _exit(2).
#include "common/child.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/monitor.h"
#include "shared/childexec.h"
#include "shared/clock.h"

extern char** environ;

namespace qn {

namespace {

constexpr int kLogModule = LM_ROBOT;

struct Slot {
    pid_t pid = 0;  // 0: free
    int kind = CHILD_OTHER;
    // A start whose exec check is read from the loop: the error pipe until
    // its word (or its end) came, then what it said.
    int errfd = -1;
    ChildStep failed = ChildStep::none;
    int ferr = 0;
    char name[kChildNameMax + 1] = {};
    bool stopping = false;
    bool termed = false;
    bool killed = false;
    bool resisted = false;
    long long term_at = 0;  // ms of the suite's clock
    long long kill_at = 0;
};

struct ChildUnit {
    std::array<Slot, kChildMax> slots{};
    bool later = false;  // the exec check is read from the loop
    int checking = 0;    // slots with an error pipe still open
    int stopping = 0;    // slots of children being stopped
    int used_end = 0;    // one past the last slot in use; slots from here on are free
};

constinit ChildUnit g_unit{};

ChildUnit& U() { return g_unit; }

// The slots that may be in use: [begin, end of use).
Slot* used_begin() { return U().slots.data(); }
Slot* used_end() { return U().slots.data() + U().used_end; }

int find(pid_t pid) {
    if (pid <= 0) return -1;
    for (int i = 0; i < U().used_end; i++)
        if (U().slots[i].pid == pid) return i;
    return -1;
}

int find_free() {
    for (int i = 0; i < kChildMax; i++)
        if (U().slots[i].pid == 0) return i;
    return -1;
}

void close_check(Slot& s) {
    if (s.errfd < 0) return;
    PIPECLOSE_M(s.errfd);
    s.errfd = -1;
    U().checking--;
}

void mark_stopping(Slot& s) {
    if (s.stopping) return;
    s.stopping = true;
    U().stopping++;
}

// Frees a slot, keeping the counts and the end of use true.
void clear_slot(Slot& s) {
    ChildUnit& u = U();
    close_check(s);
    if (s.stopping) u.stopping--;
    s = Slot{};
    while (u.used_end > 0 && u.slots[u.used_end - 1].pid == 0) u.used_end--;
}

int add(pid_t pid, int kind) {
    int i = find(pid);
    if (i < 0) i = find_free();
    if (i < 0) return -1;
    Slot& s = U().slots[i];
    clear_slot(s);
    s.pid = pid;
    s.kind = kind;
    U().used_end = std::max(U().used_end, i + 1);
    return i;
}

// The step of the shared core's word as this unit names it.
ChildStep step_of(qn::ExecStep step) {
    switch (step) {
        case qn::ExecStep::none:
            return ChildStep::none;
        case qn::ExecStep::dup:
            return ChildStep::dup;
        case qn::ExecStep::chroot:
            return ChildStep::chroot;
        case qn::ExecStep::chdir:
            return ChildStep::chdir;
        case qn::ExecStep::setgroups:
            return ChildStep::setgroups;
        case qn::ExecStep::setgid:
            return ChildStep::setgid;
        case qn::ExecStep::setuid:
            return ChildStep::setuid;
        case qn::ExecStep::exec:
            return ChildStep::exec;
        case qn::ExecStep::lost:
            return ChildStep::lost;
    }
    return ChildStep::exec;
}

// Reads what the child said of its start, without waiting: true once it
// is known (the child reached exec, which closed the pipe, or wrote the
// step that failed), false while it is still on its way.
bool read_check(Slot& s) {
    if (s.errfd < 0) return true;
    qn::ExecResult r;
    if (!qn::exec_check(s.errfd, r)) return false;
    if (r.step != qn::ExecStep::none) {
        s.failed = step_of(r.step);
        s.ferr = r.err;
        XMSG(4, "*** Error *** Could not create child process %s %s (couldnt %s)", s.name,
             strerror(s.ferr), child_step_name(s.failed));
    }
    close_check(s);
    return true;
}

void forget(pid_t pid) {
    int i = find(pid);
    if (i >= 0) clear_slot(U().slots[i]);
}

void close_pair(int p[2]) {
    for (int k = 0; k < 2; k++)
        if (p[k] >= 0) {
            close(p[k]);
            p[k] = -1;
        }
}

// A child that runs: the caller gets its pid and the server's ends of the
// pipes, non-blocking and in the descriptor monitor.
ChildStart& started(ChildStart& res, pid_t pid, const ChildSpec& launch, int in[2], int out[2]) {
    res.pid = pid;
    if (launch.pipes) {
        fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
        fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
        res.to_child = PIPEOPEN_M(in[1]);
        res.from_child = PIPEOPEN_M(out[0]);
    }
    return res;
}

}  // namespace

const char* child_step_name(ChildStep step) {
    switch (step) {
        case ChildStep::none:
            return "none";
        case ChildStep::pipe_in:
            return "pipe 1";
        case ChildStep::pipe_out:
            return "pipe 2";
        case ChildStep::pipe_err:
            return "error pipe";
        case ChildStep::table:
            return "child table";
        case ChildStep::fork:
            return "fork";
        case ChildStep::dup:
            return "dup2";
        case ChildStep::chroot:
            return "chroot";
        case ChildStep::chdir:
            return "chdir";
        case ChildStep::setgroups:
            return "setgroups";
        case ChildStep::setgid:
            return "setgid";
        case ChildStep::setuid:
            return "setuid";
        case ChildStep::exec:
            return "execl";
        case ChildStep::lost:
            return "start";
    }
    return "?";
}

ChildStart child_start(const ChildSpec& launch) {
    ChildStart res;
    if (launch.argv.empty() || launch.argv[0].empty()) {
        res.failed = ChildStep::exec;
        res.err = ENOENT;
        return res;
    }
    if (find_free() < 0) {
        res.failed = ChildStep::table;
        res.err = EAGAIN;
        return res;
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1}, errp[2] = {-1, -1};
    if (launch.pipes) {
        if (pipe2(in, O_CLOEXEC) != 0) {
            res.failed = ChildStep::pipe_in;
            res.err = errno;
            return res;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            res.failed = ChildStep::pipe_out;
            res.err = errno;
            close_pair(in);
            return res;
        }
    }
    if (pipe2(errp, O_CLOEXEC) != 0) {
        res.failed = ChildStep::pipe_err;
        res.err = errno;
        close_pair(in);
        close_pair(out);
        return res;
    }

    // Everything the child needs, made before the fork.
    std::vector<char*> argv;
    for (const std::string& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        std::string_view name = kv.substr(0, kv.find('='));
        bool replaced =
            std::any_of(launch.env.begin(), launch.env.end(), [&](const std::string& s) {
                return s.size() > name.size() && s.compare(0, name.size(), name) == 0 &&
                       s[name.size()] == '=';
            });
        if (!replaced) envs.emplace_back(kv);
    }
    for (const std::string& s : launch.env) envs.push_back(s);
    std::vector<char*> envp;
    for (std::string& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    long maxfd = sysconf(_SC_OPEN_MAX);
    if (maxfd <= 0) maxfd = 65536;
    qn::ExecPlan plan;
    plan.argv = argv.data();
    plan.envp = envp.data();
    if (launch.pipes) {
        plan.in = in[0];
        plan.out = out[1];
    }
    plan.status = errp[1];
    plan.root = launch.root.c_str();
    plan.set_identity = launch.set_identity;
    plan.uid = launch.uid;
    plan.gid = launch.gid;
    plan.maxfd = maxfd;
    plan.in_child = launch.in_child;
    plan.fail_status = 1;

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        res.failed = ChildStep::fork;
        res.err = errno;
        close_pair(in);
        close_pair(out);
        close_pair(errp);
        return res;
    }
    if (pid == 0) qn::exec_child(plan);

    if (in[0] >= 0) close(in[0]);
    if (out[1] >= 0) close(out[1]);
    close(errp[1]);
    if (U().later) {
        // The loop reads the check: the child is taken as started now, and
        // a start that fails shows as its end.
        const int i = add(pid, launch.kind);
        if (i < 0) {
            // child_start found a free slot before the fork: none is lost here.
            close(errp[0]);
            child_stop(pid, 0, 0);
            res.failed = ChildStep::table;
            res.err = EAGAIN;
            if (in[1] >= 0) close(in[1]);
            if (out[0] >= 0) close(out[0]);
            return res;
        }
        Slot& sl = U().slots[i];
        fcntl(errp[0], F_SETFL, fcntl(errp[0], F_GETFL) | O_NONBLOCK);
        sl.errfd = PIPEOPEN_M(errp[0]);
        U().checking++;
        snprintf(sl.name, sizeof sl.name, "%s", launch.argv[0].c_str());
        res.checked = false;
        return started(res, pid, launch, in, out);
    }
    // The child either reaches exec, which closes the error pipe, or writes
    // the step that failed.  It waits for nothing on the way.
    const qn::ExecResult r = qn::exec_wait(errp[0], kChildStartWaitMs);
    close(errp[0]);
    if (r.step != qn::ExecStep::none) {
        const bool lost = r.step == qn::ExecStep::lost;
        res.failed = step_of(r.step);
        res.err = r.err;
        if (in[1] >= 0) close(in[1]);
        if (out[0] >= 0) close(out[0]);
        // It is on its way out (or is killed now); child_step reaps it.
        add(pid, launch.kind);
        child_stop(pid, 0, lost ? 0 : kChildGraceMs);
        return res;
    }
    add(pid, launch.kind);
    return started(res, pid, launch, in, out);
}

void child_check_later(bool on) { U().later = on; }
bool child_checks_later() { return U().later; }
int child_checking() { return U().checking; }

void child_setfd(std::vector<pollfd>& fds) {
    if (U().checking == 0) return;
    for (const Slot* s = used_begin(); s != used_end(); ++s)
        if (s->pid != 0 && s->errfd >= 0) fds.push_back({s->errfd, POLLIN, 0});
}

int child_alive(pid_t pid, int* status) {
    if (status) *status = -1;
    if (pid <= 0) return 0;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return 1;
    if (r == pid) {
        // What the child said of its start is in its pipe before its end.
        const int i = find(pid);
        if (i >= 0) {
            read_check(U().slots[i]);
            if (U().slots[i].failed != ChildStep::none) st = kChildStartFailed;
        }
        if (status) *status = st;
        forget(pid);
        return 0;
    }
    // ECHILD: not ours, or reaped already.
    forget(pid);
    return 0;
}

int child_stop(pid_t pid, int term_after_ms, int kill_after_ms) {
    if (pid <= 0) return 0;
    int i = find(pid);
    if (i < 0) i = add(pid, CHILD_OTHER);
    if (i < 0) {
        // No room to follow it: it cannot be given a grace time.
        return kill(pid, SIGKILL);
    }
    Slot& s = U().slots[i];
    const long long now = clock_ms();
    mark_stopping(s);
    s.term_at = now + std::max(term_after_ms, 0);
    s.kill_at = now + std::max(kill_after_ms, std::max(term_after_ms, 0));
    int r = 0;
    if (term_after_ms <= 0 && !s.termed) {
        r = kill(pid, SIGTERM);
        s.termed = true;
    }
    if (kill_after_ms <= 0 && !s.killed) {
        r = kill(pid, SIGKILL);
        s.killed = true;
    }
    wake_at(s.termed ? s.kill_at : s.term_at);
    return r;
}

void child_step() {
    if (U().checking == 0 && U().stopping == 0) return;
    const long long now = clock_ms();
    long long next = kWakeNever;
    // A slot freed on the way may move the end of use down; the walk reads
    // it afresh each step, and the slots past it are free.
    for (int i = 0; i < U().used_end; i++) {
        Slot& s = U().slots[i];
        if (s.pid != 0 && s.errfd >= 0) read_check(s);
        if (s.pid == 0 || !s.stopping) continue;
        int st = 0;
        pid_t r = waitpid(s.pid, &st, WNOHANG);
        if (r == s.pid || (r < 0 && errno == ECHILD)) {
            clear_slot(s);
            continue;
        }
        if (!s.termed && now >= s.term_at) {
            kill(s.pid, SIGTERM);
            s.termed = true;
        }
        if (!s.killed && now >= s.kill_at) {
            XMSG(2, "*** Warning *** Killing process, handle %d", static_cast<int>(s.pid));
            if (kill(s.pid, SIGKILL) != 0)
                XMSG(2, "*** Warning *** kill(%d) Failed, %s", static_cast<int>(s.pid),
                     strerror(errno));
            s.killed = true;
        }
        if (s.killed && !s.resisted && now >= s.kill_at + kChildResistedMs) {
            XMSG(2, "** Process %d resisted killing", static_cast<int>(s.pid));
            s.resisted = true;
        }
        if (!s.termed)
            next = std::min(next, s.term_at);
        else if (!s.killed)
            next = std::min(next, s.kill_at);
    }
    if (next != kWakeNever) wake_at(next);
}

int child_stopping() { return U().stopping; }

bool child_is_stopping(pid_t pid) {
    int i = find(pid);
    return i >= 0 && U().slots[i].stopping;
}

int child_count(int kind) {
    int n = 0;
    for (const Slot* s = used_begin(); s != used_end(); ++s)
        if (s->pid != 0 && s->kind == kind) n++;
    return n;
}

void child_exit_all() {
    for (Slot* s = used_begin(); s != used_end(); ++s)
        if (s->pid > 0 && s->stopping && !s->termed) {
            kill(s->pid, SIGTERM);
            s->termed = true;
        }
}

void child_kill_now(int kind) {
    for (const Slot& s : U().slots)
        if (s.pid > 0 && s.kind == kind) kill(s.pid, SIGKILL);
}

void child_reset_for_test() {
    for (Slot& s : U().slots) close_check(s);
    U().slots.fill(Slot{});
    U().checking = 0;
    U().stopping = 0;
    U().used_end = 0;
}

// --- LineReader ------------------------------------------------------------------

int LineReader::fill(int fd) {
    if (eof_) return 0;
    if (fd < 0) return -2;
    char buf[kChildReadChunk];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        feed(std::string_view(buf, static_cast<size_t>(n)));
        return static_cast<int>(n);
    }
    if (n == 0) {
        eof_ = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    return -2;
}

void LineReader::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (c == 0) c = ' ';
        const bool end = c == '\n' || c == '\r';
        if (after_cr_) {
            after_cr_ = false;
            if (c == '\n') continue;  // the LF of a CR LF
        }
        if (skipping_) {
            if (end) {
                skipping_ = false;
                after_cr_ = c == '\r';
            }
            continue;
        }
        if (!end && part_.size() >= max_) {
            ready_.push_back(std::move(part_));
            part_.clear();
            skipping_ = true;
            continue;
        }
        part_ += c;
        if (end) {
            ready_.push_back(std::move(part_));
            part_.clear();
            after_cr_ = c == '\r';
        }
    }
}

bool LineReader::next(std::string& line) {
    if (ready_.empty()) return false;
    line = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

void LineReader::clear() {
    part_.clear();
    ready_.clear();
    skipping_ = false;
    after_cr_ = false;
    eof_ = false;
}

}  // namespace qn
