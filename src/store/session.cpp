// session.cpp - the session record's reset.
//
// The record is assigned afresh whole, so no field of the last session can
// survive into the next one by being forgotten in a list of assignments.
#include "store/session.h"

#include "conf/qnconf.h"
#include "store/burst_internal.h"
#include "store/store.h"

namespace store {

void cmd_init_pchan(pop3chan& p) {
    if (p.droplock.phase != qn::DotlockTry::Phase::fresh) qn::dotlock_abandon(p.droplock);
    p = pop3chan{};
    qn::qnc_set_did(0);
}

void store_reset_for_test() {
    init_vdm();
    auth_reset_for_test();
    burst_reset_for_test();
    popini_reset_for_test();
    uinfo_free();
    bull_init();
}

}  // namespace store
