// procs_test.cpp - process identity: a pid counts only while it is the
// program named, and the owner of a listening port is found.
#include "quarnguard/procs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

using namespace guard;

namespace {

const std::string self = "unit_quarnguard_procs_test";

TEST(Procs, APidCountsOnlyAsTheProgramItRuns) {
    EXPECT_EQ(process_program(getpid()), self);
    EXPECT_TRUE(process_is(getpid(), self));
    // The number of a live process that runs something else.
    EXPECT_FALSE(process_is(getpid(), "quarnmta"));
    EXPECT_FALSE(process_is(0, self));
    EXPECT_FALSE(process_is(-1, self));
}

TEST(Procs, AnEndedChildIsGoneBeforeAndAfterItIsReaped) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    // Until it is reaped it is a zombie, which is no running program.
    testutil::Deadline d(5000);
    while (!process_gone(child) && !d.passed()) usleep(1000);
    EXPECT_TRUE(process_gone(child));
    EXPECT_FALSE(process_is(child, self));
    int st;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(process_gone(child));
}

TEST(Procs, TheOwnerOfAListeningPort) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    EXPECT_EQ(port_owner(port, self), -1);  // bound, not listening
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_EQ(port_owner(port, self), getpid());
    EXPECT_EQ(port_owner(port, "quarnmta"), -1);
    close(fd);
    EXPECT_EQ(port_owner(port, self), -1);
}

}  // namespace
