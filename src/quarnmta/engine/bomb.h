// bomb.h - the mail-bomb detector.
//
// Local delivery counts each sender and recipient pair; a pair over
// bomb_max within the decay window is a mail bomb: the message is stored
// aside and the administrator gets a notice.  Housekeeping decays the
// counters every 360 seconds.
//
// Not built yet: nobomb.cpp stands in (nothing is counted).
#pragma once

namespace mta {

void bomb_init();    // start-up: empty counters
void bomb_crunch();  // decays every counter

}  // namespace mta
