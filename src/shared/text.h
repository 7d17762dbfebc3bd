// text.h - the suite's one copy of the small text primitives: ASCII case
// folding, case-blind comparison and prefix tests, and a printf-style
// formatter into a std::string.
//
// Case folding touches only 'A' to 'Z': mail names, header names and
// command words are ASCII, and a byte above 127 keeps its value whatever
// the locale says.  The formatter's format is checked by the compiler, so
// it must be the program's own text, never outside input.
//
//     if (qn::iprefix(line, "content-type:")) ...
//     std::string reply = qn::strprintf("+OK %d %lld", n, size);
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace qn {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A lower-cased copy of s; lower_in_place folds s itself.
std::string lower(std::string_view s);
void lower_in_place(std::string& s);

// Whether a equals b, or text begins with prefix, without regard to ASCII
// letter case.  An empty prefix is a prefix of every text.
bool iequal(std::string_view a, std::string_view b);
bool iprefix(std::string_view text, std::string_view prefix);
// Where what first stands in text at or after from, without regard to
// ASCII letter case, as std::string_view::find answers; icontains whether
// it stands there at all.
std::size_t ifind(std::string_view text, std::string_view what, std::size_t from = 0);
inline bool icontains(std::string_view text, std::string_view what) {
    return ifind(text, what) != std::string_view::npos;
}

// The text printf would write, however long; "" when the format is bad.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
// The same text cut to its first max characters, for a line of fixed room.
std::string strnprintf(std::size_t max, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::string vstrnprintf(std::size_t max, const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));

}  // namespace qn
