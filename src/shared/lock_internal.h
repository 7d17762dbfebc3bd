// lock_internal.h - the state of the lock unit, for tests: the held list,
// the private name, the pause of the waiting calls and a reset.  The unit's
// time is shared/clock.h, which tests fix and advance.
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

// The pause of the waiting calls (nanosleep); a test that fixed the clock
// passes one that advances it.  nullptr: the real pause.
using lock_pausefn = void (*)(long long ms);
void lock_set_pause_for_test(lock_pausefn pause);

// Forgets everything without touching a file: style, id, held lists, pause.
void lock_reset_for_test();

}  // namespace qn
