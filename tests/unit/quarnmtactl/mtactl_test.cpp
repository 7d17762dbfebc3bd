// mtactl_test.cpp - the control client's command line, settings scan,
// control line and the wait for its challenge.
#include "quarnmtactl/mtactl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace mtactl;

namespace {

using Words = std::vector<std::string>;

// An option is looked for only while another argument follows it, and the first word without a
// dash ends the scan. So {"-p"} stays a plain word, and "-p" after "smtp" or "config" belongs to
// the command. An unknown option such as "-x" is dropped without taking a value, while "-p 2525"
// takes both arguments and leaves no words.
TEST(MtaCtlArgs, OptionsAreTakenWhileAnotherArgumentFollows) {
    struct Case {
        Words args;
        int port;
        const char* host;
        const char* conf;
        const char* bind;
        bool help;
        Words words;
    } cases[] = {
        {{"status"}, 25, "", "", "", false, {"status"}},
        {{"-p", "2525", "-n", "10.0.0.1", "status"}, 2525, "10.0.0.1", "", "", false, {"status"}},
        {{"-dom", "mx.test", "-i", "/q.conf", "-o", "127.0.0.2", "shutdown", "10"},
         25,
         "mx.test",
         "/q.conf",
         "127.0.0.2",
         false,
         {"shutdown", "10"}},
        // The last argument is never an option.
        {{"-p"}, 25, "", "", "", false, {"-p"}},
        {{"-x", "status"}, 25, "", "", "", false, {"status"}},
        {{"-p", "2525"}, 2525, "", "", "", false, {}},
        {{"-h", "x"}, 25, "", "", "", true, {"x"}},
        {{"-help", "-i", "f", "config", "-p"}, 25, "", "f", "", true, {"config", "-p"}},
        {{"smtp", "-p", "3"}, 25, "", "", "", false, {"smtp", "-p", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " ...");
        const Options o = parse_args(c.args);
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.host, c.host);
        EXPECT_EQ(o.conf, c.conf);
        EXPECT_EQ(o.bind, c.bind);
        EXPECT_EQ(o.help, c.help);
        EXPECT_EQ(o.words, c.words);
    }
    // The separate flag tells a password given on the command line from one left out.
    const Options p = parse_args({"-passwd", "s3cret", "status"});
    EXPECT_TRUE(p.passwd_given);
    EXPECT_EQ(p.passwd, "s3cret");
    EXPECT_FALSE(parse_args({"status"}).passwd_given);
    // A host that is too long is cut to kHostMax, not rejected.
    EXPECT_EQ(parse_args({"-n", std::string(300, 'h'), "x"}).host.size(), kHostMax);
}

TEST(MtaCtlSettings, ThreeKeysAtTheStartOfALine) {
    // A key counts only in column one and when white space follows it, so the first three lines
    // are skipped. The number ends at the comma: "2525,2526" gives 2525. Trailing blanks, tabs and
    // the CR are trimmed from the path.
    const ConfValues v = scan_settings_text(
        "# smtp_port 1\n"
        " smtp_port 2\n"
        "smtp_portx 3\n"
        "smtp_port\t\t2525,2526\n"
        "work_path /var/quarn/work/ \t\r\n"
        "quarnmtactl_host mx1.test  \n"
        "quarnmtactl_host mx2.test\n");
    EXPECT_EQ(v.port, 2525);
    EXPECT_TRUE(v.has_work);
    EXPECT_EQ(v.work_path, "/var/quarn/work/");
    EXPECT_EQ(v.host, "mx1.test");  // the first one counts

    // A value that is no number leaves the port at -1, which stands for not set.
    const ConfValues none = scan_settings_text("smtp_port abc\nwork_path\n");
    EXPECT_EQ(none.port, -1);
    EXPECT_FALSE(none.has_work);
    // Unlike a long host argument, a path one character over kPathMax is dropped whole, since a
    // shortened path would name another place.
    EXPECT_FALSE(scan_settings_text("work_path " + std::string(kPathMax + 1, 'w') + "\n").has_work);
}

TEST(MtaCtlCommand, TheControlLine) {
    EXPECT_EQ(control_line(4711, {"shutdown", "10"}), "xquarnctl 4711 shutdown 10");
    EXPECT_EQ(control_line(0, {"status"}), "xquarnctl 0 status");
    // smtp: the following words alone, without the control prefix.
    EXPECT_EQ(control_line(4711, {"smtp", "HELO", "x.test"}), "HELO x.test");
    EXPECT_TRUE(is_log_session({"sendlog"}));
    EXPECT_TRUE(is_log_session({"loglvl", "sendlog"}));
    EXPECT_FALSE(is_log_session({"status"}));
    // These cases fit a question mark in the first or second place, or the exact word "help";
    // "ab?" has it third and is an ordinary word.
    for (const char* w : {"help", "?", "x?", "?status"}) EXPECT_TRUE(is_help(w)) << w;
    for (const char* w : {"helpme", "ab?", "status"}) EXPECT_FALSE(is_help(w)) << w;
    EXPECT_TRUE(is_script("a.msc"));
    // The suffix alone is not enough, a name must stand before it.
    EXPECT_FALSE(is_script(".msc"));
    EXPECT_TRUE(is_binary("x/y.bin"));
    EXPECT_FALSE(is_binary("y.bi"));
}

TEST(MtaCtlChallenge, TheTokenAfterTheGreeting) {
    using S = ChallengeReader::Step;
    {
        ChallengeReader r;
        // The CR alone does not end the line. The LF opens the next piece, so the reader has to
        // keep unfinished text between calls.
        EXPECT_EQ(r.feed("220-mx QUARNMTA\r"), S::More);
        EXPECT_EQ(r.feed("\n220 ready\r\n"), S::SendXtrauth);  // once
        EXPECT_EQ(r.feed("250 more\r\n"), S::More);
        EXPECT_EQ(r.feed("tok"), S::More);
        // "tok" and "en 83412" arrive in two reads and must be joined before the line is judged.
        EXPECT_EQ(r.feed("en 83412\r\n"), S::Token);
        EXPECT_EQ(r.token(), 83412);
        // Token is a final state: a later error line no longer changes it.
        EXPECT_EQ(r.feed("500 later\r\n"), S::Token);
    }
    {
        ChallengeReader r;
        // Both lines come in one call, and the refusal wins over the request to send that the
        // greeting alone would give.
        EXPECT_EQ(r.feed("220 mx\r\n500 5.5.1 what?\r\n"), S::Refused);
    }
    {
        ChallengeReader r;
        EXPECT_EQ(r.feed("554 no service\n"), S::Refused);
    }
    {
        // A bare LF ends a line too; a line longer than the bound is cut.
        ChallengeReader r;
        // The cut-off rest of the long line must not be taken for a line of its own, or the token
        // behind it would be missed.
        EXPECT_EQ(r.feed("220 " + std::string(10000, 'x') + "\ntoken 5\n"), S::Token);
        EXPECT_EQ(r.token(), 5);
    }
}

TEST(MtaCtlReplies, RefusalsAndWhatTheTerminalSees) {
    // The "-ERR" prefix does not make a refusal by itself, as the unknown command below shows; the
    // wording decides.
    for (const char* r : {"-ERR Invalid password, command rejected",
                          "-ERR Could not find password file, command rejected",
                          "-ERR This machine has received too many failed command attempts. "
                          "Denying access."})
        EXPECT_TRUE(is_refusal(r)) << r;
    for (const char* r : {"+OK finished", "-ERR Unknown quarnmtactl command (x)", "+DATA"})
        EXPECT_FALSE(is_refusal(r)) << r;
    // ESC and BEL are dropped while CR, LF and tab stay. Without its ESC, "[2J" is printed as
    // plain text and no longer clears the screen.
    EXPECT_EQ(shown("+OK\r\n\x1b[2Jx\ty\x07\n"), "+OK\r\n[2Jx\ty\n");
}

}  // namespace
