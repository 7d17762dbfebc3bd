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
// Not built yet: nolookup.cpp stands in.  Start-up chooses the method as
// authent_method says (and stops on nt_user or an unknown word), but no
// process runs: a request is never queued, answered, flushed or killed.
#pragma once

#include <poll.h>

#include <string>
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

// The user-lookup method chosen at start-up: 1 the internal user list
// ("brindle"), 2 the system password file ("unix_user", the default), 4 the
// authentication processes ("external").
int lookup_method();

// The callback of a request: the requester id and the answer line, which
// keeps its line end.
using lookup_fn = void (*)(int n, const char* line);
// Queues a request line (cut to 100 characters) for requester n under the
// domain dom (nullptr or "" for the primary host domain): 1 queued, 0 the
// queue is full.
int user_lookup_que(const char* name, lookup_fn fn, int n, const char* dom);

// Per requester id (a channel number), the domain under which its last
// answer was delivered: set just before every callback, read by the
// callbacks.
std::string& chandoms(int n);

}  // namespace mta
