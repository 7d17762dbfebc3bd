// engine_test.cpp - the SMTP server's start-up, loop and reloads, run in
// this process: the real listeners on a loopback port, real client sockets,
// and the loop pumped pass by pass until what a test waits for happens.
// Tests of the time-outs fix the suite's clock and move it on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_fixture.h"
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
#include "shared/syncpool.h"
#include "testutil.h"

namespace {

using testutil::read_file;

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

using childtest::Client;

class EngineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = testutil::make_tmpdir("engine-");
        ASSERT_FALSE(dir_.empty());
        for (const char* d : {"/etc", "/work", "/mail", "/guard"}) mkdir((dir_ + d).c_str(), 0700);
        setenv("QUARN_ETC", (dir_ + "/etc").c_str(), 1);
        // The crash dump keeps its spare files in the current directory.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        port_ = testutil::listen_port();
        ASSERT_GT(port_, 0);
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
    // Settings of the extra lines, read as a reload does, with the idle
    // limits taken up again.
    static void use_settings(const std::string& extra) {
        write_conf("", extra);
        mta::ini_reload(nullptr);
        mta::tcp_read_timeouts();
    }
    static std::string dir_;
    static int port_;
};

std::string EngineTest::dir_;
int EngineTest::port_;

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

// One pass of the loop that does not wait: the clock is fixed, so a wait
// would only cost real time.
void pass() {
    qn::wake_now();
    mta::tcp_wait_pass();
}

// Data segments the server has sent on a channel's socket.
unsigned segments_out(int c) {
    tcp_info info{};
    socklen_t len = sizeof info;
    getsockopt(mta::tcp_chan(c).sock, IPPROTO_TCP, TCP_INFO, &info, &len);
    return info.tcpi_data_segs_out;
}

constexpr long long kT0 = 1700000000;

// Fixes the suite's clock at kT0 + sec for the test; the real clock and the
// plain settings come back at its end.
struct FixedClock {
    explicit FixedClock(const std::function<void()>& restore) : restore_(restore) { at(0); }
    ~FixedClock() {
        qn::clock_release_for_test();
        restore_();
    }
    static void at(long long sec, long usec = 0) { qn::clock_set_for_test(kT0 + sec, usec); }
    std::function<void()> restore_;
};

// A connection past its banner, and its channel.
int connected(Client& a) {
    EXPECT_NE(a.line().find("220 "), std::string::npos);
    return newest_inbound();
}

// The libraries reach the server only through their hooks, and a hook left
// unset is skipped without a word: start-up must have set every one.
TEST_F(EngineTest, StartUpInstallsEveryHookOfTheLibraries) {
    EXPECT_TRUE(qn::chan_ops().complete()) << "channel writes of the common library";
    EXPECT_TRUE(qn::log_hooks().complete()) << "statistics and archive of the log core";
    EXPECT_TRUE(qn::sig_hooks().complete()) << "children and fork mark of the crash dump";
    EXPECT_TRUE(qn::quarnguard_hooks().complete()) << "stop and fork mark of the pid file";
    EXPECT_TRUE(qn::sync_hooks().complete()) << "log and descriptor note of the sync pool";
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
    // 10000 characters arrive in pieces of 4088, 4088 and the rest: one
    // line, one reply, and the short last piece is never taken for a
    // command (the NOOP after it is answered next).
    a.send(std::string(9996, 'x') + "NOOP\r\nNOOP\r\n");
    EXPECT_EQ(a.line(), "501 Error: Line too long");
    EXPECT_EQ(a.line(), "250 Command NOOP OK");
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
    FixedClock clock([] {});
    Client a(port_);
    // The reverse lookup, then the zone's: each waits on the silent server
    // with a deadline a few seconds ahead; reaching it lets the connection
    // go on without the answer.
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
        qn::clock_set_for_test(slot->deadline - 1);  // a second before it: still waiting
        pass();
        pass();
        EXPECT_EQ(slot->state, mta::BK_READ);
        qn::clock_set_for_test(slot->deadline);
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

TEST_F(EngineTest, IdleConnectionIsClosedTheSecondAfterItsLimit) {
    FixedClock clock([] { use_settings(""); });
    auto at = [](long long sec, long usec = 0) { FixedClock::at(sec, usec); };
    struct Case {
        const char* settings;
        int limit;
    } cases[] = {
        {"", 300},                      // tcp_timeout's default
        {"tcp_timeout_in 200\n", 200},  // the inbound limit wins
        {"tcp_timeout 30\n", 120},      // never below twice authent_timeout (60)
        {"tcp_timeout 400\nauthent_timeout 250\n", 500},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.settings);
        at(0);
        use_settings(std::string("log_level info\n") + k.settings);
        Client a(port_);
        int c = connected(a);
        ASSERT_GE(c, 0);
        const int sock = mta::tcp_chan(c).sock;
        EXPECT_EQ(mta::tcp_chan(c).time, kT0);
        at(k.limit, 999999);  // still within the limit's last second
        pass();
        pass();
        EXPECT_TRUE(mta::tcp_isopen(c));
        at(k.limit + 1);
        pass();
        EXPECT_FALSE(mta::tcp_isopen(c));
        EXPECT_TRUE(a.closed());
        std::string log = read_file(dir_ + "/work/quarnmta.log");
        char line[80];
        snprintf(line, sizeof line, "tcp=%02d: timeout of ", sock);
        EXPECT_NE(log.find(line), std::string::npos);
    }
}

TEST_F(EngineTest, OnlyWholeLinesKeepAConnectionAlive) {
    FixedClock clock([] { use_settings(""); });
    auto at = [](long long sec, long usec = 0) { FixedClock::at(sec, usec); };
    use_settings("log_level info\n");
    // One byte every 100 seconds never makes a line: the connection goes
    // 300 seconds after its last whole line (the banner's time here).
    Client drip(port_);
    int c = connected(drip);
    ASSERT_GE(c, 0);
    for (int sec = 100; sec <= 300; sec += 100) {
        at(sec);
        drip.send("N");
        ASSERT_TRUE(pump_until([&] { return mta::tcp_chan(c).inlen == sec / 100; }));
    }
    EXPECT_TRUE(mta::tcp_isopen(c));
    at(301);
    pass();
    EXPECT_FALSE(mta::tcp_isopen(c));
    EXPECT_TRUE(drip.closed());

    // A whole line starts the limit again.
    at(0);
    Client talk(port_);
    c = connected(talk);
    ASSERT_GE(c, 0);
    at(200);
    talk.send("NOOP\r\n");
    EXPECT_EQ(talk.line(), "250 Command NOOP OK");
    at(499);
    pass();
    EXPECT_TRUE(mta::tcp_isopen(c));
    at(501);
    pass();
    EXPECT_FALSE(mta::tcp_isopen(c));
}

// Bytes that trickle in do not keep a channel: a line must be complete
// within tcp_timeout of its first byte (not raised for the authentication
// time-out as the idle limit is), while a client that sends whole lines is
// served all along.
TEST_F(EngineTest, ALineMustBeCompleteWithinItsDeadlineFromItsFirstByte) {
    FixedClock clock([] { use_settings(""); });
    auto at = [](long long sec, long usec = 0) { FixedClock::at(sec, usec); };
    use_settings("tcp_timeout 20\nlog_level info\n");
    EXPECT_EQ(mta::tcp_line_limit(), 20);
    constexpr int kTricklers = 150;
    std::vector<std::unique_ptr<Client>> drip;
    std::vector<int> chans;
    for (int i = 0; i < kTricklers; i++) {
        drip.push_back(std::make_unique<Client>(port_));
        chans.push_back(connected(*drip.back()));
        ASSERT_GE(chans.back(), 0);
    }
    Client talk(port_, 0, "127.0.0.2");
    const int tc = connected(talk);
    ASSERT_GE(tc, 0);
    EXPECT_STREQ(mta::tcp_chan_ipnum(tc), "127.0.0.2");
    int sent = 0;
    for (int sec = 0; sec <= 20; sec += 4) {
        at(sec);
        for (auto& d : drip) d->send("N");
        sent++;
        ASSERT_TRUE(pump_until([&] {
            for (int c : chans)
                if (mta::tcp_chan(c).inlen != sent) return false;
            return true;
        })) << sec;
        talk.send("NOOP\r\n");
        EXPECT_EQ(talk.line(), "250 Command NOOP OK") << sec;
    }
    for (int c : chans) EXPECT_TRUE(mta::tcp_isopen(c));
    at(21);
    pass();
    int still = 0;
    for (int c : chans) still += mta::tcp_isopen(c);
    ASSERT_EQ(still, 0);
    for (auto& d : drip) EXPECT_TRUE(d->closed());
    EXPECT_TRUE(mta::tcp_isopen(tc));
    talk.send("NOOP\r\n");
    EXPECT_EQ(talk.line(), "250 Command NOOP OK");
    EXPECT_NE(read_file(dir_ + "/work/quarnmta.log").find("line not complete within 20 seconds"),
              std::string::npos);
}

// Without max_simultaneous one client address holds at most a quarter of
// tcp_max; the host itself is not limited by that default, and a value of
// its own replaces it.
TEST_F(EngineTest, OneAddressHoldsAQuarterOfTheChannelsByDefault) {
    auto from_other = [] {
        int n = 0;
        for (int c = 0; c < mta::tcp_nchan(); c++)
            if (mta::tcp_isopen(c) && std::string(mta::tcp_chan_ipnum(c)) == "127.0.0.2") n++;
        return n;
    };
    struct Case {
        const char* settings;
        const char* address;
        bool refused;  // the 52nd connection
    } cases[] = {
        {"", "127.0.0.2", true},
        {"", "127.0.0.1", false},
        {"max_simultaneous 60\n", "127.0.0.2", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.settings) + k.address);
        use_settings(k.settings);
        ASSERT_TRUE(pump_until([&] { return from_other() == 0; }));
        std::vector<std::unique_ptr<Client>> open;
        for (int i = 0; i < 51; i++) {
            open.push_back(std::make_unique<Client>(port_, 0, k.address));
            ASSERT_EQ(open.back()->line().substr(0, 4), "220 ") << i;
        }
        Client last(port_, 0, k.address);
        if (k.refused) {
            EXPECT_EQ(last.line(), "435 Sorry only 200 connections permited, try later");
            EXPECT_TRUE(last.closed());
        } else {
            EXPECT_EQ(last.line().substr(0, 4), "220 ");
        }
    }
    use_settings("");
}

// A reload whose first read fails never sleeps in the loop: the file is
// read again two seconds later from the loop's passes.  Meanwhile a file
// that cannot be opened leaves the settings in force (connections are
// served as before); one that was opened and could not be read has emptied
// them, so the channels are held and nothing is sent until the second read.
TEST_F(EngineTest, AReloadWhoseFirstReadFailsIsReadAgainFromTheLoop) {
    FixedClock clock([] { use_settings(""); });
    auto at = [](long long sec, long usec = 0) { FixedClock::at(sec, usec); };
    const std::string conf = dir_ + "/quarn.conf";
    for (bool opens : {false, true}) {
        SCOPED_TRACE(opens ? "a directory in its place" : "no file");
        at(0);
        write_conf("before the reload", "");
        mta::ini_reload(nullptr);
        ASSERT_EQ(rename(conf.c_str(), (conf + ".away").c_str()), 0);
        if (opens) {
            ASSERT_EQ(mkdir(conf.c_str(), 0700), 0);
        }
        mta::ini_reload(nullptr);
        EXPECT_EQ(mta::ini_reload_pending(), 1);
        if (opens) {
            EXPECT_GT(mta::tcp_held_until(), 0);
            EXPECT_EQ(mta::server().suspend, 1);
        } else {
            EXPECT_EQ(mta::tcp_held_until(), 0);
            Client a(port_);
            EXPECT_EQ(a.line(), "220 before the reload");
        }
        at(1);
        pass();
        EXPECT_EQ(mta::ini_reload_pending(), 1);
        if (opens) rmdir(conf.c_str());
        ASSERT_EQ(rename((conf + ".away").c_str(), conf.c_str()), 0);
        write_conf("after the second read", "");
        at(2);
        pass();
        EXPECT_EQ(mta::ini_reload_pending(), 0);
        EXPECT_EQ(mta::server().suspend, 0);
        EXPECT_EQ(mta::tcp_held_until(), 0);
        Client b(port_);
        EXPECT_EQ(b.line(), "220 after the second read");
    }
}

TEST_F(EngineTest, TheLoopWaitsUntilItsNextDeadline) {
    FixedClock clock([] { use_settings(""); });
    auto at = [](long long sec, long usec = 0) { FixedClock::at(sec, usec); };
    use_settings("");
    Client a(port_);
    int c = connected(a);  // silent from kT0 on: its deadline is kT0 + 301 s
    ASSERT_GE(c, 0);
    struct Case {
        long long sec;
        long usec;
        int wait;  // ms
    } cases[] = {
        {0, 0, mta::WAIT_MAX_MS},  // far off: the longest wait, never a short tick
        {300, 800000, 200},
        {300, 999000, 1},
    };
    for (const Case& k : cases) {
        at(k.sec, k.usec);
        pass();  // what fell due while the clock jumped
        mta::tcp_wait_pass();
        EXPECT_EQ(mta::tcp_last_wait_ms(), k.wait) << k.sec << "." << k.usec;
        EXPECT_TRUE(mta::tcp_isopen(c));
    }
    at(301);
    mta::tcp_wait_pass();
    EXPECT_EQ(mta::tcp_last_wait_ms(), 0);
    EXPECT_FALSE(mta::tcp_isopen(c));
}

// Connections waiting in the listen queue are all taken in one pass, each
// knowing the address it came to without asking the socket.
TEST_F(EngineTest, APassTakesEveryWaitingConnection) {
    FixedClock clock([] { use_settings(""); });
    use_settings("");
    auto open_inbound = [] {
        int n = 0;
        for (int c = 0; c < mta::tcp_nchan(); c++)
            if (mta::tcp_chan(c).used == mta::U_IN && mta::tcp_chan(c).sock >= 0) n++;
        return n;
    };
    const int before = open_inbound();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; i++) clients.push_back(std::make_unique<Client>(port_));
    pass();
    EXPECT_EQ(open_inbound() - before, 5);
    for (int c = 0; c < mta::tcp_nchan(); c++) {
        if (mta::tcp_chan(c).used == mta::U_IN && mta::tcp_chan(c).sock >= 0) {
            EXPECT_STREQ(mta::tcp_chan_ipus(c), "127.0.0.1");
        }
    }
    for (auto& cl : clients) EXPECT_NE(cl->line().find("220 "), std::string::npos);
}

TEST_F(EngineTest, PipelinedRepliesLeaveInOneWrite) {
    FixedClock clock([] { use_settings(""); });
    auto at = [](long long sec, long usec = 0) { FixedClock::at(sec, usec); };
    (void)at;
    use_settings("");
    Client a(port_);
    int c = connected(a);
    ASSERT_GE(c, 0);
    unsigned before = segments_out(c);
    a.send("NOOP\r\nRSET\r\nNOOP\r\n");
    EXPECT_EQ(a.line(), "250 Command NOOP OK");
    EXPECT_EQ(a.line(), "250 Command RSET OK");
    EXPECT_EQ(a.line(), "250 Command NOOP OK");
    EXPECT_EQ(segments_out(c) - before, 1u);
    // The multi-line reply to EHLO is one write too.
    before = segments_out(c);
    a.send("EHLO client.example.test\r\n");
    std::string last;
    do last = a.line();
    while (last.size() > 3 && last[3] == '-');
    EXPECT_EQ(segments_out(c) - before, 1u);
}

}  // namespace

namespace {

TEST_F(EngineTest, HousekeepingSaysWhenItIsDueNext) {
    FixedClock clock([] { use_settings(""); });
    auto at = [](long long sec, long usec = 0) { FixedClock::at(sec, usec); };
    mta::misc_init(0);
    struct Step {
        long long sec;
        long usec;
        long long due_sec;  // the wake-up mark it leaves
    } steps[] = {
        {0, 0, 2},                  // a full cycle: the exit file is next looked for 2 s on
        {1, 500000, 2},             // nothing yet
        {2, 300000, 3},             // looked for; again in the next second
        {4, 999000, 5}, {5, 0, 7},  // the next full cycle
    };
    for (const Step& k : steps) {
        at(k.sec, k.usec);
        qn::wake_take();
        mta::misc_background();
        EXPECT_EQ(qn::wake_take(), (kT0 + k.due_sec) * 1000) << k.sec << "." << k.usec;
    }
}

}  // namespace

namespace {

// A channel paused while its client is silent costs the loop nothing; one
// whose client sends meanwhile wakes the loop once, is not read, and its
// input is all there when it is resumed.
TEST_F(EngineTest, APausedChannelIsNotReadAndDoesNotKeepTheLoopAwake) {
    FixedClock clock([] { use_settings(""); });
    use_settings("");
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early ? "input while paused" : "input after the pause");
        Client a(port_);
        const int c = connected(a);
        ASSERT_GE(c, 0);
        a.send("NOOP\r\n");
        EXPECT_EQ(a.line(), "250 Command NOOP OK");
        TCP_PAUSE(c);
        pass();
        if (early) {
            a.send("NOOP\r\nRSET\r\n");
            pollfd p{mta::tcp_chan(c).sock, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
            pass();  // the one wake it may cost
            qn::wake_now();
            EXPECT_EQ(mta::tcp_wait_pass(), 0) << "a paused socket with input woke the loop again";
            EXPECT_EQ(mta::tcp_chan(c).inlen, 0);
            EXPECT_EQ(mta::tcp_chan(c).state, mta::T_PAUSED);
        } else {
            qn::wake_now();
            EXPECT_EQ(mta::tcp_wait_pass(), 0);
        }
        mta::tcp_unpause(c);
        if (!early) a.send("NOOP\r\nRSET\r\n");
        EXPECT_EQ(a.line(), "250 Command NOOP OK");
        EXPECT_EQ(a.line(), "250 Command RSET OK");
    }
    // A client that resets its connection meanwhile is noticed once the
    // channel goes on, not under the paused work's feet.
    Client b(port_);
    const int c = connected(b);
    ASSERT_GE(c, 0);
    pass();  // the channel waits for input
    TCP_PAUSE(c);
    pass();
    b.reset();
    pollfd p{mta::tcp_chan(c).sock, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    pass();
    pass();
    EXPECT_TRUE(mta::tcp_isopen(c));
    EXPECT_EQ(mta::tcp_chan(c).state, mta::T_PAUSED);
    mta::tcp_unpause(c);
    EXPECT_TRUE(pump_until([&] { return !mta::tcp_isopen(c); }));
}

}  // namespace
