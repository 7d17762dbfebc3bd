// nobomb.cpp - the mail-bomb detector while it is not built: nothing is
// counted, so there is nothing to decay.
#include "quarnmta/engine/bomb.h"

namespace mta {

void bomb_init() {}
void bomb_crunch() {}
int bomb_cacheadd(const char*, const char*) { return 1; }
void bomb_hit(int, const char*, const char*) {}

}  // namespace mta
