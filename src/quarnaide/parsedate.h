// parsedate.h - the date of a message, from its "Date:" header.
//
// The maintenance slave decides a stored message's age from the value of
// its "Date:" header.  parsedate turns an RFC 822 date text into seconds
// since the epoch, tolerating a missing weekday, two-digit years, numeric
// and named time zones and the single-letter military zones; anything it
// cannot read gives 0, which callers take as "no date".  Unknown zones
// count as UTC.  The text comes from mail, so every number is bounded and
// nothing is read past the first 199 characters.
//
//     aide::parsedate("Mon, 5 Jan 2004 10:00:00 +0100");   // 1073293200
#pragma once

#include <ctime>
#include <string_view>

namespace aide {

constexpr std::size_t kDateMax = 199;  // characters of the text looked at
constexpr std::size_t kHourMax = 190;  // characters of a time text
constexpr std::size_t kZoneNameMax = 30;
constexpr long kZoneLimit = 97200;  // seconds: a zone sum beyond 27 hours counts as 0

struct TABLE {
    const char* name;  // lower case
    int type;          // 0 standard time, 1 daylight-saving time
    int value;         // minutes west of GMT
};
constexpr int kZones = 48;
extern const TABLE tzone_table[kZones];

// Seconds since the epoch, or 0 when the text is not a date.
time_t parsedate(std::string_view text);
// Hour, minute and second of a time text; 1 readable, 0 not.
int get_hour(std::string_view text, int& hour, int& min, int& sec);
// Offset of a zone text in seconds west of UTC (0 when unknown).
long get_zone(std::string_view text);
// Offset of a zone name in seconds west of UTC (0 when unknown).
long tzone_find(std::string_view name);
// Index 0 to 11 of a three-letter month name, or -1.
int month_find(std::string_view name);

}  // namespace aide
