// profile.h - the SMTP server's profiling slots: their numbers and names.
//
// The slots themselves (pf_start, pf_end, pf_disp, switching them on and
// off) are the suite's shared unit, shared/profile.h; this header numbers
// the SMTP server's 35 activities.  Start-up calls pf_mta_setup, which
// names the slots, lets the report write to channels with tcp_write_s and
// switches measuring on when the setting "profiling" is true (reloads call
// it again), then pf_init.
#pragma once

#include "shared/profile.h"

namespace qn {

constexpr int kPfSlots = 35;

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

extern const char* const kMtaPfNames[kPfSlots];

// Names the slots, installs the report's writer and switches measuring as
// the settings say.
void pf_mta_setup();

}  // namespace qn
