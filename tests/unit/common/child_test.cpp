// child_test.cpp - the starter of child processes, their stopping and the
// line reader, with real children (the system's own programs and python3).
#include "common/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "shared/clock.h"
#include "testutil.h"

namespace {

constexpr const char* kPython = "/usr/bin/python3";

class ChildTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        dir_ = testutil::make_tmpdir("child");
        ASSERT_FALSE(dir_.empty());
        qn::log_reset_for_test();
        qn::qnc_clear();
        qn::fd_init();
        qn::qnc_put(qn::M_LOG_PATH, (dir_ + "/").c_str());
        ASSERT_EQ(qn::log_open_main(1), 0);
    }
    void TearDown() override {
        testutil::Deadline end(5000);
        while (qn::child_stopping() > 0 && !end.passed()) qn::child_step();
        qn::log_reset_for_test();
        testutil::remove_tree(dir_);
    }

    // Everything the child writes, until it closes its output.
    static std::string read_all(int fd) {
        std::string out;
        testutil::Deadline end(5000);
        while (!end.passed()) {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                break;
            } else {
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 50);
            }
        }
        return out;
    }
    static bool reaped(pid_t pid) {
        testutil::Deadline end(5000);
        while (!end.passed()) {
            if (qn::child_alive(pid) == 0) return true;
            pollfd none{-1, 0, 0};
            poll(&none, 0, 5);
        }
        return false;
    }

    static size_t open_fds() {
        size_t n = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') n++;
            closedir(d);
        }
        return n;
    }

    std::string dir_;
};

TEST_F(ChildTest, PipesCarryInputAndOutputAndTheEnvironmentIsSetOnTop) {
    setenv("QN_CHILD_TEST", "server", 1);
    qn::ChildSpec launch;
    launch.argv = {"/bin/sh", "-c", "read line; echo \"got $line $QN_CHILD_TEST $EXTRA\""};
    launch.env = {"QN_CHILD_TEST=child", "EXTRA=x y"};
    qn::ChildStart st = qn::child_start(launch);
    ASSERT_GT(st.pid, 0);
    EXPECT_EQ(st.failed, qn::ChildStep::none);
    EXPECT_TRUE(fcntl(st.to_child, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(st.from_child, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(write(st.to_child, "hello\n", 6), 6);
    EXPECT_EQ(read_all(st.from_child), "got hello child x y\n");
    EXPECT_TRUE(reaped(st.pid));
    EXPECT_EQ(qn::child_count(qn::CHILD_OTHER), 0);
    PIPECLOSE_M(st.to_child);
    PIPECLOSE_M(st.from_child);
    unsetenv("QN_CHILD_TEST");
}

TEST_F(ChildTest, TheChildKeepsOnlyItsOwnPipes) {
    // A descriptor of the server that is not close-on-exec.
    int leak = open((dir_ + "/leak").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(leak, 3);
    qn::ChildSpec launch;
    launch.argv = {kPython, "-c", "import sys; print('ready', flush=True); sys.stdin.read()"};
    qn::ChildStart st = qn::child_start(launch);
    ASSERT_GT(st.pid, 0);
    std::set<int> fds;
    // Once it has said so, the program runs and waits for its input.
    qn::LineReader rd;
    std::string line;
    testutil::Deadline end(5000);
    while (!rd.next(line) && !end.passed()) {
        pollfd p{st.from_child, POLLIN, 0};
        poll(&p, 1, 50);
        rd.fill(st.from_child);
    }
    ASSERT_EQ(line, "ready\n");
    std::string proc = "/proc/" + std::to_string(st.pid);
    if (DIR* d = opendir((proc + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
        closedir(d);
    }
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
    PIPECLOSE_M(st.to_child);
    EXPECT_TRUE(reaped(st.pid));
    PIPECLOSE_M(st.from_child);
    close(leak);
}

TEST_F(ChildTest, AFailedStepIsReportedAndNothingStaysOpenOrRunning) {
    struct Case {
        std::vector<std::string> argv;
        std::string root;
        qn::ChildStep step;
        int err;
    } cases[] = {
        {{dir_ + "/missing"}, "", qn::ChildStep::exec, ENOENT},
        {{dir_}, "", qn::ChildStep::exec, EACCES},
        {{"/bin/true"}, "/no/such/root", qn::ChildStep::chroot, ENOENT},
        {{"/bin/true"}, dir_, qn::ChildStep::exec, ENOENT},  // not inside that root
        {{}, "", qn::ChildStep::exec, ENOENT},
    };
    const size_t before = open_fds();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv[0]);
        qn::ChildSpec launch;
        launch.argv = c.argv;
        launch.root = c.root;
        qn::ChildStart st = qn::child_start(launch);
        EXPECT_EQ(st.pid, 0);
        EXPECT_EQ(st.failed, c.step);
        EXPECT_EQ(st.err, c.err);
        EXPECT_EQ(st.to_child, -1);
        EXPECT_EQ(st.from_child, -1);
    }
    testutil::Deadline end(5000);
    while (qn::child_stopping() > 0 && !end.passed()) qn::child_step();
    EXPECT_EQ(qn::child_stopping(), 0);
    EXPECT_EQ(open_fds(), before);
}

// Inside the loop the start never waits for the child to reach exec: the
// check is read from the passes, and a start that failed shows as the
// child's end with its own status, which reads as an end by a signal.
int g_gate = -1;  // the child's end of a pipe it waits on before exec
void wait_at_gate() {
    char b;
    (void)!read(g_gate, &b, 1);
}

TEST_F(ChildTest, FromTheLoopTheExecCheckIsReadLaterAndAFailedStartIsTheChildsEnd) {
    qn::child_check_later(true);
    const size_t before = open_fds();
    struct Case {
        std::vector<std::string> argv;
        std::string root;
        qn::ChildStep step;  // none: it runs
        const char* logged;
    } cases[] = {
        {{dir_ + "/missing"}, "", qn::ChildStep::exec, "No such file or directory (couldnt execl)"},
        {{"/bin/true"}, "/no/such/root", qn::ChildStep::chroot, "(couldnt chroot)"},
        {{"/bin/true"}, "", qn::ChildStep::none, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.root);
        qn::ChildSpec launch;
        launch.argv = c.argv;
        launch.root = c.root;
        launch.pipes = false;
        qn::ChildStart st = qn::child_start(launch);
        ASSERT_GT(st.pid, 0);
        EXPECT_FALSE(st.checked);
        EXPECT_EQ(st.failed, qn::ChildStep::none);
        int status = -1;
        testutil::Deadline end(5000);
        while (qn::child_alive(st.pid, &status) && !end.passed()) {
            std::vector<pollfd> fds;
            qn::child_setfd(fds);
            poll(fds.data(), fds.size(), 5);
            qn::child_step();
        }
        if (c.step == qn::ChildStep::none) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        } else {
            EXPECT_EQ(status, qn::kChildStartFailed);
            EXPECT_TRUE(WIFSIGNALED(status));
            if (FILE* f = qn::log_main_stream()) fflush(f);
            EXPECT_NE(testutil::read_file(dir_ + "/quarnmta.log").find(c.logged),
                      std::string::npos);
        }
    }
    EXPECT_EQ(qn::child_checking(), 0);
    EXPECT_EQ(open_fds(), before);

    // A child that is slow to reach exec does not hold the start up.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    g_gate = gate[0];
    qn::ChildSpec slow;
    slow.argv = {"/bin/true"};
    slow.pipes = false;
    slow.in_child = wait_at_gate;
    qn::ChildStart st = qn::child_start(slow);
    ASSERT_GT(st.pid, 0);
    EXPECT_EQ(qn::child_checking(), 1);
    qn::child_step();
    EXPECT_EQ(qn::child_alive(st.pid), 1);
    EXPECT_EQ(qn::child_checking(), 1);
    ASSERT_EQ(write(gate[1], "x", 1), 1);
    EXPECT_TRUE(reaped(st.pid));
    EXPECT_EQ(qn::child_checking(), 0);
    close(gate[0]);
    close(gate[1]);
    qn::child_check_later(false);
}

TEST_F(ChildTest, StoppingSendsTermThenKillAfterTheGraceTime) {
    qn::clock_set_for_test(1700000000);
    const std::string ready = dir_ + "/ready";
    qn::ChildSpec launch;
    launch.argv = {kPython, "-c",
                   "import signal, sys, time\n"
                   "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                   "open(sys.argv[1], 'w').close()\n"
                   "time.sleep(60)\n",
                   ready};
    launch.pipes = false;
    launch.kind = qn::CHILD_ROBOT;
    qn::ChildStart st = qn::child_start(launch);
    ASSERT_GT(st.pid, 0);
    testutil::Deadline end(5000);
    while (!testutil::exists(ready) && !end.passed()) {
        pollfd none{-1, 0, 0};
        poll(&none, 0, 5);
    }
    ASSERT_TRUE(testutil::exists(ready));
    EXPECT_EQ(qn::child_count(qn::CHILD_ROBOT), 1);
    (void)qn::wake_take();
    EXPECT_EQ(qn::child_stop(st.pid), 0);
    EXPECT_TRUE(qn::child_is_stopping(st.pid));
    qn::child_step();
    // It ignores SIGTERM; the wake-up mark is the end of the grace time.
    EXPECT_EQ(qn::wake_take(), 1700000000LL * 1000 + qn::kChildGraceMs);
    EXPECT_EQ(kill(st.pid, 0), 0);
    qn::clock_advance_for_test(qn::kChildGraceMs);
    testutil::Deadline end2(5000);
    while (qn::child_is_stopping(st.pid) && !end2.passed()) qn::child_step();
    EXPECT_FALSE(qn::child_is_stopping(st.pid));
    EXPECT_NE(kill(st.pid, 0), 0);  // reaped: no zombie either
    EXPECT_EQ(qn::child_count(qn::CHILD_ROBOT), 0);
    qn::clock_release_for_test();
}

// The table keeps counts and the end of the slots in use for the loop's
// passes; children stopped out of order must leave them true, so that a
// child in a later slot is still found and an idle pass has nothing left.
TEST_F(ChildTest, CountsFollowChildrenStoppedOutOfOrder) {
    auto sleeper = [] {
        qn::ChildSpec launch;
        launch.argv = {"/bin/sleep", "30"};
        launch.pipes = false;
        launch.kind = qn::CHILD_ROBOT;
        return qn::child_start(launch).pid;
    };
    auto settle = [] {
        testutil::Deadline end(5000);
        while (qn::child_stopping() > 0 && !end.passed()) {
            pollfd none{-1, 0, 0};
            poll(&none, 0, 2);
            qn::child_step();
        }
    };
    pid_t a = sleeper(), b = sleeper(), c = sleeper();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(c, 0);
    EXPECT_EQ(qn::child_count(qn::CHILD_ROBOT), 3);
    EXPECT_EQ(qn::child_stopping(), 0);

    // The first two go; the last one stays where it is and is still followed.
    qn::child_stop(a);
    qn::child_stop(b);
    qn::child_stop(b);  // asked twice: still one child being stopped
    EXPECT_EQ(qn::child_stopping(), 2);
    settle();
    EXPECT_EQ(qn::child_stopping(), 0);
    EXPECT_FALSE(qn::child_is_stopping(a));
    EXPECT_EQ(qn::child_count(qn::CHILD_ROBOT), 1);
    EXPECT_EQ(qn::child_alive(c), 1);

    // A new child takes a freed slot before the one in use.
    pid_t d = sleeper();
    ASSERT_GT(d, 0);
    EXPECT_EQ(qn::child_count(qn::CHILD_ROBOT), 2);
    qn::child_stop(c);
    EXPECT_TRUE(qn::child_is_stopping(c));
    settle();
    EXPECT_EQ(qn::child_count(qn::CHILD_ROBOT), 1);
    EXPECT_NE(kill(c, 0), 0);  // reaped
    qn::child_stop(d);
    settle();
    EXPECT_EQ(qn::child_count(qn::CHILD_ROBOT), 0);
    EXPECT_EQ(qn::child_stopping(), 0);
    EXPECT_NE(kill(d, 0), 0);
    // A pid the table does not know is stopped all the same.
    pid_t e = sleeper();
    ASSERT_GT(e, 0);
    EXPECT_EQ(qn::child_alive(e, nullptr), 1);
    qn::child_reset_for_test();
    EXPECT_EQ(qn::child_count(qn::CHILD_ROBOT), 0);
    EXPECT_EQ(qn::child_stop(e), 0);
    EXPECT_EQ(qn::child_stopping(), 1);
    settle();
    EXPECT_EQ(qn::child_stopping(), 0);
    EXPECT_NE(kill(e, 0), 0);
}

TEST(LineReader, LinesAreAssembledAcrossReadsAndBounded) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        size_t partial;
    } cases[] = {
        {{"+OK b", "ob\n-ERR"}, {"+OK bob\n"}, 4},
        {{"a\r\nb\n"}, {"a\r", "b\n"}, 0},
        {{"a\r", "\nb\r"}, {"a\r", "b\r"}, 0},  // CR LF split between reads
        {{"a\n\nb\n"}, {"a\n", "\n", "b\n"}, 0},
        {{std::string("x\0y\n", 4)}, {"x y\n"}, 0},
        {{"0123456789", "abc\nnext\n"}, {"01234567", "next\n"}, 0},  // cut at 8, rest dropped
        {{"01234567\n"}, {"01234567\n"}, 0},                         // exactly the bound
        {{"0123456789\r\n"}, {"01234567"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunks[0]);
        qn::LineReader rd(8);
        for (const std::string& ch : c.chunks) rd.feed(ch);
        std::vector<std::string> got;
        std::string line;
        while (rd.next(line)) got.push_back(line);
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(rd.partial(), c.partial);
    }
}

TEST(LineReader, FillReadsWithoutWaitingAndSeesTheEnd) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    qn::LineReader rd;
    EXPECT_EQ(rd.fill(p[0]), -1);
    ASSERT_EQ(write(p[1], "half", 4), 4);
    EXPECT_EQ(rd.fill(p[0]), 4);
    EXPECT_FALSE(rd.has_line());
    close(p[1]);
    EXPECT_EQ(rd.fill(p[0]), 0);
    EXPECT_TRUE(rd.eof());
    EXPECT_EQ(rd.partial(), 4u);
    close(p[0]);
}

}  // namespace
