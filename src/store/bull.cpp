// bull.cpp - the bulletin table, the per-user delivery rule and the storing
// of one bulletin as a message.
//
// A stored bulletin gets the headers it lacks (Subject, From, Date, X-UIDL,
// Message-id) at the end of its header block, then two empty lines, then its
// text.  Lines keep their text: a line's own line end is replaced by a line
// feed, and a last line without one gets one.
#include "store/bull.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "shared/clock.h"
#include "store/burst_internal.h"
#include "store/idxfile.h"
#include "store/storelog.h"
#include "store/strutil.h"
#include "store/uinfo.h"

namespace store {

namespace {

constexpr int kParanoidRescan = 300;

// Bulletin state of the whole process, shared by all users. The table is sorted upwards without
// duplicates, hbn and lowest are its last and first number or 0 when it is empty, and max limits
// how many numbers a scan keeps. Only bull_init and bull_find change the table.
struct BullState {
    std::vector<int> table;
    int max = 0;
    int hbn = 0;
    int lowest = 0;
    // bull_init clears it, and a later scan that cannot open the directory leaves it as it was.
    // While it is false, bull_check does not lower hbna and bull_next hands out no numbered
    // bulletin.
    bool valid = false;  // the last scan read the directory
    time_t last_paranoid = 0;
};

BullState& st() {
    static BullState s;
    return s;
}

// "n.txt" with n a positive decimal number: n, else 0.
int bulletin_number(const char* name) {
    const std::size_t len = std::strlen(name);
    if (len < 5 || std::strcmp(name + len - 4, ".txt") != 0) return 0;
    long n = 0;
    for (std::size_t i = 0; i + 4 < len; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + (name[i] - '0');
        if (n > 1000000000) return 0;
    }
    return static_cast<int>(n);
}

// A header line of a bulletin: a name, a colon and a blank, then anything.
bool header_like(const char* line) { return match_wild("*: *", line); }

// One line of at most kBullLineMax characters (the rest of a longer line
// comes as the next one); false at the end.
bool get_line(std::FILE* f, std::string& line) {
    char buf[kBullLineMax + 1];
    if (!std::fgets(buf, sizeof buf, f)) return false;
    line.assign(buf, std::strlen(buf));
    return true;
}

// The line as a bulletin stores it: its text and one line feed.
std::string stored_form(const std::string& line) {
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
    // A piece of a long line gets a line feed as well: 6000 characters and a line feed arrive from
    // get_line as 4999 and 1001 characters and are stored as two lines.
    return s + "\n";
}

}  // namespace

int bull_init() {
    BullState& s = st();
    int max = std::atoi(qn::qnc_get(qn::C_BULLETIN_MAX));
    if (max > kBullMaxMax) {
        log_error("bulletins_max setting reduced from %d to %d", max, kBullMaxMax);
        max = kBullMaxMax;
    }
    if (max <= 0) max = 1000;
    s.table.clear();
    s.max = max;
    s.hbn = 0;
    s.lowest = 0;
    s.valid = false;
    try {
        s.table.reserve(static_cast<std::size_t>(max));
    } catch (...) {
        log_error("Cant allocate space for %d bulletin ids", max);
        s.max = 0;
        return 0;
    }
    bull_find();
    return 1;
}

int bull_find() {
    BullState& s = st();
    const std::string dir = qn::ini_get(qn::C_BULLETIN_PATH);
    DIR* d = opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT) {
            // No directory: no bulletins.
            s.table.clear();
            s.hbn = 0;
            s.lowest = 0;
            s.valid = true;
        } else {
            log_error("Could not read directory file %s: %s", dir.c_str(), std::strerror(errno));
        }
        return static_cast<int>(s.table.size());
    }
    std::vector<int> found;
    int names = 0;
    bool too_many = false;
    while (struct dirent* e = readdir(d)) {
        if (!match_wild("*.txt", e->d_name)) continue;
        if (++names > kMaxWild) break;
        // The limit is tested before the name is parsed. Once max numbers are held the scan goes
        // on without taking more, and which files were kept depends on the order in which readdir
        // returned them.
        if (static_cast<int>(found.size()) >= s.max) {
            too_many = true;
            continue;
        }
        const int n = bulletin_number(e->d_name);
        if (n > 0) found.push_back(n);
    }
    closedir(d);
    if (too_many)
        log_error("Too many bulletin files - please delete some or increase bulletin_max setting");
    std::sort(found.begin(), found.end());
    // unique removes only neighbours, so it needs the sort. Names such as 7.txt and 07.txt give
    // the same number twice.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    s.table = std::move(found);
    s.hbn = s.table.empty() ? 0 : s.table.back();
    s.lowest = s.table.empty() ? 0 : s.table.front();
    s.valid = true;
    return static_cast<int>(s.table.size());
}

int bull_hbn() { return st().hbn; }

const int* bull_table(int& n) {
    n = static_cast<int>(st().table.size());
    return st().table.data();
}

// Brings hbna into line with the user's stored figure and with the table before it answers. It
// writes no user file itself; mhbna is set when hbna moved, so that mdrop_burst writes the figure
// back after the messages are in the store. A negative hbna turns the check off.
int bull_check(pop3chan& p) {
    BullState& s = st();
    if (p.hbna < 0) return 0;
    const time_t now = qn::clock_now();
    if (s.hbn == 0 && now - s.last_paranoid > kParanoidRescan) {
        log_debug("no bulletins found, but checking again to be paranoid");
        s.last_paranoid = now;
        bull_find();
    }
    uinfo_read(inf_path(p));
    const std::string h = uinfo_get("hbna");
    if (!h.empty()) {
        const int v = std::atoi(h.c_str());
        // The stored figure can only raise hbna: 3 in the session and 7 stored give 7, while 5
        // stored against 7 leaves 7, so delivered bulletins do not come again.
        if (v > p.hbna) {
            log_debug("Adjusting hbna from %d to %d\n", p.hbna, v);
            p.hbna = v;
            p.mhbna = 1;
        }
    }
    p.welcome_done = std::atoi(uinfo_get("welcome_done").c_str());
    int pending = 0;
    const char* welcome = qn::qnc_get(qn::M_WELCOME_BULL);
    if (p.welcome_done == 0 && welcome && *welcome) pending = 1;
    // Happens when the highest bulletins were deleted: with hbna 12 and a table ending at 9, hbna
    // becomes 9, so that a new 10.txt is delivered. Without a scan that read the directory hbn
    // could be 0 for another reason, hence the test of valid.
    if (s.valid && p.hbna > s.hbn) {
        p.hbna = s.hbn;
        p.mhbna = 1;
        pending = 0;
    }
    if (s.valid && p.hbna < s.hbn) pending = 1;
    if (pending) log_debug("Found bulletins %d %d\n", p.hbna, s.hbn);
    return pending;
}

// Called in a loop until it returns no stream; its position is kept in hbna and welcome_done. The
// welcome message comes first and leaves hbna alone, then each call takes the lowest number above
// hbna that can be opened and is meant for the user.
File bull_next(pop3chan& p) {
    BullState& s = st();
    const char* welcome = qn::qnc_get(qn::M_WELCOME_BULL);
    if (p.welcome_done == 0 && welcome && *welcome) {
        // Set before the file is tried, so a welcome message that cannot be opened is passed over
        // in this session and the caller's loop goes on to the numbered bulletins.
        p.welcome_done = 1;
        File f = open_read(welcome);
        // A missing file is recorded as delivered; another error is only logged and not recorded,
        // so a later login tries again.
        if (f || errno == ENOENT) {
            const std::string inf = inf_path(p);
            uinfo_set(inf, "welcome_done", "1");
            uinfo_owner(p.uid, p.gid, inf);
            if (f) {
                log_info("returned welcome bulletin message as first bulletin for user %s",
                         p.user.c_str());
                return f;
            }
        } else {
            log_error("can't open welcome bulletin message '%s'", welcome);
        }
    }
    if (!s.valid || p.hbna >= s.hbn) return File();
    const std::string dir = qn::ini_get(qn::C_BULLETIN_PATH);
    for (int n : s.table) {
        if (n <= p.hbna) continue;
        const std::string name = dir + "/" + std::to_string(n) + ".txt";
        File f = open_read(name);
        if (!f) {
            log_error("Cant open bulletin file %s:%s", name.c_str(), std::strerror(errno));
            continue;
        }
        // Raised before the domain is tested, so a bulletin refused for this user is not opened
        // again by the next call.
        p.hbna = n;
        p.mhbna = 1;
        // The first line, of which 511 characters count; the stream ends
        // up after it whatever its length.
        std::string first;
        bool have = false;
        for (int c; (c = std::fgetc(f.get())) != EOF;) {
            have = true;
            if (first.size() < 511) first += static_cast<char>(c);
            if (c == '\n') break;
        }
        if (!have || first.compare(0, std::strlen(kDomainListHeader), kDomainListHeader) != 0) {
            std::rewind(f.get());
            log_info("Accepted bulletin %s for user %s as bulletin had no domain target",
                     name.c_str(), p.user.c_str());
            return f;
        }
        std::vector<char> words(first.begin(), first.end());
        words.push_back(0);
        char* nl = std::strchr(words.data(), '\n');
        if (nl) *nl = 0;
        bool match = false;
        for (char* w = std::strtok(words.data(), " \t\r"); w; w = std::strtok(nullptr, " \t\r"))
            if (match_wild(w, p.domain.c_str())) match = true;
        // The stream now stands after the domain line, where the header pass of do_bull starts.
        if (match) return f;
        log_info("Rejected bulletin %s for user %s as domain did not match.", name.c_str(),
                 p.user.c_str());
    }
    return File();
}

// Goes through the bulletin twice, first to learn which headers it has, then to store it with the
// others added, because the additions must stand at the end of the header block. finish_frame then
// fills in the size and appends the index record; until that succeeds the bytes have no record.
int do_bull(File f, pop3chan& p, binrec& br, msgrec& mr) {
    if (!f || !p.binf || !p.midxf) return 0;
    std::FILE* bin = p.binf.get();
    std::FILE* in = f.get();
    p.nmsgs++;
    if (std::fseek(bin, 0, SEEK_END) != 0) log_error("mdrop: seek to end of bin file failed\n");
    const long start = std::ftell(bin);
    mr = msgrec{};
    if (!write_placeholder(bin)) {
        log_error("mdrop: Error writing msg length placeholder to bin file\n");
        return 0;
    }
    // First pass, from where bull_next left the stream: which headers the
    // bulletin has.
    int hdrs = 0;
    bool has_subject = false, has_from = false, has_date = false, has_uidl = false,
         has_msgid = false;
    std::string line;
    while (get_line(in, line) && header_like(line.c_str())) {
        ++hdrs;
        auto starts = [&line](const char* pre) {
            return line.compare(0, std::strlen(pre), pre) == 0;
        };
        has_subject |= starts("Subject:");
        has_from |= starts("From:");
        has_date |= starts("Date:");
        has_uidl |= starts("X-UIDL:");
        has_msgid |= starts("Message-id:");
    }

    // Second pass, from the start of the file.
    std::rewind(in);
    long size = 0;
    bool ok = true;
    // The message's bytes go through here so that size stays the offset from the message's start,
    // which the uidl positions rely on. An error only clears ok; the loop and the return below
    // test it.
    auto put = [&](const std::string& s) {
        if (std::fwrite(s.data(), 1, s.size(), bin) != s.size()) {
            log_error("mdrop: Error writing bulletin msg line to bin file\n");
            ok = false;
        }
        size += static_cast<long>(s.size());
    };
    bool inserted = false;
    auto insert_headers = [&]() {
        const long long now = qn::clock_now();
        const int seq = next_uidl_seq();
        char buf[600];
        if (!has_subject) {
            std::snprintf(buf, sizeof buf, "Subject: Bulletin Number %d\n", p.hbna);
            put(buf);
            ++hdrs;
        }
        if (!has_from) {
            std::snprintf(buf, sizeof buf, "From: %.500s\n", qn::qnc_get(qn::C_BULLETIN_FROM));
            put(buf);
            ++hdrs;
        }
        if (!has_date) {
            std::snprintf(buf, sizeof buf, "Date: %s\n", rcvd_date());
            put(buf);
            ++hdrs;
        }
        if (!has_uidl) {
            // Must be taken before the put: "X-UIDL: " is 8 characters, so with size 120 the value
            // starts at 128.
            mr.uidl = static_cast<std::int32_t>(size + 8);
            std::snprintf(buf, sizeof buf, "X-UIDL: %lld.%03d\n", now, seq);
            put(buf);
            ++hdrs;
        }
        if (!has_msgid) {
            std::snprintf(buf, sizeof buf, "Message-id: %lld.%03d@%.400s\n", now, seq,
                          store_host().hostname());
            put(buf);
            ++hdrs;
        }
        put("\n\n");
        mr.nlines++;
        inserted = true;
    };
    bool first_line = true;
    while (ok && get_line(in, line)) {
        const bool domain_line =
            first_line && line.compare(0, std::strlen(kDomainListHeader), kDomainListHeader) == 0;
        first_line = false;
        if (!inserted && !domain_line && !header_like(line.c_str())) {
            insert_headers();
            // insert_headers has already written the empty lines, so the bulletin's own one is not
            // stored; a text that follows the headers directly is.
            if (line[0] == '\n' || (line[0] == '\r' && line.size() > 1 && line[1] == '\n'))
                continue;
        }
        if (!inserted && has_uidl && line.compare(0, 7, "X-UIDL:") == 0) {
            // Skips the 7 characters of the name and the blanks: with two blanks and size 50 the
            // value is at 59.
            std::size_t b = 7;
            while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
            mr.uidl = static_cast<std::int32_t>(size + static_cast<long>(b));
        }
        put(stored_form(line));
        mr.nlines++;
    }
    // A bulletin that is empty or has only header lines reaches its end without meeting any text.
    if (ok && !inserted) insert_headers();
    if (!ok) return 0;
    mr.hdrlines = hdrs;
    switch (finish_frame(p, br, mr, start, size)) {
        case 0:
            return 1;
        case 1:
            log_error("mdrop: Error writing msg end sequence to bin file\n");
            return 0;
        case 2:
            log_error("mdrop: Error writing msglength for msg %d\n", p.nmsgs);
            return 0;
        default:
            log_error("mdrop: Error writing msgrec for msg %d\n", p.nmsgs);
            return 0;
    }
}

}  // namespace store
