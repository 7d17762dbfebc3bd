// regular_test.cpp - the scheduled manager commands: the time patterns as
// one table, and the loading of the regular values (order, illegal ones).
#include "quarnbox/regular.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "conf/qnconf.h"
#include "shared/clock.h"
#include "store/storelog.h"

namespace {

// Checks the scheduled commands in three steps: one pattern against one number, the loading of the
// configured values into a list, and a minute and hour pattern against the local time. No fixture
// is used, so each test sets and clears the configuration or clock it needs.
void quiet(int, const char*) {}

TEST(RegularTest, TimePatterns) {
    const struct {
        int value;
        const char* pattern;
        bool match;
    } cases[] = {
        {0, "0", true},
        {3, "0", false},
        {0, "*", true},
        {59, "*", true},
        {5, "*/5", false},
        {15, "0,15,30,45", true},
        {16, "0,15,30,45", false},
        {22, "22-2", true},
        {0, "22-2", true},
        {2, "22-2", true},
        {3, "22-2", false},
        {21, "22-2", false},
        {7, "5-5", true},
        {4, "3-6", true},
        {7, "3-6", false},
        {12, "1?", true},
        {2, "1?", false},
        {5, "[4-6]", true},
        {5, "", false},
        {5, "9,,5", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pop::time_match(c.value, c.pattern), c.match) << c.value << " " << c.pattern;
}

TEST(RegularTest, ValuesLoadInReverseOrderAndIllegalOnesAreSkipped) {
    store::log_set_sink(quiet);
    qn::qnc_clear();
    for (const char* v : {"0 3 STATUS", "0 0", "*/5 * DISABLE bob", "0,30 * EXPIRE size 1 age 2"})
        qn::qnc_putn(qn::M_REGULAR, v);
    pop::regular_init();
    const auto& l = pop::regular_list();
    // "0 0" has no command after its two patterns, so three of the four values remain.
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].command, "EXPIRE size 1 age 2");
    EXPECT_EQ(l[0].minutes, "0,30");
    EXPECT_EQ(l[1].command, "DISABLE bob");
    EXPECT_EQ(l[2].hours, "3");
    EXPECT_EQ(l[2].command, "STATUS");
    qn::qnc_clear();
    // Loading again replaces the list and does not add to it.
    pop::regular_init();
    EXPECT_TRUE(pop::regular_list().empty());
}

TEST(RegularTest, BothPatternsMatchTheLocalTime) {
    qn::clock_set_for_test(1800000000);
    const time_t now = qn::clock_now();
    struct tm t {};
    localtime_r(&now, &t);
    const std::string m = std::to_string(t.tm_min), h = std::to_string(t.tm_hour);
    EXPECT_TRUE(pop::conf_isat(m, h));
    EXPECT_TRUE(pop::conf_isat("*", "*"));
    // The remainder keeps the wrong minute in range: 59 becomes 0, not 60.
    EXPECT_FALSE(pop::conf_isat(std::to_string((t.tm_min + 1) % 60), "*"));
    EXPECT_FALSE(pop::conf_isat("*", std::to_string((t.tm_hour + 1) % 24)));
    qn::clock_release_for_test();
}

}  // namespace
