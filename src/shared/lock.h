// lock.h - file locks and dot-locks.
//
// Mailbox drop files are shared by the SMTP server's local delivery, the
// POP3 server and its slave.  myflock takes a whole-file lock with flock,
// or with fcntl record locks when lock_fcntl is set; dot-locks add a lock
// file "F.lock" (a hard link of the holder's private "F.lock_<pid>_<id>")
// that a waiter asks a holder to give up by creating "F.waiting".  Held
// dot-locks are released lazily: a release keeps the lock for a moment in
// case the same process wants it again, and dotlock_idle gives up those
// idle for more than two seconds.  Dot-locks are off until dotlock_setid
// names a lock id.  Linked by every program of the suite.
//
// Not built yet: nolock.cpp stands in (no lock can be taken; dot-locks stay
// off).
#pragma once

namespace qn {

// Selects fcntl (on 1) or flock (0) for myflock.
void myflock_set_fcntl(int on);
// "flock_fcntl_enabled" or "flock_fcntl_disabled".
const char* myflock_style();
// Locks or unlocks descriptor fd: op holds the flock bits shared 1,
// exclusive 2, non-blocking 4, unlock 8.  0, or -1 with errno set.
[[nodiscard]] int myflock(int fd, int op);

// A non-empty id turns dot-locks on, an empty one off.
void dotlock_setid(const char* id);
// Releases for real every held dot-lock not used for more than 2 seconds.
void dotlock_idle();
// Releases for real every held dot-lock (exit, orderly stop).
void dotlock_exit();

}  // namespace qn
