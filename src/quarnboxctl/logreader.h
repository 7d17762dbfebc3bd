// logreader.h - the reader of the SMTP server's one-line statistics records.
//
// The SMTP server writes, with oneline_stats, one line per message and
// recipient into its daily log "qnDDMM.log" (in log_path, else work_path),
// between its ordinary log lines:
//
//     05/03 10:00:01 received date 05/03 10:00:01 from <a@b.example> to <c@d.example>
//         rcpt <c@d.example> size 000001234 msgid <x@y> ipnum 192.0.2.1 auth (unknown)
//
// (one line).  A day's file that grew past its size limit was moved aside as
// qnDDMM-1.log, -2, -3 (-3 the oldest); the reader takes them oldest first.
// The reader walks the days of a period (StartFinishTimes, timeframe.h)
// file by file and hands out one record at a time in a LogData, streaming:
// nothing is kept but the current word.  Lines that are no record, records
// that do not belong to the file's day and malformed ones are read errors;
// the count restarts at every record that lies before the period.
//
// Words are what lies between blanks; the writer escapes every byte of an
// address, message id or user name that could end a word or a line (and
// '%') as "%XX", and the reader decodes them, keeping control bytes in the
// escaped form (and escaping a raw one the same way) so that no name it
// hands out holds a control byte that could forge a report line.  The byte
// 0xFF is data like any other.  A
// field keyword's value is always taken as that value (a message id that
// reads "to" is no receiver), and everything after a record's "auth" value
// (a filter rule's text) is not looked at.
//
//     LogReader r(times, leap, dir, stdout);
//     LogData d;
//     while (fGetLine(r, d)) ...        // d is the next record in the period
//     r.errors                          // the read errors
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarnboxctl/longlong.h"
#include "quarnboxctl/timeframe.h"

namespace boxctl {

constexpr int kWordMax = 200;  // a word keeps kWordMax - 1 characters
constexpr int kSplitFiles = 3;

enum class actions { sent = 0, recieved = 1, delivered = 2, failed = 3, unknown = 4 };
using enum actions;

struct LogData {
    actions Action = unknown;
    TimeDate TimeOfLog;
    std::string Sender;        // sender's domain
    std::string Receiver;      // receiver's domain
    std::string NameSender;    // sender's local part
    std::string NameReceiver;  // receiver's local part
    unsigned char AuithFlag = 0;
    LongLong Size;

    // Empties every field, keeping the strings' room.
    void clear();
};

// One daily file, or a text in memory, read a byte at a time.
class DailyFile {
  public:
    // nullptr when the file cannot be opened.
    static std::unique_ptr<DailyFile> open(const std::string& path);
    explicit DailyFile(std::string_view text);
    ~DailyFile();
    DailyFile(const DailyFile&) = delete;
    DailyFile& operator=(const DailyFile&) = delete;

    // The next byte (0-255), or -1 at the end.
    int get() {
        if (pos_ < len_ || fill()) return buf_[pos_++];
        return -1;
    }
    int peek() {
        if (pos_ < len_ || fill()) return buf_[pos_];
        return -1;
    }
    bool at_end() { return pos_ >= len_ && !fill(); }
    // The bytes buffered now (read on when there are none): their count,
    // 0 at the end; p points at them.
    std::size_t avail(const unsigned char*& p) {
        if (pos_ >= len_ && !fill()) return 0;
        p = buf_.data() + pos_;
        return len_ - pos_;
    }
    void skip(std::size_t n) { pos_ += n; }

  private:
    DailyFile() = default;
    bool fill();
    int fd_ = -1;
    bool eof_ = false;
    std::vector<unsigned char> buf_;
    std::size_t pos_ = 0, len_ = 0;
};

// What ProcessLine found.
constexpr int PL_LINE = 0;      // a complete record
constexpr int PL_REFUSED = -1;  // a line that is no record (read to its end)
constexpr int PL_EOF = 1;       // the end of the file: no line at all

struct Word {
    char text[kWordMax];
    int len = 0;
    bool escaped = false;  // an escape was decoded: never a keyword
    int bytes = 0;         // bytes taken from the file, delimiter included
};

// Reads one word: 1 when it ended the line (line feed, CR LF or the end of
// the file), 0 when it ended at a blank.
int ReadWord(Word& w, DailyFile& f, int max = kWordMax);

// Reads one line into d: PL_LINE, PL_REFUSED or PL_EOF.  host_domain is the
// domain of a bare address.
int ProcessLine(LogData& d, DailyFile& f, const std::string& host_domain);

// dir/qnDDMM.log (split 0) or dir/qnDDMM-split.log for a report month
// (1-24) and day.
std::string GetFullFileName(const std::string& dir, int month, int day, int split = 0);

struct LogReader {
    LogReader(StartFinishTimes& times, int& leap, std::string dir, std::FILE* msgs);

    StartFinishTimes& times;
    int& leap;
    std::string dir;  // where the daily files are
    std::FILE* msgs;  // warnings and errors about missing files
    std::string host_domain;
    int errors = 0;
    std::unique_ptr<DailyFile> file;
    std::vector<std::string> pending;  // the day's later split files
    bool started = false;
    bool done = false;
};

// The daily files of the reader's day, oldest first, that exist.
std::vector<std::string> day_files(const std::string& dir, int month, int day);
// Opens the next day's file (with first, the day of LastProcessedTime
// itself); false when the period has no further file.
bool OpenNextFile(LogReader& r, bool first);
// The next record of the period into d; false when there is none.
bool fGetLine(LogReader& r, LogData& d);

}  // namespace boxctl
