// Tests of quarnsubmit: its command line, the addresses of a header, the
// spooled text, and the conversation with a scripted server.
#include "quarnsubmit/submit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "shared/companion.h"
#include "stubsmtp.h"
#include "testutil.h"

namespace {

using submit::Args;
using submit::Mode;

// The vector has no closing null pointer as a real argv has, so parse_args must go by the count.
// The first element is the program name.
Args args(std::vector<const char*> v) {
    return submit::parse_args(static_cast<int>(v.size()), v.data());
}

TEST(ParseArgs, OptionsOfTheSystemCommand) {
    // "-f" without attached text takes the next argument. "-t" takes none, so "carl@y" stays a
    // recipient, and options are still read after it.
    Args a = args({"sendmail", "-f", "bob@x", "-oi", "-t", "carl@y", "-odi", "-host", "h.test"});
    EXPECT_TRUE(a.have_sender);
    EXPECT_EQ(a.sender, "bob@x");
    EXPECT_FALSE(a.dots_end);
    EXPECT_TRUE(a.take_headers);
    EXPECT_EQ(a.host, "h.test");  // and no recipient
    EXPECT_EQ(a.rcpts, std::vector<std::string>{"carl@y"});

    // The same sender, this time attached to the option.
    a = args({"sendmail", "-fbob@x", "-i", "dave"});
    EXPECT_EQ(a.sender, "bob@x");
    EXPECT_FALSE(a.dots_end);
    EXPECT_EQ(a.rcpts, std::vector<std::string>{"dave"});

    // "-mailfrom" takes only what follows it in the same argument.
    a = args({"quarnsubmit", "-mailfrom", "eve@z"});
    EXPECT_TRUE(a.have_mailfrom);
    EXPECT_EQ(a.mailfrom, "");
    EXPECT_EQ(a.rcpts, std::vector<std::string>{"eve@z"});
    // "-debugging" sets debug as well: the beginning of the word is enough here.
    a = args({"quarnsubmit", "-mailfrom<eve@z>", "-debugging"});
    EXPECT_EQ(a.mailfrom, "<eve@z>");
    EXPECT_TRUE(a.debug);
}

// The name of the program is looked at before its options: "newaliases -bs" is aliases, not relay.
// Of "-bs -bd" the first decides. "-bsx" and "-tt" match nothing and leave the mode at send.
TEST(ParseArgs, TheFirstArgumentThatActsEndsTheScan) {
    struct Case {
        std::vector<const char*> argv;
        Mode mode;
    } cases[] = {
        {{"/usr/bin/mailq"}, Mode::queue},        {{"/usr/bin/newaliases", "-bs"}, Mode::aliases},
        {{"sendmail", "-bq"}, Mode::queue},       {{"sendmail", "-bi"}, Mode::aliases},
        {{"sendmail", "-bd"}, Mode::daemon},      {{"sendmail", "-helpme"}, Mode::help},
        {{"sendmail", "-version"}, Mode::help},   {{"sendmail", "-bs", "-bd"}, Mode::relay},
        {{"sendmail", "-bsx", "-t"}, Mode::send},  // exact words only
        {{"sendmail", "-tt", "a@b"}, Mode::send},
    };
    for (const Case& c : cases) EXPECT_EQ(args(c.argv).mode, c.mode) << c.argv.back();
    // The host before "-bs" is kept, and the one behind it is no longer read.
    Args a = args({"sendmail", "-host", "mx.test", "-bs", "-host", "other"});
    EXPECT_EQ(a.mode, Mode::relay);
    EXPECT_EQ(a.host, "mx.test");
    EXPECT_FALSE(args({"sendmail", "-tt"}).take_headers);
}

// The text in angle brackets is taken, even when the closing one is missing. Without brackets or
// an at sign the trimmed text is kept whole, so "Bob Smith" keeps its blank inside.
TEST(FixEmail, TheWordWithAnAtSign) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"bob@x", "<bob@x>"},
        {"Bob Smith <bob@x>", "<bob@x>"},
        {"<bob@x>, more", "<bob@x>"},
        {"<bob@x", "<bob@x>"},
        {"bob", "<bob>"},
        {"  Bob Smith ", "<Bob Smith>"},
        {"<>", "<>"},
        {"", "<>"},
    };
    for (const Case& c : cases) EXPECT_EQ(submit::fix_email(c.in), c.out) << c.in;
}

// Commas inside quotes do not separate, so "Smith, Joe" belongs to one address. Text in
// parentheses is dropped. A group such as "friends: a@x, b@y;" gives its members without the group
// name, and an empty group gives nothing.
TEST(AddAddr, TheAddressesOfAHeaderLine) {
    using V = std::vector<std::string>;
    struct Case {
        const char* line;
        // True when the line starts with a header name to skip, false for a continuation line,
        // which holds addresses from its start.
        bool name;
        V out;
    } cases[] = {
        {"To: Joe <joe@x>, carl@y", true, {"<joe@x>", "<carl@y>"}},
        {"To:<a@b>,<c@d>", true, {"<a@b>", "<c@d>"}},
        {"To: bob", true, {"<bob>"}},  // a local name without a domain
        {"Cc: \"Smith, Joe\" <joe@x> (work), ann@y (Ann Lee)", true, {"<joe@x>", "<ann@y>"}},
        {"To: \"Joe Smith\" <joe>", true, {"<joe>"}},
        {"To: undisclosed-recipients:;", true, {}},
        {"To: friends: a@x, b@y;, c@z", true, {"<a@x>", "<b@y>", "<c@z>"}},
        {"Bcc: \"odd local\"@x.test", true, {"<\"odd local\"@x.test>"}},
        {"   dave@w,\teve@v", false, {"<dave@w>", "<eve@v>"}},
        {"To: (only a comment)", true, {}},
        {"To: <a @b>", true, {"<a@b>"}},
    };
    for (const Case& c : cases) {
        // A new list for each case, since add_addr appends to the one it is given.
        V out;
        submit::add_addr(c.line, c.name, out);
        EXPECT_EQ(out, c.out) << c.line;
    }
}

// The spooled text of a message given as lines, and the header recipients.
struct Spooled {
    std::string text;
    std::vector<std::string> rcpts;
};
Spooled spool(const std::vector<std::string>& lines, bool take = true, bool dots = true,
              std::vector<std::string> cmdline = {}) {
    // The third argument is the sender that goes into an added From line, the last one the
    // recipients for an added To line.
    submit::Spooler s(take, dots, "<me@here>", std::move(cmdline));
    Spooled out;
    for (const std::string& l : lines)
        if (!s.feed(l, out.text)) break;
    // Needed even when the input ends inside the header: finish then adds the missing lines, the
    // empty line and the text for a message without a body.
    s.finish(out.text);
    out.rcpts = s.header_rcpts();
    return out;
}

// The Bcc header goes in either case of letters, and its continuation line goes with it, otherwise
// "also@z" would show up in the text. With take set, these addresses still become recipients.
TEST(Spooler, BccNeverReachesTheSpoolInAnyForm) {
    for (bool take : {true, false}) {
        const Spooled s = spool({"From: a@x", "To: b@y", "bcc: hidden@z,", "  also@z", "BCC:x@w",
                                 "Subject: s", "", "text"},
                                take);
        EXPECT_EQ(s.text, "From: a@x\nTo: b@y\nSubject: s\n\ntext\n") << take;
        if (take) {
            EXPECT_EQ(s.rcpts,
                      (std::vector<std::string>{"<b@y>", "<hidden@z>", "<also@z>", "<x@w>"}));
        } else {
            EXPECT_TRUE(s.rcpts.empty());
        }
    }
}

// Missing From and To lines are added behind the header lines already there, and ones already
// present count in either case. A first line that is no header starts the body. A body of nothing
// but empty lines counts as none, so the note about it is added.
TEST(Spooler, TheHeaderIsCompleted) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> cmdline;
        std::string out;
    } cases[] = {
        // No header at all: From and To, the empty line, then the text.
        {{"hello there", "second"},
         {"<r@x>"},
         "From: <me@here>\nTo: <r@x>\n\nhello there\nsecond\n"},
        // A header only.
        {{"Subject: s"},
         {"<r@x>", "<s@y>"},
         "Subject: s\nFrom: <me@here>\nTo: <r@x>,<s@y>\n\n[message did not contain a body]\n"},
        {{"from: a@x", "TO: b@y", "", ""},
         {"<r@x>"},
         "from: a@x\nTO: b@y\n\n\n[message did not contain a body]\n"},
        // Without any To line and without command-line recipients no empty To.
        {{"Cc: c@x", "", "body"}, {}, "Cc: c@x\nFrom: <me@here>\n\nbody\n"},
        {{}, {}, "From: <me@here>\n\n[message did not contain a body]\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(spool(c.in, true, true, c.cmdline).text, c.out);
}

// With dots as the end, the dot itself and what follows are left out of the text. With dots as
// text, both are kept.
TEST(Spooler, ALoneDotEndsTheMessageUnlessDotsAreText) {
    const std::vector<std::string> in = {"Subject: s", "", "one", ".", "after"};
    EXPECT_EQ(spool(in, false, true).text, "Subject: s\nFrom: <me@here>\n\none\n");
    EXPECT_EQ(spool(in, false, false).text, "Subject: s\nFrom: <me@here>\n\none\n.\nafter\n");
    const std::string longline(5000, 'L');  // kept whole
    EXPECT_EQ(spool({"Subject: s", "", longline}).text,
              "Subject: s\nFrom: <me@here>\n\n" + longline + "\n");
}

// A host name with a dot is used as it is, so "other.test" is ignored. The plain "box" is replaced
// by the second name if there is one.
TEST(Sender, LoginOrOptionWithADomain) {
    Args a;
    EXPECT_EQ(submit::make_sender(a, 0, "box.example.test", "other.test"), "root@box.example.test");
    EXPECT_EQ(submit::make_sender(a, 0, "box", "mail.example.test"), "root@mail.example.test");
    EXPECT_EQ(submit::make_sender(a, 0, "box", ""), "root@box");
    // A user id without a login name gets a made-up one. This relies on the test machine having no
    // user 54321.
    EXPECT_EQ(submit::make_sender(a, 54321, "box", ""), "UID_54321@box");
    a.have_sender = true;
    a.sender = "Joe <joe@x.test>";
    // A sender given as an option is passed on unchanged, with its display name.
    EXPECT_EQ(submit::make_sender(a, 0, "box", ""), "Joe <joe@x.test>");
    // The greeting name is the domain of the sender, without the closing bracket. A sender without
    // a domain falls back to the host.
    EXPECT_EQ(submit::helo_name("<joe@x.test>", "box"), "x.test");
    EXPECT_EQ(submit::helo_name("joe", "box"), "box");
}

TEST(PidFile, WrittenWholeThroughARename) {
    const std::string dir = testutil::make_tmpdir("pid-");
    const std::string path = dir + "/quarnsubmit.pid";
    // The old content is longer than the new one, so writing over it without cutting the file
    // would leave digits behind.
    testutil::write_file(path, "99999999\n");
    EXPECT_TRUE(submit::write_pidfile(path, 4242));
    EXPECT_EQ(testutil::read_file(path), "4242\n");
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1);  // no temporary name left beside it
    // A missing directory is reported as false and is not created.
    EXPECT_FALSE(submit::write_pidfile(dir + "/missing/x.pid", 1));
    testutil::remove_tree(dir);
}

// The conversation, with the spool file a temporary file.
class Send : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("send-");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/spool";
        // The line ".dot" is there to show the doubling of a leading dot.
        testutil::write_file(path_, "Subject: s\n\n.dot\nbody\n");
        fd_ = open(path_.c_str(), O_RDONLY);
    }
    void TearDown() override {
        // The descriptor belongs to the fixture: send_message reads from it and leaves the closing
        // to this place.
        close(fd_);
        testutil::remove_tree(dir_);
    }
    submit::SendResult run(stubsmtp::Server& srv, std::vector<std::string> rcpts) {
        submit::SendJob j;
        j.host = "127.0.0.1";
        j.port = srv.port();
        j.helo = "here.test";
        j.mailfrom = "<me@here.test>";
        j.rcpts = std::move(rcpts);
        j.spool_fd = fd_;
        // Short waits, so that the silent cases do not hold up the tests.
        j.reply_wait_ms = 300;
        j.dot_wait_ms = 300;
        return submit::send_message(j);
    }
    std::string dir_, path_;
    int fd_ = -1;
};

TEST_F(Send, AMessageForEveryoneIsSentDotStuffed) {
    stubsmtp::Server srv;
    const auto r = run(srv, {"<a@x>", "<b@y>"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.accepted, 2u);
    // The spool file ends its lines with LF and the server gets CR LF. The leading dot is doubled,
    // and the single dot after the text is the end mark.
    EXPECT_EQ(srv.transcript(),
              "HELO here.test\r\nMAIL FROM:<me@here.test>\r\nRCPT TO:<a@x>\r\nRCPT TO:<b@y>\r\n"
              "DATA\r\nSubject: s\r\n\r\n..dot\r\nbody\r\n.\r\nQUIT\r\n");
}

// Status 75 is a failure that may pass and 1 a final one. So 4xx replies, silence and a closed
// connection give 75, and 5xx replies give 1. When one recipient gets 550 and the other 451, the
// result is 75, because a later try may still reach one.
TEST_F(Send, EveryReplyIsChecked) {
    struct Case {
        stubsmtp::Server::Script script;
        std::string greeting;
        int status;
        // Counts recipients for whom the message was finally taken. With "452 disk full" after the
        // dot both were accepted before, yet the count is 0.
        size_t accepted;
        bool data_sent;
        const char* why;
    } cases[] = {
        {{}, "421 busy", 75, 0, false, "-ERR Invalid smtp response (421 busy)"},
        {{}, "554 go away", 1, 0, false, "-ERR Invalid smtp response (554 go away)"},
        {{{"HELO", {"501 who"}}}, "220 hi", 1, 0, false, "(501 who)"},
        {{{"MAIL", {"451 later"}}}, "220 hi", 75, 0, false, "(451 later)"},
        {{{"RCPT", {"550 nobody", "451 not now"}}},
         "220 hi",
         75,
         0,
         false,
         "Failed to send message to any users"},
        {{{"RCPT", {"550 nobody", "550 nobody"}}},
         "220 hi",
         1,
         0,
         false,
         "Recipient <a@x> refused: 550 nobody"},
        // One refused: the others get it, and the run still says so.
        {{{"RCPT", {"250 ok", "550 nobody"}}}, "220 hi", 1, 1, true, "Recipient <b@y> refused"},
        {{{"DATA", {"250 that is not a go-ahead"}}}, "220 hi", 75, 0, false, "Invalid smtp"},
        {{{"DATA", {"554 no data"}}}, "220 hi", 1, 0, false, "(554 no data)"},
        {{{"DOT", {"452 disk full"}}}, "220 hi", 75, 0, true, "(452 disk full)"},
        {{{"DOT", {"<silent>"}}}, "220 hi", 75, 0, true, "silent"},
        {{{"HELO", {"<close>"}}}, "220 hi", 75, 0, false, "Unable to read helo response"},
        {{}, "<silent>", 75, 0, false, "silent"},
    };
    for (Case& c : cases) {
        stubsmtp::Server srv(c.script, c.greeting);
        const auto r = run(srv, {"<a@x>", "<b@y>"});
        std::string why;
        // The reasons are joined, so the expected text may stand in whichever of them holds it.
        for (const auto& w : r.why) why += w + "\n";
        SCOPED_TRACE(c.greeting + " / " + why);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.accepted, c.accepted);
        // "..dot" occurs just in the message text, so finding it shows that the text was sent.
        EXPECT_EQ(srv.transcript().find("..dot") != std::string::npos, c.data_sent);
        EXPECT_NE(why.find(c.why), std::string::npos);
    }
}

TEST_F(Send, NoServerIsATemporaryFailure) {
    int port;
    {
        // The server ends with the block and leaves a port on which nobody listens.
        stubsmtp::Server gone;
        port = gone.port();
    }
    // Sender and greeting name stay unset, as the connection fails before they are used.
    submit::SendJob j;
    j.host = "127.0.0.1";
    j.port = port;
    j.rcpts = {"<a@x>"};
    j.spool_fd = fd_;
    const auto r = submit::send_message(j);
    EXPECT_EQ(r.status, tcpc::kExitTempFail);
    ASSERT_FALSE(r.why.empty());
    EXPECT_EQ(r.why[0], "Could not connect to SMTP server 127.0.0.1 " + std::to_string(port) +
                            " Connection refused");
}

}  // namespace
