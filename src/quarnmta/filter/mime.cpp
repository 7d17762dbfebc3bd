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
// Outside input never chooses a path: a name loses every directory part,
// every extraction file gets a name of its own (the channel number and a
// counter of the message's files beside the name) and is created new, never
// opened over something that is there (O_EXCL, so no link is followed),
// readable by the server alone.  The structure is bounded: nesting deeper
// than kMimeDepthMax levels or more than kMimePartsTotal boundaries in one
// message are read as content of the level reached.  Malformed structure
// never stops a message: it is only scanned less.
//
// Owns the fingerprint cache; the per-message state lives in the channel's
// content part.
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>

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
#include "shared/clock.h"
#include "shared/codec.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_FILTER;
constexpr int kFpClearSecs = 86400;
constexpr size_t kExtMax = 10;
constexpr int kCreateTries = 100;    // names tried for one extraction file
constexpr size_t kMimeChunk = 4096;  // decoded bytes written and chained at once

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

// The text after the last '/' or '\'.
std::string last_component(std::string_view name) {
    const size_t p = name.find_last_of("/\\");
    return std::string(p == std::string_view::npos ? name : name.substr(p + 1));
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

// A boundary value: a leading double quote dropped, and only then a
// trailing one.
std::string unquoted_boundary(std::string_view v) {
    if (!v.empty() && v.front() == '"') {
        v.remove_prefix(1);
        if (!v.empty() && v.back() == '"') v.remove_suffix(1);
    }
    return std::string(v);
}

// The parameters of a header: split at ';', blanks and tabs skipped, an
// empty one ends the scan.  fn returns false to end it too.
template <typename Fn>
void each_param(std::string_view text, Fn fn) {
    while (true) {
        const size_t semi = text.find(';');
        std::string_view p = skip_blanks(text.substr(0, semi));
        if (p.empty()) return;
        if (!fn(p)) return;
        if (semi == std::string_view::npos) return;
        text = text.substr(semi + 1);
    }
}

// The boundary named among the parameters of text, "" none.
bool find_boundary(std::string_view text, std::string& out) {
    bool found = false;
    each_param(text, [&](std::string_view p) {
        if (!istarts(p, "boundary=")) return true;
        out = unquoted_boundary(skip_blanks(p.substr(9)));
        found = true;
        return false;
    });
    return found;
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
qn::MonFile create_extraction(int c, ChanContent& m, const std::string& dir,
                              const std::string& name, std::string& path) {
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

void add_attached(ChanContent& m, int size, const std::string& path, const std::string& print) {
    m.attachedfiles.push_front(datalist{size, 0, path, print});
}

void write_chunk(ChanContent& m, std::string_view chunk) {
    if (FILE* f = m.mimefile.get()) fwrite(chunk.data(), 1, chunk.size(), f);
}

// --- the multipart levels --------------------------------------------------------

// The record being read, from the top following inchild; depth counts the
// levels below the top.
mimeinfo* current_record(int c, mimeinfo* top, int& depth) {
    mimeinfo* r = top;
    depth = 0;
    while (r->inchild >= 0) {
        mimeinfo* child = mime_child(*r, r->inchild);
        if (!child) {
            XMSG(4, " in=%02d: MIME tracking code failed. Repairing depth records", c);
            r->inchild = -1;
            break;
        }
        r = child;
        depth++;
    }
    return r;
}

// Footer placement at a boundary of record r.
void place_footer(int c, ChanContent& m, mimeinfo& r) {
    const int idx = r.parts - 1;
    if (idx < 0 || idx >= kMimeParts) return;
    const int type = mime_part(r, idx).type;
    if (!(type & 1) || r.footerstate != 1) return;
    if (m.rcvd == 0) cmd_addfooter(c, (type & 2) ? 1 : 0);
    if (!r.altern) r.footerstate = 2;
}

// The current part of r ends: its extraction file is closed and recorded.
void finish_part(int c, ChanContent& m, mimeinfo& r) {
    const int idx = r.parts - 1;
    const bool decoding = r.mimedecode != MD_NONE && m.mimefile;
    if (decoding && !m.mimebuf.empty()) {
        write_chunk(m, m.mimebuf);
        qn::Md5Digest print;
        std::copy(m.mimeprint.begin(), m.mimeprint.end(), print.begin());
        print = chained(print, m.mimebuf);
        std::copy(print.begin(), print.end(), m.mimeprint.begin());
    }
    m.mimebuf.clear();
    m.mimefile.reset();
    const std::string name = m.mimename;
    m.mimename.clear();
    if (decoding && idx >= 0 && idx < kMimeParts) {
        const std::string print = printed(m.mimeprint);
        const std::string& pname = mime_part(r, idx).name;
        if (!pname.empty()) cmd_store_fp(qn::clock_now(), print, pname, r.bytes);
        const char* kind = r.mimedecode == MD_BASE64  ? "base64"
                           : r.mimedecode == MD_PLAIN ? "plaintext"
                           : r.mimedecode == MD_UUE   ? "uuencoded"
                                                      : "unknown";
        MIMETRACE(" in=%02d: Stopped decoding %s attachment %s at %d bytes (fingerprint: %s)", c,
                  kind, pname.empty() ? "(name unknown)" : qn::printable(pname).c_str(), r.bytes,
                  print.c_str());
        add_attached(m, r.bytes, m.mimepath, print);
        m.mimepath.clear();
        r.bytes = 0;
    } else if (!m.mimepath.empty()) {
        // A file opened for a part that is not recorded goes at once.
        DUPREMOVE(m.mimepath.c_str());
        m.mimepath.clear();
    }
    (void)name;
    r.mimedecode = MD_NONE;
}

void limit_reached(int c, ChanContent& m, const char* what) {
    if (!m.mimelimit) {
        m.mimelimit = 1;
        XMSG(4, " in=%02d: MIME structure has too many %s; the rest is read as content", c, what);
    }
}

// A line starting "--" while the message is multipart.
void boundary_line(int c, ChanContent& m, mimeinfo* top, mimeinfo* cur, int depth,
                   std::string_view line) {
    std::string_view text = line.substr(2);
    if (!text.starts_with(cur->sep)) {
        // An outer level's boundary re-synchronises on that level.
        mimeinfo* found = nullptr;
        int fdepth = 0, d = 0;
        for (mimeinfo* r = top; r;) {
            if (text.starts_with(r->sep)) {
                found = r;
                fdepth = d;
            }
            if (r == cur || r->inchild < 0 || r->inchild >= kMimeParts) break;
            r = mime_child(*r, r->inchild);
            d++;
        }
        if (!found) return;
        XMSG(4, " in=%02d: ***ERROR*** Found an out of order MIME boundary (depth %d) \"%s\"", c,
             fdepth, qn::printable(line.substr(0, 200)).c_str());
        found->inchild = -1;
        cur = found;
        depth = fdepth;
    }
    std::string_view rest = text.substr(cur->sep.size());
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r'))
        rest.remove_suffix(1);
    if (rest == "--") {
        MIMETRACE(" in=%02d: Found end of depth %d MIME part with boundary \"%s\"", c, depth,
                  qn::printable(cur->sep).c_str());
        place_footer(c, m, *cur);
        finish_part(c, m, *cur);
        cur->substate = MS_CLOSED;
        // Reading returns to the level above.
        mimeinfo* parent = nullptr;
        for (mimeinfo* r = top; r && r != cur;) {
            parent = r;
            if (r->inchild < 0 || r->inchild >= kMimeParts) break;
            r = mime_child(*r, r->inchild);
        }
        if (parent && parent != cur) parent->inchild = -1;
        return;
    }
    if (rest.empty()) {
        if (m.mimeparts >= kMimePartsTotal) {
            limit_reached(c, m, "parts");
            return;
        }
        m.mimeparts++;
        place_footer(c, m, *cur);
        finish_part(c, m, *cur);
        if (cur->parts < INT32_MAX) cur->parts++;
        cur->substate = 1;
        cur->inbody = 0;
        MIMETRACE(" in=%02d: Found MIME part %d, depth %d with boundary \"%s\"", c, cur->parts,
                  depth, qn::printable(cur->sep).c_str());
        return;
    }
    XMSG(4, " in=%02d: ***ERROR*** Invalid MIME separator \"%s\"", c,
         qn::printable(line.substr(0, 200)).c_str());
}

// A part names itself.
void name_part(int c, mimeinfo& r, int depth, std::string_view value) {
    const int idx = r.parts - 1;
    if (idx < 0 || idx >= kMimeParts || !mime_part(r, idx).name.empty()) return;
    if (!value.empty() && value.front() == '"') value.remove_prefix(1);
    if (!value.empty() && value.back() == '"') value.remove_suffix(1);
    std::string name = last_component(value);
    if (name.empty()) return;
    mime_part(r, idx).name = name;
    MIMETRACE(" in=%02d: Found partname %s for depth %d, part %d, boundary \"%s\"", c,
              qn::printable(name).c_str(), depth, idx, qn::printable(r.sep).c_str());
    cmd_checkattachname(c, name);
}

void open_child(int c, ChanContent& m, mimeinfo& r, int depth, std::string_view value) {
    const int idx = r.parts - 1;
    if (idx < 0 || idx >= kMimeParts) return;
    if (depth + 1 >= kMimeDepthMax || m.mimerecords >= kMimeRecordsMax) {
        limit_reached(c, m, "levels");
        return;
    }
    m.mimerecords++;
    mimetree child(mime_alloc());
    child->sep = unquoted_boundary(value);
    child->footerstate = r.footerstate;
    child->altern = m.mimealtern;
    m.mimealtern = 0;
    if (!r.altern) r.footerstate = 2;
    r.inchild = idx;
    MIMETRACE(" in=%02d: Found sub-MIME message at depth %d with boundary=\"%s\"", c, depth,
              qn::printable(child->sep).c_str());
    mime_part(r, idx).child = std::move(child);
}

// A header line of a part (the record's inbody is 0).
void part_header(int c, ChanContent& m, mimeinfo& r, int depth, std::string_view raw,
                 std::string_view t) {
    const int idx = r.parts - 1;
    if (t.empty()) {
        if ((m.mimedisp == 1 || m.mimedisp == 2) && r.mimedecode == MD_NONE)
            r.mimedecode = MD_PLAIN;
        m.mimedisp = 0;
        if (r.mimedecode != MD_NONE) {
            bool extract = false;
            if (qn::qnc_n(qn::M_EXTRACT_MIME) > 0 && qn::qnc_sgetn(qn::M_EXTRACT_MIME, 0)[0]) {
                if (r.parts == 0)
                    XMSG(4, " in=%02d: Extraction requested for multipart MIME at level 0!", c);
                else if (idx < kMimeParts && !mime_part(r, idx).name.empty())
                    extract = true;
            }
            if (extract) {
                const std::string& name = mime_part(r, idx).name;
                mime_part(r, idx).type = 0;
                std::string dir;
                if (!mime_createpref(dir, name)) {
                    r.mimedecode = MD_NONE;
                } else {
                    std::string path;
                    qn::MonFile f = create_extraction(c, m, dir, name, path);
                    if (!f) {
                        XMSG(4, " in=%02d: Error extracting MIME file %s: %s", c,
                             qn::printable(name).c_str(), strerror(errno));
                        r.mimedecode = MD_NONE;
                    } else {
                        m.mimefile = std::move(f);
                        m.mimename = name;
                        m.mimepath = path;
                        m.mimeprint.fill(0);
                        r.bytes = 0;
                        MIMETRACE(" in=%02d: Decoding this attachment to %s", c,
                                  qn::printable(path).c_str());
                    }
                }
            } else {
                r.mimedecode = MD_NONE;
            }
        }
        r.inbody = 1;
        r.substate = 0;
        if (idx < 0 || idx >= kMimeParts || !(mime_part(r, idx).type & 1)) r.footerstate = 2;
        return;
    }
    if (r.substate == MS_CLOSED || r.parts == 0) return;
    std::string_view params;
    if (raw.empty() || (raw[0] != ' ' && raw[0] != '\t')) {
        r.substate = 1;
        if (istarts(t, "Content-Transfer-Encoding: base64")) {
            r.mimedecode = MD_BASE64;
        } else if (istarts(t, "Content-Transfer-Encoding: x-uue")) {
            r.mimeuustate = 0;
            r.mimedecode = MD_UUE;
        } else if (istarts(t, "Content-Disposition: ")) {
            r.substate = 4;
            const std::string_view v = t.substr(21);
            m.mimedisp = istarts(v, "inline") ? 1 : istarts(v, "attachment") ? 2 : 0;
            params = v;
        } else if (istarts(t, "Content-Type: ")) {
            r.substate = 2;
            const std::string_view v = t.substr(14);
            if (istarts(v, "multipart/alternative")) m.mimealtern = 1;
            if (idx >= 0 && idx < kMimeParts) {
                if (istarts(v, "text/")) mime_part(r, idx).type |= 1;
                if (istarts(v, "text/htm")) mime_part(r, idx).type |= 2;
            }
            params = v;
        }
    } else {
        params = t;
    }
    if (r.substate != 2 && r.substate != 4) return;
    each_param(params, [&](std::string_view p) {
        if (r.substate == 2 && istarts(p, "boundary=")) {
            open_child(c, m, r, depth, skip_blanks(p.substr(9)));
            return false;
        }
        if (p.starts_with("name="))
            name_part(c, r, depth, p.substr(5));
        else if (p.starts_with("filename="))
            name_part(c, r, depth, p.substr(9));
        return true;
    });
}

// A body line of a part (the record's inbody is 1).
void part_body(ChanContent& m, mimeinfo& r, std::string_view line) {
    if (r.mimedecode == MD_NONE || !m.mimefile) return;
    std::array<char, kMimeDecodeMax + 1> buf;
    qn::Md5Digest print;
    std::copy(m.mimeprint.begin(), m.mimeprint.end(), print.begin());
    // Decoded data is written, and chained into the fingerprint, in chunks
    // of kMimeChunk bytes: each chunk costs two extra MD5 blocks, which per
    // line of 57 bytes would be most of the work.
    auto take = [&](std::string_view chunk) {
        m.mimebuf.append(chunk);
        if (m.mimebuf.size() < kMimeChunk) return;
        size_t at = 0;
        for (; m.mimebuf.size() - at >= kMimeChunk; at += kMimeChunk) {
            const std::string_view piece(m.mimebuf.data() + at, kMimeChunk);
            write_chunk(m, piece);
            print = chained(print, piece);
        }
        m.mimebuf.erase(0, at);
    };
    switch (r.mimedecode) {
        case MD_BASE64: {
            const int n = qn::decode_base64(line, buf);
            if (n <= 0) return;
            r.bytes += n;
            take(std::string_view(buf.data(), static_cast<size_t>(n)));
            break;
        }
        case MD_PLAIN: {
            // The stored data is dot-stuffed; the attachment is not.
            if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.remove_prefix(1);
            write_chunk(m, line);
            write_chunk(m, "\n");
            r.bytes += static_cast<int>(line.size()) + 1;
            print = chained(print, line);
            break;
        }
        case MD_UUE: {
            if (r.mimeuustate == 0) {
                if (line.starts_with("begin ")) r.mimeuustate = 1;
                return;
            }
            if (r.mimeuustate != 1) return;
            if (line.starts_with("end")) {
                r.mimeuustate = 2;
                return;
            }
            const int n = qn::decode_uu(line, buf);
            if (n <= 0) return;
            r.bytes += n;
            take(std::string_view(buf.data(), static_cast<size_t>(n)));
            break;
        }
        default:
            return;
    }
    std::copy(print.begin(), print.end(), m.mimeprint.begin());
}

// A line of the message header (body 0).
void message_header(CChan& ch, std::string_view t) {
    ChanContent& m = ch.content;
    if (t.empty()) {
        if (m.mimewholedisp == 1 && m.mimewholename.empty()) m.mimewholedisp = 0;
        return;
    }
    if (istarts(t, "Content-Transfer-Encoding:")) {
        if (icontains(t.substr(26), "base64")) m.mimewhole64 = 1;
    } else if (istarts(t, "Content-Disposition: ") && istarts(t.substr(21), "attachment")) {
        m.mimewholedisp = 1;
    }
    if (m.mimewholedisp == 1) {
        const size_t f = t.find("filename");
        const size_t eq = f == std::string_view::npos ? f : t.find('=', f + 8);
        if (eq != std::string_view::npos) {
            std::string_view v = skip_blanks(t.substr(eq + 1));
            if (!v.empty() && v.front() == '"') {
                v.remove_prefix(1);
                v = v.substr(0, v.find('"'));
            }
            std::string name = last_component(v.substr(0, kMimeNameMax));
            if (!name.empty()) m.mimewholename = name;
        }
    }
    if (m.mimestate == 2) return;
    std::string bound;
    bool found = false;
    if (m.mimestate == 1) {
        const size_t p = t.find_first_of(":;=");
        if (p != std::string_view::npos && t[p] == ':')
            m.mimestate = 0;
        else
            found = find_boundary(t, bound);
    }
    if (m.mimestate == 0 && istarts(t, "Content-Type: ")) {
        if (istarts(t, "Content-Type: multipart/alternative")) m.mimealtern = 1;
        m.mimestate = 1;
        const size_t semi = t.find(';');
        if (semi != std::string_view::npos) found = find_boundary(t.substr(semi + 1), bound);
    }
    if (!found) return;
    m.mimeinfo.reset(mime_alloc());
    m.mimeinfo->sep = bound;
    m.mimeinfo->altern = m.mimealtern;
    m.mimealtern = 0;
    m.mimeinfo->substate = 0;
    m.mimeinfo->footerstate = ch.txn.footer.empty() ? 0 : 1;
    m.mimestate = 2;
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

int mime_checkline(int c, const char* line, int body) {
    CChan* ch = chan_get(c);
    if (!ch || !line) {
        XMSG(4, " in=%02d: ***ERROR*** Got MIME line for unintialised channel", c);
        return 0;
    }
    ChanContent& m = ch->content;
    std::string_view raw(line);
    if (raw.size() > 4095) raw = raw.substr(0, 4095);
    const std::string_view t = trimmed(raw);
    if (!body) {
        message_header(*ch, t);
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
    if (m.mimewhole64) {
        const int n = qn::decode_base64(raw, buf);
        if (n >= 1) work = std::string_view(buf.data(), static_cast<size_t>(n));
    }
    mimeinfo* top = m.mimeinfo.get();
    int depth = 0;
    mimeinfo* cur = current_record(c, top, depth);
    if (work.starts_with("--")) {
        boundary_line(c, m, top, cur, depth, work);
        return 0;
    }
    if (cur->parts > kMimeParts) return 0;
    if (cur->inbody == 0)
        part_header(c, m, *cur, depth, work, work == raw ? t : trimmed(work));
    else
        part_body(m, *cur, work);
    return 0;
}

void mime_dumpline(int c, const char* line) {
    CChan* ch = chan_get(c);
    if (!ch) return;
    ChanContent& m = ch->content;
    if (qn::qnc_n(qn::M_EXTRACT_MIME) == 0 || !qn::qnc_sgetn(qn::M_EXTRACT_MIME, 0)[0]) return;
    if (!line) {
        if (!m.uufile) return;
        if (log_mime())
            XMSG(4, " in=%02d: Found end of %d byte message file %s.", c, m.uubytes,
                 qn::printable(m.uuname).c_str());
        else
            XMSG(1, " in=%02d: Found end of %d byte message file %s.", c, m.uubytes,
                 qn::printable(m.uuname).c_str());
        m.uufile.reset();
        add_attached(m, m.uubytes, m.uupath, "");
        m.uupath.clear();
        m.uuname.clear();
        m.uubytes = 0;
        m.mimewholedisp = 0;
        return;
    }
    if (!m.uufile) {
        if (m.mimewholedisp != 1 || m.mimewholename.empty()) return;
        std::string dir;
        if (!mime_createpref(dir, m.mimewholename)) return;
        std::string path;
        qn::MonFile f = create_extraction(c, m, dir, m.mimewholename, path);
        if (!f) {
            XMSG(4, " in=%02d: Error extracting message file %s: %s", c,
                 qn::printable(m.mimewholename).c_str(), strerror(errno));
            return;
        }
        m.uufile = std::move(f);
        m.uupath = path;
        m.uuname = m.mimewholename;
        m.uubytes = 0;
        if (log_mime())
            XMSG(4, " in=%02d: Found message file %s.", c, qn::printable(m.uuname).c_str());
        else
            XMSG(1, " in=%02d: Found message file %s.", c, qn::printable(m.uuname).c_str());
    }
    std::array<char, kMimeDecodeMax + 1> buf;
    const int n = qn::decode_base64(line, buf);
    if (n > 0) {
        fwrite(buf.data(), 1, static_cast<size_t>(n), m.uufile.get());
        m.uubytes += n;
    }
}

void uu_checkline(int c, const char* line) {
    CChan* ch = chan_get(c);
    if (!ch || !line) return;
    ChanContent& m = ch->content;
    const std::string_view l(line);
    auto say = [&](const char* fmt, auto... args) {
        if (log_mime())
            XMSG(4, fmt, c, args...);
        else
            XMSG(1, fmt, c, args...);
    };
    if (!m.uudecoding) {
        if (!istarts(l, "begin ")) return;
        std::string_view rest = skip_blanks(l.substr(6));
        while (rest.size() > 4 && rest[0] >= '0' && rest[0] <= '9' && rest[1] >= '0' &&
               rest[1] <= '9' && rest[2] >= '0' && rest[2] <= '9' && rest[3] == ' ')
            rest.remove_prefix(4);
        std::string name = last_component(rest);
        if (name.empty()) return;
        std::string dir;
        if (!mime_createpref(dir, name)) {
            // Without any extraction rule uuencoded files go to the work
            // directory; a name the rules leave out is not written.
            if (qn::qnc_n(qn::M_EXTRACT_MIME) > 0 && qn::qnc_sgetn(qn::M_EXTRACT_MIME, 0)[0])
                return;
            dir = work_dir();
        }
        std::string path;
        qn::MonFile f = create_extraction(c, m, dir, name, path);
        if (!f) {
            XMSG(4, " in=%02d: Error extracting uuencoded file %s: %s", c,
                 qn::printable(name).c_str(), strerror(errno));
            return;
        }
        m.uufile = std::move(f);
        m.uupath = path;
        m.uuname = name;
        m.uudecoding = 1;
        m.uubytes = 0;
        say(" in=%02d: Found possible uuecoded file %s.", qn::printable(name).c_str());
        return;
    }
    if (l == "end") {
        say(" in=%02d: Found end of %d byte uuecoded file %s.", m.uubytes,
            qn::printable(m.uuname).c_str());
        m.uufile.reset();
        add_attached(m, m.uubytes, m.uupath, "");
        m.uupath.clear();
        m.uuname.clear();
        m.uudecoding = 0;
        m.uubytes = 0;
        return;
    }
    std::array<char, kMimeDecodeMax + 1> buf;
    const int n = qn::decode_uu(l, buf);
    if (n > 0 && m.uufile) {
        fwrite(buf.data(), 1, static_cast<size_t>(n), m.uufile.get());
        m.uubytes += n;
    }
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
