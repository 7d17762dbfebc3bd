// mx_timeout_test.cpp - the resolver's time-outs against a silent name server.
//
// The silent server is a listener of the test's own that takes connections
// and never answers.  The suite's clock is fixed while the query waits and
// then moved on: the lookup must still be waiting with exactly dns_timeout
// seconds gone and must time out one second later, without any real wait.
#include <gtest/gtest.h>

#include "quarnmta/dns/dns_test_util.h"
#include "quarnmta/dns/mx.h"
#include "quarnmta/dns/mxcache.h"
#include "shared/clock.h"

using dnstest::answer;
using dnstest::answered;
using dnstest::answers;

namespace {

constexpr long long kT0 = 1700000000;
constexpr int kTimeout = 35;  // the shortest dns_timeout the resolver allows
constexpr int kQuiet = 300;   // ms of real time in which nothing may happen

class Timeout : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("dns");
        ASSERT_FALSE(dir_.empty());
        dnstest::fresh_unit(dir_);
        answers() = dnstest::Answers{};
        qn::qnc_put(qn::M_DNS_TIMEOUT, std::to_string(kTimeout).c_str());
        ASSERT_TRUE(silent_.open(dnstest::test_addr(60), dnstest::FakeServer::SILENT));
        qn::clock_set_for_test(kT0);
    }
    void TearDown() override {
        qn::clock_release_for_test();
        mta::mx_reset();
        mta::mxc_reset();
        if (HasFailure() || getenv("QN_DNS_TEST_LOG"))
            std::cerr << "--- resolver log\n" << dnstest::log_text();
        qn::log_reset_for_test();
        silent_.shut();
        dns_.stop();
        testutil::remove_tree(dir_);
    }
    // Pumps until every lookup has its query written to the silent server.
    void until_sent(int lookups) {
        ASSERT_TRUE(dnstest::pump(
            [&] {
                int n = 0;
                for (const mta::Mxchan& m : mta::mx_state().mx)
                    if (m.state == mta::BK_READ) n++;
                return n == lookups;
            },
            5000));
    }
    // The clock at kT0 + sec: nothing must be answered yet (done is checked
    // over a short real time), or everything must come now.
    void at(int sec) { qn::clock_set_for_test(kT0 + sec); }
    std::string dir_;
    dnstest::FakeServer silent_;
    dnstest::Dnsmasq dns_;
};

}  // namespace

TEST_F(Timeout, ASilentServerTimesOutAndTheNextAnswers) {
    std::string next = dnstest::test_addr(61);
    ASSERT_TRUE(
        dns_.start(next,
                   {"--local=/test/", "--mx-host=ex.test,mx1.ex.test,10",
                    "--host-record=mx1.ex.test,10.0.0.1", "--host-record=aonly.test,10.0.0.5"},
                   dir_));
    dnstest::set_servers({dnstest::test_addr(60), next});
    qn::qnc_put(qn::M_DNS_SWITCH_NFAILS, "-1");  // keep the lookup and switch on its time-out
    ASSERT_EQ(mta::bk_init(), 1);

    ASSERT_EQ(mta::mx_lookup_que("ex.test", dnstest::record, 1, 0, 0), 1);
    until_sent(1);
    at(kTimeout);  // exactly dns_timeout seconds: still waiting
    EXPECT_FALSE(dnstest::pump([] { return answered(1); }, kQuiet));
    EXPECT_EQ(dnstest::log_text().find("Trying next name server"), std::string::npos);
    at(kTimeout + 1);
    ASSERT_TRUE(dnstest::pump([] { return answered(1); }, 5000));
    EXPECT_EQ(answer(1), "10.0.0.1 ");
    std::string log = dnstest::log_text();
    EXPECT_NE(log.find("Trying next name server due to (timeout)"), std::string::npos);

    // the switch holds for every lookup that starts afterwards
    ASSERT_EQ(mta::mx_lookup_que("aonly.test", dnstest::record, 2, 0, 0), 1);
    ASSERT_TRUE(dnstest::pump([] { return answered(2); }, 5000));
    EXPECT_EQ(answer(2), "10.0.0.5 ");
}

TEST_F(Timeout, ATimedOutLookupFailsOrIsAnsweredFromTheDiskCache) {
    // The default dns_switch_nfails ends a lookup at its time-out; a name the
    // disk cache knows is still answered.
    testutil::write_file(dir_ + "/dns_disk.dat", "seen.test.|10.0.0.42 \n");
    dnstest::set_servers({dnstest::test_addr(60)});
    ASSERT_EQ(mta::bk_init(), 1);
    ASSERT_EQ(mta::mx_lookup_que("seen.test", dnstest::record, 1, 0, 0), 1);
    ASSERT_EQ(mta::mx_lookup_que("unseen.test", dnstest::record, 2, 0, 0), 1);
    until_sent(2);
    at(kTimeout);
    EXPECT_FALSE(dnstest::pump([] { return answered(1) || answered(2); }, kQuiet));
    at(kTimeout + 1);
    ASSERT_TRUE(dnstest::pump([] { return answered(1) && answered(2); }, 5000));
    EXPECT_EQ(answer(1), "10.0.0.42 ");
    EXPECT_EQ(answer(2), "");  // temporary: never "invalid_domain"
    std::string log = dnstest::log_text();
    EXPECT_NE(log.find("failed timedout 36"), std::string::npos);
    EXPECT_NE(log.find("DNS Using disk cache seen.test."), std::string::npos);
    EXPECT_EQ(mta::mx_state().nopen, 0);
}

TEST_F(Timeout, TheResolverTellsTheLoopWhenItsTimeOutIsDue) {
    dnstest::set_servers({dnstest::test_addr(60)});
    ASSERT_EQ(mta::bk_init(), 1);
    qn::wake_take();
    ASSERT_EQ(mta::mx_lookup_que("later.test", dnstest::record, 1, 0, 0), 1);
    EXPECT_LT(qn::wake_take(), kT0 * 1000) << "a new lookup wants a pass at once";
    until_sent(1);
    qn::wake_take();
    mta::mx_bkgnd();
    EXPECT_EQ(qn::wake_take(), (kT0 + kTimeout + 1) * 1000);
    // A requester's deadline before the time-out comes first.
    ASSERT_EQ(mta::mx_lookup_que_gen("soon.test", dnstest::record_gen, 2, 0, 0, mta::MX_KIND_MX,
                                     kT0 + 10),
              1);
    until_sent(2);
    qn::wake_take();
    mta::mx_bkgnd();
    EXPECT_EQ(qn::wake_take(), (kT0 + 10) * 1000);
    at(10);
    ASSERT_TRUE(dnstest::pump([] { return answered(2); }, 5000));
    EXPECT_EQ(answer(2), "");
    EXPECT_FALSE(answered(1));
}
