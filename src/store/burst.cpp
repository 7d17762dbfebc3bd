// burst.cpp - the mbox burst: line reader, separator recognition, message
// building, progress records, and mdrop_burst itself.
//
// Order of a burst's writes, and why: message bytes into the bin and records
// behind the index's counted end (invisible until the count is raised); the
// bin and both indexes made durable; the progress record "pending"; the
// count raised (loadindexes, the commit); the progress record "committed";
// then D.old removed and the progress record with it.  A crash anywhere
// leaves either the messages uncounted and D.old whole (the next burst
// stores them again over dead space) or the messages counted and a
// progress record that tells the next burst to skip the bytes already
// stored.
#include "store/burst.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf/qnconf.h"
#include "shared/clock.h"
#include "shared/codec.h"
#include "shared/hashdir.h"
#include "store/binidx.h"
#include "store/bull.h"
#include "store/burst_internal.h"
#include "store/compact.h"
#include "store/folders.h"
#include "store/idxfile.h"
#include "store/mdrop.h"
#include "store/storelog.h"
#include "store/strutil.h"
#include "store/uinfo.h"
#include "store/vdomain.h"
#include "store/wire.h"

namespace store {

namespace {

constexpr long long kDigestSpan = 65536;  // bytes of D.old a progress record identifies
constexpr int kWrapLogs = 10;             // cut lines logged per burst
constexpr std::size_t kProgressNameMax = 255;

// State of the whole process: the sequence number used in generated X-UIDL values, and the point
// at which a test makes mdrop_burst stop.
struct BurstState {
    int uidl_seq = 0;
    int crash = 0;
};

BurstState& st() {
    static BurstState s;
    return s;
}

const char* err() { return std::strerror(errno); }

bool starts(std::string_view l, std::string_view prefix) {
    return l.size() >= prefix.size() && l.compare(0, prefix.size(), prefix) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The time and the weekday, month and day before position t (the blank
// that starts the year or zone tail).
bool time_before(std::string_view l, std::size_t t) {
    // Both HH:MM and HH:MM:SS have a colon three places before t, so this one test covers them; t
    // below 5 has no room for a time.
    if (t < 5 || l[t - 3] != ':') return false;
    std::size_t s = t - 5;
    // With seconds there is a second colon. In "From a@b Thu Jan  1 10:20:30 2004" t is 28, the
    // colons are at 25 and 22 and the time starts at 20.
    if (t >= 8 && l[t - 6] == ':') s = t - 8;
    for (std::size_t i = s; i < t; ++i)
        if (l[i] != ':' && !is_digit(l[i])) return false;
    // Blanks must stand before the time, the day, the month and the weekday. In the same line they
    // are at 19, 16, 12 and 8; the names themselves are not looked at. With s below 12 the last
    // position would lie before the line.
    if (s < 12) return false;
    for (std::size_t d : {0, 3, 7, 11})
        if (l[s - 1 - d] != ' ') return false;
    return true;
}

// A tail shape at position t of l, up to e: 'y' digit, 'z' letter, 's' sign,
// 'h' digit, ' ' blank.
bool shape_at(std::string_view l, std::size_t t, std::size_t e, const char* shape) {
    const std::size_t n = std::strlen(shape);
    if (t + n != e) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = l[t + i];
        switch (shape[i]) {
            case ' ':
                if (c != ' ') return false;
                break;
            case 'y':
            case 'h':
                if (!is_digit(c)) return false;
                break;
            case 'z':
                if (!is_alpha(c)) return false;
                break;
            case 's':
                if (c != '+' && c != '-') return false;
                break;
        }
    }
    return true;
}

bool from_test_ok(std::string_view l) {
    std::size_t e = 5;
    while (e < l.size() && l[e] != 0 && l[e] != '\r' && l[e] != '\n') ++e;
    if (e > 40) {
        // Cuts a trailing " remote from host". The last blank stands before the host, and the 12
        // characters before that blank must be the fixed words.
        const std::size_t lb = l.substr(0, e).rfind(' ');
        if (lb != std::string_view::npos && lb >= 12 && l.substr(lb - 12, 12) == " remote from")
            e = lb - 12;
    }
    // "From Thu Jan  1 10:20 2004" is 26 characters with no sender in it, so a line with one is
    // longer.
    if (e <= 26) return false;
    static const char* const shapes[] = {" yyyy", " zzz yyyy", " shhhh yyyy", " yyyy zzz",
                                         " yyyy shhhh"};
    for (const char* sh : shapes) {
        const std::size_t n = std::strlen(sh);
        if (e < n) continue;
        const std::size_t t = e - n;
        if (shape_at(l, t, e, sh) && time_before(l, t)) return true;
    }
    return false;
}

bool from_guess_ok(std::string_view l) {
    if (!starts(l, "From ") || l.find("200") == std::string_view::npos) return false;
    static const char* const months[] = {" Jan ", " Feb ", " Mar ", " Apr ", " May ", " Jun ",
                                         " Jul ", " Aug ", " Sep ", " Oct ", " Nov ", " Dec "};
    bool month = false;
    for (const char* m : months) month |= l.find(m) != std::string_view::npos;
    if (!month) return false;
    const std::size_t colon = l.find(':');
    // The first colon in the line must belong to a time with seconds, so that another colon
    // follows three places on.
    return colon != std::string_view::npos && colon + 3 < l.size() && l[colon + 3] == ':';
}

// An X-UIDL header whose value the store can hand out as a UIDL: the
// position of the value after "X-UIDL:", or 0.
std::size_t usable_uidl(std::string_view l) {
    if (l.size() <= 10) return 0;
    std::size_t b = 7;
    while (b < l.size() && (l[b] == ' ' || l[b] == '\t')) ++b;
    std::size_t e = b;
    // Only the printable characters 0x21 to 0x7e, which POP3 allows in a unique id.
    while (e < l.size() && static_cast<unsigned char>(l[e]) > 0x20 &&
           static_cast<unsigned char>(l[e]) < 0x7f)
        ++e;
    if (e == b || e - b > static_cast<std::size_t>(kUidlValueMax)) return 0;
    for (std::size_t i = e; i < l.size(); ++i)
        if (l[i] != ' ' && l[i] != '\t' && l[i] != '\r' && l[i] != '\n') return 0;
    return b;
}

// Reads a small progress file whole (at most limit bytes).
bool read_small(const std::string& path, std::string& text, std::size_t limit) {
    File f = open_read(path);
    if (!f) return false;
    char buf[4096];
    std::size_t n;
    text.clear();
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        text.append(buf, n);
        if (text.size() > limit) return false;
    }
    return true;
}

// Writes a small file through a new name, fsync and rename.
bool write_small(const std::string& path, const std::string& text) {
    // The text goes to a second name first, so that a reader of path finds the old content or the
    // whole new one.
    const std::string tmp = path + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The data must be on disk before the rename gives it the real name. Each step runs even after
    // a failure, so the descriptor is closed in any case, and a failure removes the temporary
    // file.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    sync_dir_of(path);
    return true;
}

void set_reason(std::string* reason, const std::string& why) {
    if (reason) *reason = why.substr(0, kReasonMax);
}

// f must hold exactly one %s; the text is cut at kReasonMax. The overload below takes one %ld.
std::string fmt(const char* f, const std::string& a) {
    char buf[kReasonMax + 1];
    std::snprintf(buf, sizeof buf, f, a.c_str());
    return buf;
}

std::string fmt(const char* f, long a) {
    char buf[kReasonMax + 1];
    std::snprintf(buf, sizeof buf, f, a);
    return buf;
}

// The drop file's mode and owner after a burst, and its group: check_gid's,
// or "mail" when check_gid is empty (the owner stays).
void own_drop_file(pop3chan& p) {
    const std::string P = p.drop_dir + qn::qnc_get(qn::C_DROP_EXT);
    // O_NONBLOCK keeps the open from waiting when the name is a FIFO, and O_NOFOLLOW refuses a
    // link. What follows works on the descriptor, so it concerns the file that was opened even if
    // the name changes.
    const int fd = open(P.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    if (umowner_fd(p, fd, P)) {
        const char* cg = qn::qnc_sgetn(qn::M_CHECK_GID, 0);
        if (!cg || !*cg) {
            struct stat st;
            struct group* g = getgrnam("mail");
            if (g && fstat(fd, &st) == 0 && st.st_gid != g->gr_gid) {
                if (fchown(fd, static_cast<uid_t>(-1), g->gr_gid) != 0) {
                    // The group is a convenience for the delivery side only.
                }
            }
        }
    }
    close(fd);
}

// With maildir drops only, D.old still holds what a conversion of a damaged
// store put there: it is burst like a drop file.  True when it was opened.
bool old_waiting(pop3chan& p) {
    const std::string O = p.drop_dir + ".old";
    const int fd = open(O.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size == 0) {
        close(fd);
        return false;
    }
    p.mf.reset(fdopen(fd, "r"));
    if (!p.mf) {
        close(fd);
        return false;
    }
    p.dropsize = st.st_size;
    return true;
}

}  // namespace

// --- shared with the maildir burst and the bulletins ------------------------------

bool empty_line(std::string_view l) { return l == "\n" || l == "\r\n"; }

// Tells apart values generated in the same second; header_line and do_bull draw from the same
// counter. It starts at 0 in each process.
int next_uidl_seq() { return st().uidl_seq++; }

// Three characters, a number of width 8 and a line feed make 12 bytes. finish_frame overwrites
// them with the real size, so both must have the same length; until then the -1 stands for a size
// not yet known.
bool write_placeholder(std::FILE* bin) { return std::fprintf(bin, "<< %8ld\n", -1L) == kFrameHead; }

// Turns the bytes written since start into a message. The measuring comes first, then the tail,
// the size over the placeholder, the index record and last the totals in br, so a failure leaves
// no record of an incomplete message. It returns 1 for the flush or the tail, 2 for the size and 3
// for the record; do_bull and complete word their log from that.
int finish_frame(pop3chan& p, binrec& br, msgrec& m, long start, long size) {
    std::FILE* bin = p.binf.get();
    // The size as a client will receive it, counted from the bytes as they
    // now are in the bin (the separator line a burst leaves behind them is
    // not part of the message).
    if (std::fflush(bin) != 0) return 1;
    m.hdrsize = wire_measure(fileno(bin), start + kFrameHead, size);
    if (std::fwrite(">>\r\n", 1, kFrameTail, bin) != static_cast<std::size_t>(kFrameTail)) return 1;
    // The printed length must equal kFrameHead again, so the size may have at most eight digits.
    // The last seek puts the stream back to the end, where the next message starts.
    if (std::fseek(bin, start, SEEK_SET) != 0 ||
        std::fprintf(bin, "<< %8ld\n", size) != kFrameHead || std::fseek(bin, 0, SEEK_END) != 0)
        return 2;
    m.offset = static_cast<std::int32_t>(start + kFrameHead);
    m.size = static_cast<std::int32_t>(size);
    m.bin = p.cbin;
    if (msgrec_fwrite(&m, 1, p.midxf.get()) != 1) return 3;
    add_i32(br.nmsgs, 1);
    add_i32(br.fsize, size + kFrame);
    add_i32(br.used, size + kFrame);
    return 0;
}

BurstOpts burst_opts() {
    BurstOpts o;
    const std::string sep = qn::qnc_get(qn::C_MSG_SEPARATOR);
    if (!sep.empty()) o.sep = sep[0];
    // The setting holds a backslash and an n as two characters. With a dot before them a line
    // holding only the dot ends a message, and a leading dot on other lines is taken off.
    o.dotunstuff = sep.size() >= 3 && sep[1] == '\\' && sep[2] == 'n';
    o.no_ravoruvid = qn::qnc_true(qn::C_NO_RAVORUVID);
    o.content_len = qn::qnc_true(qn::M_DROP_CONTENT_LEN);
    o.from_test = qn::qnc_true(qn::M_FROM_TEST);
    o.from_guess = qn::qnc_true(qn::M_FROM_GUESS);
    o.product = ravoruvid();
    return o;
}

// Needs the right bin in binf, hence comes after nextbin or switch_bin. Nothing is written yet:
// the placeholder waits for the first stored byte, so a builder begun after the last message
// leaves no trace.
void MessageBuilder::begin() {
    std::fseek(p_.binf.get(), 0, SEEK_END);
    start_ = std::ftell(p_.binf.get());
    m_ = msgrec{};
    size_ = 0;
    hdrlines_ = nlines_ = 0;
    started_ = false;
    inhdr_ = true;
    prev_empty_ = false;
    have_product_ = have_uidl_ = false;
    // -1 means no Content-Length was seen, which lets a separator line end the message.
    clen_ = -1;
    last_len_ = 0;
    drop_tail_ = false;
}

bool MessageBuilder::fail(const std::string& why) {
    log_error("%s: %s", who_, why.c_str());
    set_reason(reason_, why);
    return false;
}

bool MessageBuilder::store(std::string_view line) {
    std::FILE* bin = p_.binf.get();
    if (!started_) {
        if (!write_placeholder(bin))
            return fail("error writing msg length placeholder to bin file");
        started_ = true;
    }
    if (o_.sep && o_.dotunstuff) {
        // With a dot as the separator, "..x" is stored as ".x".
        if (!line.empty() && line[0] == o_.sep) line.remove_prefix(1);
    } else {
        // One level of mbox quoting is removed: ">From " becomes "From " and ">>From " becomes
        // ">From ", while ">text" stays as it is.
        std::size_t q = 0;
        while (q < line.size() && line[q] == '>') ++q;
        if (q > 0 && starts(line.substr(q), "From ")) {
            log_debug("stripping '>' from possible From line");
            line.remove_prefix(1);
        }
    }
    if (std::fwrite(line.data(), 1, line.size(), bin) != line.size())
        return fail("error writing line to bin file");
    // Counted after the stripping, because size_ must match the bytes in the bin. last_len_ lets
    // drop_separator_line take this line back.
    size_ += static_cast<long>(line.size());
    last_len_ = static_cast<long>(line.size());
    return true;
}

// Later pieces of a long line go in as they are, since quoting and headers are recognised only at
// a line's start. They extend last_len_, so it covers the whole line.
bool MessageBuilder::line_tail(std::string_view piece) {
    if (drop_tail_) return true;
    std::FILE* bin = p_.binf.get();
    if (std::fwrite(piece.data(), 1, piece.size(), bin) != piece.size())
        return fail("error writing line to bin file");
    size_ += static_cast<long>(piece.size());
    last_len_ += static_cast<long>(piece.size());
    return true;
}

// Notes what the record needs from a few known headers and stores the line. The empty line that
// ends the headers is the place for those the message lacks, so they are put in just before it,
// with the same line end.
bool MessageBuilder::header_line(std::string_view l) {
    drop_tail_ = false;
    ++hdrlines_;
    if (empty_line(l)) {
        inhdr_ = false;
        const std::string le(l);
        if (!o_.no_ravoruvid && !have_product_ && !o_.product.empty()) {
            if (!store(o_.product + le)) return false;
            ++hdrlines_;
        }
        if (!have_uidl_) {
            char buf[100];
            std::snprintf(buf, sizeof buf, "X-UIDL: %lld.%03d",
                          static_cast<long long>(qn::clock_now()), next_uidl_seq());
            // The value starts after the 8 characters of "X-UIDL: ", and size_ already counts a
            // product line stored just before.
            m_.uidl = static_cast<std::int32_t>(size_ + 8);
            ++hdrlines_;
            return store(buf + le + le);
        }
        return store(l);
    }
    if (starts(l, "deleted")) {
        m_.deleted = m_.s_deleted = 1;
        log_debug("Message %d is marked as deleted\n", p_.nmsgs + 1);
    } else if (starts(l, "X-QUARNBOX:")) {
        have_product_ = true;
    } else if (starts(l, "Content-Length: ")) {
        clen_ = std::strtol(std::string(l.substr(16, 20)).c_str(), nullptr, 10);
    } else if (starts(l, "X-UIDL:")) {
        // The first usable value wins. An unusable header is stored all the same, but have_uidl_
        // stays false and a generated one follows at the end of the headers.
        if (const std::size_t at = usable_uidl(l); at && !have_uidl_) {
            m_.uidl = static_cast<std::int32_t>(size_ + static_cast<long>(at));
            have_uidl_ = true;
        }
    } else if (starts(l, "Status:")) {
        // The line is not stored, since its state goes into the record, so its count is taken
        // back. drop_tail_ makes line_tail drop the rest of a long one.
        --hdrlines_;
        if (l.find('R', 7) != std::string_view::npos) m_.read = m_.s_read = 1;
        drop_tail_ = true;
        return true;
    }
    return store(l);
}

bool MessageBuilder::body_line(std::string_view l) {
    drop_tail_ = false;
    ++nlines_;
    prev_empty_ = empty_line(l);
    return store(l);
}

// The empty line before a "From " separator belongs to the mbox format, not to the message. It is
// only uncounted, its bytes stay in the bin: a body of "hi" and the empty line goes from 2 lines
// to 1. When it is the only body line it is kept, so the body has one line.
void MessageBuilder::drop_separator_line() {
    if (nlines_ >= 2) {
        --nlines_;
        size_ -= last_len_;
    } else {
        log_debug("End of message in drop file, message has no body, adding blank line body.");
    }
}

bool MessageBuilder::complete() {
    if (!started_) {
        if (!write_placeholder(p_.binf.get()))
            return fail("error writing msg length placeholder to bin file");
        started_ = true;
    }
    m_.nlines = nlines_;
    m_.hdrlines = hdrlines_;
    const int msg = p_.nmsgs + 1;
    switch (finish_frame(p_, br_, m_, start_, size_)) {
        case 0:
            p_.nmsgs = msg;
            log_debug("%u, hdrs=%d body=%u size=%u bin=%d x5\n", static_cast<unsigned>(msg),
                      hdrlines_, static_cast<unsigned>(nlines_), static_cast<unsigned>(size_),
                      p_.cbin);
            return true;
        case 1:
            return fail("error writing msg end sequence to bin file");
        case 2:
            return fail(fmt("error writing msglength for msg %ld", msg));
        default:
            return fail(fmt("error writing msgrec for msg %ld", msg));
    }
}

bool write_binrec(pop3chan& p, const binrec& br) {
    if (!p.bidxf) return false;
    std::FILE* bi = p.bidxf.get();
    // Records follow the header in the order of bin numbers, so cbin must still be the bin br
    // describes.
    if (std::fseek(bi, sizeof(binhdr) + static_cast<long>(sizeof(binrec)) * p.cbin, SEEK_SET) != 0)
        return false;
    return binrec_fwrite(&br, 1, bi) == 1 && std::fflush(bi) == 0;
}

// Each file is tried even after another failed. mdrop_burst needs this to succeed before
// loadindexes raises the count, or counted messages might not be on disk after a crash.
bool sync_store(pop3chan& p) {
    bool ok = true;
    if (p.binf) ok = sync_file(p.binf.get()) && ok;
    if (p.midxf) ok = sync_file(p.midxf.get()) && ok;
    if (p.bidxf) ok = sync_file(p.bidxf.get()) && ok;
    return ok;
}

// Called between messages, so one message lies in one bin, and a bin may pass kBinSwitch by its
// last message. br has to be written before nextbin, which replaces both br and cbin.
bool switch_bin(pop3chan& p, binrec& br) {
    if (br.fsize <= kBinSwitch) return true;
    if (!write_binrec(p, br)) return false;
    return nextbin(p, br) == 1;
}

void fill_bindir(pop3chan& p) {
    if (!p.bindir_dir.empty()) return;
    std::string b = std::string(qn::ini_get(qn::C_BIN_PATH)).substr(0, kPathMax);
    if (qn::qnc_true(qn::M_HASH_BINDIR))
        qn::hash_new(b, vdm(p.user), qn::qnc_get(qn::M_INVALID_CHARS),
                     qn::qnc_bget(qn::M_HASH_SPOOL), 0);
    p.bindir_dir = b;
}

// --- progress records ------------------------------------------------------------

std::string drop_progress_path(const pop3chan& p) { return p.drop_dir + ".burst"; }

// pread leaves the stream's position alone. A size of 200000 digests the first 65536 bytes, a size
// of 3000 just 3000; the check of an old record passes its consumed count and so covers the same
// bytes even when the file has grown since.
std::string drop_digest(int fd, long long size) {
    qn::md5_state m;
    qn::md5_init(m);
    char buf[8192];
    long long off = 0;
    const long long end = std::min(size, kDigestSpan);
    while (off < end) {
        const ssize_t n = pread(fd, buf,
                                static_cast<std::size_t>(std::min<long long>(
                                    static_cast<long long>(sizeof buf), end - off)),
                                off);
        if (n <= 0) break;
        qn::md5_update(m, std::string_view(buf, static_cast<std::size_t>(n)));
        off += n;
    }
    std::array<char, qn::kMd5TextSize> hex;
    qn::md5_print(qn::md5_final(m), hex);
    return std::string(hex.data());
}

namespace {
// "P" pending or "C" committed, then the fields.
bool write_drop_state(const pop3chan& p, const DropProgress& d, char state) {
    // read_drop_progress scans the same seven fields in this order, so the two formats must change
    // together.
    char buf[300];
    std::snprintf(buf, sizeof buf, "%c %llu %llu %lld %d %d %s\n", state, d.dev, d.ino, d.consumed,
                  d.before, d.after, d.digest.c_str());
    return write_small(drop_progress_path(p), buf);
}
}  // namespace

bool write_drop_progress(const pop3chan& p, const DropProgress& d) {
    return write_drop_state(p, d, 'P');
}

bool read_drop_progress(const pop3chan& p, DropProgress& d) {
    std::string text;
    if (!read_small(drop_progress_path(p), text, 400)) return false;
    char state = 0;
    char digest[40] = "";
    // 39 characters and the terminating zero fill digest; fewer than seven fields is no record.
    if (std::sscanf(text.c_str(), "%c %llu %llu %lld %d %d %39s", &state, &d.dev, &d.ino,
                    &d.consumed, &d.before, &d.after, digest) != 7)
        return false;
    if (state != 'P' && state != 'C') return false;
    d.digest = digest;
    // A committed record counts as if the count were raised.
    if (state == 'C') d.before = -1;
    return d.consumed >= 0;
}

void burst_progress_clear(const pop3chan& p) {
    if (unlink(drop_progress_path(p).c_str()) == 0) sync_dir_of(drop_progress_path(p));
}

std::string maildir_progress_path(const pop3chan& p) { return p.drop_dir + ".mburst"; }

bool write_maildir_progress(const pop3chan& p, const MaildirProgress& m) {
    std::string text = "P " + std::to_string(m.before) + " " + std::to_string(m.after) + "\n";
    for (const std::string& n : m.names) text += n + "\n";
    return write_small(maildir_progress_path(p), text);
}

namespace {
bool commit_maildir_progress(const pop3chan& p) {
    std::string text;
    if (!read_small(maildir_progress_path(p), text, 300000) || text.empty()) return false;
    // Only the state letter changes, so the counts and names stay as they were written.
    text[0] = 'C';
    return write_small(maildir_progress_path(p), text);
}
bool commit_drop_progress(const pop3chan& p, const DropProgress& d) {
    return write_drop_state(p, d, 'C');
}
}  // namespace

bool read_maildir_progress(const pop3chan& p, MaildirProgress& m) {
    std::string text;
    if (!read_small(maildir_progress_path(p), text, 300000)) return false;
    std::size_t nl = text.find('\n');
    if (nl == std::string::npos) return false;
    char state = 0;
    if (std::sscanf(text.substr(0, nl).c_str(), "%c %d %d", &state, &m.before, &m.after) != 3)
        return false;
    if (state != 'P' && state != 'C') return false;
    if (state == 'C') m.before = -1;
    m.names.clear();
    std::size_t pos = nl + 1;
    while (pos < text.size() && static_cast<int>(m.names.size()) < kMaildirPass) {
        nl = text.find('\n', pos);
        if (nl == std::string::npos) break;
        std::string name = text.substr(pos, nl - pos);
        pos = nl + 1;
        // A name has to be a single directory entry, so one with a slash or a leading dot is
        // passed over, and the reading goes on with the next.
        if (name.empty() || name.size() > kProgressNameMax || name[0] == '.' ||
            name.find('/') != std::string::npos)
            continue;
        m.names.push_back(std::move(name));
    }
    return true;
}

void maildir_progress_clear(const pop3chan& p) {
    if (unlink(maildir_progress_path(p).c_str()) == 0) sync_dir_of(maildir_progress_path(p));
}

bool maildir_progress_commit(const pop3chan& p) { return commit_maildir_progress(p); }

// --- the line reader and separators -------------------------------------------------

int myfgets(LineReader& r, char* out, std::size_t outsize) {
    if (!r.f || outsize < 3) return 0;
    // Leaves room for a line feed added at the end of the data and for the terminating zero.
    const std::size_t cut = std::min(kLineCut, outsize - 2);
    // True when the last call stopped inside a line; mdrop_burst then looks for neither a
    // separator nor a header in this piece.
    r.tail = r.open;
    std::size_t n = 0;
    auto give = [&](bool ends) {
        out[n] = 0;
        r.consumed += static_cast<long long>(n);
        r.open = !ends;
        return static_cast<int>(n);
    };
    for (;;) {
        if (r.pos == r.len) {
            // The buffer is used up here, so consumed and the n characters of this piece are all
            // that was read. size is fixed before the reading, so bytes a delivery appends
            // meanwhile are not taken.
            const long long left = r.size - r.consumed - static_cast<long long>(n);
            if (left <= 0) {
                if (n == 0) {
                    if (!r.open) return -1;
                    // The data ended inside a long line: it gets its end.
                    log_error("myfgets: end of file reached appending EOLS");
                    out[n++] = '\n';
                    // give adds n, which is 1 here, so the subtraction makes the sum come out
                    // unchanged.
                    r.consumed -= 1;  // the line end is none of the file's bytes
                    return give(true);
                }
                log_error("myfgets: end of file reached appending EOLS");
                // Counted before the line feed is added: a last line "abc" raises consumed by 3
                // and returns 4.
                r.consumed += static_cast<long long>(n);
                out[n++] = '\n';
                out[n] = 0;
                r.open = false;
                return static_cast<int>(n);
            }
            const std::size_t want = static_cast<std::size_t>(
                std::min<long long>(left, static_cast<long long>(r.buf.size())));
            const std::size_t got = std::fread(r.buf.data(), 1, want, r.f);
            // Bytes were still due, so this is an error, told by 0, and not the end, which is -1.
            if (got == 0) {
                log_error("myfgets: fread of %d returned 0", static_cast<int>(want));
                return 0;
            }
            r.pos = 0;
            r.len = got;
        }
        const char c = r.buf[r.pos++];
        out[n++] = c;
        if (c == '\n') return give(true);
        if (n == cut) {
            // A long line: this piece, the rest in the pieces that follow.
            if (!r.tail && r.wraps++ < kWrapLogs)
                log_info("Drop file line length > %d read in pieces",
                         static_cast<int>(kLineBufSize));
            return give(false);
        }
    }
}

int isfromline(std::string_view line) { return starts(line, "From "); }

int fromline(std::string_view line) {
    // The guess setting replaces the other tests; without it and without the test setting, "From "
    // at the line's start is enough.
    if (qn::qnc_true(qn::M_FROM_GUESS)) return from_guess_ok(line);
    if (!isfromline(line)) return 0;
    if (!qn::qnc_true(qn::M_FROM_TEST)) return 1;
    return from_test_ok(line);
}

const char* ravoruvid() {
    if (qn::qnc_true(qn::C_RAVORUVID_HEADER_HIDE)) return "";
    return "X-QUARNBOX: Version number supressed";
}

// --- opening the index for a burst ------------------------------------------------

int burst_open_index(pop3chan& p, msghdr& mh, std::string* reason, const char* who,
                     bool* converted) {
    // The store's directory sits where others may make names: it must be a
    // directory of this process or of the user, and nobody else's to write.
    const std::string bdir = bin_dir(p);
    struct stat bst;
    // lstat does not follow a link, so a symbolic link in this place fails the directory test
    // below.
    if (lstat(bdir.c_str(), &bst) == 0) {
        const bool owner_ok =
            bst.st_uid == geteuid() || (p.uid > 0 && bst.st_uid == static_cast<uid_t>(p.uid));
        if (!S_ISDIR(bst.st_mode) || !owner_ok) {
            log_error("mdrop_burst: %s is not the store directory of %s", bdir.c_str(),
                      p.user.c_str());
            set_reason(reason, fmt("store directory of %s is not usable", p.user));
            return 0;
        }
        if (bst.st_mode & 0077) chmod(bdir.c_str(), 0700);
    }
    const std::string path = store_path(p, p.cfolder);
    const bool md = std::strcmp(who, "maildir") == 0;
    if (converted) *converted = false;
    File f = open_update(path);
    if (f) {
        bool damaged = false;
        if (msghdr_fread(mh, f.get()) != 1) {
            log_error("%s-3: Could not read msgidx header from %s Error: %s\n", who, path.c_str(),
                      err());
            damaged = true;
        } else if (mh.nmsgs < 0 || mh.nmsgs > kMaxMsgs) {
            log_error("%s-4: Could not read msgidx header from %s contained bad values %d\n", who,
                      path.c_str(), mh.nmsgs);
            damaged = true;
        } else if (!idx_version_ok(mh.ffvrsn)) {
            if (mh.ffvrsn[0] == 'N')
                log_error("%s: wrong file format. %s cf N%s\n",
                          md ? "maildir_burst" : "mdrop_burst", version_text(mh.ffvrsn).c_str(),
                          kIdxVersion);
            else
                log_error("%s: wrong file format. %s cf %s\n", md ? "maildir_burst" : "mdrop_burst",
                          version_text(mh.ffvrsn).c_str(), kIdxVersion);
            damaged = true;
        }
        if (!damaged) {
            // A count beyond the records the file holds takes the records
            // there are: the new ones go right after them.
            struct stat ist;
            if (fstat(fileno(f.get()), &ist) == 0) {
                // Whole records only: a header that says 10 over a file with 7 records and part of
                // another gives 7.
                const long long held =
                    (static_cast<long long>(ist.st_size) - static_cast<long long>(sizeof(msghdr))) /
                    static_cast<long long>(sizeof(msgrec));
                if (mh.nmsgs > held) {
                    log_error("%s: %s says %d messages but holds %lld records: taking those", who,
                              path.c_str(), mh.nmsgs, held);
                    mh.nmsgs = static_cast<std::int32_t>(held < 0 ? 0 : held);
                }
            }
            p.midxf = std::move(f);
            return 1;
        }
        // The index is unusable. drop_bins puts the old store aside and the code below creates an
        // empty index; converted tells mdrop_burst to read D.old again, which has a new end.
        f.close();
        drop_bins(p);
        if (converted) *converted = true;
    } else if (errno != ENOENT) {
        log_error("mdrop_burst: Can't open index file {%s} for %s\n - %s", path.c_str(),
                  p.user.c_str(), err());
        char buf[kReasonMax + 1];
        std::snprintf(buf, sizeof buf, "mdrop_burst: Can't open index file {%s} for %s\n - %s",
                      path.c_str(), p.user.c_str(), err());
        set_reason(reason, buf);
        return 0;
    }

    log_info("mdrop_burst: Creating %s for %s\n", path.c_str(), p.user.c_str());
    create_dir((bdir + "/").c_str());
    chmod(bdir.c_str(), 0700);
    if (qn::qnc_true(qn::M_SET_USER_OWNED)) {
        if (chown(bdir.c_str(), static_cast<uid_t>(p.uid), static_cast<gid_t>(p.gid)) != 0)
            log_debug("can't give %s to uid %d: %s", bdir.c_str(), p.uid, err());
    }
    f = write_new(path, p);
    if (!f) {
        log_error("mdrop_burst: Can't create index file {%s} for %s - %s\n", path.c_str(),
                  p.user.c_str(), err());
        char buf[kReasonMax + 1];
        std::snprintf(buf, sizeof buf, "mdrop_burst: Can't open index file {%s} for %s\n - %s",
                      path.c_str(), p.user.c_str(), err());
        set_reason(reason, buf);
        return 0;
    }
    mh = msghdr{};
    std::strcpy(mh.ffvrsn, kIdxVersion);
    if (msghdr_fwrite(mh, f.get()) != 1 || !commit_new(f, path)) {
        if (md)
            log_error("maildir_burst: Could not write msgidx header from %s\n", path.c_str());
        else
            log_error("mdrop_burst: Could not write msgidx header from %s\n - %s", path.c_str(),
                      err());
        char buf[kReasonMax + 1];
        std::snprintf(buf, sizeof buf, "could not write msgidx header from %s\n - %s", path.c_str(),
                      err());
        set_reason(reason, buf);
        return 0;
    }
    p.midxf = std::move(f);
    return 1;
}

// --- a login with nothing new -------------------------------------------------------

int mdrop_quiet(pop3chan& p) {
    // Decides whether a login can be served without a burst: 1 with the session ready, 0 when
    // mdrop_burst has to run. A test that is not plainly met gives 0, and nothing here writes to
    // the store.
    if (do_maildir() || !user_name_ok(p.user) || !fill_user_encoded(p)) return 0;
    // A file the drop check would adopt, or what an earlier burst left.
    if (const char* adopt = qn::qnc_get(qn::C_DROP_OLD); adopt && *adopt) return 0;
    struct stat st;
    for (const std::string& left : {p.drop_dir + ".old", drop_progress_path(p)})
        if (lstat(left.c_str(), &st) == 0 || errno != ENOENT) return 0;
    // The drop file as a burst leaves it: there, empty, alone and private.
    const std::string P = p.drop_dir + qn::qnc_get(qn::C_DROP_EXT);
    if (lstat(P.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 || st.st_nlink != 1 ||
        (st.st_mode & 0007))
        return 0;
    if (bull_check(p)) return 0;
    fill_bindir(p);
    File mi = open_read(store_path(p, p.cfolder));
    msghdr mh;
    if (!mi || msghdr_fread(mh, mi.get()) != 1 || !idx_version_ok(mh.ffvrsn) || mh.nmsgs < 0 ||
        mh.nmsgs > kMaxMsgs)
        return 0;
    mi.close();
    p.dropsize = 0;
    if (mh.nmsgs == 0) {
        // As the burst: nothing to load.
        p.nmsgs = 0;
        p.hna = p.s_hna = mh.hna;
        p.clean = 1;
        return 1;
    }
    if (!load_store_sound(p)) return 0;
    // Missing octet counts and a stale usage figure are both written by the burst. The load is
    // undone field by field, so the burst starts from a session with nothing loaded.
    if (wire_unknown(p) > 0 || uinfo_get("used") != std::to_string(quota_usage(p))) {
        p.msgs.clear();
        p.bins.clear();
        p.msgs_loaded = p.bins_loaded = false;
        p.nmsgs = p.nbins = 0;
        return 0;
    }
    p.clean = 1;
    return 1;
}

// --- the mbox burst ------------------------------------------------------------------

int mdrop_burst(pop3chan& p, std::string* reason) {
    set_reason(reason, "no failure, or no reason for failure");
    const long long t0 = qn::clock_ms();
    // Closes the indexes and the drop file and gives the return value 0. Before loadindexes the
    // count on disk has not been raised, so records written up to then lie behind the counted end
    // and the next burst writes over them.
    auto cleanup = [&p]() {
        p.bidxf.close();
        p.midxf.close();
        p.mf.close();
        return 0;
    };
    if (!user_name_ok(p.user) || !fill_user_encoded(p)) {
        log_error("mdrop_burst: invalid user name");
        set_reason(reason, "invalid user name");
        return cleanup();
    }
    // The maildir comes first. The mbox part follows when drop files are in use as well, or when
    // old_waiting finds and opens a D.old.
    if (do_maildir()) {
        const int r = maildir_burst(p);
        if (!r) {
            set_reason(reason, fmt("failed to burst maildir - maildir_burst() returned %ld", r));
            return cleanup();
        }
        if (!qn::qnc_true(qn::M_USE_DROP) && !old_waiting(p)) {
            set_reason(reason, "using maildir, but not using drop, so not continuing to burst");
            return r;
        }
    }
    const BurstOpts o = burst_opts();
    if (p.midxf) {
        log_error("burst: midxf open");
        p.midxf.close();
    }
    p.bidxf.close();
    fill_bindir(p);
    if (qn::qnc_true(qn::C_USE_DROP_DIR))
        log_debug("using drop_dir '%s' for user '%s'", p.drop_dir.c_str(), p.user.c_str());
    else
        log_debug("using bindir_dir '%s' for user '%s'", p.bindir_dir.c_str(), p.user.c_str());

    msghdr mh;
    bool converted = false;
    if (!burst_open_index(p, mh, reason, "mdrop", &converted)) return cleanup();
    const std::string O = p.drop_dir + ".old";
    if (converted) {
        // The old store went into D.old: read it to its new end.
        burst_progress_clear(p);
        // The progress record went because it counts messages of the old store. mf may not be open
        // yet, since D.old may exist only since the conversion; its size is taken afresh below for
        // the same reason.
        if (!p.mf) {
            const int fd = open(O.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) p.mf.reset(fdopen(fd, "r"));
            if (fd >= 0 && !p.mf) close(fd);
        }
        struct stat cst;
        p.dropsize = p.mf && fstat(fileno(p.mf.get()), &cst) == 0 ? cst.st_size : 0;
    }
    p.nmsgs = mh.nmsgs;
    p.hna = p.s_hna = mh.hna;
    const int before = mh.nmsgs;

    // What an earlier burst of this same D.old already stored.
    long long start_at = 0;
    DropProgress dp;
    struct stat mst {};
    const bool have_mf = p.mf && fstat(fileno(p.mf.get()), &mst) == 0;
    if (have_mf && p.dropsize > 0) {
        DropProgress old;
        // The record counts only for the same file with the same first bytes, and only when the
        // messages were counted. Say a burst raised 10 to 13: a pending record is followed when
        // the index now says 13, but at 10 the raise did not happen and everything is stored
        // again. A committed record has before at -1 and needs no such comparison.
        if (read_drop_progress(p, old) && old.dev == static_cast<unsigned long long>(mst.st_dev) &&
            old.ino == static_cast<unsigned long long>(mst.st_ino) && old.consumed <= p.dropsize &&
            old.digest == drop_digest(fileno(p.mf.get()), old.consumed) &&
            (old.before < 0 || before == old.after)) {
            start_at = old.consumed;
            log_info("mdrop_burst: %lld bytes of %s were stored already for %s", start_at,
                     O.c_str(), p.user.c_str());
        }
    }
    const long long remaining = p.dropsize - start_at;

    // With no messages, no bulletin and nothing left to read there is no index to load.
    if (remaining <= 0 && p.nmsgs == 0 && !bull_check(p)) {
        p.clean = 1;
        p.midxf.close();
        p.mf.close();
        log_debug(
            "mdrop_burst: Drop file is empty, no messages listed, so skipping burst and "
            "index load");
        // D.old goes before its record, so a crash between the two leaves a record that still
        // marks it as stored.
        if (p.dropsize > 0 && unlink(O.c_str()) == 0) burst_progress_clear(p);
        return 1;
    }
    // Goes to the end of the counted records; whatever an unfinished burst left behind it is
    // written over.
    if (std::fseek(p.midxf.get(), sizeof(msghdr) + static_cast<long>(sizeof(msgrec)) * p.nmsgs,
                   SEEK_SET) != 0) {
        set_reason(reason, fmt("can't set to message index record %ld", p.nmsgs));
        return cleanup();
    }
    binhdr bh;
    if (!open_bin_idx(p, bh)) {
        set_reason(reason, fmt("can't open bin index for user %s", p.user));
        return cleanup();
    }
    const bool bulls = bull_check(p);
    // Whether this burst writes into the store at all: a login with no new
    // mail writes nothing (no sync, no header, no usage figure unchanged).
    const bool stores = remaining > 0 || bulls;
    if (stores) {
        if (remaining > 0 && !p.mf) {
            log_error("mdrop_burst: Unable to find mdrop file");
            set_reason(reason, "unable to find mdrop file");
            return cleanup();
        }
        p.crlf_stored = qn::qnc_true(qn::M_CRLF_STORED);
        binrec br;
        if (!nextbin(p, br)) {
            log_error("mdrop_burst: couldn't get next bin file, nextbin() returned false");
            set_reason(reason, "mdrop_burst: couldn't get next bin file, nextbin() returned false");
            return cleanup();
        }
        MessageBuilder mb(p, br, o, "mdrop_burst", reason);
        mb.begin();
        if (remaining > 0) {
            if (std::fseek(p.mf.get(), static_cast<long>(start_at), SEEK_SET) != 0) {
                set_reason(reason, "can't read the drop file");
                return cleanup();
            }
            LineReader lr;
            lr.f = p.mf.get();
            lr.size = p.dropsize;
            lr.consumed = start_at;
            std::vector<char> buf(kLineBufSize);
            // first_seen is set at the first header line of the drop file, before which empty
            // lines and separators are skipped. any tells that the current message has got a line,
            // and skip_tail that the line just read was dropped, so its further pieces are too.
            bool first_seen = false, any = false, skip_tail = false;
            for (;;) {
                const int n = myfgets(lr, buf.data(), buf.size());
                if (n == 0) {
                    set_reason(reason, "error reading the drop file");
                    return cleanup();
                }
                if (n < 0) break;
                const std::string_view l(buf.data(), static_cast<std::size_t>(n));
                if (lr.tail) {
                    // The rest of a long line goes with its beginning (or
                    // is dropped with it).
                    if (!mb.in_headers()) mb.sub_clen(n);
                    if (!skip_tail && !mb.line_tail(l)) return cleanup();
                    continue;
                }
                skip_tail = false;
                if (mb.in_headers()) {
                    if (!first_seen) {
                        if (empty_line(l) || fromline(l)) {
                            skip_tail = true;
                            continue;
                        }
                        first_seen = true;
                    }
                    any = true;
                    if (!mb.header_line(l)) return cleanup();
                    continue;
                }
                mb.sub_clen(n);
                bool ends;
                // With a separator character a line beginning with it ends the message, or in the
                // dot form a line holding nothing else. An mbox separator needs an empty line
                // before it and, with Content-Length honoured, at most 5 bytes of the announced
                // length left: a "From " line with 30 bytes to go is body.
                if (o.sep)
                    ends = l[0] == o.sep &&
                           (!o.dotunstuff || (l.size() > 1 && (l[1] == '\n' || l[1] == '\r')));
                else
                    ends = mb.prev_empty() && fromline(l) && (!o.content_len || mb.clen() <= 5);
                // Tested before the line is stored, so a line that does not fit already belongs to
                // the next message.
                const bool too_big = !ends && mb.size() + n > kMsgSizeMax;
                if (ends || too_big) {
                    skip_tail = ends;  // a separator is never stored
                    if (ends && !o.sep) mb.drop_separator_line();
                    if (too_big)
                        log_error(
                            "mdrop_burst: message %d for %s is larger than %ld bytes: the "
                            "rest goes into a message of its own",
                            p.nmsgs + 1, p.user.c_str(), kMsgSizeMax);
                    if (!mb.complete()) return cleanup();
                    if (!switch_bin(p, br)) {
                        mb.fail("couldn't get next bin file, nextbin() returned false");
                        return cleanup();
                    }
                    mb.begin();
                    any = false;
                    // A separator is gone at this point, but a line that only did not fit is still
                    // to be stored and opens the new message as a header line.
                    if (too_big) {
                        any = true;
                        if (!mb.header_line(l)) return cleanup();
                    }
                    continue;
                }
                if (!mb.body_line(l)) return cleanup();
            }
            // The last message has no separator after it. header_line on an empty line closes its
            // headers and adds a missing X-UIDL, and body_line gives it one line of text; any is
            // false when nothing followed the last separator.
            if (any) {
                if (mb.in_headers() || mb.nlines() == 0)
                    log_debug("End of drop file, message has no body, adding blank line body.");
                const char* le = p.crlf_stored ? "\r\n" : "\n";
                if (mb.in_headers() && !mb.header_line(le)) return cleanup();
                if (mb.nlines() == 0 && !mb.body_line(le)) return cleanup();
                if (!mb.complete()) return cleanup();
            }
        }
        if (have_mf && p.dropsize > 0) {
            dp.dev = static_cast<unsigned long long>(mst.st_dev);
            dp.ino = static_cast<unsigned long long>(mst.st_ino);
            dp.consumed = p.dropsize;
            dp.digest = drop_digest(fileno(p.mf.get()), p.dropsize);
        }
        p.mf.close();
        if (p.hbna >= 0) {
            // bull_next moves hbna or welcome_done on each time it returns a stream, so the loop
            // ends.
            while (File f = bull_next(p)) {
                msgrec mr;
                if (!do_bull(std::move(f), p, br, mr)) {
                    log_error("mdrop_burst: do_bull() failed");
                    set_reason(reason, "do_bull() failed");
                    return cleanup();
                }
            }
        }
        // switch_bin wrote the records of the bins that were left; this is the one still open.
        if (!write_binrec(p, br)) {
            log_error("mdrop_burst: error writing binrec for msg %d", p.nmsgs);
            set_reason(reason, fmt("error writing binrec for msg %ld", p.nmsgs));
            return cleanup();
        }
    } else {
        log_debug("mdrop_burst: dpsize=0 but have msgs so no burst but load indexes");
        // All of D.old was stored by an earlier burst. The record is made all the same, because
        // the removal below needs the inode and a crash before it needs the mark.
        if (have_mf && p.dropsize > 0) {
            dp.dev = static_cast<unsigned long long>(mst.st_dev);
            dp.ino = static_cast<unsigned long long>(mst.st_ino);
            dp.consumed = p.dropsize;
            dp.digest = drop_digest(fileno(p.mf.get()), p.dropsize);
        }
        p.mf.close();
    }

    log_debug("%s Found %d messages\n", p.user.c_str(), p.nmsgs);
    const bool progress = have_mf && p.dropsize > 0;
    dp.before = before;
    dp.after = p.nmsgs;
    // The data is synced before the record that vouches for it. The record is pending: it takes
    // effect only once loadindexes has raised the count to after.
    if ((stores && !sync_store(p)) || (progress && !write_drop_progress(p, dp))) {
        log_error("mdrop_burst: failed to load indexes into memory for user %s", p.user.c_str());
        set_reason(reason,
                   fmt("mdrop_burst: failed to load indexes into memory for user %s", p.user));
        return cleanup();
    }
    mh.hna = p.hna;
    if (st().crash == kCrashBeforeCommit) return cleanup();
    if (!loadindexes(p, bh, mh)) {
        log_error("mdrop_burst: failed to load indexes into memory for user %s", p.user.c_str());
        set_reason(reason,
                   fmt("mdrop_burst: failed to load indexes into memory for user %s", p.user));
        return cleanup();
    }
    // Its failure can be passed over while the index says after, which makes the pending record
    // valid too. The committed form holds even when a later session changes the count.
    if (progress) commit_drop_progress(p, dp);
    if (st().crash == kCrashAfterCommit) return cleanup();
    if (p.clean && wire_unknown(p) > 0) {
        // A store written before octet counts were kept gets them, once.
        const int n = wire_fill(p);
        if (n > 0 && close2_midx(p))
            log_info("mdrop_burst: octet counts of %d messages of %s recorded", n, p.user.c_str());
    }
    if (p.mhbna) {
        // The bulletins are in the store now: so is the mark that says so.
        const std::string inf = inf_path(p);
        // Written after loadindexes, so a burst that failed before leaves the old figure and the
        // bulletins are tried again.
        uinfo_set(inf, "hbna", std::to_string(p.hbna));
        uinfo_owner(p.uid, p.gid, inf);
    }
    save_quota(p);

    if (p.dropsize > 0) {
        struct stat ost;
        // Delivery may have gone on writing to the file. It then stays with its progress record,
        // so with 5000 bytes stored and 5600 there the next burst starts at 5000.
        if (lstat(O.c_str(), &ost) == 0 && ost.st_size > p.dropsize &&
            static_cast<unsigned long long>(ost.st_ino) == dp.ino) {
            log_info(
                "mdrop_burst: %s grew after it was moved aside; the rest is burst at the "
                "next login",
                O.c_str());
        } else if (unlink(O.c_str()) != 0 && errno != ENOENT) {
            log_error("mdrop_burst: Can't delete processed drop file %s", O.c_str());
            set_reason(reason, fmt("mdrop_burst: Can't delete processed drop file %s", O));
            return 0;
        } else {
            // The removal has to be durable before the record goes, or a crash could bring D.old
            // back with nothing to say that it is stored.
            sync_dir_of(O);
            burst_progress_clear(p);
        }
    }
    p.clean = 1;
    own_drop_file(p);
    const double secs = static_cast<double>(qn::clock_ms() - t0) / 1000.0;
    const bool event = std::strstr(qn::qnc_get_list(qn::M_POP_EVENT_LOG), "burst") != nullptr;
    if (p.dropsize > 0) {
        if (event)
            log_info("%s Burst of %d msgs %lld bytes took %1.3f secs", p.user.c_str(),
                     p.nmsgs - before, p.dropsize, secs);
        else
            log_debug("%s Burst of %d msgs %lld bytes took %1.3f secs", p.user.c_str(),
                      p.nmsgs - before, p.dropsize, secs);
    } else if (event) {
        log_info("%s Noburst of %d msgs", p.user.c_str(), p.nmsgs);
    } else {
        log_debug("%s Noburst of %d msgs", p.user.c_str(), p.nmsgs);
    }
    return 1;
}

// mdrop_burst compares the point with kCrashBeforeCommit and kCrashAfterCommit and returns 0
// there, leaving the later steps undone as a crash would.
void burst_crash_for_test(int point) { st().crash = point; }
int burst_crash_point() { return st().crash; }

void burst_reset_for_test() { st() = BurstState{}; }

}  // namespace store
