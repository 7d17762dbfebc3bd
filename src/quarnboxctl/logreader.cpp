// logreader.cpp - the daily files of a period, their lines and words.
#include "quarnboxctl/logreader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "conf/qnconf.h"

namespace boxctl {

namespace {

// The number of bytes asked of the system in one read; words may span two reads, since ReadWord
// carries on across a refill.
constexpr std::size_t kReadChunk = 65536;

// The bytes a word does not simply keep: its ends, escapes, control bytes.
struct SpecialBytes {
    // A table built at compile time, so ReadWord needs one lookup per byte to find where a plain
    // run ends. Bytes from 0x80 up are not special and are kept as they are.
    bool is[256] = {};
    constexpr SpecialBytes() {
        for (int c = 0; c < 0x20; ++c) is[c] = true;
        is[static_cast<unsigned char>(' ')] = is[static_cast<unsigned char>('%')] = is[0x7f] = true;
    }
    constexpr bool operator[](unsigned char c) const { return is[c]; }
};
constexpr SpecialBytes kSpecial;

// Returns -1 for anything that is no hex digit, including the negative value that stands for the
// end of the file, so peeked bytes can be passed directly.
int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool digits(const char* p, int n) {
    for (int i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

// Does no checking of its own: digits() must have accepted the same n characters first.
int num(const char* p, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
    return v;
}

// Reads and drops what is left of the line.
void skip_line(DailyFile& f) {
    for (;;) {
        const int c = f.get();
        if (c < 0 || c == '\n') return;
    }
}

// The state of the line being read.
struct Line {
    DailyFile& f;
    LogData& d;
    const std::string& host_domain;
    bool ended = false;  // the line end has been read
    bool kind = false;   // a kind word was seen
    // Counts every byte read for the line, delimiters included. ProcessLine tells the end of the
    // file from an empty line by it, since an empty line still has its line end.
    int bytes = 0;
};

// The next word of the line; its ReadWord result.
int next_word(Line& l, Word& w) {
    // Words must be read through here, not by ReadWord directly, or ended and bytes go wrong and
    // ProcessLine could skip into the following line.
    const int r = ReadWord(w, l.f);
    l.bytes += w.bytes;
    if (r == 1) l.ended = true;
    return r;
}

enum class Handler { Action, Address, Date, Size, Skip, Auth };

// One row of the record grammar. len is stored so that most words are rejected by their length
// alone.
struct Keyword {
    const char* word;
    int len;
    Handler handler;
    actions action;  // for Handler::Action
    bool receiver;   // for Handler::Address
};

// The words a record is made of.  The kinds the report has no counter for
// (a filtered message, a quota hit, a file error) are records of no action.
constexpr Keyword kKeywords[] = {
    {"to", 2, Handler::Address, unknown, true},
    {"from", 4, Handler::Address, unknown, false},
    {"date", 4, Handler::Date, unknown, false},
    {"size", 4, Handler::Size, unknown, false},
    {"sent", 4, Handler::Action, sent, false},
    {"received", 8, Handler::Action, recieved, false},
    {"deliver", 7, Handler::Action, delivered, false},
    {"delivered", 9, Handler::Action, delivered, false},
    {"failed", 6, Handler::Action, failed, false},
    {"filtered", 8, Handler::Action, unknown, false},
    {"quotahit", 8, Handler::Action, unknown, false},
    {"fileerr", 7, Handler::Action, unknown, false},
    {"rcpt", 4, Handler::Skip, unknown, false},
    {"msgid", 5, Handler::Skip, unknown, false},
    {"ipnum", 5, Handler::Skip, unknown, false},
    {"authenticated", 13, Handler::Skip, unknown, false},
    {"auth", 4, Handler::Auth, unknown, false},
};

bool same(const char* a, const char* b, int n) {
    for (int i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

const Keyword* keyword(const Word& w) {
    // A word that held an escape is data, even if it decodes to a keyword. The bounds 2 and 13 are
    // the shortest and longest words of the table, "to" and "authenticated", and must follow it
    // when rows are added.
    if (w.escaped || w.len < 2 || w.len > 13) return nullptr;
    for (const Keyword& k : kKeywords)
        if (w.len == k.len && w.text[0] == k.word[0] && same(w.text, k.word, k.len)) return &k;
    return nullptr;
}

constexpr int kDone = 2;  // the record's fields are complete: the rest is not read

int PAddress(Line& l, bool receiver) {
    Word w;
    const int r = next_word(l, w);
    if (w.len == 0) return -1;
    std::string& local = receiver ? l.d.NameReceiver : l.d.NameSender;
    std::string& domain = receiver ? l.d.Receiver : l.d.Sender;
    const char* t = w.text;
    if (t[0] != '<') {
        local.assign(t, w.len);
        domain = l.host_domain;
        return r;
    }
    const char* at = static_cast<const char*>(std::memchr(t, '@', w.len));
    if (!at) {
        local.clear();
        domain.clear();
        return r;
    }
    local.assign(t + 1, at - (t + 1));
    const char* dom = at + 1;
    const char* end = t + w.len;
    // Searches backwards for the last '>', so whatever follows it is dropped. Without any '>', as
    // in an address that was cut short, the domain runs to the end of the word.
    for (const char* p = end; p > dom; --p) {
        if (p[-1] == '>') {
            end = p - 1;
            break;
        }
    }
    domain.assign(dom, end - dom);
    return r;
}

// Takes two words, for example "05/03 14:07:09.250": day 5, month 3, and 250 milliseconds. The
// date must not end the line, whereas the time may.
int PDate(Line& l) {
    Word date;
    if (next_word(l, date) != 0) return -1;
    if (date.len != 5 || date.text[2] != '/' || !digits(date.text, 2) || !digits(date.text + 3, 2))
        return -1;
    Word time;
    const int r = next_word(l, time);
    const char* t = time.text;
    // The length test comes first, so the fixed positions that follow lie within the word. Ranges
    // are not checked here; valid_for_day does that.
    if (time.len <= 7 || t[2] != ':' || t[5] != ':' || !digits(t, 2) || !digits(t + 3, 2) ||
        !digits(t + 6, 2))
        return -1;
    TimeDate& tl = l.d.TimeOfLog;
    tl.Day = num(date.text, 2);
    tl.Month = num(date.text + 3, 2);
    tl.Hour = num(t, 2);
    tl.Minute = num(t + 3, 2);
    tl.Second = num(t + 6, 2);
    tl.mSec = 0;
    // Milliseconds are taken only in the exact twelve-character form; with any other tail they
    // stay 0 and the record is kept.
    if (time.len == 12 && t[8] == '.' && digits(t + 9, 3)) tl.mSec = num(t + 9, 3);
    return r;
}

int PSize(Line& l) {
    Word w;
    const int r = next_word(l, w);
    // Only the first character is tested, which also refuses a negative size.
    if (w.len == 0 || w.text[0] < '0' || w.text[0] > '9') return -1;
    StringToLL(l.d.Size, w.text);  // more than 18 digits leave it at 0
    return r;
}

int PSkip(Line& l) {
    Word w;
    return next_word(l, w);
}

int PAuth(Line& l) {
    Word w;
    const int r = next_word(l, w);
    l.d.AuithFlag = w.len > 0 && std::strcmp(w.text, "(unknown)") != 0 ? 1 : 0;
    // The line end must be reported as 1 and not as kDone, because kDone makes ProcessLine skip a
    // line, which would then be the next record.
    return r == 1 ? 1 : kDone;
}

// Results follow one scheme: 0 when the line goes on, 1 when the value ended it, kDone when the
// rest can be skipped, and -1 to refuse the record.
int handle(Line& l, const Keyword& k, int word_result) {
    // A keyword that ends the line has no value.
    if (word_result == 1) return -1;
    switch (k.handler) {
        case Handler::Action:
            l.d.Action = k.action;
            l.kind = true;
            return 0;
        case Handler::Address:
            return PAddress(l, k.receiver);
        case Handler::Date:
            return PDate(l);
        case Handler::Size:
            return PSize(l);
        case Handler::Skip:
            return PSkip(l);
        case Handler::Auth:
            return PAuth(l);
    }
    return -1;
}

bool valid_for_day(LogData& d, const TimeDate& day) {
    TimeDate& t = d.TimeOfLog;
    // The walk counts months on past 12 when a period crosses the new year, while the log holds 1
    // to 12. In month 13 a record of January is raised from 1 to 13, so that it compares correctly
    // with the period's limits.
    if (day.Month == t.Month + 12) t.Month += 12;
    if (t.Month != day.Month || t.Day != day.Day) return false;
    if (t.Hour < 0 || t.Hour > 23 || t.Minute < 0 || t.Minute > 59) return false;
    if (t.Second < 0 || t.Second > 59 || t.mSec < 0) return false;
    return d.Size.First >= 0 && d.Size.Second >= 0;
}

// The day's next split file, else the next day's first; false when none.
bool next_file(LogReader& r) {
    // Files that cannot be opened are passed over silently here. Only when none of the day's files
    // is left does the walk move to the next day.
    while (!r.pending.empty()) {
        const std::string name = r.pending.front();
        r.pending.erase(r.pending.begin());
        r.file = DailyFile::open(name);
        if (r.file) return true;
    }
    return OpenNextFile(r, false);
}

}  // namespace

void LogData::clear() {
    Action = unknown;
    TimeOfLog = TimeDate{};
    Sender.clear();
    Receiver.clear();
    NameSender.clear();
    NameReceiver.clear();
    AuithFlag = 0;
    Size = LongLong{};
}

// --- files ---------------------------------------------------------------------

std::unique_ptr<DailyFile> DailyFile::open(const std::string& path) {
    // A null result is the only sign of failure. The descriptor is closed by the destructor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::unique_ptr<DailyFile> f(new DailyFile());
    f->fd_ = fd;
    f->buf_.resize(kReadChunk);
    return f;
}

// Reads from memory: with eof_ set from the start, fill() never tries to load more and the text is
// the whole file.
DailyFile::DailyFile(std::string_view text)
    : eof_(true), buf_(text.begin(), text.end()), len_(text.size()) {}

DailyFile::~DailyFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool DailyFile::fill() {
    if (eof_ || fd_ < 0) return false;
    for (;;) {
        const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        // An interrupted read is repeated; otherwise a signal would look like the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A file that cannot be read further ends here.
            eof_ = true;
            pos_ = len_ = 0;
            return false;
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        return true;
    }
}

// --- words and lines -----------------------------------------------------------------

int ReadWord(Word& w, DailyFile& f, int max) {
    // Returns 0 when a blank ended the word and 1 at the end of the line or the file. The
    // delimiter is consumed in each case.
    static const char hex[] = "0123456789ABCDEF";
    w.len = 0;
    w.escaped = false;
    w.bytes = 0;
    // One byte is kept for the closing NUL. A longer word is cut, but its bytes are still read and
    // counted, so the reader stays in step with the line.
    const int keep = max - 1;
    auto store = [&](char c) {
        if (w.len < keep) w.text[w.len++] = c;
    };
    int result = 1;
    for (;;) {
        // The plain bytes of the word are taken a run at a time.
        const unsigned char* p = nullptr;
        const std::size_t n = f.avail(p);
        if (n == 0) break;
        std::size_t run = 0;
        while (run < n && !kSpecial[p[run]]) ++run;
        const std::size_t room = static_cast<std::size_t>(keep - w.len);
        const std::size_t take = run < room ? run : room;
        std::memcpy(w.text + w.len, p, take);
        w.len += static_cast<int>(take);
        w.bytes += static_cast<int>(run);
        f.skip(run);
        // The run reached the end of the buffer and not a special byte, so the word may go on
        // after a refill.
        if (run == n) continue;

        const int c = f.get();
        ++w.bytes;
        if (c == ' ') {
            result = 0;
            break;
        }
        if (c == '\n') break;
        // Only a '\r' directly before '\n' ends the line; a lone one is stored as "%0D" further
        // down.
        if (c == '\r' && f.peek() == '\n') {
            f.get();
            ++w.bytes;
            break;
        }
        // "%41" is decoded to "A". With a single hex digit, as in "%4x", both characters are
        // stored as they came and the x is read as plain text.
        if (c == '%' && hexval(f.peek()) >= 0) {
            const int hi = f.get();
            ++w.bytes;
            if (hexval(f.peek()) >= 0) {
                const int lo = f.get();
                ++w.bytes;
                const int b = hexval(hi) * 16 + hexval(lo);
                if (b >= 0x20 && b != 0x7f) {
                    store(static_cast<char>(b));
                } else {
                    // Control bytes stay escaped: a name must not bring one.
                    store('%');
                    store(static_cast<char>(hi));
                    store(static_cast<char>(lo));
                }
                // Set for each complete escape, so keyword() treats the word as data.
                w.escaped = true;
                continue;
            }
            store('%');
            store(static_cast<char>(hi));
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            // A raw control byte (a file the server did not write) is shown
            // as the writer would have escaped it.
            store('%');
            store(hex[c >> 4]);
            store(hex[c & 15]);
            continue;
        }
        store(static_cast<char>(c));  // a '%' that escapes nothing
    }
    w.text[w.len] = 0;
    return result;
}

int ProcessLine(LogData& d, DailyFile& f, const std::string& host_domain) {
    d.clear();
    Line l{f, d, host_domain};
    for (;;) {
        Word w;
        int r = next_word(l, w);
        // Nothing at all was read, not even a line end: this is the end of the file and not an
        // empty line, which is refused for want of a kind word.
        if (l.bytes == 0 && r == 1) return PL_EOF;
        if (const Keyword* k = keyword(w)) r = handle(l, *k, r);
        if (r < 0) {
            // Skips only when the line end is still ahead; skipping after it was read would
            // swallow the next record.
            if (!l.ended) skip_line(f);
            return PL_REFUSED;
        }
        if (r == kDone) {
            skip_line(f);
            break;
        }
        if (r == 1) break;
    }
    // A line whose fields all parse but that names no kind is still refused.
    return l.kind ? PL_LINE : PL_REFUSED;
}

// --- the walk over the days ------------------------------------------------------------

std::string GetFullFileName(const std::string& dir, int month, int day, int split) {
    // Brings any month into 1 to 12, also from the walk's running count: 13 gives 1 and 0 gives
    // 12.
    const int m = ((month - 1) % 12 + 12) % 12 + 1;
    // The clamp keeps the day within two digits, so the name fits its pattern for any argument.
    const int dd = day > 99 ? 99 : (day < 0 ? 0 : day);
    char name[32];
    if (split > 0)
        std::snprintf(name, sizeof name, "qn%02d%02d-%d.log", dd, m, split);
    else
        std::snprintf(name, sizeof name, "qn%02d%02d.log", dd, m);
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

std::vector<std::string> day_files(const std::string& dir, int month, int day) {
    std::vector<std::string> names;
    // The highest split number comes first and the plain file, split 0, last. LogReader reads the
    // files in this order, so it decides the order of the records.
    for (int split = kSplitFiles; split >= 0; --split) {
        std::string name = GetFullFileName(dir, month, day, split);
        if (access(name.c_str(), F_OK) == 0) names.push_back(std::move(name));
    }
    return names;
}

LogReader::LogReader(StartFinishTimes& t, int& l, std::string d, std::FILE* m)
    : times(t), leap(l), dir(std::move(d)), msgs(m) {
    host_domain = qn::qnc_get(qn::M_HOST_DOMAIN);
    if (host_domain.empty()) host_domain = "Host Domain";
    // Cut to the length of the longest word, so a local address gets no longer a domain than one
    // read from the log.
    if (host_domain.size() > kWordMax - 1) host_domain.resize(kWordMax - 1);
}

// Moves LastProcessedTime to the next day that has a readable file, leaving it there for
// valid_for_day. With first set it begins on the day already stored.
bool OpenNextFile(LogReader& r, bool first) {
    r.file.reset();
    r.pending.clear();
    TimeDate& day = r.times.LastProcessedTime;
    day.Hour = day.Minute = day.Second = day.mSec = 0;
    if (!first) {
        // month_length is asked with the leap flag set, so the walk tries 29 February in every
        // year and learns from the file whether it exists. The month is not wrapped at 12, which
        // keeps later days greater than earlier ones.
        if (day.Day < month_length(day.Month, 1)) {
            ++day.Day;
        } else {
            day.Day = 1;
            ++day.Month;
        }
    }
    // The day is compared at midnight, so a period that ends at 00:00 does not open that day's
    // file.
    while (!r.file && tGreaterThan(r.times.FinishTime, day)) {
        const bool feb29 = (day.Month - 1) % 12 + 1 == 2 && day.Day == 29;
        std::vector<std::string> names = day_files(r.dir, day.Month, day.Day);
        while (!names.empty() && !r.file) {
            r.file = DailyFile::open(names.front());
            names.erase(names.begin());
        }
        const std::string base = GetFullFileName(r.dir, day.Month, day.Day);
        if (r.file) {
            r.pending = std::move(names);
            // A file for 29 February proves a leap year, so the caller's flag is corrected; leap
            // refers to the caller's variable.
            if (feb29 && !r.leap) {
                std::fprintf(r.msgs, "Warning: %s found. Including in analysis\n", base.c_str());
                r.leap = 1;
            }
            break;
        }
        // A missing 29 February is normal in most years. It is reported only if a leap year was
        // expected, and then clears the flag; any other missing day is an error message, and the
        // walk goes on.
        if (feb29) {
            if (r.leap)
                std::fprintf(r.msgs,
                             "Warning: Cannot open file %s for reading, Assuming non-leap year.\n",
                             base.c_str());
            r.leap = 0;
        } else {
            std::fprintf(r.msgs, "Error: Cannot open file %s for reading\n", base.c_str());
        }
        if (day.Day < month_length(day.Month, 1)) {
            ++day.Day;
        } else {
            day.Day = 1;
            ++day.Month;
        }
    }
    return r.file != nullptr;
}

// Returns one record of the period per call. Once it has returned false it keeps doing so, because
// done is never cleared here.
bool fGetLine(LogReader& r, LogData& d) {
    if (r.done) return false;
    if (!r.started) {
        r.started = true;
        if (!OpenNextFile(r, true)) {
            r.done = true;
            return false;
        }
    }
    for (;;) {
        if (!r.file) {
            r.done = true;
            return false;
        }
        const int pl = ProcessLine(d, *r.file, r.host_domain);
        if (pl == PL_EOF) {
            // The loop then reads from the new file, or ends at the test above when none was
            // found.
            if (!next_file(r)) r.file.reset();
            continue;
        }
        if (pl != PL_LINE || !valid_for_day(d, r.times.LastProcessedTime)) {
            ++r.errors;
            continue;
        }
        if (tGreaterThan(r.times.StartTime, d.TimeOfLog)) {
            // Refused lines met before the start of the period do not belong to it, so their count
            // is dropped with each early record.
            r.errors = 0;
            continue;
        }
        // The start is inclusive and the finish exclusive. The first valid record at or after the
        // finish ends the whole walk, which relies on the log being in time order.
        if (tGreaterThan(r.times.FinishTime, d.TimeOfLog)) return true;
        r.done = true;
        r.file.reset();
        return false;
    }
}

}  // namespace boxctl
