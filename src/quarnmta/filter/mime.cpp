// mime.cpp - the MIME and uuencode scanner of the data lines, the choice of
// where attachments are extracted, and the fingerprint cache.
//
// Every data line passes mime_checkline before it is stored.  The scanner
// follows the multipart structure (one mimeinfo per level, hanging off the
// channel), decodes the parts that the extraction rules select into files
// of their own while the data comes, and chains a fingerprint over each
// decoded part (HMAC-MD5 of every chunk keyed with the fingerprint so far),
// so nothing is read back from disk.  Messages without MIME structure may
// carry uuencoded files (uu_checkline) or be one attachment as a whole
// (mime_dumpline).  The extracted files are what the external checker scans
// and what the channel's reset removes.
//
// The scanner reads a message the way mail readers do, since a part that
// a reader shows and the scanner misses is an attachment nobody checked:
// header fields are taken whole (folded lines joined) and their parameters
// parsed with RFC 2045 quoting; every name a part carries (name and
// filename, their RFC 2231 and RFC 2047 forms) goes through the attachment
// rules, past the hundredth part too; a boundary is a line that is exactly
// "--" and a boundary of an open level (and "--" after it), anything else
// is content; the preamble and the epilogue are no part; base64 ignores
// characters outside its alphabet.  A piece that continues a line cut at
// the reader's bound is never a boundary nor a header line.
//
// Every extraction file is entered in the channel's list of attached files
// the moment it is made, and whatever is still open when a level changes,
// a new extraction opens or the data ends is finished there: no path
// leaves a file that the checks do not see and the reset does not remove.
// What the scanner could not extract (a file that could not be made, a
// part past the structure's bounds) is noted for the checks after the end
// of data, which then give the message a temporary failure.
//
// Outside input never chooses a path: a name loses every directory part,
// every extraction file gets a name of its own (the channel number and a
// counter of the message's files beside the name) and is created new, never
// opened over something that is there (O_EXCL, so no link is followed),
// readable by the server alone.  The structure is bounded: nesting deeper
// than kMimeDepthMax levels or more than kMimePartsTotal boundaries in one
// message are read as content of the level reached.
//
// Owns the fingerprint cache; the per-message state lives in the channel's
// content part.
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/data.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/filter/filter_internal.h"
#include "quarnmta/filter/mimecodec.h"
#include "shared/clock.h"
#include "shared/codec.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_FILTER;
constexpr int kFpClearSecs = 86400;
constexpr size_t kExtMax = 10;
constexpr int kCreateTries = 100;          // names tried for one extraction file
constexpr size_t kMimeChunk = 4096;        // decoded bytes written and chained at once
constexpr size_t kLineMax = 4095;          // characters of a line taken
constexpr size_t kMimeFileBuffer = 65536;  // stream buffer of an extraction file

// --- the fingerprint cache ------------------------------------------------------
struct FpEntry {
    int size = 0;
    int infected = 0;
    std::string print;
    std::string name;
};

struct FpCache {
    std::list<FpEntry> entries;  // newest first
    std::unordered_map<std::string, std::list<FpEntry>::iterator> index;
    long long cleared = 0;
};

FpCache& FP() {
    static FpCache c;
    return c;
}

std::string fp_key(const std::string& print, int size) {
    return std::to_string(size) + ":" + print;
}

FpEntry* fp_find(const std::string& print, int size) {
    FpCache& c = FP();
    auto it = c.index.find(fp_key(print, size));
    return it == c.index.end() ? nullptr : &*it->second;
}

// --- helpers --------------------------------------------------------------------

// --- helpers --------------------------------------------------------------------
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool istarts(std::string_view s, std::string_view head) {
    if (s.size() < head.size()) return false;
    for (size_t i = 0; i < head.size(); i++)
        if (lower(static_cast<unsigned char>(s[i])) != lower(static_cast<unsigned char>(head[i])))
            return false;
    return true;
}

bool icontains(std::string_view s, std::string_view word) {
    for (size_t i = 0; i + word.size() <= s.size(); i++)
        if (istarts(s.substr(i), word)) return true;
    return false;
}

bool log_mime() { return server().logmime != 0; }

// Trace lines of the scanner, shown only with log_mime.
#define MIMETRACE(...)                        \
    do {                                      \
        if (log_mime()) XMSG(4, __VA_ARGS__); \
    } while (0)

// Lines always logged, at the level that is always shown when log_mime is
// set, else at the information level.
#define MIMESAY(...)              \
    do {                          \
        if (log_mime())           \
            XMSG(4, __VA_ARGS__); \
        else                      \
            XMSG(1, __VA_ARGS__); \
    } while (0)

// The text after the last '/' or '\', control bytes made '_': the name an
// extraction file gets.
std::string file_name_of(std::string_view name) {
    const size_t p = name.find_last_of("/\\");
    std::string out(p == std::string_view::npos ? name : name.substr(p + 1));
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '_';
    return out;
}

// Leading blanks and tabs skipped, a trailing CR and then LF cut.
std::string_view trimmed(std::string_view line) {
    const size_t p = line.find_first_not_of(" \t");
    line = p == std::string_view::npos ? std::string_view() : line.substr(p);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

std::string_view skip_blanks(std::string_view s) {
    const size_t p = s.find_first_not_of(" \t");
    return p == std::string_view::npos ? std::string_view() : s.substr(p);
}

// A header field's name (lower-cased, blanks before the colon dropped) and
// its value; false when the field has no colon.
bool split_field(std::string_view field, std::string& name, std::string_view& value) {
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view n = field.substr(0, colon);
    while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
    name.assign(n);
    for (char& ch : name) ch = static_cast<char>(lower(static_cast<unsigned char>(ch)));
    value = field.substr(colon + 1);
    return true;
}

qn::Md5Digest chained(const qn::Md5Digest& print, std::string_view chunk) {
    return qn::md5_keyed(chunk, print);
}

std::string printed(const std::array<unsigned char, kMimePrintMax>& d) {
    qn::Md5Digest digest;
    std::copy(d.begin(), d.end(), digest.begin());
    std::array<char, qn::kMd5TextSize> text{};
    qn::md5_print(digest, text);
    return text.data();
}

// Creates an extraction file for name in dir, new and private; the path in
// path.  Empty handle (errno set) when it cannot be made.
qn::MonFile create_extraction(int c, MimeState& m, const std::string& dir, const std::string& name,
                              std::string& path) {
    // A name that is taken (by anybody) is passed over for the next number,
    // so a planted file neither receives the data nor keeps it unscanned.
    for (int tries = 0; tries < kCreateTries; tries++) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "tmp%02d-%d_", c, ++m.mimecount);
        std::string file = prefix + name;
        if (file.size() > kMimeFileNameMax) file.resize(kMimeFileNameMax);
        path = dir + file;
        const mode_t old = umask(077);
        qn::MonFile f(FOPEN_M(path.c_str(), "wxb"));
        umask(old);
        if (f || errno != EEXIST) return f;
    }
    return qn::MonFile();
}

bool extracting() {
    return qn::qnc_n(qn::M_EXTRACT_MIME) > 0 && qn::qnc_sgetn(qn::M_EXTRACT_MIME, 0)[0];
}

bool part_kind(int kind) { return kind >= MD_BASE64 && kind <= MD_QP; }

void limit_reached(int c, MimeState& m, const char* what) {
    // What lies past the bounds is not looked at: the checks after the end
    // of data learn that the message was not seen whole.
    m.mimescan.unextracted = 1;
    m.mimescan.unnamed = 1;
    if (!m.mimelimit) {
        m.mimelimit = 1;
        XMSG(4, " in=%02d: MIME structure has too many %s; the rest is read as content", c, what);
    }
}

// The directory chosen by one extract_mime or extract_mime_except value for
// a name with extension ext: whether the value takes the name.
bool value_takes(std::string_view value, std::string_view ext) {
    const size_t blank = value.find(' ');
    if (blank == std::string_view::npos) return true;
    if (ext.empty()) return false;
    std::string_view rest = value.substr(blank + 1);
    while (!rest.empty()) {
        const size_t p = rest.find_first_not_of(' ');
        if (p == std::string_view::npos) break;
        rest = rest.substr(p);
        const size_t e = rest.find(' ');
        const std::string_view w = rest.substr(0, e);
        if (w.size() == ext.size() && istarts(w, ext)) return true;
        if (e == std::string_view::npos) break;
        rest = rest.substr(e);
    }
    return false;
}

std::string work_dir() {
    std::string w = qn::qnc_get(qn::M_WORK);
    if (w.empty()) w = "./work/";
    if (w.back() != '/') w += '/';
    return w;
}

// --- the extraction being written --------------------------------------------------

void finish_open(int c, MimeState& m);

// Makes the extraction file of the given kind and enters it in the list of
// attached files at once; owner is the level whose part it is.  False (the
// failure logged and noted) when it cannot be made.
bool open_extraction(int c, MimeState& m, int kind, mimeinfo* owner, const std::string& dir,
                     const std::string& name, const char* what) {
    MimeScan& s = m.mimescan;
    // One extraction at a time: one still open is finished and kept first.
    finish_open(c, m);
    std::string path;
    qn::MonFile f = create_extraction(c, m, dir, name, path);
    if (!f) {
        XMSG(4, " in=%02d: Error extracting %s %s: %s", c, what, qn::printable(name).c_str(),
             strerror(errno));
        s.unextracted = 1;
        return false;
    }
    // Few large writes: the data comes in chunks of kMimeChunk.
    setvbuf(f.get(), nullptr, _IOFBF, kMimeFileBuffer);
    m.attachedfiles.push_front(datalist{0, 0, path, ""});
    s.entry = &m.attachedfiles.front();
    s.open = kind;
    s.owner = owner;
    s.bytes = 0;
    s.uustate = 0;
    s.midline = false;
    s.carry.clear();
    m.mimebuf.clear();
    m.mimeprint.fill(0);
    if (part_kind(kind)) {
        m.mimefile = std::move(f);
        m.mimename = name;
    } else {
        m.uufile = std::move(f);
        m.uuname = name;
        m.uubytes = 0;
    }
    return true;
}

void chain_print(MimeState& m, std::string_view chunk) {
    qn::Md5Digest print;
    std::copy(m.mimeprint.begin(), m.mimeprint.end(), print.begin());
    print = chained(print, chunk);
    std::copy(print.begin(), print.end(), m.mimeprint.begin());
}

// Decoded bytes of the open extraction.  Parts are written, and chained
// into their fingerprint, in chunks of kMimeChunk bytes: each chunk costs
// two extra MD5 blocks, which per line of 57 bytes would be most of the
// work.  Uuencoded and whole-message files have no fingerprint.
// The chunks of mimebuf that are whole are written and chained.
void flush_chunks(MimeState& m) {
    if (m.mimebuf.size() < kMimeChunk) return;
    size_t at = 0;
    for (; m.mimebuf.size() - at >= kMimeChunk; at += kMimeChunk) {
        const std::string_view piece(m.mimebuf.data() + at, kMimeChunk);
        if (FILE* f = m.mimefile.get()) fwrite(piece.data(), 1, piece.size(), f);
        chain_print(m, piece);
    }
    m.mimebuf.erase(0, at);
}

void put_bytes(MimeState& m, std::string_view data) {
    MimeScan& s = m.mimescan;
    if (data.empty()) return;
    s.bytes += static_cast<int>(data.size());
    if (!part_kind(s.open)) {
        if (FILE* f = m.uufile.get()) fwrite(data.data(), 1, data.size(), f);
        m.uubytes += static_cast<int>(data.size());
        return;
    }
    m.mimebuf.append(data);
    flush_chunks(m);
}

// A plain copy's line as the spec of the plain copy has it: the line and a
// LF written, the line alone chained (a cut line's pieces each alone).
void put_plain(MimeState& m, std::string_view line) {
    MimeScan& s = m.mimescan;
    FILE* f = m.mimefile.get();
    if (f) fwrite(line.data(), 1, line.size(), f);
    s.bytes += static_cast<int>(line.size());
    if (!s.cut) {
        if (f) fputc('\n', f);
        s.bytes++;
    }
    chain_print(m, line);
}

// Closes and records the open extraction: its size and fingerprint go into
// its entry of the attached files, a part's fingerprint into the cache.
void finish_open(int c, MimeState& m) {
    MimeScan& s = m.mimescan;
    if (!s.open) return;
    const int kind = s.open;
    if (kind == MD_BASE64) {
        std::string tail;
        b64_stream_end(s.carry, tail);
        put_bytes(m, tail);
    }
    bool bad = false;
    if (part_kind(kind)) {
        if (!m.mimebuf.empty()) {
            if (FILE* f = m.mimefile.get()) fwrite(m.mimebuf.data(), 1, m.mimebuf.size(), f);
            chain_print(m, m.mimebuf);
            m.mimebuf.clear();
        }
        if (FILE* f = m.mimefile.get()) bad = fflush(f) != 0 || ferror(f);
        m.mimefile.reset();
        const std::string print = printed(m.mimeprint);
        if (!m.mimename.empty()) cmd_store_fp(qn::clock_now(), print, m.mimename, s.bytes);
        const char* what = kind == MD_BASE64  ? "base64"
                           : kind == MD_PLAIN ? "plaintext"
                           : kind == MD_UUE   ? "uuencoded"
                           : kind == MD_QP    ? "quoted-printable"
                                              : "unknown";
        MIMETRACE(" in=%02d: Stopped decoding %s attachment %s at %d bytes (fingerprint: %s)", c,
                  what, m.mimename.empty() ? "(name unknown)" : qn::printable(m.mimename).c_str(),
                  s.bytes, print.c_str());
        if (s.entry) {
            s.entry->num1 = s.bytes;
            s.entry->string2 = print;
        }
        m.mimename.clear();
    } else {
        if (FILE* f = m.uufile.get()) bad = fflush(f) != 0 || ferror(f);
        m.uufile.reset();
        if (kind == OX_WHOLE)
            MIMESAY(" in=%02d: Found end of %d byte message file %s.", c, m.uubytes,
                    qn::printable(m.uuname).c_str());
        else
            MIMESAY(" in=%02d: Found end of %d byte uuecoded file %s.", c, m.uubytes,
                    qn::printable(m.uuname).c_str());
        if (s.entry) s.entry->num1 = m.uubytes;
        m.uuname.clear();
        m.uubytes = 0;
        m.uudecoding = 0;
    }
    if (bad) {
        // A file the disk did not take whole is not what the sender sent.
        XMSG(4, " in=%02d: Error writing an extracted file: %s", c, strerror(errno));
        s.unextracted = 1;
    }
    s.open = 0;
    s.owner = nullptr;
    s.entry = nullptr;
    s.bytes = 0;
    s.carry.clear();
    s.midline = false;
}

// The names of one header field's parameters: each form goes through the
// attachment rules; the first becomes the part's name when it has none.
void take_names(int c, const std::vector<MimeParam>& params, std::string& first) {
    std::vector<std::string> forms;
    for (const char* base : {"filename", "name"}) mime_param_values(params, base, forms);
    std::vector<std::string> all;
    for (const std::string& v : forms) {
        const std::string plain = unescaped(v);
        for (const std::string& f : {v, plain, rfc2047_decode(v), rfc2047_decode(plain)})
            if (std::find(all.begin(), all.end(), f) == all.end()) all.push_back(f);
    }
    for (const std::string& f : all) {
        const std::string n = file_name_of(f);
        if (n.empty()) continue;
        cmd_checkattachname(c, n);
        if (first.empty()) first = n;
    }
}

// Whether the uudecode setting holds for this message (read once).
bool uudecode_on(MimeScan& s) {
    if (s.uudecode < 0) s.uudecode = qn::qnc_true(qn::M_UUDECODE) ? 1 : 0;
    return s.uudecode == 1;
}

// The name of a uuencoded file's "begin" line, "" when the line is none.
// The strict form wants the mode digits; the loose one (messages without
// MIME structure, with uudecode true) takes any "begin " line.
std::string uu_begin_name(std::string_view l, bool strict) {
    if (!istarts(l, "begin ")) return "";
    std::string_view rest = skip_blanks(l.substr(6));
    auto mode = [](std::string_view r, size_t n) {
        if (r.size() <= n || r[n] != ' ') return false;
        for (size_t i = 0; i < n; i++)
            if (r[i] < '0' || r[i] > '7') return false;
        return true;
    };
    if (strict) {
        if (mode(rest, 3))
            rest.remove_prefix(4);
        else if (mode(rest, 4))
            rest.remove_prefix(5);
        else
            return "";
    } else {
        while (rest.size() > 4 && rest[0] >= '0' && rest[0] <= '9' && rest[1] >= '0' &&
               rest[1] <= '9' && rest[2] >= '0' && rest[2] <= '9' && rest[3] == ' ')
            rest.remove_prefix(4);
    }
    return file_name_of(rest);
}

// Opens the file of a uuencoded attachment found in the body.
void open_uu(int c, MimeState& m, mimeinfo* owner, const std::string& name) {
    std::string dir;
    if (!mime_createpref(dir, name)) {
        // Without any extraction rule uuencoded files go to the work
        // directory; a name the rules leave out is not written.
        if (extracting()) return;
        dir = work_dir();
    }
    if (!open_extraction(c, m, OX_UU, owner, dir, name, "uuencoded file")) return;
    m.uudecoding = 1;
    MIMESAY(" in=%02d: Found possible uuecoded file %s.", c, qn::printable(name).c_str());
}

// One line of an open uuencoded file: "end" finishes it.
void uu_line(int c, MimeState& m, std::string_view l) {
    const MimeScan& s = m.mimescan;
    if (!s.cont && l == "end") {
        finish_open(c, m);
        return;
    }
    // The stored data is dot-stuffed; the file is not.
    if (!s.cont && l.size() >= 2 && l[0] == '.' && l[1] == '.') l.remove_prefix(1);
    std::array<char, kMimeDecodeMax + 1> buf;
    const int n = qn::decode_uu(l, buf);
    if (n > 0) put_bytes(m, std::string_view(buf.data(), static_cast<size_t>(n)));
}

// --- the multipart levels --------------------------------------------------------

// The record being read, from the top following inchild; depth counts the
// levels below the top.
mimeinfo* current_record(int c, mimeinfo* top, int& depth, bool quiet = false) {
    mimeinfo* r = top;
    depth = 0;
    while (r->inchild >= 0) {
        mimeinfo* child = mime_child(*r, r->inchild);
        if (!child) {
            if (!quiet) XMSG(4, " in=%02d: MIME tracking code failed. Repairing depth records", c);
            r->inchild = -1;
            break;
        }
        r = child;
        depth++;
    }
    return r;
}

// Footer placement at a boundary of record r.
void place_footer(int c, mimeinfo& r) {
    const int idx = r.parts - 1;
    if (idx < 0 || idx >= kMimeParts) return;
    const int type = mime_part(r, idx).type;
    if (!(type & 1) || r.footerstate != 1) return;
    // The footer goes only into a message that has not passed a server yet.
    const CChan* ch = chan_get(c);
    if (ch && ch->content.rcvd == 0) cmd_addfooter(c, (type & 2) ? 1 : 0);
    if (!r.altern) r.footerstate = 2;
}

void reset_part_header(MimeScan& s) {
    s.field.clear();
    s.fieldlong = false;
    s.pdecode = MD_NONE;
    s.pdisp = 0;
    s.ptype = 0;
    s.pname.clear();
    s.pboundary.clear();
    s.haveboundary = false;
}

// The decoding a Content-Transfer-Encoding value asks for.
int transfer_encoding(std::string_view value) {
    std::string head;
    std::vector<MimeParam> params;
    mime_params(value, head, params);
    if (head == "base64") return MD_BASE64;
    if (head == "x-uue" || head == "x-uuencode" || head == "uuencode") return MD_UUE;
    if (head == "quoted-printable") return MD_QP;
    return MD_NONE;
}

// One header field of a part, taken whole.
void part_field(int c, MimeState& m, std::string_view field) {
    MimeScan& s = m.mimescan;
    if (s.fieldlong) {
        // A field past the bound may hide a name or a boundary.
        s.unnamed = 1;
        s.unextracted = 1;
    }
    std::string name;
    std::string_view value;
    if (!split_field(field, name, value)) return;
    if (name == "content-transfer-encoding") {
        s.pdecode = transfer_encoding(value);
        return;
    }
    std::string head;
    std::vector<MimeParam> params;
    if (name == "content-disposition") {
        mime_params(value, head, params);
        s.pdisp = head.starts_with("inline") ? 1 : head.starts_with("attachment") ? 2 : 0;
        m.mimedisp = s.pdisp;
    } else if (name == "content-type") {
        mime_params(value, head, params);
        if (head.starts_with("multipart/alternative")) m.mimealtern = 1;
        if (head.starts_with("text/")) s.ptype |= 1;
        if (head.starts_with("text/htm")) s.ptype |= 2;
        if (head.starts_with("multipart/")) s.ptype |= 4;
        if (head.starts_with("message/")) s.ptype |= 8;
        for (const MimeParam& p : params)
            if (p.name == "boundary" && !s.haveboundary) {
                s.pboundary = p.value;
                s.haveboundary = true;
            }
    } else {
        return;
    }
    const bool had = !s.pname.empty();
    take_names(c, params, s.pname);
    if (!had && !s.pname.empty())
        MIMETRACE(" in=%02d: Found partname %s", c, qn::printable(s.pname).c_str());
}

void open_child(int c, MimeState& m, mimeinfo& r, int depth, const std::string& sep) {
    const int idx = r.parts - 1;
    if (idx < 0 || idx >= kMimeParts) {
        limit_reached(c, m, "parts");
        return;
    }
    if (depth + 1 >= kMimeDepthMax || m.mimerecords >= kMimeRecordsMax) {
        limit_reached(c, m, "levels");
        return;
    }
    m.mimerecords++;
    mimetree child(mime_alloc());
    child->sep = sep;
    child->footerstate = r.footerstate;
    child->altern = m.mimealtern;
    m.mimealtern = 0;
    if (!r.altern) r.footerstate = 2;
    r.inchild = idx;
    MIMETRACE(" in=%02d: Found sub-MIME message at depth %d with boundary=\"%s\"", c, depth,
              qn::printable(child->sep).c_str());
    mime_part(r, idx).child = std::move(child);
}

// The blank line that ends a part's header block: the part opens its
// nested level, or its extraction, or is read as it stands.
void end_part_header(int c, MimeState& m, mimeinfo& r, int depth) {
    MimeScan& s = m.mimescan;
    const int idx = r.parts - 1;
    const bool stored = idx >= 0 && idx < kMimeParts;
    r.inbody = 1;
    r.substate = 0;
    m.mimedisp = 0;
    if (stored) {
        mime_part(r, idx).type = s.ptype & 3;
        mime_part(r, idx).name = s.pname;
    }
    if (s.haveboundary) {
        // A multipart part is its nested level; it is never extracted itself.
        open_child(c, m, r, depth, s.pboundary);
        reset_part_header(s);
        return;
    }
    int decode = s.pdecode;
    std::string name = s.pname;
    // A part with a name is an attachment, however it is encoded; so is an
    // encoded part that is not text, with or without a name.
    if (name.empty() && !(s.ptype & 1) && (decode == MD_BASE64 || decode == MD_UUE || s.pdisp == 2))
        name = "noname";
    if ((s.pdisp == 1 || s.pdisp == 2 || !name.empty()) && decode == MD_NONE) decode = MD_PLAIN;
    r.mimedecode = MD_NONE;
    if (decode != MD_NONE && !name.empty() && extracting()) {
        if (!stored) {
            // Past the parts followed: not extracted, so not scanned.
            s.unextracted = 1;
        } else {
            mime_part(r, idx).type = 0;
            std::string dir;
            if (mime_createpref(dir, name) &&
                open_extraction(c, m, decode, &r, dir, name, "MIME file")) {
                r.mimedecode = decode;
                MIMETRACE(" in=%02d: Decoding this attachment to %s", c,
                          qn::printable(m.attachedfiles.front().string1).c_str());
            }
        }
    }
    if (!stored || !(mime_part(r, idx).type & 1)) r.footerstate = 2;
    reset_part_header(s);
}

// The current part of r ends (at a boundary of r): what its header said
// is taken, its extraction is finished.
void end_part(int c, MimeState& m, mimeinfo& r) {
    MimeScan& s = m.mimescan;
    if (r.parts > 0 && r.inbody == 0 && r.substate != MS_CLOSED) {
        // A header block that no blank line ended still names the part.
        part_field(c, m, s.field);
        reset_part_header(s);
    }
    place_footer(c, r);
    finish_open(c, m);
    r.mimedecode = MD_NONE;
}

// A line starting "--" while the message is multipart: true when it is a
// boundary of an open level and was taken as such.
bool boundary_line(int c, MimeState& m, mimeinfo* top, mimeinfo* cur, int depth,
                   std::string_view line) {
    std::string_view text = line.substr(2);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    std::vector<std::pair<mimeinfo*, int>> chain;
    for (mimeinfo* r = top; r;) {
        chain.emplace_back(r, static_cast<int>(chain.size()));
        if (r == cur || r->inchild < 0) break;
        r = mime_child(*r, r->inchild);
    }
    mimeinfo* found = nullptr;
    int fdepth = 0;
    bool closing = false;
    for (auto it = chain.rbegin(); it != chain.rend() && !found; ++it) {
        const std::string& sep = it->first->sep;
        if (text == sep || (text.size() == sep.size() + 2 && text.starts_with(sep) &&
                            text.substr(sep.size()) == "--")) {
            found = it->first;
            fdepth = it->second;
            closing = text.size() != sep.size();
        }
    }
    if (!found) {
        for (const auto& [r, d] : chain)
            if (!r->sep.empty() && text.starts_with(r->sep)) {
                XMSG(4, " in=%02d: ***ERROR*** Invalid MIME separator \"%s\"", c,
                     qn::printable(line.substr(0, 200)).c_str());
                break;
            }
        return false;
    }
    if (found != cur) {
        // An outer level's boundary closes the levels inside it; what they
        // were extracting is finished and kept.
        XMSG(4, " in=%02d: ***ERROR*** Found an out of order MIME boundary (depth %d) \"%s\"", c,
             fdepth, qn::printable(line.substr(0, 200)).c_str());
        if (cur->parts > 0 && cur->inbody == 0) {
            part_field(c, m, m.mimescan.field);
            reset_part_header(m.mimescan);
        }
        finish_open(c, m);
        found->inchild = -1;
        cur = found;
        depth = fdepth;
    }
    if (closing) {
        MIMETRACE(" in=%02d: Found end of depth %d MIME part with boundary \"%s\"", c, depth,
                  qn::printable(cur->sep).c_str());
        end_part(c, m, *cur);
        cur->substate = MS_CLOSED;
        reset_part_header(m.mimescan);
        // Reading returns to the level above.
        if (depth > 0) chain[static_cast<size_t>(depth - 1)].first->inchild = -1;
        return true;
    }
    if (m.mimeparts >= kMimePartsTotal) {
        limit_reached(c, m, "parts");
        return false;
    }
    m.mimeparts++;
    end_part(c, m, *cur);
    if (cur->parts < INT32_MAX) cur->parts++;
    cur->substate = 1;
    cur->inbody = 0;
    cur->inchild = -1;
    reset_part_header(m.mimescan);
    MIMETRACE(" in=%02d: Found MIME part %d, depth %d with boundary \"%s\"", c, cur->parts, depth,
              qn::printable(cur->sep).c_str());
    return true;
}

// Adds text to the header field being collected, within its bound.
void collect(MimeScan& s, std::string_view text) {
    if (s.field.size() + text.size() > kMimeFieldMax) {
        s.fieldlong = true;
        text = text.substr(0, kMimeFieldMax - std::min(kMimeFieldMax, s.field.size()));
    }
    s.field.append(text);
}

// A header line of a part (the record's inbody is 0).
void part_header(int c, MimeState& m, mimeinfo& r, int depth, std::string_view raw) {
    MimeScan& s = m.mimescan;
    if (s.cont) {
        // The rest of a cut line belongs to the field it began.
        collect(s, raw);
        return;
    }
    const std::string_view t = trimmed(raw);
    if (t.empty()) {
        part_field(c, m, s.field);
        s.field.clear();
        end_part_header(c, m, r, depth);
        return;
    }
    if (raw[0] == ' ' || raw[0] == '\t') {
        collect(s, " ");
        collect(s, t);
        return;
    }
    part_field(c, m, s.field);
    s.field.clear();
    s.fieldlong = false;
    collect(s, raw);
}

// A body line of a part (the record's inbody is 1).
void part_body(int c, MimeState& m, mimeinfo& r, std::string_view line) {
    MimeScan& s = m.mimescan;
    if (r.parts > kMimeParts) return;
    if (s.open && s.owner == &r) {
        std::string out;
        switch (s.open) {
            case MD_BASE64: {
                // Decoded straight into the chunk buffer: this runs for
                // every line of every attachment.
                const size_t before = m.mimebuf.size();
                b64_stream(line, s.carry, m.mimebuf);
                s.bytes += static_cast<int>(m.mimebuf.size() - before);
                flush_chunks(m);
                return;
            }
            case MD_PLAIN:
                // The stored data is dot-stuffed; the attachment is not.
                if (!s.cont && line.size() >= 2 && line[0] == '.' && line[1] == '.')
                    line.remove_prefix(1);
                put_plain(m, line);
                return;
            case MD_QP:
                if (!s.cont && line.size() >= 2 && line[0] == '.' && line[1] == '.')
                    line.remove_prefix(1);
                // A cut line goes on in the next piece: no line end yet.
                if (s.cut)
                    qp_line(std::string(line) + "=", out);
                else
                    qp_line(line, out);
                put_bytes(m, out);
                return;
            case MD_UUE:
                if (s.uustate == 0) {
                    if (!s.cont && line.starts_with("begin ")) {
                        s.uustate = 1;
                        const std::string n = uu_begin_name(line, false);
                        if (!n.empty()) cmd_checkattachname(c, n);
                    }
                    return;
                }
                if (s.uustate != 1) return;
                if (!s.cont && line.starts_with("end")) {
                    s.uustate = 2;
                    return;
                }
                {
                    if (!s.cont && line.size() >= 2 && line[0] == '.' && line[1] == '.')
                        line.remove_prefix(1);
                    std::array<char, kMimeDecodeMax + 1> buf;
                    const int n = qn::decode_uu(line, buf);
                    if (n > 0) put_bytes(m, std::string_view(buf.data(), static_cast<size_t>(n)));
                }
                return;
            case OX_UU:
                uu_line(c, m, line);
                return;
            default:
                return;
        }
    }
    if (s.open || s.cont) return;
    // A uuencoded file inside a part that is not decoded.
    const std::string name = uu_begin_name(line, true);
    if (name.empty()) return;
    cmd_checkattachname(c, name);
    if (uudecode_on(s)) open_uu(c, m, &r, name);
}

// One header field of the message itself, taken whole.
void message_field(int c, CChan& ch, std::string_view field) {
    MimeState& m = ch.content.mime;
    MimeScan& s = m.mimescan;
    if (s.fieldlong) s.unnamed = 1;
    std::string name;
    std::string_view value;
    if (!split_field(field, name, value)) return;
    if (name == "content-transfer-encoding") {
        if (icontains(value, "base64")) m.mimewhole64 = 1;
        s.wholedecode = transfer_encoding(value);
        return;
    }
    std::string head;
    std::vector<MimeParam> params;
    std::string first;
    if (name == "content-disposition") {
        mime_params(value, head, params);
        if (head.starts_with("attachment")) m.mimewholedisp = 1;
        take_names(c, params, first);
        if (!first.empty()) m.mimewholename = first.substr(0, kMimeNameMax);
        return;
    }
    if (name != "content-type") return;
    mime_params(value, head, params);
    if (head.starts_with("text/")) s.wholetype |= 1;
    if (head.starts_with("multipart/")) s.wholetype |= 4;
    if (head.starts_with("message/")) s.wholetype |= 8;
    take_names(c, params, first);
    if (!first.empty() && m.mimewholename.empty()) m.mimewholename = first.substr(0, kMimeNameMax);
    if (m.mimestate == 2) return;
    if (head.starts_with("multipart/alternative")) m.mimealtern = 1;
    m.mimestate = 1;
    for (const MimeParam& p : params) {
        if (p.name != "boundary") continue;
        m.mimeinfo.reset(mime_alloc());
        m.mimeinfo->sep = p.value;
        m.mimeinfo->altern = m.mimealtern;
        m.mimealtern = 0;
        m.mimeinfo->substate = 0;
        m.mimeinfo->footerstate = ch.txn.footer.empty() ? 0 : 1;
        m.mimestate = 2;
        return;
    }
}

// A line of the message header (body 0).
void message_header(int c, CChan& ch, std::string_view raw) {
    MimeState& m = ch.content.mime;
    MimeScan& s = m.mimescan;
    if (raw.empty()) {
        message_field(c, ch, s.field);
        s.field.clear();
        s.fieldlong = false;
        // A message that is one named part which is not text is an
        // attachment as a whole, with or without its disposition.
        if (!m.mimeinfo && m.mimewholedisp != 1 && !m.mimewholename.empty() &&
            !(s.wholetype & (1 | 4 | 8)))
            m.mimewholedisp = 1;
        if (m.mimewholedisp == 1 && m.mimewholename.empty()) m.mimewholedisp = 0;
        return;
    }
    if (raw[0] == ' ' || raw[0] == '\t') {
        collect(s, " ");
        collect(s, trimmed(raw));
        return;
    }
    // A Content-Type whose parameters go on without the leading blank of a
    // folded line: a line whose first of ':', ';' and '=' is no ':'.
    if (m.mimestate != 2 && !s.field.empty()) {
        std::string name;
        std::string_view value;
        const size_t p = raw.find_first_of(":;=");
        if (split_field(s.field, name, value) && name == "content-type" &&
            (p == std::string_view::npos || raw[p] != ':')) {
            collect(s, " ");
            collect(s, trimmed(raw));
            return;
        }
    }
    message_field(c, ch, s.field);
    s.field.clear();
    s.fieldlong = false;
    collect(s, raw);
}

}  // namespace

// --- records ------------------------------------------------------------------------

mimeinfo* mime_alloc() { return new mimeinfo(); }

MimePart& mime_part(mimeinfo& r, int idx) {
    const size_t i = static_cast<size_t>(idx < 0 ? 0 : idx);
    if (r.part.size() <= i) r.part.resize(i + 1);
    return r.part[i];
}

mimeinfo* mime_child(const mimeinfo& r, int idx) {
    if (idx < 0 || static_cast<size_t>(idx) >= r.part.size()) return nullptr;
    return r.part[static_cast<size_t>(idx)].child.get();
}

void mime_free(mimeinfo* tree) {
    // Children own their children; a deep tree is bounded by kMimeDepthMax.
    delete tree;
}

// --- the extraction choice ------------------------------------------------------------

int mime_createpref(std::string& dir, std::string_view name) {
    std::string ext;
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && name.size() - dot - 1 <= kExtMax)
        ext = std::string(name.substr(dot + 1));
    dir = work_dir();
    std::string chosen;
    bool match = false;
    for (int i = 0, n = qn::qnc_n(qn::M_EXTRACT_MIME); i < n && !match; i++) {
        const std::string_view v = qn::qnc_sgetn(qn::M_EXTRACT_MIME, i);
        if (v.empty()) continue;
        if (value_takes(v, ext)) {
            chosen = std::string(v.substr(0, v.find(' ')));
            match = true;
        }
    }
    if (!match) return 0;
    for (int i = 0, n = qn::qnc_n(qn::M_EXTRACT_MIME_EXCEPT); i < n; i++) {
        const std::string_view v = qn::qnc_sgetn(qn::M_EXTRACT_MIME_EXCEPT, i);
        if (!v.empty() && value_takes(v, ext)) return 0;
    }
    if (!chosen.empty() && (chosen.back() == '/' || chosen.back() == '\\')) chosen.pop_back();
    if (chosen.empty()) return 0;
    // Extraction directories are the server's alone.
    if (mkdir(chosen.c_str(), 0700) != 0 && errno != EEXIST) {
        dir = chosen + "/";
        return 1;  // the creation of the file reports it
    }
    dir = chosen + "/";
    return 1;
}

// --- the scanner ------------------------------------------------------------------------

void mime_linepiece(int c, bool cont, bool cut) {
    CChan* ch = chan_get(c);
    if (!ch) return;
    ch->content.mime.mimescan.cont = cont;
    ch->content.mime.mimescan.cut = cut;
}

int mime_checkline(int c, const char* line, int body) {
    CChan* ch = chan_get(c);
    if (!ch || !line) {
        XMSG(4, " in=%02d: ***ERROR*** Got MIME line for unintialised channel", c);
        return 0;
    }
    MimeState& m = ch->content.mime;
    std::string_view raw(line);
    if (raw.size() > kLineMax) raw = raw.substr(0, kLineMax);
    if (!body) {
        message_header(c, *ch, raw);
        return 0;
    }
    std::array<char, kMimeDecodeMax + 1> buf;
    // Read once per message: this runs for every line.
    if (m.filter64 < 0) m.filter64 = qn::qnc_true(qn::M_FILTER_BASE64) ? 1 : 0;
    if (m.filter64 && dospam()) {
        const int n = qn::decode_base64(raw, buf);
        if (n >= 1) cmd_filterline(c, std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    if (!m.mimeinfo || m.mimestate != 2) return 0;
    std::string_view work = raw;
    std::string whole;
    if (m.mimewhole64) {
        std::string carry;
        b64_stream(raw, carry, whole);
        if (!whole.empty()) work = whole;
    }
    mimeinfo* top = m.mimeinfo.get();
    int depth = 0;
    mimeinfo* cur = current_record(c, top, depth);
    if (!m.mimescan.cont && work.starts_with("--") && boundary_line(c, m, top, cur, depth, work))
        return 0;
    // The preamble and the epilogue are no part.
    if (cur->parts == 0 || cur->substate == MS_CLOSED) return 0;
    if (cur->inbody == 0)
        part_header(c, m, *cur, depth, work);
    else
        part_body(c, m, *cur, work);
    return 0;
}

int mime_bodyrules(int c) {
    const CChan* ch = chan_get(c);
    if (!ch || !ch->content.mime.mimeinfo || !ch->content.gothdr) return 1;
    const MimeState& m = ch->content.mime;
    int depth = 0;
    mimeinfo* cur = current_record(c, m.mimeinfo.get(), depth, true);
    if (cur->parts == 0 || cur->substate == MS_CLOSED || cur->inbody == 0) return 1;
    const int idx = cur->parts - 1;
    if (idx >= kMimeParts) return 1;
    if (m.mimescan.open && m.mimescan.owner == cur) return 0;
    return (mime_part(*cur, idx).type & 1) ? 1 : 0;
}

int mime_unextracted(int c) {
    const CChan* ch = chan_get(c);
    return ch ? ch->content.mime.mimescan.unextracted : 0;
}

int mime_unnamed(int c) {
    const CChan* ch = chan_get(c);
    return ch ? ch->content.mime.mimescan.unnamed : 0;
}

void mime_enddata(int c) {
    CChan* ch = chan_get(c);
    if (!ch) return;
    MimeState& m = ch->content.mime;
    MimeScan& s = m.mimescan;
    if (!ch->content.gothdr) {
        // A header that never ended still names what it names.
        message_field(c, *ch, s.field);
        s.field.clear();
    } else if (m.mimeinfo) {
        int depth = 0;
        mimeinfo* cur = current_record(c, m.mimeinfo.get(), depth, true);
        if (cur->parts > 0 && cur->inbody == 0 && cur->substate != MS_CLOSED) {
            part_field(c, m, s.field);
            reset_part_header(s);
        }
    }
    if (s.open == OX_WHOLE) {
        mime_dumpline(c, nullptr);
        return;
    }
    finish_open(c, m);
    if (m.mimewholedisp == 1) m.mimewholedisp = 0;
}

void mime_dumpline(int c, const char* line) {
    CChan* ch = chan_get(c);
    if (!ch) return;
    MimeState& m = ch->content.mime;
    MimeScan& s = m.mimescan;
    if (!extracting()) return;
    if (!line) {
        if (s.open == OX_WHOLE) finish_open(c, m);
        m.mimewholedisp = 0;
        return;
    }
    if (s.open != OX_WHOLE) {
        if (s.open || s.wholetried || m.mimewholedisp != 1 || m.mimewholename.empty()) return;
        // One try: a file begun at a later line would hold a part of the
        // attachment and pass for all of it.
        s.wholetried = true;
        std::string dir;
        if (!mime_createpref(dir, m.mimewholename)) return;
        if (!open_extraction(c, m, OX_WHOLE, nullptr, dir, file_name_of(m.mimewholename),
                             "message file"))
            return;
        MIMESAY(" in=%02d: Found message file %s.", c, qn::printable(m.uuname).c_str());
    }
    std::string_view l(line);
    std::string out;
    switch (s.wholedecode) {
        case MD_BASE64:
            b64_stream(l, s.carry, out);
            break;
        case MD_QP:
            if (!s.cont && l.size() >= 2 && l[0] == '.' && l[1] == '.') l.remove_prefix(1);
            if (s.cut)
                qp_line(std::string(l) + "=", out);
            else
                qp_line(l, out);
            break;
        default:
            if (!s.cont && l.size() >= 2 && l[0] == '.' && l[1] == '.') l.remove_prefix(1);
            out.assign(l);
            if (!s.cut) out += '\n';
            break;
    }
    put_bytes(m, out);
}

void uu_checkline(int c, const char* line) {
    CChan* ch = chan_get(c);
    if (!ch || !line) return;
    MimeState& m = ch->content.mime;
    MimeScan& s = m.mimescan;
    const std::string_view l(line);
    if (s.open == OX_UU) {
        uu_line(c, m, l);
        return;
    }
    if (s.open || s.cont) return;
    // Names are checked whether or not uuencoded files are decoded; the
    // loose form of the begin line only where they are.
    const bool decode = uudecode_on(s);
    const std::string name = uu_begin_name(l, !decode);
    if (name.empty()) return;
    cmd_checkattachname(c, name);
    if (decode) open_uu(c, m, nullptr, name);
}

// --- the fingerprint cache -------------------------------------------------------------

void cmd_store_fp(long long, const std::string& print, const std::string& name, int size) {
    FpCache& c = FP();
    const std::string key = fp_key(print, size);
    auto it = c.index.find(key);
    if (it != c.index.end()) {
        // The same content again: one entry, moved to the front.
        it->second->name = name;
        c.entries.splice(c.entries.begin(), c.entries, it->second);
        return;
    }
    c.entries.push_front(FpEntry{size, 0, print, name});
    c.index[key] = c.entries.begin();
    while (c.entries.size() > kFpCacheMax) {
        c.index.erase(fp_key(c.entries.back().print, c.entries.back().size));
        c.entries.pop_back();
    }
}

void cmd_flag_fp(const std::string& print, const std::string& name, int size) {
    if (print.empty()) return;
    if (!fp_find(print, size)) cmd_store_fp(qn::clock_now(), print, name, size);
    if (FpEntry* e = fp_find(print, size)) e->infected = 1;
}

int cmd_check_fp(const std::string& print, const std::string&, int size) {
    if (print.empty()) return 0;
    const FpEntry* e = fp_find(print, size);
    return e ? e->infected : 0;
}

size_t fp_count() { return FP().entries.size(); }

void cmd_free_fp() {
    FP().entries.clear();
    FP().index.clear();
}

void cmd_clear_fp(int force) {
    FpCache& c = FP();
    const long long now = qn::clock_now();
    if (!force && now - c.cleared < kFpClearSecs) return;
    cmd_free_fp();
    c.cleared = now;
}

}  // namespace mta
