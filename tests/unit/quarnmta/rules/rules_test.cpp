// Tests of the rule engine's interface to the server: reloads, the run over
// a channel's message, and the test run of the control extension.
#include "quarnmta/commands/chan.h"
#include "rules_fixture.h"

namespace {

using rulestest::captured;
using rulestest::RulesTest;

// Adds the channel table and a control channel to the rule fixture, for calls that work on a
// channel or answer on one.
class InterfaceTest : public RulesTest {
  protected:
    static constexpr int kCtl = 7;
    // The base class comes first because it sets up the settings, the log and the channel
    // operations; TearDown goes in the opposite order.
    void SetUp() override {
        RulesTest::SetUp();
        mta::chans_reset_for_test();
    }
    void TearDown() override {
        mta::chans_reset_for_test();
        RulesTest::TearDown();
    }
    std::string conn() { return testutil::chan_take(kCtl); }
};

TEST_F(InterfaceTest, ReloadWithoutFileLogsAndPasses) {
    EXPECT_EQ(mta::varaviz_reload("varaviz.rul"), 0);
    EXPECT_NE(log().find("Compile failed or file doesn't exist (" + path("varaviz.rul") + ")"),
              std::string::npos)
        << log();
    auto r = recips({"<a@x.test>"});
    std::string reason;
    put("m", "Subject: x\n\nbody\n");
    // The result here is the reverse of dfilter_do's: 0 lets the message pass and 1 means it was
    // rejected. Without rules every message passes.
    EXPECT_EQ(mta::varaviz_reject(-1, path("m").c_str(), r, reason, "1.2.3.4", "<s@x.test>"), 0);
    EXPECT_EQ(r.front().cur, 0);
}

TEST_F(InterfaceTest, StartUpLinesWaitForTheLog) {
    // Start-up compiles before the log is open.
    qn::log_close_main();
    EXPECT_EQ(mta::varaviz_reload("varaviz.rul"), 0);
    ASSERT_EQ(qn::log_open_main(1), 0);
    // Opening the log does not write the held lines by itself; that takes the call to
    // varaviz_log_held below.
    EXPECT_EQ(log().find("Compile failed"), std::string::npos);
    mta::varaviz_log_held();
    EXPECT_NE(log().find("Compile failed or file doesn't exist (" + path("varaviz.rul") + ")"),
              std::string::npos);
    // Written once: a later call has nothing left.
    mta::varaviz_log_held();
    EXPECT_EQ(testutil::count_of(log(), "Compile failed"), 1);
}

TEST_F(InterfaceTest, BrokenReloadKeepsTheOldRules) {
    put("varaviz.rul", "if (exists(subject)) reject \"has subject\"\n");
    EXPECT_EQ(mta::varaviz_reload("varaviz.rul"), 1);
    put("varaviz.rul", "call nosuch(x)\n");
    // The result says whether rules are in force, not whether this compile worked: the broken text
    // fails, yet the earlier program stays and 1 is returned.
    EXPECT_EQ(mta::varaviz_reload("varaviz.rul"), 1);
    EXPECT_NE(log().find("Compile failed or file doesn't exist"), std::string::npos);
    put("m", "Subject: x\n\nbody\n");
    auto r = recips({"<a@x.test>"});
    std::string reason;
    EXPECT_EQ(mta::varaviz_reject(-1, path("m").c_str(), r, reason, "", ""), 1);
    EXPECT_EQ(reason, "line 1: has subject");
    EXPECT_EQ(r.front().uinfo, "570 Bounced line 1: has subject");
    // A rules file that is gone leaves no rules.
    unlink(path("varaviz.rul").c_str());
    EXPECT_EQ(mta::varaviz_reload("varaviz.rul"), 0);
    // The chain is built anew because the rejection above has left its note in the old record.
    r = recips({"<a@x.test>"});
    EXPECT_EQ(mta::varaviz_reject(-1, path("m").c_str(), r, reason, "", ""), 0);
}

TEST_F(InterfaceTest, EnvelopeNotesAndCopiesOnTheChannel) {
    put("varaviz.rul",
        "if (strcmp(sender-ip,\"10.1.2.3\")) and (strcmp(return-path,\"<s@x.test>\")) "
        "then\ncall forward_cc(copy@x.test)\nredirect_cc \"<a@x.test>\"\nend\n");
    ASSERT_EQ(mta::varaviz_reload("varaviz.rul"), 1);
    const int c = 4;
    mta::chan_alloc(c);
    // The chain is a reference into the channel's own transaction, so recipients that the rules
    // add through channel c show up in the list checked at the end.
    mta::fwdchain& chain = mta::chan_alloc(c).txn.fwdfirst;
    mta::fwddata f;
    f.path = "<a@x.test>";
    chain.push_front(f);
    put("m", "Subject: x\n\nbody\n");
    std::string reason;
    // The message has no header for the sender's address or the return path, so both conditions
    // can hold only through the last two arguments. The copy is put in front, and redirecting to
    // the address already there leaves a single record for it.
    EXPECT_EQ(mta::varaviz_reject(c, path("m").c_str(), chain, reason, "10.1.2.3", "<s@x.test>"),
              0);
    std::vector<std::string> paths;
    for (const mta::fwddata& x : chain) paths.push_back(x.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"<copy@x.test>", "<a@x.test>"}));
}

TEST_F(InterfaceTest, TestRunMessages) {
    put("msg", "To: Friends\nFrom: <s@x.test>\nIp: 10.0.0.1\n\nbody\n");
    struct Case {
        const char* rules;
        std::vector<std::string> shown;
    } cases[] = {
        {"reject \"open\n",
         {"Terminating quote missing, on line 1,  reject \"open\n",
          "ACCEPTED IT (No Rule "
          "Applied)\n"}},
        {"if (nosuch(x)) reject y\ncall nosuch(y)\n",
         {"No such function (nosuch) on line 1\n", "Invalid expression on line 2 nosuch...\n",
          "Compile of (" + std::string("RULES") + ") failed (No Error)\n"}},
        {"recipients\nif (strcmp(recipient,Novalidemailfound)) reject novalid\nend recipients\n",
         {"recipient Novalidemailfound\n", "REJECTED IT (line 2: novalid)\n"}},
        {"if (strcmp(sender-ip,\"10.0.0.1\")) and (strcmp(return-path,\"<s@x.test>\")) "
         "reject env\n",
         {"drun: exp: equals(10.0.0.1,10.0.0.1)\n", "REJECTED IT (line 1: env)\n"}},
    };
    for (const Case& c : cases) {
        put("test.rul", c.rules);
        // The result is 1 for an accepted, a rejected and even an uncompiled run, so the verdict
        // has to be read from the text on the channel. An open quote is reported but the run goes
        // on, while an unknown function after "call" fails the compile.
        EXPECT_EQ(mta::varaviz_test(kCtl, path("msg").c_str(), "test.rul"), 1);
        const std::string out = conn();
        // The string is taken by value because RULES is replaced in it by the full path, which
        // depends on the temporary directory.
        for (std::string want : c.shown) {
            if (const size_t r = want.find("RULES"); r != std::string::npos)
                want.replace(r, 5, path("test.rul"));
            EXPECT_NE(out.find(want), std::string::npos) << c.rules << "\n---\n" << out;
        }
    }
    // Afterwards the outputs are the log's again, without trace lines.
    captured().clear();
    const std::string before = log();
    put("varaviz.rul", "reject x\n");
    mta::varaviz_reload("varaviz.rul");
    EXPECT_EQ(conn(), "");
    // Only what was logged after the copy was taken is searched, so trace lines from the test runs
    // cannot disturb the check.
    EXPECT_EQ(log().substr(before.size()).find("dfilter:"), std::string::npos);
}

TEST_F(InterfaceTest, TestRunWithoutRecipientsAndUnreadableFiles) {
    put("msg", "Subject: none\n\nbody\n");
    put("varaviz.rul", "accept all\n");
    EXPECT_EQ(mta::varaviz_test(kCtl, "msg", nullptr), 1);
    EXPECT_NE(conn().find("REJECTED IT (Rejected, No recipients)\n"), std::string::npos);
    // An unreadable message gives 0, unlike a run that ends in a rejection. The name is taken
    // relative to the work directory, as the full path in the answer shows.
    EXPECT_EQ(mta::varaviz_test(kCtl, "nothere", nullptr), 0);
    EXPECT_NE(conn().find("Could not read (" + path("nothere") + ") failed ("), std::string::npos);
}

TEST_F(InterfaceTest, TestRunReadsOnlyBelowTheWorkDirectory) {
    const std::string other = testutil::make_tmpdir("rulesout");
    testutil::write_file(other + "/msg", "To: <a@x.test>\n\nbody\n");
    testutil::write_file(other + "/r.rul", "call spamdetect(\"5\",x)\n");
    EXPECT_EQ(mta::varaviz_test(kCtl, (other + "/msg").c_str(), nullptr), 0);
    EXPECT_NE(conn().find("failed (Permission denied)"), std::string::npos);
    EXPECT_EQ(mta::varaviz_test(kCtl, "../x/../../etc/passwd", nullptr), 0);
    // Reads and discards the answer, so that the next search sees the output of its own call
    // alone.
    conn();
    // A symbolic link out of the work directory is no way around it.
    ASSERT_EQ(symlink((other + "/msg").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(mta::varaviz_test(kCtl, "link", nullptr), 0);
    conn();
    put("msg", "To: <a@x.test>\n\nbody\n");
    // The message itself can be read this time, so the result is 1 although the rules outside the
    // directory are refused.
    EXPECT_EQ(mta::varaviz_test(kCtl, "msg", (other + "/r.rul").c_str()), 1);
    EXPECT_NE(conn().find("Compile of (" + other + "/r.rul) failed (Can't read"),
              std::string::npos);
    // An include that leaves it is not read either.
    put("inc.rul", "#include " + other + "/r.rul\n");
    EXPECT_EQ(mta::varaviz_test(kCtl, "msg", "inc.rul"), 1);
    // The run goes on without the included rules. In a normal run their score of 5 would add a
    // header, so the two comparisons below also show that no message was rewritten.
    EXPECT_NE(conn().find("ACCEPTED IT"), std::string::npos);
    EXPECT_EQ(testutil::read_file(path("msg")), "To: <a@x.test>\n\nbody\n");
    EXPECT_EQ(testutil::read_file(other + "/msg"), "To: <a@x.test>\n\nbody\n");
    // TearDown removes just the fixture's own directory, so this second one has to be removed
    // here.
    testutil::remove_tree(other);
}

}  // namespace
