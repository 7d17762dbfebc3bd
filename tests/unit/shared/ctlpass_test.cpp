// ctlpass_test.cpp - the administration password file and the challenge
// answer: written privately through a new file, read back only on a host of
// the same name, the same results for every program.
#include "shared/ctlpass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testutil.h"

namespace {

class CtlpassTest : public ::testing::Test {
  protected:
    void SetUp() override { qn::ctlpass_set_host_for_test("host-a"); }
    void TearDown() override {
        qn::ctlpass_set_host_for_test(nullptr);
        testutil::remove_tree(dir);
    }
    std::string file() const { return dir + "/ctlpass.dat"; }
    std::string dir = testutil::make_tmpdir("ctlpass.");
};

TEST_F(CtlpassTest, SaveAndGetRoundTrip) {
    ASSERT_EQ(qn::save_pass("hello", dir.c_str()), qn::kPassOk);
    const std::string line = testutil::read_file(file());
    EXPECT_EQ(line.size(), 12u + 1u);  // 5 characters: 12 hexadecimal digits and a line feed
    EXPECT_EQ(line.find("hello"), std::string::npos);
    for (std::size_t i = 0; i + 1 < line.size(); ++i)
        EXPECT_TRUE((line[i] >= '0' && line[i] <= '9') || (line[i] >= 'a' && line[i] <= 'f'));
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string pw = "unchanged";
    ASSERT_EQ(qn::get_pass(pw, dir.c_str()), qn::kPassOk);
    EXPECT_EQ(pw, "hello");
    // A file of another host reveals something else.
    qn::ctlpass_set_host_for_test("host-b");
    ASSERT_EQ(qn::get_pass(pw, dir.c_str()), qn::kPassOk);
    EXPECT_NE(pw, "hello");
    // Saving again replaces the file; a trailing slash on the directory is fine.
    qn::ctlpass_set_host_for_test("host-a");
    ASSERT_EQ(qn::save_pass("a much longer password than before", (dir + "/").c_str()), 0);
    ASSERT_EQ(qn::get_pass(pw, dir.c_str()), qn::kPassOk);
    EXPECT_EQ(pw, "a much longer password than before");
}

TEST_F(CtlpassTest, MissingAndEmptyFiles) {
    std::string pw = "unchanged";
    EXPECT_EQ(qn::get_pass(pw, dir.c_str()), qn::kPassNoFile);
    testutil::write_file(file(), "");
    EXPECT_EQ(qn::get_pass(pw, dir.c_str()), qn::kPassUnreadable);
    testutil::write_file(file(), "zz\n");
    EXPECT_EQ(qn::get_pass(pw, dir.c_str()), qn::kPassUnreadable);
    EXPECT_EQ(pw, "unchanged");
    EXPECT_EQ(qn::save_pass("x", (dir + "/no/such/dir").c_str()), qn::kPassNoFile);
}

TEST(LibHash, StableAndWithin24Bits) {
    for (int challenge : {0, 1, 4711, 9999, -5}) {
        const int a = qn::lib_hash("secret", challenge);
        EXPECT_EQ(a, qn::lib_hash("secret", challenge));
        EXPECT_GE(a, 0);
        EXPECT_LE(a, 16777215);
    }
    EXPECT_NE(qn::lib_hash("secret", 1), qn::lib_hash("secret", 2));
    EXPECT_NE(qn::lib_hash("secret", 1), qn::lib_hash("Secret", 1));
}

}  // namespace
