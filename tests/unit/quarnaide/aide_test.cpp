// aide_test.cpp - the slave's summaries, notice date and request parsing,
// and a burst that waits on the suite's clock for a drop file that delivery
// holds.
#include "quarnaide/aide.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "conf/qnconf.h"
#include "shared/clock.h"
#include "shared/lock.h"
#include "shared/lock_internal.h"
#include "store/qbtypes.h"
#include "store/session.h"
#include "store/storelog.h"
#include "testutil.h"

namespace {

TEST(AideTest, SummaryLinesAreCutAtTheirLineEndAndBounded) {
    struct Case {
        const char* line;
        const char* want;
    };
    const Case cases[] = {
        {"From: a@b\n", "From: a@b "},
        {"Subject: hi\r\n", "Subject: hi "},
        {"Date: x\rmore\n", "Date: x "},
        {"", " "},
    };
    for (const Case& c : cases) {
        std::string s;
        aide::merge_nolfcr(s, c.line);
        EXPECT_EQ(s, c.want) << c.line;
    }
    std::string s;
    aide::merge_nolfcr(s, std::string(7000, 'a'));
    EXPECT_EQ(s.size(), aide::kSummaryLineMax + 1);
    for (int i = 0; i < 10; ++i) aide::merge_nolfcr(s, std::string(7000, 'b'));
    EXPECT_EQ(s.size(), aide::kSummaryMax);
}

TEST(AideTest, NoticeDate) {
    struct tm t {};
    const time_t when = 1073293200;  // Mon, 05 Jan 2004 09:00:00
    gmtime_r(&when, &t);
    EXPECT_EQ(aide::makeRFCdate(t), "Mon, 05 Jan 2004 09:00:00 GMT");
}

TEST(AideTest, RequestsThatNeedNoStore) {
    qn::qnc_clear();
    store::storelog_reset_for_test();
    store::log_set_sink([](int, const char*) {});
    struct Case {
        std::string line, reply;
        bool go_on;
    };
    const Case cases[] = {
        {"", "-ERR  Invalid command: \n", true},
        {"hello", "-ERR  Invalid command: hello\n", true},
        {"stat /d u\x01x", "-ERR u?x Invalid command: stat\n", true},
        {"expire /d bob", "-ERR Expire error: missing parameters\n", true},
        {"expire /d bob   \r", "-ERR Expire error: missing parameters\n", true},
        {"expire /d bob age 2\r", "-ERR Expire error: no size in {age 2}\n", true},
        {"expire /d bob size 2", "-ERR Expire error: no age \n", true},
        {"expire /d bob size " + std::string(300, '9'), "-ERR Expire error: no age \n", true},
        {"expire /d " + std::string(80, 'u') + " size 1 age 1",
         "-ERR Expire error: invalid user name or drop path\n", true},
        {"burst /d .hidden", "-ERR Burst error: invalid user name or drop path\n", true},
        {"burst /" + std::string(200, 'd') + " bob",
         "-ERR Burst error: invalid user name or drop path\n", true},
        {"exit", "", false},
    };
    for (const Case& c : cases) {
        std::string reply;
        EXPECT_EQ(aide::aide_request(c.line, reply), c.go_on) << c.line;
        EXPECT_EQ(reply, c.reply) << c.line;
    }
    std::string reply;
    aide::aide_request("expire /d bob " + std::string(400, 'x'), reply);
    EXPECT_LE(reply.size(), std::string("-ERR Expire error: \n").size() + aide::kReasonMax);
    store::storelog_reset_for_test();
}

// A slave started on a settings file of its own in a temporary directory,
// with dot-locks on, as the POP3 server starts it.  The suite's clock is
// fixed and the lock unit's pauses move it on, so a wait for a lock costs
// no real time.
class AideStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        for (const char* sub : {"/etc", "/work", "/mail"})
            ASSERT_EQ(mkdir((dir + sub).c_str(), 0700), 0);
        testutil::write_file(dir + "/etc/quarn.conf",
                             "work_path " + dir + "/work/\nlog_path " + dir + "/work/\ndrop_path " +
                                 dir + "/mail/\nbin_path " + dir + "/mail/\nquarnbox_path " + dir +
                                 "/\nbulletin_path " + dir +
                                 "/bulls/\nsysadmin postmaster@example.test\n"
                                 "log_level debug\nlock_id t1\n");
        qn::qnc_clear();
        qn::lock_reset_for_test();
        store::storelog_reset_for_test();
        ASSERT_EQ(aide::aide_start((dir + "/etc/quarn.conf").c_str()), 0);
        qn::clock_set_for_test(std::time(nullptr));
        qn::lock_set_pause_for_test([](long long ms) { qn::clock_advance_for_test(ms); });
    }
    void TearDown() override {
        qn::dotlock_exit();
        qn::lock_reset_for_test();
        qn::clock_release_for_test();
        qn::qnc_clear();
        store::storelog_reset_for_test();
        testutil::remove_tree(dir);
    }

    std::string drop() const { return dir + "/mail/bob"; }

    std::string ask(const std::string& line) {
        std::string reply;
        EXPECT_TRUE(aide::aide_request(line, reply)) << line;
        return reply;
    }

    // The messages in bob's message index; -1 when it cannot be loaded.
    int stored() {
        store::pop3chan p;
        int n = -1;
        if (aide::slave_session(p, "bob", drop()) && aide::get_msgidx(p)) n = p.nmsgs;
        store::cmd_init_pchan(p);
        return n;
    }

    std::string dir = testutil::make_tmpdir("qnaide.");
};

// A delivery in progress holds the dot-lock: the slave waits its time (at
// least the lock unit's 20 seconds) and then gives up, leaving the drop
// file alone; once the lock is gone the next burst takes the mail.
TEST_F(AideStoreTest, BurstOfADropHeldByDeliveryFailsWithoutLosingMail) {
    testutil::write_file(drop(),
                         "From a@example.test  Sat Jan  3 10:00:00 2004\n"
                         "From: a@example.test\nTo: bob@example.test\nSubject: one\n\nHello\n\n");
    ASSERT_EQ(chmod(drop().c_str(), 0600), 0);
    testutil::write_file(drop() + ".lock", "");
    const long long before = qn::clock_ms();
    EXPECT_EQ(ask("burst " + drop() + " bob"), "-ERR Burst error: mdrop_check failed\n");
    EXPECT_GE(qn::clock_ms() - before, 20000);
    EXPECT_LE(qn::clock_ms() - before, 21000);
    EXPECT_NE(testutil::read_file(drop()).find("Subject: one"), std::string::npos);
    EXPECT_TRUE(testutil::exists(drop() + ".lock"));
    EXPECT_FALSE(testutil::exists(drop() + ".old"));

    ASSERT_EQ(unlink((drop() + ".lock").c_str()), 0);
    EXPECT_EQ(ask("burst " + drop() + " bob"), "+OK bob Burst done\n");
    EXPECT_EQ(stored(), 1);
}

}  // namespace
