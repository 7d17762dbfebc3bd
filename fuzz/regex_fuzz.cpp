// regex_fuzz.cpp - the regular-expression unit and its self-test file.
//
// Patterns come from administrators, texts from outside; the fuzzer plays
// both.  The first byte chooses: bit 0 ignore case, bit 1 read the rest as
// a self-test file.  Otherwise the rest is a pattern, a line feed and the
// text.  Whatever they hold, compiling ends with a result and a reason for
// a refusal, matching ends within its limits with 0 or 1, and the self-test
// ends with 0 or 1.
#include <stdio.h>

#include <string>
#include <string_view>

#include "common/regex.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int mode = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (mode & 2) {
        rest += '\0';
        FILE* in = fmemopen(rest.data(), rest.size() > 1 ? rest.size() - 1 : 1, "r");
        if (!in) fuzzutil::fail("fmemopen");
        FILE* out = fopen("/dev/null", "w");
        const int r = qn::regex_selftest_stream(in, out);
        fclose(in);
        if (out) fclose(out);
        FUZZ_CHECK(r == 0 || r == 1);
        return 0;
    }
    const size_t lf = rest.find('\n');
    const std::string pattern = rest.substr(0, lf);
    const std::string_view text =
        lf == std::string::npos ? std::string_view() : std::string_view(rest).substr(lf + 1);
    qn::REGEX_T re;
    const int c = qn::regcomp(&re, pattern.c_str(), (mode & 1) ? qn::kRegexIcase : 0);
    FUZZ_CHECK(c == 0 || c == 1);
    if (c == 1) {
        char buf[64];
        FUZZ_CHECK(qn::regerror(&re, buf, sizeof buf) > 0);
        FUZZ_CHECK(qn::regexec(&re, text) == 1);
        return 0;
    }
    const int m = qn::regexec(&re, text);
    FUZZ_CHECK(m == 0 || m == 1);
    if (re.limited) FUZZ_CHECK(m == 1);
    return 0;
}
