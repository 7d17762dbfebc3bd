// init.cpp - start-up and reload of the command processor.
//
// cmd_init(0) runs once the settings are read at start-up, cmd_init(1) at
// every full reload; each part of the command processor that keeps state
// across connections is prepared from here, the ETRN relay packets and the
// quota-hit cache among them.  At start-up the queue files of the work
// directory are counted into the queue (tot_fudge), so that mail queued
// before a restart is sent.  Also the test whether a domain's mail is held
// back (suspend_domain).
#include "common/match.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/etrn.h"
#include "quarnmta/commands/events.h"
#include "quarnmta/delivery/deliver.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/queue/queue.h"

namespace mta {

void cmd_init(int reload) {
    cmd_mail_init(reload);
    if (!reload) tot_fudge();
    packet_ini(reload);
    cmd_cache_quotahit(nullptr);
}

void tot_fudge() {
    const int count = que_memorize();
    msg_counters().totrcv = count;
    msg_counters().totque = count;
}

int cmd_suspended(const char* domain) {
    if (!domain) return 0;
    for (int i = 0, n = qn::qnc_n(qn::M_SUSPEND_DOMAIN); i < n; i++) {
        const char* v = qn::qnc_sgetn(qn::M_SUSPEND_DOMAIN, i);
        if (v[0] && qn::lib_matchdom(v, domain)) return 1;
    }
    return 0;
}

}  // namespace mta
