// lockwait_test.cpp - busy flocks waited for by the lock waiter's thread.
#include "quarnmta/delivery/lockwait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Answer {
    int calls = 0;
    int id = -1;
    int err = -1;
};
Answer& answer() {
    static Answer a;
    return a;
}
void on_answer(int id, uint32_t, int err) {
    answer().calls++;
    answer().id = id;
    answer().err = err;
}

class LockWaitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        answer() = Answer{};
        char tmpl[] = "/tmp/lockwait-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/box";
        close(open(path_.c_str(), O_CREAT | O_WRONLY, 0600));
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    int open_box() const { return open(path_.c_str(), O_RDWR | O_CLOEXEC); }
    // Runs the loop's side until the answer came or 5 s passed: waits on
    // the descriptor the unit puts into the poll set.
    bool collect() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (answer().calls == 0 && std::chrono::steady_clock::now() < until) {
            std::vector<pollfd> fds;
            mta::lockwait_setfd(fds);
            if (fds.empty()) return false;
            poll(fds.data(), fds.size(), 100);
            mta::lockwait_collect();
        }
        return answer().calls == 1;
    }
    // Whether a descriptor of a description of its own can take the lock.
    bool free_for_others() const {
        const int fd = open_box();
        const bool got = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return got;
    }
    std::string dir_, path_;
};

TEST_F(LockWaitTest, ALockLetGoIsTakenForTheRequesterSoonAfter) {
    const int holder = open_box();
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const int mine = open_box();
    ASSERT_NE(flock(mine, LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(mta::lockwait_request(mine, 5000, on_answer, 7, 0));
    EXPECT_EQ(mta::lockwait_pending(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(mta::lockwait_collect(), 0);  // still held
    const auto let_go = std::chrono::steady_clock::now();
    flock(holder, LOCK_UN);
    ASSERT_TRUE(collect());
    // Within a few milliseconds, not a timer's period.
    EXPECT_LT(std::chrono::steady_clock::now() - let_go, std::chrono::milliseconds(500));
    EXPECT_EQ(answer().id, 7);
    EXPECT_EQ(answer().err, 0);
    EXPECT_EQ(mta::lockwait_pending(), 0);
    // The lock is the requester's: held through its own descriptor after
    // the thread's duplicate is gone, and let go by it.
    EXPECT_FALSE(free_for_others());
    flock(mine, LOCK_UN);
    EXPECT_TRUE(free_for_others());
    close(mine);
    close(holder);
}

TEST_F(LockWaitTest, ALockHeldPastTheWaitIsReportedBusy) {
    const int holder = open_box();
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const int mine = open_box();
    ASSERT_TRUE(mta::lockwait_request(mine, 30, on_answer, 3, 0));
    ASSERT_TRUE(collect());
    EXPECT_EQ(answer().err, EWOULDBLOCK);
    close(mine);
    close(holder);
}

TEST_F(LockWaitTest, ARequesterGoneBeforeTheLockCameLeavesItFree) {
    const int holder = open_box();
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const int mine = open_box();
    ASSERT_TRUE(mta::lockwait_request(mine, 5000, on_answer, 4, 0));
    close(mine);  // the writer went away while the thread waits
    flock(holder, LOCK_UN);
    ASSERT_TRUE(collect());
    EXPECT_EQ(answer().err, 0);
    // Nobody holds the file: the thread's duplicate was the last descriptor.
    EXPECT_TRUE(free_for_others());
    close(holder);
}

TEST_F(LockWaitTest, ABadDescriptorIsRefusedAtOnce) {
    EXPECT_FALSE(mta::lockwait_request(-1, 100, on_answer, 1, 0));
    EXPECT_EQ(mta::lockwait_pending(), 0);
    std::vector<pollfd> fds;
    mta::lockwait_setfd(fds);
    EXPECT_TRUE(fds.empty());  // nothing out: no descriptor in the poll set
}

}  // namespace
