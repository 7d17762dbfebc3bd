// load_client.cpp - message load generator for the SMTP server.
//
// One thread drives S non-blocking SMTP sessions through epoll, so that the
// client itself is never what limits the rate.  Each session connects once,
// says EHLO, and then sends messages back to back, each as MAIL, RCPT, DATA,
// the message and its final ".", waiting for every reply before the next
// command (the server does not offer PIPELINING), until M messages have been
// answered in all.  Every message is K bytes of text (header and body) with
// lines of at most 76 characters.  The client reports the messages per second
// between the first MAIL and the last final reply, the median and 99th
// percentile of the time from the "." to its reply, and how many final
// replies were not 250 (a session that gets one goes on with its next
// message).
//
// Build: g++ -O2 -std=c++20 -o load_client load_client.cpp
// Usage: load_client --port P --messages M --size K --sessions S --rcpt ADDR
//                    [--from ADDR] [--host 127.0.0.1] [--message FILE]
// With --message the data of every message is the file (CR LF lines, dot
// stuffed, without the final "."), and --size is not used.
// Output: one line of name=value pairs.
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
#include <string>
#include <vector>

namespace {

double mono() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Options {
    std::string host = "127.0.0.1";
    int port = 25;
    long messages = 1000;
    long size = 5000;
    int sessions = 1;
    std::string rcpt = "bench@bench.example.test";
    std::string from = "load@client.example.test";
    std::string file;  // the message's data, instead of the made-up text
};

enum class Step { BANNER, EHLO, MAIL, RCPT, DATA, DOT, DONE };

struct Session {
    int fd = -1;
    Step step = Step::BANNER;
    std::string in;
    std::string out;
    size_t sent = 0;
    double dot_at = 0;
};

// The message: a header and lines of text up to the size asked for, dot
// lines doubled as SMTP wants (none here: no line starts with '.').
std::string make_message(long size) {
    std::string m = "Subject: load test\r\nFrom: load@client.example.test\r\n\r\n";
    const std::string line =
        "The quick brown fox jumps over the lazy dog, again and again "
        "and again.\r\n";
    while (static_cast<long>(m.size() + line.size()) < size) m += line;
    const long rest = size - static_cast<long>(m.size()) - 2;
    if (rest > 0) m += std::string(static_cast<size_t>(rest), 'x') + "\r\n";
    return m + ".\r\n";
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--host")
            o.host = v;
        else if (k == "--port")
            o.port = atoi(v.c_str());
        else if (k == "--messages")
            o.messages = atol(v.c_str());
        else if (k == "--size")
            o.size = atol(v.c_str());
        else if (k == "--sessions")
            o.sessions = atoi(v.c_str());
        else if (k == "--rcpt")
            o.rcpt = v;
        else if (k == "--from")
            o.from = v;
        else if (k == "--message")
            o.file = v;
        else
            return false;
    }
    return o.port > 0 && o.messages > 0 && o.sessions > 0 && o.size > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr,
                "usage: load_client --port P --messages M --size K --sessions S --rcpt ADDR "
                "[--from ADDR] [--host H]\n");
        return 2;
    }
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);

    std::string message;
    if (o.file.empty()) {
        message = make_message(o.size);
    } else {
        FILE* f = fopen(o.file.c_str(), "rb");
        if (!f) {
            perror(o.file.c_str());
            return 2;
        }
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) message.append(buf, n);
        fclose(f);
        message += ".\r\n";
    }
    const std::string mail = "MAIL FROM:<" + o.from + ">\r\n";
    const std::string rcpt = "RCPT TO:<" + o.rcpt + ">\r\n";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(o.port));
    inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr);

    int ep = epoll_create1(0);
    std::vector<Session> s(static_cast<size_t>(o.sessions));
    for (size_t i = 0; i < s.size(); i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
            perror("connect");
            return 1;
        }
        s[i].fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }

    long started = 0, answered = 0, refused = 0, broken = 0;
    std::vector<double> lat;
    lat.reserve(static_cast<size_t>(o.messages));
    double t0 = 0, t1 = 0;
    int live = o.sessions;

    auto queue = [&](Session& x, const std::string& text) { x.out.append(text); };
    auto flush = [&](Session& x) {
        while (x.sent < x.out.size()) {
            ssize_t n = write(x.fd, x.out.data() + x.sent, x.out.size() - x.sent);
            if (n < 0) {
                if (errno == EAGAIN) return true;
                return false;
            }
            x.sent += static_cast<size_t>(n);
        }
        x.out.clear();
        x.sent = 0;
        return true;
    };
    auto next_message = [&](Session& x) {
        if (started >= o.messages) {
            queue(x, "QUIT\r\n");
            x.step = Step::DONE;
            return;
        }
        if (started == 0) t0 = mono();
        started++;
        queue(x, mail);
        x.step = Step::MAIL;
    };
    // One reply line (its code) moves a session on.
    auto reply = [&](Session& x, int code, bool last) {
        if (!last) return;
        switch (x.step) {
            case Step::BANNER:
                queue(x, "EHLO load.client.example.test\r\n");
                x.step = Step::EHLO;
                break;
            case Step::EHLO:
                next_message(x);
                break;
            case Step::MAIL:
                queue(x, rcpt);
                x.step = Step::RCPT;
                break;
            case Step::RCPT:
                queue(x, "DATA\r\n");
                x.step = Step::DATA;
                break;
            case Step::DATA:
                if (code != 354) {
                    refused++;
                    answered++;
                    queue(x, "RSET\r\n");
                    x.step = Step::EHLO;  // the RSET reply starts the next message
                    break;
                }
                queue(x, message);
                x.dot_at = mono();
                x.step = Step::DOT;
                break;
            case Step::DOT:
                answered++;
                if (code != 250) refused++;
                lat.push_back(mono() - x.dot_at);
                t1 = mono();
                next_message(x);
                break;
            case Step::DONE:
                break;
        }
    };

    std::vector<epoll_event> evs(1024);
    char buf[65536];
    while (live > 0) {
        int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 10000);
        if (n == 0) {
            fprintf(stderr, "no progress for 10 s: %ld of %ld answered\n", answered, o.messages);
            break;
        }
        for (int k = 0; k < n; k++) {
            Session& x = s[evs[k].data.u32];
            if (x.fd < 0) continue;
            bool alive = true;
            if (evs[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                for (;;) {
                    ssize_t r = read(x.fd, buf, sizeof buf);
                    if (r > 0) {
                        x.in.append(buf, static_cast<size_t>(r));
                        continue;
                    }
                    if (r < 0 && errno == EAGAIN) break;
                    alive = false;
                    break;
                }
                size_t pos;
                while ((pos = x.in.find('\n')) != std::string::npos) {
                    std::string line = x.in.substr(0, pos);
                    x.in.erase(0, pos + 1);
                    int code = atoi(line.c_str());
                    bool last = line.size() < 4 || line[3] != '-';
                    reply(x, code, last);
                }
            }
            if (alive && !flush(x)) alive = false;
            if (!alive) {
                if (x.step != Step::DONE) broken++;
                close(x.fd);
                x.fd = -1;
                live--;
            }
        }
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) {
        if (lat.empty()) return 0.0;
        return lat[std::min(lat.size() - 1, static_cast<size_t>(p * double(lat.size())))] * 1000;
    };
    const double secs = t1 > t0 ? t1 - t0 : 0;
    printf(
        "sessions=%d messages=%ld size=%ld answered=%ld refused=%ld broken=%ld seconds=%.2f "
        "msgs_per_s=%.0f dot_to_reply_ms_p50=%.2f p99=%.2f\n",
        o.sessions, o.messages, static_cast<long>(message.size() - 3), answered, refused, broken,
        secs, secs > 0 ? double(answered) / secs : 0.0, pct(0.5), pct(0.99));
    return refused || broken ? 1 : 0;
}
