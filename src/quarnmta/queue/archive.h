// archive.h - the message archive.
//
// Copies of the messages the server accepts and sends, in dated mbox files
// ("%04d%s%02d.in" and ".out": year, English month, day) in archive_in_dir
// and archive_out_dir.  The day check culls what is older than archive_days
// and, with archive_limit, what is beyond that total size; or, with
// archive_batch, writes the batch file of an outside day-end job instead.
// The outgoing copy is taken from a queue file, which is why the archive
// lives with the queue.  Archive files are created private (0600) and
// appended to; each copy is synced by the pool once written.
#pragma once

#include <string>

namespace mta {

constexpr int kArchiveDaysDefault = 14;
constexpr int kArchiveDaysMax = 365;              // the age limit in days, at most
constexpr int kArchiveCopyKbDefault = 8;          // archive_msg_size of 0 or none
constexpr const char* kArchiveBatch = "archive";  // in the current directory
constexpr int kArchiveBatchMode = 0770;

// The day check: at start-up and at every daily file change.  The log core
// calls it through its check_archive hook.
void check_archive();
// Appends the outgoing copy of the message of queue file n.
void archive_out(int n);
// Culls one archive directory (with its trailing '/').
void archive_rotate(const char* dir);
// Writes the batch file.
void archive_dobatch();

}  // namespace mta
