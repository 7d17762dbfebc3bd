// stats.h - the daily statistics file and the statistics dump.
//
// The server counts messages (received, delivered, sent on, abandoned, ...)
// in process-wide counters that the units doing the work raise, and a few
// performance figures (resolver and authentication answers, outbound
// outcomes and durations, queue-file traffic) through stats_add.  At each
// day change the log core has write_stats append the day's block to
// "qn%s.sta"; housekeeping calls stats_ping every five seconds, which
// appends a block to the dump "qn%s.dmp" every dump_stats minutes.
//
// Both files are appended to, created private (0600), and never synced:
// they are reports, rebuilt from nothing but the process's memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/sysutil.h"

namespace mta {

// Message counters, totals since start-up (the day change does not reset
// them).
struct MsgCounters {
    int totrcv = 0;    // received (once per transaction, at MAIL)
    int totdbl = 0;    // local/remote
    int totdlv = 0;    // delivered
    int totfail = 0;   // failed (local deliveries refused)
    int totsend = 0;   // sent on
    int tottrash = 0;  // gave up
    int totque = 0;    // pending
    int totunk = 0;    // abandoned by RSET or QUIT after MAIL
    int totinc = 0;    // incomplete
    int totrej = 0;    // rejected
    int totgen = 0;    // notices the server generated itself
};
MsgCounters& msg_counters();

// Appends the block of the day ddmm (day and month) to its statistics file;
// frag 1 (the day change) also resets the failure counters, the retry table
// and the bad user names, frag 0 writes a snapshot headed with today.  The
// log core calls it through its write_stats hook.
void write_stats(const char* ddmm, int frag);

// The performance counters, the type of stats_add.
enum StatKind : int {
    ST_FIRSTWAIT = 1,  // first-attempt wait, value1 seconds
    ST_DNS = 2,        // resolver answers: value1 0 started, 1 cached, 2 from a
                       // name server, 3 failed (MX_STAT_*)
    ST_OUTBOUND = 4,   // outbound outcomes (value1, OutboundOutcome) and times (value2)
    ST_QUEUEFILE = 5,  // queue files written (value1 0) or deleted (1), value2 of them
    ST_AUTH = 6,       // authentication answers: value1 0 lookups by a process,
                       // 1 from the cache, 2 checks by a process, 3 from the cache
};

// What became of an outbound attempt, value1 of ST_OUTBOUND.
enum OutboundOutcome : int {
    Q_START = 0,       // a queue file's attempt began
    Q_NODNS = 1,       // the destination could not be looked up (or is no route)
    Q_NOCONNECT = 2,   // no address of the destination took a connection
    Q_PROTOCOL = 3,    // the peer's reply ended the transaction
    Q_DISCONNECT = 4,  // the connection went away during the transaction
    Q_DONE = 5,        // the message was sent and the peer answered it
    Q_TIME = 6,        // how long the attempt took (value2 seconds)
};

// One more in a performance counter of kind type (StatKind).
void stats_add(int type, int value1, int value2);
// What the reports show of the queue: the number of queue files and the
// retry table (frag 1 the day change, which also empties it).  Start-up
// points them at the queue; unset, a report shows no files and no table.
struct StatsQueue {
    int (*filecount)() = nullptr;
    void (*printrty)(FILE* f, int frag) = nullptr;
    // The retry table itself (messages sent after n retries), which a
    // worker's deltas carry: kStatsRetries counts.
    int* (*rtysent)() = nullptr;
};
constexpr int kStatsRetries = 20;
void stats_set_queue(const StatsQueue& q);
// Housekeeping, every five seconds: dumps when dump_stats minutes passed.
void stats_ping();
// Counts a local user name that was asked for and does not exist.
void baduser_add(const char* name);

// --- the performance counters and the dump ------------------------------------
constexpr int kStatBlocks = 7;           // duration buckets
constexpr int kBadNames = 10;            // bad user names kept
constexpr size_t kBadNameMax = 255;      // characters kept of one
constexpr int kDumpMinutesDefault = 60;  // dump_stats without a value
constexpr int kDumpMinutesMin = 5;
constexpr int kDumpMinutesMax = 720;

// The bucket of a duration in seconds: 0 to 4, 5 to 14, 15 to 29, 30 to 59,
// 60 to 299, 300 to 599, 600 and more.
int stats_timeblock(int seconds);
// Appends one block to the dump "qn%s.dmp" now.
void stats_dump();

struct StatsCounters {
    int dns[4] = {};   // started, from a cache, from a name server, failed
    int auth[4] = {};  // lookups by a process, from the cache; checks by a process, from the cache
    int qfirst[kStatBlocks] = {};  // wait before the first attempt
    int totq = 0, totqnolook = 0, totqnodom = 0, totqbadenv = 0, totqdisco = 0, totqdone = 0;
    int totqtime[kStatBlocks] = {};   // processing time
    int totqwrite = 0, totqkill = 0;  // queue files written and deleted
    time_t lastdump = 0;              // 0 until the first dump
};
StatsCounters& stats_counters();

// The bad user names in their slots (empty slots at the end).
struct BadName {
    std::string name;
    int count = 0;
};
const BadName* stats_badnames();

// Empties every counter and the bad user names; for tests.
void stats_reset_for_test();

// --- more than one loop -----------------------------------------------------------
// The first loop writes the reports, so it must count every loop's traffic:
// each worker sends it what its counters gained since the last time
// (a delta, never a total, so nothing is counted twice), every
// kStatsSendSecs seconds and when it ends, and the first loop adds it to
// its own.  Nothing of this runs with one loop.
constexpr int kStatsSendSecs = 3;

// What a worker's counters gained, and the bad user names asked for since.
struct StatsDelta {
    MsgCounters msg;
    StatsCounters perf;  // lastdump unused
    long long readbytes = 0, writebytes = 0;
    std::vector<BadName> badnames;             // at most kBadNames, each count at least 1
    std::array<int, kStatsRetries> rtysent{};  // messages sent after n retries
    // The channel failure history ("TCP channel history"): kinds with
    // what they gained, at most qn::kFailTypes, each count at least 1.
    std::vector<qn::FailCount> fails;
};
constexpr size_t kStatsFailTextMax = 120;  // the longest kind of failure a delta carries
bool stats_delta_empty(const StatsDelta& d);
std::string stats_delta_encode(const StatsDelta& d);
// false for a payload that is short, too long or out of its bounds.
bool stats_delta_decode(const void* data, size_t len, StatsDelta& d);
// What the counters gained since the last delta was taken as sent.
StatsDelta stats_delta_now();
// The delta was sent: what it holds is not sent again.
void stats_delta_sent();
// In the first loop: adds a worker's delta to the counters.
void stats_merge(const StatsDelta& d);

// Every loop's start-up, after its own start-up counted what it found
// (the queue's pending files are the first loop's to count): the first
// loop takes the workers' deltas, a worker counts from here on.  Once
// only; the first pass's tick does it when start-up did not.
void stats_loops_init();
// Every pass: a worker sends its delta when kStatsSendSecs passed.
void stats_loops_tick();
// A worker that ends: sends what it has not sent yet.
void stats_loops_end();

}  // namespace mta
