// program_test.cpp - the starter of program deliveries: root directories by
// domain, the shell-prefix form, the identity a program runs as, and the
// refusals that start nothing.
#include "quarnmta/delivery/program.h"

#include <string>
#include <vector>

#include "common/child.h"
#include "delivery_fixture.h"
#include "quarnmta/engine/robot.h"
#include "quarnmta/engine/robot_internal.h"

namespace {

using dlvtest::DeliveryTest;

// Every test starts with a spooled message for kChan and no programs, so the program counts and
// file checks below depend only on what the test itself starts.
class ProgramStart : public DeliveryTest {
  protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        // start() passes only the channel, addresses and command, so the message text has to be in
        // the channel's file beforehand.
        testutil::write_file(qn::file_tmp(kChan), "Subject: hi\n\nhello\n");
        mta::robot_reset_for_test();
        qn::child_reset_for_test();
    }
    void TearDown() override {
        // Programs still running, such as the cat of the last test, are ended before the base
        // fixture is torn down.
        mta::robot_genocide();
        DeliveryTest::TearDown();
    }
    // Returns 0 when a program was started and 1 when the delivery was refused. Addresses and user
    // are fixed, so cases differ only in command and ids.
    int start(const std::string& robot, int uid, int gid) {
        return mta::cmd_deliver_robot(kChan, robot.c_str(), uid, gid, "<alice@example.org>",
                                      "<staff@mail.example.test>", "staff");
    }
};

TEST_F(ProgramStart, RootDirectoriesAreChosenByTheExactDomain) {
    set(qn::M_DOMAIN_CHROOT, {"corp.test /srv/corp", "other.test  /srv/other", "nodir.test"});
    // The whole name must match, case included: CORP.test, sub.corp.test and corp all miss the
    // corp.test entry. An entry without a directory, nodir.test, gives an empty root as a miss
    // does.
    struct Case {
        const char* domain;
        const char* root;
    } cases[] = {
        {"corp.test", "/srv/corp"},
        {"other.test", "/srv/other"},
        {"CORP.test", ""},
        {"sub.corp.test", ""},
        {"corp", ""},
        {"nodir.test", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string path = "junk";
        // The path goes in as junk, so a miss passes only if the call empties it.
        mta::cmd_getchroot(c.domain, path);
        EXPECT_EQ(path, c.root) << c.domain;
    }
}

TEST_F(ProgramStart, TheShellPrefixFormKeepsEveryShellSignLiteral) {
    EXPECT_EQ(mta::cmd_shell_line("/bin/sh -c", "/bin/prog a b"), "/bin/sh -c \"/bin/prog a b\"");
    // Quote, dollar, backtick and backslash each gain a backslash. The trailing one is doubled, or
    // it would escape the closing quote and leave the word open.
    EXPECT_EQ(mta::cmd_shell_line("/bin/sh -c", "p \"$x\" `id` \\"),
              "/bin/sh -c \"p \\\"\\$x\\\" \\`id\\` \\\\\"");
    // What the starter splits off for the shell is one argument that the
    // shell reads back to the text it was given.
    std::vector<std::string> words;
    std::string rest;
    // Splitting drops the outer quotes but keeps the backslashes, which the shell removes when it
    // reads the -c text.
    ASSERT_EQ(mta::robot_split(mta::cmd_shell_line("/bin/sh -c", "p \"$x\" `id`"), words, rest), 1);
    EXPECT_EQ(words, (std::vector<std::string>{"/bin/sh", "-c", "p \\\"\\$x\\\" \\`id\\`"}));
}

TEST_F(ProgramStart, RefusalsStartNothingAndLeaveNoFile) {
    // The blank and unbalanced commands use uid 100, so their refusal cannot come from the root
    // checks. The unknown group is paired with default user 1, so that the user lookup succeeds
    // and the group is reached.
    struct Case {
        const char* what;
        const char* robot;
        int uid;
        const char* defaultuser;
        const char* defaultgroup;
        const char* logged;
    } cases[] = {
        {"blank", "   ", 100, nullptr, nullptr, " in=05: Blank robot"},
        {"negative uid", "/bin/cat", -1, nullptr, nullptr,
         " in=05: Robot has root's uid. Non-execution requested."},
        {"negative default user", "/bin/cat", 0, "-5", nullptr,
         " in=05: Robot has root's uid. Non-execution requested."},
        {"unknown default user", "/bin/cat", 0, "no-such-user-here", nullptr,
         " in=05: Cannot get uid for robot_defaultuser no-such-user-here"},
        {"unknown default group", "/bin/cat", 0, "1", "no-such-group-here",
         " in=05: Cannot get gid for robot_defaultuser no-such-group-here"},
        {"unbalanced quotes", "/bin/cat \"a", 100, nullptr, nullptr,
         "*** Unbalanced quotes in robot \"a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set(qn::M_ROBOT_DEFAULTUSER, {c.defaultuser ? c.defaultuser : "0"});
        set(qn::M_ROBOT_DEFAULTGROUP, {c.defaultgroup ? c.defaultgroup : "0"});
        EXPECT_EQ(start(c.robot, c.uid, 0), 1);
        EXPECT_NE(log().find(c.logged), std::string::npos);
        EXPECT_EQ(mta::robot_count(), 0);
        EXPECT_FALSE(testutil::exists(mta::robot_file(0)));
    }
}

TEST_F(ProgramStart, ProgramsThatWouldRunAsRootRunAsNobody) {
    // Only root can change to another uid, so an ordinary user's run could not start these
    // programs.
    if (getuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    set(qn::M_ROBOT_DEFAULTUSER, {"0"});
    set(qn::M_ROBOT_DEFAULTGROUP, {"0"});
    mta::cmd_program_init();
    EXPECT_NE(log().find("run as user nobody (65534) and group nogroup (65534); set "
                         "robot_defaultuser and robot_defaultgroup"),
              std::string::npos);
    ASSERT_EQ(start("/bin/cat", 0, 0), 0);
    EXPECT_NE(log().find("be run as root (/bin/cat)."), std::string::npos);
    EXPECT_NE(log().find(" in=05: Calling robot cmd=/bin/cat, uid=65534, gid=65534"),
              std::string::npos);
    // Asserted rather than expected, because front() on an empty list is undefined.
    ASSERT_EQ(mta::robot_count(), 1);
    // The message waits under the program's pid.
    const int pid = static_cast<int>(mta::robot_list().front().pid);
    EXPECT_TRUE(testutil::exists(mta::robot_file(pid)));
    EXPECT_FALSE(testutil::exists(mta::robot_file(0)));

    // A default user by number is taken as it reads; no line at start-up.
    const size_t lines = testutil::count_of(log(), "run as user nobody");
    set(qn::M_ROBOT_DEFAULTUSER, {"1"});
    set(qn::M_ROBOT_DEFAULTGROUP, {"1"});
    mta::cmd_program_init();
    // The log still holds the line from the first start-up, so the test compares counts instead of
    // searching for the text.
    EXPECT_EQ(testutil::count_of(log(), "run as user nobody"), lines);
    set(qn::M_ROBOT_DEFAULTGROUP, {"0"});  // the root group is not taken either
    mta::cmd_program_init();
    EXPECT_EQ(testutil::count_of(log(), "run as user nobody"), lines + 1);
    set(qn::M_ROBOT_DEFAULTGROUP, {"1"});
    // The group went back to 1 after the last cmd_program_init(), so gid=1 below shows that a
    // start follows the current setting, not the nobody fallback chosen at start-up.
    ASSERT_EQ(start("/bin/cat", 0, 0), 0);
    EXPECT_NE(log().find(" in=05: Root-robot acquired uid of 1 from robot_defaultuser"),
              std::string::npos);
    EXPECT_NE(log().find(" in=05: Calling robot cmd=/bin/cat, uid=1, gid=1"), std::string::npos);
}

}  // namespace
