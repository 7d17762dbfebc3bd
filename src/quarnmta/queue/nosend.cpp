// nosend.cpp - send slots while they are not built: no slot is ever taken,
// so every slot is free and the driver has nothing to do.
#include "quarnmta/queue/send.h"

namespace mta {

void send_init() {}
void send_background() {}
int send_isfree(int) { return 1; }

}  // namespace mta
