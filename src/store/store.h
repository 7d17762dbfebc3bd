// store.h - the whole mailbox store and account library in one include.
//
// The POP3 server, the maintenance slave and the POP administration tool
// link qnstore (namespace store) beside qnshared and qnconf; each unit's
// own header says what it does.
#pragma once

#include "store/auth.h"
#include "store/binidx.h"
#include "store/bull.h"
#include "store/burst.h"
#include "store/compact.h"
#include "store/folders.h"
#include "store/idxfile.h"
#include "store/mdrop.h"
#include "store/popini.h"
#include "store/qbtypes.h"
#include "store/session.h"
#include "store/storelog.h"
#include "store/strutil.h"
#include "store/uinfo.h"
#include "store/vdomain.h"

namespace store {

// Puts every unit's process state back as at start-up (the log and host
// excepted: storelog_reset_for_test): the virtual-domain tables, the
// password cache, the bulletin table, the unique-id sequence, the settings
// load's memory and the information file's pairs.  For tests.
void store_reset_for_test();

}  // namespace store
