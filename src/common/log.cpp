// log.cpp - the SMTP server's log core.
//
// Owns every message the server writes about itself: the formatting and
// clean-up of the text, its routing by level (control channel, main log,
// standard output, daily file, live-log channels), the per-call-site copy
// rules of log_copylines, the panic ring read by the crash dump, the main
// log with its numbered rotation, the daily file with its size shifts and
// the purge of old daily files.  All state is one LogState; the server is
// single-threaded, and re-entry happens only through the core's own reports
// and through the channel writes, both bounded by a nesting limit.
//
// The size checks of the main log and the daily file do not ask the file
// system on every pass: the core counts what it writes on top of the size it
// last read, and reads the size again (fstat) once a second, or at once when
// the count says a limit is passed, so that a file another program shortened
// or moved is still noticed within a second.
//
// A held pass (log_hold) keeps the lines of the main log, the daily file and
// standard output in one buffer per stream, whole lines in the order made,
// and writes each buffer with one write(2) when the pass ends; before that
// whenever a buffer would pass kHeldMax, a stream closes, rotates or is
// reopened, and before anything that could lose the lines or write them
// twice: a fork (an atfork handler; the child writes at once), an exec, the
// process's exit (an exit handler) and the crash dump (log_write_held_now,
// which makes only write calls).  A process killed within a pass loses what
// that pass logged and nothing before it.
#include "common/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <string_view>
#include <vector>

#include "common/chanops.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/sysutil.h"
#include "conf/mailid.h"
#include "conf/qnconf.h"
#include "shared/clock.h"
#include "shared/fdio.h"
#include "shared/version.h"

namespace qn {

int msglvl = 0;
int lm_file = LM_NONE;
int lm_line = 0;

namespace {

// A message logged while this many are already being handled (a report of
// the core itself, a monitor warning while a log file opens, a channel write
// that logs) only reaches the panic ring: no file, screen or channel.
constexpr int kMaxNesting = 4;
constexpr unsigned kDatedLimit = 65536;
constexpr long long kSizeCheckMs = 1000;  // a log's size is read again after this
constexpr size_t kHeldMax = 65536;        // held bytes per stream before they are written
// A time stamp is "dd/mm hh:mm:ss" with at most a fraction of a second after
// it; this bounds even an odd one.
constexpr size_t kStampMax = 63;

// The time stamp of one line, copied where it is made: a report made while
// the line is written may make the next stamp in the same place.
class Stamp {
  public:
    Stamp() {
        const char* d = log_date();
        len_ = strnlen(d, kStampMax);
        std::memcpy(buf_, d, len_);
    }
    std::string_view view() const { return {buf_, len_}; }

  private:
    char buf_[kStampMax];
    size_t len_;
};

// The lines a held pass made for one stream and has not written yet.  The
// crash dump reads it from a signal handler: text is copied in before len
// grows, and the buffer never moves once made.
struct Pending {
    std::unique_ptr<char[]> buf;
    size_t len = 0;
    int fd = -1;
};

// The size of an open log as the core knows it: what it last read and what
// it wrote since.
struct SizeWatch {
    long base = -1;  // unknown
    long written = 0;
    long long checked_ms = 0;
};

// One call site of the copy rules: the dated copies (bits) and plain copy
// files that its format string selected when it was first seen.
struct CallSite {
    int line = 0;
    unsigned dated = 0;
    std::vector<std::string> files;
};

struct DatedCopy {
    unsigned bit = 0;
    std::string pattern;    // as configured, holding "$DATE"
    std::string expansion;  // with today's DDMM
};

// Kept together so that the ring check can show these bytes.
struct LiveTail {
    int chans[kLiveLogMax];
    int count;
    int guard;
};

struct LogState {
    LogFlags flags;
    LogHooks hooks;
    FILE* main = nullptr;
    FILE* daily = nullptr;
    FILE* data = nullptr;
    SizeWatch main_size, daily_size;
    std::string daily_name;
    int size_limit = kDefaultLoglen;
    int rotate_pending = 0;
    LiveTail live{};
    PanicRing ring{};
    // std::list keeps entries in place while nested reports insert others.
    std::list<CallSite> cache[kModules][kLineBuckets];
    std::vector<DatedCopy> dated;
    int depth = 0;
    int held = 0;  // a loop pass runs: lines wait in pend (log_hold)
    // Held lines of the main log, the daily file and standard output.
    Pending pend_main, pend_daily, pend_out;
    // Processes sharing the files: an owner rotates them, a follower only
    // opens them again once they were moved (looked at once a second).
    LogShare share = LogShare::alone;
    long long main_follow_ms = 0, daily_follow_ms = 0;
};

LogState& st() {
    static LogState s;
    return s;
}

bool holding() {
    const LogState& s = st();
    return s.held && !s.flags.flush;
}

Pending* pending_of(FILE* f) {
    LogState& s = st();
    if (!f) return nullptr;
    if (f == s.main) return &s.pend_main;
    if (f == s.daily) return &s.pend_daily;
    if (f == stdout) return &s.pend_out;
    return nullptr;
}

// Writes a stream's held lines out; false when the write failed (they are
// dropped either way, as a stream's buffer is on a failed write).
bool write_pending(Pending& p) {
    if (p.len == 0) return true;
    const size_t n = p.len;
    p.len = 0;
    return p.fd >= 0 && write_all(p.fd, std::string_view(p.buf.get(), n));
}

void write_all_pending() {
    LogState& s = st();
    write_pending(s.pend_main);
    write_pending(s.pend_daily);
    write_pending(s.pend_out);
}

// Puts one line into the stream's held text, writing what it holds first
// when the line would not fit.
void hold_line(FILE* f, Pending& p, std::string_view stamp, std::string_view text) {
    const size_t n = stamp.size() + 1 + text.size() + 1;
    if (p.len + n > kHeldMax) write_pending(p);
    if (p.len == 0) {
        // Whatever went into the stream by other ways came first.
        std::fflush(f);
        p.fd = fileno(f);
        if (!p.buf) p.buf = std::make_unique<char[]>(kHeldMax);
    }
    if (n > kHeldMax) {
        // No line is this long (texts are cut at kMsgBufSize); written whole.
        std::string line;
        line.append(stamp).append(" ").append(text).append("\n");
        (void)write_all(p.fd, line);
        return;
    }
    char* at = p.buf.get() + p.len;
    std::memcpy(at, stamp.data(), stamp.size());
    at[stamp.size()] = ' ';
    std::memcpy(at + stamp.size() + 1, text.data(), text.size());
    at[n - 1] = '\n';
    p.len += n;
}

// A forked child does not loop: it writes at once, and what the parent held
// was written before the fork, so nothing comes out twice.
void before_fork() { write_all_pending(); }
void in_forked_child() {
    LogState& s = st();
    s.held = 0;
    s.pend_main.len = s.pend_daily.len = s.pend_out.len = 0;
}
void at_exit() {
    write_all_pending();
    st().held = 0;
}

void watch_process() {
    static bool done = false;
    if (done) return;
    done = true;
    pthread_atfork(before_fork, nullptr, in_forked_child);
    std::atexit(at_exit);
}

// Runs a report of the core as a message of its own and gives the caller's
// level, module and line back afterwards.
class Nested {
  public:
    Nested(int level, int line) : lvl_(msglvl), file_(lm_file), line_(lm_line) {
        msglvl = level;
        lm_file = LM_LIB;
        lm_line = line;
    }
    ~Nested() {
        msglvl = lvl_;
        lm_file = file_;
        lm_line = line_;
    }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;

  private:
    int lvl_, file_, line_;
};

std::string log_dir() {
    const char* p = qnc_get(M_LOG_PATH);
    if (!p || !*p) p = qnc_get(M_WORK);
    return p ? p : "";
}

long stream_size(FILE* f) {
    struct stat sb {};
    if (!f || std::fflush(f) != 0 || fstat(fileno(f), &sb) != 0) return -1;
    return static_cast<long>(sb.st_size);
}

// The size of the main log or the daily file: the count of what was written
// since the size was last read, read again when that is more than a second
// ago or when over() says the count has passed a limit.  -1 on an error.
template <class Over>
long watched_size(FILE* f, SizeWatch& w, Over over) {
    if (Pending* p = pending_of(f)) write_pending(*p);
    if (!f || std::fflush(f) != 0) return -1;
    const long long now = clock_ms();
    const long known = w.base >= 0 ? w.base + w.written : -1;
    if (known >= 0 && now - w.checked_ms < kSizeCheckMs && !over(known)) return known;
    struct stat sb {};
    if (fstat(fileno(f), &sb) != 0) return -1;
    w.base = static_cast<long>(sb.st_size);
    w.written = 0;
    w.checked_ms = now;
    return w.base;
}

SizeWatch* watch_of(FILE* f) {
    LogState& s = st();
    if (f && f == s.main) return &s.main_size;
    if (f && f == s.daily) return &s.daily_size;
    return nullptr;
}

void close_stream(FILE*& f) {
    if (!f) return;
    if (Pending* p = pending_of(f)) write_pending(*p);
    if (SizeWatch* w = watch_of(f)) *w = SizeWatch{};
    FILE* g = f;
    f = nullptr;  // a report made by the close must not write into it
    FCLOSE_M(g);
}

// Writes one stamped line; outside a held pass it reaches the file at once.
bool write_line(FILE* f, std::string_view stamp, std::string_view text) {
    Pending* p = pending_of(f);
    if (p && holding()) {
        hold_line(f, *p, stamp, text);
        if (SizeWatch* w = watch_of(f))
            w->written += static_cast<long>(stamp.size() + text.size() + 2);
        return true;
    }
    // Lines held before flush mode came on go first.
    if (p) write_pending(*p);
    const int n = std::fprintf(f, "%.*s %.*s\n", static_cast<int>(stamp.size()), stamp.data(),
                               static_cast<int>(text.size()), text.data());
    if (n < 0) return false;
    if (SizeWatch* w = watch_of(f)) w->written += n;
    return std::fflush(f) == 0;
}

// Appends one stamped line to a file opened just for it; its size after the
// write, or -1 when it could not be written.
long append_line(const std::string& path, std::string_view stamp, std::string_view text) {
    FILE* f = FOPEN_M(path.c_str(), "a");
    if (!f) return -1;
    write_line(f, stamp, text);
    long size = stream_size(f);
    FCLOSE_M(f);
    return size;
}

const char* level_word() {
    const LogFlags& fl = st().flags;
    if (fl.debug) return "debug";
    if (fl.info) return "info";
    return "error";
}

// --- copy rules -----------------------------------------------------------------

std::string dated_expansion(const std::string& pattern) {
    std::string out;
    if (pattern.find('/') == std::string::npos) out = log_dir();
    size_t at = pattern.find("$DATE");
    out += pattern.substr(0, at);
    out += dlog_date();
    if (at != std::string::npos) out += pattern.substr(at + 5);
    return out;
}

// The bit of a dated copy, added when new; 0 when the list is full.
unsigned dated_bit(const std::string& pattern) {
    LogState& s = st();
    unsigned highest = 0;
    for (const DatedCopy& d : s.dated) {
        if (strcasecmp(d.pattern.c_str(), pattern.c_str()) == 0) return d.bit;
        highest = std::max(highest, d.bit);
    }
    unsigned bit = highest ? highest * 2 : 1;
    if (bit >= kDatedLimit) return 0;
    s.dated.push_back(DatedCopy{bit, pattern, dated_expansion(pattern)});
    return bit;
}

struct Decision {
    std::string text, file;
    bool refused = false;
};

// Decides once which copies a call site's format selects.
void decide(CallSite& site, const char* fmt, std::vector<Decision>& said) {
    const int n = qnc_n(M_LOG_COPYLINES);
    for (int i = 0; i < n; ++i) {
        const char* v = qnc_getn(M_LOG_COPYLINES, i);
        if (!v) break;
        std::string value = v;
        size_t blank = value.find(' ');
        if (blank == std::string::npos || blank + 1 >= value.size()) continue;
        std::string file = value.substr(0, blank);
        std::string text = value.substr(blank + 1);
        if (file == "FLUSH") {
            blank = text.find(' ');
            if (blank == std::string::npos || blank + 1 >= text.size()) continue;
            file = text.substr(0, blank);
            text = text.substr(blank + 1);
        }
        if (!std::strstr(fmt, text.c_str())) continue;
        Decision d{text, file};
        if (file.find("$DATE") != std::string::npos) {
            unsigned bit = dated_bit(file);
            if (bit)
                site.dated |= bit;
            else
                d.refused = true;
        } else {
            site.files.push_back(file.find('/') == std::string::npos ? log_dir() + file : file);
        }
        said.push_back(std::move(d));
    }
}

// --- daily file -------------------------------------------------------------------

std::string ddmm_of(const std::string& name) {
    if (name.size() >= 8 && name.compare(name.size() - 4, 4, ".log") == 0)
        return name.substr(name.size() - 8, 4);
    return "0000";
}

void shift_daily(const std::string& name) {
    std::string stem = name;
    if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".log") == 0)
        stem.resize(stem.size() - 4);
    std::rename((stem + "-2.log").c_str(), (stem + "-3.log").c_str());
    std::rename((stem + "-1.log").c_str(), (stem + "-2.log").c_str());
    std::rename(name.c_str(), (stem + "-1.log").c_str());
}

// A follower's stream whose file was moved or removed (another process
// rotated it) is closed, so that the next line opens the file of that name.
// Returns true when it was closed.
bool moved(FILE*& f, long long& checked_ms, const std::string& name) {
    if (!f) return false;
    const long long now = clock_ms();
    if (now - checked_ms < kSizeCheckMs) return false;
    checked_ms = now;
    struct stat held {
    }, named{};
    if (fstat(fileno(f), &held) != 0) return false;
    if (stat(name.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev)
        return false;
    close_stream(f);
    return true;
}

// The daily file past its size limit moves aside; with log_flush it is
// closed after every line.
void check_daily() {
    LogState& s = st();
    if (!s.daily) return;
    if (s.share == LogShare::follower) {
        if (moved(s.daily, s.daily_follow_ms, s.daily_name) || !s.flags.flush) return;
        close_stream(s.daily);
        return;
    }
    if (watched_size(s.daily, s.daily_size, [](long n) { return n > kDailyMaxBytes; }) >
        kDailyMaxBytes) {
        close_stream(s.daily);
        shift_daily(s.daily_name);
    } else if (s.flags.flush) {
        close_stream(s.daily);
    }
}

void write_daily(std::string_view stamp, std::string_view text) {
    LogState& s = st();
    // Held whole however long, as every other path: a cut name would open
    // another file.
    const std::string name = log_daily_name();
    if (name != s.daily_name) {
        // The new name is current before anything below can log, so that a
        // level-5 report made on the way does not start a second change.
        std::string old = s.daily_name;
        s.daily_name = name;
        close_stream(s.daily);
        redir_macroupdate();
        // The day's statistics, the archive and the old files are the
        // owner's.
        if (s.share != LogShare::follower) {
            if (!old.empty() && s.hooks.write_stats) s.hooks.write_stats(ddmm_of(old).c_str(), 1);
            if (s.hooks.check_archive) s.hooks.check_archive();
            lib_purgelogs();
        }
    }
    if (!s.daily) s.daily = FOPEN_M(s.daily_name.c_str(), "a");
    if (!s.daily) return;
    write_line(s.daily, stamp, text);
    if (!s.held || s.flags.flush) check_daily();
}

// --- main log ---------------------------------------------------------------------

void rotate_main(std::string_view stamp) {
    LogState& s = st();
    s.rotate_pending = 0;
    write_pending(s.pend_out);
    std::printf("Logfile exceeded size of %dk...swapping...\n", s.size_limit);
    std::fflush(stdout);
    std::fprintf(s.main, "Rotated logfiles at %.*s\n", static_cast<int>(stamp.size()),
                 stamp.data());
    close_stream(s.main);
    lib_switchlogs(log_main_name().c_str(), nullptr);
    if (log_open_main(1) != 0) return;
    const std::string date = rcvd_date();
    if (!s.main) return;
    std::fprintf(s.main,
                 s.flags.hideself ? "*** SMTP server v %s logfile commenced on %s (%s)\n"
                                  : "*** QUARNMTA v %s logfile commenced on %s (%s)\n",
                 kVersion, date.c_str(), log_build_words().c_str());
    std::fprintf(s.main, "** loglevel %s\n", level_word());
    std::fflush(s.main);
}

// The main log past its size limit (or asked to) is rotated.
void check_main(std::string_view stamp) {
    LogState& s = st();
    if (!s.main) return;
    if (s.share == LogShare::follower) {
        if (moved(s.main, s.main_follow_ms, log_main_name())) (void)log_open_main(0);
        return;
    }
    auto over = [&s](long n) { return s.size_limit > 0 && n / 1024 > s.size_limit; };
    long size = watched_size(s.main, s.main_size, over);
    if ((size >= 0 && over(size)) || s.rotate_pending) rotate_main(stamp);
}

void copy_live(std::string_view stamp, std::string_view text) {
    LogState& s = st();
    // Nobody watching: nothing to build.
    if (s.live.guard || s.live.count == 0) return;
    s.live.guard = 1;
    text = text.substr(0, kLiveLogText);
    char buf[4 + kStampMax + 1 + kLiveLogText + 2];
    char* at = buf;
    auto put = [&at](std::string_view v) {
        std::memcpy(at, v.data(), v.size());
        at += v.size();
    };
    put("log ");
    put(stamp.substr(0, kStampMax));
    put(" ");
    put(text);
    put("\r\n");
    const int n = static_cast<int>(at - buf);
    for (int i = 0; i < s.live.count && i < kLiveLogMax;) {
        int c = s.live.chans[i];
        if (chan_isclosing(c)) {
            lib_removemon(c);
            continue;
        }
        chan_write(c, buf, n, 0);
        ++i;
    }
    s.live.guard = 0;
}

void write_main(int level, std::string_view stamp, std::string_view text) {
    LogState& s = st();
    // Flushing opens the log for every line; a log that cannot be opened
    // loses the line there, which still goes to standard output.
    if (s.flags.flush) (void)log_open_main(0);
    if (!s.flags.quiet || level == 3 || level == 5) write_line(stdout, stamp, text);
    if (s.main && !write_line(s.main, stamp, text)) {
        log_close_main();
        if (log_open_main(0) == 0) write_line(s.main, stamp, text);
    }
    if (level != 1) copy_live(stamp, text);
    if (!s.held || s.rotate_pending) check_main(stamp);
    if (s.flags.flush) log_close_main();
}

void ring_store(std::string_view text) {
    PanicRing& r = st().ring;
    // A corrupted index is left for the ring check to find and report.
    if (r.index < 0 || r.index >= kPanicSlots) return;
    size_t n = std::min(text.size(), static_cast<size_t>(kPanicWidth - 1));
    std::memcpy(r.text[r.index], text.data(), n);
    r.text[r.index][n] = '\0';
    if (++r.index >= kPanicSlots) r.index = 0;
}

bool gated(int level) {
    const LogFlags& fl = st().flags;
    return (level == 1 && !fl.info) || (level == 2 && !fl.debug);
}

// The call site's copy-rule entry, or null when it was not seen yet.
CallSite* site_of(int module, int line, bool add) {
    LogState& s = st();
    std::list<CallSite>& cell =
        s.cache[module][((line % kLineBuckets) + kLineBuckets) % kLineBuckets];
    auto it = cell.begin();
    while (it != cell.end() && it->line < line) ++it;
    if (it != cell.end() && it->line == line) return &*it;
    return add ? &*cell.insert(it, CallSite{line, 0, {}}) : nullptr;
}

// Whether the copy rules may want this line: a call site seen before says
// so itself; one not seen yet is decided (and reported) on its full text.
bool may_copy(int module, int line) {
    if (module < 0 || module >= kModules || qnc_n(M_LOG_COPYLINES) <= 0) return false;
    const CallSite* site = site_of(module, line, false);
    return !site || site->dated || !site->files.empty();
}

// The copies a call site's rules take of a line.
void redir_copy(int module, int line, const char* fmt, std::string_view text) {
    if (module < 0 || module >= kModules || !fmt) return;
    if (qnc_n(M_LOG_COPYLINES) <= 0) return;
    LogState& s = st();
    CallSite* site = site_of(module, line, false);
    if (!site) {
        // The entry goes in before the reports below, so that they find it
        // when their own call site is this one.
        site = site_of(module, line, true);
        std::vector<Decision> said;
        decide(*site, fmt, said);
        for (const Decision& d : said) {
            if (d.refused) {
                Nested g(4, __LINE__);
                xmsg("*** Too many macro-based log_copylines entries");
            }
            Nested g(4, __LINE__);
            xmsg("** Copying %s loglines out to %s", d.text.c_str(), d.file.c_str());
        }
    }
    if (!site->dated && site->files.empty()) return;
    const Stamp stamp;
    for (const DatedCopy& d : s.dated)
        if (site->dated & d.bit) append_line(d.expansion, stamp.view(), text);
    for (const std::string& file : site->files) {
        long size = append_line(file, stamp.view(), text);
        if (size >= 0 && s.size_limit > 0 && size / 1024 > s.size_limit &&
            s.share != LogShare::follower)
            lib_switchlogs(file.c_str(), nullptr);
    }
}

// text has room for two more bytes after it (a control answer's line end).
void log_text(int level, int module, int line, const char* fmt, char* text, size_t len) {
    if (level <= 0) {
        std::memcpy(text + len, "\r\n", 2);
        chan_write(-level, text, static_cast<int>(len + 2), 1);
        return;
    }
    const std::string_view view(text, len);
    redir_copy(module, line, fmt, view);
    const Stamp stamp;
    if (level == 5) write_daily(stamp.view(), view);
    if (!gated(level)) write_main(level, stamp.view(), view);
    ring_store(view);
}

// Formats a message the way xmsg and msgwrap share: the text, the length
// it would have had in full.
template <size_t N>
int format_text(char (&buf)[N], const char* fmt, va_list ap) {
    int n = std::vsnprintf(buf, N, fmt ? fmt : "", ap);
    if (n < 0) {
        buf[0] = '\0';
        n = 0;
    }
    return n;
}

// Line ends and every other control byte become blanks: client text (a
// command, a HELO name) reaches the log through here, and an escape sequence
// or a lone CR must not rewrite what an administrator sees on a terminal.
void blank_controls(char* text, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        const unsigned char u = static_cast<unsigned char>(text[i]);
        if (u < 0x20 || u == 0x7f) text[i] = ' ';
    }
}

size_t drop_double_newline(const char* text, size_t len) {
    return len >= 2 && text[len - 1] == '\n' && text[len - 2] == '\n' ? len - 1 : len;
}

void report_overflow() {
    Nested g(4, __LINE__);
    xmsg("*** Error *** vsprintf past end of buffer");
}

}  // namespace

// --- messages -------------------------------------------------------------------------

// A line of level 1 or 2 that its switch keeps out of the streams, with no
// copy rule for its call site, reaches only the panic ring, which keeps its
// first kPanicWidth - 1 bytes: only those are formatted.  Every other line
// is formatted once, into one buffer that all its consumers read.
void xmsg(const char* fmt, ...) {
    const int level = msglvl, module = lm_file, line = lm_line;
    if (!fmt) fmt = "";
    LogState& s = st();
    va_list ap;
    if (s.depth >= kMaxNesting || (level >= 1 && gated(level) && !may_copy(module, line))) {
        if (level < 1) return;
        char ring[kPanicWidth];
        va_start(ap, fmt);
        const int n = format_text(ring, fmt, ap);
        va_end(ap);
        size_t len = std::min(n, kPanicWidth - 1);
        if (s.depth >= kMaxNesting) {
            blank_controls(ring, len);
            ring_store({ring, len});
            return;
        }
        ++s.depth;
        if (n > kMsgOverflow) report_overflow();
        // The whole text is here only when it is short; a longer one keeps
        // its first bytes whatever its end.
        if (n < kPanicWidth) len = drop_double_newline(ring, len);
        blank_controls(ring, len);
        ring_store({ring, len});
        --s.depth;
        return;
    }
    // Room for the cut mark and a control answer's line end.
    char buf[kMsgBufSize + 16];
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, kMsgBufSize, fmt, ap);
    va_end(ap);
    const int full = n < 0 ? 0 : n;
    if (n < 0) buf[0] = '\0';
    ++s.depth;
    if (full > kMsgOverflow) report_overflow();
    size_t len = std::min(full, kMsgBufSize - 1);
    if (full > kMsgLongCut) {
        static constexpr std::string_view kCut = "[long line]\r\n";
        std::memcpy(buf + kMsgLongCut, kCut.data(), kCut.size());
        len = kMsgLongCut + kCut.size();
    }
    len = drop_double_newline(buf, len);
    blank_controls(buf, len);
    log_text(level, module, line, fmt, buf, len);
    --s.depth;
}

int msgwrap(const char* fmt, ...) {
    char buf[kMsgBufSize];
    va_list ap;
    va_start(ap, fmt);
    const int n = format_text(buf, fmt, ap);
    va_end(ap);
    if (n > kMsgOverflow) report_overflow();
    size_t len = std::min(n, kMsgBufSize - 1);
    if (n >= kMsgBufSize - 1) {
        buf[kMsgBufSize - 2] = '\r';
        buf[kMsgBufSize - 1] = '\n';
        len = kMsgBufSize;
    }
    len = drop_double_newline(buf, len);
    msglvl = 1;
    lm_file = LM_NONE;
    lm_line = 0;
    xmsg("%.*s", static_cast<int>(len), buf);
    return 0;
}

// --- switches and streams ----------------------------------------------------------

LogFlags& log_flags() { return st().flags; }

int log_read_flags(int startup) {
    LogFlags& f = st().flags;
    const int old_flush = f.flush;
    const std::string level = qnc_get(M_LOG_LEVEL);
    f.info = (level == "info" || level == "debug") ? 1 : 0;
    f.debug = level == "debug" ? 1 : 0;
    f.quiet = std::strcmp(qnc_get(M_QUIET), "false") != 0 ? 1 : 0;
    const char* flush = qnc_get(M_LOG_FLUSH);
    f.flush = (startup ? strcasecmp(flush, "true") : std::strcmp(flush, "true")) == 0 ? 1 : 0;
    f.hideself = mailid_is_product() ? 0 : 1;
    return old_flush;
}

std::string log_build_words() { return std::string(system_name()) + " build " + build_date(); }

std::string log_main_name() {
    return log_dir() + (st().flags.hideself ? "smtp.log" : "quarnmta.log");
}

std::string log_daily_name() { return log_dir() + "qn" + dlog_date() + ".log"; }

void log_rotate_main(std::string* feedback) { lib_switchlogs(log_main_name().c_str(), feedback); }

int log_open_main(int truncate) {
    LogState& s = st();
    close_stream(s.main);
    // A shared file is only ever appended to: a truncated one too, or the
    // owner would write over the other processes' lines.
    const bool shared = s.share != LogShare::alone;
    FILE* f = FOPEN_M(log_main_name().c_str(), truncate && !shared ? "w" : "a");
    if (!f) return -1;
    if (truncate && shared && ftruncate(fileno(f), 0) != 0) {
        // Kept as it is: appended to.
    }
    s.main = f;
    return 0;
}

void log_set_shared(LogShare share) { st().share = share; }

int log_open_daily() {
    LogState& s = st();
    close_stream(s.daily);
    FILE* f = FOPEN_M(log_daily_name().c_str(), "a");
    if (!f) return -1;
    s.daily = f;
    return 0;
}

void log_close_main() { close_stream(st().main); }
void log_close_daily() { close_stream(st().daily); }
void log_set_data_stream(FILE* f) { st().data = f; }
FILE* log_data_stream() { return st().data; }
void log_close_data() { close_stream(st().data); }
FILE* log_main_stream() { return st().main; }
FILE* log_daily_stream() { return st().daily; }

void log_hold() {
    watch_process();
    st().held = 1;
}

void log_write_held() { write_all_pending(); }

void log_write_held_now() {
    // From a signal handler: plain writes of what the buffers hold.
    LogState& s = st();
    for (Pending* p : {&s.pend_main, &s.pend_daily, &s.pend_out}) {
        const size_t n = p->len;
        p->len = 0;
        if (n && p->fd >= 0 && p->buf) (void)write_all(p->fd, std::string_view(p->buf.get(), n));
    }
}

void log_release() {
    LogState& s = st();
    if (!s.held) return;
    s.held = 0;
    write_pending(s.pend_out);
    std::fflush(stdout);
    if (s.main) check_main(Stamp().view());  // writes its held lines
    check_daily();                           // writes its held lines
    write_all_pending();                     // a stream closed meanwhile
}

void log_close_all() {
    log_close_data();
    log_close_main();
    log_close_daily();
}

void close_on_exec_raw(int fd) {
    if (fd < 0) return;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void log_close_on_exec() {
    LogState& s = st();
    write_all_pending();
    for (FILE* f : {s.main, s.data, s.daily})
        if (f) close_on_exec_raw(fileno(f));
}

void log_set_hooks(const LogHooks& hooks) { st().hooks = hooks; }
const LogHooks& log_hooks() { return st().hooks; }

// --- operations ----------------------------------------------------------------------

void msg_init() {
    LogState& s = st();
    const char* v = qnc_get(M_MAX_LOGLEN);
    s.size_limit = (v && *v) ? std::atoi(v) : kDefaultLoglen;
    redir_clear();
    s.rotate_pending = 0;
    s.live = LiveTail{};
    s.daily_name.clear();
    s.ring = PanicRing{};
    if (s.hooks.check_archive && s.share != LogShare::follower) s.hooks.check_archive();
}

int set_rotate() {
    LogState& s = st();
    const int was = s.rotate_pending;
    s.rotate_pending = 1;
    return was ? 1 : 0;
}

void lib_switchlogs(const char* base, std::string* feedback) {
    if (feedback) feedback->clear();
    if (!base || !*base) return;
    const std::string name = base;
    // The extension is looked for in the last path component only, so that a
    // dot in a directory name never becomes part of the numbered names.
    const size_t slash = name.find_last_of('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot <= start) dot = name.size();
    const std::string stem = name.substr(0, dot);
    const std::string ext = name.substr(dot);

    const char* v = qnc_get(M_ROTATED_LOGS);
    int n = (v && *v) ? std::atoi(v) : 3;
    n -= 1;
    if (n <= 1) n = 2;

    auto numbered = [&](int i) { return stem + std::to_string(i) + ext; };
    auto move = [&](const std::string& from, const std::string& to) {
        if (std::rename(from.c_str(), to.c_str()) == 0 || !feedback) return;
        std::string msg =
            "** Error renaming " + from + " to " + to + ": " + std::strerror(errno) + "\n";
        if (feedback->size() + msg.size() <= kFeedbackMax) *feedback += msg;
    };
    ::unlink(numbered(n + 1).c_str());
    for (int i = n; i >= 1; --i) move(numbered(i), numbered(i + 1));
    move(name, numbered(1));
}

void lib_purgelogs() {
    const char* v = qnc_get(M_LOG_DAYS);
    int days = (v && *v) ? std::atoi(v) : 13;
    days += 1;
    if (days > 365) days = 365;
    // Never today's files, whatever log_days says.
    if (days < 1) days = 1;
    std::time_t t = static_cast<std::time_t>(maillib_time() - 86400LL * days);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return;
    const std::string dir = log_dir();
    for (const char* ext : {".log", ".sta", ".dmp"}) {
        char name[32];
        std::snprintf(name, sizeof name, "qn%02d%02d%s", tm.tm_mday, tm.tm_mon + 1, ext);
        DUPREMOVE((dir + name).c_str());
    }
}

int lib_addmonitor(int chan) {
    LiveTail& l = st().live;
    for (int i = 0; i < l.count; ++i)
        if (l.chans[i] == chan) return 0;
    if (l.count >= kLiveLogMax) return -1;
    l.chans[l.count++] = chan;
    return 0;
}

void lib_removemon(int chan) {
    LiveTail& l = st().live;
    for (int i = 0; i < l.count; ++i) {
        if (l.chans[i] != chan) continue;
        for (int j = i; j + 1 < l.count; ++j) l.chans[j] = l.chans[j + 1];
        --l.count;
        return;
    }
}

int lib_ismonitor(int chan) {
    const LiveTail& l = st().live;
    for (int i = 0; i < l.count; ++i)
        if (l.chans[i] == chan) return 1;
    return 0;
}

void lib_monitors(int chan) {
    const LiveTail& l = st().live;
    if (l.count == 0) {
        static const char none[] = "No sendlog channels open\r\n";
        chan_write(chan, none, static_cast<int>(sizeof none - 1), 0);
        return;
    }
    for (int i = 0; i < l.count; ++i) {
        char line[64];
        int n = std::snprintf(line, sizeof line, "Channel %02d receiving sendlog updates\r\n",
                              l.chans[i]);
        chan_write(chan, line, n, 0);
    }
}

void redir_checkline(int module, int line, const char* fmt, const char* text) {
    if (text) redir_copy(module, line, fmt, text);
}

void redir_macroupdate() {
    for (DatedCopy& d : st().dated) d.expansion = dated_expansion(d.pattern);
}

void redir_clear() {
    LogState& s = st();
    for (auto& row : s.cache)
        for (auto& cell : row) cell.clear();
    s.dated.clear();
}

// --- panic ring --------------------------------------------------------------------------

const PanicRing& panic_ring() { return st().ring; }
int panic_index() { return st().ring.index; }
void panic_set_index(int index) { st().ring.index = index; }

size_t panic_state_bytes(unsigned char* out, size_t n) {
    if (!out) return 0;
    const LiveTail& l = st().live;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&l);
    n = std::min(n, sizeof l);
    std::memcpy(out, bytes + sizeof l - n, n);
    return n;
}

void log_reset_for_test() {
    log_close_all();
    st() = LogState{};
    msglvl = 0;
    lm_file = LM_NONE;
    lm_line = 0;
}

}  // namespace qn
