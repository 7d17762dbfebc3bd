// loop_test.cpp - the loop's registrations: the order they run in, the
// close that an outbound owner hears, an inbound handler that is not there,
// and the wiring of start-up in the order the passes always ran.
#include "quarnmta/engine/loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/profile.h"
#include "quarnmta/commands/events.h"
#include "quarnmta/dns/mx.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/loop_internal.h"
#include "quarnmta/engine/misc.h"
#include "quarnmta/engine/robot.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/queue/send.h"

namespace {

std::vector<std::string>& calls() {
    static std::vector<std::string> v;
    return v;
}

void step_a() { calls().push_back("a"); }
void step_b() { calls().push_back("b"); }
void source_a(std::vector<pollfd>& fds) { fds.push_back({10, POLLIN, 0}); }
void source_b(std::vector<pollfd>& fds) { fds.push_back({11, POLLIN, 0}); }
void probe_a() { calls().push_back("probe a"); }
void released(int c) { calls().push_back("released " + std::to_string(c)); }
void owner_fn(int, const char*) {}
void other_fn(int, const char*) {}
int free_below_3(int p1) { return p1 < 3 ? 1 : 0; }

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mta::loop_reset();
        calls().clear();
    }
    void TearDown() override { mta::loop_reset(); }
};

TEST_F(LoopTest, RegistrationsRunInTheirOrder) {
    mta::loop_add_background(step_b, mta::kNoProfileSlot);
    mta::loop_add_background(step_a, qn::PF_SEND);
    mta::loop_add_source(source_b, nullptr);
    mta::loop_add_source(source_a, probe_a);
    mta::loop_add_release(released);
    mta::loop_background();
    std::vector<pollfd> fds{{3, POLLIN, 0}};
    mta::loop_setfds(fds);
    mta::loop_probe_bad();
    mta::loop_released(7);
    EXPECT_EQ(calls(), (std::vector<std::string>{"b", "a", "probe a", "released 7"}));
    ASSERT_EQ(fds.size(), 3u);
    EXPECT_EQ(fds[1].fd, 11);
    EXPECT_EQ(fds[2].fd, 10);
    // A reset forgets them all.
    mta::loop_reset();
    calls().clear();
    mta::loop_background();
    mta::loop_released(7);
    EXPECT_TRUE(calls().empty());
}

TEST_F(LoopTest, OutboundOwnerHearsTheCloseWhileItsSlotIsInUse) {
    mta::loop_add_outbound_close(owner_fn, free_below_3);
    EXPECT_TRUE(mta::loop_hears_close(owner_fn, 4));
    EXPECT_FALSE(mta::loop_hears_close(owner_fn, 2));  // its slot is free
    EXPECT_FALSE(mta::loop_hears_close(other_fn, 4));  // not an owner that asked
    EXPECT_FALSE(mta::loop_hears_close(nullptr, 4));   // no line function
}

TEST_F(LoopTest, WithoutAnInboundHandlerNoConnectionIsKnown) {
    mta::inbound_event(5, "HELO x", mta::CE_LINE);
    mta::inbound_removefiles(5);
    EXPECT_EQ(mta::inbound_chanstate(5), mta::CS_CLOSED);
    EXPECT_EQ(mta::inbound_awaiting_auth(5), 0);
    EXPECT_EQ(mta::inbound_recentpop(5, "10.0.0.1"), 0);
    std::string masked = "kept";
    EXPECT_FALSE(mta::inbound_maskcontrol("XQUARNCTL x", masked));
    EXPECT_EQ(masked, "kept");
}

// The passes run the units' work in this order; a change of it changes
// which replies and log lines a pass produces first.
TEST_F(LoopTest, StartUpWiresTheUnitsInThePassOrder) {
    mta::server_wire();
    const std::vector<mta::LoopStep> steps = mta::loop_steps();
    ASSERT_EQ(steps.size(), 6u);
    const std::vector<int> slots{mta::kNoProfileSlot, qn::PF_QUE,          qn::PF_SEND,
                                 qn::PF_MX_BKGND,     mta::kNoProfileSlot, qn::PF_ROBOT};
    for (size_t i = 0; i < steps.size(); i++) EXPECT_EQ(steps[i].slot, slots[i]) << i;
    EXPECT_EQ(steps[1].step, &mta::misc_background);
    EXPECT_EQ(steps[2].step, &mta::send_background);
    EXPECT_EQ(steps[3].step, &mta::mx_bkgnd);
    EXPECT_EQ(steps[5].step, &mta::robot_tryemall);
    const std::vector<mta::fdsource_fn> sources = mta::loop_sources();
    const std::vector<mta::fdsource_fn> want{&mta::lookup_setfd, &mta::mx_setfd, &mta::sync_setfd,
                                             &mta::robot_setfd, &mta::cmd_vrobot_setfd};
    EXPECT_EQ(sources, want);
    EXPECT_EQ(mta::loop_hears_close(mta::send_step, 0), mta::send_isfree(0) == 0);
}

}  // namespace
