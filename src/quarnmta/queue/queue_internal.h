// queue_internal.h - the state the queue-file units share, and what only
// their tests use.
#pragma once

#include <sys/stat.h>

#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/monitor.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/queue/queue.h"

namespace mta {

struct QueFiles {
    std::bitset<QUE_RESERVED + 1> inset;      // pairs in the queue
    int count = 0;                            // numbers in inset
    std::bitset<QUE_RESERVED + 1> busy;       // writes under way
    std::bitset<QUE_RESERVED + 1> held;       // written, waiting for que_commit
    std::bitset<QUE_RESERVED + 1> going;      // removed from the queue, files not yet gone
    std::map<int, std::string> held_text;     // the envelopes of held pairs, as written
    int last = 0;                             // the number handed out last
    std::map<std::string, qn::MonFile> dirs;  // the queue directories, open (que_dirfd)
    // Files of sent pairs kept to be written over by new pairs, by directory,
    // each with the sync of its directory that makes its spare name lasting.
    struct Spare {
        std::string path;
        uint64_t needs = 0;
        long size = -1;  // its length when known
    };
    std::map<std::string, std::vector<Spare>> spares;
    // Syncs of each directory (by its que_dirfd): asked for, and the latest
    // asked for that has come back done.
    struct DirSyncs {
        uint64_t asked = 0, done = 0;
        // The directory's fstat, made when it was opened, which its syncs
        // hand to the pool (it lasts as long as the descriptor).
        bool known = false;
        struct stat st {};
    };
    std::map<int, DirSyncs> dirsyncs;
    long long spare_serial = 0;   // never wraps: two a message for centuries
    bool renameat2_works = true;  // cleared at the first EINVAL
    // Lengths of the files of pairs as this process wrote them, so that a
    // removal that keeps them as spares need not look.
    std::unordered_map<int, long> itm_len, idx_len;
    // Numbers known to have no file under their final names: every number
    // the start-up scan did not see, and those whose removal has finished.
    // Others are looked for before they are handed out.
    std::bitset<QUE_RESERVED + 1> absent;
    bool scanned = false;  // the start-up scan is done (a later one is a rescan)
};
QueFiles& que_files();

// The directory of pair n, with its trailing '/'.
std::string que_dir(int n);
// "q_%d" with ext, in the pair's directory.
std::string que_path(int n, const char* ext);
// Whether a file of pair n exists under its final name.
bool que_pair_exists(int n);
// Moves what exists of pair n aside without touching the set.
void que_move_aside(int n);
// The retry interval in seconds: retry_interval minutes, held between 120
// and 43200; 7200 when the setting has no value.
int que_retry_seconds();
// A pending rewrite of pair n goes away with the pair (que_remove,
// que_dead): its temporary is dropped once its sync is back.
void que_rewrite_cancel(int n);
// Every loop pass (que_background): rewrites whose minute is up are tried
// again.
void que_rewrite_background();
// Tests: every hold and rewrite forgotten (their files left as they are).
void que_rewrite_reset_for_test();
// Renames from to to, never over an existing to (EEXIST then).
int que_rename_noreplace(const char* from, const char* to);
// The directory of pair n open for its syncs and removals, kept open for the
// life of the process (one per directory); -1 when it cannot be opened.
int que_dirfd(int n);
// Removals of pairs whose files are not gone yet.
int que_going();
// Spare files: a sent pair's files are renamed to "qspare_<pid>_<n>" in
// their directory (at most kSparesPerDir there, none over kSpareMaxBytes)
// rather than removed, and a new pair of the same directory writes over one
// under that name (cutting it to its own length) before renaming it to its
// own: no file is made or freed per message.  Names of another process's
// run are left-overs, removed by the start-up scan.
// A spare is written over only after a sync of its directory asked for
// after its renaming has come back: until then a crash of the machine may
// give it back its old pair's name, and its old pair's name must never
// hold anything of a new message.
constexpr int kSparesPerDir = 64;
constexpr long kSpareMaxBytes = 262144;
// The prefix of this process's spare names ("qspare_<pid>_").
const std::string& que_spare_prefix();
// With more than one loop the first loop sends most pairs, which the
// workers wrote: the files of a sent pair of worker k's numbers become
// spares of worker k (queue_loops.cpp), since the first loop would never
// write over them.  que_spare_owner(n) is that worker (0: the pair's files
// stay with this process); que_give_spare hands k the spare renamed to
// prefix + serial, size bytes long (-1: not known), sent at the end of the
// pass.  A worker adds those it is given to its stock (que_add_spare) as if
// it had renamed them itself: usable after its next sync of the directory.
// One spare handed to a worker, as its message says: the pair number of
// its directory, its name there ("qspare_<pid>_<serial>") and its length
// (-1: not known).  que_spares_decode takes those of a payload (after the
// kind byte) that are of loop `index` of `count`'s numbers; false for a
// payload of a bad length (nothing taken).
struct SpareGift {
    int n = 0;
    std::string name;
    long size = -1;
};
bool que_spares_decode(const void* data, size_t len, int count, int index,
                       std::vector<SpareGift>& out);
int que_spare_owner(int n);
void que_give_spare(int k, int n, long long serial, long size);
void que_add_spare(int n, const std::string& path, long size);
// A spare of pair n's directory (its path), or "" when there is none; of
// those usable, the longest not longer than want (so that nothing is cut
// off), else the shortest; size gets its length (-1: not known).
std::string que_take_spare(int n, long want, long& size);
// A file written over from its start, written bytes long now, is cut to
// that length where it was longer (had: its length before, -1 not known);
// false on error.
bool que_cut_to(FILE* f, long written, long had);
// Creates path for writing (mode 0600, never an existing file: a left-over
// under that name, of a write that failed, is removed first), with a
// buffer of QUE_BUFFER bytes; empty on failure (errno set).
qn::MonFile que_create(const std::string& path, std::unique_ptr<char[]>& buf);
// A sync of the queue directory open as dirfd (que_dirfd) is asked for: its
// ticket, for que_dir_synced once it has come back without an error.
uint64_t que_dir_sync_asked(int dirfd);
// Asks the pool for a sync of the queue directory open as dirfd
// (que_dirfd), fn(id, gen, err) to follow as for sync_request.
void que_dir_sync(int dirfd, syncfn fn, int id, uint32_t gen);
void que_dir_synced(int dirfd, uint64_t ticket);

// A worker hands its new pairs to the first loop (queue_loops.cpp):
// que_handover says whether this process does, que_handover_note keeps a
// number on disk to report and que_handover_flush sends those kept in one
// message (and forgets them).
bool que_handover();
void que_handover_note(int n);
void que_handover_flush();
// A worker sends its new pairs first (que_worker_sends): the pair joins
// this worker's own queue (que_worker_keep) and goes to the first loop once
// its first attempt has ended without sending it all, or when no send slot
// took it within kFirstTryMs.  A pair that the attempt sent is removed here.
constexpr long long kFirstTryMs = 1000;
bool que_worker_sends();
void que_worker_keep(int n);
// Tests: worker sending on or off, and the wait for a send slot.
void que_set_worker_sends_for_test(bool on, long long wait_ms);
// The number after last (1 after the top) in the class index of count
// loops, skip free ones passed over first: que_next_free's walk with the
// class given.
int que_next_free_class(int skip, int count, int index);
void que_loops_reset_for_test();
// que_memorize's work with live loops writing: numbers of classes other
// than the first loop's (of live loops) keep their unfinished writes and
// lone message files (1: none live, everything is a left-over).
int que_memorize_live(int live);

// Tests: everything back to the start (the set, the numbers, writes and
// rewrites under way forgotten without their files, the index emptied);
// and the plain fallback of the no-replace rename.
void que_reset_for_test();
void que_force_link_rename_for_test(bool on);

}  // namespace mta
