// spool_internal.h - what the tests read of the spool import: the reading
// of one file and the imports under way.
#pragma once

#include <string>

namespace mta {

constexpr size_t kSpoolAddrMax = 255;  // characters of an address or identifier taken
constexpr int kSpoolRcptMax = 1000;    // recipients taken from one file
constexpr int kSpoolPerScan = 200;     // files one directory scan imports

enum class SpoolStatus {
    HANDED,      // written for the queue; the callback removes the file
    NULLDOMAIN,  // every recipient at the null domain: nothing to queue
    UNREADABLE,  // cannot be opened or read (or not a plain file)
    NORCPT,      // names no recipient
    QUEUEFAIL,   // the queue writer refused it
    TMPFAIL,     // the server's own scratch file failed: try again later
    BUSY,        // already under way
};

struct SpoolResult {
    SpoolStatus status = SpoolStatus::UNREADABLE;
    int queued = 0;   // que_add_async's result
    std::string why;  // for UNREADABLE
};

// Reads dir + name (dir ends in '/') and hands it to the queue; keep: the
// file stays once queued (control import); marker: removed with the file.
SpoolResult spool_read(const std::string& dir, const std::string& name, const char* xsendto,
                       bool keep, const std::string& marker);
// Renames a file aside (".bad") with a log line.
void spool_aside(const std::string& file, const char* why);
// Imports handed to the queue and not yet called back.
int que_spool_inflight();
void spool_reset_for_test();

}  // namespace mta
