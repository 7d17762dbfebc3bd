// admit_test.cpp - the connect-time lookups of the channel layer against a
// real name server.
//
// A dnsmasq from Debian serves a reverse name and a blocklist zone on a
// loopback address of this test process; the channel's socket is one end of
// a socket pair, so the greeting the command processor sends is read from the
// other end.  The resolver is driven by the resolver tests' pump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/chanops.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/dns/dns_test_util.h"
#include "quarnmta/dns/mxcache.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"

namespace {

constexpr int kChan = 12;
constexpr int kWait = 10000;  // ms

class Admission : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        suite_dir_ = new std::string(testutil::make_tmpdir("admit"));
        addr_ = new std::string(dnstest::test_addr(54));
        dns_ = new dnstest::Dnsmasq;
        dns_->start(*addr_,
                    {"--local=/test/", "--local=/10.in-addr.arpa/",
                     "--ptr-record=9.2.0.10.in-addr.arpa,new.example.test"},
                    *suite_dir_);
    }
    static void TearDownTestSuite() {
        delete dns_;
        testutil::remove_tree(*suite_dir_);
        delete suite_dir_;
        delete addr_;
    }

    void SetUp() override {
        ASSERT_TRUE(dns_->running()) << "dnsmasq did not start on " << *addr_;
        dir_ = testutil::make_tmpdir("admit");
        ASSERT_FALSE(dir_.empty());
        dnstest::fresh_unit(dir_);
        qn::qnc_put(qn::M_HOST_DOMAIN, "mail.example.test");
        qn::qnc_put(qn::M_SMTP_WELCOME, "greets $WHONAME");
        dnstest::set_servers({*addr_});
        mta::server_wire();
        qn::ChanOps ops;
        ops.write = mta::tcp_write;
        ops.isclosing = mta::tcp_isclosing;
        qn::chan_set_ops(ops);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        fcntl(sv_[0], F_SETFL, O_NONBLOCK);
        fcntl(sv_[1], F_SETFL, O_NONBLOCK);
    }

    void TearDown() override {
        mta::mx_freechan(mta::RESOLVER_ID_BASE + kChan);
        mta::TcpChan& ch = mta::tcp_chan(kChan);
        ch.sock = -1;
        ch.state = mta::T_CLOSED;
        ch.used = mta::U_FREE;
        ch.out.clear();
        mta::chans_reset_for_test();
        qn::chan_set_ops(qn::ChanOps{});
        close(sv_[0]);
        close(sv_[1]);
        mta::mx_reset();
        mta::mxc_reset();
        if (HasFailure()) std::cerr << "--- log\n" << dnstest::log_text();
        qn::log_reset_for_test();
        testutil::remove_tree(dir_);
    }

    // A connection from addr is admitted on the test's channel: the
    // channel is set up as admission does and its lookups are started.
    void connect_from(const char* addr) {
        mta::tcp_chan_init(kChan, mta::U_IN);
        mta::TcpChan& ch = mta::tcp_chan(kChan);
        ch.sock = sv_[0];
        ch.ipnum = ch.ipname = addr;
        ch.ipus = "127.0.0.1";
        ch.revcount = 0;
        mta::tcp_getrevname(addr, kChan);
    }

    // What the connection was sent so far.
    std::string sent() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(sv_[1], buf, sizeof buf)) > 0;) out.append(buf, n);
        return out;
    }

    static bool resolver_idle() {
        for (const mta::Mxchan& m : mta::mx_state().mx)
            if (m.state != mta::BK_IDLE) return false;
        return true;
    }

    static std::string* suite_dir_;
    static std::string* addr_;
    static dnstest::Dnsmasq* dns_;
    std::string dir_;
    int sv_[2] = {-1, -1};
};

std::string* Admission::suite_dir_ = nullptr;
std::string* Admission::addr_ = nullptr;
dnstest::Dnsmasq* Admission::dns_ = nullptr;

// A connection may end and its channel number go to a newer connection
// while a lookup of the first is still out.  Whatever path let the lookup
// survive, its answer must not reach the newer connection: the newer one is
// greeted exactly once, under its own name and with its own verdict.
TEST_F(Admission, AnswerForAnEarlierConnectionOnTheChannelIsDropped) {
    struct Case {
        const char* what;
        const char* lookup_names;
        const char* rbl_ban;
        const char* greeting;
        const char* name;
        const char* cached_name;
        const char* cached_answer;
    } cases[] = {
        // the earlier peer's name would replace the newer peer's
        {"reverse name", "true", "", "220 greets new.example.test\r\n", "new.example.test",
         "1.2.0.10.in-addr.arpa.", "old.example.test. "},
        // the earlier peer is listed, the newer one is not
        {"blocklist answer", "false", "bl.test", "220 greets 10.0.2.9\r\n", "10.0.2.9",
         "1.2.0.10.bl.test.", "127.0.0.2 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        qn::qnc_put(qn::M_LOOKUP_NAMES, c.lookup_names);
        if (c.rbl_ban[0]) qn::qnc_put(qn::M_RBL_BAN, c.rbl_ban);
        mta::rbl_build();
        ASSERT_EQ(mta::bk_init(), 1);

        // The earlier peer's answer is already in the memory cache, so it is
        // given out in the resolver's next step, ahead of the newer peer's
        // lookup that has to ask the name server.
        mta::mxc_addok(c.cached_name, c.cached_answer);
        connect_from("10.0.2.1");
        ASSERT_FALSE(resolver_idle());
        ASSERT_EQ(sent(), "");
        const uint32_t first = mta::tcp_chan_gen(kChan);
        connect_from("10.0.2.9");
        ASSERT_NE(mta::tcp_chan_gen(kChan), first);

        ASSERT_TRUE(dnstest::pump(resolver_idle, kWait));
        EXPECT_EQ(sent(), c.greeting);
        EXPECT_EQ(mta::tcp_chan(kChan).ipname, c.name);
        EXPECT_EQ(mta::tcp_chan(kChan).cmdgood, 1);
    }
}

}  // namespace
