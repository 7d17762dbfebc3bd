// hashdir_fuzz.cpp - libFuzzer target of the hashed user directories.
//
// Input: the hash level (first byte, 0 to 3 mostly, sometimes out of range),
// the invalid set up to the first NUL of the rest, then the user name (which
// may hold NULs itself).  Whatever the name, the path must stay below the
// base: no component after it empty (but level 0's), '.'-led or holding a
// control byte, and no more components than the level makes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/hashdir.h"

namespace {

void check_component(std::string_view comp) {
    if (comp.empty() || comp[0] == '.') std::abort();
    for (char c : comp) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '/') std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int level = static_cast<int>(data[0] % 6);
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t nul = rest.find('\0');
    const std::string_view invalid = nul == std::string_view::npos ? "" : rest.substr(0, nul);
    const std::string_view user = nul == std::string_view::npos ? rest : rest.substr(nul + 1);

    const std::string enc = qn::encode_invalid(user, invalid);
    if (!enc.empty()) check_component(enc);
    if (enc.size() > qn::kHashMax) std::abort();

    std::string dir = "/base";
    std::string part;
    if (qn::hash_new(dir, user, invalid, level, 1, &part) == 0) {
        if (!dir.empty() || !part.empty()) std::abort();
    } else {
        if (part != enc || dir.size() > qn::kHashMax || dir.rfind("/base/", 0) != 0) std::abort();
        std::string_view path = std::string_view(dir).substr(6);
        if (level == 0) {
            if (path.empty() || path[0] != '/') std::abort();
            path.remove_prefix(1);
        }
        const std::size_t want = level == 0 ? 1 : level == 1 ? 2 : 3;
        std::size_t n = 0;
        for (std::size_t at; (at = path.find('/')) != std::string_view::npos; ++n) {
            check_component(path.substr(0, at));
            path.remove_prefix(at + 1);
        }
        check_component(path);
        if (n + 1 != want || path != enc) std::abort();
    }

    // encode_last: the piece after the last '/' comes out as a safe name.
    std::string p = "/base/" + std::string(user);
    if (qn::encode_last(p, invalid) == 1) {
        if (p.size() > qn::kHashMax) std::abort();
        const std::string_view last = std::string_view(p).substr(p.rfind('/') + 1);
        if (!last.empty()) check_component(last);
    } else if (!p.empty()) {
        std::abort();
    }
    return 0;
}
