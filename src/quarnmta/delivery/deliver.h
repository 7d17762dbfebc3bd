// deliver.h - local delivery: what becomes of an accepted message's
// recipients, and the quota-hit cache.
//
// cmd_process takes the message of a channel whose end of data has passed
// every check and disposes of each recipient: remote ones are written to
// the queue, local ones delivered into their mbox drop file or maildir
// directory (drop.h), delivery programs and files handed to program.h.  The
// caller's final reply may promise the message only once every file that
// holds it is on disk, so cmd_process only starts the work and answers
// CP_PENDING, with the channel paused by the caller; cmd_process_done
// follows exactly once, from a later loop pass, never from inside the call:
//
//   result 0   the message could not be queued: nothing of it was
//              delivered (or, when the failure came only after local
//              deliveries, see below) and the client is to try again;
//   result 1   every recipient is delivered, queued, or refused for good
//              and reported to the sender;
//   2 to 4     as 1, and the last permanent local refusal had that code
//              (DLV_DROPMAX, DLV_QUOTA, DLV_MAXMSG below);
//   CP_RETRY   the message came over the queue's own connection (the
//              server sending mail for its own domains back to itself) and
//              every local delivery failed for now: nothing of it is kept,
//              and the queue is told so with a temporary failure, so that
//              its own attempts, retry interval and report apply.
//
// The steps, each finished (synced) before the next begins:
//   1. the remote recipients go to the queue (one pair for the domains that
//      are not suspended, one per suspended domain), held out of it;
//   2. the local recipients are written one after the other (each file's
//      sync overlaps the next write); a delivery that fails for a while
//      (a busy lock, a full disk, a write error, a program ending with
//      status 75) is tried three times, one second apart (a mailbox), and
//      then queued under the recipient's own address with the attempt it
//      was, due after retry_interval, so that the queue retries it through
//      this server (on the queue's own connection the attempt limit is the
//      queue's: a requeue that reaches it is refused and reported instead);
//      delivery programs are waited for at most kProgramReplyBoundMs: then
//      the client is answered (with a queue pair already written for every
//      program still running, for the case it asks for the message again)
//      and the rest goes on without it;
//   3. the held pairs join the queue, the notice of refused (and, when
//      asked for, delivered) local recipients is queued, the message and
//      envelope files are set aside for the connection's next message
//      (chan_retirefiles), and cmd_process_done is called.
// A queue write that fails anywhere removes every pair written for the
// message.  When that happens in step 2's requeue, local copies already
// written stay (a client that tries again may make a second copy; no copy
// is ever lost).
//
// The work keeps what it needs of the channel (recipients, reverse path,
// the message file's descriptor), so a connection that closes in between
// changes nothing but that nobody is told (cmd_process_withdraw, or a newer
// generation of the channel).  The loop never waits: syncs go to the sync
// pool and busy locks are tried again on later passes
// (cmd_process_background).
#pragma once

#include <cstdint>
#include <string>

namespace mta {

// Results of one local delivery (cmd_deliver and the writers of drop.h).
constexpr int DLV_OK = 0;
constexpr int DLV_FAIL = 1;     // not delivered: no room, lock, open, check, read or write
constexpr int DLV_DROPMAX = 2;  // the drop file is larger than drop_max
constexpr int DLV_QUOTA = 3;    // the user's quota is exceeded
constexpr int DLV_MAXMSG = 4;   // the message is larger than the user's maximum (maildir)

// Attempts of a delivery that fails with DLV_FAIL, and the pause between.
constexpr int kDeliverTries = 3;
constexpr int kDeliverRetryMs = 1000;

// The result of cmd_process while its work goes on after the call.
constexpr int CP_PENDING = -1;
// The queue's own connection is to try again later (see above).
constexpr int CP_RETRY = 5;
// The longest the final reply waits for delivery programs, well under the
// ten minutes a client waits after its final dot (RFC 5321): a slow program
// must never make the client send the message again.
constexpr long long kProgramReplyBoundMs = 60000;

// Starts the delivery of channel c's message (see above): CP_PENDING.
int cmd_process(int c);
// The completion (defined by the command processor's end of data): the
// final reply ("250" for results 1 to 4, "450" for 0, "451" for CP_RETRY),
// the message transaction ended and the channel resumed; ignored when the
// channel's generation is no longer gen.
void cmd_process_done(int c, uint32_t gen, int result);
// Every loop pass (the command processor's background event): the
// deliveries whose time has come, or whose syncs came back, go on.
void cmd_process_background();
// Channel c's connection is gone: the work of its message goes on to its
// end, but nobody is told, and the channel's files are left to it.
void cmd_process_withdraw(int c);
// Messages whose delivery has not yet ended.
int cmd_process_inflight();
// 1 when the domain's mail is held back (it matches a suspend_domain
// value), else 0.
int cmd_suspended(const char* domain);

// The delivery information of a local mailbox, "to*drop*fwdfile*uid/gid"
// (uid for both without '/').  Anything else logs and gives the error
// mailbox: "error@error", "error.msg", uid and gid 0.
void user_decode(const std::string& uinfo, std::string& to, std::string& drop, std::string& fwdfile,
                 int& uid, int& gid);
// Drops the first hop of a source-routed address in place: what follows
// the first ',' (or, without one, the first ':') replaces all but the
// first character.
void path_remove(std::string& path);
char* path_remove(char* path);

// --- the quota-hit cache -------------------------------------------------------
// A drop file found over its quota is remembered for an hour, so that the
// user lookups refuse further mail for it at RCPT (with cache_quotahits).
constexpr int kQuotaHitAge = 3599;      // an entry older than this goes at a flush
constexpr int kQuotaFlushEvery = 3600;  // seconds between flushes

// Records a hit on dropfile; null empties the cache (start-up, reload).
void cmd_cache_quotahit(const char* dropfile);
// 1 when the drop file is among the recent quota hits, else 0.
int cmd_cache_quotacheck(const char* dropfile);
// Removes the entries older than an hour.
void cmd_cache_quotaflush();

}  // namespace mta
