// fdio_internal.h - the loop behind write_all, send_all and pwrite_all,
// with the single write it repeats given by the caller, so that tests can
// show how it meets short writes, EINTR and a write that takes nothing.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <string_view>

namespace qn {

// step(data, len) writes at most len bytes of data as write(2) does.  The
// loop itself neither allocates nor calls anything but step, so with a
// plain write(2) as its step it is safe in a signal handler.
template <class Step>
bool write_loop(const Step& step, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = step(data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A step a test builds as it likes.
using WriteStep = std::function<ssize_t(const char* data, std::size_t len)>;

}  // namespace qn
