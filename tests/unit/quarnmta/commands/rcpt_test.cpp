// rcpt_test.cpp - the RCPT verb through the command line: the checks of the
// address and their replies, the session and message limits, the bans and
// delayed refusals, the DSN parameters, the relay rules and the addresses
// that try to get around them, the tarpit on the suite's clock, the
// bad-recipient actions, the blocklist actions, the "pre" virtual-user
// tables and the domain users.
#include "quarnmta/commands/rcpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rcpt_fixture.h"

namespace {

using rcpttest::asked;
using rcpttest::RcptTest;
using rcpttest::written;

// The whole reply to a local recipient that was taken. The tests compare it with everything the
// server wrote for one RCPT, CR LF included, so a second reply line for the same command would
// fail them too.
const char* const kFound = "250 Command RCPT User found OK\r\n";
const std::string kNoRelay =
    "551 Command RCPT User not local and relaying not permitted from you (10.0.0.5)\r\n";

class Rcpt : public RcptTest {};

// The table runs inside a single transaction: a refusal must leave it usable for the next row.
// Because the last two rows are taken and leave records, a new MAIL comes before the part that
// looks at paths().
TEST_F(Rcpt, AddressChecks) {
    mail();
    // 200 characters are looked at (and refused for relaying), 201 are not.
    const std::string l200 = "bob@" + std::string(200 - 2 - 4 - 5, 'a') + ".test";
    // The limit counts the angle brackets. The local part and "@" give 4 characters, the filler
    // 200 - 2 - 4 - 5 = 189 and ".test" 5, so l200 has 198 and the brackets make it 200. The row
    // with one more "a" in front is then exactly 201.
    ASSERT_EQ(("<" + l200 + ">").size(), 200u);
    struct {
        std::string line;  // after "RCPT "
        std::string reply;
    } cases[] = {
        {"TO:", "501 Command RCPT expecting TO:<recipient>\r\n"},
        {"<bob@mail.example.test>", "501 Command RCPT expecting TO:<recipient>\r\n"},
        {"TO:<" + l200 + ">", kNoRelay},
        {"TO:<a" + l200 + ">", "501 Command RCPT rejected. RCPT is too long\r\n"},
        {"TO:bob@mail.example.test", "501 Command RCPT missing brackets\r\n"},
        {"TO:<<bob@mail.example.test>", "501 Command RCPT mis-placed brackets\r\n"},
        {"TO:<bob@mail.example.test", "501 Command RCPT mis-placed brackets\r\n"},
        {"TO:<bob>x@mail.example.test>", "501 Command RCPT unbalanced brackets\r\n"},
        {"TO:<@relay.test>", "501 Command RCPT no final recpient\r\n"},
        {"TO:<@relay.test:>", "501 Command RCPT no final recpient\r\n"},
        {"TO:<@relay.test:bob>", "501 Command RCPT no final recpient\r\n"},
        {"TO:<@relay.test:@other.test:bob@mail.example.test>",
         "501 Command RCPT no final recpient\r\n"},
        {"TO:<bob@>", "501 Command RCPT no final domain\r\n"},
        {"TO:<a@mail.example.test;b@mail.example.test>",
         "501 Command RCPT only one address per line permitted\r\n"},
        {"TO:<bo\x01"
         "b@mail.example.test>",
         "501 Command RCPT invalid TO address <bo?b@mail.example.test>\r\n"},
        // Quotes that could hide a domain from one reader of the address.
        {"TO:<u.test\"@evil.test>", "501 Command RCPT invalid TO address <u.test\"@evil.test>\r\n"},
        {"TO:<\"u@evil.test@mail.example.test>",
         "501 Command RCPT invalid TO address <\"u@evil.test@mail.example.test>\r\n"},
        {"TO:<u@\"mail.example.test\">",
         "501 Command RCPT invalid TO address <u@\"mail.example.test\">\r\n"},
        {"TO:<|/bin/sh@mail.example.test>", "501 Command RCPT pipe not expected\r\n"},
        {"TO:<a/b@mail.example.test>", "550 Unknown local user\r\n"},
        {"TO:<a\\b@mail.example.test>", "550 Unknown local user\r\n"},
        // Blanks after '<' and before '>' go.
        {"TO:< bob@mail.example.test >", kFound},
        {"TO: <bob@mail.example.test>", kFound},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cmd("RCPT " + c.line), c.reply) << c.line;
        // None of these addresses may leave the channel waiting: the refusals come from the text
        // or the relay rules, and the internal lookup method answers before cmd() returns.
        EXPECT_FALSE(paused()) << c.line;
    }
    // Without a domain the recipient is a user of the primary host domain.
    mail();
    EXPECT_EQ(rcpt("<bob>"), kFound);
    EXPECT_EQ(paths(), std::vector<std::string>{"bob@mail.example.test"});
    EXPECT_EQ(records()[0].rcpt, "<bob@mail.example.test>");
    // fix_brackets adds what is missing.
    set(qn::M_FIX_BRACKETS, {"true"});
    // The same form, an address without brackets, was refused with "missing brackets" in the table
    // above. With fix_brackets on it is completed and then goes through the usual checks.
    EXPECT_EQ(rcpt("carol@mail.example.test"), kFound);
    EXPECT_NE(log().find("Command RCPT invalid TO address"), std::string::npos);
}

// The refusals of the command's text come where they always have among
// the checks of policy: a limit or a ban before the shape of the address,
// the DSN parameters before the route.
TEST_F(Rcpt, TextRefusalsKeepTheirPlaceAmongThePolicyChecks) {
    set(qn::M_BAN_RCPTTO, {"x@*"});
    set(qn::M_MAX_RCPTS_SESSION, {"3"});
    mail();
    // Two faults in one address show which check runs first. The ";" would earn "only one address
    // per line permitted", but the whole text also matches the ban x@*, and the ban answers.
    EXPECT_EQ(rcpt("<x@banned.test;y@mail.example.test>"),
              "501 Command RCPT rejected: the sysadmin here has banned "
              "(x@banned.test;y@mail.example.test)\r\n");
    // Here the route has no final recipient and the NOTIFY value is unknown; the parameter is
    // reported. The next command sends the same address without the parameter and gets the refusal
    // of the route.
    EXPECT_EQ(rcpt("<@relay.test:bob>", "NOTIFY=SOMETIMES"),
              "501 Unknown NOTIFY value sometimes\r\n");
    EXPECT_EQ(rcpt("<@relay.test:bob>"), "501 Command RCPT no final recpient\r\n");
    // The limit of 3 was used up by three RCPTs that were all refused, so refused commands count
    // as well. This fourth one has no brackets either, yet it gets the 503: the session limit is
    // looked at before the shape of the address.
    EXPECT_EQ(rcpt("bob"), "503 Command RCPT rejected: Too many RCPTs from you this session\r\n");
}

TEST_F(Rcpt, SenderFirstAndBounces) {
    // RCPT before MAIL is refused and counted in badcoms, the session's count of commands that
    // were out of place.
    EXPECT_EQ(rcpt("<bob@mail.example.test>"),
              "503 Command RCPT rejected: no vaild FROM:<sender> received\r\n");
    EXPECT_EQ(chan().sess.badcoms, 1);

    mail("<>");
    EXPECT_EQ(rcpt("<bob@mail.example.test>"), kFound);
    EXPECT_EQ(rcpt("<carol@mail.example.test>"), kFound) << "allowed by default";
    set(qn::M_ALLOW_BOUNCE_TO_MULTIPLE, {"false"});
    EXPECT_EQ(rcpt("<dave@mail.example.test>"),
              "550 Command RCPT rejected: multiple RCPTs not allowed for bounces\r\n");
    // Also when the first recipient was only a refused record.
    set(qn::M_DELAY_BADRCPT, {"true"});
    set(qn::M_BAN_RCPTTO, {"banned@*"});
    mail("<>");
    // With delayed refusals on, the banned address gets a 250 and leaves a record that carries its
    // error. That record alone makes the next RCPT the second of the bounce, which is refused at
    // once: this refusal is not delayed even though delay_badrcpt is set.
    EXPECT_EQ(rcpt("<banned@mail.example.test>"), "250 Command RCPT accepted\r\n");
    EXPECT_EQ(rcpt("<bob@mail.example.test>"),
              "550 Command RCPT rejected: multiple RCPTs not allowed for bounces\r\n");

    set(qn::M_ALLOW_BOUNCE_TO_MULTIPLE, {});
    set(qn::M_FAIL_BOUNCE, {"false", "nobounce@*"});
    mail("<>");
    // Delayed refusals are still switched on from the step before, yet this 501 is sent
    // immediately. The rule looks at the sender as well as the recipient: the same address is
    // taken below once MAIL names a real sender instead of <>.
    EXPECT_EQ(rcpt("<nobounce@mail.example.test>"),
              "501 Command RCPT address <nobounce@mail.example.test> is not accepting bounces\r\n");
    mail();
    EXPECT_EQ(rcpt("<nobounce@mail.example.test>"), kFound);
}

TEST_F(Rcpt, BansAndDelayedRefusals) {
    set(qn::M_BAN_RCPTTO, {"*@banned.test", "spam*@mail.example.test"});
    mail();
    EXPECT_EQ(
        rcpt("<spammer@mail.example.test>"),
        "501 Command RCPT rejected: the sysadmin here has banned (spammer@mail.example.test)\r\n");
    EXPECT_EQ(rcpt("<x@banned.test>"),
              "501 Command RCPT rejected: the sysadmin here has banned (x@banned.test)\r\n");
    // Without delay_badrcpt a refusal leaves nothing behind in the transaction. The same
    // transaction is used further down, so the records counted there come from the delayed
    // refusals alone.
    EXPECT_TRUE(records().empty());
    EXPECT_NE(log().find("Command RCPT rejected: x@banned.test is banned"), std::string::npos);

    set(qn::M_DELAY_BADRCPT, {"true"});
    set(qn::M_MAX_RCPTS, {"1"});
    // The client sees a 250 although the address is banned; the error travels in the uinfo of the
    // record instead. The max_rcpts of 1 is set already, so that the two refused records made here
    // can be shown not to use it up.
    EXPECT_EQ(rcpt("<x@banned.test>", "ORCPT=rfc822;X@banned.test"),
              "250 Command RCPT accepted\r\n");
    EXPECT_EQ(rcpt("<a/b@mail.example.test>"), "250 Command RCPT accepted\r\n");
    const std::vector<rcpttest::fwddata> r = records();
    ASSERT_EQ(r.size(), 2u);
    // The two refused records keep the address in different forms: the banned one without
    // brackets, the one with the invalid character with them. Code that searches the chain by path
    // has to know which refusal made the record.
    EXPECT_EQ(r[0].path, "x@banned.test");
    EXPECT_EQ(r[0].uinfo, "501 The sysadmin here has banned this address");
    // The refused record names its own RCPT.
    EXPECT_EQ(r[0].rcpt, "<x@banned.test>");
    EXPECT_EQ(r[0].cur, 1);
    EXPECT_EQ(r[0].rty, 1);
    EXPECT_EQ(r[1].path, "<a/b@mail.example.test>");
    EXPECT_EQ(r[1].uinfo, "501 The recipient's name has an invalid character in it");
    EXPECT_NE(log().find("delayed DSN for x@banned.test/<sender@remote.test>"), std::string::npos);
    // A refused record counts for no limit: rcpts counts taken recipients.
    EXPECT_EQ(rcpt("<bob@mail.example.test>"), kFound);
    // bob was the first taken recipient and filled the limit of 1, in spite of the two refused
    // records before him. carol is over it, and since refusals are delayed she gets a 250 and a
    // record with the reason, not the 551 that the limit gives otherwise.
    EXPECT_EQ(rcpt("<carol@mail.example.test>"), "250 Command RCPT accepted\r\n");
    EXPECT_EQ(uinfo_of("<carol@mail.example.test>"), "501 Too many recipients for this message");
}

TEST_F(Rcpt, MessageAndSessionLimits) {
    set(qn::M_MAX_RCPTS, {"2"});
    mail();
    EXPECT_EQ(rcpt("<a@mail.example.test>"), kFound);
    EXPECT_EQ(rcpt("<b@mail.example.test>"), kFound);
    // The third recipient is over the limit of 2 and is not added to rcpts, which stays at 2. The
    // RCPT command itself still counts for the session, which matters for the total checked at the
    // end of this test.
    EXPECT_EQ(rcpt("<c@mail.example.test>"), "551 Too many RCPTs from you\r\n");
    EXPECT_EQ(chan().txn.rcpts, 2);
    // A new message starts again; an excepted client has no limit.
    mail();
    EXPECT_EQ(rcpt("<c@mail.example.test>"), kFound);
    set(qn::M_MAX_RCPT_EXCEPT_IP, {"10.0.0.*"});
    EXPECT_EQ(rcpt("<d@mail.example.test>"), kFound);
    // In this message c and d fill the limit of 2, so e is the first recipient that needs the
    // exemption. With the exception list emptied again, f passes as the fourth through
    // fromip_nolimit, a separate setting with the same effect on this limit.
    EXPECT_EQ(rcpt("<e@mail.example.test>"), kFound);
    set(qn::M_MAX_RCPT_EXCEPT_IP, {});
    set(qn::M_FROMIP_NOLIMIT, {"10.0.0.5"});
    EXPECT_EQ(rcpt("<f@mail.example.test>"), kFound);

    // The session's limit counts every RCPT command of the connection.
    set(qn::M_MAX_RCPTS, {});
    set(qn::M_FROMIP_NOLIMIT, {});
    set(qn::M_MAX_RCPTS_SESSION, {"8"});
    mail();
    EXPECT_EQ(rcpt("<g@mail.example.test>"), kFound);
    // The count by hand: a, b and c in the first message, c, d, e and f in the second, g in the
    // third, which makes 8. A limit of 8 still lets the eighth command through and refuses the
    // ninth. RSET and MAIL do not set the count back, and the exempted commands were counted too.
    EXPECT_EQ(chan().sess.rcptct, 8);
    EXPECT_EQ(rcpt("<h@mail.example.test>"),
              "503 Command RCPT rejected: Too many RCPTs from you this session\r\n");
    mail();
    EXPECT_EQ(rcpt("<h@mail.example.test>"),
              "503 Command RCPT rejected: Too many RCPTs from you this session\r\n");
    set(qn::M_FROMIP_NOLIMIT, {"10.0.0.5"});
    // The count is already past the limit, but fromip_nolimit lifts the session limit as well as
    // the message limit, so the same connection can go on.
    EXPECT_EQ(rcpt("<h@mail.example.test>"), kFound);
}

// The first part calls the parser directly, one word at a time. The rows show the flag bits: NEVER
// 0x08, SUCCESS 0x10, FAILURE 0x20, DELAY 0x40, so SUCCESS,FAILURE gives 0x30. Values are folded
// to lower case, and a word the parser does not know, such as SIZE=100, is passed over without an
// error.
TEST_F(Rcpt, DsnParameters) {
    struct {
        const char* word;
        int ok;
        const char* reply;
        int flags;
        const char* orcpt;
    } cases[] = {
        {"", 1, "", 0, ""},
        {"SIZE=100", 1, "", 0, ""},
        {"NOTIFY=SUCCESS,FAILURE", 1, "", 0x30, ""},
        {"notify=never", 1, "", 0x08, ""},
        {"NOTIFY=delay", 1, "", 0x40, ""},
        {"NOTIFY", 0, "501 NOTIFY requires a value\r\n", 0, ""},
        {"NOTIFY=", 0, "501 NOTIFY requires a value\r\n", 0, ""},
        {"NOTIFY=SUCCESS,NEVER", 0, "501 NOTIFY=NEVER cannot be used with other notify values\r\n",
         0x10, ""},
        {"NOTIFY=NEVER,DELAY", 0, "501 NOTIFY=NEVER cannot be used with other notify values\r\n",
         0x08, ""},
        {"NOTIFY=SOMETIMES", 0, "501 Unknown NOTIFY value sometimes\r\n", 0, ""},
        {"NOTIFY=success,\x01", 0, "501 Unknown NOTIFY value ?\r\n", 0x10, ""},
        {"ORCPT=rfc822;Bob@Example.TEST", 1, "", 0, "rfc822;bob@example.test"},
        {"ORCPT", 0, "501 ORCPT requires a value\r\n", 0, ""},
        {"ORCPT=rfc822;a\x01"
         "b",
         0, "501 ORCPT value is not valid\r\n", 0, ""},
    };
    for (const auto& c : cases) {
        // A fresh extrcpt for each row, because the parser adds to what it is given. On an error
        // the bits read before it stay set: SUCCESS,NEVER fails but leaves 0x10. A caller must go
        // by the return value and not by the flags.
        mta::extrcpt e;
        std::string reply;
        EXPECT_EQ(mta::rcpt_param_parse(c.word, e, reply), c.ok) << c.word;
        EXPECT_EQ(reply, c.reply) << c.word;
        EXPECT_EQ(e.flags, c.flags) << c.word;
        EXPECT_EQ(e.orcpt, c.orcpt) << c.word;
    }
    // Twice in one RCPT.
    mail();
    // Several values belong in one NOTIFY, separated by commas. A second NOTIFY word is an error
    // even where its value could be combined with the first, and so is a repeated ORCPT with the
    // same value.
    EXPECT_EQ(rcpt("<bob@mail.example.test>", "NOTIFY=FAILURE NOTIFY=DELAY"),
              "501 Multiple NOTIFY commands are not permitted\r\n");
    EXPECT_EQ(rcpt("<bob@mail.example.test>", "ORCPT=rfc822;a@b ORCPT=rfc822;a@b"),
              "501 Multiple ORCPT commands are not permitted\r\n");
    // Words past the third are parameters of their own.
    EXPECT_EQ(rcpt("<bob@mail.example.test>", "X=1 Y=2 NOTIFY=NEVER NOTIFY=DELAY"),
              "501 Multiple NOTIFY commands are not permitted\r\n");
    // Each RCPT above was refused for its parameters, and none of them left a record, although bob
    // is a valid local recipient.
    EXPECT_TRUE(records().empty());
    // They reach the records, and the next RCPT starts afresh.
    EXPECT_EQ(rcpt("<bob@mail.example.test>", "NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;BOB@x.TEST"),
              kFound);
    // carol is sent without parameters straight after bob in the same transaction. Her record must
    // show flags 0 and an empty orcpt; otherwise bob's notification wishes would be applied to
    // her.
    EXPECT_EQ(rcpt("<carol@mail.example.test>"), kFound);
    const std::vector<rcpttest::fwddata> r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].flags, 0x30);
    EXPECT_EQ(r[0].orcpt, "rfc822;bob@x.test");
    EXPECT_EQ(r[1].flags, 0);
    EXPECT_EQ(r[1].orcpt, "");
}

// --- relaying ---------------------------------------------------------------------------

TEST_F(Rcpt, RelayRules) {
    struct Case {
        std::vector<std::pair<int, const char*>> settings;
        const char* from;
        const char* reply;  // nullptr: refused
    };
    const Case cases[] = {
        {{}, "<s@remote.test>", nullptr},
        {{{qn::M_RELAY_TO, "*.partner.test"}},
         "<s@remote.test>",
         "250 Command RCPT (remote) OK\r\n"},
        {{{qn::M_SUSPEND_DOMAIN, "out.partner.test"}},
         "<s@remote.test>",
         "250 Command RCPT (remote) OK\r\n"},
        {{{qn::M_RELAY_TO_GATEWAY, "true"}, {qn::M_GATEWAY, "out.partner.test relay.host"}},
         "<s@remote.test>",
         "250 Command RCPT (remote) OK\r\n"},
        // A catch-all gateway line does not make every domain a destination.
        {{{qn::M_RELAY_TO_GATEWAY, "true"}, {qn::M_GATEWAY, "* relay.host"}},
         "<s@remote.test>",
         nullptr},
        {{{qn::M_FORWARD_FROM, "mine.test"}},
         "<s@mine.test>",
         "250 Command RCPT (non-local) OK\r\n"},
        {{{qn::M_FORWARD_FROM, "mine.test"}}, "<s@remote.test>", nullptr},
        {{{qn::M_FORWARD_FROM, "boss@*"}},
         "<boss@remote.test>",
         "250 Command RCPT (non-local) OK\r\n"},
        // The bounce sender is judged by the HELO name.
        {{{qn::M_FORWARD_FROM, "client.test"}}, "<>", "250 Command RCPT (non-local) OK\r\n"},
        {{{qn::M_FORWARD_FROM_AND_IP, "mine.test 10.0.0.*"}},
         "<s@mine.test>",
         "250 Command RCPT (non-local) OK\r\n"},
        {{{qn::M_FORWARD_FROM_AND_IP, "mine.test 10.9.0.*"}}, "<s@mine.test>", nullptr},
        {{{qn::M_FORWARD_FROM_AND_IP, "s@mine.test 10.0.0.5"}},
         "<s@mine.test>",
         "250 Command RCPT (non-local) OK\r\n"},
        {{{qn::M_FORWARD_FROM_IP, "10.0.0.1-9"}}, "<s@remote.test>", "250 Command RCPT OK\r\n"},
        {{{qn::M_FORWARD_FROM_IP, "10.0.1.*"}}, "<s@remote.test>", nullptr},
    };
    for (const Case& c : cases) {
        // Settings outlive a turn of the loop, so all seven relay settings are removed before a
        // row puts in its own. Otherwise a permission from an earlier row could let a later one
        // pass.
        for (const int id :
             {qn::M_RELAY_TO, qn::M_SUSPEND_DOMAIN, qn::M_RELAY_TO_GATEWAY, qn::M_GATEWAY,
              qn::M_FORWARD_FROM, qn::M_FORWARD_FROM_AND_IP, qn::M_FORWARD_FROM_IP})
            qn::qnc_remove(id);
        for (const auto& [id, v] : c.settings) qn::qnc_putn(id, v);
        // This runs after each change of forward_from_ip, including the rows where the setting was
        // just removed, so that a row is judged by its own address list and not by the one before
        // it.
        qn::lib_prepfastmatchipconf(qn::M_FORWARD_FROM_IP, 1);
        mail(c.from);
        const std::string what = std::string(c.settings.empty() ? "none" : c.settings[0].second);
        EXPECT_EQ(rcpt("<x@out.partner.test>"), c.reply ? c.reply : kNoRelay) << what;
        // A relayed recipient keeps its angle brackets in the record, unlike a local one, and is
        // counted in remrcpts. A refused one leaves neither a record nor a count.
        EXPECT_EQ(paths(), c.reply ? std::vector<std::string>{"<x@out.partner.test>"}
                                   : std::vector<std::string>{})
            << what;
        EXPECT_EQ(chan().txn.remrcpts, c.reply ? 1 : 0) << what;
    }
    EXPECT_NE(log().find("Command RCPT NOT OK (no relaying permission)"), std::string::npos);
    EXPECT_NE(log().find("Relaying permitted by forward_from_ip"), std::string::npos);

    // POP before SMTP and the relay-check process.
    for (const int id : {qn::M_FORWARD_FROM_IP}) qn::qnc_remove(id);
    qn::lib_prepfastmatchipconf(qn::M_FORWARD_FROM_IP, 1);
    mail();
    // The session flags are set by hand and cleared again before the next case, so that each one
    // is shown to permit relaying without help from the other. The last address list was removed
    // just above for the same reason.
    chan().sess.recentpop = 1;
    EXPECT_EQ(rcpt("<x@out.partner.test>"), "250 Command RCPT OK\r\n");
    chan().sess.recentpop = 0;
    chan().sess.processrelay = 1;
    EXPECT_EQ(rcpt("<y@out.partner.test>"), "250 Command RCPT OK\r\n");
    chan().sess.processrelay = 0;

    // Authenticated sessions.
    set(qn::M_AUTH_ALLOW, {"relay"});
    // auth_allow and the state of the session have to fit together. "relay" accepts AUTH_SUCCESS;
    // "relayparam" does not and needs AUTH_RLYSUCCESS. An authenticated session that does not fit
    // is not refused for it: the remaining rules are tried, and here none of them permits the
    // recipient.
    chan().auth.authstate = mta::AUTH_SUCCESS;
    chan().auth.authuser = "bob";
    EXPECT_EQ(rcpt("<z@out.partner.test>"), "250 Command RCPT OK (authenticated channel)\r\n");
    set(qn::M_AUTH_ALLOW, {"relayparam"});
    EXPECT_EQ(rcpt("<w@out.partner.test>"), kNoRelay) << "falls through to the other rules";
    chan().auth.authstate = mta::AUTH_RLYSUCCESS;
    EXPECT_EQ(rcpt("<w@out.partner.test>"), "250 Command RCPT OK (authenticated user)\r\n");
    // The login is taken back so that the delayed refusal at the end of the test really has no
    // permission left to lean on.
    chan().auth.authstate = mta::AUTH_NONE;
    EXPECT_NE(log().find("Command RCPT OK (authenticated user. User bob)"), std::string::npos);

    // A delayed refusal.
    set(qn::M_AUTH_ALLOW, {});
    set(qn::M_DELAY_BADRCPT, {"true"});
    mail();
    EXPECT_EQ(rcpt("<x@out.partner.test>"), "250 Command RCPT accepted\r\n");
    EXPECT_EQ(uinfo_of("<x@out.partner.test>"),
              "501 Recipient is not local, and you do not have relay permission");
}

// Addresses that name a remote mailbox in another guise: with the default
// settings none is relayed; each is refused naming the client, or is a local
// name that no user has.
TEST_F(Rcpt, NoRelayingWhateverTheAddressLooksLike) {
    // The fixture's usual method finds any name, which would turn an address wrongly treated as
    // local into a success. With unix_user the name has to exist on the host, so the cases with
    // nosuchuser can be refused and root can be found.
    method("unix_user");
    const char* const vectors[] = {
        "<u@evil.test>",
        "<U@EVIL.TEST>",
        "<u@evil.test.>",
        "<u@[192.0.2.1]>",
        "<u@mail.example.test.evil.test>",
        "<@mail.example.test:u@evil.test>",
        "<@mail.example.test,@other.example.test:u@evil.test>",
        "<u%evil.test@mail.example.test>",
        "<u%evil.test%mail.example.test@other.example.test>",
        "<\"u%evil.test\"@mail.example.test>",
        "<evil.test!u@mail.example.test>",
        "<evil.test!u>",
        "<mail.example.test!evil.test!u@mail.example.test>",
        "<\"u@evil.test\"@mail.example.test>",
        "<u@evil.test@mail.example.test>",
        "<\"u@mail.example.test\"@evil.test>",
        "<u%mail.example.test@evil.test>",
        "<@evil.test:u%evil2.test@mail.example.test>",
    };
    for (const char* v : vectors) {
        mail();
        EXPECT_EQ(rcpt(v), kNoRelay) << v;
        EXPECT_TRUE(records().empty()) << v;
        EXPECT_FALSE(paused()) << v;
    }
    // At a local domain, a route to a local name that is nobody.
    mail();
    // The mailbox behind the route is local, so the user lookup decides and relaying is not the
    // question. The reply repeats the address as the client sent it, route included. In the next
    // case the hidden domain is itself a local one, with the same outcome.
    EXPECT_EQ(rcpt("<@evil.test:nosuchuser@mail.example.test>"),
              "550 Command RCPT User <@evil.test:nosuchuser@mail.example.test> not OK\r\n");
    EXPECT_EQ(rcpt("<nosuch%other.example.test@mail.example.test>"),
              "550 Command RCPT User <nosuch%other.example.test@mail.example.test> not OK\r\n");
    EXPECT_TRUE(records().empty());

    // A client that may relay has the route stripped: the first hop never
    // decides where the mail goes; hidden domains go as the mailbox they name.
    set(qn::M_FORWARD_FROM_IP, {"10.0.0.5"});
    qn::lib_prepfastmatchipconf(qn::M_FORWARD_FROM_IP, 1);
    mail();
    EXPECT_EQ(rcpt("<@evil.test:u@far.test>"), "250 Command RCPT OK\r\n");
    EXPECT_EQ(rcpt("<@mail.example.test,@evil.test:v@far.test>"), "250 Command RCPT OK\r\n");
    EXPECT_EQ(rcpt("<w%far.test@mail.example.test>"), "250 Command RCPT OK\r\n");
    EXPECT_EQ(rcpt("<\"x@far.test\"@mail.example.test>"), "250 Command RCPT OK\r\n");
    EXPECT_EQ(paths(), (std::vector<std::string>{"<u@far.test>", "<v@far.test>", "<w@far.test>",
                                                 "<x@far.test>"}));
    // A route to a local user is that user's, route or no_route.
    set(qn::M_NO_ROUTE, {"false"});
    EXPECT_EQ(rcpt("<@evil.test:root@mail.example.test>"), kFound);
    EXPECT_EQ(paths().back(), "root@mail.example.test");
}

// rcpt_final takes the address without its angle brackets and returns the mailbox it finally
// means. A local part is opened only while the domain belongs to this host; hidden tells that this
// happened. Dropping a route does not set it, and a quoted address at evil.test stays as it is,
// since reading it is the remote host's business.
TEST_F(Rcpt, FinalMailbox) {
    struct {
        const char* bare;
        const char* address;
        const char* domain;
        bool hidden;
    } cases[] = {
        {"u@evil.test", "u@evil.test", "evil.test", false},
        {"u@mail.example.test", "u@mail.example.test", "mail.example.test", false},
        {"@a.test,@b.test:u@c.test", "u@c.test", "c.test", false},
        {"u%evil.test@mail.example.test", "u@evil.test", "evil.test", true},
        {"u%h1.test%h2.test@mail.example.test", "u%h1.test@h2.test", "h2.test", true},
        {"u%other.example.test@mail.example.test", "u@other.example.test", "other.example.test",
         true},
        {"h.test!u@mail.example.test", "u@h.test", "h.test", true},
        {"a.test!b.test!u@mail.example.test", "b.test!u@a.test", "a.test", true},
        {"\"u@evil.test\"@mail.example.test", "u@evil.test", "evil.test", true},
        {"\"john smith\"@mail.example.test", "\"john smith\"@mail.example.test",
         "mail.example.test", false},
        {"u@evil.test@mail.example.test", "u@evil.test", "evil.test", true},
        {"\"u@mail.example.test\"@evil.test", "\"u@mail.example.test\"@evil.test", "evil.test",
         false},
    };
    for (const auto& c : cases) {
        const mta::FinalAddr f = mta::rcpt_final(c.bare);
        EXPECT_EQ(f.address, c.address) << c.bare;
        EXPECT_EQ(f.domain, c.domain) << c.bare;
        EXPECT_EQ(f.hidden, c.hidden) << c.bare;
        EXPECT_FALSE(f.broken) << c.bare;
    }
    // What a local part hides must be a mailbox, with a local part and a
    // domain, split the one way.
    for (const char* broken :
         {"u!@mail.example.test", "!u@mail.example.test", "\"@far.test\"@mail.example.test",
          "u%@mail.example.test", "%far.test@mail.example.test", "\"u@\"@mail.example.test",
          "\"u@far.test\\\"\"@mail.example.test"})
        EXPECT_TRUE(mta::rcpt_final(broken).broken) << broken;
    // Endless local hops are judged as remote.
    std::string deep = "u";
    // Opening one hop gives a local domain again, so this address would stay local for 40 rounds.
    // The result must carry a domain that lib_isme calls remote: an address that cannot be opened
    // to the end then needs relay permission and is not taken as local.
    for (int i = 0; i < 40; ++i) deep += "%mail.example.test";
    EXPECT_EQ(qn::lib_isme(mta::rcpt_final(deep + "@mail.example.test").domain), qn::DOM_REMOTE);

    std::string a = "<@a.test,@b.test:u@c.test>";
    // The string is changed in place. The route goes only if a mailbox follows it; the loop below
    // shows that a route without a colon, or with nothing after it, stays as it was and is left
    // for the caller to refuse.
    mta::remove_route(a);
    EXPECT_EQ(a, "<u@c.test>");
    for (const char* same : {"<u@c.test>", "<@a.test>", "<@a.test:>"}) {
        std::string s = same;
        mta::remove_route(s);
        EXPECT_EQ(s, same);
    }
    std::string q = "<john smith@x.test>";
    mta::cmd_rcpt_checkspaces(q);
    EXPECT_EQ(q, "<\"john smith\"@x.test>");
    // A second call must change nothing. If the quotes were added again, an address that passes
    // through this step twice would no longer name the same mailbox.
    mta::cmd_rcpt_checkspaces(q);
    EXPECT_EQ(q, "<\"john smith\"@x.test>");
}

// rcpt_local_refusal returns nullptr for a name that may be used, and a reason otherwise. The
// local part and the domain go into the name of a drop file, as owner__mail.example.test further
// down, which is why separators, empty labels and double dots are turned away in both, also inside
// an address literal.
TEST_F(Rcpt, WhatALocalMailboxMayBe) {
    struct {
        const char* local;
        const char* domain;
        bool ok;
    } cases[] = {
        {"bob", "mail.example.test", true},
        {"bob.smith", "mail.example.test", true},
        {"john smith", "mail.example.test", true},  // a quoted local part, unquoted
        {"b_o-b+x", "a-b.wild.test.", true},
        {"bob", "[192.0.2.1]", true},
        {"bob", "[IPv6:2001:db8::1]", true},
        {"", "mail.example.test", false},
        {"@x", "mail.example.test", false},
        {"/x", "mail.example.test", false},
        {"x\\y", "mail.example.test", false},
        {"|prog", "mail.example.test", false},
        {"..", "mail.example.test", false},
        {"a..b", "mail.example.test", false},
        {"a\tb", "mail.example.test", false},
        {"a\"", "mail.example.test", false},
        {"bob", "", false},
        {"bob", "a/b.wild.test", false},
        {"bob", "../wild.test", false},
        {"bob", ".wild.test", false},
        {"bob", "a..wild.test", false},
        {"bob", "a\"b.test", false},
        {"bob", "a b.test", false},
        {"bob", "[1.2.3.4", false},
        {"bob", "[1/2]", false},
        {"bob", "[a..b:c]", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mta::rcpt_local_refusal(c.local, c.domain) == nullptr, c.ok)
            << c.local << " @ " << c.domain;
    // The domains a wildcard host_domain takes are host names, not paths.
    set(qn::M_HOST_DOMAIN, {"mail.example.test", "*.wild.test"});
    qn::match_reset_for_test();
    qn::lib_prepdomtable(0);
    for (const char* rcpt : {"<u@a/b.wild.test>", "<u@../b.wild.test>", "<\"/x@\\\"y>"}) {
        mail();
        // The loop variable hides the fixture's rcpt(), hence the this->. The lookup method in use
        // finds any name, so a 501 here can come only from the shape of the address and not from
        // an unknown user.
        EXPECT_EQ(this->rcpt(rcpt).substr(0, 4), "501 ") << rcpt;
        EXPECT_TRUE(records().empty()) << rcpt;
    }
    mail();
    EXPECT_EQ(this->rcpt("<u@a.wild.test>"), kFound);
}

// --- the tarpit ---------------------------------------------------------------------------

TEST_F(Rcpt, TarpitWaitsOnTheClockWhileOthersAreServed) {
    set(qn::M_TARPIT_START, {"3"});
    // With a start of 3 the first five RCPTs are still answered at once: the wait is counted in
    // whole seconds for two commands past the start, and the sixth is the first to reach one.
    mail();
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(rcpt("<u" + std::to_string(i) + "@mail.example.test>"), kFound) << i;
    // The sixth waits one second: no reply, paused, a wake-up mark for it.
    qn::wake_take();
    // An empty result means that no reply was written at all; the command is held back with its
    // parameters. The mark must have been cleared just before, so that the time read from
    // wake_take below is the one this command asked for: the start time in milliseconds plus 1000.
    EXPECT_EQ(rcpt("<u6@mail.example.test>", "NOTIFY=FAILURE"), "");
    EXPECT_TRUE(paused());
    EXPECT_EQ(qn::wake_take(), kT0 * 1000 + 1000);

    // Another connection is served at once meanwhile.
    constexpr int kOther = 7;
    mta::TcpChan& t = mta::tcp_chan(kOther);
    t.sock = fake_sock_;
    t.state = mta::T_WAITCMD;
    t.ipnum = "10.0.0.7";
    mta::chan_init(kOther);
    written()[kOther].clear();
    mta::cmd_do(kOther, "HELO other.test");
    mta::cmd_do(kOther, "MAIL FROM:<a@remote.test>");
    mta::cmd_do(kOther, "RCPT TO:<bob@mail.example.test>");
    // The other channel was driven with cmd_do directly, so its buffer holds the replies to HELO,
    // MAIL and RCPT together and is searched rather than compared.
    EXPECT_NE(written()[kOther].find(kFound), std::string::npos);

    qn::clock_advance_for_test(999);
    // One millisecond before the time is up nothing may be released. The mark has to be set anew
    // on this pass because reading it with wake_take used it up; without that, the loop that
    // sleeps until the mark would not know when to come back for this channel.
    mta::cmd_tarpit();
    EXPECT_EQ(written()[kChan], "");
    EXPECT_TRUE(paused());
    EXPECT_EQ(qn::wake_take(), kT0 * 1000 + 1000) << "marked again on every pass";
    qn::clock_advance_for_test(1);
    mta::cmd_tarpit();
    EXPECT_EQ(written()[kChan], kFound);
    EXPECT_FALSE(paused());
    // The record is made when the command is released, from the words kept in tarparam.
    // NOTIFY=FAILURE arrives as 0x20, and tarparam is emptied so that a later pass does not run
    // the command a second time.
    EXPECT_EQ(records().back().path, "u6@mail.example.test");
    EXPECT_EQ(records().back().flags, 0x20) << "its parameters were kept";
    EXPECT_TRUE(chan().sess.tarparam.empty());

    // The released command counted again: the seventh is the eighth, 2 s.
    EXPECT_EQ(rcpt("<u7@mail.example.test>"), "");
    // u6 was counted as the sixth when it came in and as the seventh when it was released, so u7
    // is number 8 and waits two seconds: still held after 1999 ms, answered after 2000.
    EXPECT_EQ(chan().sess.rcptct, 8);
    qn::clock_advance_for_test(1999);
    mta::cmd_tarpit();
    EXPECT_EQ(written()[kChan], "");
    qn::clock_advance_for_test(1);
    mta::cmd_tarpit();
    EXPECT_EQ(written()[kChan], kFound);
    const std::string l = log();
    EXPECT_NE(l.find("At 1700000000 a message from 10.0.0.5 got stuck in the tarpit until "
                     "1700000001 seconds"),
              std::string::npos);
    EXPECT_NE(l.find("At 1700000001, a message from 10.0.0.5 got freed from the tarpit at "
                     "1700000001 seconds"),
              std::string::npos);

    // The delay grows by one second for every two RCPTs and stops at 60.
    chan().sess.rcptct = 500;
    qn::wake_take();
    EXPECT_EQ(rcpt("<u8@mail.example.test>"), "");
    // A count of 500 would give several minutes by the same rule; the wait is cut to 60000 ms.
    // This checks the wake-up time directly instead of letting the clock run.
    EXPECT_EQ(chan().sess.wakeup, qn::clock_ms() + 60000);
    // The table of channels is shared by the whole process, so the second connection is reset and
    // closed by hand before the next test.
    mta::chan_init(kOther);
    t.sock = -1;
    t.state = mta::T_CLOSED;
}

TEST_F(Rcpt, TarpitExemptionsAndConnectionsThatWent) {
    set(qn::M_TARPIT_START, {"5"});
    mail();
    // All eight commands are answered at once although the start is 5. They are still counted, so
    // the first RCPT after notar is cleared has to wait immediately.
    chan().sess.notar = 1;
    for (int i = 1; i <= 8; ++i) EXPECT_EQ(rcpt("<u@mail.example.test>"), kFound) << i;

    // A tarpitted connection that closes is never answered, not even when
    // a newer connection takes its channel.
    chan().sess.notar = 0;
    EXPECT_EQ(rcpt("<late@mail.example.test>"), "");
    mta::cmd_event(kChan, "", mta::CE_CLOSE);
    qn::clock_advance_for_test(120000);
    // Two minutes are longer than the longest wait of 60 seconds, so the command would be due by
    // now. Closing the connection has dropped it, and nothing is written to the channel.
    mta::cmd_tarpit();
    EXPECT_EQ(written()[kChan], "");
    EXPECT_TRUE(chan().sess.tarparam.empty()) << "forgotten with its connection";

    // Nor does a newer connection on the channel get it.
    mta::tcp_chan(kChan).state = mta::T_WAITCMD;
    mta::chan_init(kChan);
    cmd("HELO client.test");
    mail();
    EXPECT_EQ(rcpt("<again@mail.example.test>"), kFound);
    chan().sess.rcptct = 10;
    EXPECT_EQ(rcpt("<old@mail.example.test>"), "");
    // Raising gen alone imitates a new connection on the same channel number while the held words
    // are still there. The release compares more than the channel number, so the words are dropped
    // without a reply and no record for old appears next to the one for again.
    mta::tcp_chan(kChan).gen++;  // the channel changed hands meanwhile
    qn::clock_advance_for_test(120000);
    mta::cmd_tarpit();
    EXPECT_EQ(written()[kChan], "");
    EXPECT_TRUE(chan().sess.tarparam.empty()) << "the words of another connection are dropped";
    EXPECT_EQ(paths(), std::vector<std::string>{"again@mail.example.test"});
}

// --- bad recipients and blocklists ------------------------------------------------------

TEST_F(Rcpt, BadRecipientActions) {
    set(qn::M_BADRCPTS_ACTION, {"3 reject", "5 drop", "4 other"});
    struct {
        int badrcpts;
        int action;
    } cases[] = {{0, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 2}, {9, 2}};
    // The action with the highest count that has been reached applies, whatever the order of the
    // lines: 3 gives 1 (reject), 5 and 9 give 2 (drop), and 2 is below them all and gives 0. The
    // line "4 other" leaves the result at 1.
    for (const auto& c : cases) {
        chan().sess.badrcpts = c.badrcpts;
        EXPECT_EQ(mta::cmd_badrcptaction(kChan), c.action) << c.badrcpts;
    }
    set(qn::M_BADRCPTS_ACTION, {"2 drop", "2 reject"});
    chan().sess.badrcpts = 2;
    EXPECT_EQ(mta::cmd_badrcptaction(kChan), 1) << "the later of two equal counts wins";

    set(qn::M_BADRCPTS_ACTION, {"3 reject", "5 drop"});
    method("unix_user");
    mail();
    chan().sess.badrcpts = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rcpt("<nosuchuser@mail.example.test>"),
                  "550 Command RCPT User <nosuchuser@mail.example.test> not OK\r\n");
    EXPECT_EQ(chan().sess.badrcpts, 3);
    // root exists and would be accepted, but the three bad recipients have reached the reject
    // count, and this check comes before the lookup. The next command, at five, gets no reply at
    // all: the channel is closing and the client's address is remembered as bad.
    EXPECT_EQ(rcpt("<root@mail.example.test>"),
              "503 Command RCPT rejected: Too many bad RCPTs from you this session\r\n");
    chan().sess.badrcpts = 5;
    EXPECT_EQ(rcpt("<root@mail.example.test>"), "") << "dropped without a reply";
    EXPECT_TRUE(closing());
    EXPECT_TRUE(mta::tcp_checkbad("10.0.0.5"));
    EXPECT_TRUE(records().empty()) << "nothing ran after the drop";
    // The missing log line shows that the command ended with the drop. Going on would have worked
    // on a connection that is already being closed.
    EXPECT_EQ(log().find("process_address (root@mail.example.test)"), std::string::npos);
}

TEST_F(Rcpt, BlocklistActionsAndBadRcpt) {
    mta::datalist_head rules;
    // The session holds a plain pointer to a list that lives in this test function. It has to be
    // set back to nullptr before the function returns, or the session would point to a list that
    // is gone.
    chan().sess.rblrules = &rules;
    auto hit = [&](int action, const char* zone, const char* param) {
        rules.clear();
        rules.push_front(mta::datalist{action, 0, zone, param});
    };
    mail();
    hit(2, "bl.test", "");
    // With action 2 the client gets a 250 but the recipient leaves no record, so nothing would be
    // delivered to bob. With action 5 the record is made for the address given in the rule, and
    // bob himself does not appear in the chain.
    EXPECT_EQ(rcpt("<bob@mail.example.test>"), "250 Command RCPT accepted\r\n");
    EXPECT_TRUE(records().empty());
    hit(5, "bl.test", "<trap@mail.example.test>");
    EXPECT_EQ(rcpt("<bob@mail.example.test>"), "250 Command RCPT accepted\r\n");
    EXPECT_EQ(paths(), std::vector<std::string>{"<trap@mail.example.test>"});
    // A recipient excepted from the zone goes on.
    set(qn::M_RBL_EXCEPT_RCPT, {"bl.test abuse@*"});
    hit(2, "bl.test", "");
    EXPECT_EQ(rcpt("<abuse@mail.example.test>"), kFound);
    chan().sess.rblrules = nullptr;

    set(qn::M_BAD_RCPT, {"reject *@mail.example.test", "vanish spamtrap@*"});
    mail();
    EXPECT_EQ(rcpt("<bob@other.example.test>"), kFound);
    EXPECT_EQ(chan().txn.rcptaction, 0);
    EXPECT_EQ(rcpt("<bob@mail.example.test>"), kFound);
    // bad_rcpt does not change the reply; it marks the transaction through rcptaction, 1 for a
    // reject line and 2 for a vanish line. The spamtrap address matches both lines and raises the
    // value from 1 to 2.
    EXPECT_EQ(chan().txn.rcptaction, 1);
    EXPECT_EQ(rcpt("<spamtrap@mail.example.test>"), kFound);
    EXPECT_EQ(chan().txn.rcptaction, 2);
}

TEST_F(Rcpt, SenderDomainsAndSizeAndScanRules) {
    set(qn::M_DOMAIN_BLOCK, {"mail.example.test hated.test"});
    mail("<s@hated.test>");
    EXPECT_EQ(rcpt("<bob@mail.example.test>"),
              "551 The destination domain is rejecting mail from you (10.0.0.5)\r\n");
    // The block belongs to one recipient domain, so the same sender still reaches
    // other.example.test in the same transaction.
    EXPECT_EQ(rcpt("<bob@other.example.test>"), kFound);
    chan().txn.revpath = "<nodomain>";
    // The sender is replaced by hand with one that has no domain to compare. For a recipient
    // domain with a block list this is refused rather than let through.
    EXPECT_EQ(rcpt("<bob@mail.example.test>"), "551 Invalid FROM address (10.0.0.5)\r\n");

    set(qn::M_NO_MAX_MSGSIZE, {"big@*"});
    mail();
    // The flag starts at 1 for a new message, before any recipient is known, and can only be lost:
    // the first recipient outside the list sets it to 0, and a later one from the list does not
    // bring it back.
    EXPECT_EQ(chan().txn.nomaxsize, 1);
    rcpt("<big@mail.example.test>");
    EXPECT_EQ(chan().txn.nomaxsize, 1);
    rcpt("<small@mail.example.test>");
    EXPECT_EQ(chan().txn.nomaxsize, 0);
    rcpt("<big@mail.example.test>");
    EXPECT_EQ(chan().txn.nomaxsize, 0) << "one recipient outside the list is enough";

    set(qn::M_DOMAIN_VSCAN_SKIP, {"other.example.test"});
    mail();
    const int start = chan().txn.domvscanskip;
    EXPECT_EQ(start, 1);
    rcpt("<a@other.example.test>");
    EXPECT_EQ(chan().txn.domvscanskip, 1);
    rcpt("<a@mail.example.test>");
    EXPECT_EQ(chan().txn.domvscanskip, 0);
    set(qn::M_DOMAIN_VSCAN_DO, {"mail.example.test"});
    rcpt("<b@mail.example.test>");
    // The three values have an order. The message starts at 1, a recipient outside the skip list
    // brings it to 0, and one from the domain_vscan_do list sets 2. From then on a recipient from
    // the skip list no longer changes it.
    EXPECT_EQ(chan().txn.domvscanskip, 2);
    rcpt("<b@other.example.test>");
    EXPECT_EQ(chan().txn.domvscanskip, 2);
}

// --- virtual users and domain users -----------------------------------------------------------

TEST_F(Rcpt, PreTablesAndDomainUsers) {
    set(qn::M_VIRTUAL_USER_PRE, {put("virt.pre",
                                     "@a.test\t%1@mail.example.test\n"
                                     "joe@b.test\tjsmith@other.example.test\n")
                                     .c_str()});
    mta::virt_init();
    mail();
    EXPECT_EQ(rcpt("<bob@a.test>"), kFound);
    EXPECT_EQ(rcpt("<joe@b.test>"), kFound);
    EXPECT_EQ(rcpt("<ann@b.test>"), kNoRelay);
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"bob@mail.example.test", "jsmith@other.example.test"}));
    EXPECT_EQ(records()[0].rcpt, "<bob@a.test>") << "the record keeps the RCPT as given";

    const std::string du = put("domusers", "*@shop.test owner@mail.example.test\n");
    set(qn::M_DOMUSERS, {du.c_str()});
    std::string reason;
    // The file is read here explicitly, and a failed load stops the test with its reason;
    // otherwise the RCPT below would fail with a relay refusal that hides the cause.
    ASSERT_EQ(mta::domuser_reload(du.c_str(), reason), 1) << reason;
    mail();
    EXPECT_EQ(rcpt("<sales@shop.test>"), kFound);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].path, "owner@mail.example.test");
    // The drop file's full path stands between asterisks in uinfo. Its name joins the mailbox and
    // domain of the real user with two underscores, so owner at two local domains would not share
    // a file.
    EXPECT_NE(records()[0].uinfo.find("*" + mail_ + "owner__mail.example.test*"), std::string::npos)
        << records()[0].uinfo;
    EXPECT_NE(log().find("User sales@shop.test is really domainuser owner@mail.example.test "
                         "(dropping as owner__mail.example.test)"),
              std::string::npos);
}

// --- one reply per RCPT -----------------------------------------------------------------------

TEST_F(Rcpt, OneReplyPerRcptOnceEveryStepIsIn) {
    aliases("team: a@remote.test, b, |/usr/bin/prog\n");
    set(qn::M_FORWARD_CC, {"*@mail.example.test archive@remote.test"});
    method("external");
    mail();
    EXPECT_EQ(rcpt("<team@mail.example.test>"), "") << "the lookup of b is still out";
    EXPECT_TRUE(paused());
    // Of the three alias members only b needs a user lookup. The remote address and the pipe are
    // settled without one, yet their results must not produce a reply while b is still open.
    ASSERT_EQ(asked().size(), 1u);
    // The copy rule's step came first: its reply answers the RCPT.
    const std::string out = answer("+OK b config 1/1");
    EXPECT_EQ(out, "250 Command RCPT User OK\r\n");
    EXPECT_EQ(lines(out), 1);
    EXPECT_FALSE(paused());
    // One RCPT was spread over several steps here. The two counters being equal means that every
    // step has reported back, which is the condition for sending the single reply and ending the
    // pause.
    EXPECT_EQ(chan().txn.nusers, chan().txn.upto);
    EXPECT_EQ(paths(), (std::vector<std::string>{"<archive@remote.test>", "<a@remote.test>",
                                                 "<|/usr/bin/prog|mail.example.test>", "b"}));
}

}  // namespace
