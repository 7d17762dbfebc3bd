// nocontrol.cpp - the control extension while it is not built: both verbs
// are answered as verbs the server does not know.
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/control.h"

namespace mta {

void cmd_xtrauth(int c) { cmd_notrecognised(c, "xtrauth"); }

void cmd_quarnctl(int c, const char*, const char*, const char*, const char*) {
    cmd_notrecognised(c, "xquarnctl");
}

}  // namespace mta
