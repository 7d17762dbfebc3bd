// nosched.cpp - queue scheduling while it is not built: the index stays
// empty.
#include "quarnmta/queue/queue.h"

namespace mta {

void que_init(int) {}
int que_scan(const char*) { return 0; }

}  // namespace mta
