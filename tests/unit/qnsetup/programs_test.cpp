// Tests of qnsetup's program and command tables and of the check that a
// pid still names the program before anything is signalled.
#include "qnsetup/programs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "qnsetup/ask.h"
#include "qnsetup/files.h"
#include "testutil.h"

namespace {

using namespace qnsetup;

// Checks how commands become lists of arguments and which directory a program belongs to, then
// tries the pid checks on live processes. For those, the Procs fixture copies /bin/sleep under the
// name wanted and runs the copy, so that a harmless child passes for a daemon. run_as() returns
// when process_is() recognises the child or ten seconds have gone by, and TearDown kills and reaps
// the children. The last test joins pid file, question and signal in shutdown_quarnguard().
TEST(Commands, PathsStayOneWordEach) {
    qnsetup::Setup s;
    // The blank here and the semicolon in the next path must stay inside one argument; split or
    // run through a shell, the second would turn into a command of its own.
    s.pop_dir = "/opt/my box";
    s.smtp_dir = "/opt/mta;reboot";
    s.guard_dir = "/g";
    s.conf = "/etc/quarn.conf";
    EXPECT_EQ(command_words(Command::StopPop, s),
              (std::vector<std::string>{"/opt/my box/quarnboxctl", "-i", "/etc/quarn.conf",
                                        "shutdown", "10"}));
    EXPECT_EQ(command_words(Command::StopSmtp, s),
              (std::vector<std::string>{"/opt/mta;reboot/quarnmtactl", "shutdown", "10"}));
    EXPECT_EQ(command_words(Command::StartGuard, s),
              (std::vector<std::string>{"/bin/sh", "/g/qg_start.sh"}));
    // The same command as one line of text: here the path needs quotes because of its semicolon,
    // while the plain words stay bare.
    EXPECT_EQ(command_line(Command::StopSmtp, s), "'/opt/mta;reboot/quarnmtactl' shutdown 10");
    // Goes through the whole table, so an entry added to it without words to run fails here.
    for (std::size_t i = 0; i < kCommandCount; ++i)
        EXPECT_FALSE(command_words(kCommands[i].id, s).empty());
}

TEST(Programs, EachProgramGoesWhereItsPartOfTheSuiteIs) {
    qnsetup::Setup s;
    s.pop_dir = "/p";
    s.smtp_dir = "/m";
    s.list_dir = "/l";
    s.guard_dir = "/g";
    std::map<std::string, std::string> where;
    for (std::size_t i = 0; i < kProgramCount; ++i)
        where[kPrograms[i].name] = place_dir(s, kPrograms[i].place);
    // A name that is not in the table makes operator[] insert an empty string, so a missing
    // program shows as a failed comparison.
    EXPECT_EQ(where["quarnbox"], "/p");
    EXPECT_EQ(where["quarnmta"], "/m");
    EXPECT_EQ(where["quarnguard"], "/g");
    EXPECT_EQ(where["quarncast"], "/l");
    EXPECT_TRUE(program_wanted(s, When::Always));
    EXPECT_FALSE(program_wanted(s, When::Smtp));
    // A part is wanted by its flag alone: all the directories are set above, yet the list server's
    // programs are still not wanted.
    s.smtp = s.guard = true;
    EXPECT_TRUE(program_wanted(s, When::Guard));
    EXPECT_FALSE(program_wanted(s, When::List));
}

class Procs : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("qsproc-");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        // A child that has already ended keeps its pid until waitpid() collects it, so a signal
        // sent here cannot reach some other process that was given the number.
        for (pid_t p : kids_) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        testutil::remove_tree(dir_);
    }
    // Runs /bin/sleep under another name.
    pid_t run_as(const std::string& name) {
        const std::string prog = dir_ + "/" + name;
        if (!testutil::exists(prog)) {
            EXPECT_TRUE(copy_to("/bin/sleep", prog, ::getuid(), ::getgid(), 0755));
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(prog.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        kids_.push_back(pid);
        // Between fork() and exec the child still runs the test program and would fail a check of
        // its name. After the deadline the pid is returned all the same, and the caller's own
        // check then fails.
        const testutil::Deadline d(10000);
        while (!process_is(pid, name) && !d.passed()) ::usleep(1000);
        return pid;
    }
    std::string dir_;
    std::vector<pid_t> kids_;
};

TEST_F(Procs, APidCountsOnlyWhileItRunsTheProgram) {
    const pid_t guard = run_as("quarnguard");
    EXPECT_TRUE(process_is(guard, "quarnguard"));
    EXPECT_FALSE(process_is(guard, "quarnmta"));
    EXPECT_FALSE(process_is(::getpid(), "quarnguard"));
    // Zero is what read_pid() gives for an unusable file, and to kill() it means the caller's
    // whole process group, so it must never count as a match.
    EXPECT_FALSE(process_is(0, "quarnguard"));
    EXPECT_FALSE(process_is(1, "init"));
    // A renamed binary (the daemon's original kept as "_old") still counts.
    const pid_t old = run_as("sendmail_old");
    // The name asked for is "sendmail" while the running file is "sendmail_old"; the suffix is
    // allowed for.
    EXPECT_TRUE(process_is(old, "sendmail"));
    // An ended process that waits to be reaped is gone.
    ::kill(guard, SIGKILL);
    // A kill takes effect a little later, so the end is waited for before it is checked. The child
    // is not reaped until TearDown, and a plain kill(pid, 0) would still find it.
    const testutil::Deadline d(10000);
    while (process_is(guard, "quarnguard") && !d.passed()) ::usleep(1000);
    EXPECT_FALSE(process_is(guard, "quarnguard"));
    EXPECT_TRUE(wait_gone(guard, "quarnguard", 10));
}

TEST_F(Procs, PidFilesAreReadAsTheirFirstNumber) {
    // Text without a number, an empty file, a negative number and one too large for a pid all give
    // 0, as a missing file does below; of two lines only the first counts.
    struct Case {
        const char* text;
        pid_t pid;
    } cases[] = {{"1234\n", 1234},        {"42", 42},      {"x\n", 0}, {"", 0}, {"-5\n", 0},
                 {"99999999999999\n", 0}, {"77\n88\n", 77}};
    const std::string p = dir_ + "/x.pid";
    for (const Case& c : cases) {
        testutil::write_file(p, c.text);
        EXPECT_EQ(read_pid(p), c.pid) << c.text;
    }
    EXPECT_EQ(read_pid(dir_ + "/none.pid"), 0);
}

TEST_F(Procs, TheWatchdogIsSignalledOnlyWhenItIsTheWatchdog) {
    qnsetup::Setup s;
    s.guard_dir = dir_;
    dialogue().out = std::tmpfile();
    dialogue().end_on_eof = false;
    // The stream reads from this string, so the string has to live until the fclose() below. One
    // "yes" is all the input for both shutdown calls.
    std::string yes = "yes\n";
    std::FILE* in = fmemopen(yes.data(), yes.size(), "r");
    dialogue().in = in;
    // Plays a process that was given the number of a watchdog long gone: the pid file names it,
    // but its program is another.
    const pid_t other = run_as("sleeper");
    testutil::write_file(dir_ + "/quarnguard.pid", std::to_string(other) + "\n");
    shutdown_quarnguard(s);
    EXPECT_TRUE(process_is(other, "sleeper")) << "not the watchdog: left alone";
    EXPECT_FALSE(testutil::exists(dir_ + "/quarnguard.pid")) << "the stale pid file goes";

    const pid_t guard = run_as("quarnguard");
    testutil::write_file(dir_ + "/quarnguard.pid", std::to_string(guard) + "\n");
    shutdown_quarnguard(s);
    // The ended watchdog is still unreaped here, so this also relies on such a process counting as
    // gone.
    EXPECT_FALSE(process_is(guard, "quarnguard"));
    EXPECT_FALSE(testutil::exists(dir_ + "/quarnguard.pid"));
    std::fclose(in);
    std::fclose(dialogue().out);
    // The Procs fixture does not touch dialogue(), so this test restores the streams itself.
    dialogue().in = stdin;
    dialogue().out = stdout;
    dialogue().end_on_eof = true;
}

}  // namespace
