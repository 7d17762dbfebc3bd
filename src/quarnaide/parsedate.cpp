// parsedate.cpp - the date parser of the maintenance slave.
//
// Numbers are read by num(): an optional sign and at most nine digits, so
// no text can overflow a field; timegm normalises what lies outside the
// ranges (an hour of 25 is the next day's first hour).
#include "quarnaide/parsedate.h"

#include <string>
#include <vector>

#include "shared/text.h"

namespace aide {

// Turns the text of a Date header into seconds since the epoch by cutting it into words and
// reading them in a fixed order: an optional weekday, then day, month, year and time, then up to
// two zone words. parsedate drives the work and gives up with 0 at the first word it cannot use.
// Zone offsets count seconds west of UTC throughout, so adding one to the local time gives UTC.
// Nothing is kept between calls; this table is constant.
const TABLE tzone_table[kZones] = {
    {"gmt", 0, 0},     {"ut", 0, 0},      {"utc", 0, 0},     {"cut", 0, 0},     {"z", 0, 0},
    {"wet", 0, 0},     {"bst", 1, 0},     {"nst", 0, 210},   {"ndt", 1, 210},   {"ast", 0, 240},
    {"adt", 1, 240},   {"est", 0, 300},   {"edt", 1, 300},   {"cst", 0, 360},   {"cdt", 1, 360},
    {"mst", 0, 420},   {"mdt", 1, 420},   {"pst", 0, 480},   {"pdt", 1, 480},   {"yst", 0, 540},
    {"ydt", 1, 540},   {"akst", 0, 540},  {"akdt", 1, 540},  {"hst", 0, 600},   {"hast", 0, 600},
    {"hadt", 1, 600},  {"ces", 1, -120},  {"cest", 1, -120}, {"mez", 0, -60},   {"mezt", 1, -120},
    {"cet", 0, -60},   {"met", 0, -60},   {"eet", 0, -120},  {"msk", 0, -180},  {"msd", 1, -240},
    {"wast", 0, -480}, {"wadt", 1, -540}, {"hkt", 0, -480},  {"cct", 0, -480},  {"jst", 0, -540},
    {"kst", 0, -540},  {"kdt", 0, -600},  {"cast", 0, -570}, {"cadt", 1, -570}, {"east", 0, -600},
    {"eadt", 1, -600}, {"nzst", 0, -720}, {"nzdt", 1, -780},
};

namespace {

constexpr const char* kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The leading decimal number of s (an optional sign, then digits; at most
// nine are taken); 0 when there is none.
long num(std::string_view s) {
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    long v = 0;
    // Digits after the ninth are left unread, so the largest value, 999999999, still fits the int
    // fields that callers cast it to.
    for (int n = 0; i < s.size() && is_digit(s[i]) && n < 9; ++i, ++n) v = v * 10 + (s[i] - '0');
    return neg ? -v : v;
}

// The words of the text: the first ends at a comma, blank, LF or tab,
// every later one at a blank, LF or tab.
std::vector<std::string_view> split(std::string_view t) {
    std::vector<std::string_view> w;
    std::size_t i = 0;
    bool first = true;
    while (i < t.size()) {
        // The test looks at first each time it runs, so the comma counts as a separator for the
        // first word only: "Mon,5 Jan" gives "Mon", "5" and "Jan".
        auto sep = [&](char c) {
            return c == ' ' || c == '\n' || c == '\t' || (first && c == ',');
        };
        while (i < t.size() && sep(t[i])) ++i;
        if (i >= t.size()) break;
        const std::size_t start = i;
        while (i < t.size() && !sep(t[i])) ++i;
        w.push_back(t.substr(start, i - start));
        if (i < t.size()) ++i;  // the separator that ended the word
        first = false;
    }
    return w;
}

}  // namespace

int month_find(std::string_view name) {
    // The whole word is compared after the cut, so "Jan" gives 0 but "January" gives -1, which
    // makes parsedate return 0.
    const std::string n = qn::lower(name.substr(0, kZoneNameMax));
    for (int i = 0; i < 12; ++i)
        if (n == kMonths[i]) return i;
    return -1;
}

long tzone_find(std::string_view name) {
    const std::string n = qn::lower(name.substr(0, kZoneNameMax));
    if (n.size() == 1) {
        const char c = n[0];
        // Letters from a on lie east of UTC and are negative, those from n to y west and positive:
        // "a" gives -3600, "n" 3600 and "y" 43200. "z" falls through to 0.
        if (c >= 'a' && c <= 'm') return -3600L * (c - 'a' + 1);
        if (c >= 'n' && c <= 'y') return 3600L * (c - 'n' + 1);
        return 0;
    }
    for (const TABLE& t : tzone_table)
        if (n == t.name) return t.value * 60L;
    return 0;
}

int get_hour(std::string_view text, int& hour, int& min, int& sec) {
    text = text.substr(0, kHourMax);
    // Cleared before any parsing, so parts the text leaves out read as 0: "10:15" gives second 0.
    // Values are not checked against a range here; timegm carries them over later.
    hour = min = sec = 0;
    const std::size_t c1 = text.find(':');
    if (c1 != std::string_view::npos) {
        hour = static_cast<int>(num(text.substr(0, c1)));
        const std::string_view rest = text.substr(c1 + 1);
        // num stops at the first character that is no digit, so the rest can be passed with its
        // second colon: from "10:15:30" it sees "15:30" and takes 15.
        min = static_cast<int>(num(rest));
        const std::size_t c2 = rest.find(':');
        if (c2 != std::string_view::npos) sec = static_cast<int>(num(rest.substr(c2 + 1)));
        return 1;
    }
    switch (text.size()) {
        case 2:
            hour = static_cast<int>(num(text));
            return 1;
        case 3:
            hour = static_cast<int>(num(text.substr(0, 1)));
            return 1;
        case 4:
            hour = static_cast<int>(num(text.substr(0, 2)));
            min = static_cast<int>(num(text.substr(2, 2)));
            return 1;
        default:
            return 0;
    }
}

long get_zone(std::string_view text) {
    std::size_t i = 0;
    int sign = 1;
    if (i < text.size() && text[i] == '+') ++i;
    if (i < text.size() && text[i] == '-') {
        sign = -1;
        ++i;
    }
    if (i < text.size() && is_digit(text[i])) {
        int h, m, s;
        if (!get_hour(text.substr(i), h, m, s)) return 0;
        // The digits after the sign are read as a time of day: "+0100" gives h 1 and m 0, so east
        // is 3600 and the result -3600. "-0500" gives 18000. Zone names skip this negation because
        // the table already counts west.
        const long east = sign * (h * 3600L + m * 60L + s);
        return -east;
    }
    return tzone_find(text.substr(i));
}

time_t parsedate(std::string_view text) {
    const std::vector<std::string_view> w = split(text.substr(0, kDateMax));
    std::size_t k = 0;
    if (w.empty()) return 0;
    // split returns no empty words, so the first character exists. A first word that does not
    // begin with a digit is passed over as the weekday without being checked.
    if (!is_digit(w[0][0])) {
        if (w.size() < 2) return 0;
        k = 1;
    }
    struct tm tm {};
    tm.tm_isdst = 0;
    const long day = num(w[k]);
    if (day == 0) return 0;
    if (++k >= w.size()) return 0;
    const int mon = month_find(w[k]);
    if (mon < 0) return 0;
    if (++k >= w.size()) return 0;
    long year = num(w[k]);
    // tm_year counts from 1900, and both year forms are brought to that: "04" becomes 104, "2004"
    // becomes 104, and "99" stays 99.
    if (year <= 49) year += 100;
    if (year > 200) year -= 1900;
    if (year == 0) return 0;
    if (++k >= w.size()) return 0;
    int h, m, s;
    if (!get_hour(w[k], h, m, s)) return 0;
    long zone = 0;
    if (++k < w.size()) {
        zone = get_zone(w[k]);
        // Two zone words are added together, so "GMT +0100" counts as 0 plus -3600. With no zone
        // word the time is taken as UTC.
        if (++k < w.size()) zone += get_zone(w[k]);
    }
    if (zone < -kZoneLimit || zone > kZoneLimit) zone = 0;
    // Far outside any date, the fields could not be normalised.
    if (day < 0 || day > 10000 || year < 0 || year > 10000) return 0;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_mon = mon;
    tm.tm_year = static_cast<int>(year);
    tm.tm_hour = h;
    tm.tm_min = m;
    // The seconds may leave their range here and timegm carries them over: 10:00:00 with zone
    // -3600 has tm_sec -3600 and comes out as 09:00:00 UTC.
    tm.tm_sec = static_cast<int>(s + zone);
    const time_t t = timegm(&tm);
    // A failed conversion, -1 from timegm, is folded into 0 so that callers have one value to test
    // for.
    return t == static_cast<time_t>(-1) ? 0 : t;
}

}  // namespace aide
