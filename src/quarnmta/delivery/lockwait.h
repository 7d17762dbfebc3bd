// lockwait.h - a busy drop-file flock waited for off the loop.
//
// With more than one loop, the loops append to the same drop files and
// take each one's flock for the few system calls of one copy.  A loop that
// finds the lock busy would otherwise try again from a timer, milliseconds
// later, while the lock is free again within microseconds.  This unit's
// one thread (started at the first request) tries every waiting lock again
// every few tens of microseconds, backing off to a millisecond while none
// comes free, and reports each through an event descriptor in the loop's
// poll set; the loop runs the requester's callback.  The thread touches
// nothing but the descriptors it is handed and its own lists.
//
// A flock belongs to the open file description, so a lock taken through
// the duplicate the thread holds is the requester's lock; the thread closes
// its duplicate once it has tried for the last time.  A requester that is
// gone by then has closed its own descriptor, and the last close lets the
// lock go.  Only for flock: a record lock of fcntl would be let go by the
// duplicate's close (lockwait_usable says whether the unit may be used).
#pragma once

#include <poll.h>

#include <cstdint>
#include <vector>

namespace mta {

// fn(id, gen, err) in the loop: err 0 (the lock is held), EWOULDBLOCK
// (still busy when the wait ran out) or the errno of the flock.
using lockwaitfn = void (*)(int id, uint32_t gen, int err);

// True when a lock may be waited for here: more than one loop, and flock
// (not fcntl) locks.
bool lockwait_usable();
// Waits for fd's exclusive flock for at most wait_ms; false when the
// request cannot be made (no duplicate, no thread): the caller goes on as
// without this unit.  fn follows exactly once otherwise.
bool lockwait_request(int fd, long long wait_ms, lockwaitfn fn, int id, uint32_t gen);
// The loop: the event descriptor into the poll set while a request is out.
void lockwait_setfd(std::vector<pollfd>& fds);
// The loop, after its wait: runs the callbacks of the answered requests;
// how many.  One memory read while none is answered.
int lockwait_collect();
// Requests not yet called back.
int lockwait_pending();

}  // namespace mta
