// timeframe.cpp - flag and time-frame parsing and the yearless calendar.
#include "quarnboxctl/timeframe.h"

#include <cctype>
#include <cstring>
#include <string>

#include "shared/clock.h"

namespace boxctl {

namespace {

// Turns the argument text into report settings and a start and finish time. GetFlags goes first
// and moves the text pointer to the time frame, which GetTimes then reads either as a keyword
// counted back from now or as two times around "to", each parsed over a copy of now. Sums and
// differences borrow or carry days through month_length under the leap flag and leave milliseconds
// alone. February stands here at its leap length, and month_length takes the day off.
constexpr int kDaysPerMonth[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int kFlagNumberMax = 1000000000;  // a longer number saturates here

struct SortName {
    const char* name;
    state key;
};
// Compared in this order, each by its whole length.
constexpr SortName kSortNames[] = {
    {"recv", Recv},   {"sent", Sent},   {"delv", Delv},   {"fail", Fail},
    {"brecv", bRecv}, {"bsent", bSent}, {"bdelv", bDelv}, {"bfail", bFail},
};

bool digit(char c) { return c >= '0' && c <= '9'; }

// The one or two digits just before end (not before begin); false when none.
bool digits_before(const char* begin, const char* end, int& value) {
    const char* p = end;
    int n = 0;
    // Walking back from the mark finds the field next to it: in "3/15 9:05:00" the blank before
    // the 9 stops the walk, so the hour is 9 and the date does not disturb it.
    while (p > begin && n < 2 && digit(p[-1])) {
        --p;
        ++n;
    }
    if (n == 0) return false;
    value = 0;
    for (; p < end; ++p) value = value * 10 + (*p - '0');
    return true;
}

// The digits at p; a run longer than three gives a value no field accepts.
bool digits_after(const char* p, int& value) {
    int n = 0;
    value = 0;
    while (digit(p[n])) {
        // Digits past the third are counted but not added, so value cannot overflow however long
        // the run is.
        if (n < 3) value = value * 10 + (p[n] - '0');
        ++n;
    }
    if (n > 3) value = 9999;
    return n > 0;
}

const char* time_delim(const char* p) { return std::strpbrk(p, ".:"); }

void midnight(TimeDate& t) { t.Hour = t.Minute = t.Second = t.mSec = 0; }

}  // namespace

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_length(int m, int leap) {
    // Months 13-24 fold onto 1-12, and the added 12 keeps a month of 0 or less in range: 14 gives
    // index 1, 0 gives index 11.
    const int idx = ((m - 1) % 12 + 12) % 12;
    int len = kDaysPerMonth[idx];
    if (idx == 1 && !leap) --len;
    return len;
}

// Looks for each '-' in turn, wherever it stands, and tries a lone letter, a sort name, "dall" and
// then a letter with a number. So "-d " selects domains, "-delv" sorts and "-d25" sets the list
// size. When it returns 0, the flags before the bad one are already stored in f and *text has not
// moved.
int GetFlags(const char** text, ReportFlags& f) {
    const char* p = *text;
    const char* last = nullptr;
    while ((p = std::strchr(p, '-')) != nullptr) {
        last = p;
        const char* fl = ++p;
        if (std::isalpha(static_cast<unsigned char>(fl[0])) && (fl[1] == ' ' || fl[1] == 0)) {
            bool known = true;
            switch (fl[0]) {
                case 'a':
                    f.Auth = 1;
                    break;
                case 'n':
                    f.Auth = 2;
                    break;
                case 's':
                    f.Sendie = 1;
                    break;
                case 'r':
                    f.Sendie = 0;
                    break;
                case 'u':
                    f.DisD = 0;
                    break;
                case 'd':
                    f.DisD = 1;
                    break;
                default:
                    known = false;
            }
            if (known) continue;
        }
        bool sorted = false;
        // Sort names and "dall" have to come before the number form: "-delv" would otherwise be a
        // 'd' followed by a non-digit and make the whole text invalid.
        for (const SortName& s : kSortNames) {
            if (std::strncmp(fl, s.name, std::strlen(s.name)) == 0) {
                f.ToSortBy = s.key;
                sorted = true;
                break;
            }
        }
        if (sorted) continue;
        if (std::strncmp(fl, "dall", 4) == 0) {
            f.DomainsToOutput = -1;
            continue;
        }
        if (fl[0] == 'p' || fl[0] == 'd' || fl[0] == 'a') {
            long long v = 0;
            const char* q = fl + 1;
            for (; *q && *q != ' '; ++q) {
                if (!digit(*q)) return 0;
                v = v * 10 + (*q - '0');
                // Capping at each digit keeps v * 10 inside long long and the result inside int:
                // 99999999999 ends as 1000000000.
                if (v > kFlagNumberMax) v = kFlagNumberMax;
            }
            const int n = static_cast<int>(v);
            if (fl[0] == 'p')
                f.PeakSize = n;
            else if (fl[0] == 'd')
                f.DomainsToOutput = n;
            else
                f.AverageTime = n;
        }
        // Any other flag is ignored.
    }
    // In "-u -dall so_far_today " the last flag is "-dall", so *text lands on "so_far_today ".
    // Without a flag it stays where it was.
    if (last) {
        const char* blank = std::strchr(last, ' ');
        *text = blank ? blank + 1 : last + std::strlen(last);
    }
    return 1;
}

void TransferTime(TimeDate& t, const std::tm& local) {
    t.Month = local.tm_mon + 1;
    t.Day = local.tm_mday;
    t.Hour = local.tm_hour;
    t.Minute = local.tm_min;
    t.Second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
    t.mSec = 0;
}

// The day is checked against a leap February, so 02/29 passes whatever the year. mSec is not
// looked at.
int ValidateTimeDate(const TimeDate& t) {
    if (t.Month < 1 || t.Month > 24) return 0;
    if (t.Day < 1 || t.Day > month_length(t.Month, 1)) return 0;
    if (t.Hour < 0 || t.Hour > 23) return 0;
    if (t.Minute < 0 || t.Minute > 59) return 0;
    if (t.Second < 0 || t.Second > 59) return 0;
    return 1;
}

// GetTimes fills t with now beforehand, so "8:00:00" means today at that hour, and a text with
// neither a slash nor a time mark leaves now as it is.
int StringToTimeDate(TimeDate& t, const char* text) {
    const char* slash = std::strchr(text, '/');
    const char* delim = time_delim(text);
    int v = 0;
    if (slash) {
        if (digits_before(text, slash, v)) t.Month = v;
        if (digits_after(slash + 1, v)) t.Day = v;
        if (!delim) {
            // A date alone means the start of that day.
            t.Hour = t.Minute = t.Second = 0;
            return ValidateTimeDate(t);
        }
    }
    if (delim) {
        if (digits_before(text, delim, v)) t.Hour = v;
        const char* second = time_delim(delim + 1);
        // Both marks are required, so hours and minutes without seconds are refused.
        if (!second) return 0;
        if (digits_before(delim + 1, second, v)) t.Minute = v;
        if (digits_after(second + 1, v)) t.Second = v;
    }
    return ValidateTimeDate(t);
}

int GetTimes(const char* text, StartFinishTimes& times, int& leap) {
    const time_t now = qn::clock_now();
    std::tm local{};
    localtime_r(&now, &local);
    const int year = local.tm_year + 1900;
    leap = is_leap_year(year);
    TimeDate n;
    TransferTime(n, local);
    times.StartTime = times.FinishTime = n;

    std::string frame(text ? text : "");
    if (frame.size() > static_cast<std::size_t>(kTimeFrameMax)) frame.resize(kTimeFrameMax);
    const bool blank = frame.find_first_not_of(' ') == std::string::npos;
    const std::size_t to = frame.find("to");
    // "today" itself contains "to", so a frame with that word has to take the keyword branch, or
    // "so_far_today" would be split into two times.
    if (to == std::string::npos || frame.find("today") != std::string::npos) {
        auto starts = [&](const char* word) { return frame.rfind(word, 0) == 0; };
        // Keywords match as prefixes, so the trailing blank does no harm. A month is a flat 30
        // days.
        if (starts("hour"))
            SubtractTime(times.StartTime, 3600, leap);
        else if (starts("day"))
            SubtractTime(times.StartTime, 86400, leap);
        else if (starts("week"))
            SubtractTime(times.StartTime, 604800, leap);
        else if (starts("month"))
            SubtractTime(times.StartTime, 2592000, leap);
        else if (starts("so_far_today") || blank)
            midnight(times.StartTime);
        else
            return 0;
    } else {
        const std::string from = frame.substr(0, to);
        const std::string until = frame.substr(to + 2);
        if (!StringToTimeDate(times.StartTime, from.c_str())) return 0;
        if (!StringToTimeDate(times.FinishTime, until.c_str())) return 0;
    }
    times.LastProcessedTime = times.StartTime;
    // On 3 January "week" starts at 12/27, which compares as later than 01/03, so the finish
    // becomes 13/03 under this year's leap flag. On 5 November "11/01 to 2/1" gets the finish
    // 14/01 and next year's flag.
    if (tGreaterThan(times.StartTime, times.FinishTime)) {
        // The period crosses New Year, so the February it passes through
        // is the finishing year's: this year's when the start month lies
        // ahead of today's (the start was last year), else next year's.
        const int finish_year = local.tm_mon + 1 >= times.StartTime.Month ? year + 1 : year;
        leap = is_leap_year(finish_year);
        times.FinishTime.Month += 12;
    }
    return 1;
}

// The first field that differs decides, and equal times give 0. Across New Year this works only
// when the later time's month is already raised by 12.
int tGreaterThan(const TimeDate& a, const TimeDate& b) {
    const int fa[] = {a.Month, a.Day, a.Hour, a.Minute, a.Second, a.mSec};
    const int fb[] = {b.Month, b.Day, b.Hour, b.Minute, b.Second, b.mSec};
    for (int i = 0; i < 6; ++i)
        if (fa[i] != fb[i]) return fa[i] > fb[i] ? 1 : 0;
    return 0;
}

// Each part taken off is smaller than its unit, so one borrow per field is enough, and days are
// settled last. In a leap year, 03/01 00:00:10 less 20 seconds goes to second 50, minute 59, hour
// 23 and day 0, which becomes 02/29.
void SubtractTime(TimeDate& t, long long seconds, int leap) {
    if (seconds < 0) {
        AddTime(t, -seconds, leap);
        return;
    }
    long long days = seconds / 86400;
    t.Second -= static_cast<int>(seconds % 60);
    if (t.Second < 0) {
        t.Second += 60;
        --t.Minute;
    }
    t.Minute -= static_cast<int>(seconds / 60 % 60);
    if (t.Minute < 0) {
        t.Minute += 60;
        --t.Hour;
    }
    t.Hour -= static_cast<int>(seconds / 3600 % 24);
    if (t.Hour < 0) {
        t.Hour += 24;
        ++days;
    }
    t.Day -= static_cast<int>(days);
    while (t.Day <= 0) {
        // The month steps back before its length is added, because the borrowed days belong to the
        // earlier month.
        if (--t.Month <= 0) t.Month = 12;
        t.Day += month_length(t.Month, leap);
    }
}

// Carries upward as SubtractTime borrows, but does not wrap the month at 12: 12/31 23:59:50 plus
// 20 seconds is 13/01 00:00:10, which still compares as later.
void AddTime(TimeDate& t, long long seconds, int leap) {
    if (seconds < 0) {
        SubtractTime(t, -seconds, leap);
        return;
    }
    long long days = seconds / 86400;
    t.Second += static_cast<int>(seconds % 60);
    if (t.Second >= 60) {
        t.Second -= 60;
        ++t.Minute;
    }
    t.Minute += static_cast<int>(seconds / 60 % 60);
    if (t.Minute >= 60) {
        t.Minute -= 60;
        ++t.Hour;
    }
    t.Hour += static_cast<int>(seconds / 3600 % 24);
    if (t.Hour >= 24) {
        t.Hour -= 24;
        ++days;
    }
    t.Day += static_cast<int>(days);
    while (t.Day > month_length(t.Month, leap)) {
        t.Day -= month_length(t.Month, leap);
        ++t.Month;
    }
}

// At most one of the two loops runs, adding or taking off whole months before the days are set
// right. From 12/30 to 13/02 that is 31 + (2 - 30) = 3 days, or 259200 seconds.
long long TimeDifference(const TimeDate& a, const TimeDate& b, int leap) {
    long long days = 0;
    for (int m = b.Month; m < a.Month; ++m) days += month_length(m, leap);
    for (int m = a.Month; m < b.Month; ++m) days -= month_length(m, leap);
    days += a.Day - b.Day;
    return ((days * 24 + (a.Hour - b.Hour)) * 60 + (a.Minute - b.Minute)) * 60 +
           (a.Second - b.Second);
}

}  // namespace boxctl
