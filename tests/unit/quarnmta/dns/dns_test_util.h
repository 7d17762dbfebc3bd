// dns_test_util.h - what the resolver's tests share.
//
// A temporary directory per test (under $QN_TEST_TMP when set), the settings
// and the log pointed into it, a real dnsmasq serving test zones on a loopback
// address of this test process, small loopback listeners that stand in for
// broken name servers (silent, closing, or answering with crafted bytes), a
// recorder for the resolver's callbacks, and the pump: the part of the
// server's loop that the resolver needs (poll on its sockets, then mx_bkgnd),
// run until a condition holds or a deadline passes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "quarnmta/dns/mx.h"
#include "quarnmta/dns/mxcache.h"
#include "testutil.h"

namespace dnstest {

inline long now_ms() { return testutil::real_ms(); }

// A loopback address of this test process: 127.<net>.<x>.<y> with x and y
// taken from the pid, so that test programs running side by side never bind
// the same address.
inline std::string test_addr(int net) {
    int pid = static_cast<int>(getpid());
    char buf[32];
    snprintf(buf, sizeof buf, "127.%d.%d.%d", net, (pid / 250) % 250 + 1, pid % 250 + 1);
    return buf;
}

// --- settings and log -----------------------------------------------------------

// Empties the settings, puts work_path and log_path into dir (and the fixed
// /etc files under QUARN_ETC there too), opens the main log there with debug
// lines, and resets the resolver and its caches.
inline void fresh_unit(const std::string& dir) {
    setenv("QUARN_ETC", dir.c_str(), 1);
    qn::log_reset_for_test();
    qn::qnc_clear();
    qn::fd_init();
    qn::qnc_put(qn::M_WORK, (dir + "/").c_str());
    qn::qnc_put(qn::M_LOG_PATH, (dir + "/").c_str());
    qn::log_flags().info = 1;
    qn::log_flags().debug = 1;
    EXPECT_EQ(qn::log_open_main(1), 0) << dir;
    mta::mx_reset();
    mta::mxc_reset();
}

inline std::string log_text() {
    if (FILE* f = qn::log_main_stream()) fflush(f);
    return testutil::read_file(qn::log_main_name());
}

inline void set_servers(const std::vector<std::string>& hosts) {
    qn::qnc_remove(qn::M_DNS_HOST);
    for (const std::string& h : hosts) qn::qnc_putn(qn::M_DNS_HOST, h.c_str());
}

// --- callbacks --------------------------------------------------------------------

struct Answers {
    std::map<int, std::vector<std::string>> got;
    std::map<int, std::vector<uint32_t>> gens;
    std::function<void(int, const char*)> also;  // extra work inside the callback
};
inline Answers& answers() {
    static Answers a;
    return a;
}
inline void record(int n, const char* result) {
    answers().got[n].push_back(result ? result : "(null)");
    if (answers().also) answers().also(n, result);
}
inline void record_gen(int n, uint32_t gen, const char* result) {
    answers().gens[n].push_back(gen);
    record(n, result);
}
inline bool answered(int n) { return !answers().got[n].empty(); }
inline std::string answer(int n) {
    auto& v = answers().got[n];
    return v.empty() ? std::string("(none)") : v.front();
}

// --- the pump -----------------------------------------------------------------------

// Runs the resolver's part of the loop until done() holds or ms pass; each()
// runs once per pass (for the test's own listeners).  No fixed sleeps: each
// pass waits in poll for the resolver's sockets, at most 20 ms.
inline bool pump(const std::function<bool()>& done, int ms,
                 const std::function<void()>& each = nullptr) {
    long deadline = now_ms() + ms;
    while (!done()) {
        if (now_ms() > deadline) return false;
        std::vector<pollfd> fds;
        mta::mx_setfd(fds);
        poll(fds.data(), fds.size(), 20);
        if (each) each();
        mta::mx_bkgnd();
    }
    return true;
}

// --- servers ------------------------------------------------------------------------

// A real dnsmasq on addr port 53 with the given record options, logging its
// queries into dir.  Stopped by stop() or the destructor; dies with the test
// process in any case.
class Dnsmasq {
  public:
    ~Dnsmasq() { stop(); }

    bool start(const std::string& addr, const std::vector<std::string>& records,
               const std::string& dir) {
        addr_ = addr;
        std::vector<std::string> args = {
            "/usr/sbin/dnsmasq", "--keep-in-foreground",
            "--no-resolv",       "--no-hosts",
            "--bind-interfaces", "--listen-address=" + addr,
            "--port=53",         "--pid-file=",
            "--user=root",       "--conf-file=/dev/null",
            "--log-queries",     "--log-facility=" + dir + "/dnsmasq-" + addr + ".log"};
        args.insert(args.end(), records.begin(), records.end());
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Serving once a TCP connection to port 53 is taken.
        long deadline = now_ms() + 10000;
        while (now_ms() < deadline) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            if (can_connect()) return true;
            poll(nullptr, 0, 10);
        }
        stop();
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        long deadline = now_ms() + 5000;
        int st = 0;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (now_ms() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                break;
            }
            poll(nullptr, 0, 10);
        }
        pid_ = -1;
    }

    bool running() const { return pid_ > 0; }

  private:
    bool can_connect() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        inet_pton(AF_INET, addr_.c_str(), &sa.sin_addr);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(fd);
        return ok;
    }
    std::string addr_;
    pid_t pid_ = -1;
};

// A TCP listener on addr port 53 of the test's own: it may stay silent (the
// kernel completes connections; nothing is ever answered), close every
// connection it accepts, or answer each query with the pieces a test function
// makes from it (sent one piece per step; an empty piece closes).
class FakeServer {
  public:
    enum Mode { SILENT, CLOSE, SCRIPT };
    using Script = std::function<std::vector<std::vector<unsigned char>>(
        const std::vector<unsigned char>& query)>;

    ~FakeServer() { shut(); }

    bool open(const std::string& addr, Mode mode, Script script = nullptr) {
        mode_ = mode;
        script_ = std::move(script);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(53);
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
        if (listen(fd_, 16) != 0) return false;
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        return true;
    }

    // One step: accept what is pending and serve it as the mode says.
    void step() {
        if (fd_ < 0 || mode_ == SILENT) return;
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) break;
            accepted++;
            if (mode_ == CLOSE) {
                close(c);
                continue;
            }
            fcntl(c, F_SETFL, O_NONBLOCK);
            conns_.push_back(Conn{c, {}, {}});
        }
        for (Conn& k : conns_) {
            if (k.fd < 0) continue;
            unsigned char buf[4096];
            ssize_t r = recv(k.fd, buf, sizeof buf, 0);
            if (r > 0) k.in.insert(k.in.end(), buf, buf + r);
            while (k.in.size() >= 2) {
                size_t l = (size_t(k.in[0]) << 8) | k.in[1];
                if (k.in.size() < 2 + l) break;
                std::vector<unsigned char> q(k.in.begin() + 2, k.in.begin() + 2 + l);
                k.in.erase(k.in.begin(), k.in.begin() + 2 + l);
                queries++;
                for (auto& out : script_(q)) k.out.push_back(std::move(out));
            }
            // One piece per step, so that a reply given in pieces arrives
            // over several passes of the resolver; an empty piece closes.
            if (!k.out.empty()) {
                std::vector<unsigned char> piece = std::move(k.out.front());
                k.out.pop_front();
                if (piece.empty()) {
                    close(k.fd);
                    k.fd = -1;
                    continue;
                }
                (void)!send(k.fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            }
        }
    }

    void shut() {
        for (Conn& k : conns_)
            if (k.fd >= 0) close(k.fd);
        conns_.clear();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    int accepted = 0;
    int queries = 0;

  private:
    struct Conn {
        int fd;
        std::vector<unsigned char> in;
        std::deque<std::vector<unsigned char>> out;
    };
    int fd_ = -1;
    Mode mode_ = SILENT;
    Script script_;
    std::vector<Conn> conns_;
};

// --- crafted replies ------------------------------------------------------------------

// Builds DNS messages byte by byte for the crafted-reply tests.
struct Msg {
    std::vector<unsigned char> b;
    Msg& u8(int v) {
        b.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    Msg& u16(int v) { return u8((v >> 8) & 0xFF).u8(v & 0xFF); }
    Msg& u32(uint32_t v) { return u16(int(v >> 16)).u16(int(v & 0xFFFF)); }
    Msg& name(const std::string& n) {  // uncompressed, ended by the root
        size_t i = 0;
        while (i < n.size()) {
            size_t d = n.find('.', i);
            if (d == std::string::npos) d = n.size();
            if (d > i) {
                u8(int(d - i));
                b.insert(b.end(), n.begin() + i, n.begin() + d);
            }
            i = d + 1;
        }
        return u8(0);
    }
    Msg& ptr(int off) { return u8(0xC0 | (off >> 8)).u8(off & 0xFF); }
    Msg& header(int id, int flags, int qd, int an, int ns, int ar) {
        return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    }
    Msg& rr_head(int type, int rdlength) { return u16(type).u16(1).u32(60).u16(rdlength); }
    size_t size() const { return b.size(); }
    // With the two-byte length in front, as on a TCP connection.
    std::vector<unsigned char> framed() const {
        std::vector<unsigned char> out(b.size() + 2);
        out[0] = static_cast<unsigned char>(b.size() >> 8);
        out[1] = static_cast<unsigned char>(b.size() & 0xFF);
        std::copy(b.begin(), b.end(), out.begin() + 2);
        return out;
    }
};

inline int query_id(const std::vector<unsigned char>& q) {
    return q.size() >= 2 ? (q[0] << 8) | q[1] : -1;
}

}  // namespace dnstest
