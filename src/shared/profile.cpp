// profile.cpp - profiling slots: timing of a program's main activities.
//
// Owns the slots of the program (named by pf_names): per slot the calls,
// the wall time in milliseconds from the suite's clock and the processor
// time of the calling thread (getrusage, converted to CLOCKS_PER_SEC ticks),
// totals and peaks, and the moment profiling began.  Every program is one
// thread around its loop, so the thread's processor time is the program's.
// pf_disp formats the table and hands it line by line to the program's
// writer.
#include "shared/profile.h"

#include <sys/resource.h>

#include <array>
#include <cstdio>
#include <ctime>

#include "shared/clock.h"

namespace qn {

namespace pf_detail {
bool measuring = false;
}

namespace {

struct Slot {
    pf_slot pub;
    bool running = false;  // a pf_start is waiting for its pf_end
};

struct ProfileState {
    std::array<Slot, kPfSlotsMax> slots;
    const char* const* names = nullptr;
    int count = 0;
    bool started = false;
    long long start_ms = 0;
    long long start_cpu = 0;
    pf_writer writer = nullptr;
};

ProfileState& st() {
    static ProfileState s;
    return s;
}

bool valid(int slot) { return slot >= 0 && slot < st().count; }

// Processor time of this thread in microseconds.
long long cpu_us() {
    rusage ru{};
    if (getrusage(RUSAGE_THREAD, &ru) != 0) return 0;
    return (static_cast<long long>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000 +
           ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

double us_to_ticks(long long us) { return static_cast<double>(us) * CLOCKS_PER_SEC / 1e6; }

double ticks_to_ms(double ticks) { return ticks * 1000.0 / CLOCKS_PER_SEC; }

void begin_profiling() {
    ProfileState& s = st();
    s.started = true;
    s.start_ms = clock_ms();
    s.start_cpu = cpu_us();
}

void clear_slots(bool enable) {
    ProfileState& s = st();
    for (int i = 0; i < kPfSlotsMax; ++i) {
        s.slots[i] = Slot{};
        if (i < s.count) {
            s.slots[i].pub.name = s.names[i];
            s.slots[i].pub.enabled = enable ? 1 : 0;
        }
    }
}

void write_line(int chan, const char* text) {
    if (st().writer) st().writer(chan, text);
}

}  // namespace

namespace pf_detail {

void start(int slot) {
    if (!st().started) begin_profiling();
    if (!valid(slot)) return;
    Slot& sl = st().slots[slot];
    if (!sl.pub.enabled) return;
    sl.pub.start_ms = clock_ms();
    sl.pub.start_cpu = cpu_us();
    sl.running = true;
}

void end(int slot) {
    if (!valid(slot)) return;
    Slot& sl = st().slots[slot];
    if (!sl.pub.enabled || !sl.running) return;
    sl.running = false;
    pf_slot& p = sl.pub;
    const long ms = static_cast<long>(clock_ms() - p.start_ms);
    const double ticks = us_to_ticks(cpu_us() - p.start_cpu);
    ++p.calls;
    p.total_ms += ms;
    if (ms > p.peak_ms) p.peak_ms = ms;
    p.total_cpu += ticks;
    if (ticks > p.peak_cpu) p.peak_cpu = ticks;
}

}  // namespace pf_detail

void pf_names(const char* const* names, int n) {
    ProfileState& s = st();
    s.names = names;
    s.count = names ? (n < 0 ? 0 : n > kPfSlotsMax ? kPfSlotsMax : n) : 0;
    clear_slots(false);
}

int pf_count() { return st().count; }

void pf_report(bool on) { pf_detail::measuring = on; }

bool pf_report_on() { return pf_detail::measuring; }

void pf_init() {
    clear_slots(true);
    begin_profiling();
}

void pf_set_writer(pf_writer w) { st().writer = w; }

void pf_disp(int chan) {
    ProfileState& s = st();
    const double wall = s.started ? static_cast<double>(clock_ms() - s.start_ms) : 0;
    const double cpu = s.started ? us_to_ticks(cpu_us() - s.start_cpu) : 0;
    char line[256];
    snprintf(line, sizeof line, "%13s %9s %4s %4s %8s %8s %9s %10s\r\n", "Command", "Calls",
             "Perc T", "Perc CPU", "Average", "Ave cpu", "Peak", "Peak cpu");
    write_line(chan, line);
    for (int i = 0; i < s.count; ++i) {
        const pf_slot& p = s.slots[i].pub;
        if (!p.enabled || p.calls < 1) continue;
        const double perc_t = wall > 0 ? 100.0 * p.total_ms / wall : 0;
        const double perc_c = cpu > 0 ? 100.0 * p.total_cpu / cpu : 0;
        snprintf(line, sizeof line, "%13.*s %9d %4.1f%% %4.1f%% %8.1f %8.1f %9d %9.0f\r\n",
                 kPfNameMax, p.name, p.calls, perc_t, perc_c,
                 static_cast<double>(p.total_ms) / p.calls, ticks_to_ms(p.total_cpu) / p.calls,
                 static_cast<int>(p.peak_ms), ticks_to_ms(p.peak_cpu));
        write_line(chan, line);
    }
}

const pf_slot* pf_get(int slot) {
    if (!valid(slot)) return nullptr;
    return &st().slots[slot].pub;
}

void pf_reset_for_test() {
    ProfileState& s = st();
    clear_slots(false);
    s.started = false;
    s.start_ms = 0;
    s.start_cpu = 0;
    pf_detail::measuring = false;
}

}  // namespace qn
