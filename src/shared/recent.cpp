// recent.cpp - the recent-login list behind relaying after a POP login.
//
// One entry per client IP in a table of 1000 buckets.  The POP side adds an
// entry per login and appends a line to its own access file unless that IP
// was written within half the window; every hour it rewrites the file from
// the list (dropping what expired) through a temporary name and leaves the
// "_changed" marker so that readers start again from the top.  The SMTP side
// only reads: before each check it reads the lines appended since its last
// look to the access files of ids 0 to 9, remembering a byte offset per
// file.  Lines are whole or not read at all: a line still being written is
// left for the next look.
//
// An access file grants relaying, so no entry is accepted whose IP holds a
// blank, CR or LF or whose user name holds a CR or LF: such text could not
// be written back as the one line it must be.
#include "shared/recent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <forward_list>
#include <new>
#include <string_view>

#include "conf/qnconf.h"
#include "shared/clock.h"
#include "shared/fdio.h"

namespace qn {

namespace {

constexpr int kExpireEvery = 60;     // seconds between expiry passes
constexpr int kRewriteEvery = 3600;  // seconds between rewrites (POP side)
constexpr int kMarkerRereadAfter = 60;
constexpr int kMarkerRemoveAfter = 31;
constexpr mode_t kFileMode = 0600;

struct RecentState {
    std::array<std::forward_list<RECENT>, kRecentBuckets> buckets;
    std::string dir;
    int id = 0;
    int pop_side = 0;
    int window = 120;
    recent_msgfn msg = nullptr;
    std::array<long long, kRecentIds> offset{};
    std::array<time_t, kRecentIds> reread{};
    time_t last_expire = 0;
    time_t last_rewrite = 0;
};

RecentState& st() {
    static RecentState s;
    return s;
}

int hash_ip(std::string_view ip) {
    long long h = 0;
    for (std::size_t i = 0; i < ip.size(); ++i)
        h += static_cast<long long>(static_cast<unsigned char>(ip[i])) * 8 *
             static_cast<long long>(i);
    h %= kRecentBuckets;
    return static_cast<int>(h < 0 ? -h : h);
}

std::string file_path(int id) {
    const auto& s = st();
    return id == 0 ? s.dir + "/access.now" : s.dir + "/access.now_" + std::to_string(id);
}

std::string_view bounded(const char* text, std::size_t max) {
    return std::string_view(text, strnlen(text, max));
}

RECENT* find(std::string_view ip) {
    for (auto& e : st().buckets[hash_ip(ip)])
        if (e.ip == ip) return &e;
    return nullptr;
}

std::string line_of(time_t t, std::string_view ip, std::string_view user) {
    std::string line = std::to_string(static_cast<long long>(t));
    line += ' ';
    line.append(ip);
    line += ' ';
    line.append(user);
    line += '\n';
    return line;
}

// Appends one line to the own access file; one retry when it cannot be
// opened.
bool append_line(const std::string& line) {
    const std::string path = file_path(st().id);
    int fd = -1;
    for (int tries = 0; tries < 2 && fd < 0; ++tries)
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) return false;
    const bool ok = write_all(fd, line);
    ::close(fd);
    return ok;
}

// Replaces the own access file with the entries of the list, then leaves
// the change marker.
void rewrite_file() {
    auto& s = st();
    const std::string path = file_path(s.id);
    const std::string tmp = path + ".tmp";
    std::string data;
    for (const auto& bucket : s.buckets)
        for (const auto& e : bucket) data += line_of(e.t, e.ip, e.user);

    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    bool ok = fd >= 0;
    if (ok) {
        ok = ::fchmod(fd, kFileMode) == 0 && write_all(fd, data) && ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
    }
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        if (s.msg) s.msg("recent: Could not rewrite file (%s) %s\n", path.c_str(), strerror(errno));
        ::unlink(tmp.c_str());
        return;
    }
    for (auto& bucket : s.buckets)
        for (auto& e : bucket) e.wt = e.t;

    const std::string marker = path + "_changed";
    const int mfd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (mfd >= 0) ::close(mfd);
}

// Records one line of an access file; false for a line with fewer than
// three words.
bool take_line(char* line) {
    const char* words[3] = {nullptr, nullptr, nullptr};
    int n = 0;
    char* p = line;
    while (*p && n < 3) {
        while (*p == ' ' || *p == '\r' || *p == '\n') ++p;
        if (!*p) break;
        words[n++] = p;
        while (*p && *p != ' ' && *p != '\r' && *p != '\n') ++p;
        if (*p) *p++ = 0;
    }
    if (n < 3) return false;
    const time_t t = static_cast<time_t>(std::strtoll(words[0], nullptr, 10));
    return recent_add_one(t, words[1], words[2], 0) == 1;
}

// Reads the lines added to access file id since the last look.
void read_file(int id) {
    if (id < 0 || id >= kRecentIds) return;
    auto& s = st();
    const time_t t = clock_now();
    const std::string path = file_path(id);
    const std::string marker = path + "_changed";

    const time_t since = t - s.reread[id];
    if (since > kMarkerRereadAfter) {
        if (::access(marker.c_str(), F_OK) == 0) {
            s.offset[id] = 0;
            if (s.msg) s.msg("recent: File (%s) found so rereading access file\n", marker.c_str());
            s.reread[id] = t;
        }
    } else if (since >= kMarkerRemoveAfter) {
        ::unlink(marker.c_str());
    }

    FILE* f = myfopen(path.c_str(), "r");
    if (!f) {
        if (errno != ENOENT && s.msg)
            s.msg("recent: Could not read file (%s) %s\n", path.c_str(), strerror(errno));
        return;
    }
    struct stat sb {};
    if (::fstat(fileno(f), &sb) != 0) {
        std::fclose(f);
        return;
    }
    if (sb.st_size < s.offset[id]) s.offset[id] = 0;  // the file was replaced
    if (sb.st_size == s.offset[id] || std::fseek(f, static_cast<long>(s.offset[id]), SEEK_SET)) {
        std::fclose(f);
        return;
    }

    std::array<char, kRecentLineMax> buf{};
    long long pos = s.offset[id];
    int count = 0;
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), f)) {
        const std::size_t len = std::strlen(buf.data());
        const bool whole = len > 0 && buf[len - 1] == '\n';
        if (!whole && std::feof(f)) break;  // still being written: next time
        pos += static_cast<long long>(len);
        if (take_line(buf.data())) ++count;
    }
    s.offset[id] = pos;
    std::fclose(f);
    if (s.msg) s.msg("recent: Read in %d recent records\n", count);
}

void read_new_lines() {
    const auto& s = st();
    if (s.pop_side) {
        read_file(s.id);
    } else {
        for (int id = 0; id < kRecentReadIds; ++id) read_file(id);
    }
}

void clear_state() {
    auto& s = st();
    for (auto& b : s.buckets) b.clear();
    s.offset.fill(0);
    s.reread.fill(0);
    s.last_expire = s.last_rewrite = 0;
}

}  // namespace

void recent_init(const char* directory, int id, int pop_side, int window, recent_msgfn msg) {
    clear_state();
    auto& s = st();
    s.dir.assign(bounded(directory ? directory : "", kRecentDirMax));
    s.id = id;
    s.pop_side = pop_side;
    s.window = window;
    s.msg = msg;
    s.last_expire = s.last_rewrite = clock_now();
    read_new_lines();
}

int recent_add_one(time_t t, const char* ip_in, const char* user_in, int to_disk) {
    if (!ip_in || !*ip_in || !user_in || !*user_in) return 0;
    const std::string_view ip = bounded(ip_in, kRecentIpMax);
    const std::string_view user = bounded(user_in, kRecentUserMax);
    if (ip.find_first_of(" \r\n") != std::string_view::npos) return 0;
    if (user.find_first_of("\r\n") != std::string_view::npos) return 0;
    auto& s = st();
    try {
        RECENT* e = find(ip);
        if (e) {
            if (t > e->t) e->t = t;
            // The file already holds a line recent enough for this IP.
            if (e->t - e->wt <= s.window / 2) return 1;
        } else {
            auto& bucket = s.buckets[hash_ip(ip)];
            bucket.push_front(RECENT{t, t, std::string(ip), std::string(user)});
            e = &bucket.front();
        }
        if (to_disk) {
            if (!append_line(line_of(e->t, ip, user))) return 0;
            e->wt = e->t;
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int recent_ok(const char* ip) {
    recent_idle(0);
    read_new_lines();
    if (!ip || !*ip) return 0;
    const RECENT* e = find(bounded(ip, kRecentIpMax));
    if (!e) return 0;
    const auto& s = st();
    const long long age = static_cast<long long>(clock_now() - e->t);
    if (age <= s.window) return 1;
    if (s.msg)
        s.msg("recent: Entry found but too old %d>%d seconds\n", static_cast<int>(age), s.window);
    return 0;
}

void recent_idle(int write) {
    auto& s = st();
    const time_t t = clock_now();
    if (t - s.last_expire > kExpireEvery) {
        s.last_expire = t;
        for (auto& bucket : s.buckets)
            bucket.remove_if([&](const RECENT& e) { return t - e.t > s.window; });
    }
    if (write == 1 && t - s.last_rewrite > kRewriteEvery) {
        s.last_rewrite = t;
        rewrite_file();
    }
}

void recent_reset_for_test() {
    clear_state();
    auto& s = st();
    s.dir.clear();
    s.id = 0;
    s.pop_side = 0;
    s.window = 120;
    s.msg = nullptr;
}

const RECENT* recent_find_for_test(const char* ip) {
    return ip ? find(bounded(ip, kRecentIpMax)) : nullptr;
}

}  // namespace qn
