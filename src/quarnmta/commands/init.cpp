// init.cpp - start-up and reload of the command processor.
//
// cmd_init(0) runs once the settings are read at start-up, cmd_init(1) at
// every full reload; each part of the command processor that keeps state
// across connections is prepared from here, the ETRN relay packets among
// them.  At start-up the queue files of the work directory are counted
// into the queue (tot_fudge), so that mail queued before a restart is sent.
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/etrn.h"
#include "quarnmta/commands/events.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/queue/queue.h"

namespace mta {

void cmd_init(int reload) {
    cmd_mail_init(reload);
    if (!reload) tot_fudge();
    packet_ini(reload);
}

void tot_fudge() {
    const int count = que_memorize();
    msg_counters().totrcv = count;
    msg_counters().totque = count;
}

}  // namespace mta
