// codec_test.cpp - the codecs: base64 both ways with its bounds and bad
// input, uudecode of whole and short lines, quoted-printable with soft breaks
// and high bytes, hexadecimal bytes, MD5 against the RFC 1321 vectors and
// HMAC-MD5 against the RFC 2202 and RFC 2195 vectors.
//
// Output buffers are vectors of the exact size under test, so that the
// sanitizer build catches any store past the bound.
#include "shared/codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Decoder = int (*)(std::string_view, std::span<char>);

struct Decoded {
    int rc;
    std::string text;  // the bytes counted by rc (or up to the terminator for -1)
};

// Runs a decoder into a buffer of exactly size bytes and checks that the
// result is terminated inside it.
Decoded run(Decoder dec, std::string_view in, std::size_t size) {
    std::vector<char> buf(size, 'X');
    const int rc = dec(in, buf);
    if (size == 0) return {rc, ""};
    EXPECT_LT(rc, static_cast<int>(size)) << "input: " << in;
    const std::size_t n = rc >= 0 ? static_cast<std::size_t>(rc) : std::string(buf.data()).size();
    EXPECT_LT(n, size);
    EXPECT_EQ(buf[n], '\0') << "input: " << in;
    return {rc, std::string(buf.data(), n)};
}

std::string hex(const qn::Md5Digest& d) {
    std::array<char, qn::kMd5TextSize> t;
    qn::md5_print(d, t);
    return std::string(t.data());
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string encode(std::string_view in) {
    std::vector<char> buf(qn::encode_base64_size(in.size()));
    const int rc = qn::encode_base64(in, buf);
    EXPECT_EQ(rc, static_cast<int>(buf.size()) - 1);
    return std::string(buf.data(), rc < 0 ? 0 : rc);
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

// --- base64 ---------------------------------------------------------------------

TEST(Base64, EncodesKnownVectors) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.out) << c.in;
}

TEST(Base64, EncodeRefusesAShortBuffer) {
    // "abc" needs 5 bytes with the terminator; a cut encoding must not pass
    // for a whole one.
    std::vector<char> buf(4, 'X');
    EXPECT_EQ(qn::encode_base64("abc", buf), -1);
    EXPECT_EQ(buf[0], '\0');
    std::vector<char> none;
    EXPECT_EQ(qn::encode_base64("abc", none), -1);
    std::vector<char> exact(5);
    EXPECT_EQ(qn::encode_base64("abc", exact), 4);
}

TEST(Base64, DecodesAndRejects) {
    const struct {
        const char* in;
        std::size_t size;
        int rc;
        const char* out;
    } cases[] = {
        {"YWJj", 100, 3, "abc"},
        {"YWI=", 100, 2, "ab"},
        {"YQ==", 100, 1, "a"},
        {"Zm9vYmFy", 100, 6, "foobar"},
        {"YWJj\n", 100, 3, "abc"},  // one stray trailing character is ignored
        {"YWJjZ", 100, 3, "abc"},   // ... whatever it is
        {"YWI", 100, 2, "ab"},      // a short last group counts as padded
        {"YQ", 100, 1, "a"},
        {"Y", 100, 0, ""},
        {"", 100, 0, ""},
        {"YQ==YWJj", 100, 4, "aabc"},  // decoding goes on after a padded group
        {"YQ=x", 100, 1, "a"},         // after a pad in third place the fourth is not read
        {"YW Jj", 100, -1, ""},        // a blank inside
        {"YWJj YWJj", 100, -1, "abc"},
        {"YWJj\r\n", 100, -1, "abc"},  // two trailing characters are a group
        {"=AAA", 100, -1, ""},         // a pad carries no data
        {"A=AA", 100, -1, ""},
        {"YW\x80j", 100, -1, ""},
        // Bounds: a group is decoded only when its bytes stay below the size.
        {"YWJj", 3, 0, ""},
        {"YWJj", 4, 3, "abc"},
        {"YWJjYWJj", 6, 3, "abc"},
        {"YWJj!!!!", 4, 3, "abc"},  // stopped by the bound before the bad group
        {"YWJj", 1, 0, ""},
    };
    for (const auto& c : cases) {
        const Decoded d = run(qn::decode_base64, c.in, c.size);
        EXPECT_EQ(d.rc, c.rc) << c.in << " size " << c.size;
        EXPECT_EQ(d.text, c.out) << c.in << " size " << c.size;
    }
    std::vector<char> none;
    EXPECT_EQ(qn::decode_base64("YWJj", none), 0);
}

TEST(Base64, RoundTripsBinaryData) {
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 200; ++n) {
        const std::string data = random_bytes(rng, n);
        const std::string text = encode(data);
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
        const Decoded d = run(qn::decode_base64, text, n + 1);
        ASSERT_EQ(d.rc, static_cast<int>(n));
        EXPECT_EQ(d.text, data);
    }
}

// --- uuencode -------------------------------------------------------------------

TEST(Uudecode, DecodesLines) {
    const std::string all45(
        "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15"
        "\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20\x21\x22\x23\x24\x25\x26\x27\x28\x29\x2a\x2b"
        "\x2c",
        45);
    const struct {
        std::string in;
        std::size_t size;
        std::string out;
    } cases[] = {
        {"#0V%T", 100, "Cat"},
        {"#86)C", 100, "abc"},
        {"\"86(`", 100, "ab"},
        {"K5&AE('%U:6-K(&)R;W=N(&9O>\"!J=6UP<R!O=F5R('1H92!L87IY(&1O9P``", 100,
         "The quick brown fox jumps over the lazy dog"},
        {"M``$\"`P0%!@<(\"0H+#`T.#Q`1$A,4%187&!D:&QP='A\\@(2(C)\"4F)R@I*BLL", 100, all45},
        {"#86)C\n", 100, "abc"},  // the count ends decoding, not the line
        {"", 100, ""},
        {"`", 100, ""},  // count 0
        {" ", 100, ""},
        // Trailing blanks stripped in transit: the missing characters count 0.
        {"\"86(", 100, "ab"},
        {"#", 100, std::string(3, '\0')},
        // A count past the line gives no more than the count, all bounded.
        {"M", 100, std::string(45, '\0')},
        {"#86)C", 3, "ab"},  // the buffer bounds before the count
        {"#86)C", 1, ""},
    };
    for (const auto& c : cases) {
        const Decoded d = run(qn::decode_uu, c.in, c.size);
        EXPECT_EQ(d.rc, static_cast<int>(c.out.size())) << c.in << " size " << c.size;
        EXPECT_EQ(d.text, c.out) << c.in << " size " << c.size;
    }
    std::vector<char> none;
    EXPECT_EQ(qn::decode_uu("#86)C", none), 0);
}

TEST(Uudecode, LongestCountFromAnyCharacterStaysBounded) {
    // Every first byte maps to a count of 0..63; nothing past 63 bytes.
    for (int c = 0; c < 256; ++c) {
        const std::string line(1, static_cast<char>(c));
        const Decoded d = run(qn::decode_uu, line, 1000);
        EXPECT_EQ(d.rc, (c - 32) & 63) << c;
    }
}

// --- quoted-printable -----------------------------------------------------------

TEST(QuotedPrintable, Decodes) {
    const struct {
        std::string in;
        std::size_t size;
        std::string out;
    } cases[] = {
        {"a=3Db", 100, "a=b"},
        {"a=3db", 100, "a=b"},  // either letter case
        {"plain text", 100, "plain text"},
        {"abc=\r\n", 100, "abc"},
        {"ab=\r\ncd", 100, "abcd"},
        {"ab=\n", 100, "ab"},
        {"ab=\ncd", 100, "abcd"},  // a bare-LF soft break in the middle too
        {"caf=E9", 100, "caf\xe9"},
        {"a=4", 100, "a"},  // '=' with fewer than two characters ends it
        {"a=", 100, "a"},
        {"a=4x", 100, std::string("a@", 2)},  // a non-digit counts 0
        {"=ZZ", 100, std::string(1, '\0')},
        {"=00x", 100, std::string("\0x", 2)},
        {"\xe9=41", 100, "\xe9=41"},  // a high byte takes the next byte undecoded
        {"a\xe9", 100, "a\xe9"},      // ... or ends the text alone
        {"a\r\nb", 100, "a\r\nb"},
        // The output holds fewer than size - 2 bytes before each step.
        {"abcdefg", 5, "abc"},
        {"ab\xe9xyz", 5, "ab\xe9x"},  // a pair may fill it to size - 1
        {"=41=42=43", 4, "AB"},
        {"abc", 2, ""},
        {"abc", 1, ""},
    };
    for (const auto& c : cases) {
        const Decoded d = run(qn::decode_quoted, c.in, c.size);
        EXPECT_EQ(d.rc, static_cast<int>(c.out.size())) << c.in << " size " << c.size;
        EXPECT_EQ(d.text, c.out) << c.in << " size " << c.size;
    }
    std::vector<char> none;
    EXPECT_EQ(qn::decode_quoted("abc", none), 0);
}

TEST(Hexbyte, ValuesOfTwoDigits) {
    const struct {
        const char* in;
        int value;
    } cases[] = {
        {"", 0},   {"A", 160}, {"f", 240}, {"4a", 74}, {"4A", 74},  {"ff", 255},
        {"00", 0}, {"zz", 0},  {"1g", 16}, {"g1", 1},  {"3D=", 61}, {"9", 144},
    };
    for (const auto& c : cases) EXPECT_EQ(qn::decode_hexbyte(c.in), c.value) << c.in;
}

// --- MD5 ------------------------------------------------------------------------

TEST(Md5, Rfc1321Vectors) {
    const struct {
        const char* in;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(qn::md5_digest(c.in)), upper(c.digest)) << c.in;
    EXPECT_EQ(hex(qn::md5_digest("")), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(Md5, StreamingMatchesOneBufferAtEverySplit) {
    std::mt19937 rng(11);
    // Lengths around the block and padding edges (55, 56, 63, 64, ...).
    for (std::size_t n : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
        const std::string data = random_bytes(rng, n);
        const qn::Md5Digest whole = qn::md5_digest(data);
        for (std::size_t cut = 0; cut <= n; ++cut) {
            qn::md5_state st;
            qn::md5_init(st);
            qn::md5_update(st, std::string_view(data).substr(0, cut));
            qn::md5_update(st, std::string_view(data).substr(cut));
            ASSERT_EQ(qn::md5_final(st), whole) << "length " << n << " cut " << cut;
        }
    }
}

// --- HMAC-MD5 -------------------------------------------------------------------

TEST(Md5Keyed, Rfc2202Vectors) {
    std::string key4;
    for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
    const struct {
        std::string key;
        std::string data;
        const char* digest;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        // Keys longer than a block are replaced by their digest.
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        // CRAM-MD5 example exchange of RFC 2195.
        {"tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>",
         "b913a602c7eda7a495b4e6e7334d3890"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(qn::md5_keyed(c.data, c.key)), upper(c.digest)) << c.data;
}

TEST(Md5Keyed, LongKeyIsItsDigestNotItsFirstBlock) {
    const std::string key(100, '\xaa');
    const qn::Md5Digest long_key = qn::md5_keyed("data", key);
    EXPECT_EQ(hex(long_key), "0E418DD426B7EF90E05C216B2942A5CC");
    EXPECT_NE(long_key, qn::md5_keyed("data", key.substr(0, 64)));
    EXPECT_EQ(long_key, qn::md5_keyed("data", qn::md5_digest(key)));
    // A 64-byte key is used as it stands.
    const std::string block(64, 'k');
    EXPECT_NE(qn::md5_keyed("data", block), qn::md5_keyed("data", qn::md5_digest(block)));
}

TEST(Md5Keyed, DigestKeyChainsFingerprints) {
    // An attachment's fingerprint starts from 16 zero bytes and is keyed
    // with the previous one for every chunk.
    qn::Md5Digest fp{};
    fp = qn::md5_keyed("first chunk", fp);
    EXPECT_EQ(fp, qn::md5_keyed("first chunk", std::string(16, '\0')));
    const qn::Md5Digest next = qn::md5_keyed("second chunk", fp);
    EXPECT_EQ(next, qn::md5_keyed("second chunk",
                                  std::string_view(reinterpret_cast<const char*>(fp.data()), 16)));
}

}  // namespace
