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
// Not built yet, each part with its own stand-in: nosched.cpp (scheduling:
// the index stays empty), nospool.cpp (spool import: nothing is imported).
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
// The number of queue files (also the greeting's "$QFILES").
int que_filecount();
// Empties the set and starts the numbering again from 1 (que_init).
void que_clearnums();

// Start-up: fills the set from the envelope files of the work directory
// and returns how many it found.  A pair that cannot be read back is moved
// aside (never deleted), the leftovers of writes that never finished are
// removed, and a message file without its envelope is moved aside.
int que_memorize();
// Deletes a pair and forgets its number.
void que_remove(int n);
// Moves a faulty pair aside to ".ded" names (existing ones are kept: a
// later one gets ".ded.1", ".ded.2", ...) and forgets its number.
void que_dead(int n);

// Recipient records read back are plain fwddata; these free nothing that
// their owners would not, and exist for the callers that name them.
inline void que_freefwd(fwdchain& chain) { chain.clear(); }

// --- scheduling ----------------------------------------------------------------
// Empties the index and the set of queue numbers (reload: frees them first).
void que_init(int reload);
// Loads due entries (domain: only that domain's, null for the periodic
// scan); the entries now in memory, 0 when a periodic call had nothing to do.
int que_scan(const char* domain);
// Loads the recipient lines of queue file n (tolerance in seconds, domain
// for ETRN or null); the entries loaded, -1 when the envelope cannot be
// opened.
int que_readin(int n, int tolerance, const char* domain);
// Drops queue file n's entries, loading them again when nokill is 1.
void que_reread(int n, int nokill);

// --- spool import ----------------------------------------------------------------
// Housekeeping: imports from every spool_dir directory.
void que_scanspool();

}  // namespace mta
