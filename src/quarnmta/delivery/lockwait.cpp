// lockwait.cpp - the thread that waits for busy drop-file flocks (see
// lockwait.h).
#include "quarnmta/delivery/lockwait.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "quarnmta/engine/loops.h"
#include "shared/lock.h"

namespace mta {
namespace {

using steady = std::chrono::steady_clock;

constexpr auto kFirstGap = std::chrono::microseconds(25);
constexpr auto kLastGap = std::chrono::microseconds(1000);

struct Want {
    int fd;  // the thread's duplicate
    steady::time_point until;
    lockwaitfn fn;
    int id;
    uint32_t gen;
    int err = 0;
};

struct Waiters {
    int efd = -1;
    bool started = false;
    int out = 0;  // loop thread: requests not yet called back
    std::mutex m;
    std::condition_variable more;
    std::vector<Want> asked;  // under m: new requests
    std::vector<Want> done;   // under m: answered
    std::atomic<bool> signalled{false};
};

Waiters*& waiters_ptr() {
    static Waiters* w = nullptr;
    return w;
}

void forget_waiters() { waiters_ptr() = nullptr; }

// The unit of this process: a forked child, which has no thread of ours,
// makes its own (the copy it inherited is left alone).
Waiters& W() {
    static const int registered = pthread_atfork(nullptr, nullptr, forget_waiters);
    (void)registered;
    Waiters*& w = waiters_ptr();
    if (!w) w = new Waiters;
    return *w;
}

void thread_main(Waiters* w) {
    std::vector<Want> mine;
    auto gap = kFirstGap;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(w->m);
            if (mine.empty())
                w->more.wait(lk, [w] { return !w->asked.empty(); });
            else if (w->asked.empty())
                w->more.wait_for(lk, gap, [w] { return !w->asked.empty(); });
            if (!w->asked.empty()) gap = kFirstGap;
            for (auto& a : w->asked) mine.push_back(a);
            w->asked.clear();
        }
        std::vector<Want> answered;
        const auto now = steady::now();
        for (size_t i = 0; i < mine.size();) {
            Want& a = mine[i];
            int err = 0;
            if (flock(a.fd, LOCK_EX | LOCK_NB) != 0) {
                err = errno == EAGAIN ? EWOULDBLOCK : errno;
                if (err == EWOULDBLOCK && now < a.until) {
                    i++;
                    continue;
                }
            }
            a.err = err;
            close(a.fd);
            answered.push_back(a);
            mine[i] = mine.back();
            mine.pop_back();
        }
        if (answered.empty()) {
            gap =
                std::min(gap * 2, std::chrono::duration_cast<std::chrono::microseconds>(kLastGap));
            continue;
        }
        gap = kFirstGap;
        {
            std::lock_guard<std::mutex> lk(w->m);
            for (auto& a : answered) w->done.push_back(a);
        }
        uint64_t one = 1;
        ssize_t n = write(w->efd, &one, sizeof one);
        (void)n;
        // Raised after the write, as the sync pool does: a count the loop's
        // read missed comes with the flag up.
        w->signalled.store(true);
    }
}

bool start(Waiters& w) {
    if (w.started) return true;
    if (w.efd < 0) {
        w.efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (w.efd < 0) return false;
    }
    try {
        std::thread(thread_main, &w).detach();
    } catch (...) {
        return false;
    }
    w.started = true;
    return true;
}

}  // namespace

bool lockwait_usable() {
    return loops_many() && std::strcmp(qn::myflock_style(), "flock_fcntl_disabled") == 0;
}

bool lockwait_request(int fd, long long wait_ms, lockwaitfn fn, int id, uint32_t gen) {
    Waiters& w = W();
    if (!start(w)) return false;
    const int dup = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return false;
    Want a{dup, steady::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms), fn, id, gen};
    {
        std::lock_guard<std::mutex> lk(w.m);
        w.asked.push_back(a);
    }
    w.more.notify_one();
    w.out++;
    return true;
}

void lockwait_setfd(std::vector<pollfd>& fds) {
    Waiters& w = W();
    if (w.out > 0 && w.efd >= 0) fds.push_back(pollfd{w.efd, POLLIN, 0});
}

int lockwait_collect() {
    Waiters& w = W();
    if (!w.signalled.load(std::memory_order_relaxed)) return 0;
    w.signalled.store(false);
    uint64_t n = 0;
    ssize_t r = read(w.efd, &n, sizeof n);
    (void)r;
    std::vector<Want> done;
    {
        std::lock_guard<std::mutex> lk(w.m);
        done.swap(w.done);
    }
    for (const Want& a : done) {
        w.out--;
        a.fn(a.id, a.gen, a.err);
    }
    return static_cast<int>(done.size());
}

int lockwait_pending() { return W().out; }

}  // namespace mta
