// nonotice.cpp - delivery notices while they are not built: none is sent.
#include "quarnmta/delivery/notice.h"

namespace mta {

void nagadmin_dfull(const char*) {}

}  // namespace mta
