// loopmsg.h - the far end of a loops' message socket, for tests: one packet
// read or written with the descriptor it carries.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarnmta/engine/loops.h"

namespace looptest {

// Reads one packet: its bytes and the descriptor carried (-1 none);
// "<none>" when no packet waits.
inline std::string take(int s, int* fd) {
    std::vector<char> buf(mta::LOOPS_MSG_MAX + 2);
    iovec iov{buf.data(), buf.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t n = recvmsg(s, &m, MSG_DONTWAIT);
    if (n < 0) return "<none>";
    *fd = -1;
    if (cmsghdr* c = CMSG_FIRSTHDR(&m)) memcpy(fd, CMSG_DATA(c), sizeof(int));
    return std::string(buf.data(), static_cast<size_t>(n));
}

// Writes one packet, with descriptor fd when it is not -1.
inline void put(int s, const std::string& bytes, int fd) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ASSERT_GT(sendmsg(s, &m, 0), 0);
}

}  // namespace looptest
