// lang.cpp - translation files and their two-entry cache.
//
// lang_read picks the cache entry of a file already loaded, else the first
// empty entry, else the one loaded earlier, and reads the file into it only
// after it could be opened (a file that cannot be opened leaves the cache as
// it was).  Lines are read a character at a time into a buffer bounded by
// the line limit; the rest of a longer line is skipped to its end and the
// pair is dropped, so the pairing of the lines that follow is unchanged.
// lang_get compares the text with every loaded text in file order.
#include "shared/lang.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "shared/clock.h"
#include "shared/lang_internal.h"

namespace qn {

namespace {

template <class... A>
void say(const char* fmt, A... a) {
    const LangState& s = lang_state();
    if (s.options.msg) s.options.msg(fmt, a...);
}

enum class LineRead { ok, too_long, nul, eof };

// One line without its line end (LF, and any CR before it).  At most max
// characters are kept; a longer line is read to its end and reported.
LineRead read_line(std::FILE* f, std::size_t max, std::string& out) {
    out.clear();
    bool any = false;
    bool over = false;
    bool nul = false;
    int c;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (c == '\0') nul = true;
        if (out.size() <= max)  // one more, for a CR before the LF
            out.push_back(static_cast<char>(c));
        else
            over = true;
    }
    if (!any) return LineRead::eof;
    while (!out.empty() && out.back() == '\r') out.pop_back();
    if (over || out.size() > max) return LineRead::too_long;
    return nul ? LineRead::nul : LineRead::ok;
}

std::string unescape(std::string_view s, bool tabs) {
    std::string r;
    r.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char n = s[i + 1];
            if (n == 'n' || n == 'r' || (tabs && n == 't')) {
                r.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : '\t');
                ++i;
                continue;
            }
        }
        r.push_back(s[i]);
    }
    return r;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

LangState& lang_state() {
    static LangState s;
    return s;
}

std::string lang_format_args(std::string_view s) {
    std::string sig;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i++] != '%') continue;
        if (i < s.size() && s[i] == '%') {
            ++i;
            continue;
        }
        // An argument number ("%1$s") is not kept: callers pass in order.
        std::size_t j = i;
        while (j < s.size() && is_digit(s[j])) ++j;
        if (j > i && j < s.size() && s[j] == '$') {
            sig += "?,";
            i = j + 1;
            continue;
        }
        while (i < s.size() && std::strchr("-+ #0'", s[i])) ++i;
        if (i < s.size() && s[i] == '*') {
            sig += "i,";
            ++i;
        }
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i < s.size() && s[i] == '.') {
            ++i;
            if (i < s.size() && s[i] == '*') {
                sig += "i,";
                ++i;
            }
            while (i < s.size() && is_digit(s[i])) ++i;
        }
        std::string len;
        while (i < s.size() && std::strchr("hlLqjzt", s[i])) len.push_back(s[i++]);
        if (i >= s.size()) {
            sig += "?,";
            break;
        }
        const char c = s[i++];
        if (std::strchr("diouxXc", c))
            sig += "i" + len;
        else if (std::strchr("eEfFgGaA", c))
            sig += "f" + len;
        else if (c == 's')
            sig += "s" + len;
        else if (c == 'p')
            sig += "p";
        else if (c == 'n')
            sig += "n" + len;
        else if (c == 'm')
            continue;  // the error text, no argument
        else
            sig += "?";
        sig += ",";
    }
    return sig;
}

bool lang_keeps_format(std::string_view text, std::string_view translation) {
    const std::string args = lang_format_args(translation);
    if (args.find('n') != std::string::npos) return false;
    return args == lang_format_args(text);
}

void lang_load(std::FILE* f, const char* label, const LangOptions& opt, lang_contents& e) {
    e.name.clear();
    e.value.clear();
    e.np = 0;
    std::string a, b;
    int line = 0;
    while (e.np < kLangPairs) {
        const LineRead ra = read_line(f, opt.line_max, a);
        ++line;
        if (ra == LineRead::eof) break;
        if (ra != LineRead::too_long && a.empty()) break;
        if (!a.empty() && a[0] == '#') continue;
        const int text_line = line;
        LineRead rb = read_line(f, opt.line_max, b);
        ++line;
        if (rb == LineRead::eof) {
            b.clear();
            rb = LineRead::ok;
        }
        if (ra == LineRead::too_long || rb == LineRead::too_long) {
            say("language file %s: line %d longer than %d characters, pair ignored\n", label,
                ra == LineRead::too_long ? text_line : text_line + 1,
                static_cast<int>(opt.line_max));
            continue;
        }
        if (ra == LineRead::nul || rb == LineRead::nul) {
            say("language file %s: line %d holds a NUL byte, pair ignored\n", label,
                ra == LineRead::nul ? text_line : text_line + 1);
            continue;
        }
        std::string text = unescape(a, opt.tab_escapes);
        std::string tr = unescape(b, opt.tab_escapes);
        if (!lang_keeps_format(text, tr)) {
            say("language file %s: translation on line %d changes the %% conversions of its "
                "text, pair ignored\n",
                label, text_line + 1);
            continue;
        }
        e.name.push_back(std::move(text));
        e.value.push_back(std::move(tr));
        ++e.np;
    }
}

void lang_init() {
    LangState& s = lang_state();
    for (auto& e : s.cache) e = lang_contents{};
    s.current = 0;
    s.initialised = true;
    s.english = true;
    s.foreign = false;
}

void lang_init(const LangOptions& options) {
    lang_state().options = options;
    lang_init();
}

void lang_reset_for_test() { lang_state() = LangState{}; }

int lang_read(const char* path) {
    LangState& s = lang_state();
    if (!s.initialised) {
        say("cannot use language translation without calling lang_init");
        return 0;
    }
    if (!path || !*path) {
        s.english = true;
        return 0;
    }
    for (int i = 0; i < 2; ++i) {
        if (s.cache[i].domain == path) {
            say("already cached - entry %d", i);
            s.current = i;
            s.english = false;
            return 1;
        }
    }
    // A regular file only: a FIFO or a device would stall or never end.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    std::FILE* f = nullptr;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) f = fdopen(fd, "r");
    if (!f) {
        if (fd >= 0) close(fd);
        say("could not open language file %s\n", path);
        s.english = true;
        return 0;
    }
    int e;
    if (s.cache[0].np == 0 || s.cache[1].np == 0) {
        e = s.cache[0].np == 0 ? 0 : 1;
        say("using blank entry %d in cache", e);
    } else {
        e = s.cache[0].loaded <= s.cache[1].loaded ? 0 : 1;
        say("found oldest entry %d in cache", e);
    }
    lang_contents& c = s.cache[e];
    say("clearing cache %d\n", e);
    c = lang_contents{};
    say("setting cache %d", e);
    c.time_cached = clock_now();
    c.loaded = ++s.loads;
    c.domain = path;
    lang_load(f, path, s.options, c);
    std::fclose(f);
    s.current = e;
    s.english = false;
    s.foreign = true;
    return 1;
}

const char* lang_get(const char* text) {
    LangState& s = lang_state();
    if (!s.initialised) {
        say("cannot use language translation without calling lang_init");
        return text;
    }
    if (!s.foreign) {
        say("lang_get was called before lang_read\n");
        return text;
    }
    if (s.english || !text) return text;
    const lang_contents& c = s.cache[s.current];
    for (int i = 0; i < c.np; ++i) {
        if (c.name[i] == text) return c.value[i].empty() ? text : c.value[i].c_str();
    }
    say("No language translation for %s\n tried %d", text, c.np);
    return text;
}

void lang_english() { lang_state().english = true; }

}  // namespace qn
