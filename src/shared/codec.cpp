// codec.cpp - base64, quoted-printable, uudecode, hexadecimal bytes, MD5 and
// HMAC-MD5.
//
// The decoders are written against hostile input: the output index is
// checked against the buffer before every store and the input index against
// the text before every load, so that no length or count found in the input
// can move either one out of range.  MD5 is RFC 1321 as written; the keyed
// form is RFC 2104 and streams key block and data through one state, so it
// needs no copy of the data.
#include "shared/codec.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qn {

namespace {

constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of each byte, -1 outside the alphabet.  The pad '=' is not in
// it: where it stands in a data position the text is not base64.
constexpr std::array<signed char, 256> make_b64_values() {
    std::array<signed char, 256> v{};
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i)
        v[static_cast<unsigned char>(kB64Alphabet[i])] = static_cast<signed char>(i);
    return v;
}
constexpr std::array<signed char, 256> kB64Values = make_b64_values();

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

unsigned char uc(char c) { return static_cast<unsigned char>(c); }

}  // namespace

// --- base64 -------------------------------------------------------------------

int decode_base64(std::string_view in, std::span<char> out) {
    if (out.empty()) return 0;
    std::size_t n = 0;
    std::size_t i = 0;
    // Whole groups of four data characters, the bulk of every line, need
    // none of the checks for padding and the line's end below.
    while (i + 4 <= in.size() && n + 3 < out.size()) {
        const int v0 = kB64Values[uc(in[i])], v1 = kB64Values[uc(in[i + 1])];
        const int v2 = kB64Values[uc(in[i + 2])], v3 = kB64Values[uc(in[i + 3])];
        if ((v0 | v1 | v2 | v3) < 0) break;
        const unsigned w = (static_cast<unsigned>(v0) << 18) | (static_cast<unsigned>(v1) << 12) |
                           (static_cast<unsigned>(v2) << 6) | static_cast<unsigned>(v3);
        out[n] = static_cast<char>(w >> 16);
        out[n + 1] = static_cast<char>(w >> 8);
        out[n + 2] = static_cast<char>(w);
        n += 3;
        i += 4;
    }
    // A group starts only before the last character: one trailing stray
    // character is left alone.
    for (; i + 1 < in.size(); i += 4) {
        char c[4];
        for (std::size_t k = 0; k < 4; ++k) c[k] = i + k < in.size() ? in[i + k] : '=';
        const std::size_t bytes = c[2] == '=' ? 1 : c[3] == '=' ? 2 : 3;
        if (n + bytes >= out.size()) break;
        unsigned v[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k <= bytes; ++k) {
            const int x = kB64Values[uc(c[k])];
            if (x < 0) {
                out[n] = '\0';
                return -1;
            }
            v[k] = static_cast<unsigned>(x);
        }
        const unsigned b[3] = {(v[0] << 2) | (v[1] >> 4), ((v[1] & 0x0f) << 4) | (v[2] >> 2),
                               ((v[2] & 0x03) << 6) | v[3]};
        for (std::size_t k = 0; k < bytes; ++k) out[n++] = static_cast<char>(b[k]);
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

int encode_base64(std::string_view in, std::span<char> out) {
    if (out.size() < encode_base64_size(in.size())) {
        if (!out.empty()) out[0] = '\0';
        return -1;
    }
    std::size_t n = 0;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const unsigned w = (uc(in[i]) << 16) | (uc(in[i + 1]) << 8) | uc(in[i + 2]);
        out[n++] = kB64Alphabet[(w >> 18) & 63];
        out[n++] = kB64Alphabet[(w >> 12) & 63];
        out[n++] = kB64Alphabet[(w >> 6) & 63];
        out[n++] = kB64Alphabet[w & 63];
    }
    const std::size_t rest = in.size() - i;
    if (rest > 0) {
        const unsigned w = (uc(in[i]) << 16) | (rest > 1 ? uc(in[i + 1]) << 8 : 0);
        out[n++] = kB64Alphabet[(w >> 18) & 63];
        out[n++] = kB64Alphabet[(w >> 12) & 63];
        out[n++] = rest > 1 ? kB64Alphabet[(w >> 6) & 63] : '=';
        out[n++] = '=';
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

// --- uuencode -------------------------------------------------------------------

int decode_uu(std::string_view in, std::span<char> out) {
    if (out.empty()) return 0;
    std::size_t n = 0;
    if (!in.empty()) {
        const std::size_t count = (uc(in[0]) - 32u) & 63u;
        auto val = [&](std::size_t k) -> unsigned {
            return k < in.size() ? (uc(in[k]) - 32u) & 63u : 0u;
        };
        // Every pass stores at least one byte, so the count (at most 63)
        // bounds the loop and the input position.
        for (std::size_t pos = 1; n < count && n + 1 < out.size(); pos += 4) {
            const unsigned v0 = val(pos), v1 = val(pos + 1), v2 = val(pos + 2), v3 = val(pos + 3);
            const unsigned b[3] = {(v0 << 2) | (v1 >> 4), ((v1 & 0x0f) << 4) | (v2 >> 2),
                                   ((v2 & 0x03) << 6) | v3};
            for (std::size_t k = 0; k < 3 && n < count && n + 1 < out.size(); ++k)
                out[n++] = static_cast<char>(b[k]);
        }
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

// --- quoted-printable -----------------------------------------------------------

int decode_quoted(std::string_view in, std::span<char> out) {
    if (out.empty()) return 0;
    const std::size_t size = out.size();
    std::size_t n = 0;
    std::size_t i = 0;
    // A step stores at most two bytes, so while n < size - 2 both fit with
    // the terminator.
    while (i < in.size() && n + 2 < size) {
        const char c = in[i];
        if (uc(c) & 0x80) {
            out[n++] = c;
            if (i + 1 < in.size()) out[n++] = in[i + 1];
            i += 2;
            continue;
        }
        if (c == '=') {
            const std::string_view rest = in.substr(i + 1);
            if (rest.starts_with("\r\n")) {
                i += 3;
                continue;
            }
            // A soft break with a bare LF is dropped wherever it stands;
            // read as a hexadecimal pair it would eat the next line's first
            // character.
            if (rest.starts_with('\n')) {
                i += 2;
                continue;
            }
            if (rest.size() < 2) break;
            out[n++] = static_cast<char>(decode_hexbyte(rest.substr(0, 2)));
            i += 3;
            continue;
        }
        out[n++] = c;
        ++i;
    }
    out[n] = '\0';
    return static_cast<int>(n);
}

int decode_hexbyte(std::string_view text) {
    if (text.empty()) return 0;
    if (text.size() == 1) return hex_value(text[0]) * 16;
    return hex_value(text[0]) * 16 + hex_value(text[1]);
}

// --- MD5 ------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kMd5Init[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// T[i] = floor(2^32 * |sin(i + 1)|)
constexpr std::uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kMd5Shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

constexpr std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

}  // namespace

// The four rounds written out step by step: every message index and shift
// is a constant, so the compiler keeps the state in registers (attachment
// fingerprints chain an HMAC over every decoded line).
template <int Round>
constexpr std::uint32_t md5_f(std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    if constexpr (Round == 0) return (b & c) | (~b & d);
    if constexpr (Round == 1) return (b & d) | (c & ~d);
    if constexpr (Round == 2) return b ^ c ^ d;
    return c ^ (b | ~d);
}

template <int I>
constexpr int md5_k() {
    if constexpr (I < 16) return I;
    if constexpr (I < 32) return (5 * I + 1) % 16;
    if constexpr (I < 48) return (3 * I + 5) % 16;
    return (7 * I) % 16;
}

template <int I>
inline void md5_step(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                     const std::uint32_t* x) {
    const std::uint32_t f = md5_f<I / 16>(b, c, d);
    const std::uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kMd5T[I] + x[md5_k<I>()], kMd5Shift[I / 16][I % 4]);
    a = t;
}

template <int... I>
inline void md5_steps(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                      const std::uint32_t* x, std::integer_sequence<int, I...>) {
    (md5_step<I>(a, b, c, d, x), ...);
}

void md5_transform(std::array<std::uint32_t, 4>& abcd,
                   std::span<const unsigned char, kMd5Block> block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = static_cast<std::uint32_t>(block[4 * i]) |
               (static_cast<std::uint32_t>(block[4 * i + 1]) << 8) |
               (static_cast<std::uint32_t>(block[4 * i + 2]) << 16) |
               (static_cast<std::uint32_t>(block[4 * i + 3]) << 24);
    std::uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
    md5_steps(a, b, c, d, x, std::make_integer_sequence<int, 64>{});
    abcd[0] += a;
    abcd[1] += b;
    abcd[2] += c;
    abcd[3] += d;
}

void md5_init(md5_state& st) {
    std::copy(std::begin(kMd5Init), std::end(kMd5Init), st.abcd.begin());
    st.len = 0;
    st.block.fill(0);
}

void md5_update(md5_state& st, std::string_view data) {
    std::size_t have = static_cast<std::size_t>(st.len % kMd5Block);
    st.len += data.size();
    while (!data.empty()) {
        const std::size_t take = std::min(kMd5Block - have, data.size());
        std::memcpy(st.block.data() + have, data.data(), take);
        have += take;
        data.remove_prefix(take);
        if (have == kMd5Block) {
            md5_transform(st.abcd, st.block);
            have = 0;
        }
    }
}

Md5Digest md5_final(md5_state& st) {
    const std::uint64_t bits = st.len * 8;
    std::size_t have = static_cast<std::size_t>(st.len % kMd5Block);
    st.block[have++] = 0x80;
    if (have > kMd5Block - 8) {
        std::fill(st.block.begin() + have, st.block.end(), 0);
        md5_transform(st.abcd, st.block);
        have = 0;
    }
    std::fill(st.block.begin() + have, st.block.end() - 8, 0);
    for (int i = 0; i < 8; ++i)
        st.block[kMd5Block - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    md5_transform(st.abcd, st.block);
    Md5Digest d;
    for (int i = 0; i < 16; ++i) d[i] = static_cast<unsigned char>(st.abcd[i / 4] >> (8 * (i % 4)));
    md5_init(st);
    return d;
}

Md5Digest md5_digest(std::string_view data) {
    md5_state st;
    md5_init(st);
    md5_update(st, data);
    return md5_final(st);
}

Md5Digest md5_keyed(std::string_view data, std::string_view key) {
    std::array<unsigned char, kMd5Block> k{};
    if (key.size() > kMd5Block) {
        const Md5Digest kd = md5_digest(key);
        std::copy(kd.begin(), kd.end(), k.begin());
    } else {
        std::memcpy(k.data(), key.data(), key.size());
    }
    std::array<char, kMd5Block> pad;
    md5_state st;

    for (std::size_t i = 0; i < kMd5Block; ++i) pad[i] = static_cast<char>(k[i] ^ 0x36);
    md5_init(st);
    md5_update(st, std::string_view(pad.data(), pad.size()));
    md5_update(st, data);
    const Md5Digest inner = md5_final(st);

    for (std::size_t i = 0; i < kMd5Block; ++i) pad[i] = static_cast<char>(k[i] ^ 0x5c);
    md5_init(st);
    md5_update(st, std::string_view(pad.data(), pad.size()));
    md5_update(st, std::string_view(reinterpret_cast<const char*>(inner.data()), inner.size()));
    return md5_final(st);
}

Md5Digest md5_keyed(std::string_view data, const Md5Digest& key) {
    return md5_keyed(data, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

void md5_print(const Md5Digest& digest, std::span<char, kMd5TextSize> text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < kMd5Len; ++i) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    text[2 * kMd5Len] = '\0';
}

}  // namespace qn
