// recent_test.cpp - the recent-login list: the POP side writing its access
// file, the SMTP side reading the access files and answering the relay
// check within the window, and the upkeep (expiry, hourly rewrite, change
// marker, replaced files).
#include "shared/recent.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/clock.h"
#include "testutil.h"

namespace {

constexpr time_t T = 1700000000;

std::vector<std::string> g_msgs;

int capture_msg(const char* fmt, ...) {
    char buf[1000];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_msgs.emplace_back(buf);
    return 0;
}

bool said(const std::string& needle) { return testutil::any_contains(g_msgs, needle); }

class Recent : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("recent_");
        ASSERT_FALSE(dir_.empty());
        g_msgs.clear();
        qn::recent_reset_for_test();
        clock(T);
    }
    void TearDown() override {
        qn::recent_reset_for_test();
        qn::clock_release_for_test();
        testutil::remove_tree(dir_);
    }

    void clock(time_t t) { qn::clock_set_for_test(t); }
    void pop_side(int id = 0, int window = 120) {
        qn::recent_init(dir_.c_str(), id, 1, window, capture_msg);
    }
    void smtp_side(int window = 120) { qn::recent_init(dir_.c_str(), 0, 0, window, capture_msg); }

    std::string path(const char* name = "access.now") const { return dir_ + "/" + name; }
    static std::string slurp(const std::string& p) { return testutil::read_file(p); }
    void put(const std::string& p, const std::string& text, bool append = false) const {
        std::ofstream out(p, append ? std::ios::app : std::ios::trunc);
        out << text;
    }
    static std::string line(time_t t, const char* ip, const char* user) {
        return std::to_string(static_cast<long long>(t)) + " " + ip + " " + user + "\n";
    }
    int lines_in(const std::string& p) const {
        const std::string s = slurp(p);
        int n = 0;
        for (char c : s) n += c == '\n';
        return n;
    }

    std::string dir_;
};

// A login recorded by the POP side lets the SMTP side relay for that IP, and
// only within the window.
TEST_F(Recent, PopLoginAllowsRelayWithinWindow) {
    pop_side();
    ASSERT_EQ(qn::recent_add_one(T, "192.0.2.10", "joe", 1), 1);
    EXPECT_EQ(slurp(path()), line(T, "192.0.2.10", "joe"));
    struct stat sb {};
    ASSERT_EQ(stat(path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    clock(T + 10);
    smtp_side();
    EXPECT_TRUE(said("recent: Read in 1 recent records"));
    EXPECT_EQ(qn::recent_ok("192.0.2.10"), 1);
    EXPECT_EQ(qn::recent_ok("192.0.2.11"), 0);

    // A line the POP side wrote long ago does not count.
    put(path(), line(T - 1000, "192.0.2.20", "old"), true);
    EXPECT_EQ(qn::recent_ok("192.0.2.20"), 0);
}

TEST_F(Recent, WindowEdgeAndTooOldLine) {
    put(path(), line(T, "192.0.2.1", "ann"));
    smtp_side();
    clock(T + 120);
    EXPECT_EQ(qn::recent_ok("192.0.2.1"), 1);
    g_msgs.clear();
    clock(T + 121);
    EXPECT_EQ(qn::recent_ok("192.0.2.1"), 0);
    EXPECT_TRUE(said("recent: Entry found but too old 121>120 seconds"));

    // Once the expiry pass has run the entry is gone altogether.
    clock(T + 200);
    qn::recent_idle(0);
    EXPECT_EQ(qn::recent_find_for_test("192.0.2.1"), nullptr);
}

TEST_F(Recent, AppendsOnlyAfterHalfTheWindow) {
    pop_side();
    ASSERT_EQ(qn::recent_add_one(T, "192.0.2.5", "bob", 1), 1);
    ASSERT_EQ(qn::recent_add_one(T + 50, "192.0.2.5", "bob", 1), 1);
    EXPECT_EQ(lines_in(path()), 1);
    ASSERT_EQ(qn::recent_add_one(T + 61, "192.0.2.5", "bob", 1), 1);
    EXPECT_EQ(lines_in(path()), 2);
    EXPECT_EQ(qn::recent_find_for_test("192.0.2.5")->t, T + 61);
}

TEST_F(Recent, OwnFileNamedById) {
    pop_side(3);
    ASSERT_EQ(qn::recent_add_one(T, "198.51.100.3", "cy", 1), 1);
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_EQ(slurp(path("access.now_3")), line(T, "198.51.100.3", "cy"));
    // The SMTP side reads the files of ids 0 to 9.
    smtp_side();
    EXPECT_EQ(qn::recent_ok("198.51.100.3"), 1);
}

TEST_F(Recent, RefusedEntries) {
    pop_side();
    struct Case {
        const char* ip;
        const char* user;
    };
    // Empty texts, and texts that would not stay one line of the file.
    const Case cases[] = {
        {"", "joe"},
        {"192.0.2.1", ""},
        {"192.0.2.1 6.6.6.6", "joe"},
        {"192.0.2.1", "joe\n9999999999 6.6.6.6 x"},
        {"192.0.2.1\r", "joe"},
    };
    for (const auto& c : cases) EXPECT_EQ(qn::recent_add_one(T, c.ip, c.user, 1), 0) << c.ip;
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_EQ(qn::recent_ok("6.6.6.6"), 0);

    // The file cannot be opened at all.
    qn::recent_init((dir_ + "/missing").c_str(), 0, 1, 120, capture_msg);
    EXPECT_EQ(qn::recent_add_one(T, "192.0.2.1", "joe", 1), 0);
}

TEST_F(Recent, ReaderSkipsShortLinesAndWaitsForWholeOnes) {
    put(path(), "12345 192.0.2.7\n" + line(T, "192.0.2.8", "dee") +
                    std::to_string(static_cast<long long>(T)) + " 192.0.2.9");
    smtp_side();
    EXPECT_EQ(qn::recent_find_for_test("192.0.2.7"), nullptr);
    EXPECT_EQ(qn::recent_ok("192.0.2.8"), 1);
    EXPECT_EQ(qn::recent_ok("192.0.2.9"), 0);  // its line is still being written
    put(path(), " eve\n", true);
    EXPECT_EQ(qn::recent_ok("192.0.2.9"), 1);
    EXPECT_EQ(qn::recent_find_for_test("192.0.2.9")->user, "eve");
}

TEST_F(Recent, ReplacedFileIsReadFromTheTop) {
    put(path(), line(T, "192.0.2.30", "a") + line(T, "192.0.2.31", "b"));
    smtp_side();
    ASSERT_EQ(qn::recent_ok("192.0.2.31"), 1);
    // Shorter than what was read: read again from the start.
    put(path(), line(T, "192.0.2.4", "c"));
    EXPECT_EQ(qn::recent_ok("192.0.2.4"), 1);

    // The same length again, but the marker says it was rewritten.
    put(path(), line(T, "192.0.2.5", "d"));
    put(path("access.now_changed"), "");
    EXPECT_EQ(qn::recent_ok("192.0.2.5"), 1);
    EXPECT_TRUE(
        said("recent: File (" + path("access.now_changed") + ") found so rereading access file"));
    // Half a minute later the reader removes the marker.
    clock(T + 40);
    qn::recent_ok("192.0.2.5");
    EXPECT_FALSE(std::filesystem::exists(path("access.now_changed")));
    // A marker found more than a minute after the last reread is obeyed.
    put(path(), line(T, "192.0.2.6", "e"));
    put(path("access.now_changed"), "");
    clock(T + 61);
    EXPECT_EQ(qn::recent_ok("192.0.2.6"), 1);
}

TEST_F(Recent, PopSideRewritesHourly) {
    pop_side(0, 3600);
    ASSERT_EQ(qn::recent_add_one(T, "192.0.2.40", "old", 1), 1);
    clock(T + 3000);
    ASSERT_EQ(qn::recent_add_one(T + 3000, "192.0.2.41", "new", 1), 1);
    ASSERT_EQ(lines_in(path()), 2);

    clock(T + 3700);
    qn::recent_idle(1);  // drops the expired login and rewrites the file
    EXPECT_EQ(slurp(path()), line(T + 3000, "192.0.2.41", "new"));
    EXPECT_TRUE(std::filesystem::exists(path("access.now_changed")));
    EXPECT_FALSE(std::filesystem::exists(path("access.now.tmp")));
    struct stat sb {};
    ASSERT_EQ(stat(path().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    // The SMTP side without write permission never rewrites.
    smtp_side(3600);
    clock(T + 9000);
    std::filesystem::remove(path("access.now_changed"));
    qn::recent_idle(0);
    EXPECT_FALSE(std::filesystem::exists(path("access.now_changed")));
}

TEST_F(Recent, PopSideRestartKeepsWrittenLogins) {
    pop_side();
    ASSERT_EQ(qn::recent_add_one(T, "192.0.2.50", "fay", 1), 1);
    // A restarted POP server reads its own file and does not repeat the line.
    clock(T + 30);
    pop_side();
    ASSERT_EQ(qn::recent_add_one(T + 30, "192.0.2.50", "fay", 1), 1);
    EXPECT_EQ(lines_in(path()), 1);
}

}  // namespace
