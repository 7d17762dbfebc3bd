// noclient.cpp - the outbound SMTP client while it is not built: no slot is
// ever started, so no event reaches it.
#include "quarnmta/queue/send.h"

namespace mta {

void send_step(int, const char*) {}

}  // namespace mta
