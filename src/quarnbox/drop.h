// drop.h - the conversion of a user's store back into the drop file (at QUIT
// for drop_users and for a session found corrupt, and behind the manager
// commands DROP, DROPALL, REBUILD and BINS).
#pragma once

#include <string>

#include "store/qbtypes.h"

namespace pop {

// 1 when the mailbox was converted; with check, a connected user is refused.
int cmd_drop(store::pop3chan& p, int check);

// A work record for a user outside any session: bin directory as at login,
// drop path resolved with "block".  1, or 0 when no drop path is known.
int prepare_record(store::pop3chan& p, const std::string& user);
// Closes the record's files and frees its indexes.
void release_record(store::pop3chan& p);

// The user whose store a manager command naming word works on, as the
// store knows him ("user@domain" converted, the user index's spelling).
std::string store_user_of(const std::string& word);

// The manager commands; text is the argument text of the command line.
// DROPALL runs with the server offline (its caller's part).
void cmd_drop_one(int c, const char* text);
void cmd_drop_all(int c, const char* text);
void cmd_rebuild(int c, const char* text);
void cmd_bins(int c, const char* text);

}  // namespace pop
