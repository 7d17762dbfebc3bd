// events.h - what the channel layer calls of the command processor.
//
// The engine drives the command processor through cmd_event alone: a new
// inbound connection once its reverse lookup and blocklist checks are done,
// every line it sends, its close, and the background tick of every loop
// pass.  Besides that the channel layer asks how to read a channel
// (cmd_getchanstate), whether its next line is a credential that must stay
// out of the logs (cmd_awaiting_auth) and whether a peer logged in to the
// POP3 server recently (cmd_recentpop), and lets the command processor
// remove the work files of a channel it releases.  The engine reaches
// these through the inbound handler that engine/server.cpp registers with
// the loop (engine/loop.h, which also holds the event kinds and the
// channel states); it includes neither this header nor the connection
// record.
#pragma once

#include <string>

#include "quarnmta/engine/loop.h"

namespace mta {

void cmd_event(int c, const char* text, ChanEvent kind);
// Start-up (reload 0) and every full reload (reload 1).
void cmd_init(int reload);
int cmd_getchanstate(int c);
// 1 while the connection waits for the answer to an authentication
// challenge (AUTH LOGIN user name or password, CRAM-MD5 digest): such lines
// are credentials and stay out of the data log and the dump.
int cmd_awaiting_auth(int c);
// 1 when ip logged in to the POP3 server within forward_window; the answer
// is logged under the channel number.
int cmd_recentpop(int c, const char* ip);
// Removes the work files of its message that channel c made and that are
// still there; a channel that made none costs no file system call.  The
// channel layer calls it when it releases an inbound channel.
void chan_removefiles(int c);
// The end of a connection on channel c: the work files of a message that
// did not finish are removed (whoever still reads one keeps what it read);
// those of a finished message are emptied and kept for the channel's next
// connection, or removed on a channel beyond the pool (commands/chan.h).
// The channel layer calls it when it releases an inbound channel, and the
// full reset of the connection record does the same.
void chan_poolfiles(int c);
// The data log's form of a control command line (XQUARNCTL): true with the
// line in masked, its password and the subcommand's secret arguments
// written "xxxx"; false for any other line.
bool cmd_maskcontrol(const char* line, std::string& masked);

}  // namespace mta
