// badip_test.cpp - the list of refused addresses: counting, its bound, the
// listing on a control channel and the command file it writes.
#include "quarnmta/commands/badip.h"

#include <string>

#include "common/chanops.h"
#include "quarnmta/engine/house_fixture.h"

namespace {

using housetest::HouseTest;
using testutil::count_of;
using testutil::exists;
using testutil::read_file;

// The refused list outlives a single test, so it is emptied on both sides of each one. Channel 3
// is read once with the result thrown away, so that output captured earlier cannot end up in a
// listing.
class BadipTest : public HouseTest {
  protected:
    void SetUp() override {
        HouseTest::SetUp();
        mta::badip_reset_for_test();
        qn::ChanOps ops;
        ops.write = testutil::chan_capture;
        ops.isclosing = testutil::chan_never_closing;
        qn::chan_set_ops(ops);
        testutil::chan_take(3);
    }
    void TearDown() override {
        mta::badip_reset_for_test();
        HouseTest::TearDown();
    }
    std::string cmdfile() const { return work_ + "badip.cmd"; }
};

// badip_add answers 0 for an address it has just listed and 1 for one already there. Either way
// the refusal counts, so three calls give n = 3.
TEST_F(BadipTest, AnAddressRefusedAgainIsCountedOnceListed) {
    EXPECT_EQ(mta::badip_add("192.0.2.7"), 0);
    EXPECT_EQ(mta::badip_add("192.0.2.7"), 1);
    EXPECT_EQ(mta::badip_add("192.0.2.7"), 1);
    EXPECT_EQ(mta::badip_add("2001:db8::1"), 0);
    const auto list = mta::badip_sorted();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ip, "192.0.2.7");
    EXPECT_EQ(list[0].n, 3);
    EXPECT_EQ(list[1].n, 1);
}

TEST_F(BadipTest, OnlyAddressTextsAreListed) {
    // A refused text gets the same 0 as a new address, so the empty list at the end is the real
    // proof. Blanks and brackets would break the "[address+0:25:TCP] " form of the command file,
    // and the last text has only address characters but is no address.
    for (const char* bad : {"", "host.example", "1.2.3.4] [5.6.7.8", "1.2.3.4 ; rm", "1.2.3.4\n",
                            "::ffff:1.2.3.4:1.2.3.4:1.2.3.4:1.2.3.4:1.2.3.4:9"}) {
        EXPECT_EQ(mta::badip_add(bad), 0) << bad;
    }
    EXPECT_EQ(mta::badip_add(nullptr), 0);
    EXPECT_TRUE(mta::badip_sorted().empty());
}

TEST_F(BadipTest, AFullListForgetsTheAddressRefusedLongestAgoAndSaysSoOnce) {
    for (int i = 0; i < mta::kBadipMax; i++)
        mta::badip_add(("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                        "." + std::to_string(i % 256))
                           .c_str());
    EXPECT_EQ(mta::badip_add("10.0.0.1"), 1);  // still there
    EXPECT_EQ(mta::badip_add("192.0.2.1"), 0);
    EXPECT_EQ(mta::badip_add("192.0.2.2"), 0);
    const auto list = mta::badip_sorted();
    EXPECT_EQ(list.size(), static_cast<size_t>(mta::kBadipMax));
    for (const auto& r : list) {
        EXPECT_NE(r.ip, "10.0.0.0");
        EXPECT_NE(r.ip, "10.0.0.2");
    }
    EXPECT_EQ(list[0].ip, "10.0.0.1");
    EXPECT_EQ(mta::badip_add("10.0.0.0"), 0) << "forgotten, so listed anew";
    EXPECT_EQ(count_of(log(), "Bad ip list is full"), 1);
}

TEST_F(BadipTest, AnEmptyListAnswersOnlyItsHeading) {
    mta::badip_show(3);
    EXPECT_EQ(testutil::chan_take(3), "Bad ip addresses \r\n");
    EXPECT_FALSE(exists(cmdfile()));
}

TEST_F(BadipTest, TheListingAndTheCommandFileNameTheWorstFourHundred) {
    for (int i = 0; i < 450; i++) {
        const std::string ip = "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        for (int k = 0; k <= i % 5; k++) mta::badip_add(ip.c_str());
    }
    mta::badip_show(3);
    const std::string out = testutil::chan_take(3);
    EXPECT_EQ(out.rfind("Bad ip addresses \r\n5 198.51.0.4 \r\n", 0), 0u);
    // The channel gets all 450 addresses; the limit of 400 holds for the command file alone.
    EXPECT_EQ(count_of(out, " 198.51."), 450);
    EXPECT_NE(out.find("Wrote " + cmdfile() + " \r\n"), std::string::npos);
    const std::string cmd = read_file(cmdfile());
    EXPECT_EQ(cmd.rfind(mta::kBadipCmdHead, 0), 0u);
    EXPECT_EQ(count_of(cmd, "+0:25:TCP] "), 400);
    EXPECT_EQ(cmd.find('\n'), std::string::npos);
    // 90 addresses of each count 1 to 5: the 400 named are the 360 of counts
    // 2 to 5 and 40 of count 1.
    EXPECT_EQ(count_of(cmd, "[198.51.0.4+0:25:TCP] "), 1);
    // This is i = 445, the last of the 90 addresses with count 1, of which the file has room for
    // 40.
    EXPECT_EQ(count_of(cmd, "[198.51.1.189+0:25:TCP] "), 0) << "count 1, listed late";
    EXPECT_EQ(mode_of(cmdfile()), 0600);
    EXPECT_FALSE(exists(cmdfile() + ".tmp"));
}

}  // namespace
