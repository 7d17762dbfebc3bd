// loops_test.cpp - the loops' messages over a real SOCK_SEQPACKET pair: a
// packet's layout, a descriptor carried both ways, the ordered backlog of a
// socket that is full, the handler of each type and the refusals, and the
// channel ranges.
#include "quarnmta/engine/loops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loopmsg.h"
#include "quarnmta/engine/loop_internal.h"
#include "quarnmta/engine/misc.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/queue/send.h"

namespace {

struct Got {
    int from;
    std::string data;
    int fd;
};

std::vector<Got>& got() {
    static std::vector<Got> g;
    return g;
}

void keep(int from, const void* data, size_t len, int fd) {
    got().push_back({from, std::string(static_cast<const char*>(data), len), fd});
}

using looptest::put;
using looptest::take;

// The text a pipe's read end gives: shows that a descriptor carried is the
// same open file.
std::string through(int wfd, int rfd) {
    EXPECT_EQ(write(wfd, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(rfd, &c, 1), 1);
    return std::string(1, c);
}

class LoopsTest : public ::testing::Test {
  protected:
    void attach(int count, int index, int to) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv_), 0);
        mta::loops_attach_for_test(count, index, to, sv_[0]);
        got().clear();
    }
    void TearDown() override {
        mta::loops_attach_for_test(1, 0, 0, -1);
        if (sv_[1] >= 0) close(sv_[1]);
        for (const Got& g : got())
            if (g.fd >= 0) close(g.fd);
        for (int fd : {pipe_[0], pipe_[1]})
            if (fd >= 0) close(fd);
        mta::loops_on(mta::LoopMsg::Queue, nullptr);
        mta::loops_on(mta::LoopMsg::Reply, nullptr);
    }
    int sv_[2] = {-1, -1};
    int pipe_[2] = {-1, -1};
};

TEST_F(LoopsTest, OneLoopSendsNothingAndHasTheWholeTable) {
    EXPECT_EQ(mta::loops_count(), 1);
    EXPECT_TRUE(mta::loops_first());
    EXPECT_FALSE(mta::loops_many());
    EXPECT_EQ(mta::loops_chan_lo(), mta::RESERVE_CHANS);
    EXPECT_EQ(mta::loops_chan_hi(), mta::MAX_CHANS);
    EXPECT_FALSE(mta::loops_send(0, mta::LoopMsg::Stats, "x", 1));
    EXPECT_FALSE(mta::loops_send(1, mta::LoopMsg::Reply, "x", 1));
}

// The ranges of the loops cover the inbound channels once, without the
// reserved ones, each loop's range its own.
TEST_F(LoopsTest, TheRangesSplitTheInboundChannels) {
    for (int count : {2, 3, 4, 7, 16}) {
        int next = mta::RESERVE_CHANS;
        for (int k = 0; k < count; k++) {
            attach(count, k, k == 0 ? 1 : 0);
            EXPECT_EQ(mta::loops_chan_lo(), next) << count << " " << k;
            EXPECT_GT(mta::loops_chan_hi(), mta::loops_chan_lo() + 100) << count << " " << k;
            next = mta::loops_chan_hi();
            mta::loops_attach_for_test(1, 0, 0, -1);
            close(sv_[1]);
            sv_[1] = -1;
        }
        EXPECT_EQ(next, mta::MAX_CHANS) << count;
    }
}

TEST_F(LoopsTest, AWorkerSendsToTheFirstLoopWithADescriptor) {
    attach(3, 2, 0);
    ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    EXPECT_TRUE(mta::loops_send(0, mta::LoopMsg::Queue, "12 13", 5, pipe_[1]));
    EXPECT_FALSE(mta::loops_send(1, mta::LoopMsg::Queue, "x", 1)) << "a worker sends to 0 only";
    std::string big(mta::LOOPS_MSG_MAX + 1, 'x');
    EXPECT_FALSE(mta::loops_send(0, mta::LoopMsg::Queue, big.data(), big.size()));
    int fd = -1;
    const std::string p = take(sv_[1], &fd);
    ASSERT_EQ(p, std::string("\x01") + "12 13");
    ASSERT_GE(fd, 0);
    // The caller kept its own; the copy is the same pipe.
    EXPECT_EQ(through(fd, pipe_[0]), "x");
    close(fd);
    EXPECT_EQ(take(sv_[1], &fd), "<none>");
}

TEST_F(LoopsTest, TheFirstLoopHandsEachTypeToItsHandlerWithTheDescriptor) {
    attach(2, 0, 1);
    mta::loops_on(mta::LoopMsg::Queue, keep);
    ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    put(sv_[1], std::string("\x01") + "first", pipe_[0]);
    put(sv_[1], std::string("\x01"), -1);
    put(sv_[1], std::string("\x03") + "no handler", pipe_[0]);
    put(sv_[1], std::string("\x01") + "third", -1);
    mta::loops_background();
    ASSERT_EQ(got().size(), 3u);
    EXPECT_EQ(got()[0].from, 1);
    EXPECT_EQ(got()[0].data, "first");
    ASSERT_GE(got()[0].fd, 0);
    EXPECT_EQ(fcntl(got()[0].fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(through(pipe_[1], got()[0].fd), "x");
    EXPECT_EQ(got()[1].data, "");
    EXPECT_EQ(got()[1].fd, -1);
    EXPECT_EQ(got()[2].data, "third");
}

// What the socket cannot take waits in order and leaves as it drains; no
// send waits.
TEST_F(LoopsTest, AFullSocketKeepsTheRestInOrder) {
    attach(2, 0, 1);
    const std::string chunk(4000, 'c');
    int sent = 0;
    for (; sent < 2000; sent++) {
        std::string m = std::to_string(sent) + " " + chunk;
        ASSERT_TRUE(mta::loops_send(1, mta::LoopMsg::Reply, m.data(), m.size()));
    }
    int next = 0, fd = -1;
    for (int rounds = 0; rounds < 10000 && next < sent; rounds++) {
        std::string p = take(sv_[1], &fd);
        if (p == "<none>") {
            mta::loops_background();  // the socket can take more: the backlog goes on
            continue;
        }
        ASSERT_EQ(p.substr(0, 1), "\x05");
        ASSERT_EQ(std::stoi(p.substr(1)), next);
        next++;
    }
    EXPECT_EQ(next, sent);
}

}  // namespace

namespace {

bool has_step(mta::step_fn fn) {
    for (const mta::LoopStep& s : mta::loop_steps())
        if (s.step == fn) return true;
    return false;
}

// Every loop sends (a worker its new pairs' first attempts) and runs the
// loops' step; one loop has no loops' step.
TEST_F(LoopsTest, TheBackgroundIsWiredForTheRole) {
    attach(3, 0, 1);
    mta::server_wire();
    EXPECT_TRUE(has_step(&mta::send_background));
    EXPECT_TRUE(has_step(&mta::loops_background));
    attach(3, 2, 0);
    mta::server_wire();
    EXPECT_TRUE(has_step(&mta::send_background));
    EXPECT_TRUE(has_step(&mta::loops_background));
    EXPECT_TRUE(has_step(&mta::misc_background));
    mta::loops_attach_for_test(1, 0, 0, -1);
    mta::server_wire();
    EXPECT_TRUE(has_step(&mta::send_background));
    EXPECT_FALSE(has_step(&mta::loops_background));
}

// A limit of the whole server (the send slots, the slots per domain) is
// spread over the loops so that together they keep to it.
TEST(LoopsShare, TheLoopsSharesOfALimitAddUpToIt) {
    struct Case {
        int count, limit;
        std::vector<int> shares;
    };
    for (const Case& k : {Case{1, 10, {10}}, Case{4, 10, {3, 3, 2, 2}}, Case{3, 20, {7, 7, 6}},
                          Case{4, 4, {1, 1, 1, 1}}, Case{4, 2, {1, 1, 1, 1}}}) {
        std::vector<int> got;
        for (int i = 0; i < k.count; i++) {
            mta::loops_attach_for_test(k.count, i, i == 0 ? 1 : 0, -1);
            got.push_back(mta::loops_share(k.limit));
        }
        EXPECT_EQ(got, k.shares) << k.count << " loops, limit " << k.limit;
    }
    mta::loops_attach_for_test(1, 0, 0, -1);
}

TEST_F(LoopsTest, OnlyALaterLoopTagsItsOwnFiles) {
    EXPECT_EQ(mta::loops_own_name("/w/aliases.qnl"), "/w/aliases.qnl");
    attach(4, 3, 0);
    EXPECT_EQ(mta::loops_own_name("/w/aliases.qnl"), "/w/aliases.qnl-3");
}

}  // namespace
