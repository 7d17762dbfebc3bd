// maillib.cpp - small mail services of the SMTP server.
//
// Owns the static result buffers of the work-file names, the date texts and
// the address helpers, the message-identifier counter, and the clock they
// all read.  The date texts are in local time; the zone of rcvd_date comes
// from the timezone setting when it has a value.  The start-up checks at the
// end run before the domain tables are built and may remove host_domain and
// gateway values from the settings store.
#include "common/maillib.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/match.h"
#include "conf/qnconf.h"
#include "shared/clock.h"
#include "shared/text.h"

namespace qn {

namespace {

constexpr int kLogModule = LM_MAILLIB;

// Indexed by tm_mon, which counts from 0; the fixed English names keep the date texts independent
// of the locale.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by tm_wday, where 0 is Sunday.
constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Shown by from_date when the local time cannot be broken down: still a
// well-formed mbox separator date.
constexpr const char* kFromDateFallback = "Thu Jan  1 00:00:00 1970\n";

// Each text function has a string of its own here and returns a pointer into it, so a result holds
// until the same function is called again; a caller that needs it longer must copy it.
struct MaillibState {
    std::string tmp_name, env_name;
    std::string log_date, dlog_date, from_date, rcvd_date;
    std::string path_next, mx_get;
    // log_date is asked for every log line: the text of the second is made
    // once per second (and zone; tests change it with tzset).
    long long stamp_second = LLONG_MIN;
    long stamp_zone = 0;
    // Compared as a pointer, not as text; together with stamp_zone it tells log_date that the zone
    // data changed.
    const char* stamp_zone_name = nullptr;
    std::string stamp;
    // -1 differs from any present-day clock value, so the first identifier starts a fresh count.
    long long msgid_second = -1;
    int msgid_count = 0;
    // Set while a date warning is being logged: the warning's own time stamp
    // must not report the failing clock again.
    int in_warning = 0;
};

MaillibState& st() {
    static MaillibState s;
    return s;
}

void now(long long& sec, long& usec) { clock_read(sec, usec); }

// Breaks a second count down into local time. The cast is compared with its source because a
// narrower time_t would silently yield another date. On false, out must not be used.
bool local_time(long long sec, std::tm& out) {
    std::time_t t = static_cast<std::time_t>(sec);
    if (static_cast<long long>(t) != sec) return false;
    return localtime_r(&t, &out) != nullptr;
}

// Blocks only nested calls: logging may ask for a time stamp, which can fail and come back here.
// After the outer call ends, the next failing date text warns again.
void warn_once(const char* text) {
    if (st().in_warning) return;
    st().in_warning = 1;
    XMSG(4, "%s", text);
    st().in_warning = 0;
}

// The library's texts have room for 511 characters.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = qn::vstrnprintf(511, fmt, ap);
    va_end(ap);
    return s;
}

// Joins the parts without adding a separator, so the work path has to end in its own: "/w/" with
// channel 7 and ".tmp" gives "/w/m_7.tmp".
std::string work_file(const char* ext, int chan) {
    std::string s = qnc_get(M_WORK);
    s += "m_";
    s += std::to_string(chan);
    s += ext;
    return s;
}

// Removes value n of a setting; true only when the store really dropped
// one (a default cannot be removed, and a scan must not spin on it).
bool remove_value(int id, int n) {
    const int before = qnc_n(id);
    return qnc_removen(id, n) == 0 && qnc_n(id) < before;
}

}  // namespace

long long maillib_time() {
    long long sec;
    long usec;
    now(sec, usec);
    return sec;
}

// Also forgets the cached time stamp and the identifier count; pointers returned earlier must not
// be used after this.
void maillib_reset_for_test() { st() = MaillibState{}; }

// --- work files and names ----------------------------------------------------

const char* file_tmp(int chan) {
    st().tmp_name = work_file(".tmp", chan);
    return st().tmp_name.c_str();
}

// Uses a different buffer from file_tmp, so both names of a channel can be held at once.
const char* file_env(int chan) {
    st().env_name = work_file(".env", chan);
    return st().env_name.c_str();
}

const char* lib_domainname() { return qnc_get(M_HOST_DOMAIN); }

// Builds second, counter and domain into the caller's buffer, cut to size. The first two calls in
// second 1700000000 give 170000000001@... and 170000000002@...; a null or zero-sized buffer is
// returned untouched.
const char* get_msgid(char* buf, size_t size) {
    if (!buf || size == 0) return buf;
    long long sec;
    long usec;
    now(sec, usec);
    MaillibState& s = st();
    // The counter restarts with each new second and is raised before use, so it begins at 01. Past
    // 99 it simply grows to three digits, since %02d is a minimum width.
    if (sec != s.msgid_second) {
        s.msgid_second = sec;
        s.msgid_count = 0;
    }
    ++s.msgid_count;
    const char* suffix = qnc_get(M_MSGID_SUFFIX);
    const char* domain = (suffix && *suffix) ? suffix : lib_domainname();
    std::snprintf(buf, size, "%lld%02d@%s", sec, s.msgid_count, domain ? domain : "");
    return buf;
}

std::string get_msgid() {
    char buf[kMsgidMax];
    get_msgid(buf, sizeof buf);
    return buf;
}

// --- date texts ----------------------------------------------------------------

const char* log_date() {
    long long sec;
    long usec;
    now(sec, usec);
    MaillibState& m = st();
    // The broken-down text is reused while second and zone are unchanged; only the milliseconds
    // are made anew on each call.
    if (sec != m.stamp_second || ::timezone != m.stamp_zone || tzname[0] != m.stamp_zone_name) {
        std::tm tm{};
        if (!local_time(sec, tm)) {
            // Forgets the cached second, so the next call tries the conversion again.
            m.stamp_second = LLONG_MIN;
            m.log_date = "Oops! gmtime failed :(";
            warn_once("*** Warning *** gmtime returned NULL\n");
            // Set a second time because a log_date call made while the warning is logged writes to
            // this same buffer.
            m.log_date = "Oops! gmtime failed :(";
            return m.log_date.c_str();
        }
        m.stamp = format("%02d/%02d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour,
                         tm.tm_min, tm.tm_sec);
        m.stamp_second = sec;
        m.stamp_zone = ::timezone;
        m.stamp_zone_name = tzname[0];
    }
    // Starts from the bare stamp each time; the fraction goes onto this copy, so fractions never
    // pile up in the cache.
    m.log_date = m.stamp;
    if (qnc_true(M_LOG_MILLISECONDS)) {
        const long ms = usec / 1000;
        // Each digit is taken by division: 45678 microseconds are 45 ms and give ".045". The range
        // check matters because a value outside 0 to 999 would not yield three digit characters.
        if (ms >= 0 && ms < 1000) {
            const char digits[] = {'.', static_cast<char>('0' + ms / 100),
                                   static_cast<char>('0' + ms / 10 % 10),
                                   static_cast<char>('0' + ms % 10)};
            m.log_date.append(digits, sizeof digits);
        } else {
            m.log_date += format(".%03ld", ms);
        }
    }
    return m.log_date.c_str();
}

// Day before month: 5 March gives "0503". On failure the text is "0000", which no real day
// produces.
const char* dlog_date() {
    std::tm tm{};
    if (!local_time(maillib_time(), tm)) {
        warn_once("*** Warning *** gmtime returned NULL\n");
        st().dlog_date = "0000";
        return st().dlog_date.c_str();
    }
    st().dlog_date = format("%02d%02d", tm.tm_mday, tm.tm_mon + 1);
    return st().dlog_date.c_str();
}

// Gives texts such as "2026Jan05", so the buffer needs 10 bytes for the whole of it. A failed
// conversion leaves a placeholder of the same length and logs nothing.
char* lib_datestring(char* buf, size_t size) {
    if (!buf || size == 0) return buf;
    std::tm tm{};
    if (!local_time(maillib_time(), tm)) {
        std::snprintf(buf, size, "%s", "YYYYMMMDD");
        return buf;
    }
    std::snprintf(buf, size, "%04d%s%02d", tm.tm_year + 1900, kMonths[tm.tm_mon], tm.tm_mday);
    return buf;
}

// Unlike the other date texts this one ends in a line feed. The day is padded with blanks, not
// zeros, as in "Mon Jan  5 09:03:00 2026".
const char* from_date() {
    std::tm tm{};
    if (!local_time(maillib_time(), tm)) {
        warn_once("*** Warning *** gmtime returned NULL\n");
        st().from_date = kFromDateFallback;
        return st().from_date.c_str();
    }
    // The asctime layout, built here so that it never depends on the locale.
    st().from_date =
        format("%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", kDays[tm.tm_wday], kMonths[tm.tm_mon],
               tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return st().from_date.c_str();
}

const char* rcvd_date() {
    std::tm tm{};
    if (!local_time(maillib_time(), tm)) {
        warn_once("*** Warning *** localtime returned NULL\n");
        st().rcvd_date = "NULL time returned!";
        return st().rcvd_date.c_str();
    }
    std::string zone;
    const char* tz = qnc_get(M_TIMEZONE);
    if (tz && *tz) {
        // Taken as it stands and only as a label: the clock time before it remains local time.
        zone = tz;
    } else {
        long off = tm.tm_gmtoff;
        char sign = off < 0 ? '-' : '+';
        // The sign is split off first so that both divisions work on a positive number: -12600
        // seconds become "-", 03 and 30, thus "-0330".
        if (off < 0) off = -off;
        zone = format("%c%02ld%02ld", sign, off / 3600, (off % 3600) / 60);
    }
    st().rcvd_date =
        format("%s, %02d %s %d %02d:%02d:%02d ", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
               tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec) +
        zone;
    return st().rcvd_date.c_str();
}

// The position within the current second, 0 to 999 for a normal clock reading. It wraps every
// second, so two readings alone do not give a duration.
int lib_millitime() {
    long long sec;
    long usec;
    now(sec, usec);
    return static_cast<int>(usec / 1000);
}

// --- addresses and routes -------------------------------------------------------

int lib_gateget(std::string& host, const char* domain) {
    // With an empty host this looks up the gateway of the domain and stores it in host; otherwise
    // it checks the given host against the gateway lines. 0 means nothing was found, 2 that a "*"
    // line applied.
    if (!domain) domain = "";
    if (host.empty() && !*domain) return 1;
    // Fixed before the loop, because the first match fills host and would otherwise turn the
    // search into a comparison.
    const bool find = host.empty();
    // A host equal to the domain itself counts as a match without any gateway line.
    if (!find && host == domain) return 1;
    const int n = qnc_n(M_GATEWAY);
    if (n <= 0) return 0;
    int result = 0;
    for (int i = 0; i < n; ++i) {
        const char* line = qnc_getn(M_GATEWAY, i);
        if (!line) break;
        const char* blank = std::strchr(line, ' ');
        if (!blank) continue;
        std::string pattern(line, blank - line);
        // Everything after the first blank, a port included: "example.org gw:2525" gives
        // "gw:2525", and a host to be checked must match that whole text.
        std::string part(blank + 1);
        if (!lib_matchdom(pattern, domain)) continue;
        if (find) {
            // The scan goes on after a match, so in a search the last matching line supplies the
            // host.
            host = part;
            result = 1;
        } else if (host == part) {
            result = 1;
        }
        if (pattern == "*") result = 2;
    }
    return result;
}

// Finds the next domain to send to: "<@a,@b:u@c>" gives "a", "<u@c>" gives "c". An address it
// cannot use yields an empty text and a logged error.
const char* path_next(const char* addr) {
    std::string& out = st().path_next;
    out.clear();
    if (!addr) addr = "";
    const size_t len = std::strlen(addr);
    // The length test comes first; with an empty address the last index would lie before the text.
    if (len < 2 || addr[0] != '<' || addr[len - 1] != '>') {
        XMSG(4, "*** Error *** Invalid next address in %s", addr);
        return out.c_str();
    }
    std::string inside(addr + 1, len - 2);
    if (inside.size() > kAddrCopyMax) inside.resize(kAddrCopyMax);
    // "<>", the null path, is legitimate: empty result, no error.
    if (inside.empty()) return out.c_str();
    if (inside[0] == '@') {
        size_t end = inside.find(',');
        if (end == std::string::npos) end = inside.find(':');
        if (end != std::string::npos) {
            out = inside.substr(1, end - 1);
            return out.c_str();
        }
    } else {
        // An @ inside quotes belongs to the local part: "a@b"@c gives c. Within quotes a backslash
        // shields the next character, so an escaped quote does not end them.
        bool quoted = false;
        for (size_t i = 0; i < inside.size(); ++i) {
            char c = inside[i];
            if (quoted && c == '\\' && i + 1 < inside.size()) {
                ++i;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && c == '@') {
                out = inside.substr(i + 1);
                return out.c_str();
            }
        }
    }
    XMSG(4, "*** Error *** Invalid next address in %s", inside.c_str());
    return out.c_str();
}

int split_path(const char* addr, std::vector<std::string>& out, int nslots) {
    out.clear();
    if (!addr || nslots <= 0) return 0;
    // Elements beyond nslots are dropped silently, so the returned count never exceeds it.
    auto push = [&](std::string el) {
        if (static_cast<int>(out.size()) >= nslots) return;
        if (el.size() > kSplitSlotLen) el.resize(kSplitSlotLen);
        out.push_back(std::move(el));
    };
    // Only a text with @ in second place is treated as a route; anything else becomes the single
    // element, unchanged. Testing the first byte beforehand keeps the second from being read past
    // the end.
    if (addr[0] == '\0' || addr[1] != '@') {
        push(addr);
        return static_cast<int>(out.size());
    }
    // Each element gets brackets of its own: "<@a,@b:u@c>" becomes "<@a>", "<@b>" and "<u@c>".
    std::string el = "<";
    bool quoted = false;
    for (const char* p = addr + 1; *p; ++p) {
        char c = *p;
        if (c == '\\') {
            // The backslash is dropped and its character kept, so an escaped comma does not split.
            // The test stops a trailing backslash from carrying p past the terminator.
            if (p[1]) el += *++p;
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            el += c;
            continue;
        }
        if (!quoted && (c == ',' || c == ':' || c == '>')) {
            el += '>';
            push(el);
            el = "<";
            // The first unquoted closing bracket ends the path; text after it is ignored.
            if (c == '>') return static_cast<int>(out.size());
            continue;
        }
        el += c;
    }
    // No closing bracket: the last element still counts, closed here.
    if (el.size() > 1) push(el + ">");
    return static_cast<int>(out.size());
}

// Returns word n of a blank-separated list, counting from 1: "a b c" with 2 gives "b". Values
// below 1 act as 1, a number past the end gives an empty text, and two blanks in a row enclose an
// empty word.
const char* mx_get(const char* list, int n) {
    std::string& out = st().mx_get;
    out.clear();
    if (!list || !*list) return out.c_str();
    std::string copy(list);
    if (copy.size() > kAddrCopyMax) copy.resize(kAddrCopyMax);
    size_t pos = 0;
    for (int blanks = 1; blanks < n; ++blanks) {
        size_t b = copy.find(' ', pos);
        if (b == std::string::npos) return out.c_str();
        pos = b + 1;
    }
    size_t end = copy.find(' ', pos);
    out = copy.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    return out.c_str();
}

// --- start-up checks ----------------------------------------------------------------

int lib_removehostvdom() {
    // Decides what a clash between a virtual domain and a host_domain value does: 2 is returned at
    // the first one with nothing further removed, or the values are removed and the result is 0.
    const bool die = qnc_true(M_DIE_ON_HOST_VDOMAIN);
    const int nv = qnc_n(M_VDOMAIN);
    for (int v = 0; v < nv; ++v) {
        const char* line = qnc_getn(M_VDOMAIN, v);
        if (!line || !*line) continue;
        // prefix, suffix or IP, domain, drop directory
        char word[3][1024] = {};
        // The widths leave room for the terminator in each 1024-byte word. Lines with fewer than
        // three words name no domain and are passed over.
        if (std::sscanf(line, "%1023s %1023s %1023s", word[0], word[1], word[2]) < 3) continue;
        const std::string domain = word[2];
        // The count is read anew on each pass because a removal shortens the list.
        for (int h = 0; h < qnc_n(M_HOST_DOMAIN);) {
            const char* hd = qnc_getn(M_HOST_DOMAIN, h);
            if (!hd) break;
            if (*hd && match_wild_s(hd, domain)) {
                if (die) return 2;
                // After a removal the next value has moved to index h, so h stays; a value that
                // could not be removed is stepped over.
                if (remove_value(M_HOST_DOMAIN, h)) continue;
            }
            ++h;
        }
    }
    return 0;
}

// Drops gateway lines that lead back to this server, that is, to one of its own names on a port it
// is set to use.
void lib_checkgateways() {
    bool removed = true;
    while (removed) {
        removed = false;
        const int n = qnc_n(M_GATEWAY);
        for (int i = 0; i < n; ++i) {
            const char* line = qnc_getn(M_GATEWAY, i);
            if (!line) break;
            const char* blank = std::strchr(line, ' ');
            if (!blank) continue;
            const std::string pattern(line, blank - line);
            const std::string part(blank + 1);
            const size_t colon = part.find(':');
            const std::string host = part.substr(0, colon);
            // A gateway without a port means 25. Ports are compared as text below, so "025" would
            // not equal "25".
            const std::string port = colon == std::string::npos ? "25" : part.substr(colon + 1);
            bool ours = false;
            for (int p = 0; p < qnc_n(M_SMTP_PORT); ++p) {
                const char* v = qnc_getn(M_SMTP_PORT, p);
                if (v && port == v) ours = true;
            }
            if (!ours || lib_isme(host) == 0) continue;
            XMSG(3, "*** Error *** mis-used gateway command %s %s", pattern.c_str(), part.c_str());
            // A removal shifts the later lines and outdates n, so the scan restarts from the top.
            // It ends because every restart follows a real drop in the count; a line that cannot
            // be removed is only reported.
            if (remove_value(M_GATEWAY, i)) {
                removed = true;
                break;
            }
        }
    }
}

// Returns 0 when start-up may go on, 1 for a bad drop_path and 2 for a host_domain clash; a
// nonzero result skips the checks that follow.
int lib_checkvarious() {
    int bad = 0;
    const int n = qnc_n(M_DROP_PATH);
    for (int i = 0; i < n; ++i) {
        const char* v = qnc_getn(M_DROP_PATH, i);
        if (!v) break;
        // A tilde is accepted as the first character only: "~/drop" passes, "/a~b" does not. The
        // *v test keeps v + 1 within an empty value.
        if (*v && std::strchr(v + 1, '~')) {
            std::printf("** Invalid character in drop_path setting %s\n", v);
            bad = 1;
        }
    }
    // Tested after the loop, so that every bad value found is printed before the return.
    if (bad) {
        std::fflush(stdout);
        return 1;
    }
    const int r = lib_removehostvdom();
    if (r != 0) return r;
    lib_checkgateways();
    return r;
}

}  // namespace qn
