// clock.cpp - the one clock of the suite, and the wake-up marks of a loop.
//
// The system's real-time clock read through clock_gettime (a call that
// does not enter the kernel on Linux), unless a test has fixed the time.
// The state is one struct, so a test that fixes the clock can release it.
#include "shared/clock.h"

#include <time.h>

namespace qn {

namespace {

struct ClockState {
    bool fixed = false;
    long long sec = 0;
    long usec = 0;
    long long wake = kWakeNever;
};

ClockState& st() {
    static ClockState s;
    return s;
}

}  // namespace

void clock_read(long long& sec, long& usec) {
    const ClockState& s = st();
    if (s.fixed) {
        sec = s.sec;
        usec = s.usec;
        return;
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    sec = static_cast<long long>(ts.tv_sec);
    usec = static_cast<long>(ts.tv_nsec / 1000);
}

time_t clock_now() {
    long long sec;
    long usec;
    clock_read(sec, usec);
    return static_cast<time_t>(sec);
}

long long clock_ms() {
    long long sec;
    long usec;
    clock_read(sec, usec);
    // A test may fix the clock far beyond what milliseconds can count.
    if (sec > LLONG_MAX / 1000 - 1) return LLONG_MAX;
    if (sec < LLONG_MIN / 1000 + 1) return LLONG_MIN;
    return sec * 1000 + usec / 1000;
}

void clock_set_for_test(long long sec, long usec) {
    ClockState& s = st();
    s.fixed = true;
    s.sec = sec + usec / 1000000;
    s.usec = usec % 1000000;
    if (s.usec < 0) {
        s.usec += 1000000;
        s.sec--;
    }
}

void clock_advance_for_test(long long ms) {
    ClockState& s = st();
    if (!s.fixed) {
        long long sec;
        long usec;
        clock_read(sec, usec);
        clock_set_for_test(sec, usec);
    }
    long long us = s.usec + (ms % 1000) * 1000;
    s.sec += ms / 1000 + us / 1000000;
    s.usec = static_cast<long>(us % 1000000);
    if (s.usec < 0) {
        s.usec += 1000000;
        s.sec--;
    }
}

void clock_release_for_test() { st().fixed = false; }

bool clock_is_fixed() { return st().fixed; }

void wake_at(long long ms) {
    ClockState& s = st();
    if (ms < s.wake) s.wake = ms;
}

void wake_now() { wake_at(kWakeNow); }

long long wake_take() {
    ClockState& s = st();
    long long w = s.wake;
    s.wake = kWakeNever;
    return w;
}

}  // namespace qn
