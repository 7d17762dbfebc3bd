// archive.h - the message archive.
//
// Copies of the messages the server accepts and sends, in dated mbox files
// ("%04d%s%02d.in" and ".out" in archive_in_dir and archive_out_dir).  The
// day check culls old and oversized archives, or writes the batch file of
// an outside day-end job instead.  The outgoing copy is taken from a queue
// file, which is why the archive lives with the queue.
//
// Not built yet: noarchive.cpp stands in (nothing is archived or culled).
#pragma once

namespace mta {

// The day check: at start-up and at every daily file change.  The log core
// calls it through its check_archive hook.
void check_archive();
// Appends the outgoing copy of the message of queue file n.
void archive_out(int n);

}  // namespace mta
