// engine_test.cpp - the SMTP server's start-up, loop and reloads, run in
// this process: the real listeners on a loopback port, real client sockets,
// and the loop pumped pass by pass until what a test waits for happens.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "common/chanops.h"
#include "common/log.h"
#include "common/pidfile.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/dns/dns_test_util.h"
#include "quarnmta/dns/mx.h"
#include "quarnmta/engine/fromip.h"
#include "quarnmta/engine/misc.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"
#include "testutil.h"

namespace {

using testutil::read_file;

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    close(s);
    return ntohs(sa.sin_port);
}

// Pumps the server's loop until cond() holds or five seconds of real time
// pass.
bool pump_until(const std::function<bool()>& cond) {
    testutil::Deadline end(5000);
    while (!end.passed()) {
        if (cond()) return true;
        mta::tcp_wait_pass();
    }
    return cond();
}

class Client {
  public:
    explicit Client(int port, int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~Client() { close(fd_); }
    void send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // Reads until n bytes arrived (pumping the server), or five seconds pass.
    std::string bytes(size_t n) {
        pump_until([&] {
            drain();
            return buf_.size() >= n;
        });
        std::string out = buf_.substr(0, n);
        buf_.erase(0, out.size());
        return out;
    }
    // The next line (without CR LF), pumping the server meanwhile.
    std::string line() {
        std::string out;
        pump_until([&] {
            drain();
            size_t lf = buf_.find('\n');
            if (lf == std::string::npos) return false;
            out = buf_.substr(0, lf);
            if (!out.empty() && out.back() == '\r') out.pop_back();
            buf_.erase(0, lf + 1);
            return true;
        });
        return out;
    }

  private:
    void drain() {
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            char b[4096];
            ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0) break;
            buf_.append(b, n);
        }
    }
    int fd_;
    std::string buf_;
};

class EngineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = testutil::make_tmpdir("engine-");
        ASSERT_FALSE(dir_.empty());
        for (const char* d : {"/etc", "/work", "/mail", "/guard"}) mkdir((dir_ + d).c_str(), 0700);
        setenv("QUARN_ETC", (dir_ + "/etc").c_str(), 1);
        // The crash dump keeps its spare files in the current directory.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        port_ = free_port();
        write_conf("first banner $WHOIP", "");
        std::string conf = dir_ + "/quarn.conf";
        const char* argv[] = {"quarnmta", "-i", conf.c_str(), "-nofork", nullptr};
        ASSERT_EQ(mta::server_start(4, const_cast<char**>(argv)), 0);
        mta::tcp_read_timeouts();
    }
    static void TearDownTestSuite() {
        // The process ends with the test binary: the exit handler must not
        // treat that as a crash.
        mta::server().realexit = 2;
        testutil::remove_tree(dir_);
    }
    static void write_conf(const std::string& welcome, const std::string& extra) {
        std::ofstream f(dir_ + "/quarn.conf");
        f << "smtp_port " << port_ << "\n"
          << "bind_in 127.0.0.1\nhost_domain mail.example.test\n"
          << "sysadmin postmaster@mail.example.test\n"
          << "work_path " << dir_ << "/work/\n"
          << "drop_path " << dir_ << "/mail/\n"
          << "quarnmta_path " << dir_ << "/\n"
          << "quarnbox_path " << dir_ << "/\n"
          << "quarnguard_path " << dir_ << "/guard/\n";
        if (!welcome.empty()) f << "smtp_welcome " << welcome << "\n";
        f << extra;
    }
    static std::string dir_;
    static int port_;
};

std::string EngineTest::dir_;
int EngineTest::port_;

// The libraries reach the server only through their hooks, and a hook left
// unset is skipped without a word: start-up must have set every one.
TEST_F(EngineTest, StartUpInstallsEveryHookOfTheLibraries) {
    EXPECT_TRUE(qn::chan_ops().complete()) << "channel writes of the common library";
    EXPECT_TRUE(qn::log_hooks().complete()) << "statistics and archive of the log core";
    EXPECT_TRUE(qn::sig_hooks().complete()) << "children and fork mark of the crash dump";
    EXPECT_TRUE(qn::quarnguard_hooks().complete()) << "stop and fork mark of the pid file";
}

TEST_F(EngineTest, FullReloadChangesBannerAndKeepsConnections) {
    Client a(port_);
    EXPECT_EQ(a.line(), "220 first banner 127.0.0.1");
    write_conf("second banner", "");
    mta::ini_reload(nullptr);
    Client b(port_);
    EXPECT_EQ(b.line(), "220 second banner");
    a.send("still here\r\n");
    EXPECT_EQ(a.line(), "500 Command still not recognised");
}

TEST_F(EngineTest, SmartReloadCollatesIncludesThenReloads) {
    Client a(port_);
    EXPECT_NE(a.line().find("220 "), std::string::npos);
    {
        std::ofstream inc(dir_ + "/welcome.conf");
        inc << "smtp_welcome from the include\n";
    }
    write_conf("", "#include " + dir_ + "/welcome.conf\n#include " + dir_ + "/missing.conf\n");
    mta::reload_start(0);
    ASSERT_TRUE(mta::reload_in_progress());
    ASSERT_TRUE(pump_until([] {
        mta::reload_tick();
        return !mta::reload_in_progress();
    }));
    std::string collated = read_file(dir_ + "/work/temp.conf");
    EXPECT_NE(collated.find("#smart reload including " + dir_ + "/welcome.conf from "),
              std::string::npos);
    EXPECT_NE(collated.find("smtp_welcome from the include\n"), std::string::npos);
    EXPECT_NE(collated.find("#smart reload not including " + dir_ + "/missing.conf"),
              std::string::npos);
    EXPECT_NE(collated.find("#continuing anyway...\n"), std::string::npos);
    EXPECT_NE(collated.find("# Smart reload successfully finished collating this file\n"),
              std::string::npos);
    Client b(port_);
    EXPECT_EQ(b.line(), "220 from the include");
    a.send("again\r\n");
    EXPECT_EQ(a.line(), "500 Command again not recognised");
}

TEST_F(EngineTest, SmartReloadKeepsLongLinesWhole) {
    std::string longwelcome(600, 'w');
    write_conf(longwelcome, "");
    mta::reload_start(1);
    ASSERT_TRUE(pump_until([] {
        mta::reload_tick();
        return !mta::reload_in_progress();
    }));
    EXPECT_STREQ(mta::qn_getconf(), (dir_ + "/quarn.conf").c_str());
    EXPECT_EQ(std::string(qn::qnc_get(qn::M_SMTP_WELCOME)), longwelcome);
}

TEST_F(EngineTest, LongLinesArriveInPiecesAndNulBecomesBlank) {
    write_conf("", "");
    mta::ini_reload(nullptr);
    Client a(port_);
    a.line();
    // 10000 characters: pieces of 4088, 4088 and the rest, each too long to
    // be a command.
    a.send(std::string(10000, 'x') + "\r\n");
    for (int i = 0; i < 3; i++) EXPECT_EQ(a.line(), "501 Error: Line too long");
    a.send(std::string("ab\0cd\r\n", 7));
    EXPECT_EQ(a.line(), "500 Command ab not recognised");
    // A blank, not the end of the line: the word after it still counts.
    a.send(std::string("HELP\0MAIL\r\n", 11));
    EXPECT_EQ(a.line(), "214-MAIL FROM:<sender>");
    EXPECT_EQ(a.line(), "214-Identifies the originator of the current SMTP transaction.");
    EXPECT_EQ(a.line(), "214 OK");
    a.send("ef\rgh\n");  // a lone CR stays in the line; the reply shows it as '?'
    EXPECT_EQ(a.line(), "500 Command ef?gh not recognised");
}

// The inbound channel of the newest connection from this host.
int newest_inbound() {
    int best = -1;
    for (int c = 0; c < mta::tcp_nchan(); c++) {
        const mta::TcpChan& ch = mta::tcp_chan(c);
        if (ch.used == mta::U_IN && ch.sock >= 0 &&
            (best < 0 || ch.sock > mta::tcp_chan(best).sock))
            best = c;
    }
    return best;
}

TEST_F(EngineTest, OutputIsQueuedWholeAndAPeerThatStopsReadingIsClosed) {
    write_conf("", "log_level info\n");
    mta::ini_reload(nullptr);
    Client a(port_, 4096);  // a small window, so that output must wait
    a.line();
    int c = newest_inbound();
    ASSERT_GE(c, 0);
    int small = 4096;
    setsockopt(mta::tcp_chan(c).sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Far more than the socket takes at once: nothing may be dropped.
    std::string big;
    for (int i = 0; big.size() < 300000; i++) big += "line " + std::to_string(i) + "\r\n";
    ASSERT_GE(mta::tcp_write(c, big.data(), static_cast<int>(big.size()), 1), 0);
    EXPECT_TRUE(mta::tcp_isblocked(c));
    EXPECT_EQ(a.bytes(big.size()), big);
    // A peer that never reads: the queue is bounded and the channel closes.
    int rounds = 0;
    while (mta::tcp_isopen(c) && rounds++ < 100)
        mta::tcp_write(c, big.data(), static_cast<int>(big.size()), 1);
    EXPECT_FALSE(mta::tcp_isopen(c));
    std::string log = read_file(dir_ + "/work/quarnmta.log");
    EXPECT_NE(log.find("peer is not reading: closing"), std::string::npos);
}

TEST_F(EngineTest, ASilentNameServerHoldsTheGreetingOnlyForTheConnectTimeLimit) {
    dnstest::FakeServer silent;
    const std::string ns = dnstest::test_addr(70);
    ASSERT_TRUE(silent.open(ns, dnstest::FakeServer::SILENT));
    write_conf("greets $WHONAME", "lookup_names true\nrbl_ban bl.test\ndns_host " + ns + "\n");
    mta::ini_reload(nullptr);
    mta::rbl_build();
    ASSERT_EQ(mta::bk_init(), 1);
    Client a(port_);
    // The reverse lookup, then the zone's: each waits on the silent server
    // with a deadline a few seconds ahead; reaching it (here by moving it
    // back) lets the connection go on without the answer.
    std::string greeting;
    for (int lookup = 0; lookup < 2; lookup++) {
        mta::Mxchan* slot = nullptr;
        ASSERT_TRUE(pump_until([&] {
            for (mta::Mxchan& m : mta::mx_state().mx)
                if (m.n >= mta::RESOLVER_ID_BASE && m.state == mta::BK_READ) slot = &m;
            return slot != nullptr;
        })) << "lookup "
            << lookup;
        const time_t t = qn::clock_now();
        EXPECT_GE(slot->deadline, t + 5);
        EXPECT_LE(slot->deadline, t + 6);
        slot->deadline = t;
        if (lookup == 0) {
            ASSERT_TRUE(pump_until([&] { return slot->state == mta::BK_IDLE; }));
        }
    }
    EXPECT_EQ(a.line(), "220 greets 127.0.0.1");
    // a failure is not remembered as the peer's name: the next client is
    // looked up again
    Client b(port_);
    EXPECT_TRUE(pump_until([] {
        for (const mta::Mxchan& m : mta::mx_state().mx)
            if (m.n >= mta::RESOLVER_ID_BASE && m.name.find("in-addr.arpa") != std::string::npos)
                return true;
        return false;
    }));
    write_conf("", "");
    mta::ini_reload(nullptr);
    mta::rbl_build();
    mta::mx_reset();
    mta::bk_init();
}

TEST_F(EngineTest, AddressOverItsHourlyLimitIsRefusedAtConnection) {
    write_conf("", "fromip_drop true\nfromip_max 3\n");
    mta::ini_reload(nullptr);
    mta::fromip_init();
    mta::fromip_age();  // takes up the new limits
    mta::fromip_add("127.0.0.1", "127.0.0.1", 5, 0);
    {
        Client a(port_);
        EXPECT_EQ(a.line(),
                  "451 Sorry {127.0.0.1}, you have sent too many messages through this server "
                  "lately");
    }
    write_conf("", "");
    mta::ini_reload(nullptr);
    mta::fromip_init();
    Client b(port_);
    EXPECT_EQ(b.line(), "220 mail.example.test QUARNMTA ESMTP Mail Server");
}

}  // namespace
