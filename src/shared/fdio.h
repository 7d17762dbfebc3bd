// fdio.h - the suite's one copy of the whole-write loops and of the
// descriptor holder.
//
// The loops go on after a short write and after EINTR, and give up on any
// other error and on a write that takes nothing (a call returning 0 would
// otherwise be asked again for ever); errno then tells why, EIO for the
// write that took nothing.  send_all writes to a socket without raising
// SIGPIPE (a peer gone is EPIPE); pwrite_all writes at an offset and moves
// it past what was written.  They wait as the descriptor does: a server's
// loop calls them only for files or for a descriptor it knows is ready.
// They allocate nothing and call only write(2), send(2) or pwrite(2), so a
// signal handler may use them too.
//
//     qn::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
//     if (!fd || !qn::write_all(fd.get(), text) || fsync(fd.get()) != 0) fail;
//     if (fd.close() != 0) fail;   // a write that did not land
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace qn {

bool write_all(int fd, std::string_view data);
bool send_all(int sock, std::string_view data);
bool pwrite_all(int fd, std::string_view data, off_t& at);
// Reads from offset at until size bytes are in buf or the file ends, going
// on after EINTR and short reads: the bytes read, -1 on an error (errno).
// The descriptor's own position does not move.
ssize_t pread_full(int fd, char* buf, std::size_t size, off_t at);

// Owns one descriptor of open(2), pipe(2) or socket(2): closed when
// replaced, reset or destroyed, so an error path needs no ladder of closes.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueFd() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held: close(2)'s result, 0 when none was held.
    // errno is left as it was unless the close fails.
    int close();
    void reset(int fd = -1) {
        close();
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

}  // namespace qn
