// outbound_fixture.h - what the tests of outbound connections, send slots
// and the outbound client share.
//
// The server runs in this process (server_start with a settings file in a
// fresh directory, listening on a loopback port); the tests queue real
// queue pairs with que_add, give them to send slots and pump the loop pass
// by pass until what they wait for happens.  The peers are scripted SMTP
// servers of the test on loopback ports, served from the same pump (no
// threads), which record every byte they receive.  A peer can hold a reply
// until the test releases it, so that a test can look at a slot in the
// middle of a transaction.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/fwddata.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "quarnmta/queue/send.h"
#include "shared/clock.h"
#include "testutil.h"

namespace outtest {

constexpr const char* kHold = "<hold>";    // before a reply: it waits for release()
constexpr const char* kClose = "<close>";  // the peer closes instead of replying

// One scripted SMTP server.  replies[verb] are given in turn (the last one
// repeats); verbs are the first word of the command in upper case.  A reply
// may hold several lines joined by CR LF.
class Peer {
  public:
    std::string greeting = "220 peer.test ESMTP";  // "" says nothing
    std::string proxy_banner;  // proxy mode: this line first, then a request line
    bool proxy = false;
    bool reading = true;  // false: the peer stops reading (its window fills)
    std::map<std::string, std::deque<std::string>> replies;
    std::string ehlo = "250-peer.test\r\n250-8BITMIME\r\n250-DSN\r\n250 SIZE";
    std::string data_end = "250 queued as 1";

    explicit Peer(const std::string& addr = "127.0.0.1", int port = 0, int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 16) == 0;
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        addr_ = addr;
    }
    ~Peer() {
        for (auto& c : conns_)
            if (c.fd >= 0) close(c.fd);
        close(fd_);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    std::string target() const { return "[" + addr_ + "]:" + std::to_string(port_); }

    // What connection i received (all of them joined when i is -1).
    std::string got(int i = -1) const {
        if (i >= 0) return i < static_cast<int>(conns_.size()) ? conns_[i].got : "";
        std::string all;
        for (const auto& c : conns_) all += c.got;
        return all;
    }
    int connections() const { return static_cast<int>(conns_.size()); }
    bool open(int i) const { return i < static_cast<int>(conns_.size()) && conns_[i].fd >= 0; }
    // Closes connection i from the peer's side.
    void hangup(int i) {
        if (i < static_cast<int>(conns_.size()) && conns_[i].fd >= 0) {
            close(conns_[i].fd);
            conns_[i].fd = -1;
        }
    }

    // Sends the reply that was held.
    void release() {
        for (auto& c : conns_)
            if (!c.held.empty()) {
                say(c, c.held);
                c.held.clear();
            }
    }
    bool holding() const {
        for (const auto& c : conns_)
            if (!c.held.empty()) return true;
        return false;
    }

    void poll() {
        for (;;) {
            int s = accept(fd_, nullptr, nullptr);
            if (s < 0) break;
            fcntl(s, F_SETFL, O_NONBLOCK);
            Conn fresh;
            fresh.fd = s;
            conns_.push_back(fresh);
            Conn& c = conns_.back();
            if (proxy) {
                c.proxying = true;
                if (!proxy_banner.empty()) say(c, proxy_banner);
            } else if (!greeting.empty()) {
                say(c, greeting);
            }
        }
        for (auto& c : conns_) serve(c);
    }

  private:
    struct Conn {
        int fd = -1;
        std::string got, buf, held;
        bool data = false, proxying = false;
    };

    void say(Conn& c, const std::string& text) {
        if (c.fd < 0) return;
        if (text == kClose) {
            close(c.fd);
            c.fd = -1;
            return;
        }
        std::string out = text + "\r\n";
        (void)!::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
    }

    std::string reply_for(const std::string& verb) {
        auto it = replies.find(verb);
        if (it != replies.end() && !it->second.empty()) {
            std::string r = it->second.front();
            if (it->second.size() > 1) it->second.pop_front();
            return r;
        }
        if (verb == "EHLO") return ehlo;
        if (verb == "HELO") return "250 peer.test";
        if (verb == "DATA") return "354 go ahead";
        if (verb == "QUIT") return "221 bye";
        if (verb == "STARTTLS") return "454 not now";
        if (verb == "AUTH") return "235 welcome";
        if (verb == "MAIL" || verb == "RCPT" || verb == "RSET") return "250 ok";
        return "500 what";
    }

    void line(Conn& c, const std::string& l) {
        if (c.proxying) {
            c.proxying = false;
            say(c, "proxy connected to the far end");
            if (!greeting.empty()) say(c, greeting);
            return;
        }
        if (c.data) {
            if (l == ".") {
                c.data = false;
                hold_or_say(c, data_end);
            }
            return;
        }
        std::string verb = l.substr(0, l.find(' '));
        if (verb.find(':') != std::string::npos) verb = verb.substr(0, verb.find(':'));
        for (char& ch : verb) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        std::string r = reply_for(verb);
        if (verb == "DATA") {
            size_t last = r.rfind("\r\n");
            std::string tail = last == std::string::npos ? r : r.substr(last + 2);
            if (tail.compare(0, 6, kHold) == 0) tail = tail.substr(6);
            if (tail.compare(0, 1, "3") == 0) c.data = true;
        }
        hold_or_say(c, r);
        if (verb == "QUIT" && c.fd >= 0) {
            close(c.fd);
            c.fd = -1;
        }
    }

    void hold_or_say(Conn& c, const std::string& r) {
        if (r.compare(0, 6, kHold) == 0) {
            c.held = r.size() > 6 ? r.substr(6) : "250 ok";
            return;
        }
        say(c, r);
    }

    void serve(Conn& c) {
        if (c.fd < 0 || !reading) return;
        char b[65536];
        for (;;) {
            ssize_t n = recv(c.fd, b, sizeof b, 0);
            if (n == 0) {
                close(c.fd);
                c.fd = -1;
                return;
            }
            if (n < 0) break;
            c.got.append(b, n);
            c.buf.append(b, n);
        }
        size_t lf;
        while (c.fd >= 0 && (lf = c.buf.find('\n')) != std::string::npos) {
            std::string l = c.buf.substr(0, lf);
            c.buf.erase(0, lf + 1);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            line(c, l);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::string addr_;
    std::vector<Conn> conns_;
};

// The peers the pump serves.
inline std::vector<Peer*>& peers() {
    static std::vector<Peer*> v;
    return v;
}

// Pumps the loop (and the peers) until cond() holds or five seconds of real
// time pass.  No pass waits: the peers are served between passes.
inline bool pump_until(const std::function<bool()>& cond, long ms = 5000) {
    testutil::Deadline end(ms);
    while (!end.passed()) {
        for (Peer* p : peers()) p->poll();
        if (cond()) return true;
        qn::wake_now();
        mta::tcp_wait_pass();
    }
    return cond();
}

inline mta::fwddata rcpt(const std::string& path, const std::string& orcpt = "", int notify = 0) {
    mta::fwddata f;
    f.path = path;
    f.orcpt = orcpt;
    f.flags = notify;
    f.uinfo = "None";
    return f;
}

class OutboundTest : public ::testing::Test {
  protected:
    // One server per test program, shared by every suite of it.
    static void SetUpTestSuite() {
        if (!dir_.empty()) return;
        dir_ = testutil::make_tmpdir("outbound-");
        ASSERT_FALSE(dir_.empty());
        for (const char* d : {"/etc", "/work", "/mail", "/guard"}) mkdir((dir_ + d).c_str(), 0700);
        setenv("QUARN_ETC", (dir_ + "/etc").c_str(), 1);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        port_ = testutil::listen_port();
        ASSERT_GT(port_, 0);
        write_conf("");
        std::string conf = dir_ + "/quarn.conf";
        const char* argv[] = {"quarnmta", "-i", conf.c_str(), "-nofork", nullptr};
        ASSERT_EQ(mta::server_start(4, const_cast<char**>(argv)), 0);
        mta::tcp_read_timeouts();
    }
    static void TearDownTestSuite() {
        // The process ends with the test program: not a crash.
        mta::server().realexit = 2;
        static bool once = [] {
            atexit([] { testutil::remove_tree(dir_); });
            return true;
        }();
        (void)once;
    }
    void SetUp() override {
        use_settings("");
        // The tests give files to slots themselves; the driver would send
        // every due file (reports of earlier tests among them) on its own.
        mta::server().suspend = 1;
        // A connection says QUIT when its file is done, unless a test lets it
        // wait for more mail.
        mta::send_set_idle_for_test(0);
        log_from_ = log_size();
    }
    void TearDown() override {
        // Nothing of a test may reach the next: channels closed, slots freed.
        for (int i = 0; i < mta::MAX_SEND_SLOTS; i++) {
            mta::Out* o = mta::send_out(i);
            if (o && o->out >= 0) mta::tcp_closesend(o->out);
        }
        for (int i = 0; i < 5; i++) {
            qn::wake_now();
            mta::tcp_wait_pass();
        }
        mta::send_reset_for_test();
        peers().clear();
        qn::clock_release_for_test();
    }

    static void write_conf(const std::string& extra) {
        std::ofstream f(dir_ + "/quarn.conf");
        f << "smtp_port " << port_ << "\n"
          << "bind_in 127.0.0.1\nhost_domain mail.example.test\nhost_domain vd.example.test\n"
          << "host_domain 127.0.3.3\n"
          << "sysadmin postmaster@mail.example.test\n"
          << "work_path " << dir_ << "/work/\n"
          << "drop_path " << dir_ << "/mail/\n"
          << "quarnmta_path " << dir_ << "/\n"
          << "quarnbox_path " << dir_ << "/\n"
          << "quarnguard_path " << dir_ << "/guard/\n"
          << "log_level debug\n"
          << extra;
    }
    // The settings of the extra lines, read as a full reload does.
    static void use_settings(const std::string& extra) {
        write_conf(extra);
        mta::ini_reload(nullptr);
        mta::tcp_read_timeouts();
    }
    static void set(int id, const std::string& value) {
        qn::qnc_remove(id);
        qn::qnc_put(id, value.c_str());
    }
    static void add(int id, const std::string& value) { qn::qnc_putn(id, value.c_str()); }

    static std::string logfile() { return dir_ + "/work/quarnmta.log"; }
    static size_t log_size() {
        if (FILE* f = qn::log_main_stream()) fflush(f);
        return testutil::read_file(logfile()).size();
    }
    // The log since the test began.
    std::string log() const {
        if (FILE* f = qn::log_main_stream()) fflush(f);
        std::string all = testutil::read_file(logfile());
        return log_from_ < all.size() ? all.substr(log_from_) : all;
    }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

    // Queues a message; the queue number.
    int queue(const std::string& text, mta::fwdchain rcpts,
              const std::string& revpath = "<alice@example.org>", int flags = 0,
              const char* envid = nullptr) {
        std::string tmp = dir_ + "/work/m_7.tmp";
        testutil::write_file(tmp, text);
        mta::fwdchain chain;
        std::vector<mta::fwddata> v(rcpts.begin(), rcpts.end());
        for (auto it = v.rbegin(); it != v.rend(); ++it) chain.push_front(*it);
        int r = mta::que_add(tmp.c_str(), "client.test", revpath.c_str(), chain, 0, flags, envid,
                             nullptr);
        unlink(tmp.c_str());
        return r == 1 ? mta::que_files().last : -1;
    }
    // Starts a slot for queue file n towards domain.
    static int start(int n, const std::string& domain) {
        int slot = mta::send_new(n, domain.c_str(), 0);
        if (slot >= 0) mta::send_step(slot, "");
        return slot;
    }
    static bool slot_free(int slot) {
        mta::Out* o = mta::send_out(slot);
        return !o || o->state == mta::S_FREE;
    }
    // Starts queue file n and waits until its slot is free again.
    bool send(int n, const std::string& domain) {
        int slot = start(n, domain);
        if (slot < 0) return false;
        return pump_until([&] { return slot_free(slot); });
    }
    // The result line the bookkeeping logged for slot 0 (the one the tests use).
    std::string result(int slot = 0) const {
        std::string l = log();
        std::string key = "out=" + two(slot) + ": send_bounce called ";
        size_t at = l.rfind(key);
        if (at == std::string::npos) return "";
        size_t end = l.find('\n', at);
        std::string r = l.substr(at + key.size(), end - at - key.size());
        while (!r.empty() && r.back() == ' ') r.pop_back();
        return r;
    }
    static std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }
    void watch(Peer& p) { peers().push_back(&p); }

    static std::string dir_;
    static int port_;
    size_t log_from_ = 0;
};

inline std::string OutboundTest::dir_;
inline int OutboundTest::port_;

}  // namespace outtest
