// syncpool_test.cpp - the disk-sync workers as the SMTP server runs them:
// a request leaves with the loop's poll set and its answer runs in a pass of
// the server's own loop.  The pool itself (shared calls, errors, the stop,
// a forked child's pool) is tested in tests/unit/shared/syncpool_test.cpp.
#include "quarnmta/engine/syncpool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"
#include "testutil.h"

namespace {

struct Answer {
    int id;
    uint32_t gen;
    int err;
};

std::vector<Answer>& answers() {
    static std::vector<Answer> a;
    return a;
}

void record(int id, uint32_t gen, int err) { answers().push_back({id, gen, err}); }

class SyncPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("syncpool");
        ASSERT_FALSE(dir_.empty());
        qn::log_reset_for_test();
        qn::qnc_clear();
        qn::fd_init();
        qn::qnc_put(qn::M_WORK, (dir_ + "/").c_str());
        // The pass's housekeeping writes its statistics there too, never
        // into the directory the test runs in.
        qn::qnc_put(qn::M_LOG_PATH, (dir_ + "/").c_str());
        answers().clear();
        mta::server_wire();
    }
    void TearDown() override {
        mta::sync_drain(5000);
        for (int fd : fds_) close(fd);
        testutil::remove_tree(dir_);
    }
    // A new file of the test, opened; its descriptor.
    int file(const std::string& name) {
        int fd = open((dir_ + "/" + name).c_str(), O_RDWR | O_CREAT, 0600);
        EXPECT_GE(fd, 0);
        if (write(fd, "data\n", 5) != 5) ADD_FAILURE() << "write";
        fds_.push_back(fd);
        return fd;
    }
    std::string dir_;
    std::vector<int> fds_;
};

TEST_F(SyncPoolTest, AnswersComeThroughTheLoopsPollSet) {
    int fd = file("a");
    mta::sync_request(fd, true, record, 7, 42);
    EXPECT_EQ(mta::sync_pending(), 1);
    // The loop as it runs: the request leaves with the next poll set, the
    // answer wakes the poll and runs at the pass's background work.
    testutil::Deadline end(5000);
    int ready = 0;
    while (answers().empty() && !end.passed()) ready = mta::tcp_wait_pass();
    ASSERT_EQ(answers().size(), 1u);
    // The answer ended the wait: the completion descriptor is in what the
    // pass waits on, whether the poll set or the event set.
    EXPECT_GT(ready, 0);
    EXPECT_EQ(answers()[0].id, 7);
    EXPECT_EQ(answers()[0].gen, 42u);
    EXPECT_EQ(answers()[0].err, 0);
    // The pass's housekeeping may have handed the pool syncs of its own
    // (the alias copy): once they are back, nothing is pending, and ours
    // was answered once.
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_EQ(mta::sync_pending(), 0);
    EXPECT_EQ(answers().size(), 1u);
    // Nothing finished: collecting costs nothing and runs nothing.
    EXPECT_EQ(mta::sync_collect(), 0);
}

}  // namespace
