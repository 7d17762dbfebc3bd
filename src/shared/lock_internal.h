// lock_internal.h - the state of the lock unit, for tests: the held list,
// the private name, the clock and a reset.
#pragma once

#include <sys/types.h>

#include <list>
#include <string>

#include "shared/lock.h"

namespace qn {

// One held dot-lock that the process released lazily.
struct LOCKLIST {
    std::string fname;       // the locked file
    long long lastused = 0;  // last release or reuse, milliseconds
    long long got = 0;       // when the entry was made or renewed, milliseconds
};

struct LockState {
    int use_fcntl = 0;
    bool enabled = false;
    std::string id;
    std::string me;  // "<pid>_<id>", the private suffix
    pid_t pid = 0;   // the process me was formed for
    bool silent = false;
    std::list<LOCKLIST> locks;  // newest first
    // Locks the program holds now (taken, not yet released): never given up
    // by the idle release or a hand-over, but by dotlock_exit.
    std::list<std::string> inuse;
    lock_msgfn msg = nullptr;
    lock_msgfn err = nullptr;
};

LockState& lock_state();

// The unit's clock, milliseconds since 1970 (compared with file times).
long long lock_now_ms();
// Fixes the clock at ms (0: the real clock again).  While it is fixed the
// waiting calls advance it instead of sleeping.
void lock_set_clock_for_test(long long ms);
void lock_advance_clock_for_test(long long ms);
// Forgets everything without touching a file: style, id, held list, clock.
void lock_reset_for_test();

}  // namespace qn
