// timeframe_test.cpp - the statistics flags, the time frames against a
// fixed clock, and the yearless calendar's arithmetic across month ends,
// New Year and the two kinds of February.
#include "quarnboxctl/timeframe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "shared/clock.h"

namespace {

using namespace boxctl;

// Month may exceed 12: td(13, 5) is 5 January of the year after the one the period starts in. mSec
// is left at the TimeDate default.
TimeDate td(int mo, int d, int h = 0, int mi = 0, int s = 0) {
    TimeDate t;
    t.Month = mo;
    t.Day = d;
    t.Hour = h;
    t.Minute = mi;
    t.Second = s;
    return t;
}

// Comparing times as text makes a failure readable and covers all the fields at once, mSec
// included.
std::string show(const TimeDate& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d/%d %02d:%02d:%02d.%03d", t.Month, t.Day, t.Hour, t.Minute,
                  t.Second, t.mSec);
    return buf;
}

class TimeFrameTest : public ::testing::Test {
  protected:
    // now() builds its instant with timegm, which reads the fields as UTC. With another zone in
    // TZ, a clock set to 14:30:15 could come back as a different local hour and the expected
    // frames would not match.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override { qn::clock_release_for_test(); }
    // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    void now(int y, int mo, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        qn::clock_set_for_test(timegm(&tm), 250000);
    }
};

TEST_F(TimeFrameTest, FlagsSetTheReportOptionsAndLeaveTheTimeFrame) {
    // rest is the text that must remain once the flags are consumed, that is, the time frame. It
    // is nullptr in the rejected rows, where it is not looked at.
    struct Case {
        const char* text;
        int valid;
        int sendie, peak, average, domains;
        state sort;
        int disd, auth;
        const char* rest;
    };
    // A bare -a sets Auth to 1, while -a3600 sets AverageTime and leaves Auth at 0. A bare -d
    // keeps 10 domains, -d0 gives 0 and -dall gives -1. The unknown -x and -q7 are skipped without
    // error, a huge -p is capped at 1000000000, and a number with a letter after it, as in -p6x,
    // makes the whole text invalid.
    const Case cases[] = {
        {"", 1, 1, 600, 600, 10, Recv, 1, 0, ""},
        {"-u -dall -recv 2/1 to .. ", 1, 1, 600, 600, -1, Recv, 0, 0, "2/1 to .. "},
        {"-a3600 ", 1, 1, 600, 3600, 10, Recv, 1, 0, ""},
        {"-a ", 1, 1, 600, 600, 10, Recv, 1, 1, ""},
        {"-n so_far_today ", 1, 1, 600, 600, 10, Recv, 1, 2, "so_far_today "},
        {"-delv ", 1, 1, 600, 600, 10, Delv, 1, 0, ""},
        {"-d0 ", 1, 1, 600, 600, 0, Recv, 1, 0, ""},
        {"-u -d ", 1, 1, 600, 600, 10, Recv, 1, 0, ""},
        {"-r -bsent week ", 1, 0, 600, 600, 10, bSent, 1, 0, "week "},
        {"-brecv -p120 -s hour ", 1, 1, 120, 600, 10, bRecv, 1, 0, "hour "},
        {"-bfail -fail ", 1, 1, 600, 600, 10, Fail, 1, 0, ""},
        {"-d25 -x -q7 day ", 1, 1, 600, 600, 25, Recv, 1, 0, "day "},
        {"-p99999999999999 ", 1, 1, 1000000000, 600, 10, Recv, 1, 0, ""},
        {"-p6x ", 0, 1, 600, 600, 10, Recv, 1, 0, nullptr},
        {"-d1o ", 0, 1, 600, 600, 10, Recv, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ReportFlags f;
        const char* rest = c.text;
        // GetFlags moves rest forward through the pointer it is given, so a separate copy is
        // passed and c.text stays usable.
        ASSERT_EQ(GetFlags(&rest, f), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(f.Sendie, c.sendie);
        EXPECT_EQ(f.PeakSize, c.peak);
        EXPECT_EQ(f.AverageTime, c.average);
        EXPECT_EQ(f.DomainsToOutput, c.domains);
        EXPECT_EQ(f.ToSortBy, c.sort);
        EXPECT_EQ(f.DisD, c.disd);
        EXPECT_EQ(f.Auth, c.auth);
        EXPECT_STREQ(rest, c.rest);
    }
}

TEST_F(TimeFrameTest, TimeFramesAgainstAFixedClock) {
    now(2024, 3, 10, 14, 30, 15);
    struct Case {
        // Rows with valid 0 carry empty times, since for them the return value alone is checked.
        const char* frame;
        int valid;
        TimeDate start, finish;
        int leap;
    };
    // The clock's own time, which is the finish of the named frames and of ".." after "to".
    const TimeDate n = td(3, 10, 14, 30, 15);
    // "month" means 30 days: from 10 March, 10 days back is 29 February and 20 more is 9 February.
    // A date without a time starts at midnight. "10.." gives just the hour, so the day, minute and
    // second come from the clock, giving 10:30:15 on 10 March.
    const Case cases[] = {
        {"", 1, td(3, 10), n, 1},
        {"so_far_today ", 1, td(3, 10), n, 1},
        {"hour ", 1, td(3, 10, 13, 30, 15), n, 1},
        {"day ", 1, td(3, 9, 14, 30, 15), n, 1},
        {"week ", 1, td(3, 3, 14, 30, 15), n, 1},
        {"month ", 1, td(2, 9, 14, 30, 15), n, 1},
        {"2/1 to .. ", 1, td(2, 1), n, 1},
        {"10.30.0 to .. ", 1, td(3, 10, 10, 30, 0), n, 1},
        {"10.. to 11:5:7 ", 1, td(3, 10, 10, 30, 15), td(3, 10, 11, 5, 7), 1},
        {"2/29 to 3/1 12.00.00 ", 1, td(2, 29), td(3, 1, 12, 0, 0), 1},
        // Across New Year: the finish is written in the following year's months.
        {"12/20 to 1/5 ", 1, td(12, 20), td(13, 5), 1},
        {"12/1 12:00:00 to 3/1 ", 1, td(12, 1, 12, 0, 0), td(15, 1), 1},
        {"10.30 to .. ", 0, {}, {}, 1},
        {"2/30 to .. ", 0, {}, {}, 1},
        {"25/1 to .. ", 0, {}, {}, 1},
        {"1/5 25.00.00 to .. ", 0, {}, {}, 1},
        {"today ", 0, {}, {}, 1},
        {"fortnight ", 0, {}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        StartFinishTimes t;
        // Starts at a value GetTimes must not leave behind, so a flag it failed to set would show
        // up in the comparison with c.leap.
        int leap = -1;
        ASSERT_EQ(GetTimes(c.frame, t, leap), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(show(t.StartTime), show(c.start));
        EXPECT_EQ(show(t.FinishTime), show(c.finish));
        // Nothing has been processed yet, so LastProcessedTime must begin at the start of the
        // period.
        EXPECT_EQ(show(t.LastProcessedTime), show(c.start));
        EXPECT_EQ(leap, c.leap);
    }
}

TEST_F(TimeFrameTest, TheLeapFlagDescribesTheFebruaryThePeriodCrosses) {
    struct Case {
        int y, mo, d;
        const char* frame;
        int leap;
        long long length;  // seconds from start to finish
    };
    // The lengths are sums of days. From 28 February to 1 March is one day, or two with a 29th.
    // From 20 December to 1 March is 11 days to the 31st, 31 for January, 28 or 29 for February
    // and 1 more to reach the 1st: 71 or 72 days.
    const Case cases[] = {
        // The Gregorian rule: 2100 has no 29 February, 2000 had one.
        {2100, 3, 10, "2/28 to 3/1 ", 0, 86400},
        {2024, 3, 10, "2/28 to 3/1 ", 1, 2 * 86400},
        {2000, 3, 10, "2/28 to 3/1 ", 1, 2 * 86400},
        {2023, 3, 10, "2/28 to 3/1 ", 0, 86400},
        // A period across New Year run early in the new year: this year's
        // February.
        {2024, 3, 5, "12/1 to 3/1 ", 1, (31 + 31 + 29) * 86400LL},
        {2100, 3, 5, "12/1 to 3/1 ", 0, (31 + 31 + 28) * 86400LL},
        // Run in December, the period ends next year: next year's February.
        {2099, 12, 25, "12/20 to 3/1 ", 0, (11 + 31 + 28 + 1) * 86400LL},
        {2023, 12, 25, "12/20 to 3/1 ", 1, (11 + 31 + 29 + 1) * 86400LL},
        {2024, 1, 3, "12/20 to 1/5 ", 1, 16 * 86400LL},
        // "hour" just after midnight on New Year's Day starts last year.
        {2024, 1, 1, "hour ", 1, 3600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.y) + " " + c.frame);
        // Half past midnight puts the start of "hour" at 23:30 on the day before, so on 1 January
        // that frame crosses New Year.
        now(c.y, c.mo, c.d, 0, 30, 0);
        StartFinishTimes t;
        int leap = -1;
        ASSERT_EQ(GetTimes(c.frame, t, leap), 1);
        EXPECT_EQ(leap, c.leap);
        // Uses the flag GetTimes returned, so a wrong February makes the length 86400 seconds off
        // for a period that crosses it.
        EXPECT_EQ(TimeDifference(t.FinishTime, t.StartTime, leap), c.length);
    }
}

TEST_F(TimeFrameTest, CalendarArithmetic) {
    struct Step {
        TimeDate from;
        long long seconds;  // positive: AddTime, negative: SubtractTime
        int leap;
        TimeDate to;
    };
    // In the fourth row, taking 10 seconds from 10 March 00:00:05 gives 9 March 23:59:55; 9 days
    // back is then 29 February and 21 more is 8 February. Going forward, months count on past 12
    // and even past 24, but going back from 1 January gives month 12, not 0.
    const Step steps[] = {
        {td(3, 1), -1, 1, td(2, 29, 23, 59, 59)},
        {td(3, 1), -1, 0, td(2, 28, 23, 59, 59)},
        {td(1, 1), -1, 1, td(12, 31, 23, 59, 59)},
        {td(3, 10, 0, 0, 5), -(30 * 86400LL + 10), 1, td(2, 8, 23, 59, 55)},
        {td(12, 31, 23, 59, 59), 1, 1, td(13, 1)},
        {td(2, 28, 12), 86400, 1, td(2, 29, 12)},
        {td(2, 28, 12), 86400, 0, td(3, 1, 12)},
        {td(2, 29), 0, 0, td(3, 1)},
        {td(1, 31, 10), 30 * 86400LL, 1, td(3, 1, 10)},
        {td(5, 31, 23, 50), 600, 1, td(6, 1, 0, 0, 0)},
        {td(24, 31, 23, 59, 59), 1, 1, td(25, 1)},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(show(s.from) + " + " + std::to_string(s.seconds));
        TimeDate t = s.from;
        // Zero goes to AddTime on purpose: adding nothing to 29 February with leap 0 must still
        // turn it into 1 March.
        if (s.seconds >= 0)
            AddTime(t, s.seconds, s.leap);
        else
            SubtractTime(t, -s.seconds, s.leap);
        EXPECT_EQ(show(t), show(s.to));
        // (Stepping back from January wraps to December: no difference to take.)
        if (s.seconds != 0 && !(s.seconds < 0 && s.to.Month > s.from.Month)) {
            EXPECT_EQ(TimeDifference(t, s.from, s.leap), s.seconds);
        }
    }
    // The result is negative when the first time is the earlier one: 20 December to 5 January is
    // 16 days.
    EXPECT_EQ(TimeDifference(td(12, 20), td(13, 5), 1), -16 * 86400LL);
    TimeDate a = td(3, 1, 1, 1, 1), b = a;
    // The two times now differ by mSec alone, which must be enough to order them. An equal pair is
    // not greater in either direction.
    b.mSec = 1;
    EXPECT_EQ(tGreaterThan(b, a), 1);
    EXPECT_EQ(tGreaterThan(a, b), 0);
    EXPECT_EQ(tGreaterThan(a, a), 0);
    EXPECT_EQ(tGreaterThan(td(13, 1), td(12, 31, 23, 59, 59)), 1);
}

TEST_F(TimeFrameTest, ValidationAndLeapYears) {
    EXPECT_EQ(ValidateTimeDate(td(2, 29)), 1);
    // Month 14 is February of the second year. ValidateTimeDate gets no leap flag, so it accepts
    // the 29th for any February and refuses the 30th.
    EXPECT_EQ(ValidateTimeDate(td(14, 29)), 1);
    EXPECT_EQ(ValidateTimeDate(td(2, 30)), 0);
    EXPECT_EQ(ValidateTimeDate(td(4, 31)), 0);
    EXPECT_EQ(ValidateTimeDate(td(0, 1)), 0);
    EXPECT_EQ(ValidateTimeDate(td(24, 31, 23, 59, 59)), 1);
    EXPECT_EQ(ValidateTimeDate(td(1, 1, 0, 60)), 0);
    // A century year is leap when 400 divides it: 2000 and 2400 are, 1900, 2100 and 2200 are not.
    for (int y : {1996, 2000, 2024, 2400}) EXPECT_TRUE(is_leap_year(y)) << y;
    for (int y : {1900, 2023, 2100, 2200}) EXPECT_FALSE(is_leap_year(y)) << y;
    // Months past 12 fold back by 12, so 14 has the length of February and 24 that of December.
    // The second argument is the leap flag.
    EXPECT_EQ(month_length(14, 0), 28);
    EXPECT_EQ(month_length(14, 1), 29);
    EXPECT_EQ(month_length(24, 0), 31);
}

}  // namespace
