// codec.h - text codecs: base64, quoted-printable, uudecode, hexadecimal
// bytes and MD5 with its keyed form (HMAC-MD5).
//
// Every program of the suite meets these on outside input: SMTP AUTH
// exchanges and PLAIN credentials, the control extension's data, MIME parts
// and attachment fingerprints, CRAM-MD5 answers.  So every decoder writes
// only into the caller's buffer, whose size is the bound: at most size - 1
// bytes and a terminating NUL (nothing at all into an empty buffer), and it
// never reads past the end of its input.  Nothing here allocates or logs.
//
//   char buf[1000];
//   int n = qn::decode_base64(line, buf);   // -1: not base64
//   qn::Md5Digest d = qn::md5_keyed(challenge, key);
//   std::array<char, qn::kMd5TextSize> hex;
//   qn::md5_print(d, hex);                  // 32 upper-case digits
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qn {

constexpr std::size_t kMd5Len = 16;       // bytes of a digest
constexpr std::size_t kMd5Block = 64;     // bytes of one MD5 block (and of an HMAC key block)
constexpr std::size_t kMd5TextSize = 33;  // 32 hexadecimal digits and the terminator

using Md5Digest = std::array<unsigned char, kMd5Len>;

// --- base64 (RFC 2045 alphabet, '=' pads) -----------------------------------

// Decodes one clean line (no blanks or line breaks inside) in groups of
// four; one stray trailing character (a line end left by the caller) is
// ignored, and a short last group of two or three characters is taken as if
// it were padded.  Stops before a group whose bytes would not fit below the
// buffer's size.  The number of bytes decoded, or -1 at a character outside
// the alphabet (a '=' standing where data is due counts as one).
int decode_base64(std::string_view in, std::span<char> out);

// Buffer size that encode_base64 needs for n input bytes, terminator included.
constexpr std::size_t encode_base64_size(std::size_t n) { return (n + 2) / 3 * 4 + 1; }

// Encodes all of in (no line breaks) and terminates the text.  The length of
// the text, or -1 (and the empty text, when out has room for it) when out is
// smaller than encode_base64_size(in.size()): a cut encoding would pass for a
// whole one.
int encode_base64(std::string_view in, std::span<char> out);

// --- uuencode ---------------------------------------------------------------

// Decodes one uuencoded line: the first character gives the byte count, then
// groups of four characters each yield up to three bytes.  Characters
// missing at the end of a short line count as blanks (value 0), as mail
// transports strip trailing blanks.  Stops when the count is used up or the
// buffer is full; the number of bytes decoded.  Never fails.
int decode_uu(std::string_view in, std::span<char> out);

// --- quoted-printable -------------------------------------------------------

// Decodes "=" and two hexadecimal digits, drops the soft line breaks "=\r\n"
// and "=\n", copies a byte with the high bit set together with the byte
// after it undecoded, and ends at a '=' with fewer than two characters after
// it.  Works while the output holds fewer than size - 2 bytes; the number of
// bytes written.  Never fails.
int decode_quoted(std::string_view in, std::span<char> out);

// The value of the first two characters of text as hexadecimal digits
// (either letter case; any other character counts 0).  Empty text gives 0, a
// single character its value times 16.
int decode_hexbyte(std::string_view text);

// --- MD5 (RFC 1321) ---------------------------------------------------------

// Streaming state: chaining words, the input length so far and the block
// being filled.  Start with md5_init, feed with md5_update, end with
// md5_final (which leaves the state to be initialised again).
struct md5_state {
    std::array<std::uint32_t, 4> abcd{};
    std::uint64_t len = 0;  // bytes fed so far
    std::array<unsigned char, kMd5Block> block{};
};

void md5_init(md5_state& st);
void md5_update(md5_state& st, std::string_view data);
Md5Digest md5_final(md5_state& st);
// One compression of a 64-byte block into the chaining words.
void md5_transform(std::array<std::uint32_t, 4>& abcd,
                   std::span<const unsigned char, kMd5Block> block);

// The digest of one buffer.
Md5Digest md5_digest(std::string_view data);

// HMAC-MD5 (RFC 2104): a key longer than 64 bytes is replaced by its digest.
Md5Digest md5_keyed(std::string_view data, std::string_view key);
// The same keyed with a digest (chained attachment fingerprints).
Md5Digest md5_keyed(std::string_view data, const Md5Digest& key);

// The digest as 32 upper-case hexadecimal digits and a terminator.
void md5_print(const Md5Digest& digest, std::span<char, kMd5TextSize> text);

}  // namespace qn
