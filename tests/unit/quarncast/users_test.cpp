// users_test.cpp - users.lst: reading both kinds of lines, writing, the
// subscriber chains, the two-second cache and an administrator's edit made
// between the server's read and its write.
#include "quarncast/users.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "castfixture.h"

namespace {

using castfix::CastTest;
using namespace cast;

class UsersTest : public CastTest {
  protected:
    void SetUp() override {
        CastTest::SetUp();
        qn::clock_set_for_test(1800000000);
        lists("list news\n");
        l_ = list_top();
        ASSERT_NE(l_, nullptr);
    }
    std::string file() { return get("lists/news/users.lst"); }
    void edit(const std::string& text) { put("lists/news/users.lst", text); }
    LIST* l_ = nullptr;
};

TEST_F(UsersTest, LinesOfBothKindsReadAndWriteBackTagged) {
    edit(
        "# members\n"
        "Name <a@b>\n"
        "u:d@x.test\tt:1\tf:Dee\n"
        "u:h@x.test\tp:cookie\tt:6\n"
        "u:nobody\tf:No Address\n"
        "u:q@x.test\tz:odd\n"
        "no address here\n"
        "\tu:tabbed@x.test\n");
    UserChain c = users_read(l_);
    // Every tagged line counts, valid or not; bare lines count when added.
    EXPECT_EQ(l_current_users(l_), 5);
    ASSERT_EQ(c.size(), 4u);
    // Head insertion: the chain runs in the reverse of the file.
    EXPECT_EQ(c.front().name, "q@x.test");
    EXPECT_EQ(c.back().name, "a@b");
    EXPECT_EQ(c.back().full, "Name");
    EXPECT_NE(log().find("Uknown user setting (z:odd)"), std::string::npos);
    EXPECT_NE(log().find("Invalid address in password file"), std::string::npos);
    EXPECT_NE(log().find("not reading in user {u:nobody\tf:No Address}"), std::string::npos);

    USER* h = users_find(c, "h@x.test");
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->disabled && h->isholiday && !h->isdigest);
    EXPECT_EQ(h->pass, "cookie");
    const UserChain normal = users_normal(c);
    const UserChain digest = users_digest(c);
    EXPECT_EQ(normal.size(), 2u);  // a@b and q@x.test
    ASSERT_EQ(digest.size(), 1u);
    EXPECT_EQ(digest.front().name, "d@x.test");
    for (const UserChain* chain : {&normal, &digest})
        for (const USER& u : *chain) EXPECT_NE(u.name, "h@x.test");

    ASSERT_TRUE(users_write(l_, c));
    EXPECT_EQ(file(),
              "u:q@x.test\tf:\tp:\tt:0\n"
              "u:h@x.test\tf:\tp:cookie\tt:6\n"
              "u:d@x.test\tf:Dee\tp:\tt:1\n"
              "u:a@b\tf:Name\tp:\tt:0\n");
    EXPECT_FALSE(testutil::exists(dir_ + "/lists/news/users.lst.new"));
}

TEST_F(UsersTest, FindDeleteAndAdd) {
    UserChain c;
    users_add(c, "ann@mail.x.test", "Ann", "", false, false, false);
    users_add(c, "Bob@x.test", "", "", true, false, false);
    EXPECT_EQ(c.front().name, "Bob@x.test");
    // One more host label is found by the shorter address.
    ASSERT_NE(users_find(c, "ann@x.test"), nullptr);
    EXPECT_EQ(users_find(c, "ann@x.test")->name, "ann@mail.x.test");
    EXPECT_EQ(users_find(c, "ann@other.test"), nullptr);
    EXPECT_TRUE(users_del(c, "BOB@X.TEST"));
    EXPECT_FALSE(users_del(c, "bob@x.test"));
    EXPECT_NE(log().find("user (Bob@x.test) has been removed off of list"), std::string::npos);
    EXPECT_EQ(c.size(), 1u);
}

TEST_F(UsersTest, TheCacheLastsTwoSeconds) {
    edit("u:a@x.test\n");
    EXPECT_EQ(list_users_read(l_).size(), 1u);
    edit("u:a@x.test\nu:b@x.test\n");
    qn::clock_advance_for_test(2000);
    EXPECT_EQ(list_users_read(l_).size(), 1u);
    qn::clock_advance_for_test(1000);
    EXPECT_EQ(list_users_read(l_).size(), 2u);
}

TEST_F(UsersTest, AnEditMadeBetweenReadAndWriteSurvives) {
    edit("u:keep@x.test\nu:gone@x.test\nu:admin-removes@x.test\n");
    UserChain& c = list_users_read(l_);
    ASSERT_EQ(c.size(), 3u);
    // Meanwhile the administrator adds a member, removes one and changes one.
    edit("u:keep@x.test\tf:Keeper\nu:gone@x.test\nu:added@x.test\n");
    // Within the cache's two seconds the server changes the chain it read.
    users_add(c, "joined@x.test", "Joiner", "", false, false, false);
    ASSERT_TRUE(users_del(c, "gone@x.test"));
    ASSERT_TRUE(users_write(l_, c));

    UserChain now = users_read(l_);
    std::vector<std::string> names;
    for (const USER& u : now) names.push_back(u.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"added@x.test", "joined@x.test", "keep@x.test"}));
    EXPECT_EQ(users_find(now, "keep@x.test")->full, "Keeper");
    EXPECT_NE(log().find("changed since it was read, merging"), std::string::npos);

    // Without an edit the write is the server's chain as it is.
    UserChain& again = list_users_read(l_);
    users_add(again, "late@x.test", "", "", false, false, false);
    ASSERT_TRUE(users_write(l_, again));
    EXPECT_EQ(users_read(l_).size(), 4u);
}

TEST_F(UsersTest, AMissingDirectoryIsMadeForTheWrite) {
    testutil::remove_tree(dir_ + "/lists/news");
    UserChain c;
    users_add(c, "a@x.test", "", "", false, false, false);
    ASSERT_TRUE(users_write(l_, c));
    EXPECT_EQ(file(), "u:a@x.test\tf:\tp:\tt:0\n");
    // The path option puts the file elsewhere.
    lists("list news\npath " + dir_ + "/elsewhere/\n");
    EXPECT_EQ(users_path(list_top()), dir_ + "/elsewhere/news/users.lst");
    EXPECT_TRUE(users_read(list_top()).empty());
    EXPECT_NE(log().find("Unable to read users file {" + dir_ + "/elsewhere/news/users.lst}"),
              std::string::npos);
}

}  // namespace
