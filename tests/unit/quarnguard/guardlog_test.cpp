// guardlog_test.cpp - the watchdog's log entries, their rotation, the live
// listeners and the date texts.
#include "quarnguard/guardlog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "shared/clock.h"
#include "testutil.h"

using namespace guard;

namespace {

// The listener and the tests share this one list. It outlives a test, which is why SetUp empties
// it.
std::vector<std::string>& heard() {
    static std::vector<std::string> h;
    return h;
}

class GuardLog : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("qglog-");
        log_reset_for_test();
        log_setdir(dir_ + "/");
        heard().clear();
        // The stamps use local time, so the zone is fixed for the expected texts. One test changes
        // it, and the next set-up puts UTC back.
        setenv("TZ", "UTC", 1);
        tzset();
        qn::clock_set_for_test(1767225600);  // Thu, 01 Jan 2026 00:00:00 UTC
    }
    void TearDown() override {
        qn::clock_release_for_test();
        log_reset_for_test();
        testutil::remove_tree(dir_);
    }
    std::string dir_;
};

TEST_F(GuardLog, EntriesAreDatedLinesWithoutControlBytes) {
    log("** Got (%s) in reply", "220 a\r\nb\x1b[2J");
    log("%s", std::string(1500, 'y').c_str());
    log("ends in a line feed\n");
    const std::string text = testutil::read_file(log_file());
    // CR, LF and the escape byte each become "?", so what a server sent cannot start a new log
    // line.
    EXPECT_NE(text.find("01/01 00:00:00 ** Got (220 a??b?[2J) in reply\n"), std::string::npos);
    // The text is cut at kLogTextMax and the line feed follows directly.
    EXPECT_NE(text.find("01/01 00:00:00 " + std::string(kLogTextMax, 'y') + "\n"),
              std::string::npos);
    // A line feed at the end of the text is neither doubled nor shown as "?".
    const std::string last = "\n01/01 00:00:00 ends in a line feed\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST_F(GuardLog, OnlyLogReachesTheListeners) {
    log_set_listener([](const std::string& e) { heard().push_back(e); });
    log("one");
    qlog("two");
    flog("three");
    // All three calls write to the file, but only log also calls the listener, which gets the
    // stamped entry without its line feed.
    EXPECT_EQ(heard(), std::vector<std::string>{"01/01 00:00:00 one"});
    EXPECT_EQ(testutil::count_of(testutil::read_file(log_file()), "01/01 00:00:00 "), 3);
}

TEST_F(GuardLog, TheFileMovesToOldPastItsSize) {
    const std::string line(500, 'z');
    long written = 0;
    while (written <= kLogRotateBytes) {
        EXPECT_FALSE(testutil::exists(log_old()));
        log("%s", line.c_str());
        // An entry takes 15 bytes for the stamp and its space, 500 for the text and 1 for the line
        // feed, 516 in all. This keeps the count in step with the file, so the loop ends with the
        // very entry that passes the limit.
        written += 15 + 500 + 1;
    }
    EXPECT_TRUE(testutil::exists(log_old()));
    // The move follows the write that passes the limit, so there is no current file until the next
    // entry creates one.
    EXPECT_FALSE(testutil::exists(log_file()));
    log("fresh");
    EXPECT_EQ(testutil::read_file(log_file()), "01/01 00:00:00 fresh\n");
}

TEST_F(GuardLog, Dates) {
    EXPECT_EQ(log_date(), "01/01 00:00:00");
    EXPECT_EQ(rcvd_date(""), "Thu, 01 Jan 2026 00:00:00 +0000");
    EXPECT_EQ(rcvd_date("EST"), "Thu, 01 Jan 2026 00:00:00 EST");
    // In a TZ text the sign is reversed: "XYZ-5:30" lies east of UTC, which gives 05:30:00 and
    // +0530.
    setenv("TZ", "XYZ-5:30", 1);
    tzset();
    EXPECT_EQ(rcvd_date(""), "Thu, 01 Jan 2026 05:30:00 +0530");
    // The count of seconds does not depend on the zone.
    EXPECT_EQ(lib_gmtime(), 1767225600);
}

}  // namespace
