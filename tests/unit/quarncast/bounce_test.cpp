// bounce_test.cpp - the envelope line, header capture, the derived sender,
// the bounce and loop tests, the failed address of a bounce, removals and
// the per-sender counter.
#include "quarncast/bounce.h"

#include <gtest/gtest.h>

#include "castfixture.h"

namespace {

using castfix::CastTest;
using namespace cast;

TEST(Envelope, SeparatorLines) {
    struct Case {
        const char* line;
        Envelope env;
        const char* sender;
    } cases[] = {
        {"From ann@x.test  Sat Dec 26 10:00:00 2026", E_SENDER, "ann@x.test"},
        {"From   Sat Dec 26 10:00:00 2026", E_NULL, ""},  // the delivery side's null path
        {"From <> Sat Dec 26 10:00:00 2026", E_NULL, ""},
        {"From <ann@x.test> Sat", E_SENDER, "ann@x.test"},
        {"From: ann@x.test", E_UNKNOWN, ""},
        {"Subject: From ann", E_UNKNOWN, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Filled beforehand, so that a line with no sender must clear the string and not merely
        // leave it alone.
        std::string sender = "left over";
        EXPECT_EQ(envelope_of(c.line, sender), c.env);
        EXPECT_EQ(sender, c.sender);
    }
}

class BounceTest : public CastTest {
  protected:
    // The base SetUp must run first, because it creates the directory that write_conf and lists
    // write into. The list pointer is fetched last, once the list has been read.
    void SetUp() override {
        CastTest::SetUp();
        write_conf({"host_domain lists.test"});
        lists("list news\n");
        l_ = list_top();
    }
    // process_headers must leave the stream at the first line of the body; whatever follows is
    // read into body_, so a test can check where the headers stopped. list may be nullptr, for
    // mail to the command robot.
    Msg headers(const std::string& text, LIST* list) {
        Msg m;
        FILE* f = text_file(text);
        process_headers(list, f, M_LIST, m);
        // Cleared because one test calls this helper for many messages.
        body_ = {};
        std::string line;
        bool cut = false;
        while (read_line(f, line, 1000, cut)) body_.push_back(line);
        std::fclose(f);
        return m;
    }
    std::vector<std::string> body_;
    LIST* l_ = nullptr;
};

TEST_F(BounceTest, CaptureKeepsTheLastValueAndStopsAtTheBody) {
    const Msg m = headers(
        "From:ann@x.test\n"
        "Subject: first\n"
        "subject:   second\r\n"
        "\tfolded part\n"
        "X-Quarncast-Approved: pw\n"
        "\n"
        "From: not a header\n",
        l_);
    EXPECT_EQ(m.h_from, "ann@x.test");  // no blank after the colon
    // Header names match in any case and the later Subject wins. Its leading blanks and the
    // carriage return are dropped, and the folded continuation line is not added.
    EXPECT_EQ(m.h_subject, "second");
    EXPECT_EQ(m.h_approved, "pw");
    EXPECT_EQ(m.h_user, "ann@x.test");
    ASSERT_EQ(body_.size(), 1u);
    EXPECT_EQ(body_[0], "From: not a header");
}

// The sender is taken from Resent-from before Reply-To, and from Reply-To before From.
// X-Mailing-List marks a bounce when it names this very list, not another list on the same host. A
// postmaster address is not enough by itself: the subject must also speak of mail status.
TEST_F(BounceTest, SenderAndBounceTests) {
    struct Case {
        const char* header;
        const char* user;
        bool bounce;
    } cases[] = {
        {"From: Ann <ann@x.test>\n", "ann@x.test", false},
        {"From: ann@x.test\nReply-To: r@x.test\n", "r@x.test", false},
        {"Resent-from: s@x.test\nFrom: ann@x.test\nReply-To: r@x.test\n", "s@x.test", false},
        {"Return-Path: <rp@x.test>\n", "rp@x.test", false},  // an empty From takes it
        {"From: ann@x.test\nReturn-Path: <>\n", "ann@x.test", true},
        {"From: ann@x.test\nX-Mailing-List: news@lists.test\n", "ann@x.test", true},
        {"From: ann@x.test\nX-Mailing-List: other@lists.test\n", "ann@x.test", false},
        {"From: news-request@lists.test\n", "news-request@lists.test", true},
        {"From: postmaster@x.test\nSubject: Mail Status report\n", "postmaster@x.test", true},
        {"From: postmaster@x.test\nSubject: hello\n", "postmaster@x.test", false},
        {"From: Mailer-Daemon@x.test\n", "Mailer-Daemon@x.test", true},
        {"From: \"odd\x01\"@x.test\n", "@x.test", false},  // a control byte is a blank
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        // The added empty line ends the header block.
        const Msg m = headers(std::string(c.header) + "\nbody\n", l_);
        EXPECT_EQ(m.h_user, c.user);
        EXPECT_EQ(m.isbounce, c.bounce);
    }
    // The list's options turn the two probable-bounce tests off.
    lists("list news\nskip_mailer_check true\nskip_postmaster_check true\n");
    // lists() has read the list anew with other options, so the list is fetched again instead of
    // using l_, which came from the earlier reading.
    EXPECT_FALSE(headers("From: MAILER-DAEMON@x.test\n\n", list_top()).isbounce);
    EXPECT_FALSE(headers("From: postmaster@x.test\nSubject: mail status\n\n", list_top()).isbounce);
    // The command robot's own header.
    EXPECT_TRUE(
        headers("From: a@x.test\nX-Mailing-List: listserv@lists.test\n\n", nullptr).isbounce);
}

TEST(BounceScanTest, TheFailedAddress) {
    // The first address found stays, so <a@b> wins over <c@d>. Codes count from 500 to 599, so 499
    // and 600 give nothing. After "did not reach", the scan passes over the empty line and the
    // single "x" before taking a@b.
    struct Case {
        std::vector<const char*> lines;
        const char* address;  // "" none
    } cases[] = {
        {{"Hello", "550 <a@b> user unknown", "550 <c@d> too"}, "<a@b>"},
        {{"550 5.1.1 <a@b> no such user"}, ""},  // the code's second word has no '>'
        {{"550-<a@b>"}, ""},
        {{"499 <a@b>", "600 <a@b>"}, ""},
        {{"For <a@b>, failed"}, "<a@b>"},
        {{"did not reach the following recipient(s):", "", "x", "a@b on 1/1/2026"}, "a@b"},
        {{"did not reach", "ab"}, ""},  // two characters do not end the marker
    };
    for (const Case& c : cases) {
        // The scan carries state from line to line, such as having seen "did not reach", so each
        // case needs a fresh one.
        BounceScan s;
        for (const char* l : c.lines) s.feed(l);
        EXPECT_EQ(s.address(), c.address) << c.lines[0];
    }
    // address() may keep the angle brackets of the message, while the user file holds bare
    // addresses; bounce_member removes the brackets and whatever follows them.
    EXPECT_EQ(bounce_member("<a@b>"), "a@b");
    EXPECT_EQ(bounce_member("<a@b> junk"), "a@b");
    EXPECT_EQ(bounce_member("a@b"), "a@b");
}

TEST_F(BounceTest, OnlyANullEnvelopeNamingAMemberCollectsARemoval) {
    lists("list news\nbounce_remove true\n");
    // lists() was called again with bounce_remove on, so the pointer taken in SetUp is replaced.
    l_ = list_top();
    put("lists/news/users.lst", "u:a@b\tt:0\nu:keep@b\tt:0\n");
    // Collecting needs both a null envelope and a member's address. The last row has both, and its
    // <A@B> must match the stored a@b despite the case.
    struct Case {
        Envelope env;
        const char* body;
        bool collected;
    } cases[] = {
        {E_SENDER, "550 <a@b> no\n", false},
        {E_UNKNOWN, "550 <a@b> no\n", false},
        {E_NULL, "550 <stranger@b> no\n", false},
        {E_NULL, "550 <A@B> no\n", true},
    };
    for (const Case& c : cases) {
        Msg m;
        m.envelope = c.env;
        FILE* f = text_file(c.body);
        EXPECT_EQ(process_bounce(l_, f, M_BOUNCE, m), c.collected) << c.body;
        std::fclose(f);
    }
    // process_bounce merely collects the address; the user file and the log are checked after
    // list_remove_now has worked through the collection and emptied it.
    ASSERT_EQ(removal_list().size(), 1u);
    list_remove_now(l_);
    EXPECT_TRUE(removal_list().empty());
    // The rewritten file gives the remaining member empty f: and p: fields that the input lacked,
    // while the log keeps the spelling of the bounce, A@B.
    EXPECT_EQ(get("lists/news/users.lst"), "u:keep@b\tf:\tp:\tt:0\n");
    EXPECT_EQ(get("lists/news/removed.log"), "# remove_now\nA@B\n");
    EXPECT_EQ(l_->stats_n[static_cast<int>(S_LEFT)], 1);
    // Removing somebody who is not there writes no log line.
    list_remove_lots(l_, WordList{"<nobody@b>"}, "Invalid local address");
    EXPECT_EQ(get("lists/news/removed.log"), "# remove_now\nA@B\n");
}

TEST_F(BounceTest, TheHourlyCounterIsBoundedAndResets) {
    qn::clock_set_for_test(1800000000);
    // Called with the clock already fixed, so that the hour measured below begins at this known
    // time.
    hourly_subtract();
    // dup_count returns the count including the present call, so the first call gives 1.
    for (int i = 1; i <= 201; ++i) ASSERT_EQ(dup_count("ann@x.test"), i);
    EXPECT_EQ(str_hash("a", 100), 0);  // the first character weighs nothing
    // The second character weighs 8: 'b' is 98, 98 * 8 is 784, and 784 % 100 is 84.
    EXPECT_EQ(str_hash("ab", 100), ('b' * 8) % 100);
    // Within the hour nothing resets; after it every count starts again.
    qn::clock_advance_for_test(3599 * 1000LL);
    // 3599 seconds have passed, one short of the hour, so the count goes on from 201 to 202.
    // Another 2000 milliseconds make 3601 seconds, and the next count is 1.
    hourly_subtract();
    EXPECT_EQ(dup_count("ann@x.test"), 202);
    qn::clock_advance_for_test(2000);
    hourly_subtract();
    EXPECT_EQ(dup_count("ann@x.test"), 1);
    // Many senders: the table keeps kDupMax of them, the one counted longest
    // ago going first.
    for (int i = 0; i < kDupMax + 10; ++i) dup_count("s" + std::to_string(i) + "@x.test");
    EXPECT_EQ(dup_total(), kDupMax);
    // The last sender added must still be in the table with its count of 1, so counting it again
    // gives 2.
    EXPECT_EQ(dup_count("s" + std::to_string(kDupMax + 9) + "@x.test"), 2);
    EXPECT_EQ(dup_count("ann@x.test"), 1);  // it went, and comes back new
}

}  // namespace
