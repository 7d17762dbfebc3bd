// users_test.cpp - the user index: its file (a 12-byte header and 88-byte
// records sorted by name), lookups over the sorted part and the records
// added since, the growth step, and files of another version.
#include "quarnbox/users.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "shared/syncpool.h"
#include "store/storelog.h"
#include "testutil.h"

namespace {

// Drives the index through its public calls and compares what lookups return with the bytes found
// on disk. The index is state shared by the whole process, so the fixture resets it around each
// test, and a reset followed by users_init acts as a restart that sees just what was saved. The
// work path decides where users.idx lies, so it is set before users_init. Writes may still be
// under way after an addition, so sync_drain comes before the growth test reads the file and
// before the directory is removed.
void quiet(int, const char*) {}

class UsersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("qnusers-");
        ASSERT_FALSE(dir_.empty());
        store::log_set_sink(quiet);
        qn::qnc_clear();
        qn::qnc_put(qn::M_WORK, (dir_ + "/").c_str());
        pop::users_reset_for_test();
    }
    void TearDown() override {
        qn::sync_drain(5000);
        pop::users_reset_for_test();
        qn::qnc_clear();
        testutil::remove_tree(dir_);
    }
    std::string file() { return testutil::read_file(dir_ + "/users.idx"); }
    std::vector<std::string> names_in_file() {
        const std::string f = file();
        std::vector<std::string> out;
        // A name starts its record and ends at a NUL. With four records the file has 364 bytes and
        // the offsets are 12, 100, 188 and 276; a tail shorter than a record is left out.
        for (std::size_t off = 12; off + 88 <= f.size(); off += 88) out.push_back(f.c_str() + off);
        return out;
    }
    std::string dir_;
};

TEST_F(UsersTest, StartsEmptyAndSavesSortedRecords) {
    ASSERT_EQ(pop::users_init(), 1);
    const std::string empty = file();
    ASSERT_EQ(empty.size(), 12u);
    EXPECT_EQ(std::string(empty.c_str()), "1.6");
    int count = -1;
    // The count fills the last four bytes of the header, 8 to 11.
    std::memcpy(&count, empty.data() + 8, 4);
    EXPECT_EQ(count, 0);

    for (const char* n : {"zed", "Amy", "kim", "bea"}) EXPECT_EQ(pop::add_user(-1, n), 1) << n;
    // Added ones are found before any save, whatever their place in the order.
    for (const char* n : {"amy", "zed", "KIM", "bea"}) EXPECT_NE(pop::find_user(n), nullptr) << n;
    EXPECT_EQ(pop::find_user("nobody"), nullptr);
    EXPECT_EQ(pop::add_user(-1, "kim"), 0) << "a name already there";
    EXPECT_EQ(pop::add_user(-1, std::string(80, 'x').c_str()), 0) << "80 characters";
    EXPECT_EQ(pop::add_user(-1, std::string(79, 'x').c_str()), 1) << "79 characters";
    // The longest accepted name is taken out again, which leaves four records for the size check
    // below.
    EXPECT_EQ(pop::del_user(-1, std::string(79, 'x').c_str()), 1);

    ASSERT_EQ(pop::save_userf(), 1);
    EXPECT_EQ(file().size(), 12u + 88u * 4);
    EXPECT_EQ(names_in_file(), (std::vector<std::string>{"amy", "bea", "kim", "zed"}));
    EXPECT_FALSE(testutil::exists(dir_ + "/users.idx_new"));

    // Loaded again, and added to after the load.
    pop::users_reset_for_test();
    ASSERT_EQ(pop::users_init(), 1);
    EXPECT_EQ(pop::users_count(), 4);
    EXPECT_EQ(pop::add_user(-1, "aaron"), 1);
    for (const char* n : {"aaron", "amy", "bea", "kim", "zed"})
        EXPECT_NE(pop::find_user(n), nullptr);
    EXPECT_EQ(pop::del_user(-1, "bea"), 1);
    EXPECT_EQ(pop::del_user(-1, "bea"), 0);
    ASSERT_EQ(pop::save_userf(), 1);
    EXPECT_EQ(names_in_file(), (std::vector<std::string>{"aaron", "amy", "kim", "zed"}));
}

TEST_F(UsersTest, TheThousandthAdditionSavesAndEveryoneIsFound) {
    ASSERT_EQ(pop::users_init(), 1);
    for (int i = 0; i < 999; ++i)
        ASSERT_EQ(pop::add_user(-1, ("u" + std::to_string(999 - i)).c_str()), 1);
    EXPECT_EQ(file().size(), 12u) << "nothing written before the growth step";
    ASSERT_EQ(pop::add_user(-1, "u0"), 1);
    ASSERT_EQ(qn::sync_drain(5000), 1);
    // The bound is 87924 bytes, or 999 records, so the check holds whether or not the save already
    // includes u0, the addition that set it off.
    EXPECT_GE(file().size(), 12u + 88u * 999);
    for (int i = 0; i <= 999; ++i)
        EXPECT_NE(pop::find_user(("u" + std::to_string(i)).c_str()), nullptr) << i;
}

TEST_F(UsersTest, DropUsersFlagAndAnIndexOfAnotherVersion) {
    qn::qnc_put(qn::C_DROP_USERS, "d*");
    ASSERT_EQ(pop::users_init(), 1);
    pop::add_user(-1, "dora");
    pop::add_user(-1, "eve");
    EXPECT_EQ(pop::find_user("dora")->drop_user, 1);
    EXPECT_EQ(pop::find_user("eve")->drop_user, 0);
    ASSERT_EQ(pop::save_userf(), 1);

    std::string f = file();
    // The explicit length keeps the NUL in the replacement. Three bytes put in place of four would
    // shift the count and the records behind it.
    f.replace(0, 4, std::string("1.5\0", 4));
    testutil::write_file(dir_ + "/users.idx", f);
    pop::users_reset_for_test();
    ASSERT_EQ(pop::users_init(), 1);
    EXPECT_EQ(pop::users_count(), 0);
    EXPECT_EQ(testutil::read_file(dir_ + "/users.idx.old"), f) << "kept aside, not lost";
    EXPECT_EQ(file().size(), 12u);
}

}  // namespace
