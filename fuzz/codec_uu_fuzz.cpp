// codec_uu_fuzz.cpp - libFuzzer target of the uuencode line decoder.
//
// The first input byte picks the size of the output buffer (0 to 255), the
// rest is the line.  The buffer is allocated at exactly that size, so the
// sanitizers see any store past it; the count can never exceed what the
// line's first character allows (63).
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "shared/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t outsize = data[0];
    const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

    std::vector<char> out(outsize);
    const int rc = qn::decode_uu(in, out);
    if (rc < 0 || rc > 63) std::abort();
    if (outsize == 0) {
        if (rc != 0) std::abort();
    } else if (static_cast<std::size_t>(rc) >= outsize || out[rc] != '\0') {
        std::abort();
    }
    return 0;
}
