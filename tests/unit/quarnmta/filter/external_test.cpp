// Tests of the checks after the end of data that need no outside program:
// the exit-code actions of the message processor, the hand-off files, the
// processor's answers, the hold with its virus warning notice.  The clock
// is fixed and moved on; the external processor is played by the test.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/maillib.h"
#include "quarnmta/commands/cmd_fixture.h"
#include "quarnmta/commands/data.h"
#include "quarnmta/commands/data_internal.h"
#include "quarnmta/engine/process.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/filter/filter_internal.h"

namespace {

int g_delivered = 0;
// Takes the place of the real processing step for every test but the spam wrapper one. Returning 1
// makes the channel answer "250 Command DATA Processed mail data Ok", so a delivered case shows
// both that reply and a count of 1.
int deliver(int) {
    g_delivered++;
    return 1;
}

class ExternalTest : public cmdtest::CmdTest {
  protected:
    static constexpr long long kNow = 1700000000;

    void SetUp() override {
        CmdTest::SetUp();
        qn::clock_set_for_test(kNow);
        g_delivered = 0;
        mta::data_set_process_for_test(deliver);
        mta::extern_reset_for_test();
    }
    // The hook and the waiting entries are undone before the base class takes down the channel and
    // directory they refer to.
    void TearDown() override {
        mta::extern_reset_for_test();
        mta::data_set_process_for_test(nullptr);
        CmdTest::TearDown();
    }
    // Channel c waits in the pipeline with a message for two recipients and
    // one extracted attachment.
    void waiting() {
        mta::chan_rset(kChan);
        mta::CChan& ch = chan();
        ch.txn.processing = 1;
        // Read after chan_rset, so the message carries the generation the channel has now.
        ch.txn.procgen = mta::tcp_chan_gen(kChan);
        ch.txn.ctstate = 1;
        ch.txn.revpath = "<alice@example.org>";
        mta::fwddata a, b;
        a.path = "bob";
        a.rcpt = "<bob@mail.example.test>";
        // Only bob gets a uinfo; for carol, who has none, the hand-off file shows "null".
        a.uinfo = "bob*drop";
        b.path = "<carol@remote.test>";
        b.rcpt = "<carol@remote.test>";
        // Pushed to the front in reverse, so the list reads bob, then carol. The hand-off file and
        // the scanner's RCPTTO are compared with that order.
        ch.txn.fwdfirst.push_front(b);
        ch.txn.fwdfirst.push_front(a);
        ch.content.hdr_subject = "the report";
        testutil::write_file(qn::file_tmp(kChan), "Subject: the report\n\nbody\n");
        mta::chan_madefile(kChan, mta::WF_TMP);
        // The replies call this file report.doc, without the "tmp05-1_" in front.
        attachment_ = work_ + "tmp05-1_report.doc";
        // Eight bytes, matching the size 8 in the list entry below.
        testutil::write_file(attachment_, "document");
        ch.content.mime.attachedfiles.push_front(
            mta::datalist{8, 0, attachment_, "0123456789ABCDEF0123456789ABCDEF"});
        // Drops what was written before, because poll_until_reply takes any output at all as the
        // reply to this message.
        cmdtest::written()[kChan].clear();
    }
    std::string out() { return cmdtest::written()[kChan]; }
    // The clock is set first, since the check goes by it: a call less than two seconds of this
    // clock after the last one does nothing.
    void poll_at(long long t) {
        qn::clock_set_for_test(t);
        mta::cmd_externcheck();
    }
    // Returns bare names, so a caller adds work_ to read them. A directory that cannot be opened
    // gives an empty list.
    std::vector<std::string> queue_files() {
        std::vector<std::string> v;
        if (DIR* d = opendir(work_.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).rfind("q_", 0) == 0) v.push_back(e->d_name);
            closedir(d);
        }
        return v;
    }
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = work_ + name;
        testutil::write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    // Polls every two seconds of the clock, and reaps the children, until
    // the channel has its reply (at most 10 s of real time).
    bool poll_until_reply() {
        // Two clocks run here. The test's own clock jumps two seconds a round so that each poll is
        // due, while the steady clock limits the real wait. With 5 ms of sleep a round, at most
        // about 2000 rounds fit into the 10 s, which is some 4000 seconds of the test's clock for
        // a timeout to pass in.
        long long t = kNow;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out().empty()) {
            if (std::chrono::steady_clock::now() > end) return false;
            t += 2;
            poll_at(t);
            mta::process_checkall();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    std::string attachment_;
};

TEST_F(ExternalTest, ScannerRunsOnEachFileOrOnTheMessage) {
    const std::string log = work_ + "scan.log";
    // Taking the file away is how this scanner reports a find. The closing "exit 0" is needed
    // because grep returns 1 when nothing matches, which would otherwise become the script's exit
    // code.
    const std::string scanner =
        script("scan.sh", "echo \"$1 $MAILFROM $RCPTTO\" >> " + log +
                              "\ngrep -q EVIL \"$1\" && rm -f \"$1\"\nexit 0\n");
    const std::string failing =
        script("fail.sh", "echo \"$1 $MAILFROM $RCPTTO\" >> " + log +
                              "\ngrep -q EVIL \"$1\" && rm -f \"$1\"\nexit 2\n");
    // With exec the sleep replaces the shell, so stopping the process stops the sleep itself and
    // leaves no child behind.
    const std::string sleeper = script("sleep.sh", "exec sleep 1000\n");
    struct Case {
        // $FILE stands for the attachment and $MESSAGE for the whole message file. That is why
        // "EVIL ignored" is delivered: the word is in the attachment, but the scanner is given
        // only the message text.
        std::string command;
        std::string content;  // of the attachment
        const char* reply;    // "" delivered
    } cases[] = {
        {scanner + " $FILE", "document", ""},
        {scanner + " $FILE", "EVIL inside",
         "571 This message has been rejected due to its attachment: report.doc (possible "
         "virus)\r\n"},
        {scanner + " $MESSAGE", "EVIL ignored", ""},
        {work_ + "missing-scanner $FILE", "document",
         "451 Virus scanner could not be run. Please try again later\r\n"},
        // A scanner may fail after taking what it found: the files decide,
        // and only with all of them there does the failure count.
        {failing + " $FILE", "EVIL inside",
         "571 This message has been rejected due to its attachment: report.doc (possible "
         "virus)\r\n"},
        {failing + " $FILE", "document", "451 Virus scan failed. Please try again later\r\n"},
        // One that never ends is stopped at process_timeout.
        {sleeper + " $FILE", "document", "451 Virus scan failed. Please try again later\r\n"},
    };
    for (const Case& c : cases) {
        qn::qnc_remove(qn::M_EXTERNAL_VIRUSCHECKER);
        qn::qnc_put(qn::M_EXTERNAL_VIRUSCHECKER, c.command.c_str());
        mta::cmd_clear_fp(1);  // every case's attachment has the same fingerprint
        waiting();
        // Must follow waiting(), which writes "document" into the same file.
        testutil::write_file(attachment_, c.content);
        // The scripts append, and the log is later compared as a whole, so a line from the case
        // before would break it.
        unlink(log.c_str());
        g_delivered = 0;
        mta::cmd_afterrobot(kChan);
        // Read before the first poll, as the file is gone once the reply is out.
        const std::string vir = testutil::read_file(mta::side_file(kChan, ".vir"));
        // When the message itself is scanned, its line carries "msg msg" where an attachment has
        // its size and fingerprint.
        if (c.command.find("$MESSAGE") != std::string::npos) {
            EXPECT_NE(vir.find(std::string("\nFILES:\n|msg msg ") + qn::file_tmp(kChan) + "\n"),
                      std::string::npos);
        }
        ASSERT_TRUE(poll_until_reply()) << c.command;
        if (c.reply[0]) {
            EXPECT_EQ(out(), c.reply) << c.command;
            EXPECT_EQ(g_delivered, 0);
        } else {
            EXPECT_EQ(out(), "250 Command DATA Processed mail data Ok\r\n") << c.command;
            EXPECT_EQ(g_delivered, 1);
        }
        // A 451 case is not compared: the missing scanner and the sleeping one never write a log.
        if (c.reply[0] != '4' && c.command.rfind(sleeper, 0) != 0) {
            const std::string scanned =
                c.command.find("$MESSAGE") != std::string::npos ? qn::file_tmp(kChan) : attachment_;
            // Equality with a single line shows that the scanner ran once, and that RCPTTO holds
            // only the first of the two recipients.
            EXPECT_EQ(testutil::read_file(log),
                      scanned + " <alice@example.org> <bob@mail.example.test>\n");
        }
        EXPECT_EQ(mta::extern_count(), 0);
        EXPECT_FALSE(exists(mta::side_file(kChan, ".vir")));
        EXPECT_FALSE(exists(mta::side_file(kChan, ".vi2")));
        // The polls moved the clock on, while poll_until_reply counts from kNow again in the next
        // case.
        qn::clock_set_for_test(kNow);
        mta::extern_reset_for_test();
    }
    // The content found infected is known: the next copy is not scanned.
    qn::qnc_remove(qn::M_EXTERNAL_VIRUSCHECKER);
    qn::qnc_put(qn::M_EXTERNAL_VIRUSCHECKER, (scanner + " $FILE").c_str());
    // This is the fingerprint waiting() gives its attachment. The content there is the harmless
    // "document", so the 571 can come only from the flag, and the absent log shows that no scanner
    // was started.
    mta::cmd_flag_fp("0123456789ABCDEF0123456789ABCDEF", "report.doc", 8);
    waiting();
    unlink(log.c_str());
    mta::cmd_afterrobot(kChan);
    ASSERT_TRUE(poll_until_reply());
    EXPECT_EQ(out(),
              "571 This message has been rejected due to its attachment: report.doc (possible "
              "virus)\r\n");
    EXPECT_FALSE(exists(log));
    mta::cmd_clear_fp(1);
}

TEST_F(ExternalTest, SpamWrapperRunsOnSmallMessagesAndChangesTheFile) {
    script("spamwrap.sh", "echo 'X-Spam: checked' >> \"$1\"\n");
    qn::qnc_put(qn::M_QUARNMTA_PATH, work_.c_str());
    qn::qnc_put(qn::M_SPAMASSASSIN_PROCESS, "true");
    // Replaces deliver() to look at the message at the moment of delivery, and leaves the finding
    // as a marker file beside it. The lambda captures nothing, so it can be passed as a plain
    // function.
    mta::data_set_process_for_test([](int c) {
        g_delivered++;
        const std::string tmp = qn::file_tmp(c);
        const bool seen = testutil::read_file(tmp).find("X-Spam: checked") != std::string::npos;
        testutil::write_file(tmp + (seen ? ".seen" : ".unseen"), "");
        return 1;
    });
    for (const auto& [size, checked] :
         std::vector<std::pair<int, bool>>{{100, true}, {20000, false}}) {
        waiting();
        // Only the recorded size differs; the file on disk is the same short one both times. The
        // choice to run the wrapper thus follows msgsize, with the limit somewhere between 100 and
        // 20000.
        chan().content.msgsize = size;
        g_delivered = 0;
        unlink((qn::file_tmp(kChan) + std::string(".seen")).c_str());
        unlink((qn::file_tmp(kChan) + std::string(".unseen")).c_str());
        mta::cmd_spamassassin_throw(kChan);
        ASSERT_TRUE(poll_until_reply());
        EXPECT_EQ(g_delivered, 1);
        EXPECT_EQ(exists(qn::file_tmp(kChan) + std::string(checked ? ".seen" : ".unseen")), true)
            << size;
    }
}

TEST_F(ExternalTest, ProcessorExitCodeActions) {
    struct Case {
        // The first entry that fits the exit code decides. With -1, "1 reject" is passed over and
        // "* accept" delivers, while "-1 reject No thanks" wins over the "* vanish" after it. Text
        // after the action becomes the 570 reply, case does not matter in "Reject", and an entry
        // without an action is skipped.
        std::vector<const char*> actions;
        const char* process;  // "" none: the exit code counts as -1
        const char* reply;    // "" delivered
    } cases[] = {
        {{"* vanish"}, "", "250 Message accepted\r\n"},
        {{"1 reject", "* accept"}, "", ""},
        {{"-1 reject No thanks", "* vanish"}, "", "570 No thanks\r\n"},
        {{"-1 Reject"}, "", "570 Message rejected due to system policy\r\n"},
        {{"novalue", "* deliver"}, "", ""},
        {{}, "/bin/true", ""},
    };
    for (const Case& c : cases) {
        qn::qnc_remove(qn::M_MESSAGE_PROCESS_ACTION);
        for (const char* a : c.actions) qn::qnc_putn(qn::M_MESSAGE_PROCESS_ACTION, a);
        qn::qnc_remove(qn::M_MESSAGE_PROCESS);
        if (c.process[0]) qn::qnc_put(qn::M_MESSAGE_PROCESS, c.process);
        waiting();
        g_delivered = 0;
        // No polling follows: the outcome is expected when the call returns, even with /bin/true
        // set as the process.
        mta::cmd_msgprocess_throw(kChan);
        if (c.reply[0]) {
            EXPECT_EQ(out(), c.reply);
            EXPECT_EQ(g_delivered, 0);
            // Holds for vanish too, where the sender reads "250 Message accepted" but the message
            // is dropped.
            EXPECT_FALSE(exists(qn::file_tmp(kChan)));
        } else {
            EXPECT_EQ(out(), "250 Command DATA Processed mail data Ok\r\n");
            EXPECT_EQ(g_delivered, 1);
        }
    }
}

TEST_F(ExternalTest, HandOffFileAndTheProcessorsAnswers) {
    qn::qnc_put(qn::M_EXTERNAL_PROCESSOR, "true");
    struct Case {
        // A reply code is passed on with its line end made CR LF, XXX turns into a 250 without
        // delivery, and OK delivers.
        const char* answer;
        const char* reply;  // "" delivered
    } cases[] = {
        {"550 nope\r\n", "550 nope\r\n"},
        {"451 later\n", "451 later\r\n"},
        {"XXX taken away\n", "250 taken away\r\n"},
        {"OK\n", ""},
    };
    for (const Case& c : cases) {
        waiting();
        g_delivered = 0;
        mta::cmd_afterrobot(kChan);
        const std::string dmn = mta::side_file(kChan, ".dmn");
        EXPECT_EQ(testutil::read_file(dmn),
                  "USERS:\nbob bob*drop\n<carol@remote.test> null\n\nFILES:\n|8 "
                  "0123456789ABCDEF0123456789ABCDEF " +
                      attachment_ + "\n");
        EXPECT_EQ(mta::extern_count(), 1);
        poll_at(kNow);
        EXPECT_EQ(out(), "");  // no answer yet
        // A processor may have created its answer file without having filled it yet, so an empty
        // one has to leave the message waiting.
        testutil::write_file(mta::side_file(kChan, ".rdy"), "");
        poll_at(kNow + 2);
        EXPECT_EQ(out(), "");  // an empty answer is no answer
        testutil::write_file(mta::side_file(kChan, ".rdy"), c.answer);
        // The last poll that ran was at kNow + 2, so this one comes a second too early and the
        // answer stays unread until kNow + 4.
        poll_at(kNow + 3);  // the poll runs every two seconds
        EXPECT_EQ(out(), "");
        poll_at(kNow + 4);
        if (c.reply[0]) {
            EXPECT_EQ(out(), c.reply) << c.answer;
            EXPECT_EQ(g_delivered, 0);
        } else {
            EXPECT_EQ(out(), "250 Command DATA Processed mail data Ok\r\n");
            EXPECT_EQ(g_delivered, 1);
        }
        EXPECT_EQ(mta::extern_count(), 0);
        EXPECT_FALSE(exists(dmn));
        EXPECT_FALSE(exists(mta::side_file(kChan, ".rdy")));
        EXPECT_FALSE(exists(mta::side_file(kChan, ".vi2")));
        qn::clock_set_for_test(kNow);
        mta::extern_reset_for_test();
    }
}

TEST_F(ExternalTest, HoldEndsWithTheNoticeWhenAnAttachmentWasTaken) {
    qn::qnc_put(qn::M_EXTERNAL_VIRUSCHECKER, "delay 2");  // below 4: ten seconds
    waiting();
    mta::cmd_afterrobot(kChan);
    EXPECT_TRUE(exists(mta::side_file(kChan, ".dly")));
    poll_at(kNow + 9);
    EXPECT_EQ(out(), "");
    // Plays a scanner that works on its own during the hold: the missing file is all that tells of
    // the find.
    unlink(attachment_.c_str());
    // The hold ends at kNow + 10, so the poll at 9 falls inside it and this one after it.
    poll_at(kNow + 12);
    EXPECT_EQ(out(), "250 Message accepted\r\n");
    EXPECT_EQ(g_delivered, 0);
    EXPECT_FALSE(exists(mta::side_file(kChan, ".dly")));
    EXPECT_FALSE(exists(qn::file_tmp(mta::kNoticeChan)));
    EXPECT_FALSE(queue_files().empty());

    // Nothing taken: delivered once the hold is over.
    mta::extern_reset_for_test();
    waiting();
    // Set back before cmd_afterrobot, so that the second hold also counts from kNow and is over at
    // 11.
    qn::clock_set_for_test(kNow);
    mta::cmd_afterrobot(kChan);
    poll_at(kNow + 11);
    EXPECT_EQ(out(), "250 Command DATA Processed mail data Ok\r\n");
    EXPECT_EQ(g_delivered, 1);
}

TEST_F(ExternalTest, TheNoticeGoesToNobodyForTheNullSender) {
    waiting();
    // A notice to the empty return path would have no one to go to, so the number of queue files
    // must not change.
    chan().txn.revpath = "<>";
    const size_t before = queue_files().size();
    mta::cmd_virus_bounce(kChan, "x.exe");
    EXPECT_EQ(queue_files().size(), before);
    chan().txn.revpath = "<alice@example.org>";
    // Copied as it is into the notice, this subject would begin a header line of its own and add a
    // recipient.
    chan().content.hdr_subject = "evil\r\nBcc: victim@example.org";
    mta::cmd_virus_bounce(kChan, "x.exe");
    EXPECT_GT(queue_files().size(), before);
    std::string all;
    for (const std::string& f : queue_files()) all += testutil::read_file(work_ + f);
    EXPECT_NE(all.find("The message contained an attachment called x.exe"), std::string::npos);
    // The search includes the line feed, so the words may appear within the subject line but not
    // at the start of a line.
    EXPECT_EQ(all.find("\nBcc: victim"), std::string::npos);
    EXPECT_NE(all.find("From: POSTMASTER@mail.example.test\n"), std::string::npos);
}

TEST_F(ExternalTest, AChannelThatWentAwayIsDropped) {
    qn::qnc_put(qn::M_EXTERNAL_PROCESSOR, "true");
    waiting();
    mta::cmd_afterrobot(kChan);
    EXPECT_EQ(mta::extern_count(), 1);
    mta::chan_clear(kChan, 0, __LINE__);
    // Clearing the channel drops the entry and its hand-off file at once; no poll is needed.
    EXPECT_EQ(mta::extern_count(), 0);
    EXPECT_FALSE(exists(mta::side_file(kChan, ".dmn")));
}

}  // namespace
