// lists_test.cpp - lists.dat, the list addresses, info.dat, limits, the
// throttle, and the drop files both servers find through the shared unit.
#include "quarncast/lists.h"

#include <gtest/gtest.h>

#include "castfixture.h"
#include "shared/hashdir.h"
#include "shared/listdrop.h"

namespace {

using castfix::CastTest;
using namespace cast;

TEST_F(CastTest, ListsStandInReverseOrderWithTheirAddresses) {
    write_conf({"host_domain host.test"});
    lists(
        "# two lists and a third\n"
        "title before any list is ignored\n"
        "list x@d.com\n"
        "domain e.com\n"
        "moderator Ann <ann@d.com>\n"
        "Moderator bob@d.com\n"
        "list plain\n"
        "list full\n"
        "from owner@f.test\n"
        "list part\n"
        "from base\n"
        "domain p.test\n"
        "list\n"
        "title of no list\n");
    LIST* l = list_top();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l_str(l, L_LIST), "part");
    EXPECT_EQ(l_str(l, L_TITLE), "");  // the nameless list and its options are left out
    EXPECT_NE(log().find("list without a name, ignored with its options"), std::string::npos);
    EXPECT_EQ(list_email(l), "base@p.test");
    EXPECT_EQ(list_request(l), "base-request@p.test");
    EXPECT_EQ(list_bounce(l), "part-bounce@p.test");

    l = list_find_name("FULL");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(list_email(l), "owner@f.test");
    EXPECT_EQ(list_request(l), "owner@f.test");
    EXPECT_EQ(list_bounce(l), "full-bounce@host.test");

    l = list_find_name("plain");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(list_email(l), "plain@host.test");

    // The domain given with the name wins over the domain line.
    l = list_find_name("x@d.com");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l_str(l, L_DOMAIN), "d.com");
    EXPECT_EQ(list_email(l), "x@d.com");
    EXPECT_EQ(list_request(l), "x-request@d.com");
    EXPECT_EQ(list_bounce(l), "x-bounce@d.com");
    // Repeated moderator lines add up, and every address counts.
    EXPECT_EQ(l_str(l, L_MODERATOR), "Ann <ann@d.com>,bob@d.com");
    EXPECT_TRUE(list_ismod(l, "ANN@d.com"));
    EXPECT_TRUE(list_ismod(l, "bob@d.com"));
    EXPECT_FALSE(list_ismod(l, "eve@d.com"));
    list_setmod(true);
    EXPECT_TRUE(list_ismod(l, "eve@d.com"));
    list_setmod(false);

    EXPECT_EQ(l_str(list_find_name("x@d.com")->next.get(), L_LIST), "");
    EXPECT_EQ(list_find_name("none"), nullptr);
    // Without a list: the command robot's address.
    EXPECT_EQ(list_email(nullptr), "listserv@host.test");
    EXPECT_EQ(list_bounce(nullptr), "listserv-bounce@host.test");
    write_conf({"host_domain host.test", "quarncast_domain lists.test", "quarncast_robot robot"});
    EXPECT_EQ(list_request(nullptr), "robot@lists.test");
    EXPECT_EQ(list_email(list_find_name("plain")), "plain@lists.test");
}

TEST_F(CastTest, LimitsAndNumbers) {
    lists(
        "list a\nmax_size 5\nmax_per_user -3\nthrottle_hourly 2k\n"
        "list b\nthrottle_hourly 1m\nmax_per_user 7\n"
        "list c\n");
    LIST* a = list_find_name("a");
    LIST* b = list_find_name("b");
    LIST* c = list_find_name("c");
    EXPECT_EQ(list_max_size(a), 5000);
    EXPECT_EQ(list_max_size(c), 40000);
    EXPECT_EQ(max_per_hour(a), 200);
    EXPECT_EQ(max_per_hour(b), 7);
    EXPECT_EQ(max_per_hour(c), 200);
    EXPECT_EQ(l_num(a, L_THROTTLE_HOURLY), 2000);
    EXPECT_EQ(l_num(b, L_THROTTLE_HOURLY), 1000000);
    EXPECT_EQ(l_num(a, L_MAX_SIZE), 5);
    EXPECT_FALSE(l_true(c, L_ARCHIVE));
    EXPECT_FALSE(l_notfalse(c, L_ARCHIVE));
}

TEST_F(CastTest, HourlyThrottleFollowsTheClock) {
    qn::clock_set_for_test(1800000000);
    lists("list t\nthrottle_hourly 2\nlist free\n");
    LIST* t = list_find_name("t");
    EXPECT_FALSE(throttle_hit_limit(t));
    throttle_increment(t);
    throttle_increment(t);
    EXPECT_TRUE(throttle_hit_limit(t));
    qn::clock_advance_for_test(3600 * 1000);
    EXPECT_TRUE(throttle_hit_limit(t));  // not more than an hour yet
    qn::clock_advance_for_test(1000);
    EXPECT_FALSE(throttle_hit_limit(t));
    EXPECT_FALSE(throttle_hit_limit(list_find_name("free")));
    EXPECT_NE(log().find("list 't' has hit hourly throttle limit - sent '2' with limit of '2'"),
              std::string::npos);
}

TEST_F(CastTest, InfoFileKeepsTheArchiveCounterAndStatistics) {
    lists("list news\n");
    LIST* l = list_top();
    EXPECT_TRUE(testutil::exists(dir_ + "/lists/news"));
    l->upto = 2;
    stats_add(l, S_SENT, 1234);
    stats_add(l, S_SENT, 1);
    ASSERT_TRUE(list_write_info(l));
    const std::string info = get("lists/news/info.dat");
    EXPECT_EQ(info.substr(0, 7), "upto 2\n");
    EXPECT_NE(info.find("stats 1 2 1235\n"), std::string::npos);
    EXPECT_EQ(testutil::count_of(info, "stats "), 7);
    EXPECT_FALSE(testutil::exists(dir_ + "/lists/news/info.new"));

    // Read back by a new chain; a kind outside the table is ignored.
    put("lists/news/info.dat", info + "stats 25 9 9\nstats 19 4 5\n");
    lists("list news\n");
    l = list_top();
    EXPECT_EQ(l->upto, 2);
    EXPECT_EQ(l->stats_n[1], 2);
    EXPECT_EQ(l->stats_k[1], 1235);
    EXPECT_EQ(l->stats_n[19], 4);

    // A list whose directory went away cannot save its state, and says so.
    testutil::remove_tree(dir_ + "/lists/news");
    EXPECT_FALSE(list_write_info(l));
    EXPECT_NE(log().find("Cannot write (" + dir_ + "/lists/news/info.dat)"), std::string::npos);
}

TEST_F(CastTest, ListsDatChangesAreSeenOnce) {
    lists("list one\n");
    check_config();  // the first look always reloads
    ASSERT_NE(list_find_name("one"), nullptr);
    put("lists/lists.dat", "list one\nlist two\n");
    check_config();
    EXPECT_NE(list_find_name("two"), nullptr);
    // A settings file that turns unreadable keeps the values of the last read.
    testutil::write_file(conf_, "#include /nowhere/at/all\nquarncast_path /elsewhere\n");
    ::unlink(conf_.c_str());
    EXPECT_FALSE(ini_reload(conf_));
    EXPECT_EQ(ini_get(qn::I_QUARNCAST_PATH), dir_ + "/lists");
}

TEST_F(CastTest, DropFilesAreTheOnesTheSmtpServerWrites) {
    struct Case {
        const char* conf;   // extra settings
        const char* lists;  // lists.dat
        const char* list;   // the list asked for ("" the robot)
        const char* address;
        const char* expect;  // relative to the drop directory, "%" for the hashed part
    } cases[] = {
        {"", "list news\n", "news", "news-request", "news-request"},
        {"", "list x@d.com\ndomain e.com\n", "x@d.com", "x-bounce", "d.comx-bounce"},
        {"", "list g\ndomain g.test\nlist_global true\n", "g", "g", "g"},
        {"", "list g\ndomain a.test\ndomain b.test\n", "g", "g", "b.testg"},
        {"", "list r\n", "", "", "listserv"},
        {"quarncast_robot cmds", "list r\n", "", "", "cmds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lists) + c.address);
        write_conf({"drop_path " + dir_ + "/mail/", c.conf});
        lists(c.lists);
        const LIST* l = *c.list ? list_find_name(c.list) : nullptr;
        EXPECT_EQ(list_drop_path(l, c.address), dir_ + "/mail/" + c.expect);
    }

    // Hashed by the address name, in quarncast_drop_path, else the lists.dat
    // line, else drop_path.
    write_conf({"drop_path " + dir_ + "/mail/", "hash_spool 3"});
    lists("drop_path " + dir_ + "/ldrop\nlist news\ndomain n.test\n");
    std::string d = dir_ + "/ldrop/";
    ASSERT_EQ(qn::hash_new(d, "news-bounce", "", 3, 0), 1);
    EXPECT_EQ(list_drop_path(list_top(), "news-bounce"), d + "/n.testnews-bounce");
    std::string r = dir_ + "/ldrop/";
    ASSERT_EQ(qn::hash_new(r, "listserv", "", 3, 0), 1);
    EXPECT_EQ(list_drop_path(nullptr, ""), r + "/listserv");
    write_conf({"drop_path " + dir_ + "/mail/", "quarncast_drop_path " + dir_ + "/own/"});
    EXPECT_EQ(list_drop_path(list_top(), "news"), dir_ + "/own/n.testnews");

    // A name that could leave the directory has no drop file.
    lists("list ../up\n");
    EXPECT_EQ(list_drop_path(list_top(), "../up"), "");
}

}  // namespace
