// noschan.cpp - stand-in for the slave pool: no slave is started, every
// burst is made in the server itself, and no expiry run starts.
#include "quarnbox/schan.h"

namespace pop {

bool schan_enabled() { return false; }
int schan_first() { return 1; }
int schan_que(int) { return 0; }
void schan_spawn() {}
void schan_poll() {}
void schan_expire(int, int) {}
void schan_exit_all() {}
bool schan_queued() { return false; }

}  // namespace pop
