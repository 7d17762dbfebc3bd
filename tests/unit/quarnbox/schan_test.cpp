// schan_test.cpp - the slave pool's expiry run against a stand-in slave: a
// burst and then an expiry per user, one user at a time from the last of
// the user index to the first, the totals read from the replies, a slave
// that fails a burst, and a refused second start.
#include "quarnbox/schan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "conf/qnconf.h"
#include "quarnbox/spawn.h"
#include "quarnbox/users.h"
#include "shared/syncpool.h"
#include "store/storelog.h"
#include "testutil.h"

namespace {

void quiet(int, const char*) {}

class SchanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("qnschan-");
        ASSERT_FALSE(dir_.empty());
        store::log_set_sink(quiet);
        qn::qnc_clear();
        qn::qnc_put(qn::M_WORK, (dir_ + "/").c_str());
        qn::qnc_put(qn::M_LOG_PATH, (dir_ + "/").c_str());
        qn::qnc_put(qn::M_DROP_PATH, dir_.c_str());
        qn::qnc_put(qn::C_SLAVE_NUMBER, "1");
        qn::qnc_put(qn::C_SLAVE_TIMEOUT, "100");
        // The stand-in notes each request; "nob" fails its burst.
        slave_ = dir_ + "/slave.sh";
        testutil::write_file(slave_,
                             "#!/bin/sh\nwhile read cmd drop user rest; do\n"
                             "  echo \"$cmd $user\" >> " +
                                 dir_ +
                                 "/requests\n"
                                 "  case \"$cmd $user\" in\n"
                                 "    'burst nob') echo \"-ERR Burst error: no\" ;;\n"
                                 "    burst*) echo \"+OK $user Burst done\" ;;\n"
                                 "    expire*) echo \"+OK 2 7 $user Expire done\" ;;\n"
                                 "    exit*) exit 0 ;;\n"
                                 "  esac\ndone\n");
        chmod(slave_.c_str(), 0755);
        qn::qnc_put(qn::C_SLAVE_PROCESS, slave_.c_str());
        pop::users_reset_for_test();
        pop::schan_reset_for_test();
        ASSERT_EQ(pop::users_init(), 1);
    }
    void TearDown() override {
        pop::schan_exit_all();
        pop::schan_reset_for_test();
        for (int i = 0; i < 300 && pop::spawn_reaping(); ++i) {
            pop::spawn_reap();
            usleep(10000);
        }
        pop::spawn_reset_for_test();
        qn::sync_drain(5000);
        pop::users_reset_for_test();
        qn::qnc_clear();
        testutil::remove_tree(dir_);
    }
    // Passes of the loop's share until the run has ended (at most 10 s).
    void run() {
        for (int i = 0; i < 1000; ++i) {
            if (pop::schan_queued()) pop::schan_spawn();
            pop::schan_poll();
            if (!pop::schan_expiring() && pop::schan_slot_state(0) != pop::SLV_EXPIRE) return;
            usleep(10000);
        }
        FAIL() << "the run did not end";
    }
    std::string dir_, slave_;
};

TEST_F(SchanTest, TheRunBurstsThenExpiresEachUserFromTheLastToTheFirst) {
    for (const char* n : {"amy", "bob", "cal"}) ASSERT_EQ(pop::add_user(-1, n), 1);
    ASSERT_EQ(pop::schan_first(), 1);
    EXPECT_EQ(pop::get_chan_num(), 1);
    ASSERT_EQ(pop::schan_expire(100, 30), 1);
    EXPECT_EQ(pop::schan_expire(100, 30), 0) << "a run in progress";
    EXPECT_EQ(pop::schan_test(), 1);
    run();
    EXPECT_EQ(testutil::read_file(dir_ + "/requests"),
              "burst cal\nexpire cal\nburst bob\nexpire bob\nburst amy\nexpire amy\n");
    const pop::ExpireTotals t = pop::schan_totals();
    EXPECT_EQ(t.msgs, 6);
    EXPECT_EQ(t.kbytes, 21);
    EXPECT_EQ(t.users, 3);
    EXPECT_EQ(t.deleted_users, 3);
    EXPECT_EQ(pop::schan_test(), 0);
    EXPECT_EQ(pop::schan_slot_state(0), pop::SLV_IDLE);
    // A new run may start once the last one is over.
    EXPECT_EQ(pop::schan_expire(100, 30), 1);
    run();
}

TEST_F(SchanTest, AUserWhoseBurstFailsIsNotExpired) {
    for (const char* n : {"nob", "zed"}) ASSERT_EQ(pop::add_user(-1, n), 1);
    ASSERT_EQ(pop::schan_expire(1, 1), 1);
    run();
    EXPECT_EQ(testutil::read_file(dir_ + "/requests"), "burst zed\nexpire zed\nburst nob\n");
    EXPECT_EQ(pop::schan_totals().users, 1);
    EXPECT_EQ(pop::schan_slot_state(0), pop::SLV_IDLE);
    EXPECT_EQ(pop::get_chan_num(), 1);
}

TEST_F(SchanTest, NamesThatWouldBreakARequestLineAreSkipped) {
    ASSERT_EQ(pop::add_user(-1, "ok"), 1);
    ASSERT_EQ(pop::add_user(-1, "two words"), 1);
    ASSERT_EQ(pop::schan_expire(1, 1), 1);
    run();
    EXPECT_EQ(testutil::read_file(dir_ + "/requests"), "burst ok\nexpire ok\n");
}

}  // namespace
