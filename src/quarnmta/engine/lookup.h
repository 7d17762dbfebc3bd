// lookup.h - authentication processes and the user-lookup protocol.
//
// With authent_method "external" the server checks passwords and looks
// users up by asking a pool of long-running authentication processes (for
// example quarngate), one line per request on a process's standard input
// and one line per answer on its standard output:
//
//   check <user> <password>      ->  +OK <user> <drop dir|config> <uid>[/<gid>] [name="value" ...]
//   lookup <user>[ mailfrom=<a>] ->  -ERR <text>   (refused)
//   <verb> <args>   (data)       ->  +DATA <line> ... then +OK or -ERR
//   exit                         ->  -DEAD <text>  (the back end does not work)
//
// Requests queue (user_lookup_que, user_data_que) with a requester id (the
// channel number) and a callback that receives the id and the answer line
// exactly once: from the answer cache, from the process, or as one of the
// server's own "-DEAD XXX AUTHENT PROCESS TIMEOUT / DIED / DEAD" and
// "-DEAD Authent process confused".  An answer whose requester was reset or
// closed meanwhile reaches nobody: a request carries the generation of its
// channel and of its requester's flushes.  The loop polls the pipes of the
// busy processes and collects answers through lookup_idle; a process that
// answers late, dies or falls silent never stalls it.
//
// A request that holds a control byte, or a blank inside the user or the
// password of a check, is refused before anything is written (its answer is
// "-ERR"), so no client text can shift the protocol.  Passwords appear in no
// log line, no listing and no cache entry: the cache keys answers by a keyed
// digest of the request line.
//
// The method itself is chosen at start-up (lookup_init): 1 the internal
// user list ("brindle"), 2 the system password file ("unix_user", the
// default), 4 the processes ("external"); "nt_user" and unknown words stop
// the server.
#pragma once

#include <poll.h>

#include <string>
#include <vector>

namespace mta {

constexpr int LOOKUP_QUEUE_MAX = 2000;   // requests waiting at the most
constexpr int LOOKUP_SPAWN_MAX = 99;     // authentication processes at the most
constexpr int LOOKUP_REQUEST_CUT = 100;  // characters of a check or lookup request
constexpr int LOOKUP_CACHE_MIN = 25;
constexpr int LOOKUP_CACHE_MAX = 10000;
constexpr int LOOKUP_CACHE_SECS = 3600;     // an answer is served from the cache this long
constexpr int LOOKUP_TIMEOUTS_KILL = 6;     // time-outs in a row after which a process is killed
constexpr int LOOKUP_CYCLE_TRUE = 1000;     // cycle_auth true: answers before a process is replaced
constexpr int LOOKUP_EXIT_GRACE_MS = 1000;  // "exit" to SIGTERM when the pool stops

constexpr const char* LOOKUP_TIMEOUT = "-DEAD XXX AUTHENT PROCESS TIMEOUT";
constexpr const char* LOOKUP_DIED = "-DEAD XXX AUTHENT PROCESS DIED";
constexpr const char* LOOKUP_KILLED = "-DEAD XXX AUTHENT PROCESS DEAD";
constexpr const char* LOOKUP_CONFUSED = "-DEAD Authent process confused";
constexpr const char* LOOKUP_REFUSED = "-ERR Bad characters in request";

// Start-up: the method and the processes (lookup_init), the answer cache
// (lookup_cacheinit).  Orderly stop: lookup_killall ("exit" to every process,
// SIGTERM a second later and SIGKILL after the grace time, from later passes;
// nothing waits).  The crash dump: lookup_killall_now, async-signal-safe.
void lookup_init();
void lookup_cacheinit();
void lookup_killall();
void lookup_killall_now();
// Empties the answer cache (the authentication data file changed, or the
// control command "clear_cache_all").
void lookup_cacheclear();

// The user-lookup method chosen at start-up: 1 the internal user list
// ("brindle"), 2 the system password file ("unix_user", the default), 4 the
// authentication processes ("external").
int lookup_method();

// The loop: the pipes into the poll set (read pipes of busy processes, write
// pipes with request bytes still to write); one round of work (1 when an
// answer was read, 0 when there was nothing to read); after a failed poll,
// each pipe probed alone and a bad process stopped.
void lookup_setfd(std::vector<pollfd>& fds);
int lookup_idle();
void lookup_probe_bad();
int lookup_get_nspawn();
int lookup_get_handle(int i);  // the read pipe of process i, -1 when none

// The callback of a request: the requester id and the answer line, which
// keeps its line end.
using lookup_fn = void (*)(int n, const char* line);
// Queues a request line (cut to 100 characters) for requester n under the
// domain dom (nullptr or "" for the primary host domain): 1 queued, 0 the
// queue is full.
int user_lookup_que(const char* name, lookup_fn fn, int n, const char* dom);
// Queues a data request of control channel n, pausing the channel first: 1
// queued, 0 the queue is full (the channel is then resumed).
int user_data_que(const char* name, lookup_fn fn, int n);
// The callback of data requests: the line to control channel n (nothing for
// -20), which is resumed unless the line begins "+DA".
void user_data_ret(int n, const char* s);

// Withdraws the requests of requester c: those still queued are removed, and
// the answer of one already written to a process reaches nobody.
void lookup_flush(int c);

// The listing "showauth" on control channel c (nothing for -20).
void lookup_show(int c);

// The request counters since start-up, for the control command "status":
// requests, those answered with a failure, those answered from the cache.
struct LookupTotals {
    long totauth = 0, totauthf = 0, totauthc = 0;
};
LookupTotals lookup_totals();

// Per requester id (a channel number), the domain under which its last
// answer was delivered: set just before every callback, read by the
// callbacks.
std::string& chandoms(int n);

// The AUTH PLAIN argument: base64 of authorization identity, NUL, user, NUL,
// password.  decode: 1 with user and password set, 0 when the argument is
// not base64.  encode: 1 with the argument in out, 0 when user and password
// are longer than 496 characters together.
constexpr int AUTH_PLAIN_DECODED_MAX = 499;
constexpr int AUTH_PLAIN_TEXT_MAX = 496;
int auth_plain_decode(const char* from, std::string& user, std::string& pass);
int auth_plain_encode(const char* user, const char* pass, std::string& out);

}  // namespace mta
