// deliver.h - local delivery into mbox drop files and maildir directories,
// and the disposal of an accepted message.
//
// Local recipients are delivered by the server itself into each user's drop
// file (under locks, within the quota) or maildir directory.  A drop file
// found over its quota is remembered for an hour, so that the user lookups
// refuse further mail for it at RCPT instead of accepting what cannot be
// delivered.
//
// cmd_process disposes of a message that passed the end-of-data checks and
// the content pipeline: local recipients delivered, remote ones queued,
// notices sent, the message and envelope files removed.  It may finish
// within the call or later (for example once the queue files are synced);
// either way the command processor gives the client the final reply only
// from the completion, so a "250" never goes out before every file that
// holds the message is on disk.
//
// Not built yet: nodeliver.cpp stands in (no drop file is remembered, and
// cmd_process finishes at once with failure, so no message is ever claimed
// delivered).
#pragma once

#include <cstdint>

namespace mta {

// 1 when the drop file is among the recent quota hits, else 0.
int cmd_cache_quotacheck(const char* dropfile);

// --- disposal of an accepted message ------------------------------------------
// The result of cmd_process when its work goes on after the call.
constexpr int CP_PENDING = -1;

// Disposes of the message of channel c (its message file "m_%d.tmp", the
// recipient chain fwdfirst and the rest of the channel record).  The channel
// is paused and stays paused until the completion.
//
// Results (also those passed to cmd_process_done):
//   1     every local delivery succeeded (or there was none) and every remote
//         recipient is queued;
//   2..4  the code of the last failed local delivery (the failures are told
//         to the sender by a notice), everything else done as for 1;
//   0     the message is not safely kept for every recipient (a queue file
//         could not be written): the client is told to try again;
//   CP_PENDING  the work goes on after the call.  The completion is then
//         reported exactly once, later and never from within this call, by
//         cmd_process_done(c, gen, result) with gen the channel's generation
//         (tcp_chan_gen) read when cmd_process was called.
//
// A pending disposal must not rely on the channel record after the call:
// when the connection closes meanwhile, the reset removes the message file
// and frees the recipients, so it takes what it needs (an open descriptor
// of the file, copies of the recipients) before it returns CP_PENDING.  A
// completion for a connection that has gone is ignored.
int cmd_process(int c);

// The completion of cmd_process (defined by the command processor,
// commands/enddata.cpp): writes the final reply ("250" for results 1 to 4,
// "450" for 0), ends the message transaction (chan_clear keeping the HELO
// and AUTH state) and resumes the channel.  Ignored when the channel no
// longer waits for it (a newer generation, or the connection was reset).
void cmd_process_done(int c, uint32_t gen, int result);

}  // namespace mta
