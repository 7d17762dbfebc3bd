// wildrep_fuzz.cpp - wildcard substitution on any text, pattern and
// template.
//
// The input is the text, the pattern and the template separated by NUL
// bytes.  The result stays within its bound and is the text itself when
// nothing matches; whether it matches agrees with the simple wildcard
// matcher, which knows the same '*' and compares the whole text, for every
// pattern that the matcher reads the same way (no '\', at least one
// character that is not a star, both texts within the compared length).
#include <cstdint>
#include <string>
#include <string_view>

#include "common/match.h"
#include "fuzz_util.h"
#include "shared/text.h"
#include "shared/wildrep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t a = in.find('\0');
    const std::string_view text = in.substr(0, a);
    std::string_view rest = a == std::string_view::npos ? "" : in.substr(a + 1);
    const size_t b = rest.find('\0');
    const std::string_view pattern = rest.substr(0, b);
    const std::string_view tmpl = b == std::string_view::npos ? "%1%2%3" : rest.substr(b + 1);

    std::string out;
    const int rc = qn::wildrep(text, pattern, tmpl, out);
    FUZZ_CHECK(rc == 0 || rc == 1);
    FUZZ_CHECK(out.size() <= qn::kWildResultRoom);
    if (rc == 0) FUZZ_CHECK(out == text.substr(0, qn::kWildTextMax));

    const bool comparable = pattern.find('\\') == std::string_view::npos &&
                            pattern.find_first_not_of('*') != std::string_view::npos &&
                            text.size() <= qn::kWildTextMax && pattern.size() <= qn::kWildTextMax;
    if (comparable) FUZZ_CHECK(rc == qn::match_wild_s(qn::lower(pattern), qn::lower(text)));
    return 0;
}
