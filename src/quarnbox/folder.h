// folder.h - the folder extension RAVORUVID: list folders, make one
// current, move a message into one, delete an empty one.
#pragma once

#include <string>

#include "store/qbtypes.h"

namespace pop {

void cmd_ravoruvid(int c, const char* text);

// The folder number of a name, creating the folder when no folder has it;
// -1 on failure.
int get_fldr_id(store::pop3chan& p, const std::string& name);
// Writes the folder list anew: 1, or 0.
int put_fidx(store::pop3chan& p);
// Opens folder n's message index for update with its header read (created
// with an empty header when missing); no file on failure.
store::File fmidx_open(store::pop3chan& p, int n, store::msghdr& h);

}  // namespace pop
