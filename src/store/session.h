// session.h - a fresh session record.
//
// cmd_init_pchan makes a record ready for a new session (a new connection
// in the POP3 server, a new request in the slave): everything the old
// session held is let go (its streams closed, its loaded indexes freed, a
// pending wait for the drop file's dot-lock given up) and the record starts
// in state S_AUTH1 with no command in progress, uid, gid and hbna -1, clean 1
// and the inbox index current.  The main settings (domain block 0) become
// current again.
#pragma once

#include "store/qbtypes.h"

namespace store {

void cmd_init_pchan(pop3chan& p);

}  // namespace store
