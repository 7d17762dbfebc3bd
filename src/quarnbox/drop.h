// drop.h - the conversion of a user's bins back into the drop file (at QUIT
// for drop_users and for a session found corrupt, and behind manager
// commands).
#pragma once

#include "store/qbtypes.h"

namespace pop {

// 1 when the mailbox was converted; with check, a connected user is refused.
int cmd_drop(store::pop3chan& p, int check);

}  // namespace pop
