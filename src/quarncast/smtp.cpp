// smtp.cpp - the list server's SMTP client (see smtp.h).
//
// Owns the local bind address, the refused-recipient list and the time of
// the last stop-request check.  A run holds one connection (Conn) from its
// first connect to its QUIT; every wait on it goes through qnsvr_wait_fd,
// so the administration port is served while the SMTP server thinks.
#include "quarncast/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "quarncast/lists.h"
#include "quarncast/log.h"
#include "quarncast/qnsvr.h"
#include "quarncast/retry.h"
#include "quarncast/server.h"
#include "quarncast/settings.h"
#include "quarncast/tpl.h"
#include "shared/clock.h"
#include "shared/netaddr.h"
#include "shared/text.h"

namespace cast {

namespace {

// The client's state between sends, one instance reached through M(). An empty bind leaves the
// local address to the system. refused gathers addresses answered with 550 until refused_clear(),
// and secrets are texts that hide_secrets blanks in the debug log.
struct SmtpState {
    std::string bind;
    WordList refused;
    time_t last_stop_check = 0;
    std::vector<std::string> secrets;
    // Lookup children that have answered (or were killed) but may not have
    // been reaped yet; reaped without waiting at the next lookup.
    std::vector<pid_t> lookups;
};

SmtpState& M() {
    static SmtpState s;
    return s;
}

// waitpid with WNOHANG gives 0 while the child still runs, so that pid stays for the next call. A
// reaped child gives its pid and one that cannot be waited for gives -1, and both leave the list.
// Nothing here blocks on a slow child.
void reap_lookups() {
    auto& v = M().lookups;
    std::erase_if(v, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

// The resolver may wait on a silent name server for many seconds, and the
// list server must go on serving its administration port and seeing a
// stop meanwhile.  So a name is looked up by a child process that only
// resolves it and writes the answer - 'A' and the four bytes of the
// address, or 'E' and the resolver's error text - into a pipe, which is
// waited on like any reply.  An address literal never comes here.
bool lookup_name(const std::string& host, in_addr& out, std::string& err) {
    reap_lookups();
    int p[2];
    // Both ends are non-blocking because the parent waits in qnsvr_wait_fd, not in read.
    // Close-on-exec keeps the pipe out of programs started later.
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        err = std::string("no pipe for the lookup: ") + std::strerror(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        err = std::string("no process for the lookup: ") + std::strerror(errno);
        ::close(p[0]);
        ::close(p[1]);
        return false;
    }
    if (pid == 0) {
        ::close(p[0]);
        addrinfo hints{};
        // IPv4 only: the whole client works with sockaddr_in, and the cast of ai_addr below relies
        // on it.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
        std::string answer;
        if (rc == 0 && res) {
            const in_addr a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
            // The four raw bytes may include zeros, so the answer is built and sent by length: 1 +
            // 4 = 5 bytes, the size the parent checks for.
            answer = "A" + std::string(reinterpret_cast<const char*>(&a), sizeof a);
        } else {
            // The text is cut so that with its 'E' it is at most kLookupAnswerMax bytes. One byte
            // more would make the parent stop reading before the end of the pipe and treat the
            // lookup as failed.
            answer = "E" + std::string(gai_strerror(rc)).substr(0, kLookupAnswerMax - 1);
        }
        const ssize_t w = ::write(p[1], answer.data(), answer.size());
        // _exit rather than exit: the child is a copy of the server and must not flush the
        // server's buffered files or run its destructors.
        _exit(w == static_cast<ssize_t>(answer.size()) ? 0 : 1);
    }
    ::close(p[1]);
    // The parent has just given up its own write end. While it held that, the pipe would have a
    // writer left and the read below would not see the end after the child exits.
    std::string answer;
    bool ended = false;
    // One deadline covers the whole lookup. Each wait gets what is left of it, so an answer
    // arriving in pieces cannot stretch the time.
    const long long deadline = qn::clock_ms() + kLookupWaitMs;
    while (!ended && answer.size() <= kLookupAnswerMax) {
        const long long left = deadline - qn::clock_ms();
        if (left <= 0 || !qnsvr_wait_fd(p[0], POLLIN, static_cast<int>(left))) break;
        char buf[kLookupAnswerMax + 1];
        const ssize_t n = ::read(p[0], buf, sizeof buf);
        // A wake-up without data is no end of the answer; the loop goes back to compute the time
        // left. Only end of file or another read error sets ended.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            ended = true;
            break;
        }
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(p[0]);
    // Without an end of file the child may still sit in the resolver, so it is killed. It may not
    // be dead yet when reap_lookups runs, in which case its pid stays listed and is collected at a
    // later lookup.
    if (!ended) kill(pid, SIGKILL);
    M().lookups.push_back(pid);
    reap_lookups();
    // An address counts only when the end was seen and the length is exactly 5, so a cut-off
    // answer is not copied into out.
    if (ended && answer.size() == 1 + sizeof(in_addr) && answer[0] == 'A') {
        std::memcpy(&out, answer.data() + 1, sizeof out);
        return true;
    }
    if (ended && answer.size() > 1 && answer[0] == 'E')
        err = printable(answer.substr(1));
    else
        err = ended ? "the lookup gave no answer" : "no answer to the lookup within the time";
    return false;
}

// What the callers judge by. For "250-PIPELINING" followed by "250 HELP" it holds code 2, text
// "250 HELP" and pipelining true. Code 0 means that the last line did not start with a digit.
struct Reply {
    int code = 0;             // the first digit of the last line
    std::string text;         // the last line
    bool pipelining = false;  // a line announced PIPELINING
};

// One connection to the SMTP server.
class Conn {
  public:
    ~Conn() { close(); }
    bool is_open() const { return fd_ >= 0; }

    // Makes a fresh connection, dropping an earlier one first. On false err says why and the
    // object is closed; on true the socket is connected but the greeting has not been read, which
    // is left to open_session.
    bool open(const std::string& host_text, int port, std::string& err) {
        close();
        std::string host = lowered(host_text);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (qn::isip(host)) {
            if (host.front() == '[') host = host.substr(1, host.size() - 2);
            if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
                err = "not an address";
                return false;
            }
        } else if (!lookup_name(host, sa.sin_addr, err)) {
            return false;
        }
        // Non-blocking, so that connect, send and recv return at once and the waiting happens in
        // qnsvr_wait_fd, where the administration port is served.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) {
            qn::tcp_saveerror(errno);
            err = qn::tcperror();
            return false;
        }
        // The client gathers its own writes; a short command after the data
        // must not wait for the server's delayed acknowledgement.
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A local address that cannot be used does not stop the mail: the failure is logged and
        // connect then lets the system choose the address.
        if (!M().bind.empty()) {
            imsg("Binding outgoing connection to %s\n", M().bind.c_str());
            sockaddr_in local{};
            local.sin_family = AF_INET;
            if (inet_pton(AF_INET, M().bind.c_str(), &local.sin_addr) != 1 ||
                ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                // inet_pton returns 0 for malformed text without setting errno, so EINVAL stands
                // in when there is no error number to report.
                qn::tcp_saveerror(errno == 0 ? EINVAL : errno);
                imsg("LCL Bind failed - %.200s - will bind to free port instead\n", qn::tcperror());
            }
        }
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            // EINPROGRESS is the normal answer of a non-blocking connect. Any other error is final
            // for this attempt.
            if (errno != EINPROGRESS) {
                qn::tcp_saveerror(errno);
                err = qn::tcperror();
                close();
                return false;
            }
            if (!qnsvr_wait_fd(fd_, POLLOUT, kConnectWaitMs)) {
                err = "no answer to the connection within the time";
                close();
                return false;
            }
            // A socket also becomes writable when its connect fails, so the POLLOUT wake-up alone
            // proves nothing. SO_ERROR holds the real result, with 0 for connected.
            int soerr = 0;
            socklen_t len = sizeof soerr;
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerr, &len);
            if (soerr != 0) {
                qn::tcp_saveerror(soerr);
                err = qn::tcperror();
                close();
                return false;
            }
        }
        in_.clear();
        return true;
    }

    // May be called repeatedly, and the destructor does so too. Unread input is dropped with the
    // socket, so a reply of the old connection cannot be taken for one of the next.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        in_.clear();
    }

    // Sends the whole of data or returns false. One send may take just a part, which is cut off
    // the front before going on. After false an unknown part has gone out, so callers give up the
    // connection.
    bool put(std::string_view data) {
        while (!data.empty()) {
            // MSG_NOSIGNAL turns a write to a connection the server has closed into an error
            // return; otherwise SIGPIPE would end the daemon by default.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!qnsvr_wait_fd(fd_, POLLOUT, kWriteWaitMs)) return false;
                continue;
            }
            return false;
        }
        return true;
    }

    // A command line (the list server's own texts, at most 4999 characters).
    bool command(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        // Callers put the CR LF into the format themselves. The log line below drops these last
        // two characters.
        const std::string text = qn::vstrnprintf(4999, fmt, ap);
        va_end(ap);
        if (ini_true(qn::I_QUARNCAST_LOG_DATA))
            data_msg("-> %.100s", std::string(text.substr(0, text.size() - 2)).c_str());
        return put(text);
    }

    // One reply line within wait_ms of silence; false when the connection
    // ends, stays silent or sends more than a reply line can be without
    // ending it.  A line is cut to kReplyLineMax.
    bool line(std::string& out, int wait_ms) {
        // Buffered input is searched before the socket is touched. After pipelined commands one
        // recv may bring "250 ok\r\n550 no\r\n"; the first call returns "250 ok" and the next
        // returns "550 no" without waiting. The wait starts anew after each piece received, so
        // wait_ms limits silence and not the total time.
        for (;;) {
            const std::size_t nl = in_.find('\n');
            if (nl != std::string::npos) {
                out = in_.substr(0, nl);
                in_.erase(0, nl + 1);
                if (!out.empty() && out.back() == '\r') out.pop_back();
                if (out.size() > kReplyLineMax) out.resize(kReplyLineMax);
                dmsg("<-- %.200s", printable(out).c_str());
                return true;
            }
            // Reached only when the buffer holds no line feed, so this limits a single unfinished
            // line and not several complete ones.
            if (in_.size() > kReplyBufMax) return false;
            if (!qnsvr_wait_fd(fd_, POLLIN, wait_ms)) return false;
            char buf[8192];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return false;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return false;
            }
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // A whole reply, its continuation lines included.
    bool reply(Reply& r, const char* what, int wait_ms) {
        r = Reply{};
        for (int i = 0; i < kReplyLinesMax; ++i) {
            std::string l;
            if (!line(l, wait_ms)) {
                emsg("Socket closed while expecting %.200s", what);
                return false;
            }
            const std::string upper = [&] {
                std::string u = l;
                for (char& c : u)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                return u;
            }();
            // The keyword starts after the three digits and the separator, at position 4, so the
            // line needs 4 + 10 = 14 characters. It is compared in upper case while l keeps its
            // own case for r.text.
            if (upper.size() >= 14 && upper.compare(4, 10, "PIPELINING") == 0) r.pipelining = true;
            // A '-' after the three digits announces another line; a blank or the end of the line
            // closes the reply. The code is taken from that last line.
            const bool more = l.size() > 3 && l[3] == '-';
            r.text = l;
            if (!more) {
                r.code = response_code(l);
                return true;
            }
        }
        // The rest of such a reply is still unread and would be taken for the answer to the next
        // command. Callers therefore treat false like a lost connection.
        emsg("Reply to %.200s has too many lines", what);
        return false;
    }

  private:
    int fd_ = -1;
    std::string in_;
};

// The message data of one copy, gathered into writes of at most kOutBuf.
class DataWriter {
  public:
    explicit DataWriter(Conn& c) : c_(c) { buf_.reserve(kOutBuf); }
    bool write(std::string_view data) {
        // What is gathered goes out first when the new data does not fit. That also keeps the
        // order when data larger than kOutBuf is then sent directly, past the buffer.
        if (buf_.size() + data.size() > kOutBuf && !flush()) return false;
        if (data.size() > kOutBuf) return c_.put(data);
        buf_.append(data);
        return true;
    }
    bool flush() {
        if (buf_.empty()) return true;
        const bool ok = c_.put(buf_);
        if (!ok) imsg("bf_flush failed wrote %d/%d\n", 0, static_cast<int>(buf_.size()));
        // Emptied after a failure as well. The copy cannot be continued then, since part of the
        // buffer may already have been sent.
        buf_.clear();
        return ok;
    }
    // One line of the message: dot-stuffed, ended with CR LF.
    bool line(std::string_view l) {
        // SMTP ends the data at a line holding a single dot, and the receiver removes one leading
        // dot from other lines. So "." goes out as ".." and ".abc" as "..abc".
        if (!l.empty() && l[0] == '.' && !write(".")) return false;
        return write(l) && write("\r\n");
    }

  private:
    Conn& c_;
    std::string buf_;
};

// One piece of a line of the message: up to its line feed, or
// kDataLineMax characters.  False at the end.
bool read_piece(FILE* f, std::string& out) {
    out.clear();
    int c;
    // Tells an unfinished last line from the end of the file: text without a final line feed is
    // returned as a piece, and the next call returns false. An empty line returns true with out
    // empty.
    bool any = false;
    while ((c = std::getc(f)) != EOF) {
        any = true;
        if (c == '\n') return true;
        out.push_back(static_cast<char>(c));
        if (out.size() >= kDataLineMax) return true;
    }
    return any;
}

// The line with every secret of the message blanked out, for the log.
std::string hide_secrets(std::string line) {
    for (const std::string& secret : M().secrets) {
        // An empty text is found at every position and would keep the loop below from moving on. A
        // real secret is replaced by as many stars as it has characters, so "x abc y" becomes "x
        // *** y" and its length stays the same.
        if (secret.empty()) continue;
        for (std::size_t p = line.find(secret); p != std::string::npos;
             p = line.find(secret, p + secret.size()))
            line.replace(p, secret.size(), std::string(secret.size(), '*'));
    }
    return line;
}

// A name starting with a slash or backslash is a full path and stays as it is; other names are
// taken relative to quarncast_path.
std::string footer_path(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return name;
    return file_list(name);
}

// Writes a footer into the copy, one dot-stuffed line at a time.
bool write_footer(DataWriter& w, const std::string& text) {
    // The CR is taken off because w.line adds its own CR LF. A final line feed makes no extra
    // empty line: for "a\n" p becomes 2, the size, and the loop ends. For "a\nb" the last line
    // ends at the text's end and is still written.
    std::size_t p = 0;
    while (p < text.size()) {
        std::size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        std::string_view l(text.data() + p, e - p);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!w.line(l)) return false;
        p = e + 1;
    }
    return true;
}

// What send_data knows while it passes through one copy; each copy starts with a new one. html and
// plain mean that such a part is open and still waits for the boundary that closes it. qp goes to
// tpl_footer, so that the footer suits the part's encoding.
struct MimeState {
    bool header = true;
    bool dropping_to = false;  // inside a To header that to_user drops
    std::string boundary;
    bool html = false;
    bool plain = false;
    bool qp = false;
    bool html_footer = false;   // an HTML footer went in
    bool plain_footer = false;  // a plain footer went in at a boundary
};

std::string boundary_of(std::string_view line) {
    std::size_t at = strstrnc(line, "boundary=");
    // The length of the text looked for: 9 for "boundary=" and 10 for the form with a blank before
    // the sign. For a line with boundary="abc" the scan passes the quote, stops at the next one
    // and returns abc.
    std::size_t skip = 9;
    if (at == std::string_view::npos) {
        at = strstrnc(line, "boundary =");
        skip = 10;
    }
    if (at == std::string_view::npos) return "";
    std::size_t p = at + skip;
    while (p < line.size() && (line[p] == ' ' || line[p] == '"')) ++p;
    const std::size_t e = line.find_first_of("\"\r ", p);
    return std::string(line.substr(p, e == std::string_view::npos ? e : e - p));
}

// One kind of part a footer closes: the option naming its footer, the
// texts of its log lines, and where the message state keeps it.
struct PartFooter {
    ListOption option;
    const char* found;    // "Found mime boundary" with its cut
    const char* applied;  // "applied ... footer template"
    // Pointers to the flags in MimeState, so that close_part serves both kinds of part with the
    // same code: open is set by a Content-Type line, done once the footer went in.
    bool MimeState::*open;
    bool MimeState::*done;
};

const PartFooter kHtmlFooter{L_FOOTER_HTML, "Found mime boundary (%.200s)\n",
                             "applied html footer template '%.200s' to message", &MimeState::html,
                             &MimeState::html_footer};
const PartFooter kPlainFooter{L_FOOTER, "Found mime boundary (%.100s)\n",
                              "applied plain footer template '%.200s' to message",
                              &MimeState::plain, &MimeState::plain_footer};

// At a boundary line that closes a part of this kind: its footer goes in
// before the line, once per message.  False when a write failed.
bool close_part(DataWriter& w, MimeState& m, const LIST* list, const PartFooter& k) {
    if (!(m.*k.open)) return true;
    imsg(k.found, m.boundary.c_str());
    // Sends the gathered text before the footer is looked up, so a dead connection shows before
    // that work is done.
    if (!w.flush()) return false;
    const std::string& name = l_str(list, k.option);
    if (!(m.*k.done) && !name.empty()) {
        std::string text;
        if (tpl_footer(footer_path(name), m.qp, text)) {
            if (!write_footer(w, text) || !w.write("\r\n")) return false;
            imsg(k.applied, name.c_str());
            // Set only after the footer was really written. If its file cannot be read the flag
            // stays false, and a later part of this kind tries again.
            m.*k.done = true;
        } else {
            emsg("failed to open footer file, {%.200s}", name.c_str());
        }
    }
    // Closed whether or not a footer went in, since the boundary ends the part in either case. The
    // encoding belonged to that part too; the next one states its own.
    m.*k.open = false;
    m.qp = false;
    return true;
}

bool footer_at_boundary(DataWriter& w, MimeState& m, const LIST* list) {
    return close_part(w, m, list, kHtmlFooter) && close_part(w, m, list, kPlainFooter);
}

// The message from start to its end, as one copy's data.  member is the
// recipient of a single-mode copy ("" for a batch).
bool send_data(Conn& c, FILE* msg, long start, const std::string& member, LIST* list, bool single) {
    // The same open file serves every copy of a send, so each begins by going back to the
    // message's start.
    if (std::fseek(msg, start, SEEK_SET) != 0) return false;
    DataWriter w(c);
    MimeState m;
    const bool to_user = l_true(list, L_TO_USER);
    const bool body_template = l_true(list, L_BODY_TEMPLATE);
    tpl_var_add("list_member", member);
    tpl_var_add("h_user", member);
    std::string l;
    while (read_piece(msg, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        imsg("data-> len %d", static_cast<int>(l.size()));
        // Message text reaches the log only at debug level and with its secrets blanked; the line
        // above gives just the length.
        if (log_level() == L_DEBUG) dmsg("data-> %.90s", hide_secrets(l).c_str());
        if (m.header) {
            // A header may be folded over several lines, the later ones starting with a blank or
            // tab. These belong to the dropped To header and must go with it, or they would be
            // read as part of the header before it.
            if (m.dropping_to && !l.empty() && (l[0] == ' ' || l[0] == '\t')) continue;
            m.dropping_to = false;
            if (to_user && l.compare(0, 3, "To:") == 0) {
                m.dropping_to = true;
                continue;
            }
            if (l.empty()) {
                // The added headers go in just before the empty line that ends the header. That
                // empty line itself is written by the common w.line further down. Batches get none
                // of them, as there is no single member to name.
                if (single) {
                    char buf[600];
                    std::snprintf(buf, sizeof buf, "X-listMember: %.200s [%.200s]", member.c_str(),
                                  cur_list_name().c_str());
                    if (!w.line(buf)) return false;
                    if (to_user && !w.line("To: " + member.substr(0, 200))) return false;
                }
                m.header = false;
            } else if (qn::icontains(l, "boundary=") || qn::icontains(l, "boundary =")) {
                // Looked for on each header line that is not dropped, so a definition on a folded
                // line of Content-Type is found too. Definitions inside the body are not followed.
                m.boundary = boundary_of(l);
                imsg("Found boundary definition (%.200s)\n", m.boundary.c_str());
            }
        } else if (!m.boundary.empty() && l.find(m.boundary) != std::string::npos) {
            // With boundary abc, the first "--abc" finds no part open and changes nothing. After a
            // text/plain part the next "--abc" gets the plain footer before it, and after a
            // text/html part "--abc--" gets the HTML footer before it.
            if (!footer_at_boundary(w, m, list)) return false;
        }
        // Checked after the boundary step, in header and body alike, so a Content-Type line opens
        // its part once the boundary before it has closed the previous one.
        if (qn::icontains(l, "Content-Type: text/html")) m.html = true;
        if (qn::icontains(l, "Content-Type: text/plain")) m.plain = true;
        if (qn::icontains(l, "Content-Transfer-Encoding: quoted-printable")) m.qp = true;
        if (body_template) tpl_replace_vars(l, kDataLineMax);
        if (!w.line(l)) return false;
    }
    if (!w.flush()) return false;
    dmsg("end of file (%.200s)", member.c_str());
    tpl_var_add("list_member", member);
    tpl_var_add("h_user", member);
    // A footer that went in at a boundary is the copy's footer; a second one
    // after the closing boundary would stand outside every part.
    const std::string& name = l_str(list, L_FOOTER);
    // Reached with no footer in place for a message without parts, or when no boundary closed a
    // part with a usable footer. The plain footer then follows the last line.
    if (!m.html_footer && !m.plain_footer && !name.empty()) {
        std::string text;
        if (tpl_footer(footer_path(name), m.qp, text)) {
            if (!write_footer(w, text) || !w.flush()) return false;
            imsg("applied footer template '%.200s' to message", name.c_str());
        } else {
            imsg("failed to open footer file, {%.200s}", name.c_str());
        }
    }
    return true;
}

// How a transaction ended for send_copy. done means that the recipients were sorted, not that the
// copy was taken. After lost the same recipients are tried on a new connection; mail_temp keeps
// the rest for a retry, and mail_perm gives the rest up.
enum class Tx { done, lost, mail_temp, mail_perm };

// Recipients sorted by the server's answers. One is filled per transaction, and a second gathers
// the refusals of the whole run. The addresses in r550 are also in refused.
struct Judged {
    std::vector<std::string> accepted;
    std::vector<std::string> kept;
    std::vector<std::string> refused;  // for good (5xx)
    std::vector<std::string> r550;     // of them, with 550
};

// Sorts one RCPT reply.
void judge(const std::string& rcpt, const Reply& r, Judged& j, bool batched) {
    if (r.code == 2) {
        j.accepted.push_back(rcpt);
        return;
    }
    if (r.code == 4) {
        imsg("Recipient %.200s refused for now, kept for a retry: %.200s", rcpt.c_str(),
             r.text.c_str());
        j.kept.push_back(rcpt);
        return;
    }
    // Reached by any first digit other than 2 and 4, including 0 for a reply that starts with no
    // digit. Of these only replies starting with 550 go into r550 and may later reach
    // refused_list().
    emsg("Invalid destination user %.200s, you might like to REMOVE them from the users.lst file.",
         rcpt.c_str());
    if (batched)
        emsg("SMTP server said: %.100s", r.text.c_str());
    else
        emsg("SMTP server said: %.200s", r.text.c_str());
    j.refused.push_back(rcpt);
    if (r.text.compare(0, 3, "550") == 0) j.r550.push_back(rcpt);
}

// Refusals that left nobody taken: the server's or its relay's fault.
void refused_as_fault(Judged& j, const std::string& why) {
    emsg(
        "Every recipient was refused (%.200s): taken for a fault of the SMTP server or of its "
        "relaying, %d recipients kept for a retry",
        why.c_str(), static_cast<int>(j.refused.size()));
    // Moved before the lists are cleared. Emptying r550 matters as much: otherwise members would
    // be noted as refused through a fault that is not theirs.
    j.kept.insert(j.kept.end(), j.refused.begin(), j.refused.end());
    j.refused.clear();
    j.r550.clear();
}

Tx transaction(Conn& c, FILE* msg, long start, const std::vector<std::string>& todo,
               std::size_t idx, std::size_t count, const std::string& from, LIST* list,
               bool batched, bool pipelining, bool members, SendOutcome& out, Judged& run) {
    Reply r;
    if (!c.command("MAIL FROM:<%.200s>\r\n", from.c_str()) ||
        !c.reply(r, "From response", kReplyWaitMs))
        return Tx::lost;
    if (r.code == 4) {
        emsg("Bad from response %.200s", r.text.c_str());
        return Tx::mail_temp;
    }
    // 4 has been dealt with above, so this takes 5 and higher as well as 0 and 1; the sender
    // counts as refused for good.
    if (r.code > 3 || r.code < 2) {
        emsg("Bad from response %.200s", r.text.c_str());
        return Tx::mail_perm;
    }
    Judged j;
    const std::string member = batched ? std::string() : todo[idx];
    if (!batched) {
        tpl_var_add("list_member", member);
        tpl_var_add("h_user", member);
    }
    if (pipelining && count > 1) {
        std::string cmds;
        const bool log_data = ini_true(qn::I_QUARNCAST_LOG_DATA);
        for (std::size_t k = 0; k < count; ++k) {
            cmds += "RCPT TO:<" + todo[idx + k].substr(0, 200) + ">\r\n";
            // These commands bypass Conn::command, which logs what it sends, so the logging is
            // done here.
            if (log_data) data_msg("-> RCPT TO:<%.100s>", todo[idx + k].c_str());
            imsg("Sending message to %.200s", todo[idx + k].c_str());
        }
        if (!c.put(cmds)) return Tx::lost;
        for (std::size_t k = 0; k < count; ++k) {
            if (!c.reply(r, "To response", kReplyWaitMs)) return Tx::lost;
            judge(todo[idx + k], r, j, batched);
        }
    } else {
        for (std::size_t k = 0; k < count; ++k) {
            if (!c.command("RCPT TO:<%.200s>\r\n", todo[idx + k].c_str())) return Tx::lost;
            imsg("Sending message to %.200s", todo[idx + k].c_str());
            if (!c.reply(r, "To response", kReplyWaitMs)) return Tx::lost;
            judge(todo[idx + k], r, j, batched);
        }
    }
    if (batched) imsg("Sent block of %d recipients", static_cast<int>(count));
    out.accepted += static_cast<int>(j.accepted.size());
    // When a whole batch of members is refused the server is suspected, not the members: three
    // replies of 550 give three kept and none refused. A single accepted or postponed recipient
    // lets the refusals stand. In single mode a transaction has one recipient and proves nothing,
    // so send_copy decides at its end.
    if (members && batched && j.accepted.empty() && j.kept.empty() && !j.refused.empty())
        refused_as_fault(j, r.text);
    if (!j.accepted.empty()) {
        if (!c.command("DATA\r\n") || !c.reply(r, "Data response", kReplyWaitMs)) return Tx::lost;
        if (r.code == 3) {
            // On false the server is still waiting for data and no closing dot has been sent. No
            // command can follow on this connection, so it has to be given up.
            if (!send_data(c, msg, start, member, list, !batched)) return Tx::lost;
            // The closing dot goes through command() because DataWriter::line would double it. It
            // stands on a line of its own, since each line of the data ended with CR LF.
            if (!c.command(".\r\n") || !c.reply(r, "End of message", kDataEndWaitMs))
                return Tx::lost;
            if (r.code == 2) {
                out.sent += static_cast<int>(j.accepted.size());
            } else if (r.code == 4) {
                emsg("Copy for %d recipients refused for now, kept for a retry: %.200s",
                     static_cast<int>(j.accepted.size()), r.text.c_str());
                // The server took the recipients but postponed the copy, so they move to the
                // retry. On a final refusal below they are only logged and join neither kept nor
                // refused.
                j.kept.insert(j.kept.end(), j.accepted.begin(), j.accepted.end());
            } else {
                emsg("Copy for %d recipients not sent: SMTP server said: %.200s",
                     static_cast<int>(j.accepted.size()), r.text.c_str());
            }
        } else if (r.code == 4) {
            emsg("DATA refused for now, copy for %d recipients kept for a retry: %.200s",
                 static_cast<int>(j.accepted.size()), r.text.c_str());
            j.kept.insert(j.kept.end(), j.accepted.begin(), j.accepted.end());
        } else {
            emsg("DATA refused, copy for %d recipients not sent: SMTP server said: %.200s",
                 static_cast<int>(j.accepted.size()), r.text.c_str());
        }
    }
    out.kept.insert(out.kept.end(), j.kept.begin(), j.kept.end());
    run.refused.insert(run.refused.end(), j.refused.begin(), j.refused.end());
    run.r550.insert(run.r550.end(), j.r550.begin(), j.r550.end());
    return Tx::done;
}

// Connects and greets: 1 ready, 0 the server answered badly (try again),
// -1 no connection could be made.
int open_session(Conn& c, const std::string& host, int port, bool& pipelining, std::string& err) {
    // On 0 the connection may still be open and the caller closes it; on -1 open() has done so
    // already.
    pipelining = false;
    if (!c.open(host, port, err)) return -1;
    Reply r;
    if (!c.reply(r, "Greeting", kReplyWaitMs)) return 0;
    if (r.code != 2) {
        emsg("Bad greeting %.200s", r.text.c_str());
        return 0;
    }
    const std::string me = tcp_hostname();
    if (!c.command("EHLO %.200s\r\n", me.c_str()) || !c.reply(r, "Helo response", kReplyWaitMs))
        return 0;
    // A server that does not know EHLO answers with 5 and is greeted with HELO. pipelining then
    // stays false, as only the reply to EHLO can announce it.
    if (r.code == 5) {
        if (!c.command("HELO %.200s\r\n", me.c_str()) || !c.reply(r, "Helo response", kReplyWaitMs))
            return 0;
    } else {
        pipelining = r.pipelining;
    }
    if (r.code >= 4 || r.code < 2) {
        emsg("Bad helo response %.200s", r.text.c_str());
        return 0;
    }
    return 1;
}

}  // namespace

std::string smtp_host() {
    const std::string h = ini_get(qn::I_QUARNCAST_SMTP_HOST);
    return h.empty() ? "127.0.0.1" : h;
}

// "mail:2525" gives mail and 2525. A port that is no number or lies outside 1 to 65535, as in
// "mail:abc" or "mail:70000", leaves 25. The text is cut to 100 characters before it is split.
void split_host(std::string_view text, std::string& host, int& port) {
    text = text.substr(0, 100);
    const std::size_t colon = text.find(':');
    host = std::string(text.substr(0, colon));
    port = 25;
    if (colon != std::string_view::npos) {
        const int p = std::atoi(std::string(text.substr(colon + 1)).c_str());
        if (p > 0 && p < 65536) port = p;
    }
}

// Leading blanks are skipped, so " 250 ok" gives 2. An empty reply or one starting with another
// character gives 0, which callers handle as a bad answer.
int response_code(std::string_view reply) {
    const std::size_t p = reply.find_first_not_of(" \t");
    if (p == std::string_view::npos) return 0;
    dmsg("response code starts %c", reply[p]);
    return reply[p] >= '0' && reply[p] <= '9' ? reply[p] - '0' : 0;
}

// The address is not checked here. One that cannot be used is found at the next connect, which
// logs it and goes on without it.
void tcp_set_bind(std::string_view address) { M().bind = std::string(address.substr(0, 100)); }

std::string tcp_hostname() {
    char buf[256] = "";
    if (gethostname(buf, sizeof buf) != 0) {
        std::printf("tcp: Can't get host name %s\n", std::strerror(errno));
        return "localhost";
    }
    // Ends the text in any case, as gethostname need not do so for a name it had to cut, and
    // limits what goes into the EHLO command to 190 characters.
    buf[190] = 0;
    std::string h = buf;
    // A name the system gave with a blank or control byte would break the command.
    if (h.empty() || !address_safe(h) || h.find(' ') != std::string::npos) return "localhost";
    return h;
}

SendOutcome send_copy(FILE* msg, const std::vector<std::string>& rcpts, const std::string& from,
                      const std::string& host_text, LIST* list, bool members) {
    SendOutcome out;
    // The message runs from the file's present position to its end. Each copy is read from here
    // again, and the position is restored before the final return.
    const long start = std::ftell(msg);
    // Footers and body templates name the list's addresses and name.
    if (list) set_template_variables(list);
    const bool batched = l_true(list, L_SEND_FASTER);
    imsg("Faster setting is (%d) \n", batched ? 1 : 0);
    std::string host;
    int port = 25;
    split_host(host_text, host, port);
    imsg("Sending through SMTP server %.200s port %d", host.c_str(), port);
    if (!address_safe(from)) {
        emsg("Envelope sender (%.200s) cannot stand in a MAIL command, mail given up",
             printable(from).c_str());
        // Nothing is kept here: the sender would be just as unusable at a retry.
        out.result = 1;
        return out;
    }
    // The usable recipients. Those left out are logged and counted nowhere else. When none remain
    // the loop below is not entered and no connection is made.
    std::vector<std::string> todo;
    for (const std::string& r : rcpts) {
        if (!r.empty() && address_safe(r) && r.find(' ') == std::string::npos)
            todo.push_back(r);
        else
            emsg("Recipient (%.200s) cannot stand in an RCPT command, left out",
                 printable(r).c_str());
    }
    Conn c;
    Judged run;  // the refusals of the whole run
    bool pipelining = false;
    bool gave_up = false;
    // Counted over the whole send and not reset after a good connection, so a server that keeps
    // dropping the connection cannot hold the loop for ever. What is unserved when the attempts
    // run out is kept.
    int attempts = 0;
    std::size_t idx = 0;
    // Hands the recipients from from_idx on to the retry and moves idx to the end, so that none of
    // them is served here as well.
    auto keep_rest = [&](std::size_t from_idx) {
        out.kept.insert(out.kept.end(), todo.begin() + static_cast<long>(from_idx), todo.end());
        idx = todo.size();
    };
    while (idx < todo.size()) {
        if (!c.is_open()) {
            bool ok = false;
            while (attempts < kAttemptsPerSend && !ok) {
                if (attempts > 0) {
                    imsg("Trying again %d attempts\n", attempts);
                    qnsvr_sleep(1);
                    // A stop may have been asked for during the second just waited.
                    if (shutdown_requested()) break;
                }
                ++attempts;
                std::string err;
                const int r = open_session(c, host, port, pipelining, err);
                if (r == 1) {
                    ok = true;
                } else if (r < 0) {
                    // A connection that cannot be made ends the attempts at once, without the
                    // pause and the other tries given to a server that answered badly.
                    out.unreachable = true;
                    out.error = err;
                    break;
                } else {
                    // Also keeps the QUIT at the end from being sent on a session that was not
                    // greeted properly.
                    c.close();
                }
            }
            if (!ok) {
                if (shutdown_requested()) out.stopping = true;
                keep_rest(idx);
                break;
            }
        }
        // Asked between transactions, where each recipient is either finished or untouched, so
        // keep_rest(idx) hands over exactly the untouched ones.
        if (stop_check(false)) {
            out.stopping = true;
            keep_rest(idx);
            break;
        }
        const std::size_t count =
            batched ? std::min<std::size_t>(kBatch, todo.size() - idx) : std::size_t{1};
        const Tx t = transaction(c, msg, start, todo, idx, count, from, list, batched, pipelining,
                                 members, out, run);
        if (t == Tx::lost) {
            c.close();
            // idx has not moved, so the same block is tried again after a new connection.
            continue;
        }
        if (t == Tx::mail_temp) {
            keep_rest(idx);
            break;
        }
        if (t == Tx::mail_perm) {
            // The recipients not yet served are dropped, not kept; the caller learns of it through
            // result 1. What earlier blocks achieved stays in out.
            gave_up = true;
            idx = todo.size();
            break;
        }
        idx += count;
        if (idx < todo.size()) {
            Reply r;
            // If no recipient of the block was accepted there was no DATA, and the server still
            // has the old MAIL open; RSET clears it before the next one. The code of the reply is
            // not looked at, but a missing reply closes the connection and the loop opens another.
            if (!c.command("RSET\r\n") || !c.reply(r, "Rset", kReplyWaitMs)) c.close();
        }
    }
    if (c.is_open()) {
        c.command("QUIT\r\n");
        // The answer to QUIT is read and ignored, as the outcome of the send is settled by now.
        std::string last;
        c.line(last, kReplyWaitMs);
        c.close();
    }
    if (gave_up) {
        out.result = 1;
        emsg("SMTP connection finish un-successfully");
    }
    // The single-mode counterpart of the check in transaction(), made over the whole run: with
    // three members each answered 550, all three go to out.kept. One accepted recipient is enough
    // to let the refusals stand.
    if (members && !batched && out.accepted == 0 && !run.refused.empty()) {
        run.kept.clear();
        refused_as_fault(run, "one by one");
        out.kept.insert(out.kept.end(), run.kept.begin(), run.kept.end());
    }
    // Must follow the check above, which empties run.r550 when the refusals are taken for the
    // server's fault.
    for (const std::string& r : run.r550) word_addend(M().refused, r);
    std::fseek(msg, start, SEEK_SET);
    return out;
}

// Sends a message, then sees to what was left over. The result is 1 only when the envelope sender
// was unusable or refused for good; recipients kept for a retry do not change it.
int email_message(FILE* msg, const std::vector<std::string>& rcpts, const std::string& from,
                  const std::string& host, LIST* list, bool members) {
    const long start = std::ftell(msg);
    const SendOutcome out = send_copy(msg, rcpts, from, host, list, members);
    if (!out.kept.empty()) {
        if (out.unreachable) {
            std::string h;
            int port = 25;
            split_host(host, h, port);
            emsg("Could not connect to SMTP server %.200s:%d %.200s, will keep trying", h.c_str(),
                 port, out.error.c_str());
        }
        // Comes before the stop below, since stop_now() does not return and the unserved
        // recipients would be lost. The position was put back to start by send_copy.
        retry_keep(msg, start, list, from, out.kept, qn::clock_now(), members);
    }
    if (out.stopping && !stop_deferred()) stop_now();
    return out.result;
}

int email_message(FILE* msg, const UserChain& rcpts, const std::string& from,
                  const std::string& host, LIST* list, bool members) {
    std::vector<std::string> v;
    v.reserve(rcpts.size());
    for (const USER& u : rcpts) v.push_back(u.name);
    return email_message(msg, v, from, host, list, members);
}

// Each secret stays in force for all later messages until smtp_secrets_clear(). An empty one is
// ignored, as there is nothing to blank.
void smtp_secret(const std::string& secret) {
    if (!secret.empty()) M().secrets.push_back(secret);
}

void smtp_secrets_clear() { M().secrets.clear(); }

// Gives the live list and not a copy: later sends add to it and refused_clear() empties it for
// holders of the reference too.
WordList& refused_list() { return M().refused; }

void refused_clear() { M().refused.clear(); }

bool stop_check(bool force) {
    const time_t now = qn::clock_now();
    // Serving the port and looking for the exit file are spaced out, since send_copy asks before
    // every transaction. The first call looks at once because the stored time starts at 0. The
    // flag is asked on every call, so a stop already noted is seen without this delay.
    if (force || now - M().last_stop_check > kStopCheckSeconds) {
        // Noted before the port is served, so a further unforced call from within that serving
        // would not start another round.
        M().last_stop_check = now;
        qnsvr_serve_now();
        check_exit_file();
    }
    return shutdown_requested();
}

void smtp_reset_for_test() { M() = SmtpState{}; }

}  // namespace cast
