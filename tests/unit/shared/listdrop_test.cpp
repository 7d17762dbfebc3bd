// listdrop_test.cpp - the list drop files' paths that the SMTP server's list
// aliases write to and the list server reads: the base directory, the
// names lists.dat gives, the hashing, and names that must give no file.
#include "shared/listdrop.h"

#include <gtest/gtest.h>

#include "conf/qnconf.h"
#include "shared/hashdir.h"

namespace {

class ListDropTest : public ::testing::Test {
  protected:
    void SetUp() override { qn::qnc_reset_for_test(); }
    void TearDown() override { qn::qnc_reset_for_test(); }
    static void set(int id, const char* v) { ASSERT_EQ(qn::qnc_put(id, v), qn::QNC_OK); }
};

TEST_F(ListDropTest, TheBaseDirectoryInItsOrder) {
    set(qn::M_DROP_PATH, "/var/mail/");
    EXPECT_EQ(qn::list_drop_base(""), "/var/mail/");
    EXPECT_EQ(qn::list_drop_base("/lists/drop"), "/lists/drop/");
    // A lists.dat line that could not stand in an alias does not count.
    EXPECT_EQ(qn::list_drop_base("/a,b"), "/var/mail/");
    EXPECT_EQ(qn::list_drop_base("/a;b"), "/var/mail/");
    set(qn::I_QUARNCAST_DROP_PATH, "/own");
    EXPECT_EQ(qn::list_drop_base("/lists/drop"), "/own/");
}

TEST_F(ListDropTest, NamesFromListsDat) {
    struct Case {
        const char* list;
        const char* domain;
        const char* global;
        const char* name;
        const char* dom;
        bool is_global;
    } cases[] = {
        {"news", "", "", "news", "", false},
        {"news", "n.test", "", "news", "n.test", false},
        {"x@d.com", "e.com", "", "x", "d.com", false},  // the name's domain wins
        {"x@", "e.com", "", "x", "", false},
        {"g", "g.test", "true", "g", "g.test", true},
        {"g", "g.test", "is true", "g", "g.test", true},
        {"g", "g.test", "false", "g", "g.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const qn::ListDropName n = qn::list_drop_name(c.list, c.domain, c.global);
        EXPECT_EQ(n.name, c.name);
        EXPECT_EQ(n.domain, c.dom);
        EXPECT_EQ(n.global, c.is_global);
    }
}

TEST_F(ListDropTest, FilesOfTheAddressesAndTheRobot) {
    const qn::ListDropName news{"news", "n.test", false};
    const qn::ListDropName global{"g", "g.test", true};
    const qn::ListDropName bare{"plain", "", false};
    EXPECT_EQ(qn::list_drop_file("/d/", news, "news-request"), "/d/n.testnews-request");
    EXPECT_EQ(qn::list_drop_file("/d/", global, "g-bounce"), "/d/g-bounce");
    EXPECT_EQ(qn::list_drop_file("/d/", bare, "plain"), "/d/plain");
    EXPECT_EQ(qn::list_robot(), "listserv");
    EXPECT_EQ(qn::list_robot_drop_file("/d/"), "/d/listserv");

    // Each address is hashed by its own name, whatever the domain prefix.
    set(qn::M_HASH_SPOOL, "2");
    EXPECT_EQ(qn::list_drop_file("/d/", news, "news-bounce"), "/d/n/e/n.testnews-bounce");
    set(qn::I_QUARNCAST_ROBOT, "Robot");
    EXPECT_EQ(qn::list_robot_drop_file("/d/"), "/d/r/o/Robot");

    // Names that could leave the directory or break the name give nothing.
    for (const char* bad : {"", "../x", ".hidden", "a/b", "a\\b", "a\nb"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(qn::list_drop_file("/d/", bare, bad), "");
    }
    EXPECT_EQ(qn::list_drop_file("/d/", qn::ListDropName{"x", "../up", false}, "x"), "");
    EXPECT_EQ(qn::list_drop_file("", news, "news"), "");
}

}  // namespace
