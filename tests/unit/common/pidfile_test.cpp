// pidfile_test.cpp - the pid and exit files of the watchdog handshake:
// stale pid files at start-up, writing the pid file (and dropping a pending
// exit request), failure to write it, and removal on an orderly stop but not
// in a forked child.
#include "common/pidfile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/chanops.h"
#include "common/log.h"
#include "common/maillib.h"
#include "conf/mailid.h"
#include "conf/qnconf.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
// Runs the pid-file functions in a temporary directory that serves as both the work path and the
// quarnguard path, then checks the files on disk, the lines caught on kLiveChan and the number of
// calls to the die hook. The settings, log, channel operations and hooks are shared by the whole
// process, so the fixture sets them before a case and resets them afterwards. quarnguard_pacify()
// writes the file that quarnguard_unpacify() later removes, which is why the stop cases call them
// in that order.
constexpr int kLiveChan = 5;

int g_died = 0;
// Counts and returns instead of ending the process, so that a case can go on to check the result
// of the failed call.
void die_hook() { ++g_died; }
// child_no is the fixture's normal answer; child_yes is installed only inside the forked process.
int child_yes() { return 1; }
int child_no() { return 0; }

using testutil::read_file;

class PidfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string tmpl = testutil::make_tmpdir("qnpid.");
        ASSERT_FALSE(tmpl.empty());
        // The slash is needed because file names are appended directly: the directory plus
        // "quarnmta.pid" must give a path inside it.
        dir_ = tmpl + "/";
        setenv("QUARN_ETC", tmpl.c_str(), 1);
        qn::mailid_reset_for_test();
        qn::qnc_reset_for_test();
        qn::qnc_put(qn::M_WORK, dir_.c_str());
        qn::qnc_put(qn::M_QUARNGUARD_PATH, dir_.c_str());
        qn::log_reset_for_test();
        qn::chan_set_ops(qn::ChanOps{testutil::chan_capture, testutil::chan_never_closing});
        qn::lib_addmonitor(kLiveChan);
        qn::quarnguard_set_hooks(qn::PidHooks{die_hook, child_no});
        testutil::chan_out().clear();
        g_died = 0;
    }
    void TearDown() override {
        qn::quarnguard_set_hooks(qn::PidHooks{});
        qn::log_reset_for_test();
        qn::chan_set_ops(qn::ChanOps{});
        qn::qnc_reset_for_test();
        testutil::remove_tree(dir_);
    }
    std::string logged() { return testutil::chan_take(kLiveChan); }
    // Spelled out here instead of asking quarnguard_pidname(), so that the tests compare against a
    // fixed name.
    std::string pidfile() const { return dir_ + "quarnmta.pid"; }
    std::string exitfile() const { return dir_ + "quarnmta.exit"; }
    std::string dir_;
};

TEST_F(PidfileTest, StartWithoutOldPidFile) {
    // A missing file is a normal start with its own message, which must read neither as a removal
    // nor as a failure.
    qn::quarnguard_removepid();
    const std::string log = logged();
    EXPECT_NE(log.find("*** No old pid file to remove"), std::string::npos);
    EXPECT_EQ(log.find("Removed old pid file"), std::string::npos);
    EXPECT_EQ(log.find("Failed to remove"), std::string::npos);
}

TEST_F(PidfileTest, StartWithOldPidFile) {
    std::ofstream(pidfile()) << "1234\n";
    qn::quarnguard_removepid();
    EXPECT_FALSE(fs::exists(pidfile()));
    const std::string log = logged();
    EXPECT_NE(log.find("*** Removed old pid file " + pidfile()), std::string::npos);
    EXPECT_EQ(log.find("No old pid file"), std::string::npos);
    EXPECT_EQ(log.find("Failed to remove"), std::string::npos);
}

TEST_F(PidfileTest, PidFileThatCannotBeRemovedIsReported) {
    // Removing a directory that still holds something fails even for root, whom permission bits
    // would not stop.
    fs::create_directories(pidfile() + "/inside");  // a non-empty directory in its place
    qn::quarnguard_removepid();
    const std::string log = logged();
    EXPECT_NE(log.find("*** Failed to remove pid file "), std::string::npos) << log;
    EXPECT_EQ(log.find("No old pid file"), std::string::npos);
}

TEST_F(PidfileTest, PacifyWritesThePidAndDropsAPendingExit) {
    // Every level, so that the removal's own line shows.
    ASSERT_EQ(qn::qnc_put(qn::M_LOG_LEVEL, "debug"), 0);
    // Makes the log take up the level just stored, before the call whose lines are examined.
    qn::log_read_flags(1);
    std::ofstream(exitfile()) << "";
    EXPECT_EQ(qn::quarnguard_pacify(), 0);
    EXPECT_EQ(read_file(pidfile()), std::to_string(getpid()) + "\n");
    EXPECT_FALSE(fs::exists(exitfile()));
    // No file under the name with ".new" may be left beside the finished one.
    EXPECT_FALSE(fs::exists(pidfile() + ".new"));
    // The old request went before the pid file showed: one made as soon as
    // the pid file is there is for this server and stays.
    const std::string log = logged();
    // Both finds give offsets into one string, so the smaller offset is the earlier line. The
    // checks against npos must come first: npos is the largest value, so a missing "writing" line
    // would pass the comparison.
    const size_t removed = log.find("** Removed file " + exitfile());
    const size_t written = log.find("** writing pidfile " + std::to_string(getpid()));
    ASSERT_NE(removed, std::string::npos) << log;
    ASSERT_NE(written, std::string::npos) << log;
    EXPECT_LT(removed, written) << log;
    EXPECT_EQ(g_died, 0);
}

TEST_F(PidfileTest, PidFileThatCannotBeCreatedStopsTheServer) {
    // The directory does not exist, so creating the file fails with the "No such file or
    // directory" text expected below.
    qn::qnc_put(qn::M_QUARNGUARD_PATH, (dir_ + "missing/").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(qn::quarnguard_pacify(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "*** FATAL *** Cannot create watch file:No such file or directory\n");
    // The hook ran exactly once, and since it returned, the function could still answer -1.
    EXPECT_EQ(g_died, 1);
    EXPECT_NE(logged().find("*** FATAL *** Cannot create watch file:No such file or directory"),
              std::string::npos);
}

TEST_F(PidfileTest, OrderlyStopRemovesThePidFile) {
    ASSERT_EQ(qn::quarnguard_pacify(), 0);
    qn::quarnguard_unpacify();
    EXPECT_FALSE(fs::exists(pidfile()));
    EXPECT_NE(logged().find("** Removing " + pidfile()), std::string::npos);
}

TEST_F(PidfileTest, StopAfterTheSettingsWereEmptiedRemovesThePidFileWritten) {
    // A reload empties the store first; when it cannot read the file again
    // the server stops with no quarnguard_path to look at.
    ASSERT_EQ(qn::quarnguard_pacify(), 0);
    // With the store empty, the path can no longer be built from the settings, so the removal must
    // use the name known from quarnguard_pacify().
    qn::qnc_clear();
    qn::quarnguard_unpacify();
    EXPECT_FALSE(fs::exists(pidfile()));
    EXPECT_NE(logged().find("** Removing " + pidfile()), std::string::npos);
}

TEST_F(PidfileTest, ForkedChildLeavesThePidFile) {
    ASSERT_EQ(qn::quarnguard_pacify(), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child inherits the parent's memory, including what quarnguard_pacify() left there.
        // Only the hook's answer tells the two processes apart and keeps the child from removing
        // the file.
        qn::quarnguard_set_hooks(qn::PidHooks{nullptr, child_yes});
        qn::quarnguard_unpacify();
        // _exit() leaves without running exit handlers or flushing buffers copied from the parent,
        // so the child adds nothing to the test run.
        _exit(0);
    }
    int status = 0;
    // Waiting first makes sure the child has finished its stop before the file is looked for.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(fs::exists(pidfile()));
}

TEST_F(PidfileTest, NeutralProductNames) {
    qn::log_flags().hideself = 1;
    EXPECT_EQ(qn::quarnguard_pidname(), dir_ + "smtp.pid");
    EXPECT_EQ(qn::quarnguard_exitname(), dir_ + "smtp.exit");
    // The flag is shared by the process, so it is set back here. The next name follows at once,
    // which shows that the name is worked out on each call.
    qn::log_flags().hideself = 0;
    EXPECT_EQ(qn::quarnguard_exitname(), exitfile());
}

}  // namespace
