// store_test.cpp - the settings store: getters, store operations, domain
// blocks and the remembered answers of the getters.
#include <climits>
#include <cstring>
#include <string>

#include "conf/conf_fixture.h"
#include "conf/qnconf.h"

using namespace qn;
using conftest::any_contains;
using conftest::messages;

namespace {

class StoreTest : public conftest::ConfTest {
  protected:
    // A store as a read of an empty settings file leaves it.
    void SetUp() override {
        ConfTest::SetUp();
        ASSERT_EQ(read_text(""), 0);
        messages().clear();
    }
};

TEST(StoreBeforeRead, EveryGetterAnswersAsForAnEmptyStore) {
    qnc_reset_for_test();
    EXPECT_STREQ(qnc_get(M_SMTP_PORT), "");
    EXPECT_STREQ(qnc_getn(M_LOG_LEVEL, 0), "");
    // Nothing after the first value, so that a walk until no value ends.
    EXPECT_EQ(qnc_getn(M_LOG_LEVEL, 3), nullptr);
    EXPECT_STREQ(qnc_sgetn(M_LOG_LEVEL, 3), "");
    EXPECT_STREQ(qnc_sgetn(M_LOG_LEVEL, 0), "");
    EXPECT_STREQ(ini_get(M_DROP_PATH), "");
    EXPECT_EQ(qnc_get_nodefault(M_LOG_LEVEL), nullptr);
    EXPECT_EQ(qnc_n(M_SMTP_PORT), 0);
    EXPECT_EQ(qnc_true(M_QUIET), 0);
    EXPECT_STREQ(qnc_get_list(M_SMTP_PORT), "");
    EXPECT_EQ(qnc_bget(M_MAX_QUEUE), 0);
    std::string word;
    EXPECT_EQ(qnc_why(M_SMTP_PORT, word), 0);
    EXPECT_EQ(word, "!VAL");
}

TEST_F(StoreTest, DefaultCountsAsTheOnlyValue) {
    EXPECT_EQ(qnc_n(M_LOG_LEVEL), 1);
    EXPECT_STREQ(qnc_sgetn(M_LOG_LEVEL, 0), "error");
    EXPECT_STREQ(qnc_sgetn(M_LOG_LEVEL, 1), "");
    EXPECT_EQ(qnc_getn(M_LOG_LEVEL, 1), nullptr);
    EXPECT_EQ(qnc_get_nodefault(M_LOG_LEVEL), nullptr);

    // An empty default is still a value; no default means none.
    EXPECT_EQ(qnc_n(M_LOCK_ID), 1);
    EXPECT_STREQ(qnc_getn(M_LOCK_ID, 0), "");
    EXPECT_EQ(qnc_n(M_SYSADMIN), 0);
    EXPECT_EQ(qnc_getn(M_SYSADMIN, 0), nullptr);
    EXPECT_STREQ(qnc_get(M_SYSADMIN), "");
}

TEST_F(StoreTest, BadIdsNeverFault) {
    for (int id : {-1, static_cast<int>(C_LAST), 100000, INT_MIN}) {
        SCOPED_TRACE(id);
        EXPECT_STREQ(qnc_get(id), "");
        EXPECT_STREQ(qnc_getn(id, 0), "");
        EXPECT_STREQ(ini_get(id), "");
        EXPECT_EQ(qnc_get_nodefault(id), nullptr);
        EXPECT_EQ(qnc_n(id), 0);
        EXPECT_EQ(qnc_true(id), 0);
        EXPECT_EQ(qnc_bget(id), -1);
        EXPECT_EQ(qnc_kget(id), -1);
        EXPECT_EQ(qnc_flags(id), -1);
        EXPECT_STREQ(qnc_name(id), "");
        EXPECT_EQ(qnc_put(id, "x"), QNC_BADID);
        EXPECT_EQ(qnc_putn(id, "x"), QNC_BADID);
        EXPECT_EQ(qnc_remove(id), -1);
        EXPECT_EQ(qnc_removen(id, 0), -1);
    }
    // The terminator row has no storage either.
    EXPECT_STREQ(qnc_get(C_LAST), "");
    EXPECT_EQ(qnc_put(C_LAST, "x"), QNC_BADID);
    EXPECT_TRUE(any_contains(messages().error, "qnc_remove: invalid index = -1"));
    EXPECT_TRUE(
        any_contains(messages().error, "qnc_removen: invalid index = " + std::to_string(C_LAST)));
}

TEST_F(StoreTest, PutReplacesTheFirstValueAndKeepsTheRest) {
    ASSERT_EQ(qnc_putn(M_GATEWAY, "a"), QNC_OK);
    ASSERT_EQ(qnc_putn(M_GATEWAY, "b"), QNC_OK);
    ASSERT_EQ(qnc_put(M_GATEWAY, "c"), QNC_OK);
    EXPECT_EQ(qnc_n(M_GATEWAY), 2);
    EXPECT_STREQ(qnc_getn(M_GATEWAY, 0), "c");
    EXPECT_STREQ(qnc_getn(M_GATEWAY, 1), "b");
    EXPECT_EQ(qnc_getn(M_GATEWAY, 2), nullptr);
    EXPECT_EQ(qnc_getn(M_GATEWAY, -1), nullptr);
    // An absent text stores the empty text.
    ASSERT_EQ(qnc_put(M_SYSADMIN, nullptr), QNC_OK);
    EXPECT_EQ(qnc_n(M_SYSADMIN), 1);
    EXPECT_STREQ(qnc_getn(M_SYSADMIN, 0), "");
}

TEST_F(StoreTest, BlanksCollapseUnlessTheSettingKeepsThem) {
    const char* text = "a   \tb\t c";
    ASSERT_EQ(qnc_put(M_SYSADMIN, text), QNC_OK);
    EXPECT_STREQ(qnc_get(M_SYSADMIN), "a b c");
    ASSERT_EQ(qnc_put(M_SMTP_WELCOME, text), QNC_OK);
    EXPECT_STREQ(qnc_get(M_SMTP_WELCOME), text);
    ASSERT_EQ(qnc_putn(M_GATEWAY, "x  y"), QNC_OK);
    EXPECT_STREQ(qnc_get(M_GATEWAY), "x y");
    ASSERT_EQ(qnc_putn(M_BAN_MAILFROM, "x  y"), QNC_OK);
    EXPECT_STREQ(qnc_get(M_BAN_MAILFROM), "x  y");
}

TEST_F(StoreTest, DirectoriesGetTheirSeparator) {
    struct Case {
        bool append;
        const char* in;
        const char* stored;
        const char* ini;
    } cases[] = {
        {false, "/var/mail", "/var/mail/", "/var/mail"},
        {false, "/var/mail/", "/var/mail/", "/var/mail"},
        {false, "c:\\mail\\", "c:\\mail\\", "c:\\mail"},
        {false, "", "", ""},
        {true, "/spool/a", "/spool/a/", "/spool/a"},
        {true, "c:\\spool\\", "c:\\spool\\/", "c:\\spool\\"},
        {true, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        qnc_remove(M_ALT_DROP_PATH);
        int rc = c.append ? qnc_putn(M_ALT_DROP_PATH, c.in) : qnc_put(M_ALT_DROP_PATH, c.in);
        ASSERT_EQ(rc, QNC_OK);
        EXPECT_STREQ(qnc_get(M_ALT_DROP_PATH), c.stored);
        EXPECT_STREQ(ini_get(M_ALT_DROP_PATH), c.ini);
    }
}

TEST_F(StoreTest, IniGetStripsOnlyTheCurrentBlocksOwnValue) {
    // A default is returned as stored.
    EXPECT_STREQ(ini_get(M_DROP_PATH), "./mail/");
    ASSERT_EQ(qnc_put(M_DROP_PATH, "/var/mail"), QNC_OK);
    EXPECT_STREQ(ini_get(M_DROP_PATH), "/var/mail");
    // From a domain block without its own value: the global value as stored.
    qnc_set_did(3);
    EXPECT_STREQ(ini_get(M_DROP_PATH), "/var/mail/");
    ASSERT_EQ(qnc_put(M_DROP_PATH, "/var/dom"), QNC_OK);
    EXPECT_STREQ(ini_get(M_DROP_PATH), "/var/dom");
    qnc_set_did(0);
    EXPECT_STREQ(ini_get(M_DROP_PATH), "/var/mail");
    // A value that does not fit the classic 128-byte buffer is held whole.
    std::string longdir = "/" + std::string(300, 'd');
    ASSERT_EQ(qnc_put(M_WORK, longdir.c_str()), QNC_OK);
    EXPECT_EQ(std::string(ini_get(M_WORK)), longdir);
    EXPECT_EQ(std::string(qnc_get(M_WORK)), longdir + "/");
}

TEST_F(StoreTest, IntegerSettingsRefuseOtherText) {
    struct Case {
        const char* text;
        int rc;
    } cases[] = {
        {"100", QNC_OK},   {"  12", QNC_OK},    {"007", QNC_OK},
        {"12abc", QNC_OK}, {"-5", QNC_OK},      {"abc", QNC_NOTINT},
        {"", QNC_NOTINT},  {"x12", QNC_NOTINT}, {"99999999999", QNC_NOTINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qnc_remove(M_MAX_VDOMAIN);
        EXPECT_EQ(qnc_putn(M_MAX_VDOMAIN, c.text), c.rc);
        EXPECT_EQ(qnc_get_nodefault(M_MAX_VDOMAIN) != nullptr, c.rc == QNC_OK);
        qnc_remove(M_MAX_VDOMAIN);
        EXPECT_EQ(qnc_put(M_MAX_VDOMAIN, c.text), c.rc);
        EXPECT_EQ(qnc_get_nodefault(M_MAX_VDOMAIN) != nullptr, c.rc == QNC_OK);
    }
}

TEST_F(StoreTest, RefusedIntegerLeavesThePreviousValue) {
    ASSERT_EQ(qnc_put(M_MAX_RCVD, "40"), QNC_OK);
    EXPECT_EQ(qnc_put(M_MAX_RCVD, "abc"), QNC_NOTINT);
    EXPECT_STREQ(qnc_get(M_MAX_RCVD), "40");
    EXPECT_TRUE(any_contains(messages().error, "qnc_put: F_INT value too large abc becomes 0\n"));
    // qnc_put reports to the error callback only; qnc_putn gathers it.
    EXPECT_EQ(serrors(), "");
    EXPECT_EQ(qnc_putn(M_MAX_RCVD, "abc"), QNC_NOTINT);
    EXPECT_EQ(qnc_n(M_MAX_RCVD), 1);
    EXPECT_EQ(serrors(), "qnc_put: F_INT value too large abc becomes 0\n");
    // Without a value before, the default shows through.
    qnc_remove(C_MAX_SESSIONS);
    EXPECT_EQ(qnc_put(C_MAX_SESSIONS, "lots"), QNC_NOTINT);
    EXPECT_STREQ(qnc_get(C_MAX_SESSIONS), "200");
}

TEST_F(StoreTest, TrueIsTrueInAnyCaseOnly) {
    struct Case {
        const char* text;
        int want;
    } cases[] = {{"true", 1}, {"TRUE", 1}, {"True", 1},  {"yes", 0},
                 {"1", 0},    {"", 0},     {"true ", 0}, {"truely", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qnc_put(M_LOG_FLUSH, c.text);
        EXPECT_EQ(qnc_true(M_LOG_FLUSH), c.want);
    }
    EXPECT_EQ(qnc_true(M_QUIET), 1);  // from the default
}

TEST_F(StoreTest, NumbersTakeSuffixesAndUnits) {
    struct Case {
        int id;
        const char* text;
        int want;
    } cases[] = {
        {M_MAX_QUEUE, "10K", 10000},
        {M_MAX_QUEUE, "10k", 10000},
        {M_MAX_QUEUE, "3m", 3000000},
        {M_MAX_QUEUE, "3 m", 3000000},
        {M_MAX_QUEUE, "3M", 3000000},
        {M_MAX_QUEUE, "512b", 512},
        {M_MAX_QUEUE, "42", 42},
        {M_MAX_QUEUE, "  7", 7},
        {M_MAX_QUEUE, "2.5k", 2500},
        {M_MAX_QUEUE, "-3", -3},
        {M_MAX_QUEUE, "abc", 0},
        {M_MAX_QUEUE, "1.9", 1},
        {M_MAX_MSGSIZE, "2048", 2048000},
        {M_MAX_MSGSIZE, "512b", 512},
        {M_MAX_MSGSIZE, "2m", 2000000},
        {M_MIN_SPACE, "10", 10000000},
        {M_MAX_QUEUE, "5000000000", INT_MAX},
        {M_MAX_QUEUE, "-5000000000", INT_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(qnc_name(c.id)) + " " + c.text);
        qnc_put(c.id, c.text);
        EXPECT_EQ(qnc_bget(c.id), c.want);
    }
    EXPECT_TRUE(any_contains(messages().error,
                             "qnc_bget: value overflow returned 2147483647 instead of 5000000000"));
    // Defaults go through the same rules.
    qnc_remove(M_MAX_MSGSIZE);
    EXPECT_EQ(qnc_bget(M_MAX_MSGSIZE), 2048000);
    EXPECT_DOUBLE_EQ(qnc_nget(C_BIN_PFULL), 0.5);
    EXPECT_EQ(qnc_kget(M_MAX_MSGSIZE), 2048);
    EXPECT_EQ(qnc_mget(M_MIN_SPACE), 10);
}

TEST_F(StoreTest, DomainBlockFallsBackToGlobalValuesButDoesNotCountThem) {
    ASSERT_EQ(qnc_putn(M_GATEWAY, "g1"), QNC_OK);
    ASSERT_EQ(qnc_putn(M_GATEWAY, "g2"), QNC_OK);
    ASSERT_EQ(qnc_set_did(1), 1);
    EXPECT_EQ(qnc_n(M_GATEWAY), 0);
    EXPECT_STREQ(qnc_sgetn(M_GATEWAY, 0), "g1");
    EXPECT_STREQ(qnc_sgetn(M_GATEWAY, 1), "g2");
    EXPECT_EQ(qnc_get_nodefault(M_GATEWAY), nullptr);
    ASSERT_EQ(qnc_putn(M_GATEWAY, "d1"), QNC_OK);
    EXPECT_EQ(qnc_n(M_GATEWAY), 1);
    EXPECT_STREQ(qnc_sgetn(M_GATEWAY, 0), "d1");
    EXPECT_EQ(qnc_getn(M_GATEWAY, 1), nullptr);
    qnc_set_did(0);
    EXPECT_EQ(qnc_n(M_GATEWAY), 2);
}

TEST_F(StoreTest, SelectingABlockOutsideTheRoomSelectsTheGlobalLevel) {
    EXPECT_EQ(qnc_set_did(99), 1);
    EXPECT_EQ(qnc_get_did(), 99);
    EXPECT_EQ(qnc_set_did(100), 0);
    EXPECT_EQ(qnc_get_did(), 0);
    qnc_set_did(5);
    EXPECT_EQ(qnc_set_did(-1), 0);
    EXPECT_EQ(qnc_get_did(), 0);
}

TEST_F(StoreTest, FindingBlocksByValue) {
    qnc_set_did(2);
    qnc_put(D_DOMAIN, "two.example");
    qnc_putn(D_ALIAS, "*.two.example");
    qnc_set_did(4);
    qnc_put(D_DOMAIN, "Four.example");
    qnc_putn(D_ALIAS, "x.example");
    qnc_putn(D_ALIAS, "two.example");
    qnc_set_did(0);

    EXPECT_EQ(qnc_find_did(D_DOMAIN, "two.example"), 2);
    EXPECT_EQ(qnc_find_did(D_DOMAIN, "four.example"), 0);
    EXPECT_EQ(qnc_findnc_did(D_DOMAIN, "four.EXAMPLE"), 4);
    EXPECT_EQ(qnc_find_did(D_ALIAS, "two.example"), 4);  // any value of the list
    EXPECT_EQ(qnc_find_did(D_DOMAIN, ""), 0);
    EXPECT_EQ(qnc_find_did(D_DOMAIN, nullptr), 0);
    EXPECT_EQ(qnc_find_did(-3, "two.example"), 0);
    EXPECT_EQ(qnc_match_did(D_ALIAS, "mail.two.example"), 2);
    EXPECT_EQ(qnc_match_did(D_ALIAS, "nothing.example"), 0);

    qnc_set_domain("Four.example");
    EXPECT_EQ(qnc_get_did(), 4);
    qnc_set_domain("four.example");  // exact only
    EXPECT_EQ(qnc_get_did(), 0);
}

TEST_F(StoreTest, RemovingValues) {
    for (const char* v : {"a", "b", "c"}) qnc_putn(M_GATEWAY, v);
    EXPECT_EQ(qnc_removen(M_GATEWAY, 1), 0);
    EXPECT_STREQ(qnc_get_list(M_GATEWAY), "a,c");
    EXPECT_EQ(qnc_removen(M_GATEWAY, 2), 1);
    EXPECT_EQ(qnc_removen(M_GATEWAY, -1), 1);
    EXPECT_EQ(qnc_removen(M_SYSADMIN, 0), 0);  // empty list

    qnc_set_did(1);
    qnc_putn(M_GATEWAY, "d");
    qnc_set_did(0);
    EXPECT_EQ(qnc_remove(M_GATEWAY), 0);
    EXPECT_EQ(qnc_n(M_GATEWAY), 0);
    qnc_set_did(1);
    EXPECT_EQ(qnc_n(M_GATEWAY), 0);
}

TEST_F(StoreTest, ClearEmptiesEverything) {
    qnc_putn(M_MAX_RCVD, "bad");  // a gathered message
    qnc_put(M_SYSADMIN, "root@example.org");
    qnc_set_did(7);
    ASSERT_NE(serrors(), "");
    qnc_clear();
    EXPECT_EQ(qnc_get_did(), 0);
    EXPECT_EQ(serrors(), "");
    EXPECT_STREQ(qnc_get(M_SYSADMIN), "");
    EXPECT_STREQ(qnc_get(M_LOG_LEVEL), "");  // no storage: not even defaults
}

TEST_F(StoreTest, ListsJoinWithCommas) {
    EXPECT_STREQ(qnc_get_list(C_VALID_USERS), "*");  // the default
    qnc_putn(C_VALID_USERS, "a");
    qnc_putn(C_VALID_USERS, "b");
    EXPECT_STREQ(qnc_get_list(C_VALID_USERS), "a,b");
    EXPECT_TRUE(messages().error.empty());

    EXPECT_STREQ(qnc_get_list(M_GATEWAY), "");
    EXPECT_TRUE(any_contains(messages().error, "qnc_get_list: Not F_COMMA_SEP gateway"));
    EXPECT_TRUE(any_contains(messages().debug, "qnc_get_list: returned empty list"));
    messages().clear();
    qnc_put(M_SYSADMIN, "root");
    EXPECT_STREQ(qnc_get_list(M_SYSADMIN), "root");
    EXPECT_TRUE(any_contains(messages().error, "qnc_get_list: Not F_MULTI sysadmin"));
    EXPECT_STREQ(qnc_get_list(C_LAST), "");
    EXPECT_TRUE(any_contains(messages().error,
                             "qnc_get_list: Invalid id passed " + std::to_string(C_LAST)));
}

TEST_F(StoreTest, LongListStopsAtAWholeValue) {
    // 300 values of 9 characters: 2999 characters joined, more than fits.
    for (int i = 0; i < 300; ++i)
        qnc_putn(C_DROP_USERS, ("user" + std::to_string(10000 + i)).c_str());
    std::string list = qnc_get_list(C_DROP_USERS);
    EXPECT_LE(list.size(), 1999u);
    EXPECT_EQ(list.size(), 200u * 10 - 1);  // 200 whole values and their commas
    EXPECT_EQ(list.substr(list.size() - 9), "user10199");
    EXPECT_TRUE(any_contains(messages().error, "qnc_get_list: list of drop_users cut at"));
}

TEST_F(StoreTest, RememberedAnswersFollowEveryChange) {
    qnc_putn(C_VALID_USERS, "a");
    EXPECT_EQ(qnc_n(C_VALID_USERS), 1);
    std::string word;
    EXPECT_EQ(qnc_why(C_VALID_USERS, word), 1);
    EXPECT_EQ(word, "xn and last did");
    EXPECT_STREQ(qnc_get_list(C_VALID_USERS), "a");

    qnc_putn(C_VALID_USERS, "b");
    EXPECT_EQ(qnc_n(C_VALID_USERS), 2);
    EXPECT_STREQ(qnc_get_list(C_VALID_USERS), "a,b");
    qnc_put(C_VALID_USERS, "c");
    EXPECT_STREQ(qnc_get_list(C_VALID_USERS), "c,b");
    qnc_removen(C_VALID_USERS, 0);
    EXPECT_STREQ(qnc_get_list(C_VALID_USERS), "b");
    EXPECT_EQ(qnc_n(C_VALID_USERS), 1);

    // Per block: the domain block's own answer, then back to the global one.
    qnc_set_did(1);
    qnc_putn(C_VALID_USERS, "d");
    EXPECT_STREQ(qnc_get_list(C_VALID_USERS), "d");
    EXPECT_EQ(qnc_n(C_VALID_USERS), 1);
    qnc_set_did(0);
    EXPECT_STREQ(qnc_get_list(C_VALID_USERS), "b");
    qnc_remove(C_VALID_USERS);
    EXPECT_EQ(qnc_n(C_VALID_USERS), 1);  // the default again
    EXPECT_STREQ(qnc_get_list(C_VALID_USERS), "*");
}

// The first value, its "true" test and its number are remembered per block:
// each kind of change must show at once, in the block it was made in.
TEST_F(StoreTest, RememberedFirstValuesFollowChangesBlocksAndReloads) {
    struct Seen {
        const char* text;
        int is_true;
        double number;
    };
    auto expect = [](const char* what, int id, Seen want) {
        SCOPED_TRACE(what);
        EXPECT_STREQ(qnc_get(id), want.text);
        EXPECT_STREQ(qnc_getn(id, 0), want.text);
        EXPECT_EQ(qnc_true(id), want.is_true);
        EXPECT_DOUBLE_EQ(qnc_nget(id), want.number);
    };
    expect("default", M_MAX_MSGSIZE, {"2048", 0, 2048000});
    expect("default", M_LOG_MILLISECONDS, {"false", 0, 0});
    qnc_put(M_MAX_MSGSIZE, "5m");
    expect("put", M_MAX_MSGSIZE, {"5m", 0, 5000000});
    qnc_put(M_LOG_MILLISECONDS, "TRUE");
    expect("put", M_LOG_MILLISECONDS, {"TRUE", 1, 0});
    qnc_removen(M_LOG_MILLISECONDS, 0);
    expect("removed", M_LOG_MILLISECONDS, {"false", 0, 0});

    // A domain block with its own value, one that falls back to the global
    // value, and the global level again.
    qnc_set_did(1);
    qnc_put(M_MAX_MSGSIZE, "7");
    expect("own block", M_MAX_MSGSIZE, {"7", 0, 7000});
    qnc_set_did(2);
    expect("other block", M_MAX_MSGSIZE, {"5m", 0, 5000000});
    qnc_set_did(1);
    expect("own block again", M_MAX_MSGSIZE, {"7", 0, 7000});
    qnc_set_did(0);
    expect("global", M_MAX_MSGSIZE, {"5m", 0, 5000000});
    qnc_remove(M_MAX_MSGSIZE);
    expect("removed everywhere", M_MAX_MSGSIZE, {"2048", 0, 2048000});
    qnc_set_did(1);
    expect("removed in the block", M_MAX_MSGSIZE, {"2048", 0, 2048000});
    qnc_set_did(0);

    // Reloads: a good one gives its values at once, a failed one keeps them.
    const std::string one = dir.write("one.conf", "max_msgsize 10\nlog_milliseconds true\n");
    ASSERT_EQ(qnc_read_keep(one.c_str()), 0);
    expect("first read", M_MAX_MSGSIZE, {"10", 0, 10000});
    expect("first read", M_LOG_MILLISECONDS, {"true", 1, 0});
    const std::string two = dir.write("two.conf", "max_msgsize 20b\n");
    ASSERT_EQ(qnc_read_keep(two.c_str()), 0);
    expect("second read", M_MAX_MSGSIZE, {"20b", 0, 20});
    expect("second read", M_LOG_MILLISECONDS, {"false", 0, 0});
    EXPECT_NE(qnc_read_keep(dir.file("missing.conf").c_str()), 0);
    expect("failed read", M_MAX_MSGSIZE, {"20b", 0, 20});
    qnc_clear();
    EXPECT_STREQ(qnc_get(M_MAX_MSGSIZE), "");
    EXPECT_EQ(qnc_nget(M_MAX_MSGSIZE), 0);
}

TEST_F(StoreTest, WhyNamesTheBranchThatCounted) {
    struct Case {
        int id;
        int count;
        const char* word;
    } cases[] = {
        {-1, 0, "one"},
        {M_VDOMAIN, 0, "vdomain"},
        {M_LOG_LEVEL, 1, "this bit"},
        {M_SYSADMIN, 0, "real value of i"},
    };
    for (const Case& c : cases) {
        std::string word;
        EXPECT_EQ(qnc_why(c.id, word), c.count);
        EXPECT_EQ(word, c.word);
    }
}

TEST_F(StoreTest, TextsStayValidWhileOtherValuesAreAdded) {
    qnc_putn(M_GATEWAY, "first");
    const char* first = qnc_get(M_GATEWAY);
    for (int i = 0; i < 1000; ++i) qnc_putn(M_GATEWAY, "more");
    EXPECT_STREQ(first, "first");
}

TEST_F(StoreTest, MessagesAreCutAndEndInANewline) {
    std::string big(2000, 'x');
    EXPECT_EQ(qnc_putn(M_MAX_RCVD, big.c_str()), QNC_NOTINT);
    ASSERT_EQ(messages().error.size(), 1u);
    EXPECT_EQ(messages().error[0].size(), 506u);
    EXPECT_EQ(messages().error[0].back(), '\n');
    std::string gathered = serrors();
    EXPECT_EQ(gathered.size(), 511u);
    EXPECT_EQ(gathered.back(), '\n');
    // Outside text is data, never a format.
    qnc_putn(M_MAX_RCVD, "%s%n%d");
    EXPECT_TRUE(any_contains(messages().error, "value too large %s%n%d becomes 0"));
}

TEST_F(StoreTest, RowAccessors) {
    EXPECT_EQ(qnc_find("smtp_port"), M_SMTP_PORT);
    EXPECT_EQ(qnc_find("SMTP_PORT"), -1);
    EXPECT_EQ(qnc_find("loglvl"), M_LOG_LEVEL);
    EXPECT_EQ(qnc_find("max_rcpt_ssn"), M_MAX_RCPTS_SESSION);
    EXPECT_EQ(qnc_find("no_such_setting"), -1);
    EXPECT_EQ(qnc_find(nullptr), -1);
    EXPECT_STREQ(qnc_name(M_WORK), "work_path");
    EXPECT_STREQ(qnc_default(M_WORK), "./work/");
    EXPECT_STREQ(qnc_default(M_SYSADMIN), "");
    EXPECT_EQ(qnc_fallback(M_BOMB_DIR), M_WORK);
    EXPECT_EQ(qnc_fallback(M_SYSADMIN), 0);
    EXPECT_EQ(qnc_flags(M_SMTP_PORT) & (F_COMMA_SEP | F_MULTI), F_COMMA_SEP | F_MULTI);
    EXPECT_STREQ(qnc_help(C_VORTANE), "brindle-internal");
    EXPECT_STRNE(qnc_help(M_SMTP_PORT), "");
}

}  // namespace
