// strutil.cpp - string, wildcard, file and process routines of the POP side.
//
// The wildcard matcher is the classic wildmat scheme with its early give-up
// after a star that cannot match, so a pattern of many stars stays cheap on
// long texts; an unterminated set or a trailing backslash never lets it read
// past the pattern's end.
#include "store/strutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "conf/qnconf.h"
#include "shared/clock.h"
#include "shared/hashdir.h"
#include "shared/lang.h"
#include "shared/text.h"
#include "store/storelog.h"
#include "store/vdomain.h"

namespace store {

namespace {

// CR and LF count as blanks, so get_nextword gives an empty word, not the line end, once only
// "\r\n" is left.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text ran out while the pattern still wanted characters. It differs from 0 because a shorter rest
// of the text cannot match either, so every enclosing star gives up too.
constexpr int kWildAbort = -1;

// Walks text and pattern in step and recurses only at a star. Returns 1 for a match, 0 for a
// mismatch a later start might cure, and kWildAbort when no later start can help.
int do_match(const unsigned char* text, const unsigned char* p) {
    for (; *p; ++text, ++p) {
        if (*text == 0 && *p != '*') return kWildAbort;
        switch (*p) {
            case '\\':
                // A trailing backslash stands for itself.
                if (p[1]) ++p;
                if (*text != *p) return 0;
                continue;
            case '?':
                continue;
            case '*': {
                while (*++p == '*') {
                }
                if (*p == 0) return 1;
                // The pattern's rest is tried at each remaining position. Both 1 and kWildAbort
                // end the search: with "*a*b" on "aaaa" the inner star aborts, and the outer one
                // stops instead of trying the other three starts.
                while (*text) {
                    const int m = do_match(text++, p);
                    if (m != 0) return m;
                }
                return kWildAbort;
            }
            case '[': {
                const bool reverse = p[1] == '^';
                if (reverse) ++p;
                bool matched = false;
                // A ']' or '-' in first place is taken here as a member, before the loop below
                // could read it as the set's end or as a range sign.
                if (p[1] == ']' || p[1] == '-') {
                    if (*++p == *text) matched = true;
                }
                unsigned char last = *p;
                while (*++p && *p != ']') {
                    // A '-' makes a range only between two members; just before ']' it falls
                    // through as a literal. For "[a-c]" and 'b', last is 'a' and p moves on to
                    // 'c', so 'b' lies inside. A backslash has no quoting effect within a set.
                    if (*p == '-' && p[1] != ']' && p[1] != 0) {
                        ++p;
                        if (*text <= *p && *text >= last) matched = true;
                    } else if (*text == *p) {
                        matched = true;
                    }
                    last = *p;
                }
                // p stands on the terminator here, and the outer loop's ++p would step past it, so
                // this return must come first.
                if (*p == 0) return 0;  // no closing bracket: nothing matches
                // Equal flags mean failure both ways: a member found in a [^set], or none found in
                // a plain set.
                if (matched == reverse) return 0;
                continue;
            }
            default:
                if (*text != *p) return 0;
                continue;
        }
    }
    // Leftover text gives 0, not kWildAbort, because a star can still start later: "*a" on "aba"
    // fails at the first 'a' and matches at the last.
    return *text == 0;
}

}  // namespace

// buf needs n + 1 bytes, since buf[n] is written even when the text is short. With n 5, "abc" and
// "defg" give "abcde"; a buf already longer than n is cut to n.
void ncat(char* buf, const char* src, std::size_t n) {
    const std::size_t have = std::strlen(buf);
    if (have >= n) {
        buf[n] = 0;
        return;
    }
    std::size_t i = 0;
    for (; src[i] && have + i < n; ++i) buf[have + i] = src[i];
    buf[have + i] = 0;
    buf[n] = 0;
}

char* get_nextword(char* line, char** rest) {
    char* p = line;
    while (*p && is_space(*p)) ++p;
    char* word = p;
    // A quote counts only at the start of a word; inside one it is an ordinary character.
    if (*p == '"') {
        word = ++p;
        while (*p && *p != '"') ++p;
    } else {
        while (*p && !is_space(*p)) ++p;
    }
    // At the end of the line p stays on the terminator, so calling again with *rest yields empty
    // words and never reads past the buffer.
    if (*p) *p++ = 0;
    if (rest) *rest = p;
    return word;
}

int token_split(char* line, char** array, const char* separators, int max) {
    // With max 10, five tokens are stored and the nullptr goes to array[5]. A max of 5 or less
    // stores no token but still writes array[0].
    const int limit = max - 5;
    int n = 0;
    char* p = line;
    auto is_sep = [separators](char c) { return c && std::strchr(separators, c) != nullptr; };
    for (;;) {
        while (*p && is_sep(*p)) ++p;
        if (!*p) break;
        // Tested after separators are skipped and the end is checked, so a line with exactly limit
        // tokens and trailing separators logs nothing.
        if (n >= limit) {
            log_error("Too many tokens on line\n");
            break;
        }
        array[n++] = p;
        while (*p && !is_sep(*p)) ++p;
        if (*p) *p++ = 0;
    }
    array[n < 0 ? 0 : n] = nullptr;
    return n;
}

void strip_spaces(char* s) {
    // The write pointer never overtakes the read pointer, so the text can shrink in its own
    // buffer. Tabs stay.
    char* o = s;
    for (; *s; ++s)
        if (*s != ' ') *o++ = *s;
    *o = 0;
}

void strip_(char* s) {
    char* o = s;
    for (; *s; ++s)
        if (*s != '_') *o++ = *s;
    *o = 0;
}

void mystrlwr(char* s) {
    for (; *s; ++s) *s = qn::ascii_lower(*s);
}

// Checks characters only, not the form of a number: "1,2.*" passes, and so does an empty text.
int xisnumber(const char* s) {
    for (; *s; ++s)
        if (!((*s >= '0' && *s <= '9') || *s == ',' || *s == '.' || *s == '*')) return 0;
    return 1;
}

int parse_count(std::string_view word) {
    // Ten digits are enough for INT_MAX and keep v far below the long long limit. Leading zeros
    // count, so an eleven-digit "00000000001" is refused.
    if (word.empty() || word.size() > 10) return -1;
    long long v = 0;
    for (const char ch : word) {
        if (ch < '0' || ch > '9') return -1;
        v = v * 10 + (ch - '0');
    }
    // "2147483647" is returned as it is; "2147483648" gives -1.
    return v > 0x7fffffffLL ? -1 : static_cast<int>(v);
}

// A text shorter than the prefix does not match, as strncmp stops at its terminator. Beyond
// kLibMatchMax characters the prefix is ignored.
int lib_match(const char* text, const char* prefix) {
    const std::size_t n = std::min(std::strlen(prefix), kLibMatchMax);
    return std::strncmp(text, prefix, n) == 0;
}

bool user_name_ok(std::string_view user) {
    if (user.empty() || user.size() > kUserMax || user[0] == '.') return false;
    // Refused anywhere in the name, so "a..b" fails too.
    if (user.find("..") != std::string_view::npos) return false;
    for (char c : user) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and fall under 0x20; as
        // written they are accepted.
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

int match_wild(const char* pattern, const char* text) {
    if (pattern[0] == '*' && pattern[1] == 0) return 1;
    // do_match takes the text first, the reverse of this function's order. Comparing with 1 turns
    // kWildAbort into a plain 0.
    return do_match(reinterpret_cast<const unsigned char*>(text),
                    reinterpret_cast<const unsigned char*>(pattern)) == 1;
}

int list_match(const char* list, const char* text) {
    const std::string t = lower(std::string_view(text).substr(0, kListTextMax));
    std::string_view rest(list);
    int result = 0;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        // Only the copy is cut; rest moves on by the real comma, so the tail of an overlong entry
        // is not read as another entry. Blanks after a comma are kept and must match.
        std::string entry = lower(rest.substr(0, std::min(comma, kListEntryMax)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const char* e = entry.c_str();
        bool exclude = false;
        if (*e == '!') {
            exclude = true;
            ++e;
            if (*e == '@') ++e;
        }
        // No early exit, because a later entry may overturn this one: "*,!*.bad" gives 0 for
        // "x.bad", while "!*.bad,*" gives 1.
        if (match_wild(e, t.c_str())) result = exclude ? 0 : 1;
    }
    return result;
}

int wild_find2(const char* dir, const char* pattern, std::vector<std::string>& names) {
    // Cleared before the directory is opened, so after a failure the caller holds an empty list
    // and not the last listing.
    names.clear();
    DIR* d = opendir(dir && *dir ? dir : ".");
    if (!d) {
        log_error("Could not read directory file %s: %s", dir && *dir ? dir : ".",
                  std::strerror(errno));
        return 0;
    }
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (!match_wild(pattern, e->d_name)) continue;
        // Tested only once a further name has matched, so exactly kMaxWild matches log nothing.
        // The names come in readdir's order, unsorted.
        if (static_cast<int>(names.size()) >= kMaxWild) {
            log_error("MAXWILD exceeded");
            break;
        }
        names.emplace_back(e->d_name);
    }
    closedir(d);
    return static_cast<int>(names.size());
}

int wild_find(const char* pattern, std::vector<std::string>& names) {
    return wild_find2(".", pattern, names);
}

int wild_find_any(const char* dir, const char* pattern) {
    DIR* d = opendir(dir && *dir ? dir : ".");
    if (!d) return 0;
    int found = 0;
    while (struct dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (match_wild(pattern, e->d_name)) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}

// Tests by opening, so a directory this process may not read counts as absent.
int dir_exists(const char* path) {
    DIR* d = opendir(path);
    if (!d) return 0;
    closedir(d);
    return 1;
}

void myfclosep(File& f) {
    if (!f) {
        log_error("attempted to close null file handle");
        return;
    }
    f.close();
}

int file_exists(const char* path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. A file that exists but
    // cannot be read gives 0.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

int set_permissions(const char* path, int uid, int gid, mode_t mode_user, mode_t mode_other) {
    if (qn::qnc_true(qn::M_SET_USER_OWNED)) {
        log_debug("set permissions for %s to %d", path, static_cast<int>(mode_user));
        int r = chmod(path, mode_user);
        log_debug("set ownership of %s to %d:%d", path, uid, gid);
        // The owner change is tried even when chmod failed, and r keeps either failure. When the
        // setting is off, uid and gid are not used.
        if (chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) r = -1;
        return r == 0;
    }
    return chmod(path, mode_other) == 0;
}

int ux_mymkdir(const char* path, mode_t mode) {
    // An existing directory also ends here with -1, its mode untouched. For a new one, a mask of
    // 077 would turn 0770 into 0700 until the chmod below restores it.
    if (mkdir(path, mode) != 0) return -1;
    // The creation mask may have taken bits away; the owner's bits are
    // wanted exactly, and nothing more than asked is ever granted.
    return chmod(path, mode) == 0 ? 0 : -1;
}

int add_hash(std::string& dir, const char* user) {
    if (!user || !*user) {
        log_error("do_hash: no user set!!!");
        return 0;
    }
    const std::string local = lower(vdm(user));
    // The hash is built on a copy, so dir is unchanged when hash_new fails.
    std::string d = dir;
    if (!qn::hash_new(d, local, qn::qnc_get(qn::M_INVALID_CHARS), qn::qnc_bget(qn::M_HASH_SPOOL),
                      0))
        return 0;
    dir = d;
    return 1;
}

long long lib_freespace(const char* path) {
    struct statvfs sv;
    if (statvfs(path, &sv) != 0) return -1;
    const long long units = static_cast<long long>(sv.f_bsize) / 512;
    const long long kb = static_cast<long long>(sv.f_bfree) * (units > 0 ? units : 1) / 2;
    return kb < 0 ? 100000000 : kb;
}

int lib_test_files(int wanted) {
    int want = std::max(wanted, 256);
    if (want > 4000) {
        log_error("%s setting of %d requires more than 4000 file handles - limiting to 4000\n",
                  qn::qnc_name(qn::C_MAX_SESSIONS), wanted);
        want = 4000;
    }
    const std::string work = qn::ini_get(qn::M_WORK);
    std::vector<int> fds;
    std::vector<std::string> paths;
    for (int i = 0; i < want; ++i) {
        std::string p = work + "/xtest" + std::to_string(i) + ".tmp";
        const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        // The first failure of any kind ends the count, so a work directory that cannot be written
        // gives 0. The descriptors stay open until then, since the count is of files open at the
        // same time.
        if (fd < 0) break;
        fds.push_back(fd);
        paths.push_back(std::move(p));
    }
    for (int fd : fds) close(fd);
    for (const auto& p : paths) unlink(p.c_str());
    return static_cast<int>(fds.size());
}

int lib_detach() {
    // The child is not a process group leader, which setsid requires. A -1 from fork reaches the
    // original process; later ones reach the child, whose parent has already ended with status 0.
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) std::exit(0);
    if (setsid() < 0) return -1;
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return -1;
    for (int i = 0; i < 3; ++i)
        if (dup2(fd, i) < 0) return -1;
    // If 0, 1 or 2 was closed before, fd may itself be one of them and must stay open.
    if (fd > 2) close(fd);
    return 0;
}

void stat_to_log(const char* path) {
    struct stat st;
    // lstat describes a symbolic link itself, not its target.
    if (lstat(path, &st) != 0) {
        log_debug("stat of %s failed: %s", path, std::strerror(errno));
        return;
    }
    char perm[11] = "-";
    const char* letters = "rwxrwxrwx";
    // The mask moves from owner read down to other execute: mode 0640 gives "-rw-r-----". The
    // first character stays '-' for every file type.
    for (int i = 0; i < 9; ++i) perm[1 + i] = (st.st_mode & (0400 >> i)) ? letters[i] : '-';
    perm[10] = 0;
    log_debug("%s owner=%d group=%d perm=%s atime=%ld mtime=%ld ctime=%ld", path,
              static_cast<int>(st.st_uid), static_cast<int>(st.st_gid), perm,
              static_cast<long>(st.st_atime), static_cast<long>(st.st_mtime),
              static_cast<long>(st.st_ctime));
}

const char* my_lang_get(const char* reply) {
    static char buf[512];
    const std::string t = lang_reply(reply);
    std::snprintf(buf, sizeof buf, "%s", t.c_str());
    return buf;
}

std::string lang_reply(const char* reply) {
    static const char* const heads[] = {"+OK ", "-ERR ", "-DEAD "};
    std::string_view r(reply);
    std::string head;
    // The blank belongs to the head, so a bare "+OK" has no head and is looked up whole.
    for (const char* h : heads)
        if (r.substr(0, std::strlen(h)) == h) {
            head = h;
            break;
        }
    const std::string body(r.substr(head.size()));
    const char* file = qn::qnc_get(qn::M_LANGUAGE_FILE_QUARNBOX);
    const char* text = body.c_str();
    // Without a language file, or when it cannot be read, the reply's own text is used. The lookup
    // key is the body without its head.
    if (file && *file && qn::lang_read(file)) text = qn::lang_get(body.c_str());
    return (head + text).substr(0, 511);
}

const char* rcvd_date() {
    static char buf[100];
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const time_t now = qn::clock_now();
    struct tm tm;
    if (!localtime_r(&now, &tm)) {
        log_error("Warning localtime returned NULL\n");
        std::snprintf(buf, sizeof buf, "NULL time returned!");
        return buf;
    }
    char zone[40];
    const char* tz = qn::qnc_get(qn::M_TIMEZONE);
    if (tz && *tz) {
        // The setting's text is used as it stands, cut to 39 characters and not checked as an
        // offset.
        std::snprintf(zone, sizeof zone, "%.39s", tz);
    } else {
        long off = tm.tm_gmtoff / 60;
        // The sign is taken before off is made positive, so hours and minutes both come from a
        // positive number: -12600 seconds is -210 minutes and gives "-0330".
        const char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        std::snprintf(zone, sizeof zone, "%c%02ld%02ld", sign, off / 60 % 100, off % 60);
    }
    std::snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d %s", days[tm.tm_wday % 7],
                  tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, zone);
    return buf;
}

}  // namespace store
