// mailid_test.cpp - the identity file, read from a temporary directory
// named by QUARN_ETC (never the machine's /etc).
#include "conf/mailid.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "conf/conf_fixture.h"

using namespace qn;

namespace {

// Gives each test an empty identity directory and drops what was read before and after it. The
// caller's QUARN_ETC is saved and put back, so neither the environment nor cached names pass from
// one test to the next.
class MailIdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = getenv("QUARN_ETC");
        // Kept apart from old_ because a variable set to "" must be restored as set, not removed.
        had_old_ = old != nullptr;
        // The text is copied since setenv below may invalidate the pointer getenv returned.
        if (old) old_ = old;
        setenv("QUARN_ETC", etc.path().c_str(), 1);
        // The identity is read once and kept, so the reset is needed for the new directory to be
        // looked at.
        mailid_reset_for_test();
    }
    void TearDown() override {
        if (had_old_)
            setenv("QUARN_ETC", old_.c_str(), 1);
        else
            unsetenv("QUARN_ETC");
        mailid_reset_for_test();
    }
    void identity(const std::string& text) { etc.write("mail_server.id", text); }

    conftest::TempDir etc;

  private:
    bool had_old_ = false;
    std::string old_;
};

TEST_F(MailIdTest, WithoutAFileTheDefaultsHold) {
    EXPECT_EQ(std::string(mailid_config()), etc.path() + "/quarn.conf");
    // mailid_get returns the bare file name, while mailid_config returns it joined to the
    // directory.
    EXPECT_STREQ(mailid_get(MID_CONFIG), "quarn.conf");
    EXPECT_STREQ(mailid_get(MID_NAME), "Quarn");
    EXPECT_STREQ(mailid_get(MID_NAME_LOWER), "quarn");
    EXPECT_STRNE(mailid_get(MID_URL), "");
    EXPECT_STRNE(mailid_get(MID_SUPPORT_EMAIL), "");
    EXPECT_EQ(mailid_is_product(), 1);
    // A missing identity file is not a failure: the explicit read still returns 1.
    EXPECT_EQ(mailid_init(), 1);
}

TEST_F(MailIdTest, FileValuesReplaceTheDefaults) {
    // The lines cover a tab or a blank as separator, extra words after the value (only "Mailhub"
    // is kept), a CRLF ending, a key with no value and an empty line.
    identity(
        "# identity of this installation\n"
        "config\tmailhub.conf\n"
        "name Mailhub extra words\n"
        "name_lower mailhub\r\n"
        "support_email help@mailhub.example\n"
        "url\n"
        "\n");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(mailid_init(), 1);
    // Comments, empty lines and keys without a value are skipped silently; only unknown keys print
    // a message.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(std::string(mailid_config()), etc.path() + "/mailhub.conf");
    EXPECT_STREQ(mailid_get(MID_NAME), "Mailhub");
    EXPECT_STREQ(mailid_get(MID_NAME_LOWER), "mailhub");
    EXPECT_STREQ(mailid_get(MID_SUPPORT_EMAIL), "help@mailhub.example");
    EXPECT_STRNE(mailid_get(MID_URL), "");  // a key without a value is skipped
    EXPECT_EQ(mailid_is_product(), 0);
}

TEST_F(MailIdTest, ProductNameComparesWithoutCase) {
    struct Case {
        const char* name;
        int product;
    } cases[] = {{"QUARN", 1}, {"quarn", 1}, {"Quarn", 1}, {"Quarnx", 0}, {"Mailhub", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset, the later cases would still see the name read for the first one.
        mailid_reset_for_test();
        identity(std::string("name ") + c.name + "\n");
        EXPECT_EQ(mailid_is_product(), c.product);
    }
}

TEST_F(MailIdTest, UnknownKeysAreReportedAndSkipped) {
    identity("colour blue\nname Other\n");
    ::testing::internal::CaptureStdout();
    mailid_init();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Invalid mail_server.id (colour blue)\n");
    EXPECT_STREQ(mailid_get(MID_NAME), "Other");
}

TEST_F(MailIdTest, ReadOnceAndIndexesOutsideTheTable) {
    identity("name First\n");
    EXPECT_STREQ(mailid_get(MID_NAME), "First");
    identity("name Second\n");
    EXPECT_STREQ(mailid_get(MID_NAME), "First");  // not looked at again
    mailid_init();                                // an explicit read does
    EXPECT_STREQ(mailid_get(MID_NAME), "Second");
    // These indexes give an empty string, not a null pointer, so the result can be used as text at
    // once.
    for (int i : {-1, 4, 5, 6, 10, 1000}) EXPECT_STREQ(mailid_get(i), "") << i;
}

TEST_F(MailIdTest, LongWordsAreCut) {
    identity("name " + std::string(300, 'n') + "\n");
    EXPECT_EQ(std::string(mailid_get(MID_NAME)), std::string(199, 'n'));
}

TEST_F(MailIdTest, RootFollowsTheEnvironment) {
    EXPECT_EQ(std::string(mailid_root("quarn.conf")), etc.path() + "/quarn.conf");
    // The name is cut, not the joined path: 2000 characters become 994 whatever the length of the
    // directory.
    EXPECT_EQ(std::string(mailid_root(std::string(2000, 'x').c_str())),
              etc.path() + "/" + std::string(994, 'x'));
    unsetenv("QUARN_ETC");
    EXPECT_STREQ(mailid_root("mail_server.id"), "/etc/mail_server.id");
}

TEST_F(MailIdTest, TheRootPrefixMovesEveryFixedPathAndEtcUnlessQuarnEtcIsSet) {
    unsetenv("QUARN_ETC");
    unsetenv("QUARN_ROOT");
    EXPECT_EQ(sys_root(), "");
    EXPECT_EQ(sys_path("/usr/sbin/sendmail"), "/usr/sbin/sendmail");
    setenv("QUARN_ROOT", "/srv/trial//", 1);
    // Trailing slashes are dropped, so joining a path that starts with '/' gives a single slash.
    EXPECT_EQ(sys_root(), "/srv/trial");
    EXPECT_EQ(sys_path("/usr/sbin/sendmail"), "/srv/trial/usr/sbin/sendmail");
    EXPECT_STREQ(mailid_root("quarn.conf"), "/srv/trial/etc/quarn.conf");
    EXPECT_STREQ(mailid_config(), "/srv/trial/etc/quarn.conf");
    setenv("QUARN_ETC", etc.path().c_str(), 1);
    // QUARN_ROOT is still set here, and QUARN_ETC wins over it without being prefixed by it.
    EXPECT_EQ(std::string(mailid_root("quarn.conf")), etc.path() + "/quarn.conf");
    // TearDown restores QUARN_ETC only, so this variable must be removed here or it would move the
    // paths of later tests.
    unsetenv("QUARN_ROOT");
}

}  // namespace
