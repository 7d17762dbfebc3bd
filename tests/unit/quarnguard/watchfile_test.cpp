// watchfile_test.cpp - watch-file lines, pid-file values and the names of a
// pid file's neighbours.
#include "quarnguard/watchfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

using namespace guard;

namespace {

TEST(WatchFile, LinesAreReadByTheirFirstLetters) {
    struct Case {
        const char* text;
        int time, rest;
        const char* exec;
        const char* pidf;
        const char* logfile;
        const char* sysadmin;
        bool disable;
    } cases[] = {
        {"exec /q/qn_start.sh\n", 60, 5, "/q/qn_start.sh", "", "", "", false},
        {"timeout 30\n", 30, 5, "", "", "", "", false},
        {"time 7\nrest 20000\n", 7, 10000, "", "", "", "", false},
        {"rest -3\n", 60, -3, "", "", "", "", false},
        {"disable true\n", 60, 5, "", "", "", "", true},
        {"disable false\n", 60, 5, "", "", "", "", false},
        {"disable truely\n", 60, 5, "", "", "", "", true},
        // The value is everything after the first blank.
        {"exec  two blanks\n", 60, 5, " two blanks", "", "", "", false},
        {"pidfile C:\\q\\mta.pid\n", 60, 5, "", "C:/q/mta.pid", "", "", false},
        {"logf \\var\\log.txt\nsysadmin root@x\n", 60, 5, "", "", "/var/log.txt", "root@x", false},
        {"execwithoutblank\n", 60, 5, "", "", "", "", false},
        // A CR before the LF is not part of the value; a last line needs no LF.
        {"exec /a.sh\r\nsysa r@x", 60, 5, "/a.sh", "", "", "r@x", false},
        // A later line replaces an earlier one.
        {"time 5\ntime 9\n", 9, 5, "", "", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WatchData w;
        watch_parse(c.text, w, false);
        EXPECT_EQ(w.time, c.time);
        EXPECT_EQ(w.rest, c.rest);
        EXPECT_EQ(w.exec, c.exec);
        EXPECT_EQ(w.has_exec, *c.exec != '\0');
        EXPECT_EQ(w.pidf, c.pidf);
        EXPECT_EQ(w.logfile, c.logfile);
        EXPECT_EQ(w.sysadmin, c.sysadmin);
        EXPECT_EQ(w.disable, c.disable);
    }
}

TEST(WatchFile, LongLinesAndNulBytesNeverMakeALineOfTheirOwn) {
    // The tail of a long line is no key line, whatever it holds.
    const std::string filler(kWatchLineMax - 5, 'x');
    WatchData w;
    watch_parse("exec " + filler + "rest 1\n" + std::string("time 3\0 x\nrest 2\n", 17), w, false);
    EXPECT_EQ(w.exec.size(), kWatchLineMax - 5);
    EXPECT_EQ(w.rest, 2);
    EXPECT_EQ(w.time, kDefaultTime);
}

TEST(WatchFile, AReloadTakesOnlyWhatMayChangeAndClearsTheDisableMark) {
    WatchData w;
    watch_parse("exec /a.sh\npidf /a.pid\ndisable true\ntime 9\n", w, false);
    watch_parse("exec /b.sh\npidf /b.pid\ntime 4\nrest 2\nsysadmin a@b\nlogfile /l\n", w, true);
    EXPECT_EQ(w.exec, "/a.sh");
    EXPECT_EQ(w.pidf, "/a.pid");
    EXPECT_EQ(w.time, 4);
    EXPECT_EQ(w.rest, 2);
    EXPECT_EQ(w.sysadmin, "a@b");
    EXPECT_EQ(w.logfile, "/l");
    EXPECT_FALSE(w.disable);
}

TEST(WatchFile, ThePidFileIsGuessedFromTheStartLine) {
    EXPECT_EQ(guess_pidfile("/usr/local/quarn/qn_start.sh -x"), "/usr/local/quarn/qn_start.pid");
    EXPECT_EQ(guess_pidfile("quarnmta"), "quarnmta.pid");
}

TEST(WatchFile, OnlyFilesNoOneButRootMayChangeAreRead) {
    const std::string dir = testutil::make_tmpdir("qgwat-");
    ASSERT_FALSE(dir.empty());
    const std::string f = dir + "/quarnmta.wat";
    testutil::write_file(f, "exec /bin/true\ntime 3\n");
    chmod(f.c_str(), 0644);
    WatchData w;
    std::string err;
    time_t mtime = 0;
    EXPECT_EQ(read_watch(f, w, false, err, &mtime), WatchRead::Ok);
    EXPECT_EQ(w.time, 3);
    EXPECT_GT(mtime, 0);
    for (mode_t bad : {0664, 0646}) {
        chmod(f.c_str(), bad);
        WatchData x;
        EXPECT_EQ(read_watch(f, x, false, err), WatchRead::Unsafe) << std::oct << bad;
        EXPECT_FALSE(x.has_exec);
    }
    chmod(f.c_str(), 0644);
    // A link is not followed, wherever it points.
    const std::string link = dir + "/link.wat";
    ASSERT_EQ(symlink(f.c_str(), link.c_str()), 0);
    EXPECT_EQ(read_watch(link, w, false, err), WatchRead::Unsafe);
    EXPECT_EQ(read_watch(dir + "/none.wat", w, false, err), WatchRead::CannotOpen);
    EXPECT_TRUE(trusted_dir(dir, err));
    chmod(dir.c_str(), 0777);
    EXPECT_FALSE(trusted_dir(dir, err));
    chmod(dir.c_str(), 0700);
    testutil::remove_tree(dir);
}

TEST(PidFile, ValuesReadAsTheirKind) {
    struct Case {
        const char* text;
        PidState state;
        int value;
    } cases[] = {
        {"4711\n", PidState::Running, 4711},
        {"  88 trailing\n", PidState::Running, 88},
        {"1\n", PidState::ManualRestart, 1},
        {"9999\n", PidState::Silent, 9999},
        {"0\n", PidState::Dead, 0},
        {"no number\n", PidState::Dead, 0},
        {"-5\n", PidState::Dead, -5},
        {"", PidState::Dead, 0},
        {"\n42\n", PidState::Dead, 0},  // only the first line counts
        {"99999999999999999999\n", PidState::Running, 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const PidValue v = pid_parse(c.text);
        EXPECT_EQ(v.state, c.state);
        EXPECT_EQ(v.value, c.value);
    }
}

TEST(PidFile, AMissingFileIsAManualRestartOnlyWithItsMarker) {
    const std::string dir = testutil::make_tmpdir("qgpid-");
    const std::string pidf = dir + "/quarnbox.pid";
    EXPECT_EQ(minion_getpid(pidf).state, PidState::Missing);
    EXPECT_EQ(minion_getpid(pidf).value, -1);
    testutil::write_file(dir + "/quarnbox.go", "");
    EXPECT_EQ(minion_getpid(pidf).state, PidState::ManualRestart);
    EXPECT_EQ(minion_getpid(pidf).value, 1);
    testutil::write_file(pidf, "321\n");
    EXPECT_EQ(minion_getpid(pidf).state, PidState::Running);
    testutil::remove_tree(dir);
}

TEST(PidFile, NeighboursAndNames) {
    struct Case {
        const char* pidf;
        const char* exit;
        const char* go;
        const char* service;
        const char* program;
    } cases[] = {
        {"/g/quarnmta.pid", "/g/quarnmta.exit", "/g/quarnmta.go", "quarnmta", "quarnmta"},
        {"/g/smtp.pid", "/g/smtp.exit", "/g/smtp.go", "smtp", "quarnmta"},
        {"/g/a.b/quarnbox.pid.old", "/g/a.b/quarnbox.exit", "/g/a.b/quarnbox.go", "quarnbox",
         "quarnbox"},
        {"quarncast", "quarncast.exit", "quarncast.go", "quarncast", "quarncast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pidf);
        EXPECT_EQ(exit_path(c.pidf), c.exit);
        EXPECT_EQ(go_path(c.pidf), c.go);
        EXPECT_EQ(service_name(c.pidf), c.service);
        EXPECT_EQ(program_of(c.pidf), c.program);
    }
    EXPECT_EQ(copy_name("/g/", 3, "/var/log/quarnmta.log.1"), "/g/d_3quarnmta.ded");
    EXPECT_EQ(copy_name("/g/", 12, "quarnmta.log"), "/g/d_12quarnmta.log.ded");
    EXPECT_EQ(with_slash("/g"), "/g/");
    EXPECT_EQ(with_slash("c:\\g\\"), "c:\\g\\");
    EXPECT_EQ(with_slash(""), "");
}

TEST(PidFile, AnExitRequestSaysExit) {
    const std::string dir = testutil::make_tmpdir("qgexit-");
    const std::string f = exit_path(dir + "/quarnmta.pid");
    EXPECT_TRUE(write_exit_file(f));
    EXPECT_EQ(testutil::read_file(f), "exit");
    EXPECT_FALSE(write_exit_file(dir + "/missing/quarnmta.exit"));
    testutil::remove_tree(dir);
}

}  // namespace
