// quota.cpp - the user's account file "_inf" and the quota-hit cache.
//
// The POP side's store keeps, beside each drop file, the user's "_inf" file
// with the bytes the user already holds ("used") and the user's quota
// ("quota"); local delivery adds them to its quota test.  The file belongs
// to the user, so it is read as outside input: bounded lines, numbers only,
// never through a symbolic link.
//
// The quota-hit cache remembers drop files found over their quota for an
// hour, so that the user lookups refuse mail for them already at RCPT.
// Owns the cache (qhit_cache) and the time of its last flush.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "quarnmta/delivery/deliver.h"
#include "quarnmta/delivery/deliver_internal.h"
#include "quarnmta/delivery/drop.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr size_t kInfReadMax = 65536;  // bytes of an _inf file looked at

struct QuotaCache {
    std::unordered_map<std::string, long long> qhit_cache;  // drop path -> last hit
    long long last_quotaflush = 0;
};

QuotaCache& Q() {
    static QuotaCache q;
    return q;
}

// A decimal number of 64 bits and nothing after it but blanks.
bool number(std::string_view s, long long& v) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    if (s.empty() || s.size() > 18) return false;
    long long n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    v = n;
    return true;
}
}  // namespace

InfFigures inf_parse(std::string_view text) {
    InfFigures f;
    while (!text.empty()) {
        size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        // A longer line is not a line of the store's: none of it is read,
        // so no piece of it can pass for a key.
        if (line.size() > static_cast<size_t>(kInfLineMax)) continue;
        size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        std::string_view key = line.substr(0, blank);
        long long v = 0;
        if (!number(line.substr(blank + 1), v)) continue;
        if (key == "used") f.used = v;
        if (key == "quota") f.quota = v;
    }
    return f;
}

InfFigures inf_read(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() >= kInfReadMax) break;
    }
    close(fd);
    return inf_parse(text);
}

void cmd_cache_quotaflush() {
    QuotaCache& q = Q();
    const long long now = qn::clock_now();
    for (auto it = q.qhit_cache.begin(); it != q.qhit_cache.end();) {
        if (now - it->second > kQuotaHitAge)
            it = q.qhit_cache.erase(it);
        else
            ++it;
    }
    q.last_quotaflush = now;
}

void cmd_cache_quotahit(const char* dropfile) {
    QuotaCache& q = Q();
    const long long now = qn::clock_now();
    if (now - q.last_quotaflush > kQuotaFlushEvery) cmd_cache_quotaflush();
    if (!dropfile) {
        q.qhit_cache.clear();
        return;
    }
    q.qhit_cache[dropfile] = now;
}

int cmd_cache_quotacheck(const char* dropfile) {
    if (!dropfile) return 0;
    return Q().qhit_cache.count(dropfile) ? 1 : 0;
}

void quota_reset_for_test() { Q() = QuotaCache{}; }
size_t quota_cache_size() { return Q().qhit_cache.size(); }

}  // namespace mta
