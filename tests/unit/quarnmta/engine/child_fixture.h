// child_fixture.h - what the tests of the server's child processes share.
//
// The server is started in the test process as engine_test.cpp does: a
// settings file in a temporary directory, the real listeners on a loopback
// port, the logs open.  Children are the stand-in programs of
// tests/fixtures/ (QN_FIXTURES).  The loop is pumped pass by pass until what
// a test waits for happens, bounded by real time; tests that depend on time
// fix the suite's clock and move it on.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/log.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"
#include "testutil.h"

namespace childtest {

inline std::string fixture(const std::string& name) {
    return std::string(QN_FIXTURES) + "/" + name;
}

// The server of the test process: started once, with the extra settings.
struct Server {
    std::string dir;
    int port = 0;

    void start(const std::string& prefix, const std::string& extra) {
        dir = testutil::make_tmpdir(prefix);
        ASSERT_FALSE(dir.empty());
        for (const char* d : {"/etc", "/work", "/mail", "/guard"}) mkdir((dir + d).c_str(), 0700);
        setenv("QUARN_ETC", (dir + "/etc").c_str(), 1);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        port = testutil::listen_port();
        ASSERT_GT(port, 0);
        write_conf(extra);
        std::string conf = dir + "/quarn.conf";
        const char* argv[] = {"quarnmta", "-i", conf.c_str(), "-nofork", nullptr};
        ASSERT_EQ(mta::server_start(4, const_cast<char**>(argv)), 0);
        mta::tcp_read_timeouts();
    }
    // "@DIR@" in extra stands for the test's directory.
    void write_conf(std::string extra) {
        for (size_t p; (p = extra.find("@DIR@")) != std::string::npos;) extra.replace(p, 5, dir);
        std::ofstream f(dir + "/quarn.conf");
        f << "smtp_port " << port << "\n"
          << "bind_in 127.0.0.1\nhost_domain mail.example.test\n"
          << "sysadmin postmaster@mail.example.test\n"
          << "log_level debug\n"
          << "work_path " << dir << "/work/\n"
          << "drop_path " << dir << "/mail/\n"
          << "quarnmta_path " << dir << "/\n"
          << "quarnbox_path " << dir << "/\n"
          << "quarnguard_path " << dir << "/guard/\n"
          << extra;
    }
    void stop() {
        // The process ends with the test binary: the exit handler must not
        // treat that as a crash.
        mta::server().realexit = 2;
        testutil::remove_tree(dir);
    }
    std::string log() const {
        if (FILE* f = qn::log_main_stream()) fflush(f);
        return testutil::read_file(dir + "/work/quarnmta.log");
    }
};

// Pumps the loop until cond() holds or ms of real time pass.
inline bool pump_until(const std::function<bool()>& cond, long ms = 10000) {
    testutil::Deadline end(ms);
    while (!end.passed()) {
        if (cond()) return true;
        mta::tcp_wait_pass();
    }
    return cond();
}

// One pass that does not wait.
inline void pass() {
    qn::wake_now();
    mta::tcp_wait_pass();
}

// A client connection to the server; every wait pumps the server's loop,
// for at most five seconds of real time.
class Client {
  public:
    // from: the client's own address (another loopback address is another
    // client host).
    explicit Client(int port, int rcvbuf = 0, const char* from = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (from) {
            sockaddr_in me{};
            me.sin_family = AF_INET;
            inet_pton(AF_INET, from, &me.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Ends the connection with a reset rather than a close.
    void reset() {
        const linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd_);
        fd_ = -1;
    }
    // True once the server has closed the connection.
    bool closed() {
        return pump_until(
            [&] {
                drain();
                return eof_;
            },
            kWaitMs);
    }
    // Reads until n bytes arrived, or the time is up.
    std::string bytes(size_t n) {
        pump_until(
            [&] {
                drain();
                return buf_.size() >= n;
            },
            kWaitMs);
        std::string out = buf_.substr(0, n);
        buf_.erase(0, out.size());
        return out;
    }
    // The next line (without CR LF), "" when none comes.
    std::string line() {
        std::string out;
        pump_until(
            [&] {
                drain();
                size_t lf = buf_.find('\n');
                if (lf == std::string::npos) return false;
                out = buf_.substr(0, lf);
                if (!out.empty() && out.back() == '\r') out.pop_back();
                buf_.erase(0, lf + 1);
                return true;
            },
            kWaitMs);
        return out;
    }
    // Whether a whole line is there after one more pass of the server.
    bool has_line() {
        pass();
        drain();
        return buf_.find('\n') != std::string::npos;
    }

  private:
    static constexpr long kWaitMs = 5000;
    void drain() {
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP))) {
            char b[4096];
            ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0) {
                eof_ = true;
                break;
            }
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    int fd_ = -1;
    std::string buf_;
    bool eof_ = false;
};

constexpr long long kT0 = 1700000000;

// Fixes the suite's clock for a test; the real clock comes back at its end.
struct FixedClock {
    FixedClock() { qn::clock_set_for_test(kT0); }
    ~FixedClock() { qn::clock_release_for_test(); }
    static void advance(long long sec) { qn::clock_advance_for_test(sec * 1000); }
};

// The answers each requester got.
inline std::map<int, std::vector<std::string>>& answers() {
    static std::map<int, std::vector<std::string>> a;
    return a;
}
inline void record(int n, const char* line) { answers()[n].push_back(line ? line : "(null)"); }
inline size_t count(int n) { return answers()[n].size(); }
inline std::string last(int n) {
    auto& v = answers()[n];
    return v.empty() ? "(none)" : v.back();
}

// The lines of a file, "" entries dropped.
inline std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::string text = testutil::read_file(path), cur;
    for (char c : text) {
        if (c == '\n') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// True while a process with the pid exists (a zombie counts as gone).
inline bool running(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    std::string stat = testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return p != std::string::npos && p + 2 < stat.size() && stat[p + 2] != 'Z';
}

}  // namespace childtest
