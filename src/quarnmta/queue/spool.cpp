// spool.cpp - the import of message files that other programs drop into
// the spool directories.
//
// Each housekeeping cycle lists every spool_dir directory for the files that
// are ready (by suffix, or by their ".rdy" marker), leaves those whose name
// carries a date and hour still ahead, and queues the rest: the sender, the
// recipients and the message identifier come from the header, the text is
// copied into the reserved message file with SMTP dot-stuffing and handed to
// the queue writer.  A file is removed only once its pair is on disk (the
// writer's callback); a file that cannot be read, names no recipient or
// cannot be queued is renamed aside with ".bad" and a log line, never
// deleted.  The control extension imports matching files without removing
// them (que_scanin).
//
// The files come from other users' programs: a file is read only when it
// is a regular file reached without a symbolic link, header names count only
// at the start of a line, addresses and identifiers are bounded and free of
// blanks and control bytes, and Bcc lines (with their continuations) never
// reach the queue.
//
// Owns the table of imports under way, keyed by the requester id given to
// the queue writer.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/spool_internal.h"
#include "shared/clock.h"
#include "shared/text.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_QUEUE;
constexpr int kSpoolRequester = 4000000;  // queue requester ids of imports: this plus a serial
constexpr int kSpoolIdSpan = 1000000;

struct Import {
    std::string file;    // the message file
    std::string marker;  // its ".rdy" marker, or empty
    std::string revpath, first;
    bool more = false;
    bool keep = false;  // a control import leaves the file in place
};

struct SpoolUnit {
    std::map<int, Import> inflight;  // by requester id
    std::set<std::string> busy;      // files of the imports under way
    int serial = 0;
    long long scanned = -1;  // time of the last housekeeping scan
};

SpoolUnit& S() {
    static SpoolUnit u;
    return u;
}

bool starts_nc(const std::string& s, const char* prefix) {
    return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An address or identifier taken from a spooled header: none when it holds a
// blank or a control byte or is too long.
bool clean(const std::string& s, size_t max) {
    if (s.empty() || s.size() > max) return false;
    for (unsigned char ch : s)
        if (ch <= ' ' || ch == 0x7f) return false;
    return true;
}

std::string trim_end(std::string s) {
    while (!s.empty() &&
           (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

// The address of a From or Return-Path line: from its '<' up to '>' (or the
// end), else the text after the header name.
std::string header_address(const std::string& line, size_t name_len) {
    const size_t lt = line.find('<');
    std::string a;
    if (lt != std::string::npos) {
        const size_t gt = line.find('>', lt + 1);
        a = line.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
    } else {
        a = line.size() > name_len ? line.substr(name_len) : "";
        const size_t lead = a.find_first_not_of(" \t");
        a = lead == std::string::npos ? "" : a.substr(lead);
    }
    return trim_end(a);
}

// What one spooled file's header says, line by line.
struct HeaderScan {
    const char* xsendto = nullptr;
    std::string revpath;  // without brackets
    bool have_retpath = false;
    std::string msgid;
    std::vector<std::string> rcpts;  // without brackets
    bool seen_to = false;            // a To or Bcc line
    std::string xrcpt;               // the last X-Rcpt-To address
    enum class Cur { NONE, RCPT, XRCPT, BCC, OTHER } cur = Cur::NONE;
    int dropped = 0;

    void add_from(const std::string& text, bool xrcpt_line) {
        size_t p = 0;
        while ((p = text.find('<', p)) != std::string::npos) {
            const size_t gt = text.find('>', p + 1);
            std::string a =
                text.substr(p + 1, gt == std::string::npos ? std::string::npos : gt - p - 1);
            a = trim_end(a);
            p = gt == std::string::npos ? text.size() : gt + 1;
            if (!xrcpt_line && !xrcpt.empty() && a == xrcpt) continue;
            if (!clean(a, kSpoolAddrMax) || rcpts.size() >= static_cast<size_t>(kSpoolRcptMax)) {
                if (!a.empty()) dropped++;
                continue;
            }
            rcpts.push_back(a);
            if (xrcpt_line) xrcpt = a;
        }
    }

    // One header piece; false when it is not to be copied (a Bcc line).
    bool line(const std::string& s, bool line_start) {
        const bool continued = !line_start || s[0] == ' ' || s[0] == '\t';
        if (continued) {
            if (cur == Cur::RCPT || cur == Cur::BCC) add_from(s, false);
            if (cur == Cur::XRCPT) add_from(s, true);
            return cur != Cur::BCC;
        }
        cur = Cur::OTHER;
        if (starts_nc(s, "From:")) {
            if (!have_retpath) {
                std::string a = header_address(s, 5);
                if (!a.empty()) revpath = a;
            }
            return true;
        }
        if (starts_nc(s, "Message-ID:")) {
            if (msgid.empty()) {
                std::string id = s.substr(11);
                const size_t lead = id.find_first_not_of(" \t");
                id = lead == std::string::npos ? "" : trim_end(id.substr(lead));
                if (clean(id, kSpoolAddrMax)) msgid = id;
            }
            return true;
        }
        if (starts_nc(s, "Return-Path:")) {
            if (!have_retpath) {
                std::string a = header_address(s, 12);
                if (!a.empty()) {
                    revpath = a;
                    have_retpath = true;
                }
            }
            return true;
        }
        const bool bcc = starts_nc(s, "Bcc:");
        if (bcc || starts_nc(s, "To:")) {
            cur = bcc ? Cur::BCC : Cur::RCPT;
            if (!xsendto) {
                if (!seen_to) rcpts.clear();
                seen_to = true;
                add_from(s, false);
            }
            return !bcc;
        }
        if (starts_nc(s, "X-Rcpt-To:")) {
            if (!xsendto && xrcpt.empty() && !seen_to) {
                cur = Cur::XRCPT;
                add_from(s, true);
            }
            return true;
        }
        return true;
    }
};

// A spooled file open for reading.  The name is outside input that may
// change under us (a writer of the spool directory can put a FIFO or a
// device where the file was), so the open never waits (O_NONBLOCK), follows
// no symbolic link, and whatever it opened is refused before anything is
// read unless it is a regular file.  Read in pieces through a buffer of
// its own.
class SpoolIn {
  public:
    SpoolIn() = default;
    SpoolIn(const SpoolIn&) = delete;
    SpoolIn& operator=(const SpoolIn&) = delete;
    ~SpoolIn() { close_fd(); }

    bool open(const std::string& path, std::string& why) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            why = errno == ELOOP ? "a symbolic link" : strerror(errno);
            return false;
        }
        fd_ = PIPEOPEN_M(fd);
        struct stat fs {};
        if (fstat(fd_, &fs) != 0 || !S_ISREG(fs.st_mode)) {
            why = "not a regular file";
            close_fd();
            return false;
        }
        return true;
    }
    // One piece of the file: up to its next LF (kept) or QUE_LINE_MAX
    // bytes.  A NUL becomes a blank, as in the lines of an SMTP client, so
    // that the text behind it is neither lost nor taken for the start of a
    // line.  False at the end of the file or on an error (error()).
    bool piece(std::string& out) {
        out.clear();
        while (out.size() < QUE_LINE_MAX) {
            if (pos_ >= len_ && !fill()) break;
            const char ch = buf_[pos_++];
            out += ch ? ch : ' ';
            if (ch == '\n') break;
        }
        return !out.empty();
    }
    int error() const { return err_; }
    void close_fd() {
        if (fd_ >= 0) PIPECLOSE_M(fd_);
        fd_ = -1;
    }

  private:
    bool fill() {
        if (fd_ < 0 || err_) return false;
        ssize_t n;
        do {
            n = read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) err_ = errno;
        if (n <= 0) return false;
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        return true;
    }
    int fd_ = -1;
    char buf_[8192];
    size_t pos_ = 0, len_ = 0;
    int err_ = 0;
};

std::string bracket(const std::string& a) { return "<" + a + ">"; }

void spool_done(int id, uint32_t, int result, const std::vector<int>&) {
    SpoolUnit& u = S();
    auto it = u.inflight.find(id);
    if (it == u.inflight.end()) return;
    Import im = std::move(it->second);
    u.inflight.erase(it);
    u.busy.erase(im.file);
    const char* others = im.more ? "(and others)" : "";
    if (result > 0) {
        XMSG(4, "** inserted message from %s to %s %s", im.revpath.c_str(), im.first.c_str(),
             others);
        msg_counters().totgen += result;
        msg_counters().totque += result;
        if (!im.keep) {
            DUPREMOVE(im.file.c_str());
            if (!im.marker.empty()) DUPREMOVE(im.marker.c_str());
        }
        return;
    }
    XMSG(4, "** unable to insert message from %s to %s %s", im.revpath.c_str(), im.first.c_str(),
         others);
    if (!im.keep) {
        spool_aside(im.file, "it could not be queued");
        if (!im.marker.empty()) DUPREMOVE(im.marker.c_str());
    }
}

int spool_id() {
    SpoolUnit& u = S();
    do {
        u.serial = (u.serial + 1) % kSpoolIdSpan;
    } while (u.inflight.count(kSpoolRequester + u.serial));
    return kSpoolRequester + u.serial;
}

}  // namespace

void spool_aside(const std::string& file, const char* why) {
    const std::string bad = file + ".bad";
    if (rename(file.c_str(), bad.c_str()) == 0)
        XMSG(4, "** Spooled file %s put aside as %s: %s", file.c_str(), bad.c_str(), why);
    else
        XMSG(4, "*** Error *** Spooled file %s (%s) cannot be put aside: %s", file.c_str(), why,
             strerror(errno));
}

SpoolResult spool_read(const std::string& dir, const std::string& name, const char* xsendto,
                       bool keep, const std::string& marker) {
    const std::string path = dir + name;
    SpoolResult r;
    if (S().busy.count(path)) {
        r.status = SpoolStatus::BUSY;
        return r;
    }
    std::string why;
    SpoolIn in;
    if (!in.open(path, why)) {
        r.status = SpoolStatus::UNREADABLE;
        r.why = why;
        return r;
    }
    const std::string tmp = qn::file_tmp(que_scratch());
    unlink(tmp.c_str());
    qn::MonFile out(FOPEN_M(tmp.c_str(), "wxe"));
    if (!out) {
        XMSG(4, "*** Error *** Cannot create %s for the spool import: %s", tmp.c_str(),
             strerror(errno));
        r.status = SpoolStatus::TMPFAIL;
        return r;
    }
    HeaderScan h;
    std::string xs;
    if (xsendto && xsendto[0]) {
        xs = xsendto;
        if (xs.front() == '<') xs.erase(0, 1);
        if (!xs.empty() && xs.back() == '>') xs.pop_back();
        h.xsendto = xs.c_str();
    }
    bool header = true, line_start = true, ok = true, ended = true;
    std::string piece;
    while (ok && in.piece(piece)) {
        const bool starts = line_start;
        line_start = !piece.empty() && piece.back() == '\n';
        ended = line_start;
        // Lines end in LF in the queue, whatever the file used.
        if (line_start && piece.size() >= 2 && piece[piece.size() - 2] == '\r') {
            piece.erase(piece.size() - 2, 1);
        }
        bool copy = true;
        if (header) {
            // Only an empty line ends the header: a reader of the queued
            // message would take anything before one for header lines.
            if (starts && piece == "\n") {
                header = false;
            } else {
                copy = h.line(piece, starts);
            }
        }
        if (!copy) continue;
        if (starts && piece[0] == '.') piece.insert(0, 1, '.');
        ok = fwrite(piece.data(), 1, piece.size(), out.get()) == piece.size();
    }
    if (ok && !ended) ok = fputc('\n', out.get()) != EOF;
    if (in.error()) {
        r.status = SpoolStatus::UNREADABLE;
        r.why = strerror(in.error());
        out.reset();
        DUPREMOVE(tmp.c_str());
        return r;
    }
    if (fflush(out.get()) != 0) ok = false;
    out.reset();
    in.close_fd();
    if (!ok) {
        XMSG(4, "*** Error *** Cannot write %s for the spool import: %s", tmp.c_str(),
             strerror(errno));
        DUPREMOVE(tmp.c_str());
        r.status = SpoolStatus::TMPFAIL;
        return r;
    }
    if (h.dropped)
        XMSG(2, "** %d unusable recipient addresses in %s dropped", h.dropped, path.c_str());
    std::vector<std::string> rcpts = h.xsendto ? std::vector<std::string>{xs} : h.rcpts;
    if (rcpts.empty() || (h.xsendto && !clean(xs, kSpoolAddrMax))) {
        DUPREMOVE(tmp.c_str());
        r.status = SpoolStatus::NORCPT;
        return r;
    }
    const std::string rev = clean(h.revpath, kSpoolAddrMax) ? bracket(h.revpath) : "";
    fwdchain chain;
    for (auto it = rcpts.rbegin(); it != rcpts.rend(); ++it) {
        fwddata f;
        f.path = bracket(*it);
        f.uinfo = "None";
        chain.push_front(f);
    }
    Import im;
    im.file = path;
    im.marker = marker;
    im.revpath = rev;
    im.first = bracket(rcpts.front());
    im.more = rcpts.size() > 1;
    im.keep = keep;
    QueAddRequest q;
    q.tmpfile = tmp.c_str();
    q.domain = qn::lib_domainname();
    q.revpath = rev.c_str();
    q.flags = 0;
    q.xmsgid = h.msgid.empty() ? nullptr : h.msgid.c_str();
    q.fn = spool_done;
    q.id = spool_id();
    // Recorded before the call, so that its callback always finds it.
    const std::string first = im.first, revpath = im.revpath;
    const bool more = im.more;
    S().busy.insert(path);
    S().inflight.emplace(q.id, std::move(im));
    const int n = que_add_async(q, chain);
    DUPREMOVE(tmp.c_str());
    r.queued = n;
    if (n < 0) {
        S().inflight.erase(q.id);
        S().busy.erase(path);
    }
    if (n == -2) {
        XMSG(4, "** no valid recipients in %s%s", dir.c_str(), name.c_str());
        r.status = SpoolStatus::NULLDOMAIN;
        return r;
    }
    if (n < 0) {
        XMSG(4, "** unable to insert message from %s to %s %s", revpath.c_str(), first.c_str(),
             more ? "(and others)" : "");
        r.status = SpoolStatus::QUEUEFAIL;
        return r;
    }
    r.status = SpoolStatus::HANDED;
    return r;
}

int que_readraw(const char* path, const char* filename, const char* xsendto) {
    SpoolResult r = spool_read(path ? path : "", filename ? filename : "", xsendto, true, "");
    return r.status == SpoolStatus::HANDED || r.status == SpoolStatus::NULLDOMAIN ||
                   r.status == SpoolStatus::QUEUEFAIL
               ? 1
               : 0;
}

int que_spooltpl(const char* yfile, const char* xtpl, int* tmpy, int* tmpm, int* tmpd, int* tmph) {
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string file = yfile ? yfile : "";
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos) return 0;
    const std::string base = file.substr(0, dot);
    std::string tpl = xtpl ? xtpl : "";
    std::string s;
    if (!tpl.empty() && tpl[0] == '*') {
        tpl.erase(0, 1);
        if (base.size() < tpl.size()) return 0;
        s = base.substr(base.size() - tpl.size());
    } else {
        s = base.substr(0, std::min(base.size(), tpl.size()));
    }
    qn::lower_in_place(tpl);
    int y = -1, m = -1, d = -1, h = -1;
    size_t i = 0;
    auto digits = [&](size_t at, size_t n, int& v) {
        if (at + n > s.size()) return false;
        v = 0;
        for (size_t k = 0; k < n; k++) {
            if (!isdigit(static_cast<unsigned char>(s[at + k]))) return false;
            v = v * 10 + (s[at + k] - '0');
        }
        return true;
    };
    while (y < 0 || m < 0 || d < 0 || h < 0) {
        if (i >= tpl.size()) return 0;
        const char letter = tpl[i];
        size_t run = 1;
        while (i + run < tpl.size() && tpl[i + run] == letter) run++;
        switch (letter) {
            case 'y':
                if ((run != 2 && run != 4) || !digits(i, run, y)) return 0;
                if (run == 2) y += 2000;
                break;
            case 'm':
                if (run == 2) {
                    if (!digits(i, 2, m)) return 0;
                } else if (run == 3) {
                    if (i + 3 > s.size()) return 0;
                    const std::string name = qn::lower(s.substr(i, 3));
                    m = -1;
                    for (int k = 0; k < 12; k++)
                        if (name == kMonths[k]) m = k + 1;
                    if (m < 0) return 0;
                } else {
                    return 0;
                }
                break;
            case 'd':
                // A weekday ("ddd") names no day of the month: such
                // templates hold nothing.
                if (run != 2 || !digits(i, 2, d)) return 0;
                break;
            case 'h':
                if (run != 2 || !digits(i, 2, h)) return 0;
                break;
            default:
                return 0;
        }
        i += run;
    }
    if (m < 1 || m > 12 || d < 1 || d > 31 || h > 23) return 0;
    *tmpy = y;
    *tmpm = m;
    *tmpd = d;
    *tmph = h;
    return 1;
}

int que_scanspooldir(const char* dir_in) {
    std::string dir = dir_in ? dir_in : "";
    if (dir.empty()) return 0;
    if (dir.back() != '/') dir += '/';
    std::string tpl = qn::qnc_get(qn::M_SPOOL_TEMPLATE);
    if (tpl.empty()) tpl = "YYYYMMDDHH";
    std::string suffix = qn::qnc_get(qn::M_SPOOL_SUFFIX);
    if (strcasecmp(suffix.c_str(), "$BLANK") == 0) suffix.clear();
    const bool ready = qn::qnc_true(qn::M_SPOOL_READYFILE) != 0;
    const time_t now = qn::clock_now();
    struct tm lt {};
    localtime_r(&now, &lt);
    const long long nowkey =
        ((static_cast<long long>(lt.tm_year + 1900) * 100 + lt.tm_mon + 1) * 100 + lt.tm_mday) *
            100 +
        lt.tm_hour;

    auto list = [&](const std::string& wild) {
        std::vector<std::string> names;
        qn::dir_start(dir.c_str(), wild.c_str());
        while (const char* n = qn::dir_next()) names.emplace_back(n);
        qn::dir_close();
        return names;
    };
    int imported = 0, budget = kSpoolPerScan;
    auto take = [&](const std::string& name, const std::string& marker) {
        SpoolResult r = spool_read(dir, name, nullptr, false, marker);
        switch (r.status) {
            case SpoolStatus::HANDED:
                imported++;
                break;
            case SpoolStatus::NULLDOMAIN:
                imported++;
                DUPREMOVE((dir + name).c_str());
                break;
            case SpoolStatus::UNREADABLE:
                spool_aside(dir + name, ("it cannot be read: " + r.why).c_str());
                break;
            case SpoolStatus::NORCPT:
                spool_aside(dir + name, "it names no recipient");
                break;
            case SpoolStatus::QUEUEFAIL:
                spool_aside(dir + name, "it could not be queued");
                break;
            case SpoolStatus::TMPFAIL:
            case SpoolStatus::BUSY:
                return;
        }
        // The marker of a file put aside has nothing left to mark.
        if (r.status != SpoolStatus::HANDED && !marker.empty()) DUPREMOVE(marker.c_str());
    };

    for (const std::string& n : list(ready ? "*.rdy" : "*" + suffix)) {
        if (budget <= 0) break;
        std::string name = n;
        std::string marker;
        if (ready) {
            marker = dir + n;
            const size_t p = name.find(".rdy");
            name.replace(p, 4, suffix);
            struct stat st {};
            if (lstat((dir + name).c_str(), &st) != 0) continue;  // the marker came first
        } else if (ends_with(name, ".bad") || ends_with(name, ".rdy") || name[0] == '.') {
            continue;  // put aside, a marker, or a writer's hidden temporary
        }
        if (S().busy.count(dir + name)) continue;
        int y, m, d, h;
        if (que_spooltpl(name.c_str(), tpl.c_str(), &y, &m, &d, &h)) {
            const long long key = ((static_cast<long long>(y) * 100 + m) * 100 + d) * 100 + h;
            if (key > nowkey) continue;  // held until its hour
        }
        budget--;
        take(name, marker);
    }
    if (suffix != ".eml" || ready)
        for (const std::string& n : list("*.eml")) {
            if (budget <= 0) break;
            if (S().busy.count(dir + n)) continue;
            budget--;
            take(n, "");
        }
    return imported;
}

void que_scanspool() {
    // One importer for the whole server: the first loop.
    if (loops_many() && !loops_first()) return;
    const int n = qn::qnc_n(qn::M_SPOOL_DIR);
    if (n <= 0 || !qn::qnc_sgetn(qn::M_SPOOL_DIR, 0)[0]) return;
    S().scanned = qn::clock_now();
    int total = 0;
    for (int i = 0; i < n; i++) {
        const char* d = qn::qnc_sgetn(qn::M_SPOOL_DIR, i);
        if (d[0]) total += que_scanspooldir(d);
    }
    if (total > 0) XMSG(4, "** Read in %d files from the spool", total);
}

int que_scanin(const char* pattern, int) {
    std::string p = pattern ? pattern : "";
    if (p.empty()) return 0;
    for (char& ch : p)
        if (ch == '\\') ch = '/';
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "./" : p.substr(0, slash + 1);
    const std::string wild = slash == std::string::npos ? p : p.substr(slash + 1);
    std::vector<std::string> names;
    qn::dir_start(dir.c_str(), wild.c_str());
    while (const char* n = qn::dir_next()) names.emplace_back(n);
    qn::dir_close();
    int read = 0;
    for (const std::string& n : names) read += que_readraw(dir.c_str(), n.c_str(), nullptr);
    return read;
}

long long que_spooltime() { return S().scanned; }

int que_spool_inflight() { return static_cast<int>(S().inflight.size()); }

void spool_reset_for_test() {
    S().inflight.clear();
    S().busy.clear();
    S().serial = 0;
    S().scanned = -1;
}

}  // namespace mta
