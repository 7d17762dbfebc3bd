// command_test.cpp - the mail command parser (which commands run, what the
// reply says, where reading stops, what reaches the log) and the access
// rules with the moderation test.
#include "quarncast/command.h"

#include <gtest/gtest.h>

#include <cstring>

#include "castfixture.h"

namespace {

using castfix::CastTest;
using namespace cast;

// The names are the ones the expected lists below use. A value without a case gives "?", which
// matches no expected command and so fails the test.
const char* name_of(Cmd c) {
    switch (c) {
        case C_SUBSCRIBE:
            return "subscribe";
        case C_UNSUBSCRIBE:
            return "unsubscribe";
        case C_PASSWORD:
            return "password";
        case C_HELP:
            return "help";
        case C_DIGEST:
            return "digest";
        case C_HOLIDAY:
            return "holiday";
        case C_WHO:
            return "who";
        case C_INDEX:
            return "index";
        case C_ACTIVATE:
            return "activate";
        case C_SEND:
            return "send";
        case C_LISTS:
            return "lists";
        case C_STATUS:
            return "status";
        case C_TEST_DIGEST:
            return "test_digest";
        case C_TEST_REMOVED:
            return "test_removed";
    }
    return "?";
}

class CommandTest : public CastTest {
  protected:
    // The commands a body runs, each "name arg1 arg2".
    std::vector<std::string> run(const std::string& body, ScanMode mode, Msg& m,
                                 const std::string& password = "sesame") {
        std::vector<std::string> out;
        FILE* f = text_file(body);
        // The callback stands in for the real handlers: it records what the parser would run and
        // does nothing else. Empty arguments are left out, so a bare command is just its name with
        // no blank after it.
        result_ = read_commands(f, mode, password, m, [&](Cmd c, const CommandLine& l) {
            std::string s = name_of(c);
            if (!l.arg1.empty()) s += " " + l.arg1;
            if (!l.arg2.empty()) s += " " + l.arg2;
            out.push_back(s);
        });
        std::fclose(f);
        return out;
    }
    // Joins the reply into one string, so a test can search for a phrase without knowing which
    // line holds it.
    std::string reply() {
        std::string r;
        for (const std::string& l : rmsg_lines()) r += l + "\n";
        return r;
    }
    ReadResult result_;
};

TEST_F(CommandTest, RequestBodies) {
    using V = std::vector<std::string>;
    // run() passes the password "sesame" here. A blank line ends the reading once a command has
    // counted; leading blank lines, get and a lone approve line do not count. An unknown word
    // stops the reading, so the who after it does not run. The password matches in any case, and
    // the rest of an approve line runs as a command.
    struct Case {
        const char* body;
        V commands;
        const char* in_reply;  // "" nothing looked for
    } cases[] = {
        {"join\n\nwho\n", V{"subscribe"}, "(Blank Line, End of commands)"},
        {"\n\nSUBSCRIBE Ann Smith\n", V{"subscribe Ann Smith"}, "--QUARNCAST-Command--> SUBSCRIBE"},
        {"get faq.txt\n\nwho\n", V{"send faq.txt", "who"}, ""},  // get does not count
        {"<b>who</b>\n", V{"who"}, ""},
        {"help\nend\nwho\n", V{"help"}, ""},
        {"-- \ncontent here\nwho\n", V{"who"}, ""},
        {"> \tactivate a@b 123\n", V{"activate a@b 123"}, ""},
        {"> quoted text\nwho\n", V{}, "Unknown list command (>), stopping processing"},
        {"bogus\nwho\n", V{}, "Unknown list command (bogus), stopping processing"},
        {"approve\nwho\n", V{}, "you must supply a password after 'approve'"},
        {"approve wrong who\nwho\n", V{}, "Invalid password sorry, command rejected"},
        {"approve SESAME who\nstatus\n", V{"who", "status"}, ""},
        {"approve sesame\n\nlists\n", V{"lists"}, ""},  // the approve line alone counts for nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Msg m;
        EXPECT_EQ(run(c.body, M_REQUEST, m), c.commands);
        // An empty in_reply asks for no check, since find("") would succeed in any reply.
        if (*c.in_reply) {
            EXPECT_NE(reply().find(c.in_reply), std::string::npos) << reply();
        }
    }
    Msg m;
    run("approve sesame who\n", M_REQUEST, m);
    EXPECT_TRUE(m.isapproved);
    // The reply quotes the commands it ran, but the password must not be sent back with them.
    EXPECT_EQ(reply().find("sesame"), std::string::npos);
    // A list without a password is approved by nothing.
    Msg none;
    run("approve who\n", M_REQUEST, none, "");
    // With an empty list password, the word after approve must not be accepted, nor may a missing
    // one count as a match.
    EXPECT_FALSE(none.isapproved);
}

TEST_F(CommandTest, PostFirstLines) {
    // In a post, the first line that is not blank decides: subscribe below "Hello all" is plain
    // text. The right password sets the approval and both removal flags; a wrong one sets
    // remove_approve alone, so its line is still marked to go.
    struct Case {
        const char* body;
        const char* command;  // "" none
        bool approved, remove, donesub;
    } cases[] = {
        {"\nHello all\nsubscribe\n", "", false, false, false},
        {"subscribe\nmore text\n", "subscribe", false, false, true},
        {"leave\n", "unsubscribe", false, false, true},
        {"Approve sesame\nHello\n", "", true, true, false},
        {"approve nope\nHello\n", "", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Msg m;
        const std::vector<std::string> got = run(c.body, M_LIST, m);
        // With no command run, got is empty and got[0] may not be read, hence the test first.
        EXPECT_EQ(got.empty() ? "" : got[0], c.command);
        EXPECT_EQ(m.isapproved, c.approved);
        // Has no column of its own because it must agree with approved in all the rows.
        EXPECT_EQ(m.strip_password, c.approved);
        EXPECT_EQ(m.remove_approve, c.remove);
        EXPECT_EQ(m.donesub, c.donesub);
    }
}

TEST_F(CommandTest, AlternativePartsAndSubjectActivation) {
    Msg m;
    // The type is written in capitals because its name must match in any case. The word bogus in
    // the preamble would stop a plain body; here the text before the text/plain part is skipped
    // and who runs.
    m.h_content_type = "multipart/ALTERNATIVE; boundary=\"b\"";
    EXPECT_EQ(run("preamble bogus\n--b\nContent-Type: text/plain\n\nwho\n", M_REQUEST, m),
              std::vector<std::string>{"who"});
    Msg a;
    // The command is found behind "Re:" and extra blanks. It replaces what the body says, so
    // neither the quoted line nor bogus ends in an error.
    a.h_subject = "Re:  quarncast_activate ann@x.test 4711";
    EXPECT_EQ(run("> some quoted line\nbogus\n", M_REQUEST, a),
              std::vector<std::string>{"activate ann@x.test 4711"});
    // An empty reply activates nothing.
    Msg e;
    e.h_subject = a.h_subject;
    EXPECT_TRUE(run("\n\n", M_REQUEST, e).empty());
    // Neither the cookie nor a password reaches the log.
    Msg p, q;
    run("approve wrongpw who\n", M_REQUEST, p);
    run("activate ann@x.test 98765\n", M_REQUEST, q);
    const std::string l = log();
    for (const char* secret : {"4711", "98765", "wrongpw"})
        EXPECT_EQ(l.find(secret), std::string::npos) << secret;
    // The line is still logged with its command, and the password is replaced by stars.
    EXPECT_NE(l.find("--QUARNCAST-Command approve ***** who"), std::string::npos);
}

class AccessTest : public CastTest {
  protected:
    // The settings are written again with a host domain, after the base SetUp has made the
    // directories.
    void SetUp() override {
        CastTest::SetUp();
        write_conf({"host_domain lists.test"});
    }
};

// Without options, posting needs an enabled member while joining is open to strangers. When
// moderator or password guards posting, a refused member's post is forwarded; boss, a moderator
// himself, is refused under password without forwarding. An address with "!" is refused even
// though the wildcard before it matches.
TEST_F(AccessTest, Rules) {
    struct Case {
        const char* options;
        const char* address;
        Access kind;
        bool allowed;
        bool forwarded;
        const char* reason;  // the start of it
    } cases[] = {
        {"", "ann@x.test", A_POST, true, false, ""},
        {"", "dis@x.test", A_POST, false, false, "dis@x.test is currently disabled"},
        {"", "eve@x.test", A_POST, false, false, "eve@x.test is not a member of the list"},
        {"", "eve@x.test", A_JOIN, true, false, ""},
        {"access_who noone\n", "ann@x.test", A_WHO, false, false, "this action is not allowed"},
        {"access_post moderator\n", "ann@x.test", A_POST, false, true,
         "ann@x.test is not a list moderator"},
        {"access_post moderator\n", "Boss@X.test", A_POST, true, false, ""},
        {"access_post password\n", "ann@x.test", A_POST, false, true, "ann@x.test does not match"},
        {"access_post password\n", "boss@x.test", A_POST, false, false, "boss@x.test does not"},
        {"access_get *@x.test,!eve@x.test\n", "eve@x.test", A_GET, false, false, "eve@x.test"},
        {"access_get *@x.test,!eve@x.test\n", "bob@x.test", A_GET, true, false, ""},
        {"access_block *@spam.test\n", "x@spam.test", A_JOIN, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + c.address);
        // The list is read again for each row, so the options of one row do not carry over to the
        // next.
        lists(std::string("list news\nmoderator boss@x.test\n") + c.options);
        // t:0 marks a member who may post and t:2 one who is disabled; eve is in neither line, so
        // she counts as a stranger.
        put("lists/news/users.lst", "u:ann@x.test\tt:0\nu:dis@x.test\tt:2\n");
        Msg m;
        std::string why;
        EXPECT_EQ(access_test(list_top(), m, c.address, c.kind, why), c.allowed);
        // Compares just the start of the reason. An empty expected reason has length 0 and matches
        // whatever was written.
        EXPECT_EQ(why.compare(0, std::strlen(c.reason), c.reason), 0) << why;
        EXPECT_EQ(access_forward(list_top(), m, c.address, c.kind), c.forwarded);
        // The list password passes every test and forwards nothing.
        m.isapproved = true;
        EXPECT_TRUE(access_test(list_top(), m, c.address, c.kind, why));
        EXPECT_FALSE(access_forward(list_top(), m, c.address, c.kind));
    }
}

}  // namespace
