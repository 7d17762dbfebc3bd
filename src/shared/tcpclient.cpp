// tcpclient.cpp - the companion programs' blocking TCP client (see
// tcpclient.h).
#include "shared/tcpclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "shared/clock.h"
#include "shared/companion.h"
#include "shared/fdio.h"
#include "shared/netaddr.h"
#include "shared/text.h"

namespace tcpc {

namespace {

// Holds one blocking SMTP conversation: it connects within a deadline, writes text, reads framed
// replies and can relay two descriptors to the server. Connects and reply reads wait in wait_fd
// against an absolute deadline, while writes rely on the send time-out that connect_one puts on
// the socket. Most failures leave their errno through tcp_saveerror before returning, so the
// caller can ask for the reason afterwards. The debug flag and the cached host name are shared by
// the whole process; CrlfFixer, ReplyReader and DataOut each carry their own state between calls,
// so one object must serve one stream from start to end.
constexpr std::size_t kDataFlush = 16 * 1024;  // gathered data bytes sent in one go

// host is 200 bytes (190 + 10), so index kHostMax is inside the array and tcp_hostname can put a
// terminator there after a name of full length.
struct TcpClient {
    bool debug = false;
    std::array<char, kHostMax + 10> host{};
};

TcpClient& st() {
    static TcpClient s;
    return s;
}

// Call it directly after the failing call, before anything else can change errno.
void save_errno() { qn::tcp_saveerror(errno); }

// The address of a dotted quad (brackets allowed) or of a numeric IPv6
// text; false for anything else.
bool numeric_addr(std::string_view text, int family, sockaddr_storage& ss, socklen_t& len) {
    // Clears the port and the other fields that inet_pton does not fill; the port is added later
    // by set_port, or stays 0 for a local address, which lets the system choose one.
    std::memset(&ss, 0, sizeof ss);
    if (qn::isip(text)) {
        // AF_UNSPEC accepts either kind; a definite family refuses the other, so a local IPv4
        // address is never bound to an IPv6 socket.
        if (family != AF_UNSPEC && family != AF_INET) return false;
        std::string quad(text);
        if (!quad.empty() && quad.front() == '[') quad = quad.substr(1, quad.size() - 2);
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        if (inet_pton(AF_INET, quad.c_str(), &sin->sin_addr) != 1) return false;
        sin->sin_family = AF_INET;
        len = sizeof(sockaddr_in);
        return true;
    }
    if (family != AF_UNSPEC && family != AF_INET6) return false;
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string t(text);
    if (inet_pton(AF_INET6, t.c_str(), &sin6->sin6_addr) != 1) return false;
    sin6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
    return true;
}

// The family must already be set, since it decides which structure the port is written through.
void set_port(sockaddr_storage& ss, int port) {
    if (ss.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
}

// errno is taken before close, which may change it, so the caller's reason survives.
int fail_close(int s) {
    const int err = errno;
    close(s);
    qn::tcp_saveerror(err);
    return -1;
}

// Waits until fd is ready for events or the deadline (clock_ms) passes:
// 1 ready, 0 time-out, -1 error.
int wait_fd(int fd, short events, long long deadline) {
    // Each round works out the time left anew, so EINTR or a poll that returns empty never extends
    // the deadline. One poll lasts at most an hour (3600000 ms), which keeps the value within int;
    // a longer wait simply takes several rounds. A deadline already past gives 0 without polling.
    for (;;) {
        const long long left = deadline - qn::clock_ms();
        if (left <= 0) return 0;
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 60 * 60 * 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n > 0) return 1;
    }
}

}  // namespace

void set_debug(bool on) { st().debug = on; }
bool isdebug() { return st().debug; }

void tcpclient_reset_for_test() { st() = TcpClient{}; }

namespace {

struct Peer {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// One connection attempt to peer, bound to bind_to when given.
int connect_one(const Peer& peer, const char* bind_to, long long deadline) {
    // The socket is non-blocking only while connecting: that lets wait_fd bound the connect by the
    // deadline instead of the system's own limit. Every failure after this point closes the
    // socket, so the caller owns a descriptor only when the result is 0 or more.
    const int s = socket(peer.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        save_errno();
        return -1;
    }
    if (bind_to && *bind_to) {
        sockaddr_storage local{};
        socklen_t local_len = 0;
        if (!numeric_addr(bind_to, peer.addr.ss_family, local, local_len)) {
            close(s);
            qn::tcp_saveerror(EADDRNOTAVAIL);
            return -1;
        }
        if (bind(s, reinterpret_cast<sockaddr*>(&local), local_len) != 0) return fail_close(s);
    }
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) return fail_close(s);
    if (connect(s, reinterpret_cast<const sockaddr*>(&peer.addr), peer.len) != 0) {
        if (errno != EINPROGRESS) return fail_close(s);
        const int w = wait_fd(s, POLLOUT, deadline);
        if (w <= 0) {
            if (w == 0) errno = ETIMEDOUT;
            return fail_close(s);
        }
        // Writability only says that the attempt is over, not that it succeeded; SO_ERROR tells
        // which, and its value becomes errno for fail_close.
        int err = 0;
        socklen_t elen = sizeof err;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return fail_close(s);
        if (err != 0) {
            errno = err;
            return fail_close(s);
        }
    }
    // Puts back the original flags, making the socket blocking again; the send time-out set next
    // works on blocking writes.
    if (fcntl(s, F_SETFL, flags) < 0) return fail_close(s);
    timeval tv{kSendWaitMs / 1000, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return s;
}

}  // namespace

int tcp_openx(std::string& host, int port, const char* bind_to, int wait_ms) {
    mystrlwr(host);
    // One empty slot for a numeric host to fill; when a name must be looked up instead, the slot
    // is cleared before the found addresses go in.
    std::vector<Peer> peers(1);
    if (!numeric_addr(host, AF_UNSPEC, peers[0].addr, peers[0].len)) {
        // Such text is refused here rather than handed to the resolver as a name.
        if (qn::isip(host)) {  // four numbers, but not an address
            qn::tcp_saveerror(EINVAL);
            return -1;
        }
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
            if (res) freeaddrinfo(res);
            qn::tcp_saveerror(EHOSTUNREACH);
            return -1;
        }
        peers.clear();
        for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
            // An address that would not fit Peer's storage is passed over, so the copy below stays
            // in bounds.
            if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
            Peer p;
            std::memcpy(&p.addr, ai->ai_addr, ai->ai_addrlen);
            p.len = ai->ai_addrlen;
            peers.push_back(p);
        }
        freeaddrinfo(res);
        if (peers.empty()) {
            qn::tcp_saveerror(EHOSTUNREACH);
            return -1;
        }
    }
    // A name with several addresses: each is tried in turn within the limit.
    const long long deadline = qn::clock_ms() + wait_ms;
    for (Peer& p : peers) {
        set_port(p.addr, port);
        const int s = connect_one(p, bind_to, deadline);
        if (s >= 0) {
            qn::tcp_saveerror(0);
            return s;
        }
    }
    return -1;
}

bool tcp_write(int sock, std::string_view data) {
    if (qn::send_all(sock, data)) return true;
    save_errno();
    return false;
}

bool tcp_printf(int sock, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = qn::vstrprintf(fmt, ap);
    va_end(ap);
    // Traced before the write, so a command the socket refuses still shows in the trace.
    if (isdebug()) xlogit("--> %s", text.c_str());
    return tcp_write(sock, text);
}

void xlogit(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const std::string text = qn::vstrprintf(fmt, ap);
    va_end(ap);
    append_file(kTraceFile, text);
}

void debug_save(std::string_view text) { append_file(kSaveFile, text); }

// Asks the system until a name is stored; a non-empty first byte marks the cache as filled. The
// terminator at kHostMax is set by hand because gethostname may leave a cut name without one.
const char* tcp_hostname() {
    TcpClient& s = st();
    if (s.host[0]) return s.host.data();
    if (gethostname(s.host.data(), kHostMax) != 0) {
        std::printf("tcp: Can't get host name\n");
        s.host[kHostMax] = 0;
        return s.host.data();
    }
    s.host[kHostMax] = 0;
    return s.host.data();
}

void tcp_startup() {}

std::string fix_crlf(std::string_view text) {
    CrlfFixer f;
    std::string out = f.feed(text);
    out += f.finish();
    return out;
}

// Turns each line end into CR LF, remembering a CR that ends the piece. "a\r" gives "a" and holds
// the CR; a following "\nb" gives "\r\nb", with the LF at index 0 skipped as part of the pair. An
// empty piece leaves the held CR waiting.
std::string CrlfFixer::feed(std::string_view piece) {
    std::string out;
    out.reserve(piece.size() + piece.size() / 8 + 2);
    std::size_t i = 0;
    if (cr_held_ && !piece.empty()) {
        cr_held_ = false;
        out += "\r\n";
        if (piece[0] == '\n') i = 1;
    }
    for (; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c == '\r') {
            if (i + 1 == piece.size()) {
                cr_held_ = true;  // its LF may come with the next piece
            } else {
                out += "\r\n";
                if (piece[i + 1] == '\n') ++i;
            }
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Call it once the input has ended; without it a final lone CR would be lost.
std::string CrlfFixer::finish() {
    if (!cr_held_) return "";
    cr_held_ = false;
    return "\r\n";
}

std::string& mystrlwr(std::string& text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string& mystrupr(std::string& text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// --- replies ----------------------------------------------------------------

int reply_code(std::string_view line) {
    if (line.size() < 3) return 0;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return 0;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-' && line[3] != '\t') return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool reply_continues(std::string_view line) { return line.size() > 3 && line[3] == '-'; }

int ReplyReader::line(std::string& out, int wait_ms) {
    return line_until(out, qn::clock_ms() + wait_ms);
}

// Looks for a line in the buffer before waiting, so lines that arrived together are handed out one
// per call without touching the socket, even when the deadline has passed.
int ReplyReader::line_until(std::string& out, long long deadline) {
    for (;;) {
        const std::size_t lf = buf_.find('\n');
        if (lf != std::string::npos) {
            if (skipping_) {  // the tail of a line already given
                skipping_ = false;
                buf_.erase(0, lf + 1);
                continue;
            }
            std::size_t end = lf;
            if (end > 0 && buf_[end - 1] == '\r') --end;
            // A line between 1024 characters and the buffer limit is cut to 1023 here, but the
            // whole of it leaves the buffer.
            out.assign(buf_, 0, std::min(end, kReplyLineMax));
            buf_.erase(0, lf + 1);
            if (isdebug()) xlogit("<-- %s\n", out.c_str());
            return 1;
        }
        // While the tail of an over-long line is being dropped, nothing without an LF is worth
        // keeping, so the buffer does not grow.
        if (skipping_) {
            buf_.clear();
        } else if (buf_.size() >= kReplyBufMax) {
            // With 10240 bytes and no LF, the first 1023 are given as the line, and skipping_
            // makes the next call discard everything up to the next LF, so the tail is never taken
            // for a reply.
            out.assign(buf_, 0, kReplyLineMax);
            buf_.clear();
            skipping_ = true;
            return 1;
        }
        const int w = wait_fd(fd_, POLLIN, deadline);
        if (w == 0) return kRTimeout;
        if (w < 0) {
            save_errno();
            return kRError;
        }
        char chunk[kReadChunk];
        const ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            save_errno();
            return kRError;
        }
        if (n == 0) return kRClosed;
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
}

int ReplyReader::reply(std::string& out, int wait_ms) {
    // The deadline is fixed once, so a server sending endless continuation lines cannot stretch
    // the wait.
    const long long deadline = qn::clock_ms() + wait_ms;
    for (;;) {
        const int r = line_until(out, deadline);
        if (r != 1) return r;
        const int code = reply_code(out);
        // Checked on every line, continuation lines included: "250-a" then "250 b" returns 250
        // with "250 b" in out, while a 1xx code or text without a code ends the read as garbled.
        if (code < 200 || code > 599) return kRGarbled;
        if (!reply_continues(out)) return code;
    }
}

// --- data -------------------------------------------------------------------

bool DataOut::line(std::string_view text) {
    if (!ok_) return false;
    // ".x" goes out as "..x", so no line of the text can pass for the final dot.
    if (!text.empty() && text[0] == '.') buf_ += '.';
    buf_.append(text);
    buf_ += "\r\n";
    if (buf_.size() >= kDataFlush) return flush();
    return true;
}

bool DataOut::end() {
    if (!ok_) return false;
    // Each gathered line already ends in CR LF, so this dot stands alone on its line.
    buf_ += ".\r\n";
    return flush();
}

bool DataOut::flush() {
    if (!ok_) return false;
    // A failure latches ok_ to false: after a partly sent buffer, later text would reach the
    // server out of place.
    if (!buf_.empty() && !tcp_write(sock_, buf_)) ok_ = false;
    buf_.clear();
    return ok_;
}

// --- relay ------------------------------------------------------------------

int do_pipe(std::string host, int port, int in_fd, int out_fd, int wait_ms) {
    auto say = [out_fd](const std::string& text) { write_all(out_fd, text); };
    if (isdebug()) say("Open socket to (" + host + ":" + std::to_string(port) + ")\n");
    const int s = tcp_openx(host, port, nullptr);
    if (s < 0) {
        std::fprintf(stderr, "Could not connect to SMTP server %s %s\n", host.c_str(),
                     qn::tcperror());
        return kRClosed;
    }
    if (isdebug()) say("Socket opened \n");

    CrlfFixer fix;
    bool input_open = true;
    bool owed = false;  // the server was sent input it has not answered yet
    int result = 0;
    for (;;) {
        if (isdebug()) say("Select call setup\n");
        pollfd p[2] = {{s, POLLIN, 0}, {in_fd, POLLIN, 0}};
        if (isdebug()) say("Select call\n");
        // Once the input has ended only the socket is polled; a descriptor at its end stays ready
        // and would make the loop spin.
        const int n = poll(p, input_open ? 2 : 1, wait_ms);
        if (isdebug()) say("Select call returned " + std::to_string(n) + "\n");
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            // Silence is fatal when the server owes an answer or nothing more can be sent;
            // otherwise the client is merely idle and the wait starts again.
            if (owed || !input_open) {
                std::fprintf(stderr, "SMTP server %s silent, relay ended\n", host.c_str());
                result = kRTimeout;
                break;
            }
            continue;
        }
        if (p[0].revents) {
            if (isdebug()) say("Socket read\n");
            char buf[kRelayChunk];
            const ssize_t got = read(s, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            const std::size_t len = strnlen(buf, static_cast<std::size_t>(got));
            if (!write_all(out_fd, std::string_view(buf, len))) break;
            owed = false;
        }
        if (input_open && p[1].revents) {
            if (isdebug()) say("Stdin read\n");
            char buf[kRelayChunk];
            const ssize_t got = read(in_fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            if (got == 0) {
                // The client is done; its last replies still come back.
                const std::string rest = fix.finish();
                if (!rest.empty() && !tcp_write(s, rest)) break;
                shutdown(s, SHUT_WR);
                input_open = false;
                continue;
            }
            const std::string text = fix.feed(std::string_view(buf, static_cast<std::size_t>(got)));
            // A piece holding only a CR yields no text yet, so nothing was sent and no answer is
            // owed.
            if (!text.empty()) {
                if (!tcp_write(s, text)) break;
                owed = true;
            }
        }
    }
    if (isdebug()) say("Socket closing\n");
    close(s);
    return result;
}

}  // namespace tcpc
