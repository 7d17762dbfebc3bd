// statefile.cpp - state files through a temporary name, sync and rename
// (see statefile.h).
#include "quarncast/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quarncast/qnsvr.h"

namespace cast {

namespace {

// "dir/info.dat" gives "dir", "/info.dat" gives "/" and a bare "info.dat" gives ".".
std::string dir_of(const std::string& path) {
    const std::size_t p = path.find_last_of('/');
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return path.substr(0, p);
}

// A rename or removal changes the directory, not the file, so it is sure to outlast a crash only
// once the directory itself is synced. Returns 0 or an errno value.
int sync_dir(const std::string& path) {
    const int fd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = qnsvr_wait_sync(fd, false);
    ::close(fd);
    return err;
}

std::string why(const char* step, int err) { return std::string(step) + ": " + std::strerror(err); }

}  // namespace

bool write_state_file(const std::string& path, const std::string& tmp, std::string_view data,
                      std::string& err, mode_t fresh_mode) {
    mode_t mode = fresh_mode;
    struct stat st;
    // Masks off the file type: st_mode 0100640 gives 0640, so the new file takes over the old
    // one's permissions.
    if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    // A leftover of an interrupted run is truncated; a symbolic link at tmp makes the open fail.
    // The mode stays within 0600 until fchmod, which the umask does not narrow.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        err = why("create", errno);
        return false;
    }
    // errno comes in as an argument, so it is read before close and unlink can change it.
    auto fail = [&](const char* step, int e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        err = why(step, e);
        return false;
    };
    if (fchmod(fd, mode) != 0) return fail("chmod", errno);
    std::string_view rest = data;
    while (!rest.empty()) {
        const ssize_t w = ::write(fd, rest.data(), rest.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(w));
    }
    // Must precede the rename: otherwise a crash could leave path naming a file whose data never
    // reached the disk.
    if (const int e = qnsvr_wait_sync(fd, true)) return fail("sync", e);
    if (::close(fd) != 0) {
        ::unlink(tmp.c_str());
        err = why("close", errno);
        return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        err = why("rename", e);
        return false;
    }
    if (const int e = sync_dir(path)) {
        // The new file is in place; only its name may not be on disk yet.
        err = why("sync of the directory", e);
        return false;
    }
    return true;
}

bool remove_state_file(const std::string& path, std::string& err) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return true;
        err = why("remove", errno);
        return false;
    }
    if (const int e = sync_dir(path)) {
        err = why("sync of the directory", e);
        return false;
    }
    return true;
}

}  // namespace cast
