// popini_test.cpp - the POP-side settings load: the manager password moved
// from the settings file into ctlpass.dat, a missing one reported, the
// authentication cache's default, a reload that replaces the virtual
// domains, and the pid file.
#include "store/popini.h"

#include "shared/ctlpass.h"
#include "store_fixture.h"

namespace {

using namespace storetest;

// Writes small settings files, loads them through store::ini_readp and checks the resulting
// settings, tables and files. The host callbacks capture nothing, so they talk to the tests
// through the two globals below: g_users feeds the user count in, and g_changed counts the change
// notices coming out. SetUp resets both before it installs the host. Several tests load more than
// once, because what survives a reload matters as much as the first result.
int g_users = -1;
int g_changed = 0;

class PopiniTest : public StoreTest {
  protected:
    void SetUp() override {
        // The base must run first: it clears the settings and creates the work directory that the
        // loaded files point to.
        StoreTest::SetUp();
        store::popini_reset_for_test();
        g_users = -1;
        g_changed = 0;
        store::StoreHost h;
        h.user_count = [] { return g_users; };
        h.settings_changed = [](int, int) { ++g_changed; };
        store::install_store_host(h);
        work = dir + "/work";
    }

    // Writes the whole file anew on each call, so a line given to an earlier load is gone in the
    // next. Whatever still holds afterwards was kept elsewhere, such as in ctlpass.dat.
    int load(const std::string& extra) {
        const std::string conf = dir + "/quarn.conf";
        testutil::write_file(conf,
                             "work_path " + work + "/\n" + "drop_path " + dir + "/mail/\n" + extra);
        return store::ini_readp(conf.c_str());
    }

    std::string work;
};

TEST_F(PopiniTest, ManagerPasswordMovesIntoCtlpass) {
    EXPECT_EQ(load("manager_password s3cret\n"), 0);
    EXPECT_STREQ(qn::qnc_get(qn::C_MANAGER_PASSWORD), "s3cret");
    EXPECT_TRUE(testutil::exists(work + "/ctlpass.dat"));
    EXPECT_EQ(mode_of(work + "/ctlpass.dat"), 0600u);
    // The stored file must not contain the password as plain text, while get_pass must still
    // return it.
    EXPECT_EQ(testutil::read_file(work + "/ctlpass.dat").find("s3cret"), std::string::npos);
    std::string pw;
    EXPECT_EQ(qn::get_pass(pw, work.c_str()), qn::kPassOk);
    EXPECT_EQ(pw, "s3cret");
    EXPECT_TRUE(logged("saving encrypted form"));
    // Afterwards the stored password wins over the line.
    EXPECT_EQ(load("manager_password other\n"), 0);
    EXPECT_STREQ(qn::qnc_get(qn::C_MANAGER_PASSWORD), "s3cret");
    EXPECT_TRUE(logged("setting ignored"));
    // With no password line at all the load still succeeds, because the value comes from the
    // stored file.
    EXPECT_EQ(load(""), 0);
    EXPECT_STREQ(qn::qnc_get(qn::C_MANAGER_PASSWORD), "s3cret");
}

TEST_F(PopiniTest, NoManagerPasswordAnywhere) {
    EXPECT_EQ(load(""), store::kIniNoManagerPassword);
    // The setting is an empty string and not a null pointer; EXPECT_STREQ tells the two apart.
    EXPECT_STREQ(qn::qnc_get(qn::C_MANAGER_PASSWORD), "");
    EXPECT_EQ(store::ini_readp((dir + "/missing.conf").c_str()) != 0, true);
}

TEST_F(PopiniTest, AuthenticationCacheDefault) {
    // Both 0 and none ask for a size taken from the user count and held between 100 and 1000: 40
    // users give 100, 5000 give 1000, 400 give 400. An explicit 50 is kept, and an absent line
    // gives 1000 whatever the count.
    struct {
        int users;
        const char* line;
        const char* want;
    } cases[] = {{40, "authent_cache 0\n", "100"},
                 {5000, "authent_cache 0\n", "1000"},
                 {400, "authent_cache none\n", "400"},
                 {40, "authent_cache 50\n", "50"},
                 {40, "", "1000"}};
    for (const auto& c : cases) {
        g_users = c.users;
        // The result is not checked, since these files have no manager password and the load
        // reports that. The other settings are applied all the same.
        load(c.line);
        EXPECT_STREQ(qn::qnc_get(qn::M_AUTHENT_CACHE), c.want) << c.users << " " << c.line;
    }
    // One notice for each of the five loads, even though none of them had a manager password.
    EXPECT_EQ(g_changed, 5);
}

TEST_F(PopiniTest, ReloadReplacesTheVirtualDomains) {
    load("vdomain a1 @one one\nvdomain a2 @two two\nvdomain a3 @three three\n");
    EXPECT_EQ(store::vdm_table().size(), 3u);
    load("vdomain a2 @two two\n");
    ASSERT_EQ(store::vdm_table().size(), 1u);
    EXPECT_EQ(store::vdm_table()[0].prefix, "a2");
    std::string n = "x@one";
    // The suffix came from a domain that the second load dropped, so it must no longer be
    // recognised.
    EXPECT_EQ(store::check_vdsufix(n), 0);
}

TEST_F(PopiniTest, LevelsLocksAndPidFile) {
    load("log_level verbose\nlock_id pop1\nquarnguard_path " + dir + "/work/\n");
    EXPECT_EQ(store::get_loglvl(), store::LOG_DEBUG);
    EXPECT_TRUE(qn::lock_state().enabled);
    // An unknown name is refused with an error line; the level stays.
    load("log_level nonsense\n");
    EXPECT_EQ(store::get_loglvl(), store::LOG_DEBUG);
    EXPECT_TRUE(logged("Unknown log_level {nonsense} refused, log level stays debug"));
    load("log_level normal\n");
    EXPECT_EQ(store::get_loglvl(), store::LOG_INFO);
    store::storelog_reset_for_test();
    // The sink is installed again after the log reset, so that later lines are still captured.
    store::log_set_sink(capture);
    load("quarnguard_path " + dir + "/work/\n");
    EXPECT_EQ(store::write_pidf(), static_cast<int>(getpid()));
    EXPECT_EQ(testutil::read_file(dir + "/work/quarnbox.pid"), std::to_string(getpid()) + "\n");
    // The first call deletes the file and returns 1; the second finds nothing to delete and
    // returns 0.
    EXPECT_EQ(store::remove_pidf(), 1);
    EXPECT_EQ(store::remove_pidf(), 0);
    EXPECT_EQ(store::file_work("x"), dir + "/work/x");
}

}  // namespace
