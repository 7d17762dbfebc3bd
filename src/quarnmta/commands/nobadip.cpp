// nobadip.cpp - the bad-IP list while it is not built: nothing is recorded.
#include "quarnmta/commands/badip.h"

namespace mta {

int badip_add(const char*) { return 0; }

}  // namespace mta
