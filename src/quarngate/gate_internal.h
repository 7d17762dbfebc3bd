// gate_internal.h - quarngate's process state, for its units and tests.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarngate/gate.h"

namespace gate {

// What the change check compares: the users file's modification time to
// the nanosecond, its size and its inode (all 0 when it cannot be read).
struct FileStamp {
    long long sec = 1;
    long nsec = 0;
    long long size = 0;
    unsigned long long ino = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const std::string& path);

struct GateState {
    GateOptions opts;
    // The index: records and their texts in the pool.
    std::deque<USER> recs;
    USER* buckets[kBuckets] = {};
    std::vector<std::unique_ptr<char[]>> blocks;
    std::size_t used = 0;
    // The change check.
    bool checked = false;
    long long last_look = 0;
    FileStamp seen;
    bool ending = false;
    // Opening the users file: attempts, and the pause between them (tests
    // make both short).
    int open_attempts = kOpenAttempts;
    void (*pause)(int seconds) = [](int seconds) { sleep(static_cast<unsigned>(seconds)); };
    // Cached settings-file scans.
    bool scanned = false;
    std::string users_dir, log_dir;
};

GateState& gst();

char* zmalloc(std::size_t n);
const char* zstrdup(std::string_view text);
void zfreeall();

}  // namespace gate
