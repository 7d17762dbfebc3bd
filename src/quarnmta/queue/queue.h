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
// Not built yet, each part with its own stand-in: noqueue.cpp (queue files:
// nothing is ever queued), nosched.cpp (scheduling: the index stays empty),
// nospool.cpp (spool import: nothing is imported).
#pragma once

#include "quarnmta/fwddata.h"

namespace mta {

// --- queue files ---------------------------------------------------------------
// Queues the message file tmpfile for the recipient chain fwds (the chain
// stays the caller's; records of recipients at the null domain are changed):
// the number of queue pairs written, -1 on a file error, -2 when every
// recipient is at the null domain and the message was dropped.  copy has no
// effect; envid and xmsgid may be null.
[[nodiscard]] int que_add(const char* tmpfile, const char* domain, const char* revpath,
                          fwdchain& fwds, int copy, int flags, const char* envid,
                          const char* xmsgid);
// The number of queue files (also the greeting's "$QFILES").
int que_filecount();

// --- scheduling ----------------------------------------------------------------
// Empties the index and the set of queue numbers (reload: frees them first).
void que_init(int reload);
// Loads due entries (domain: only that domain's, null for the periodic
// scan); the entries now in memory, 0 when a periodic call had nothing to do.
int que_scan(const char* domain);

// --- spool import ----------------------------------------------------------------
// Housekeeping: imports from every spool_dir directory.
void que_scanspool();

}  // namespace mta
