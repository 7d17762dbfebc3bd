// lookup.h - authentication processes and the user-lookup protocol.
//
// Password checks and user lookups go, one line each, to a pool of
// authentication processes (for example quarngate) over their standard input
// and output, or to the internal user list or the system password file.
// Requests queue with a requester id (the channel number) and a callback
// that receives the answer line; answers are cached.  The loop polls the
// processes' pipes and collects answers through lookup_idle; a channel reset
// withdraws the channel's requests that are still queued.
//
// Not built yet: nolookup.cpp stands in (no process runs, nothing is ever
// queued or answered).
#pragma once

#include <poll.h>

#include <vector>

namespace mta {

// Start-up: the method and the processes (lookup_init), the answer cache
// (lookup_cacheinit).  Orderly stop and the crash dump: lookup_killall,
// which is also called inside the crash-signal handler and so may only use
// async-signal-safe calls there (kill, close, waitpid with WNOHANG).
void lookup_init();
void lookup_cacheinit();
void lookup_killall();
// Empties the answer cache (the authentication data file changed).
void lookup_cacheclear();

// The loop: the read pipes into the poll set; one answer collected (1 when
// one was read, 0 when there was no work); after a failed poll, each pipe
// probed alone and a bad process stopped.
void lookup_setfd(std::vector<pollfd>& fds);
int lookup_idle();
void lookup_probe_bad();

// Withdraws the requests of requester c that are still queued; a request
// already written to a process still gets its callback.
void lookup_flush(int c);

}  // namespace mta
