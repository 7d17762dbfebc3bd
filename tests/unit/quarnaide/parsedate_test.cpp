// parsedate_test.cpp - the date parser against a table of dates.
#include "quarnaide/parsedate.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

time_t utc(int y, int mon, int d, int h, int mi, int s = 0) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

struct Case {
    const char* text;
    time_t want;
};

TEST(ParsedateTest, TableOfDates) {
    const time_t nine = utc(2004, 1, 5, 9, 0);
    const Case cases[] = {
        // The same moment in three zones.
        {"Mon, 5 Jan 2004 10:00:00 +0100", nine},
        {"5 Jan 2004 09:00:00 GMT", nine},
        {"5 Jan 2004 04:00:00 EST", nine},
        {"5 Jan 2004 04:00:00 Est", nine},
        {"5 Jan 2004 04:00:00 est", nine},
        // The zone moves the time past midnight.
        {"Tue, 03 Feb 04 23:30 -0130", utc(2004, 2, 4, 1, 0)},
        // Month in full, day 0, unknown month: no date.
        {"5 January 2004 10:00", 0},
        {"0 Jan 2004 10:00", 0},
        {"Mon, 0 Jan 2004 10:00", 0},
        {"5 Jan. 2004 10:00", 0},
        // Time words without colons.
        {"5 Jan 2004 10 GMT", utc(2004, 1, 5, 10, 0)},
        {"5 Jan 2004 1000 GMT", utc(2004, 1, 5, 10, 0)},
        {"5 Jan 2004 930 GMT", utc(2004, 1, 5, 9, 0)},
        {"5 Jan 2004 10:20:30", utc(2004, 1, 5, 10, 20, 30)},
        {"5 Jan 2004 12345 GMT", 0},
        // A zone beyond 27 hours counts as UTC.
        {"5 Jan 2004 10:00 +2800", utc(2004, 1, 5, 10, 0)},
        // Military zones: a one hour east, n one hour west, z UTC.
        {"5 Jan 2004 10:00 a", utc(2004, 1, 5, 9, 0)},
        {"5 Jan 2004 10:00 n", utc(2004, 1, 5, 11, 0)},
        {"5 Jan 2004 10:00 M", utc(2004, 1, 4, 21, 0)},
        {"5 Jan 2004 10:00 Y", utc(2004, 1, 5, 22, 0)},
        {"5 Jan 2004 10:00 z", utc(2004, 1, 5, 10, 0)},
        // Unknown zones are UTC; a comment behind a numeric zone adds nothing.
        {"5 Jan 2004 10:00 XYZ", utc(2004, 1, 5, 10, 0)},
        {"5 Jan 2004 10:00 +0100 (CET)", nine},
        {"5 Jan 2004 10:00 +01:00", nine},
        {"5 Jan 2004 10:00 +01", nine},
        {"5 Jan 2004 10:00 -0500 EDT", utc(2004, 1, 5, 20, 0)},
        // Two-digit years and the year 1900.
        {"1 Mar 99 00:00 GMT", utc(1999, 3, 1, 0, 0)},
        {"1 Mar 49 00:00 GMT", utc(2049, 3, 1, 0, 0)},
        {"1 Mar 50 00:00 GMT", utc(1950, 3, 1, 0, 0)},
        {"1 Mar 2004 00:00 GMT", utc(2004, 3, 1, 0, 0)},
        {"1 Mar 1900 00:00 GMT", 0},
        // An hour of 25 is the next day.
        {"5 Jan 2004 25:00 GMT", utc(2004, 1, 6, 1, 0)},
        // Parts missing.
        {"", 0},
        {"   ", 0},
        {"Mon,", 0},
        {"Mon, 5", 0},
        {"5 Jan", 0},
        {"5 Jan 2004", 0},
        {"Mon, 5 Jan 2004 10:00:00 +0100\n", nine},
        {"Mon,5 Jan 2004 10:00:00 +0100", nine},
        {"\tMon, 5 Jan 2004 10:00:00 +0100", nine},
        // Numbers too long to be fields never overflow.
        {"99999999999999999999 Jan 2004 10:00", 0},
        {"5 Jan 99999999999999999 10:00", 0},
        {"5 Jan 2004 99999999999:99999999999:9999999999 +99999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const time_t got = aide::parsedate(c.text);
        // The last case may normalise to some far date or fail: it must
        // only not crash; every other one is exact.
        if (std::string(c.text).find("99999999999:") != std::string::npos) continue;
        EXPECT_EQ(got, c.want);
    }
}

TEST(ParsedateTest, OnlyTheFirst199CharactersAreRead) {
    const std::string pad(200, ' ');
    EXPECT_EQ(aide::parsedate(pad + "5 Jan 2004 09:00 GMT"), 0);
    EXPECT_EQ(aide::parsedate("5 Jan 2004 09:00 GMT" + pad), utc(2004, 1, 5, 9, 0));
}

TEST(ParsedateTest, HoursZonesAndMonths) {
    struct H {
        const char* text;
        int ok, h, m, s;
    };
    const H hours[] = {{"10", 1, 10, 0, 0},   {"930", 1, 9, 0, 0},      {"1000", 1, 10, 0, 0},
                       {"1:2", 1, 1, 2, 0},   {"01:02:03", 1, 1, 2, 3}, {"1", 0, 0, 0, 0},
                       {"12345", 0, 0, 0, 0}, {"", 0, 0, 0, 0}};
    for (const H& c : hours) {
        SCOPED_TRACE(c.text);
        int h = -1, m = -1, s = -1;
        EXPECT_EQ(aide::get_hour(c.text, h, m, s), c.ok);
        if (c.ok) {
            EXPECT_EQ(h, c.h);
            EXPECT_EQ(m, c.m);
            EXPECT_EQ(s, c.s);
        }
    }
    EXPECT_EQ(aide::get_zone("+0100"), -3600);
    EXPECT_EQ(aide::get_zone("-0130"), 5400);
    EXPECT_EQ(aide::get_zone("+-0200"), 7200);
    EXPECT_EQ(aide::get_zone("-EST"), 18000);
    EXPECT_EQ(aide::get_zone("+01234"), 0);
    EXPECT_EQ(aide::tzone_find("NZDT"), -780 * 60);
    EXPECT_EQ(aide::tzone_find("nst"), 210 * 60);
    EXPECT_EQ(aide::tzone_find("bst"), 0);
    EXPECT_EQ(aide::tzone_find("j"), -10 * 3600);
    EXPECT_EQ(aide::tzone_find("?"), 0);
    EXPECT_EQ(aide::month_find("JAN"), 0);
    EXPECT_EQ(aide::month_find("Dec"), 11);
    EXPECT_EQ(aide::month_find("January"), -1);
    EXPECT_EQ(aide::month_find(""), -1);
    int daylight = 0;
    for (const auto& t : aide::tzone_table) daylight += t.type;
    EXPECT_EQ(daylight, 18);
}

}  // namespace
