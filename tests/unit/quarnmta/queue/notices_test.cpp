// notices_test.cpp - every notice the server writes of its own, byte for
// byte, on the fixed clock and with the fixed message identifiers of the
// delivery fixture: what is queued (message and envelope) or written into
// a mailbox, so that a change in how notices are put together shows as a
// changed byte here.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/data.h"
#include "quarnmta/delivery/bomb.h"
#include "quarnmta/delivery/delivery_fixture.h"
#include "quarnmta/delivery/notice.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/queue/bounce.h"

namespace {

using dlvtest::DeliveryTest;

// Each test sets up a channel, a recipient chain or a mailbox, calls one writer of notices and
// compares the whole text with a literal. For queued notices, queued_message() has to come before
// queued_envelope(), because only the former waits for the queue to settle. The envelope is then
// compared with envelope() after sized() has filled in the length of the message.
class NoticesTest : public DeliveryTest {
  protected:
    void SetUp() override {
        // The base fixture is prepared before the setting is made. The disk, mail bomb and loop
        // alerts below are addressed to this administrator.
        DeliveryTest::SetUp();
        set(qn::M_SYSADMIN, {"admin@mail.example.test"});
    }
    // The one queue file's message and its envelope without the version
    // comment; "" when nothing was queued.
    std::string queued_message() {
        // Without the drain a notice could still be on its way and the result would be empty. The
        // lowest number in use is taken, which is enough because a test queues one notice.
        mta::sync_drain(5000);
        for (int i = 1; i < 50; i++)
            if (mta::que_query(i)) return testutil::read_file(mta::file_qitm(i));
        return "";
    }
    // There is no drain here, so call queued_message() first.
    std::string queued_envelope() {
        for (int i = 1; i < 50; i++)
            if (mta::que_query(i)) {
                std::string e = testutil::read_file(mta::file_qidx(i));
                // Cuts off the first line. Without a newline, find() gives npos, and npos + 1
                // wraps to 0, so the whole text is returned.
                return e.substr(e.find('\n') + 1);
            }
        return "";
    }
    // Shortens the building of recipients. An empty rcpt is meaningful to some notices: the loop
    // alert then has no further details to print.
    static mta::fwddata rec(const std::string& path, const std::string& rcpt, int rty,
                            const std::string& uinfo, int flags = 0) {
        mta::fwddata f;
        f.path = path;
        f.rcpt = rcpt;
        f.rty = rty;
        f.uinfo = uinfo;
        f.flags = flags;
        return f;
    }
    // The envelope of a notice queued at the fixed time for one recipient.
    static std::string envelope(const std::string& to, const std::string& msgid) {
        // SIZE holds the place of the length until sized() replaces it. The time 1700000000 is 14
        // November 2023, 22:13:20 UTC, the same moment that lasttime spells out.
        return "format: 1.0\narchive: 0\nitmsize: SIZE\nmsgid: " + msgid +
               "\ndomain: mail.example.test\nlastdate: 1700000000\nlasttime: 14/11 "
               "22:13:20\narrived: 1700000000\nrevpath: <>\nflags: 0\nenvid: ?\nfwd: " +
               to + " 0 0 ? 0 None\n";
    }
    // The length is taken from the message file itself, so the expected texts can change without a
    // number to update here. If nothing was queued it becomes 0, and the comparison still fails
    // against the empty envelope.
    std::string sized(std::string env) {
        const std::string m = queued_message();
        const size_t p = env.find("SIZE");
        if (p != std::string::npos) env.replace(p, 4, std::to_string(m.size()));
        return env;
    }
};

TEST_F(NoticesTest, DeliveryNotice) {
    const int fd = message("Subject: s\n\nbody line\n.dot line\n");
    mta::fwdchain chain;
    chain.push_front(rec("c", "<c@mail.example.test>", 0, "x*y*z*1/1", 0x10));
    // Pushed last, so it stands first in the chain and in the report. Because the failure is
    // final, the temporary 452 must come out as 552 with status 5.2.2, and the readable part shows
    // the text without its code.
    chain.push_front(rec("a", "<a@mail.example.test>", 1, "452 Recipient exceeded email quota"));
    mta::DsnMessage m;
    m.chan = kChan;
    m.envid = "env.1";
    m.bitflags = 0x02;
    m.msgfd = fd;
    mta::cmd_dsn(m, "<alice@example.org>", chain);
    // Follows the server's way of picking the letter. With kT0 at 1700000000 and kChan at 5, the
    // inner remainder is 30239, five times that is 151195, and modulo 26 this leaves 5, the letter
    // F.
    const char letter = static_cast<char>('A' + (kChan * (dlvtest::kT0 % 34237)) % 26);
    // The boundary holds "@" and "/", which MIME allows in a parameter only between quotes, hence
    // the quotes in the expected header.
    const std::string b = std::string("POSTMASTER@mail.example.test/") + letter;
    // The readable part names recipients by rcpt, while Final-Recipient uses path, so "a" appears
    // there without a domain. The returned message keeps ".dot line" with its single dot, since
    // stored text is copied as it is.
    EXPECT_EQ(queued_message(), R"(From: POSTMASTER@mail.example.test
To: <alice@example.org>
Date: Tue, 14 Nov 2023 22:13:20 +0000
Message-ID: <170000000001@mail.example.test>
X-AutoResponder: mailer-daemon
Subject: Mail status report
MIME-Version: 1.0
Content-Type: multipart/report; report-type=delivery-status; boundary=")" +
                                    b + R"("

This is a multi-part MIME message alerting you to the delivery
status of a message you sent, with ENVID env.1.
--)" + b + R"(
Content-Type: text/plain; charset=us-ascii

Your message could not be delivered to the following address:
<a@mail.example.test>: Recipient exceeded email quota

Your message to the following address was successfully delivered.
<c@mail.example.test>

--)" + b + R"(
Content-Type: message/delivery-status

Reporting-MTA: dns; mail.example.test
Original-Envelope-Id: env.1

Final-Recipient: rfc822;a
Action: failed
Status: 5.2.2
Diagnostic-Code: smtp; 552 Recipient exceeded email quota
Last-Attempt-Date: Tue, 14 Nov 2023 22:13:20 +0000

Final-Recipient: rfc822;c
Action: delivered
Status: 2.0.0
Diagnostic-Code: smtp; 250 Delivered to the local mailbox
Last-Attempt-Date: Tue, 14 Nov 2023 22:13:20 +0000

--)" + b + R"(
Content-Type: message/rfc822

Subject: s

body line
.dot line

--)" + b + R"(--
)");
    EXPECT_EQ(queued_envelope(),
              sized(envelope("<alice@example.org>", "170000000001@mail.example.test")));
}

TEST_F(NoticesTest, DiskFullNotice) {
    // The setting holds a bare address, yet both the To line and the envelope must show it in
    // angle brackets.
    mta::nagadmin_dfull("/var/mail");
    EXPECT_EQ(queued_message(), R"(From: POSTMASTER@mail.example.test
To: <admin@mail.example.test>
Date: Tue, 14 Nov 2023 22:13:20 +0000
Message-ID: <170000000001@mail.example.test>
X-AutoResponder: mailer-daemon
Subject: Disk full crisis

The hardrive which /var/mail was being written to has run out
of free space. QUARNMTA will not accept any further connections
until more space has been freed up, or min_space is lowered

)");
    EXPECT_EQ(queued_envelope(),
              sized(envelope("<admin@mail.example.test>", "170000000001@mail.example.test")));
}

TEST_F(NoticesTest, MailBombNotice) {
    // The two addresses and the file name reach the text unchanged. The figures 50 and 6 are not
    // passed in, so a change in where the server gets them shows here as well.
    mta::nagadmin_bomb("spam@example.org", "bob@mail.example.test", "/bombs/bomb001.ded");
    EXPECT_EQ(queued_message(), R"(From: POSTMASTER@mail.example.test
To: <admin@mail.example.test>
Date: Tue, 14 Nov 2023 22:13:20 +0000
Message-ID: <170000000001@mail.example.test>
X-AutoResponder: mailer-daemon
Subject: Possible mail bomb

A possible mail bomb has been detected. The number of messages sent
from spam@example.org to bob@mail.example.test has exceeded 50
(the count goes down by 50 every 6 minutes).
The offending message has been dumped to the file /bombs/bomb001.ded.
If this is the result of normal activity, increasing the config file
setting "bomb_max" will increase the server's tolerance.

)");
    EXPECT_EQ(queued_envelope(),
              sized(envelope("<admin@mail.example.test>", "170000000001@mail.example.test")));
}

TEST_F(NoticesTest, LoopAlert) {
    mta::CChan& ch = mta::chan_alloc(kChan);
    ch.txn.revpath = "<alice@example.org>";
    // The empty rcpt leads to the line "no further info available". The other recipient, pushed
    // later and so listed first, has one and gets the "to =" and "from =" form.
    ch.txn.fwdfirst.push_front(rec("bob", "", 0, ""));
    ch.txn.fwdfirst.push_front(rec("<x@elsewhere.test>", "<x@elsewhere.test>", 0, ""));
    // The sender appears only in the details; the alert itself goes to the administrator.
    mta::cmd_alertloop(kChan);
    EXPECT_EQ(queued_message(), R"(From: POSTMASTER@mail.example.test
To: <admin@mail.example.test>
Date: Tue, 14 Nov 2023 22:13:20 +0000
Message-ID: <170000000001@mail.example.test>
X-AutoResponder: mailer-daemon
Subject: Possible message loop

A possible message loop has been found.
The most likely cause of this is that DNS records for one of the following
addresses points to this machine, but quarnmta has not been configured to recognise it as local

It is also possible that a robot has ended up talking to itself,
via misconfigured forwarding rules

Check the 'Received' headers of the attached message. If they seem to be in order

you should increase the max_rcvd setting in the config file. It is currently 30.

<x@elsewhere.test>: to = <x@elsewhere.test>, from = <alice@example.org>
bob: no further info available

)");
    EXPECT_EQ(queued_envelope(),
              sized(envelope("<admin@mail.example.test>", "170000000001@mail.example.test")));
}

TEST_F(NoticesTest, VirusWarning) {
    mta::CChan& ch = mta::chan_alloc(kChan);
    ch.txn.revpath = "<alice@example.org>";
    ch.txn.fwdfirst.push_front(rec("bob", "<bob@mail.example.test>", 0, ""));
    ch.txn.fwdfirst.push_front(rec("carol", "<carol@mail.example.test>", 0, ""));
    // The dot lands in the middle of a line of the notice, so it must not be doubled.
    ch.content.hdr_subject = ".hello";
    ch.content.hdr_date = "Mon, 13 Nov 2023 10:00:00 +0000";
    // Unlike the loop alert, this one goes to the sender of the message. The recipients are listed
    // by rcpt in chain order, carol before bob.
    mta::cmd_virus_bounce_notpl(kChan, "evil.exe", "<alice@example.org>");
    EXPECT_EQ(queued_message(), R"(From: POSTMASTER@mail.example.test
To: <alice@example.org>
Date: Tue, 14 Nov 2023 22:13:20 +0000
Message-ID: <170000000001@mail.example.test>
X-AutoResponder: mailer-daemon
Subject: Failed delivery (virus warning)

On Mon, 13 Nov 2023 10:00:00 +0000, you sent a message with the subject .hello.

It was to the following addresses:
<carol@mail.example.test>
<bob@mail.example.test>
The message contained an attachment called evil.exe
which was rejected by our virus scanner.
We recommend you install a virus scanner with the latest updates and check your system.

)");
    EXPECT_EQ(queued_envelope(),
              sized(envelope("<alice@example.org>", "170000000001@mail.example.test")));
}

TEST_F(NoticesTest, StatusReportOfTheSendingSide) {
    const std::string itm = dir_ + "/quoted.itm";
    // The file is already dot-stuffed, as a queue file is. The report must carry "..dot" over as
    // it stands; stuffing it again would give three dots.
    testutil::write_file(itm, "Subject: q\n\nbody\n..dot\n");
    mta::fwdchain chain;
    mta::fwddata failed = rec("<x@remote.test>", "", 1, "550 No such user");
    failed.state = mta::FwdState::FAILED;
    // Only this recipient has an original address, so only its block gets an Original-Recipient
    // line, and the readable part names it by that address instead of by path.
    failed.orcpt = "rfc822;x@remote.test";
    mta::fwddata relayed = rec("<y@remote.test>", "", 1, "250 ok", 0x10);
    relayed.state = mta::FwdState::SENT;
    mta::fwddata delayed = rec("<z@remote.test>", "", 1, "451 later", 0x40);
    // Pushed in reverse, so the chain reads failed, relayed, delayed. The delivery-status part
    // keeps that order, while the readable part groups by outcome and puts the delay before the
    // relayed one.
    chain.push_front(delayed);
    chain.push_front(relayed);
    chain.push_front(failed);
    mta::DsnSource src;
    src.revpath = "<alice@example.org>";
    src.envid = "e1";
    src.flags = 0x02;
    src.fwds = &chain;
    src.delay = true;
    src.itm = itm;
    std::string text, msgid;
    // The report comes back in text and msgid, so it is compared directly and the queue is not
    // read.
    ASSERT_TRUE(mta::send_dsn_text(src, text, msgid));
    EXPECT_EQ(msgid, "170000000001@mail.example.test");
    // This side builds the boundary from the message identifier, and its letter depends on the
    // clock alone: 1700000000 modulo 26 is 10, the letter K.
    const std::string b = msgid + "/" + static_cast<char>('A' + dlvtest::kT0 % 26);
    // Each status is made of the digits of the reply code: 550 gives 5.5.0, 250 gives 2.5.0 and
    // 451 gives 4.5.1.
    EXPECT_EQ(text, R"(From: POSTMASTER@mail.example.test
To: <alice@example.org>
Date: Tue, 14 Nov 2023 22:13:20 +0000
Message-ID: <170000000001@mail.example.test>
X-AutoResponder: mailer-daemon
Subject: Mail status report
MIME-Version: 1.0
Content-Type: multipart/report; report-type=delivery-status; boundary=")" +
                        b + R"("

This is a multi-part MIME message alerting you to the delivery
status of a message you sent, with ENVID e1.
--)" + b + R"(
Content-Type: text/plain; charset=us-ascii

When trying to deliver your message, the mail server at mail.example.test encountered
permanent problems with the following address:
For rfc822;x@remote.test, the destination server said: No such user

Your message to the following address experienced a delay in delivery.
You will be notified if further attempts are unsuccessful.
For <z@remote.test>, the destination server said: later

Your message to following address got as far as mail.example.test.
The mail server running on the machine this address was intended for cannot
inform you if the message was successfully delivered.
For <y@remote.test>, the destination server said: ok

--)" + b + R"(
Content-Type: message/delivery-status

Reporting-MTA: dns; mail.example.test
Original-Envelope-ID: e1

Original-Recipient: rfc822;x@remote.test
Final-Recipient: rfc822;<x@remote.test>
Action: failed
Status: 5.5.0
Diagnostic-Code: smtp; 550 No such user
Last-Attempt-Date: Tue, 14 Nov 2023 22:13:20 +0000

Final-Recipient: rfc822;<y@remote.test>
Action: relayed
Status: 2.5.0
Diagnostic-Code: smtp; 250 ok
Last-Attempt-Date: Tue, 14 Nov 2023 22:13:20 +0000

Final-Recipient: rfc822;<z@remote.test>
Action: delayed
Status: 4.5.1
Diagnostic-Code: smtp; 451 later
Last-Attempt-Date: Tue, 14 Nov 2023 22:13:20 +0000

--)" + b + R"(
Content-Type: message/rfc822

Subject: q

body
..dot

--)" + b + R"(--
)");
}

TEST_F(NoticesTest, QuotaNoticesOfAMaildir) {
    // The descriptor is not needed, only the message it sets up: 14 bytes of header and blank
    // line, 3000 of body and a newline, 3015 in all.
    message(std::string("Subject: big\n\n") + std::string(3000, 'b') + "\n");
    const std::string md = mail_ + "bob.mdir";
    // The quota of 2048 bytes is what the notice calls 2 kbytes. The message alone is larger than
    // that, whatever has been used.
    testutil::write_file(md + "_inf", "used 1000\nquota 2048\n");
    const std::vector<std::string> subjects = {"Quota exceeded", "Maximum message size exceeded"};
    const std::vector<std::string> texts = {
        "<alice@example.org> attempted to send a message to you, but you had exceeded your "
        "mail\nquota of 2 kbytes.\n",
        "<alice@example.org> attempted to send a message to you, but the message exceeded "
        "your\nrequested maximum message size of 1 kbytes.\n"};
    for (int i = 0; i < 2; i++) {
        mta::DropRequest r = request(md);
        // The second round adds a size limit of 1024 bytes, below the 3015 of the message, and
        // expects the notice about size although the quota is too small as well.
        if (i == 1) r.amaxmsg = 1024;
        auto w = mta::cmd_deliver_maildir(r);
        // The folder can be read only after the delivery has been driven to its end.
        drive(*w);
        std::string got;
        const std::string dirname = md + "/new";
        if (DIR* d = opendir(dirname.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string t = testutil::read_file(dirname + "/" + e->d_name);
                // The notice of the first round can still lie in the folder during the second, so
                // the subject picks out the right one. If none matches, got stays empty and the
                // comparison fails.
                if (t.find("Subject: " + subjects[static_cast<size_t>(i)]) != std::string::npos)
                    got = t;
            }
            closedir(d);
        }
        // This notice is written straight into the mailbox, so there is no envelope to check. The
        // identifier ends in 01 in the first round and 02 in the second, which means each round
        // may use up just one.
        EXPECT_EQ(got,
                  "From: POSTMASTER@mail.example.test\nTo: <bob@mail.example.test>\nDate: "
                  "Tue, 14 Nov 2023 22:13:20 +0000\nMessage-ID: <17000000000" +
                      std::to_string(i + 1) +
                      "@mail.example.test>\nX-AutoResponder: mailer-daemon\nSubject: " +
                      subjects[static_cast<size_t>(i)] + "\n\n" + texts[static_cast<size_t>(i)] +
                      "\n");
    }
}

}  // namespace
