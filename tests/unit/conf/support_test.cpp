// support_test.cpp - the bounded copy, the case-insensitive comparisons and
// close-on-exec opening of the settings unit.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "conf/conf_fixture.h"
#include "conf/qnconf.h"

using namespace qn;

namespace {

TEST(Support, NcpyCopiesAtMostNAndTerminates) {
    struct Case {
        const char* src;
        size_t n;
        const char* want;
    } cases[] = {
        {"hello", 10, "hello"}, {"hello", 5, "hello"}, {"hello", 3, "hel"},
        {"hello", 0, ""},       {"", 4, ""},           {nullptr, 4, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        ncpy(buf, c.src, c.n);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(buf[c.n], '\0');
        EXPECT_EQ(buf[c.n + 1], '#');  // nothing written past dst[n]
    }
}

TEST(Support, ComparisonsIgnoreAsciiCaseOnly) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"Hello", "hELLO", 0}, {"abc", "abd", -1},   {"abd", "ABC", 1}, {"ab", "abc", -1},
        {"", "", 0},           {"\xc9", "\xe9", -1}, {nullptr, "", 0},  {"[", "{", -1},
    };
    for (const Case& c : cases) {
        int r = strcmpnc(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "null") << " " << c.b;
    }
    EXPECT_EQ(strncmpnc("End_Domain.x", "end_domain", 10), 0);
    EXPECT_NE(strncmpnc("end_domai", "end_domain", 10), 0);
    EXPECT_EQ(strncmpnc("abc", "xyz", 0), 0);
}

TEST(Support, MyfopenMarksTheDescriptorCloseOnExec) {
    conftest::TempDir dir;
    std::string path = dir.write("f", "x\n");
    FILE* f = myfopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fclose(f);
    EXPECT_EQ(myfopen(dir.file("absent").c_str(), "r"), nullptr);
    EXPECT_EQ(close_on_exec(-1), -1);
}

}  // namespace
