// Tests of quarnhook: the rewrite options and the dialogue with a scripted
// server, with the exit code each ending gives.
#include "quarnhook/hook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "shared/companion.h"
#include "shared/tcpclient.h"
#include "stubsmtp.h"
#include "testutil.h"

namespace {

TEST(Rewrite, PatternsAndTheirLimits) {
    struct Case {
        const char* value;
        const char* option;
        const char* out;
    } cases[] = {
        // The old domain in any case; the local part keeps its own.
        {"<Joe.Bloggs@OLD.Example>", "<*@old.example><*@new.example>", "<Joe.Bloggs@new.example>"},
        {"joe@old.example", "<*@old.example><*@new.example>", "joe@new.example"},
        {"<joe@old.example.evil.test>", "<*@old.example><*@new.example>",
         "<joe@old.example.evil.test>"},
        {"<joe@other.test>", "<*@old.example><*@new.example>", "<joe@other.test>"},
        {"<a.b@old>", "<*.*@old><*-*@new>", "<a-b@new>"},
        {"<a@b.old>", "<*@*.old><*@*.new>", "<a@b.new>"},
        {"<a@old>", "<**@old><*@new>", "<a@new>"},  // a run of stars is one
        {"<a@old>", "<*@old><**@new>", "<a@old>"},  // ... but not in pattern 2
        {"<a@old>", "<*@old><*@*new>", "<a@old>"},  // one star against two
        {"<a@old>", "<a@old><b@new>", "<a@old>"},   // no star at all
        {"<a@old>", "<*@old>x<*@new>", "<a@old>"},  // no "><"
        {"<a@old>", "*@old><*@new>", "<a@old>"},    // not "<" first
        {"<a@old>", "<*@old><*@new", "<a@old>"},    // not ">" last
        {"<a@old>", "<*><>", "<a@old>"},            // five characters
        {"<x>", "<*><*>>", "<x>"},
        {"<a1b2c3d4e5f6g7h8i9j>", "<*1*2*3*4*5*6*7*8*9*><*1*2*3*4*5*6*7*8*9*>",
         "<a1b2c3d4e5f6g7h8i9j>"},  // ten stars
        {"<a1b2c3d4e5f6g7h8i9>", "<*1*2*3*4*5*6*7*8*9><*-*-*-*-*-*-*-*-*>",
         "<a-b-c-d-e-f-g-h-i>"},  // nine
        {"", "<*@old><*@new>", ""},
        {"<>", "<*@old><*@new>", "<>"},
    };
    for (const Case& c : cases) EXPECT_EQ(hook::process(c.value, c.option), c.out) << c.option;
}

TEST(Args, RewritesInTheirOrder) {
    const char* argv[] = {"quarnhook", "-r<*@a><*@b>", "-debug", "-f<*@c><*@d>", "-x", "-f"};
    const hook::HookArgs a = hook::parse_args(6, argv);
    EXPECT_TRUE(a.debug);
    ASSERT_EQ(a.rules.size(), 2u);
    EXPECT_EQ(a.rules[0], (std::pair<char, std::string>{'r', "<*@a><*@b>"}));
    EXPECT_EQ(a.rules[1], (std::pair<char, std::string>{'f', "<*@c><*@d>"}));
}

class Inject : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("hook-");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { testutil::remove_tree(dir_); }
    int run(stubsmtp::Server& srv, const std::string& msg, std::string* log = nullptr,
            const std::string& from = "<a@new.test>") {
        testutil::write_file(dir_ + "/msg", msg);
        hook::Injection j;
        j.port = srv.port();
        j.mailfrom = from;
        j.rcptto = "<b@here.test>";
        j.in_fd = open((dir_ + "/msg").c_str(), O_RDONLY);
        j.reply_wait_ms = 300;
        j.dot_wait_ms = 300;
        std::vector<hook::LogLine> lines;
        const int rc = hook::inject(j, lines);
        close(j.in_fd);
        if (log)
            for (const auto& l : lines) *log += (l.error ? "ERROR: " : "") + l.text + "\n";
        return rc;
    }
    std::string dir_;
};

TEST_F(Inject, TheMessageGoesBackUnchangedButForItsDots) {
    stubsmtp::Server srv(stubsmtp::Server::Script{{"HELO", {"250-hello\r\n250-more\r\n250 last"}}},
                         "220-first\r\n220 ready");
    std::string log;
    const std::string body = "From: x\nSubject: s\n\n.\n.dot\n" + std::string(3000, 'w') + "\nend";
    EXPECT_EQ(run(srv, body, &log), 0);
    const std::string me = tcpc::tcp_hostname();
    EXPECT_EQ(srv.transcript(), "HELO " + me +
                                    "\r\nMAIL FROM:<a@new.test>\r\nRCPT TO:<b@here.test>\r\n"
                                    "DATA\r\nFrom: x\r\nSubject: s\r\n\r\n..\r\n..dot\r\n" +
                                    std::string(3000, 'w') + "\r\nend\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(log, "ERROR: Message delivered: 250 queued\n");
}

TEST_F(Inject, EveryEndingHasItsCode) {
    struct Case {
        stubsmtp::Server::Script script;
        const char* greeting;
        int status;
        bool quit;
        const char* log;
    } cases[] = {
        {{{"RCPT", {"550 no such user"}}},
         "220 hi",
         1,
         true,
         "Recipient (<b@here.test>) rejected: 550 no such user"},
        {{{"RCPT", {"451 try later"}}}, "220 hi", 75, true, "rejected: 451 try later"},
        {{{"MAIL", {"553 bad sender"}}},
         "220 hi",
         1,
         true,
         "Sender (<a@new.test>) rejected: 553 bad sender"},
        {{{"HELO", {"421 closing"}}}, "220 hi", 75, true, "doesn't want to talk to"},
        {{{"DATA", {"554 no"}}}, "220 hi", 1, true, "Data rejected: 554 no"},
        {{{"DATA", {"250 odd"}}}, "220 hi", 75, true, "Data rejected: 250 odd"},
        {{{"DOT", {"452 full"}}}, "220 hi", 75, true, "Message rejected: 452 full"},
        {{{"DOT", {"554 spam"}}}, "220 hi", 1, true, "Message rejected: 554 spam"},
        {{}, "554 no service", 1, false, "Mail server sulking. Can't send message on"},
        {{}, "421 busy", 75, false, "Mail server sulking"},
        {{}, "<silent>", 75, false, "readln timed out"},
        {{{"MAIL", {"<close>"}}}, "220 hi", 75, false, "readln socket closed at other end"},
        {{{"DOT", {"<silent>"}}}, "220 hi", 75, false, "readln timed out"},
        {{{"RCPT", {"hello?"}}}, "220 hi", 75, true, "Invalid reply"},
    };
    for (Case& c : cases) {
        stubsmtp::Server srv(c.script, c.greeting);
        std::string log;
        SCOPED_TRACE(c.log);
        EXPECT_EQ(run(srv, "Subject: s\n\nbody\n", &log), c.status);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(srv.transcript().find("QUIT\r\n") != std::string::npos, c.quit);
    }
}

TEST_F(Inject, AMissingSenderIsSentEmptyAndNoServerIsATemporaryFailure) {
    {
        stubsmtp::Server srv;
        EXPECT_EQ(run(srv, "x\n", nullptr, ""), 0);
        EXPECT_NE(srv.transcript().find("\r\nMAIL FROM:\r\n"), std::string::npos);
    }
    int port;
    {
        stubsmtp::Server gone;
        port = gone.port();
    }
    hook::Injection j;
    j.port = port;
    std::vector<hook::LogLine> log;
    EXPECT_EQ(hook::inject(j, log), tcpc::kExitTempFail);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].text, "Could not connect to SMTP server {Connection refused}");
}

}  // namespace
