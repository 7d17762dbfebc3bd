// bomb.h - the mail-bomb detector.
//
// Local delivery counts each sender and recipient pair; a pair over
// bomb_max within the decay window is a mail bomb: the message is stored
// aside and the administrator gets a notice.  Housekeeping decays the
// counters every 360 seconds.
//
// Not built yet: nobomb.cpp stands in (nothing is counted, no pair is a
// bomb).
#pragma once

namespace mta {

void bomb_init();    // start-up: empty counters
void bomb_crunch();  // decays every counter
// Counts one message from from to to: 0 when the pair is a mail bomb, 1
// otherwise.
int bomb_cacheadd(const char* to, const char* from);
// A mail bomb of channel c's message: the copy aside and the notice.
void bomb_hit(int c, const char* from, const char* to);

}  // namespace mta
