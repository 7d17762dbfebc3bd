// slavelog.cpp - the slave's log files and their rotation.
#include "quarnaide/slavelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "conf/qnconf.h"
#include "quarnaide/aide.h"
#include "shared/clock.h"
#include "store/storelog.h"

namespace aide {

namespace {

// Writes the slave's log lines, opening and closing the file around each one, and rotates files
// that have grown too large. Text from the store library arrives in slavelog_sink and text for a
// single file in log_file; both replace control bytes and pass the line to log_sep, which adds the
// time stamp. log_sep_init puts the size limit from the settings into the shared LogState, where
// log_sep_append_rotate reads it; until then the default limit holds. Which files are in use is
// asked of the settings at each call.
const char* const kSuffix[SEP_NUM] = {"", "_msg", "_debug", "_info", "_error"};

struct LogState {
    long long limit[SEP_NUM] = {kLogSizeDefault, kLogSizeDefault, kLogSizeDefault, kLogSizeDefault,
                                kLogSizeDefault};
};

LogState& st() {
    static LogState s;
    return s;
}

int open_append(const std::string& name) {
    // O_APPEND puts each write at the current end of the file even while other slaves write to it.
    // O_NOFOLLOW makes the open fail when the name itself is a symbolic link.
    return open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                0600);
}

// "dd hh:mm:ss " of the current local time.
std::string stamp() {
    const time_t now = qn::clock_now();
    char buf[32];
    ctime_r(&now, buf);
    // ctime_r gives text like "Mon Jan  5 10:00:00 2004"; the twelve characters from position 8
    // are " 5 10:00:00 ", with the closing blank that parts stamp and line.
    return std::string(buf).substr(8, 12);
}

// Control bytes of a text (mail headers, user names) become '?', so that
// no line can be split or forged.
void clean(std::string& s) {
    for (char& c : s) {
        // Where char is signed, bytes from 0x80 up would compare as negative and be replaced; the
        // cast lets them through unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (u == '\t')
            c = ' ';
        else if (u < 0x20 || u == 0x7f)
            c = '?';
    }
}

}  // namespace

std::string log_make_filename(int index, int generation) {
    if (index < 0 || index >= SEP_NUM) return "";
    // The POP3 server clears the slave's log where quarnaide_log_path says.
    std::string dir = qn::ini_get(qn::M_QUARNAIDE_LOG_PATH);
    if (dir.empty()) dir = qn::ini_get(qn::M_LOG_PATH);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string name = dir + "/quarnaide" + kSuffix[index];
    // The current file carries no number; generation 2 of SEP_ERROR ends in
    // "quarnaide_error2.log".
    if (generation > 0) name += std::to_string(generation);
    name += ".log";
    return name.substr(0, kLogNameMax);
}

int log_files_in_use() { return qn::qnc_true(qn::M_SEPARATE_LOGS) ? SEP_NUM : 2; }

int log_sep_init() {
    const int n = log_files_in_use();
    long long limit = qn::qnc_bget(qn::C_MAX_LOG_SIZE);
    if (limit <= 0) limit = kLogSizeDefault;
    for (long long& l : st().limit) l = limit;
    for (int i = 0; i < n; ++i) {
        // Opening each file once creates it and shows at start-up whether it can be written. The
        // first failure ends the check with 0.
        const int fd = open_append(log_make_filename(i));
        if (fd < 0) return 0;
        close(fd);
    }
    return 1;
}

int inilog() { return log_sep_init(); }

int log_sep(int index, const std::string& line) {
    if (index < 0 || index >= log_files_in_use()) return 0;
    const int fd = open_append(log_make_filename(index));
    if (fd < 0) return 0;
    // One write per line, so lines of slaves writing at once never mix.
    const std::string out = stamp() + line;
    // A short write counts as a failure. On success the result is the length of line alone,
    // without the stamp.
    const ssize_t w = write(fd, out.data(), out.size());
    close(fd);
    return w == static_cast<ssize_t>(out.size()) ? static_cast<int>(line.size()) : 0;
}

int log_sep_append_rotate() {
    const int n = log_files_in_use();
    int result = 1;
    for (int i = 0; i < n; ++i) {
        const std::string cur = log_make_filename(i);
        struct stat sb;
        if (stat(cur.c_str(), &sb) != 0) continue;
        if (sb.st_size < st().limit[i]) continue;
        // The oldest generation goes first, then the others move up from the highest number down:
        // 3 to 4, 2 to 3, 1 to 2, and last the current file to 1. The other direction would
        // overwrite a generation before it had moved. Renames of generations that do not exist yet
        // fail without effect.
        unlink(log_make_filename(i, kLogGenerations).c_str());
        for (int g = kLogGenerations - 1; g >= 1; --g)
            std::rename(log_make_filename(i, g).c_str(), log_make_filename(i, g + 1).c_str());
        std::rename(cur.c_str(), log_make_filename(i, 1).c_str());
        // Another slave may have made the fresh file already: it is kept.
        const int fd = open_append(cur);
        if (fd < 0) return 0;
        close(fd);
        store::log_info("QuarnAide %s (%s, build date %s) - start of fresh log after rotation",
                        kAideVersion, kAidePlatform, kAideBuildDate);
    }
    return result;
}

void slavelog_sink(int level, const char* text) {
    static const char* const label[] = {"Error:", "Info:", "Debug:"};
    const int l = level < 0 || level > 2 ? 0 : level;
    std::string line = std::string(label[l]) + " " + text;
    // The cut comes before the prefix and the line feed are added, so even an overlong text ends
    // its line properly.
    if (line.size() > kLogTextMax) line.resize(kLogTextMax);
    clean(line);
    line = "[0] " + line + "\n";
    static const int file[] = {SEP_ERROR, SEP_INFO, SEP_DEBUG};
    if (qn::qnc_true(qn::M_SEPARATE_LOGS)) log_sep(file[l], line);
    log_sep(SEP_DEFAULT, line);
}

int log_file(int index, const char* fmt, ...) {
    char buf[511];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string line = buf;
    // The caller's own line feed is taken off first because clean would turn it into '?'; exactly
    // one is put back below.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    clean(line);
    return log_sep(index, line + "\n");
}

void slavelog_reset_for_test() { st() = LogState{}; }

}  // namespace aide
