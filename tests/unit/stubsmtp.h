// stubsmtp.h - a scripted SMTP server on a free loopback port, for the unit
// tests of the suite's small SMTP clients (the TCP unit, the submission
// command, the auto-responder, the re-injector).
//
// It runs in a thread of the test, serves one connection after the other,
// and records every byte it was sent.  Replies come from a script: a verb
// (the first word of a command in upper case) maps to the replies it gets
// in turn, the last repeating; "DOT" is the verb of the final dot; a reply
// "<silent>" says nothing at all from then on (the client must give up by
// itself), "<close>" closes the connection.  Header-only.
//
//     stubsmtp::Server srv({{"RCPT", {"550 no such user"}}});
//     ... connect to 127.0.0.1:srv.port() ...
//     EXPECT_NE(srv.transcript().find("QUIT"), std::string::npos);
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stubsmtp {

class Server {
  public:
    using Script = std::map<std::string, std::vector<std::string>>;

    explicit Server(Script script = {}, std::string greeting = "220 stub.test ESMTP")
        : script_(std::move(script)), greeting_(std::move(greeting)) {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(lfd_, 16);
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~Server() {
        stop_ = true;
        thread_.join();
        close(lfd_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    // Everything received, once every connection taken has ended (the
    // client's last bytes may still be on their way when it returns).
    std::string transcript() {
        settle();
        std::lock_guard<std::mutex> g(mu_);
        return text_;
    }
    int connections() const { return conns_; }
    // The message texts received (what came between DATA's go-ahead and
    // the final dot, line ends as sent).
    std::vector<std::string> messages() {
        settle();
        std::lock_guard<std::mutex> g(mu_);
        return messages_;
    }

  private:
    void settle() {
        for (int i = 0; i < 500 && ended_ < conns_; ++i) usleep(10000);
    }
    bool wait_in(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    std::string reply_for(const std::string& verb) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = script_.find(verb);
        if (it != script_.end() && !it->second.empty()) {
            std::string r = it->second.front();
            if (it->second.size() > 1) it->second.erase(it->second.begin());
            return r;
        }
        if (verb == "DATA") return "354 go ahead";
        if (verb == "QUIT") return "221 bye";
        if (verb == "DOT") return "250 queued";
        return "250 ok";
    }
    // false when the connection is to end
    bool say(int c, const std::string& r, bool& silent) {
        if (r == "<close>") return false;
        if (r == "<silent>") {
            silent = true;
            return true;
        }
        const std::string out = r + "\r\n";
        return send(c, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    }
    void serve(int c) {
        bool silent = false;
        if (!greeting_.empty() && !say(c, greeting_, silent)) return;
        std::string buf, msg;
        bool data = false;
        while (wait_in(c)) {
            char chunk[4096];
            const ssize_t n = read(c, chunk, sizeof chunk);
            if (n <= 0) return;
            {
                std::lock_guard<std::mutex> g(mu_);
                text_.append(chunk, static_cast<size_t>(n));
            }
            buf.append(chunk, static_cast<size_t>(n));
            size_t lf;
            while ((lf = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, lf + 1);
                buf.erase(0, lf + 1);
                std::string bare = line.substr(0, line.find_first_of("\r\n"));
                if (data) {
                    if (bare == ".") {
                        data = false;
                        {
                            std::lock_guard<std::mutex> g(mu_);
                            messages_.push_back(msg);
                        }
                        msg.clear();
                        if (!silent && !say(c, reply_for("DOT"), silent)) return;
                    } else {
                        msg += line;
                    }
                    continue;
                }
                std::string verb = bare.substr(0, bare.find_first_of(" :"));
                for (char& ch : verb)
                    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
                if (silent) continue;
                const std::string r = reply_for(verb);
                if (verb == "DATA" && !r.empty() && r[0] == '3') data = true;
                if (!say(c, r, silent)) return;
                if (verb == "QUIT") return;
            }
        }
    }
    void run() {
        while (wait_in(lfd_)) {
            const int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++conns_;
            serve(c);
            close(c);
            ++ended_;
        }
    }

    Script script_;
    std::string greeting_;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> conns_{0};
    std::atomic<int> ended_{0};
    std::mutex mu_;
    std::string text_;
    std::vector<std::string> messages_;
    std::thread thread_;
};

}  // namespace stubsmtp
