// gate.cpp - quarngate's requests, command line and log.
//
// One request line gets one answer line (a search and help first give
// their "+DATA" lines).  The servers match an answer to its request by
// order alone, so every request line gets exactly one answer, whatever it
// holds: an over-long line is one request, refused.
#include "quarngate/gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "conf/mailid.h"
#include "quarngate/gate_internal.h"
#include "shared/clock.h"
#include "shared/fdio.h"
#include "shared/text.h"

namespace gate {

namespace {

constexpr char kInvalidChars[] = "-ERR invalid characters in user name or password";
constexpr char kTooLong[] = "-ERR request line too long";

// A word of a request or reply that may carry no control byte.
bool word_ok(std::string_view w) {
    // An empty word passes, so a missing argument is left for the look-up to refuse.
    for (char c : w) {
        // Where char is signed, a byte such as 0xC3 would be negative and count as below 0x20; the
        // cast keeps UTF-8 names acceptable.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

// One byte in, one byte out: "a\tb" becomes "a?b", so the length stays the same and no line feed
// survives to split a reply or a log entry.
std::string printable(std::string_view w) {
    std::string r(w);
    for (char& c : r) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return r;
}

// The words of a request: separated by blanks, CR and LF.
std::vector<std::string_view> words_of(std::string_view line) {
    // The words are views into line, not copies, so they hold only while the caller's text does. A
    // tab does not separate: "check bob\r" gives two words, "check\tbob" just one.
    std::vector<std::string_view> w;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\r' || line[i] == '\n')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\r' && line[i] != '\n') ++i;
        // Trailing separators leave start at the end of the line; the test keeps them from adding
        // an empty word.
        if (i > start) w.push_back(line.substr(start, i - start));
    }
    return w;
}

// The value of key in a settings file of "key value" lines; "" when none.
std::string scan_key(const std::string& file, const char* key) {
    std::FILE* f = std::fopen(file.c_str(), "re");
    if (!f) return "";
    char buf[1024];
    std::string value;
    while (std::fgets(buf, sizeof buf, f)) {
        char* p = buf;
        while (*p == ' ' || *p == '\t') ++p;
        char* k = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
        std::string name(k, p);
        // Only the name from the file is lowered, so key itself must be passed in lower case. The
        // first line that matches wins, even when its value is empty.
        qn::lower_in_place(name);
        if (name != key) continue;
        while (*p == ' ' || *p == '\t') ++p;
        char* v = p;
        while (*p && *p != '\r' && *p != '\n') ++p;
        while (p > v && (p[-1] == ' ' || p[-1] == '\t')) --p;
        value.assign(v, p);
        break;
    }
    std::fclose(f);
    return value;
}

void scan_settings() {
    GateState& s = gst();
    // The settings files are read at most once per state; a later edit to them goes unnoticed
    // while this flag stands.
    if (s.scanned) return;
    s.scanned = true;
    s.users_dir = scan_key(qn::mailid_root("quarnpress.conf"), "config");
    s.log_dir = scan_key(qn::mailid_root("quarn.conf"), "quarnmta_path");
}

std::string in_dir(const std::string& dir, const char* name) {
    // With no directory the bare name is used, relative to the working directory. Otherwise
    // "/srv/q" and "/srv/q/" both give "/srv/q/users.dat".
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

void vlog_line(const char* fmt, va_list ap) {
    char text[1200];
    // Text beyond 1199 characters is cut here. The argument list is used up by this call; the
    // caller that started it ends it.
    std::vsnprintf(text, sizeof text, fmt, ap);
    const std::string line = printable(text);
    // In debug mode lines accumulate; otherwise each call empties the file first, so the log holds
    // only the latest line.
    const bool append = gst().opts.debug;
    // The log tells of failed checks: it is nobody else's to read.
    const int fd =
        open(log_path().c_str(),
             O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600);
    // A log that cannot be opened, or whose last path component is a symbolic link, loses the line
    // silently; requests go on being answered.
    if (fd < 0) return;
    // The mode given to open applies only when the file is created; this narrows a log that
    // already existed with wider rights.
    fchmod(fd, 0600);
    std::FILE* f = fdopen(fd, append ? "a" : "w");
    if (!f) {
        close(fd);
        return;
    }
    const time_t now = qn::clock_now();
    char when[64];
    ctime_r(&now, when);
    // ctime_r ends its text with a line feed, which would break the entry in two.
    when[std::strcspn(when, "\n")] = 0;
    std::fprintf(f, "%d %s %s\n", static_cast<int>(getpid()), when, line.c_str());
    std::fclose(f);
}

// The log gets the reply, or the form given for it (a refusal is logged
// without the name it refused, so the log holds no list of names tried).
void reply(std::string& out, const std::string& line, const char* logged = nullptr) {
    const std::string r = printable(line);
    // The line feed is added after the cleaning, so it is the only one in the reply.
    out += r;
    out += '\n';
    // Without debug only refusals, the replies starting with '-', are logged.
    if (gst().opts.debug || (!r.empty() && r[0] == '-'))
        gate_log(" --> %s", logged ? logged : r.c_str());
}

void help_lines(std::string& out) {
    reply(out, "+DATA Valid commands");
    // These lines go to out directly because reply would turn their tabs into '?'.
    out += "+DATA \tlookup username\n";
    out += "+DATA \tcheck username password\n";
    out += "+DATA \tset username password|(NULL) [var=\"val\" ...]\n";
    out += "+DATA \tsearch string\n";
    out += "+DATA \texit\n";
    reply(out, "+OK ");
}

void check(std::string& out, std::string_view user, std::string_view pass) {
    if (!word_ok(user) || !word_ok(pass)) {
        reply(out, kInvalidChars);
        return;
    }
    std::string info;
    // db_check takes a C string and a view need not end in NUL. Since word_ok has refused NUL
    // bytes, the copy cannot be read short. A missing password arrives as "", not as a null
    // pointer, so "check bob" remains a password check and never becomes a plain look-up.
    const std::string pw(pass);
    if (db_check(user, pw.c_str(), info))
        reply(out, "+OK " + std::string(user) + " config 0 " + info);
    else
        reply(out, "-ERR " + std::string(user) + " password wrong or not a valid user",
              "-ERR password wrong or not a valid user");
}

void lookup(std::string& out, std::string_view user) {
    if (!word_ok(user)) {
        reply(out, kInvalidChars);
        return;
    }
    std::string info;
    // The null password asks only whether the user exists.
    if (db_check(user, nullptr, info))
        reply(out, "+OK " + std::string(user) + " config 0 " + info);
    else
        reply(out, "-ERR " + std::string(user) + " not found", "-ERR not found");
}

void search(std::string& out, std::string_view text) {
    std::vector<std::string> found;
    // A text with control bytes is not refused with "-ERR" as in check and lookup; it simply finds
    // 0 items.
    const int n = word_ok(text) ? auth_search(text, found) : 0;
    for (const auto& f : found) reply(out, "+DATA " + f);
    reply(out, "+OK Search Complete " + std::to_string(n) + " items found");
}

}  // namespace

std::string users_path() {
    const GateState& s = gst();
    // A directory given with -path wins, and then the settings files are not consulted.
    if (!s.opts.path.empty()) return in_dir(s.opts.path, "users.dat");
    scan_settings();
    return in_dir(s.users_dir, "users.dat");
}

std::string log_path() {
    const GateState& s = gst();
    if (!s.opts.path.empty()) return in_dir(s.opts.path, "quarngate.log");
    scan_settings();
    return in_dir(s.log_dir, "quarngate.log");
}

void gate_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog_line(fmt, ap);
    va_end(ap);
}

void gate_debug(const char* fmt, ...) {
    if (!gst().opts.debug) return;
    va_list ap;
    va_start(ap, fmt);
    vlog_line(fmt, ap);
    va_end(ap);
}

int gate_start(const GateOptions& o, std::string* out) {
    GateState& s = gst();
    // The options must be in place before anything is logged or any path is built, since both read
    // them from the state.
    s.opts = o;
    if (o.debug)
        gate_debug("**QuarnGate Started in debug mode, %s, pid=%d exe/log_path={%s}", kVersion,
                   static_cast<int>(getpid()), o.path.c_str());
    // The stamp is taken before the file is read, so a change made during the build still differs
    // from it and can be noticed later. Taken afterwards, it would hide that change.
    s.seen = file_stamp(users_path());
    std::string dead;
    if (!build_index(&dead)) {
        if (out) reply(*out, dead);
        gate_debug("QuarnGate Terminating");
        return 0;
    }
    return 1;
}

bool gate_request(std::string_view line, std::string& out) {
    GateState& s = gst();
    // This comes before the line is even looked at, so every request is answered from the current
    // index. When rebuilding fails, the "-DEAD" line is that request's one answer and the program
    // ends.
    if (has_changed()) {
        std::string dead;
        if (!build_index(&dead)) {
            reply(out, dead);
            return false;
        }
    }
    if (line.size() > kLineMax) {
        reply(out, kTooLong);
        return true;
    }
    const auto w = words_of(line);
    auto word = [&](std::size_t i) { return i < w.size() ? w[i] : std::string_view(); };
    std::string cmd(word(0));
    qn::lower_in_place(cmd);
    if (cmd == "check") {
        check(out, word(1), word(2));
    } else if (cmd == "lookup") {
        lookup(out, word(1));
    } else if (cmd == "search") {
        search(out, word(1));
    } else if (cmd == "exit" || cmd == "quit") {
        reply(out, "+OK goodbye");
        s.ending = true;
    } else if (cmd == "help") {
        help_lines(out);
    } else {
        // An empty line is answered too, as "nocommand", to keep answers in step with requests.
        reply(out, "-ERR Invalid command (" + (cmd.empty() ? std::string("nocommand") : cmd) +
                       ") use help");
    }
    return !s.ending;
}

int gate_serve(int in, int out) {
    // A line is taken up to kLineMax + 1 characters: anything past that
    // only marks it too long, and is read and dropped up to its line feed.
    std::string line;
    // The partial line lives outside the read loop, so a request split over several reads is put
    // together again.
    bool over = false;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c != '\n') {
                // A line of 998 characters is accepted. One of 1200 is kept as its first 999,
                // which is enough for gate_request to see it as too long. A CR before the line
                // feed counts as well.
                if (line.size() <= kLineMax)
                    line.push_back(c);
                else
                    over = true;
                continue;
            }
            std::string r;
            const bool go_on = gate_request(line, r);
            line.clear();
            over = false;
            // The answer is written before go_on is tested, so "exit" still gets its goodbye.
            // Requests after it in the same buffer are dropped.
            if (!qn::write_all(out, r) || !go_on) {
                gate_debug("QuarnGate Terminating");
                return 0;
            }
        }
    }
    // A last request that ends with the input instead of a line feed still gets its answer.
    if (!line.empty() || over) {
        std::string r;
        gate_request(line, r);
        qn::write_all(out, r);
    }
    gate_debug("QuarnGate Terminating");
    return 0;
}

int gate_main(int argc, char** argv) {
    GateOptions o;
    // This pass only gathers options and leaves unknown words alone; the next pass judges them.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-debug" || a == "-log") {
            o.debug = true;
        } else if (a == "-path" && i + 1 < argc) {
            o.path = argv[++i];
        } else if (a == "-version") {
            std::printf("version %s\n", kVersion);
            return 0;
        }
    }
    // The one-shot command, checked before the users file is read so that
    // a mistyped command line is answered at once.
    int cmd = 0;
    std::string line;
    for (int i = 1; i < argc && !cmd; ++i) {
        const std::string_view a = argv[i];
        if (a == "-path") {
            // The directory was taken in the first pass; skipping it here keeps it from being
            // refused as an unknown parameter.
            ++i;
        } else if (a == "-debug" || a == "-log") {
        } else if (a == "-help") {
            std::printf(
                "Usage:\n\tquarngate -check user password\n\tquarngate -lookup user\n"
                "\tquarngate -search string\n\tGive no switches to run in slave mode\n");
            return 0;
        } else if (a == "-check" || a == "-lookup" || a == "-search") {
            const int need = a == "-check" ? 2 : 1;
            // For "quarngate -check bob", i is 1, need is 2 and argc is 3, so the command is
            // refused for lack of a password.
            if (i + need >= argc) {
                std::printf("-ERR Invalid command line, wrong number of paramters\n");
                return 0;
            }
            // Dropping the dash turns the switch into the protocol's own command word, so
            // gate_request serves both ways of use.
            line = std::string(a.substr(1));
            for (int k = 1; k <= need; ++k) line += " " + std::string(argv[i + k]);
            cmd = 1;
        } else {
            std::printf("-ERR Invalid command line parameter, {%s} use -help\n",
                        printable(a).c_str());
            return 0;
        }
    }
    std::string out;
    if (!gate_start(o, &out)) {
        std::fputs(out.c_str(), stdout);
        return 1;
    }
    if (cmd) {
        gst().checked = true;  // the index was just built
        gate_request(line, out);
        // The exit status is 0 even for an "-ERR" answer; a caller has to read the text. Only a
        // failed start gives 1.
        std::fputs(out.c_str(), stdout);
        gate_debug("QuarnGate Terminating");
        return 0;
    }
    // gate_serve writes to descriptor 1 directly, so text still held by stdio must go out first to
    // keep its place.
    std::fflush(stdout);
    return gate_serve(0, 1);
}

void gate_reset_for_test() { gst() = GateState{}; }

}  // namespace gate
