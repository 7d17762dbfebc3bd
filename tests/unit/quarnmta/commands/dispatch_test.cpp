// dispatch_test.cpp - command lines and the simple verbs.
//
// Lines go in through cmd_do as the channel layer delivers them; the tests
// read the replies written to the channel, the connection record and the
// log: splitting into verb and parameters, credential masking in the log,
// the drop rules, bad-command counting, HELO/EHLO with the keyword lines
// the settings call for, HELP, RSET, QUIT, VRFY and the fixed replies.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "cmd_fixture.h"
#include "common/maillib.h"
#include "shared/clock.h"

namespace {

using cmdtest::CmdTest;
using Dispatch = CmdTest;

// The log line shows how the words were split: the verb in lower case, then four parameters with
// one blank before each, empty ones included. With two parameters given, two blanks end the line.
// The fourth parameter takes the rest of the line, so "a b c d e f" gives a, b, c and "d e f".
// Quotes and angle brackets hold a blank inside one word, and "FROM:" is joined to the address
// that follows it.
TEST_F(Dispatch, SplitsWordsIntoVerbAndFourParameters) {
    // With a HELO name the log says "from domain client.test"; without one it would show the
    // client's IP address there.
    cmd("HELO client.test");
    struct {
        const char* line;
        const char* logged;  // after "Command from domain client.test [10.0.0.5]: "
    } cases[] = {
        {"MAIL FROM:<a@b.test> SIZE=10", "mail FROM:<a@b.test> SIZE=10  "},
        {"MAIL FROM: <a@b.test> SIZE=10", "mail FROM:<a@b.test> SIZE=10  "},
        {"NoOp a b c d e f", "noop a b c d e f"},
        {"vrfy \"a b\" <c d>", "vrfy \"a b\" <c d>  "},
        {"rset FROM:", "rset FROM:   "},
    };
    for (const auto& c : cases) {
        cmd(c.line);
        // Ends the transaction a MAIL case may have opened, so the next MAIL line starts with none
        // under way.
        cmd("RSET");
        // The closing newline is part of the searched text, so the number of trailing blanks, and
        // with it the number of empty parameters, is checked too.
        EXPECT_NE(log().find(std::string("Command from domain client.test [10.0.0.5]: ") +
                             c.logged + "\n"),
                  std::string::npos)
            << c.line;
    }
}

// How many words are masked depends on the verb: AUTH has its first two parameters hidden,
// XQUARNCTL only its first. The words after those stay readable. The blank after "now" is the
// empty fourth parameter.
TEST_F(Dispatch, CredentialsAreMaskedInTheLog) {
    cmd("AUTH PLAIN c2VjcmV0 third fourth");
    cmd("XQUARNCTL s3cret status now");
    const std::string l = log();
    EXPECT_NE(l.find("Command from domain 10.0.0.5: auth xxxx xxxx third fourth"),
              std::string::npos);
    EXPECT_NE(l.find("Command from domain 10.0.0.5: xquarnctl xxxx status now "),
              std::string::npos);
    // Searches the whole log, so a secret written by some other log line would fail the test as
    // well.
    EXPECT_EQ(l.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(l.find("s3cret"), std::string::npos);
}

// The lines run in order on one connection that never sends HELO or MAIL, which is why AUTH, RCPT
// and DATA get their out-of-order replies. A 5xx reply does not by itself count as a bad command:
// here RCPT, DATA and the unknown verb count, while the 502 replies and the bad parameter do not.
// An empty or blank line gets no reply.
TEST_F(Dispatch, FixedRepliesAndVerbsNotYetServed) {
    struct {
        const char* line;
        const char* reply;
        int badcoms;  // bad commands counted by this line
    } cases[] = {
        {"NOOP", "250 Command NOOP OK\r\n", 0},
        {"starttls", "502 Command STARTTLS not implemented\r\n", 0},
        {"TURN", "502 Command TURN is not implemented, as it presents a security risk\r\n", 0},
        {"SEND FROM:<a@b>", "502 This command is not implemented\r\n", 0},
        {"EXPN staff", "502 This command is not implemented\r\n", 0},
        {"ETRN ab", "459 Command ETRN will have no effect: messages already being sent to ab\r\n",
         0},
        {"ETRNX", "250 OK\r\n", 0},
        {"AUTH LOGIN", "503 Command AUTH not permitted before HELO/EHLO\r\n", 0},
        {"RCPT TO:<a@b>", "503 Command RCPT rejected: no vaild FROM:<sender> received\r\n", 1},
        {"DATA", "503 Command DATA rejected: no valid from field\r\n", 1},
        {"XQUARNCTL 1234 status", "-ERR Could not find password file, command rejected\r\n", 0},
        {"Frobnicate now", "500 Command frobnicate not recognised\r\n", 1},
        {"a\"\"b x", "501 Command a\"\"b has bad parameter\r\n", 0},
        {"", "", 0},
        {"   ", "", 0},
    };
    for (const auto& c : cases) {
        // The count runs on over the connection, so each line is judged by what it adds.
        int before = chan().sess.badcoms;
        EXPECT_EQ(cmd(c.line), c.reply) << c.line;
        EXPECT_EQ(chan().sess.badcoms - before, c.badcoms) << c.line;
    }
    EXPECT_FALSE(closing());
}

TEST_F(Dispatch, BadCommandsLimitClosesOnTheOneTooMany) {
    set(qn::M_BAD_COMMANDS, {"3"});
    // A limit of 3 lets three bad commands pass; the fourth closes the connection, and it still
    // gets its 500 reply first.
    for (int i = 0; i < 3; i++) {
        cmd("bogus");
        EXPECT_FALSE(closing()) << i;
    }
    EXPECT_EQ(cmd("bogus"), "500 Command bogus not recognised\r\n");
    EXPECT_TRUE(closing());
}

TEST_F(Dispatch, DropRulesCloseWithoutReply) {
    set(qn::M_DROP_CONNECTION, {"mail *@evil.test>", "helo ", "nosuchrule"});
    cmd("HELO client.test");
    EXPECT_EQ(cmd("MAIL FROM:<x@good.test>"), "250 Command MAIL OK\r\n");
    EXPECT_FALSE(closing());
    // Closes the transaction of the accepted MAIL, so the second MAIL meets the drop rule with no
    // other sender pending.
    cmd("RSET");
    EXPECT_EQ(cmd("mail FROM:<x@evil.test>"), "");
    EXPECT_TRUE(closing());
    EXPECT_NE(log().find("Sysadmin requested drop for 'mail FROM:<x@evil.test>'"),
              std::string::npos);
}

// "*" in the verb's place applies the pattern to other verbs too: "hello" does not match *spam*,
// "spammer" does.
TEST_F(Dispatch, DropRuleForAnyVerb) {
    set(qn::M_DROP_CONNECTION, {"* *spam*"});
    EXPECT_EQ(cmd("NOOP hello"), "250 Command NOOP OK\r\n");
    EXPECT_EQ(cmd("VRFY spammer"), "");
    EXPECT_TRUE(closing());
}

// The greeting repeats the name as typed, while the record keeps it in lower case. A second HELO
// or EHLO is refused, each with its own text, and leaves the first name in place.
TEST_F(Dispatch, HeloGreetsAndRefusesASecondName) {
    EXPECT_EQ(cmd("HELO Client.Example.Test"),
              "250 mail.example.test. Hello Client.Example.Test (client.example.test)\r\n");
    EXPECT_EQ(chan().sess.domain, "client.example.test");
    EXPECT_EQ(cmd("HELO other"), "503 mail.example.test duplicate HELO\r\n");
    EXPECT_EQ(cmd("EHLO other"), "503 client.example.test, you've already said EHLO or HELO\r\n");
    EXPECT_EQ(chan().sess.domain, "client.example.test");
}

// The reverse name is added in parentheses only when it differs from the name as typed. The
// comparison minds letter case: "Client.Example.Test" in the test above gets the parentheses, the
// lower-case form here does not.
TEST_F(Dispatch, HeloWithTheReverseNameHasNoParenthesis) {
    EXPECT_EQ(cmd("HELO client.example.test"),
              "250 mail.example.test. Hello client.example.test\r\n");
}

TEST_F(Dispatch, BlankHeloAndBlankEhloGetOneReplyEach) {
    EXPECT_EQ(cmd("HELO"), "251 OK, then. I'll call you 10.0.0.5\r\n");
    EXPECT_EQ(chan().sess.domain, "10.0.0.5");
    // A stored name would have the EHLO refused as a duplicate, so the one set by the blank HELO
    // is taken away.
    chan().sess.domain.clear();
    std::string out = cmd("EHLO");
    // rfind from position 0 tests that the reply begins with this line.
    EXPECT_EQ(out.rfind("250-mail.example.test. Hello 10.0.0.5 (client.example.test)\r\n", 0), 0u)
        << out;
    EXPECT_EQ(out.find("251"), std::string::npos);
    // "250 HELP" with its CR LF is 10 characters; the blank after 250, in place of a hyphen, marks
    // the last line of the reply.
    EXPECT_EQ(out.substr(out.size() - 10), "250 HELP\r\n");
    EXPECT_EQ(chan().sess.domain, "10.0.0.5");
}

TEST_F(Dispatch, HeloStartsAFreshRecord) {
    chan().auth.authstate = mta::AUTH_SUCCESS;
    chan().auth.authuser = "someone";
    chan().sess.badcoms = 2;
    // The login state was planted before any greeting; the EHLO has to clear it.
    cmd("EHLO client.test");
    EXPECT_EQ(chan().auth.authstate, mta::AUTH_NONE);
    EXPECT_EQ(chan().auth.authuser, "");
    EXPECT_EQ(chan().sess.badcoms, 2);  // counted per connection
}

// One case of the EHLO table: settings with their lists of values, in force for that case only. No
// settings means the defaults.
struct EhloCase {
    std::vector<std::pair<int, std::vector<const char*>>> settings;
    const char* keywords;  // the lines after the greeting
};

TEST_F(Dispatch, EhloKeywordsFollowTheSettings) {
    // These three lines come in every case, before the ones the settings add.
    const char* base = "250-ETRN\r\n250-DSN\r\n250-XSELF\r\n";
    // A plain max_msgsize counts in units of 1024 bytes: "100" gives 100 * 1024 = 102400, "3M"
    // gives 3 * 1048576 = 3145728, and "512b" is 512 bytes as it stands. A size of 0 means no
    // limit to announce, so the SIZE line is left out even with show_size on.
    const EhloCase cases[] = {
        {{}, "250 HELP\r\n"},
        {{{qn::M_SHOW_8BITMIME, {"true"}}}, "250-8BITMIME\r\n250 HELP\r\n"},
        {{{qn::M_SHOW_EHLO, {"8BIT", "vrfy"}}}, "250-8BITMIME\r\n250-VRFY\r\n250 HELP\r\n"},
        {{{qn::M_SHOW_EHLO, {"auth"}}}, "250-AUTH LOGIN PLAIN\r\n250 HELP\r\n"},
        {{{qn::M_AUTH_ALLOW, {"*"}}, {qn::M_SHOW_CRAM_MD5, {"TRUE"}}},
         "250-AUTH CRAM-MD5 LOGIN PLAIN\r\n250 HELP\r\n"},
        {{{qn::M_SHOW_SIZE, {"true"}}, {qn::M_MAX_MSGSIZE, {"100"}}},
         "250-SIZE 102400\r\n250 HELP\r\n"},
        {{{qn::M_SHOW_SIZE, {"true"}}, {qn::M_MAX_MSGSIZE, {"3M"}}},
         "250-SIZE 3145728\r\n250 HELP\r\n"},
        {{{qn::M_SHOW_SIZE, {"true"}}, {qn::M_MAX_MSGSIZE, {"512b"}}},
         "250-SIZE 512\r\n250 HELP\r\n"},
        {{{qn::M_SHOW_SIZE, {"true"}}, {qn::M_MAX_MSGSIZE, {"0"}}}, "250 HELP\r\n"},
        {{{qn::M_SHOW_SIZE, {"false"}}, {qn::M_MAX_MSGSIZE, {"100"}}}, "250 HELP\r\n"},
        // auth_hide: an IP pattern, the forward_from_ip word, recentpop
        {{{qn::M_AUTH_ALLOW, {"*"}}, {qn::M_AUTH_HIDE, {"10.0.*"}}}, "250 HELP\r\n"},
        {{{qn::M_AUTH_ALLOW, {"*"}}, {qn::M_AUTH_HIDE, {"10.9.*"}}},
         "250-AUTH LOGIN PLAIN\r\n250 HELP\r\n"},
        {{{qn::M_AUTH_ALLOW, {"*"}},
          {qn::M_AUTH_HIDE, {"ForwardFromIP"}},
          {qn::M_FORWARD_FROM_IP, {"10.0.0.*"}}},
         "250 HELP\r\n"},
        {{{qn::M_AUTH_ALLOW, {"*"}},
          {qn::M_AUTH_HIDE, {"forwardfromip"}},
          {qn::M_FORWARD_FROM_IP, {"192.168.*"}}},
         "250-AUTH LOGIN PLAIN\r\n250 HELP\r\n"},
        {{{qn::M_AUTH_ALLOW, {"*"}}, {qn::M_AUTH_HIDE, {"recentpop"}}},
         "250-AUTH LOGIN PLAIN\r\n250 HELP\r\n"},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const EhloCase& c = cases[i];
        for (const auto& s : c.settings) {
            // Emptied first, so the setting holds just this case's values when they are added one
            // by one.
            qn::qnc_remove(s.first);
            for (const char* v : s.second) qn::qnc_putn(s.first, v);
        }
        // Each case greets anew on the same connection; with a name still stored the reply would
        // be 503.
        chan().sess.domain.clear();
        EXPECT_EQ(
            cmd("EHLO client.example.test"),
            std::string("250-mail.example.test. Hello client.example.test\r\n") + base + c.keywords)
            << "case " << i;
        // Without this an auth_allow of one case would put an AUTH line into the SIZE cases after
        // it.
        for (const auto& s : c.settings) qn::qnc_remove(s.first);
    }
}

// The counterpart of the "recentpop" case in the table above: there no login is on record and AUTH
// is shown, here one is and AUTH is hidden.
TEST_F(Dispatch, EhloHidesAuthFromARecentPopLogin) {
    set(qn::M_AUTH_ALLOW, {"*"});
    set(qn::M_AUTH_HIDE, {"recent_pop"});
    set(qn::M_FORWARD_USER, {"true"});
    const time_t t = 1700000000;
    write_file("access.now", std::to_string(t) + " 10.0.0.5 alice\n");
    // The fixed clock makes the login in access.now 100 seconds old, whatever the real time is.
    qn::clock_set_for_test(t + 100);
    std::string out = cmd("EHLO client.example.test");
    EXPECT_EQ(chan().sess.recentpop, 1);
    EXPECT_EQ(out.find("AUTH"), std::string::npos) << out;
    EXPECT_NE(log().find(" in=05: (10.0.0.5) is recent"), std::string::npos);
}

// Topics are found in either letter case, and an unknown one is repeated in upper case. The topics
// in the loop are checked by their first and last lines only.
TEST_F(Dispatch, HelpTopics) {
    const std::string mail =
        "214-MAIL FROM:<sender>\r\n"
        "214-Identifies the originator of the current SMTP transaction.\r\n214 OK\r\n";
    EXPECT_EQ(cmd("HELP mail"), mail);
    EXPECT_EQ(cmd("help MAIL"), mail);
    EXPECT_EQ(cmd("HELP"),
              "214-Available commands:\r\n"
              "214-    HELO    EHLO    MAIL    RCPT    DATA\r\n"
              "214-    RSET    NOOP    QUIT    HELP    VRFY\r\n"
              "214-    AUTH    ETRN\r\n"
              "214-For information on a specific command, type \"HELP <command>\".\r\n"
              "214 OK\r\n");
    EXPECT_EQ(cmd("HELP helo"),
              "214-HELO <hostname>\r\n214-Lets QUARNMTA know who you are.\r\n214 OK\r\n");
    EXPECT_EQ(cmd("HELP nosuch"), "501 No HELP available for topic \"NOSUCH\"\r\n");
    const char* topics[] = {"EHLO", "RCPT", "AUTH", "DATA", "RSET",
                            "NOOP", "QUIT", "HELP", "VRFY", "ETRN"};
    for (const char* t : topics) {
        std::string out = cmd(std::string("HELP ") + t);
        EXPECT_EQ(out.rfind(std::string("214-") + t, 0), 0u) << t;
        EXPECT_EQ(out.substr(out.size() - 8), "214 OK\r\n") << t;
    }
    // With hideself set, the HELO and EHLO texts say "the SMTP server" in place of the server's
    // name. It comes last because the HELO text expected above has the name in it.
    mta::server().hideself = 1;
    EXPECT_EQ(cmd("HELP HELO"),
              "214-HELO <hostname>\r\n214-Lets the SMTP server know who you are.\r\n214 OK\r\n");
    EXPECT_EQ(cmd("HELP EHLO"),
              "214-EHLO <hostname>\r\n214-Lets the SMTP server know who you are, and that you "
              "are happy with ESMTP.\r\n214 OK\r\n");
}

TEST_F(Dispatch, RsetForgetsTheTransactionButKeepsTheSession) {
    // A reference to the live counter, so each check below reads its current value.
    const int& abandoned = mta::msg_counters().totunk;
    cmd("HELO client.test");
    chan().auth.authstate = mta::AUTH_SUCCESS;
    EXPECT_EQ(cmd("MAIL FROM:<a@b.test> BODY=8BITMIME ENVID=e1"), "250 Command MAIL OK\r\n");
    std::string tmp = qn::file_tmp(kChan), env = qn::file_env(kChan);
    std::ofstream(tmp) << "x";
    std::ofstream(env) << "y";
    // The two files were made by hand; this records them as the channel's own, so that RSET has
    // them to remove.
    mta::chan_madefile(kChan, mta::WF_TMP | mta::WF_ENV);
    EXPECT_EQ(cmd("RSET"), "250 Command RSET OK\r\n");
    // A sender was given but no recipient, and dropping that counts as an abandoned message.
    EXPECT_EQ(abandoned, 1);
    EXPECT_EQ(chan().txn.revpath, "");
    EXPECT_EQ(chan().txn.envid, "");
    EXPECT_EQ(chan().txn.bitflags, 0);
    EXPECT_EQ(chan().txn.ctstate, 0);
    EXPECT_EQ(chan().sess.domain, "client.test");
    EXPECT_EQ(chan().auth.authstate, mta::AUTH_SUCCESS);
    EXPECT_FALSE(exists(tmp));
    EXPECT_FALSE(exists(env));
    EXPECT_NE(log().find(" in=05: No recipients for message from <a@b.test>"), std::string::npos);
    // a new transaction, with a BODY that would have conflicted before
    EXPECT_EQ(cmd("MAIL FROM:<c@d.test> BODY=7BIT"), "250 Command MAIL OK\r\n");
    // The first RSET drops the second transaction and brings the count to 2; the next one finds
    // nothing to drop.
    EXPECT_EQ(cmd("RSET"), "250 Command RSET OK\r\n");
    EXPECT_EQ(cmd("RSET"), "250 Command RSET OK\r\n");
    EXPECT_EQ(abandoned, 2);  // an empty RSET abandons nothing
}

// The goodbye uses the stored lower-case name, so it has to be written before that name is
// cleared.
TEST_F(Dispatch, QuitSaysGoodbyeAndCloses) {
    cmd("HELO Client.Test");
    EXPECT_EQ(cmd("QUIT"),
              "221 Command QUIT mail.example.test Service closing transmission channel to "
              "client.test\r\n");
    EXPECT_EQ(chan().sess.domain, "");
    EXPECT_TRUE(closing());
}

// Without a HELO name the goodbye says "<unknown>", not the IP address that the log lines use.
TEST_F(Dispatch, QuitWithoutHelo) {
    EXPECT_EQ(cmd("quit"),
              "221 Command QUIT mail.example.test Service closing transmission channel to "
              "<unknown>\r\n");
    EXPECT_TRUE(closing());
}

TEST_F(Dispatch, VrfyAnswersByFakeVerify) {
    struct {
        const char* setting;  // nullptr: the default (true)
        const char* reply;
    } cases[] = {
        {nullptr, "250 Command VRFY User bob OK\r\n"},
        {"TRUE", "250 Command VRFY User bob OK\r\n"},
        {"Reject", "550 Command VRFY User bob not OK\r\n"},
        {"stonewall", "502 Command VRFY not implemented\r\n"},
        // Asks the lookup method: the system password file knows no bob.
        {"false", "550 String does not match anything.\r\n"},
    };
    for (const auto& c : cases) {
        // Removed before each case, so the nullptr case meets the default and not the value of an
        // earlier case.
        qn::qnc_remove(qn::C_FAKE_VERIFY);
        if (c.setting) qn::qnc_put(qn::C_FAKE_VERIFY, c.setting);
        EXPECT_EQ(cmd("VRFY bob"), c.reply) << (c.setting ? c.setting : "default");
    }
}

// A command that comes while AUTH LOGIN waits for the name ends the wait and is still carried out,
// as its 250 shows. The CRAM wait is left as it was by the same command.
TEST_F(Dispatch, AuthWaitEndsOnAnOutOfStepCommand) {
    chan().auth.authstate = mta::AUTH_REQNAME;
    EXPECT_EQ(cmd("NOOP now"), "250 Command NOOP OK\r\n");
    EXPECT_EQ(chan().auth.authstate, mta::AUTH_NONE);
    EXPECT_NE(log().find(" in=05: Out of step command during AUTH LOGIN. Resetting auth state"),
              std::string::npos);
    chan().auth.authstate = mta::AUTH_REQCRAM;
    EXPECT_EQ(cmd("NOOP now"), "250 Command NOOP OK\r\n");
    EXPECT_EQ(chan().auth.authstate, mta::AUTH_REQCRAM);
}

}  // namespace
