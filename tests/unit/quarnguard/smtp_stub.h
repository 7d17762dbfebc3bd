// smtp_stub.h - loopback sockets and a scripted SMTP server for the
// watchdog's unit tests.  The server gives its greeting, then one reply per
// command chosen by the command's first word ("." for the end of the data),
// "close" to close instead.  It serves one connection after the other until
// it is destroyed and keeps what each client sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// A socket bound to 127.0.0.1 on a free port (listening when backlog > 0);
// its address in addr.
inline int loopback_socket(int backlog, sockaddr_in& addr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (backlog > 0) listen(fd, backlog);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return fd;
}

class Scripted {
  public:
    explicit Scripted(std::map<std::string, std::string> replies,
                      std::string greeting = "220 sink ready")
        : replies_(std::move(replies)), greeting_(std::move(greeting)) {
        fd_ = loopback_socket(8, addr_);
        thread_ = std::thread([this] { run(); });
    }
    ~Scripted() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    const sockaddr_in& addr() const { return addr_; }
    // Everything the clients sent, one connection after the other.
    std::string got() {
        std::lock_guard<std::mutex> l(mu_);
        return got_;
    }
    int connections() const { return connections_; }

  private:
    void say(int c, const std::string& r) {
        const std::string t = r + "\r\n";
        [[maybe_unused]] ssize_t w = write(c, t.data(), t.size());
    }
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++connections_;
            serve(c);
            close(c);
        }
    }
    void serve(int c) {
        say(c, greeting_);
        std::string buf;
        bool data = false;
        char b[4096];
        while (!stop_) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = read(c, b, sizeof b);
            if (n <= 0) return;
            {
                std::lock_guard<std::mutex> l(mu_);
                got_.append(b, static_cast<size_t>(n));
            }
            buf.append(b, static_cast<size_t>(n));
            size_t lf;
            while ((lf = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, lf);
                buf.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::string verb;
                if (data) {
                    if (line != ".") continue;
                    verb = ".";
                    data = false;
                } else {
                    verb = line.substr(0, line.find_first_of(" :"));
                }
                auto it = replies_.find(verb);
                const std::string r = it != replies_.end() ? it->second
                                      : verb == "data"     ? "354 go"
                                      : verb == "quit"     ? "221 bye"
                                                           : "250 ok";
                if (r == "close") return;
                say(c, r);
                if (verb == "data" && r[0] == '3') data = true;
                if (verb == "quit") return;
            }
        }
    }
    int fd_;
    sockaddr_in addr_{};
    std::map<std::string, std::string> replies_;
    std::string greeting_;
    std::mutex mu_;
    std::string got_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A loopback address where nothing listens.
inline sockaddr_in nowhere() {
    sockaddr_in a;
    close(loopback_socket(0, a));
    return a;
}
