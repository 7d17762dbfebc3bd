// privfile.cpp - private creation, replacement through a temporary name and
// syncs handed to the pool for the files the server writes about itself.
#include "quarnmta/engine/privfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/sysutil.h"
#include "quarnmta/engine/syncpool.h"

namespace mta {

namespace {

void close_synced(int fd, uint32_t, int) { close(fd); }

}  // namespace

FILE* priv_open(const char* path, const char* mode) {
    const mode_t old = umask(077);
    FILE* f = FOPEN_M(path, mode);
    const int e = errno;
    umask(old);
    if (!f) {
        errno = e;
        return nullptr;
    }
    // A file that was there before keeps its mode through fopen.
    fchmod(fileno(f), kPrivMode);
    return f;
}

ReplaceFile::ReplaceFile(std::string path, std::string suffix)
    : path_(std::move(path)), tmp_(path_ + suffix) {}

ReplaceFile::~ReplaceFile() {
    if (done_) return;
    if (f_) f_.reset();
    unlink(tmp_.c_str());
}

bool ReplaceFile::open() {
    unlink(tmp_.c_str());
    f_.reset(priv_open(tmp_.c_str(), "wbx"));
    return static_cast<bool>(f_);
}

bool ReplaceFile::commit(bool sync) {
    if (!f_) return false;
    bool ok = fflush(f_.get()) == 0 && !ferror(f_.get());
    if (ok && sync) priv_sync_later(f_.get());
    ok = f_.reset() == 0 && ok;
    if (ok && rename(tmp_.c_str(), path_.c_str()) != 0) ok = false;
    if (!ok) {
        const int e = errno;
        unlink(tmp_.c_str());
        errno = e;
        return false;
    }
    done_ = true;
    return true;
}

void priv_sync_later(FILE* f) {
    if (!f || fflush(f) != 0) return;
    const int fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return;
    sync_request(fd, true, close_synced, fd, 0);
}

}  // namespace mta
