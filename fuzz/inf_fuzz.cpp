// inf_fuzz.cpp - the user's account file "_inf".
//
// The file beside a mailbox belongs to its user.  Whatever it holds, the
// reader ends, and the figures it gives are either absent (-1) or the
// numbers of "used" and "quota" lines.
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "quarnmta/delivery/drop.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    mta::InfFigures f = mta::inf_parse(text);
    FUZZ_CHECK(f.used >= -1 && f.quota >= -1);
    // A figure comes from a line that begins with its key and a blank.
    auto appears = [&](const char* key, long long v) {
        if (v < 0) return true;
        const std::string head = std::string(key) + " ";
        return text.rfind(head, 0) == 0 || text.find("\n" + head) != std::string_view::npos;
    };
    FUZZ_CHECK(appears("used", f.used));
    FUZZ_CHECK(appears("quota", f.quota));
    return 0;
}
