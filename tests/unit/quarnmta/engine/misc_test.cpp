// misc_test.cpp - the housekeeping of the server, run in this process after
// a real start-up: what start-up left of the previous run's files, and the
// timed jobs of misc_background on a fixed clock (mail-bomb decay, the
// statistics dump, the cache check, the data-dump rotation) and the copies
// a monitored smart reload keeps.
#include "quarnmta/engine/misc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <string>

#include "common/log.h"
#include "conf/qnconf.h"
#include "quarnmta/delivery/bomb.h"
#include "quarnmta/delivery/bomb_internal.h"
#include "quarnmta/engine/privfile.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/queue/queue.h"
#include "shared/clock.h"
#include "testutil.h"

namespace {

using testutil::exists;
using testutil::read_file;

constexpr long long kT0 = 1700000000;  // 14 November, 22:13:20 UTC

const char* kEnvelope =
    "comment: QUARNMTA v3.1a que entry\nformat: 1.0\narchive: 0\nitmsize: 5\nmsgid: x\n"
    "domain: d\nlastdate: 1700000000\nlasttime: x\narrived: 1700000000\nrevpath: <a@b>\n"
    "flags: 0\nenvid: ?\nfwd: <bob@remote.test> 0 0 ? 0 None\n";

// The server is started once for the whole suite, so the tests share its work directory, log and
// settings. SetUp restores only the clock, the housekeeping timers and the statistics; a test that
// changes a setting or leaves a file must allow for the others.
class MiscTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The statistics file checked below is named qn1411.dmp, which matches 14 November at kT0.
        // Fixing the zone keeps the local date from depending on the host.
        setenv("TZ", "UTC", 1);
        tzset();
        dir_ = testutil::make_tmpdir("misc-");
        ASSERT_FALSE(dir_.empty());
        work_ = dir_ + "/work/";
        for (const char* d : {"/etc", "/work", "/mail", "/guard"}) mkdir((dir_ + d).c_str(), 0700);
        setenv("QUARN_ETC", (dir_ + "/etc").c_str(), 1);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // What a previous run left: a message it was receiving on channel 7
        // with its envelope, the copy an earlier start kept, and a queue
        // pair in the plain layout while the settings now ask for hashing.
        testutil::write_file(work_ + "m_7.tmp", "unfinished\n");
        testutil::write_file(work_ + "m_7.env", "env\n");
        testutil::write_file(work_ + "crashm_3.tmp", "older\n");
        // The pair lies directly in the work directory, and hash_qfiles is set to true below, so
        // start-up has something to move.
        testutil::write_file(work_ + "q_42.idx", kEnvelope);
        testutil::write_file(work_ + "q_42.itm", "text\n");
        std::ofstream f(dir_ + "/quarn.conf");
        f << "smtp_port " << testutil::listen_port()
          << "\nbind_in 127.0.0.1\nhost_domain mail.example.test\n"
          << "sysadmin postmaster@mail.example.test\nhash_qfiles true\n"
          << "work_path " << work_ << "\ndrop_path " << dir_ << "/mail/\n"
          << "quarnmta_path " << dir_ << "/\nquarnbox_path " << dir_ << "/\n"
          << "quarnguard_path " << dir_ << "/guard/\n";
        f.close();
        const std::string conf = dir_ + "/quarn.conf";
        // The count of 4 passed to server_start leaves out the closing null pointer.
        const char* argv[] = {"quarnmta", "-i", conf.c_str(), "-nofork", nullptr};
        ASSERT_EQ(mta::server_start(4, const_cast<char**>(argv)), 0);
    }
    static void TearDownTestSuite() {
        mta::server().realexit = 2;
        testutil::remove_tree(dir_);
    }
    void SetUp() override {
        qn::clock_set_for_test(kT0);
        // Forgets when the timed jobs last ran, so the next pass counts as a first cycle again.
        mta::misc_init(0);
        mta::stats_reset_for_test();
    }
    void TearDown() override { qn::clock_release_for_test(); }

    // The offset is counted from kT0, not from the previous call: at(5) followed by at(360) moves
    // the clock on by 355 seconds. Each call runs one housekeeping pass.
    static void at(long long sec) {
        qn::clock_set_for_test(kT0 + sec);
        mta::misc_background();
    }
    // The old value is removed before a new one is put; a null value leaves the setting absent.
    static void set(int id, const char* value) {
        qn::qnc_remove(id);
        if (value) qn::qnc_put(id, value);
    }
    // The file is read by name, apart from the open stream, so lines still in the stream's buffer
    // must be flushed first or a count would miss them.
    static std::string log() {
        if (FILE* f = qn::log_main_stream()) fflush(f);
        return read_file(qn::log_main_name());
    }
    static std::string dir_, work_;
};

std::string MiscTest::dir_, MiscTest::work_;

// Checks the result of the suite's start-up on the files written before it, and runs no pass of
// its own.
TEST_F(MiscTest, StartUpKeepsTheUnfinishedMessageAsideAndMovesTheQueueIntoItsLayout) {
    EXPECT_EQ(read_file(work_ + "crashm_7.tmp"), "unfinished\n");
    EXPECT_FALSE(exists(work_ + "m_7.tmp"));
    EXPECT_FALSE(exists(work_ + "m_7.env"));
    EXPECT_FALSE(exists(work_ + "crashm_3.tmp"));
    EXPECT_EQ(read_file(work_ + "42/q_42.idx"), kEnvelope);
    EXPECT_EQ(read_file(work_ + "42/q_42.itm"), "text\n");
    EXPECT_FALSE(exists(work_ + "q_42.idx"));
    EXPECT_EQ(mta::que_filecount(), 1);
}

TEST_F(MiscTest, MailBombCountsDecayEverySixMinutes) {
    at(0);  // the first full cycle decays too
    for (int i = 0; i < 50; i++) mta::bomb_cacheadd("bob", "list@x");
    at(5);
    // Exactly 360 seconds after the decay at 0 is still too early; the pass at 365 is the first to
    // decay again, and the result of bomb_cacheadd turns from 0 to 1.
    at(360);
    EXPECT_EQ(mta::bomb_cacheadd("bob", "list@x"), 0) << "no decay within 360 seconds";
    at(365);
    EXPECT_EQ(mta::bomb_cacheadd("bob", "list@x"), 1);
}

TEST_F(MiscTest, TheFirstCycleDumpsStatisticsAndThenEveryInterval) {
    const std::string dmp = work_ + "qn1411.dmp";
    // Other tests run a first cycle at the same date in the same directory, so a dump may already
    // be there and would upset the count.
    unlink(dmp.c_str());
    at(0);
    EXPECT_NE(read_file(dmp).find("----------- (first one since startup)\n"), std::string::npos);
    EXPECT_EQ(testutil::count_of(read_file(dmp), "Stats dump at"), 1);
    at(3595);
    EXPECT_EQ(testutil::count_of(read_file(dmp), "Stats dump at"), 1);
    // 3605 seconds after the first dump is 1 hour, 0 minutes and 5 seconds, the span the dump has
    // to print; 3595 fell short of the hour.
    at(3605);
    EXPECT_NE(read_file(dmp).find("for the last 01 hours, 00 mins, 05 seconds\n"),
              std::string::npos);
}

TEST_F(MiscTest, TheAuthenticationDataFileIsCheckedAtItsIntervalOfAtLeastAMinute) {
    const std::string data = dir_ + "/users.dat";
    testutil::write_file(data, "x\n");
    const std::string line = "** Authentication data file modified, clearing cache";
    // Counts over the whole log, which the suite shares, so the checks compare with the count
    // taken before.
    auto clears = [&] { return testutil::count_of(log(), line); };
    // Sets the file's times relative to kT0, since its real modification time has no relation to
    // the fixed clock.
    auto touch = [&](long long sec) {
        utimbuf t{static_cast<time_t>(kT0 + sec), static_cast<time_t>(kT0 + sec)};
        utime(data.c_str(), &t);
    };
    set(qn::M_CACHE_CLEAR_FILE, data.c_str());
    const int before = clears();
    at(0);
    at(100);
    EXPECT_EQ(clears(), before) << "no interval, no checks";
    // The passes above have used up the first cycle; this makes the next one a first check again.
    mta::misc_init(0);
    set(qn::M_CACHE_CLEAR_FILE, (data + " 10").c_str());
    touch(-100);
    at(0);
    EXPECT_EQ(clears(), before + 1) << "the first check always clears";
    touch(20);
    // 30 seconds is past the configured 10 but short of 60, so the change made at 20 goes
    // unnoticed until the pass at 61.
    at(30);
    EXPECT_EQ(clears(), before + 1) << "an interval of 10 means 60";
    at(61);
    EXPECT_EQ(clears(), before + 2);
    // 61 seconds after the last check another one is due, but the file's time is still that of 20,
    // so nothing is cleared.
    at(122);
    EXPECT_EQ(clears(), before + 2) << "unchanged";
    set(qn::M_CACHE_CLEAR_FILE, nullptr);
}

TEST_F(MiscTest, TheDataDumpIsRotatedPastItsSizeInTenSecondSteps) {
    const std::string d1 = work_ + "quarnmtadump1.log", d2 = work_ + "quarnmtadump2.log";
    FILE* f = mta::priv_open(d1.c_str(), "w");
    ASSERT_NE(f, nullptr);
    qn::log_set_data_stream(f);
    at(0);
    const std::string chunk(4096, 'd');
    // Writes 501 blocks of 4096 bytes, 2052096 in all, to take the dump past its size.
    for (int i = 0; i < 501; i++) fwrite(chunk.data(), 1, chunk.size(), f);
    at(5);
    EXPECT_FALSE(exists(d2)) << "not 10 seconds since the last flush";
    at(11);
    // The full length shows that rotation loses nothing still buffered in the stream; the first
    // file then starts again empty.
    EXPECT_EQ(read_file(d2).size(), 501u * 4096);
    EXPECT_EQ(read_file(d1), "");
    struct stat st;
    ASSERT_EQ(stat(d1.c_str(), &st), 0);
    // The file opened after the rotation must be as private as the first: read and write for the
    // owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    qn::log_close_data();
}

TEST_F(MiscTest, AMonitoredSmartReloadKeepsNineEarlierCollations) {
    // One current collation and nine earlier ones take ten reloads, each finished before the next
    // starts.
    for (int i = 0; i < 10; i++) {
        mta::reload_start(1);
        // The reload advances by the ticks made here; the deadline turns one that never ends into
        // a failure instead of a hang.
        testutil::Deadline end(5000);
        while (mta::reload_in_progress() && !end.passed()) mta::reload_tick();
        ASSERT_FALSE(mta::reload_in_progress());
    }
    const std::string tc = work_ + "temp.conf";
    EXPECT_TRUE(exists(tc));
    for (int n = 1; n <= 9; n++) EXPECT_TRUE(exists(tc + std::to_string(n))) << n;
    EXPECT_FALSE(exists(tc + "10"));
    EXPECT_NE(read_file(tc).find("# Smart reload successfully finished collating this file\n"),
              std::string::npos);
}

}  // namespace
