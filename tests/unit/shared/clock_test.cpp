// clock_test.cpp - the suite's one clock: seconds, milliseconds and
// microseconds agree, a test can fix and advance it, and the wake-up marks
// keep the earliest time until taken.
#include "shared/clock.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>

namespace {

class ClockTest : public ::testing::Test {
  protected:
    void TearDown() override {
        qn::clock_release_for_test();
        qn::wake_take();
    }
};

TEST_F(ClockTest, RealClockIsTheSystemsTime) {
    EXPECT_FALSE(qn::clock_is_fixed());
    // time() may read the kernel's coarse clock, a tick behind the precise
    // one the clock reads: compare with the precise clock.
    auto precise = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    time_t before = precise();
    time_t got = qn::clock_now();
    long long ms = qn::clock_ms();
    time_t after = precise();
    EXPECT_GE(got, before);
    EXPECT_LE(got, after);
    EXPECT_GE(ms / 1000, before);
    EXPECT_LE(ms / 1000, after);
    long long last = qn::clock_ms();
    for (int i = 0; i < 1000; i++) {
        long long now = qn::clock_ms();
        EXPECT_GE(now, last - 1000) << "the real-time clock may be set back, but not by the loop";
        last = now;
    }
}

TEST_F(ClockTest, FixedClockMovesOnlyWhenAdvanced) {
    qn::clock_set_for_test(1700000000, 999500);
    EXPECT_TRUE(qn::clock_is_fixed());
    struct Step {
        long long advance_ms;
        long long sec;
        long usec;
        long long ms;
    } steps[] = {
        {0, 1700000000, 999500, 1700000000999},
        {1, 1700000001, 500, 1700000001000},  // carries into the next second
        {999, 1700000001, 999500, 1700000001999},
        {-2001, 1699999999, 998500, 1699999999998},  // and back again
        {3600 * 1000, 1700003599, 998500, 1700003599998},
    };
    for (const Step& s : steps) {
        qn::clock_advance_for_test(s.advance_ms);
        long long sec;
        long usec;
        qn::clock_read(sec, usec);
        EXPECT_EQ(sec, s.sec) << s.advance_ms;
        EXPECT_EQ(usec, s.usec) << s.advance_ms;
        EXPECT_EQ(qn::clock_now(), static_cast<time_t>(s.sec));
        EXPECT_EQ(qn::clock_ms(), s.ms);
    }
    qn::clock_release_for_test();
    EXPECT_FALSE(qn::clock_is_fixed());
    EXPECT_LE(std::llabs(static_cast<long long>(qn::clock_now()) - time(nullptr)), 1);
}

TEST_F(ClockTest, AdvancingTheRealClockFixesIt) {
    time_t before = qn::clock_now();
    qn::clock_advance_for_test(10000);
    EXPECT_TRUE(qn::clock_is_fixed());
    EXPECT_GE(qn::clock_now(), before + 10);
    EXPECT_LE(qn::clock_now(), before + 11);
}

TEST_F(ClockTest, FarTimesSaturateTheMilliseconds) {
    qn::clock_set_for_test(LLONG_MAX, 0);
    long long sec;
    long usec;
    qn::clock_read(sec, usec);
    EXPECT_EQ(sec, LLONG_MAX);
    EXPECT_EQ(qn::clock_ms(), LLONG_MAX);
    qn::clock_set_for_test(5, -1);  // a negative part borrows from the seconds
    qn::clock_read(sec, usec);
    EXPECT_EQ(sec, 4);
    EXPECT_EQ(usec, 999999);
}

TEST_F(ClockTest, WakeMarksKeepTheEarliestUntilTaken) {
    EXPECT_EQ(qn::wake_take(), qn::kWakeNever);
    qn::wake_at(5000);
    qn::wake_at(7000);
    qn::wake_at(3000);
    EXPECT_EQ(qn::wake_take(), 3000);
    EXPECT_EQ(qn::wake_take(), qn::kWakeNever) << "taking forgets the marks";
    qn::wake_at(9000);
    qn::wake_now();
    EXPECT_EQ(qn::wake_take(), qn::kWakeNow);
}

}  // namespace
