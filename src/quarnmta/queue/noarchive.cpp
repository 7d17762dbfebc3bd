// noarchive.cpp - the message archive while it is not built: nothing is
// archived, so there is nothing to cull.
#include "quarnmta/queue/archive.h"

namespace mta {

void check_archive() {}
void archive_out(int) {}

}  // namespace mta
