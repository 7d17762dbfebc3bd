// decode.cpp - the texts the rules see beside the message itself: the
// decoded copy (MIME parts undone from base64 and quoted-printable), the
// same copy stripped of HTML with the counts that describe the HTML, and
// the list of web addresses found in the copy.
//
// The message comes from outside, so every producer is bounded: the copy
// stops growing past kDecStop characters and never passes kDecBuf, nesting
// (multipart levels and embedded messages alike) stops at kDepthMax, a line
// is read at most kGetlineMax characters, and the URL list stops past
// kUrlListStop.  No recursion depends on anything but the level count.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <span>

#include "quarnmta/filter/mimecodec.h"
#include "quarnmta/rules/rules_internal.h"
#include "shared/codec.h"

namespace mta {

bool df_getline(std::string_view text, size_t& pos, std::string& line) {
    if (pos >= text.size()) return false;
    const size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return false;  // a last line without LF ends the input
    std::string_view l = text.substr(pos, lf - pos);
    pos = lf + 1;
    if (l.size() > kGetlineMax) l = l.substr(0, kGetlineMax);
    if (const size_t cr = l.find('\r'); cr != std::string_view::npos) l = l.substr(0, cr);
    line.assign(l);
    return true;
}

namespace {

enum class Enc { NONE, B64, QP };

struct Part {
    bool multipart = false;
    bool message = false;
    bool text = false;
    Enc enc = Enc::NONE;
};

std::string_view after_blanks(std::string_view v) {
    const size_t b = v.find_first_not_of(" \t");
    return b == std::string_view::npos ? std::string_view() : v.substr(b);
}

void examine(DecodeCtx& ctx, int d, std::string_view h, Part& p) {
    if (qn::iprefix(h, "Content-Type:")) {
        p.multipart = p.message = p.text = false;
        const std::string_view v = after_blanks(h.substr(13));
        if (qn::iprefix(v, "multipart/")) {
            const size_t b = h.find("boundary=");
            if (b != std::string_view::npos) {
                const size_t q1 = h.find('"', b);
                const size_t q2 = q1 == std::string_view::npos ? q1 : h.find('"', q1 + 1);
                if (q2 != std::string_view::npos) {
                    ctx.bound[static_cast<size_t>(d)] =
                        std::string(h.substr(q1 + 1, std::min(q2 - q1 - 1, kBoundaryMax)));
                    p.multipart = true;
                }
            }
        } else if (qn::iprefix(v, "message/rfc822")) {
            p.message = true;
        } else if (qn::iprefix(v, "text/")) {
            p.text = true;
            if (d == 0 && qn::iprefix(v, "text/html")) ctx.tophtml = 1;
        }
    } else if (qn::iprefix(h, "Content-Transfer-Encoding:")) {
        const std::string_view v = after_blanks(h.substr(26));
        if (qn::iprefix(v, "base64"))
            p.enc = Enc::B64;
        else if (v.size() == 16 && qn::iprefix(v, "quoted-printable"))
            p.enc = Enc::QP;
    }
}

// Appends to the copy; false when the depth must stop.
bool room_before(const DecodeCtx& ctx, size_t linelen) {
    return linelen + ctx.out->size() <= kDecRoom;
}

// One depth; returns the part read so the caller can close it.
void decode_depth(DecodeCtx& ctx, int d, int level, Part& p) {
    std::string& out = *ctx.out;
    std::string line, hdr;
    bool collecting = false, full = false;
    // Part headers.
    for (;;) {
        if (!df_getline(ctx.text, ctx.pos, line)) return;
        if (d > 0) {
            if (!room_before(ctx, line.size())) return;
            out += line;
            out += '\n';
            if (out.size() > kDecStop) return;
        }
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            const std::string_view rest = after_blanks(line);
            if (collecting && !full && !rest.empty()) {
                if (hdr.size() + 1 + rest.size() > kPartHdrMax) {
                    full = true;
                } else {
                    hdr += ' ';
                    hdr += rest;
                }
            }
            continue;
        }
        if (collecting) examine(ctx, d, hdr, p);
        if (line.empty()) break;
        hdr = line;
        collecting = true;
        full = false;
    }
    if (p.text && ctx.firsttext == 0) ctx.firsttext = p.enc == Enc::B64 ? 1 : -1;
    if (p.message) {
        // An embedded message is one more level, so nesting of any kind
        // stops at the same bound.
        Part inner;
        if (level + 1 <= kDepthMax) {
            decode_depth(ctx, d, level + 1, inner);
            if (inner.enc == Enc::QP && out.size() + 2 <= kDecBuf) out += "\n\n";
        }
        return;
    }
    std::string dec, carry;
    for (;;) {
        const size_t start = ctx.pos;
        if (!df_getline(ctx.text, ctx.pos, line)) return;
        if (line.size() >= 2 && line[0] == '-' && line[1] == '-') {
            const std::string_view rest = std::string_view(line).substr(2);
            for (int k = 0; k < d; k++) {
                const std::string& b = ctx.bound[static_cast<size_t>(k)];
                if (b.empty() || !qn::iprefix(rest, b)) continue;
                const std::string_view after = rest.substr(b.size());
                if (after.empty() || after == "--") {
                    ctx.pos = start;
                    return;
                }
            }
        }
        if (!room_before(ctx, line.size())) return;
        switch (p.enc) {
            case Enc::B64: {
                // As readers decode it: characters outside the alphabet are
                // skipped, and a quantum may run on into the next line.
                dec.clear();
                b64_stream(line, carry, dec);
                for (const char ch : dec) out += ch == '\0' ? ' ' : ch;
                break;
            }
            case Enc::QP: {
                std::string in = line;
                if (!in.empty() && in.back() == '=')
                    in.pop_back();
                else
                    in += '\n';
                dec.assign(kB64LineOut, '\0');
                const int n = qn::decode_quoted(in, std::span<char>(dec.data(), dec.size()));
                // A NUL would end the text the rules see.
                for (int i = 0; i < n; i++)
                    out += dec[static_cast<size_t>(i)] == '\0' ? ' ' : dec[static_cast<size_t>(i)];
                break;
            }
            case Enc::NONE:
                out += line;
                out += '\n';
                break;
        }
        if (out.size() > kDecStop) return;
        if (p.multipart && line.size() >= 2 && line[0] == '-' && line[1] == '-') {
            const std::string& b = ctx.bound[static_cast<size_t>(d)];
            const std::string_view rest = std::string_view(line).substr(2);
            if (!b.empty() && qn::iprefix(rest, b)) {
                const std::string_view after = rest.substr(b.size());
                if (after.empty()) {
                    df_create_decoded(ctx, d + 1, level + 1);
                } else if (after == "--") {
                    return;
                }
            }
        }
    }
}

}  // namespace

void df_create_decoded(DecodeCtx& ctx, int depth, int level) {
    if (depth > kDepthMax || level > kDepthMax) return;
    if (static_cast<size_t>(depth) < ctx.bound.size())
        ctx.bound[static_cast<size_t>(depth)].clear();
    Part p;
    decode_depth(ctx, depth, level, p);
    if (p.enc == Enc::QP && ctx.out->size() + 2 <= kDecBuf) *ctx.out += "\n\n";
}

void mf_count_letters(std::string_view text, mf_counts& c) {
    for (char ch : text) {
        if (ch == '\0') break;
        if (ch >= 'A' && ch <= 'Z') {
            c.letters++;
            c.caps++;
        } else if (ch >= 'a' && ch <= 'z') {
            c.letters++;
        }
    }
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Every run of blanks, tabs, CR and LF that holds more than one blank
// becomes one blank.  The HTML state meets every such run once it is in
// it; doing it in one pass up front gives the same text in linear time.
void collapse_from(std::string& b, size_t from) {
    size_t w = from;
    for (size_t r = from; r < b.size();) {
        if (is_ws(b[r])) {
            size_t e = r;
            while (e < b.size() && is_ws(b[e])) e++;
            b[w++] = ' ';
            r = e;
        } else {
            b[w++] = b[r++];
        }
    }
    b.resize(w);
}

}  // namespace

size_t df_strip_html(std::string& text, int tophtml, mf_counts& c) {
    c = mf_counts{};
    std::string b = text;
    if (const size_t z = b.find('\0'); z != std::string::npos) b.resize(z);
    std::string out;
    out.reserve(b.size());
    size_t cp = 0, sp = 0;
    bool html = tophtml != 0;
    bool link = false;
    int tdepth = 0;
    long lastend = -1000;
    if (html) collapse_from(b, 0);
    auto copy_to = [&](size_t end) {
        if (end > cp) {
            const std::string_view piece = std::string_view(b).substr(cp, end - cp);
            mf_count_letters(piece, c);
            out += piece;
        }
    };
    // Each search below moves forward only, so the next place of each
    // word is kept and looked for again only once the scan has passed it:
    // the whole strip reads the text a bounded number of times.
    struct Next {
        const char* word;
        size_t at = 0;
        bool known = false;
        size_t from(const std::string& t, size_t p) {
            if (!known || (at != std::string::npos && at < p)) {
                at = t.find(word, p);
                known = true;
            }
            return at;
        }
    };
    Next kw[3] = {{"content-"}, {"Content-"}, {"CONTENT-"}};
    Next href{"href"}, HREF{"HREF"};
    for (;;) {
        if (!html) {
            size_t f = std::string::npos;
            for (Next& k : kw) f = std::min(f, k.from(b, sp));
            if (f == std::string::npos) break;
            if (qn::iprefix(std::string_view(b).substr(f), "Content-Type:")) {
                size_t q = f + 13;
                while (q < b.size() && (b[q] == ' ' || b[q] == '\t')) q++;
                if (qn::iprefix(std::string_view(b).substr(q), "text/html")) {
                    html = true;
                    link = false;
                    tdepth = 0;
                    sp = q + 9;
                    collapse_from(b, sp);
                    // The text after sp has moved: the places kept are old.
                    for (Next& k : kw) k.known = false;
                    href.known = HREF.known = false;
                    continue;
                }
                sp = std::min(b.size(), q + 9);
            } else {
                sp = std::min(b.size(), f + 13);
            }
            continue;
        }
        // HTML state.
        size_t tag = std::string::npos;
        size_t i = sp;
        for (; i < b.size(); i++) {
            if (b[i] == '<') {
                if (tag == std::string::npos) {
                    tag = i;
                } else if (i - tag > 5) {
                    break;
                }
            } else if (b[i] == '>' && tag != std::string::npos) {
                break;
            }
        }
        if (i >= b.size()) break;
        const std::string_view rest = std::string_view(b).substr(tag + 1);
        if (rest.substr(0, 3) == "!--") {
            c.comments++;
            if (static_cast<long>(tag) - lastend <= 9) c.comments += 2;
            copy_to(tag);
            const size_t e = b.find("-->", tag + 2);
            if (e == std::string::npos) {
                cp = b.size();
                break;
            }
            cp = sp = e + 3;
            lastend = static_cast<long>(cp);
            continue;
        }
        const size_t e = b.find('>', tag);
        if (e == std::string::npos) {
            copy_to(tag);
            cp = b.size();
            break;
        }
        if (qn::iprefix(rest, "table ")) {
            tdepth++;
        } else if (qn::iprefix(rest, "/table ")) {
            tdepth--;
        } else if (qn::iprefix(rest, "a ")) {
            size_t h = href.from(b, tag);
            if (h == std::string::npos) h = HREF.from(b, tag);
            if (h != std::string::npos && h < e) link = true;
        } else if (qn::iprefix(rest, "/a ")) {
            link = false;
        } else if (qn::iprefix(rest, "img ")) {
            if (link && tdepth != 0) c.images += 4;
            if (link) c.images += 1;
        }
        copy_to(tag);
        cp = sp = e + 1;
    }
    if (cp < b.size()) copy_to(b.size());
    text = std::move(out);
    return text.size();
}

void df_decode_url(std::string_view a, std::string& out) {
    size_t written = 0;
    for (size_t i = 0; i < a.size() && written < 5001; i++) {
        if (a[i] == '%') {
            if (i + 1 >= a.size()) break;  // a '%' at the very end ends the address
            if (i + 2 < a.size() && std::isxdigit(static_cast<unsigned char>(a[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(a[i + 2]))) {
                const int v = qn::decode_hexbyte(a.substr(i + 1, 2));
                // A line end or NUL would split the list or cut the text
                // the rules see: such a byte stays written as it came.
                if (v != 0 && v != '\r' && v != '\n') {
                    out += static_cast<char>(v);
                    written++;
                    i += 2;
                    continue;
                }
            }
        }
        out += a[i];
        written++;
    }
}

void df_scan_urls(std::string_view text, std::string& list) {
    list.clear();
    if (const size_t z = text.find('\0'); z != std::string_view::npos) text = text.substr(0, z);
    size_t p = 0;
    while (list.size() <= kUrlListStop) {
        const size_t h = text.find("http", p);
        if (h == std::string_view::npos) break;
        const std::string_view after = text.substr(h + 4);
        if (!(after.substr(0, 1) == ":" || after.substr(0, 2) == "s:")) {
            p = h + 4;
            continue;
        }
        const bool quoted = h > 0 && text[h - 1] == '"';
        size_t e = h;
        while (e < text.size()) {
            const char ch = text[e];
            if (ch == '>' || ch == '"' || ch == '\r' || ch == '\n') break;
            if (!quoted && (ch == ' ' || ch == '\t')) break;
            e++;
        }
        std::string_view addr = text.substr(h, e - h);
        if (addr.size() > kUrlMax) addr = addr.substr(0, kUrlMax);
        if (addr.size() > 10) {
            df_decode_url(addr, list);
            list += "\r\n";
        }
        p = e;
    }
}

}  // namespace mta
