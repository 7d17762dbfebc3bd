// nospool.cpp - the spool import while it is not built: nothing is imported.
#include "quarnmta/queue/queue.h"

namespace mta {

void que_scanspool() {}

}  // namespace mta
