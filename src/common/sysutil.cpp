// sysutil.cpp - operating-system services of the SMTP server.
//
// The directory scanner behind the queue, spool and work-file scans, the
// small file operations, the start-up directory checks, free disk space,
// maildir file names, the failure-type counters, the process clocks, the
// descriptor-count probe and the conversion of the legacy DNS blocklist
// settings.  The crash dump lives beside it in sysutil_crash.cpp.
//
// All state of this unit sits in one struct (Sys) so that tests can reset it
// with sysutil_reset_for_test.  File operations answer a failure value and
// stay silent; only dupremove logs (each removal, at debug level) and
// lib_checkdir prints its reasons on standard output, where start-up reads
// them.
#include "common/sysutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "shared/clock.h"

namespace qn {

namespace {

constexpr int kLogModule = LM_SYS;

constexpr size_t kConcatBlock = 10200;  // copy block of lib_concat
constexpr int kFailRule = 49;           // width of the rule of lib_showfails
constexpr size_t kMaildirNameMax = 511;

struct FailEntry {
    std::string text;
    int count = 0;
    bool used = false;
};

struct Sys {
    // directory scan
    std::vector<std::string> names;
    size_t pos = 0;
    // failure counters
    std::array<FailEntry, kFailTypes> fails;
    // clocks
    // maildir names
    long maildir_last = -1;
    long maildir_counter = 0;
    std::array<char, kMaildirNameMax + 1> maildir_name{};
};

Sys& S() {
    static Sys s;
    return s;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Every value of a setting in the current block, in order (the default
// counts as value 0 when the block has none of its own).  Counted by qnc_n,
// since a synthesised vdomain line may be absent in the middle of the list.
std::vector<std::string> values_of(int id) {
    std::vector<std::string> out;
    int count = qnc_n(id);
    for (int n = 0; n < count; n++) {
        const char* v = qnc_getn(id, n);
        if (v != nullptr && *v) out.emplace_back(v);
    }
    return out;
}

// The text after the n-th blank of a value, "" when it has fewer blanks.
std::string after_blanks(const std::string& v, int n) {
    size_t p = 0;
    for (int i = 0; i < n; i++) {
        p = v.find(' ', p);
        if (p == std::string::npos) return "";
        p++;
    }
    return v.substr(p);
}

}  // namespace

// --- directory scan --------------------------------------------------------

void dir_start_init() {
    S().names.clear();
    S().pos = 0;
}

void dir_start(const char* dir, const char* wild) {
    Sys& s = S();
    s.names.clear();
    s.pos = 0;
    if (dir == nullptr || wild == nullptr) return;
    DIR* d = opendir(dir);
    if (d == nullptr) return;
    bool warned = false;
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0) continue;
        // A name the list cannot hold whole would come back as the name of
        // another file; such names are left out of the scan.
        if (strlen(n) > static_cast<size_t>(kDirNameMax)) continue;
        if (!match_wild(wild, n)) continue;
        if (s.names.size() >= static_cast<size_t>(kDirMaxNames)) {
            if (!warned) XMSG(4, "*** Warning *** too many que files, could be serious");
            warned = true;
            break;
        }
        s.names.emplace_back(n);
    }
    closedir(d);
}

const char* dir_next() {
    Sys& s = S();
    if (s.pos >= s.names.size()) return nullptr;
    return s.names[s.pos++].c_str();
}

void dir_close() {}

// --- files -----------------------------------------------------------------

long file_length(FILE* f) {
    struct stat st;
    if (f == nullptr || fstat(fileno(f), &st) != 0) return kUnknownLength;
    return static_cast<long>(st.st_size);
}

long file_mod(FILE* f) {
    struct stat st;
    if (f == nullptr || fstat(fileno(f), &st) != 0) return -1;
    return static_cast<long>(st.st_mtime);
}

int lib_file_exists(const char* path) {
    if (path == nullptr || *path == 0) return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

void lib_concat(const char* src, const char* dst, const char* text) {
    if (src == nullptr || dst == nullptr || *src == 0 || *dst == 0) return;
    FILE* in = FOPEN_M(src, "r");
    if (in == nullptr) return;
    FILE* out = FOPEN_M(dst, "a");
    if (out == nullptr) {
        FCLOSE_M(in);
        return;
    }
    if (text != nullptr) fputs(text, out);
    // Copied in blocks rather than as C strings, so that a message holding
    // NUL bytes arrives whole.
    std::vector<char> buf(kConcatBlock - 1);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
        if (fwrite(buf.data(), 1, n, out) != n) break;
    }
    FCLOSE_M(out);
    FCLOSE_M(in);
}

int dupremove(const char* unit, int line, const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int r = ::remove(path);
    if (r == 0) XMSG(2, "** Removed file %s, from %s:%d", path, unit ? unit : "?", line);
    return r;
}

void lib_mkpath(const char* path) {
    if (path == nullptr) return;
    std::string copy(path, strnlen(path, kMkpathMax));
    for (size_t i = 2; i < copy.size(); i++) {
        if (!is_sep(copy[i])) continue;
        std::string prefix = copy.substr(0, i);
        mkdir(prefix.c_str(), 0775);
    }
}

int lib_checkdir(const char* dir, int mode) {
    if (dir == nullptr || *dir == 0) return 0;
    std::string d(dir);
    if (!d.empty() && is_sep(d.back())) d.pop_back();
    if (d.empty()) return access("/", W_OK) == 0 ? 1 : 0;

    struct stat st;
    if (stat(d.c_str(), &st) == 0) {
        // Something that is not a directory cannot hold the server's files,
        // however writable it is.
        if (S_ISDIR(st.st_mode) && access(d.c_str(), W_OK) == 0) return 1;
        printf("*** Error *** Directory %s exists, cannot write to it\n", dir);
        return 0;
    }

    size_t slash = d.rfind('/');
    if (slash != std::string::npos) {
        // A leading '/' has the root as parent, which is always there.
        if (slash > 0) {
            std::string parent = d.substr(0, slash);
            if (!lib_checkdir(parent.c_str(), mode)) return 0;
        }
        printf("** Creating directory %s\n", d.c_str());
    } else {
        printf("** Creating end directory %s (%s)\n", d.c_str(), dir);
    }
    return mkdir(d.c_str(), static_cast<mode_t>(mode)) == 0 ? 1 : 0;
}

int lib_checkdirs() {
    int ok = 1;
    auto check = [&ok](const std::string& dir, int mode, const char* fail_fmt,
                       const std::string& shown) {
        if (dir.empty()) return;
        if (!lib_checkdir(dir.c_str(), mode)) {
            XMSG(4, fail_fmt, shown.c_str());
            ok = 0;
        }
    };
    auto check1 = [&check](int id, int mode, const char* fail_fmt) {
        std::string v = qnc_get(id);
        check(v, mode, fail_fmt, v);
    };
    // The failure formats are fixed texts of this unit; values are arguments.
    XMSG(4, "** Creating necessary directories");
    check1(M_QUARNMTA_PATH, 0750, "*** Error *** Cannot access path directory %s");
    {
        std::string drop = qnc_get(M_DROP_PATH);
        if (!drop.empty() && drop[0] != '~' && drop.find("$user$") == std::string::npos)
            check(drop, 0775, "*** Error *** Cannot access drop_path directory %s", drop);
    }
    check1(M_WORK, 0750, "*** Error *** Cannot access work_path directory %s");
    check1(M_ARCHIVE_IN_DIR, 0750, "*** Error *** Cannot access archive_dir directory %s");
    check1(M_ARCHIVE_OUT_DIR, 0750, "*** Error *** Cannot access archive_dir directory %s");
    if (qnc_true(M_HASH_QFILES)) {
        XMSG(4, "** Creating qfile hashing directories");
        std::string work = qnc_get(M_WORK);
        for (int i = 0; i < 100; i++) {
            std::array<char, 16> sub{};
            snprintf(sub.data(), sub.size(), "%02d%c", i, '/');
            std::string d = work + sub.data();
            check(d, 0750, "*** Error *** Cannot access hashed qfile directory %s", d);
        }
    }
    check1(M_QUARNGUARD_PATH, 0750, "*** Error *** Cannot access quarnguard_path directory %s");
    for (const std::string& v : values_of(M_ALT_DROP_PATH))
        check(after_blanks(v, 2), 0775, "*** Error *** Cannot access alt_drop directory %s", v);
    {
        std::vector<std::string> vd = values_of(M_VDOMAIN);
        if (!vd.empty()) XMSG(4, "** Creating vdomain directories");
        for (const std::string& v : vd) {
            std::string d = after_blanks(v, 3);
            if (!d.empty() && is_sep(d.back())) d.pop_back();
            check(d, 0700, "*** Error *** Cannot access vdomain directory %s", d);
        }
    }
    check1(M_LOG_PATH, 0750, "*** Error *** Cannot access log_path directory %s");
    XMSG(4, "** Finished creating necessary directories");
    return ok;
}

long lib_freespace(const char* path) {
    struct statvfs sv;
    if (path == nullptr || statvfs(path, &sv) != 0) return -1;
    // Free blocks including the superuser's reserve, in kilobytes; counted
    // through the byte size so that block sizes below 512 come out right.
    unsigned long long bs = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    return static_cast<long>(static_cast<unsigned long long>(sv.f_bfree) * bs / 1024);
}

const char* lib_maildirname(const char* dir) {
    Sys& s = S();
    if (dir == nullptr) dir = "";
    long now = static_cast<long>(clock_now());
    std::array<char, 32> part{};
    if (now == s.maildir_last) {
        s.maildir_counter++;
        snprintf(part.data(), part.size(), ".%ld", s.maildir_counter);
    }
    s.maildir_last = now;
    const char* dom = lib_domainname();
    if (dom == nullptr) dom = "";
    long pid = static_cast<long>(getpid());
    long sec = now;
    for (;;) {
        std::string probe(dir);
        std::array<char, kMaildirNameMax + 1> name{};
        snprintf(name.data(), name.size(), "%ld.%ld%s.%s", sec, pid, part.data(), dom);
        probe += name.data();
        struct stat st;
        if (lstat(probe.c_str(), &st) != 0) {
            s.maildir_name = name;
            break;
        }
        sec--;
    }
    return s.maildir_name.data();
}

// --- failure counters ------------------------------------------------------

void fail_init() {
    for (FailEntry& e : S().fails) e = FailEntry{};
}

void fail_add(const char* text) {
    if (text == nullptr) return;
    for (FailEntry& e : S().fails) {
        if (e.used && e.text == text) {
            e.count++;
            return;
        }
        if (!e.used) {
            e.used = true;
            e.text = text;
            e.count = 1;
            return;
        }
    }
    XMSG(4, "*** Error *** Too many error types (programmer's fault!)");
}

std::vector<FailCount> fail_counts() {
    std::vector<FailCount> out;
    for (const FailEntry& e : S().fails) {
        if (!e.used) break;
        out.push_back(FailCount{e.text, e.count});
    }
    return out;
}

void fail_add_count(const std::string& text, int n) {
    if (n < 1 || text.empty()) return;
    for (FailEntry& e : S().fails) {
        if (e.used && e.text == text) {
            e.count = e.count > INT_MAX - n ? INT_MAX : e.count + n;
            return;
        }
        if (!e.used) {
            e.used = true;
            e.text = text;
            e.count = n;
            return;
        }
    }
}

void lib_printfails(FILE* f, int mode) {
    Sys& s = S();
    if (f != nullptr && s.fails[0].count > 0) {
        fprintf(f, "\nTCP channel history\n");
        for (const FailEntry& e : s.fails) {
            if (!e.used) break;
            fprintf(f, "%03d %s\n", e.count, e.text.c_str());
        }
    }
    if (mode == 1) fail_init();
}

void lib_showfails(int chan) {
    Sys& s = S();
    if (s.fails[0].count == 0) return;
    std::string rule(kFailRule, '-');
    XMSG(-chan, "\nTCP channel history");
    XMSG(-chan, "%s", rule.c_str());
    for (const FailEntry& e : s.fails) {
        if (!e.used) break;
        XMSG(-chan, "%03d %s", e.count, e.text.c_str());
    }
    XMSG(-chan, "%s", rule.c_str());
}

// --- clocks ----------------------------------------------------------------

long lib_gmtime() { return static_cast<long>(clock_now()); }

long lib_timesec() { return static_cast<long>(clock_now()); }

// --- descriptor probe ------------------------------------------------------

void lib_countfiles(char* out, size_t size) {
    struct Scratch {
        int fd;
        bool ours;  // created by the probe, so removed again
        std::string name;
    };
    std::vector<Scratch> open_files;
    int failed_at = -1;
    for (int i = 0; i < kCountFilesMax; i++) {
        std::array<char, 32> name{};
        snprintf(name.data(), name.size(), "test%d.tmp", i);
        bool ours = true;
        int fd = open(name.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0770);
        if (fd < 0 && errno == EEXIST) {
            // Somebody's own file of that name: open it to count the
            // descriptor, but leave it as it was.
            ours = false;
            fd = open(name.data(), O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) {
            failed_at = i;
            break;
        }
        open_files.push_back({fd, ours, name.data()});
    }
    if (out != nullptr && size > 0) {
        if (failed_at >= 0)
            snprintf(out, size, "%d file handles available", failed_at);
        else
            snprintf(out, size, "lots of file handles available");
    }
    for (const Scratch& sc : open_files) {
        close(sc.fd);
        if (sc.ours) unlink(sc.name.c_str());
    }
}

// --- legacy blocklist settings ---------------------------------------------

void lib_checkoldrbl() {
    int did = qnc_get_did();
    qnc_set_did(0);
    struct Group {
        const char* zone;
        int action, exception, rcpt, mail, envelope;
    };
    const Group maps{kMapsZone,   M_MAPS_ACTION, M_MAPS_EXCEPTION,
                     M_MAPS_RCPT, M_MAPS_MAIL,   M_MAPS_ENVELOPE};
    const Group orbs{kOrbsZone,   M_ORBS_ACTION, M_ORBS_EXCEPTION,
                     M_ORBS_RCPT, M_ORBS_MAIL,   M_ORBS_ENVELOPE};
    auto add = [](int id, const std::string& value) {
        const char* key = id == M_RBL_VANISH        ? "rbl_vanish"
                          : id == M_RBL_REJECT      ? "rbl_reject"
                          : id == M_RBL_BAN         ? "rbl_ban"
                          : id == M_RBL_EXCEPT_IP   ? "rbl_except_ip"
                          : id == M_RBL_EXCEPT_RCPT ? "rbl_except_rcpt"
                          : id == M_RBL_EXCEPT_MAIL ? "rbl_except_mail"
                                                    : "rbl_except_envelope";
        qnc_putn(id, value.c_str());
        XMSG(4, "Adding %s %s", key, value.c_str());
    };

    for (const Group* g : {&maps, &orbs}) {
        for (const std::string& v : values_of(g->action)) {
            if (v == "vanish")
                add(M_RBL_VANISH, g->zone);
            else if (v == "reject")
                add(M_RBL_REJECT, g->zone);
            else if (v == "ban")
                add(M_RBL_BAN, g->zone);
        }
    }
    for (const std::string& v : values_of(M_RBL_EXCEPTION)) add(M_RBL_EXCEPT_IP, "* " + v);
    for (const Group* g : {&maps, &orbs})
        for (const std::string& v : values_of(g->exception))
            add(M_RBL_EXCEPT_IP, std::string(g->zone) + " " + v);

    const std::pair<const Group*, int> moves[] = {
        {&maps, M_RBL_EXCEPT_RCPT}, {&orbs, M_RBL_EXCEPT_RCPT},     {&maps, M_RBL_EXCEPT_MAIL},
        {&orbs, M_RBL_EXCEPT_MAIL}, {&maps, M_RBL_EXCEPT_ENVELOPE}, {&orbs, M_RBL_EXCEPT_ENVELOPE},
    };
    for (const auto& [g, target] : moves) {
        int source = target == M_RBL_EXCEPT_RCPT   ? g->rcpt
                     : target == M_RBL_EXCEPT_MAIL ? g->mail
                                                   : g->envelope;
        for (const std::string& v : values_of(source)) add(target, std::string(g->zone) + " " + v);
    }
    qnc_set_did(did);
}

void sysutil_reset_for_test() {
    Sys& s = S();
    s.names.clear();
    s.pos = 0;
    fail_init();
    s.maildir_last = -1;
    s.maildir_counter = 0;
    s.maildir_name.fill(0);
    sig_reset_for_test();
}

}  // namespace qn
