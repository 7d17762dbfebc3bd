// probe.h - the watchdog's port probes: is something running on a port of
// this host, and does it greet like the server expected there?
//
// A probe connects to 127.0.0.1 on the port (so no peer filter of the
// server refuses it and a server bound to loopback is found), optionally
// sends one line, and takes the first data the server sends.  Its result
// is that data (trailing control characters removed, at most 1000
// characters), or "timeout" when the connection was taken but nothing came
// within the wait, or "ERR 127.0.0.1:<port> (no socket)" when no connection
// could be made, or "ERR 127.0.0.1:<port> (no reply)" when the server closed
// without a greeting.  A probe never waits itself: the loop polls its
// descriptor and calls it back, and its deadline bounds it.
//
//     guard::Probe p;
//     p.start(25, "", 10000);
//     ... poll on p.fd() for p.events(), then p.ready(revents); p.tick();
//     if (p.done()) use(p.result());
#pragma once

#include <poll.h>

#include <string>

namespace guard {

constexpr std::size_t kProbeReplyMax = 1000;
constexpr const char* kProbeHost = "127.0.0.1";

class Probe {
  public:
    Probe() = default;
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Begins a probe of the port; line, when not empty, is sent (with CR LF)
    // once connected.  wait_ms bounds the whole probe.
    void start(int port, const std::string& line, int wait_ms);
    bool done() const { return state_ == State::Done; }
    const std::string& result() const { return result_; }
    int port() const { return port_; }

    // For the poll set: the descriptor (-1 when done) and what to wait for.
    int fd() const { return fd_; }
    short events() const;
    // After poll: the events reported for fd().
    void ready(short revents);
    // Ends the probe when its time is up (the suite's clock).
    void tick();
    long long deadline_ms() const { return deadline_; }

  private:
    enum class State { Idle, Connecting, Sending, Reading, Done };
    void finish(std::string result);
    std::string err(const char* what) const;

    State state_ = State::Idle;
    int fd_ = -1;
    int port_ = 0;
    std::string out_;
    std::string result_;
    long long deadline_ = 0;
};

// A probe run to its end at once (for the start-up, before there is a loop).
std::string probe_now(int port, const std::string& line, int wait_ms);

// The running check: logs "** Checking ..." before a probe.
void checkfor_begin(const char* expected, int port, const std::string& name);
// Judges a probe's result for the running check and logs the verdict: 1
// when anything runs on the port, 0 when nothing does.  A greeting without
// the expected word removes the pid file (something else is on the port).
int checkfor(const std::string& result, const char* expected, int port, const std::string& name,
             const std::string& pidf);

}  // namespace guard
