// binidx.h - opening the store: the bin index, the bin that new messages
// go to, the repair of a damaged bin index, positioning on a message's
// bytes, and the load of both indexes into the session record.
//
// A burst calls open_bin_idx, nextbin (again each time it leaves a full
// bin) and, at its end, loadindexes; retrieval and compaction call openbin.
// After loadindexes the session works on memory: no index file is open and
// at most one bin file (binf, number cbin).
//
// The repair (fix_bin_idx) counts the records of every folder's index, not
// only of the open one: a bin may hold messages that were moved to another
// folder, and a count that left them out would let the bin be removed or
// cleaned up under them.  Records naming a bin outside 0..999 are left out
// of the rebuilt table (and logged).
#pragma once

#include "store/qbtypes.h"

namespace store {

// Opens B/"bin.idx" for update into bidxf (creating and rebuilding it when
// missing, rebuilding it when its header is unreadable, of a wrong version
// or count), reads its header into bh and sets nbins.  1 or 0.
int open_bin_idx(pop3chan& p, binhdr& bh);
// Writes the bin index anew from the message indexes and the sizes of the
// bin files (midxf must be open); bidxf then holds the new file.  1 or 0.
int fix_bin_idx(pop3chan& p);
// Makes binf the bin the next message goes to (from cbin on, the first whose
// fsize is at most 1999999, else a new one at the end), positioned at its
// end, and leaves its record in br.  1 or 0.
int nextbin(pop3chan& p, binrec& br);
// Makes bin n the open bin file (opening it only when another or none is
// open) and seeks to offset.  1 or 0.
int openbin(pop3chan& p, long offset, int n);
// Writes the final headers (nmsgs and nbins of the record), makes both
// index files durable, loads all records into msgs and bins and closes both
// files.  1 or 0 (both files closed either way).
// A record that a damaged index may hold and no message can have (a size
// below 0 or beyond eight digits, an offset inside the first length line,
// a bin number out of range) is left out of what is loaded and logged, and
// the session's clean flag is cleared so that QUIT writes the index without
// it; so is a count beyond the records the file holds.  A bin index whose
// records do not cover the messages (a bin missing, or counting fewer
// messages than it holds) is rebuilt.
int loadindexes(pop3chan& p, binhdr& bh, msghdr& mh);
// Whether a message record can describe stored bytes at all.
bool record_possible(const msgrec& m);
// Loads the current message index and the bin index as they are on disk,
// writing nothing (another process burst the drop file and made them
// durable): 1 with msgs and bins loaded, 0 when they cannot be read.
// Records that loadindexes would leave out are left out here too.
int load_store(pop3chan& p);
// load_store for a login that serves the store as it is, without the
// repairs of a burst: 1 with the indexes loaded when nothing needs one
// (every record the header counts is there and possible, the bin index
// holds its records and covers the messages); 0 with nothing loaded.
int load_store_sound(pop3chan& p);

}  // namespace store
