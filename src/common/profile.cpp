// profile.cpp - profiling slots of the SMTP server.
//
// Owns the 35 slots: per slot the calls, the wall time in milliseconds
// (lib_msecs) and the processor time in clock ticks (clock), totals and
// peaks, and the moment profiling began.  Processor time is converted to
// milliseconds with CLOCKS_PER_SEC.  pf_disp writes the table to a control
// channel with tcp_printf.
#include "common/profile.h"

#include <array>

#include "common/strings.h"
#include "common/sysutil.h"

namespace qn {

namespace {

constexpr const char* kNames[kPfSlots] = {
    "poll loop",     "idle",        "drop",       "que",         "send",       "cmd",
    "lookup",        "robot",       "auth resp",  "address",     "dropcalc",   "lib_isme",
    "select",        "tcp misc",    "tcp cmd",    "tcp read",    "tcp write",  "tcp_send",
    "lookup_next",   "que add",     "que remove", "select only", "tcp new",    "cache callback",
    "read callback", "cmd connect", "cmd close",  "cmd backgnd", "cmd do",     "cmd data",
    "send callback", "mx bkgnd",    "mx success", "mx failed",   "mx callback"};

struct Slot {
    pf_slot pub;
    bool running = false;  // a pf_start is waiting for its pf_end
};

struct ProfileState {
    std::array<Slot, kPfSlots> slots;
    bool started = false;
    long start_ms = 0;
    std::clock_t start_cpu = 0;
};

ProfileState& st() {
    static ProfileState s = [] {
        ProfileState p;
        for (int i = 0; i < kPfSlots; ++i) p.slots[i].pub.name = kNames[i];
        return p;
    }();
    return s;
}

bool valid(int slot) { return slot >= 0 && slot < kPfSlots; }

void begin_profiling() {
    ProfileState& s = st();
    s.started = true;
    s.start_ms = lib_msecs();
    s.start_cpu = std::clock();
}

double cpu_ms(double ticks) { return ticks * 1000.0 / CLOCKS_PER_SEC; }

}  // namespace

void pf_init() {
    ProfileState& s = st();
    for (int i = 0; i < kPfSlots; ++i) {
        s.slots[i] = Slot{};
        s.slots[i].pub.name = kNames[i];
        s.slots[i].pub.enabled = 1;
    }
    begin_profiling();
}

void pf_start(int slot) {
    if (!st().started) begin_profiling();
    if (!valid(slot)) return;
    Slot& sl = st().slots[slot];
    if (!sl.pub.enabled) return;
    sl.pub.start_ms = lib_msecs();
    sl.pub.start_cpu = std::clock();
    sl.running = true;
}

void pf_end(int slot) {
    if (!valid(slot)) return;
    Slot& sl = st().slots[slot];
    if (!sl.pub.enabled || !sl.running) return;
    sl.running = false;
    const long ms = lib_msecs() - sl.pub.start_ms;
    const double ticks = static_cast<double>(std::clock() - sl.pub.start_cpu);
    pf_slot& p = sl.pub;
    ++p.calls;
    p.total_ms += ms;
    if (ms > p.peak_ms) p.peak_ms = ms;
    p.total_cpu += ticks;
    if (ticks > p.peak_cpu) p.peak_cpu = ticks;
}

void pf_disp(int chan) {
    ProfileState& s = st();
    const double wall = s.started ? static_cast<double>(lib_msecs() - s.start_ms) : 0;
    const double cpu = s.started ? static_cast<double>(std::clock() - s.start_cpu) : 0;
    tcp_printf(chan, "%13s %9s %4s %4s %8s %8s %9s %10s\r\n", "Command", "Calls", "Perc T",
               "Perc CPU", "Average", "Ave cpu", "Peak", "Peak cpu");
    for (const Slot& sl : s.slots) {
        const pf_slot& p = sl.pub;
        if (!p.enabled || p.calls < 1) continue;
        const double perc_t = wall > 0 ? 100.0 * p.total_ms / wall : 0;
        const double perc_c = cpu > 0 ? 100.0 * p.total_cpu / cpu : 0;
        tcp_printf(chan, "%13s %9d %4.1f%% %4.1f%% %8.1f %8.1f %9d %9.0f\r\n", p.name, p.calls,
                   perc_t, perc_c, static_cast<double>(p.total_ms) / p.calls,
                   cpu_ms(p.total_cpu) / p.calls, static_cast<int>(p.peak_ms), cpu_ms(p.peak_cpu));
    }
}

const pf_slot* pf_get(int slot) {
    if (!valid(slot)) return nullptr;
    return &st().slots[slot].pub;
}

void pf_reset_for_test() {
    ProfileState& s = st();
    for (int i = 0; i < kPfSlots; ++i) {
        s.slots[i] = Slot{};
        s.slots[i].pub.name = kNames[i];
    }
    s.started = false;
    s.start_ms = 0;
    s.start_cpu = 0;
}

}  // namespace qn
