// rcptparse_test.cpp - the RCPT command's text taken apart without any
// setting or channel: where each refusal belongs among the verb's checks,
// its reply and failure type, and the forms an accepted address takes.
#include <gtest/gtest.h>

#include <string>

#include "quarnmta/commands/rcpt.h"
#include "quarnmta/commands/rcpt_internal.h"

namespace {

using mta::RcptStage;

mta::RcptParse parse(const std::string& p1, const std::string& p2 = "",
                     const std::string& rest = "", bool fix = false) {
    mta::RcptSyntax s;
    s.fix_brackets = fix;
    s.primary_domain = "mail.example.test";
    return mta::rcpt_parse({p1, p2, "", rest}, s);
}

// The reply text alone does not identify a refusal: "<@relay.test>" and "<@relay.test:bob>" both
// answer "no final recpient", the first at SHAPE and the second at ROUTE, so stage and reply are
// checked separately. In the control character row the escape \x7f ends at '@', which is no hex
// digit, and the reply shows that byte as '?'.
TEST(RcptParse, RefusalsKnowTheirPlaceAndReply) {
    struct Case {
        std::string p1, p2, rest;
        RcptStage stage;
        std::string reply;
    } cases[] = {
        {"TO:", "", "", RcptStage::FORM, "501 Command RCPT expecting TO:<recipient>\r\n"},
        {"<a@b.test>", "", "", RcptStage::FORM, "501 Command RCPT expecting TO:<recipient>\r\n"},
        {"TO:<" + std::string(199, 'a') + ">", "", "", RcptStage::FORM,
         "501 Command RCPT rejected. RCPT is too long\r\n"},
        {"TO:a@b.test", "", "", RcptStage::FORM, "501 Command RCPT missing brackets\r\n"},
        {"TO:<a@b.test", "", "", RcptStage::FORM, "501 Command RCPT mis-placed brackets\r\n"},
        {"TO:<a>b@c.test>", "", "", RcptStage::FORM, "501 Command RCPT unbalanced brackets\r\n"},
        {"TO:<a\x7f@b.test>", "", "", RcptStage::FORM,
         "501 Command RCPT invalid TO address <a?@b.test>\r\n"},
        {"TO:<@relay.test>", "", "", RcptStage::SHAPE, "501 Command RCPT no final recpient\r\n"},
        {"TO:<a@>", "", "", RcptStage::SHAPE, "501 Command RCPT no final domain\r\n"},
        {"TO:<a@b.test;c@d.test>", "", "", RcptStage::SHAPE,
         "501 Command RCPT only one address per line permitted\r\n"},
        {"TO:<\"a@b.test>", "", "", RcptStage::SHAPE,
         "501 Command RCPT invalid TO address <\"a@b.test>\r\n"},
        {"TO:<a@b.test>", "NOTIFY=SOMETIMES", "", RcptStage::PARAMS,
         "501 Unknown NOTIFY value sometimes\r\n"},
        {"TO:<a@b.test>", "", "ORCPT=x NOTIFY", RcptStage::PARAMS,
         "501 NOTIFY requires a value\r\n"},
        {"TO:<@relay.test:bob>", "", "", RcptStage::ROUTE,
         "501 Command RCPT no final recpient\r\n"},
    };
    for (const Case& c : cases) {
        const mta::RcptParse r = parse(c.p1, c.p2, c.rest);
        EXPECT_EQ(r.stage, c.stage) << c.p1;
        EXPECT_EQ(r.reply, c.reply) << c.p1;
        // Parameter refusals count no failure type; the others do.
        EXPECT_EQ(r.fail == nullptr, c.stage == RcptStage::PARAMS) << c.p1;
        // A refused address leaves no final form behind, even when only a parameter was wrong and
        // the address itself was good.
        EXPECT_TRUE(r.final.empty()) << c.p1;
    }
    // A parameter refusal keeps what the parameters before it set.
    const mta::RcptParse r = parse("TO:<a@b.test>", "NOTIFY=FAILURE", "NOTIFY=DELAY");
    // The second NOTIFY is the one refused. The flags must then equal FAILURE exactly: the first
    // value is not cleared and DELAY is not merged into it.
    EXPECT_EQ(r.stage, RcptStage::PARAMS);
    EXPECT_EQ(r.dsn.flags, mta::NOTIFY_FAILURE);
}

TEST(RcptParse, AnAcceptedAddressInEachOfItsForms) {
    struct Case {
        std::string p1;
        bool fix;
        std::string bare, bracketed, final;
    } cases[] = {
        {"TO:<bob@mail.example.test>", false, "bob@mail.example.test", "<bob@mail.example.test>",
         "<bob@mail.example.test>"},
        {"to:< bob >", false, "bob", "<bob@mail.example.test>", "<bob@mail.example.test>"},
        {"TO:\"a@b\"", true, "\"a@b\"", "<\"a@b\"@mail.example.test>",
         "<\"a@b\"@mail.example.test>"},
        {"TO:<@relay.test,@r2.test:u@far.test>", false, "@relay.test,@r2.test:u@far.test",
         "<@relay.test,@r2.test:u@far.test>", "<u@far.test>"},
    };
    for (const Case& c : cases) {
        const mta::RcptParse r = parse(c.p1, "", "", c.fix);
        EXPECT_EQ(r.stage, RcptStage::NONE) << c.p1 << ": " << r.reply;
        EXPECT_EQ(r.bare, c.bare) << c.p1;
        EXPECT_EQ(r.bracketed, c.bracketed) << c.p1;
        EXPECT_EQ(r.plain, c.bracketed.substr(1, c.bracketed.size() - 2)) << c.p1;
        EXPECT_EQ(r.final, c.final) << c.p1;
        // Comparing the whole record catches any value left over when no parameter was given. Its
        // last string is the bracketed address, route included, not the final one.
        EXPECT_EQ(r.dsn, (mta::extrcpt{0, 1, "", c.bracketed})) << c.p1;
    }
    // Parameters are gathered from both the second piece and the rest, across repeated spaces. The
    // unknown X=1 causes no refusal, and the ORCPT value comes out in lower case.
    const mta::RcptParse r =
        parse("TO:<a@b.test>", "NOTIFY=SUCCESS,DELAY", "  ORCPT=rfc822;A@B.test  X=1");
    EXPECT_EQ(r.stage, RcptStage::NONE);
    EXPECT_EQ(r.dsn.flags, mta::NOTIFY_SUCCESS | mta::NOTIFY_DELAY);
    EXPECT_EQ(r.dsn.orcpt, "rfc822;a@b.test");
}

}  // namespace
