// codec_base64_fuzz.cpp - libFuzzer target of the base64 codec.
//
// The first input byte picks the size of the output buffer (0 to 255), the
// rest is the text to decode, so that the bound is exercised at every size.
// The buffer is allocated at exactly that size, so the sanitizers see any
// store past it.  The rest is also encoded and decoded again, which must
// give it back unchanged.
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
    const int rc = qn::decode_base64(in, out);
    if (rc < -1) std::abort();
    if (outsize == 0) {
        if (rc != 0) std::abort();
    } else if (rc >= 0) {
        if (static_cast<std::size_t>(rc) >= outsize || out[rc] != '\0') std::abort();
        if (static_cast<std::size_t>(rc) > (in.size() + 3) / 4 * 3) std::abort();
    }

    std::vector<char> text(qn::encode_base64_size(in.size()));
    const int len = qn::encode_base64(in, text);
    if (len < 0 || static_cast<std::size_t>(len) + 1 != text.size()) std::abort();
    std::vector<char> back(in.size() + 1);
    const int n = qn::decode_base64(std::string_view(text.data(), len), back);
    if (n != static_cast<int>(in.size()) || std::string_view(back.data(), n) != in) std::abort();
    return 0;
}
