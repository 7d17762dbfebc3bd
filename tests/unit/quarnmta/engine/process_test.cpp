// Tests of the message processors and scanners: the command words, the
// exit codes that reach the callback, busy channels, programs that cannot
// run, the scanner's macros and environment, and channels reset while a
// child runs.  The children are real (/bin/sh and small scripts).
#include "quarnmta/engine/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/maillib.h"
#include "quarnmta/commands/cmd_fixture.h"
#include "quarnmta/engine/process_internal.h"

namespace {

// The codes start at -99, which none of the results expected here equals: exit codes and signal
// endings give 0 or more, and a failed start gives status -1. A field the callback did not set
// therefore stands out.
struct Done {
    int calls = 0;
    int chan = -1;
    int code = -99;
    int status = -99;
};
Done g_done;

void on_done(int c, int code) {
    g_done.calls++;
    g_done.chan = c;
    g_done.code = code;
    // Read inside the callback, while the last status still belongs to the child being reported.
    g_done.status = mta::process_last_status();
}

// Sets up both the processors and the scanners, and clears the record that on_done fills. Children
// are reaped only when a test calls the check functions, directly or through pump, so nothing is
// reported behind a test's back.
class ProcessTest : public cmdtest::CmdTest {
  protected:
    void SetUp() override {
        CmdTest::SetUp();
        mta::process_init();
        mta::virus_init();
        g_done = Done{};
    }
    // Runs the background reaping until pred holds, for at most 10 s.
    template <typename Pred>
    bool pump(Pred pred) {
        // Real time, not the server's clock, because one test stops that clock and the limit would
        // then never be reached.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Processors and scanners are reaped by separate passes, so both run in each round.
            mta::process_checkall();
            mta::virus_checkall();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Writes an executable shell script and returns its path. The name is joined to work_ without
    // a separator, so work_ has to end in a slash.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = work_ + name;
        testutil::write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
};

TEST(ProcessSplit, Words) {
    // Runs of blanks count as one. Double quotes around a whole word are removed, while single
    // quotes, backquotes and quotes inside a word stay, though they still hold its blanks
    // together. An unclosed quote gives -1 and an empty command gives 0.
    struct Case {
        const char* cmd;
        int n;
        std::vector<std::string> words;
    } cases[] = {
        {"prog  a   b", 3, {"prog", "a", "b"}},
        {"  prog", 1, {"prog"}},
        {"prog \"two words\" x", 3, {"prog", "two words", "x"}},
        {"prog 'kept quotes' `and these`", 3, {"prog", "'kept quotes'", "`and these`"}},
        {"prog a\"b c\"d", 2, {"prog", "a\"b c\"d"}},
        {"prog \"open", -1, {}},
        {"", 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> w;
        EXPECT_EQ(mta::process_split(c.cmd, mta::kProcessCmdMax, w), c.n) << c.cmd;
        // After a failed split the contents of w are not part of the contract and are not
        // compared.
        if (c.n >= 0) {
            EXPECT_EQ(w, c.words) << c.cmd;
        }
    }
    std::string many = "p";
    for (int i = 0; i < 25; i++) many += " w" + std::to_string(i);
    std::vector<std::string> w;
    // The line has 26 words, the program and 25 more, and the result stops at 20.
    EXPECT_EQ(mta::process_split(many, mta::kProcessCmdMax, w), 20);
    // Past the bound the line is cut.
    EXPECT_EQ(mta::process_split(std::string(300, 'x'), mta::kProcessCmdMax, w), 1);
    EXPECT_EQ(w[0].size(), mta::kProcessCmdMax);
}

TEST_F(ProcessTest, ExitCodesReachTheCallback) {
    ASSERT_EQ(mta::process_start(kChan, 0, "/bin/sh -c \"exit 3\"", on_done, nullptr), 1);
    // A second start for the busy channel completes at once with 0.
    EXPECT_EQ(mta::process_start(kChan, 0, "/bin/sh -c \"exit 4\"", on_done, nullptr), 0);
    // The callback already ran inside process_start, before any pump. A caller must therefore be
    // ready to be called back before the start returns.
    EXPECT_EQ(g_done.calls, 1);
    EXPECT_EQ(g_done.code, 0);
    // Forgets the refused start, so the next call counted is the one for the first child, which is
    // still running.
    g_done = Done{};
    ASSERT_TRUE(pump([] { return g_done.calls > 0; }));
    EXPECT_EQ(g_done.chan, kChan);
    EXPECT_EQ(g_done.code, 3);
    EXPECT_TRUE(WIFEXITED(g_done.status));
    EXPECT_EQ(mta::process_count(), 0);

    // Ended by a signal: 0, and the status tells.
    g_done = Done{};
    // In the shell $$ is its own process number, so the child kills itself.
    ASSERT_EQ(mta::process_start(kChan, 0, "/bin/sh -c \"kill -9 $$\"", on_done, nullptr), 1);
    ASSERT_TRUE(pump([] { return g_done.calls > 0; }));
    EXPECT_EQ(g_done.code, 0);
    EXPECT_TRUE(WIFSIGNALED(g_done.status));
}

TEST_F(ProcessTest, ProgramsThatCannotRunAreNotStarted) {
    // A missing program, an unclosed quote and an empty command end the same way: the start
    // returns 0, and the callback has been called once with code 0. Status -1 is what sets this
    // apart from a child that ran and exited with 0.
    for (const char* cmd : {"/no/such/program x", "/bin/sh -c \"unbalanced", ""}) {
        g_done = Done{};
        EXPECT_EQ(mta::process_start(kChan, 0, cmd, on_done, nullptr), 0) << cmd;
        EXPECT_EQ(g_done.calls, 1) << cmd;
        EXPECT_EQ(g_done.code, 0);
        EXPECT_EQ(g_done.status, -1);
    }
    EXPECT_EQ(mta::process_count(), 0);
}

TEST_F(ProcessTest, ArgumentsAndEnvironment) {
    const std::string out = work_ + "args.out";
    const std::string prog =
        script("args.sh", "printf '%s\\n' \"$@\" > " + out + "\necho \"V=$V\" >> " + out + "\n");
    std::string cmd = prog;
    // Twenty-five arguments are given but only the first ten reach the program; the rest are
    // dropped without failing the start.
    for (int i = 1; i <= 25; i++) cmd += " a" + std::to_string(i);
    mta::datalist_head env;
    // Each entry becomes one variable of the child. The value is not split, so its blanks survive.
    env.push_front(mta::datalist{0, 0, "V", "value with blanks"});
    ASSERT_EQ(mta::process_start(kChan, 0, cmd.c_str(), on_done, &env), 1);
    ASSERT_TRUE(pump([] { return g_done.calls > 0; }));
    std::string want;
    for (int i = 1; i <= 10; i++) want += "a" + std::to_string(i) + "\n";
    EXPECT_EQ(testutil::read_file(out), want + "V=value with blanks\n");
}

TEST_F(ProcessTest, AResetChannelIsNotCalledBackAndItsChildIsReaped) {
    ASSERT_EQ(mta::process_start(kChan, 0, "/bin/sh -c \"exit 1\"", on_done, nullptr), 1);
    // Cuts the channel's tie to its child without ending the child. The child must still be
    // reaped, or it would stay as a zombie, but the old callback must not reach whoever uses the
    // channel next.
    mta::process_scrub(kChan);
    ASSERT_TRUE(pump([] { return mta::process_count() == 0; }));
    EXPECT_EQ(g_done.calls, 0);
    // A new child of the channel is served at once.
    ASSERT_EQ(mta::process_start(kChan, 0, "/bin/sh -c \"exit 2\"", on_done, nullptr), 1);
    ASSERT_TRUE(pump([] { return g_done.calls > 0; }));
    EXPECT_EQ(g_done.code, 2);
}

TEST_F(ProcessTest, ScannerMacros) {
    const std::string out = work_ + "scan.out";
    const std::string prog = script("scan.sh", "printf '%s|' \"$@\" > " + out +
                                                   "\necho \"$MAILFROM $RCPTTO\" >> " + out + "\n");
    // The blanks, the semicolon and the quotes have to arrive as part of one argument; a name
    // pasted into the command before splitting would fall apart.
    const std::string file = work_ + "a file; with \"quotes\".bin";
    const std::string msg = qn::file_tmp(kChan);
    // Without a macro the file is added as the last argument. Once $FILE or $MESSAGE appears, with
    // or without the closing dollar sign, nothing is added: "$MESSAGE" alone passes just the
    // message.
    struct Case {
        std::string cmd;
        std::string args;
    } cases[] = {
        {prog, file + "|"},
        {prog + " -x", "-x|" + file + "|"},
        {prog + " $FILE$ y", file + "|y|"},
        {prog + " $MESSAGE", msg + "|"},
        {prog + " $FILE $MESSAGE$", file + "|" + msg + "|"},
    };
    for (const Case& c : cases) {
        // Removes the output of the case before, so a scanner that did not run cannot pass on old
        // text.
        unlink(out.c_str());
        ASSERT_EQ(mta::virus_start(kChan, c.cmd.c_str(), file.c_str(), "<a@b.test>", "<c@d.test>"),
                  1)
            << c.cmd;
        EXPECT_EQ(mta::virus_start(kChan, c.cmd.c_str(), file.c_str(), "", ""), 0);  // busy
        ASSERT_TRUE(pump([] { return mta::virus_count() == 0; }));
        EXPECT_EQ(testutil::read_file(out), c.args + "<a@b.test> <c@d.test>\n") << c.cmd;
    }
    EXPECT_EQ(mta::virus_start(kChan, "/no/such/scanner", file.c_str(), "", ""), 0);
}

// A child past process_timeout is stopped from the background pass and
// reported as ended by a signal; the stop of the server kills the rest.
TEST_F(ProcessTest, ChildrenPastTheirTimeAreStoppedAndTheStopKillsTheRest) {
    qn::clock_set_for_test(1700000000);
    qn::qnc_put(qn::M_PROCESS_TIMEOUT, "30");
    // With exec the sleep takes over the shell's process, so a signal sent to the child reaches
    // the sleep itself.
    const std::string sleeper = script("sleep.sh", "exec sleep 1000\n");
    ASSERT_EQ(mta::process_start(kChan, 0, sleeper.c_str(), on_done, nullptr), 1);
    ASSERT_EQ(mta::virus_start(kChan + 1, sleeper.c_str(), "f", "", ""), 1);
    qn::clock_advance_for_test(29000);
    mta::process_checkall();
    EXPECT_EQ(g_done.calls, 0);
    // The scanner is running too but is counted apart, so the number is 1, not 2.
    EXPECT_EQ(mta::process_count(), 1);
    // This reaches 30 seconds exactly: the limit itself already counts as too long, while 29 did
    // not.
    qn::clock_advance_for_test(1000);
    // A single pass stops the child, reaps it and calls back, as the checks right after it show.
    mta::process_checkall();
    EXPECT_EQ(g_done.calls, 1);
    EXPECT_EQ(g_done.code, 0);
    ASSERT_GE(g_done.status, 0);
    EXPECT_TRUE(WIFSIGNALED(g_done.status));
    EXPECT_EQ(mta::process_count(), 0);
    EXPECT_NE(log().find("ran longer than process_timeout"), std::string::npos);
    // The stop kills what still runs, at once.
    qn::qnc_put(qn::M_PROCESS_TIMEOUT, "3000");
    const std::string other = script("sleep2.sh", "exec sleep 1000\n");
    ASSERT_EQ(mta::process_start(kChan + 2, 0, other.c_str(), on_done, nullptr), 1);
    mta::process_kill_now();
    EXPECT_TRUE(pump([] { return mta::process_count() == 0; }));
    // The record was not cleared in between: one call is from the timeout, the second from the
    // stop.
    EXPECT_EQ(g_done.calls, 2);
    EXPECT_EQ(g_done.chan, kChan + 2);
    EXPECT_TRUE(WIFSIGNALED(g_done.status) && WTERMSIG(g_done.status) == SIGKILL);
    qn::clock_release_for_test();
}

}  // namespace
