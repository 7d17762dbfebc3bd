// process_test.cpp - what cmd_process makes of an accepted message's
// recipients: queue pairs, mailbox copies, notices, records, the reply.
#include <sys/file.h>

#include <string>
#include <vector>

#include "common/child.h"
#include "delivery_fixture.h"
#include "quarnmta/delivery/notice.h"
#include "quarnmta/delivery/program.h"
#include "quarnmta/engine/robot.h"
#include "quarnmta/engine/robot_internal.h"

namespace {

using dlvtest::DeliveryTest;

constexpr const char* kMsg = "Message-ID: <m1@example.org>\nSubject: hi\n\nhello\n";
constexpr const char* k250 = "250 Command DATA Processed mail data Ok\r\n";
constexpr const char* k450 = "450 Command DATA Delivery failed. Please try again\r\n";

class ProcessTest : public DeliveryTest {
  protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        prepare();
    }
    // The channel as the end of data leaves it: a transaction and its files.
    void prepare() {
        mta::CChan& ch = mta::chan_alloc(kChan);
        ch.txn.revpath = "<alice@example.org>";
        ch.txn.ctstate = 1;
        ch.sess.domain = "client.example.test";
        ch.content.msgid = "<m1@example.org>";
        testutil::write_file(qn::file_tmp(kChan), kMsg);
        testutil::write_file(qn::file_env(kChan), "From: <alice@example.org>\n");
        ch.content.msgsize = static_cast<int>(strlen(kMsg));
        mta::chan_madefile(kChan, mta::WF_TMP | mta::WF_ENV);
    }
    // Recipients are added in the order given (the chain runs newest first).
    void local(const std::string& user, int notify = 0, int quota = 0) {
        fwddata(user,
                user + "*" + user + "*" + mail_ + user + ".fwd*" + std::to_string(getuid()) + "/" +
                    std::to_string(getgid()),
                "<" + user + "@mail.example.test>", notify, quota);
    }
    void remote(const std::string& addr, int notify = 0) { fwddata(addr, "", addr, notify, 0); }
    void fwddata(const std::string& path, const std::string& uinfo, const std::string& rcpt,
                 int notify, int quota) {
        mta::fwddata f;
        f.path = path;
        f.uinfo = uinfo;
        f.rcpt = rcpt;
        f.flags = notify;
        f.quota = quota;
        mta::chan_alloc(kChan).txn.fwdfirst.push_front(f);
    }
    // Delivers the message and returns what the client was answered.
    // As the end of data hands a message over: the channel paused and
    // waiting for the completion.
    static void hand_over(int c) {
        mta::CChan& ch = mta::chan_alloc(c);
        ch.txn.processing = 1;
        ch.txn.procgen = mta::tcp_chan_gen(c);
        TCP_PAUSE(c);
        EXPECT_EQ(mta::cmd_process(c), mta::CP_PENDING);
    }
    std::string process() {
        testutil::chan_out()[kChan].clear();
        hand_over(kChan);
        // Never answered from inside the call.
        EXPECT_EQ(testutil::chan_out()[kChan], "");
        settle();
        return testutil::chan_take(kChan);
    }
    // A table's next case: an empty queue, a fresh channel and transaction.
    void next_message() {
        for (int n : pairs()) {
            unlink(mta::file_qidx(n));
            unlink(mta::file_qitm(n));
        }
        mta::que_reset_for_test();
        mta::chans_reset_for_test();
        mta::chan_init(kChan);
        prepare();
    }
    // The queue pairs now in the queue, with their envelopes and messages.
    std::vector<int> pairs() const {
        std::vector<int> out;
        for (int n = 1; n < 50; n++)
            if (mta::que_query(n)) out.push_back(n);
        return out;
    }
    static std::string idx(int n) { return testutil::read_file(mta::file_qidx(n)); }
    static std::string itm(int n) { return testutil::read_file(mta::file_qitm(n)); }
    static std::vector<std::string> fwds(int n) {
        std::vector<std::string> out;
        std::string t = idx(n);
        for (size_t p = t.find("\nfwd: "); p != std::string::npos; p = t.find("\nfwd: ", p + 1))
            out.push_back(t.substr(p + 6, t.find('\n', p + 1) - p - 6));
        return out;
    }
};

TEST_F(ProcessTest, LocalAndRemoteRecipientsAreDeliveredAndQueuedBeforeTheReply) {
    set(qn::M_ONELINE_STATS, {"true"});
    local("bob");
    remote("<carol@remote.test>");
    EXPECT_EQ(process(), k250);
    EXPECT_NE(drop("bob").find("\nSubject: hi\n"), std::string::npos);
    ASSERT_EQ(pairs(), std::vector<int>{1});
    EXPECT_EQ(fwds(1), std::vector<std::string>{"<carol@remote.test> 0 0 ? 0 None"});
    EXPECT_NE(idx(1).find("revpath: <alice@example.org>\n"), std::string::npos);
    EXPECT_NE(idx(1).find("domain: client.example.test\n"), std::string::npos);
    EXPECT_NE(idx(1).find("msgid: <m1@example.org>\n"), std::string::npos);
    EXPECT_EQ(itm(1), kMsg);
    // No message file is left under its name (it waits for the channel's
    // next message); the counters say one delivered, one queued.
    EXPECT_FALSE(testutil::exists(qn::file_tmp(kChan)));
    EXPECT_EQ(mta::msg_counters().totdlv, 1);
    EXPECT_EQ(mta::msg_counters().totque, 1);
    EXPECT_EQ(mta::msg_counters().totdbl, 1);
    EXPECT_NE(log().find("deliver  date 14/11 22:13:20 from <alice@example.org> to bob rcpt "
                         "<bob@mail.example.test> size 000000048 msgid <m1@example.org> ipnum "
                         "10.0.0.5 auth (unknown)"),
              std::string::npos);
    EXPECT_EQ(mta::tcp_chan(kChan).state, mta::T_WAITCMD);  // resumed
}

TEST_F(ProcessTest, AFailedQueueWriteAnswers450AndDeliversNothing) {
    local("bob");
    remote("<carol@remote.test>");
    remote("<dave@remote.test>");
    mta::sync_set_call_for_test([](int, bool) {
        errno = EIO;
        return -1;
    });
    EXPECT_EQ(process(), k450);
    mta::sync_set_call_for_test(nullptr);
    EXPECT_FALSE(testutil::exists(mail_ + "bob"));
    EXPECT_TRUE(pairs().empty());
    for (int n = 1; n < 5; n++) {
        EXPECT_FALSE(testutil::exists(mta::file_qidx(n))) << n;
        EXPECT_FALSE(testutil::exists(mta::file_qitm(n))) << n;
    }
}

// After three tries a mailbox that fails for now is queued under the
// recipient's own address, with this attempt counted and due a retry
// interval from now (not at once, which would send it straight back).
TEST_F(ProcessTest, ALocalFailureForNowIsQueuedUnderItsOwnAddressAfterThreeTries) {
    set(qn::M_ONELINE_STATS, {"true"});
    local("bob");
    mta::mail_set_freespace_for_test([](const char*) -> long { return 0; });
    EXPECT_EQ(process(), k250);
    ASSERT_EQ(pairs(), std::vector<int>{1});
    EXPECT_EQ(fwds(1), std::vector<std::string>{"<bob@mail.example.test> 1 " +
                                                std::to_string(dlvtest::kT0 + 2) + " ? 0 None"});
    EXPECT_EQ(
        testutil::count_of(log(), "*** Error *** Not enough room to write to " + mail_ + "bob"), 3);
    EXPECT_NE(log().find(" in=05: Delivery attempt 1 to " + mail_ + "bob"), std::string::npos);
    EXPECT_NE(log().find(" in=05: Delivery attempt 2 to " + mail_ + "bob"), std::string::npos);
    EXPECT_NE(log().find("fileerr   date "), std::string::npos);
    EXPECT_EQ(log().find("deliver  date "), std::string::npos);
    // No notice: the queue tells the sender when it gives up.
    EXPECT_EQ(mta::msg_counters().totgen, 0);
}

// The address a requeue goes to is the one the mailbox was resolved from:
// a user of a virtual domain stays at that domain, an alias's member is
// queued as itself (not as the alias, which would deliver to every member
// again).
TEST_F(ProcessTest, ARequeueGoesToTheAddressTheMailboxWasResolvedFrom) {
    struct Case {
        const char* path;  // as the resolution recorded it
        const char* rcpt;
        const char* queued;
    } cases[] = {
        {"bob", "<bob@mail.example.test>", "<bob@mail.example.test>"},
        {"joe@virt.test", "<joe@virt.test>", "<joe@virt.test>"},
        {"joe", "<Joe@virt.test>", "<Joe@virt.test>"},
        {"anne@mail.example.test", "<staff@mail.example.test>", "<anne@mail.example.test>"},
        {"carl", "<staff@virt.test>", "<carl@mail.example.test>"},
    };
    mta::mail_set_freespace_for_test([](const char*) -> long { return 0; });
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        next_message();
        fwddata(k.path,
                std::string("u*u*") + mail_ + "u.fwd*" + std::to_string(getuid()) + "/" +
                    std::to_string(getgid()),
                k.rcpt, 0, 0);
        EXPECT_EQ(process(), k250);
        ASSERT_EQ(pairs().size(), 1u);
        const std::vector<std::string> f = fwds(pairs()[0]);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].substr(0, f[0].find(' ')), k.queued);
    }
}

TEST_F(ProcessTest, AFailureOfTheRequeueAnswers450) {
    local("bob");
    mta::mail_set_freespace_for_test([](const char*) -> long { return 0; });
    mta::sync_set_call_for_test([](int, bool) {
        errno = EIO;
        return -1;
    });
    EXPECT_EQ(process(), k450);
    mta::sync_set_call_for_test(nullptr);
    EXPECT_TRUE(pairs().empty());
}

TEST_F(ProcessTest, ASecondTryThatSucceedsCountsAsDelivered) {
    set(qn::M_ONELINE_STATS, {"true"});
    local("bob");
    static int calls;
    calls = 0;
    mta::mail_set_freespace_for_test(
        [](const char*) -> long { return ++calls == 1 ? 0 : 1 << 30; });
    EXPECT_EQ(process(), k250);
    EXPECT_NE(drop("bob").find("\nSubject: hi\n"), std::string::npos);
    EXPECT_NE(log().find(" in=05: Delivery attempt 1 to " + mail_ + "bob succeeded"),
              std::string::npos);
    EXPECT_NE(log().find("deliver  date "), std::string::npos);
    EXPECT_TRUE(pairs().empty());
}

TEST_F(ProcessTest, AQuotaRefusalIsRecordedAndReportedWithItsRealStatus) {
    local("bob", 0, 10);  // a quota of 10 bytes
    EXPECT_EQ(process(), k250);
    // The quotahit record is written without oneline_stats too.
    EXPECT_NE(log().find("quotahit  date 14/11 22:13:20 from <alice@example.org> to bob rcpt "
                         "<bob@mail.example.test>"),
              std::string::npos);
    EXPECT_EQ(mta::msg_counters().totfail, 1);
    ASSERT_EQ(pairs(), std::vector<int>{1});  // the notice
    EXPECT_EQ(fwds(1), std::vector<std::string>{"<alice@example.org> 0 0 ? 0 None"});
    EXPECT_NE(idx(1).find("revpath: <>\n"), std::string::npos);
    std::string n = itm(1);
    EXPECT_NE(n.find("<bob@mail.example.test>: Recipient exceeded email quota\n"),
              std::string::npos);
    EXPECT_NE(n.find("Final-Recipient: rfc822;bob\nAction: failed\nStatus: 5.2.2\nDiagnostic-Code: "
                     "smtp; 500 Recipient exceeded email quota\n"),
              std::string::npos);
    EXPECT_EQ(mta::msg_counters().totgen, 1);
}

TEST_F(ProcessTest, SuspendedDomainsGetAQueueEntryEach) {
    set(qn::M_SUSPEND_DOMAIN, {"a.test"});
    remote("<x@a.test>");
    remote("<y@b.test>");
    remote("<z@A.test>");
    EXPECT_EQ(process(), k250);
    std::vector<int> got = pairs();
    ASSERT_EQ(got.size(), 2u);
    std::vector<std::vector<std::string>> lists = {fwds(got[0]), fwds(got[1])};
    std::sort(lists.begin(), lists.end(),
              [](const auto& a, const auto& b) { return a.size() < b.size(); });
    EXPECT_EQ(lists[0], std::vector<std::string>{"<y@b.test> 0 0 ? 0 None"});
    ASSERT_EQ(lists[1].size(), 2u);
    // Only suspended recipients: one pair, none for the empty batch.
    mta::que_reset_for_test();
    testutil::remove_tree(work_);
    mkdir(work_.c_str(), 0700);
    ASSERT_EQ(qn::log_open_main(1), 0);
    SetUp();
    set(qn::M_SUSPEND_DOMAIN, {"a.test"});
    remote("<x@a.test>");
    EXPECT_EQ(process(), k250);
    EXPECT_EQ(pairs().size(), 1u);
}

TEST_F(ProcessTest, RecipientsRefusedAtRcptAreOnlyReported) {
    local("bob");
    mta::fwddata f;
    f.path = "<nobody@mail.example.test>";
    f.uinfo = "501 Unknown recipient";
    f.rcpt = "<nobody@mail.example.test>";
    f.cur = 1;
    f.rty = 1;
    mta::chan_alloc(kChan).txn.fwdfirst.push_front(f);
    EXPECT_EQ(process(), k250);
    EXPECT_NE(drop("bob").find("Subject: hi"), std::string::npos);
    ASSERT_EQ(pairs(), std::vector<int>{1});
    std::string n = itm(1);
    EXPECT_NE(n.find("Your message could not be delivered to the following address:\n"
                     "<nobody@mail.example.test>: Unknown recipient\n"),
              std::string::npos);
    EXPECT_NE(n.find("Status: 5.1.1\nDiagnostic-Code: smtp; 501 Unknown recipient\n"),
              std::string::npos);
}

// Program targets run for real: a small shell script that records its
// input, its environment and its user, then ends with the code it is given.
class ProgramTest : public ProcessTest {
  protected:
    void SetUp() override {
        ProcessTest::SetUp();
        // A program that would run as root runs as nobody, who must reach
        // the script and write its record.  The command lines hold these
        // paths, so they live in a directory of a short name, whatever the
        // length of the directory the tests run in.
        chmod(dir_.c_str(), 0755);
        char tmpl[] = "/tmp/qnp-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        short_ = tmpl;
        chmod(short_.c_str(), 0755);
        out_ = short_ + "/out/";
        mkdir(out_.c_str(), 0777);
        chmod(out_.c_str(), 0777);
        script_ = short_ + "/prog.sh";
        testutil::write_file(script_,
                             "#!/bin/sh\n"
                             "cat > \"$1/stdin\"\n"
                             "echo \"$MAILFROM|$RCPTTO|$ADDRESS|$MSGSIZE|$FROMIP\" > \"$1/env\"\n"
                             "id -u > \"$1/uid\"\n"
                             "exit $2\n");
        chmod(script_.c_str(), 0755);
        mta::robot_reset_for_test();
        qn::child_reset_for_test();
    }
    void TearDown() override {
        mta::robot_genocide();
        ProcessTest::TearDown();
        testutil::remove_tree(short_);
    }
    void program(int code, int uid = 0) {
        fwddata("<|" + script_ + ">",
                "xspecial staff " + std::to_string(uid) + "/" + std::to_string(uid) + " |" +
                    script_ + " " + out_ + " " + std::to_string(code) + "|mail.example.test",
                "<staff@mail.example.test>", 0, 0);
    }
    // As the loop's passes: the jobs, the robot step, and real time for the
    // program to run, up to a deadline.
    std::string run_programs() {
        testutil::chan_out()[kChan].clear();
        hand_over(kChan);
        for (int i = 0; i < 10000 && mta::cmd_process_inflight() > 0; i++) {
            mta::cmd_process_background();
            mta::robot_tryemall();
            if (mta::sync_pending() > 0) mta::sync_drain(5000);
            qn::wake_take();
            usleep(1000);
        }
        EXPECT_EQ(mta::cmd_process_inflight(), 0) << "a delivery never finished";
        mta::sync_drain(5000);
        return testutil::chan_take(kChan);
    }
    int expected_uid(int uid) const {
        if (uid != 0) return uid;
        return getuid() == 0 ? 65534 : -1;
    }
    std::string short_, out_, script_;
};

TEST_F(ProgramTest, AProgramThatEndsWellHasTheMessageAndItsEnvelope) {
    if (getuid() != 0) GTEST_SKIP() << "a program is never run as root: only root can switch";
    set(qn::M_ONELINE_STATS, {"true"});
    program(0);
    EXPECT_EQ(run_programs(), k250);
    const std::string in = testutil::read_file(out_ + "stdin");
    EXPECT_NE(in.find("Subject: hi\n"), std::string::npos);
    EXPECT_NE(in.find("X-Rcpt-To: <staff@mail.example.test>\n"), std::string::npos);
    EXPECT_EQ(testutil::read_file(out_ + "env"),
              "<alice@example.org>|<staff@mail.example.test>|staff@mail.example.test|" +
                  std::to_string(in.size()) + "|10.0.0.5\n");
    // Asked to run as root, it ran as nobody.
    EXPECT_EQ(testutil::read_file(out_ + "uid"), std::to_string(expected_uid(0)) + "\n");
    EXPECT_EQ(testutil::count_of(log(), "deliver  date "), 1);
    EXPECT_EQ(testutil::count_of(log(), "fileerr   date "), 0);
    EXPECT_TRUE(pairs().empty());  // no notice, no requeue
    EXPECT_EQ(mta::msg_counters().totdlv, 1);
}

TEST_F(ProgramTest, AProgramThatFailsIsReportedOrQueuedByItsExitCode) {
    if (getuid() != 0) GTEST_SKIP() << "a program is never run as root: only root can switch";
    struct Case {
        int code;
        const char* diagnostic;  // in the notice; null: queued again instead
    };
    const Case cases[] = {
        {1, "Diagnostic-Code: smtp; 500 Delivery program failed with status 1\n"},
        {3, "Diagnostic-Code: smtp; 500 Delivery program failed with status 3\n"},
        {75, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        next_message();
        const size_t before = testutil::count_of(log(), "fileerr   date ");
        set(qn::M_ONELINE_STATS, {"true"});
        program(k.code);
        EXPECT_EQ(run_programs(), k250);
        EXPECT_EQ(testutil::count_of(log(), "fileerr   date "), before + 1);
        EXPECT_EQ(testutil::count_of(log(), "deliver  date "), 0u);
        ASSERT_EQ(pairs(), std::vector<int>{1});
        if (k.diagnostic) {
            EXPECT_NE(itm(1).find(k.diagnostic), std::string::npos) << itm(1);
        } else {
            // Queued again with its attempt counted, due a retry interval on.
            EXPECT_EQ(fwds(1),
                      std::vector<std::string>{"<staff@mail.example.test> 1 " +
                                               std::to_string(dlvtest::kT0) + " ? 0 None"});
            EXPECT_EQ(itm(1), kMsg);
        }
    }
}

TEST_F(ProgramTest, ThroughTheShellPrefixNoShellSignOfTheCommandIsActed) {
    if (getuid() != 0) GTEST_SKIP() << "a program is never run as root: only root can switch";
    set(qn::M_SHELL_PREFIX, {"/bin/sh -c"});
    const std::string pwned = out_ + "pwned";
    fwddata("<|" + script_ + ">",
            "xspecial staff 0/0 |" + script_ + " " + out_ + " 0 \"$HOME\" `touch " + pwned +
                "`|mail.example.test",
            "<staff@mail.example.test>", 0, 0);
    EXPECT_EQ(run_programs(), k250);
    EXPECT_NE(testutil::read_file(out_ + "stdin").find("Subject: hi\n"), std::string::npos);
    EXPECT_FALSE(testutil::exists(pwned));
    EXPECT_TRUE(pairs().empty());
}

// The length limit is the command's as the alias names it, not that of
// the form the shell prefix gives it (longer by the prefix and an escape
// for every '$').
TEST_F(ProgramTest, ThroughTheShellPrefixTheCommandItselfHasTheLengthLimit) {
    if (getuid() != 0) GTEST_SKIP() << "a program is never run as root: only root can switch";
    set(qn::M_SHELL_PREFIX, {"/bin/sh -c"});
    const std::string head = script_ + " " + out_ + " 0 ";
    for (size_t len : {static_cast<size_t>(mta::ROBOT_CMD_MAX), mta::ROBOT_CMD_MAX + size_t(1)}) {
        SCOPED_TRACE(len);
        ASSERT_LT(head.size(), len);
        const std::string cmd = head + std::string(len - head.size(), '$');
        ASSERT_GT(mta::cmd_shell_line("/bin/sh -c", cmd).size(), mta::ROBOT_CMD_MAX + size_t(100));
        unlink((out_ + "stdin").c_str());
        next_message();
        fwddata("<|" + script_ + ">", "xspecial staff 0/0 |" + cmd + "|mail.example.test",
                "<staff@mail.example.test>", 0, 0);
        EXPECT_EQ(run_programs(), k250);
        if (len <= static_cast<size_t>(mta::ROBOT_CMD_MAX)) {
            EXPECT_NE(testutil::read_file(out_ + "stdin").find("Subject: hi\n"), std::string::npos);
            EXPECT_EQ(testutil::count_of(log(), "longer than 255 characters"), 0);
        } else {
            EXPECT_FALSE(testutil::exists(out_ + "stdin"));
            EXPECT_EQ(testutil::count_of(log(), "robot command longer than 255 characters"), 1);
        }
    }
}

TEST_F(ProgramTest, AProgramThatCannotStartIsRefusedAndReported) {
    fwddata("<|/no/such/program>", "xspecial staff 100/100 |/no/such/program|mail.example.test",
            "<staff@mail.example.test>", 0, 0);
    EXPECT_EQ(run_programs(), k250);
    EXPECT_EQ(testutil::count_of(log(), "fileerr   date "), 1);
    ASSERT_EQ(pairs(), std::vector<int>{1});  // the notice, no requeue
    // A refusal reported for good carries a permanent code.
    EXPECT_NE(itm(1).find("Diagnostic-Code: smtp; 550 Error while writing to dropfile\n"),
              std::string::npos);
    // Nothing of it is left in the work directory.
    EXPECT_FALSE(testutil::exists(mta::robot_file(0)));
}

TEST_F(ProcessTest, AFileTargetIsAppendedAsItsUserAndNeverAsRoot) {
    if (getuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    chmod(dir_.c_str(), 0755);
    const std::string files = dir_ + "/files/";
    mkdir(files.c_str(), 0777);
    chmod(files.c_str(), 0777);
    fwddata("<" + files + "as-root>", "xspecial staff 0/0 " + files + "as-root|mail.example.test",
            "<staff@mail.example.test>", 0, 0);
    fwddata("<" + files + "as-daemon>",
            "xspecial staff 1/1 " + files + "as-daemon|mail.example.test",
            "<staff@mail.example.test>", 0, 0);
    fwddata("<" + files + "as-nobody-known>",
            "xspecial staff -1/-1 " + files + "as-nobody-known|mail.example.test",
            "<staff@mail.example.test>", 0, 0);
    EXPECT_EQ(process(), k250);
    EXPECT_FALSE(testutil::exists(files + "as-nobody-known"));
    EXPECT_EQ(testutil::count_of(log(), "Not writing " + files + "as-nobody-known as user -1"), 1);
    struct stat st {};
    ASSERT_EQ(stat((files + "as-root").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_NE(testutil::read_file(files + "as-root").find("Subject: hi\n"), std::string::npos);
    ASSERT_EQ(stat((files + "as-daemon").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1u);
    ASSERT_EQ(pairs().size(), 1u);  // the notice of the refused one
    EXPECT_NE(itm(pairs()[0]).find("as-nobody-known"), std::string::npos);
}

TEST_F(ProcessTest, AConnectionThatWentIsNotAnsweredButItsMessageIsDelivered) {
    local("bob");
    hand_over(kChan);
    mta::cmd_process_withdraw(kChan);
    testutil::chan_out()[kChan].clear();
    settle();
    EXPECT_EQ(testutil::chan_take(kChan), "");
    EXPECT_NE(drop("bob").find("Subject: hi"), std::string::npos);
    // The files are the channel's to remove.
    EXPECT_TRUE(testutil::exists(qn::file_tmp(kChan)));
}

// The reset of a channel record (as its close makes) withdraws its delivery:
// the job no longer takes the channel for its own, so what the channel does
// next (a new message file of the same number) is left alone.
TEST_F(ProcessTest, AResetOfTheChannelWithdrawsItsDelivery) {
    local("bob");
    hand_over(kChan);
    mta::chan_clear(kChan, 0, __LINE__);
    unlink(qn::file_tmp(kChan));
    testutil::write_file(qn::file_tmp(kChan), "Subject: next\n\nx\n");
    testutil::chan_out()[kChan].clear();
    settle();
    EXPECT_EQ(testutil::chan_take(kChan), "");
    EXPECT_NE(drop("bob").find("Subject: hi"), std::string::npos);
    EXPECT_EQ(testutil::read_file(qn::file_tmp(kChan)), "Subject: next\n\nx\n");
    EXPECT_NE(log().find("Delivery ended (1) after its connection went"), std::string::npos);
}

TEST_F(ProcessTest, TheMessageIsTheOneThatEndedEvenWhenItsFileIsReplaced) {
    local("bob");
    remote("<carol@remote.test>");
    hand_over(kChan);
    // The connection goes and a new one writes its own message file.
    mta::cmd_process_withdraw(kChan);
    unlink(qn::file_tmp(kChan));
    testutil::write_file(qn::file_tmp(kChan), "Subject: another\n\nx\n");
    settle();
    EXPECT_NE(drop("bob").find("Subject: hi"), std::string::npos);
    ASSERT_EQ(pairs(), std::vector<int>{1});
    EXPECT_EQ(itm(1), kMsg);
    EXPECT_EQ(testutil::read_file(qn::file_tmp(kChan)), "Subject: another\n\nx\n");
}

TEST_F(ProcessTest, NoMessageFileAnswers450AndAnEmptyChain250) {
    local("bob");
    unlink(qn::file_tmp(kChan));
    EXPECT_EQ(process(), k450);
    EXPECT_FALSE(testutil::exists(mail_ + "bob"));
    // All recipients vanished: the message is taken and dropped.
    testutil::write_file(qn::file_tmp(kChan), kMsg);
    mta::chan_alloc(kChan).txn.fwdfirst.clear();
    EXPECT_EQ(process(), k250);
    EXPECT_TRUE(pairs().empty());
}

TEST_F(ProcessTest, MaildirsWithUseMaildirAndTheDropPathRules) {
    set(qn::M_USE_MAILDIR, {"true"});
    // A drop name without '/' lies under drop_path; its last part is lower-cased.
    fwddata("Bob", "Bob*Bob.Mdir*x*" + std::to_string(getuid()), "<Bob@mail.example.test>", 0, 0);
    EXPECT_EQ(process(), k250);
    EXPECT_TRUE(testutil::exists(mail_ + "bob.mdir/new"));
    EXPECT_FALSE(testutil::exists(mail_ + "Bob.Mdir"));
}

TEST_F(ProcessTest, MessagesOfOnePassToOneMailboxShareTheSync) {
    constexpr int kOther = 6;
    mta::TcpChan& t = mta::tcp_chan(kOther);
    int sock = open("/dev/null", O_RDWR);
    t.sock = sock;
    t.state = mta::T_WAITCMD;
    t.ipnum = "10.0.0.6";
    mta::chan_init(kOther);
    mta::CChan& o = mta::chan_alloc(kOther);
    o.txn.revpath = "<zed@example.org>";
    testutil::write_file(qn::file_tmp(kOther), kMsg);
    local("bob");
    o.txn.fwdfirst = mta::chan_alloc(kChan).txn.fwdfirst;
    testutil::write_file(mail_ + "bob", "");  // no new name, so one sync each
    long before = mta::sync_calls_made();
    hand_over(kChan);
    hand_over(kOther);
    settle();
    EXPECT_EQ(mta::sync_calls_made() - before, 1);
    EXPECT_EQ(testutil::count_of(drop("bob"), "\nSubject: hi\n"), 2);
    EXPECT_EQ(testutil::chan_take(kOther), k250);
    t.sock = -1;
    t.state = mta::T_CLOSED;
    close(sock);
}

TEST(DeliverDecode, UserDecodeAndPathRemove) {
    struct Case {
        const char* uinfo;
        const char* to;
        const char* drop;
        const char* fwd;
        int uid, gid;
    };
    const std::vector<Case> cases = {
        {"bob*bob*/home/bob/.forward*100/200", "bob", "bob", "/home/bob/.forward", 100, 200},
        {"bob*bob*x*100", "bob", "bob", "x", 100, 100},
        {"a@v.test*/m/a*/m/a.fwd*7/8", "a@v.test", "/m/a", "/m/a.fwd", 7, 8},
        {"bob*bob*100", "error@error", "error.msg", "", 0, 0},
        {"a*b*c*d*1", "error@error", "error.msg", "", 0, 0},
    };
    for (const Case& c : cases) {
        std::string to, drop, fwd;
        int uid = -1, gid = -1;
        mta::user_decode(c.uinfo, to, drop, fwd, uid, gid);
        EXPECT_EQ(to, c.to) << c.uinfo;
        EXPECT_EQ(drop, c.drop) << c.uinfo;
        EXPECT_EQ(fwd, c.fwd) << c.uinfo;
        EXPECT_EQ(uid, c.uid) << c.uinfo;
        EXPECT_EQ(gid, c.gid) << c.uinfo;
    }
    struct Path {
        const char* in;
        const char* out;
    };
    const std::vector<Path> paths = {
        {"<@a.test,@b.test:u@c.test>", "<@b.test:u@c.test>"},
        {"<@b.test:u@c.test>", "<u@c.test>"},
        {"<u@c.test>", "<u@c.test>"},
    };
    for (const Path& p : paths) {
        std::string s = p.in;
        mta::path_remove(s);
        EXPECT_EQ(s, p.out) << p.in;
        char buf[64];
        snprintf(buf, sizeof buf, "%s", p.in);
        EXPECT_STREQ(mta::path_remove(buf), p.out);
    }
}

}  // namespace
