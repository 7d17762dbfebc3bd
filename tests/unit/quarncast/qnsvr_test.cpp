// qnsvr_test.cpp - the administration port on a real loopback socket: the
// greeting and its challenge, login, the verbs, the one-use challenge,
// wrong-answer counts per peer, the slot limit, the peer check and the
// closing of silent clients (the suite's clock moves, nobody waits).
#include "quarncast/qnsvr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "castfixture.h"
#include "shared/ctlpass.h"

namespace {

using castfix::CastTest;
using namespace cast;

constexpr long long kT0 = 1800000000;

// A client of the port; every wait pumps the server (same thread).
class Client {
  public:
    Client(int port, const char* from = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, from, &local.sin_addr);
            bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Client() { ::close(fd_); }
    bool ok() const { return ok_; }
    void say(const std::string& text) {
        ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // The next line without CR LF; "<closed>" when the server closed,
    // "<none>" when nothing came.
    std::string line(long ms = 3000) {
        testutil::Deadline d(ms);
        for (;;) {
            const std::size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (!l.empty() && l.back() == '\r') l.pop_back();
                return l;
            }
            qnsvr_serve_now();
            char b[4096];
            const ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n == 0) return "<closed>";
            if (n > 0) {
                buf_.append(b, static_cast<std::size_t>(n));
                continue;
            }
            if (d.passed()) return "<none>";
            usleep(1000);
        }
    }
    // Pumps the server for a moment and says whether it closed us.
    bool closed(long ms = 300) { return line(ms) == "<closed>"; }
    std::string ask(const std::string& request) {
        say(request + "\r\n");
        return line();
    }

  private:
    int fd_ = -1;
    bool ok_ = false;
    std::string buf_;
};

class PortTest : public CastTest {
  protected:
    void SetUp() override {
        CastTest::SetUp();
        qn::clock_set_for_test(kT0);
        ASSERT_EQ(qn::save_pass("port-secret", (dir_ + "/work/").c_str()), qn::kPassOk);
        start({});
    }
    void start(const std::vector<std::string>& conf) {
        qnsvr_reset_for_test();
        write_conf(conf);
        ASSERT_TRUE(qnsvr_init(0));
        port_ = qnsvr_port()->bound_port();
        ASSERT_GT(port_, 0);
    }
    std::unique_ptr<Client> client(const char* from = nullptr) {
        auto c = std::make_unique<Client>(port_, from);
        EXPECT_TRUE(c->ok());
        return c;
    }
    // Connects and reads the greeting; the challenge.
    int greet(Client& c) {
        const std::string g = c.line();
        EXPECT_EQ(g.substr(0, 5), "hash ") << g;
        return g.size() > 5 ? std::atoi(g.c_str() + 5) : -1;
    }
    static std::string answer(int challenge) {
        return std::to_string(qn::lib_hash("port-secret", challenge));
    }
    int port_ = 0;
};

TEST_F(PortTest, GreetingLoginAndShutdown) {
    auto c = client();
    const int n = greet(*c);
    EXPECT_GT(n, 0);
    EXPECT_EQ(c->ask("xtrauth"), "token " + std::to_string(n));
    EXPECT_EQ(c->ask("shutdown"), "error NOT AUTHORIZED YET");
    EXPECT_EQ(c->ask("help"), "error NOT AUTHORIZED YET");
    EXPECT_EQ(c->ask("password"), "<none>");  // no answer word: no reply
    EXPECT_EQ(c->ask("password " + answer(n)), "ok Password correct");
    EXPECT_EQ(c->ask("xtrauth"), "error unknown command, try help");
    EXPECT_EQ(c->ask("help"), "password xxxx\tAuthenticate connection");
    EXPECT_EQ(c->line(), "shutdown\tStart the specified service");
    EXPECT_EQ(c->line(), "sendlog\tSend the log file to this channel");
    EXPECT_FALSE(shutdown_requested());
    EXPECT_EQ(c->ask("shutdown"), "ok Shutting down quarncast");
    EXPECT_EQ(c->line(), "ok clearing cache");
    EXPECT_TRUE(shutdown_requested());
}

TEST_F(PortTest, EachChallengeAnswersOnce) {
    auto c = client();
    const int n = greet(*c);
    EXPECT_EQ(c->ask("password 12"), "err Password wrong");
    // The challenge was spent by the wrong answer: its right answer is late.
    EXPECT_EQ(c->ask("password " + answer(n)), "err Password wrong");
    const std::string t = c->ask("xtrauth");
    ASSERT_EQ(t.substr(0, 6), "token ");
    const int fresh = std::atoi(t.c_str() + 6);
    EXPECT_NE(fresh, n);
    EXPECT_EQ(c->ask("password " + answer(fresh)), "ok Password correct");
    // Another connection has a challenge of its own.
    auto d = client();
    EXPECT_NE(greet(*d), fresh);
}

TEST_F(PortTest, WrongAnswersLockOutOnlyThatPeerForAnHour) {
    start({"manager_ip_address 127.0.0.1", "manager_ip_address 127.0.0.2"});
    auto c = client("127.0.0.1");
    greet(*c);
    for (int i = 0; i < kPasswordGuesses; ++i)
        EXPECT_EQ(c->ask("password 1"), "err Password wrong");
    // The eleventh answer, right or wrong, is refused unchecked.
    std::string t = c->ask("xtrauth");
    EXPECT_EQ(c->ask("password " + answer(std::atoi(t.c_str() + 6))),
              "err Password wrong or too many guesses");
    // Another administration address is not locked out.
    auto other = client("127.0.0.2");
    const int n = greet(*other);
    EXPECT_EQ(other->ask("password " + answer(n)), "ok Password correct");
    // sendlog allows up to 20 wrong answers.
    t = c->ask("xtrauth");
    EXPECT_EQ(c->ask("sendlog 5"), "err Password incorrect");
    // An hour after the last wrong answer the count starts again.
    qn::clock_advance_for_test((kGuessWindow + 1) * 1000LL);
    auto again = client("127.0.0.1");
    const int m = greet(*again);
    EXPECT_EQ(again->ask("password " + answer(m)), "ok Password correct");
}

TEST_F(PortTest, LiveLogGoesToTheClientThatAskedForIt) {
    auto c = client();
    const int n = greet(*c);
    EXPECT_EQ(c->ask("sendlog " + answer(n)),
              "ok Quarncast 3.1a, loglevel info, sending log to this channel");
    imsg("a line for the live log");
    data_msg("a data line");
    std::string l;
    do {
        l = c->line();
    } while (l != "<none>" && l.find("a line for the live log") == std::string::npos);
    EXPECT_EQ(l.substr(0, 4), "log ");
    // sendlog also logged the client in.
    c->say("shutdown\r\n");
    do {
        l = c->line();
    } while (l.substr(0, 4) == "log ");
    EXPECT_EQ(l, "ok Shutting down quarncast");
}

TEST_F(PortTest, NineteenClientsAtMost) {
    std::vector<std::unique_ptr<Client>> all;
    for (int i = 0; i < kPortSlots - 1; ++i) {
        all.push_back(client());
        greet(*all.back());
    }
    auto twentieth = client();
    EXPECT_TRUE(twentieth->closed(1000));
    EXPECT_EQ(qnsvr_port()->clients(), kPortSlots - 1);
}

TEST_F(PortTest, PeersOutsideTheAdministrationAddressesAreRefused) {
    // 127.0.0.2 is neither in manager_ip_address (default 127.0.0.1) nor
    // an address of this host.
    auto c = client("127.0.0.2");
    EXPECT_TRUE(c->closed(1000));
    EXPECT_NE(log().find("Refused connection from 127.0.0.2"), std::string::npos);
    start({"manager_ip_address 10.*"});
    auto own = client("127.0.0.1");  // the host's own address is always served
    EXPECT_GT(greet(*own), 0);
}

TEST_F(PortTest, SilentClientsAreClosed) {
    start({"quarncast_port_idle 30"});
    auto idle = client();
    auto half = client();
    auto admin = client();
    greet(*idle);
    greet(*half);
    const int n = greet(*admin);
    EXPECT_EQ(admin->ask("password " + answer(n)), "ok Password correct");
    half->say("xtra");
    EXPECT_FALSE(half->closed(100));  // the server has the bytes
    qn::clock_advance_for_test(kByteWaitMs + 1000);
    EXPECT_TRUE(half->closed());   // silent inside a line
    EXPECT_FALSE(idle->closed());  // idle, but not for long yet
    qn::clock_advance_for_test(30 * 1000);
    EXPECT_TRUE(idle->closed());
    EXPECT_FALSE(admin->closed());  // a logged-in client may stay
    EXPECT_EQ(admin->ask("help"), "password xxxx\tAuthenticate connection");
}

TEST_F(PortTest, ALineTooLongIsRefusedWhole) {
    auto c = client();
    greet(*c);
    c->say(std::string(kRequestMax + 50, 'x') + " shutdown\r\nxtrauth\r\n");
    EXPECT_EQ(c->line().substr(0, 6), "token ");
}

TEST_F(PortTest, ListeningFailsAfterItsAttempts) {
    static int slept = 0;
    slept = 0;
    qnsvr_set_sleeper([](int s) { slept += s; });
    // A port some other socket holds.
    const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(other, 1), 0);
    socklen_t len = sizeof sa;
    getsockname(other, reinterpret_cast<sockaddr*>(&sa), &len);
    EXPECT_FALSE(qnsvr_init(ntohs(sa.sin_port)));
    ::close(other);
    EXPECT_EQ(slept, (kListenAttempts - 1) * kListenRetrySeconds);
    EXPECT_NE(log().find("Attempts 29 of 30, could not listen on socket"), std::string::npos);
}

}  // namespace
