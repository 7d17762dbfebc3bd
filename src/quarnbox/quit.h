// quit.h - QUIT and the update of the mailbox, the quiet close, and the
// release of a session record.
//
// QUIT in the transaction state writes the session's changes back: deleted
// messages leave the index, bins are compacted, both indexes are written
// anew, the quota figure and the bulletin mark are saved.  None of it waits
// for the disk in the loop: the store writes every new file under a
// temporary name (a batch of deferred commits, store/idxfile.h), the
// disk-sync workers make them durable, and only then are they renamed into
// place and their directories synced; "+OK" is sent after that.  A client
// that leaves without QUIT changes nothing.  The session's locks are held
// until the update is done, even when the client goes meanwhile.
#pragma once

#include <string>

namespace pop {

void cmd_quit(int c);
void cmd_quit2(int c);
void pchan_close(int c);
void free_user_lock(int c);
// Whether an update of the user's mailbox is still on its way to the disk.
bool quit_pending(const std::string& user);
// Waits (outside the loop) until every update is done or ms have passed.
void quit_drain(int ms);
int quit_jobs();

}  // namespace pop
