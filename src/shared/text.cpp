// text.cpp - case folding, case-blind tests and the string formatter.
#include "shared/text.h"

#include <cstdio>

namespace qn {

// Folds and compares text by ASCII letters alone, and formats printf-style text into strings. The
// comparisons build on each other, ifind on iprefix and iprefix on iequal, and the formatters all
// end in vstrprintf, so a change there reaches every one of them.
std::string lower(std::string_view s) {
    std::string out(s);
    lower_in_place(out);
    return out;
}

void lower_in_place(std::string& s) {
    for (char& c : s) c = ascii_lower(c);
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool iprefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequal(text.substr(0, prefix.size()), prefix);
}

// Tries each start where what still fits: "xy" in "abXYz" gives 2. An empty what is found at from
// itself, unless from lies past the end.
std::size_t ifind(std::string_view text, std::string_view what, std::size_t from) {
    if (what.empty()) return from <= text.size() ? from : std::string_view::npos;
    for (std::size_t i = from; i + what.size() <= text.size(); ++i)
        if (iprefix(text.substr(i), what)) return i;
    return std::string_view::npos;
}

std::string vstrprintf(const char* fmt, va_list ap) {
    // Most texts fit the first buffer; a longer one is measured and written
    // again, so nothing is ever cut.
    char small[512];
    // The first vsnprintf uses up ap, so a second pass needs its own copy.
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    std::string out;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(n));
    } else if (n >= 0) {
        // Room for the terminator vsnprintf writes, trimmed off afterwards: 511 characters fit
        // small, 512 come here.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
    return out;
}

std::string strprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = vstrprintf(fmt, ap);
    va_end(ap);
    return out;
}

std::string vstrnprintf(std::size_t max, const char* fmt, va_list ap) {
    std::string out = vstrprintf(fmt, ap);
    if (out.size() > max) out.resize(max);
    return out;
}

std::string strnprintf(std::size_t max, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = vstrnprintf(max, fmt, ap);
    va_end(ap);
    return out;
}

}  // namespace qn
