// stats_test.cpp - the daily statistics file, the bad user names, the
// performance counters and the statistics dump, on a fixed clock.
#include "quarnmta/engine/stats.h"

#include <array>
#include <string>
#include <vector>

#include "common/sysutil.h"
#include "house_fixture.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/queue/send.h"

namespace {

using housetest::HouseTest;
using housetest::kT0;
using testutil::count_of;
using testutil::read_file;

// Tests that write reports read the text back from work_, because the layout on disk is part of
// what they check. The StatsDelta tests further down do without this fixture and so clear the
// shared counters by hand.
class StatsTest : public HouseTest {
  protected:
    void SetUp() override {
        HouseTest::SetUp();
        // The TCP counters live outside the fixture, so byte totals left by an earlier test would
        // show up in the kbytes lines of the next one.
        mta::tcp_counters() = mta::TcpCounters{};
    }
    // The four digits are day then month: "1311" reads qn1311.sta, the file for 13 November.
    std::string sta(const char* ddmm) const { return read_file(work_ + "qn" + ddmm + ".sta"); }
    // Today (kT0) is 14 November.
    std::string dmp() const { return read_file(work_ + "qn1411.dmp"); }
};

// The counters get nine different values, so two report lines that swapped their counters would
// fail the comparison.
TEST_F(StatsTest, TheDayBlockHoldsTheCountersOnePerLine) {
    mta::MsgCounters& m = mta::msg_counters();
    m.totrcv = 9;
    m.totdbl = 8;
    m.totdlv = 7;
    m.totsend = 6;
    m.tottrash = 5;
    m.totque = 4;
    m.totunk = 3;
    m.totinc = 2;
    m.totrej = 1;
    // 3,500,000 bytes read: three units of 1,024,000 and 428,000 more.
    mta::tcp_counters().totreadhi = 3;
    // A unit of 1,024,000 bytes is 1000 kbytes. Three units give 3000, and 428,000 / 1024 is
    // 417.97, so the report says 3417 with the fraction dropped.
    mta::tcp_counters().totreadlo = 428000;
    mta::tcp_counters().totwritehi = 0;
    mta::tcp_counters().totwritelo = 5 * 1024;
    // The retry table: recipients delivered at each attempt count.
    mta::send_rtysent().fill(0);
    mta::send_rtysent()[0] = 12;
    mta::send_rtysent()[3] = 2;
    // The table is expected with a blank line before it, a row for each attempt count even where
    // it is 0, and two blank lines after it: one added below the loop, one at the end of the
    // expected text.
    std::string retries = "\n";
    for (int n = 0; n < mta::SEND_RTY_MAX; n++) {
        char row[64];
        snprintf(row, sizeof row, "%5d messages were sent after %2d retries\n",
                 n == 0   ? 12
                 : n == 3 ? 2
                          : 0,
                 n);
        retries += row;
    }
    retries += "\n";
    // The 1 asks for the day block, which takes its heading from the date given: "1311" becomes
    // day 13 of month 11, although the clock stands at the 14th.
    mta::write_stats("1311", 1);
    EXPECT_EQ(sta("1311"),
              "Message Statistics for day 13 of month 11\n"
              "Messages     received: 9\n"
              "Messages local/remote: 8\n"
              "Messages    delivered: 7\n"
              "Messages      sent on: 6\n"
              "Messages      gave up: 5\n"
              "Messages      pending: 4\n"
              "Messages   to unknown: 3\n"
              "Messages   incomplete: 2\n"
              "Messages     rejected: 1\n"
              "\n"
              "Total kbytes read: 3417   Total kbytes written 5\n" +
                  retries + "\n");
    // Mode 0600 lets the owner alone read and write the file.
    EXPECT_EQ(mode_of(work_ + "qn1311.sta"), 0600);
    // The day block starts the table again.
    EXPECT_EQ(mta::send_rtysent()[0], 0);
    EXPECT_EQ(mta::send_rtysent()[3], 0);
}

TEST_F(StatsTest, SnapshotsAndTheDayBlockFollowEachOtherAndOnlyTheDayBlockResets) {
    qn::fail_add("Command rejected: DATA no valid from field");
    mta::baduser_add("nosuch");
    mta::msg_counters().totrcv = 2;
    // Snapshots name today whatever the date given.
    mta::write_stats("1411", 0);
    // The date given still chooses the file, qn0101.sta, while the heading inside it says day 14
    // of month 11.
    mta::write_stats("0101", 0);
    mta::write_stats("1411", 0);
    mta::write_stats("1411", 1);
    const std::string text = sta("1411");
    // Of the four writes, two snapshots and the day block went to qn1411.sta. Finding three of
    // each piece shows that writes append, and that a snapshot leaves the failures and names in
    // place for the next write.
    EXPECT_EQ(count_of(text, "Message Statistics for day 14 of month 11\n"), 3);
    EXPECT_EQ(count_of(text, "Messages     received: 2\n"), 3);
    EXPECT_EQ(count_of(text,
                       "\nTCP channel history\n001 Command rejected: DATA no valid from "
                       "field\n"),
              3);
    EXPECT_EQ(count_of(text, "\nLast bad username\n              nosuch: 1 times\n"), 3);
    EXPECT_EQ(count_of(sta("0101"), "Message Statistics for day 14 of month 11\n"), 1);
    // The day block emptied the failure table and the names, not the
    // message counters.
    mta::write_stats("1511", 1);
    // Nothing was written to qn1511.sta before, so a history or name found here could only come
    // from tables that the day block failed to empty.
    const std::string next = sta("1511");
    EXPECT_EQ(next.find("TCP channel history"), std::string::npos);
    EXPECT_EQ(next.find("bad username"), std::string::npos);
    EXPECT_NE(next.find("Messages     received: 2\n"), std::string::npos);
}

TEST_F(StatsTest, BadUserNamesKeepTheLastTenAndShowNoControlBytes) {
    for (int i = 1; i <= 10; i++) mta::baduser_add(("user" + std::to_string(i)).c_str());
    // A name already in the table is counted where it stands. It does not move to the end, so
    // user3 stays at index 2 and reaches 3.
    mta::baduser_add("user3");
    mta::baduser_add("user3");
    EXPECT_EQ(mta::stats_badnames()[2].count, 3);
    // An eleventh name pushes out the oldest, user1, and the others move down one place: user3
    // goes from index 2 to 1 with its count kept, and user11 takes index 9.
    mta::baduser_add("user11");
    const mta::BadName* b = mta::stats_badnames();
    EXPECT_EQ(b[0].name, "user2");
    EXPECT_EQ(b[1].name, "user3");
    EXPECT_EQ(b[1].count, 3);
    EXPECT_EQ(b[9].name, "user11");
    EXPECT_EQ(b[9].count, 1);
    // This name pushes out user2. Its line feed must come out as a question mark, or the rest of
    // the name would stand in the report as a counter line of its own.
    mta::baduser_add("evil\nMessages     received: 999");
    mta::write_stats("1411", 1);
    const std::string text = sta("1411");
    // The heading depends on how many names there are: with ten it gives the number, with one it
    // reads "Last bad username", as in the test above.
    EXPECT_NE(text.find("\nLast 10 bad usernames\n"), std::string::npos);
    // Names are set to the right in 20 columns, so user3 follows 15 spaces. The longer name
    // checked below is printed in full, not cut to that width.
    EXPECT_NE(text.find("               user3: 3 times\n"), std::string::npos);
    EXPECT_EQ(text.find("\nMessages     received: 999"), std::string::npos);
    EXPECT_NE(text.find("evil?Messages     received: 999: 1 times\n"), std::string::npos);
}

TEST_F(StatsTest, PerformanceCountersTakeTheirKindsAndIgnoreOthers) {
    // The pairs stand on both sides of each step: 4 seconds is still block 0 and 5 is block 1, 599
    // is block 5 and 600 is block 6. The last block has no upper end.
    const struct {
        int seconds, block;
    } blocks[] = {{0, 0},  {4, 0},  {5, 1},   {14, 1},  {15, 2},  {29, 2},  {30, 3},
                  {59, 3}, {60, 4}, {299, 4}, {300, 5}, {599, 5}, {600, 6}, {100000, 6}};
    for (const auto& b : blocks) EXPECT_EQ(mta::stats_timeblock(b.seconds), b.block) << b.seconds;
    // For kind 1 the second argument is a time in seconds, not an index: 20 falls in block 2, so
    // qfirst[2] goes up.
    mta::stats_add(1, 20, 0);
    mta::stats_add(2, 3, 0);
    mta::stats_add(2, 4, 0);   // no such resolver kind
    mta::stats_add(2, -1, 0);  // nor this
    // The values 0 to 5 of kind 4 go to six separate counters, one each, which is why their sum
    // below must be 6. Value 7 must not add to it.
    for (int v = 0; v <= 5; v++) mta::stats_add(4, v, 0);
    // Value 6 takes its time from the third argument: 600 seconds is block 6, so totqtime[6] goes
    // up.
    mta::stats_add(4, 6, 600);
    mta::stats_add(4, 7, 0);
    // For kind 5 the third argument is the amount to add, so one call can count several files: 3
    // here and 2 in the next call.
    mta::stats_add(5, 0, 3);
    mta::stats_add(5, 1, 2);
    mta::stats_add(6, 1, 0);
    mta::stats_add(3, 0, 0);
    const mta::StatsCounters& c = mta::stats_counters();
    EXPECT_EQ(c.qfirst[2], 1);
    EXPECT_EQ(c.dns[3], 1);
    // The values 4 and -1 lie just outside the resolver kinds. A zero here shows that they were
    // not counted under a neighbouring kind.
    EXPECT_EQ(c.dns[0] + c.dns[1] + c.dns[2], 0);
    EXPECT_EQ(c.totq + c.totqnolook + c.totqnodom + c.totqbadenv + c.totqdisco + c.totqdone, 6);
    EXPECT_EQ(c.totqtime[6], 1);
    EXPECT_EQ(c.totqwrite, 3);
    EXPECT_EQ(c.totqkill, 2);
    EXPECT_EQ(c.auth[1], 1);
}

TEST_F(StatsTest, TheFirstDumpSaysSoAndLaterOnesTheirInterval) {
    mta::stats_add(2, 0, 0);
    mta::stats_add(6, 2, 0);
    mta::msg_counters().totrcv = 4;
    mta::tcp_counters().totreadhi = 5;
    // The dump adds up units and rest in kbytes: 5 units are 5000 and the rest is 37, which gives
    // the 5037 kb expected below.
    mta::tcp_counters().totreadlo = 37 * 1024;
    mta::server().ontime = kT0 - (2 * 86400 + 3 * 3600 + 4 * 60);
    // The first call writes at once, without waiting for an interval to pass, and sets the time
    // from which the next one is measured.
    mta::stats_ping();
    std::string text = dmp();
    EXPECT_NE(text.find("----------- Stats dump at 14/11 22:13:20 (1700000000 seconds) "
                        "----------- (first one since startup)\n"),
              std::string::npos);
    EXPECT_NE(text.find("Uptime: 2 days, 03 hours, 04 minutes\n\n"), std::string::npos);
    EXPECT_NE(text.find("DNS: 1 lookups, 0 cache hits, 0 successes, 0 fails\n"), std::string::npos);
    EXPECT_NE(text.find("Auth: 0 lookups, 0 lookup cache hits, 1 AUTH checks, 0 AUTH check "
                        "cache hits\n"),
              std::string::npos);
    EXPECT_NE(text.find("Messages: Total in 4, local 0, remote 0, failed 0, and 0 qfiles "
                        "remain. Received 5037 kb, Sent 0 kb\n\n"),
              std::string::npos);
    EXPECT_EQ(mode_of(work_ + "qn1411.dmp"), 0600);
    // Within the interval (60 minutes by default) nothing more is written.
    qn::clock_advance_for_test((3600 - 5) * 1000LL);
    mta::stats_ping();
    EXPECT_EQ(dmp(), text);
    qn::clock_advance_for_test(5 * 1000LL);
    mta::stats_ping();
    text = dmp();
    EXPECT_NE(text.find("----------- for the last 01 hours, 00 mins, 00 seconds\n"),
              std::string::npos);
    // An hour after 22:13:20 is still the same day, so the second dump was added to the same file,
    // behind the first one and its startup note.
    EXPECT_EQ(count_of(text, "(first one since startup)"), 1);
}

TEST_F(StatsTest, DumpIntervalIsHeldBetweenFiveAndSevenHundredTwentyMinutes) {
    const struct {
        const char* value;
        int minutes;
    } cases[] = {{"1", 5}, {"10000", 720}, {"30", 30}};
    // Twelve hours reach into the next day's file.
    auto dumps = [&] {
        return count_of(dmp() + read_file(work_ + "qn1511.dmp"), "----------- Stats dump at");
    };
    for (const auto& tc : cases) {
        // Clock and statistics go back to the start for each value, so that the next ping is a
        // first dump again and the interval runs from kT0.
        qn::clock_set_for_test(kT0);
        mta::stats_reset_for_test();
        set(qn::M_DUMP_STATS, tc.value);
        mta::stats_ping();  // the first one
        // The files keep the dumps of the earlier cases, so the checks compare with a count taken
        // after the first dump, not with a fixed number.
        const int before = dumps();
        // One second short of the limit nothing may be written, and one second later a dump must
        // be. For the value "1" that means silence at 299 seconds and a dump at 300.
        qn::clock_advance_for_test((tc.minutes * 60LL - 1) * 1000);
        mta::stats_ping();
        EXPECT_EQ(dumps(), before) << tc.value;
        qn::clock_advance_for_test(1000);
        mta::stats_ping();
        EXPECT_EQ(dumps(), before + 1) << tc.value;
    }
}

TEST_F(StatsTest, ADumpThatCannotBeOpenedIsLostAndSaidSo) {
    // The name is fetched before the log path changes, since the complaint is expected in the log
    // that is already open.
    const std::string main_log = qn::log_main_name();
    set(qn::M_LOG_PATH, (work_ + "missing/").c_str());
    mta::stats_dump();
    // The log stream is buffered. Without the flush, the complaint might not yet be in the file
    // when it is read by name.
    fflush(qn::log_main_stream());
    EXPECT_NE(
        read_file(main_log).find("*** Eeep! Can't open stats dump file: No such file or directory"),
        std::string::npos);
}

}  // namespace

// --- the workers' deltas ------------------------------------------------------------

namespace {

// A delta with something in each group of fields, used both for the round trip and for merging.
// The sums expected in the merge tests are worked out from these numbers, so a change here changes
// them too.
mta::StatsDelta sample_delta() {
    mta::StatsDelta d;
    d.msg.totrcv = 5;
    d.msg.totdlv = 4;
    d.msg.totque = -2;  // pending falls as well as rises
    d.msg.totgen = 1;
    d.perf.dns[2] = 7;
    d.perf.auth[3] = 2;
    d.perf.qfirst[6] = 1;
    d.perf.totqdone = 3;
    d.perf.totqtime[1] = 9;
    d.perf.totqkill = 11;
    // A delta carries plain byte totals, here 3,572,000, while the TCP counters hold units of
    // 1,024,000 and a rest. Taking and merging a delta convert between the two.
    d.readbytes = 3 * 1024000LL + 500000;
    d.writebytes = 700000;
    d.badnames = {{"nobody", 2}, {"ghost", 1}};
    d.rtysent[0] = 4;
    d.rtysent[3] = 1;
    d.fails = {{"Connection opened:(out) processing qfile", 3}};
    return d;
}

}  // namespace

TEST(StatsDelta, RoundTripsAndRefusesShortLongAndOutOfBoundsPayloads) {
    const mta::StatsDelta d = sample_delta();
    const std::string p = mta::stats_delta_encode(d);
    mta::StatsDelta back;
    ASSERT_TRUE(mta::stats_delta_decode(p.data(), p.size(), back));
    EXPECT_EQ(back.msg.totrcv, 5);
    EXPECT_EQ(back.msg.totque, -2);
    EXPECT_EQ(back.msg.totgen, 1);
    EXPECT_EQ(back.perf.dns[2], 7);
    EXPECT_EQ(back.perf.qfirst[6], 1);
    EXPECT_EQ(back.perf.totqtime[1], 9);
    EXPECT_EQ(back.perf.totqkill, 11);
    EXPECT_EQ(back.readbytes, d.readbytes);
    EXPECT_EQ(back.writebytes, d.writebytes);
    ASSERT_EQ(back.badnames.size(), 2u);
    EXPECT_EQ(back.badnames[0].name, "nobody");
    EXPECT_EQ(back.badnames[0].count, 2);
    EXPECT_EQ(back.rtysent, d.rtysent);
    ASSERT_EQ(back.fails.size(), 1u);
    EXPECT_EQ(back.fails[0].text, "Connection opened:(out) processing qfile");
    EXPECT_EQ(back.fails[0].count, 3);
    EXPECT_FALSE(mta::stats_delta_empty(back));
    // One retry count by itself is news worth sending, so the test for an empty delta has to look
    // through the retry table as well.
    mta::StatsDelta only_retries;
    only_retries.rtysent[19] = 1;
    EXPECT_FALSE(mta::stats_delta_empty(only_retries));
    EXPECT_TRUE(mta::stats_delta_empty(mta::StatsDelta{}));

    // Every cut is refused, and so is a byte too many.
    for (size_t n = 0; n < p.size(); n++) {
        mta::StatsDelta x;
        EXPECT_FALSE(mta::stats_delta_decode(p.data(), n, x)) << n;
    }
    const std::string longer = p + "x";
    EXPECT_FALSE(mta::stats_delta_decode(longer.data(), longer.size(), back));
    EXPECT_FALSE(mta::stats_delta_decode(nullptr, 0, back));

    struct Bad {
        const char* what;
        mta::StatsDelta d;
    };
    std::vector<Bad> bad;
    // Each case is the valid sample with one thing changed, so a refusal can come from that change
    // alone.
    auto spoilt = [&](const char* what, auto change) {
        mta::StatsDelta x = d;
        change(x);
        bad.push_back({what, x});
    };
    using D = mta::StatsDelta;
    spoilt("negative bytes", [](D& x) { x.readbytes = -1; });
    // The size cases go one past their limit, the nearest value that must be refused.
    spoilt("too many names", [](D& x) { x.badnames.assign(mta::kBadNames + 1, {"x", 1}); });
    spoilt("empty name", [](D& x) { x.badnames = {{"", 1}}; });
    spoilt("no count", [](D& x) { x.badnames = {{"x", 0}}; });
    spoilt("overlong name", [](D& x) {
        x.badnames = {{std::string(mta::kBadNameMax + 1, 'n'), 1}};
    });
    spoilt("negative retry count", [](D& x) { x.rtysent[2] = -1; });
    spoilt("a failure kind counted 0", [](D& x) { x.fails = {{"x", 0}}; });
    spoilt("an overlong failure kind", [](D& x) {
        x.fails = {{std::string(mta::kStatsFailTextMax + 1, 'f'), 1}};
    });
    spoilt("too many failure kinds", [](D& x) { x.fails.assign(qn::kFailTypes + 1, {"x", 1}); });
    for (const Bad& b : bad) {
        // The encoder is expected to write bad values as they are. If it trimmed them, the decoder
        // would get a valid payload and the check below would fail.
        const std::string q = mta::stats_delta_encode(b.d);
        mta::StatsDelta x;
        EXPECT_FALSE(mta::stats_delta_decode(q.data(), q.size(), x)) << b.what;
    }
}

TEST(StatsDelta, AWorkerSendsWhatItGainedOnceAndTheFirstLoopAddsIt) {
    mta::stats_reset_for_test();
    mta::tcp_counters() = mta::TcpCounters{};
    // A worker's start-up counted the queue's files: that is no traffic.
    mta::msg_counters().totque = 40;
    // Marking as sent makes the present values the base for the next delta. The 40 files are in
    // the base, so the one that leaves the queue below gives -1, not 39.
    mta::stats_delta_sent();
    mta::msg_counters().totrcv += 3;
    mta::msg_counters().totque -= 1;
    mta::stats_add(mta::ST_DNS, 1, 0);
    mta::stats_add(mta::ST_QUEUEFILE, 0, 2);
    mta::tcp_counters().totreadlo = 1023999;  // one byte short of a unit
    mta::tcp_counters().totreadhi = 1;
    mta::baduser_add("stranger");  // with one loop, the table only
    mta::StatsDelta d = mta::stats_delta_now();
    EXPECT_EQ(d.msg.totrcv, 3);
    EXPECT_EQ(d.msg.totque, -1);
    EXPECT_EQ(d.perf.dns[1], 1);
    EXPECT_EQ(d.perf.totqwrite, 2);
    // One unit of 1,024,000 and a rest of 1,023,999 make 2,047,999 bytes, one less than two units.
    EXPECT_EQ(d.readbytes, 2 * 1024000LL - 1);
    EXPECT_TRUE(d.badnames.empty());
    // Not yet marked as sent, the same delta is taken again.
    EXPECT_EQ(mta::stats_delta_now().msg.totrcv, 3);
    // Taking a delta and marking it as sent are separate steps, so a delta that was not sent can
    // be taken again with nothing lost. After this call the same gains must not be reported twice.
    mta::stats_delta_sent();
    EXPECT_TRUE(mta::stats_delta_empty(mta::stats_delta_now()));
    mta::msg_counters().totrcv++;
    EXPECT_EQ(mta::stats_delta_now().msg.totrcv, 1);

    // The first loop's own counters, and two workers' deltas on top.
    mta::stats_reset_for_test();
    mta::tcp_counters() = mta::TcpCounters{};
    mta::msg_counters().totrcv = 10;
    mta::msg_counters().totque = 6;
    mta::tcp_counters().totreadlo = 1000000;
    mta::baduser_add("nobody");
    mta::stats_merge(sample_delta());
    mta::stats_merge(sample_delta());
    EXPECT_EQ(mta::msg_counters().totrcv, 20);
    EXPECT_EQ(mta::msg_counters().totdlv, 8);
    // Pending files add up with their sign: 6 - 2 - 2 leaves 2.
    EXPECT_EQ(mta::msg_counters().totque, 2);
    EXPECT_EQ(mta::stats_counters().dns[2], 14);
    EXPECT_EQ(mta::stats_counters().totqtime[1], 18);
    // 1,000,000 + 2 x 3,572,000 bytes: 8,144,000, seven units and 976,000.
    EXPECT_EQ(mta::tcp_counters().totreadhi, 7);
    EXPECT_EQ(mta::tcp_counters().totreadlo, 976000);
    // Two times 700,000 bytes is 1,400,000. Neither delta fills a unit alone, but together they
    // carry one over and leave 376,000.
    EXPECT_EQ(mta::tcp_counters().totwritehi, 1);
    EXPECT_EQ(mta::tcp_counters().totwritelo, 376000);
    const mta::BadName* b = mta::stats_badnames();
    // A merged name joins the entry of the same name: 1 of its own and 2 from each delta make 5.
    // The name ghost was new and is added behind it.
    EXPECT_EQ(b[0].name, "nobody");
    EXPECT_EQ(b[0].count, 5);
    EXPECT_EQ(b[1].name, "ghost");
    EXPECT_EQ(b[1].count, 2);
    // A counter at the end of an int stays there.
    mta::msg_counters().totrcv = 2147483647 - 1;
    // The sample adds 5 where there is room for 1. Plain int addition would overflow here, which
    // is undefined behaviour.
    mta::stats_merge(sample_delta());
    EXPECT_EQ(mta::msg_counters().totrcv, 2147483647);
    mta::stats_reset_for_test();
    mta::tcp_counters() = mta::TcpCounters{};
}

// The retry table (messages sent after n retries) of a worker, which sends
// first attempts, reaches the first loop's reports too.
TEST(StatsDelta, TheRetryTableGoesWithTheDeltas) {
    // The table is static so that the lambda below can return it without a capture. The statistics
    // code then reads and changes this very array.
    static std::array<int, mta::kStatsRetries> table;
    table.fill(0);
    mta::StatsQueue q;
    q.rtysent = [] { return table.data(); };
    mta::stats_set_queue(q);
    mta::stats_reset_for_test();
    table[0] = 5;
    mta::stats_delta_sent();
    table[0] += 2;
    table[4] = 1;
    mta::StatsDelta d = mta::stats_delta_now();
    // The base was 5 and the table now holds 7, so 2 are new.
    EXPECT_EQ(d.rtysent[0], 2);
    EXPECT_EQ(d.rtysent[4], 1);
    mta::stats_delta_sent();
    EXPECT_TRUE(mta::stats_delta_empty(mta::stats_delta_now()));
    // Emptied by a report of the day: what it holds now is new.
    table.fill(0);
    table[0] = 1;
    // The count fell from the base of 7 to 1. A plain difference would be -6, a value the decoder
    // refuses, so after a fall the whole count is taken as new.
    EXPECT_EQ(mta::stats_delta_now().rtysent[0], 1);
    // The first loop adds a worker's.
    table.fill(0);
    table[3] = 2;
    mta::stats_merge(sample_delta());
    EXPECT_EQ(table[0], 4);
    EXPECT_EQ(table[3], 3);
    // The hook is taken out again, so that later tests do not count into this table.
    mta::stats_set_queue(mta::StatsQueue{});
    mta::stats_reset_for_test();
}

// So does the channel failure history ("TCP channel history").
TEST(StatsDelta, TheChannelFailureHistoryGoesWithTheDeltas) {
    qn::fail_init();
    mta::stats_reset_for_test();
    qn::fail_add("Connection opened:(in)");
    mta::stats_delta_sent();  // what the worker's start-up counted
    qn::fail_add("Connection opened:(in)");
    qn::fail_add("Connection opened:(in)");
    qn::fail_add("Connection closed:(in) timeout");
    mta::StatsDelta d = mta::stats_delta_now();
    // The base holds one opened connection, so two of the three are new. The timeout was not in
    // the base and counts in full.
    ASSERT_EQ(d.fails.size(), 2u);
    EXPECT_EQ(d.fails[0].text, "Connection opened:(in)");
    EXPECT_EQ(d.fails[0].count, 2);
    EXPECT_EQ(d.fails[1].text, "Connection closed:(in) timeout");
    EXPECT_EQ(d.fails[1].count, 1);
    mta::stats_delta_sent();
    EXPECT_TRUE(mta::stats_delta_now().fails.empty());
    // The first loop adds them to its own, a new kind at the end.
    qn::fail_init();
    qn::fail_add("Connection closed:(in) timeout");
    // The delta was taken before the failure table was emptied and keeps its own texts and counts.
    // The timeout adds 1 to the 1 already there, and the opened kind is appended with 2.
    mta::stats_merge(d);
    const std::vector<qn::FailCount> got = qn::fail_counts();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "Connection closed:(in) timeout");
    EXPECT_EQ(got[0].count, 2);
    EXPECT_EQ(got[1].text, "Connection opened:(in)");
    EXPECT_EQ(got[1].count, 2);
    qn::fail_init();
    mta::stats_reset_for_test();
}
