// pop_bench.cpp - a POP3 load client for quarnbox's benchmark.
//
// S sessions at once, each on its own connection and thread: USER uN and
// PASS, STAT, then RETR and DELE of every message (each command waits for
// its answer, as a mail client does), and QUIT, whose "+OK" comes once the
// server has the updated mailbox on disk.  The drop files are first burst
// into the store by one login and QUIT per user (timed on its own); then
// the timed run reports the messages and bytes retrieved per second.  With
// -big the time of a first login that bursts a large mbox is measured too.
//
// Usage: pop_bench -port N -sessions S [-user-prefix u] [-password pw]
//                  [-domain d] [-big name]
// Not a test; bench/run_pop_bench.sh builds and runs it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
    int fd = -1;
    std::string buf;

    bool open(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    ~Conn() {
        if (fd >= 0) close(fd);
    }
    bool fill() {
        char tmp[65536];
        const ssize_t r = recv(fd, tmp, sizeof tmp, 0);
        if (r <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(r));
        return true;
    }
    bool line(std::string& out) {
        std::size_t nl;
        while ((nl = buf.find("\r\n")) == std::string::npos)
            if (!fill()) return false;
        out = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        return true;
    }
    // The lines of a multi-line answer up to "."; the bytes of the text.
    bool body(long long& bytes) {
        std::size_t end;
        std::size_t from = 0;
        while ((end = buf.find("\r\n.\r\n", from)) == std::string::npos) {
            from = buf.size() > 4 ? buf.size() - 4 : 0;
            if (!fill()) return false;
        }
        bytes += static_cast<long long>(end + 2);
        buf.erase(0, end + 5);
        return true;
    }
    bool cmd(const std::string& c, std::string& reply) {
        const std::string l = c + "\r\n";
        if (send(fd, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size()))
            return false;
        return line(reply) && reply.compare(0, 3, "+OK") == 0;
    }
};

struct Result {
    long long msgs = 0, bytes = 0;
    Clock::time_point logged_in, done;
    bool ok = false;
    std::string error;
};

void session(int port, const std::string& user, const std::string& pw, bool warm, Result& r) {
    Conn c;
    std::string reply;
    if (!c.open(port) || !c.line(reply)) {
        r.error = "connect";
        return;
    }
    if (!c.cmd("USER " + user, reply) || !c.cmd("PASS " + pw, reply)) {
        r.error = "login: " + reply;
        return;
    }
    r.logged_in = Clock::now();
    if (warm) {
        r.ok = c.cmd("QUIT", reply);
        r.done = Clock::now();
        if (!r.ok) r.error = "QUIT: " + reply;
        return;
    }
    if (!c.cmd("STAT", reply)) {
        r.error = "STAT: " + reply;
        return;
    }
    const int n = std::atoi(reply.c_str() + 4);
    for (int i = 1; i <= n; ++i) {
        if (!c.cmd("RETR " + std::to_string(i), reply) || !c.body(r.bytes)) {
            r.error = "RETR: " + reply;
            return;
        }
        if (!c.cmd("DELE " + std::to_string(i), reply)) {
            r.error = "DELE: " + reply;
            return;
        }
        ++r.msgs;
    }
    if (!c.cmd("QUIT", reply)) {
        r.error = "QUIT: " + reply;
        return;
    }
    r.done = Clock::now();
    r.ok = true;
}

double secs(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, sessions = 1;
    std::string prefix = "u", pw = "pw", domain, big;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "-port")
            port = std::atoi(v.c_str());
        else if (k == "-sessions")
            sessions = std::atoi(v.c_str());
        else if (k == "-user-prefix")
            prefix = v;
        else if (k == "-password")
            pw = v;
        else if (k == "-domain")
            domain = v;
        else if (k == "-big")
            big = v;
    }
    const std::string at = domain.empty() ? "" : "@" + domain;
    if (!big.empty()) {
        Conn c;
        std::string reply;
        if (!c.open(port) || !c.line(reply) || !c.cmd("USER " + big + at, reply)) {
            std::fprintf(stderr, "big login failed: %s\n", reply.c_str());
            return 1;
        }
        const Clock::time_point t0 = Clock::now();
        if (!c.cmd("PASS " + pw, reply)) {
            std::fprintf(stderr, "big login failed: %s\n", reply.c_str());
            return 1;
        }
        std::printf("first login bursting the big mbox: %.3f s (%s)\n", secs(t0, Clock::now()),
                    reply.c_str());
        c.cmd("QUIT", reply);
    }
    for (const bool warm : {true, false}) {
        std::vector<Result> res(static_cast<std::size_t>(sessions));
        std::vector<std::thread> threads;
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < sessions; ++i)
            threads.emplace_back(session, port, prefix + std::to_string(i) + at, pw, warm,
                                 std::ref(res[static_cast<std::size_t>(i)]));
        for (std::thread& t : threads) t.join();
        long long msgs = 0, bytes = 0;
        Clock::time_point last = t0;
        for (const Result& r : res) {
            if (!r.ok) {
                std::fprintf(stderr, "a session failed: %s\n", r.error.c_str());
                return 1;
            }
            msgs += r.msgs;
            bytes += r.bytes;
            if (r.done > last) last = r.done;
        }
        const double t = secs(t0, last);
        if (warm)
            std::printf("%d first logins bursting their drop files: %.3f s\n", sessions, t);
        else
            std::printf(
                "%d sessions, %lld messages, %.1f MB in %.3f s: %.0f messages/s, "
                "%.1f MB/s\n",
                sessions, msgs, bytes / 1e6, t, msgs / t, bytes / 1e6 / t);
    }
    return 0;
}
