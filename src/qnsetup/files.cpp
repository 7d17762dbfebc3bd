// files.cpp - atomic files, directories and copies of qnsetup (see files.h).
#include "qnsetup/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qnsetup/ask.h"
#include "shared/fdio.h"
#include "store/strutil.h"

namespace qnsetup {

namespace {

// Creates, replaces and copies files so that a reader of the target name sees either the old
// content or the finished new one. Data goes from open through write into a temporary file, and
// commit gives it owner and mode, syncs it and renames it into place. An object destroyed before
// its commit removes the temporary file. The copy functions are layers over one internal copy
// routine, whose result tells the outer ones which message to print. Failures are mostly reported
// through errno, so several paths save it around their cleanup.
std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// NoSource covers a read error as well as a failed open, and NoTarget covers a failed commit as
// well as a failed open of the target.
enum class CopyResult { Ok, NoSource, NoTarget, ShortWrite };

CopyResult copy_file(const std::string& file, const std::string& target, uid_t uid, gid_t gid,
                     mode_t mode) {
    qn::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // The source is opened first, so a missing one leaves the target and its temporary file alone.
    if (!in) return CopyResult::NoSource;
    AtomicFile out;
    if (!out.open(target)) return CopyResult::NoTarget;
    char buf[kCopyChunk];
    for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return CopyResult::NoSource;
        if (n == 0) break;
        if (!out.write(std::string_view(buf, static_cast<std::size_t>(n))))
            return CopyResult::ShortWrite;
    }
    in.close();
    return out.commit(uid, gid, mode) ? CopyResult::Ok : CopyResult::NoTarget;
}

}  // namespace

AtomicFile::~AtomicFile() { abandon(); }

bool AtomicFile::open(const std::string& path) {
    // An object can be used again: an uncommitted file from an earlier open is discarded first.
    abandon();
    path_ = path;
    tmp_ = path + kTempSuffix;
    failed_ = false;
    ::unlink(tmp_.c_str());
    // O_EXCL makes the open fail if the name exists, which is why a leftover is unlinked just
    // before. Mode 0600 keeps the content private until commit sets the final mode.
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd_ >= 0;
}

bool AtomicFile::write(std::string_view data) {
    if (fd_ < 0 || failed_) return false;
    // A failed write is remembered, so later writes are refused and commit cannot put an
    // incomplete file in place.
    if (!qn::write_all(fd_, data)) failed_ = true;
    return !failed_;
}

bool AtomicFile::commit(uid_t uid, gid_t gid, mode_t mode) {
    if (fd_ < 0 || failed_) {
        // Cleanup may change errno, so the value from the failed open or write is put back for the
        // caller.
        const int e = errno;
        abandon();
        errno = e;
        return false;
    }
    bool ok = true;
    // Only root can give a file away; anyone else keeps his own.
    if (::geteuid() == 0 && ::fchown(fd_, uid, gid) != 0) ok = false;
    // The mode is set after the owner because changing the owner can clear set-id bits, and so
    // that wider access is granted only once the owner is right.
    if (ok && ::fchmod(fd_, mode) != 0) ok = false;
    // The data must be on disk before the rename; otherwise a crash could leave the new name on an
    // incomplete file.
    if (ok && ::fsync(fd_) != 0) ok = false;
    if (::close(fd_) != 0) ok = false;
    // Cleared even when close fails, so the destructor does not close the same number again.
    fd_ = -1;
    if (ok && ::rename(tmp_.c_str(), path_.c_str()) != 0) ok = false;
    if (!ok) {
        const int e = errno;
        ::unlink(tmp_.c_str());
        errno = e;
        return false;
    }
    // The rename has already happened here, so the directory sync has no influence on the result.
    sync_dir_of(path_);
    return true;
}

void AtomicFile::abandon() {
    // Harmless to call twice, and after a commit, because both leave fd_ at -1.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
        ::unlink(tmp_.c_str());
    }
}

bool write_file(const std::string& path, std::string_view data, uid_t uid, gid_t gid, mode_t mode) {
    AtomicFile f;
    return f.open(path) && f.write(data) && f.commit(uid, gid, mode);
}

bool read_file(const std::string& path, std::string& data, std::size_t max) {
    data.clear();
    const qn::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        // Tested before appending: a file of exactly max bytes is accepted. On failure data may
        // hold the part read so far, so callers must look at the result first.
        if (data.size() + static_cast<std::size_t>(n) > max) {
            errno = EFBIG;
            return false;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool read_bounded_line(std::FILE* in, std::string& line, std::size_t max, bool& long_line) {
    line.clear();
    long_line = false;
    bool any = false;
    int c;
    while ((c = std::getc(in)) != EOF) {
        any = true;
        // The LF counts towards max. With max 4, "abcdef\n" gives "abcd" and sets long_line, and
        // the next call starts after the LF. A last line without LF is still returned as a line.
        if (line.size() < max)
            line.push_back(static_cast<char>(c));
        else
            long_line = true;
        if (c == '\n') break;
    }
    return any;
}

bool keep_backup(const std::string& path, const std::string& backup) {
    const std::string tmp = backup + kTempSuffix;
    ::unlink(tmp.c_str());
    // A hard link copies no data, so path and backup must be on the same file system. It keeps the
    // old content only if path is then replaced by a rename, not edited in place. The link is made
    // under a temporary name because link refuses an existing one.
    if (::link(path.c_str(), tmp.c_str()) != 0) return false;
    if (::rename(tmp.c_str(), backup.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

void sync_dir_of(const std::string& path) {
    const int fd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool make_dir(const std::string& path, mode_t mode, uid_t uid, gid_t gid, bool own_existing) {
    // The search for '/' starts at 1 to skip the root. "/var/spool/q" first makes "/var" and
    // "/var/spool" where they are missing.
    if (path.empty()) return false;
    // The missing parents first, as root's, like /usr/local itself.
    for (std::size_t pos = path.find('/', 1); pos != std::string::npos;
         pos = path.find('/', pos + 1)) {
        const std::string parent = path.substr(0, pos);
        if (!is_dir(parent) && ::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    const bool made = ::mkdir(path.c_str(), mode) == 0;
    if (!made && errno != EEXIST) return false;
    // EEXIST does not say what is there, so a plain file under this name is turned into ENOTDIR.
    if (!is_dir(path)) {
        errno = ENOTDIR;
        return false;
    }
    if (!made && !own_existing) return true;
    if (::geteuid() == 0 && ::chown(path.c_str(), uid, gid) != 0) return false;
    // mkdir's mode is reduced by the umask: 0770 under umask 022 gives 0750. The chmod sets the
    // full mode.
    return ::chmod(path.c_str(), mode) == 0;
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& dir, const std::string& name) {
    // An empty dir leaves the name relative; adding '/' would move it to the root directory.
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string trim_sep(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool copy_to(const std::string& file, const std::string& target, uid_t uid, gid_t gid,
             mode_t mode) {
    return copy_file(file, target, uid, gid, mode) == CopyResult::Ok;
}

int do_copy(const std::string& file, const std::string& dir, bool quiet, uid_t uid, gid_t gid,
            mode_t mode) {
    const std::string target = join(dir, base_name(file));
    xmsg("Copy %s --> %s\n", file.c_str(), target.c_str());
    switch (copy_file(file, target, uid, gid, mode)) {
        case CopyResult::Ok:
            return 1;
        case CopyResult::NoSource:
            sys_error(file);
            break;
        case CopyResult::NoTarget:
            if (!quiet) sys_error("Cannot write to (" + target + ") ");
            break;
        case CopyResult::ShortWrite:
            xpmsg("Problem\n");
            break;
    }
    return 0;
}

int do_xcopy(const std::string& wild, const std::string& dir, bool missing_msg, uid_t uid,
             gid_t gid, mode_t mode) {
    std::vector<std::string> names;
    store::wild_find(wild.c_str(), names);
    int copied = 0;
    for (const std::string& n : names) {
        // Matches that are not regular files are passed over without a message, and only
        // successful copies are counted.
        if (!is_file(n)) continue;
        copied += do_copy(n, dir, false, uid, gid, mode);
    }
    if (names.empty() && missing_msg) xpmsg("Installation files missing {%s} \n", wild.c_str());
    return copied;
}

int do_execopy(const std::string& file, const std::string& dir) {
    return do_copy(file, dir, false, 0, 0, kProgramMode);
}

int do_ifexist_execopy(const std::string& file, const std::string& dir) {
    // An absent file and a failed copy both give 0; they differ only in the message.
    if (!is_file(file)) {
        xmsg("%s not in distribution so not copying it\n", file.c_str());
        return 0;
    }
    return do_execopy(file, dir);
}

}  // namespace qnsetup
