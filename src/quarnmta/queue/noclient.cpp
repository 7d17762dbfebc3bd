// noclient.cpp - the outbound SMTP client and outbound connections while
// they are not built: no slot is ever started, so no event reaches the
// client, and no outbound connection can be opened.
#include "quarnmta/queue/send.h"

namespace mta {

void send_step(int, const char*) {}

int tcp_open(const char*, void (*)(int, const char*), int, int) { return -1; }

}  // namespace mta
