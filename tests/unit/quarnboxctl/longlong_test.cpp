// longlong_test.cpp - the two-word decimal counters: carries, the parse of
// size words and the printed forms the report's columns rely on.
#include "quarnboxctl/longlong.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace boxctl;

// The first argument counts units of 10^9 and the second holds the rest. In the fields the order
// is reversed: Second is the high word and First the low one.
LongLong ll(long high, long low) {
    LongLong c;
    SetLL(c, high, low);
    return c;
}

// Each call also checks that PrintLL returns the length of the text it stored.
std::string print(const LongLong& c, int width = 11) {
    char buf[64];
    const int n = PrintLL(buf, sizeof buf, c, width);
    EXPECT_EQ(n, static_cast<int>(std::string(buf).size()));
    return buf;
}

TEST(LongLongTest, AddingCarriesIntoTheHighWord) {
    struct Case {
        LongLong start;
        long add;
        LongLong want;
    };
    // In the third case 999999990 + 25 is 1000000015, so one unit moves up and 15 stays. The
    // fourth needs a long wider than 32 bits and carries two units at once.
    const Case cases[] = {
        {ll(0, 5), 3, ll(0, 8)},           {ll(0, 999999999), 1, ll(1, 0)},
        {ll(2, 999999990), 25, ll(3, 15)}, {ll(0, 0), 2500000000L, ll(2, 500000000)},
        {ll(0, 0), -1, ll(0, -1)},  // the mark of minus infinity
    };
    for (const Case& c : cases) {
        LongLong v = c.start;
        AddL(v, c.add);
        EXPECT_EQ(v.First, c.want.First) << c.add;
        EXPECT_EQ(v.Second, c.want.Second) << c.add;
    }
    // The low words add up to 1100000000, which leaves 100000000 and carries one into 1 + 2,
    // giving 4.
    LongLong a = ll(1, 600000000);
    AddLL(a, ll(2, 500000000));
    EXPECT_EQ(a.Second, 4);
    EXPECT_EQ(a.First, 100000000);
    AddLL(a, ll(0, 1));
    EXPECT_EQ(a.First, 100000001);
    EXPECT_EQ(a.Second, 4);
    EXPECT_DOUBLE_EQ(CastLLtoDouble(a), 4100000001.0);
}

TEST(LongLongTest, ComparisonAndParse) {
    EXPECT_EQ(CompareLL(ll(1, 0), ll(0, 999999999)), 1);
    EXPECT_EQ(CompareLL(ll(0, 5), ll(0, 7)), -1);
    EXPECT_EQ(CompareLL(ll(3, 3), ll(3, 3)), 0);
    // The minus infinity mark has to rank below zero.
    EXPECT_EQ(CompareLL(ll(0, -1), ll(0, 0)), -1);
    struct Case {
        const char* text;
        int ok;
        LongLong want;
    };
    const Case cases[] = {
        {"000001234", 1, ll(0, 1234)},
        {"1234567890", 1, ll(1, 234567890)},
        {"999999999999999999", 1, ll(999999999, 999999999)},
        {"1000000000000000000", 0, ll(7, 7)},  // 19 digits: unchanged
        {"42 msgid", 1, ll(0, 42)},
        {"", 1, ll(0, 0)},
    };
    for (const Case& c : cases) {
        // Starting from 7,7 shows that a refused parse leaves the counter alone and that empty
        // text really sets it to zero.
        LongLong v = ll(7, 7);
        EXPECT_EQ(StringToLL(v, c.text), c.ok) << c.text;
        EXPECT_EQ(v.First, c.want.First) << c.text;
        EXPECT_EQ(v.Second, c.want.Second) << c.text;
    }
}

TEST(LongLongTest, PrintedForms) {
    EXPECT_EQ(print(ll(0, 0)), "          0");
    EXPECT_EQ(print(ll(0, 1234)), "       1234");
    EXPECT_EQ(print(ll(3, 0)), " 3000000000");
    EXPECT_EQ(print(ll(3, 0), 12), "  3000000000");
    EXPECT_EQ(print(ll(12, 45)), "12000000045");
    EXPECT_EQ(print(ll(123, 45)), "123000000045");  // wider than the column: not cut
    // A low word of -1 and a negative high word print as words, right-aligned in the column like
    // numbers.
    EXPECT_EQ(print(ll(0, -1)), "    strange");
    EXPECT_EQ(print(ll(-1, 5)), "   overflow");
    EXPECT_EQ(print(ll(0, 123456789012L % 1000000000L), 3), "456789012");
    // An exact multiple of 10^9 keeps its nine zeros and the columns after it.
    char line[128];
    char total[32];
    PrintLL(total, sizeof total, ll(5, 0), 11);
    std::snprintf(line, sizeof line, "BytesRecv:%s %12.2f|", total, 1.0);
    EXPECT_STREQ(line, "BytesRecv: 5000000000         1.00|");
    char tiny[4];
    // Four bytes hold three digits and the terminator. The result is the 3 characters stored, not
    // the 6 wanted as snprintf would return.
    EXPECT_EQ(PrintLL(tiny, sizeof tiny, ll(0, 123456), 0), 3);
    EXPECT_STREQ(tiny, "123");
}

}  // namespace
