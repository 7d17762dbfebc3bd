// queue.h - the queue: queue files, their scheduling and the spool import.
//
// A message for remote recipients is kept as a pair of files in the work
// directory (or its hashed subdirectories), "q_%d.itm" holding the message
// and "q_%d.idx" its envelope, numbered 1 to 99998 (99999 is reserved for
// temporaries).  The scheduler keeps an index of the queued entries in
// memory, loads due ones on its periodic scan and hands the sender the next
// to try; the spool import takes message files that other programs drop
// into the spool directories.
//
// Queue files (queue_files.cpp, queue_add.cpp): a pair is written under
// temporary names ("q_%d.itm.tmp", "q_%d.idx.tmp"), synced, and renamed into
// place, the message file first, never over a file that exists; then the
// directory is synced.  So a name "q_%d.idx" always stands for a whole
// envelope whose message file is whole beside it, whenever the process
// dies.  Inside the loop the syncs go to the sync pool (engine/syncpool.h)
// and the caller hears of the result through a callback (que_add_async);
// que_add does the same and waits, for callers outside a loop.  A number
// is never handed out while a file of its pair exists, whether or not the
// set of numbers knows it.
//
// Scheduling (sched.cpp), the rewrite of a pair after an attempt
// (queue_rewrite.cpp) and the spool import (spool.cpp) are described with
// their entry points below.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quarnmta/fwddata.h"

namespace mta {

// --- queue files ---------------------------------------------------------------
constexpr int QUE_RESERVED = 99999;      // never a pair: the temporaries' number
constexpr int QUE_SPLIT_DEFAULT = 1000;  // qfile_split without a value
constexpr int QUE_SPLIT_MIN = 5;         // 4 or less becomes this
constexpr int QUE_SPLIT_MAX = 10000;
constexpr int QUE_LINE_MAX = 4095;    // characters of an envelope line read back
constexpr size_t QUE_BUFFER = 32768;  // stream buffers of the writer
constexpr const char* QUE_BITBUCKET = "250 Message successfully delivered to bit-bucket";

// Queues the message file tmpfile for the recipient chain fwds (the chain
// stays the caller's; records of recipients at the null domain are changed):
// the number of queue pairs written, -1 on a file error, -2 when every
// recipient is at the null domain and the message was dropped.  copy has no
// effect; envid and xmsgid may be null.  The pairs are on disk and in the
// queue when it returns: it waits for the disk, so the loop uses
// que_add_async instead.
[[nodiscard]] int que_add(const char* tmpfile, const char* domain, const char* revpath,
                          fwdchain& fwds, int copy, int flags, const char* envid,
                          const char* xmsgid);

// The asynchronous form.  fn(id, gen, result, numbers) runs in the loop
// thread once the pairs are on disk: result as que_add's (the number of
// pairs, or -1 when a sync, rename or directory sync failed, in which case
// nothing of the call is left on disk) and the queue numbers written.
using que_donefn = void (*)(int id, uint32_t gen, int result, const std::vector<int>& numbers);

struct QueAddRequest {
    const char* tmpfile = nullptr;
    // An open descriptor of the message file, read from its start without
    // moving its position, instead of opening tmpfile (-1: open tmpfile).
    int fd = -1;
    const char* domain = nullptr;
    const char* revpath = nullptr;
    int flags = 0;
    const char* envid = nullptr;
    const char* xmsgid = nullptr;
    // false: the pairs join the queue before fn runs.  true: they are kept
    // out of it (on disk, their numbers taken) until the caller decides
    // with que_commit or que_discard, so that a message queued in several
    // calls is sent only once every call has succeeded.
    bool hold = false;
    que_donefn fn = nullptr;
    int id = 0;  // requester (the channel), for fn and que_add_withdraw
    uint32_t gen = 0;
};
// Writes the pairs under their temporary names and hands their syncs to
// the pool.  The result at once: -2 (every recipient at the null domain),
// -1 (a file error; nothing left behind) — neither calls fn — or the
// number of pairs under way, for which fn follows exactly once unless the
// requester withdraws.  fwds is changed as for que_add and not kept.
[[nodiscard]] int que_add_async(const QueAddRequest& req, fwdchain& fwds);
// The requester is gone: its writes under way are dropped (their files
// removed once their syncs come back) and their callbacks not made.
void que_add_withdraw(int id);
// Writes under way (not yet called back).
int que_add_inflight();
// Held pairs join the queue (loaded by the scheduler like any new pair).
void que_commit(const std::vector<int>& numbers);
// The caller could not finish the message: the pairs written for it are
// removed, held ones and those already in the queue alike.
void que_discard(const std::vector<int>& numbers);

// A pair read back (que_read_idx).  archive and size keep what the caller
// put there unless the file sets them (archive to 1, size above 0); paths
// gets the recipients at its head in the reverse order of their lines.
struct QueEnvelope {
    int lastdate = 0;
    int arrived = 0;
    std::string revpath;
    fwdchain paths;
    int flags = 0;
    std::string envid;  // empty: none ("envid: ?")
    int archive = 0;
    int size = 0;
    std::string msgid;  // from the first "msgid:" line; empty when none
};
// 1 when the envelope file is complete (a recipient line and each of
// lastdate, arrived, revpath, flags and envid), else 0 (also when it
// cannot be opened).
int que_read_idx(const char* fname, QueEnvelope& env);
// The parser behind it, on an open stream (outside input: anything that
// lies in the work directory after a crash or a hand edit).
int que_parse_idx(FILE* f, QueEnvelope& env);
// que_read_idx that also keeps the file's text (empty when the file is
// longer than QUE_IDX_KEEP bytes), for what is read of the same envelope
// later in the attempt; -1 (text empty) when it cannot be opened.
constexpr size_t QUE_IDX_KEEP = 1 << 20;
int que_read_idx_text(const char* fname, QueEnvelope& env, std::string& text);
// The parser on an envelope's text.
int que_parse_idx_text(const std::string& text, QueEnvelope& env);
// A stream reading text (which must outlive it), nullptr when none can be
// made; closed with fclose.
FILE* que_text_stream(const std::string& text);

// Paths of a pair (static buffers, overwritten by the next call).
const char* file_qidx(int n);
const char* file_qitm(int n);

// The next free queue number after the last one handed out (skip: that
// many free numbers are passed over first), -1 when none is free.  A
// number is free when it is not in the set, not taken by a write under way
// or a held pair, and no file of its pair exists.  It is not taken here.
int que_next_free(int skip);
// The set of numbers whose pairs are in the queue.  Numbers outside
// 1..99999 are ignored.
int que_query(int n);
void que_remember(int n);
void que_forget(int n);
// The number of queue files (also the greeting's "$QFILES"); in a worker,
// the first loop's count as last published (que_published_count).
int que_filecount();
// Empties the set and starts the numbering again from 1 (que_init).
void que_clearnums();

// Start-up: fills the set from the envelope files of the work directory
// and returns how many it found.  A pair that cannot be read back is moved
// aside (never deleted), the leftovers of writes that never finished are
// removed, and a message file without its envelope is moved aside.
int que_memorize();
// A worker at start-up: the spare files (queue_internal.h) of processes
// that have ended are removed from every queue directory; those of live
// loops stay.  Returns how many went.
int que_drop_dead_spares();
// Deletes a pair and forgets its number.
void que_remove(int n);
// Moves a faulty pair aside to ".ded" names (existing ones are kept: a
// later one gets ".ded.1", ".ded.2", ...) and forgets its number.
void que_dead(int n);

// Recipient records read back are plain fwddata; these free nothing that
// their owners would not, and exist for the callers that name them.
inline void que_freefwd(fwdchain& chain) { chain.clear(); }

// --- scheduling ----------------------------------------------------------------
// The outbound side chooses its work from an index in memory holding one
// entry per pending recipient line of the queue files, hashed by queue
// number into QUE_BUCKETS chains.  Lines are loaded when a pair is queued,
// after each attempt (the rewrite reads them again), by the periodic scan
// and by ETRN; que_next hands out the entry with the fewest attempts among
// those that are due.  Lines that are done (stored status beginning '2' or
// '5') are never loaded: a delivered or failed recipient is not tried again.
//
// No scan holds the loop: a scan reads at most QUE_LOADS_PER_PASS queue
// files per pass and goes on in the next pass (que_background, run by
// housekeeping on every pass, with a wake-up mark while work is left), and
// an ETRN made through que_forcedom_async answers through its callback when
// its scan is done.
constexpr int QUE_BUCKETS = 10000;
constexpr int QUE_SCAN_STEPS = 100000;  // queue numbers one scan walks at most
constexpr int QUE_SCAN_SECONDS = 20;    // a scan still running after this stops
constexpr int QUE_SCAN_EVERY = 60;      // seconds between periodic scans
constexpr int QUE_LOADS_PER_PASS = 64;  // queue files one pass of a scan reads
constexpr int QUE_SLICE_MS = 20;        // and the time it may take for them
constexpr int QUE_LOAD_SLACK = 300;     // load tolerance: the interval and this
constexpr int QUE_PRUNE_WINDOW = 3600;  // first window of a prune
constexpr int QUE_FIRST_BEST = 5000;    // que_next: attempts below this are chosen
constexpr int QUE_NEXTDOM_BEST = 200;   // que_nextdom: attempts below this

// One entry per recipient line loaded.
struct q_entry {
    int qfile = 0;
    std::string qdst;  // next-hop domain of the recipient, lower case
    int qrty = 0;      // attempts (L - 1 for a held domain's released line)
    int busy = 0;      // an outbound slot works on the queue file
    int itmsize = 0;
    int time = 0;  // last attempt; 0: due at once
};

// Retry parameters, read from the settings at each call.
int que_attempt_limit();    // L: recipients are failed at this many attempts
int que_hold_seconds();     // T: a held domain's lines wait this long; 0 for ever
int que_max_queue();        // M: max_queue, 100 to 99999
int que_max_send_domain();  // D: max_send_domain, 10 when 0 or less

// Empties the index and the set of queue numbers (reload: frees them first);
// the scan starts again from the first number.
void que_init(int reload);
// Loads due entries (domain: only that domain's, null for the periodic
// scan); the entries now in memory, 0 when a periodic call had nothing to
// do.  A periodic scan runs its first slice here and the rest from
// que_background; a scan for a domain runs to its end here, so that is
// for callers outside the loop (the loop uses que_forcedom_async).
int que_scan(const char* domain);
// Loads the recipient lines of queue file n (tolerance in seconds, domain
// for ETRN or null); the entries loaded, -1 when the envelope cannot be
// opened.  Nothing is loaded while the results of an attempt on the file
// are on their way to disk (que_rewrite_pending).
int que_readin(int n, int tolerance, const char* domain);
// Drops num entries that are not due for a long while; the last window used.
int que_prune(int num);
// The queue number to send next, its domain in dst, or -1.  foo has no
// effect.
int que_next(std::string& dst, int foo);
// Another due queue file (not ig) with lines for the domain dst, for a
// connection that is open, or -1.
int que_nextdom(const char* dst, int ig);
// 1 when queue file n has a line for the domain dst that que_nextdom could
// choose (not busy, due, first in its file's turn): a connection waiting
// for more mail to dst may take n.
int que_offers(int n, const char* dst);
// 1 when no other entry of e's queue file has fewer attempts.
int que_shouldgo(const q_entry& e);
// Marks every entry of queue file n busy.
void que_removenum(int n);
// Drops queue file n's entries, loading them again when nokill is 1.
void que_reread(int n, int nokill);
int que_havegot(int n);  // 1 when queue file n has entries
int que_numint();        // the number of entries
// 0 when queue file n has no entries, 2 when one of them is busy, else 1.
int que_busy(int n);
// Makes every entry due at once (one attempt less in memory for those
// tried before); the number of entries.
int que_tryall();
// ETRN: loads the domain's lines (a star wildcard) whatever their due time
// or hold and makes due the entries whose domain is exactly the domain:
// their number, or -1 for a domain of two characters or less or "*".  Runs
// its scan to the end (see que_scan).
int que_forcedom(const char* domain);
// The same from the loop: -1 at once for a refused domain, else 0, and
// fn(id, gen, count) follows from que_background when the scan is done.
using que_forcefn = void (*)(int id, uint32_t gen, int count);
int que_forcedom_async(const char* domain, que_forcefn fn, int id, uint32_t gen);
// The requester (id, gen) is gone: its ETRN scans, the one under way
// included, are dropped uncalled and run no further.
void que_forcedom_withdraw(int id, uint32_t gen);
// ETRNs waiting for their scan.
int que_forcedom_waiting();
// Control listings to channel c (the value -20 writes nothing): every
// entry, or those of queue file n.
void que_show(int c);
void que_check(int c, int n);
// 1 when the per-domain limit of outbound slots is reached for domain (the
// server's own domains and an empty one never are).
int send_checktoomany(const char* domain);
// Every loop pass (housekeeping): the slices of the scans under way, the
// retries of rewrites and reports that failed, and the wake-up mark for
// what is left.
void que_background();

// --- rewriting a pair after an attempt -------------------------------------------
// The results of an attempt on pair n are on their way (a report may be
// being queued first): until they are on disk its lines are not loaded
// again, so the file is not sent meanwhile.
void que_rewrite_hold(int n);
// The pair's new envelope: written under "q_%d.idx.tmp" beside it, synced,
// renamed over the old one and the directory synced, all from the loop
// without waiting (the sync pool); then its lines are loaded again.  A
// step that fails keeps the text and is tried again a minute later, the
// old envelope staying whole meanwhile, so no result is lost while the
// process runs.
void que_rewrite(int n, std::string text);
// Ends a hold without a new envelope: the lines are loaded again.
void que_rewrite_release(int n);
// 1 while a hold or a rewrite of pair n is under way.
int que_rewrite_pending(int n);
// Holds and rewrites under way.
int que_rewrite_inflight();

// --- spool import (spool.cpp) -------------------------------------------------------
// Housekeeping: imports from every spool_dir directory (the files that are
// due, each removed once its pair is on disk) and notes the time.
void que_scanspool();
// One directory: the number of files handed to the queue.
int que_scanspooldir(const char* dir);
// 1 with the year, month, day and hour when the file name fits the date
// template (spool_template, "YYYYMMDDHH" by default), else 0.
int que_spooltpl(const char* yfile, const char* xtpl, int* tmpy, int* tmpm, int* tmpd, int* tmph);
// Reads one spooled file and hands it to the queue without removing it: 1
// when it was read and given to the queue, 0 when it could not be read or
// names no recipient.  xsendto, when given, is the only recipient.
int que_readraw(const char* path, const char* filename, const char* xsendto);
// The control import: every file matching pattern (a directory ending in
// '/' and a name wildcard; backslashes count as '/') is queued and left in
// place; the number read.  raw has no effect.
int que_scanin(const char* pattern, int raw);
// Time of the last housekeeping scan, -1 before the first.
long long que_spooltime();

// --- more than one loop (queue_loops.cpp) --------------------------------------------
// With the `loops` setting above 1 the first loop keeps the queue.  A
// worker (loop k of n) hands out only numbers with number % n == k, so no
// two loops ever write the same pair, writes and syncs its pairs itself,
// and sends their numbers to the first loop once they are on disk
// (LoopMsg::Queue, 32-bit numbers); it never schedules, sends or imports.
// With one loop none of this runs.
//
// The scratch message file of the server's own notices and of the spool
// import, "m_%d.tmp" with this number: QUE_RESERVED in the first loop (and
// with one loop), QUE_RESERVED + k in worker k.  Never a queue number nor
// a channel's, and of the "m_*.tmp" form the start-up tidy keeps once.
int que_scratch();
// Registers the queue's message handlers (Queue and the end of a worker in
// the first loop, Reply in a worker); nothing with one loop.
void que_loops_wire();
// The first loop: loop from (of count loops) reports pairs it wrote; each
// number of its class, not known already and with both files on disk,
// joins the queue as a pair written here would.  The number adopted.
// A number whose earlier pair's removal is still under way here waits and
// is tried again by que_adopt_later (every pass) once it is done.
int que_adopt_from(int from, int count, const std::vector<int>& numbers);
int que_adopt_later();
// The first loop: worker k has ended; the numbers of its class are looked
// up, kRescanPerPass a pass, and pairs on disk not known are adopted.
void que_rescan_loop(int k, int count);
// One pass of the rescans; the pairs adopted.
int que_rescan_step();
int que_rescans_waiting();
// Whether loop k's class is still being looked through: k is not started
// again before, so that its new pairs (held or not yet synced) are never
// taken for pairs its end left behind.
bool que_rescanning(int k);
// Every pass (que_background): the rescans, and the first loop's count
// published to the workers.
void que_loops_background();
// A worker: the queue's count as the first loop last published it.
int que_published_count();
// ETRN's answers ride on LoopMsg::Reply beside the count: the first loop
// sends one with que_etrn_reply, and the worker's handler gives its
// payload to the function set here.
using que_etrn_replyfn = void (*)(const void* data, size_t len);
void que_on_etrn_reply(que_etrn_replyfn fn);
bool que_etrn_reply(int to, const void* data, size_t len);

}  // namespace mta
