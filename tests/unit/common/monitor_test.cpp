// monitor_test.cpp - the descriptor monitor: records kept per descriptor,
// the reports of every inconsistency, and the listing of open files.
//
// Log lines are caught through a live-log channel of a stand-in channel
// layer, so each case can check exactly which reports it produced.
#include "common/monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "common/chanops.h"
#include "common/log.h"
#include "testutil.h"

namespace {

// Exercises the descriptor monitor with real files, pipes and sockets, and compares three things:
// the record kept for a number, the state of that number in the kernel, and the text sent to the
// log. The fixture prepares a temporary directory, fresh log and descriptor state, and capturing
// channel operations before a case runs. Log text arrives on kLiveChan and is taken with logged(),
// while the listing from show_files() goes to kCtlChan and is read straight from g_out. Several
// cases use the plain system calls on purpose, so that the records and the kernel disagree.
constexpr int kLiveChan = 5;
constexpr int kCtlChan = 7;
// A reference to the map the capture fills, not a copy, so clearing it in SetUp also drops text
// left by an earlier case.
std::map<int, std::string>& g_out = testutil::chan_out();

// Asks the kernel, not the monitor: F_GETFD fails for a number that is not open, so this shows
// whether a wrapper really closed the descriptor.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

class MonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("qnmon.");
        // A fatal failure in SetUp makes gtest skip the test body, so no case runs with an empty
        // dir_ and builds paths directly under the root.
        ASSERT_FALSE(dir_.empty());
        setenv("QUARN_ETC", dir_.c_str(), 1);
        qn::log_reset_for_test();
        qn::fd_init();
        qn::chan_set_ops(qn::ChanOps{testutil::chan_capture, testutil::chan_never_closing});
        g_out.clear();
        // Registered after the capturing operations are in place, so whatever is logged to this
        // channel ends up in g_out.
        qn::lib_addmonitor(kLiveChan);
    }
    void TearDown() override {
        qn::log_reset_for_test();
        qn::chan_set_ops(qn::ChanOps{});
        testutil::remove_tree(dir_);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // Log lines seen since the last call.
    std::string logged() { return testutil::chan_take(kLiveChan); }
    std::string dir_;
};

TEST_F(MonitorTest, FileStreamIsRecordedFromOpenToClose) {
    FILE* f = qn::fopenmonitor("unit_a.cpp", 11, path("x").c_str(), "w");
    ASSERT_NE(f, nullptr);
    // Taken while the stream is open, because fileno() may not be used on a closed one.
    const int fd = fileno(f);
    // The pointer leads to the monitor's live entry: the same r is read again after the close and
    // then shows the closer's file and line.
    const qn::fdrecord* r = qn::fd_record(fd);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->open, 1);
    EXPECT_EQ(r->type, qn::FD_FILE);
    EXPECT_EQ(r->file, "unit_a.cpp");
    EXPECT_EQ(r->line, 11);
    EXPECT_GT(r->time, 0);
    EXPECT_EQ(qn::fclosemonitor("unit_b.cpp", 22, f), 0);
    // Closing clears open but keeps the entry, with the place of the close written over the place
    // of the open. That is what lets a later second close name the first one.
    EXPECT_EQ(r->open, 0);
    EXPECT_EQ(r->file, "unit_b.cpp");
    EXPECT_EQ(r->line, 22);
    EXPECT_EQ(logged(), "");
    // A null stream is accepted and answers 0, where plain fclose() would be undefined.
    EXPECT_EQ(qn::fclosemonitor("unit_b.cpp", 23, nullptr), 0);
}

TEST_F(MonitorTest, FailedOpenAnswersNoneSilently) {
    // Here fopen() itself fails because the directory is missing; the next call has no name at
    // all. Both give a null stream.
    EXPECT_EQ(qn::fopenmonitor("u.cpp", 1, path("missing/dir/x").c_str(), "r"), nullptr);
    EXPECT_EQ(qn::fopenmonitor("u.cpp", 1, nullptr, "r"), nullptr);
    EXPECT_EQ(logged(), "");
}

TEST_F(MonitorTest, SocketClosedThroughPipeWrapperIsReportedAndClosed) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(qn::socketopenmonitor("net.cpp", 5, fd), fd);
    // closemonitor() is the wrapper for pipes, so the recorded type does not fit. The mismatch is
    // only reported: the descriptor is still closed and its record marked so.
    EXPECT_EQ(qn::closemonitor("pipes.cpp", 9, fd), 0);
    EXPECT_FALSE(fd_is_open(fd));
    EXPECT_EQ(qn::fd_record(fd)->open, 0);
    EXPECT_NE(logged().find("***FDERROR*** fd " + std::to_string(fd) +
                            " (socket opened by net.cpp:5) was closed as a pipe by pipes.cpp:9"),
              std::string::npos);
}

TEST_F(MonitorTest, SecondCloseOfADescriptorIsReported) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    qn::openmonitor("a.cpp", 1, fds[0]);
    qn::closemonitor("a.cpp", 2, fds[0]);
    EXPECT_EQ(logged(), "");
    // The number is reused by a pipe opened behind the monitor's back.
    int again[2];
    ASSERT_EQ(pipe(again), 0);
    // The system hands out the lowest free number, so the new pipe's read end gets the one just
    // closed: with 3 and 4 open, closing 3 makes again[0] 3. Otherwise the next close would look
    // at a different record.
    ASSERT_EQ(again[0], fds[0]);
    qn::closemonitor("b.cpp", 3, again[0]);
    EXPECT_NE(logged().find("***FDERROR*** fd " + std::to_string(fds[0]) +
                            " (pipe closed by b.cpp:3) was recorded as an already closed pipe by "
                            "a.cpp:2"),
              std::string::npos);
    EXPECT_FALSE(fd_is_open(again[0]));
    // The write ends were never shown to the monitor, so plain close() is right for them.
    close(fds[1]);
    close(again[1]);
}

TEST_F(MonitorTest, SecondCloseOfAStreamIsReported) {
    FILE* f = FOPEN_M(path("x").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const int fd = fileno(f);
    FCLOSE_M(f);
    // Same descriptor number, stream opened without the monitor.
    FILE* g = std::fopen(path("y").c_str(), "w");
    ASSERT_EQ(fileno(g), fd);
    EXPECT_EQ(qn::fclosemonitor("c.cpp", 4, g), 0);
    std::string log = logged();
    // The text stops at "by" because what follows is the place of FCLOSE_M in this file, whose
    // line number moves with edits.
    EXPECT_NE(log.find("(file closed by c.cpp:4) was recorded as an already closed file by"),
              std::string::npos)
        << log;
}

TEST_F(MonitorTest, OpenOverADescriptorStillRecordedAsSocketIsRefused) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    qn::socketopenmonitor("net.cpp", 7, fd);
    close(fd);  // closed behind the monitor's back
    // The new stream lands on the number just freed, whose record still says socket, and that
    // conflict makes the wrapper refuse it.
    FILE* f = qn::fopenmonitor("files.cpp", 8, path("x").c_str(), "w");
    EXPECT_EQ(f, nullptr);
    EXPECT_FALSE(fd_is_open(fd)) << "the refused stream must be closed again";
    EXPECT_NE(logged().find("***FDERROR*** fd " + std::to_string(fd) +
                            " (file wanted by files.cpp:8) is already open (socket for net.cpp:7)"),
              std::string::npos);
    const qn::fdrecord* r = qn::fd_record(fd);
    // The refused open must leave the earlier record as it was, including the line of the socket's
    // opener.
    EXPECT_EQ(r->type, qn::FD_SOCKET);
    EXPECT_EQ(r->line, 7);
}

TEST_F(MonitorTest, DescriptorAlreadyOpenIsReportedButKept) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    qn::openmonitor("a.cpp", 1, fds[0]);
    // Unlike fopenmonitor(), which opens the stream itself and closes it on a conflict, this
    // wrapper is given a descriptor owned by the caller. It hands the number back still open and
    // keeps the first record.
    EXPECT_EQ(qn::socketopenmonitor("b.cpp", 2, fds[0]), fds[0]);
    EXPECT_NE(logged().find("(socket wanted by b.cpp:2) is already open (pipe for a.cpp:1)"),
              std::string::npos);
    EXPECT_TRUE(fd_is_open(fds[0]));
    EXPECT_EQ(qn::fd_record(fds[0])->type, qn::FD_PIPE);
    qn::closemonitor("a.cpp", 3, fds[0]);
    close(fds[1]);
}

TEST_F(MonitorTest, BadDescriptorNumbers) {
    struct Case {
        int (*fn)(const char*, int, int);
        int fd;
        int result;
        const char* text;
    };
    // The open wrappers return the number they were given, even a bad one, while the close
    // wrappers answer 0 for a negative number.
    const Case cases[] = {
        {qn::socketopenmonitor, -1, -1,
         "***FDWARNING*** fd -1 (socket opened by u.cpp:1) is invalid"},
        {qn::openmonitor, -3, -3, "***FDWARNING*** fd -3 (pipe opened by u.cpp:1) is invalid"},
        {qn::socketclosemonitor, -1, 0,
         "***FDWARNING*** fd -1 (socket closed by u.cpp:1) is invalid"},
        {qn::closemonitor, -2, 0, "***FDWARNING*** fd -2 (pipe closed by u.cpp:1) is invalid"},
        {qn::socketopenmonitor, 12345, 12345,
         "***FDWARNING*** fd 12345 (socket opened by u.cpp:1) is unusually big"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.fn("u.cpp", 1, c.fd), c.result) << c.text;
        // logged() empties the channel, so a row is matched only against its own report.
        EXPECT_NE(logged().find(c.text), std::string::npos) << c.text;
    }
    EXPECT_EQ(qn::fd_record(12345), nullptr);
}

TEST_F(MonitorTest, BigDescriptorIsClosedButNotRecorded) {
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // Descriptor numbers stay below the soft limit, so holding number 10001 needs a limit of at
    // least 10002.
    if (rl.rlim_cur <= 10001) {
        rlimit more = rl;
        // An unprivileged process can raise the soft limit only up to the hard one, hence the
        // minimum of the two.
        more.rlim_cur = std::min<rlim_t>(rl.rlim_max, 10050);
        if (more.rlim_cur <= 10001 || setrlimit(RLIMIT_NOFILE, &more) != 0)
            GTEST_SKIP() << "cannot raise the open-files limit above 10001";
    }
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // dup2() forces the high number without opening thousands of descriptors first.
    ASSERT_EQ(dup2(fds[0], 10001), 10001);
    close(fds[0]);
    EXPECT_EQ(qn::openmonitor("u.cpp", 1, 10001), 10001);
    EXPECT_NE(logged().find("fd 10001 (pipe opened by u.cpp:1) is unusually big"),
              std::string::npos);
    qn::closemonitor("u.cpp", 2, 10001);
    EXPECT_NE(logged().find("fd 10001 (pipe closed by u.cpp:2) is unusually big"),
              std::string::npos);
    EXPECT_FALSE(fd_is_open(10001));
    close(fds[1]);
    // rl still holds the limits read at the start, since only its copy was changed.
    setrlimit(RLIMIT_NOFILE, &rl);
}

TEST_F(MonitorTest, CloseOfUnrecordedDescriptorIsReportedAndCloses) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With neither an open nor a closed record to compare with, the report is a warning and not an
    // error, and the close still goes ahead.
    EXPECT_EQ(qn::closemonitor("u.cpp", 4, fds[0]), 0);
    EXPECT_NE(logged().find("***FDWARNING*** fd " + std::to_string(fds[0]) +
                            " (pipe closed by u.cpp:4) has not been recorded as open"),
              std::string::npos);
    EXPECT_FALSE(fd_is_open(fds[0]));
    close(fds[1]);
}

TEST_F(MonitorTest, ShowFilesWithNothingOpen) {
    qn::show_files(kCtlChan);
    const std::string rule(49, '-');
    EXPECT_EQ(g_out[kCtlChan], rule + "\r\nNone\r\n" + rule + "\r\n");
}

TEST_F(MonitorTest, ShowFilesListsOnlyOpenFileStreams) {
    FILE* f = qn::fopenmonitor("queue.cpp", 42, path("q").c_str(), "w");
    ASSERT_NE(f, nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The pipe is recorded as open too, yet the listing must leave it out and count 1, not 2.
    qn::openmonitor("robot.cpp", 3, fds[0]);
    qn::show_files(kCtlChan);
    const std::string rule(49, '-');
    std::string out = g_out[kCtlChan];
    // The age is whole seconds; a second may tick over during the test.
    const std::string head =
        rule + "\r\nfile " + std::to_string(fileno(f)) + " opened by queue.cpp:42 ";
    ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
    out.erase(0, head.size());
    // An open at 10.9 seconds listed at 11.1 shows an age of 1, so either digit is right.
    ASSERT_TRUE(out[0] == '0' || out[0] == '1') << out;
    EXPECT_EQ(out.substr(1),
              " seconds ago\r\n" + rule + "\r\n1 files currently open\r\n" + rule + "\r\n");
    FCLOSE_M(f);
    PIPECLOSE_M(fds[0]);
    close(fds[1]);
}

}  // namespace
