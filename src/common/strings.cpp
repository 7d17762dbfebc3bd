// strings.cpp - the SMTP server's small text helpers.
//
// In-place text operations used on every command line, address, alias and
// forward line: case changes, the command splitter, the address splitter,
// the bracket, blank and path strippers, the string hash of the bad-IP list,
// and the formatted reply writer tcp_printf.  The only state is the static
// result buffers of str_remove and split_domain, which live for the process
// and are rewritten by the next call.
#include "common/strings.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/chanops.h"
#include "common/log.h"
#include "shared/text.h"

namespace qn {

namespace {

constexpr int kLogModule = LM_LIB;

struct StringsState {
    // The extra byte holds the terminator when a result has the full kStrRemoveMax characters.
    std::array<char, kStrRemoveMax + 1> removed{};
};

StringsState& state() {
    static StringsState s;
    return s;
}

}  // namespace

char* strupr(char* text) {
    if (!text) return text;
    for (char* p = text; *p; ++p) *p = ascii_upper(*p);
    return text;
}

char* strlwr(char* text) {
    if (!text) return text;
    for (char* p = text; *p; ++p) *p = ascii_lower(*p);
    return text;
}

std::string& strupr(std::string& text) {
    for (char& c : text) c = ascii_upper(c);
    return text;
}

std::string& strlwr(std::string& text) {
    lower_in_place(text);
    return text;
}

// Returns what follows head in text, or "" when text does not begin with it. Only text is lowered
// for the comparison, so head must be given in lower case: "From:Bob" with "from:" gives "Bob". A
// text equal to head also gives "".
const char* str_remove(const char* text, const char* head) {
    auto& buf = state().removed;
    // The buffer is emptied before text is read, so an earlier result must not be passed back in
    // as text.
    buf[0] = 0;
    if (!text || !head) return buf.data();
    const std::size_t len = strnlen(text, kStrRemoveMax);
    const std::size_t hlen = std::strlen(head);
    if (hlen > len) return buf.data();
    for (std::size_t i = 0; i < hlen; ++i)
        if (ascii_lower(text[i]) != head[i]) return buf.data();
    std::memcpy(buf.data(), text + hlen, len - hlen);
    buf[len - hlen] = 0;
    return buf.data();
}

// Cuts line in place: the tokens point into it and live as long as it does. Spaces inside quotes
// or angle brackets do not split, so "RCPT TO:<a b> X" gives "RCPT", "TO:<a b>" and "X". At most
// size - 1 tokens are stored, followed by a null pointer.
int cmd_split(char* line, char** tokens, int size) {
    if (!tokens || size < 1) return 0;
    int n = 0;
    if (size < 2 || !line) {
        tokens[0] = nullptr;
        return 0;
    }
    char* p = line;
    for (;;) {
        while (*p == ' ' || *p == '\r' || *p == '\n') ++p;
        if (!*p) break;
        tokens[n++] = p;
        bool quoted = false, bracketed = false;
        for (; *p; ++p) {
            if (quoted) {
                // Looking back at p[-1] stays inside the token, because quoted is set only by a
                // quote before this position.
                if (*p == '"' && p[-1] != '\\') quoted = false;
            } else if (bracketed) {
                if (*p == '>') bracketed = false;
            } else if (*p == '"') {
                quoted = true;
            } else if (*p == '<') {
                bracketed = true;
            } else if (*p == ' ') {
                break;
            }
        }
        // The last token already ends at the line's own terminator; stepping past it would read
        // beyond the text.
        if (!*p) break;
        *p++ = 0;
        // The last slot is kept for the closing null pointer. With size 3, "a b c" yields "a" and
        // "b", logs the warning and drops "c".
        if (n >= size - 1) {
            XMSG(4, "*** Warning *** Too many tokens in this header line\n");
            break;
        }
    }
    tokens[n] = nullptr;
    return n;
}

// Counts and locates the '@' signs outside quotes; one inside quotes just sets quoted_at. For
// "a@b"@c.d, quotes included, first_at and last_at are both 5 and ats is 1.
AddrScan addr_scan(std::string_view address) {
    AddrScan r;
    bool quoted = false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        const char c = address[i];
        if (quoted) {
            // Backslashes count only inside quotes. One that ends the address just ends the loop,
            // leaving the quote open and balanced false.
            if (c == '\\') {
                ++i;  // the escaped character, whatever it is
            } else if (c == '"') {
                quoted = false;
            } else if (c == '@') {
                r.quoted_at = true;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == '@') {
            if (r.first_at == std::string_view::npos) r.first_at = i;
            r.last_at = i;
            ++r.ats;
        }
    }
    r.balanced = !quoted;
    if (r.last_at != std::string_view::npos)
        r.quote_after = address.find('"', r.last_at) != std::string_view::npos;
    return r;
}

// Follows the same quoting rules as addr_scan. The quote test comes before the comparison, so
// searching for '"' itself finds nothing.
std::size_t addr_find(std::string_view address, char ch) {
    bool quoted = false;
    for (std::size_t i = 0; i < address.size(); ++i) {
        const char c = address[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ch) {
            return i;
        }
    }
    return std::string_view::npos;
}

int split_domain(std::string_view address, std::string& local, std::string& domain) {
    // The working copy is bounded like the fixed buffer it replaces.
    if (address.size() > kSplitDomainMax) address = address.substr(0, kSplitDomainMax);
    // Both outputs are emptied before address is read, so address must not be a view into either
    // of them.
    local.clear();
    domain.clear();

    // Splitting at the first '@' outside quotes lets a quoted local part contain one:
    // <"joe@home"@example.com> gives joe@home and example.com. Without such an '@' the whole text
    // becomes the domain and the result is 0.
    const std::size_t at = addr_scan(address).first_at;

    std::string_view dom;
    if (at != std::string_view::npos) {
        std::string_view lp = address.substr(0, at);
        if (!lp.empty() && lp.front() == '<') lp.remove_prefix(1);
        if (!lp.empty() && lp.front() == '"') {
            lp.remove_prefix(1);
            if (!lp.empty()) lp.remove_suffix(1);
        }
        local.assign(lp);
        dom = address.substr(at + 1);
    } else {
        dom = address;
        if (!dom.empty() && dom.front() == '<') dom.remove_prefix(1);
    }
    if (!dom.empty() && dom.back() == '>') dom.remove_suffix(1);
    domain.assign(dom);
    return at != std::string_view::npos ? 1 : 0;
}

char* strip_brackets(char* text) {
    if (!text) return text;
    std::size_t len = std::strlen(text);
    char close = 0;
    if (text[0] == '[')
        close = ']';
    else if (text[0] == '<')
        close = '>';
    if (!close) return text + len;
    std::memmove(text, text + 1, len);  // the terminator moves too
    --len;
    // The closing bracket is optional but must be of the opening kind, so "<abc" becomes "abc" and
    // "[abc>" becomes "abc>". The length test covers a lone "[", which leaves nothing.
    if (len > 0 && text[len - 1] == close) text[--len] = 0;
    return text + len;
}

std::string& strip_brackets(std::string& text) {
    if (text.empty()) return text;
    char close = 0;
    if (text[0] == '[')
        close = ']';
    else if (text[0] == '<')
        close = '>';
    if (!close) return text;
    text.erase(0, 1);
    if (!text.empty() && text.back() == close) text.pop_back();
    return text;
}

// Drops blanks outside quotes together with the outermost quotes, and keeps inner quotes. The text
// "a b" c, with its quotes, becomes a bc. The result points to the new terminator, from which the
// string form takes its length.
char* strip_spaces(char* text) {
    if (!text) return text;
    int depth = 0;
    char* out = text;
    for (char* p = text; *p; ++p) {
        const char c = *p;
        if (c == '"') {
            const char next = p[1];
            if (next == 0 || next == '\n') {
                // A quote ending the text or the line is dropped; it closes
                // whatever level is open.
                if (depth > 0) --depth;
                continue;
            }
            // Opening and closing quotes look alike, so the next character decides: before a blank
            // or comma a quote closes a level, otherwise it opens one. Thus "x "y" z" loses its
            // outer pair and keeps the quotes around y.
            if (depth > 0 && (next == ' ' || next == '\t' || next == ',')) {
                --depth;
                if (depth > 0) *out++ = c;
            } else {
                ++depth;
                if (depth > 1) *out++ = c;
            }
            continue;
        }
        if ((c == ' ' || c == '\t') && depth == 0) continue;
        *out++ = c;
    }
    *out = 0;
    return out;
}

std::string& strip_spaces(std::string& text) {
    // The char form never lengthens the text, so it can work on the string's
    // own buffer.
    char* end = strip_spaces(text.data());
    // The scan stops at the first zero byte, so a string containing one is cut there.
    text.resize(static_cast<std::size_t>(end - text.data()));
    return text;
}

char* lib_strippath(char* path) {
    if (!path) return path;
    const char* last = nullptr;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') last = p;
    // Source and target overlap, hence memmove; the added 1 moves the terminator. A path ending in
    // a separator becomes empty.
    if (last) std::memmove(path, last + 1, std::strlen(last + 1) + 1);
    return path;
}

std::string& lib_strippath(std::string& path) {
    const std::size_t pos = path.find_last_of("/\\");
    if (pos != std::string::npos) path.erase(0, pos + 1);
    return path;
}

// Each step multiplies by 8, so "ab" with modulus 100 gives 97 * 8 + 98 = 874 and slot 74. In 32
// bits a character's share is shifted out after eleven more, so just the last eleven characters
// count.
int lib_str_hash(std::string_view text, int modulus) {
    if (modulus < 1) return 0;
    std::uint32_t h = 0;  // 32-bit wrap-around, without signed overflow
    for (char c : text)
        h = h * 8u + static_cast<std::uint32_t>(static_cast<int>(static_cast<signed char>(c)));
    // The absolute value of the most negative 32-bit number does not fit an
    // int; taking it in 64 bits keeps the result inside the table.
    const std::int64_t v = static_cast<std::int32_t>(h);
    const std::int64_t a = v < 0 ? -v : v;
    return static_cast<int>(a % modulus);
}

std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Tabs, line ends and each byte of a multi-byte character become '?', so the length stays
        // the same and a logged text cannot start a new line.
        if (u < 0x20 || u > 0x7e) c = '?';
    }
    return out;
}

// Call it right after the failing operation, before another library call can change errno.
const char* filemsg() { return std::strerror(errno); }

// The result is 1 whatever chan_write returns, so callers cannot learn of a failed write here.
int tcp_write_s(int chan, std::string_view text) {
    if (!text.empty()) chan_write(chan, text.data(), static_cast<int>(text.size()), 1);
    return 1;
}

int tcp_printf(int chan, const char* fmt, ...) {
    std::array<char, kTcpPrintfBuffer + 1> buf{};
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    if (n < 0) return 1;
    int len = n;
    // vsnprintf returns the length the whole text needed, so this catches cut output, and also a
    // text of exactly kTcpPrintfBuffer characters. The tail is replaced by a line end so that the
    // reply still finishes as a line.
    if (n >= kTcpPrintfBuffer) {
        buf[kTcpPrintfCut] = '\r';
        buf[kTcpPrintfCut + 1] = '\n';
        len = kTcpPrintfCut + 2;
        XMSG(4, "tcp=%02d: tcp_printf past end of buffer", chan);
    }
    return tcp_write_s(chan, std::string_view(buf.data(), static_cast<std::size_t>(len)));
}

}  // namespace qn
