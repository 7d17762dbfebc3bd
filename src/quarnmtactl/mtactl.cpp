// mtactl.cpp - quarnmtactl's command line, settings scan, connection and
// the conversation with the SMTP server (see mtactl.h).
#include "quarnmtactl/mtactl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conf/mailid.h"
#include "shared/ctlpass.h"
#include "shared/netaddr.h"
#include "shared/text.h"
#include "shared/version.h"

namespace mtactl {

namespace {

// Printed alone when the switches leave no command word, and under the version line by usage and
// dohelp.
constexpr const char* kUsageLine =
    "Usage: quarnmtactl [-p port] [-n dom] [-i configfile] command [parameters]\n";
// The local recipient of the binary test: every mail server has one.
constexpr const char* kBinaryRcpt = "postmaster";

// The size test must come first: with a tail longer than s the subtraction would wrap and substr
// would throw.
bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The value after a key at the start of the line: the key must be followed
// by a blank or a tab; the value starts after them.
bool key_value(std::string_view line, std::string_view key, std::string_view& value) {
    // A line no longer than the key is turned away here, which is what makes reading
    // line[key.size()] below valid.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key) return false;
    // Keeps a longer key from matching its own prefix: "smtp_portx 25" does not pass for
    // smtp_port.
    if (line[key.size()] != ' ' && line[key.size()] != '\t') return false;
    std::size_t i = key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Blanks alone after the key give an empty value and still true, so callers have to cope with
    // an empty value. The view points into line and lives no longer than it.
    value = line.substr(i);
    return true;
}

std::string_view trim_end(std::string_view v) {
    while (!v.empty() &&
           (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

// The number at the start of a text (digits only), -1 when there is none.
int leading_number(std::string_view v) {
    // The loop stops once n reaches 100000, so a long row of digits cannot overflow: "1234567"
    // stops at 123456 and gives -1, being over 65535. "25abc" gives 25.
    long n = 0;
    std::size_t i = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && n < 100000) n = n * 10 + (v[i++] - '0');
    // i, not n, tells a missing number from a zero: "0" gives 0, "abc" gives -1.
    return i == 0 || n > 65535 ? -1 : static_cast<int>(n);
}

// --- the connection --------------------------------------------------------------------

// One connection to the server.  Reads are bounded in size and time; what
// was read past the part a caller used is kept for the next read.
class Conn {
  public:
    // Takes over the descriptor: the destructor closes it, so the caller must not.
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn() {
        if (fd_ >= 0) close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Writes everything; false when the connection failed.
    bool sendraw(std::string_view data) {
        while (!data.empty()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
            // closed connection into an error return; without it SIGPIPE would end the program.
            const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool sendline(std::string_view line) {
        // The line and its ending are joined first so that they go to sendraw as one piece.
        std::string l(line);
        l += "\r\n";
        return sendraw(l);
    }
    // One read of at most kReadMax bytes, waiting at most wait_ms (-1: no
    // limit).  >0 bytes read, 0 the connection ended, -1 nothing came.
    int read_once(std::string& out, int wait_ms) {
        out.clear();
        if (!pending_.empty()) {
            // out was cleared just above, so the swap also empties pending_ and the kept bytes are
            // handed out once.
            out.swap(pending_);
            return static_cast<int>(out.size());
        }
        // poll also wakes when the peer closes or the connection breaks; the recv below then tells
        // which by returning zero or an error.
        pollfd p{fd_, POLLIN, 0};
        int r;
        do {
            r = poll(&p, 1, wait_ms);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return -1;
        char buf[kReadMax];
        ssize_t n;
        do {
            n = recv(fd_, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        // An orderly close and a failed read both give 0. Callers that test for more than 0 treat
        // these and the timeout alike.
        if (n <= 0) return 0;
        out.assign(buf, static_cast<std::size_t>(n));
        return static_cast<int>(n);
    }
    // Bytes to hand out before the next read.
    void unread(std::string bytes) { pending_ = std::move(bytes) + pending_; }

  private:
    int fd_;
    std::string pending_;
};

void print_shown(std::string_view bytes) {
    // Server text passes through shown before it reaches the terminal, so an escape sequence in it
    // loses its ESC byte.
    const std::string s = shown(bytes);
    std::fwrite(s.data(), 1, s.size(), stdout);
    // Flushed on each call so that a live log appears as it arrives, also when stdout is a pipe.
    std::fflush(stdout);
}

// The local host name.
std::string tcp_hostname() {
    // The array starts zeroed and one byte is held back from gethostname, so the name ends in a
    // zero even if it was cut.
    char name[191] = "";
    if (gethostname(name, sizeof name - 1) != 0) {
        std::printf("Error: Could gethostname\n");
        return "";
    }
    name[sizeof name - 1] = '\0';
    return name;
}

bool address_of(const std::string& host, in_addr& out) {
    std::string h = host;
    if (qn::isip(h)) {
        // Drops both brackets of an address written as [a.b.c.d], since inet_pton does not take
        // them.
        if (h.front() == '[') h = h.substr(1, h.size() - 2);
        return inet_pton(AF_INET, h.c_str(), &out) == 1;
    }
    addrinfo hints{};
    // The result is an in_addr, so only IPv4 answers are asked for; this is also what makes the
    // cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    // Takes the first answer and copies it out before freeaddrinfo releases the list.
    out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// A connect that gives up after kConnectLimitMs.
int connect_bounded(int s, const sockaddr_in& to) {
    // The socket is non-blocking only while it connects; the saved flags go back at the end
    // because sendraw counts on a send that blocks.
    const int flags = fcntl(s, F_GETFL);
    fcntl(s, F_SETFL, flags | O_NONBLOCK);
    int r = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // EINPROGRESS means the connect goes on in the background. Other errors, and a connect that
    // succeeds at once, skip the wait.
    if (r != 0 && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        do {
            r = poll(&p, 1, kConnectLimitMs);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            errno = ETIMEDOUT;
            r = -1;
        } else if (r > 0) {
            // A writable socket only says that the attempt is over. SO_ERROR holds its outcome,
            // which is put into errno so that tcp_openx can report a refused connection like a
            // timed-out one.
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
            errno = err;
            r = err == 0 ? 0 : -1;
        }
    }
    fcntl(s, F_SETFL, flags);
    return r;
}

// Returns a connected socket that the caller owns, or -1. A name that cannot be resolved prints
// nothing here; mtactl_main's own message covers it. host is taken by value because it is
// lower-cased in place.
int tcp_openx(std::string host, int port, const std::string& bind_to) {
    qn::lower_in_place(host);
    in_addr addr{};
    if (!address_of(host, addr)) return -1;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        qn::tcp_saveerror(errno);
        std::fprintf(stderr, "Socket: %s\n", qn::tcperror());
        std::printf("*** Error *** Can't connect to {%s} \n", host.c_str());
        return -1;
    }
    if (!bind_to.empty()) {
        // The port stays zero, so the system picks one. A failed bind is reported but does not
        // stop the connect, which then goes out from an address the system chooses.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, bind_to.c_str(), &local.sin_addr) != 1 ||
            bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            std::printf("Couldn't bind to %s\n", bind_to.c_str());
        else
            std::printf("Bound to %s\n", bind_to.c_str());
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr = addr;
    if (connect_bounded(s, to) != 0) {
        // The error is saved before anything is printed, since printf may change errno.
        qn::tcp_saveerror(errno);
        std::printf("Couldn't connect to %s:%d\n", host.c_str(), port);
        std::fprintf(stderr, "%s: %s\n", host.c_str(), qn::tcperror());
        // No Conn owns the socket yet, so it has to be closed by hand on this path.
        close(s);
        return -1;
    }
    return s;
}

// Sends a line and waits for one reply (printed when print is set).
bool sendr(Conn& c, const std::string& line, bool print) {
    // The result tells only whether the line was written: a refusal, silence or a closed
    // connection after it still gives true. The reply is whatever a single read returns.
    if (print) std::printf("Send (%s)\n", line.c_str());
    if (!c.sendline(line)) return false;
    std::string got;
    if (c.read_once(got, kIdleLimitMs) > 0 && print) print_shown(got);
    return true;
}

// Does not wait for the reply, which stays in the connection for whoever reads next; do_testrcpt
// relies on this.
bool sendln(Conn& c, const std::string& line, bool print) {
    if (!c.sendline(line)) return false;
    if (print) std::printf("Sent: %s\n", line.c_str());
    return true;
}

// One read, printed.
void doread(Conn& c, bool print) {
    std::string got;
    if (c.read_once(got, kIdleLimitMs) > 0 && print) print_shown(got);
}

// Prints until the server closes or stays silent for the idle limit (for
// ever with follow).  The first complete line is returned in first.
void read_to_end(Conn& c, bool follow, std::string* first = nullptr) {
    // Kept outside the loop so that a first line split over several reads is put together again.
    std::string line;
    bool have_first = false;
    for (;;) {
        std::string got;
        const int n = c.read_once(got, follow ? -1 : kIdleLimitMs);
        // Ends on a close as well as on silence. With follow the wait has no limit, so only the
        // end of the connection gets here.
        if (n <= 0) break;
        print_shown(got);
        if (first && !have_first) {
            for (char ch : got) {
                if (ch == '\n') {
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    *first = line;
                    have_first = true;
                    break;
                }
                // Characters past kLineMax are dropped, but the search for the line's end goes on.
                if (line.size() < kLineMax) line += ch;
            }
        }
    }
    // Without any line feed, the text collected so far counts as the first line.
    if (first && !have_first) *first = line;
}

// --- the password ----------------------------------------------------------------------

// One line from standard input, at most kPassMax characters, without echo
// when it is a terminal.
std::string ask_password() {
    std::printf("Could not read password, please enter a new one: ");
    std::fflush(stdout);
    termios old{};
    // With input from a pipe or file tty is false and no terminal settings are touched.
    const bool tty = isatty(0) && tcgetattr(0, &old) == 0;
    if (tty) {
        termios quiet = old;
        // Echo goes off in a copy; old keeps the settings to put back. TCSAFLUSH also throws away
        // what was typed before the prompt.
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(0, TCSAFLUSH, &quiet);
    }
    std::string pw;
    int ch;
    // Reads on to the end of the line even when pw is full, so the surplus is not left in the
    // input.
    while ((ch = std::getchar()) != EOF && ch != '\n')
        if (pw.size() < kPassMax) pw += static_cast<char>(ch);
    if (!pw.empty() && pw.back() == '\r') pw.pop_back();
    if (tty) {
        // Needed on the way out, or the shell would be left without echo. The newline stands in
        // for the Enter key that was not echoed.
        tcsetattr(0, TCSAFLUSH, &old);
        std::printf("\n");
    }
    return pw;
}

// --- the commands ----------------------------------------------------------------------

int do_test(Conn& c, const std::string& file) {
    // The greeting is taken first; otherwise the first script line would receive it as its reply.
    doread(c, true);
    std::FILE* f = std::fopen(file.c_str(), "re");
    if (!f) {
        std::printf("Cannot open scriptfile %s:%s\n", file.c_str(), std::strerror(errno));
        return kExitOk;
    }
    bool body = false;
    std::string line;
    int ch;
    bool more = true;
    while (more) {
        line.clear();
        while ((ch = std::fgetc(f)) != EOF && ch != '\n')
            if (line.size() < kLineMax) line += static_cast<char>(ch);
        more = ch != EOF;
        // Only an empty remainder ends the loop here: a last line without a line feed is still
        // sent, and more then stops the loop.
        if (!more && line.empty()) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        bool ok;
        // A server does not answer the lines of a message body, so waiting after each would cost
        // the idle limit every time. The single dot ends the body and is answered, so it goes
        // through sendr.
        if (body) {
            if (line == ".") {
                ok = sendr(c, line, true);
                body = false;
            } else {
                ok = c.sendline(line);
            }
        } else {
            ok = sendr(c, line, true);
            if (line == "data" || line == "DATA") body = true;
        }
        if (!ok) break;
    }
    std::fclose(f);
    read_to_end(c, false);
    return kExitOk;
}

int do_binary(Conn& c, const std::string& file) {
    doread(c, true);
    std::FILE* f = std::fopen(file.c_str(), "rbe");
    if (!f) {
        std::printf("Cannot open scriptfile %s:%s\n", file.c_str(), std::strerror(errno));
        return kExitOk;
    }
    // The chain stops at the first line that cannot be written, and then nothing of the file is
    // sent.
    bool ok = sendr(c, "EHLO quarnmtactl", true) && sendr(c, "MAIL FROM:<>", true) &&
              sendr(c, std::string("RCPT TO:<") + kBinaryRcpt + ">", true) &&
              sendr(c, "DATA", true);
    char buf[1024];
    std::size_t n;
    while (ok && (n = std::fread(buf, 1, sizeof buf, f)) > 0) ok = c.sendraw({buf, n});
    std::fclose(f);
    if (ok) ok = sendr(c, ".", true) && sendr(c, "QUIT", true);
    read_to_end(c, false);
    return kExitOk;
}

int do_testrcpt(Conn& c, int answer, const std::string& rcpt) {
    // The challenge in mtactl_main has already taken the greeting, so the three sendr calls
    // consume the replies to HELO, MAIL and RCPT. The last two lines go out unread, which leaves
    // the answer to the control command as the first line that read_to_end collects.
    bool ok = sendr(c, "HELO localhost", false) && sendr(c, "MAIL FROM:<>", false) &&
              sendr(c, "RCPT TO:<" + rcpt + ">", false) &&
              sendln(c, "xquarnctl " + std::to_string(answer) + " currentrcpts", false) &&
              sendln(c, "QUIT", false);
    (void)ok;
    std::string first;
    read_to_end(c, false, &first);
    return is_refusal(first) ? kExitRefused : kExitOk;
}

}  // namespace

// --- parsing -------------------------------------------------------------------------------

Options parse_args(const std::vector<std::string>& args) {
    Options o;
    std::size_t i = 0;
    // Moves i onto the value; the ++i at the end of the loop then steps past it. With "-p 25
    // status", i goes from 0 to 1 to 2 and "status" becomes the first word.
    auto value = [&](std::string& into) {
        if (i + 1 < args.size()) into = args[++i];
    };
    // The last argument is never taken as a switch, so a switch in the loop has an argument after
    // it. It is left as a word, which is why mtactl_main tests the command word for -h as well.
    while (i + 1 < args.size() && !args[i].empty() && args[i][0] == '-') {
        const std::string& a = args[i];
        if (a == "-p") {
            std::string v;
            value(v);
            o.port = std::atoi(v.c_str());
            o.port_given = true;
        } else if (a == "-n" || a == "-dom") {
            value(o.host);
            if (o.host.size() > kHostMax) o.host.resize(kHostMax);
        } else if (a == "-o") {
            value(o.bind);
        } else if (a == "-i") {
            value(o.conf);
        } else if (a == "-passwd") {
            value(o.passwd);
            if (o.passwd.size() > kPassMax) o.passwd.resize(kPassMax);
            o.passwd_given = true;
        } else if (a == "-h" || a == "-help") {
            o.help = true;
        }
        // An unknown switch is stepped over alone; the argument after it is looked at afresh.
        ++i;
    }
    // From the first word on nothing is parsed, so later words that begin with a dash reach the
    // command unchanged.
    for (; i < args.size(); ++i) o.words.push_back(args[i]);
    return o;
}

void scan_settings_line(std::string_view line, ConfValues& v) {
    std::string_view value;
    if (key_value(line, "smtp_port", value)) {
        const int p = leading_number(value);
        // A value that is no port leaves the earlier one in place. Among several good lines the
        // last one counts.
        if (p >= 0) v.port = p;
    } else if (key_value(line, "work_path", value)) {
        value = trim_end(value);
        if (value.size() <= kPathMax) {
            v.work_path.assign(value);
            v.has_work = true;
        }
    } else if (key_value(line, "quarnmtactl_host", value)) {
        value = trim_end(value);
        // Here the first non-empty host counts, unlike the port and the work path, where a later
        // line replaces an earlier one.
        if (v.host.empty() && value.size() <= kHostMax) v.host.assign(value);
    }
}

ConfValues scan_settings_text(std::string_view text) {
    ConfValues v;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        const std::string_view line = text.substr(0, lf);
        // A line over the limit is skipped whole, as in mtactl_main's reading of the file, so a
        // cut value is never used.
        if (line.size() <= kLineMax) scan_settings_line(line, v);
        // Must come before remove_prefix: npos + 1 wraps to zero, nothing would be removed and the
        // loop would not end.
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return v;
}

// The size test asks for a name before the ending, so ".msc" alone is no script.
bool is_script(std::string_view w) { return w.size() > 4 && ends_with(w, ".msc"); }
bool is_binary(std::string_view w) { return w.size() > 4 && ends_with(w, ".bin"); }
bool is_help(std::string_view w) {
    // The second character is tested too, so "-?" and "/?" ask for help like "?".
    return w == "help" || (!w.empty() && w[0] == '?') || (w.size() > 1 && w[1] == '?');
}

std::string control_line(int answer, const std::vector<std::string>& words) {
    std::string line;
    std::size_t from = 0;
    // The word smtp is dropped and the rest goes out as it stands: "smtp noop" gives "noop".
    // Otherwise the answer leads: "status" with answer 42 gives "xquarnctl 42 status". The line
    // ending is left to sendline.
    if (!words.empty() && words[0] == "smtp") {
        from = 1;
    } else {
        line = "xquarnctl " + std::to_string(answer) + " ";
    }
    for (std::size_t i = from; i < words.size(); ++i) {
        if (i > from) line += ' ';
        line += words[i];
    }
    return line;
}

bool is_log_session(const std::vector<std::string>& words) {
    // Looks at all the words, so sendlog behind smtp also makes a log session.
    return std::find(words.begin(), words.end(), "sendlog") != words.end();
}

ChallengeReader::Step ChallengeReader::feed(std::string_view bytes) {
    // Once a token or a refusal has been seen, later bytes are ignored and the same result is
    // repeated.
    if (done_) return finished_;
    Step step = Step::More;
    for (char ch : bytes) {
        if (ch != '\n') {
            // line_ outlives the call, so a line may arrive in pieces over several reads.
            if (line_.size() < kLineMax) line_ += ch;
            continue;
        }
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        const std::string line = std::move(line_);
        // A moved-from string has no defined content; the clear makes the next line start empty.
        line_.clear();
        if (line.rfind("token ", 0) == 0) {
            // 6 is the length of "token ", so "token 123" gives 123.
            token_ = std::atoi(line.c_str() + 6);
            done_ = true;
            finished_ = Step::Token;
            return finished_;
        }
        if (line.empty()) continue;
        if (line[0] == '5') {
            done_ = true;
            finished_ = Step::Refused;
            return finished_;
        }
        // Asks once only: a greeting of several 2xx lines must not send xtrauth several times.
        if (line[0] == '2' && !asked_) {
            asked_ = true;
            // Does not return yet, because a token or a refusal later in the same bytes takes
            // precedence over the request.
            step = Step::SendXtrauth;
        }
    }
    return step;
}

bool is_refusal(std::string_view line) {
    // Both the start and the end must match, so another -ERR line does not count. The line is
    // expected without its line ending, which read_to_end strips.
    return line.rfind("-ERR", 0) == 0 &&
           (ends_with(line, ", command rejected") || ends_with(line, "Denying access."));
}

std::string shown(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        // Where char is signed, bytes from 0x80 up would compare as negative and be dropped as
        // control characters; the cast keeps them.
        const auto u = static_cast<unsigned char>(ch);
        if (u >= 0x20 || ch == '\r' || ch == '\n' || ch == '\t') out += ch;
    }
    return out;
}

void usage(std::FILE* out) {
    std::fprintf(out, "quarnmtactl version %s\n", qn::kVersion);
    std::fputs(kUsageLine, out);
}

void dohelp(std::FILE* out) {
    std::fprintf(out, "quarnmtactl version %s\n", qn::kVersion);
    std::fputs(kUsageLine, out);
    std::fputs("\n", out);
    std::fputs("Switches:\n-n Contact mail server using the ip number given by dom\n", out);
    std::fputs("-p Use the port given by the port parameter to communicate with mail server\n",
               out);
    std::fputs("-i Use the config file given by the configfile parameter\n", out);
    std::fputs("\nCommand:\n", out);
    std::fputs("help       Displays this text\n", out);
    std::fputs("file.msc   Sends the scriptfile file.msc to the mail server\n", out);
    std::fputs("smtp       Sends any further arguments straight to the mail server\n", out);
    // From here down the names, sendlog apart, are not known to the program: control_line passes
    // any word on to the server.
    std::fputs("status     Displays a status report\n", out);
    std::fputs("shutdown   Tells the mail server to shutdown\n", out);
    std::fputs("reload     Tells the mail server to reload its config file\n", out);
    std::fputs("config <x> Shows the current config setting for command <x>\n", out);
    std::fputs("sendlog    Initiates a live logfile update\n", out);
    std::fputs("error\ninfo\ndebug      Changes the loglevel\n", out);
}

// --- the program --------------------------------------------------------------------------

int mtactl_main(int argc, char** argv) {
    if (argc < 2) {
        usage(stdout);
        return kExitOk;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    // Has to come before parse_args, which compares switches exactly. Only the first argument is
    // changed; later ones, such as a recipient, keep their case.
    qn::lower_in_place(args[0]);
    Options o = parse_args(args);
    if (o.help) {
        dohelp(stdout);
        return kExitOk;
    }
    if (o.words.empty()) {
        std::fputs(kUsageLine, stdout);
        return kExitOk;
    }
    const std::string cmd = o.words[0];
    // Alone, -h is the last argument and so the command word: it asks for help all the same.
    if (is_help(cmd) || cmd == "-h" || cmd == "-help") {
        dohelp(stdout);
        return kExitOk;
    }

    // The settings file, and the password directory it lies in.
    const std::string conf = o.conf.empty() ? std::string(qn::mailid_config()) : o.conf;
    // Keeps the final slash, so "/a/b.conf" gives "/a/"; a name without a slash leaves it empty. A
    // work_path in the settings replaces it.
    std::string passdir;
    if (const std::size_t slash = conf.rfind('/'); slash != std::string::npos)
        passdir = conf.substr(0, slash + 1);
    if (std::FILE* f = std::fopen(conf.c_str(), "re")) {
        ConfValues v;
        std::string line;
        int ch;
        bool more = true;
        while (more) {
            line.clear();
            // Marks the line so that it is skipped as a whole instead of being read as a shortened
            // setting.
            bool too_long = false;
            while ((ch = std::fgetc(f)) != EOF && ch != '\n') {
                if (line.size() < kLineMax)
                    line += static_cast<char>(ch);
                else
                    too_long = true;
            }
            more = ch != EOF;
            if (!too_long) scan_settings_line(line, v);
        }
        std::fclose(f);
        // What the command line gives stands before the settings file.
        if (v.port >= 0 && !o.port_given) o.port = v.port;
        if (v.has_work) passdir = v.work_path;
        if (o.host.empty()) o.host = v.host;
    } else {
        // Not fatal: the run goes on with what the command line gave, and the local host name
        // stands in for a missing host.
        std::printf("Cannot open config file %s: %s\n", conf.c_str(), std::strerror(errno));
    }
    if (o.host.empty()) o.host = tcp_hostname();

    // The password: the one given, else the stored one (asked for and
    // stored when there is none).
    std::string password = o.passwd;
    // A password from the command line, even an empty one, is used as given: it is neither looked
    // up, asked for nor stored.
    if (!o.passwd_given) {
        if (qn::get_pass(password, passdir.c_str()) != qn::kPassOk) qn::get_pass(password, "");
        if (password.empty()) {
            password = ask_password();
            if (password.empty()) {
                std::printf("No password given\n");
                return kExitUnreachable;
            }
            // A failed save only gives a message; the password typed in still serves this run.
            if (qn::save_pass(password.c_str(), passdir.c_str()) != qn::kPassOk)
                std::printf("Could not save the password in %sctlpass.dat\n", passdir.c_str());
        }
    }

    const int s = tcp_openx(o.host, o.port, o.bind);
    if (s < 0) {
        std::printf("Mail server may not be running on %s:%d.\n", o.host.c_str(), o.port);
        return kExitUnreachable;
    }
    // From here c owns the socket and closes it on every return below.
    Conn c(s);
    // Both run ahead of the challenge because they read the greeting themselves and hold their own
    // conversation.
    if (is_script(cmd)) return do_test(c, cmd);
    if (is_binary(cmd)) return do_binary(c, cmd);

    // The challenge.
    ChallengeReader challenge;
    // The usual course is a 2xx greeting, xtrauth sent in answer, then the token line. Step::More
    // simply reads on.
    for (;;) {
        std::string got;
        if (c.read_once(got, kIdleLimitMs) <= 0) break;
        const ChallengeReader::Step step = challenge.feed(got);
        if (step == ChallengeReader::Step::Refused) {
            std::printf("Destination sever does not understand quarnmtactl commands\n");
            return kExitOk;
        }
        if (step == ChallengeReader::Step::Token) break;
        if (step == ChallengeReader::Step::SendXtrauth && !c.sendraw("xtrauth\r\n")) break;
    }
    // Can only be worked out once the token is in. The answer, not the password, goes into the
    // control line.
    const int answer = qn::lib_hash(password.c_str(), challenge.token());

    if (cmd == "testrcpt") {
        if (o.words.size() < 2) {
            std::printf("Need a recipient to test\n");
            return kExitOk;
        }
        return do_testrcpt(c, answer, o.words[1]);
    }

    const std::string line = control_line(answer, o.words);
    const bool follow = is_log_session(o.words);
    std::printf("sending (%s)\n", line.c_str());
    std::fflush(stdout);
    c.sendline(line);
    // Sent right behind the command so that the server closes after its reply and read_to_end need
    // not wait out the idle limit. A log session leaves it out, since it has to stay open.
    if (!follow) c.sendraw("quit\r\n");
    std::string first;
    read_to_end(c, follow, &first);
    // With smtp the words are the user's own SMTP line, so a refusal text in the reply does not
    // change the exit status.
    return cmd != "smtp" && is_refusal(first) ? kExitRefused : kExitOk;
}

}  // namespace mtactl
