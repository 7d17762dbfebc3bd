// profile_test.cpp - the profiling slots: what is counted, what is ignored,
// and the report, whose processor times must follow CLOCKS_PER_SEC.
#include "common/profile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/chanops.h"

namespace {

// Measures real processor time through the profiling slots and reads the result both from pf_get()
// and from the text that pf_disp() writes. The channel operations are replaced by a capture, and
// report() turns the captured text into lines. A slot has to go through pf_init(), pf_start() and
// pf_end(), in that order, before it adds a call and a line to the report.
constexpr int kChan = 4;
std::map<int, std::string> g_out;
int cap_write(int chan, const char* data, int len, int) {
    g_out[chan].append(data, len);
    // Answers the full length, as a channel that took the whole text would.
    return len;
}
int cap_closing(int) { return 0; }

std::vector<std::string> report() {
    g_out.clear();
    qn::pf_disp(kChan);
    std::vector<std::string> lines;
    std::istringstream in(g_out[kChan]);
    // getline() splits at the LF only, so the CR stays at the end of a line and belongs in the
    // expected text.
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Spends processor time until the clock has moved by at least ms.
void burn(long ms) {
    const std::clock_t start = std::clock();
    // volatile keeps the compiler from dropping the loop, which would otherwise have no visible
    // effect. Sleeping would not do, as clock() counts processor time.
    volatile unsigned long x = 0;
    while ((std::clock() - start) * 1000.0 / CLOCKS_PER_SEC < ms)
        for (int i = 0; i < 10000; ++i) x = x + i;
}

class ProfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qn::chan_set_ops(qn::ChanOps{cap_write, cap_closing});
        qn::pf_reset_for_test();
        qn::pf_init();
    }
    void TearDown() override {
        qn::pf_reset_for_test();
        qn::chan_set_ops(qn::ChanOps{});
    }
};

TEST_F(ProfileTest, SlotNeverStartedPrintsNoLine) {
    auto lines = report();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "      Command     Calls Perc T Perc CPU  Average  Ave cpu      Peak   Peak cpu\r");
    qn::pf_start(qn::PF_QUE);
    EXPECT_EQ(report().size(), 1u) << "a call counts only at its end";
}

TEST_F(ProfileTest, SecondStartRestartsTheMeasure) {
    qn::pf_start(qn::PF_SEND);
    burn(30);
    qn::pf_start(qn::PF_SEND);
    qn::pf_end(qn::PF_SEND);
    const qn::pf_slot* s = qn::pf_get(qn::PF_SEND);
    EXPECT_EQ(s->calls, 1);
    // About 30 ms were spent between the two starts. Had the first start still counted, the total
    // would be at least 30 and over this limit.
    EXPECT_LT(s->total_cpu * 1000.0 / CLOCKS_PER_SEC, 20.0);
    qn::pf_end(qn::PF_SEND);
    EXPECT_EQ(s->calls, 1) << "an end without a start counts nothing";
}

TEST_F(ProfileTest, OutOfRangeSlotsChangeNothing) {
    for (int slot : {35, -1, 1000}) {
        qn::pf_start(slot);
        qn::pf_end(slot);
        EXPECT_EQ(qn::pf_get(slot), nullptr);
    }
    // Also shows that the stray numbers did not spill into a neighbouring slot.
    for (int i = 0; i < qn::kPfSlots; ++i) EXPECT_EQ(qn::pf_get(i)->calls, 0);
    EXPECT_EQ(report().size(), 1u);
}

TEST_F(ProfileTest, SlotsWithoutInitAreNotMeasured) {
    // Undoes the pf_init() of SetUp, so the slot is known but not ready to measure.
    qn::pf_reset_for_test();
    qn::pf_start(qn::PF_CMD);
    qn::pf_end(qn::PF_CMD);
    EXPECT_EQ(qn::pf_get(qn::PF_CMD)->calls, 0);
    EXPECT_STREQ(qn::pf_get(qn::PF_MX_CALLBACK)->name, "mx callback");
}

TEST_F(ProfileTest, ProcessorTimeIsReportedInMilliseconds) {
    std::clock_t before = std::clock();
    qn::pf_start(qn::PF_CMD_DATA);
    burn(60);
    qn::pf_end(qn::PF_CMD_DATA);
    // The clock is read outside the start and end calls, so spent is an upper bound for what the
    // slot can have measured.
    const double spent = (std::clock() - before) * 1000.0 / CLOCKS_PER_SEC;
    auto lines = report();
    ASSERT_EQ(lines.size(), 2u);
    char name[32] = {};
    int calls = 0, peak = 0;
    double pt = 0, pc = 0, avg = 0, avg_cpu = 0, peak_cpu = 0;
    // "%*s" skips the word "cmd" and is not counted among the 8 results, "%%" eats the percent
    // sign, and 31 leaves room for the terminator in name.
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "%*s %31s %d %lf%% %lf%% %lf %lf %d %lf", name, &calls,
                          &pt, &pc, &avg, &avg_cpu, &peak, &peak_cpu),
              8)
        << lines[1];
    EXPECT_STREQ(name, "data");  // "cmd data", right-aligned
    EXPECT_EQ(calls, 1);
    // 5 ms below the 60 burned, to allow for the clock's steps and for rounding. Raw clock ticks
    // would miss the range.
    EXPECT_GE(avg_cpu, 55.0);
    EXPECT_LE(avg_cpu, spent + 1.0);
    EXPECT_GE(peak_cpu, 55.0);
    EXPECT_LE(peak_cpu, spent + 1.0);
    EXPECT_GT(pc, 0.0);
    EXPECT_LE(pc, 100.5);
}

}  // namespace
