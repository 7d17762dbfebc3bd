// fdio.cpp - the whole-write loops and the descriptor holder.
#include "shared/fdio.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "shared/fdio_internal.h"

namespace qn {

// Supplies the system calls that the shared write loop repeats until the data is used up, and adds
// a matching full read at an offset and the closing of an owned descriptor.
bool write_all(int fd, std::string_view data) {
    return write_loop([fd](const char* p, std::size_t n) { return ::write(fd, p, n); }, data);
}

bool send_all(int sock, std::string_view data) {
    return write_loop(
        [sock](const char* p, std::size_t n) { return ::send(sock, p, n, MSG_NOSIGNAL); }, data);
}

bool pwrite_all(int fd, std::string_view data, off_t& at) {
    return write_loop(
        [fd, &at](const char* p, std::size_t n) {
            const ssize_t w = ::pwrite(fd, p, n, at);
            // Moving the offset after each partial write makes the next step continue there, and
            // after a failure it shows how much was written.
            if (w > 0) at += w;
            return w;
        },
        data);
}

ssize_t pread_full(int fd, char* buf, std::size_t size, off_t at) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t k = ::pread(fd, buf + got, size - got, at + static_cast<off_t>(got));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return -1;
        // End of file is no error: the caller sees a count below size.
        if (k == 0) break;
        got += static_cast<std::size_t>(k);
    }
    return static_cast<ssize_t>(got);
}

int UniqueFd::close() {
    int r = 0;
    if (fd_ >= 0) {
        // A close on an error path must not hide why the path was taken.
        const int saved = errno;
        r = ::close(fd_);
        if (r == 0) errno = saved;
    }
    // Cleared even when close fails, so the destructor does not close that number again.
    fd_ = -1;
    return r;
}

}  // namespace qn
