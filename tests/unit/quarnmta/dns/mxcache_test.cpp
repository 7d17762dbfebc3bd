// mxcache_test.cpp - the memory cache and the DNS disk cache.
//
// The memory cache's rules of use (good results always, failures only from
// the second one and within 100 seconds), its wrap and its clearing; the disk
// cache's file: what is stored and what is refused (sizes, separator and line
// ends), the later of two lines winning, the compacting rewrite through a
// temporary file, and the loader's handling of broken lines.
#include "quarnmta/dns/mxcache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "quarnmta/dns/dns_test_util.h"
#include "quarnmta/engine/syncpool.h"
#include "shared/clock.h"

namespace {

class MxCache : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("dns");
        ASSERT_FALSE(dir_.empty());
        dnstest::fresh_unit(dir_);
        file_ = dir_ + "/dns_disk.dat";
    }
    void TearDown() override {
        qn::log_reset_for_test();
        testutil::remove_tree(dir_);
    }
    std::string file() { return testutil::read_file(file_); }
    int lines() {
        std::string t = file();
        return int(std::count(t.begin(), t.end(), '\n'));
    }
    std::string dir_, file_;
};

}  // namespace

TEST_F(MxCache, GoodResultsAreUsableAtOnce) {
    mta::mxc_addok("ex.test.", "10.0.0.1 ");
    int i = mta::mxc_find("ex.test.");
    ASSERT_GE(i, 0);
    EXPECT_STREQ(mta::mxc_result(i), "10.0.0.1 ");
    EXPECT_EQ(mta::mxc_find("EX.test."), -1);  // names compare exactly
    EXPECT_EQ(mta::mxc_find("ex.test"), -1);

    mta::mxc_addok("ex.test.", "10.0.0.9 ");  // a newer answer replaces it
    EXPECT_STREQ(mta::mxc_result(mta::mxc_find("ex.test.")), "10.0.0.9 ");
    EXPECT_EQ(mta::mxc_state().mxc_next, 1);
}

TEST_F(MxCache, FailuresAnswerFromTheSecondWithinTheWindow) {
    mta::mxc_addfail("gone.test.", 1);
    EXPECT_EQ(mta::mxc_find("gone.test."), -1);  // the first failure is asked again
    EXPECT_GE(mta::mxc_find_raw("gone.test."), 0);
    mta::mxc_addfail("gone.test.", 1);
    int i = mta::mxc_find("gone.test.");
    ASSERT_GE(i, 0);
    EXPECT_STREQ(mta::mxc_result(i), "");
    EXPECT_EQ(mta::mxc_invalid(i), 1);

    // 100 seconds after its creation it still answers, after that no more
    mta::mxc_state().mxc_time[i] = qn::clock_now() - mta::MXC_FAIL_WINDOW;
    EXPECT_EQ(mta::mxc_find("gone.test."), i);
    mta::mxc_state().mxc_time[i] = qn::clock_now() - mta::MXC_FAIL_WINDOW - 2;
    EXPECT_EQ(mta::mxc_find("gone.test."), -1);
}

TEST_F(MxCache, TemporaryFailuresStayTemporary) {
    mta::mxc_addfail("slow.test.", 0);
    mta::mxc_addfail("slow.test.", 0);
    int i = mta::mxc_find("slow.test.");
    ASSERT_GE(i, 0);
    EXPECT_EQ(mta::mxc_invalid(i), 0);
    mta::mxc_addfail("slow.test.", 1);  // the latest failure decides
    EXPECT_EQ(mta::mxc_invalid(i), 1);
}

TEST_F(MxCache, AGoodResultOutlivesLaterFailures) {
    mta::mxc_addok("ok.test.", "10.0.0.1 ");
    mta::mxc_addfail("ok.test.", 0);
    mta::mxc_addfail("ok.test.", 0);
    mta::mxc_addfail("ok.test.", 1);
    int i = mta::mxc_find("ok.test.");
    ASSERT_GE(i, 0);
    EXPECT_STREQ(mta::mxc_result(i), "10.0.0.1 ");
    EXPECT_EQ(mta::mxc_state().mxc_nfail[i], 3);
}

TEST_F(MxCache, PositionsAreFilledInTurn) {
    for (int k = 0; k < mta::MXC_SIZE; k++)
        mta::mxc_add(("n" + std::to_string(k) + ".test.").c_str(), "10.0.0.1 ");
    EXPECT_EQ(mta::mxc_state().mxc_next, 0);
    EXPECT_EQ(mta::mxc_find("n0.test."), 0);
    EXPECT_EQ(mta::mxc_add("new.test.", "10.0.0.2 "), 0);  // replaces position 0
    EXPECT_EQ(mta::mxc_find("n0.test."), -1);
    EXPECT_EQ(mta::mxc_find("new.test."), 0);
    EXPECT_EQ(mta::mxc_find("n999.test."), 999);
}

TEST_F(MxCache, ClearsEveryTwoHoursOrWhenForced) {
    mta::mxc_addok("ex.test.", "10.0.0.1 ");
    mta::mxc_age(0);
    EXPECT_GE(mta::mxc_find("ex.test."), 0);
    mta::mxc_state().last_clear = qn::clock_now() - mta::MXC_CLEAR_EVERY;
    mta::mxc_age(0);
    EXPECT_GE(mta::mxc_find("ex.test."), 0);  // strictly more than 7200 seconds
    mta::mxc_state().last_clear = qn::clock_now() - mta::MXC_CLEAR_EVERY - 1;
    mta::mxc_age(0);
    EXPECT_EQ(mta::mxc_find("ex.test."), -1);
    EXPECT_EQ(mta::mxc_state().mxc_next, 0);

    mta::mxc_addok("ex.test.", "10.0.0.1 ");
    mta::mxc_age(1);
    EXPECT_EQ(mta::mxc_find("ex.test."), -1);
}

TEST_F(MxCache, DiskEntriesAreAppendedAndLookedUp) {
    EXPECT_STREQ(mta::dns_file("dns_disk.dat"), file_.c_str());
    EXPECT_EQ(mta::dns_disk_add("ex.test.", "10.0.0.1 10.0.0.2 ", 1), 1);
    EXPECT_EQ(mta::dns_disk_add("ex.test.", "10.0.0.1 10.0.0.2 ", 1), 1);  // unchanged: not written
    EXPECT_EQ(file(), "ex.test.|10.0.0.1 10.0.0.2 \n");
    EXPECT_EQ(mta::dns_disk_add("ex.test.", "10.0.0.3 ", 1), 1);
    EXPECT_EQ(file(), "ex.test.|10.0.0.1 10.0.0.2 \nex.test.|10.0.0.3 \n");
    EXPECT_EQ(mta::mxc_state().nfix, 1);

    std::string r;
    ASSERT_EQ(mta::dns_disk_lookup("ex.test.", r), 1);
    EXPECT_EQ(r, "10.0.0.3 ");
    EXPECT_EQ(mta::dns_disk_lookup("EX.TEST.", r), 0);
    EXPECT_EQ(mta::dns_disk_lookup("other.test.", r), 0);
}

TEST_F(MxCache, DiskRefusesWhatCouldBreakTheFile) {
    struct {
        std::string name, result;
    } refused[] = {
        {std::string(60, 'a') + "." + std::string(37, 'b') + ".t.", "10.0.0.1 "},  // 101 characters
        {"x", "10.0.0.1 "},                                                        // shorter than 2
        {"ex.test.", std::string(3997, '1')},
        {"pipe|name.test.", "10.0.0.1 "},
        {"ex.test.", "10.0.0.1|evil.test.|x "},
        {"line\nend.test.", "10.0.0.1 "},
        {"ex.test.", "10.0.0.1\n10.0.0.2 "},
        {"ex.test.", "10.0.0.1\r "},
        {"ex.test.", ""},
    };
    for (const auto& c : refused)
        EXPECT_EQ(mta::dns_disk_add(c.name.c_str(), c.result.c_str(), 1), 0) << c.name;
    EXPECT_EQ(mta::mxc_state().dcache.size(), 0u);
    struct stat st;
    EXPECT_NE(stat(file_.c_str(), &st), 0);  // nothing was written at all

    // the largest that fit are kept
    std::string name100 = std::string(60, 'a') + "." + std::string(36, 'b') + ".t.";
    ASSERT_EQ(name100.size(), 100u);
    std::string result3996(3996, '1');
    EXPECT_EQ(mta::dns_disk_add(name100.c_str(), result3996.c_str(), 1), 1);
    EXPECT_EQ(lines(), 1);
}

TEST_F(MxCache, LoadingKeepsTheLaterLineAndCompacts) {
    testutil::write_file(file_,
                         "ex.test.|10.0.0.1 \n"
                         "other.test.|10.0.0.5 \n"
                         "ex.test.|10.0.0.2 \n"
                         "noresult.test.\n"
                         "\n"
                         "|\n"
                         "bad|name.test.|10.0.0.7 \n"
                         "crlf.test.|10.0.0.8 \r\n" +
                             std::string("long.test.|") + std::string(5000, '1') + "\n" +
                             "after.test.|10.0.0.9 \n");
    const std::string before = file();
    ASSERT_EQ(mta::dns_disk_init(), 1);
    // The rewrite waits for the sync pool, not in the loop: until its sync
    // comes back the old file stays as it was.
    EXPECT_EQ(mta::dns_disk_rewriting(), 1);
    EXPECT_EQ(file(), before);
    mta::dns_disk_add("late.test.", "10.0.0.10 ", 1);  // appended meanwhile
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_EQ(mta::dns_disk_rewriting(), 0);
    std::string r;
    ASSERT_EQ(mta::dns_disk_lookup("ex.test.", r), 1);
    EXPECT_EQ(r, "10.0.0.2 ");
    ASSERT_EQ(mta::dns_disk_lookup("crlf.test.", r), 1);
    EXPECT_EQ(r, "10.0.0.8 ");
    ASSERT_EQ(mta::dns_disk_lookup("after.test.", r), 1);  // the over-long line was skipped whole
    EXPECT_EQ(mta::dns_disk_lookup("noresult.test.", r), 0);
    EXPECT_EQ(mta::dns_disk_lookup("long.test.", r), 0);
    // "bad|name.test.|10.0.0.7 " splits into "bad" and "name.test."
    ASSERT_EQ(mta::dns_disk_lookup("bad", r), 1);
    EXPECT_EQ(r, "name.test.");

    // rewritten newest first, one line per name, what came meanwhile at the
    // end; no temporary left behind
    EXPECT_EQ(file(),
              "after.test.|10.0.0.9 \n"
              "crlf.test.|10.0.0.8 \n"
              "bad|name.test.\n"
              "other.test.|10.0.0.5 \n"
              "ex.test.|10.0.0.2 \n"
              "late.test.|10.0.0.10 \n");
    struct stat st;
    EXPECT_NE(stat((file_ + ".tmp").c_str(), &st), 0);
}

TEST_F(MxCache, AMissingFileIsNotCreatedByLoading) {
    EXPECT_EQ(mta::dns_disk_init(), 0);
    struct stat st;
    EXPECT_NE(stat(file_.c_str(), &st), 0);
    EXPECT_NE(dnstest::log_text().find("** Could not read dns disk cache"), std::string::npos);
}

TEST_F(MxCache, ManyChangesRewriteTheFile) {
    mta::dns_disk_add("ex.test.", "10.0.0.0 ", 1);
    for (int k = 1; k <= mta::MXD_REWRITE_AFTER + 1; k++)
        mta::dns_disk_add("ex.test.", ("10.0.0." + std::to_string(k) + " ").c_str(), 1);
    // the 101st change compacted the file down to one line
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_EQ(file(), "ex.test.|10.0.0.101 \n");
    EXPECT_EQ(mta::mxc_state().nfix, 0);
}

TEST_F(MxCache, TheListHoldsAtMost1001Entries) {
    for (int k = 0; k < 1100; k++)
        mta::dns_disk_add(("n" + std::to_string(k) + ".test.").c_str(), "10.0.0.1 ", 0);
    EXPECT_EQ(mta::mxc_state().dcache.size(), size_t(mta::MXD_MAX_ENTRIES + 1));
    std::string r;
    EXPECT_EQ(mta::dns_disk_lookup("n0.test.", r), 0);  // the oldest went first
    EXPECT_EQ(mta::dns_disk_lookup("n1099.test.", r), 1);
}

TEST_F(MxCache, AnUnwritableFileKeepsTheListServing) {
    mkdir(file_.c_str(), 0700);  // a directory where the file should be
    EXPECT_EQ(mta::dns_disk_add("ex.test.", "10.0.0.1 ", 1), 0);
    std::string r;
    EXPECT_EQ(mta::dns_disk_lookup("ex.test.", r), 1);
    // The new file cannot take the directory's place once it is synced.
    EXPECT_EQ(mta::dns_disk_write(), 1);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_NE(dnstest::log_text().find("** Couldn't write to"), std::string::npos);
    EXPECT_NE(dnstest::log_text().find("** Could not write to " + file_), std::string::npos);
    EXPECT_EQ(mta::dns_disk_lookup("ex.test.", r), 1);
    struct stat st;
    EXPECT_NE(stat((file_ + ".tmp").c_str(), &st), 0);
}
