// logreader_test.cpp - the one-line record reader: each kind of record the
// SMTP server writes parses into its action, names, size and
// authentication; escaped words come back decoded without control bytes;
// what is no record is refused whole; and the walk over the daily files of
// a period takes split files oldest first, reports missing days, counts
// read errors and stops at the end of the period.
#include "quarnboxctl/logreader.h"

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

// Builds log text in memory or in dated files and checks what the reader makes of it. The first
// tests feed a DailyFile straight to ProcessLine and ReadWord; the LogWalkTest ones go the whole
// way, from a period in words through GetTimes to a LogReader that fGetLine empties record by
// record. Stamps and file names put the day first, so 05/03 and qn0503.log mean 5 March, while the
// periods put the month first, as in 3/5. The clock is set before a period is worked out, because
// its end often is the present moment. kHost is the domain given to a name without an at sign.
const std::string kHost = "mail.example.test";

// A daily-log line as the SMTP server writes it: its stamp, then the record.
std::string line(const std::string& kind, const std::string& when, const std::string& from,
                 const std::string& to, long long size, const std::string& tail) {
    char sz[32];
    // Nine digits with leading zeros, so 1234 becomes 000001234.
    std::snprintf(sz, sizeof sz, "%09lld", size);
    // The stamp gets the time without its fraction: of 05/03 10:00:01.250 it takes 10:00:01, and
    // the milliseconds stay in the date field alone.
    const std::string date = when.substr(0, 5), time = when.substr(6, 8);
    return date + " " + time + " " + kind + " date " + when + " from " + from + " to " + to +
           " rcpt " + to + " size " + sz + " msgid <id@x> ipnum 192.0.2.1" + tail + "\n";
}

struct Parsed {
    int result;
    LogData d;
};

std::vector<Parsed> parse_all(const std::string& text) {
    DailyFile f(text);
    std::vector<Parsed> out;
    for (;;) {
        // A new Parsed for each line keeps the values of one record out of the next. Refused lines
        // are stored too, so that callers can count them.
        Parsed p;
        p.result = ProcessLine(p.d, f, kHost);
        if (p.result == PL_EOF) break;
        out.push_back(p);
    }
    return out;
}

// A field takes the next word as its value even if that word is itself a keyword: in "rcpt from
// msgid to ipnum size" the words from, to and size are values, so the names stay a and c and the
// size 0. A closing "size" with nothing after it gets the line refused instead.
TEST(LogReaderTest, EveryKindOfRecordParses) {
    struct Case {
        std::string text;
        int result;
        // The value unknown appears in two roles: for a record that is read in full but has no
        // counter, such as quotahit, and as a filler for refused lines.
        actions action;
        const char *sender, *name_sender, *receiver, *name_receiver;
        // A size of 1000000000000000000 is expected back as 0, and the line still counts as a
        // record.
        long size;
        // This is 0 for "auth (unknown)" and for a record without the field, and 1 when a name
        // follows, as in "auth carol".
        int auth;
        int msec;
    };
    const std::string t = "05/03 10:00:01";
    const Case cases[] = {
        {line("received", t, "<a@b.example>", "<c@d.example>", 1234, " auth (unknown)"), PL_LINE,
         recieved, "b.example", "a", "d.example", "c", 1234, 0, 0},
        {line("received", t, "<a@b.example>", "<c@d.example>", 5, " authenticated bob auth bob"),
         PL_LINE, recieved, "b.example", "a", "d.example", "c", 5, 1, 0},
        {line("sent    ", t, "<>", "<c@d.example>", 77, ""), PL_LINE, sent, "", "", "d.example",
         "c", 77, 0, 0},
        {line("deliver ", "05/03 10:00:01.250", "<a@b.example>", "bob", 1, " auth (unknown)"),
         PL_LINE, delivered, "b.example", "a", kHost.c_str(), "bob", 1, 0, 250},
        {line("failed  ", t, "<a@b.example>", "<c@d.example>", 9, ""), PL_LINE, failed, "b.example",
         "a", "d.example", "c", 9, 0, 0},
        // Kinds the report has no counter for, and a rule text full of keywords.
        {line("filtered", t, "<a@b.example>", "<c@d.example>", 9,
              " auth (unknown) filter rule 3 (reject to everyone size x)"),
         PL_LINE, unknown, "b.example", "a", "d.example", "c", 9, 0, 0},
        {line("quotahit ", t, "<a@b.example>", "<c@d.example>", 9, " auth (unknown)"), PL_LINE,
         unknown, "b.example", "a", "d.example", "c", 9, 0, 0},
        {line("fileerr  ", t, "<a@b.example>", "<c@d.example>", 9, " auth carol"), PL_LINE, unknown,
         "b.example", "a", "d.example", "c", 9, 1, 0},
        // Escapes: a blank and a percent sign come back, a control byte stays
        // escaped (and a raw one is escaped), 0xFF is data either way.
        {line("received", t, "<a%20b@ex%25ample%0A>", "<c\xff\x01@d%FF.example\r>", 3,
              " auth (unknown)"),
         PL_LINE, recieved, "ex%ample%0A", "a b", "d\xff.example%0D", "c\xff%01", 3, 0, 0},
        // A field's value is that value, whatever it reads.
        {"05/03 10:00:01 sent     date 05/03 10:00:01 from <a@b.example> to <c@d.example> "
         "rcpt from msgid to ipnum size\n",
         PL_LINE, sent, "b.example", "a", "d.example", "c", 0, 0, 0},
        // A CR LF line end is a line end.
        {"05/03 10:00:01 deliver  date 05/03 10:00:01 from <a@b.example> to <c@d.example> "
         "size 000000001 auth (unknown)\r\n",
         PL_LINE, delivered, "b.example", "a", "d.example", "c", 1, 0, 0},
        {line("sent    ", t, "<a@b.example>", "<c@d.example>", 0, "")
             .replace(
                 line("sent    ", t, "<a@b.example>", "<c@d.example>", 0, "").find("000000000"), 9,
                 "1000000000000000000"),
         PL_LINE, sent, "b.example", "a", "d.example", "c", 0, 0, 0},
        // What is no record.
        {"05/03 10:00:01 ** Connection from 192.0.2.1 to port 25\n", PL_REFUSED, unknown, "", "",
         "", "", 0, 0, 0},
        {"05/03 10:00:01 received date 5/3 10:00:01 from <a@b> to <c@d>\n", PL_REFUSED, unknown, "",
         "", "", "", 0, 0, 0},
        {"05/03 10:00:01 received date 05/03 10:0:01 from <a@b> to <c@d>\n", PL_REFUSED, unknown,
         "", "", "", "", 0, 0, 0},
        {"05/03 10:00:01 received date 05/03 10:00:01 from <a@b> to <c@d> size\n", PL_REFUSED,
         unknown, "", "", "", "", 0, 0, 0},
        {"05/03 10:00:01 received date 05/03 10:00:01 from  <a@b> to <c@d>\n", PL_REFUSED, unknown,
         "", "", "", "", 0, 0, 0},
        {"05/03 10:00:01 date 05/03 10:00:01 from <a@b> to <c@d> size 1\n", PL_REFUSED, unknown, "",
         "", "", "", 0, 0, 0},
        {"\n", PL_REFUSED, unknown, "", "", "", "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // With the text doubled, the second result shows that the first call stopped exactly
        // behind the line end; this matters for refused lines too, as a bad line must not swallow
        // the record after it.
        const std::vector<Parsed> got = parse_all(c.text + c.text);
        ASSERT_EQ(got.size(), 2u) << "a line is read whole, and only that line";
        for (const Parsed& p : got) {
            EXPECT_EQ(p.result, c.result);
            // A refused line promises nothing about the contents of its LogData, so the other
            // columns are not compared.
            if (c.result != PL_LINE) continue;
            EXPECT_EQ(p.d.Action, c.action);
            EXPECT_EQ(p.d.Sender, c.sender);
            EXPECT_EQ(p.d.NameSender, c.name_sender);
            EXPECT_EQ(p.d.Receiver, c.receiver);
            EXPECT_EQ(p.d.NameReceiver, c.name_receiver);
            EXPECT_EQ(p.d.Size.First, c.size);
            EXPECT_EQ(p.d.Size.Second, 0);
            EXPECT_EQ(p.d.AuithFlag, c.auth);
            // The parsed cases all carry the same day and second, so these are constants; the day
            // comes first in the stamp.
            EXPECT_EQ(p.d.TimeOfLog.Day, 5);
            EXPECT_EQ(p.d.TimeOfLog.Month, 3);
            EXPECT_EQ(p.d.TimeOfLog.Second, 1);
            EXPECT_EQ(p.d.TimeOfLog.mSec, c.msec);
        }
    }
}

TEST(LogReaderTest, WordsAreBoundedAndAFileWithoutLineEndEnds) {
    const std::string long_local(500, 'x');
    const std::string text = "05/03 10:00:01 sent date 05/03 10:00:01 from <" + long_local +
                             "@b.example> to <%41%4@d> size 12";
    const std::vector<Parsed> got = parse_all(text);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, PL_LINE);
    // The word is cut at 199 characters: its at sign is gone with the rest.
    EXPECT_EQ(got[0].d.NameSender, "");
    EXPECT_EQ(got[0].d.Sender, "");
    // %41 decodes to A, but %4@ lacks a second hex digit and stays as written, so its at sign
    // still parts name and domain.
    EXPECT_EQ(got[0].d.NameReceiver, "A%4");
    EXPECT_EQ(got[0].d.Size.First, 12);
    Word w;
    DailyFile f("%zz %7F%41 " + std::string(300, 'y') + "\n");
    EXPECT_EQ(ReadWord(w, f), 0);
    EXPECT_STREQ(w.text, "%zz");
    EXPECT_FALSE(w.escaped);
    EXPECT_EQ(ReadWord(w, f), 0);
    // %7F stands for a control byte and stays in its escaped form, while %41 becomes A. In the
    // word before, %zz was no escape at all, so the flag stayed false.
    EXPECT_STREQ(w.text, "%7FA");
    EXPECT_TRUE(w.escaped);
    // The result is 1 for the last word of a line and 0 while more follow. The 300 characters are
    // cut to fit the word, yet all of them and the line end are consumed, as the last check shows.
    EXPECT_EQ(ReadWord(w, f), 1);
    EXPECT_EQ(w.len, kWordMax - 1);
    EXPECT_TRUE(f.at_end());
}

class LogWalkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // now() builds its moment with timegm, so local time must be UTC for the hours in the
        // tests to mean the same on every machine; tzset makes the C library take up the change.
        setenv("TZ", "UTC", 1);
        tzset();
        dir = testutil::make_tmpdir("qnlogwalk-");
        ASSERT_FALSE(dir.empty());
        qn::qnc_clear();
        qn::qnc_put(qn::M_HOST_DOMAIN, kHost.c_str());
        msgs = std::tmpfile();
    }
    void TearDown() override {
        std::fclose(msgs);
        // Without this the time set by now() would carry over into later tests.
        qn::clock_release_for_test();
        testutil::remove_tree(dir);
    }
    void now(int y, int mo, int d, int h) {
        std::tm tm{};
        // The year in a tm counts from 1900 and the month from 0, so 5 March 2024 is 124, 2 and 5.
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        qn::clock_set_for_test(timegm(&tm));
    }
    void file(const std::string& name, const std::string& text) {
        testutil::write_file(dir + "/" + name, text);
    }
    // The receivers' local parts of the records read, and the read errors.
    std::vector<std::string> walk(const char* frame, int* errors = nullptr,
                                  int* leap_out = nullptr) {
        StartFinishTimes t;
        // The value is handed out after the walk, not before, because the files found can overrule
        // the calendar.
        int leap = 0;
        EXPECT_EQ(GetTimes(frame, t, leap), 1);
        LogReader r(t, leap, dir, msgs);
        LogData d;
        std::vector<std::string> got;
        while (fGetLine(r, d)) got.push_back(d.NameReceiver);
        // The end must hold: a further call after the last record also gives false.
        EXPECT_FALSE(fGetLine(r, d));
        if (errors) *errors = r.errors;
        if (leap_out) *leap_out = leap;
        return got;
    }
    // This returns the messages of all walks in the test so far, not just those of the latest one.
    std::string said() { return ctltest::text_of(msgs); }
    // The receiver's name serves as a label, so the list from walk() shows which records came
    // through and in what order.
    std::string rec(const std::string& when, const std::string& to) {
        return line("sent    ", when, "<a@b.example>", "<" + to + "@d.example>", 10, "");
    }
    std::string dir;
    std::FILE* msgs = nullptr;
};

TEST_F(LogWalkTest, SplitFilesOldestFirstThenTheNextDays) {
    now(2024, 3, 5, 12);
    file("qn0403-3.log", rec("04/03 01:00:00", "s3"));
    file("qn0403-2.log", rec("04/03 02:00:00", "s2"));
    file("qn0403-1.log", rec("04/03 03:00:00", "s1"));
    file("qn0403.log", rec("04/03 04:00:00", "base"));
    // In the second walk the period ends at 00:10:00, the very time of "today", which must then be
    // left out: the end is not part of the period. In the first, "late" lies one second before the
    // present.
    file("qn0503.log", rec("05/03 00:10:00", "today") + rec("05/03 11:59:59", "late"));
    int errors = -1;
    EXPECT_EQ(walk("3/2 to .. ", &errors),
              (std::vector<std::string>{"s3", "s2", "s1", "base", "today", "late"}));
    EXPECT_EQ(errors, 0);
    EXPECT_NE(said().find("Error: Cannot open file " + dir + "/qn0203.log for reading\n"),
              std::string::npos);
    EXPECT_NE(said().find("qn0303.log for reading"), std::string::npos);
    // Neither the day's own files nor a number past the last split one, such as qn0403-4.log, may
    // be reported as missing.
    EXPECT_EQ(said().find("qn0403"), std::string::npos);
    // A period that ends in the day stops there; one that starts late skips
    // the earlier records.
    EXPECT_EQ(walk("3/4 02.30.00 to 3/5 00.10.00 "), (std::vector<std::string>{"s1", "base"}));
}

TEST_F(LogWalkTest, ReadErrorsCountWhatFollowsTheLastEarlierRecord) {
    now(2024, 3, 5, 12);
    // Traced for a period from 06:00 to 12:00: the first line counts as an error until "early" is
    // skipped and clears it, then come the second log line (1), yesterday's record (2), "in",
    // which is returned, and the garbage (3). "future" is past the end and stops the walk, so
    // "after" is not reached.
    file("qn0503.log", "05/03 00:00:01 ** an ordinary log line\n" + rec("05/03 00:00:05", "early") +
                           "05/03 08:00:00 ** another one\n" + rec("04/03 09:00:00", "yesterday") +
                           rec("05/03 10:00:00", "in") + "garbage\n" +
                           rec("05/03 13:00:00", "future") + rec("05/03 14:00:00", "after"));
    int errors = -1;
    EXPECT_EQ(walk("6.00.00 to .. ", &errors), (std::vector<std::string>{"in"}));
    // The line before "early" is forgotten; the other line, the record of
    // another day and the garbage count.
    EXPECT_EQ(errors, 3);
}

TEST_F(LogWalkTest, TwentyNinthOfFebruary) {
    // A file for 29 February in a year without one is read, with a warning.
    now(2023, 3, 1, 12);
    file("qn2802.log", rec("28/02 10:00:00", "28th"));
    file("qn2902.log", rec("29/02 10:00:00", "29th"));
    file("qn0103.log", rec("01/03 10:00:00", "1st"));
    int leap = -1;
    EXPECT_EQ(walk("2/28 to .. ", nullptr, &leap),
              (std::vector<std::string>{"28th", "29th", "1st"}));
    // The file's presence decides: 2023 is no leap year, yet the flag ends as 1.
    EXPECT_EQ(leap, 1);
    EXPECT_NE(said().find("Warning: " + dir + "/qn2902.log found. Including in analysis\n"),
              std::string::npos);
    // A leap year's missing 29 February is taken for a year without one.
    std::remove((dir + "/qn2902.log").c_str());
    now(2024, 3, 1, 12);
    EXPECT_EQ(walk("2/28 to .. ", nullptr, &leap), (std::vector<std::string>{"28th", "1st"}));
    // The reverse case: 2024 is a leap year, but without the file the flag ends as 0, and the walk
    // goes on to 1 March.
    EXPECT_EQ(leap, 0);
    EXPECT_NE(said().find("Warning: Cannot open file " + dir +
                          "/qn2902.log for reading, Assuming non-leap year.\n"),
              std::string::npos);
}

TEST_F(LogWalkTest, AFileLargerThanItsReadBufferIsReadWhole) {
    now(2024, 3, 5, 23);
    std::string text;
    long long sizes = 0;
    for (int i = 0; i < 6000; ++i) {
        char hms[16];
        // One record per second from 00:00:00 to 01:39:59, all before the 23:00 set above, so none
        // is cut off by the end of the period.
        std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", i / 3600, i / 60 % 60, i % 60);
        // Escapes and long words fall across the buffer's ends somewhere.
        text += line("received", std::string("05/03 ") + hms, "<a%20" + std::to_string(i) + "@b>",
                     "<r" + std::to_string(i % 7) + "%25x@d>", i, " auth (unknown)");
        sizes += i;
    }
    // Guards the test itself: a shorter text might not cross the buffer's ends often enough to
    // prove anything.
    ASSERT_GT(text.size(), 3 * 65536u);
    file("qn0503.log", text);
    StartFinishTimes t;
    int leap = 0;
    ASSERT_EQ(GetTimes("so_far_today ", t, leap), 1);
    LogReader r(t, leap, dir, msgs);
    LogData d;
    long long got = 0, n = 0;
    while (fGetLine(r, d)) {
        // The running number in the name shows that no record is lost, doubled or out of order;
        // the sum of the sizes checks the numeric field in the same way.
        EXPECT_EQ(d.NameSender, "a " + std::to_string(n));
        EXPECT_EQ(d.NameReceiver, "r" + std::to_string(n % 7) + "%x");
        got += d.Size.First;
        ++n;
    }
    EXPECT_EQ(n, 6000);
    EXPECT_EQ(got, sizes);
    EXPECT_EQ(r.errors, 0);
}

TEST_F(LogWalkTest, APeriodAcrossNewYearAndTheFirstDayOfTheYear) {
    now(2024, 1, 2, 10);
    // File names hold no year, so the reader has to work out that 12/31, asked for on 2 January
    // 2024, lies in 2023.
    file("qn3112.log", rec("31/12 23:00:00", "old"));
    file("qn0101.log", rec("01/01 00:30:00", "new"));
    // "later" is stamped 11:00, after the present of 10:00, and so is missing from both lists
    // below.
    file("qn0201.log", rec("02/01 09:00:00", "today") + rec("02/01 11:00:00", "later"));
    EXPECT_EQ(walk("12/31 to .. "), (std::vector<std::string>{"old", "new", "today"}));
    EXPECT_EQ(walk("so_far_today "), (std::vector<std::string>{"today"}));
    now(2024, 1, 1, 12);
    EXPECT_EQ(walk("so_far_today "), (std::vector<std::string>{"new"}));
    // On 1 January "day" reaches back into the old year, while "so_far_today" above stays within
    // the date.
    EXPECT_EQ(walk("day "), (std::vector<std::string>{"old", "new"}));
}

}  // namespace
