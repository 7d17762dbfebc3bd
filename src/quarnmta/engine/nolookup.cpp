// nolookup.cpp - the user-lookup service while it is not built: no
// authentication process runs, no request is ever queued, so nothing is
// answered, flushed or killed.
#include "quarnmta/engine/lookup.h"

namespace mta {

void lookup_init() {}
void lookup_cacheinit() {}
void lookup_killall() {}
void lookup_cacheclear() {}
void lookup_setfd(std::vector<pollfd>&) {}
int lookup_idle() { return 0; }
void lookup_probe_bad() {}
void lookup_flush(int) {}

}  // namespace mta
