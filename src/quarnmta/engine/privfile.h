// privfile.h - the files the server writes about itself: private, and
// replaced only through a temporary name.
//
// Statistics blocks, the statistics dump, mail-bomb copies, the message
// archive, the command file of refused addresses and the data dump hold
// addresses and message text, so they are created mode 0600 with no moment
// in which another user could open them (the umask is narrowed around the
// creation, and an existing file is set back to 0600).  A file that replaces
// another is written under "<name>.tmp" and renamed over it once complete,
// so a reader never sees half of one.
//
// None of this waits for the disk.  Where a file matters after a crash (the
// archive, the mail-bomb copies), priv_sync_later hands a duplicate of its
// descriptor to the sync pool, which syncs it off the loop and closes the
// duplicate; the advisory files (statistics, dump, command file) are left to
// the kernel's own write-back.
#pragma once

#include <cstdio>
#include <string>

#include "common/monitor.h"

namespace mta {

constexpr int kPrivMode = 0600;

// Opens path through the descriptor monitor with mode (fopen's), creating it
// private.  nullptr on failure (errno set).
FILE* priv_open(const char* path, const char* mode);

// A file written whole under "<path>.tmp" and renamed to path by commit().
// A ReplaceFile destroyed without a successful commit removes its
// temporary.
class ReplaceFile {
  public:
    explicit ReplaceFile(std::string path, std::string suffix = ".tmp");
    ReplaceFile(const ReplaceFile&) = delete;
    ReplaceFile& operator=(const ReplaceFile&) = delete;
    ~ReplaceFile();
    // Creates the temporary (an old one is replaced); false on failure.
    bool open();
    FILE* get() const { return f_.get(); }
    // Flushes and closes the temporary and renames it into place; false
    // (and the temporary removed) when a write or the rename failed.  With
    // sync, the data is handed to the sync pool before the close.
    bool commit(bool sync = false);
    const std::string& path() const { return path_; }
    const std::string& temp() const { return tmp_; }

  private:
    std::string path_, tmp_;
    qn::MonFile f_;
    bool done_ = false;
};

// Hands a duplicate of the stream's descriptor to the sync pool (data only),
// after flushing it; the duplicate is closed once the sync is made.  The
// caller closes its stream as it likes.
void priv_sync_later(FILE* f);

}  // namespace mta
