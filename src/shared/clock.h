// clock.h - the one clock of the suite, and the wake-up marks of a loop.
//
// Every part of every program takes the time from here: whole seconds for
// stored times, schedules and time-outs (clock_now), milliseconds for short
// intervals and the loop's waits (clock_ms), or both at once with
// microseconds for time stamps (clock_read).  All three read the same
// source, so a deadline computed in seconds converts exactly into one in
// milliseconds: second s begins at millisecond s * 1000.
//
// Tests fix the clock (clock_set_for_test) and move it on
// (clock_advance_for_test) instead of waiting; nothing else changes it.
//
// Wake-up marks: a loop that waits in poll must not sleep past the next
// piece of timed work.  Work that runs from the loop tells it when it next
// needs to run (wake_at, or wake_now for "on the very next pass"); the loop
// takes the earliest mark before it waits (wake_take), which also forgets
// them all, so every job marks again each time it runs.  A mark in the past
// means "do not wait at all".
#pragma once

#include <climits>
#include <ctime>

namespace qn {

constexpr long long kWakeNever = LLONG_MAX;
constexpr long long kWakeNow = LLONG_MIN / 4;  // long past, and safe to subtract from

time_t clock_now();    // seconds since the epoch
long long clock_ms();  // milliseconds since the epoch
void clock_read(long long& sec, long& usec);

// Fixes the clock at sec and usec until released; advancing moves it on.
void clock_set_for_test(long long sec, long usec = 0);
void clock_advance_for_test(long long ms);
// Back to the system's clock.
void clock_release_for_test();
bool clock_is_fixed();

void wake_at(long long ms);
void wake_now();
// The earliest mark since the last call (kWakeNever when none); forgets them.
long long wake_take();

}  // namespace qn
