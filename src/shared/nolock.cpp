// nolock.cpp - locks while they are not built: no lock can be taken, so a
// caller that needs one fails rather than writing unlocked; dot-locks stay
// off and none is ever held.
#include <cerrno>

#include "shared/lock.h"

namespace qn {

void myflock_set_fcntl(int) {}
const char* myflock_style() { return "flock_fcntl_disabled"; }

int myflock(int, int) {
    errno = ENOSYS;
    return -1;
}

void dotlock_setid(const char*) {}
void dotlock_idle() {}
void dotlock_exit() {}

}  // namespace qn
