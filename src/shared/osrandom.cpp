// osrandom.cpp - the operating system's random source (see osrandom.h).
#include "shared/osrandom.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qn {

bool os_random(void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(p + got, n - got, 0);
        if (r > 0) {
            // A call may return fewer bytes than asked, so the loop continues behind those already
            // stored.
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    // With n of 0 both counts are 0, and the answer is true without any system call.
    if (got == n) return true;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Resumes at got, keeping what getrandom delivered before it failed.
    while (got < n) {
        const ssize_t r = read(fd, p + got, n - got);
        if (r > 0)
            got += static_cast<std::size_t>(r);
        else if (!(r < 0 && errno == EINTR))
            break;
    }
    close(fd);
    return got == n;
}

int random_challenge() {
    uint32_t v = 0;
    if (!os_random(&v, sizeof v)) return -1;
    // The remainder is at most kChallengeMax - 1, so adding 1 keeps the result positive and
    // distinct from -1: v = 999999999 gives 1.
    return static_cast<int>(v % static_cast<uint32_t>(kChallengeMax)) + 1;
}

}  // namespace qn
