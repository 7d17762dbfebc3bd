// noqueue.cpp - the queue files while they are not built: nothing can be
// queued (every add is a file error), so there are no queue files.
#include "quarnmta/queue/queue.h"

namespace mta {

int que_add(const char*, const char*, const char*, fwdchain&, int, int, const char*, const char*) {
    return -1;
}

int que_filecount() { return 0; }

}  // namespace mta
