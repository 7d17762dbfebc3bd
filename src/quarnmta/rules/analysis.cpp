// analysis.cpp - the message analysis that starts every run: the values of
// the headers the rules name, the pseudo headers (body, rawbody, full, urls,
// recipient, return-path, sender-ip, head, to-addr, from-addr), the content
// marks behind ishtml(), isbase64() and their kin, and the automatic flags
// computed from the HTML counts.  It also owns the header value store that
// replace() changes and the rewrite writes back.
//
// Pseudo values are views into the engine's own buffers (the message text,
// the decoded copy, the URL list, the envelope notes), which live until the
// run ends; captured values are copies, cut where the text is read.
#include <algorithm>
#include <cstring>

#include "quarnmta/rules/rules_internal.h"

namespace mta {

namespace {

// What the current run of header lines has declared. Encoding and type stand on separate lines, so
// both must be remembered before they can be paired.
struct Notes {
    bool b64 = false, text = false, html = false;
};

// The marks in s stay set once found, while the two encoded marks are worked out again from n. A
// text/html line also matches the shorter "Content-Type: text" prefix, so after a base64 line it
// turns on both encoded marks.
void content_marks(DfState& s, std::string_view line, Notes& n) {
    bool any = false;
    if (qn::iprefix(line, "Content-Transfer-Encoding: base64")) {
        s.item_isbase64 = 1;
        n.b64 = true;
        any = true;
    }
    if (qn::iprefix(line, "Content-Type: image")) {
        s.item_isimage = 1;
        any = true;
    }
    if (qn::iprefix(line, "Content-Type: text/html")) {
        s.item_ishtml = 1;
        n.html = true;
        any = true;
    }
    if (qn::iprefix(line, "Content-Type: text")) {
        s.item_istext = 1;
        n.text = true;
        any = true;
    }
    // Lines without a mark must leave the encoded marks alone, since the body scan also sets them
    // from uuencode file names.
    if (any) {
        s.item_isencodedtext = n.b64 && n.text ? 1 : 0;
        s.item_isencodedhtml = n.b64 && n.html ? 1 : 0;
    }
}

void set_own(HdrVal& h, std::string v) {
    h.own = std::move(v);
    h.view = {};
    h.fake = false;
    h.present = true;
}

// Stores no copy, so the viewed buffer must stay unmoved while the value is in use. The fake mark
// makes df_hdrs_set refuse the header.
void set_fake(HdrVal& h, std::string_view v) {
    h.own.clear();
    h.view = v;
    h.fake = true;
    h.present = true;
}

// Finds or adds the flag by name; a flag whose index falls outside the array is dropped silently.
void autoflag(FPROG& prog, const char* name, bool on) {
    const int i = df_flag_findadd_engine(prog, name);
    if (i >= 0 && i < kFlagsMax) df().flags[static_cast<size_t>(i)] = on ? 1 : 0;
}

std::string_view skip_blanks(std::string_view v) {
    const size_t b = v.find_first_not_of(" \t");
    return b == std::string_view::npos ? std::string_view() : v.substr(b);
}

}  // namespace

// Needs df().prog and the envelope notes in place, and text must outlive the run because the_item
// and several pseudo headers view it. "to" and "from" are registered before the capture loop,
// which stores only headers listed in prog.
void df_hdrs_process(std::string_view text) {
    DfState& s = df();
    FPROG& prog = *s.prog;
    // The text as C would see it: up to its first NUL.
    if (const size_t z = text.find('\0'); z != std::string_view::npos) text = text.substr(0, z);
    s.the_item = text;
    s.nbin = 0;
    s.item_ishtml = s.item_isbinary = s.item_isuuencoded = s.item_istext = s.item_isimage = 0;
    s.item_isbase64 = s.item_isencodedurl = s.item_isencodedtext = s.item_isencodedhtml = 0;
    s.flags.fill(0);
    df_flag_findadd_engine(prog, "html_encoded");
    df_flag_findadd_engine(prog, "__UNUSABLE_MSGID");
    // The From-equals-To test reads these from the first run on.
    df_header_findadd_engine(prog, "to");
    df_header_findadd_engine(prog, "from");
    for (HdrVal& h : s.hdrs) h = HdrVal{};
    s.hdrs_add.clear();
    s.item_head.clear();
    s.recipient_idx = -1;

    // Raw body length, for the tags-to-text percentage.
    size_t rawlen = 0;
    // For "A: b\n\nhello" p is 4 and the length is 11 - 6 = 5. With no blank line rawlen stays 0,
    // which switches the tags-to-text flags off.
    if (size_t p = text.find("\n\n"); p != std::string_view::npos)
        rawlen = text.size() - (p + 2);
    else if (p = text.find("\n\r\n"); p != std::string_view::npos)
        rawlen = text.size() - (p + 3);

    // The decoded copy, its URL list, then the copy stripped of HTML.
    s.decbuf.clear();
    DecodeCtx ctx;
    ctx.text = text;
    ctx.out = &s.decbuf;
    df_create_decoded(ctx, 0, 0);
    s.tophtml = ctx.tophtml;
    s.firsttext = ctx.firsttext;
    // The URLs must be collected before df_strip_html works on the same buffer. The decoder's
    // tophtml is passed on to the stripping.
    df_scan_urls(s.decbuf, s.urlbuf);
    const size_t stripped = df_strip_html(s.decbuf, ctx.tophtml, s.counts);

    const mf_counts& c = s.counts;
    // The comment and image bands exclude each other: 21 comments are "many", 11 to 20 are "some",
    // and 10 or fewer set neither.
    autoflag(prog, "many_html_comments", c.comments > 20);
    autoflag(prog, "some_html_comments", c.comments <= 20 && c.comments > 10);
    autoflag(prog, "encoded_html", ctx.firsttext == 1);
    autoflag(prog, "many_suspicious_images", c.images > 25);
    autoflag(prog, "some_suspicious_images", c.images <= 25 && c.images > 10);
    // Low and medium can both be on: 6 images with 200 letters set both, while 3 images with 100
    // letters set only low.
    autoflag(prog, "low_text_images_ratio",
             (c.images > 0 && c.letters <= 149) || (c.images > 5 && c.letters <= 299));
    autoflag(prog, "medium_text_images_ratio", c.images > 5 && c.letters <= 799);
    long pct = -1;
    // The share of the raw body that is gone after decoding and stripping. With 300 of 2000
    // characters left, 100 - 15 gives 85, which is "high". If either length is 0, pct stays -1 and
    // no band matches.
    if (stripped > 0 && rawlen > 0) pct = 100 - static_cast<long>(stripped * 100 / rawlen);
    autoflag(prog, "extreme_tags_to_text", pct >= 90);
    autoflag(prog, "high_tags_to_text", pct < 90 && pct > 69);
    autoflag(prog, "medium_tags_to_text", pct <= 69 && pct > 39);
    // Whole-number division rounds down: 51 capitals in 101 letters give 50, so only medium_caps
    // is set. Whenever high_caps is on, medium_caps is on too.
    const long capspct = c.letters > 0 ? static_cast<long>(c.caps) * 100 / c.letters : 0;
    autoflag(prog, "high_caps", c.letters > 0 && capspct > 50);
    autoflag(prog, "medium_caps", c.letters > 0 && capspct > 25);

    // Header capture.
    std::vector<size_t> namelen(prog.headers.size());
    for (size_t i = 0; i < prog.headers.size(); i++) namelen[i] = prog.headers[i].size();
    int toaddr = -1, fromaddr = -1;
    for (size_t i = 0; i < prog.headers.size() && i < kHeadersMax; i++) {
        if (prog.headers[i] == "to-addr") toaddr = static_cast<int>(i);
        if (prog.headers[i] == "from-addr") fromaddr = static_cast<int>(i);
    }
    Notes notes;
    size_t pos = 0;
    // Index of the header that a folded line continues, or -1 when the last header line matched no
    // listed name.
    int capturing = -1;
    bool ended = false;
    std::string line;
    while (df_getline(text, pos, line)) {
        if (line.empty()) {
            ended = true;
            break;
        }
        if ((line[0] == ' ' || line[0] == '\t') && capturing >= 0) {
            HdrVal& h = s.hdrs[static_cast<size_t>(capturing)];
            const std::string_view prev = h.get();
            // Built as a separate string because prev views the value that set_own replaces. Each
            // side is cut to 400, so a value holds at most 801 characters, and a further folded
            // line cuts it back to 400 first.
            std::string v(prev.substr(0, 400));
            v += '\n';
            v += skip_blanks(line).substr(0, 400);
            set_own(h, std::move(v));
        } else {
            capturing = -1;
            for (size_t i = 0; i < prog.headers.size() && i < kHeadersMax; i++) {
                const size_t L = namelen[i];
                if (L == 0 || line.size() < L || !qn::iprefix(line, prog.headers[i])) continue;
                // Skips the name plus two characters for ": ". With "Subject: hi" the name is 7
                // long and the value starts at 9. A line with nothing beyond that gives an empty
                // value that is still present, and a repeated header replaces the earlier one.
                std::string_view v =
                    line.size() > L + 2 ? std::string_view(line).substr(L + 2) : std::string_view();
                if (prog.headers[i] != "body") v = skip_blanks(v);
                set_own(s.hdrs[i], std::string(v));
                capturing = static_cast<int>(i);
            }
            // to-addr and from-addr are taken from the header's first line only; folded lines do
            // not reach them. A line without an address in angle brackets leaves an empty value
            // marked present.
            if (toaddr >= 0 && qn::iprefix(line, "to:"))
                set_own(s.hdrs[static_cast<size_t>(toaddr)],
                        df_get_addr(line.size() > 4 ? std::string_view(line).substr(4) : ""));
            if (fromaddr >= 0 && qn::iprefix(line, "from:"))
                set_own(s.hdrs[static_cast<size_t>(fromaddr)],
                        df_get_addr(line.size() > 6 ? std::string_view(line).substr(6) : ""));
            content_marks(s, line, notes);
        }
        // Keeps 1000 characters spare below kHeadMax. A line that does not fit is left out of
        // "head" only; its value has already been captured.
        if (s.item_head.size() + line.size() + 1000 <= kHeadMax) {
            s.item_head += line;
            s.item_head += '\n';
        }
    }
    // Without a blank line after the headers there is no body, so these pseudo values and the body
    // scan are skipped.
    if (ended) {
        // Taken before the body scan below moves pos on.
        const std::string_view rawbody = text.substr(pos);
        for (size_t i = 0; i < prog.headers.size() && i < kHeadersMax; i++) {
            const std::string& n = prog.headers[i];
            HdrVal& h = s.hdrs[i];
            if (n == "body") {
                set_fake(h,
                         std::string_view(s.decbuf).substr(0, std::min(stripped, s.decbuf.size())));
            } else if (n == "rawbody") {
                set_fake(h, rawbody);
            } else if (n == "full") {
                set_fake(h, text);
            } else if (n == "urls") {
                set_fake(h, s.urlbuf);
            } else if (n == "recipient") {
                // Only a placeholder that marks the header present; df_hdrs_get answers with
                // s.rtext for this index, so the value follows the current recipient text.
                set_fake(h, {});
                s.recipient_idx = static_cast<int>(i);
            } else if (n == "return-path") {
                // A Return-Path line in the message wins over the envelope note. The captured
                // value can be replaced later, the noted one cannot.
                if (!h.present && !s.note_sender.empty()) set_fake(h, s.note_sender);
            } else if (n == "sender-ip") {
                if (!h.present && !s.note_ip.empty()) set_fake(h, s.note_ip);
            }
        }
        // Body scan: the first lines of the body tell what kind of content
        // the message carries.
        bool inuu = false;
        for (int k = 0; k < 100 && df_getline(text, pos, line); k++) {
            std::string lw = line;
            qn::lower_in_place(lw);
            if (qn::iprefix(line, "=ybegin")) {
                s.item_isbinary = 1;
                // One yEnc start line adds 30 to nbin, where an encoded data line adds 1.
                s.nbin += 30;
            }
            // A uuencode start such as "begin 644 page.html" is classed by the file extension
            // found in the line. A .vcf attachment is passed over and does not start the counting
            // of data lines.
            if (qn::iprefix(line, "begin ") && lw.find(".vcf") == std::string::npos) {
                inuu = true;
                for (const char* x : {".jpg", ".jpeg", ".bmp", ".tif", ".gif"})
                    if (lw.find(x) != std::string::npos) s.item_isimage = 1;
                if (lw.find(".txt") != std::string::npos || lw.find(".text") != std::string::npos)
                    s.item_isencodedtext = 1;
                if (lw.find(".htm") != std::string::npos) s.item_isencodedhtml = 1;
                if (lw.find(".url") != std::string::npos) s.item_isencodedurl = 1;
            } else if (inuu && line.size() == 61 && line[0] == 'M') {
                // A full uuencoded line is "M", the length mark for 45 bytes, plus 60 characters,
                // hence 61. The shorter last line is not counted.
                s.item_isuuencoded = 1;
                s.nbin++;
            }
            // Once base64 has been declared, a line of 41 or more characters without a space
            // counts as encoded data.
            if (s.item_isbase64 && line.size() > 40 && line.find(' ') == std::string::npos)
                s.nbin++;
            if (k < 3 && lw.find("<html>") != std::string::npos) s.item_ishtml = 1;
            content_marks(s, line, notes);
            if (line.empty()) {
                s.item_isencodedtext = notes.b64 && notes.text ? 1 : 0;
                s.item_isencodedhtml = notes.b64 && notes.html ? 1 : 0;
                // A blank line closes a group of part headers; clearing the notes keeps base64
                // from one part from being paired with the text type of the next.
                notes = Notes{};
            }
        }
    }
    // Comes after both scans, as either the headers or the body may have set these marks.
    if (s.item_isuuencoded || s.item_isbase64 || s.item_isimage) s.item_isbinary = 1;
    // Done last and outside the blank-line check: item_head must have stopped growing, since an
    // append could move the buffer under the view, and a message without a body still has a head.
    for (size_t i = 0; i < prog.headers.size() && i < kHeadersMax; i++)
        if (prog.headers[i] == "head") set_fake(s.hdrs[i], s.item_head);
    // Counts newlines over headers and body, so a last line without one is not included.
    s.item_lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Gives an empty view for a bad index or an absent header; df_hdrs_exists tells absent from empty.
// The view must not be kept across a change of that header.
std::string_view df_hdrs_get(int idx) {
    DfState& s = df();
    if (idx < 0 || idx >= kHeadersMax) return {};
    const HdrVal& h = s.hdrs[static_cast<size_t>(idx)];
    if (!h.present) return {};
    if (idx == s.recipient_idx) return s.rtext;
    return h.get();
}

int df_hdrs_getlen(int idx) { return static_cast<int>(df_hdrs_get(idx).size()); }

int df_hdrs_exists(int idx) {
    if (idx < 0 || idx >= kHeadersMax) return 0;
    return df().hdrs[static_cast<size_t>(idx)].present ? 1 : 0;
}

// Returns 1 when the value was replaced and 0 for a bad index or a pseudo value viewing an engine
// buffer. A header that was absent becomes present.
int df_hdrs_set(int idx, std::string_view text) {
    if (idx < 0 || idx >= kHeadersMax) return 0;
    HdrVal& h = df().hdrs[static_cast<size_t>(idx)];
    if (h.fake) return 0;
    set_own(h, std::string(text));
    h.changed = true;
    return 1;
}

// Lines beyond kAddedMax are dropped without notice.
void df_hdrs_add(std::string_view line) {
    DfState& s = df();
    if (static_cast<int>(s.hdrs_add.size()) < kAddedMax) s.hdrs_add.emplace_back(line);
}

void df_hdrs_free() {
    DfState& s = df();
    df_spamdetect_free();
    for (HdrVal& h : s.hdrs) h = HdrVal{};
    s.hdrs_add.clear();
    s.recipient_idx = -1;
}

namespace {

// Skips a quoted part that starts at p (a double quote): the position after
// its closing quote, or npos when it is never closed.
size_t skip_quoted(std::string_view t, size_t p) {
    for (size_t i = p + 1; i < t.size(); i++) {
        // Steps over the escaped character, so \" does not end the quoted part.
        if (t[i] == '\\' && i + 1 < t.size()) {
            i++;
            continue;
        }
        if (t[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

}  // namespace

std::string df_get_addr(std::string_view t) {
    size_t p = 0;
    if (!t.empty() && t[0] == '"') {
        p = skip_quoted(t, 0);
        if (p == std::string_view::npos) return "";
    }
    const size_t lt = t.find('<', p);
    if (lt == std::string_view::npos) return "";
    size_t a = lt + 1;
    size_t from = a;
    // A quoted local part may contain >, so the search for the closing bracket starts after it.
    // The quotes remain in the result.
    if (a < t.size() && t[a] == '"') {
        from = skip_quoted(t, a);
        if (from == std::string_view::npos) return "";
    }
    const size_t gt = t.find('>', from);
    return std::string(t.substr(a, gt == std::string_view::npos ? std::string_view::npos : gt - a));
}

// Sets fromeqto when the sender's address occurs anywhere in To, ignoring case. It only ever turns
// the flag on; df_hdrs_process clears it, so that must run first.
void df_cmpfromto() {
    DfState& s = df();
    FPROG& prog = *s.prog;
    int ti = -1, fi = -1;
    for (size_t i = 0; i < prog.headers.size() && i < kHeadersMax; i++) {
        if (prog.headers[i] == "to") ti = static_cast<int>(i);
        if (prog.headers[i] == "from") fi = static_cast<int>(i);
    }
    std::string to(df_hdrs_get(ti).substr(0, 4095));
    const std::string from(df_hdrs_get(fi).substr(0, 4095));
    std::string sender;
    size_t p = 0;
    while (p <= from.size()) {
        const size_t e = from.find_first_of("(<>)", p);
        const std::string piece =
            from.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (piece.find('@') != std::string::npos) sender = piece;
        if (e == std::string::npos) break;
        p = e + 1;
    }
    // An empty string would be found in every To value, so a From without an address must stop
    // here.
    if (sender.empty()) return;
    qn::lower_in_place(sender);
    qn::lower_in_place(to);
    if (to.find(sender) != std::string::npos) autoflag(prog, "fromeqto", true);
}

// An index outside the array reads as an unset flag.
int df_flag_get(int idx) {
    if (idx < 0 || idx >= kFlagsMax) return 0;
    return df().flags[static_cast<size_t>(idx)];
}

}  // namespace mta
