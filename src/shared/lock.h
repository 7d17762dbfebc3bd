// lock.h - file locks and dot-locks.
//
// Mailbox drop files are shared by the SMTP server's local delivery, the
// POP3 server and its slave, also across hosts that share the mail
// directories over NFS.  Two kinds of lock guard them:
//
//   myflock     a whole-file advisory lock on an open descriptor, by flock or
//               (after myflock_set_fcntl(1), the lock_fcntl setting) by fcntl
//               record locks over the whole file.
//   dot-locks   a lock file "F.lock" beside the locked file F.  It exists
//               while some process holds the lock and is a hard link of the
//               holder's private, empty file "F.lock_<pid>_<id>", so its link
//               count is 2.  Only link() makes F.lock, so the protocol also
//               holds over NFS: a process holds the lock exactly when its
//               private file has two links and F.lock is that same file.  A
//               waiter creates "F.waiting" to ask a holder to give it up.
//
// Dot-locks are off until dotlock_setid names a non-empty lock id (the
// lock_id setting); while off every dot-lock call answers 1 and touches no
// file.  Held dot-locks are released lazily: dotlock_free keeps the lock for
// a moment in case this process wants the same file again, and dotlock_idle
// gives up those unused for more than two seconds.  A lock file is broken
// (removed by a waiter) only when it is older than the stale age, never for
// its link count alone: other programs' dot-locks have one link.
//
// Waiting.  No call here sleeps but the waiting dotlock_get family, which is
// for programs without a loop (the slave, the tools).  A server loop takes a
// dot-lock with dotlock_try, one attempt per call that never sleeps, keeping a
// DotlockTry per pending lock between its passes:
//
//     // in the session (or delivery) record: qn::DotlockTry dl;
//     // each loop pass, once dl.next_ms has come (dotlock_retry_in(dl) == 0):
//     switch (qn::dotlock_try(path, std::max(wait, qn::kDotlockMinWait), stale, dl)) {
//     case qn::DL_HELD:    write the file, then qn::dotlock_free(path); break;
//     case qn::DL_BUSY:    stay paused; try again on a later pass;       break;
//     case qn::DL_TIMEOUT: the wait is over: carry on as force says;     break;
//     case qn::DL_ERROR:   the private file could not be made: fail;     break;
//     }
//
// A busy answer also marks the loop's wake-up (wake_at of shared/clock.h) at
// dl.next_ms, so a loop that waits in poll comes back in time to retry.
// A DotlockTry starts afresh on the first call with it and again after a
// final answer (held, timeout, error); dotlock_abandon gives a wait up early
// (a session that closes while it waits).  The wait is counted from its first call, so the
// one-second rests of a hand-over and the 20-second minimum of dotlock_get are spent on the
// caller's later passes.  Pass kDotlockMinWait as the least wait where the caller would use
// dotlock_get, the wait itself where it would use dotlock_get_nowrite.
//
// Messages go to the printf-style callbacks given to dotlock_setid (none by
// default); only this unit's own texts are passed as the format.  The state
// (id, held list, style) is per process; a forked child starts with no held
// locks and a private name of its own.  Linked by every program of the suite.
#pragma once

#include <sys/file.h>

#include <cstddef>
#include <string>

namespace qn {

// --- myflock ----------------------------------------------------------------
constexpr int kLockShared = 1;
constexpr int kLockExclusive = 2;
constexpr int kLockNonBlock = 4;
constexpr int kLockUnlock = 8;
static_assert(kLockShared == LOCK_SH && kLockExclusive == LOCK_EX && kLockNonBlock == LOCK_NB &&
                  kLockUnlock == LOCK_UN,
              "myflock passes its bits on to flock unchanged");

// Selects fcntl (on 1) or flock (0) for myflock.
void myflock_set_fcntl(int on);
// "flock_fcntl_enabled" or "flock_fcntl_disabled".
const char* myflock_style();
// Locks or unlocks descriptor fd: op holds the bits above.  With fcntl the
// whole file is locked (a write lock for exclusive, read for shared, which
// need the descriptor open for writing or reading), and a refusal comes back
// as EWOULDBLOCK, never EACCES.  0, or -1 with errno set.  Without
// kLockNonBlock the call waits for the lock: loop callers always pass it.
[[nodiscard]] int myflock(int fd, int op);

// --- dot-locks ----------------------------------------------------------------
constexpr std::size_t kDotlockNameMax = 999;      // longest name of a lock file
constexpr std::size_t kDotlockWaitingBase = 300;  // characters of F in "F.waiting"
constexpr int kDotlockMinWait = 20;               // least wait of dotlock_get, seconds
constexpr int kDotlockStaleMin = 120;             // stale age is kept within these
constexpr int kDotlockStaleMax = 600;
constexpr int kDotlockIdleMs = 2000;   // a released lock is kept this long unused
constexpr int kDotlockReuseMs = 3000;  // and reused without hand-over this long
constexpr int kDotlockClockSkew = 30;  // seconds a lock file may lie in the future

// printf-style message output (the SMTP server's msgwrap, the POP side's
// logs).  Only this unit's own texts are passed as the format.
using lock_msgfn = int (*)(const char* fmt, ...);

// A non-empty id turns dot-locks on (the private name is "<pid>_<id>", the id
// cut at a CR or LF, a '/' or control byte in it written as '_'); an empty
// or null id turns them off.  Locks held under an earlier id are released
// first.  msg receives the diagnostic lines; err the lines of the idle
// release and of the pause before a hand-over (the POP side's error log;
// msg when null).
void dotlock_setid(const char* id, lock_msgfn msg = nullptr, lock_msgfn err = nullptr);

enum class DotlockStatus {
    DL_HELD,     // the lock is ours
    DL_BUSY,     // not yet: try again once next_ms has come
    DL_TIMEOUT,  // more than the wait has passed since the first try
    DL_ERROR,    // the private file cannot be made, or the name is too long
};
using enum DotlockStatus;

// Where one wait for one dot-lock stands between the caller's passes.  The
// unit owns the fields; callers read next_ms at most.
struct DotlockTry {
    enum class Phase { fresh, reuse, handover, resting, taking };
    Phase phase = Phase::fresh;
    std::string fname;          // the locked file
    int wait = 0;               // seconds allowed from the first try
    int too_old = 0;            // stale age, seconds
    long long start_ms = 0;     // the first try
    long long next_ms = 0;      // no file-system work before this time
    long long last_report = 0;  // whole seconds waited at the last progress line
    int badlinks = 0;           // sightings of F.lock with one link
    bool made_waiting = false;  // this wait created F.waiting
    bool said_exists = false;   // once-per-wait lines
    bool said_notyet = false;
    bool said_notreg = false;
};

// One attempt at the dot-lock on fname (see the top of this file); never
// sleeps.  too_old is kept within kDotlockStaleMin..kDotlockStaleMax.
// DL_HELD at once while dot-locks are off.
[[nodiscard]] DotlockStatus dotlock_try(const char* fname, int wait, int too_old, DotlockTry& t);
// Gives up the wait of t: removes the marker it left and makes t fresh.
void dotlock_abandon(DotlockTry& t);
// Milliseconds until the next attempt of t can do anything (0: now).
long long dotlock_retry_in(const DotlockTry& t);

// The waiting forms (callers without a loop): take the dot-lock on fname,
// waiting up to max(wait, 20) seconds (dotlock_get) or wait seconds
// (dotlock_get_nowrite); 1 when held, force when the wait ran out, 0 when the
// private file cannot be made.  dotlock_get_wait is dotlock_get(fname, 10, 1,
// 100).
[[nodiscard]] int dotlock_get(const char* fname, int wait, int force, int too_old);
[[nodiscard]] int dotlock_get_nowrite(const char* fname, int wait, int force, int too_old);
[[nodiscard]] int dotlock_get_wait(const char* fname);

// Lazy release: fname stays locked in the held list until dotlock_idle finds
// it unused, or a waiter asks for it while this process takes it again.  1.
// Until then a lock the program holds (taken and not released) is never
// given up but by dotlock_exit.
int dotlock_free(const char* fname);
// Releases fname for real at once (and forgets it in the held list).  1.
int dotlock_free_nowrite(const char* fname);
// Lazy release of fname, then dotlock_exit.  1.
int dotlock_free_now(const char* fname);
// Releases for real every held dot-lock not used for more than 2 seconds.
void dotlock_idle();
// Releases for real every dot-lock, held or in use (exit, orderly stop).
void dotlock_exit();

// 0 when fname does not exist, 1 when it is at most max_age seconds old, 2
// when older (1 while dot-locks are off).
int dotlock_exists(const char* fname, int max_age, int verbose);
// The size of fname, 0 when missing (1 while dot-locks are off).
long long dotlock_size(const char* fname);

}  // namespace qn
