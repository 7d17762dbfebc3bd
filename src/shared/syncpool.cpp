// syncpool.cpp - the worker threads behind sync_request.
//
// Shared by the programs of the suite that have a loop; messages go to the
// hooks the program installs (sync_set_hooks).
//
// Owns the pool: the requests of the current pass (loop thread only), the
// calls waiting for a worker and the calls finished (both under the pool's
// mutex), the event descriptor the workers signal, and the workers
// themselves, which are detached and live until sync_shutdown.  The pool is
// made once per process and never freed, so a worker can never find its
// queues gone, not even while the process exits around it.
#include "shared/syncpool.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qn {

namespace {

using callfn = int (*)(int fd, bool datasync);
using cutfn = int (*)(int fd);

// Calls a worker makes in one go at most: its share of what is queued.
constexpr size_t kBatchMax = 64;

struct Waiter {
    syncfn fn;
    int id;
    uint32_t gen;
};

// What a worker is asked to do.
enum class Kind {
    sync,     // fsync or fdatasync
    removal,  // unlinkat of name in the directory fd
    cut,      // ftruncate of fd to nothing, then name opened and closed
};

// One call of fsync or fdatasync, one removal of a name or one cut, and
// everyone waiting for it.
struct Job {
    int fd = -1;
    bool full = false;  // fsync (some waiter wants more than the data)
    bool keyed = false;
    bool regular = false;  // a regular file: its writes can be started ahead
    dev_t dev = 0;
    ino_t ino = 0;
    Kind kind = Kind::sync;
    std::string name;  // a removal's name, a cut's path to open and close
    int err = 0;       // set beforehand for a request refused at once
    std::vector<Waiter> waiters;
};

struct Request {
    int fd;
    bool datasync;
    Waiter w;
    Kind kind = Kind::sync;
    std::string name;
    int err = 0;         // refused at once: no call is made
    bool known = false;  // st holds the requester's fstat of fd
    struct stat st {};
};

int fdatasync_or_fsync(int fd, bool datasync) { return datasync ? fdatasync(fd) : fsync(fd); }

int cut_to_nothing(int fd) { return ftruncate(fd, 0); }

// A cut, then its name opened and closed: a descriptor of the file's own
// closed while it holds nothing ends what the file system keeps for a file
// cut to nothing (ext4 writes such a file out at the close after its next
// writing, which would hold whoever closes it then).
int cut(cutfn call, int fd, const std::string& path) {
    if ((call ? call : cut_to_nothing)(fd) != 0) return -1;
    if (!path.empty()) {
        // Never held by a FIFO put there, nor led elsewhere by a link.
        const int own = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (own >= 0) close(own);
    }
    return 0;
}

// The one call a request or job asks for; 0 or an errno value.
int make_call(callfn call, cutfn cutcall, int fd, bool datasync, Kind kind, const std::string& name,
              int preset) {
    if (preset) return preset;
    errno = 0;
    int r = 0;
    switch (kind) {
        case Kind::sync:
            r = (call ? call : fdatasync_or_fsync)(fd, datasync);
            break;
        case Kind::removal:
            r = unlinkat(fd, name.c_str(), 0);
            break;
        case Kind::cut:
            r = cut(cutcall, fd, name);
            break;
    }
    return r == 0 ? 0 : (errno ? errno : EIO);
}

struct Pool {
    pid_t owner = 0;
    // Loop thread only.
    std::vector<Request> batch;
    int inflight = 0;  // handed to the workers, not yet called back
    bool started = false;
    int efd = -1;
    // Shared with the workers, under m.
    std::mutex m;
    std::condition_variable work;  // a job was queued, or stop
    std::condition_variable idle;  // a worker ended
    std::deque<std::unique_ptr<Job>> queued;
    std::vector<std::unique_ptr<Job>> done;
    int workers = 0;
    int waiting = 0;  // workers waiting for a job
    bool stop = false;
    long calls = 0;
    // Lock-free signals.
    std::atomic<bool> signalled{false};
    std::atomic<callfn> call{nullptr};
    std::atomic<cutfn> cutcall{nullptr};
};

SyncHooks& hooks() {
    static SyncHooks h;
    return h;
}

Pool*& pool_ptr() {
    static Pool* p = nullptr;
    return p;
}

// The process id, asked once per process: a fork clears it in the child.
std::atomic<pid_t>& cached_pid() {
    static std::atomic<pid_t> pid{0};
    return pid;
}

void forget_pid() { cached_pid().store(0); }

pid_t my_pid() {
    static const int registered = pthread_atfork(nullptr, nullptr, forget_pid);
    (void)registered;
    pid_t pid = cached_pid().load();
    if (pid == 0) {
        pid = getpid();
        cached_pid().store(pid);
    }
    return pid;
}

// The pool of this process.  A forked child inherits a copy whose workers
// do not exist in it and whose mutex a worker may have held at the fork:
// it leaves that copy alone and makes its own.  Asked on every loop pass,
// so the process id is the cached one, not a system call.
Pool& P() {
    Pool*& p = pool_ptr();
    const pid_t me = my_pid();
    if (!p || p->owner != me) {
        p = new Pool;
        p->owner = me;
    }
    return *p;
}

void report(Pool* p, std::unique_ptr<Job> job) {
    {
        std::lock_guard<std::mutex> lk(p->m);
        p->done.push_back(std::move(job));
        ++p->calls;
    }
    uint64_t one = 1;
    // The counter only wakes the loop; it cannot overflow in practice.
    ssize_t w = write(p->efd, &one, sizeof one);
    (void)w;
    // Raised after the write: the loop lowers it before it reads, so a count
    // its read missed always comes with the flag up for the next pass (the
    // other order could leave the descriptor readable with the flag down,
    // and the loop woken on every pass with nothing to collect).
    p->signalled.store(true);
}

// A worker takes its share of what is queued (so that every idle worker
// gets some), starts the writes of all the files of its share at once, and
// then makes the calls one by one: the first call's journal commit then
// carries the other files' data too, and their own calls find little left
// to wait for.  Each answer leaves as soon as its call is made.
void worker(Pool* p) {
    std::vector<std::unique_ptr<Job>> share;
    for (;;) {
        std::unique_lock<std::mutex> lk(p->m);
        ++p->waiting;
        p->work.wait(lk, [p] { return p->stop || !p->queued.empty(); });
        --p->waiting;
        if (p->stop) {
            --p->workers;
            p->idle.notify_all();
            return;
        }
        const size_t others = static_cast<size_t>(p->waiting);
        const size_t n = std::min((p->queued.size() + others) / (others + 1), kBatchMax);
        for (size_t i = 0; i < n && !p->queued.empty(); i++) {
            share.push_back(std::move(p->queued.front()));
            p->queued.pop_front();
        }
        lk.unlock();

        callfn call = p->call.load();
        cutfn cutcall = p->cutcall.load();
        if (share.size() > 1 && !call)
            for (const auto& job : share)
                if (job->regular) sync_file_range(job->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        for (auto& job : share) {
            job->err =
                make_call(call, cutcall, job->fd, !job->full, job->kind, job->name, job->err);
            report(p, std::move(job));
        }
        share.clear();
    }
}

bool start(Pool& p) {
    if (p.efd < 0) {
        p.efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (p.efd < 0) {
            if (hooks().msg)
                hooks().msg("Cannot make the sync pool's event descriptor: %s", strerror(errno));
            return false;
        }
        if (hooks().opened) hooks().opened(p.efd);
    }
    std::lock_guard<std::mutex> lk(p.m);
    p.stop = false;
    while (p.workers < kSyncWorkers) {
        std::thread(worker, &p).detach();
        ++p.workers;
    }
    p.started = true;
    return true;
}

// Calls back every waiter of a job (loop thread).
void finish(Pool& p, Job& job) {
    for (const Waiter& w : job.waiters) {
        --p.inflight;
        w.fn(w.id, w.gen, job.err);
    }
}

}  // namespace

void sync_request(int fd, bool datasync, syncfn fn, int id, uint32_t gen) {
    P().batch.push_back(Request{fd, datasync, Waiter{fn, id, gen}, Kind::sync, {}, 0});
}

void sync_request(int fd, const struct stat& st, bool datasync, syncfn fn, int id, uint32_t gen) {
    Request r{fd, datasync, Waiter{fn, id, gen}, Kind::sync, {}, 0};
    r.known = true;
    r.st = st;
    P().batch.push_back(std::move(r));
}

void sync_unlink(int dirfd, const std::string& name, syncfn fn, int id, uint32_t gen) {
    Request r{dirfd, false, Waiter{fn, id, gen}, Kind::removal, name, 0};
    // A name of its own directory only: never a path that leads elsewhere.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        r.err = EINVAL;
    P().batch.push_back(std::move(r));
}

void sync_truncate(int fd, const std::string& path, syncfn fn, int id, uint32_t gen) {
    P().batch.push_back(Request{fd, false, Waiter{fn, id, gen}, Kind::cut, path, 0});
}

void sync_submit() {
    Pool& p = P();
    if (p.batch.empty()) return;
    if (!p.started && !start(p)) {
        // Without workers the syncs are made here, late rather than never.
        std::vector<Request> batch;
        batch.swap(p.batch);
        for (const Request& r : batch) {
            r.w.fn(r.w.id, r.w.gen,
                   make_call(nullptr, nullptr, r.fd, r.datasync, r.kind, r.name, r.err));
        }
        return;
    }
    std::vector<Request> batch;
    batch.swap(p.batch);
    size_t wake = 0;  // workers to wake; all of them when there is as much to do
    bool all = false;
    {
        std::lock_guard<std::mutex> lk(p.m);
        for (const Request& r : batch) {
            if (r.kind != Kind::sync) {
                // Removals and cuts are never shared: each is its own call.
                auto job = std::make_unique<Job>();
                job->fd = r.fd;
                job->kind = r.kind;
                job->name = r.name;
                job->err = r.err;
                job->waiters.push_back(r.w);
                p.queued.push_back(std::move(job));
                ++p.inflight;
                continue;
            }
            struct stat own;
            const bool keyed = r.known || fstat(r.fd, &own) == 0;
            const struct stat& st = r.known ? r.st : own;
            Job* join = nullptr;
            if (keyed)
                for (auto& q : p.queued)
                    if (q->keyed && q->dev == st.st_dev && q->ino == st.st_ino) {
                        join = q.get();
                        break;
                    }
            if (!join) {
                auto job = std::make_unique<Job>();
                job->fd = r.fd;
                job->keyed = keyed;
                if (keyed) {
                    job->dev = st.st_dev;
                    job->ino = st.st_ino;
                    job->regular = S_ISREG(st.st_mode);
                }
                join = job.get();
                p.queued.push_back(std::move(job));
            }
            if (!r.datasync) join->full = true;
            join->waiters.push_back(r.w);
            ++p.inflight;
        }
        const size_t idle = static_cast<size_t>(p.waiting);
        all = p.queued.size() >= idle;
        wake = std::min(p.queued.size(), idle);
    }
    // A worker woken for nothing would only take the mutex and sleep again
    // (and the loop would pay for waking it): as many as there are calls to
    // make.  A busy worker looks at the queue before it waits again.
    if (all)
        p.work.notify_all();
    else
        for (size_t i = 0; i < wake; i++) p.work.notify_one();
}

void sync_setfd(std::vector<pollfd>& fds) {
    sync_submit();
    Pool& p = P();
    if (p.started && p.efd >= 0) fds.push_back(pollfd{p.efd, POLLIN, 0});
}

int sync_collect() {
    Pool& p = P();
    if (!p.signalled.load(std::memory_order_relaxed)) return 0;
    p.signalled.store(false);
    // One read takes the whole count of the event descriptor (a counter, not
    // a semaphore); what a worker writes after it raises the flag again.
    uint64_t count;
    ssize_t r = read(p.efd, &count, sizeof count);
    (void)r;
    std::vector<std::unique_ptr<Job>> done;
    {
        std::lock_guard<std::mutex> lk(p.m);
        done.swap(p.done);
    }
    int n = 0;
    for (auto& job : done) {
        n += static_cast<int>(job->waiters.size());
        finish(p, *job);
    }
    return n;
}

int sync_pending() {
    Pool& p = P();
    return p.inflight + static_cast<int>(p.batch.size());
}

int sync_drain(int timeout_ms) {
    using std::chrono::steady_clock;
    const auto end = steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // A callback may ask for the next round at once: it goes out before
        // the wait.
        sync_collect();
        sync_submit();
        if (sync_pending() == 0) return 1;
        Pool& p = P();
        int wait = -1;
        if (timeout_ms >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now())
                    .count();
            if (left <= 0) return 0;
            wait = static_cast<int>(left);
        }
        if (p.efd < 0) return 0;  // nothing can answer
        pollfd one{p.efd, POLLIN, 0};
        poll(&one, 1, wait);
    }
}

void sync_set_hooks(const SyncHooks& h) { hooks() = h; }

const SyncHooks& sync_hooks() { return hooks(); }

void sync_set_call_for_test(int (*call)(int fd, bool datasync)) { P().call.store(call); }

void sync_set_truncate_for_test(int (*call)(int fd)) { P().cutcall.store(call); }

void sync_shutdown() {
    Pool& p = P();
    std::vector<std::unique_ptr<Job>> dropped;
    {
        std::unique_lock<std::mutex> lk(p.m);
        p.stop = true;
        p.work.notify_all();
        p.idle.wait(lk, [&p] { return p.workers == 0; });
        for (auto& q : p.queued) dropped.push_back(std::move(q));
        p.queued.clear();
    }
    p.started = false;
    // Every requester hears of its request: the calls made answer as they
    // came out, the others as cancelled, so that nobody waits for ever.
    sync_collect();
    for (auto& job : dropped) {
        job->err = ECANCELED;
        finish(p, *job);
    }
    std::vector<Request> batch;
    batch.swap(p.batch);
    for (const Request& r : batch) r.w.fn(r.w.id, r.w.gen, ECANCELED);
}

long sync_calls_made() {
    Pool& p = P();
    std::lock_guard<std::mutex> lk(p.m);
    return p.calls;
}

}  // namespace qn
