// minion_test.cpp - the watch loop and its restart policy, driven pass by
// pass on the suite's clock.  The watched program is sleep(1) (sleeper.h).
// Alerts go to a scripted SMTP server.
#include "quarnguard/minion.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "quarnguard/alert.h"
#include "quarnguard/guardlog.h"
#include "quarnguard/procs.h"
#include "shared/clock.h"
#include "shared/syncpool.h"
#include "sleeper.h"
#include "smtp_stub.h"
#include "testutil.h"

using namespace guard;

namespace {

// Each test writes a watch file, starts a real sleep process through it, then disturbs the process
// or its pid file and runs passes of the loop until the expected effect shows. Processes run in
// real time, while the loop sees the suite's clock, which moves only between passes.
class Watch : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("qgwatch-");
        guard_ = dir_ + "/guard/";
        mkdir(guard_.c_str(), 0700);
        log_reset_for_test();
        log_setdir(dir_ + "/");
        // The watchdog's state is shared by all tests, so it is reset before the settings are put
        // in; the other way round the reset could undo them.
        guard_reset_for_test();
        G().conf.guard_path = guard_;
        G().conf.probe_wait = 1;
        G().conf.stop_wait = 1;
        // With no replies scripted, the server accepts every mail.
        sink_ = std::make_unique<Scripted>(std::map<std::string, std::string>{});
        alerts().setup(guard_, sink_->addr(), "mx");
        qn::clock_set_for_test(time(nullptr));
        testutil::write_file(dir_ + "/prog.log", "a line of the log\n");
    }
    void TearDown() override {
        // The last restart may have produced a process no test has noted, so the pid file is read
        // once more before the killing.
        note_pid();
        for (pid_t p : pids_) kill(p, SIGKILL);
        guard_reset_for_test();
        // The alert queue outlives the fixture. It is turned away from the sink before the sink is
        // destroyed and from the directory before that is removed.
        alerts().setup("", nowhere(), "mx");
        qn::sync_drain(5000);
        qn::clock_release_for_test();
        sink_.reset();
        log_reset_for_test();
        testutil::remove_tree(dir_);
    }

    std::string pidf() const { return guard_ + "sleep.pid"; }
    void watch_file(const std::string& extra) {
        const std::string f = guard_ + "sleep.wat";
        testutil::write_file(f, "exec " + sleeper_start_line(pidf()) + "\npidf " + pidf() +
                                    "\nlogfile " + dir_ + "/prog.log\nsysadmin root@example.org\n" +
                                    extra);
        // The mode is set outright so that it does not depend on the umask of whoever runs the
        // tests.
        chmod(f.c_str(), 0644);
    }
    // The pid in the pid file (0 when none), remembered for the clean-up.
    pid_t note_pid() {
        const PidValue v = minion_getpid(pidf());
        if (v.state != PidState::Running) return 0;
        // The number may belong to something else: one test writes its own pid into the file.
        // Without this check the clean-up would kill the test program.
        if (process_is(v.value, "sleep")) pids_.insert(v.value);
        return v.value;
    }
    // Passes of the loop, the clock moving on 200 ms each, until cond holds.
    template <class F>
    bool until(F cond, int max_passes = 400) {
        // There are two limits: the passes bound the suite's clock, 400 * 200 ms = 80 seconds by
        // default, and the deadline bounds the real time when passes are slow.
        testutil::Deadline d(20000);
        for (int i = 0; i < max_passes && !d.passed(); ++i) {
            if (cond()) return true;
            minion_pass(5);
            qn::clock_advance_for_test(200);
        }
        // The last pass may have brought the condition about, so it is asked once more.
        return cond();
    }
    void passes(int n) {
        // A condition that never holds makes the loop run all n passes, for tests that show that
        // nothing happens.
        until([] { return false; }, n);
    }
    // Starts the watch: the start-up has run the start line.
    pid_t start(const std::string& extra) {
        watch_file(extra);
        // EXPECT is used because ASSERT cannot stand in a function that returns a value. Callers
        // see a failed start as a pid of 0.
        EXPECT_TRUE(crunchfile("sleep.wat"));
        EXPECT_TRUE(until([&] { return G().phase == Phase::Watching && note_pid() > 0; }));
        return note_pid();
    }
    // Kills the program hard, as a crash would.
    void crash(pid_t p) {
        // The pid file is left behind. That is how the watchdog tells a crash from an orderly
        // stop, which removes it.
        kill(p, SIGKILL);
        testutil::Deadline d(5000);
        while (!process_gone(p) && !d.passed()) usleep(1000);
    }
    bool restarted_from(pid_t old) {
        return until([&] {
            const pid_t p = note_pid();
            // The file can still hold the old number or one of another process, so a restart
            // counts only when a different pid really is a sleep.
            return p > 0 && p != old && process_is(p, "sleep");
        });
    }
    std::string log() { return testutil::read_file(log_file()); }
    mlist& rec() { return *G().list.front(); }

    std::string dir_, guard_;
    std::unique_ptr<Scripted> sink_;
    std::set<pid_t> pids_;
};

// The numbers ending in 11, 12 and 13 take "th" in spite of their last digit, also in 111, while
// 101 and 21 follow the digit.
TEST(Ordinal, TheSuffixOfACount) {
    struct Case {
        int n;
        const char* s;
    } cases[] = {{1, "st"},  {2, "nd"},  {3, "rd"},  {4, "th"},   {11, "th"},  {12, "th"},
                 {13, "th"}, {21, "st"}, {22, "nd"}, {111, "th"}, {101, "st"}, {10000, "th"}};
    for (const Case& c : cases) EXPECT_STREQ(ordinal(c.n), c.s) << c.n;
}

TEST_F(Watch, AHardKillIsCountedCopiedRestartedAndMailed) {
    const pid_t first = start("time 1\nrest 3\n");
    ASSERT_GT(first, 0);
    EXPECT_NE(log().find("** manually starting up sleep 60"), std::string::npos);
    crash(first);
    ASSERT_TRUE(restarted_from(first)) << log();
    EXPECT_NE(log().find("** Process " + sleeper_start_line(pidf()) + " died for the 1st time"),
              std::string::npos);
    // The copy carries the number of the death and the base name of the log file, so a later death
    // does not overwrite it.
    EXPECT_EQ(testutil::read_file(guard_ + "d_1prog.ded"), "a line of the log\n");
    EXPECT_EQ(rec().cdie, 1);
    // The mail goes out over several passes. Waiting for "quit" after the closing dot ensures that
    // the whole text is there to be checked.
    ASSERT_TRUE(until([&] { return sink_->got().find("\r\n.\r\nquit\r\n") != std::string::npos; }));
    const std::string mail = sink_->got();
    EXPECT_NE(mail.find("rcpt to:<root@example.org>\r\n"), std::string::npos);
    EXPECT_NE(mail.find("\r\nSubject: Process terminated\r\n"), std::string::npos);
    EXPECT_NE(mail.find("\r\nIt will be restarted again.\r\n"), std::string::npos);
}

TEST_F(Watch, AfterItsRestLimitTheProgramStaysDown) {
    // With "rest 2" the first death still leads to a restart, and the second one reaches the
    // limit.
    pid_t p = start("time 1\nrest 2\n");
    crash(p);
    ASSERT_TRUE(restarted_from(p));
    p = note_pid();
    crash(p);
    ASSERT_TRUE(
        until([&] { return log().find("has died too many times (2)") != std::string::npos; }));
    EXPECT_NE(log().find("died for the 2nd time"), std::string::npos);
    EXPECT_FALSE(testutil::exists(pidf()));
    EXPECT_EQ(rec().ignore, 1);
    EXPECT_EQ(rec().mespawn, -1);
    ASSERT_TRUE(
        until([&] { return sink_->got().find("Subject: Process failed") != std::string::npos; }));
    EXPECT_NE(sink_->got().find("\r\nIt has already been restarted the maximum number\r\n"),
              std::string::npos);
    // Another 30 passes move the clock on by 6 seconds, to show that the program stays down and is
    // not merely late.
    passes(30);
    EXPECT_FALSE(testutil::exists(pidf()));
}

TEST_F(Watch, ANumberThatIsNoLongerTheProgramIsADeath) {
    const pid_t first = start("time 1\nrest 3\n");
    // The pid file names a live process, but not the program (a reused pid).
    testutil::write_file(pidf(), std::to_string(getpid()) + "\n");
    // The first process is still alive here and a second one is started beside it. The fixture
    // noted the first at the start, so the clean-up ends both.
    ASSERT_TRUE(restarted_from(first));
    EXPECT_NE(log().find("died for the 1st time"), std::string::npos);
}

TEST_F(Watch, AnOrderlyStopIsNotRestartedAndAHandStartIsWatchedAgain) {
    const pid_t first = start("time 1\n");
    kill(first, SIGKILL);
    // Removing the pid file is what makes this an orderly stop; the kill alone would count as a
    // crash.
    unlink(pidf().c_str());
    ASSERT_TRUE(
        until([&] { return log().find("missing: giving up watching") != std::string::npos; }));
    passes(20);
    EXPECT_FALSE(testutil::exists(pidf()));
    // The message comes once, when the watch is given up, and not again in each later pass.
    EXPECT_EQ(testutil::count_of(log(), "giving up watching"), 1);
    // Started again by hand.
    ASSERT_EQ(system(sleeper_start_line(pidf()).c_str()), 0);
    // This process was not started by the watchdog, so it is noted here for the clean-up.
    note_pid();
    ASSERT_TRUE(until([&] { return log().find("is back from the dead") != std::string::npos; }));
    EXPECT_EQ(rec().ignore, 0);
}

TEST_F(Watch, TheManualRestartMarkerRestartsWithoutADeath) {
    const pid_t first = start("time 1\n");
    crash(first);
    unlink(pidf().c_str());
    // Without this marker the missing pid file would be taken as an orderly stop and the program
    // left down, as in the test before.
    testutil::write_file(guard_ + "sleep.go", "");
    ASSERT_TRUE(restarted_from(first));
    EXPECT_NE(log().find("** Found what appears to be a manual restart for sleep 60"),
              std::string::npos);
    EXPECT_EQ(rec().cdie, 0);
    EXPECT_EQ(log().find("died for the"), std::string::npos);
}

TEST_F(Watch, ASilentPidIsRestartedWithoutAnAlert) {
    const pid_t first = start("time 1\n");
    crash(first);
    testutil::write_file(pidf(), "9999\n");
    ASSERT_TRUE(restarted_from(first));
    // A mail would need a few passes to get going; without them, zero connections would prove
    // little.
    passes(20);
    EXPECT_EQ(sink_->connections(), 0);
    // The death is counted as usual, so it is only the mail that is left out.
    EXPECT_EQ(rec().cdie, 1);
}

TEST_F(Watch, AChangedWatchFileIsTakenAtTheNextCheck) {
    const pid_t first = start("time 1\nrest 3\n");
    watch_file("time 2\nrest 7\ndisable true\n");
    ASSERT_TRUE(until([&] { return rec().disable == 1; }));
    EXPECT_NE(log().find("*** Disable status changed: re-start DISABLED"), std::string::npos);
    EXPECT_EQ(rec().time, 2);
    EXPECT_EQ(rec().rest, 7);
    // Disabled: a death is not even looked at.
    crash(first);
    passes(30);
    // The pid file still names the dead process, which shows that nothing has replaced it or
    // removed the file.
    EXPECT_EQ(note_pid(), first);
    EXPECT_EQ(log().find("died for the"), std::string::npos);
}

TEST_F(Watch, AStartLineThatFailsIsNotResurrected) {
    const pid_t first = start("time 1\nrest 3\n");
    // exec does not change on a reload: make the shell fail another way.
    rec().dfile = "exit 3";
    crash(first);
    ASSERT_TRUE(
        until([&] { return log().find("could not resurrect exit 3") != std::string::npos; }));
    EXPECT_FALSE(testutil::exists(pidf()));
    EXPECT_EQ(rec().ignore, 1);
    ASSERT_TRUE(
        until([&] { return sink_->got().find("Subject: Process failed") != std::string::npos; }));
}

}  // namespace
