// nodeliver.cpp - local delivery while it is not built: no drop file is
// remembered as over its quota.
#include "quarnmta/delivery/deliver.h"

namespace mta {

int cmd_cache_quotacheck(const char*) { return 0; }

}  // namespace mta
