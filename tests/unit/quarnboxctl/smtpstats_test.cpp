// smtpstats_test.cpp - the SMTP log statistics report over daily files with
// a fixed clock: the per-name blocks with their totals, averages and peak
// windows, the ranking by each sort key with ties, the filters, the
// summary file (the same text as the console's report), and what the
// report does without memory or without a place for its file.
#include "quarnboxctl/smtpstats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "ctltest.h"
#include "shared/clock.h"
#include "testutil.h"

namespace {

using namespace boxctl;

// Builds one log line. The date is day/month, the kind must come padded to eight characters by the
// caller, and the size is zero-filled to nine digits. The tail carries the optional authentication
// and filter words and needs its own leading space.
std::string rec(const char* kind, const std::string& hms, const std::string& from,
                const std::string& to, long long size, const std::string& tail = "") {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%09lld", size);
    return "05/03 " + hms + " " + kind + " date 05/03 " + hms + " from " + from + " to " + to +
           " rcpt " + to + " size " + sz + " msgid <m@x> ipnum 192.0.2.9" + tail + "\n";
}

// Adds n to the seconds without carrying into the minutes, so s0 + n has to stay below 60.
std::string times(int n, int h, int m, int s0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, m, s0 + n);
    return buf;
}

class SmtpStatsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The report prints clock times, so the zone is fixed to keep them the same on every
        // machine and in step with timegm below.
        setenv("TZ", "UTC", 1);
        tzset();
        dir = testutil::make_tmpdir("qnsmtpstats-");
        ASSERT_FALSE(dir.empty());
        qn::qnc_clear();
        qn::qnc_put(qn::M_WORK, (dir + "/work/").c_str());
        qn::qnc_put(qn::M_LOG_PATH, (dir + "/logs/").c_str());
        qn::qnc_put(qn::C_STATS_PATH, (dir + "/stats/").c_str());
        qn::qnc_put(qn::M_HOST_DOMAIN, "local.test");
        for (const char* d : {"/work", "/logs", "/stats"}) mkdir((dir + d).c_str(), 0700);
        std::tm tm{};
        // Years count from 1900 and months from 0, so this is noon on 5 March 2024. The date has
        // to agree with the records and with the log name that day() uses, and noon is where a
        // period up to now ends.
        tm.tm_year = 124;
        tm.tm_mon = 2;
        tm.tm_mday = 5;
        tm.tm_hour = 12;
        qn::clock_set_for_test(timegm(&tm));
    }
    void TearDown() override {
        // The fixed clock belongs to the whole process and would otherwise carry over into later
        // tests.
        qn::clock_release_for_test();
        testutil::remove_tree(dir);
    }
    // The name holds day and month, 0503 for 5 March, matching the fixed clock.
    void day(const std::string& text) { testutil::write_file(dir + "/logs/qn0503.log", text); }
    // The console's text and the report's status.
    std::string run(const std::string& args, int* status = nullptr) {
        return ctltest::output_of([&](std::FILE* out) { return quarnmta_statistics(args, out); },
                                  status);
    }
    std::string summary() { return testutil::read_file(dir + "/stats/" + kSummaryLog); }
    // The fixture of most tests: a sender with two peak windows, an
    // authenticated one, a bounce, a failure, a filtered message and a line
    // that is no record.
    void fixture() {
        std::string t;
        // Ten messages of 100 bytes at 10:00:00 to 10:00:09 make the busiest window. The one
        // delivery goes in right after the second message, at the same second, which keeps the log
        // in time order.
        for (int i = 0; i < 10; ++i) {
            t += rec("received", times(i, 10, 0, 0), "<a@one.example>", "<x@local.test>", 100);
            if (i == 1)
                t += rec("deliver ", times(i, 10, 0, 0), "<a@one.example>", "x", 100,
                         " auth (unknown)");
        }
        // These start exactly where the first 600-second window ends. They count in the next one,
        // so the peak stays at 10 while the total is 15.
        for (int i = 0; i < 5; ++i)
            t += rec("received", times(i, 10, 10, 0), "<a@one.example>", "<x@local.test>", 100);
        t += rec("received", "11:00:00", "<b@two.example>", "<x@local.test>", 5000,
                 " authenticated b auth b");
        // An empty sender marks a bounce, which the report lists under its own title instead of a
        // name.
        t += rec("sent    ", "11:30:00", "<>", "<z@far.example>", 300);
        t += rec("failed  ", "11:45:00", "<b@two.example>", "<q@far.example>", 7);
        // A filtered message gives its sender a block but counts in none of the rows, which
        // creates the tie on zero received that the first test checks.
        t += rec("filtered", "11:50:00", "<c@three.example>", "<x@local.test>", 9,
                 " auth (unknown) filter rule 2 (no)");
        // Counted as the single read error at the end of the report.
        t += "05/03 11:55:00 ** not a record\n";
        day(t);
    }
    std::string dir;
};

TEST_F(SmtpStatsTest, PerUserBlocksPeaksAndTheSummaryFile) {
    fixture();
    int status = -1;
    const std::string out = run("-u -dall so_far_today ", &status);
    EXPECT_EQ(status, 0);
    // The period is 12 hours, or 72 units of 600 seconds, and the averages are per unit: 15 / 72 =
    // 0.21 and 1500 / 72 = 20.83. A row without events keeps a peak of 0 with zeroed dates.
    const std::string want =
        "Statistical analysis for time period: 00:00:00 03/05 to 12:00:00 03/05\n"
        "                Total      Average        Peak      Time of Peak Occurance\n"
        "User: a@one.example\n"
        "Recieved:          15         0.21          10 10:00:00 03/05 to 10:10:00 03/05\n"
        "Sent:               0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "Transfer:           1         0.01           1 10:00:00 03/05 to 10:10:00 03/05\n"
        "Failed:             0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "BytesRecv:       1500        20.83        1000 10:00:00 03/05 to 10:10:00 03/05\n"
        "BytesSent:          0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "BytesTran:        100         1.39         100 10:00:00 03/05 to 10:10:00 03/05\n"
        "BytesFail:          0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "\n"
        "User: b@two.example\n"
        "Recieved:           1         0.01           1 11:00:00 03/05 to 11:10:00 03/05\n"
        "Sent:               0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "Transfer:           0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "Failed:             1         0.01           1 11:40:00 03/05 to 11:50:00 03/05\n"
        "BytesRecv:       5000        69.44        5000 11:00:00 03/05 to 11:10:00 03/05\n"
        "BytesSent:          0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "BytesTran:          0         0.00           0 00:00:00 00/00 to 00:00:00 00/00\n"
        "BytesFail:          7         0.10           7 11:40:00 03/05 to 11:50:00 03/05\n"
        "\n";
    // Only the start is compared, as the two remaining blocks are checked separately below.
    ASSERT_EQ(out.substr(0, want.size()), want);
    // Ties (no message received) in descending name order: the bounce's
    // empty name last.
    const std::size_t c = out.find("User: c@three.example\n");
    const std::size_t bounce = out.find("Bounce Notification Messages\n");
    ASSERT_NE(c, std::string::npos);
    ASSERT_NE(bounce, std::string::npos);
    EXPECT_LT(c, bounce);
    EXPECT_NE(out.find("Bounce Notification Messages\n"
                       "Recieved:           0         0.00           0 00:00:00 00/00 to "
                       "00:00:00 00/00\n"
                       "Sent:               1         0.01           1 11:30:00 03/05 to "
                       "11:40:00 03/05\n"),
              std::string::npos);
    // Peaks are found over all senders together, so BytesRecv takes b's single 5000-byte message
    // over the 1000 bytes of a's best window. Num Domains is 4 even though the blocks are users:
    // a, b, c and the bounce.
    const std::string grand =
        "Grand Total of All Domains\n"
        "Recieved:          16         0.22          10 10:00:00 03/05 to 10:10:00 03/05\n"
        "Sent:               1         0.01           1 11:30:00 03/05 to 11:40:00 03/05\n"
        "Transfer:           1         0.01           1 10:00:00 03/05 to 10:10:00 03/05\n"
        "Failed:             1         0.01           1 11:40:00 03/05 to 11:50:00 03/05\n"
        "BytesRecv:       6500        90.28        5000 11:00:00 03/05 to 11:10:00 03/05\n"
        "BytesSent:        300         4.17         300 11:30:00 03/05 to 11:40:00 03/05\n"
        "BytesTran:        100         1.39         100 10:00:00 03/05 to 10:10:00 03/05\n"
        "BytesFail:          7         0.10           7 11:40:00 03/05 to 11:50:00 03/05\n"
        "\n"
        "\nReadErrors: 1\n"
        "Peak Width:600s Denominator of Average:600s Num Domains:4\n";
    // Guards the subtraction below, which would wrap around if the output were shorter than the
    // expected ending.
    ASSERT_GE(out.size(), grand.size());
    EXPECT_EQ(out.substr(out.size() - grand.size()), grand);
    // The file holds the same report.
    EXPECT_EQ(summary(), out);
}

TEST_F(SmtpStatsTest, RankingFiltersAndGrouping) {
    fixture();
    struct Case {
        const char* args;
        std::vector<std::string> blocks;  // name lines in order
        const char* title;
        int received;  // grand total
    };
    // The number after -d limits the blocks shown but not the grand total, which stays at 16 even
    // with -d0. By bytes two.example leads with 5000 against 1500, although it received one
    // message against 15. With -a and -n the total itself is narrowed, to 1 and 15. With -r the
    // delivery's bare recipient x gets no block of its own.
    const Case cases[] = {
        {"-d3 ",
         {"Domain: one.example", "Domain: two.example", "Domain: three.example"},
         "Grand Total of All Domains",
         16},
        {"-brecv -d2 ",
         {"Domain: two.example", "Domain: one.example"},
         "Grand Total of All Domains",
         16},
        {"-sent -d1 ", {"Bounce Notification Messages"}, "Grand Total of All Domains", 16},
        {"-r -dall -recv ",
         {"Domain: local.test", "Domain: far.example"},
         "Grand Total of All Domains",
         16},
        {"-a -dall ", {"Domain: two.example"}, "Grand Total of Authenticated Users", 1},
        {"-n -d1 ", {"Domain: one.example"}, "Grand Total of Non-Authenticated Users", 15},
        {"-d0 ", {}, "Grand Total of All Domains", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string out = run(c.args);
        std::vector<std::string> blocks;
        std::size_t pos = 0;
        while (pos < out.size()) {
            const std::size_t e = out.find('\n', pos);
            const std::string l = out.substr(pos, e - pos);
            // rfind from position 0 matches only at the start of the line, so it serves as a
            // prefix test.
            if (l.rfind("Domain: ", 0) == 0 || l.rfind("User: ", 0) == 0 ||
                l == "Bounce Notification Messages")
                blocks.push_back(l);
            pos = e + 1;
        }
        EXPECT_EQ(blocks, c.blocks);
        const std::size_t g = out.find(std::string(c.title) + "\n");
        ASSERT_NE(g, std::string::npos);
        // The offset skips the title, its newline and the ten characters of the row label with one
        // blank; atoi passes over the other blanks.
        EXPECT_EQ(std::atoi(out.c_str() + g + std::strlen(c.title) + 1 + 10), c.received);
        // The count printed is that of the blocks shown, not of all the names found.
        EXPECT_NE(out.find("Num Domains:" + std::to_string(c.blocks.size()) + "\n"),
                  std::string::npos);
    }
}

TEST_F(SmtpStatsTest, WideByteTotalsZeroPeriodsAndBadArguments) {
    // The two sizes add up to 1200000000, more than the low word of a counter can hold, so the
    // carry has to show in total, peak and average.
    day(rec("received", "10:00:00", "<a@one.example>", "<x@y>", 600000000) +
        rec("received", "10:00:01", "<a@one.example>", "<x@y>", 600000000));
    // Dates in the arguments are month/day, unlike the day/month of the log. Two hours are 12
    // units, so the average is 1200000000 / 12 = 100000000.00, which fills its column exactly.
    const std::string out = run("-d0 3/5 9.00.00 to 3/5 11.00.00 ");
    EXPECT_NE(out.find("BytesRecv: 1200000000 100000000.00  1200000000 10:00:00 03/05 to "
                       "10:10:00 03/05\n"),
              std::string::npos)
        << out;
    // A period of no length takes the totals as they are.
    const std::string zero = run("3/5 10.00.00 to 3/5 10.00.00 ");
    // The end of a period is exclusive: the message logged at 10:00:00 itself is not counted when
    // start and end are both 10:00:00.
    EXPECT_NE(zero.find("time period: 10:00:00 03/05 to 10:00:00 03/05\n"), std::string::npos);
    EXPECT_NE(zero.find("Recieved:           0         0.00"), std::string::npos);
    // Bad arguments read nothing and write no report.
    std::remove((dir + "/stats/" + kSummaryLog).c_str());
    // A number with a letter stuck to it is refused as a whole, not read as 6.
    EXPECT_EQ(run("-p6x "), "Invalid flag: see quarnboxctl statistics -help\n");
    EXPECT_EQ(run("-u 10.30 to .. "), "Invalid timeframe: see quarnboxctl statistics -help\n");
    // The help flag is recognised in capitals too.
    const std::string help = run("-HELP ");
    EXPECT_EQ(help.rfind("Usage: quarnboxctl statistics [flags] timeframe\n", 0), 0u);
    EXPECT_NE(help.find("NB: Quarnboxctl statistics requires that the setting, oneline_stats is "
                        "set\n    to true in quarn.conf.\n"),
              std::string::npos);
    // The summary of the earlier runs was removed above, so finding none shows that neither the
    // refused arguments nor the help text wrote one.
    EXPECT_FALSE(testutil::exists(dir + "/stats/" + kSummaryLog));
}

TEST_F(SmtpStatsTest, NoMemoryAndNoPlaceForTheReport) {
    fixture();
    // Armed only after the fixture is in place, so that the failure hits the report's own first
    // allocation.
    splay_fail_next_for_test();
    const std::string oom = run("-dall ");
    // The analysis stops at the first record, 10:00:00. That record is already in the grand total,
    // which shows 1, but it has no block because no entry could be made for its name.
    EXPECT_NE(oom.find("Out of Memory, Analysis Ends: 10:00:00 03/05\n"), std::string::npos);
    EXPECT_EQ(oom.find("Domain: "), std::string::npos);
    // The grand total of what was read is still there.
    EXPECT_NE(oom.find("Grand Total of All Domains\nRecieved:           1 "), std::string::npos);

    // The old path is removed before the new one is put, so that the report can only find the
    // directory that does not exist.
    qn::qnc_remove(qn::C_STATS_PATH);
    qn::qnc_put(qn::C_STATS_PATH, (dir + "/missing/").c_str());
    int status = 0;
    const std::string out = run("-dall ", &status);
    // The status tells of the missing file, while the console still gets the full report down to
    // the read errors near its end.
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Error: Cant write report file " + dir + "/missing/LogSummary.log"),
              std::string::npos);
    EXPECT_NE(out.find("Domain: one.example\n"), std::string::npos);
    EXPECT_NE(out.find("ReadErrors: 1\n"), std::string::npos);
}

TEST_F(SmtpStatsTest, DailyLogsAreFoundWhereTheSmtpServerWritesThem) {
    // The trailing slash of the setting is dropped. Without a log path the work directory is used
    // instead.
    EXPECT_EQ(daily_log_dir(), dir + "/logs");
    qn::qnc_remove(qn::M_LOG_PATH);
    EXPECT_EQ(daily_log_dir(), dir + "/work");
}

}  // namespace
