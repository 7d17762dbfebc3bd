// log.cpp - the list server's log (see log.h).
//
// Owns the current level, the current list name and what the fault
// handlers need to write their line (the path of the current file and the
// last stamp, kept in fixed buffers).  The settings it reads (the log
// directory, the rotation size, separate logs) are read at every line, so a
// reload takes effect at the next one.
#include "quarncast/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "quarncast/qnsvr.h"
#include "quarncast/settings.h"
#include "quarncast/util.h"
#include "shared/clock.h"
#include "shared/fdio.h"
#include "shared/hashdir.h"
#include "shared/text.h"
#include "shared/version.h"

namespace cast {

namespace {

struct LogState {
    Level level = L_INFO;
    std::string list;  // the list whose file the lines go to ("" the main log)
    bool in_live = false;
    // The file open for appending, and which file it is: a line looks at
    // the name first, so a file moved or removed by others is made anew.
    int fd = -1;
    std::string fd_path;
    dev_t fd_dev = 0;
    ino_t fd_ino = 0;
    char sig_path[1024] = "";
    char sig_stamp[16] = "";
};

LogState& L() {
    static LogState s;
    return s;
}

const char* level_name(Level l) {
    switch (l) {
        case L_DEBUG:
        case L_DATA:
            return "debug";
        case L_INFO:
            return "info";
        case L_WARN:
            return "warn";
        case L_ERROR:
            return "error";
    }
    return "info";
}

void vlog(Level level, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void vlog(Level level, const char* fmt, va_list ap) {
    Level threshold = level == L_DATA ? L_DEBUG : level;
    if (static_cast<int>(threshold) < static_cast<int>(L().level)) return;
    do_log(level, qn::vstrnprintf(kLogTextMax, fmt, ap));
}

int open_append(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void close_current() {
    LogState& s = L();
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.fd_path.clear();
}

// Makes the log file at path the open one (opening or making it when the
// open one is another file or gone); its size.  False when it cannot be
// opened: the line is lost.
bool open_current(const std::string& path, long long& size) {
    LogState& s = L();
    if (path.empty()) {
        close_current();
        return false;
    }
    struct stat st;
    if (s.fd >= 0 && s.fd_path == path && stat(path.c_str(), &st) == 0 && st.st_dev == s.fd_dev &&
        st.st_ino == s.fd_ino) {
        size = static_cast<long long>(st.st_size);
        return true;
    }
    close_current();
    s.fd = open_append(path);
    if (s.fd < 0 || fstat(s.fd, &st) != 0) {
        close_current();
        return false;
    }
    s.fd_path = path;
    s.fd_dev = st.st_dev;
    s.fd_ino = st.st_ino;
    size = static_cast<long long>(st.st_size);
    return true;
}

}  // namespace

std::string log_stamp() {
    const time_t now = qn::clock_now();
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%2d %02d:%02d:%02d ", tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

void do_log(Level level, std::string_view raw) {
    LogState& s = L();
    Level threshold = level == L_DATA ? L_DEBUG : level;
    if (static_cast<int>(threshold) < static_cast<int>(s.level)) return;
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    const std::string stamp = log_stamp();
    const std::string line = stamp + " " + level_name(level) + ": " + printable(raw);

    const std::string path = log_name(0);
    std::snprintf(s.sig_path, sizeof s.sig_path, "%s", path.c_str());
    std::snprintf(s.sig_stamp, sizeof s.sig_stamp, "%s", stamp.c_str());
    long long size = 0;
    if (!open_current(path, size)) return;
    if (size > 0 && size + static_cast<long long>(line.size()) + 1 > rotate_limit()) {
        close_current();
        log_rotate();
        long long fresh = 0;
        if (!open_current(path, fresh)) return;
        char head[200];
        std::snprintf(head, sizeof head, "%s QuarnCast log rotated (%dkbytes) %s\n", stamp.c_str(),
                      static_cast<int>(size / 1000), qn::kVersion);
        qn::write_all(s.fd, head);
    }
    qn::write_all(s.fd, line + "\n");
    if (level != L_DATA && !s.in_live) {
        s.in_live = true;
        svr_log(line);
        s.in_live = false;
    }
}

int dmsg_cb(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(L_DEBUG, fmt, ap);
    va_end(ap);
    return 0;
}

int emsg_cb(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(L_ERROR, fmt, ap);
    va_end(ap);
    return 0;
}

void dmsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(L_DEBUG, fmt, ap);
    va_end(ap);
}

void imsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(L_INFO, fmt, ap);
    va_end(ap);
}

void emsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(L_ERROR, fmt, ap);
    va_end(ap);
}

void data_msg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(L_DATA, fmt, ap);
    va_end(ap);
}

void log_set(std::string_view level) {
    if (level == "debug")
        L().level = L_DEBUG;
    else if (level == "warn")
        L().level = L_WARN;
    else
        L().level = L_INFO;
}

const char* log_getlvl() { return level_name(L().level); }

Level log_level() { return L().level; }

void log_setlist(std::string_view list) { L().list = std::string(list.substr(0, kNameCut)); }

std::string log_name(int n) {
    std::string base = "quarncast";
    if (!L().list.empty() && ini_true(qn::I_QUARNCAST_SEPARATE_LOGS)) {
        // The name comes from lists.dat: it may not reach another directory.
        const std::string safe = qn::encode_invalid(qn::lower(L().list), "/\\");
        if (!safe.empty()) base = safe;
    }
    const std::string dir = log_dir();
    if (dir.empty()) return "";  // before the settings name a directory: no file
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", n);
    return dir + "/" + base + (n > 0 ? buf : "") + ".log";
}

void log_rotate() {
    for (int n = kLogOld - 1; n >= 0; --n) {
        const std::string to = log_name(n + 1);
        std::remove(to.c_str());
        std::rename(log_name(n).c_str(), to.c_str());
    }
}

void log_line_from_signal(const char* text) {
    const LogState& s = L();
    if (!s.sig_path[0]) return;
    const int fd = ::open(s.sig_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    qn::write_all(fd, s.sig_stamp);
    qn::write_all(fd, " error: ");
    qn::write_all(fd, std::string_view(text, std::strlen(text)));
    qn::write_all(fd, "\n");
    ::close(fd);
}

void log_reset_for_test() {
    close_current();
    LogState& s = L();
    s.level = L_INFO;
    s.list.clear();
    s.in_live = false;
    s.sig_path[0] = s.sig_stamp[0] = 0;
}

}  // namespace cast
