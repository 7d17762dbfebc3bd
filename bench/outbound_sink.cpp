// outbound_sink.cpp - an SMTP sink for the outbound benchmark.
//
// A single-threaded epoll server on a loopback port that takes mail as fast
// as it comes: a greeting, a short EHLO reply, "250" to MAIL, RCPT and RSET,
// "354" to DATA and "250" to the end of each message, "221" to QUIT.  It
// never is the limit of the measurement.  It prints "port <n>" once it
// listens, and when it has taken --count messages (or --seconds have passed
// since its first connection) a line with the messages taken, the seconds
// from its first connection to its last message and the rate.
//
//   outbound_sink --count 20000 [--port 0] [--seconds 120] [--pipelining 1]
//
// With --pipelining 1 the EHLO reply offers PIPELINING (the list server's
// benchmark sends its RCPT commands together then).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Conn {
    std::string in, out;
    bool data = false;
    bool quit = false;
};

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    long count = 10000;
    double seconds = 120;
    bool pipelining = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--port")) port = atoi(argv[i + 1]);
        if (!strcmp(argv[i], "--count")) count = atol(argv[i + 1]);
        if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
        if (!strcmp(argv[i], "--pipelining")) pipelining = atoi(argv[i + 1]) != 0;
    }
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(ls, 1024) != 0) {
        perror("outbound_sink: listen");
        return 1;
    }
    socklen_t len = sizeof sa;
    getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
    printf("port %d\n", ntohs(sa.sin_port));
    fflush(stdout);

    int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = ls;
    epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    std::map<int, Conn> conns;
    long taken = 0, connections = 0;
    double first = 0, last = 0;
    epoll_event evs[256];
    auto say = [](int fd, Conn& c, const char* text) {
        c.out += text;
        ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) c.out.erase(0, n);
    };
    while (taken < count && (first == 0 || now_s() - first < seconds)) {
        int n = epoll_wait(ep, evs, 256, 200);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == ls) {
                for (;;) {
                    int c = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK);
                    if (c < 0) break;
                    if (first == 0) first = now_s();
                    connections++;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
                    say(c, conns[c], "220 sink.bench ESMTP\r\n");
                }
                continue;
            }
            Conn& c = conns[fd];
            char buf[65536];
            bool gone = false;
            for (;;) {
                ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r == 0) {
                    gone = true;
                    break;
                }
                if (r < 0) break;
                c.in.append(buf, r);
            }
            size_t at = 0, lf;
            while ((lf = c.in.find('\n', at)) != std::string::npos) {
                std::string line = c.in.substr(at, lf - at);
                at = lf + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (c.data) {
                    if (line == ".") {
                        c.data = false;
                        taken++;
                        last = now_s();
                        say(fd, c, "250 taken\r\n");
                    }
                    continue;
                }
                std::string verb = line.substr(0, 4);
                for (char& ch : verb)
                    ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
                if (verb == "EHLO")
                    say(fd, c,
                        pipelining
                            ? "250-sink.bench\r\n250-8BITMIME\r\n250-PIPELINING\r\n250 SIZE\r\n"
                            : "250-sink.bench\r\n250-8BITMIME\r\n250 SIZE\r\n");
                else if (verb == "DATA") {
                    c.data = true;
                    say(fd, c, "354 go\r\n");
                } else if (verb == "QUIT") {
                    say(fd, c, "221 bye\r\n");
                    gone = true;
                    break;
                } else
                    say(fd, c, "250 ok\r\n");
            }
            c.in.erase(0, at);
            if (gone) {
                close(fd);
                conns.erase(fd);
            }
        }
    }
    double span = last > first ? last - first : 0;
    printf("messages %ld connections %ld seconds %.3f rate %.0f\n", taken, connections, span,
           span > 0 ? taken / span : 0.0);
    return 0;
}
