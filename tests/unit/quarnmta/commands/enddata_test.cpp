// enddata_test.cpp - the end of data: the refusals with their replies and
// files, and the hand-off to delivery, whose completion alone gives the
// final reply.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_fixture.h"
#include "quarnmta/delivery/deliver.h"
#include "quarnmta/engine/fromip.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/queue/queue_internal.h"

namespace {

using datatest::DataTest;
using datatest::grab;
using datatest::k250;
using datatest::k354;
using datatest::k450;

// Fixture for the end of data, built on DataTest. A test opens a transaction with open(), feeds
// the text with message() or send(), then compares the reply lines, the files in work_, the
// counters and what grab() recorded of the hand-off to delivery. Tests needing several fresh
// states call TearDown() and SetUp() themselves; the pairs must stay balanced, because GoogleTest
// runs SetUp() before the body and TearDown() after it.
class EndData : public DataTest {
  protected:
    // Path of a kept loop message; the number is padded to two digits, so loop(1) is loop01.ded in
    // the work directory.
    std::string loop(int n) const {
        char name[32];
        snprintf(name, sizeof name, "loop%02d.ded", n);
        return work_ + name;
    }
    // Names of the queue files of the work directory with that extension.
    std::vector<std::string> queue_files(const char* ext) const {
        // The names come in readdir order, which is unspecified, so a caller may index the result
        // only when it expects a single file.
        std::vector<std::string> out;
        if (DIR* d = opendir(work_.c_str())) {
            while (struct dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                // rfind with position 0 tests the prefix. The suffix compared is exactly four
                // characters, so ext must include its dot and have three letters, as ".itm" does;
                // the size check keeps the substr offset in range.
                if (n.rfind("q_", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ext)
                    out.push_back(n);
            }
            closedir(d);
        }
        return out;
    }
    // Builds n header lines numbered from 0, so received(31) ends with hop30. The blank line that
    // ends the header is left to the caller.
    static std::string received(int n) {
        std::string s;
        for (int i = 0; i < n; i++) s += "Received: from hop" + std::to_string(i) + "\r\n";
        return s;
    }
};

// The oversized text is 16 header bytes plus 30 lines of 100, 3016 in all against a limit of 1024.
// Comparing the complete list of reply lines shows that the 552 comes once, after the dot, and not
// in the middle of the data.
TEST_F(EndData, OverTheSizeLimitIsRefusedWholeAfterTheLastDot) {
    set(qn::M_MAX_MSGSIZE, {"1"});  // 1024 bytes
    open();
    const std::string line(98, 'x');  // 100 bytes with CR LF
    std::string data = "Subject: big\r\n\r\n";
    for (int i = 0; i < 30; i++) data += line + "\r\n";
    const std::string out = message(data + ".\r\n");
    EXPECT_EQ(lines(out), (std::vector<std::string>{
                              k354, "552 Message size exceeds fixed maximum message size"}));
    // A refused message must not reach delivery and must leave no message file behind, yet it
    // still counts in totrej.
    EXPECT_EQ(grab().calls, 0);
    EXPECT_FALSE(exists(qn::file_tmp(kChan)));
    EXPECT_EQ(mta::msg_counters().totrej, 1);
    EXPECT_NE(log().find("Incoming message too big (1)...ignoring subsequent lines"),
              std::string::npos);
    // The transaction is over: a new one starts at once.
    EXPECT_EQ(send("MAIL FROM:<s@x>\r\n"), "250 Command MAIL OK\r\n");

    // Data of exactly the limit passes; one byte more does not.
    for (int extra : {0, 1}) {
        SCOPED_TRACE(extra);
        // Each size needs its own fixture state, otherwise files, log and counters of the previous
        // round would carry over.
        TearDown();
        SetUp();
        set(qn::M_MAX_MSGSIZE, {"1"});
        open();
        std::string d = "S: s\r\n\r\n";  // 8 bytes
        // 8 header bytes, 1014 + extra letters and the CR LF give 1024 + extra: exactly the limit
        // for 0, one byte over for 1. The line ends count towards the size; the final dot line
        // does not.
        d += std::string(1024 - 8 - 2 + extra, 'y') + "\r\n";
        const std::string o = message(d + ".\r\n");
        EXPECT_EQ(lines(o).back(), extra ? "552 Message size exceeds fixed maximum message size"
                                         : std::string(k250));
    }

    // Recipients that all have no limit get the large one.
    TearDown();
    SetUp();
    set(qn::M_MAX_MSGSIZE, {"1"});
    open();
    // Set after open(), since it belongs to the transaction. The same 3016 bytes that were refused
    // above now pass.
    chan().txn.nomaxsize = 1;
    EXPECT_EQ(lines(message(data + ".\r\n")).back(), k250);
}

// With the default limit of 30, received(31) is the smallest count that is refused. The message is
// kept in loop01.ded instead of being delivered, and the administrator gets a generated alert.
TEST_F(EndData, MoreReceivedLinesThanMaxRcvdIsAnMxLoop) {
    set(qn::M_SYSADMIN, {"postmaster@mail.example.test"});
    open();
    EXPECT_EQ(lines(message(received(31) + "\r\nbody\r\n.\r\n")).back(),
              "501 Command DATA found possible MX loop");
    EXPECT_EQ(grab().calls, 0);
    const std::string kept = testutil::read_file(loop(1));
    // The kept copy has bare LF line ends, although the client sent CR LF.
    EXPECT_NE(kept.find("Received: from hop30\n"), std::string::npos);
    EXPECT_NE(kept.find("\n\nbody\n"), std::string::npos);
    EXPECT_FALSE(exists(qn::file_tmp(kChan)));
    // The alert to the administrator is queued once its files are synced;
    // its scratch file is gone.
    EXPECT_FALSE(exists(qn::file_tmp(mta::kNoticeChan)));
    // The alert's files show up in the queue only after their sync has finished, so the drain has
    // to come before the directory is read.
    ASSERT_EQ(mta::sync_drain(10000), 1);
    const std::vector<std::string> queued = queue_files(".itm");
    // Stops the test here if the alert is missing, because queued[0] would then be out of range.
    ASSERT_EQ(queued.size(), 1u);
    const std::string alert = testutil::read_file(work_ + queued[0]);
    EXPECT_NE(
        alert.find("From: POSTMASTER@mail.example.test\nTo: <postmaster@mail.example.test>\n"),
        std::string::npos)
        << alert;
    EXPECT_NE(alert.find("X-AutoResponder: mailer-daemon\nSubject: Possible message loop\n\n"
                         "A possible message loop has been found.\n"),
              std::string::npos);
    EXPECT_NE(alert.find("It is currently 30.\n\n<user@mail.example.test>: to = "
                         "<user@mail.example.test>, from = <sender@example.org>\n\n"),
              std::string::npos);
    const std::string idx = testutil::read_file(work_ + queue_files(".idx")[0]);
    EXPECT_NE(idx.find("<postmaster@mail.example.test>"), std::string::npos) << idx;
    // The refused message and the alert are counted apart: one rejected, one generated, one
    // queued.
    EXPECT_EQ(mta::msg_counters().totrej, 1);
    EXPECT_EQ(mta::msg_counters().totgen, 1);
    EXPECT_EQ(mta::msg_counters().totque, 1);

    // 30 pass; a second loop moves the first to loop02.
    TearDown();
    SetUp();
    open();
    EXPECT_EQ(lines(message(received(30) + "\r\nb\r\n.\r\n")).back(), k250);
    // The first round stores Subject: 0 in loop01; the second moves that file to loop02 and stores
    // Subject: 1 in loop01. The newest loop therefore has the lowest number.
    for (int i = 0; i < 2; i++) {
        open();
        EXPECT_EQ(
            lines(message(received(31) + "Subject: " + std::to_string(i) + "\r\n\r\nb\r\n.\r\n"))
                .back(),
            "501 Command DATA found possible MX loop");
    }
    EXPECT_NE(testutil::read_file(loop(1)).find("Subject: 1\n"), std::string::npos);
    EXPECT_NE(testutil::read_file(loop(2)).find("Subject: 0\n"), std::string::npos);
    // No sysadmin is set in this part, so the loop is logged and no alert can be addressed.
    EXPECT_NE(log().find("Possible loop message found, but no sysadmin to contact"),
              std::string::npos);

    // max_rcvd 2 counts as 4.
    TearDown();
    SetUp();
    set(qn::M_MAX_RCVD, {"2"});
    open();
    // Four lines pass and five are refused, which pins the lower bound from both sides.
    EXPECT_EQ(lines(message(received(4) + "\r\nb\r\n.\r\n")).back(), k250);
    open();
    EXPECT_EQ(lines(message(received(5) + "\r\nb\r\n.\r\n")).back(),
              "501 Command DATA found possible MX loop");
}

// A hop that names this host as both sender and receiver is counted apart from the total of
// Received lines. Two of them are enough, far below 30, and the reply differs from the MX loop
// one; no copy is kept as loop01.ded.
TEST_F(EndData, SelfHopsRefuseTheMessageAsALoop) {
    open();
    const std::string self = "Received: from mail.example.test by mail.example.test ; x\r\n";
    EXPECT_EQ(lines(message(self + self + "\r\nb\r\n.\r\n")).back(),
              "501 Command DATA found looping message");
    EXPECT_FALSE(exists(qn::file_tmp(kChan)));
    EXPECT_FALSE(exists(loop(1)));
    // One self hop is not a loop.
    open();
    EXPECT_EQ(lines(message(self + "\r\nb\r\n.\r\n")).back(), k250);
}

TEST_F(EndData, WriteFailureIsATemporaryRefusal) {
    open();
    // DATA must run first, as it opens the message file that is swapped below.
    send("DATA\r\nSubject: s\r\n");
    // The disk fills up under the message file.
    FILE* full = FOPEN_M("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Writes to /dev/full fail with ENOSPC. Without buffering the failure shows at the write
    // itself; a buffered stream could hold this short text and report success until a flush.
    setvbuf(full, nullptr, _IONBF, 0);
    // The transaction takes over the stream and closes it, so the test must not call fclose on it.
    chan().txn.f.reset(full);
    const std::string out = send("\r\nbody\r\n.\r\n");
    EXPECT_EQ(lines(out).back(), "452 Command DATA Cannot write all data to (" +
                                     std::string(qn::file_tmp(kChan)) + ")");
    EXPECT_EQ(mta::msg_counters().totinc, 1);
    EXPECT_NE(log().find("Failed to write data to"), std::string::npos);
}

// Checks how the content rule, the attachment rule and the recipients' exemptions combine. A
// negative filterhit rejects, a positive one accepts, and badattach is -1 when no attachment rule
// matched. With attachment rule 3, accepting rule 5 wins because 5 is above 3, while rule 2 leaves
// the refusal standing.
TEST_F(EndData, FilterAndAttachmentRulesWithSpamDumps) {
    struct Case {
        const char* what;
        int filterhit;
        int badattach;
        int filterusrs;
        std::string reply;
    } cases[] = {
        {"rejecting rule", -7, -1, 0, "570 Command DATA Message rejected due to content"},
        {"a recipient in filter_skip lifts it", -7, -1, 3, k250},
        {"only filter_skip_onlyif recipients lift it", -7, -1, 4, k250},
        {"banned attachment", 0, 3, 0,
         "570 Command DATA Message rejected due to presence of banned attachment"},
        {"an accepting rule numbered higher overrides it", 5, 3, 0, k250},
        {"one numbered lower does not", 2, 3, 0,
         "570 Command DATA Message rejected due to presence of banned attachment"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        SetUp();
        set(qn::M_SPAM_DUMP, {(work_ + "dump1").c_str(), (work_ + "dump2").c_str()});
        open();
        send("DATA\r\nSubject: spam\r\n\r\nbuy\r\n");
        // The verdicts are planted between the body and the dot, so the test covers the decision
        // at the end of data and not the matching of rules.
        chan().content.filterhit = k.filterhit;
        snprintf(chan().content.filterdat, sizeof chan().content.filterdat, "body *buy*");
        chan().content.mime.mimebadattach = k.badattach;
        chan().txn.filterusrs = k.filterusrs;
        EXPECT_EQ(lines(send(".\r\n")).back(), k.reply);
        const bool refused = k.reply != k250;
        EXPECT_EQ(grab().calls, refused ? 0 : 1);
        // Both configured dump files must receive a copy of a refused message, and neither may
        // hold anything after a delivered one.
        for (const char* d : {"dump1", "dump2"}) {
            const std::string dump = testutil::read_file(work_ + d);
            if (!refused) {
                EXPECT_EQ(dump, "");
                continue;
            }
            // The 15 characters include the two spaces after SpamDump; what follows them is left
            // unchecked.
            EXPECT_EQ(dump.compare(0, 15, "From SpamDump  "), 0) << dump;
            EXPECT_NE(dump.find("\n\n" + received_line()), std::string::npos);
            EXPECT_NE(dump.find("\n\nbuy\n"), std::string::npos);
        }
    }
    EXPECT_NE(log().find("Rejected message from <sender@example.org> due to attachment rule 3 "
                         "((unknown))"),
              std::string::npos);
}

// A received message gets one record per recipient, while the sender, message id and client
// address are those of the message. Text without a Message-ID is logged as (unknown).
TEST_F(EndData, OneLineRecordsOfReceivedAndFilteredMessages) {
    set(qn::M_ONELINE_STATS, {"true"});
    open({{"<a@mail.example.test>", ""}, {"<b@mail.example.test>", ""}});
    message("Message-ID: <id1@x>\r\n\r\nbody\r\n.\r\n");
    const std::string l = log();
    for (const char* who : {"a", "b"}) {
        // The wanted text stops after "size " so that the test does not depend on the exact byte
        // count.
        const std::string want = std::string("from <sender@example.org> to <") + who +
                                 "@mail.example.test> rcpt <" + who + "@mail.example.test> size ";
        EXPECT_NE(l.find("received date "), std::string::npos);
        EXPECT_NE(l.find(want), std::string::npos) << want;
    }
    EXPECT_NE(l.find(" msgid <id1@x> ipnum 10.0.0.5 auth (unknown)"), std::string::npos);

    open();
    send("DATA\r\n\r\nx\r\n");
    // The sign marks a rejecting rule; the record shows the bare number, so -2 is logged as rule
    // 2.
    chan().content.filterhit = -2;
    snprintf(chan().content.filterdat, sizeof chan().content.filterdat, "reject x");
    send(".\r\n");
    EXPECT_NE(log().find("msgid (unknown) ipnum 10.0.0.5 auth (unknown) filter rule 2 (reject x)"),
              std::string::npos);
}

// The channel is paused from the "." until delivery completes; only the
// completion answers, and lines the client sent on wait until then.
TEST_F(EndData, FinalReplyComesFromDeliverysCompletion) {
    // CP_PENDING makes the hand-off report that delivery is still running, which leaves the
    // completion to the test.
    grab().result = mta::CP_PENDING;
    open();
    const std::string out = message("Subject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(lines(out), (std::vector<std::string>{k354}));
    EXPECT_TRUE(paused());
    // The command state is already back to normal here, so it is the pause alone that holds back
    // the QUIT.
    EXPECT_EQ(chan().state, mta::C_NORM);
    EXPECT_TRUE(exists(qn::file_tmp(kChan)));
    EXPECT_TRUE(exists(qn::file_env(kChan)));

    // A completion for another generation changes nothing.
    cmdtest::written()[kChan].clear();
    // The generation ties a completion to its message. One that does not match must neither answer
    // nor resume the channel.
    mta::cmd_process_done(kChan, grab().gen + 1, 1);
    EXPECT_TRUE(paused());
    EXPECT_EQ(cmdtest::written()[kChan], "");

    mta::cmd_process_done(kChan, grab().gen, 1);
    EXPECT_EQ(cmdtest::written()[kChan], std::string(k250) + "\r\n");
    EXPECT_FALSE(paused());
    // Completion clears the transaction but keeps the session, so the client need not greet again.
    EXPECT_TRUE(chan().txn.revpath.empty());
    EXPECT_EQ(chan().sess.domain, "client.example.test");
    // The QUIT that waited is taken now.
    EXPECT_EQ(send("").substr(0, 18), "221 Command QUIT m");

    // A second completion for the same message is ignored.
    cmdtest::written()[kChan].clear();
    // A result of 0 would be answered with k450 if it were accepted, so empty output shows that
    // the completion was dropped.
    mta::cmd_process_done(kChan, grab().gen, 0);
    EXPECT_EQ(cmdtest::written()[kChan], "");
}

TEST_F(EndData, ConnectionClosedWhileDeliveryRunsGetsNoReply) {
    grab().result = mta::CP_PENDING;
    open();
    message("S: s\r\n\r\nb\r\n.\r\n");
    ASSERT_TRUE(paused());
    // Closing removes the message file even though delivery has not reported yet. The completion
    // that follows carries the right generation and must still write nothing.
    mta::cmd_event(kChan, "", mta::CE_CLOSE);
    EXPECT_FALSE(exists(qn::file_tmp(kChan)));
    cmdtest::written()[kChan].clear();
    mta::cmd_process_done(kChan, grab().gen, 1);
    EXPECT_EQ(cmdtest::written()[kChan], "");
}

TEST_F(EndData, FailedDeliveryIsNeverAnsweredAsSuccess) {
    // The real delivery, whose queue write fails (the disk refuses its
    // sync): once it is done the client is told to try again, whatever the
    // number of recipients.
    mta::data_set_process_for_test(nullptr);
    mta::que_reset_for_test();
    // Makes each sync fail with EIO, so the queue write fails after the hand-off was accepted and
    // the client is already waiting.
    mta::sync_set_call_for_test([](int, bool) {
        errno = EIO;
        return -1;
    });
    open({{"<a@x>", ""}, {"<b@x>", ""}});
    EXPECT_EQ(lines(message("S: s\r\n\r\nb\r\n.\r\n")), (std::vector<std::string>{k354}));
    EXPECT_TRUE(paused());
    cmdtest::written()[kChan].clear();
    // Draining finishes the syncs, and the background step then carries their results on to the
    // reply. The limit of 100 rounds turns a delivery that never ends into a failed check instead
    // of a hang.
    for (int i = 0; i < 100 && mta::cmd_process_inflight() > 0; i++) {
        mta::sync_drain(5000);
        mta::cmd_process_background();
    }
    // The replaced call is global state, so it is put back before the checks and the later
    // messages.
    mta::sync_set_call_for_test(nullptr);
    EXPECT_EQ(lines(cmdtest::written()[kChan]), (std::vector<std::string>{k450}));
    EXPECT_FALSE(paused());
    EXPECT_FALSE(exists(qn::file_tmp(kChan)));

    // From here the recording delivery is used again: result 0 gives the temporary refusal, and 3
    // stands for the nonzero results.
    grab().result = 0;
    mta::data_set_process_for_test(datatest::grab_process);
    open();
    EXPECT_EQ(lines(message("S: s\r\n\r\nb\r\n.\r\n")).back(), k450);
    // Every other result is a success: failed local deliveries are told by
    // notice.
    grab().result = 3;
    open();
    EXPECT_EQ(lines(message("S: s\r\n\r\nb\r\n.\r\n")).back(), k250);
}

TEST_F(EndData, EnvelopeFileAndAccounting) {
    mta::fromip_init();
    open({{"<a@x>", ""}, {"<b@x>", "rfc822;b@x"}});
    // Adds a third record at the front of the list. It must be missing from the envelope, which
    // lists only recipients that were given in an RCPT.
    chan().txn.fwdfirst.push_front(mta::fwddata{});  // a record without an RCPT address
    chan().txn.fwdfirst.front().path = "<forwarded@y>";
    chan().txn.remrcpts = 1;
    message("S: s\r\n\r\nb\r\n.\r\n");
    // Recipients appear in reverse order of their RCPT commands: b, given last, comes first.
    EXPECT_EQ(grab().envelope, "From: <sender@example.org>\nTo: <b@x>\nTo: <a@x>\n");
    EXPECT_NE(
        log().find("End of data from domain client.example.test (10.0.0.5) (chan 5) (0 rcvd)"),
        std::string::npos);
    // Local and remote recipients count for the sender's address.
    const mta::Entry* e = mta::fromip_find("client.example.test");
    // Ends the test before e is dereferenced if the sender has no entry.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->n, 2);
    EXPECT_EQ(e->nrem, 1);
}

}  // namespace
