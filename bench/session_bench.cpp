// session_bench.cpp - load generator for the SMTP server's loop.
//
// One thread drives many non-blocking client connections through epoll, so
// that the client itself never limits what is measured.  Three modes:
//   sessions  N clients each run whole sessions back to back: connect,
//             banner, EHLO, MAIL, RSET, QUIT, and wait for the server to
//             close; prints sessions per second and, with --pid, the server's
//             processor seconds per 10,000 sessions;
//   noop      N clients connect once, say EHLO, then send NOOP after NOOP;
//             prints the round-trip times (median and 99th percentile);
//   idle      N clients connect and read their banners, then stay silent;
//             prints the server's processor use while they sit there.
// The server's processor time is read from /proc/<pid>/stat (user plus
// system time).  Output is one line of name=value pairs.
//
// Build: g++ -O2 -std=c++20 -o session_bench session_bench.cpp
// Usage: session_bench --port P --mode sessions|noop|idle --clients N
//                      --seconds S [--host 127.0.0.1] [--pid PID]
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

double mono() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// User plus system time of a process in seconds; -1 when it cannot be read.
double proc_cpu(int pid) {
    if (pid <= 0) return -1;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    // Fields after the name: state is field 3; utime and stime are 14 and 15.
    std::vector<std::string> v;
    while (rest >> field) v.push_back(field);
    if (v.size() < 13) return -1;
    double ticks = double(sysconf(_SC_CLK_TCK));
    return (std::stod(v[11]) + std::stod(v[12])) / ticks;
}

enum Step { CONNECTING, BANNER, EHLO, MAIL, RSET, QUIT, CLOSEWAIT, NOOP, IDLE };

struct Client {
    int fd = -1;
    Step step = CONNECTING;
    std::string in;
    std::string out;
    double sent_at = 0;
};

struct Bench {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string mode = "sessions";
    int clients = 1;
    double seconds = 5;
    int pid = 0;

    int ep = -1;
    std::vector<Client> cl;
    long sessions = 0;
    long errors = 0;
    long refused = 0;
    std::vector<double> rtts;
    bool measuring = false;
    bool stopping = false;

    void fail(const char* what) {
        perror(what);
        exit(2);
    }

    void watch(int i, unsigned events, bool add) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u32 = static_cast<uint32_t>(i);
        if (epoll_ctl(ep, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, cl[i].fd, &ev) != 0)
            fail("epoll_ctl");
    }

    void open_one(int i) {
        Client& c = cl[i];
        c = Client{};
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (c.fd < 0) fail("socket");
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
        if (connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
            fail("connect");
        c.step = BANNER;
        watch(i, EPOLLIN | EPOLLRDHUP, true);
    }

    void drop(int i) {
        Client& c = cl[i];
        if (c.fd >= 0) {
            epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            close(c.fd);
        }
        c.fd = -1;
    }

    void send_line(int i, const char* line) {
        Client& c = cl[i];
        c.out += line;
        c.out += "\r\n";
        c.sent_at = mono();
        flush(i);
    }

    void flush(int i) {
        Client& c = cl[i];
        while (!c.out.empty()) {
            ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n > 0) {
                c.out.erase(0, size_t(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                watch(i, EPOLLIN | EPOLLOUT | EPOLLRDHUP, false);
                return;
            }
            errors++;
            restart(i);
            return;
        }
        watch(i, EPOLLIN | EPOLLRDHUP, false);
    }

    // A finished or broken session: the next one starts at once (sessions
    // mode); other modes keep their connections and only count.
    void restart(int i) {
        drop(i);
        if (!stopping && mode == "sessions") open_one(i);
    }

    // The code of the reply complete in the input, or 0 while it is not.
    int take_reply(Client& c) {
        for (;;) {
            size_t lf = c.in.find('\n');
            if (lf == std::string::npos) return 0;
            std::string line = c.in.substr(0, lf);
            c.in.erase(0, lf + 1);
            if (line.size() >= 4 && line[3] == '-') continue;
            return line.size() >= 3 ? atoi(line.substr(0, 3).c_str()) : -1;
        }
    }

    void advance(int i, int code) {
        Client& c = cl[i];
        bool ok = code >= 200 && code < 400;
        if (code == 435 || code == 451) refused++;
        if (!ok) {
            errors++;
            restart(i);
            return;
        }
        switch (c.step) {
            case BANNER:
                if (mode == "idle") {
                    c.step = IDLE;
                    return;
                }
                c.step = EHLO;
                send_line(i, "EHLO bench.example.test");
                return;
            case EHLO:
                if (mode == "noop") {
                    c.step = NOOP;
                    send_line(i, "NOOP");
                    return;
                }
                c.step = MAIL;
                send_line(i, "MAIL FROM:<bench@bench.example.test>");
                return;
            case MAIL:
                c.step = RSET;
                send_line(i, "RSET");
                return;
            case RSET:
                c.step = QUIT;
                send_line(i, "QUIT");
                return;
            case QUIT:
                c.step = CLOSEWAIT;
                return;
            case NOOP:
                if (measuring) rtts.push_back(mono() - c.sent_at);
                if (!stopping) send_line(i, "NOOP");
                return;
            default:
                errors++;
                return;
        }
    }

    void readable(int i) {
        Client& c = cl[i];
        char buf[8192];
        bool eof = false;
        for (;;) {
            ssize_t n = recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, size_t(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            eof = true;
            break;
        }
        while (c.fd >= 0) {
            int code = take_reply(c);
            if (code == 0) break;
            advance(i, code);
        }
        if (!eof || c.fd < 0) return;
        // End of stream: the server closed, which ends a session that said QUIT.
        if (c.step == CLOSEWAIT) {
            if (measuring) sessions++;
        } else {
            errors++;
        }
        restart(i);
    }

    void run_for(double until) {
        std::vector<epoll_event> evs(1024);
        while (mono() < until) {
            int n = epoll_wait(ep, evs.data(), int(evs.size()), 20);
            for (int k = 0; k < n; k++) {
                int i = int(evs[k].data.u32);
                if (cl[i].fd < 0) continue;
                if (evs[k].events & EPOLLOUT) flush(i);
                if (cl[i].fd >= 0 && (evs[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                    readable(i);
            }
        }
    }

    int count_at(Step s) {
        int n = 0;
        for (const Client& c : cl)
            if (c.fd >= 0 && c.step == s) n++;
        return n;
    }

    double pct(std::vector<double>& v, double p) {
        if (v.empty()) return 0;
        size_t k = size_t(p * double(v.size() - 1));
        std::nth_element(v.begin(), v.begin() + long(k), v.end());
        return v[k];
    }

    int main() {
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        ep = epoll_create1(0);
        if (ep < 0) fail("epoll_create1");
        cl.resize(size_t(clients));
        // Connections are opened in small groups so that the listener's
        // backlog is never what refuses them.
        for (int i = 0; i < clients; i++) {
            open_one(i);
            if (i % 20 == 19) run_for(mono() + 0.01);
        }
        if (mode == "sessions") {
            run_for(mono() + 0.5);  // warm up
            measuring = true;
            double cpu0 = proc_cpu(pid), t0 = mono();
            run_for(t0 + seconds);
            double wall = mono() - t0, cpu = proc_cpu(pid) - cpu0;
            measuring = false;
            stopping = true;
            printf("mode=sessions clients=%d seconds=%.1f sessions=%ld rate=%.0f errors=%ld",
                   clients, wall, sessions, double(sessions) / wall, errors);
            if (pid > 0 && sessions > 0)
                printf(" server_cpu_s=%.2f cpu_per_10k=%.2f", cpu,
                       cpu * 10000.0 / double(sessions));
            printf("\n");
        } else if (mode == "noop") {
            double ready_by = mono() + 20;
            while (count_at(NOOP) < clients && mono() < ready_by) run_for(mono() + 0.05);
            run_for(mono() + 0.5);
            measuring = true;
            double cpu0 = proc_cpu(pid), t0 = mono();
            run_for(t0 + seconds);
            double wall = mono() - t0, cpu = proc_cpu(pid) - cpu0;
            measuring = false;
            stopping = true;
            size_t n = rtts.size();
            double p50 = pct(rtts, 0.50) * 1000, p99 = pct(rtts, 0.99) * 1000;
            printf(
                "mode=noop clients=%d busy=%d seconds=%.1f roundtrips=%zu per_s=%.0f "
                "p50_ms=%.3f p99_ms=%.3f errors=%ld",
                clients, count_at(NOOP), wall, n, double(n) / wall, p50, p99, errors);
            if (pid > 0) printf(" server_cpu_share=%.3f", cpu / wall);
            printf("\n");
        } else {
            double ready_by = mono() + 30;
            while (count_at(IDLE) + refused + errors < clients && mono() < ready_by)
                run_for(mono() + 0.05);
            int open = count_at(IDLE);
            run_for(mono() + 1.0);  // let the accepts settle
            double cpu0 = proc_cpu(pid), t0 = mono();
            run_for(t0 + seconds);
            double wall = mono() - t0, cpu = proc_cpu(pid) - cpu0;
            printf(
                "mode=idle clients=%d open=%d refused=%ld seconds=%.1f server_cpu_s=%.3f "
                "server_cpu_share=%.4f errors=%ld\n",
                clients, open, refused, wall, cpu, cpu / wall, errors);
        }
        for (int i = 0; i < clients; i++) drop(i);
        return 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    Bench b;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--host")
            b.host = v;
        else if (k == "--port")
            b.port = atoi(v.c_str());
        else if (k == "--mode")
            b.mode = v;
        else if (k == "--clients")
            b.clients = atoi(v.c_str());
        else if (k == "--seconds")
            b.seconds = atof(v.c_str());
        else if (k == "--pid")
            b.pid = atoi(v.c_str());
        else {
            fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (b.port <= 0 || b.clients <= 0 ||
        (b.mode != "sessions" && b.mode != "noop" && b.mode != "idle")) {
        fprintf(stderr,
                "usage: %s --port P --mode sessions|noop|idle --clients N --seconds S "
                "[--host H] [--pid PID]\n",
                argv[0]);
        return 2;
    }
    return b.main();
}
