// watchfile.cpp - watch files, pid files and their neighbours (see
// watchfile.h).
#include "quarnguard/watchfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace guard {

namespace {

// A process id takes only a few characters, so a single read of this size is enough for the first
// line that pid_parse looks at; the rest of a longer file is left unread.
constexpr std::size_t kPidFileMax = 64;  // bytes read of a pid file

bool starts(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The number at the start of a text as atoi reads it (blanks, a sign,
// digits); 0 when there is none.  Kept within int.
long long leading_number(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
    long long n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        // Once n reaches this bound, further digits are still consumed but no longer added, so a
        // long run of them cannot overflow: n stays below 10^12 until the clamp.
        if (n < 100000000000LL) n = n * 10 + (t[i] - '0');
        ++i;
    }
    // Clamped before the sign is put on, so the result fits an int either way and callers may cast
    // it: -99999999999 gives -2147483647.
    if (n > 2147483647LL) n = 2147483647LL;
    return neg ? -n : n;
}

// Both path values of a watch file pass through here, because service_name and copy_name look only
// for '/' when they take off the directory.
std::string slashes(std::string_view v) {
    std::string s(v);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// Replaces everything from the last ".pid" on, or appends.
std::string neighbour(const std::string& pidf, const char* ext) {
    // The last ".pid" counts and whatever follows it goes as well: with ".go", /q/a.pid.old
    // becomes /q/a.go, and so does /q/a.pid.
    const std::size_t at = pidf.rfind(".pid");
    return (at == std::string::npos ? pidf : pidf.substr(0, at)) + ext;
}

}  // namespace

void watch_line(std::string_view line, WatchData& w, bool reload) {
    // A line without a blank is dropped. The keys are tested against the whole line, not just the
    // part before the blank, which is how "disable true" can match together with its value.
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return;
    const std::string_view value = line.substr(blank + 1);
    if (starts(line, "exec")) {
        if (reload) return;
        w.exec.assign(value);
        w.has_exec = true;
    } else if (starts(line, "time")) {
        w.time = static_cast<int>(leading_number(value));
    } else if (starts(line, "rest")) {
        const long long r = leading_number(value);
        // "rest 20000" is stored as 10000; a value that holds no number is stored as 0, not as the
        // default.
        w.rest = static_cast<int>(r > kRestMax ? kRestMax : r);
    } else if (starts(line, "sysa")) {
        w.sysadmin.assign(value);
        w.has_sysadmin = true;
    } else if (starts(line, "logf")) {
        w.logfile = slashes(value);
        w.has_logfile = true;
    } else if (starts(line, "pid")) {
        if (reload) return;
        w.pidf = slashes(value);
        w.has_pidf = true;
    } else if (starts(line, "disable true")) {
        // A line can only set this mark. Taking it back is the work of watch_parse, which clears
        // it before a reload, so removing the line from the file enables the record again.
        w.disable = true;
    }
}

void watch_parse(std::string_view text, WatchData& w, bool reload) {
    if (reload) w.disable = false;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // The test for npos is needed: npos + 1 wraps to 0, so substr would return the same text
        // again and the loop would not end on a last line without a LF.
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Cut before the NUL test, so a NUL beyond the limit belongs to the ignored rest and does
        // not drop the line.
        if (line.size() > kWatchLineMax) line = line.substr(0, kWatchLineMax);
        if (line.find('\0') != std::string_view::npos) continue;
        watch_line(line, w, reload);
    }
}

std::string guess_pidfile(const std::string& exec) {
    // With no '.' find gives npos and the whole text is kept: "/q/mta.exe -d" and "/q/mta" both
    // give /q/mta.pid.
    return exec.substr(0, exec.find('.')) + ".pid";
}

bool trusted_mode(uid_t owner, mode_t mode) {
    if (owner != 0 && owner != geteuid()) return false;
    return (mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool trusted_dir(const std::string& path, std::string& err) {
    struct stat st;
    // stat follows a link, so the owner and mode judged are those of the directory it leads to.
    if (stat(path.c_str(), &st) != 0) {
        err = std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        err = "not a directory";
        return false;
    }
    if (!trusted_mode(st.st_uid, st.st_mode)) {
        err = "writable by others than root";
        return false;
    }
    return true;
}

WatchRead read_watch(const std::string& path, WatchData& w, bool reload, std::string& err,
                     time_t* mtime) {
    // O_NONBLOCK keeps the open from hanging when a FIFO lies at this path; the fstat check then
    // turns it away. O_NOFOLLOW makes a link fail with ELOOP, which is reported as Unsafe instead
    // of CannotOpen.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        err = std::strerror(errno);
        return errno == ELOOP ? WatchRead::Unsafe : WatchRead::CannotOpen;
    }
    struct stat st;
    // The checks ask the open descriptor, not the path, so the file judged is the one that is read
    // even if the name is replaced in between.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = "not a plain file";
        close(fd);
        return WatchRead::Unsafe;
    }
    if (!trusted_mode(st.st_uid, st.st_mode)) {
        err = "writable by others than root";
        close(fd);
        return WatchRead::Unsafe;
    }
    if (mtime) *mtime = st.st_mtime;
    std::string text;
    char buf[4096];
    ssize_t n;
    // The size is tested only between reads, so after short reads text can end up to 4095 bytes
    // over the limit; the resize below takes that off.
    while (text.size() < kWatchFileMax && (n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    if (text.size() > kWatchFileMax) text.resize(kWatchFileMax);
    watch_parse(text, w, reload);
    return WatchRead::Ok;
}

PidValue pid_parse(std::string_view text) {
    text = text.substr(0, text.find('\n'));
    const long long n = leading_number(text);
    PidValue v;
    v.value = static_cast<int>(n);
    // The order matters: kSilentPid is also >= 2 and would otherwise count as Running. "1234\n"
    // gives Running with the value 1234; an empty line gives 0 and so Dead, as do negative
    // numbers.
    if (n == 1)
        v.state = PidState::ManualRestart;
    else if (n == kSilentPid)
        v.state = PidState::Silent;
    else if (n >= 2)
        v.state = PidState::Running;
    else
        v.state = PidState::Dead;
    return v;
}

PidValue minion_getpid(const std::string& pidf) {
    const int fd = open(pidf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        PidValue v;
        // Any failure to open leads here, not just a missing file. Without the marker v goes back
        // with its defaults, Missing and -1.
        if (access(go_path(pidf).c_str(), F_OK) == 0) {
            v.state = PidState::ManualRestart;
            v.value = 1;
        }
        return v;
    }
    char buf[kPidFileMax];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    // An empty file or a failed read is parsed as "", so it is Dead and not Missing.
    return pid_parse(n > 0 ? std::string_view(buf, static_cast<std::size_t>(n)) : "");
}

std::string exit_path(const std::string& pidf) { return neighbour(pidf, ".exit"); }
std::string go_path(const std::string& pidf) { return neighbour(pidf, ".go"); }

std::string service_name(const std::string& pidf) {
    const std::size_t slash = pidf.rfind('/');
    std::string name = slash == std::string::npos ? pidf : pidf.substr(slash + 1);
    return name.substr(0, name.find('.'));
}

std::string program_of(const std::string& pidf) {
    std::string name = service_name(pidf);
    return name == "smtp" ? "quarnmta" : name;
}

bool write_exit_file(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write(fd, "exit", 4) == 4;
    // close stands first in the test so that the descriptor is given back even when the write fell
    // short.
    return close(fd) == 0 && ok;
}

std::string copy_name(const std::string& dir, int n, const std::string& logfile) {
    const std::size_t slash = logfile.rfind('/');
    std::string base = slash == std::string::npos ? logfile : logfile.substr(slash + 1);
    if (slash != std::string::npos) base = base.substr(0, base.find('.'));
    // dir is put in front as it stands, so it must already end with '/', which with_slash
    // provides: "/q/", 2 and "/l/mta.log" give /q/d_2mta.ded.
    return dir + "d_" + std::to_string(n) + base + ".ded";
}

std::string with_slash(std::string dir) {
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir;
}

}  // namespace guard
