// hook_rewrite_fuzz.cpp - quarnhook's rewrite options on any envelope value.
//
// Input: the value up to the first NUL byte, the option (the text after
// "-f") after it.  Whatever they hold: an option that parses has one to
// nine stars in its pattern and as many markers in its template; the
// result is the value itself or a rewrite that keeps the value's angle
// brackets, stays bounded, and brings no line end that neither text had.
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "quarnhook/hook.h"
#include "shared/wildrep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = in.find('\0');
    const std::string value = in.substr(0, nul);
    const std::string option = nul == std::string::npos ? "<*@a><*@b>" : in.substr(nul + 1);

    hook::Rewrite r;
    if (hook::parse_rewrite(option, r)) {
        int stars = 0;
        for (char c : r.pattern) stars += c == '*';
        FUZZ_CHECK(stars >= 1 && stars <= hook::kMaxStars);
        FUZZ_CHECK(r.pattern.find("**") == std::string::npos);
        for (int i = 1; i <= stars; ++i)
            FUZZ_CHECK(r.tmpl.find("%" + std::to_string(i)) != std::string::npos);
        FUZZ_CHECK(r.tmpl.find('*') == std::string::npos);
    }
    const std::string out = hook::process(value, option);
    if (out != value) {
        const bool br = value.size() >= 2 && value.front() == '<' && value.back() == '>';
        if (br) FUZZ_CHECK(out.size() >= 2 && out.front() == '<' && out.back() == '>');
        FUZZ_CHECK(out.size() <= qn::kWildResultRoom + 2);
        const bool had_eol = (value + option).find_first_of("\r\n") != std::string::npos;
        if (!had_eol) FUZZ_CHECK(out.find_first_of("\r\n") == std::string::npos);
    }
    return 0;
}
