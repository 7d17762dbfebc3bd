// norobot.cpp - delivery programs while they are not built: none is ever
// started, so there is nothing to feed, reap or kill.
#include "quarnmta/engine/robot.h"

namespace mta {

void robot_init() {}
void robot_tryemall() {}
void robot_genocide() {}

}  // namespace mta
