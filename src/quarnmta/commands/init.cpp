// init.cpp - start-up and reload of the command processor.
//
// cmd_init(0) runs once the settings are read at start-up, cmd_init(1) at
// every full reload; each part of the command processor that keeps state
// across connections is prepared from here, the ETRN relay packets among
// them.
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/etrn.h"
#include "quarnmta/commands/events.h"

namespace mta {

void cmd_init(int reload) {
    cmd_mail_init(reload);
    packet_ini(reload);
}

}  // namespace mta
