// vdomain_test.cpp - virtual domains: the table from the settings, login
// names mapped to stored names and back, drop paths, and a login of
// "u1@doma" that opens the store of "p1_u1".
#include "store/vdomain.h"

#include "store_fixture.h"

namespace {

using namespace storetest;

// Checks how virtual domains tie a login such as u1@doma to a stored name such as p1_u1, and back.
// SetUp fills a table that lives outside the fixture, and the tests query it through free
// functions, changing settings between calls to see the answers change. init_vdm empties that
// table, so a test that wants other rows calls it again before adding its own. The last test
// carries a converted login on into the calls that open a mailbox.
class VdomainTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        store::init_vdm();
        // A row is a prefix, a login suffix or IP address, a domain and an optional drop
        // directory. This one gives no directory, so get_vdrop falls back to the general mail
        // directory.
        ASSERT_EQ(store::add_vdomain("p1 @doma doma"), 1);
        ASSERT_EQ(store::add_vdomain(("p2 @domb domb " + dir + "/mailb/").c_str()), 1);
        // This row shares doma with p1 but is found by address, so a login ending in @doma still
        // maps to p1_.
        ASSERT_EQ(store::add_vdomain("p0 10.0.0.5 doma"), 1);
    }
};

TEST_F(VdomainTest, NameMappings) {
    EXPECT_EQ(store::get_vdn("10.0.0.5"), "p0_");
    EXPECT_EQ(store::get_vdn("10.0.0.6"), "");
    EXPECT_EQ(store::vdm("p1_u1"), "u1");
    EXPECT_EQ(store::vdm("plain"), "plain");
    std::string local;
    EXPECT_EQ(store::get_vdn_dom("p1_u1", local), "doma");
    EXPECT_EQ(local, "u1");
    EXPECT_EQ(store::get_vdn_dom("zz_u1", local), "");
    EXPECT_EQ(store::vdm1("p1_u1"), "p1_u1");
    setting(qn::M_DROP_PREFIX, "false");
    // The same call kept the prefix a moment ago; the setting alone changes the result, with no
    // new init_vdm.
    EXPECT_EQ(store::vdm1("p1_u1"), "u1");
    EXPECT_EQ(store::get_vdomain("10.0.0.5"), "doma");
    setting(qn::M_HOST_DOMAIN, "main.test");
    EXPECT_EQ(store::get_vdomain("10.9.9.9"), "main.test");
    EXPECT_EQ(store::get_vdrop("p2_x"), dir + "/mailb/");
    EXPECT_EQ(store::get_vdrop("p1_x"), dir + "/mail/");
    EXPECT_EQ(store::get_vdn_name("p1_u1"), "p1_u1");
    setting(qn::M_AUTHENT_DOMAIN, "true");
    EXPECT_EQ(store::get_vdn_name("p1_u1"), "u1@doma");
    // zz belongs to no row, yet the part before the separator is dropped and the host domain set
    // above is used.
    EXPECT_EQ(store::get_vdn_name("zz_u1"), "u1@main.test");
    std::string addr;
    EXPECT_EQ(store::get_email_address("p2_bob", "dom*", addr), 1);
    EXPECT_EQ(addr, "bob@domb");
    EXPECT_EQ(store::get_email_address("p2_bob", "x*", addr), 0);
    // A domain that fails the pattern empties addr, so the bob@domb of the call before does not
    // linger.
    EXPECT_EQ(addr, "");
    std::string user = "carol";
    EXPECT_EQ(store::add_vprefix(user, "domb"), 1);
    EXPECT_EQ(user, "p2_carol");
    EXPECT_EQ(store::check_vdomain_exists("domb"), 1);
    EXPECT_EQ(store::check_vdomain_exists("none*"), 0);
    // A separator of the administrator's choice.
    store::init_vdm();
    setting(qn::M_VDOMAIN_SEPARATOR, "+x");
    store::add_vdomain("p1 @doma doma");
    // The name holds the + but no x and still splits, so the separator setting is not matched as a
    // whole string.
    EXPECT_EQ(store::vdm("p1+u1"), "u1");
}

TEST_F(VdomainTest, LoginSuffixes) {
    struct {
        const char* login;
        int changed;
        const char* want;
    } cases[] = {
        {"u1@doma", 1, "p1_u1"},
        {"u1@domain.com", 0, "u1@domain.com"},
        {"u1@doma@doma", 0, "u1@doma@doma"},  // the first occurrence is not at the end
        {"u1@domb", 1, "p2_u1"},
        {"plain", 0, "plain"},
    };
    for (const auto& c : cases) {
        std::string n = c.login;
        EXPECT_EQ(store::check_vdsufix(n), c.changed) << c.login;
        EXPECT_EQ(n, c.want);
    }
    // Replacing @domb with p2_ would give 78 + 3 = 81 characters; the result has to be kUserMax
    // long.
    std::string longname = std::string(78, 'a') + "@domb";
    EXPECT_EQ(store::check_vdsufix(longname), 1);
    EXPECT_EQ(longname.size(), store::kUserMax);
}

TEST_F(VdomainTest, TableLimitsAndScan) {
    EXPECT_EQ(store::add_vdomain("only two"), 0);
    EXPECT_TRUE(logged("Faulty vdomain line ignored = only two"));
    EXPECT_EQ(store::add_vdomain((std::string(70, 'p') + " @long long").c_str()), 1);
    EXPECT_EQ(store::vdm_table().back().prefix.size(), 64u);
    setting(qn::M_MAX_VDOMAIN, "4");
    // Four rows are already in the table, three from SetUp and the long one, so without this there
    // would be no room under the limit of 4.
    store::init_vdm();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(store::add_vdomain(("q" + std::to_string(i) + " @d" + std::to_string(i) + " d" +
                                      std::to_string(i))
                                         .c_str()),
                  1);
    EXPECT_EQ(store::add_vdomain("q9 @d9 d9"), 0);
    EXPECT_TRUE(logged("Too many virtual domains ignoring line: q9 @d9 d9"));
    setting(qn::M_VDOMAIN_SCAN, "true");
    std::string dom, local;
    int index = -1;
    EXPECT_EQ(store::vdm_scan("q2_user_name", dom, local, index), 1);
    EXPECT_EQ(dom, "d2");
    // The split is at the first separator, so later underscores stay in the local part.
    EXPECT_EQ(local, "user_name");
    EXPECT_EQ(index, 2);
    store::vpath_init();
    EXPECT_EQ(store::vpath_add("Doma\t/etc/doma.passwd"), 1);
    EXPECT_EQ(store::vpath_add("lonely"), 0);
    // The row was added as Doma with a tab after it; the lookup ignores letter case.
    EXPECT_EQ(store::vpath_get("DOMA"), "/etc/doma.passwd");
    EXPECT_EQ(store::vpath_get("other"), "");
}

TEST_F(VdomainTest, LoginOnTheDomainOpensThePrefixedStore) {
    std::string name = "u1@doma";
    ASSERT_EQ(store::check_vdsufix(name), 1);
    reset_session(name);
    // get_vdrop ends in a slash and vdm1 keeps the prefix here, so the path becomes
    // dir/mail/p1_u1.
    p.drop_dir = store::get_vdrop(p.user) + store::vdm1(p.user);
    // mdrop_check reports success as 0, while mdrop_burst and close2_midx report it as 1.
    ASSERT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
    std::string reason;
    ASSERT_EQ(store::mdrop_burst(p, &reason), 1) << reason;
    ASSERT_EQ(store::close2_midx(p), 1);
    EXPECT_EQ(p.user, "p1_u1");
    EXPECT_TRUE(testutil::exists(dir + "/mail/p1_u1"));
    EXPECT_TRUE(testutil::exists(dir + "/mail/p1_u1.bin/msg.idx"));
    EXPECT_EQ(store::vdm(p.user), "u1");
}

}  // namespace
