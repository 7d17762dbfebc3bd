// mimecodec.cpp - lenient MIME decoders and the header parameter parser.
//
// See mimecodec.h.  None of these fails: what cannot be decoded is skipped
// (base64) or kept as it came (quoted-printable, encoded words, percent
// escapes), as mail readers do, so a sender cannot make the checks see less
// than the reader shows.
#include "quarnmta/filter/mimecodec.h"

#include <algorithm>
#include <array>

namespace mta {

namespace {

// Maps each byte value to its sextet, or -1 when it is outside the alphabet; '=' is -1 too.
// Entries are signed so that one test for a negative value finds the outsiders, and with 256 of
// them every unsigned char is a valid index.
constexpr std::array<signed char, 256> kB64 = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(a[i])] = static_cast<signed char>(i);
    return t;
}();

// Takes either letter case and returns 0 to 15, or -1 for anything else, so callers must test the
// sign before they combine two digits.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes of a quantum of n (2 to 4) sextets.
void emit(const std::string& q, size_t n, std::string& out) {
    // q holds sextet values from 0 to 63, not alphabet characters. Missing ones count as zero, so
    // a short quantum still fills the 24-bit word from the top.
    const auto v = [&](size_t i) { return i < n ? static_cast<unsigned>(q[i]) : 0u; };
    const unsigned w = (v(0) << 18) | (v(1) << 12) | (v(2) << 6) | v(3);
    // n sextets give n - 1 bytes. For "QUI=" the sextets are 16, 20 and 8, which make 0x41 and
    // 0x42, so "AB" comes out and the two bits left over are dropped.
    out += static_cast<char>((w >> 16) & 0xFF);
    if (n >= 3) out += static_cast<char>((w >> 8) & 0xFF);
    if (n >= 4) out += static_cast<char>(w & 0xFF);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Folds ASCII letters only, whatever the locale, so bytes of multibyte text pass unchanged.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string pct_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // Both digits must be present: "%41" gives "A", while "%4" or "%zz" stays as written, with
        // the scan going on right after the '%'.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int h = hexval(s[i + 1]);
            const int l = hexval(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// An RFC 2231 extended value: charset'language'percent-encoded text; the
// two quotes are optional in the continuation sections.
std::string ext_value(std::string_view v, bool first) {
    // Only the first section can carry the charset and language prefix, so "UTF-8''a%20b" gives "a
    // b". With fewer than two quotes the whole value is taken as text. The charset is dropped and
    // the bytes are not converted.
    if (first) {
        const size_t q1 = v.find('\'');
        const size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
        if (q2 != std::string_view::npos) v = v.substr(q2 + 1);
    }
    return pct_decode(v);
}

// Keeps the order of first appearance; empty values and exact repeats are dropped.
void add_distinct(std::vector<std::string>& out, std::string v) {
    if (v.empty()) return;
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
}

}  // namespace

// Appends to out and may be called again with the next piece of the same stream: carry holds the 0
// to 3 sextets of an unfinished quantum between calls. It must start empty, and b64_stream_end
// must follow the last piece.
void b64_stream(std::string_view in, std::string& carry, std::string& out) {
    const size_t base = out.size();
    // Room for the most this call can write, as the writes through w are not bounds-checked. The
    // extra 3 bytes cover a quantum begun in carry: with 3 sextets waiting, one more character
    // yields 3 bytes although in.size() / 4 is 0.
    out.resize(base + in.size() / 4 * 3 + 3);
    char* w = out.data() + base;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    for (;;) {
        // Whole groups of four alphabet characters, as a well-formed line
        // is made of, go at once; anything else takes the careful way.
        while (carry.empty() && i + 4 <= n) {
            const int a = kB64[p[i]], b = kB64[p[i + 1]], c = kB64[p[i + 2]], d = kB64[p[i + 3]];
            // The OR is negative if any one of the four is -1. Nothing has been consumed yet, so
            // the slow path sees the same characters again.
            if ((a | b | c | d) < 0) break;
            const unsigned v = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                               (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
            *w++ = static_cast<char>(v >> 16);
            *w++ = static_cast<char>((v >> 8) & 0xFF);
            *w++ = static_cast<char>(v & 0xFF);
            i += 4;
        }
        if (i >= n) break;
        // One character is taken per turn, then the fast loop is tried again; it resumes once
        // carry is empty, so a line break costs only a few slow steps.
        const char ch = static_cast<char>(p[i++]);
        if (ch == '=') {
            // Padding ends the quantum; a lone sextet carries no byte.
            if (carry.size() >= 2) {
                std::string bytes;
                emit(carry, carry.size(), bytes);
                for (const char x : bytes) *w++ = x;
            }
            // Decoding goes on after padding with a fresh quantum, so joined base64 pieces all
            // come out.
            carry.clear();
            continue;
        }
        const signed char v = kB64[static_cast<unsigned char>(ch)];
        // Line breaks and stray characters are skipped without disturbing the quantum in progress.
        if (v < 0) continue;
        carry += static_cast<char>(v);
        if (carry.size() == 4) {
            std::string bytes;
            emit(carry, 4, bytes);
            for (const char x : bytes) *w++ = x;
            carry.clear();
        }
    }
    // Cuts the reserved space back to what was really written.
    out.resize(static_cast<size_t>(w - out.data()));
}

// Flushes a last quantum that came without padding: 2 sextets give one byte, 3 give two. Clearing
// carry makes it ready for another stream.
void b64_stream_end(std::string& carry, std::string& out) {
    if (carry.size() >= 2) emit(carry, carry.size(), out);
    carry.clear();
}

// Takes one line without its '\n' and appends the decoded text, adding the '\n' itself unless the
// line ends in a soft break. Thus "a=3D=" appends "a=" and the next line continues it.
void qp_line(std::string_view line, std::string& out) {
    // Blanks at the end of an encoded line are transport padding.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
    bool soft = false;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] != '=') {
            out += line[i];
            continue;
        }
        // The trimming above has made a '=' followed only by blanks the last character, so it
        // counts as a soft break too.
        if (i + 1 == line.size()) {
            soft = true;
            break;
        }
        const int h = hexval(line[i + 1]);
        const int l = i + 2 < line.size() ? hexval(line[i + 2]) : -1;
        if (h >= 0 && l >= 0) {
            out += static_cast<char>(h * 16 + l);
            i += 2;
            continue;
        }
        // Not a valid escape: only the '=' is copied here, and the characters after it go through
        // the loop as usual.
        out += '=';
    }
    if (!soft) out += '\n';
}

// Splits a header value such as `attachment; filename="a;b.txt"; x` into the lower-case head
// "attachment" and the parameter filename with value a;b.txt. Both outputs are cleared first;
// names are lowered, values keep their case.
void mime_params(std::string_view v, std::string& head, std::vector<MimeParam>& params) {
    head.clear();
    params.clear();
    size_t i = 0;
    const size_t n = v.size();
    while (i < n && is_ws(v[i])) i++;
    const size_t hs = i;
    while (i < n && v[i] != ';') i++;
    std::string_view h = v.substr(hs, i - hs);
    while (!h.empty() && is_ws(h.back())) h.remove_suffix(1);
    head = lowered(h.substr(0, kParamTextMax));
    // On each entry v[i] is the ';' before the next parameter; every path through the body stops
    // at a ';' or at the end to keep this true.
    while (i < n && params.size() < kParamsMax) {
        i++;  // the ';'
        while (i < n && is_ws(v[i])) i++;
        const size_t ns = i;
        while (i < n && v[i] != '=' && v[i] != ';') i++;
        std::string_view name = v.substr(ns, i - ns);
        while (!name.empty() && is_ws(name.back())) name.remove_suffix(1);
        if (i >= n || v[i] == ';') continue;  // a parameter without a value
        i++;                                  // the '='
        while (i < n && is_ws(v[i])) i++;
        std::string value;
        if (i < n && v[i] == '"') {
            i++;
            // A backslash keeps the quote after it inside the string and
            // stays in the value: readers differ on whether it escapes or
            // is a path separator, and the names are checked both ways.
            while (i < n && v[i] != '"') {
                if (v[i] == '\\' && i + 1 < n) {
                    if (value.size() + 1 < kParamTextMax) value += v[i];
                    i++;
                }
                // Past the limit characters are dropped but still scanned, so the closing quote is
                // found and the next parameter starts in the right place.
                if (value.size() < kParamTextMax) value += v[i];
                i++;
            }
            if (i < n) i++;  // the closing quote
            while (i < n && v[i] != ';') i++;
        } else {
            const size_t vs = i;
            while (i < n && v[i] != ';') i++;
            std::string_view t = v.substr(vs, i - vs);
            while (!t.empty() && is_ws(t.back())) t.remove_suffix(1);
            value.assign(t.substr(0, kParamTextMax));
        }
        // Parameters with an empty name are dropped and do not count towards the limit.
        if (!name.empty())
            params.push_back(MimeParam{lowered(name.substr(0, kParamTextMax)), std::move(value)});
    }
}

// Collects every reading of one parameter: plain values first, then extended ones, then the joined
// sections. out is appended to, not cleared. The match is exact against names that mime_params
// lowered, so base must be lower case.
void mime_param_values(const std::vector<MimeParam>& params, std::string_view base,
                       std::vector<std::string>& out) {
    const std::string b(base);
    std::vector<std::string> plain, ext;
    std::array<std::string, kParamSectionsMax> sec;
    std::array<bool, kParamSectionsMax> have{};
    bool any = false;
    for (const MimeParam& p : params) {
        if (p.name == b) {
            plain.push_back(p.value);
            continue;
        }
        if (p.name.size() <= b.size() || p.name.compare(0, b.size(), b) != 0 ||
            p.name[b.size()] != '*')
            continue;
        std::string_view rest = std::string_view(p.name).substr(b.size() + 1);
        if (rest.empty()) {
            ext.push_back(ext_value(p.value, true));
            continue;
        }
        bool encoded = false;
        if (rest.back() == '*') {
            encoded = true;
            rest.remove_suffix(1);
        }
        // At most three digits, so the conversion below cannot throw or overflow.
        if (rest.empty() || rest.size() > 3 ||
            rest.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        const int k = std::stoi(std::string(rest));
        // The first section with a given number wins; later duplicates are ignored.
        if (k >= kParamSectionsMax || have[static_cast<size_t>(k)]) continue;
        have[static_cast<size_t>(k)] = true;
        sec[static_cast<size_t>(k)] = encoded ? ext_value(p.value, k == 0) : p.value;
        any = true;
    }
    for (std::string& v : plain) add_distinct(out, std::move(v));
    for (std::string& v : ext) add_distinct(out, std::move(v));
    if (any) {
        std::string joined;
        // Sections join in numeric order whatever order they arrived in, and gaps are passed over:
        // "filename*2" and "filename*0*" give section 0, then 2.
        for (int k = 0; k < kParamSectionsMax; k++) {
            if (!have[static_cast<size_t>(k)]) continue;
            if (joined.size() + sec[static_cast<size_t>(k)].size() > kParamTextMax) break;
            joined += sec[static_cast<size_t>(k)];
        }
        add_distinct(out, std::move(joined));
    }
}

// The other reading of a quoted value, for which mime_params leaves backslashes in: each one is
// removed and the character after it kept, so two in a row give one. A backslash at the very end
// stays.
std::string unescaped(std::string_view v) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '\\' && i + 1 < v.size()) i++;
        out += v[i];
    }
    return out;
}

std::string rfc2047_decode(std::string_view t) {
    std::string out;
    size_t i = 0;
    bool after_word = false;  // blanks between two encoded words vanish
    size_t blanks_from = std::string::npos;
    while (i < t.size()) {
        if (t.compare(i, 2, "=?") == 0) {
            const size_t q1 = t.find('?', i + 2);
            const size_t q2 = q1 == std::string_view::npos ? q1 : t.find('?', q1 + 1);
            // The search starts after the second '?', because encoded text may itself begin with
            // '=', as in "=?x?Q?=41?=", and would otherwise be mistaken for the end mark.
            const size_t end = q2 == std::string_view::npos ? q2 : t.find("?=", q2 + 1);
            if (end != std::string_view::npos && q2 == q1 + 2) {
                const char enc = t[q1 + 1];
                const std::string_view text = t.substr(q2 + 1, end - q2 - 1);
                std::string dec;
                bool ok = true;
                if (enc == 'B' || enc == 'b') {
                    // The carry is local, so an incomplete quantum never runs over into the next
                    // word.
                    std::string carry;
                    b64_stream(text, carry, dec);
                    b64_stream_end(carry, dec);
                } else if (enc == 'Q' || enc == 'q') {
                    for (size_t k = 0; k < text.size(); k++) {
                        if (text[k] == '_') {
                            dec += ' ';
                        } else if (text[k] == '=' && k + 2 < text.size() &&
                                   hexval(text[k + 1]) >= 0 && hexval(text[k + 2]) >= 0) {
                            dec +=
                                static_cast<char>(hexval(text[k + 1]) * 16 + hexval(text[k + 2]));
                            k += 2;
                        } else {
                            dec += text[k];
                        }
                    }
                } else {
                    ok = false;
                }
                if (ok) {
                    // Blanks are copied when met and cut off only once a second word is decoded:
                    // "=?x?Q?a?= =?x?Q?b?=" gives "ab", but blanks before ordinary text stay.
                    if (after_word && blanks_from != std::string::npos) out.resize(blanks_from);
                    out += dec;
                    i = end + 2;
                    after_word = true;
                    blanks_from = std::string::npos;
                    continue;
                }
            }
        }
        if (t[i] == ' ' || t[i] == '\t') {
            if (after_word && blanks_from == std::string::npos) blanks_from = out.size();
        } else {
            // Ordinary text ends the run, as does a "=?" that does not decode; the latter is
            // copied one character at a time and scanning resumes just after it.
            after_word = false;
            blanks_from = std::string::npos;
        }
        out += t[i++];
    }
    return out;
}

}  // namespace mta
