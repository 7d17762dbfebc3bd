// nospool.cpp - the spool import while it is not built: nothing is imported,
// neither by housekeeping nor by the control command.
#include "quarnmta/queue/queue.h"

namespace mta {

void que_scanspool() {}
int que_scanin(const char*, int) { return 0; }

}  // namespace mta
