// probe.cpp - port probes (see probe.h).
#include "quarnguard/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quarnguard/guardlog.h"
#include "shared/clock.h"
#include "shared/netaddr.h"

namespace guard {

// Runs one TCP exchange with the loopback host as a state machine: start opens a non-blocking
// connection, ready moves it through an optional send to a single successful read, and tick ends
// it once the deadline has passed. These end a probe through finish, which closes the descriptor
// and leaves a result string. probe_now drives the same steps in its own poll loop. checkfor
// judges by the text of the result, so the word timeout and the leading ERR must stay the same on
// both sides.
Probe::~Probe() {
    if (fd_ >= 0) close(fd_);
}

std::string Probe::err(const char* what) const {
    return std::string("ERR ") + kProbeHost + ":" + std::to_string(port_) + " (" + what + ")";
}

// The descriptor becomes -1, which poll ignores, so a finished probe may stay in a poll set
// without causing events.
void Probe::finish(std::string result) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    result_ = std::move(result);
    state_ = State::Done;
}

void Probe::start(int port, const std::string& line, int wait_ms) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    port_ = port;
    out_ = line.empty() ? "" : line + "\r\n";
    result_.clear();
    // One deadline covers connecting, sending and reading, and progress does not extend it: with a
    // wait of 10000, a connection that takes 4 seconds leaves 6 for the greeting.
    deadline_ = qn::clock_ms() + wait_ms;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        qn::tcp_saveerror(errno);
        std::printf("Couldn't open socket\n");
        finish(err("no socket"));
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kProbeHost, &to.sin_addr);
    const int r = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (r == 0) {
        state_ = out_.empty() ? State::Reading : State::Sending;
    } else if (errno == EINPROGRESS) {
        // The usual outcome of a non-blocking connect; POLLOUT later tells that the attempt has
        // ended, well or badly.
        state_ = State::Connecting;
    } else {
        qn::tcp_saveerror(errno);
        std::printf("Couldn't open socket\n");
        finish(err("no socket"));
    }
}

short Probe::events() const {
    switch (state_) {
        case State::Connecting:
        case State::Sending:
            return POLLOUT;
        case State::Reading:
            return POLLIN;
        default:
            return 0;
    }
}

void Probe::ready(short revents) {
    if (state_ == State::Connecting && revents) {
        int e = 0;
        socklen_t len = sizeof e;
        // Writability alone does not mean connected. SO_ERROR holds the outcome, for instance
        // ECONNREFUSED when nothing listens.
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &e, &len);
        if (e != 0) {
            qn::tcp_saveerror(e);
            std::printf("Couldn't open socket\n");
            finish(err("no socket"));
            return;
        }
        state_ = out_.empty() ? State::Reading : State::Sending;
        return;
    }
    if (state_ == State::Sending && revents) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a
        // SIGPIPE signal. A short send keeps the unsent rest in out_ for the next POLLOUT.
        const ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n > 0) out_.erase(0, static_cast<std::size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            finish(err("no reply"));
            return;
        }
        if (out_.empty()) state_ = State::Reading;
        return;
    }
    if (state_ == State::Reading && revents) {
        char buf[kProbeReplyMax];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            finish(err("no reply"));
            return;
        }
        // A greeting ending in CR LF loses both characters, and a reply of nothing but control
        // characters ends as no reply. The unsigned cast keeps bytes from 0x80 up from counting as
        // negative and being stripped.
        std::string got(buf, static_cast<std::size_t>(n));
        while (!got.empty() && static_cast<unsigned char>(got.back()) < ' ') got.pop_back();
        finish(got.empty() ? err("no reply") : got);
    }
}

void Probe::tick() {
    if (state_ == State::Done || state_ == State::Idle) return;
    if (qn::clock_ms() < deadline_) return;
    // The state decides the verdict: an unfinished connection gives an ERR result, which checkfor
    // takes as a free port, while an accepted but silent one gives timeout, which it takes as
    // occupied.
    if (state_ == State::Connecting) {
        std::printf("Couldn't open socket\n");
        finish(err("no socket"));
    } else {
        finish("timeout");
    }
}

std::string probe_now(int port, const std::string& line, int wait_ms) {
    Probe p;
    p.start(port, line, wait_ms);
    while (!p.done()) {
        pollfd f{p.fd(), p.events(), 0};
        long long left = p.deadline_ms() - qn::clock_ms();
        if (left < 0) left = 0;
        const int r = poll(&f, 1, static_cast<int>(left > 1000 ? 1000 : left));
        if (r > 0) p.ready(f.revents);
        p.tick();
        if (r < 0 && errno != EINTR) break;
    }
    return p.result();
}

void checkfor_begin(const char* expected, int port, const std::string& name) {
    log("** Checking %s for %s on %s:%d", name.c_str(), expected, kProbeHost, port);
}

int checkfor(const std::string& result, const char* expected, int port, const std::string& name,
             const std::string& pidf) {
    log("** Got (%s) in reply", result.c_str());
    if (result == "timeout") {
        log("** Something picked up on port %d, but didn't answer", port);
        return 1;
    }
    // With position 0, rfind only tests whether the result starts with ERR.
    if (result.rfind("ERR", 0) != 0) {
        if (result.find(expected) != std::string::npos) {
            log("** %s is already active on this machine", name.c_str());
        } else {
            unlink(pidf.c_str());
            log("** Something else is on port %d", port);
        }
        return 1;
    }
    log("** %s not found on port %d", name.c_str(), port);
    return 0;
}

}  // namespace guard
