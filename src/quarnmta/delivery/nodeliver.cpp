// nodeliver.cpp - local delivery while it is not built: no drop file is
// remembered as over its quota, and a message handed on for delivery is
// neither delivered nor queued, so the disposal fails at once and the client
// is told to try again.
#include "quarnmta/delivery/deliver.h"

namespace mta {

int cmd_cache_quotacheck(const char*) { return 0; }

int cmd_process(int) { return 0; }

}  // namespace mta
