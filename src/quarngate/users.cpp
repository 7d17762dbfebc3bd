// users.cpp - quarngate's users file and its index in memory.
//
// The records and their texts live in a string pool of 10000-byte blocks
// (zmalloc, zstrdup) that a rebuild releases whole (zfreeall); nothing is
// freed singly.  The users file belongs to an outside program, so every
// line is bounded, control bytes never reach a reply, and a line too long
// to take whole is skipped rather than split into pieces that could read
// as users of their own.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "quarngate/gate.h"
#include "quarngate/gate_internal.h"
#include "shared/clock.h"
#include "shared/text.h"

namespace gate {

namespace {

// Wrapping 32-bit arithmetic, as the stored hashes were made with.
std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrap_mul(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
// Remainder with the dividend's sign; a divisor of 0 leaves the value
// alone and -1 gives 0, where the machine's division would trap.
std::int32_t safe_mod(std::int32_t a, std::int32_t b) {
    if (b == 0) return a;
    if (b == -1) return 0;
    return a % b;
}

// Control bytes of a users file line become '?' (a tab a blank), so that
// no text of the file can end or split a reply line.
std::string clean(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        const auto u = static_cast<unsigned char>(c);
        if (u == '\t')
            c = ' ';
        else if (u < 0x20 || u == 0x7f)
            c = '?';
    }
    return r;
}

bool has_quote(std::string_view s) { return s.find('"') != std::string_view::npos; }

}  // namespace

GateState& gst() {
    static GateState s;
    return s;
}

// --- the string pool -------------------------------------------------------------

char* zmalloc(std::size_t n) {
    GateState& s = gst();
    if (n > kPoolBlock) {
        s.blocks.push_back(std::make_unique<char[]>(n));
        s.used = kPoolBlock;  // the next small text starts a fresh block
        return s.blocks.back().get();
    }
    if (s.blocks.empty() || s.used + n > kPoolBlock) {
        s.blocks.push_back(std::make_unique<char[]>(kPoolBlock));
        s.used = 0;
    }
    char* p = s.blocks.back().get() + s.used;
    s.used += n;
    return p;
}

const char* zstrdup(std::string_view text) {
    char* p = zmalloc(text.size() + 1);
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = 0;
    return p;
}

void zfreeall() {
    gst().blocks.clear();
    gst().used = 0;
}

// --- hashing and passwords -----------------------------------------------------

int str_hash(std::string_view name) {
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < name.size(); ++i)
        sum = wrap_add(sum, wrap_mul(static_cast<std::int32_t>(static_cast<unsigned char>(name[i])),
                                     wrap_mul(8, static_cast<std::int32_t>(i))));
    int b = sum % kBuckets;
    if (b < 0) b += kBuckets;
    return b;
}

int pass_hash(int salt, std::string_view password) {
    std::int32_t v = 0, s = salt;
    for (char ch : password) {
        const std::int32_t c = static_cast<signed char>(ch);
        const std::int32_t t = wrap_mul(wrap_add(v, c), kHashM);
        v = wrap_add(wrap_add(t, s), safe_mod(t / kHashD, wrap_add(wrap_add(c, s), kHashK)));
        s = wrap_add(s, v) / 2;
        v = v % kHashK;
    }
    return v < 0 ? -v : v;
}

std::string pass_encrypt(std::string_view password, int salt) {
    if (salt < 0) salt = -(salt + 1);
    return "$1" + std::to_string(salt) + "." + std::to_string(pass_hash(salt, password));
}

namespace {
// A decimal number of the stored value, within 32 bits: false when absent.
bool read_int(const char*& p, const char* end, std::int32_t& out) {
    const char* q = p;
    bool neg = false;
    if (q < end && (*q == '-' || *q == '+')) neg = *q++ == '-';
    if (q >= end || *q < '0' || *q > '9') return false;
    long long v = 0;
    while (q < end && *q >= '0' && *q <= '9') {
        v = v * 10 + (*q++ - '0');
        if (v > 0x7fffffffLL + 1) return false;
    }
    if (neg) v = -v;
    if (v > 0x7fffffffLL || v < -0x7fffffffLL - 1) return false;
    out = static_cast<std::int32_t>(v);
    p = q;
    return true;
}
}  // namespace

bool pass_test(std::string_view given, std::string_view stored) {
    if (stored.empty()) return false;
    if (stored.substr(0, 2) != "$1") return given == stored;
    const std::size_t dot = stored.find('.');
    if (dot == std::string_view::npos) return false;
    std::int32_t salt = 0, hash = 0;
    const char* p = stored.data() + 2;
    const char* dotp = stored.data() + dot;
    if (!read_int(p, dotp, salt) || p != dotp) return false;
    const char* q = dotp + 1;
    const char* end = stored.data() + stored.size();
    if (!read_int(q, end, hash) || q != end) return false;
    return pass_hash(salt, given) == hash;
}

// --- the users file ----------------------------------------------------------------

std::string make_info(std::string_view attrs, std::string_view full_name, std::string_view groups) {
    std::string info(attrs);
    if (!full_name.empty() && info.find("name=\"") == std::string::npos)
        info += " name=\"" + std::string(has_quote(full_name) ? "Invalid Data" : full_name) + "\"";
    if (!groups.empty() && info.find("usergroups=\"") == std::string::npos)
        info += " usergroups=\"" + std::string(has_quote(groups) ? "Invalid Data" : groups) + "\"";
    if (info.size() > kInfoMax) info.resize(kInfoMax);
    return clean(info);
}

bool parse_user_line(std::string_view line, UserFields& out, const char** why) {
    *why = nullptr;
    if (!line.empty() && line[0] == '#') return false;
    if (line.find(':') == std::string_view::npos) {
        *why = "ignoring line with no colons.";
        return false;
    }
    // The attribute text after the sixth colon may hold colons of its own.
    std::string_view f[7];
    int n = 0;
    std::size_t pos = 0;
    while (n < 6) {
        const std::size_t c = line.find(':', pos);
        if (c == std::string_view::npos) {
            f[n++] = line.substr(pos);
            pos = line.size() + 1;
            break;
        }
        f[n++] = line.substr(pos, c - pos);
        pos = c + 1;
    }
    if (n == 6 && pos <= line.size()) f[n++] = line.substr(pos);
    if (n < 5) {
        *why = "quarngate.txt line has less than 5 fields, so ignoring it.";
        return false;
    }
    std::string user(f[0]);
    qn::lower_in_place(user);
    out.user = clean(user);
    out.pass = std::string(f[1]);
    out.aux1 = std::string(f[2]);
    out.aux2 = std::string(f[3]);
    out.full_name = std::string(f[4]);
    out.groups = std::string(f[5]);
    out.info = make_info(f[6], f[4], f[5]);
    return true;
}

void free_index() {
    GateState& s = gst();
    s.recs.clear();
    for (auto& b : s.buckets) b = nullptr;
    zfreeall();
}

int index_size() { return static_cast<int>(gst().recs.size()); }

namespace {

// The next line of f into line (line end cut); false at the end.  A line
// longer than kLineMax is read to its end and flagged too_long.
bool next_line(std::FILE* f, std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    int c;
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() < kLineMax)
            line.push_back(static_cast<char>(c));
        else
            too_long = true;
    }
    if (!any) return false;
    const std::size_t cr = line.find('\r');
    if (cr != std::string::npos) line.resize(cr);
    return true;
}

}  // namespace

int build_index(std::string* dead) {
    GateState& s = gst();
    free_index();
    const std::string path = users_path();
    std::FILE* f = nullptr;
    int err = 0;
    for (int attempt = 0; attempt < s.open_attempts; ++attempt) {
        if (attempt > 0) s.pause(1);
        f = std::fopen(path.c_str(), "re");
        if (f) break;
        err = errno;
    }
    if (!f) {
        if (dead) *dead = clean("-DEAD Unable to open " + path + ", " + std::strerror(err));
        s.ending = true;
        return 0;
    }
    std::string line;
    bool too_long = false;
    while (next_line(f, line, too_long)) {
        if (too_long) {
            gate_debug("ignoring a line of more than %d characters.", static_cast<int>(kLineMax));
            continue;
        }
        UserFields u;
        const char* why = nullptr;
        if (!parse_user_line(line, u, &why)) {
            if (why) gate_debug("%s", why);
            continue;
        }
        USER& r = s.recs.emplace_back();
        r.user = zstrdup(u.user);
        r.pass = zstrdup(u.pass);
        r.aux1 = zstrdup(u.aux1);
        r.aux2 = zstrdup(u.aux2);
        r.full_name = zstrdup(u.full_name);
        r.groups = zstrdup(u.groups);
        r.info = zstrdup(u.info);
        const int b = str_hash(r.user);
        r.next = s.buckets[b];
        s.buckets[b] = &r;
    }
    std::fclose(f);
    gate_debug("Read %d lines from %s", index_size(), path.c_str());
    return 1;
}

FileStamp file_stamp(const std::string& path) {
    FileStamp t;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return t;  // "1": cannot be read
    t.sec = st.st_mtim.tv_sec;
    t.nsec = st.st_mtim.tv_nsec;
    t.size = st.st_size;
    t.ino = st.st_ino;
    return t;
}

bool has_changed() {
    GateState& s = gst();
    const long long now = qn::clock_now();
    if (!s.checked) {
        s.checked = true;
        s.last_look = now;
        gate_debug("Not checking database for change as just started.(last_time=%lld last=%lld)",
                   now, static_cast<long long>(s.seen.sec));
        return false;
    }
    if (now == s.last_look) return false;
    gate_debug("Checking %s for change:lastcheck=%lld now=%lld", users_path().c_str(), s.last_look,
               now);
    s.last_look = now;
    // Seconds alone would miss a second edit within the second of the first.
    const FileStamp t = file_stamp(users_path());
    if (t == s.seen) return false;
    gate_debug("Has changed, %lld!=%lld", static_cast<long long>(t.sec),
               static_cast<long long>(s.seen.sec));
    s.seen = t;
    return true;
}

int db_check(std::string_view user, const char* password, std::string& info) {
    std::string name(user);
    qn::lower_in_place(name);
    const USER* r = gst().buckets[str_hash(name)];
    while (r && name != r->user) r = r->next;
    if (!r) {
        gate_debug("User not found (%s)", clean(name).c_str());
        return 0;
    }
    info = std::string(r->info).substr(0, kInfoMax);
    if (!password) return 1;
    if (!pass_test(password, r->pass)) {
        gate_debug("Password wrong");
        return 0;
    }
    return 1;
}

int auth_search(std::string_view text, std::vector<std::string>& found) {
    std::string t(text);
    qn::lower_in_place(t);
    std::string domain;
    const std::size_t at = t.find('@');
    if (at != std::string::npos) {
        domain = t.substr(at);
        t.resize(at);
    }
    if (t.empty()) return 0;
    int n = 0;
    for (const USER* head : gst().buckets) {
        for (const USER* r = head; r; r = r->next) {
            if (!*r->user) continue;
            std::string info(r->info);
            qn::lower_in_place(info);
            const std::string_view user = r->user;
            if (user.find(t) == std::string_view::npos && info.find(t) == std::string::npos)
                continue;
            if (!domain.empty() && user.find(domain) == std::string_view::npos) continue;
            found.push_back(std::string(r->user) + " " + r->info);
            ++n;
        }
    }
    return n;
}

}  // namespace gate
