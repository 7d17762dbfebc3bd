// manager_test.cpp - the manager's request parser, the disabled users and
// the online switch.
#include "quarnbox/manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "store/storelog.h"

namespace {

// Calls the manager's functions directly, without a socket or a running loop: the parser on plain
// strings, the disabled users, commands from inside the server, and the online switch. The manager
// state and the configuration are shared by the whole process, so the fixture resets both before
// and after each test. Commands that return nothing are checked through disabled(), which shows
// whether they took effect.
void quiet(int, const char*) {}

class ManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store::log_set_sink(quiet);
        qn::qnc_clear();
        pop::manager_reset_for_test();
    }
    void TearDown() override {
        pop::manager_reset_for_test();
        qn::qnc_clear();
    }
};

TEST_F(ManagerTest, RequestsAreTakenApartWordByWord) {
    struct Case {
        const char* text;
        const char* credential;
        const char* command;
        const char* rest;
        std::vector<std::string> params;
    };
    // Command words are raised to capitals and lose their underscores, so "add_user" and "AddUser"
    // both give ADDUSER. The rest keeps its inner blanks, as in "dom.test  out.txt", while outer
    // blanks and the line end go. A single word is taken as the credential and leaves the command
    // empty.
    const Case cases[] = {
        {"123 STATUS", "123", "STATUS", "", {}},
        {"  123   add_user   Bob  ", "123", "ADDUSER", "Bob", {"Bob"}},
        {"1 AddUser bob", "1", "ADDUSER", "bob", {"bob"}},
        {"1 list_users_addresses dom.test  out.txt",
         "1",
         "LISTUSERSADDRESSES",
         "dom.test  out.txt",
         {"dom.test", "out.txt"}},
        {"9\tDISABLE\tcarol\r\n", "9", "DISABLE", "carol", {"carol"}},
        {"7 EXPIRE size 100 age 30",
         "7",
         "EXPIRE",
         "size 100 age 30",
         {"size", "100", "age", "30"}},
        {"", "", "", "", {}},
        {"justone", "justone", "", "", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        const pop::Request r = pop::parse_request(k.text);
        EXPECT_EQ(r.credential, k.credential);
        EXPECT_EQ(r.command, k.command);
        EXPECT_EQ(r.rest, k.rest);
        EXPECT_EQ(r.params, k.params);
        EXPECT_EQ(r.word, k.params.empty() ? "" : k.params.front());
    }
    // Nothing past the command limit is looked at.
    const std::string longline = "1 DISABLE " + std::string(400, 'x');
    // The text is 410 characters long, 10 before the run of x and 400 in it, so an uncut word
    // would have 400.
    EXPECT_LE(pop::parse_request(longline).word.size(), 300u);
    EXPECT_TRUE(pop::manager_command_known("LISTUSERSADDRESSES"));
    EXPECT_FALSE(pop::manager_command_known("FROB"));
}

TEST_F(ManagerTest, DisabledUsersNewestFirstAndSlaveUsers) {
    EXPECT_EQ(pop::disable("bob"), 1);
    // The result tells whether anything changed: disabling a user twice gives 0 the second time,
    // and enable() below behaves the same way.
    EXPECT_EQ(pop::disable("bob"), 0);
    EXPECT_EQ(pop::disable("carol"), 1);
    EXPECT_EQ(pop::disabled("bob"), 1);
    EXPECT_EQ(pop::disabled("dave"), 0);
    EXPECT_EQ(pop::enable("bob"), 1);
    EXPECT_EQ(pop::enable("bob"), 0);
    EXPECT_EQ(pop::disabled("bob"), 0);
    // Every user a slave works on is refused, and each is let go alone.
    pop::single_disable("x1");
    pop::single_disable("x2");
    EXPECT_EQ(pop::disabled("x1") + pop::disabled("x2"), 2);
    pop::single_enable("x1");
    EXPECT_EQ(pop::disabled("x1"), 0);
    EXPECT_EQ(pop::disabled("x2"), 1);
    // A null name lets go of every user still held this way, here x2.
    pop::single_disable(nullptr);
    EXPECT_EQ(pop::disabled("x2"), 0);
    // no_disable reports nobody.
    qn::qnc_put(qn::M_NO_DISABLE, "true");
    // carol was disabled above and not enabled since, so the 0 comes from the option.
    EXPECT_EQ(pop::disabled("carol"), 0);
}

TEST_F(ManagerTest, RequestsFromInsideTheServerReplyIntoTheLog) {
    // The scheduled commands run without a channel: no credential, no
    // address, replies logged.
    pop::cmd_zodirovuzudu(-1, "ignored DISABLE bob", 1);
    EXPECT_EQ(pop::disabled("bob"), 1);
    pop::cmd_zodirovuzudu(-1, "ignored LISTDISABLED", 1);
    // There is no result to compare for this and the unknown command: they must simply return
    // without a channel, and ENABLE must still work after them.
    pop::cmd_zodirovuzudu(-1, "ignored SENDLOG", 1);
    pop::cmd_zodirovuzudu(-1, "ignored NOSUCH", 1);
    pop::cmd_zodirovuzudu(-1, "ignored ENABLE bob", 1);
    EXPECT_EQ(pop::disabled("bob"), 0);
    // Without the internal flag a request needs a channel.
    pop::cmd_zodirovuzudu(-1, "1 DISABLE bob", 0);
    // bob was enabled just before, so 0 shows that the request was not carried out.
    EXPECT_EQ(pop::disabled("bob"), 0);
}

TEST_F(ManagerTest, OnlineSwitch) {
    EXPECT_EQ(pop::test_online(), 1);
    EXPECT_STREQ(pop::offline_msg(), "");
    pop::offline("Manager offline command");
    EXPECT_EQ(pop::test_online(), 0);
    EXPECT_STREQ(pop::offline_msg(), "Offline: (Manager offline command)");
    pop::online();
    EXPECT_EQ(pop::test_online(), 1);
    EXPECT_STREQ(pop::offline_msg(), "");
}

}  // namespace
