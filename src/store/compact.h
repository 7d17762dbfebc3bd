// compact.h - writing a session's changes back: deletions applied to the
// indexes, bins compacted, both indexes rewritten, disk usage recorded.
//
// The caller's order at quit: save_quota, then write_back (close1_midx,
// compact_bins, close2_midx, close_bidx).  Both indexes are written anew
// through a new file, fsync and rename (so they take the byte order
// network_byte_order_idx selects then); a compacted bin is written the same
// way, under a bin number of its own.
//
// Bins may also hold messages of other folders (moved there by the folder
// commands).  compact_bins reads every other folder's index first and
// leaves alone any bin one of them refers to: such a bin is neither
// compacted, nor removed as empty, nor cleaned up as lost.
#pragma once

#include "store/qbtypes.h"

namespace store {

constexpr long kCopyChunk = 32768;
constexpr int kCleanupBins = 100;  // lost bins are looked for below this number
constexpr int kQuotaSumMax = 1073741823;

// Drops deleted (1) and moved (-1) records, gives deleted messages' space
// back to their bins, and moves hna; 0 when the indexes are not loaded.
int close1_midx(pop3chan& p);
// The number of bins compacted (0 also after a failure).
int compact_bins(pop3chan& p);
// Writes "bin.idx" anew from bins; 1 or 0.  The new file stays in bidxf.
int close_bidx(pop3chan& p);
// Writes the current message index anew from msgs and closes it; 1 or 0.
int close2_midx(pop3chan& p);
// Records the bins' disk usage as "used" in D_inf (a figure the file
// already holds is not written again); 1.
int save_quota(pop3chan& p);
// The figure save_quota records: the sizes of the bins that hold messages.
long long quota_usage(const pop3chan& p);
// The whole write-back in the order a batch of deferred commits needs:
// close1_midx, compact_bins, close2_midx, close_bidx.  Inside an open batch
// it only queues; outside one it opens its own and commits it at once
// (commit_now), so a program that may wait gets the same crash safety.
// 1 when both indexes were written; the bins compacted in *compacted.
int write_back(pop3chan& p, int* compacted = nullptr);

}  // namespace store
