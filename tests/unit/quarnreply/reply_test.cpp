// Tests of quarnreply: its settings, the address forms, the reading of the
// incoming header with the decision whether to answer, the history, and the
// reply sent to a scripted server.
#include "quarnreply/reply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "shared/companion.h"
#include "stubsmtp.h"
#include "testutil.h"

namespace {

// The value is the first word after the key. "SMTPPORT 9" comes later but does not replace 2526,
// because keys are compared with their case.
TEST(Conf, KeysWithTheirFirstWord) {
    const reply::ReplyConf c = reply::parse_conf(
        "smtphost 10.0.0.5 trailing words\n"
        "smtpport\t2526\r\n"
        "SMTPPORT 9\n"  // keys keep their case
        "bind_out 127.0.0.9\n"
        "ignore_if_from  list-bot , noreply@\n"
        "ignore_if_header X-Spam-Flag,X-Loop\n"
        "keep_history TRUE\n"
        "history_timeout 7\n"
        "# a comment line\n"
        "unknown_key 1\n");
    EXPECT_EQ(c.smtphost, "10.0.0.5");
    EXPECT_EQ(c.smtpport, 2526);
    EXPECT_EQ(c.bind_out, "127.0.0.9");
    // The blank before the comma ends the value, so "noreply@" is lost. The header list below has
    // no blank and keeps both entries.
    EXPECT_EQ(c.ignore_if_from, (std::vector<std::string>{"list-bot"}));  // only the first word
    EXPECT_EQ(c.ignore_if_header, (std::vector<std::string>{"X-Spam-Flag", "X-Loop"}));
    EXPECT_TRUE(c.keep_history);
    EXPECT_EQ(c.history_timeout, 7);
    // Without a history_path line the directory lies under the install directory.
    EXPECT_EQ(c.history_path, tcpc::install_dir() + "respond_work");

    // An overlong value is cut to kValueMax, and keys that are not given keep their defaults, such
    // as port 25.
    const reply::ReplyConf d =
        reply::parse_conf("history_path /h\nsmtphost " + std::string(600, 'h') + "\n");
    EXPECT_EQ(d.smtphost.size(), reply::kValueMax);
    EXPECT_EQ(d.smtpport, 25);
    EXPECT_FALSE(d.keep_history);
    EXPECT_EQ(d.history_path, "/h");
}

// The part in angle brackets wins, but brackets inside quotes do not count. Without brackets the
// first word is taken, and a blank value gives the empty address "<>" instead of an error.
TEST(FixEmail, HeaderValues) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {" Joe <joe@x>", "<joe@x>"},
        {" \"Smith <not this>\" <joe@x>", "<joe@x>"},
        {" joe@x (Joe)", "<joe@x>"},
        {"\t joe@x", "<joe@x>"},
        {" <>", "<>"},
        {"", "<>"},
        {"   ", "<>"},
    };
    for (const Case& c : cases) EXPECT_EQ(reply::fix_email(c.in), c.out) << c.in;
    // The two extra characters are the angle brackets put around the cut word.
    EXPECT_EQ(reply::fix_email(" " + std::string(300, 'a')).size(), reply::kWordMax + 2);
}

// Two results look alike but differ: text without an at sign gives "<>" and no error, while blank
// or unbalanced text gives an empty string and a reason. A quoted local part is kept with its
// blank, but a quoted display name is dropped.
TEST(FixEmailEnvelope, FormsAndErrors) {
    struct Case {
        const char* in;
        const char* out;
        const char* error;
    } cases[] = {
        {"<joe@x>", "<joe@x>", ""},
        {"  Joe Smith <joe@x>", "<joe@x>", ""},
        {"joe@x", "<joe@x>", ""},
        {"\"joe smith\"@x.test, other", "<\"joe smith\"@x.test>", ""},
        {"\"Smith\" joe@x", "<joe@x>", ""},
        {"nobody", "<>", ""},
        {"", "", "Invalid email address (it is blank)."},
        {"<joe@x", "", "Invalid email address (mis-matched angle brackets): {<joe@x}."},
        {"<\"joe@x>", "", "Invalid email address (mis-matched quotes in line): (<\"joe@x>)."},
        {"\"joe@x", "", "Invalid email address (mis-matched quotes in local part): {\"joe@x}."},
    };
    for (const Case& c : cases) {
        // A fresh string for each case, so the comparison below also shows that a success leaves
        // no error text.
        std::string err;
        EXPECT_EQ(reply::fix_email_envelope(c.in, &err), c.out) << c.in;
        EXPECT_EQ(err, c.error) << c.in;
    }
}

// The decision for a message given as text, with MAILFROM (null: unset).
reply::Decision decide(const std::string& msg, const char* mailfrom,
                       const reply::ReplyConf& conf = reply::ReplyConf{}) {
    // The reader gets the same conf as the decision, because the names of headers to ignore are
    // settings too.
    reply::HeaderReader r(conf);
    size_t pos = 0;
    // With "<=" a text that ends in LF still yields one last empty line, and an empty message
    // yields one line as well. The break on a missing LF then ends the loop.
    while (pos <= msg.size()) {
        const size_t lf = msg.find('\n', pos);
        // For the last line lf is npos, and substr takes the rest of the text. A false result
        // means the reader wants no more lines.
        if (!r.line(msg.substr(pos, lf - pos))) break;
        if (lf == std::string::npos) break;
        pos = lf + 1;
    }
    return reply::decide(r.info(), conf, mailfrom);
}

TEST(Decide, WhoIsAnsweredAndWhoIsNot) {
    const std::string plain = "From: Ann <ann@far.test>\nTo: bob@here.test\nSubject: hi\n\nbody\n";
    reply::ReplyConf conf;
    // The name is written here in mixed case and in the message in lower case, so the match must
    // ignore case.
    conf.ignore_if_header = {"X-Spam-Flag"};
    conf.ignore_if_from = {"noreply"};
    struct Case {
        std::string msg;
        // Null stands for an unset MAILFROM and makes the header decide. An empty string is a
        // known, empty sender and marks a bounce.
        const char* mailfrom;
        bool answer;
        const char* reply_to;
    } cases[] = {
        // The envelope sender is answered, whatever the header says.
        {plain, "<env@far.test>", true, "<env@far.test>"},
        {"Reply-To: <r@x>\n" + plain, "<env@far.test>", true, "<env@far.test>"},
        // Without MAILFROM: Reply-To, else From, else Sender.
        {"Reply-To: <r@x>\nSender: s@x\n" + plain, nullptr, true, "<r@x>"},
        {plain, nullptr, true, "<ann@far.test>"},
        {"Sender: s@x\nTo: b@y\n\n", nullptr, true, "<s@x>"},
        {"To: b@y\n\n", nullptr, false, ""},
        // Bounces and robots.
        {plain, "", false, ""},
        {plain, "<>", false, ""},
        {plain, "< \t>", false, ""},
        {"From: MAILER-DAEMON@far.test\nTo: b@y\n\n", "<x@far.test>", false, ""},
        {plain, "<MAILER-DAEMON@far.test>", false, ""},
        {"From: postmaster@x\n\n", nullptr, false, ""},
        {"From: a@noreply.test\n\n", nullptr, false, ""},
        {"Return-Path: <>\n" + plain, "<env@far.test>", false, ""},
        {"Return-Path: <env@far.test>\n" + plain, "<env@far.test>", true, "<env@far.test>"},
        // Lists, bulk and automatic mail.
        {"x-spam-flag: YES\n" + plain, "<e@f>", false, ""},
        {"X-Mailing-List: l\n" + plain, "<e@f>", false, ""},
        {"X-Autoresponder: Quarnreply\n" + plain, "<e@f>", false, ""},
        {"List-Id: <l.far.test>\n" + plain, "<e@f>", false, ""},
        {"Precedence: bulk\n" + plain, "<e@f>", false, ""},
        {"Precedence: first-class\n" + plain, "<e@f>", true, "<e@f>"},
        {"Auto-Submitted: auto-replied\n" + plain, "<e@f>", false, ""},
        {"Auto-Submitted: no\n" + plain, "<e@f>", true, "<e@f>"},
        // A body line is no header, and a lone dot ends the message.
        {plain + "List-Id: <l>\n", "<e@f>", true, "<e@f>"},
        {"From: a@b\n.\nList-Id: <l>\n", "<e@f>", true, "<e@f>"},
    };
    for (const Case& c : cases) {
        const reply::Decision d = decide(c.msg, c.mailfrom, conf);
        SCOPED_TRACE(c.msg + " / " + (c.mailfrom ? c.mailfrom : "(unset)"));
        EXPECT_EQ(d.answer, c.answer);
        // The address has a meaning only when the mail is answered, so it is not compared
        // otherwise.
        if (c.answer) {
            EXPECT_EQ(d.reply_to, c.reply_to);
        }
    }
    // A refusal also leaves its reason in errors, so the caller can tell why no reply went out.
    EXPECT_TRUE(
        testutil::any_contains(decide(plain, "").errors, "Looks like a bounce, so ignoring it"));
    EXPECT_TRUE(testutil::any_contains(decide("Return-Path: <>\n" + plain, "<e@f>").errors,
                                       "no Return-Path: header"));
}

TEST(HistoryFile, NamedFromTheRecipientAndNeverOutsideItsDirectory) {
    const std::string dir = testutil::make_tmpdir("hist-");
    std::string why;
    // The angle brackets do not become part of the name. With true as the third argument the
    // directories exist afterwards, as the next check shows.
    EXPECT_EQ(reply::history_file(dir, "<bob@here.test>", true, &why),
              dir + "/bo/bz/bob@here.test.his");
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/bo/bz"));
    // Trailing slashes of the directory are dropped, so the path has no doubled ones.
    EXPECT_EQ(reply::history_file(dir + "//", "alexander@x", false, &why),
              dir + "/al/ex/alexander@x.his");
    EXPECT_EQ(reply::history_file(dir, "a", false, &why), dir + "/az/zz/a.his");
    // The name comes from a mail address, so separators, double dots and control characters must
    // not reach the path. "x..y@z" is refused although it has no slash. The empty result means
    // there is no file to use.
    for (const char* bad :
         {"", "<>", "../x@y", "a/b@c", "a\\b@c", "x..y@z", "..@z", "a@b\n", "\x01@x"}) {
        // Cleared so that the reason of the case before cannot satisfy the check.
        why.clear();
        EXPECT_EQ(reply::history_file(dir, bad, true, &why), "") << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
    EXPECT_EQ(reply::history_file(dir, std::string(600, 'u') + "@x", true, &why), "");
    EXPECT_EQ(why, "history_file username too long, likely hacking attempt");
    testutil::remove_tree(dir);
}

// The timeout counts days. An entry three days old still holds with a timeout of 5 but not with 2,
// and one nine days old is out of date for both.
TEST(History, AnsweredWithinTheTimeoutOnly) {
    const std::string dir = testutil::make_tmpdir("hist-");
    const std::string f = dir + "/x.his";
    // The time is passed in, so the results do not depend on the clock.
    const time_t now = 1800000000;
    EXPECT_FALSE(reply::history_answered(f, "<a@b>", 5, now));  // no file yet
    std::string why;
    ASSERT_TRUE(reply::history_add(f, "<a@b>", 5, now - 3 * 86400, &why)) << why;
    // This add runs with an earlier time than the entry already there. That entry lies in its
    // future and is therefore not dropped as old.
    ASSERT_TRUE(reply::history_add(f, "<old@b>", 5, now - 9 * 86400, &why)) << why;
    // Addresses are compared without regard to case.
    EXPECT_TRUE(reply::history_answered(f, "<A@B>", 5, now));
    EXPECT_FALSE(reply::history_answered(f, "<a@b>", 2, now));
    EXPECT_FALSE(reply::history_answered(f, "<old@b>", 5, now));
    EXPECT_FALSE(reply::history_answered(f, "<c@d>", 5, now));
    // An add drops what is out of date; timeout 0 keeps only the new line.
    ASSERT_TRUE(reply::history_add(f, "<c@d>", 5, now, &why));
    // With a timeout of 5 the add keeps the line that is three days old and drops the one that is
    // nine days old.
    EXPECT_EQ(testutil::read_file(f),
              std::to_string(now - 3 * 86400) + " <a@b>\n" + std::to_string(now) + " <c@d>\n");
    ASSERT_TRUE(reply::history_add(f, "<e@f>", 0, now, &why));
    EXPECT_EQ(testutil::read_file(f), std::to_string(now) + " <e@f>\n");
    // With timeout 0 even an entry of the same second does not count, so nobody is held back by
    // the history.
    EXPECT_FALSE(reply::history_answered(f, "<e@f>", 0, now));
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1);  // no temporary file left
    // The directory must exist beforehand; history_add does not make it but fails with a reason.
    EXPECT_FALSE(reply::history_add(dir + "/missing/x.his", "<a@b>", 1, now, &why));
    EXPECT_NE(why.find("Failed to create temp file"), std::string::npos);
    testutil::remove_tree(dir);
}

// Runs send_reply against the stub server. The settings, arguments and message are members because
// SendJob holds pointers to them, so they have to live as long as the call.
class Send : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("rsend-");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { testutil::remove_tree(dir_); }

    // Sends the reply file text for the message to the stub.
    int run(stubsmtp::Server& srv, const std::string& file, const std::string& msg,
            reply::ReplyArgs args, bool* sent, std::vector<std::string>* errors = nullptr) {
        testutil::write_file(dir_ + "/reply.txt", file);
        conf_.smtphost = "127.0.0.1";
        conf_.smtpport = srv.port();
        reply::HeaderReader r(conf_);
        size_t pos = 0;
        while (pos < msg.size()) {
            const size_t lf = msg.find('\n', pos);
            // The result is not looked at here, so body lines are fed in too and the reader itself
            // must keep them out of the header.
            r.line(msg.substr(pos, lf - pos));
            // A last line without LF moves pos to the end, which stops the loop.
            pos = lf == std::string::npos ? msg.size() : lf + 1;
        }
        msg_ = r.info();
        args_ = args;
        reply::SendJob j;
        j.conf = &conf_;
        j.args = &args_;
        j.msg = &msg_;
        j.reply_to = "<ann@far.test>";
        j.envelope = "<ann@far.test>";
        // The descriptor stays with the caller: it is opened here and closed after send_reply
        // returns.
        j.reply_fd = open((dir_ + "/reply.txt").c_str(), O_RDONLY);
        // Short waits, so that the cases with a silent server end after a fraction of a second.
        j.reply_wait_ms = 300;
        j.dot_wait_ms = 300;
        std::vector<std::string> errs;
        const int rc = reply::send_reply(j, sent, errs);
        close(j.reply_fd);
        if (errors) *errors = errs;
        return rc;
    }
    std::string dir_;
    reply::ReplyConf conf_;
    reply::ReplyArgs args_;
    reply::MsgInfo msg_;
};

const std::string kMsg = "From: Ann <ann@far.test>\nTo: <bob@here.test>\nSubject: Lunch?\n\nhi\n";

TEST_F(Send, TheReplyAndItsHeader) {
    stubsmtp::Server srv;
    reply::ReplyArgs a;
    a.from = "bob@here.test";
    bool sent;
    // A lone dot in the reply file is text and does not end the reply. It is sent as "..", and
    // ".x" as "..x", since a single dot line would end the message for the server.
    EXPECT_EQ(run(srv, "Away.\n.\n.x\n", kMsg, a, &sent), 0);
    EXPECT_TRUE(sent);
    const std::string t = srv.transcript();
    // The empty envelope sender keeps mail loops away: a failed reply brings no bounce back to the
    // responder.
    EXPECT_NE(t.find("MAIL FROM:<>\r\nRCPT TO:<ann@far.test>\r\nDATA\r\n"), std::string::npos);
    ASSERT_EQ(srv.messages().size(), 1u);
    // The two blanks after "X-From:" are right, as the original value is kept with its leading
    // blank.
    EXPECT_EQ(srv.messages()[0],
              "From: bob@here.test\r\nTo: <ann@far.test>\r\nSubject: Auto-Responder\r\n"
              "X-From:  Ann <ann@far.test>\r\nX-Autoresponder: Quarnreply\r\n"
              "Auto-Submitted: auto-replied\r\n\r\nAway.\r\n..\r\n..x\r\n");
}

TEST_F(Send, EchoAndTheReplyFilesOwnHeader) {
    {
        stubsmtp::Server srv;
        reply::ReplyArgs a;
        a.echo = true;
        bool sent;
        EXPECT_EQ(run(srv, "text\n", kMsg, a, &sent), 0);
        ASSERT_EQ(srv.messages().size(), 1u);
        // Echo takes the subject of the incoming message in place of the fixed one.
        EXPECT_NE(srv.messages()[0].find("\r\nSubject:  Lunch?\r\n"), std::string::npos);
    }
    {
        stubsmtp::Server srv;
        reply::ReplyArgs a;
        a.hasheader = true;
        bool sent;
        // The lines up to the empty one are the file's own header. "html=on" is not sent but
        // turned into the Content-type line, and the missing From is filled with the To of the
        // incoming message.
        EXPECT_EQ(run(srv, "Subject: Away\nhtml=on\n\n<p>away</p>\n", kMsg, a, &sent), 0);
        ASSERT_EQ(srv.messages().size(), 1u);
        EXPECT_EQ(srv.messages()[0],
                  "To: <ann@far.test>\r\nX-From:  Ann <ann@far.test>\r\n"
                  "X-Autoresponder: Quarnreply\r\nAuto-Submitted: auto-replied\r\n"
                  "Subject: Away\r\nFrom: <bob@here.test>\r\nContent-type: text/html\r\n\r\n"
                  "<p>away</p>\r\n");
    }
    {
        stubsmtp::Server srv;
        reply::ReplyArgs a;
        a.hasheader = true;
        bool sent;
        EXPECT_EQ(run(srv, "from: Bob <bob@here.test>\n\nbody\n", kMsg, a, &sent), 0);
        ASSERT_EQ(srv.messages().size(), 1u);
        // The search text leaves out the first letter, so it finds "From:" in either case. A third
        // hit would mean that a From was added although the file has one.
        EXPECT_EQ(testutil::count_of(srv.messages()[0], "rom: "), 2);  // X-From and the file's
    }
}

// Status 75 asks the caller to try again later, and 0 means that a retry is of no use, even when
// nothing was sent. So 550 gives 0 and 451 gives 75; silence and an unexpected answer to DATA also
// give 75.
TEST_F(Send, OnlyWhatARetryCanMendAsksForOne) {
    struct Case {
        stubsmtp::Server::Script script;
        const char* greeting;
        int status;
        bool sent;
    } cases[] = {
        {{{"RCPT", {"251 will forward"}}}, "220 hi", 0, false},
        {{{"RCPT", {"550 no such user"}}}, "220 hi", 0, false},
        {{{"RCPT", {"451 try later"}}}, "220 hi", 75, false},
        {{{"MAIL", {"553 no null senders"}}}, "220 hi", 0, false},
        {{{"DOT", {"452 disk full"}}}, "220 hi", 75, false},
        {{{"DOT", {"<silent>"}}}, "220 hi", 75, false},
        {{{"DATA", {"250 not a go-ahead"}}}, "220 hi", 75, false},
        {{}, "421 busy", 75, false},
        {{}, "<silent>", 75, false},
    };
    for (Case& c : cases) {
        stubsmtp::Server srv(c.script, c.greeting);
        // Starts as true, so the check below proves that send_reply sets it to false.
        bool sent = true;
        std::vector<std::string> errors;
        EXPECT_EQ(run(srv, "Away.\n", kMsg, reply::ReplyArgs{}, &sent, &errors), c.status)
            << c.greeting;
        EXPECT_EQ(sent, c.sent);
        EXPECT_FALSE(errors.empty());
        // The stub holds a message only once the text has been sent, which happens just in the
        // cases where the final dot is answered badly.
        EXPECT_TRUE(srv.messages().empty() || c.script.count("DOT"));
    }
    int port;
    {
        // The inner block ends the server and frees its port, so that a connection to it is
        // refused.
        stubsmtp::Server gone;
        port = gone.port();
    }
    stubsmtp::Server other;
    conf_.smtpport = port;
    // No reply file and no reply_to are set: the connection has to fail before they are needed.
    reply::SendJob j;
    j.conf = &conf_;
    j.args = &args_;
    j.msg = &msg_;
    j.envelope = "<a@b>";
    bool sent;
    std::vector<std::string> errors;
    EXPECT_EQ(reply::send_reply(j, &sent, errors), 75);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Could not connect to SMTP server {Connection refused}");
}

}  // namespace
