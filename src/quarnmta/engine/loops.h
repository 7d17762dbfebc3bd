// loops.h - the SMTP server as more than one loop.
//
// With the `loops` setting above 1 the server runs as that many processes,
// each one loop on its own core.  The process that starts (loop 0, "the
// first loop") does everything it does alone; after start-up it forks the
// workers, loops 1 to count-1, each with its own listening sockets on the
// SMTP ports (SO_REUSEPORT, so that the kernel spreads new connections),
// its own channel range, its own disk-sync pool, resolver and children.
// Every unit's state stays in its process.  What must be one for the whole
// server is either kept by the first loop and reached by a message
// (the queue and its sending, the control subcommands, the statistics),
// or kept in a table all loops map (the per-address limits,
// engine/sharedlimits.h).  With `loops` at 1 (the default) nothing of this
// runs: no fork, no message socket, no shared table, and the server is the
// one process it always was.
//
// Messages: each worker and the first loop share a SOCK_SEQPACKET pair.  A
// message is one packet: a type byte, the payload (at most LOOPS_MSG_MAX
// bytes) and optionally one descriptor (SCM_RIGHTS).  Sending never blocks:
// what the socket cannot take at once waits, in order, and leaves when the
// socket can take more (the socket is in the loop's poll set meanwhile).
// Received messages are handed to the handler of their type within the
// loop pass that reads them; a message of a type without a handler is
// logged and dropped (its descriptor closed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mta {

constexpr int LOOPS_MAX = 16;
constexpr size_t LOOPS_MSG_MAX = 65000;

// The loops in force (1..LOOPS_MAX) and this process's index (0: the first
// loop; 1..count-1: a worker).  Fixed once the workers are forked.
int loops_count();
int loops_index();
inline bool loops_first() { return loops_index() == 0; }
inline bool loops_many() { return loops_count() > 1; }

// Inbound channels of this loop: numbers in [loops_chan_lo(), loops_chan_hi()).
// With one loop the whole table.  The first loop also keeps the reserved
// channels below RESERVE_CHANS and the outbound channels.
int loops_chan_lo();
int loops_chan_hi();

enum class LoopMsg : uint8_t {
    Queue = 1,    // worker -> first: pairs on disk that join the queue
    Etrn = 2,     // worker -> first: an ETRN's domain to run the queue for
    Stats = 3,    // worker -> first: counters to add to the statistics
    Control = 4,  // worker -> first: a control session handed over, with its socket
    Reply = 5,    // first -> worker: an answer to a request
    Reload = 6,   // first -> worker: reload the settings from the file named
};

// Sends one message to loop `to` (a worker sends only to 0; the first loop
// to any worker).  fd, when not -1, is duplicated into the message; the
// caller keeps its own.  false when the message cannot be sent (no such
// loop, the loop has ended, payload too long); nothing is queued then.
bool loops_send(int to, LoopMsg type, const void* data, size_t len, int fd = -1);
// Whether loop `to` can be sent to now (it runs and its socket is open).
bool loops_up(int to);
// This loop's share of a limit of the whole server (limit >= 1): the
// limit spread over the loops, each at least 1 (so that with fewer than
// `loops` the loops together may go up to `loops`).  limit itself with
// one loop.
int loops_share(int limit);
// The handler of a message type: from is the sending loop's index; fd is
// the descriptor carried (-1 none), the handler's to keep or close.
using loops_handler = void (*)(int from, const void* data, size_t len, int fd);
void loops_on(LoopMsg type, loops_handler h);
// In the first loop: worker k has ended (every message it sent has been
// handled before this is called).
using loops_endfn = void (*)(int k);
void loops_on_end(loops_endfn fn);

// A file every loop writes for itself under one name: the name as it is in
// the first loop, with "-k" after it in loop k.
std::string loops_own_name(const std::string& name);

// --- the processes (engine/server.cpp and engine/tcp.cpp) -------------------
// The first loop at start-up, once the settings are read: the `loops`
// setting (a bad value is taken as 1).  Returns the count.
int loops_read_setting();
// Logs a bad value of the setting (once the log is open).
void loops_report_setting();
// A worker's hidden switch "-loop k count listeners": k (1..count-1), with
// the listeners it was handed (made close-on-exec); 0 when the command line
// has no such switch; -1 when it is malformed.
int loops_worker_switch(int argc, char** argv, std::vector<int>& listeners);
// The first loop keeps listener fd for worker k (tcp_init makes them).
void loops_keep_listener(int k, int fd);
// The end of start-up with more than one loop: the message sockets join the
// loop, the signals are taken, and the first loop starts its workers (with
// settings file cfile).  Nothing with one loop.
void loops_start(const char* cfile);
// A background step of every pass: messages in and out, signals, the
// workers' ends and starts.
void loops_background();
// The first loop stops: every worker is asked to end (TERM), and once all
// have ended (killed after a few seconds) then() runs, which ends the
// process.  The loop goes on meanwhile.
void loops_stop(void (*then)());
// The first loop has reloaded its settings from file: the workers reload
// theirs from it.
void loops_reloaded(const char* file);
// The first loop, when worker k has ended and before it starts again: the
// work files of its channel range [lo, hi) are tidied as at start-up.
// start(lo, hi) queues the tidy; step() makes a slice of it, once a pass,
// and says whether any is still under way; no worker starts again until
// none is.
void loops_set_tidy(void (*start)(int lo, int hi), bool (*step)());
// In the first loop: while hold(k) is true a worker k that ended is not
// started again (the queue's look through k's numbers).
void loops_set_restart_hold(bool (*hold)(int k));
// The crash dump: every worker is killed (async-signal-safe).
void loops_kill_now();
// Tests: this process as loop `index` of `count` whose message socket to
// loop `to` is fd (a worker's "process" is this one); count 1 forgets it.
void loops_attach_for_test(int count, int index, int to, int fd);

}  // namespace mta
