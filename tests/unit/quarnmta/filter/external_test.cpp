// Tests of the checks after the end of data that need no outside program:
// the exit-code actions of the message processor, the hand-off files, the
// processor's answers, the hold with its virus warning notice.  The clock
// is fixed and moved on; the external processor is played by the test.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/maillib.h"
#include "quarnmta/commands/cmd_fixture.h"
#include "quarnmta/commands/data.h"
#include "quarnmta/commands/data_internal.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/filter/filter_internal.h"

namespace {

int g_delivered = 0;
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
        ch.txn.procgen = mta::tcp_chan_gen(kChan);
        ch.txn.ctstate = 1;
        ch.txn.revpath = "<alice@example.org>";
        mta::fwddata a, b;
        a.path = "bob";
        a.rcpt = "<bob@mail.example.test>";
        a.uinfo = "bob*drop";
        b.path = "<carol@remote.test>";
        b.rcpt = "<carol@remote.test>";
        ch.txn.fwdfirst.push_front(b);
        ch.txn.fwdfirst.push_front(a);
        ch.content.hdr_subject = "the report";
        testutil::write_file(qn::file_tmp(kChan), "Subject: the report\n\nbody\n");
        mta::chan_madefile(kChan, mta::WF_TMP);
        attachment_ = work_ + "tmp05-1_report.doc";
        testutil::write_file(attachment_, "document");
        ch.content.attachedfiles.push_front(
            mta::datalist{8, 0, attachment_, "0123456789ABCDEF0123456789ABCDEF"});
        cmdtest::written()[kChan].clear();
    }
    std::string out() { return cmdtest::written()[kChan]; }
    void poll_at(long long t) {
        qn::clock_set_for_test(t);
        mta::cmd_externcheck();
    }
    std::vector<std::string> queue_files() {
        std::vector<std::string> v;
        if (DIR* d = opendir(work_.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).rfind("q_", 0) == 0) v.push_back(e->d_name);
            closedir(d);
        }
        return v;
    }
    std::string attachment_;
};

TEST_F(ExternalTest, ProcessorExitCodeActions) {
    struct Case {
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
        mta::cmd_msgprocess_throw(kChan);
        if (c.reply[0]) {
            EXPECT_EQ(out(), c.reply);
            EXPECT_EQ(g_delivered, 0);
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
        testutil::write_file(mta::side_file(kChan, ".rdy"), "");
        poll_at(kNow + 2);
        EXPECT_EQ(out(), "");  // an empty answer is no answer
        testutil::write_file(mta::side_file(kChan, ".rdy"), c.answer);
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
    unlink(attachment_.c_str());
    poll_at(kNow + 12);
    EXPECT_EQ(out(), "250 Message accepted\r\n");
    EXPECT_EQ(g_delivered, 0);
    EXPECT_FALSE(exists(mta::side_file(kChan, ".dly")));
    EXPECT_FALSE(exists(qn::file_tmp(mta::kNoticeChan)));
    EXPECT_FALSE(queue_files().empty());

    // Nothing taken: delivered once the hold is over.
    mta::extern_reset_for_test();
    waiting();
    qn::clock_set_for_test(kNow);
    mta::cmd_afterrobot(kChan);
    poll_at(kNow + 11);
    EXPECT_EQ(out(), "250 Command DATA Processed mail data Ok\r\n");
    EXPECT_EQ(g_delivered, 1);
}

TEST_F(ExternalTest, TheNoticeGoesToNobodyForTheNullSender) {
    waiting();
    chan().txn.revpath = "<>";
    const size_t before = queue_files().size();
    mta::cmd_virus_bounce(kChan, "x.exe");
    EXPECT_EQ(queue_files().size(), before);
    chan().txn.revpath = "<alice@example.org>";
    chan().content.hdr_subject = "evil\r\nBcc: victim@example.org";
    mta::cmd_virus_bounce(kChan, "x.exe");
    EXPECT_GT(queue_files().size(), before);
    std::string all;
    for (const std::string& f : queue_files()) all += testutil::read_file(work_ + f);
    EXPECT_NE(all.find("The message contained an attachment called x.exe"), std::string::npos);
    EXPECT_EQ(all.find("\nBcc: victim"), std::string::npos);
    EXPECT_NE(all.find("From: POSTMASTER@mail.example.test\n"), std::string::npos);
}

TEST_F(ExternalTest, AChannelThatWentAwayIsDropped) {
    qn::qnc_put(qn::M_EXTERNAL_PROCESSOR, "true");
    waiting();
    mta::cmd_afterrobot(kChan);
    EXPECT_EQ(mta::extern_count(), 1);
    mta::chan_clear(kChan, 0, __LINE__);
    EXPECT_EQ(mta::extern_count(), 0);
    EXPECT_FALSE(exists(mta::side_file(kChan, ".dmn")));
}

}  // namespace
