// mail_test.cpp - MAIL FROM, its parameters and the checks behind it.
//
// MAIL lines go in through cmd_do after a HELO; the tests read the replies
// and the connection record: the reverse-path checks in their order, the
// sender rules (bounces, bans, the per-sender limit and its decay, sender
// actions, blocklist exceptions), BODY/RET/ENVID/SIZE, the free-space check
// with its notice, and the POP-before-SMTP test on real access files.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "cmd_fixture.h"
#include "shared/clock.h"

namespace {

using cmdtest::CmdTest;
using Settings = std::vector<std::pair<int, std::vector<const char*>>>;

// The base for tests that start after the greeting. Settings go in and out per table row, and
// rset() ends the transaction between rows, as a second MAIL would otherwise be answered with "501
// Duplicate FROM".
class Mail : public CmdTest {
  protected:
    void SetUp() override {
        CmdTest::SetUp();
        // Without a greeting each MAIL would get the 503 reply that PrematureAndDuplicateMail
        // looks for.
        cmd("HELO client.test");
    }
    void apply(const Settings& s) {
        for (const auto& e : s) {
            // Old values go first because qnc_putn is called once per value and they add up to a
            // list; leftovers would otherwise mix with the row's own.
            qn::qnc_remove(e.first);
            for (const char* v : e.second) qn::qnc_putn(e.first, v);
        }
    }
    void undo(const Settings& s) {
        // Removes the settings and does not bring back earlier values, so a table row must not use
        // one that the whole test depends on.
        for (const auto& e : s) qn::qnc_remove(e.first);
    }
    void rset() {
        cmd("RSET");
        // Drops the reply to RSET, so the next check sees only its own command's output.
        written().clear();
    }
    static std::map<int, std::string>& written() { return cmdtest::written(); }
};

// One MAIL line with the settings in force for it. An empty revpath means that a refused command
// must store nothing.
struct SenderCase {
    const char* line;
    const char* reply;
    const char* revpath;  // stored on acceptance
    Settings settings;
};

TEST_F(Mail, ReversePathChecksInOrder) {
    // Rows with the same line differ only in their settings, such as the bounce with and without
    // fail_bounce. Blanks before the closing bracket are dropped from the stored path, while a
    // source route is kept whole. In <@x"r:u"@far.test> the colon stands inside quotes, so it does
    // not end the route and no sender is left.
    const SenderCase cases[] = {
        {"MAIL FROM:<a@b.test>", "250 Command MAIL OK", "<a@b.test>", {}},
        {"MAIL from: <a@b.test>", "250 Command MAIL OK", "<a@b.test>", {}},
        {"MAIL FROM:<a@b.test  >", "250 Command MAIL OK", "<a@b.test>", {}},
        {"MAIL FROM:<>", "250 Command MAIL OK", "<>", {}},
        {"MAIL FROM:<>",
         "501 Command MAIL Sorry, not interested in bounces right now",
         "",
         {{qn::M_FAIL_BOUNCE, {"TRUE"}}}},
        {"MAIL <a@b.test>", "501 Command MAIL expecting FROM:<revpath>", "", {}},
        {"MAIL FROM:", "501 Command MAIL expecting FROM:<revpath>", "", {}},
        {"MAIL FROM:a@b.test", "501 Command MAIL missing brackets", "", {}},
        {"MAIL FROM:a@b.test",
         "250 Command MAIL OK",
         "<a@b.test>",
         {{qn::M_FIX_BRACKETS, {"true"}}}},
        {"MAIL FROM:<a@b.test", "501 Command MAIL unbalanced brackets", "", {}},
        {"MAIL FROM:<a<b@c.test>", "501 Command MAIL unbalanced brackets", "", {}},
        {"MAIL FROM:<a@b.test>x", "501 Command MAIL unbalanced brackets", "", {}},
        {"MAIL FROM:<ab.test>", "501 Command MAIL no '@' found", "", {}},
        {"MAIL FROM:<x@spam.test>",
         "501 Command MAIL rejected: the sysadmin here has banned (<x@spam.test>)",
         "",
         {{qn::M_BAN_MAILFROM, {"*@spam.test"}}}},
        {"MAIL FROM:<x@ok.test>",
         "250 Command MAIL OK",
         "<x@ok.test>",
         {{qn::M_BAN_MAILFROM, {"*@spam.test"}}}},
        {"MAIL FROM:<\"a@b\"@c.test>",
         "501 Command MAIL rejected: unbalanced quotes in (<\"a@b\"@c.test>)",
         "",
         {}},
        {"MAIL FROM:<\"a b\"@c.test>", "250 Command MAIL OK", "<\"a b\"@c.test>", {}},
        {"MAIL FROM:<a@\"c\".test>",
         "501 Command MAIL rejected: quotes are not allowed in the domain name",
         "",
         {}},
        {"MAIL FROM:<@relay.test>", "501 Command MAIL no actual sender", "", {}},
        {"MAIL FROM:<@x\"r:u\"@far.test>", "501 Command MAIL no actual sender", "", {}},
        {"MAIL FROM:<@relay.test:a@b.test>", "250 Command MAIL OK", "<@relay.test:a@b.test>", {}},
        {"MAIL FROM:<a@>", "501 Command MAIL no sender domain", "", {}},
    };
    for (const auto& c : cases) {
        apply(c.settings);
        EXPECT_EQ(reply(c.line), c.reply) << c.line;
        // Checked for refusals as well: a path left behind would make the next MAIL look like a
        // duplicate.
        EXPECT_EQ(chan().txn.revpath, c.revpath) << c.line;
        undo(c.settings);
        rset();
    }
}

TEST_F(Mail, PrematureAndDuplicateMail) {
    // Takes back the greeting that SetUp sent.
    chan().sess.domain.clear();
    EXPECT_EQ(reply("MAIL FROM:<a@b.test>"), "503 FROM not permitted before HELO/EHLO");
    EXPECT_EQ(chan().sess.badcoms, 1);
    // SOML and SAML share the path of MAIL, so they meet the same greeting check and raise the
    // same count of bad commands.
    EXPECT_EQ(reply("SOML FROM:<a@b.test>"), "503 FROM not permitted before HELO/EHLO");
    EXPECT_EQ(chan().sess.badcoms, 2);
    cmd("HELO client.test");
    EXPECT_EQ(reply("SAML FROM:<a@b.test>"), "250 Command MAIL OK");
    EXPECT_EQ(reply("MAIL FROM:<c@d.test>"), "501 Duplicate FROM");
    // The second sender was refused and must not replace the first.
    EXPECT_EQ(chan().txn.revpath, "<a@b.test>");
    EXPECT_NE(log().find(" in=05: Got duplicate reverse path <a@b.test>"), std::string::npos);
}

// One parameter string and the state it must leave. The flags combine: 0x80 says that BODY was
// given, 0x01 that it was 8BITMIME, 0x02 is RET=FULL and 0x04 RET=HDRS. BODY=8BITMIME with
// RET=FULL thus gives 0x83.
struct ParamCase {
    const char* params;
    const char* reply;
    int bitflags;       // after the command
    const char* envid;  // after the command
};

TEST_F(Mail, EsmtpParameters) {
    set(qn::M_MAX_MSGSIZE, {"10"});
    // Names and values are compared without regard to case, and a repeat of the same value passes:
    // ENVID=abc ENVID=ABC keeps abc. BODY=7BIT sets 0x80 alone, which tells it from no BODY at all
    // and lets a later 8BITMIME be seen as a conflict. A SIZE too long for a 64-bit number must
    // still count as too large and not wrap to a small one. Unknown parameters are passed over.
    const ParamCase cases[] = {
        {"BODY=8BITMIME", "250 Command MAIL OK", 0x81, ""},
        {"body=8bitmime BODY=8BITMIME", "250 Command MAIL OK", 0x81, ""},
        {"BODY=7BIT", "250 Command MAIL OK", 0x80, ""},
        {"BODY=7BIT BODY=8BITMIME", "501 Conflicting BODY values", 0, ""},
        {"BODY=8BITMIME BODY=7BIT", "501 Conflicting BODY values", 0, ""},
        {"BODY", "501 BODY requires a value", 0, ""},
        {"BODY=BINARYMIME", "501 Unknown BODY value BINARYMIME", 0, ""},
        {"BODY=7BIT,8BITMIME", "501 BODY cannot take multiple values", 0, ""},
        {"RET=FULL", "250 Command MAIL OK", 0x02, ""},
        {"RET=hdrs", "250 Command MAIL OK", 0x04, ""},
        {"RET=HDRS RET=FULL", "501 Conflicting RET values", 0, ""},
        {"RET", "501 RET requires a value", 0, ""},
        {"RET=FULL,HDRS", "501 RET cannot take multiple values", 0, ""},
        {"RET=SOME", "501 Unknown RET value SOME", 0, ""},
        {"ENVID=QQ314159", "250 Command MAIL OK", 0, "QQ314159"},
        {"ENVID=abc ENVID=ABC", "250 Command MAIL OK", 0, "abc"},
        {"ENVID=abc ENVID=def", "501 Multiple ENVIDs not permitted", 0, ""},
        {"ENVID", "501 ENVID requires a value", 0, ""},
        {"SIZE=10240", "250 Command MAIL OK", 0, ""},
        {"SIZE=10241", "551 Sorry, your message is too large.", 0, ""},
        {"SIZE=99999999999999999999999", "551 Sorry, your message is too large.", 0, ""},
        {"SIZE", "501 SIZE requires a value", 0, ""},
        {"SIZE=ten", "501 SIZE requires a numeric value", 0, ""},
        {"AUTH=<> X-FOO", "250 Command MAIL OK", 0, ""},
        // more than three parameters: the fourth and later ones count too
        {"BODY=8BITMIME RET=FULL ENVID=e1 SIZE=20000", "551 Sorry, your message is too large.", 0,
         ""},
        {"BODY=8BITMIME RET=FULL AUTH=<> ENVID=e1 SIZE=100", "250 Command MAIL OK", 0x83, "e1"},
    };
    for (const auto& c : cases) {
        std::string line = std::string("MAIL FROM:<a@b.test> ") + c.params;
        EXPECT_EQ(reply(line), c.reply) << c.params;
        EXPECT_EQ(chan().txn.bitflags, c.bitflags) << c.params;
        EXPECT_EQ(chan().txn.envid, c.envid) << c.params;
        // The search from position 0 is a prefix test: the sender must be stored exactly when the
        // reply starts with 250.
        EXPECT_EQ(chan().txn.revpath.empty(), std::string(c.reply).rfind("250", 0) != 0)
            << c.params;
        rset();
    }
}

TEST_F(Mail, TheSizeLimitIsCountedInBytesWhateverTheUnit) {
    // A bare number counts kilobytes, so 10 gives 10 * 1024 = 10240; b, k and m are read in either
    // case, and 1.5m gives 1.5 * 1048576 = 1572864. Zero is a real limit that lets only SIZE=0
    // through, while a negative or empty setting means no limit.
    struct Case {
        const char* setting;
        long long bytes;  // -1: no limit
    } cases[] = {
        {"10", 10240}, {"10k", 10240}, {"10 K", 10240}, {"3M", 3145728}, {"1.5m", 1572864},
        {"512b", 512}, {"512B", 512},  {"0", 0},        {"-1", -1},      {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        set(qn::M_MAX_MSGSIZE, {c.setting});
        EXPECT_EQ(mta::cmd_maxmsgsize(), c.bytes);
        if (c.bytes < 0) {
            EXPECT_EQ(reply("MAIL FROM:<a@b.test> SIZE=99999999999"), "250 Command MAIL OK");
            rset();
            continue;
        }
        // The limit itself still passes; the first size refused is one byte more.
        EXPECT_EQ(reply("MAIL FROM:<a@b.test> SIZE=" + std::to_string(c.bytes)),
                  "250 Command MAIL OK");
        rset();
        EXPECT_EQ(reply("MAIL FROM:<a@b.test> SIZE=" + std::to_string(c.bytes + 1)),
                  "551 Sorry, your message is too large.");
        rset();
    }
    // A domain block's own limit, and the global one again, count at once.
    set(qn::M_MAX_MSGSIZE, {"10"});
    // Domain 1 gets its own 20 while the global 10 stays. Domain 2 has no value and falls back to
    // 10240. Going 1, 2, 1, 0 shows that a limit worked out for one domain is not carried over to
    // the next.
    qn::qnc_set_did(1);
    qn::qnc_put(qn::M_MAX_MSGSIZE, "20");
    EXPECT_EQ(mta::cmd_maxmsgsize(), 20480);
    qn::qnc_set_did(2);
    EXPECT_EQ(mta::cmd_maxmsgsize(), 10240);
    qn::qnc_set_did(1);
    EXPECT_EQ(mta::cmd_maxmsgsize(), 20480);
    qn::qnc_set_did(0);
    EXPECT_EQ(mta::cmd_maxmsgsize(), 10240);
}

TEST_F(Mail, SizeWithoutALimitIsAccepted) {
    set(qn::M_MAX_MSGSIZE, {""});
    EXPECT_EQ(reply("MAIL FROM:<a@b.test> SIZE=999999999"), "250 Command MAIL OK");
}

TEST_F(Mail, ARefusedParameterLeavesNoTrace) {
    set(qn::M_MAX_MSGSIZE, {"1"});
    // BODY and ENVID are good and stand before the SIZE that fails, 5000 against 1024. There is no
    // RSET before the second MAIL: had they been kept, it would be refused for conflicting BODY
    // values or a second ENVID.
    EXPECT_EQ(reply("MAIL FROM:<a@b.test> BODY=8BITMIME ENVID=first SIZE=5000"),
              "551 Sorry, your message is too large.");
    EXPECT_EQ(reply("MAIL FROM:<a@b.test> BODY=7BIT ENVID=second"), "250 Command MAIL OK");
    EXPECT_EQ(chan().txn.bitflags, 0x80);
    EXPECT_EQ(chan().txn.envid, "second");
}

TEST_F(Mail, FixBrackets) {
    // Only the first word is wrapped and the parameters after it stay outside. A blank inside
    // quotes does not end the word. Text that already starts with a bracket is left alone even
    // when unclosed, so the later bracket check can still refuse it.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a@b.test", "<a@b.test>"},
        {"a@b.test SIZE=100", "<a@b.test> SIZE=100"},
        {"\"a b\"@c.test x", "<\"a b\"@c.test> x"},
        {"<a@b.test>", "<a@b.test>"},
        {"<a@b.test", "<a@b.test"},
        {"", "<>"},
    };
    for (const auto& c : cases) {
        std::string t = c.in;
        mta::cmd_fixbrackets(t);
        EXPECT_EQ(t, c.out) << c.in;
    }
    std::string longer(3000, 'x');
    mta::cmd_fixbrackets(longer);
    // The cap holds for the result with its added bracket, not just for the input.
    EXPECT_EQ(longer.size(), mta::kFixBracketsMax);
    EXPECT_EQ(longer.substr(0, 2), "<x");
}

TEST_F(Mail, AcceptanceSetsSenderActionsAndScanRules) {
    // A bad_mail match does not change the reply: the sender still gets 250, and only mailaction
    // records 1 for reject or 2 for vanish. When both match, vanish stands. The bounce has no
    // domain of its own, yet mail.example.test matches it.
    struct {
        Settings settings;
        const char* sender;
        int mailaction;
        int domvscanskip;
    } cases[] = {
        {{}, "<a@b.test>", 0, 1},
        {{{qn::M_DOMAIN_VSCAN_COMBINE, {"OR"}}}, "<a@b.test>", 0, 0},
        {{{qn::M_DOMAIN_VSCAN_DO, {"*.test"}}}, "<a@b.test>", 0, 2},
        {{{qn::M_DOMAIN_VSCAN_DO, {"mail.example.test"}}}, "<>", 0, 2},
        {{{qn::M_DOMAIN_VSCAN_DO, {"other.test"}}}, "<a@b.test>", 0, 1},
        {{{qn::M_BAD_MAIL, {"reject *@b.test"}}}, "<a@b.test>", 1, 1},
        {{{qn::M_BAD_MAIL, {"reject *@b.test", "vanish a@*"}}}, "<a@b.test>", 2, 1},
        {{{qn::M_BAD_MAIL, {"vanish *@c.test"}}}, "<a@b.test>", 0, 1},
    };
    for (const auto& c : cases) {
        apply(c.settings);
        EXPECT_EQ(reply(std::string("MAIL FROM:") + c.sender), "250 Command MAIL OK") << c.sender;
        EXPECT_EQ(chan().txn.mailaction, c.mailaction) << c.sender;
        EXPECT_EQ(chan().txn.domvscanskip, c.domvscanskip) << c.sender;
        EXPECT_EQ(chan().txn.ctstate, 1);
        undo(c.settings);
        rset();
    }
}

TEST_F(Mail, OneReceivedCountPerTransaction) {
    // A reference, so each later check reads the live counter and not a copy from the start.
    const int& received = mta::msg_counters().totrcv;
    cmd("MAIL FROM:<a@b.test>");
    cmd("MAIL FROM:<a@b.test>");  // duplicate: refused
    EXPECT_EQ(received, 1);
    rset();
    cmd("MAIL FROM:<a@b.test>");
    EXPECT_EQ(received, 2);
    EXPECT_EQ(mta::msg_counters().totunk, 1);  // the first transaction was abandoned
}

TEST_F(Mail, BlocklistExceptionsForTheSender) {
    mta::datalist_head rules;
    // Both rules go in at the front, so rbl1.test with 4 ends up before rbl2.test with 3. The
    // action found is still 3, so it is not simply that of the first rule.
    rules.push_front(mta::datalist{3, 0, "rbl2.test", "<reject>"});
    rules.push_front(mta::datalist{4, 0, "rbl1.test", "X-Listed: yes"});
    chan().sess.rblrules = &rules;
    chan().sess.rblaction = mta::cmd_rblaction(kChan);
    EXPECT_EQ(chan().sess.rblaction, 3);
    set(qn::M_RBL_EXCEPT_MAIL, {"rbl2.test *@friend.test"});
    EXPECT_EQ(reply("MAIL FROM:<x@other.test>"), "250 Command MAIL OK");
    EXPECT_EQ(chan().sess.rblaction, 3);
    rset();
    // The exception names a list and a sender pattern. It takes the matching rule out by turning
    // its number negative, 3 into -3, and the action is then worked out again from what remains:
    // 4, with the text of rbl1.test.
    EXPECT_EQ(reply("MAIL FROM:<x@friend.test>"), "250 Command MAIL OK");
    EXPECT_EQ(rules.front().num1, 4);
    EXPECT_EQ(std::next(rules.begin())->num1, -3);
    EXPECT_EQ(chan().sess.rblaction, 4);
    EXPECT_EQ(chan().sess.rblrule, "X-Listed: yes");
    rset();
    set(qn::M_RBL_EXCEPT_ENVELOPE, {"rbl1.test x@*"});
    EXPECT_EQ(reply("MAIL FROM:<x@friend.test>"), "250 Command MAIL OK");
    // Both exception settings are in force now, so neither rule is left and the action falls to 0.
    EXPECT_EQ(chan().sess.rblaction, 0);
    // The list is local to this test, so the channel must not go on pointing at it once the
    // function returns.
    chan().sess.rblrules = nullptr;
}

TEST_F(Mail, PerSenderLimitDecaysAndExcepts) {
    const time_t t0 = 1700000000;
    qn::clock_set_for_test(t0);
    set(qn::M_MAX_FROM, {"12"});
    set(qn::M_MAX_FROM_EXCEPT, {"<boss@*"});
    EXPECT_EQ(mta::cmd_fromcount_check("<a@b.test>"), 0);  // first check: decay pass at once
    // The two spellings share one count, 7 + 5 = 12, because case is ignored in the whole address.
    mta::cmd_fromcount_add("<A@B.test>", 7);
    mta::cmd_fromcount_add("<a@b.test>", 5);
    mta::cmd_fromcount_add("<boss@b.test>", 50);
    EXPECT_EQ(mta::cmd_fromcount_check("<a@B.TEST>"), 12);
    // An excepted sender reads as 0 however much was added, here 50.
    EXPECT_EQ(mta::cmd_fromcount_check("<boss@b.test>"), 0);
    // A count equal to the limit is already refused; it need not be passed.
    EXPECT_EQ(reply("MAIL FROM:<a@b.test>"), "570 Command MAIL not OK");
    EXPECT_NE(log().find(" in=05: Command rejected: FROM <a@b.test> has exceed message count"),
              std::string::npos);
    EXPECT_EQ(reply("MAIL FROM:<boss@b.test>"), "250 Command MAIL OK");
    rset();
    // ten minutes on, one decay step of 12 / 6
    qn::clock_set_for_test(t0 + 601);
    EXPECT_EQ(mta::cmd_fromcount_check("<a@b.test>"), 10);
    EXPECT_EQ(reply("MAIL FROM:<a@b.test>"), "250 Command MAIL OK");
    rset();
    // idle for two hours: forgotten at the next pass
    qn::clock_set_for_test(t0 + 601 + 7200);
    // One more decay step would only bring 10 down to 8, so the 0 shows that the entry was dropped
    // for being idle.
    EXPECT_EQ(mta::cmd_fromcount_check("<a@b.test>"), 0);
}

TEST_F(Mail, DecayStepIsAtLeastOneAndLimitZeroForgetsAll) {
    const time_t t0 = 1700000000;
    qn::clock_set_for_test(t0);
    set(qn::M_MAX_FROM, {"3"});
    // Runs the first pass now, so that the next one falls due ten minutes after t0 and not at the
    // first check.
    mta::cmd_fromcount_update();
    mta::cmd_fromcount_add("<a@b.test>", 2);
    qn::clock_set_for_test(t0 + 601);
    // 3 / 6 is 0 in whole numbers, which would never let a count fall. The step is raised to 1, so
    // 2 goes to 1 and then to 0.
    EXPECT_EQ(mta::cmd_fromcount_check("<a@b.test>"), 1);
    qn::clock_set_for_test(t0 + 1202);
    EXPECT_EQ(mta::cmd_fromcount_check("<a@b.test>"), 0);
    mta::cmd_fromcount_add("<a@b.test>", 2);
    set(qn::M_MAX_FROM, {"0"});
    qn::clock_set_for_test(t0 + 1803);
    EXPECT_EQ(mta::cmd_fromcount_check("<a@b.test>"), 0);
    set(qn::M_MAX_FROM, {"3"});
    // The clock has not moved since the pass with limit 0. A count that was merely hidden by that
    // limit would show up again here.
    EXPECT_EQ(mta::cmd_fromcount_check("<a@b.test>"), 0);  // the node is gone
}

TEST_F(Mail, NegativeLimitRefusesNobody) {
    set(qn::M_MAX_FROM, {"-1"});
    // A negative limit switches the check off, unlike 0, which makes the pass forget the counts.
    EXPECT_EQ(reply("MAIL FROM:<a@b.test>"), "250 Command MAIL OK");
}

// The figures that fake_free hands out, in kilobytes; -1 stands for a file system that could not
// be read. The comparison looks at the last 11 characters, the length of aliases.qnl, so the file
// and its directory can be given different figures.
long g_free_path = -1, g_free_dir = -1;
long fake_free(const char* path) {
    std::string p = path;
    return p.size() > 11 && p.compare(p.size() - 11, 11, "aliases.qnl") == 0 ? g_free_path
                                                                             : g_free_dir;
}

TEST_F(Mail, FreeSpaceRefusesBelowFourFifthsOfTheMinimum) {
    // The notice to the administrator goes with the warning line.
    const auto nags = [this] { return testutil::count_of(log(), "Available disk space for"); };
    mta::mail_set_freespace_for_test(fake_free);
    long long now = 1700000000;
    qn::clock_set_for_test(now);
    // A figure read is used for a second: each new one is asked a second on.
    const auto later = [&now](long long secs = 1) { qn::clock_set_for_test(now += secs); };
    set(qn::M_MIN_SPACE, {"10"});  // 10240 kilobytes

    // The minimum is 10240 and four fifths of it is 8192. 9000 lies between the two, so there is a
    // warning but the mail is taken; the 8000 used next is below both and is refused.
    g_free_path = 9000;
    EXPECT_EQ(reply("MAIL FROM:<a@b.test>"), "250 Command MAIL OK");
    EXPECT_EQ(nags(), 1);
    EXPECT_NE(log().find("*** Warning *** Available disk space for " + work_ +
                         "aliases.qnl (9000) is less the the minimum setting (10240)"),
              std::string::npos);
    rset();
    g_free_path = 8000;
    later();
    EXPECT_EQ(reply("MAIL FROM:<a@b.test>"),
              "432 space critically low, refusing all transactions for now");
    EXPECT_EQ(nags(), 1);  // once per remind_timeout
    EXPECT_EQ(chan().txn.revpath, "");
    // An hour on, the reminder interval is over and the same shortage is reported a second time.
    later(3600);
    EXPECT_EQ(mta::cmd_checkfreespace("/x/aliases.qnl"), 0);
    EXPECT_EQ(nags(), 2);

    // a file not there yet: its directory's file system counts
    g_free_path = -1;
    // The file gives -1, so the 100 of its directory decides and mail is refused; with 20000 it is
    // accepted.
    g_free_dir = 100;
    later();
    EXPECT_EQ(mta::cmd_checkfreespace("/x/aliases.qnl"), 0);
    g_free_dir = 20000;
    later();
    EXPECT_EQ(mta::cmd_checkfreespace("/x/aliases.qnl"), 1);
    // nothing known at all: treated as just enough
    g_free_dir = -1;
    later();
    EXPECT_EQ(mta::cmd_checkfreespace("/x/aliases.qnl"), 1);
    set(qn::M_MIN_SPACE, {""});  // 4096 kilobytes without the setting
    // Four fifths of 4096 is 3276.8, cut to 3276. That figure itself still passes and 3275 is the
    // first to fail.
    g_free_path = 3276;
    later();
    EXPECT_EQ(mta::cmd_checkfreespace("/x/aliases.qnl"), 1);
    g_free_path = 3275;
    later();
    EXPECT_EQ(mta::cmd_checkfreespace("/x/aliases.qnl"), 0);
}

// Every message asks (MAIL, then each mailbox): the figure of a directory
// is read at most once a second, each directory on its own.
TEST_F(Mail, TheFreeSpaceFigureIsReadOncePerSecondPerDirectory) {
    // Static, because a lambda without captures can still use it and can be passed as a plain
    // function. It is cleared since its contents would outlast one run of the test.
    static std::vector<std::string> asked;
    asked.clear();
    mta::mail_set_freespace_for_test([](const char* path) -> long {
        asked.push_back(path);
        return 1L << 30;
    });
    qn::clock_set_for_test(1700000000);
    // The three rounds run at 0, 300 and 600 milliseconds, all within a second of the first
    // reading, so nine checks cause only two readings.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(mta::cmd_checkfreespace("/x/aliases.qnl"), 1);
        EXPECT_EQ(mta::cmd_checkfreespace("/mail/bob"), 1);
        EXPECT_EQ(mta::cmd_checkfreespace("/mail/carol"), 1);  // bob's directory's figure
        qn::clock_advance_for_test(300);
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"/x/aliases.qnl", "/mail/bob"}));
    // 3 * 300 + 100 makes 1000 milliseconds, the moment the old figure stops counting. The new
    // reading uses the path of whoever asks, so carol's is now the one recorded.
    qn::clock_advance_for_test(100);  // a second after the first reading
    EXPECT_EQ(mta::cmd_checkfreespace("/mail/carol"), 1);
    EXPECT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked.back(), "/mail/carol");
}

// Adds an access file with two logins, alice's at kLogin and bob's 500 seconds before it. Each
// line holds the time, the address and the user. forward_user must be on, since the check answers
// 0 without it.
class Recent : public Mail {
  protected:
    static constexpr time_t kLogin = 1700000000;
    void SetUp() override {
        Mail::SetUp();
        set(qn::M_FORWARD_USER, {"true"});
        write_file("access.now", std::to_string(kLogin) + " 10.0.0.5 alice\n" +
                                     std::to_string(kLogin - 500) + " 10.0.0.6 bob\n");
    }
};

TEST_F(Recent, LoginWithinTheWindowCounts) {
    qn::clock_set_for_test(kLogin + 100);
    EXPECT_EQ(mta::cmd_recentpop(kChan, "10.0.0.5"), 1);
    EXPECT_EQ(mta::cmd_recentpop(kChan, "10.0.0.6"), 0);
    EXPECT_EQ(mta::cmd_recentpop(kChan, "10.0.0.7"), 0);
    EXPECT_NE(log().find(" in=05: (10.0.0.5) is recent"), std::string::npos);
    EXPECT_NE(log().find(" in=05: ip (10.0.0.6) is not recent"), std::string::npos);
}

TEST_F(Recent, WindowEndsAfterForwardWindowSeconds) {
    // One second past the window of 120.
    qn::clock_set_for_test(kLogin + 121);
    EXPECT_EQ(mta::cmd_recentpop(kChan, "10.0.0.5"), 0);
}

TEST_F(Recent, WindowComesFromTheSettings) {
    // The last second of the window still counts: 600 would pass and 601 fails. A setting of 4
    // acts like 120, as does an empty one, so a small value cannot shorten the window below that.
    struct {
        const char* window;
        time_t age;
        int recent;
    } cases[] = {
        {"600", 550, 1}, {"600", 601, 0}, {"4", 120, 1}, {"4", 121, 0}, {"", 120, 1},
    };
    for (const auto& c : cases) {
        // Both sides are reset for every row, so an answer or a window from the row before cannot
        // decide this one.
        mta::mail_reset_for_test();
        qn::recent_reset_for_test();
        set(qn::M_FORWARD_WINDOW, {c.window});
        qn::clock_set_for_test(kLogin + c.age);
        EXPECT_EQ(mta::cmd_recentpop(kChan, "10.0.0.5"), c.recent) << c.window << " " << c.age;
    }
}

TEST_F(Recent, OffWithoutForwardUser) {
    set(qn::M_FORWARD_USER, {"false"});
    // The login is only 10 seconds old, so nothing but the switch can explain the 0.
    qn::clock_set_for_test(kLogin + 10);
    EXPECT_EQ(mta::cmd_recentpop(kChan, "10.0.0.5"), 0);
    EXPECT_EQ(log().find("is recent"), std::string::npos);
}

TEST_F(Recent, StartUpReadsTheRecentDirectory) {
    std::string other = work_ + "pop/";
    mkdir(other.c_str(), 0700);
    // The file name carries a suffix here, and its entries must be found all the same.
    write_file("pop/access.now_3", std::to_string(kLogin) + " 10.0.0.9 carol\n");
    set(qn::M_RECENT_DIRECTORY, {other.c_str()});
    qn::clock_set_for_test(kLogin + 10);
    mta::cmd_mail_init(0);
    EXPECT_EQ(mta::cmd_recentpop(kChan, "10.0.0.9"), 1);
    // By age this login would count, so the 0 can only mean that its file was left unread.
    EXPECT_EQ(mta::cmd_recentpop(kChan, "10.0.0.5"), 0);  // work_path's file is not read
}

TEST_F(Recent, HeloRecordsTheAnswer) {
    qn::clock_set_for_test(kLogin + 10);
    // SetUp greeted before the access file was written, so the domain is emptied and the greeting
    // sent again to have the check run on real entries.
    chan().sess.domain.clear();
    cmd("HELO client.test");
    EXPECT_EQ(chan().sess.recentpop, 1);
    qn::clock_set_for_test(kLogin + 1000);
    // Bob's address, with a login 1500 seconds old by now. The second greeting must work out a new
    // answer and not keep the 1 from the first.
    mta::tcp_chan(kChan).ipnum = "10.0.0.6";
    chan().sess.domain.clear();
    cmd("EHLO client.test");
    EXPECT_EQ(chan().sess.recentpop, 0);
}

}  // namespace
