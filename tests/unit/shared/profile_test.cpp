// profile_test.cpp - the profiling slots: what is counted, what is ignored,
// the report (wall times from the suite's clock, processor times following
// CLOCKS_PER_SEC), and that nothing is measured while measuring is off.
#include "shared/profile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shared/clock.h"

namespace {

// Drives the profiling slots through start, end and report and checks what was counted. The
// fixture gives each test named, emptied and enabled slots and a writer that gathers the report in
// g_out, which report() clears, fills and splits into lines. Wall times are made by moving the
// test clock between start and end, processor times by really spending them in burn().
constexpr int kChan = 4;
// A program's own table: as many slots as the SMTP server has, named alike
// where the tests read names.
const char* const kNames[35] = {
    "poll loop",     "idle",        "drop",       "que",         "send",       "cmd",
    "lookup",        "robot",       "auth resp",  "address",     "dropcalc",   "lib_isme",
    "select",        "tcp misc",    "tcp cmd",    "tcp read",    "tcp write",  "tcp_send",
    "lookup_next",   "que add",     "que remove", "select only", "tcp new",    "cache callback",
    "read callback", "cmd connect", "cmd close",  "cmd backgnd", "cmd do",     "cmd data",
    "send callback", "mx bkgnd",    "mx success", "mx failed",   "mx callback"};
// Indexes into kNames, to be kept in step with it: 3 is "que", 4 "send", 5 "cmd", 29 "cmd data"
// and 34 the last entry.
constexpr int kSend = 4, kQue = 3, kCmd = 5, kCmdData = 29, kLast = 34;

std::map<int, std::string> g_out;
// Appends, so that a report handed over in several pieces is still gathered whole.
void cap_write(int chan, const char* text) { g_out[chan] += text; }

std::vector<std::string> report() {
    g_out.clear();
    qn::pf_disp(kChan);
    std::vector<std::string> lines;
    std::istringstream in(g_out[kChan]);
    // getline takes off the line feed but leaves the carriage return, which is why the expected
    // header ends in \r.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Spends processor time until the clock has moved by at least ms.
void burn(long ms) {
    const std::clock_t start = std::clock();
    // volatile keeps the compiler from dropping a loop whose result nobody uses.
    volatile unsigned long x = 0;
    // std::clock counts processor time, so a sleep would hardly move it; the inner loop keeps the
    // work large beside the clock calls.
    while ((std::clock() - start) * 1000.0 / CLOCKS_PER_SEC < ms)
        for (int i = 0; i < 10000; ++i) x = x + i;
}

class ProfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qn::pf_names(kNames, 35);
        qn::pf_set_writer(cap_write);
        // The reset leaves the names and the writer set just before in place; the tests read both
        // afterwards.
        qn::pf_reset_for_test();
        qn::pf_report(true);
        qn::pf_init();
    }
    void TearDown() override {
        qn::pf_reset_for_test();
        qn::pf_set_writer(nullptr);
        // Released here and not in the test that fixes the clock, so that it also happens when an
        // ASSERT leaves that test early.
        qn::clock_release_for_test();
    }
};

TEST_F(ProfileTest, SlotNeverStartedPrintsNoLine) {
    auto lines = report();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "      Command     Calls Perc T Perc CPU  Average  Ave cpu      Peak   Peak cpu\r");
    qn::pf_start(kQue);
    EXPECT_EQ(report().size(), 1u) << "a call counts only at its end";
}

TEST_F(ProfileTest, SecondStartRestartsTheMeasure) {
    qn::pf_start(kSend);
    // If the second start kept the first one's time, these 30 ms would show in total_cpu and break
    // the bound of 20 below.
    burn(30);
    qn::pf_start(kSend);
    qn::pf_end(kSend);
    const qn::pf_slot* s = qn::pf_get(kSend);
    EXPECT_EQ(s->calls, 1);
    EXPECT_LT(s->total_cpu * 1000.0 / CLOCKS_PER_SEC, 20.0);
    qn::pf_end(kSend);
    EXPECT_EQ(s->calls, 1) << "an end without a start counts nothing";
}

TEST_F(ProfileTest, OutOfRangeSlotsChangeNothing) {
    // 35 is the first index past the table of 35 names, so the last valid one is 34.
    for (int slot : {35, -1, 1000, qn::kPfSlotsMax}) {
        qn::pf_start(slot);
        qn::pf_end(slot);
        EXPECT_EQ(qn::pf_get(slot), nullptr);
    }
    for (int i = 0; i <= kLast; ++i) EXPECT_EQ(qn::pf_get(i)->calls, 0);
    EXPECT_EQ(report().size(), 1u);
}

TEST_F(ProfileTest, SlotsWithoutInitAreNotMeasured) {
    // Undoes the fixture's pf_init. Switching the report on again is not enough to make a slot
    // measure, yet the names remain readable.
    qn::pf_reset_for_test();
    qn::pf_report(true);
    qn::pf_start(kCmd);
    qn::pf_end(kCmd);
    EXPECT_EQ(qn::pf_get(kCmd)->calls, 0);
    EXPECT_STREQ(qn::pf_get(kLast)->name, "mx callback");
}

TEST_F(ProfileTest, NothingIsMeasuredWhileMeasuringIsOff) {
    qn::pf_report(false);
    EXPECT_FALSE(qn::pf_report_on());
    qn::pf_start(kCmd);
    qn::pf_end(kCmd);
    EXPECT_EQ(qn::pf_get(kCmd)->calls, 0);
    EXPECT_EQ(report().size(), 1u);
    // Switched on again, the enabled slots measure at once.
    qn::pf_report(true);
    qn::pf_start(kCmd);
    qn::pf_end(kCmd);
    EXPECT_EQ(qn::pf_get(kCmd)->calls, 1);
}

TEST_F(ProfileTest, WallTimesComeFromTheSuitesClock) {
    // The clock has to be fixed before pf_init, because the share of time in the report is taken
    // from the moment profiling began.
    qn::clock_set_for_test(1700000000, 0);
    qn::pf_init();  // profiling begins at the fixed time
    struct Step {
        long ms;
    } steps[] = {{120}, {30}, {0}};
    // Gives 3 calls, 120 + 30 + 0 = 150 ms in total and a peak of 120; the step of 0 ms shows that
    // a call without length still counts.
    for (const Step& s : steps) {
        qn::pf_start(kSend);
        qn::clock_advance_for_test(s.ms);
        qn::pf_end(kSend);
    }
    const qn::pf_slot* p = qn::pf_get(kSend);
    EXPECT_EQ(p->calls, 3);
    EXPECT_EQ(p->total_ms, 150);
    EXPECT_EQ(p->peak_ms, 120);
    qn::clock_advance_for_test(150);  // 300 ms since profiling began, half of it in the slot
    auto lines = report();
    ASSERT_EQ(lines.size(), 2u);
    char name[32] = {};
    int calls = 0, peak = 0;
    double pt = 0, pc = 0, avg = 0;
    // %*f skips the average processor time and is not counted, which leaves six values. Expected
    // are 150 of 300 ms, or 50 percent, and 150 / 3 = 50 ms on average.
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "%31s %d %lf%% %lf%% %lf %*f %d", name, &calls, &pt,
                          &pc, &avg, &peak),
              6)
        << lines[1];
    EXPECT_STREQ(name, "send");
    EXPECT_EQ(calls, 3);
    EXPECT_DOUBLE_EQ(pt, 50.0);
    EXPECT_DOUBLE_EQ(avg, 50.0);
    EXPECT_EQ(peak, 120);
}

TEST_F(ProfileTest, ProcessorTimeIsReportedInMilliseconds) {
    // Read before the start and again after the end, so that spent encloses the slot's own measure
    // and can serve as its upper bound.
    std::clock_t before = std::clock();
    qn::pf_start(kCmdData);
    burn(60);
    qn::pf_end(kCmdData);
    const double spent = (std::clock() - before) * 1000.0 / CLOCKS_PER_SEC;
    auto lines = report();
    ASSERT_EQ(lines.size(), 2u);
    char name[32] = {};
    int calls = 0, peak = 0;
    double pt = 0, pc = 0, avg = 0, avg_cpu = 0, peak_cpu = 0;
    // The name "cmd data" holds a blank: %*s passes over "cmd" and the next field takes "data".
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "%*s %31s %d %lf%% %lf%% %lf %lf %d %lf", name, &calls,
                          &pt, &pc, &avg, &avg_cpu, &peak, &peak_cpu),
              8)
        << lines[1];
    EXPECT_STREQ(name, "data");  // "cmd data", right-aligned
    EXPECT_EQ(calls, 1);
    // Burned were at least 60 ms; the bounds here and below leave room for clock steps and
    // rounding.
    EXPECT_GE(avg_cpu, 55.0);
    EXPECT_LE(avg_cpu, spent + 1.0);
    EXPECT_GE(peak_cpu, 55.0);
    EXPECT_LE(peak_cpu, spent + 1.0);
    EXPECT_GT(pc, 0.0);
    EXPECT_LE(pc, 100.5);
}

TEST_F(ProfileTest, WithoutWriterTheReportGoesNowhere) {
    qn::pf_set_writer(nullptr);
    EXPECT_TRUE(report().empty());
}

}  // namespace
