// maillib_test.cpp - the mail library: work-file names, message ids, the
// date texts with their zones and fallbacks, gateways, routes, MX lists and
// the start-up checks of the settings.
//
// The clock is fixed by the test; TZ is set per case.  Log lines are caught
// through a live-log channel of a stand-in channel layer.
#include "common/maillib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/chanops.h"
#include "common/log.h"
#include "common/match.h"
#include "conf/mailid.h"
#include "conf/qnconf.h"
#include "shared/clock.h"
#include "testutil.h"

namespace {

// The epoch second behind the fixed clock. The day of the month has one digit and the month name
// differs from the day number, so swapped fields, a missing zero or a missing pad blank show up in
// the expected texts.
constexpr long long kMonday = 1063024496;  // Mon, 08 Sep 2003 12:34:56 UTC
// Channel number registered as a log monitor in SetUp and drained by logged(); both have to use
// the same number or no log line would be found.
constexpr int kLiveChan = 5;

// tzset() makes the C library take up the new TZ value at once; localtime_r, for one, need not
// look at a changed environment by itself.
void set_tz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// Takes the calendar numbers as people write them and shifts them to what std::tm holds: years
// since 1900 and months from 0, so 2004 and 1 become 104 and 0. timegm reads the fields as UTC, so
// the result does not depend on the TZ a case has set.
long long utc(int y, int mon, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return static_cast<long long>(timegm(&tm));
}

// Gives every test a fresh directory, a store holding little more than the two paths, a clock
// stopped at kMonday and a captured live-log channel. The settings, log, clock and channel layer
// are process-wide, so whatever a test changes there has to be undone here.
class MaillibTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string tmpl = testutil::make_tmpdir("qnmail.");
        ASSERT_FALSE(tmpl.empty());
        // Tests append file names straight to dir_, so it ends with a slash; QUARN_ETC gets the
        // same directory without one.
        dir_ = tmpl + "/";
        setenv("QUARN_ETC", tmpl.c_str(), 1);
        set_tz("UTC");
        qn::mailid_reset_for_test();
        // The store is emptied before the two paths are put in; the other way round the reset
        // would take them out again.
        qn::qnc_reset_for_test();
        qn::qnc_put(qn::M_WORK, dir_.c_str());
        qn::qnc_put(qn::M_LOG_PATH, dir_.c_str());
        qn::log_reset_for_test();
        qn::maillib_reset_for_test();
        qn::clock_set_for_test(kMonday, 0);
        qn::chan_set_ops(qn::ChanOps{testutil::chan_capture, testutil::chan_never_closing});
        qn::lib_addmonitor(kLiveChan);
        // Clears what the setup itself may have written to the channels, so a test that calls
        // logged() sees lines from its own calls.
        testutil::chan_out().clear();
    }
    void TearDown() override {
        qn::log_reset_for_test();
        qn::maillib_reset_for_test();
        qn::clock_release_for_test();
        // Default-built ops take the place of the capturing ones, so later tests in the same
        // program do not keep writing into this fixture's capture.
        qn::chan_set_ops(qn::ChanOps{});
        qn::qnc_reset_for_test();
        set_tz("UTC");
        testutil::remove_tree(dir_);
    }
    std::string logged() { return testutil::chan_take(kLiveChan); }
    // Reads a settings file made of the given lines.
    void read_settings(const std::string& text) {
        const std::string path = dir_ + "quarn.conf";
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before qnc_read opens the file. The work_path line comes first because the file has
        // to name the test's own directory too.
        std::ofstream(path) << "work_path " << dir_ << "\n" << text;
        // A failed ASSERT leaves this helper but not the calling test, which then goes on with
        // whatever was read. The parser's own messages are added to the failure text.
        ASSERT_EQ(qn::qnc_read(path.c_str()), 0) << qn::qnc_serrors();
    }
    // Copies all values of one setting in store order, so a test can compare the whole list and
    // notice a wrong removal as well as a missing one.
    std::vector<std::string> values(int id) {
        std::vector<std::string> v;
        for (int i = 0; i < qn::qnc_n(id); ++i) v.push_back(qn::qnc_sgetn(id, i));
        return v;
    }
    std::string dir_;
};

// --- names and ids -------------------------------------------------------------------

TEST_F(MaillibTest, WorkFileNamesCanBeHeldTogether) {
    // Both pointers are fetched before either is read. If the two functions shared one static
    // buffer, tmp would show the .env name by the time it is compared.
    const char* tmp = qn::file_tmp(12);
    const char* env = qn::file_env(12);
    EXPECT_EQ(std::string(tmp), dir_ + "m_12.tmp");
    EXPECT_EQ(std::string(env), dir_ + "m_12.env");
    EXPECT_EQ(std::string(qn::file_tmp(99999)), dir_ + "m_99999.tmp");
}

// An id is the second, a counter of at least two digits, then @ and a domain. The counter goes on
// across both forms of get_msgid, so the buffer call yields 01 and the string call 02.
TEST_F(MaillibTest, MessageIdsOfOneSecondAreUnique) {
    qn::qnc_put(qn::M_HOST_DOMAIN, "mail.test");
    qn::qnc_putn(qn::M_HOST_DOMAIN, "other.test");
    // With two host_domain values the first one is the server's name, and the ids below carry it
    // until a suffix is set.
    EXPECT_EQ(std::string(qn::lib_domainname()), "mail.test");
    char buf[qn::kMsgidMax];
    EXPECT_EQ(std::string(qn::get_msgid(buf, sizeof buf)), "106302449601@mail.test");
    EXPECT_EQ(qn::get_msgid(), "106302449602@mail.test");
    std::set<std::string> ids = {"106302449601@mail.test", "106302449602@mail.test"};
    // insert().second is false for an id already in the set, so a counter that wrapped at 100
    // would fail here. The two ids made above are put in beforehand, which is why the loop starts
    // at 3.
    for (int i = 3; i <= 150; ++i) EXPECT_TRUE(ids.insert(qn::get_msgid()).second) << i;
    EXPECT_TRUE(ids.count("1063024496100@mail.test"));

    // A new second starts the counter at 01 again; the changed second alone keeps the ids apart.
    // The suffix setting now takes the place of the host domain.
    qn::clock_set_for_test(kMonday + 1, 0);
    qn::qnc_put(qn::M_MSGID_SUFFIX, "ids.test");
    EXPECT_EQ(qn::get_msgid(), "106302449701@ids.test");

    // A buffer that is too short gets a cut but terminated text: 8 bytes hold the first seven
    // digits of the second and the closing NUL.
    char small[8];
    qn::get_msgid(small, sizeof small);
    EXPECT_EQ(std::string(small), "1063024");
}

// --- dates -------------------------------------------------------------------------------

TEST_F(MaillibTest, DateTextsInLocalTime) {
    // The second argument is in microseconds: 7000 is 7 ms, which has to be padded to .007 in the
    // log stamp while lib_millitime gives the bare number.
    qn::clock_set_for_test(kMonday, 7000);
    EXPECT_STREQ(qn::log_date(), "08/09 12:34:56");
    qn::qnc_put(qn::M_LOG_MILLISECONDS, "true");
    EXPECT_STREQ(qn::log_date(), "08/09 12:34:56.007");
    EXPECT_EQ(qn::lib_millitime(), 7);
    EXPECT_STREQ(qn::dlog_date(), "0809");
    EXPECT_STREQ(qn::from_date(), "Mon Sep  8 12:34:56 2003\n");
    EXPECT_STREQ(qn::rcvd_date(), "Mon, 08 Sep 2003 12:34:56 +0000");
    char buf[qn::kDatestringMax];
    EXPECT_STREQ(qn::lib_datestring(buf, sizeof buf), "2003Sep08");

    // POSIX zone texts count hours west of Greenwich as positive. Thirteen hours before 12:34:56
    // is 23:34:56 on Sunday the 7th, so the day, the weekday and the hour all have to come from
    // local time.
    set_tz("XXX+13");  // west of UTC: already the day before
    EXPECT_STREQ(qn::dlog_date(), "0709");
    EXPECT_STREQ(qn::from_date(), "Sun Sep  7 23:34:56 2003\n");
}

// The log's time stamp is made once per second: within the second only the
// milliseconds move, and the next second, a zone change or the setting
// switched off show at once.
TEST_F(MaillibTest, LogStampsFollowTheClockTheZoneAndTheSetting) {
    struct Step {
        long long sec;
        long usec;
        const char* tz;
        const char* millis;  // log_milliseconds, nullptr: removed
        const char* text;
    };
    // The order of the steps matters, since each one meets the stamp left by the one before.
    // Milliseconds are cut, not rounded: 999999 microseconds give .999. The zone step keeps the
    // same second, so a stamp remembered by second alone would fail; the last step has the same
    // time of day as the first but another date.
    const Step steps[] = {
        {kMonday, 0, "UTC", nullptr, "08/09 12:34:56"},
        {kMonday, 999999, "UTC", nullptr, "08/09 12:34:56"},
        {kMonday, 5000, "UTC", "true", "08/09 12:34:56.005"},
        {kMonday, 999999, "UTC", "true", "08/09 12:34:56.999"},
        {kMonday + 1, 120000, "UTC", "true", "08/09 12:34:57.120"},
        {kMonday + 1, 120000, "XXX+13", "true", "07/09 23:34:57.120"},
        {kMonday + 1, 120000, "XXX+13", "false", "07/09 23:34:57"},
        {kMonday + 1, 120000, "UTC", nullptr, "08/09 12:34:57"},
        {kMonday + 86400, 0, "UTC", nullptr, "09/09 12:34:56"},
    };
    for (const Step& s : steps) {
        set_tz(s.tz);
        qn::clock_set_for_test(s.sec, s.usec);
        if (s.millis)
            qn::qnc_put(qn::M_LOG_MILLISECONDS, s.millis);
        else
            qn::qnc_remove(qn::M_LOG_MILLISECONDS);
        EXPECT_STREQ(qn::log_date(), s.text) << s.sec << " " << s.usec << " " << s.tz;
    }
}

TEST_F(MaillibTest, ReceivedDateZones) {
    const long long winter = utc(2004, 1, 12, 10, 20, 30);
    struct Case {
        const char* tz;
        long long when;
        const char* setting;
        const char* text;
    };
    // The offset is worked out from the zone in force at that moment, so the CET rule gives +0100
    // in January and +0200 in September. For half-hour zones west of UTC the sign covers hours and
    // minutes together: 10:20:30 less 3:30 is 06:50:30 -0330. A timezone setting replaces the zone
    // text and leaves the clock time alone, as 09:20:30 +1000 shows.
    const Case cases[] = {
        {"UTC", winter, nullptr, "Mon, 12 Jan 2004 10:20:30 +0000"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", winter, nullptr, "Mon, 12 Jan 2004 11:20:30 +0100"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kMonday, nullptr, "Mon, 08 Sep 2003 14:34:56 +0200"},
        {"XXX+1", winter, nullptr, "Mon, 12 Jan 2004 09:20:30 -0100"},
        {"IST-5:30", winter, nullptr, "Mon, 12 Jan 2004 15:50:30 +0530"},
        {"NST+3:30", winter, nullptr, "Mon, 12 Jan 2004 06:50:30 -0330"},
        {"XXX+1", winter, "+1000", "Mon, 12 Jan 2004 09:20:30 +1000"},
        {"UTC", winter, "GMT", "Mon, 12 Jan 2004 10:20:30 GMT"},
    };
    for (const Case& c : cases) {
        set_tz(c.tz);
        qn::clock_set_for_test(c.when, 0);
        if (c.setting)
            qn::qnc_put(qn::M_TIMEZONE, c.setting);
        else
            qn::qnc_remove(qn::M_TIMEZONE);
        EXPECT_STREQ(qn::rcvd_date(), c.text) << c.tz;
    }
}

TEST_F(MaillibTest, DatesThatCannotBeBrokenDownFallBack) {
    // The year of this second does not fit the int in std::tm, so the C library returns a null
    // pointer instead of a broken-down time, and each date function has to give its fixed
    // substitute.
    qn::clock_set_for_test(LLONG_MAX, 0);
    EXPECT_STREQ(qn::log_date(), "Oops! gmtime failed :(");
    EXPECT_STREQ(qn::dlog_date(), "0000");
    EXPECT_STREQ(qn::rcvd_date(), "NULL time returned!");
    EXPECT_STREQ(qn::from_date(), "Thu Jan  1 00:00:00 1970\n");
    char buf[qn::kDatestringMax];
    EXPECT_STREQ(qn::lib_datestring(buf, sizeof buf), "YYYYMMMDD");
    const std::string log = logged();
    // The warning is itself a log line and needs a stamp, so it carries the fallback text in
    // front. Making that stamp must not end in an endless chain of warnings about warnings.
    EXPECT_NE(log.find("log Oops! gmtime failed :( *** Warning *** gmtime returned NULL \r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("*** Warning *** localtime returned NULL "), std::string::npos);
}

// --- addresses ------------------------------------------------------------------------------

TEST_F(MaillibTest, MxListPositions) {
    struct Case {
        const char* list;
        int n;
        const char* host;
    };
    // Positions count from 1, and 0 is taken as the first host as well. A position past the end or
    // an empty list gives an empty string rather than a null pointer, so a caller can step upwards
    // until the text is empty.
    const Case cases[] = {
        {"a.test b.test c.test", 0, "a.test"},
        {"a.test b.test c.test", 1, "a.test"},
        {"a.test b.test c.test", 2, "b.test"},
        {"a.test b.test c.test", 3, "c.test"},
        {"a.test b.test c.test", 4, ""},
        {"", 1, ""},
        {"only", 1, "only"},
        {"only", 2, ""},
    };
    for (const Case& c : cases) EXPECT_STREQ(qn::mx_get(c.list, c.n), c.host) << c.list << c.n;
    EXPECT_STREQ(qn::mx_get(nullptr, 1), "");
}

TEST_F(MaillibTest, NextHopOfAnAddress) {
    struct Case {
        const char* addr;
        const char* hop;
        bool error;
    };
    // With a route the first hop is the answer, without one the domain of the address. An @ inside
    // quotes does not count, and an escaped quote does not close the quoted part. The empty path
    // <> has no next hop yet is valid, so it gives an empty text without the error line that the
    // other empty results write.
    const Case cases[] = {
        {"<@a,@b:user@c>", "a", false},
        {"<@a:user@c>", "a", false},
        {"<user@c>", "c", false},
        {"<\"at@quoted\"@real.test>", "real.test", false},
        {"<\"esc\\\"@still\"@real.test>", "real.test", false},
        {"<>", "", false},
        {"<nobody>", "", true},
        {"<@noroute>", "", true},
        {"user@c", "", true},
        {"", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(qn::path_next(c.addr), c.hop) << c.addr;
        const std::string log = logged();
        EXPECT_EQ(log.find("*** Error *** Invalid next address in ") != std::string::npos, c.error)
            << c.addr << " " << log;
    }
    // The message shows the address without its angle brackets when it had them, and whole when
    // the missing brackets were the mistake.
    qn::path_next("<nobody>");
    EXPECT_NE(logged().find("Invalid next address in nobody\r\n"), std::string::npos);
    qn::path_next("user@c");
    EXPECT_NE(logged().find("Invalid next address in user@c\r\n"), std::string::npos);
}

TEST_F(MaillibTest, RouteSplitting) {
    struct Case {
        const char* addr;
        std::vector<std::string> parts;
    };
    // Every part comes back in angle brackets of its own, even when the input lacks the closing
    // one. Commas and colons inside quotes do not split, and a backslash outside quotes is dropped
    // while the character after it stays.
    const Case cases[] = {
        {"<@a,@b:user@c>", {"<@a>", "<@b>", "<user@c>"}},
        {"<@a:\"x,y:z\"@c>", {"<@a>", "<\"x,y:z\"@c>"}},
        {"<@a:us\\er@c>", {"<@a>", "<user@c>"}},
        {"<user@c>", {"<user@c>"}},
        {"<>", {"<>"}},
        {"<@a:user@c", {"<@a>", "<user@c>"}},
    };
    // The vector is shared by all cases, so parts left over from a longer route would make the
    // next comparison fail.
    std::vector<std::string> out;
    for (const Case& c : cases) {
        EXPECT_EQ(qn::split_path(c.addr, out), static_cast<int>(c.parts.size())) << c.addr;
        EXPECT_EQ(out, c.parts) << c.addr;
    }
    // The last argument limits the parts: of five possible ones the first two are kept, and the
    // result counts the kept ones.
    EXPECT_EQ(qn::split_path("<@a,@b,@c,@d:u@e>", out, 2), 2);
    EXPECT_EQ(out, (std::vector<std::string>{"<@a>", "<@b>"}));
    // A hop longer than a slot is cut to kSplitSlotLen characters without disturbing the count or
    // the address after it.
    const std::string long_hop = "<@" + std::string(600, 'h') + ":u@e>";
    EXPECT_EQ(qn::split_path(long_hop.c_str(), out), 2);
    EXPECT_EQ(out[0].size(), qn::kSplitSlotLen);
}

TEST_F(MaillibTest, GatewayLookup) {
    std::string host;
    EXPECT_EQ(qn::lib_gateget(host, ""), 1);
    EXPECT_EQ(qn::lib_gateget(host, "x.example"), 0) << "no gateway lines";
    // The catch-all stands first and also matches x.example, yet the more specific *.example line
    // has to win. The line without a blank names no gateway and must be passed over.
    qn::qnc_putn(qn::M_GATEWAY, "* gw1");
    qn::qnc_putn(qn::M_GATEWAY, "broken-line-without-blank");
    qn::qnc_putn(qn::M_GATEWAY, "*.example gw2:2525");
    struct Case {
        const char* host;
        const char* domain;
        int result;
        const char* host_after;
    };
    // An empty host is filled in from the matching gateway line; a host already given is left as
    // it is and just the result tells the cases apart. So gw1 for x.example stays gw1 but gives 2,
    // and a host equal to the domain itself gives 1.
    const Case cases[] = {
        {"", "x.example", 1, "gw2:2525"},           {"", "other.org", 2, "gw1"},
        {"gw2:2525", "x.example", 1, "gw2:2525"},   {"gw1", "x.example", 2, "gw1"},
        {"dest.test", "dest.test", 1, "dest.test"}, {"nowhere", "other.org", 2, "nowhere"},
    };
    for (const Case& c : cases) {
        host = c.host;
        EXPECT_EQ(qn::lib_gateget(host, c.domain), c.result) << c.host << " " << c.domain;
        EXPECT_EQ(host, c.host_after) << c.host << " " << c.domain;
    }
}

// --- start-up checks ----------------------------------------------------------------------------

TEST_F(MaillibTest, DropPathWithAnInnerTildeIsRefused) {
    // A tilde at the very start is accepted. Output is captured after this call, so the text
    // compared below belongs to the refused path alone.
    qn::qnc_put(qn::M_DROP_PATH, "~/mail/");
    EXPECT_EQ(qn::lib_checkvarious(), 0);
    qn::qnc_put(qn::M_DROP_PATH, "/var/mail/~x/");
    testing::internal::CaptureStdout();
    EXPECT_EQ(qn::lib_checkvarious(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "** Invalid character in drop_path setting /var/mail/~x/\n");
}

TEST_F(MaillibTest, VirtualDomainRemovesTheSameHostDomain) {
    // Two of the three host domains clash with a virtual domain: shared.test by its exact name,
    // and *.wild.test because the pattern covers a.wild.test.
    const std::string conf =
        "host_domain mail.test\nhost_domain shared.test\nhost_domain "
        "*.wild.test\nvdomain pfx 10.0.0.1 shared.test " +
        dir_ + "v1/\nvdomain pfy 10.0.0.2 a.wild.test " + dir_ + "v2/\n";
    read_settings(conf);
    ASSERT_EQ(qn::qnc_n(qn::M_VDOMAIN), 2);
    EXPECT_EQ(qn::lib_checkvarious(), 0);
    EXPECT_EQ(values(qn::M_HOST_DOMAIN), (std::vector<std::string>{"mail.test"}));

    // The first check has already removed host domains from the store, so it is emptied and the
    // same lines are read afresh. With the die setting the two clashes are returned as 2 and the
    // list keeps its three entries.
    qn::qnc_clear();
    read_settings(conf + "die_on_host_vdomain true\n");
    EXPECT_EQ(qn::lib_checkvarious(), 2);
    EXPECT_EQ(values(qn::M_HOST_DOMAIN).size(), 3u);
}

TEST_F(MaillibTest, GatewaysBackToThisServerAreRemoved) {
    // Both listening ports count as this server: the * line names no port and is removed, and so
    // is :2525. Port 26 is not in smtp_port, so that line stays although the host name is the
    // server's own.
    read_settings(
        "host_domain mail.test\nsmtp_port 25,2525\n"
        "gateway * mail.test\ngateway *.x mail.test:2525\ngateway *.y mail.test:26\n"
        "gateway *.z remote.example\n");
    // Fills the domain table from the host_domain line just read, so that mail.test is known as a
    // local name when the gateways are checked.
    qn::lib_prepdomtable(0);
    testing::internal::CaptureStdout();  // level-3 lines always reach the screen
    qn::lib_checkgateways();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(values(qn::M_GATEWAY),
              (std::vector<std::string>{"*.y mail.test:26", "*.z remote.example"}));
    const std::string log = logged();
    EXPECT_NE(log.find("*** Error *** mis-used gateway command * mail.test\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("*** Error *** mis-used gateway command *.x mail.test:2525\r\n"),
              std::string::npos);
}

}  // namespace
