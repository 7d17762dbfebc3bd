// uinfo_test.cpp - the per-user information file: values read and set, every
// other line kept as it was, rewrites through a new file that keep the mode
// and owner, and refused values that leave the file alone.
#include "store/uinfo.h"

#include "store_fixture.h"

namespace {

using namespace storetest;

// Runs the store's key-and-value user file through its free functions. Each test writes a file of
// its own, calls uinfo_set, uinfo_read or uinfo_owner on it, and checks the bytes on disk, the
// mode and owner, or the pairs uinfo_get returns. uinfo_get takes a key and no path, so its
// answers depend on which file was loaded before it and on uinfo_free not having run since. The
// owner checks need a process that may give files to other users.
class UinfoTest : public StoreTest {
  protected:
    std::string inf() const { return drop() + "_inf"; }
};

TEST_F(UinfoTest, SetKeepsEveryOtherLine) {
    const std::string before =
        "hbna 4\n# a note the administrator left\nquota 10000 kilobytes\nused 12\n\n"
        "oddline without value but many words\nused 99\nlast line without newline";
    testutil::write_file(inf(), before);
    // Mode 0640 differs from the 0600 a new file gets, so the check after the rewrite shows that
    // the mode was carried over.
    chmod(inf().c_str(), 0640);
    ASSERT_EQ(chown(inf().c_str(), 1234, 1234), 0);
    // Both used lines, 12 and 99, become 5120, and the last line gains the line feed it lacked.
    ASSERT_EQ(store::uinfo_set(inf(), "used", "5120"), 1);
    EXPECT_EQ(testutil::read_file(inf()),
              "hbna 4\n# a note the administrator left\nquota 10000 kilobytes\nused 5120\n\n"
              "oddline without value but many words\nused 5120\nlast line without newline\n");
    struct stat st;
    ASSERT_EQ(stat(inf().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    // No uinfo_read comes before these: the set leaves the pairs loaded. quota gives 10000 because
    // a value ends at the first blank.
    EXPECT_EQ(store::uinfo_get("hbna"), "4");
    EXPECT_EQ(store::uinfo_get("quota"), "10000");
    EXPECT_EQ(store::uinfo_get("used"), "5120");
    ASSERT_EQ(store::uinfo_set(inf(), "welcome_done", "1"), 1);
    EXPECT_EQ(testutil::read_file(inf()).substr(testutil::read_file(inf()).size() - 15),
              "welcome_done 1\n");
    // No temporary file is left.
    std::vector<std::string> names;
    store::wild_find2((dir + "/mail").c_str(), "u1_inf*", names);
    EXPECT_EQ(names.size(), 1u);
}

TEST_F(UinfoTest, ReadingPairs) {
    testutil::write_file(inf(), "used 1\nwelcome_done\nused 2\n" + std::string(600, 'x') + "\n");
    ASSERT_EQ(store::uinfo_read(inf()), 1);
    // A key without a value and an unknown key both read as empty, so uinfo_get cannot tell them
    // apart.
    EXPECT_EQ(store::uinfo_get("welcome_done"), "");
    EXPECT_EQ(store::uinfo_get("used"), "2");  // the one nearer the end
    EXPECT_EQ(store::uinfo_get("nothing"), "");
    store::uinfo_free();
    EXPECT_EQ(store::uinfo_get("used"), "");
    EXPECT_EQ(store::uinfo_read(dir + "/missing"), 0);
}

TEST_F(UinfoTest, RefusedValuesLeaveTheFileAlone) {
    testutil::write_file(inf(), "hbna 4\n");
    // Written as given, "1 2" would read back as 1, and "1\nquota 0" would add a quota line.
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"", "1"}, {"used", "1 2"}, {"used", "1\nquota 0"}, {"a b", "1"}, {"used", ""}}) {
        EXPECT_EQ(store::uinfo_set(inf(), name, value), 0) << name << "=" << value;
        EXPECT_EQ(testutil::read_file(inf()), "hbna 4\n");
    }
    // A new file is private.
    ASSERT_EQ(store::uinfo_set(dir + "/mail/new_inf", "used", "0"), 1);
    EXPECT_EQ(mode_of(dir + "/mail/new_inf"), 0600u);
}

TEST_F(UinfoTest, Owner) {
    testutil::write_file(inf(), "used 0\n");
    chmod(inf().c_str(), 0644);
    EXPECT_EQ(store::uinfo_owner(1234, 4321, inf()), 1);
    struct stat st;
    ASSERT_EQ(stat(inf().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
    // The mode was 0644 before the call, so uinfo_owner also narrows it to 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(store::uinfo_owner(-1, -1, inf()), 1);
    EXPECT_TRUE(logged("Not setting owner of _inf file as uid = -1"));
    EXPECT_EQ(store::uinfo_owner(0, -1, inf()), 1);  // root's own group
    ASSERT_EQ(stat(inf().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
