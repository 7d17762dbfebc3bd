// Tests of the virus robot on a real piped child: answers matched by
// handle, the answers that end a message, the time-out counted from the
// robot's last answer, and the restart.  The clock is the suite's, fixed
// and moved on by the tests; the robot is a small shell script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/child.h"
#include "quarnmta/commands/cmd_fixture.h"
#include "quarnmta/commands/data_internal.h"
#include "quarnmta/engine/robot.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/filter/filter_internal.h"

namespace {

int g_delivered = 0;
int deliver(int) {
    g_delivered++;
    return 1;
}

class VrobotTest : public cmdtest::CmdTest {
  protected:
    static constexpr int kOther = 6;
    static constexpr long long kNow = 1700000000;

    void SetUp() override {
        CmdTest::SetUp();
        qn::clock_set_for_test(kNow);
        g_delivered = 0;
        mta::data_set_process_for_test(deliver);
        other_sock_ = open("/dev/null", O_RDWR);
        mta::TcpChan& t = mta::tcp_chan(kOther);
        t.sock = other_sock_;
        t.state = mta::T_WAITCMD;
        t.ipnum = kPeer;
        mta::chan_init(kOther);
        set(qn::M_VIRUS_ROBOT_TIMEOUT, {"60"});
    }
    void TearDown() override {
        mta::vrobot_reset_for_test();
        mta::data_set_process_for_test(nullptr);
        mta::TcpChan& t = mta::tcp_chan(kOther);
        t.sock = -1;
        t.state = mta::T_CLOSED;
        close(other_sock_);
        CmdTest::TearDown();
    }
    // A robot script; go is the file whose presence lets it answer.
    void start_robot(const std::string& body) {
        const std::string path = work_ + "robot.sh";
        testutil::write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        set(qn::M_VIRUS_ROBOT, {path.c_str()});
        mta::cmd_vrobot_start();
        ASSERT_GT(mta::vrobot_view().pid, 0);
    }
    // Channel c waits in the pipeline with an accepted message.
    void waiting(int c) {
        mta::CChan& ch = mta::chan_alloc(c);
        ch.txn.processing = 1;
        ch.txn.procgen = mta::tcp_chan_gen(c);
        ch.txn.ctstate = 1;
        cmdtest::written()[c].clear();
    }
    template <typename Pred>
    bool pump(Pred pred) {
        // Only bounds a hang: a sanitized build on a loaded machine is slow.
        const testutil::Deadline d(30000);
        while (!pred()) {
            if (d.passed()) return false;
            mta::cmd_vrobot_background();
            qn::child_step();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::string out(int c) { return cmdtest::written()[c]; }
    // Lets the robot answer the request with this handle.  The file is
    // whole before its name shows: the robot reads it once it sees it.
    void answer(unsigned handle, const std::string& text) {
        const std::string name = work_ + "answer." + std::to_string(handle);
        testutil::write_file(name + ".tmp", text);
        ASSERT_EQ(rename((name + ".tmp").c_str(), name.c_str()), 0);
    }
    int other_sock_ = -1;
};

// Answers each request with the word in the file named after its handle
// ("<work>/answer.<handle>") once that file exists.
std::string answering_robot(const std::string& work) {
    return "while read h scan tmp env; do\n"
           "  while [ ! -f " +
           work +
           "answer.$h ]; do sleep 0.01; done\n"
           "  echo \"$h $(cat " +
           work +
           "answer.$h)\"\n"
           "done\n";
}

TEST_F(VrobotTest, AnswersByHandleAndWhatTheyDo) {
    start_robot(answering_robot(work_));
    struct Case {
        const char* answer;
        const char* reply;  // "" delivered
    } cases[] = {
        {"CLEAN", ""},
        {"CLEANED up", ""},
        // A bare handle, or a word that is no verdict, passes nothing.
        {"OK", "470 Attempted virus scan failed. Please try again later\r\n"},
        {"SCANNED fine", "470 Attempted virus scan failed. Please try again later\r\n"},
        {"MODIFIED stripped", ""},
        {"TEMPFAIL busy", "470 Attempted virus scan failed. Please try again later\r\n"},
        {"DISCARD", "250 Message successfully actioned\r\n"},
        {"REJECT W32.Stub", "570 Message rejected due to possible virus W32.Stub\r\n"},
        {"reject lower", "570 Message rejected due to possible virus lower\r\n"},
    };
    for (const Case& c : cases) {
        waiting(kChan);
        const unsigned h = mta::vrobot_view().tophandle;
        g_delivered = 0;
        mta::cmd_vrobot_throw(kChan);
        EXPECT_EQ(mta::vrobot_view().jobs, 1);
        answer(h, c.answer);
        ASSERT_TRUE(pump([] { return mta::vrobot_view().jobs == 0; })) << c.answer;
        if (c.reply[0]) {
            EXPECT_EQ(out(kChan), c.reply) << c.answer;
            EXPECT_EQ(g_delivered, 0);
        } else {
            EXPECT_EQ(out(kChan), "250 Command DATA Processed mail data Ok\r\n") << c.answer;
            EXPECT_EQ(g_delivered, 1);
        }
    }
}

TEST_F(VrobotTest, ARequestNotAnsweredInTimeFailsAlone) {
    start_robot(answering_robot(work_));
    waiting(kChan);
    waiting(kOther);
    const unsigned first = mta::vrobot_view().tophandle;
    mta::cmd_vrobot_throw(kChan);
    mta::cmd_vrobot_throw(kOther);
    // Fifty seconds on, the first is answered: the robot is making progress.
    qn::clock_set_for_test(kNow + 50);
    answer(first, "CLEAN");
    ASSERT_TRUE(pump([] { return mta::vrobot_view().jobs == 1; }));
    EXPECT_EQ(g_delivered, 1);
    // Fifty-nine seconds after it was sent the second still waits.
    qn::clock_set_for_test(kNow + 59);
    mta::cmd_vrobot_background();
    EXPECT_EQ(mta::vrobot_view().jobs, 1);
    EXPECT_EQ(out(kOther), "");
    // Sixty seconds after it was sent, with no answer for it, it fails for
    // now on its own, although the robot answered ten seconds ago: that
    // counts as no time-out of the robot.
    qn::clock_set_for_test(kNow + 60);
    mta::cmd_vrobot_background();
    EXPECT_EQ(mta::vrobot_view().jobs, 0);
    EXPECT_EQ(out(kOther), "470 Attempted virus scan failed. Please try again later\r\n");
    EXPECT_EQ(mta::vrobot_view().timeouts, 0);
    EXPECT_EQ(g_delivered, 1);
}

TEST_F(VrobotTest, FiveTimeOutsRestartTheRobot) {
    start_robot("cat > /dev/null\n");
    const int first = mta::vrobot_view().pid;
    long long t = kNow;
    for (int i = 1; i <= 5; i++) {
        waiting(kChan);
        mta::cmd_vrobot_throw(kChan);
        t += 61;
        qn::clock_set_for_test(t);
        mta::cmd_vrobot_background();
        EXPECT_EQ(out(kChan), "470 Attempted virus scan failed. Please try again later\r\n");
        if (i < 5) {
            EXPECT_EQ(mta::vrobot_view().timeouts, i);
        }
    }
    EXPECT_GT(mta::vrobot_view().pid, 0);
    EXPECT_NE(mta::vrobot_view().pid, first);
    EXPECT_EQ(mta::vrobot_view().timeouts, 0);
}

TEST_F(VrobotTest, ADeadRobotFailsItsMailAndIsStartedAgain) {
    start_robot(answering_robot(work_));
    const int first = mta::vrobot_view().pid;
    const unsigned handle = mta::vrobot_view().tophandle;
    waiting(kChan);
    mta::cmd_vrobot_throw(kChan);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(pump([] { return mta::vrobot_view().jobs == 0; }));
    EXPECT_EQ(out(kChan), "470 Attempted virus scan failed. Please try again later\r\n");
    EXPECT_EQ(g_delivered, 0);
    ASSERT_GT(mta::vrobot_view().pid, 0);
    EXPECT_NE(mta::vrobot_view().pid, first);
    // The numbering goes on.
    EXPECT_EQ(mta::vrobot_view().tophandle, handle + 1);

    // A reset channel's job is forgotten; a late answer is only logged.
    waiting(kChan);
    const unsigned h = mta::vrobot_view().tophandle;
    mta::cmd_vrobot_throw(kChan);
    mta::cmd_vrobot_scrub(kChan);
    EXPECT_EQ(mta::vrobot_view().jobs, 0);
    answer(h, "REJECT late");
    ASSERT_TRUE(pump([this] {
        return log().find("Got unexpected virus robot response REJECT late") != std::string::npos;
    }));
    EXPECT_EQ(out(kChan), "");
}

TEST_F(VrobotTest, ARobotThatCannotRestartKeepsMailWaitingThenFailsIt) {
    start_robot(answering_robot(work_));
    // The command is gone by the time the robot dies.
    set(qn::M_VIRUS_ROBOT, {(work_ + "gone.sh").c_str()});
    mta::cmd_vrobot_start();  // a reload: no robot runs, nothing stops
    EXPECT_EQ(mta::vrobot_view().pid, 0);
    EXPECT_TRUE(mta::vrobot_view().configured);
    waiting(kChan);
    mta::cmd_vrobot_throw(kChan);
    EXPECT_EQ(mta::vrobot_view().unsent, 1);
    EXPECT_EQ(out(kChan), "");
    qn::clock_set_for_test(kNow + 61);
    mta::cmd_vrobot_background();
    EXPECT_EQ(out(kChan), "470 Attempted virus scan failed. Please try again later\r\n");
    EXPECT_EQ(g_delivered, 0);
}

}  // namespace
