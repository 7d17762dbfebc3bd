// norcpt.cpp - RCPT while it is not built: answered as a verb the server does
// not know; nothing is ever tarpitted.
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/rcpt.h"

namespace mta {

void cmd_rcpt(int c, const char*, const char*, const char*, const char*) {
    cmd_notrecognised(c, "rcpt");
}

void cmd_tarpit() {}

}  // namespace mta
