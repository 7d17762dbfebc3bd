// auth_test.cpp - the POP side's password methods: the method table, the
// built-in word, a virtual domain's password file checked with the
// system's crypt, the login cache (keyed digests, forgotten after a failed
// check), and the system's accounts.
#include "store/auth.h"

#include <crypt.h>

#include "store_fixture.h"

namespace {

using namespace storetest;

std::string hash_of(const char* password) {
    struct crypt_data cd {};
    return crypt_r(password, "$6$saltsalt$", &cd);
}

class AuthTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        pwfile = dir + "/doma.passwd";
        write_pwfile();
        store::init_vdm();
        ASSERT_EQ(store::add_vdomain("p1 @doma doma"), 1);
        ASSERT_EQ(store::vpath_add(("doma " + pwfile).c_str()), 1);
    }

    void write_pwfile() {
        testutil::write_file(pwfile, "alice:" + hash_of("secret") +
                                         ":1000:1000:Alice:/home/alice:/bin/sh\n"
                                         "nopass::1001:1001::/home/nopass:/bin/sh\n"
                                         "short:" +
                                         hash_of("x") +
                                         ":1:1\n"
                                         "bob:" +
                                         hash_of("hunter2") + ":1:1:Bob:/home/bob:/bin/sh");
        ASSERT_EQ(chown(pwfile.c_str(), 1234, 4321), 0);
    }

    int check(const char* user, const char* pass) {
        home = "unset";
        uid = gid = -7;
        return store::auth_user(user, pass, home, uid, gid);
    }

    std::string pwfile, home;
    int uid = 0, gid = 0;
};

TEST_F(AuthTest, MethodTable) {
    struct {
        std::string name;
        int id;
    } cases[] = {{"brindle", 0},  {"kerberos", 1}, {"UNIX_USER", 2}, {"nt_user", 3},
                 {"External", 4}, {"ldap", -1},    {"", -1}};
    for (auto& c : cases) {
        std::string n = c.name;
        EXPECT_EQ(store::get_auth_id(n), c.id) << c.name;
        if (c.id >= 0) {
            EXPECT_STREQ(store::get_auth_name(c.id), n.c_str());
        }
    }
    EXPECT_STREQ(store::get_auth_name(9), "");
    EXPECT_EQ(store::auth_method_id(), 2);  // the default, unix_user
    setting(qn::M_AUTHENT_NUMBER, "25");
    EXPECT_EQ(store::max_auth(), 10);
    EXPECT_EQ(store::auth_lookup("u", "p"), 0);
}

TEST_F(AuthTest, BuiltInWord) {
    EXPECT_EQ(store::checkup("test", "test"), 0);  // no word configured: nobody
    setting(qn::C_BUILTIN_AUTH_WORD, "tryx");
    EXPECT_EQ(store::checkup("tryx", "tryx"), 1);
    EXPECT_EQ(store::checkup("tryxuser", "tryx"), 1);
    EXPECT_EQ(store::checkup("user", "tryx"), 0);
    EXPECT_EQ(store::checkup("tryx", "TRYX"), 0);
}

TEST_F(AuthTest, DomainPasswordFileAndTheCache) {
    EXPECT_EQ(check("p1_alice", "secret"), 1);
    EXPECT_EQ(uid, 1234);  // the file's owner and group
    EXPECT_EQ(gid, 4321);
    EXPECT_TRUE(store::auth_cache_has("p1_alice"));
    // The second login is answered from the cache: the file is not read.
    unlink(pwfile.c_str());
    EXPECT_EQ(check("p1_alice", "secret"), 1);
    EXPECT_EQ(uid, 1234);
    EXPECT_FALSE(logged("Could not open"));
    // Another password runs the real check; its failure drops the entry, so
    // the old password no longer opens the mailbox by the cache alone.
    EXPECT_EQ(check("p1_alice", "guess"), 0);
    EXPECT_TRUE(logged("Could not open"));
    EXPECT_FALSE(store::auth_cache_has("p1_alice"));
    EXPECT_EQ(check("p1_alice", "secret"), 0);
    write_pwfile();
    EXPECT_EQ(check("p1_alice", "secret"), 1);
    EXPECT_EQ(store::auth_cache_count(), 1);
    store::auth_user_cache_free();
    EXPECT_EQ(store::auth_cache_count(), 0);

    struct {
        const char* user;
        const char* pass;
        const char* log;
    } refused[] = {
        {"p1_alice", "Secret", "VPassword failed for user (p1_alice)"},
        {"p1_nopass", "", "POP does not allow accounts without passwords"},
        {"p1_short", "x", "not found in password file"},
        {"p1_bob", "hunter2", "not found in password file"},  // no line feed: skipped
        {"p1_root", "anything", "User (root) not found in password file"},
    };
    for (const auto& r : refused) {
        logs().clear();
        EXPECT_EQ(check(r.user, r.pass), 0) << r.user;
        EXPECT_TRUE(logged(r.log)) << r.user << all_logs();
        EXPECT_FALSE(store::auth_cache_has(r.user));
    }
    setting(qn::M_FORCE_UID, "77");
    setting(qn::M_FORCE_GID, "88");
    EXPECT_EQ(check("p1_alice", "secret"), 1);
    EXPECT_EQ(uid, 77);
    EXPECT_EQ(gid, 88);
}

TEST_F(AuthTest, PasswordEntries) {
    store::vpasswd pw;
    ASSERT_TRUE(store::vgetpwnam("p1_alice", pw));
    EXPECT_EQ(pw.pw_name, "alice");
    EXPECT_EQ(pw.pw_dir, "/home/alice");
    EXPECT_EQ(pw.pw_uid, 1234);
    EXPECT_FALSE(store::vgetpwnam("p1_nobody", pw));
    ASSERT_TRUE(store::vgetpwnam("root", pw));
    EXPECT_EQ(pw.pw_uid, 0);
    EXPECT_FALSE(store::vgetpwnam("no_such_account_here", pw));
}

TEST_F(AuthTest, SystemAccounts) {
    EXPECT_EQ(check("no_such_account_here", "x"), 0);
    EXPECT_TRUE(logged("Account doesn't exist (no_such_account_here)"));
    // root exists; a guessed password is refused and not cached.
    EXPECT_EQ(check("root", "surely-not-the-password"), 0);
    EXPECT_FALSE(store::auth_cache_has("root"));
}

}  // namespace
