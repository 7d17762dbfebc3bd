// log_test.cpp - the list server's log: line form, levels, per-list files
// and rotation.
#include "quarncast/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "castfixture.h"

namespace {

using castfix::CastTest;
using namespace cast;

// All five calls have to reach the file for the count below to hold, so the level is set to debug;
// at info, dmsg and data_msg would be dropped. data_msg has no label of its own and shows up as
// debug.
TEST_F(CastTest, LinesCarryStampAndLevel) {
    write_conf({"quarncast_log_level debug"});
    imsg("one %d", 1);
    dmsg("two");
    emsg("three\n");
    data_msg("four");
    // Text from outside must not be able to start a forged line: CR, LF and the byte 0x01 each
    // become one '?', while the tab passes through.
    imsg("outside\r\ntext\x01 with\ttab");
    const std::string l = log();
    const std::regex line(R"(^[ 0-9]\d \d\d:\d\d:\d\d  (info|debug|error): .*$)");
    std::size_t lines = 0;
    // Only text ended by a newline counts as a line. The newline that "three\n" brings along must
    // not add an empty sixth one.
    for (std::size_t p = 0, e; (e = l.find('\n', p)) != std::string::npos; p = e + 1, ++lines)
        EXPECT_TRUE(std::regex_match(l.substr(p, e - p), line)) << l.substr(p, e - p);
    EXPECT_EQ(lines, 5u);
    EXPECT_NE(l.find("  info: one 1\n"), std::string::npos);
    EXPECT_NE(l.find("  debug: two\n"), std::string::npos);
    EXPECT_NE(l.find("  error: three\n"), std::string::npos);
    EXPECT_NE(l.find("  debug: four\n"), std::string::npos);
    EXPECT_NE(l.find("  info: outside??text? with\ttab\n"), std::string::npos);
}

// Does nothing, yet has to be installed: by default SIGUSR2 ends the process, and an ignored
// signal would not break off a write.
void on_usr2(int) {}

// Whether thread tid of this process sleeps in a call.
bool asleep(long tid) {
    // The stat line reads "tid (name) S ...". The name may itself hold spaces or parentheses, so
    // the last ')' is searched for and the state letter stands two characters after it. Text too
    // short for that counts as not asleep.
    const std::string st = testutil::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::size_t e = st.rfind(')');
    return e != std::string::npos && e + 2 < st.size() && st[e + 2] == 'S';
}

TEST_F(CastTest, ALineInterruptedByASignalIsStillWrittenWhole) {
    // The log file is a full pipe here, so the line's write sleeps until a
    // signal breaks it off (EINTR) and is then given room: it must go on.
    write_conf({});
    const std::string path = dir_ + "/work/quarncast.log";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The reading end comes first, because a non-blocking open for writing fails with ENXIO while
    // a FIFO has no reader.
    const int rd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    const int fill = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fill, 0);
    const std::string junk(4096, 'j');
    // Blocks of 4096 bytes fill the pipe quickly, and single bytes then take up what a whole block
    // no longer fits into. With any room left, the log line might go through without sleeping.
    while (write(fill, junk.data(), junk.size()) > 0) {
    }
    while (write(fill, "j", 1) > 0) {
    }
    close(fill);
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_usr2;  // no SA_RESTART: the sleeping write fails with EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);

    const long me = syscall(SYS_gettid);
    const pthread_t main_thread = pthread_self();
    std::string got;
    // Waits until the main thread sleeps, so that the signal lands inside its write, and only then
    // drains the pipe. After 20 seconds it signals anyway rather than spin forever.
    std::thread helper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!asleep(me) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        pthread_kill(main_thread, SIGUSR2);
        char buf[4096];
        for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;) got.append(buf, n);
    });
    imsg("across a signal");
    helper.join();
    // The helper stops at the first empty read, which may come before the resumed write has put
    // its line in. The rest is collected here, after the join, so both threads never touch got at
    // once.
    char buf[4096];
    for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;) got.append(buf, n);
    close(rd);
    sigaction(SIGUSR2, &old, nullptr);
    cast::log_reset_for_test();
    EXPECT_NE(got.find("  info: across a signal\n"), std::string::npos);
}

TEST_F(CastTest, LevelsDropWhatIsBelowThem) {
    struct Case {
        const char* level;
        bool debug, info, error;
    } cases[] = {
        {"debug", true, true, true},
        {"info", false, true, true},
        {"error", false, true, true},  // not a level: info
        {"warn", false, false, true},
    };
    // Each row starts from a removed log file, otherwise lines of the row before would be found
    // again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        ::unlink((dir_ + "/work/quarncast.log").c_str());
        write_conf({std::string("quarncast_log_level ") + c.level});
        dmsg("d-line");
        data_msg("data-line");
        imsg("i-line");
        emsg("e-line");
        const std::string l = log();
        EXPECT_EQ(l.find("d-line") != std::string::npos, c.debug);
        EXPECT_EQ(l.find("data-line") != std::string::npos, c.debug);
        EXPECT_EQ(l.find("i-line") != std::string::npos, c.info);
        EXPECT_EQ(l.find("e-line") != std::string::npos, c.error);
    }
}

// The list's name is lowercased for the file name. In "../../evil" the leading dot becomes ",2e"
// and each slash ",2f", so no path separator is left and the file stays in work.
TEST_F(CastTest, SeparateLogsNameTheFileAfterTheList) {
    write_conf({"quarncast_separate_logs true"});
    log_setlist("News@X.test");
    imsg("for the list");
    EXPECT_NE(get("work/news@x.test.log").find("for the list"), std::string::npos);
    // A name that would reach another directory stays in the log directory.
    log_setlist("../../evil");
    imsg("contained");
    EXPECT_NE(get("work/,2e.,2f..,2fevil.log").find("contained"), std::string::npos);
    write_conf({});
    imsg("main again");
    EXPECT_NE(log().find("main again"), std::string::npos);
}

// The old log holds 59990 + 1 = 59991 bytes, still under 60000, and the new line would carry it
// past. Rotation therefore comes before the write: quarncast1.log keeps exactly the 59991 bytes
// and the line opens the new file after the notice. The 59 there is 59991 / 1000, rounded down.
// Number 3 moves to 4, the former 4 is lost and no 5 appears.
TEST_F(CastTest, ALogReachingTheLimitRotates) {
    write_conf({"quarncast_rotate 60000"});
    put("work/quarncast3.log", "three\n");
    put("work/quarncast4.log", "four\n");
    put("work/quarncast.log", std::string(59990, 'x') + "\n");
    imsg("this line passes the limit");
    EXPECT_EQ(get("work/quarncast1.log").size(), 59991u);
    EXPECT_EQ(get("work/quarncast4.log"), "three\n");
    const std::string now = log();
    const std::regex first(R"(^[ 0-9]\d \d\d:\d\d:\d\d  QuarnCast log rotated \(59kbytes\) 3\.1a
[ 0-9]\d \d\d:\d\d:\d\d  info: this line passes the limit
$)");
    EXPECT_TRUE(std::regex_match(now, first)) << now;
    EXPECT_FALSE(testutil::exists(dir_ + "/work/quarncast5.log"));
}

}  // namespace
