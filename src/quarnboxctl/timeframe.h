// timeframe.h - the flags and the time frame of the SMTP log statistics,
// and the small calendar they are measured in.
//
// The report's calendar has no year.  A time is a month, day, hour, minute,
// second and milliseconds; a period that crosses New Year is written with
// the months of the following year raised by 12, so months run from 1 to
// 24 and every comparison stays a plain field-by-field one.  February's
// length comes from a leap-year flag that GetTimes sets for the year whose
// February the period passes through (and that the log reader corrects when
// it finds, or misses, a daily file for 29 February).
//
// "Now" is the suite's one clock (shared/clock.h), in local time, so tests
// fix it and the same text always gives the same period.
//
//     ReportFlags fl;                       // the report's defaults
//     const char* rest = text;              // lower-cased, each word + ' '
//     if (!GetFlags(&rest, fl)) ...         // "-p6x": invalid
//     StartFinishTimes t;
//     int leap;
//     if (!GetTimes(rest, t, leap)) ...     // "10.30": invalid
#pragma once

#include <ctime>

namespace boxctl {

struct TimeDate {
    int Month = 0;  // 1-24; 13-24 are January-December of the following year
    int Day = 0;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int mSec = 0;
};

struct StartFinishTimes {
    TimeDate StartTime;
    TimeDate LastProcessedTime;  // the day whose daily file is being read
    TimeDate FinishTime;
};

// The sort key of the report's top list.
enum class state {
    Sent = 0,
    Recv = 1,
    Delv = 2,
    Fail = 3,
    bSent = 4,
    bRecv = 5,
    bDelv = 6,
    bFail = 7
};
using enum state;

// What the flags set, with the report's defaults.
struct ReportFlags {
    int Sendie = 1;            // 1 group by sender, 0 by receiver
    int PeakSize = 600;        // seconds of a peak window
    int AverageTime = 600;     // seconds the averages are given per
    int DomainsToOutput = 10;  // size of the top list; -1 all
    state ToSortBy = Recv;
    int DisD = 1;  // 1 by domain, 0 by user
    int Auth = 0;  // 0 all, 1 authenticated only, 2 not authenticated only
};

constexpr int kTimeFrameMax = 49;  // characters of a time frame that count

// The Gregorian rule.
bool is_leap_year(int year);
// Days of month m (1-24) under the flag.
int month_length(int m, int leap);

// Parses the flags at *text (lower case, every word followed by one blank);
// 1 valid, with *text moved past the last flag; 0 for an invalid flag.
int GetFlags(const char** text, ReportFlags& flags);
// Parses the time frame; 1 valid, 0 invalid.
int GetTimes(const char* text, StartFinishTimes& times, int& leap);
// Fills the fields text gives of a pre-filled time; the validation's result.
int StringToTimeDate(TimeDate& t, const char* text);
int ValidateTimeDate(const TimeDate& t);
void TransferTime(TimeDate& t, const std::tm& local);
// 1 when a is later than b.
int tGreaterThan(const TimeDate& a, const TimeDate& b);
void SubtractTime(TimeDate& t, long long seconds, int leap);
void AddTime(TimeDate& t, long long seconds, int leap);
// Seconds from b to a (negative when a is earlier); milliseconds ignored.
long long TimeDifference(const TimeDate& a, const TimeDate& b, int leap);

}  // namespace boxctl
