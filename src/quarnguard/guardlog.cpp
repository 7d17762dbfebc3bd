// guardlog.cpp - the watchdog's log and dates (see guardlog.h).
#include "quarnguard/guardlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "shared/clock.h"

namespace guard {

namespace {

// Formats log entries and appends them to a file that is opened and closed for each one, and
// builds the date texts. log, qlog and flog differ just in the Where they pass to entry, which
// cleans the text, prints it, calls append and may call the listener. All of them share the one
// LogState behind L(). Its path and date are kept as plain character arrays so that
// log_signal_safe can use them in a signal handler, where strings cannot be built; log_setdir and
// entry keep them up to date.
struct LogState {
    std::string dir;
    long written = 0;
    LogListener listener = nullptr;
    // For the signal handler: the file's path and the last date, ready made.
    char path[1024] = "quarnguard.log";
    char date[32] = "";
};

LogState& L() {
    static LogState s;
    return s;
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum class Where { All, Quiet, FileOnly };

void append(const std::string& line) {
    LogState& s = L();
    const int fd = open(s.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;  // the entry is lost; standard output still has it
    const ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    if (n > 0) s.written += n;
    // Tested after the write, so the entry that crosses the limit still goes into the file that is
    // moved away. written counts this process's bytes, not the size of a file found at the start.
    if (s.written > kLogRotateBytes) {
        s.written = 0;
        const std::string old = log_old();
        unlink(old.c_str());
        rename(s.path, old.c_str());
    }
}

void entry(Where where, const char* fmt, va_list ap) {
    char buf[kLogTextMax + 1];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::string text = buf;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Bytes of 0x80 and above pass, so UTF-8 text stays readable.
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    const std::string date = log_date();
    std::snprintf(L().date, sizeof L().date, "%s", date.c_str());
    const std::string e = date + " " + text;
    if (where != Where::FileOnly) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    }
    append(e + "\n");
    // A listener that called log() would come back here without end; qlog and flog do not call it.
    if (where == Where::All && L().listener) L().listener(e);
}

}  // namespace

void log_setdir(const std::string& dir) {
    L().dir = dir;
    std::snprintf(L().path, sizeof L().path, "%s", log_file().c_str());
}

std::string log_file() { return L().dir + "quarnguard.log"; }
std::string log_old() { return L().dir + "quarnguard.old"; }

void log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    entry(Where::All, fmt, ap);
    va_end(ap);
}

void qlog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    entry(Where::Quiet, fmt, ap);
    va_end(ap);
}

void flog(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    entry(Where::FileOnly, fmt, ap);
    va_end(ap);
}

void log_set_listener(LogListener fn) { L().listener = fn; }

void log_signal_safe(int sig) {
    char line[96];
    // Only write(2), open(2) and plain stores here.
    std::size_t n = 0;
    // At most 40 bytes of date, 17 of text, 11 digits and the line end make 69, within the 96 of
    // line.
    for (const char* p = L().date; *p && n < 40; ++p) line[n++] = *p;
    const char* text = " Got exit signal ";
    for (const char* p = text; *p; ++p) line[n++] = *p;
    char digits[12];
    int k = 0;
    unsigned v = sig > 0 ? static_cast<unsigned>(sig) : 0;
    do {
        // Digits come out last first: 15 gives '5' then '1', and the loop below turns them round.
        digits[k++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && k < 11);
    while (k) line[n++] = digits[--k];
    line[n++] = '\n';
    const int fd = open(L().path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] ssize_t w = write(fd, line, n);
        close(fd);
    }
    [[maybe_unused]] ssize_t w = write(1, line, n);
}

std::string rcvd_date(const std::string& zone) {
    const time_t now = lib_gmtime();
    struct tm t;
    if (!localtime_r(&now, &t)) return "NULL time returned!";
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d ", kDays[t.tm_wday % 7],
                  t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min,
                  t.tm_sec);
    std::string d = buf;
    if (!zone.empty()) return d + zone;
    const long off = t.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    // The sign is taken off first so that the divisions work on a positive number: an offset of
    // -12600 gives 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-0330".
    std::snprintf(buf, sizeof buf, "%c%02ld%02ld", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    return d + buf;
}

std::string log_date() {
    const time_t now = lib_gmtime();
    struct tm t;
    if (!localtime_r(&now, &t)) return "gmtime failed:";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1, t.tm_hour,
                  t.tm_min, t.tm_sec);
    return buf;
}

time_t lib_gmtime() { return qn::clock_now(); }

void log_reset_for_test() { L() = LogState(); }

}  // namespace guard
