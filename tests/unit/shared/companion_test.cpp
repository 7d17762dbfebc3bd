// Tests of what the companion programs share beside the TCP unit: the log
// path, the installation directory, the port in quarn.conf, whole lines.
#include "shared/companion.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "conf/mailid.h"
#include "testutil.h"

namespace {

// Checks helpers that derive a log path, an installation directory and a port from the program
// name, the environment and small configuration files, then the display of control bytes and the
// reading of lines from a descriptor. The Env fixture points QUARN_ETC at a fresh directory and
// resets remembered settings around each test. The line tests feed a pipe from a second thread and
// collect every result until the input ends.
TEST(OwnLogPath, TheExtensionOfTheLastComponentBecomesLog) {
    struct Case {
        const char* argv0;
        const char* log;
    } cases[] = {
        {"/usr/local/quarn/quarnreply", "/usr/local/quarn/quarnreply.log"},
        {"/opt/q.d/quarnhook.bin.old", "/opt/q.d/quarnhook.log"},
        {"quarnreply", "quarnreply.log"},
        {"./quarnhook", "./quarnhook.log"},
        {"", "fallback.log"},
    };
    // The cut is at the first dot after the last slash, so "quarnhook.bin.old" loses both
    // extensions while the dots in "q.d" and "./" stay. An empty name takes the fallback.
    for (const Case& c : cases) EXPECT_EQ(tcpc::own_log_path(c.argv0, "fallback"), c.log);
}

class Env : public ::testing::Test {
  protected:
    // A failed directory creation stops here, before an empty path reaches QUARN_ETC. The resets
    // follow setenv so that the next lookup reads from the new directory.
    void SetUp() override {
        dir_ = testutil::make_tmpdir("comp-");
        ASSERT_FALSE(dir_.empty());
        setenv("QUARN_ETC", dir_.c_str(), 1);
        qn::mailid_reset_for_test();
        tcpc::companion_reset_for_test();
    }
    void TearDown() override {
        unsetenv("QUARN_ETC");
        unsetenv("QUARN_PREFIX");
        qn::mailid_reset_for_test();
        tcpc::companion_reset_for_test();
        testutil::remove_tree(dir_);
    }
    std::string dir_;
};

TEST_F(Env, TheInstallationDirectoryFollowsThePrefixOrTheIdentityFile) {
    unsetenv("QUARN_PREFIX");
    EXPECT_EQ(tcpc::install_dir(), "/usr/local/quarn/");
    testutil::write_file(dir_ + "/mail_server.id", "name_lower mailer\n");
    // The first install_dir() call may have remembered that there was no identity file; the reset
    // makes it look again.
    qn::mailid_reset_for_test();
    EXPECT_EQ(tcpc::install_dir(), "/usr/local/mailer/");
    setenv("QUARN_PREFIX", "/srv/q", 1);
    EXPECT_EQ(tcpc::install_dir(), "/srv/q/");
}

TEST_F(Env, WithoutQuarnPrefixTheInstallationDirectoryLiesUnderTheRootPrefix) {
    unsetenv("QUARN_PREFIX");
    setenv("QUARN_ROOT", "/srv/trial", 1);
    EXPECT_EQ(tcpc::install_dir(), "/srv/trial/usr/local/quarn/");
    // QUARN_PREFIX replaces the whole path: the root is not put in front of it.
    setenv("QUARN_PREFIX", "/srv/q", 1);
    EXPECT_EQ(tcpc::install_dir(), "/srv/q/");
    // TearDown does not clear this variable, so the test does; EXPECT failures above still let it
    // get here.
    unsetenv("QUARN_ROOT");
}

TEST_F(Env, ThePortComesFromQuarnConf) {
    struct Case {
        const char* conf;
        int port;
    } cases[] = {
        {nullptr, 25},
        {"QUARNMTA_PORT 2525\n", 2525},
        {"QUARNMTA_PORT 0\n", 25},
        {"QUARNMTA_PORT\n", 25},
        {"QUARNMTA_PORT 99999\n", 25},
        {"quarnmta_port 2526\n", 25},  // keys keep their case
        {"smtp_port 26\nQUARNMTA_PORT 2527\n", 2527},
    };
    // Removing the file first gives the nullptr case a directory without one, and the reset forces
    // a new read. Zero, a missing value and 99999, above the highest port 65535, all fall back to
    // 25.
    for (const Case& c : cases) {
        unlink((dir_ + "/quarn.conf").c_str());
        if (c.conf) testutil::write_file(dir_ + "/quarn.conf", c.conf);
        tcpc::companion_reset_for_test();
        EXPECT_EQ(tcpc::mta_port(), c.port) << (c.conf ? c.conf : "(no file)");
    }
}

TEST(Printable, ControlBytesAreShown) {
    // Each control byte, DEL included, becomes one question mark, so the length stays the same.
    EXPECT_EQ(tcpc::printable("a\r\nb\tc\x7f"), "a??b?c?");
    EXPECT_TRUE(tcpc::has_control("x\ny"));
    EXPECT_FALSE(tcpc::has_control("plain <a@b> \xc3\xa9"));
}

// The lines of text written into a pipe in the given pieces.
std::vector<std::pair<int, std::string>> lines_of(const std::vector<std::string>& pieces,
                                                  size_t max = tcpc::kWholeLineMax) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    // A pipe holds only so much: writing 200000 bytes on the reading thread would block for good.
    std::thread w([&] {
        for (const std::string& s : pieces) {
            EXPECT_EQ(write(p[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
        }
        // Closing the write end is what lets the reader see the end of input.
        close(p[1]);
    });
    tcpc::LineInput in(p[0], max);
    std::vector<std::pair<int, std::string>> out;
    std::string line;
    int r;
    while ((r = in.next(line)) != tcpc::LineInput::kEnd && r != tcpc::LineInput::kError)
        out.emplace_back(r, line);
    // Joining comes before closing the read end, since a write to a pipe without a reader raises
    // SIGPIPE.
    w.join();
    close(p[0]);
    return out;
}

TEST(LineInput, LinesStayWholeAndLoseOnlyTheirLineEnd) {
    using V = std::vector<std::pair<int, std::string>>;
    const int L = tcpc::LineInput::kLine, G = tcpc::LineInput::kLong;
    EXPECT_EQ(lines_of({"a\r\nb\n\nc"}), (V{{L, "a"}, {L, "b"}, {L, ""}, {L, "c"}}));
    // A CR inside a line is data; one before the LF or at the end of input is dropped.
    EXPECT_EQ(lines_of({"mid\rcr\n", "tail\r"}), (V{{L, "mid\rcr"}, {L, "tail"}}));
    EXPECT_EQ(lines_of({"split\r", "\nnext\n"}), (V{{L, "split"}, {L, "next"}}));
    EXPECT_EQ(lines_of({}), V{});
    const std::string big(200000, 'w');  // many reads for one line
    EXPECT_EQ(lines_of({big.substr(0, 70000), big.substr(70000), "\nend\n"}),
              (V{{L, big}, {L, "end"}}));
    // With a limit of 6, the eight letters yield their first six marked kLong, and the rest is
    // skipped up to the LF. Six letters plus CRLF still count as whole.
    EXPECT_EQ(lines_of({"abcdefgh\nxy\r\nabcdef\r\n"}, 6),
              (V{{G, "abcdef"}, {L, "xy"}, {L, "abcdef"}}));
    // An overlong line arriving in pieces is reported once, not once per piece.
    EXPECT_EQ(lines_of({"abcd", "efgh", "ij\nk\n"}, 6), (V{{G, "abcdef"}, {L, "k"}}));
}

}  // namespace
