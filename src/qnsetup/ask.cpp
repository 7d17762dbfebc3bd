// ask.cpp - questions, messages, the log and the commands of qnsetup (see
// ask.h).
#include "qnsetup/ask.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "qnsetup/files.h"
#include "shared/text.h"

namespace qnsetup {

namespace {

// Counts the end byte of a C string, so vformat keeps at most 8191 characters. log_error adds its
// "Error: " after the cut, and that prefix comes on top.
constexpr std::size_t kMessageMax = 8192;

// Messages keep the length they always had.
std::string vformat(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
std::string vformat(const char* fmt, va_list ap) {
    return qn::vstrprintf(fmt, ap).substr(0, kMessageMax - 1);
}

// Without an open log the text is dropped silently, so messages work before log_open and after
// log_close. Flushing each time keeps the file complete up to the last message if the run stops
// abruptly.
void to_log(const std::string& text) {
    Dialogue& d = dialogue();
    if (!d.log) return;
    std::fputs(text.c_str(), d.log);
    std::fflush(d.log);
}

// The flush matters for prompts: they end in "? " without a newline, so a line-buffered terminal
// would otherwise not show them before the read.
void to_out(const std::string& text) {
    std::fputs(text.c_str(), dialogue().out);
    std::fflush(dialogue().out);
}

// The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 letters, are not seen as
// negative and refused. Tab passes.
bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 && c != '\t') return true;
    return false;
}

std::string trim_blanks(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// One answer line: false when standard input has ended before any byte.
bool read_line(std::string& line) {
    bool long_line;
    if (!read_bounded_line(dialogue().in, line, kAnswerMax, long_line)) return false;
    const std::size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos) line.resize(end);
    return true;
}

enum class Kind { Plain, Secret, Path };

// Prints the prompt and reads an answer; the default when the input ended
// and the dialogue goes on regardless.
std::string prompt(const std::string& text, const std::string& shown, const std::string& dflt,
                   bool& ended) {
    // Callers must look at ended before checking the result: after the end of input it is the
    // default, not something typed, and asking again could never bring a new answer.
    Dialogue& d = dialogue();
    ended = false;
    to_out(text + " [" + shown + "] ? ");
    std::string line;
    if (!read_line(line)) {
        d.at_eof = true;
        ended = true;
        xpmsg("\nNo more answers on standard input\n");
        if (d.end_on_eof) {
            // The closing message must be sent before this, as to_log writes nothing once the log
            // is closed.
            log_close();
            std::exit(kExitNoAnswer);
        }
        return dflt;
    }
    return line;
}

// Repeats the prompt until an answer passes the checks; yes/no words are asked again without a
// message. The default itself is never checked, whether it comes from an empty line or from the
// end of input.
std::string ask(const std::string& text, const std::string& dflt, Kind kind) {
    for (;;) {
        bool ended;
        std::string a = prompt(text, dflt, dflt, ended);
        if (!ended) {
            if (has_control(a)) {
                xpmsg("Please enter an answer without control characters.\n");
                continue;
            }
            if (is_yes_no_word(a)) continue;
            if (kind == Kind::Path) {
                if (has_inner_blank(a)) {
                    xpmsg("Sorry we do not support paths with spaces in them.\n");
                    xpmsg("Please enter a path without spaces.\n");
                    continue;
                }
                // Trimming comes before the empty test, so a path answer of blanks alone takes the
                // default. Other kinds keep their blanks as typed.
                a = trim_blanks(a);
            }
            if (a.empty()) a = dflt;
        }
        xmsg("Asked (%s) answer (%s)\n", log_text(text).c_str(),
             kind == Kind::Secret ? kMasked : a.c_str());
        return a;
    }
}

}  // namespace

// The one state shared by all questions and messages, built on first use. Changing its streams or
// end_on_eof affects every later call.
Dialogue& dialogue() {
    static Dialogue d;
    return d;
}

bool log_open(const char* path) {
    log_close();
    ::unlink(path);
    // O_EXCL makes the open fail if the old file could not be unlinked, so the log always starts
    // as a new file. O_CLOEXEC keeps it out of programs started later.
    const int fd =
        ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    dialogue().log = ::fdopen(fd, "a");
    // After a successful fdopen the stream owns the descriptor and fclose releases it; only on
    // failure must it be closed by hand.
    if (!dialogue().log) {
        ::close(fd);
        return false;
    }
    return true;
}

void log_close() {
    Dialogue& d = dialogue();
    if (d.log) std::fclose(d.log);
    // Clearing the pointer makes a second call harmless and turns to_log into a no-op.
    d.log = nullptr;
}

void xpmsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vformat(fmt, ap);
    va_end(ap);
    to_log(text);
    to_out(text);
}

void xmsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vformat(fmt, ap);
    va_end(ap);
    to_log(text);
}

void log_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = "Error: " + vformat(fmt, ap);
    va_end(ap);
    to_log(text);
    to_out(text);
}

void sys_error(const std::string& what) {
    // errno is read first, before later calls can change it; callers must likewise call this
    // directly after the failure.
    const int e = errno;
    xpmsg("%s: %s\n", what.c_str(), std::strerror(e));
}

std::string user_ask(const std::string& text, const std::string& dflt) {
    return ask(text, dflt, Kind::Plain);
}

std::string user_secret_ask(const std::string& text, const std::string& dflt) {
    return ask(text, dflt, Kind::Secret);
}

std::string user_path_ask(const std::string& text, const std::string& dflt) {
    return ask(text, dflt, Kind::Path);
}

int user_int_ask(const std::string& text, int dflt, int max) {
    for (;;) {
        bool ended;
        std::string a = prompt(text, std::to_string(dflt), std::to_string(dflt), ended);
        int value = dflt;
        if (!ended) {
            a = trim_blanks(a);
            if (is_yes_no_word(a)) continue;
            if (!a.empty()) {
                char* end = nullptr;
                // strtol sets errno on overflow but never clears it, so an old value would make a
                // good number look refused.
                errno = 0;
                const long v = std::strtol(a.c_str(), &end, 10);
                // With max 100, "12x", "-1" and "101" all lead to the question again, without a
                // message. The range test also ensures that v fits the int below.
                if (end == a.c_str() || *end || errno || v < 0 || v > max) continue;
                value = static_cast<int>(v);
            }
        }
        xmsg("Asked (%s) answer (%d)\n", log_text(text).c_str(), value);
        return value;
    }
}

int user_ok(const std::string& text, int dflt) {
    const char* shown = dflt == 1 ? "yes" : dflt == 0 ? "no" : "nodefault";
    bool ended;
    std::string a = prompt(text, shown, shown, ended);
    for (char& c : a)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Unlike ask, a control character does not repeat the question here: the answer is emptied and
    // so becomes the default.
    if (has_control(a)) a.clear();
    int result;
    if (ended || trim_blanks(a).empty())
        result = dflt;
    else if (a.find("nodefault") != std::string::npos)
        result = kNoDefault;
    else
        result = a.find('y') != std::string::npos ? 1 : 0;
    xmsg("Asked (%s) answer (%s)\n", log_text(text).c_str(),
         result == 1   ? "yes"
         : result == 0 ? "no"
                       : "nodefault");
    return result;
}

void wait_key() { (void)std::getc(dialogue().in); }

int send_cmd(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::string words;
    for (const std::string& w : argv) words += (words.empty() ? "" : " ") + w;
    xpmsg("Spawn (%s)\n", words.c_str());
    // Flushes all output streams before the fork; otherwise text still buffered would exist in
    // both processes and could be written twice.
    std::fflush(nullptr);
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the execv call. The closing null pointer is
    // how execv finds the end of the list.
    for (const std::string& w : argv) args.push_back(const_cast<char*>(w.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        sys_error("fork");
        return -1;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, 0);
            // If descriptor 0 was closed, open may return 0 itself; closing it then would take
            // away the input just set up.
            if (null > 2) ::close(null);
        }
        // Nothing but the three standard descriptors goes on.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::execv(args[0], args.data());
        // Reached only when execv fails. The parent then gets 127 as an ordinary exit status,
        // while -1 stands for an empty argv or a failed fork or waitpid. _exit skips the exit
        // handlers and stream flushing inherited from the parent.
        std::fprintf(stderr, "Cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal may interrupt the wait; going round again keeps the child from being left
        // unreaped.
        if (errno != EINTR) {
            sys_error("waitpid");
            return -1;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell convention: a child killed by signal 9 gives 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string question_text(const char* fmt, const std::string& a, const std::string& b) {
    // Each "%s" is replaced, so this size is enough: "Use %s" with "ab" reserves 9 bytes and needs
    // 7. With a single "%s" the extra argument b is ignored.
    std::vector<char> buf(a.size() + b.size() + std::strlen(fmt) + 1);
    std::snprintf(buf.data(), buf.size(), fmt, a.c_str(), b.c_str());
    return buf.data();
}

std::string log_text(std::string_view text) {
    std::size_t b = 0, e = text.size();
    auto edge = [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; };
    while (b < e && edge(text[b])) ++b;
    while (e > b && edge(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

bool is_yes_no_word(std::string_view a) {
    // The comparison is exact, so "yes please" is not caught.
    for (const char* w : {"yes", "YES", "no", "NO", "y", "n"})
        if (a == w) return true;
    return false;
}

bool has_inner_blank(std::string_view text) {
    const std::string t = trim_blanks(text);
    return t.find_first_of(" \t") != std::string::npos;
}

}  // namespace qnsetup
