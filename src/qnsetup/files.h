// files.h - how qnsetup makes files and directories.
//
// Nothing is written in place: every file (the settings file, the scripts,
// rc.local, inetd.conf, the programs) is written to "<name>.qnsetup-new"
// beside it, given its owner and mode, synced and renamed over the old one,
// and the directory is synced; so a crash at any moment leaves the old
// file or the new one, whole, and a running program's binary is replaced
// rather than overwritten (which Linux refuses).  A temporary file left by
// an interrupted run is removed by the next write of the same file.  Links
// are never followed where a file is made.
//
//     AtomicFile f;
//     if (f.open(path) && f.write(text) && f.commit(0, 0, 0644)) ...
//     do_execopy("quarnbox", pop_dir);      // root, 0755
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace qnsetup {

constexpr const char* kTempSuffix = ".qnsetup-new";
constexpr std::size_t kEditMax = 4 * 1024 * 1024;  // bytes of a file edited in memory
constexpr std::size_t kCopyChunk = 1000;           // bytes copied at a time
constexpr mode_t kProgramMode = 0755;              // programs, scripts and their directories
constexpr mode_t kDataMode = 0660;                 // other files copied
constexpr mode_t kMailDirMode = 0770;              // directories that hold mail and work files

class AtomicFile {
  public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Makes the temporary file of path (mode 0600 until the commit).
    bool open(const std::string& path);
    bool write(std::string_view data);
    // Owner, mode, sync, rename over the file, sync of the directory.
    bool commit(uid_t uid, gid_t gid, mode_t mode);
    // Removes the temporary file.
    void abandon();
    const std::string& temp() const { return tmp_; }

  private:
    int fd_ = -1;
    std::string path_, tmp_;
    bool failed_ = false;
};

// Writes the whole file through AtomicFile; errno tells why it failed.
bool write_file(const std::string& path, std::string_view data, uid_t uid, gid_t gid, mode_t mode);
// Reads a whole file of at most max bytes; false (errno set, EFBIG for a
// larger one) when it cannot.
bool read_file(const std::string& path, std::string& data, std::size_t max = kEditMax);
// The next line of in, its line end included, at most max characters of
// it: the rest of a longer line is read and dropped, and long_line set.
// False at the end of the input.
bool read_bounded_line(std::FILE* in, std::string& line, std::size_t max, bool& long_line);
// Keeps the file as it is now under backup (a hard link, replacing an older
// backup at once), before the file itself is replaced.
bool keep_backup(const std::string& path, const std::string& backup);
// Syncs the directory that holds path.
void sync_dir_of(const std::string& path);

bool exists(const std::string& path);  // anything, a dangling link included
bool is_dir(const std::string& path);
bool is_file(const std::string& path);
// Makes the directory and its missing parents (those root-owned, 0755)
// and gives the directory itself the owner and mode; a directory that was
// there already keeps its own unless own_existing.
bool make_dir(const std::string& path, mode_t mode, uid_t uid, gid_t gid, bool own_existing = true);

// The last path component; dir and name joined by one '/'.
std::string base_name(const std::string& path);
std::string join(const std::string& dir, const std::string& name);
// Removes one trailing '/' (not from "/" itself).
std::string trim_sep(std::string path);

// Copies the file byte for byte to target (its own name) with owner and
// mode, through AtomicFile; false with errno set.
bool copy_to(const std::string& file, const std::string& target, uid_t uid, gid_t gid, mode_t mode);

// The copies of the installation, each logged "Copy <file> --> <target>".
// do_copy: the file of the current directory into dir under its last path
// component, with owner and mode; 1 copied, 0 not (the reason printed,
// "Cannot write to (<target>)" only when not quiet).
int do_copy(const std::string& file, const std::string& dir, bool quiet, uid_t uid, gid_t gid,
            mode_t mode);
// Every file of the current directory matching the wildcard; with
// missing_msg, no match prints "Installation files missing {<wild>}".
int do_xcopy(const std::string& wild, const std::string& dir, bool missing_msg, uid_t uid,
             gid_t gid, mode_t mode);
// A program: root-owned, kProgramMode.
int do_execopy(const std::string& file, const std::string& dir);
// As do_execopy when the distribution holds the file, else logged
// "<file> not in distribution so not copying it".
int do_ifexist_execopy(const std::string& file, const std::string& dir);

}  // namespace qnsetup
