// mx_timeout_test.cpp - the resolver's time-outs against a silent name server.
//
// The silent server is a listener of the test's own that takes connections
// and never answers.  The shortest time-out the resolver allows is 35
// seconds, so each test here waits that long for real; they sit in a program
// of their own so that the wait runs beside the other tests.
#include <gtest/gtest.h>

#include "quarnmta/dns/dns_test_util.h"
#include "quarnmta/dns/mx.h"
#include "quarnmta/dns/mxcache.h"

using dnstest::answer;
using dnstest::answered;
using dnstest::answers;

namespace {

constexpr int kPatience = 70000;  // ms: one time-out of 35 s and room to spare

class Timeout : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("dns");
        ASSERT_FALSE(dir_.empty());
        dnstest::fresh_unit(dir_);
        answers() = dnstest::Answers{};
        qn::qnc_put(qn::M_DNS_TIMEOUT, "35");
        ASSERT_TRUE(silent_.open(dnstest::test_addr(60), dnstest::FakeServer::SILENT));
    }
    void TearDown() override {
        mta::mx_reset();
        mta::mxc_reset();
        if (HasFailure() || getenv("QN_DNS_TEST_LOG"))
            std::cerr << "--- resolver log\n" << dnstest::log_text();
        qn::log_reset_for_test();
        silent_.shut();
        dns_.stop();
        testutil::remove_tree(dir_);
    }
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

    long t0 = dnstest::now_ms();
    ASSERT_EQ(mta::mx_lookup_que("ex.test", dnstest::record, 1, 0, 0), 1);
    ASSERT_TRUE(dnstest::pump([] { return answered(1); }, kPatience));
    long took = dnstest::now_ms() - t0;
    EXPECT_EQ(answer(1), "10.0.0.1 ");
    EXPECT_GE(took, 35000);
    std::string log = dnstest::log_text();
    EXPECT_NE(log.find("Trying next name server due to (timeout)"), std::string::npos);

    // the switch holds for every lookup that starts afterwards
    t0 = dnstest::now_ms();
    ASSERT_EQ(mta::mx_lookup_que("aonly.test", dnstest::record, 2, 0, 0), 1);
    ASSERT_TRUE(dnstest::pump([] { return answered(2); }, 5000));
    EXPECT_EQ(answer(2), "10.0.0.5 ");
    EXPECT_LT(dnstest::now_ms() - t0, 5000);
}

TEST_F(Timeout, ATimedOutLookupFailsOrIsAnsweredFromTheDiskCache) {
    // The default dns_switch_nfails ends a lookup at its time-out; a name the
    // disk cache knows is still answered.
    testutil::write_file(dir_ + "/dns_disk.dat", "seen.test.|10.0.0.42 \n");
    dnstest::set_servers({dnstest::test_addr(60)});
    ASSERT_EQ(mta::bk_init(), 1);
    ASSERT_EQ(mta::mx_lookup_que("seen.test", dnstest::record, 1, 0, 0), 1);
    ASSERT_EQ(mta::mx_lookup_que("unseen.test", dnstest::record, 2, 0, 0), 1);
    ASSERT_TRUE(dnstest::pump([] { return answered(1) && answered(2); }, kPatience));
    EXPECT_EQ(answer(1), "10.0.0.42 ");
    EXPECT_EQ(answer(2), "");  // temporary: never "invalid_domain"
    std::string log = dnstest::log_text();
    EXPECT_NE(log.find("failed timedout"), std::string::npos);
    EXPECT_NE(log.find("DNS Using disk cache seen.test."), std::string::npos);
    EXPECT_EQ(mta::mx_state().nopen, 0);
}
