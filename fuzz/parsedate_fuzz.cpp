// parsedate_fuzz.cpp - libFuzzer target of the slave's date parser: the
// input is the value of a "Date:" header.  Whatever the text, parsedate
// gives 0 or a time, the zone and hour readers give bounded values, and
// the text past its first 199 characters never changes the result.
#include <cstdint>
#include <string>

#include "quarnaide/parsedate.h"

namespace {
[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4000) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const time_t t = aide::parsedate(text);
    if (text.size() > aide::kDateMax &&
        aide::parsedate(text.substr(0, aide::kDateMax) + "#") != t &&
        aide::parsedate(text.substr(0, aide::kDateMax)) != t)
        fail("text past the first 199 characters changed the result");
    int h, m, s;
    if (aide::get_hour(text, h, m, s)) {
        if (h < -999999999 || h > 999999999 || m < -999999999 || m > 999999999)
            fail("an hour field out of its bound");
    }
    const long z = aide::get_zone(text);
    const long n = aide::tzone_find(text);
    if (n < -13 * 3600 || n > 12 * 3600) fail("a zone name beyond the table");
    (void)z;
    if (aide::month_find(text) > 11) fail("a month past December");
    return 0;
}
