// pop_bench.cpp - a POP3 load client for quarnbox's benchmark.
//
// S sessions at once, each on its own connection and thread: USER uN and
// PASS, STAT, then RETR and DELE of every message (each command waits for
// its answer, as a mail client does), and QUIT, whose "+OK" comes once the
// server has the updated mailbox on disk.  The drop files are first burst
// into the store by one login and QUIT per user (timed on its own); then
// the timed run reports the messages and bytes retrieved per second.  With
// -big the time of a first login that bursts a large mbox is measured too.
// With -list, one user's STAT and LIST are timed (after a first login that
// bursts its drop file), over -rounds sessions; with -logins, S threads each
// log their own user in and out (USER, PASS, STAT, QUIT, the connection
// closed by the server) for that many seconds, as logins per second and
// latency percentiles.  With -pid the server's CPU time (its own and its
// children's that it has reaped, from /proc) is given per phase.
//
// Usage: pop_bench -port N -sessions S [-user-prefix u] [-password pw]
//                  [-domain d] [-big name] [-list name] [-rounds R]
//                  [-logins seconds] [-pid server-pid]
// Not a test; bench/run_pop_bench.sh builds and runs it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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

// The server's CPU seconds so far: its own and those of its reaped children.
double server_cpu(int pid) {
    if (pid <= 0) return 0;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the name: state (3) ... utime (14), stime, cutime, cstime (17).
    for (int i = 3; i <= 17 && in >> field; ++i)
        if (i >= 14) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// STAT and LIST of one user, timed over rounds sessions.
bool list_rounds(int port, const std::string& user, const std::string& pw, int rounds, int pid) {
    std::vector<double> logins, stats, lists;
    int count = 0;
    const double cpu0 = server_cpu(pid);
    for (int r = 0; r <= rounds; ++r) {
        Conn c;
        std::string reply;
        if (!c.open(port) || !c.line(reply)) return false;
        const Clock::time_point t0 = Clock::now();
        if (!c.cmd("USER " + user, reply) || !c.cmd("PASS " + pw, reply)) {
            std::fprintf(stderr, "list login failed: %s\n", reply.c_str());
            return false;
        }
        const Clock::time_point t1 = Clock::now();
        if (!c.cmd("STAT", reply)) return false;
        count = std::atoi(reply.c_str() + 4);
        const Clock::time_point t2 = Clock::now();
        long long bytes = 0;
        if (!c.cmd("LIST", reply) || !c.body(bytes)) return false;
        const Clock::time_point t3 = Clock::now();
        c.cmd("QUIT", reply);
        if (r == 0) {
            // The first login bursts the drop file: not a round.
            std::printf("first login of %s (%d messages): %.3f s\n", user.c_str(), count,
                        secs(t0, t1));
            continue;
        }
        logins.push_back(secs(t0, t1));
        stats.push_back(secs(t1, t2));
        lists.push_back(secs(t2, t3));
    }
    std::printf(
        "%d messages, medians of %d sessions: login %.4f s, STAT %.4f s, LIST %.4f s; "
        "server CPU %.3f s in all\n",
        count, rounds, median(logins), median(stats), median(lists), server_cpu(pid) - cpu0);
    return true;
}

struct LoginStats {
    std::vector<double> lat;
    long fail = 0;
};

// USER, PASS, STAT, QUIT on a new connection each time, until end.
void login_loop(int port, const std::string& user, const std::string& pw, Clock::time_point end,
                LoginStats& st) {
    while (Clock::now() < end) {
        const Clock::time_point t0 = Clock::now();
        Conn c;
        std::string reply;
        bool ok = c.open(port) && c.line(reply) && c.cmd("USER " + user, reply) &&
                  c.cmd("PASS " + pw, reply) && c.cmd("STAT", reply) && c.cmd("QUIT", reply);
        if (ok) {
            // The session ends when the server closes the connection.
            char x;
            while (recv(c.fd, &x, 1, 0) > 0) {
            }
            st.lat.push_back(secs(t0, Clock::now()));
        } else {
            ++st.fail;
        }
    }
}

bool login_rounds(int port, int sessions, const std::string& prefix, const std::string& at,
                  const std::string& pw, double seconds, int pid) {
    std::vector<LoginStats> st(static_cast<std::size_t>(sessions));
    std::vector<std::thread> threads;
    const double cpu0 = server_cpu(pid);
    const Clock::time_point t0 = Clock::now();
    const Clock::time_point end =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < sessions; ++i)
        threads.emplace_back(login_loop, port, prefix + std::to_string(i) + at, pw, end,
                             std::ref(st[static_cast<std::size_t>(i)]));
    for (std::thread& t : threads) t.join();
    const double took = secs(t0, Clock::now());
    std::vector<double> all;
    long fail = 0;
    for (const LoginStats& s : st) {
        all.insert(all.end(), s.lat.begin(), s.lat.end());
        fail += s.fail;
    }
    std::sort(all.begin(), all.end());
    const double cpu = server_cpu(pid) - cpu0;
    if (all.empty()) {
        std::fprintf(stderr, "no login got through\n");
        return false;
    }
    std::printf(
        "%d sessions logging in and out for %.1f s: %zu logins (%ld failed), %.0f logins/s, "
        "p50 %.2f ms, p99 %.2f ms, server CPU %.2f ms a login\n",
        sessions, took, all.size(), fail, static_cast<double>(all.size()) / took,
        all[(all.size() - 1) / 2] * 1e3,
        all[static_cast<std::size_t>(0.99 * (all.size() - 1))] * 1e3,
        cpu * 1e3 / static_cast<double>(all.size()));
    return fail == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, sessions = 1, rounds = 5, pid = 0;
    double logins = 0;
    std::string prefix = "u", pw = "pw", domain, big, list;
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
        else if (k == "-list")
            list = v;
        else if (k == "-rounds")
            rounds = std::atoi(v.c_str());
        else if (k == "-logins")
            logins = std::atof(v.c_str());
        else if (k == "-pid")
            pid = std::atoi(v.c_str());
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
    if (!list.empty() && !list_rounds(port, list + at, pw, rounds, pid)) {
        std::fprintf(stderr, "the listing rounds failed\n");
        return 1;
    }
    for (const bool warm : {true, false}) {
        // The logins come between: every store burst, none emptied yet.
        if (!warm && logins > 0 && !login_rounds(port, sessions, prefix, at, pw, logins, pid))
            return 1;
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
