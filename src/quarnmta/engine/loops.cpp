// loops.cpp - the loops' processes and their messages (one loop for now:
// nothing is forked and nothing is sent).
#include "quarnmta/engine/loops.h"

#include "quarnmta/engine/tcp.h"

namespace mta {

int loops_count() { return 1; }
int loops_index() { return 0; }
int loops_chan_lo() { return RESERVE_CHANS; }
int loops_chan_hi() { return MAX_CHANS; }
bool loops_send(int, LoopMsg, const void*, size_t, int) { return false; }
void loops_on(LoopMsg, loops_handler) {}
void loops_on_end(loops_endfn) {}

}  // namespace mta
