// log.cpp - the log files of the POP3 server and the sink of the store
// library's log calls.
//
// Owns the open files, their byte counts and size limits, the current
// channel shown in each line and the per-channel echo flags.  Lines are
// formatted into bounded buffers (the store library has already cut the
// message and replaced its control bytes), so nothing here is written past
// a buffer and no outside text is ever used as a format.
#include "quarnbox/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "conf/qnconf.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/tcp.h"
#include "shared/clock.h"
#include "store/qbtypes.h"

namespace pop {

namespace {

// Turns log calls into lines in up to six files, indexed by the SEP_ values that also pick the
// suffix here. log_sink takes what the store library logs, adds channel and level, and passes it
// to the level's file, the echoing channels and the main file; log writes to one file directly.
// Both end in log_sep, which adds the time, counts bytes and calls rotate at the limit. The state
// is the one LogUnit behind L(). inilog has to run first: until then nfiles is 0 and log_sep drops
// what it gets.
const char* const kSuffix[SEP_NUM] = {"", "_msg", "_channel", "_debug", "_info", "_error"};

// f is null while the file is not open, and log_sep then drops the line. written starts again from
// 0 with each new file.
struct LogFile {
    std::FILE* f = nullptr;
    long long written = 0;
    long long limit = 3000000;
};

struct LogUnit {
    std::array<LogFile, SEP_NUM> files{};
    int nfiles = 0;  // files in use, fixed by inilog
    int chan = -1;
    std::array<bool, MAX_CHANS> echo{};
    // The highest channel with its echo on, or -1 for none, so that echo can return at once or
    // stop its loop early.
    int echo_top = -1;
    bool to_stdout = true;
    // Set while echo writes: a log call made during tcp_write would otherwise come back through
    // log_sink and recurse.
    bool in_echo = false;
};

LogUnit& L() {
    static LogUnit u;
    return u;
}

// "%e %H:%M:%S " of the local time: the twelve characters after the day
// name and month of ctime's form.
void time_chars(char (&out)[kTimeChars + 1]) {
    const time_t t = qn::clock_now();
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    // Gives exactly 12 characters, 2 for the day, 8 for the time and 2 spaces, as in " 7 09:05:03
    // "; the copy below relies on that width.
    std::strftime(buf, sizeof buf, "%e %H:%M:%S ", &tm);
    std::memcpy(out, buf, kTimeChars);
    out[kTimeChars] = 0;
}

}  // namespace

std::FILE* open_private(const std::string& path, bool append) {
    const int fd =
        open(path.c_str(),
             O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0) return nullptr;
    std::FILE* f = fdopen(fd, append ? "a" : "w");
    // fdopen takes over the descriptor when it succeeds; on failure it is still ours to close.
    if (!f) close(fd);
    return f;
}

namespace {

bool rotate(int i) {
    LogUnit& u = L();
    LogFile& lf = u.files[i];
    if (lf.f) std::fclose(lf.f);
    lf.f = nullptr;
    std::remove(log_filename(i, kLogGenerations).c_str());
    // Runs downwards so that no generation overwrites one not yet moved: 3 becomes 4, 2 becomes 3,
    // 1 becomes 2, and then the current file becomes 1. The rename of a missing generation fails
    // and is ignored.
    for (int g = kLogGenerations - 1; g >= 1; --g)
        std::rename(log_filename(i, g).c_str(), log_filename(i, g + 1).c_str());
    std::rename(log_filename(i).c_str(), log_filename(i, 1).c_str());
    lf.f = open_private(log_filename(i), false);
    lf.written = 0;
    return lf.f != nullptr;
}

// One file: the copy on standard output, then the time and the line.
void log_sep(int i, const char* line, std::size_t len) {
    LogUnit& u = L();
    if (i < 0 || i >= u.nfiles || !u.files[i].f) return;
    LogFile& lf = u.files[i];
    if (u.to_stdout) {
        std::fwrite(line, 1, len, stdout);
        if (qn::qnc_true(qn::M_LOG_FLUSH) || store::log_flush()) std::fflush(stdout);
    }
    char tc[kTimeChars + 1];
    time_chars(tc);
    if (std::fwrite(tc, 1, kTimeChars, lf.f) != kTimeChars ||
        std::fwrite(line, 1, len, lf.f) != len) {
        std::fputs("Error printing to log file\n", stdout);
        return;
    }
    lf.written += static_cast<long long>(len) + kTimeChars;
    if (store::log_flush()) std::fflush(lf.f);
    // Tested after the write, so a file can pass its limit by one line: with 2999990 bytes written
    // and a limit of 3000000, a line of 40 brings 3000042 and a rotation.
    if (lf.written >= lf.limit) rotate(i);
}

// The echo of a line to the channels that asked for the log.
void echo(const char* line, std::size_t len) {
    LogUnit& u = L();
    if (u.echo_top < 0 || u.in_echo) return;
    u.in_echo = true;
    char tc[kTimeChars + 1];
    time_chars(tc);
    tcp_write_noerrors(1);
    for (int c = 0; c <= u.echo_top && c < MAX_CHANS; ++c) {
        if (!u.echo[c] || !tcp_isopen(c)) continue;
        // A piece is dropped while the channel still has output waiting.
        if (tcp_pending(c) > OUT_PENDING) continue;
        tcp_write(c, "log ", 4);
        tcp_write(c, tc, kTimeChars);
        tcp_write(c, line, static_cast<int>(len));
    }
    tcp_write_noerrors(0);
    u.in_echo = false;
}

const char* level_word(int level) {
    switch (level) {
        case store::LOG_INFO:
            return "Info:";
        case store::LOG_DEBUG:
            return "Debug:";
        default:
            return "Error:";
    }
}

}  // namespace

std::string log_filename(int i, int generation) {
    std::string dir = qn::ini_get(qn::M_LOG_PATH);
    if (dir.empty()) dir = qn::ini_get(qn::M_WORK);
    // An index out of range names the main file. Generation 2 of the debug log is
    // quarnbox_debug2.log.
    std::string name = dir + "/quarnbox" + kSuffix[i < 0 || i >= SEP_NUM ? 0 : i];
    if (generation > 0) name += std::to_string(generation);
    return name + ".log";
}

std::string get_log_filename(int i) {
    if (i != -1) return log_filename(i);
    std::string dir = qn::ini_get(qn::M_QUARNAIDE_LOG_PATH);
    if (dir.empty()) dir = qn::ini_get(qn::M_LOG_PATH);
    if (dir.empty()) dir = qn::ini_get(qn::M_WORK);
    return (dir + "/quarnaide.log").substr(0, 127);
}

void log_to_stdout(bool on) { L().to_stdout = on; }

bool inilog() {
    LogUnit& u = L();
    // With 3, the level files from SEP_DEBUG on are out of range for log_sep and stay unused.
    u.nfiles = qn::qnc_true(qn::M_SEPARATE_LOGS) ? SEP_NUM : 3;
    long long limit = static_cast<long long>(qn::qnc_nget(qn::C_MAX_LOG_SIZE));
    if (limit <= 0) limit = 3000000;
    for (int i = 0; i < u.nfiles; ++i) u.files[i].limit = limit;
    bool ok = true;
    for (int i = 0; i < u.nfiles && ok; ++i) ok = rotate(i);
    // Installed even when a file could not be opened; log_sep passes over one without a handle.
    store::log_set_sink(log_sink);
    return ok;
}

void log_sink(int level, const char* text) {
    LogUnit& u = L();
    char line[store::kLogLineMax + 48];
    // The part after the time: channel, level word and message, at most 509
    // characters and the line feed.
    int n = std::snprintf(line, sizeof line, "[%d] %s %s", u.chan, level_word(level), text);
    if (n < 0) return;
    std::size_t len = static_cast<std::size_t>(n);
    // n is the length before cutting and can exceed the buffer, so it is brought back to
    // kLogLineMax; the spare bytes of the buffer then hold the line feed and the null.
    if (len > static_cast<std::size_t>(store::kLogLineMax)) len = store::kLogLineMax;
    line[len++] = '\n';
    line[len] = 0;
    if (u.nfiles == SEP_NUM) {
        const int sep = level == store::LOG_DEBUG  ? SEP_DEBUG
                        : level == store::LOG_INFO ? SEP_INFO
                                                   : SEP_ERROR;
        log_sep(sep, line, len);
    }
    echo(line, len);
    log_sep(SEP_DEFAULT, line, len);
}

void log(int file, const char* fmt, ...) {
    char line[store::kLogLineMax + 2];
    va_list ap;
    va_start(ap, fmt);
    // The size given is one less than the buffer's, which keeps room for the line feed. log_sep
    // goes by the length and needs no null after it.
    int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    std::size_t len = std::strlen(line);
    for (std::size_t i = 0; i < len; ++i) {
        // These lines do not come through the store library, so control bytes are replaced here,
        // before the line's own line feed is added.
        const auto b = static_cast<unsigned char>(line[i]);
        if (b < 0x20 || b == 0x7f) line[i] = '?';
    }
    line[len++] = '\n';
    log_sep(file, line, len);
}

void setchan(int c) { L().chan = c; }
int getchan() { return L().chan; }

int logging(int c) { return c >= 0 && c < MAX_CHANS && L().echo[c] ? 1 : 0; }

void logging_on(int c) {
    if (c < 0 || c >= MAX_CHANS) return;
    L().echo[c] = true;
    if (c > L().echo_top) L().echo_top = c;
}

void logging_off(int c) {
    if (c < 0 || c >= MAX_CHANS) return;
    LogUnit& u = L();
    // echo_top then falls to the next channel still echoing: with 2 and 7 on, ending 7 gives 2,
    // and ending 2 after that gives -1.
    u.echo[c] = false;
    while (u.echo_top >= 0 && !u.echo[u.echo_top]) --u.echo_top;
}

int log_channel_status(int c) {
    const time_t t = qn::clock_now();
    char when[32];
    ctime_r(&t, when);
    const store::pop3chan& p = pchan(c);
    char line[800];
    std::snprintf(line, sizeof line, "%s [%d] %16s %20s %d %d %d %d %d %d %d %d %d %d %d\n\n", when,
                  c, tcp_ip_name(c), p.user.c_str(), static_cast<int>(tcp_state(c)),
                  static_cast<int>(p.state), p.bytes_sent, p.slavechan, static_cast<int>(p.state),
                  static_cast<int>(p.incmd), p.inmid, p.upto, p.authchan, p.isapop, p.intop);
    // Line feeds are let through because ctime_r ends its text with one, which splits the record
    // after the date.
    for (char* q = line; *q; ++q)
        if ((static_cast<unsigned char>(*q) < 0x20 && *q != '\n') || *q == 0x7f) *q = '?';
    log_sep(SEP_CHANNEL, line, std::strlen(line));
    return 1;
}

int check_logfile() {
    LogUnit& u = L();
    int made = 0;
    for (int i = 0; i < u.nfiles; ++i) {
        struct stat st;
        // Goes by the name: after a deletion the open handle still writes to the unlinked file, so
        // it is closed and a new file made. The older generations stay where they are.
        if (stat(log_filename(i).c_str(), &st) == 0) continue;
        if (u.files[i].f) std::fclose(u.files[i].f);
        u.files[i].f = open_private(log_filename(i), false);
        u.files[i].written = 0;
        made = 1;
    }
    return made;
}

int log_data(int kind) {
    std::string v = std::string(qn::qnc_get(qn::M_LOG_DATA)).substr(0, 19);
    for (char& ch : v)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // D_TRUE accepts either word, the other kinds just their own: a setting of "Some" gives 1 for
    // D_TRUE and D_SOME and 0 for D_TRUE_ONLY.
    const bool t = v.find("true") != std::string::npos;
    const bool s = v.find("some") != std::string::npos;
    switch (kind) {
        case D_TRUE:
            return t || s;
        case D_SOME:
            return s;
        case D_TRUE_ONLY:
            return t;
        default:
            return 0;
    }
}

bool flush_log() {
    bool ok = true;
    for (LogFile& lf : L().files)
        if (lf.f && std::fflush(lf.f) != 0) ok = false;
    std::fflush(stdout);
    return ok;
}

bool close_log() {
    bool ok = true;
    for (LogFile& lf : L().files) {
        if (lf.f && std::fclose(lf.f) != 0) ok = false;
        lf.f = nullptr;
    }
    store::log_set_sink(nullptr);
    return ok;
}

void log_reset_for_test() {
    // Closed first, because the assignment below would lose the open handles.
    close_log();
    L() = LogUnit{};
}

}  // namespace pop
