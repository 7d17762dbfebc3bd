// profile.h - profiling slots: timing of a program's main activities.
//
// Code brackets an activity with pf_start and pf_end on a numbered slot; the
// report (pf_disp) lists per slot the calls, the shares of wall and
// processor time, averages and peaks.  Each program names its own slots
// once at start-up (pf_names: the SMTP server's 35 in common/profile.h, the
// POP3 server's own); pf_init enables and clears them.  Slots only measure;
// they never change what a program does.
//
// Measuring is switched on and off as a whole (pf_report).  While it is off
// pf_start and pf_end test one flag and return, so brackets cost nothing in
// a server that nobody profiles.  While it is on each bracket reads the
// suite's clock (wall milliseconds, shared/clock.h) and the processor time
// of the calling thread, the cheapest processor clock the system has.
//
// pf_disp writes to a channel of the program through the writer the
// program installs at start-up (pf_set_writer); without one it writes
// nothing.
#pragma once

namespace qn {

constexpr int kPfSlotsMax = 64;
constexpr int kPfNameMax = 39;

struct pf_slot {
    const char* name = "";
    int enabled = 0;
    int calls = 0;
    long long start_ms = 0;   // wall clock at the current pf_start
    long long start_cpu = 0;  // processor time (microseconds) at the current pf_start
    long total_ms = 0;
    long peak_ms = 0;
    double total_cpu = 0;  // clock ticks (CLOCKS_PER_SEC per second)
    double peak_cpu = 0;
};

// The program's slot names, slot i named names[i]; at most kPfSlotsMax.
void pf_names(const char* const* names, int n);
int pf_count();

// Whether the slots measure at all.
void pf_report(bool on);
bool pf_report_on();

void pf_init();

namespace pf_detail {
extern bool measuring;
void start(int slot);
void end(int slot);
}  // namespace pf_detail

inline void pf_start(int slot) {
    if (pf_detail::measuring) pf_detail::start(slot);
}
inline void pf_end(int slot) {
    if (pf_detail::measuring) pf_detail::end(slot);
}

using pf_writer = void (*)(int chan, const char* text);
void pf_set_writer(pf_writer w);
void pf_disp(int chan);

// The slot's record, nullptr for a bad number; for reports and tests.
const pf_slot* pf_get(int slot);
// Forgets everything but the names and the writer, as if the program had
// just started (measuring off); for tests.
void pf_reset_for_test();

}  // namespace qn
