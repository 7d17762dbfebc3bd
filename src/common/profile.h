// profile.h - profiling slots of the SMTP server.
//
// Cheap always-on timing of the server's main activities: code brackets an
// activity with pf_start and pf_end on a numbered slot; the control
// extension prints the table with pf_disp.  Start-up calls pf_init.  Slots
// only measure; they never change what the server does.
#pragma once

#include <ctime>

namespace qn {

constexpr int kPfSlots = 35;
constexpr int kPfNameMax = 39;

enum PfSlot : int {
    PF_POLL_LOOP = 0,
    PF_IDLE = 1,
    PF_DROP = 2,
    PF_QUE = 3,
    PF_SEND = 4,
    PF_CMD = 5,
    PF_LOOKUP = 6,
    PF_ROBOT = 7,
    PF_AUTH_RESP = 8,
    PF_ADDRESS = 9,
    PF_DROPCALC = 10,
    PF_LIB_ISME = 11,
    PF_SELECT = 12,
    PF_TCP_MISC = 13,
    PF_TCP_CMD = 14,
    PF_TCP_READ = 15,
    PF_TCP_WRITE = 16,
    PF_TCP_SEND = 17,
    PF_LOOKUP_NEXT = 18,
    PF_QUE_ADD = 19,
    PF_QUE_REMOVE = 20,
    PF_SELECT_ONLY = 21,
    PF_TCP_NEW = 22,
    PF_CACHE_CALLBACK = 23,
    PF_READ_CALLBACK = 24,
    PF_CMD_CONNECT = 25,
    PF_CMD_CLOSE = 26,
    PF_CMD_BACKGND = 27,
    PF_CMD_DO = 28,
    PF_CMD_DATA = 29,
    PF_SEND_CALLBACK = 30,
    PF_MX_BKGND = 31,
    PF_MX_SUCCESS = 32,
    PF_MX_FAILED = 33,
    PF_MX_CALLBACK = 34,
};

struct pf_slot {
    const char* name = "";
    int enabled = 0;
    int calls = 0;
    long start_ms = 0;  // wall clock at the current pf_start
    std::clock_t start_cpu = 0;
    long total_ms = 0;
    long peak_ms = 0;
    double total_cpu = 0;  // clock ticks
    double peak_cpu = 0;
};

void pf_init();
void pf_start(int slot);
void pf_end(int slot);
void pf_disp(int chan);

// The slot's record, nullptr for a bad number; for reports and tests.
const pf_slot* pf_get(int slot);
// Forgets everything, as if the process had just started; for tests.
void pf_reset_for_test();

}  // namespace qn
