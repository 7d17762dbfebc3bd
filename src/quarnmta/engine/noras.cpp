// noras.cpp - dial-up on a platform without it: nothing to check or hang up.
#include "quarnmta/engine/ras.h"

namespace mta {

void ras_checkall() {}
int ras_hangup() { return 0; }

}  // namespace mta
