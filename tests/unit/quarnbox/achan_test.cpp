// achan_test.cpp - the external authentication pool's parts that need no
// client: the cache (keyed digests, a wrong password dropping the entry,
// the hour's limit, the ring), the parameters of an answer, the words that
// may go into a request line, and a start-up that has no slot.
#include "quarnbox/achan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "conf/qnconf.h"
#include "quarnbox/tcp.h"
#include "shared/clock.h"
#include "store/storelog.h"
#include "testutil.h"

namespace {

// Drives the external authentication pool directly, with no mail client: its cache, its checks on
// request words and answers, and the processes it starts. Every test begins with the method
// External, room for three cache entries and a fixed clock, so that overwriting and expiry can be
// hit exactly. Settings have to be in place before the call that reads them, so a test that
// changes one afterwards initialises or starts the unit again. The log sink here discards its
// lines.
void quiet(int, const char*) {}

class AchanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store::log_set_sink(quiet);
        qn::qnc_clear();
        qn::qnc_put(qn::M_AUTHENT_METHOD, "External");
        qn::qnc_put(qn::M_AUTHENT_CACHE, "3");
        // The clock is set in seconds but advanced in milliseconds, hence the factors of 1000 in
        // the expiry test.
        qn::clock_set_for_test(1800000000);
        pop::achan_reset_for_test();
        // Comes last, once the method and the cache size of 3 are set and the reset is done.
        pop::acache_init();
    }
    void TearDown() override {
        pop::achan_reset_for_test();
        qn::clock_release_for_test();
        qn::qnc_clear();
    }
    // Not a pure question: a wrong password for a cached user removes the entry, so the order of
    // calls in a test matters.
    bool hit(const std::string& user, const std::string& pw, std::string* drop = nullptr) {
        std::string d, params;
        int uid = -1;
        const bool r = pop::acache_check(user, pw, d, uid, params) == 1;
        if (drop) *drop = d;
        return r;
    }
};

TEST_F(AchanTest, TheCacheVouchesOnlyForTheSamePasswordWithinAnHour) {
    EXPECT_FALSE(hit("bob", "pw"));
    pop::acache_add("bob", "pw", "/mail/bob", 7, "+ok bob config 7");
    std::string drop, params;
    int uid = -1;
    ASSERT_EQ(pop::acache_check("bob", "pw", drop, uid, params), 1);
    EXPECT_EQ(drop, "/mail/bob");
    EXPECT_EQ(uid, 7);
    EXPECT_EQ(params, "+ok bob config 7");
    EXPECT_FALSE(hit("Bob", "pw")) << "names are compared exactly";
    // Another password drops the entry: the right one must ask again.
    EXPECT_FALSE(hit("bob", "other"));
    EXPECT_FALSE(hit("bob", "pw"));

    // The entry has to be added again, since the wrong password above removed it.
    pop::acache_add("bob", "pw", "/mail/bob", 7, "");
    qn::clock_advance_for_test(3599 * 1000);
    EXPECT_TRUE(hit("bob", "pw"));
    // 3599 s plus 2 s makes 3601 s since the entry was added. The hit at 3599 s did not renew it:
    // age counts from acache_add, not from the last use.
    qn::clock_advance_for_test(2 * 1000);
    EXPECT_FALSE(hit("bob", "pw")) << "older than an hour";
    EXPECT_GT(pop::acache_status(), 0);
}

TEST_F(AchanTest, TheCacheIsARingAndOffUnlessTheMethodIsExternal) {
    // With three places, a, b and c fill the ring and d takes the oldest place, that of a.
    for (const char* u : {"a", "b", "c", "d"}) pop::acache_add(u, "pw", "/m", 1, "");
    EXPECT_FALSE(hit("a", "pw")) << "overwritten by the fourth";
    for (const char* u : {"b", "c", "d"}) EXPECT_TRUE(hit(u, "pw")) << u;
    // A second answer for a user replaces the first.
    pop::acache_add("c", "pw2", "/m2", 1, "");
    std::string drop;
    EXPECT_TRUE(hit("c", "pw2", &drop));
    EXPECT_EQ(drop, "/m2");

    qn::qnc_put(qn::M_AUTHENT_METHOD, "unix_user");
    // The cache is initialised again after the method changes; from then on an added entry is not
    // found.
    pop::acache_init();
    pop::acache_add("e", "pw", "/m", 1, "");
    EXPECT_FALSE(hit("e", "pw"));
}

// The words travel in one line split at blanks, so a space, tab or line end inside one would shift
// the fields or end the request. Other control characters and \x7f are refused as well. An empty
// password passes, an empty user name does not.
TEST_F(AchanTest, WordsOfARequestLine) {
    const struct {
        const char* user;
        const char* pw;
        bool ok;
    } cases[] = {
        {"bob", "secret", true}, {"bob@x.test", "p@ss!", true}, {"bob", "", true},
        {"", "secret", false},   {"bo b", "secret", false},     {"bob", "two words", false},
        {"bob", "a\tb", false},  {"bob\r", "x", false},         {"bob", "x\n", false},
        {"bob", "\x7f", false},  {"b\x01", "x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pop::achan_words_ok(c.user, c.pw), c.ok) << c.user << "|" << c.pw;
}

TEST_F(AchanTest, ParametersOfAnAnswer) {
    pop::tcp_startup();
    const int c = pop::tcp_getchan();
    ASSERT_GE(c, 0);
    // No client is connected, so the address that the ip parameter is compared with is put in by
    // hand.
    pop::tcp_chan(c).ipnum = "10.0.0.1";
    EXPECT_EQ(pop::check_authent_params(c, "+ok bob config 0"), 1);
    EXPECT_EQ(pop::check_authent_params(c, "+ok bob config 0 popdisabled=\"true\""), 0);
    EXPECT_EQ(pop::check_authent_params(c, "+ok bob config 0 ip=\"10.0.0.1\""), 1);
    EXPECT_EQ(pop::check_authent_params(c, "+ok bob config 0 ip=\"10.0.0.2\""), 0);
    // A missing closing quote does not refuse the user. The address matches here, so the result
    // does not tell whether the value was compared or ignored.
    EXPECT_EQ(pop::check_authent_params(c, "+ok bob config 0 ip=\"10.0.0.1"), 1);
    pop::tcp_doclose(c);
}

TEST_F(AchanTest, AStartWithoutASlotFailsCleanly) {
    qn::qnc_put(qn::M_AUTHENT_METHOD, "external");
    qn::qnc_put(qn::M_AUTHENT_NUMBER, "0");
    // cat waits on its input instead of exiting, so the slot keeps a live process while the test
    // looks at it.
    qn::qnc_put(qn::M_AUTHENT_PROCESS, "/bin/cat");
    EXPECT_EQ(pop::achan_first(), 0);
    pop::achan_reset_for_test();
    qn::qnc_put(qn::M_AUTHENT_NUMBER, "2");
    EXPECT_EQ(pop::achan_first(), 1);
    EXPECT_EQ(pop::achan_slot_state(0), pop::A_IDLE);
    EXPECT_GT(pop::achan_slot_pid(0), 0);
    int size = 0, idle = 0;
    EXPECT_EQ(pop::achan_stats(size, idle), 1);
    EXPECT_EQ(size, 2);
    // Only the first of the two slots has been given a process; the other does not count as idle.
    EXPECT_EQ(idle, 1);
    pop::achan_kill(0);
    EXPECT_EQ(pop::achan_slot_state(0), pop::A_INVALID);
}

TEST_F(AchanTest, ASynchronousLookupAsksAProcessAndChecksItsAnswer) {
    const std::string dir = testutil::make_tmpdir("qnachan-");
    ASSERT_FALSE(dir.empty());
    const std::string stub = dir + "/gate.sh";
    // The stub answers one line per request and notes each command and user in a file, so the test
    // can compare exactly what was sent. bob gets a good answer, eve one that names another user,
    // zed a uid that is no known account, and anyone else an error.
    testutil::write_file(stub,
                         "#!/bin/sh\nwhile read cmd user rest; do\n"
                         "  [ \"$cmd\" = exit ] && exit 0\n"
                         "  echo \"$cmd $user\" >> " +
                             dir +
                             "/requests\n"
                             "  case \"$user\" in\n"
                             "    bob) echo \"+OK bob /mail/bob 12\" ;;\n"
                             "    eve) echo \"+OK mallory /mail/eve 13\" ;;\n"
                             "    zed) echo \"+OK zed /mail/zed no-such-account-here\" ;;\n"
                             "    *) echo \"-ERR $user not found\" ;;\n"
                             "  esac\ndone\n");
    // The pool is given the path of the script itself, so the file must be executable.
    chmod(stub.c_str(), 0755);
    // With a single slot every lookup goes through slot 0, whose state then shows what the last
    // one left behind.
    qn::qnc_put(qn::M_AUTHENT_NUMBER, "1");
    qn::qnc_put(qn::M_AUTHENT_PROCESS, stub.c_str());
    std::string drop;
    int uid = -1;
    // achan_first was not called in this test: the lookup starts the process itself.
    ASSERT_EQ(pop::achan_lookup("bob", drop, uid), 1);
    EXPECT_EQ(drop, "/mail/bob");
    EXPECT_EQ(uid, 12);
    EXPECT_EQ(pop::achan_slot_state(0), pop::A_IDLE);
    EXPECT_EQ(pop::achan_lookup("nobody", drop, uid), 0);
    EXPECT_EQ(pop::achan_lookup("zed", drop, uid), 0) << "a uid name not in the password file";
    // uid held 12 after bob, so a failed lookup overwrites the caller's value instead of leaving
    // the old one.
    EXPECT_EQ(uid, -1);
    // An answer for another user stops the process.
    EXPECT_EQ(pop::achan_lookup("eve", drop, uid), 0);
    EXPECT_EQ(pop::achan_slot_state(0), pop::A_INVALID);
    EXPECT_EQ(pop::achan_lookup("two words", drop, uid), 0) << "never sent";
    // Four lines for five failed or successful names after bob's would be wrong: "two words" must
    // leave no trace here, as it is refused before anything is written to the process.
    EXPECT_EQ(testutil::read_file(dir + "/requests"),
              "lookup bob\nlookup nobody\nlookup zed\nlookup eve\n");
    pop::achan_reset_for_test();
    testutil::remove_tree(dir);
}

}  // namespace
