// alert_test.cpp - the alert mail's text, its SMTP conversation against a
// scripted server of the test on loopback, and the alerts kept on disk
// while no server takes them.
#include "quarnguard/alert.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "quarnguard/guardlog.h"
#include "shared/syncpool.h"
#include "smtp_stub.h"
#include "testutil.h"

using namespace guard;

namespace {

// The command line begins with a dot and ends in a control byte, so each mail built from it
// exercises both dot stuffing and the replacement of control bytes.
Alert sample(bool final) {
    Alert a;
    a.to = "root@example.org";
    a.date = "Thu, 01 Jan 2026 00:00:00 +0000";
    a.cmdline = "./qn_start.sh\x01";
    a.final = final;
    return a;
}

// This plays the part of the watchdog's loop: wait on the mail's socket for the events it asks
// for, hand over what happened, then tick. The wait is short so that tick also runs while the
// server is silent. A mail that hangs comes back as Busy after ten seconds.
AlertMail::Outcome run(AlertMail& m) {
    testutil::Deadline d(10000);
    while (m.outcome() == AlertMail::Outcome::Busy && !d.passed()) {
        pollfd f{m.fd(), m.events(), 0};
        if (poll(&f, 1, 20) > 0) m.ready(f.revents);
        m.tick();
    }
    return m.outcome();
}

// Works the queue until no mail is under way.
void drive(AlertQueue& q) {
    testutil::Deadline d(10000);
    // The body runs before busy() is asked, so a mail that was only queued gets the chance to
    // start.
    do {
        std::vector<pollfd> fds;
        // The list is built anew in each pass because the sockets change as mails begin and end.
        // serve needs the same vector back, as it holds the results of poll.
        q.fill_poll(fds);
        poll(fds.data(), fds.size(), 20);
        q.serve(fds);
        q.tick();
    } while (q.busy() && !d.passed());
}

class AlertTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("qgalert-") + "/";
        log_setdir(dir_);
    }
    void TearDown() override {
        // Writes still under way in the background must finish before the directory they go to is
        // removed.
        qn::sync_drain(5000);
        log_reset_for_test();
        testutil::remove_tree(dir_);
    }
    std::string log() { return testutil::read_file(log_file()); }
    std::string dir_;
};

TEST_F(AlertTest, TheMailSaysWhatHappened) {
    // SMTP ends a message at a line holding a single dot, so the leading "./" is sent as "../" and
    // the receiver takes the extra dot away. The control byte becomes "?".
    const std::string restart = alert_message(sample(false), "mx.example.org");
    EXPECT_EQ(restart,
              "From: quarnguard\r\nSubject: Process terminated\r\nTo: root@example.org\r\n"
              "Date: Thu, 01 Jan 2026 00:00:00 +0000\r\n\r\n"
              // A line that begins with a dot is stuffed.
              "../qn_start.sh? running on mx.example.org terminated at time:Thu, 01 Jan 2026 "
              "00:00:00 +0000.\r\nIt will be restarted again.\r\n.\r\n");
    const std::string final = alert_message(sample(true), "mx");
    EXPECT_NE(final.find("\r\nSubject: Process failed\r\n"), std::string::npos);
    EXPECT_EQ(testutil::count_of(final, "Subject:"), 1);
    EXPECT_NE(final.find("\r\nIt has already been restarted the maximum number\r\n"
                         "of times, and will not be restarted again.\r\n.\r\n"),
              std::string::npos);
    EXPECT_TRUE(alert_address_ok("root@example.org"));
    // The address goes into a "rcpt to:<...>" line. A space, angle brackets or a line break in it
    // would change that command or add another, as the last entry tries to.
    for (const char* bad : {"", "a b@c", "<x@y>", "x@y\r\nrcpt to:<z@w>"})
        EXPECT_FALSE(alert_address_ok(bad)) << bad;
}

TEST_F(AlertTest, EveryReplyIsChecked) {
    using O = AlertMail::Outcome;
    // The replies are keyed by command, with "." for the end of the message. A command not listed
    // is accepted, so each row names only what differs.
    struct Case {
        const char* what;
        std::map<std::string, std::string> replies;
        const char* greeting;
        O outcome;
    } cases[] = {
        {"all taken", {{"helo", "250-sink\r\n250 hello"}}, "220 ready", O::Sent},
        {"recipient refused", {{"rcpt", "550 no such user"}}, "220 ready", O::Refused},
        {"recipient put off", {{"rcpt", "451 try later"}}, "220 ready", O::Retry},
        {"message refused", {{".", "554 content"}}, "220 ready", O::Refused},
        {"busy server", {}, "421 too busy", O::Retry},
        {"refusing server", {}, "554 go away", O::Retry},
        {"connection lost", {{"mail", "close"}}, "220 ready", O::Retry},
        {"no SMTP server", {}, "hash 12", O::Retry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each row keeps the conversations apart. It is declared before the mail,
        // so the mail is destroyed first and never outlives its server.
        Scripted server(c.replies, c.greeting);
        AlertMail m;
        m.start(sample(false), server.addr(), "mx");
        // Only a 5xx reply to the recipient or the message is final. A 451, a refusal in the
        // greeting, a lost connection or a greeting that is not SMTP says nothing about this mail
        // and leads to a retry.
        EXPECT_EQ(run(m), c.outcome) << m.why();
        if (c.outcome == O::Sent) {
            const std::string sent = m.sent_for_test();
            // The empty sender "<>" is the SMTP way to keep a failed delivery from causing a
            // bounce.
            EXPECT_EQ(sent.rfind("helo quarnguard\r\nmail from:<>\r\nrcpt to:<root@example.org>\r\n"
                                 "data\r\nFrom: quarnguard\r\n",
                                 0),
                      0u)
                << sent;
            // The last 11 bytes are the end of the text, the line with the dot and "quit".
            EXPECT_EQ(sent.substr(sent.size() - 11), "\r\n.\r\nquit\r\n");
        }
    }
}

TEST_F(AlertTest, AnAlertNoServerTakesIsKeptAndSentLater) {
    {
        // The queue lives only in this block. What the second queue finds later can therefore come
        // only from the disk.
        AlertQueue q;
        q.setup(dir_, nowhere(), "mx");
        q.add(sample(true));
        drive(q);
        // Not busy while one alert waits means that the attempt is over and the next one is put
        // off.
        EXPECT_FALSE(q.busy());
        EXPECT_EQ(q.waiting(), 1u);
        // The file is written in the background, so the test waits for that one write before it
        // looks for the file.
        ASSERT_EQ(qn::sync_drain(5000), 1);
        EXPECT_NE(log().find("could not be sent"), std::string::npos) << log();
    }
    ASSERT_TRUE(testutil::exists(dir_ + "alert_1.pending"));
    Alert back;
    ASSERT_TRUE(alert_file_parse(testutil::read_file(dir_ + "alert_1.pending"), back));
    EXPECT_TRUE(back.final);
    // The control byte was already replaced when the alert was saved, not only when a mail is
    // built from it.
    EXPECT_EQ(back.cmdline, "./qn_start.sh?");

    // The next start finds it and sends it.
    Scripted server({});
    AlertQueue q;
    q.setup(dir_, server.addr(), "mx");
    // Setting up the queue has read the kept file: the alert waits before the first pass has run.
    EXPECT_EQ(q.waiting(), 1u);
    drive(q);
    EXPECT_EQ(q.waiting(), 0u);
    // The file goes once the mail is taken, so a further start does not send it again.
    EXPECT_FALSE(testutil::exists(dir_ + "alert_1.pending"));
    EXPECT_NE(log().find("** Alert sent to root@example.org"), std::string::npos);
}

TEST_F(AlertTest, AtMostSoManyWait) {
    AlertQueue q;
    q.setup("", nowhere(), "mx");
    // No pass of the queue runs here, so nothing leaves it: kAlertsKept alerts stay, and the three
    // beyond that are dropped with a log line each.
    for (size_t i = 0; i < kAlertsKept + 3; ++i) q.add(sample(false));
    EXPECT_EQ(q.waiting(), kAlertsKept);
    EXPECT_EQ(testutil::count_of(log(), "Too many alerts waiting"), 3);
}

}  // namespace
