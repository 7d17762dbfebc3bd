// oneline_test.cpp - the one-line statistics records: each kind exactly,
// which ones oneline_stats switches, and words that always split at their
// blanks the way the statistics report reads them.
#include "quarnmta/engine/oneline.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "shared/clock.h"
#include "testutil.h"

namespace {

// Expected dates are worked out from this second in the UTC zone that SetUp sets, so moving it
// means rewriting the date words in the expected records.
constexpr long long kT0 = 1700000000;  // 14/11 22:13:20 UTC

// Gives each test an empty directory that serves as both work and log directory, a cleared
// settings table and a stopped clock. Records can then be compared byte for byte, and log() sees
// nothing from an earlier test.
class OnelineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // The C library may keep the zone it read earlier; tzset makes it take the new TZ, without
        // which the hour in the records could follow the machine's zone.
        tzset();
        dir_ = testutil::make_tmpdir("oneline");
        ASSERT_FALSE(dir_.empty());
        qn::log_reset_for_test();
        qn::qnc_clear();
        qn::fd_init();
        qn::qnc_put(qn::M_WORK, (dir_ + "/").c_str());
        qn::qnc_put(qn::M_LOG_PATH, (dir_ + "/").c_str());
        qn::qnc_put(qn::M_HOST_DOMAIN, "mail.example.test");
        qn::qnc_put(qn::M_ONELINE_STATS, "true");
        ASSERT_EQ(qn::log_open_main(1), 0);
        // The second argument is the part of a second in microseconds: 250000 shows up as ".250"
        // once milliseconds are switched on.
        qn::clock_set_for_test(kT0, 250000);
    }
    void TearDown() override {
        qn::clock_release_for_test();
        qn::log_reset_for_test();
        testutil::remove_tree(dir_);
    }
    std::string log() const {
        // The log stream is buffered, so it is flushed before the file is read by name; otherwise
        // the newest records could be absent.
        if (FILE* f = qn::log_main_stream()) fflush(f);
        return testutil::read_file(qn::log_main_name());
    }
    std::string dir_;
};

// Leaves auth, rule and ruletext at their defaults, so a test sets just those its record kind
// needs.
mta::OnelineMsg message() {
    mta::OnelineMsg m;
    m.revpath = "<alice@example.org>";
    m.size = 512;
    m.msgid = "<id1@example.org>";
    m.ipnum = "10.0.0.5";
    return m;
}

TEST_F(OnelineTest, EveryKindExactly) {
    using namespace mta;
    // Starts with a blank, which adds to the padding after each kind word. The size is padded with
    // zeros to nine digits: 512 becomes 000000512.
    const std::string common =
        " date 14/11 22:13:20 from <alice@example.org> to <bob@remote.test> rcpt "
        "<Bob@Remote.test> size 000000512 msgid <id1@example.org> ipnum 10.0.0.5";
    struct Case {
        OnelineKind kind;
        const char* auth;
        std::string want;
    };
    // The kind words carry their own padding: "sent" has four blanks, and the leading blank of
    // common makes five before "date". Sent and failed records end at ipnum, with no auth part. A
    // received record with a login names it twice, after "authenticated" and after "auth".
    const Case cases[] = {
        {OL_RECEIVED, "", "received" + common + " auth (unknown)"},
        {OL_RECEIVED, "alice", "received" + common + " authenticated alice auth alice"},
        {OL_FILTERED_ATTACHMENT, "",
         "filtered" + common + " auth (unknown) attachmemt rule 3 (reject attachment *.exe)"},
        {OL_FILTERED_RULE, "bob",
         "filtered" + common + " auth bob filter rule 3 (reject attachment *.exe)"},
        {OL_DELIVER, "", "deliver " + common + " auth (unknown)"},
        {OL_QUOTAHIT, "", "quotahit " + common + " auth (unknown)"},
        {OL_FILEERR, "", "fileerr  " + common + " auth (unknown)"},
        {OL_SENT, "", "sent    " + common},
        {OL_FAILED, "", "failed  " + common},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        OnelineMsg m = message();
        m.auth = c.auth;
        m.rule = -3;  // rules carry their sign; the record does not
        m.ruletext = "reject attachment *.exe";
        EXPECT_EQ(oneline_format(c.kind, m, "<bob@remote.test>", "<Bob@Remote.test>"), c.want);
    }
}

TEST_F(OnelineTest, WordsOfNothing) {
    // An untouched message shows the filler for each missing value. Each filler is a word without
    // blanks, so the words after it keep their places for a reader that splits at blanks.
    mta::OnelineMsg m;
    const std::string r = mta::oneline_format(mta::OL_SENT, m, "<bob@remote.test>", "");
    EXPECT_EQ(r,
              "sent     date 14/11 22:13:20 from <> to <bob@remote.test> rcpt <unknown> size "
              "000000000 msgid (unknown) ipnum 0.0.0.0");
    // Nine digits are the least width, not a limit: this thirteen-digit size is written whole.
    m.size = 1234567890123LL;
    EXPECT_NE(mta::oneline_format(mta::OL_SENT, m, "x", "").find(" size 1234567890123 "),
              std::string::npos);
    // The setting is read at each call, so it works without reopening the log. It needs no
    // undoing, since the next SetUp clears the table.
    qn::qnc_put(qn::M_LOG_MILLISECONDS, "true");
    EXPECT_NE(mta::oneline_format(mta::OL_SENT, m, "x", "").find(" date 14/11 22:13:20.250 "),
              std::string::npos);
}

TEST_F(OnelineTest, OnlyQuotaAndFileErrorsIgnoreTheSwitch) {
    using namespace mta;
    struct Case {
        OnelineKind kind;
        const char* word;
        bool without_switch;
    };
    const Case cases[] = {
        {OL_RECEIVED, "received", false}, {OL_FILTERED_RULE, "filtered", false},
        {OL_DELIVER, "deliver", false},   {OL_SENT, "sent", false},
        {OL_FAILED, "failed", false},     {OL_QUOTAHIT, "quotahit", true},
        {OL_FILEERR, "fileerr", true},
    };
    for (bool on : {true, false}) {
        // The old value is taken out first, so the result does not hang on how qnc_put treats a
        // setting that already has one.
        qn::qnc_remove(qn::M_ONELINE_STATS);
        qn::qnc_put(qn::M_ONELINE_STATS, on ? "true" : "false");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.word) + (on ? " on" : " off"));
            // The log grows through the whole test, so the recipient carries both state and kind.
            // A record written while the switch was on, such as "<on-sent>", cannot be mistaken
            // for one written while it was off.
            const std::string tag = std::string(on ? "<on-" : "<off-") + c.word + ">";
            const bool want = on || c.without_switch;
            // The return value and the file are checked against the same expectation: true has to
            // mean that a record was really written.
            EXPECT_EQ(oneline_write(c.kind, message(), tag, ""), want);
            EXPECT_EQ(log().find(tag) != std::string::npos, want);
        }
    }
    // One record per recipient, in chain order.
    fwdchain ch;
    fwddata a, b;
    a.path = "<second@x>";
    b.path = "<first@x>";
    // Each push goes to the front, so b ends up ahead of a and the chain reads first, second.
    ch.push_front(a);
    ch.push_front(b);
    // The switch is still off from the last round of the loop, and quota records are written all
    // the same. The result is the number of recipients.
    EXPECT_EQ(oneline_chain(OL_QUOTAHIT, message(), ch), 2);
    const std::string l = log();
    // If the first record were absent, find would give npos, the largest value, and the comparison
    // would fail.
    EXPECT_LT(l.find("to <first@x>"), l.find("to <second@x>"));
}

// The statistics report's reading: words at single blanks (two blanks make
// an empty word), a keyword followed by its value words.
std::map<std::string, std::vector<std::string>> read_like_the_report(const std::string& line) {
    std::vector<std::string> words;
    size_t p = 0;
    for (;;) {
        size_t b = line.find(' ', p);
        // For the last word b is npos; the huge length that results is cut by substr to the end of
        // the line.
        words.push_back(line.substr(p, b - p));
        if (b == std::string::npos) break;
        p = b + 1;
    }
    std::map<std::string, std::vector<std::string>> out;
    for (size_t i = 0; i < words.size(); i++) {
        const std::string& w = words[i];
        // The number of value words a keyword takes: two for the date (day and time), one for the
        // others, zero for words that are no keyword.
        const int n = w == "date" ? 2
                      : (w == "from" || w == "to" || w == "size" || w == "rcpt" || w == "msgid" ||
                         w == "ipnum" || w == "auth")
                          ? 1
                          : 0;
        // The first use of a keyword wins and later ones are passed over.
        if (n == 0 || out.count(w)) continue;
        for (int k = 1; k <= n && i + k < words.size(); k++) out[w].push_back(words[i + k]);
        // Steps over the values, so a value that happens to equal a keyword is not read as one.
        i += n;
    }
    return out;
}

TEST_F(OnelineTest, OutsideWordsAlwaysSplitAtTheirBlanks) {
    mta::OnelineMsg m;
    m.revpath = "<\"a b\"@example.org>";
    m.size = 7;
    // Holds a blank, a percent sign, a line end, a false "from" and bytes outside printable ASCII.
    // The percent sign has to be escaped too, or a literal "%20" could not be told from an escaped
    // blank.
    m.msgid = "<x y%z\r\nfrom <evil>\x7f\xff@h>";
    m.ipnum = "10.0.0.5";
    m.auth = "user name";
    // The length is given because the recipient holds a NUL; built from the bare literal, the
    // string would end at "<r".
    const std::string rec =
        mta::oneline_format(mta::OL_RECEIVED, m, "<to me@x>", std::string("<r\0c>", 5));
    // Without the cast, bytes from 0x80 up would compare as negative where char is signed.
    for (char c : rec) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << rec;
    EXPECT_EQ(rec.find('\xff'), std::string::npos);
    auto f = read_like_the_report(rec);
    EXPECT_EQ(f["from"], std::vector<std::string>{"<\"a%20b\"@example.org>"});
    EXPECT_EQ(f["to"], std::vector<std::string>{"<to%20me@x>"});
    EXPECT_EQ(f["rcpt"], std::vector<std::string>{"<r%00c>"});
    EXPECT_EQ(f["msgid"], std::vector<std::string>{"<x%20y%25z%0D%0Afrom%20<evil>%7F%FF@h>"});
    EXPECT_EQ(f["size"], std::vector<std::string>{"000000007"});
    EXPECT_EQ(f["auth"], std::vector<std::string>{"user%20name"});
    EXPECT_EQ(f["date"], (std::vector<std::string>{"14/11", "22:13:20"}));
    EXPECT_NE(rec.find(" authenticated user%20name auth "), std::string::npos);

    // A rule's text keeps its blanks, not its control bytes.
    m.ruletext = "bad\nword 100%";
    // No rule number was set, so the record says rule 0.
    const std::string filt = mta::oneline_format(mta::OL_FILTERED_RULE, m, "<a@b>", "");
    EXPECT_NE(filt.find(" filter rule 0 (bad%0Aword 100%25)"), std::string::npos);

    // Long words are cut between escapes, so a record stays one whole line
    // below the log core's cut.
    const std::string blanks(1000, ' ');
    // Each blank becomes "%20", so every one of these fields would need 3000 bytes if it were not
    // cut.
    m.revpath = m.msgid = m.auth = m.ruletext = blanks;
    const std::string big = mta::oneline_format(mta::OL_FILTERED_RULE, m, blanks, blanks);
    EXPECT_LT(big.size(), static_cast<size_t>(qn::kMsgLongCut));
    f = read_like_the_report(big);
    ASSERT_EQ(f["from"].size(), 1u);
    // The largest multiple of three within the bound, since an escape is never split. A bound of
    // 200, for example, would leave 66 escapes, 198 bytes.
    EXPECT_EQ(f["from"][0].size(), mta::OL_WORD_MAX / 3 * 3);
    EXPECT_EQ(f["from"][0].substr(0, 6), "%20%20");
    mta::oneline_write(mta::OL_FILTERED_RULE, m, blanks, blanks);
    EXPECT_EQ(log().find("[long line]"), std::string::npos);
}

}  // namespace
