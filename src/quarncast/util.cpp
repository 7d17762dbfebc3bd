// util.cpp - the list server's string, address, word-list and file
// functions (see util.h).
#include "quarncast/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarncast/log.h"
#include "shared/fdio.h"
#include "shared/text.h"
#include "store/strutil.h"

namespace cast {

namespace {

std::string_view cut(std::string_view s, std::size_t n) { return s.substr(0, n); }

bool is_sep(char c) { return c == '/' || c == '\\'; }

}  // namespace

// --- strings ---------------------------------------------------------------

int strncmpnc(std::string_view a, std::string_view b, std::size_t n) {
    // Both are cut to n first, so "abc" and "ABD" are equal for n = 2, while n = 3 gives -1.
    a = cut(a, n);
    b = cut(b, n);
    const std::size_t m = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < m; ++i) {
        // Compared as unsigned values, so bytes from 0x80 up sort after ASCII on every platform.
        const int x = static_cast<unsigned char>(qn::ascii_lower(a[i]));
        const int y = static_cast<unsigned char>(qn::ascii_lower(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    // Equal up to the shorter length: the shorter one sorts first, so "ann" against "anna" gives
    // -1.
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Strings that differ only after kNameCut characters count as equal.
int strcmpnc(std::string_view a, std::string_view b) { return strncmpnc(a, b, kNameCut); }

std::size_t strstrnc(std::string_view text, std::string_view pattern) {
    return qn::ifind(text, pattern);
}

std::string fixdots(std::string_view name) {
    std::string out(cut(name, kNameCut));
    for (char& c : out)
        if (c == '.') c = '_';
    return out;
}

std::string wash_html(std::string_view line) {
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == '<') {
            const std::size_t close = line.find('>', i);
            // A '<' that is not closed drops the rest of the line: "a<b>c</b>d <i" becomes "acd ".
            // No state is kept between calls, so a tag that runs on into the next line is not
            // recognised there.
            if (close == std::string_view::npos) break;
            i = close + 1;
            continue;
        }
        out += line[i++];
    }
    return out;
}

std::string get_quoted(std::string_view text) {
    text = cut(text, kNameCut);
    if (!text.empty() && text[0] == '"') {
        const std::size_t close = text.find('"', 1);
        // With no closing quote the rest of the text is taken. Otherwise the length is close - 1,
        // as the text starts at 1: for "my list" in quotes close is 8 and 7 characters are copied.
        return std::string(text.substr(1, close == std::string_view::npos ? close : close - 1));
    }
    const std::size_t end = text.find_first_of(" \r\n");
    return std::string(text.substr(0, end));
}

std::size_t encode_quoted(std::string_view text, std::string& out, std::size_t out_size) {
    static const char hex[] = "0123456789ABCDEF";
    out.clear();
    for (char ch : text) {
        // Leaves room for a whole three-character escape and one more byte, so an escape is not
        // cut in half. With out_size 10, an escape may still start at length 5 and end at 8; at
        // length 6 the loop stops and the remaining text is dropped.
        if (out.size() + 4 >= out_size) break;
        const auto c = static_cast<unsigned char>(ch);
        // '=' must be encoded itself, as it introduces an escape: it becomes "=3D". Line ends pass
        // through, a tab becomes "=09".
        if ((c >= 0x20 && c < 0x7f && c != '=') || c == '\r' || c == '\n') {
            out += ch;
        } else {
            out += '=';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out.size();
}

std::vector<std::string> token_split(std::string_view line, std::string_view separators, int max) {
    std::vector<std::string> out;
    // Five fewer tokens than max are returned: a max of 10 gives at most 5, and a max of 5 or less
    // gives none.
    const std::size_t most = max > 5 ? static_cast<std::size_t>(max - 5) : 0;
    std::size_t p = 0;
    // Runs of separators are skipped as one, so no token is empty.
    while ((p = line.find_first_not_of(separators, p)) != std::string_view::npos) {
        if (out.size() >= most) {
            dmsg("Too many tokens in this header line");
            break;
        }
        std::size_t e = line.find_first_of(separators, p);
        if (e == std::string_view::npos) e = line.size();
        out.emplace_back(line.substr(p, e - p));
        p = e;
    }
    return out;
}

std::string printable(std::string_view text, bool no_tabs) {
    std::string out(text);
    for (char& c : out) {
        // With a signed char, bytes from 0x80 up would be negative and turn into '?'. As unsigned
        // they are kept, so UTF-8 text survives.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && !(c == '\t' && !no_tabs)) || u == 0x7f) c = '?';
    }
    return out;
}

// --- addresses -------------------------------------------------------------

std::string fix_email(std::string_view text) {
    constexpr std::string_view seps = " \t\n<>";
    std::size_t p = 0;
    while ((p = text.find_first_not_of(seps, p)) != std::string_view::npos) {
        std::size_t e = text.find_first_of(seps, p);
        if (e == std::string_view::npos) e = text.size();
        std::string_view w = text.substr(p, e - p);
        p = e;
        if (w.find('@') == std::string_view::npos) continue;
        if (w[0] == '"') {
            const std::size_t close = w.find('"', 1);
            w = w.substr(1, close == std::string_view::npos ? close : close - 1);
        }
        return std::string(cut(w, kAddressCut));
    }
    // Without an '@' the text comes back whole and not cut to kAddressCut. Callers have to look
    // for the '@' themselves, as users_parse does.
    return std::string(text);
}

std::string fix_from(std::string_view text) {
    constexpr std::string_view seps = " \t\n\"'";
    std::string out;
    std::size_t p = 0;
    while ((p = text.find_first_not_of(seps, p)) != std::string_view::npos) {
        std::size_t e = text.find_first_of(seps, p);
        if (e == std::string_view::npos) e = text.size();
        const std::string_view w = text.substr(p, e - p);
        p = e;
        if (w.find_first_of("@<") != std::string_view::npos) continue;
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

std::string email_shorten(std::string_view address) {
    const std::size_t at = address.find('@');
    if (at == std::string_view::npos) return std::string(cut(address, kPatternCut));
    const std::size_t dot = address.find('.', at + 1);
    if (dot == std::string_view::npos) return std::string(address);
    return std::string(address.substr(0, at + 1)) + std::string(address.substr(dot + 1));
}

bool rough_match(std::string_view a, std::string_view b) {
    const std::string x = qn::lower(cut(a, kNameCut));
    const std::string y = qn::lower(cut(b, kNameCut));
    return x == y || email_shorten(x) == y || x == email_shorten(y);
}

bool match_list(std::string_view patterns, std::string_view address) {
    const std::string addr = qn::lower(cut(address, kMatchCut));
    bool result = false;
    std::size_t p = 0;
    while (p < patterns.size()) {
        std::size_t e = patterns.find(',', p);
        if (e == std::string_view::npos) e = patterns.size();
        std::string pat = qn::lower(cut(patterns.substr(p, e - p), kPatternCut));
        p = e + 1;
        if (pat.empty()) {
            if (e == patterns.size() || p >= patterns.size()) break;
            continue;
        }
        const bool negative = pat[0] == '!';
        if (negative) pat.erase(0, 1);
        if (store::match_wild(pat.c_str(), addr.c_str())) result = !negative;
    }
    return result;
}

// Tests characters alone: an empty string or one without '@' passes, so callers check for the '@'
// separately.
bool address_safe(std::string_view address) {
    for (char c : address) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '<' || c == '>') return false;
    }
    return true;
}

// --- word lists and directories ----------------------------------------------

void word_add(WordList& list, std::string_view text) { list.emplace_front(text); }

// Keeps the order of the calls, while word_add, which inserts at the head, reverses it.
void word_addend(WordList& list, std::string_view text) { list.emplace_back(text); }

void word_free(WordList& list) { list.clear(); }

WordList dir_scan(std::string_view pattern_path) {
    WordList out;
    std::string dir, pattern;
    file_split(pattern_path, dir, pattern);
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    // A directory that cannot be opened gives the same empty list as one without a match.
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (!store::match_wild(pattern.c_str(), e->d_name)) continue;
        // Each entry carries its directory, so it can be opened as it is. Adding at the head
        // reverses readdir's order, which is not sorted to begin with.
        word_add(out, dir.empty() ? std::string(e->d_name) : dir + "/" + e->d_name);
    }
    closedir(d);
    return out;
}

void dir_free(WordList& list) { word_free(list); }

// --- files -----------------------------------------------------------------

void file_split(std::string_view path, std::string& dir, std::string& name) {
    // The separator goes into neither part: "a/b.txt" gives "a" and "b.txt", and a path that ends
    // in a separator gives an empty name.
    const std::size_t p = path.find_last_of("/\\");
    if (p == std::string_view::npos) {
        dir.clear();
        name = std::string(path);
        return;
    }
    dir = std::string(path.substr(0, p));
    name = std::string(path.substr(p + 1));
}

void create_dir(std::string_view path) {
    const std::string p(cut(path, kDirCut));
    // Makes a directory for each part that a separator follows: "/a/b/users.lst" makes "/a" and
    // "/a/b". Starting at 1 passes over the root. mkdir's result is ignored since the directory
    // often exists; a real failure shows when the file is opened.
    for (std::size_t i = 1; i < p.size(); ++i)
        if (is_sep(p[i]) && !is_sep(p[i - 1])) mkdir(p.substr(0, i).c_str(), 0700);
}

// Tries to open the file, so one that exists but may not be read counts as missing.
bool file_exists(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// 0 stands for a missing file as well as for an empty one.
long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

long long lib_length(FILE* f) {
    struct stat st;
    return f && fstat(fileno(f), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

long long lib_file_osize(FILE* f) {
    if (!f) return 0;
    // fstat does not see bytes still in the stream's buffer, so they are flushed before the length
    // is taken.
    std::fflush(f);
    return lib_length(f);
}

time_t lib_file_mod(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// True means that the file could be opened, not that the lines were found: from and subject keep
// their old values if the header lacks them. A repeated line overwrites the earlier one.
bool get_fromsubj(const std::string& path, std::string& from, std::string& subject) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    std::string line;
    bool cut_line = false;
    while (read_line(f, line, kHeaderCut, cut_line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty()) break;
        if (line.compare(0, 6, "From: ") == 0) from = std::string(cut(line.substr(6), kHeaderCut));
        if (line.compare(0, 9, "Subject: ") == 0)
            subject = std::string(cut(line.substr(9), kHeaderCut));
    }
    std::fclose(f);
    return true;
}

void myfclosep(FILE*& f) {
    if (!f) {
        emsg("Attempted to close null file handle");
        // Closing twice is a programming error and ends the process. Setting f to null below is
        // what makes a second call end up here.
        std::abort();
    }
    std::fclose(f);
    f = nullptr;
}

bool write_private_file(const std::string& path, std::string_view text) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    if (!qn::write_all(fd, text)) {
        // close may change errno, and the caller should see the reason the write failed.
        const int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    // Some write errors are reported first at close, so its result counts too.
    return ::close(fd) == 0;
}

FILE* open_private_stream(const std::string& path) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w");
    // Once fdopen succeeds the stream owns the descriptor and fclose closes it; until then it has
    // to be closed here.
    if (!f) ::close(fd);
    return f;
}

bool close_private_stream(FILE* f) {
    // Read before fclose, after which f may not be used. fclose stands first in the return
    // expression so that it runs even when an earlier write failed.
    const bool ok = !std::ferror(f);
    return std::fclose(f) == 0 && ok;
}

void copy_rest(FILE* in, FILE* out, bool end_line) {
    char buf[8192];
    std::size_t n;
    // Starts as true so that nothing is added when there is nothing left to copy. With end_line,
    // "abc" gets a line feed and "abc\n" does not get a second.
    bool nl = true;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        std::fwrite(buf, 1, n, out);
        nl = buf[n - 1] == '\n';
    }
    if (end_line && !nl) std::fputc('\n', out);
}

bool read_whole_file(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    // Cleared after the open, so out keeps its old text when the file cannot be opened; after a
    // read error it holds the part read so far.
    out.clear();
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

FileStamp file_stamp(const std::string& path) {
    FileStamp s;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return s;
    // Device and inode reveal a file replaced by rename, size and the two times one edited in
    // place. ctime also moves when a program sets mtime back.
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = static_cast<long long>(st.st_size);
    s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    s.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return s;
}

bool read_line(FILE* f, std::string& line, std::size_t max, bool& cut_line) {
    line.clear();
    cut_line = false;
    // An int, so that a 0xFF byte is not taken for EOF.
    int c;
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        // A line of exactly max characters is not cut. A longer one is still read to its end: with
        // max 3, "abcd\nef" gives "abc" with cut_line set, then "ef", then false.
        if (line.size() < max)
            line.push_back(static_cast<char>(c));
        else
            cut_line = true;
    }
    // A last line without a line feed still counts; false means that nothing was left to read.
    return any;
}

}  // namespace cast
