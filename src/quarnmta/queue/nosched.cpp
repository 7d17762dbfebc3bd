// nosched.cpp - queue scheduling while it is not built: the index stays
// empty.  que_init still empties the set of queue numbers, which the queue
// files keep.
#include "quarnmta/queue/queue.h"

namespace mta {

void que_init(int) { que_clearnums(); }
int que_scan(const char*) { return 0; }
int que_readin(int, int, const char*) { return 0; }
void que_reread(int, int) {}

}  // namespace mta
