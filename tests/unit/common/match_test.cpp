// match_test.cpp - the wildcard, IP, domain and address matchers, the
// exception lists, and the domain classes behind lib_isme built from a real
// settings file.
#include "common/match.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "testutil.h"

namespace {

using qn::lib_matchip;
using qn::match_wild;
using qn::match_wild_s;

// One row for any matcher that takes a pattern and a text. The literal test leaves the pattern
// empty because lib_isip looks at the text alone.
struct WildCase {
    const char* pattern;
    const char* text;
    int expect;
};

TEST(MatchWild, SetsRangesNegationEscapes) {
    // A ] directly after [ or [^ is a member of the set, not its end, and a - at either edge
    // stands for itself. In the signed comparison \xa0 is -96, so a range from it up to z holds
    // every ASCII letter, while one from a (97) to -96 is empty.
    const WildCase cases[] = {
        {"*", "", 1},
        {"*", "anything", 1},
        {"", "", 1},
        {"", "a", 0},
        {"a[^0-9]c", "abc", 1},
        {"a[^0-9]c", "a5c", 0},
        {"[]x]", "]", 1},
        {"[]x]", "x", 1},
        {"[]x]", "y", 0},
        {"[^]a]", "]", 0},
        {"[^]a]", "b", 1},
        {"[-a]", "-", 1},
        {"[a-]", "-", 1},
        {"[a-]", "b", 0},
        {"[a-c-e]", "d", 1},  // the upper end of a range starts the next one
        {"[a-c-e]", "f", 0},
        {"[abc", "b", 1},  // an unclosed set ends with the pattern
        {"[abc", "d", 0},
        {"[\xa0-z]", "a", 1},  // range ends compare as signed bytes
        {"[a-\xa0]", "b", 0},
        {"a\\*", "a*", 1},
        {"a\\*", "ab", 0},
        {"\\[x]", "[x]", 1},
        {"a\\", "a\\", 0},  // a '\' ending the pattern matches nothing
        {"?", "", 0},
        {"?", "a", 1},
        {"a?c", "abc", 1},
        {"*a*b", "xxaxxb", 1},
        {"*a*b", "xxaxxbc", 0},
        {"a**b", "ab", 1},
        {"*.example.com", "mail.example.com", 1},
        {"*.example.com", "example.com", 0},
        {"x[0-9]*y", "x5zzzy", 1},
        {"ABC", "abc", 0},
        {"*[0-9]", "abc", 0},
        {"ab*", "a", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_wild(c.pattern, c.text), c.expect) << c.pattern << " / " << c.text;
        // domatch takes the text first and the pattern second, the reverse of match_wild; for the
        // same pair both have to give the same answer.
        EXPECT_EQ(qn::domatch(c.text, c.pattern), c.expect) << c.pattern << " / " << c.text;
    }
    // Many stars against a long text that almost matches end quickly.
    EXPECT_EQ(match_wild("*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(200, 'a')), 0);
}

TEST(MatchWild, SimplePattern) {
    // In this simpler form the star and the backslash escape are special, while ? and brackets
    // stand for themselves: a?c matches the text a?c but not abc. Case counts, and a lone
    // backslash at the end of the pattern matches nothing, as in match_wild.
    const WildCase cases[] = {
        {"*", "", 1},
        {"*.example?", "mail.example?", 1},
        {"*.example?", "mail.examples", 0},
        {"a?c", "abc", 0},
        {"a?c", "a?c", 1},
        {"[a]", "a", 0},
        {"[a]", "[a]", 1},
        {"a\\*", "a*", 1},
        {"a\\*", "ab", 0},
        {"a\\", "a\\", 0},
        {"a\\", "a", 0},
        {"*b*", "abc", 1},
        {"*@example.com", "joe@example.com", 1},
        {"*@example.com", "joe@Example.com", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_wild_s(c.pattern, c.text), c.expect) << c.pattern << " / " << c.text;
}

TEST(MatchIp, PatternsRangesAndNegation) {
    const WildCase cases[] = {
        {"!10.*", "10.0.0.1", 0},
        {"!10.*", "11.0.0.1", 1},
        {"10.1.*", "10.1.2.3", 1},
        {"10.1.*", "10.12.2.3", 0},
        {"10.0.0.1", "10.0.0.1", 1},
        {"10.0.0.1", "10.0.0.10", 0},
        {"192.168.1-9.*", "192.168.5.77", 1},
        {"192.168.1-9.*", "192.168.10.77", 0},
        {"192.168.-3.5-", "192.168.2.250", 1},
        {"192.168.-3.5-", "192.168.4.250", 0},
        {"192.168.-3.5-", "192.168.2.4", 0},
        {"!192.168.1-9.*", "192.168.5.1", 0},
        {"!192.168.1-9.*", "192.168.50.1", 1},
        {"10..1.1-2", "10..1.1", 0},
        {"10.0.0.1-2", "10..0.1", 0},
        {"10.0.0-", "10.0.0.5", 0},     // three octets only
        {"10.0.0.1-3", "10.0.0", 0},    // the address lacks an octet
        {"10.0.0.5-1", "10.0.0.3", 0},  // a reversed range holds nothing
        {"1.2.3.-", "1.2.3.200", 1},
        {"*.*.*.1-5", " 10.0.0.3\t", 1},
        {"*.*.*.1-5", "  ", 0},
        {"010.0.0.1-9", "10.0.0.4", 1},  // octets compare as numbers
    };
    for (const auto& c : cases)
        EXPECT_EQ(lib_matchip(c.pattern, c.text), c.expect) << c.pattern << " / " << c.text;

    // match_dash handles a single octet. The star takes any text, even a letter, while plain
    // numbers compare by value, so 5 equals 05. An open upper end still keeps its lower limit, so
    // 7- refuses 6.
    EXPECT_EQ(qn::match_dash("*", "x"), 1);
    EXPECT_EQ(qn::match_dash("5", "05"), 1);
    EXPECT_EQ(qn::match_dash("-", "200"), 1);
    EXPECT_EQ(qn::match_dash("7-", "6"), 0);
}

TEST(MatchIp, IpLiterals) {
    const WildCase cases[] = {
        {"", "1.2.3.4", 1},  {"", "[1.2.3.4]", 1}, {"", "1.2.3", 0},     {"", "1.2.3.4.", 0},
        {"", ".1.2.3", 0},   {"", "1..2.3", 0},    {"", "1.2.3.4.5", 0}, {"", "a.b.c.d", 0},
        {"", "", 0},         {"", "[]", 0},        {"", "999.1.1.1", 1}, {"", "1.2.3.4]", 1},
        {"", "[1.2.3.]", 0}, {"", "1.2.3.4x", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(qn::lib_isip(c.text), c.expect) << c.text;
}

// Every test starts from the tables empty and the store as the server has
// it after reading a settings file (here an empty one, or the one of a
// fixture below).
class MatchStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // The matcher's tables live outside the store and outlast a test, so they are reset
        // separately from the settings.
        qn::match_reset_for_test();
        dir_ = testutil::make_tmpdir("match_");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        qn::qnc_reset_for_test();
        qn::match_reset_for_test();
        testutil::remove_tree(dir_);
    }
    // Replaces the whole store with the given text; values put in by hand before this call are
    // gone afterwards, so tests add theirs after it.
    void read_settings(const char* text) {
        qn::qnc_reset_for_test();
        const std::string path = dir_ + "/quarn.conf";
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        // Closing flushes the text to disk; without it qnc_read could find an empty or partial
        // file.
        std::fclose(f);
        // Any result other than -1 is accepted, so this helper is less strict than a check for 0
        // would be. A failure here ends the helper, not the calling test.
        ASSERT_NE(qn::qnc_read(path.c_str()), -1);
    }
    std::string dir_;
};

// The fast table of ban_ip must answer exactly as trying every value with
// lib_matchip does, whatever the values look like.
TEST_F(MatchStore, FastTableAgreesWithPlainMatching) {
    struct Case {
        std::vector<const char*> values;
        const char* addr;
        int expect;
    };
    const Case cases[] = {
        {{"10.0.0.1", "172.16.*", "10.1.1-5.*"}, "10.0.0.1", 1},
        {{"10.0.0.1", "172.16.*", "10.1.1-5.*"}, "10.0.0.2", 0},
        {{"10.0.0.1", "172.16.*", "10.1.1-5.*"}, "10.0.0.10", 0},
        {{"10.0.0.1", "172.16.*", "10.1.1-5.*"}, "172.16.9.9", 1},
        {{"10.0.0.1", "172.16.*", "10.1.1-5.*"}, "10.1.3.7", 1},
        {{"10.0.0.1", "172.16.*", "10.1.1-5.*"}, "10.1.6.7", 0},
        {{"!192.168.1.1"}, "192.168.1.1", 0},
        {{"!192.168.1.1"}, "192.168.1.2", 1},  // a negated plain value
        {{"!10.*", "10.0.0.7"}, "10.0.0.7", 1},
        {{"!10.*", "10.0.0.7"}, "10.0.0.8", 0},
        {{"!10.*", "10.0.0.7"}, "11.0.0.1", 1},
        {{"1\\0.0.0.1"}, "10.0.0.1", 1},  // an escape is a pattern, not a plain value
        {{"300.1.1.44"}, "300.1.1.44", 1},
        {{}, "10.0.0.1", 0},
    };
    for (const auto& c : cases) {
        read_settings("");
        // Drops the table the previous case built. Otherwise the check for no table yet would be
        // answered from old values.
        qn::lib_prepfastmatchip(0);
        int direct = 0;
        for (const char* v : c.values) {
            ASSERT_EQ(qn::qnc_putn(qn::M_BAN_IP, v), qn::QNC_OK) << v;
            // Builds the reference answer by trying the values one at a time and joining the
            // results with OR.
            direct |= lib_matchip(v, c.addr);
        }
        // Checks the row itself first: if plain matching already disagrees with the expected
        // number, comparing the table with it would mean nothing.
        ASSERT_EQ(direct, c.expect) << c.addr;
        // Without a table the fast lookup gives 0 even for an address that is in the values, so a
        // 0 from it alone does not mean the address is unlisted.
        EXPECT_EQ(qn::lib_fastmatchipconf(qn::M_BAN_IP, c.addr), 0) << "no table yet";
        // The general lookup runs once before and once after the table is built; the caller must
        // get the same answer either way.
        EXPECT_EQ(qn::lib_matchipconf(qn::M_BAN_IP, c.addr), c.expect) << "values: " << c.addr;
        qn::lib_prepfastmatchipconf(qn::M_BAN_IP, 0);
        EXPECT_EQ(qn::lib_fastmatchipconf(qn::M_BAN_IP, c.addr), c.expect) << "table: " << c.addr;
        EXPECT_EQ(qn::lib_matchipconf(qn::M_BAN_IP, c.addr), c.expect) << "table: " << c.addr;
    }
}

TEST_F(MatchStore, TablesAreRebuiltAndDropped) {
    read_settings("");
    ASSERT_EQ(qn::qnc_putn(qn::M_FORWARD_FROM_IP, "10.0.0.1"), qn::QNC_OK);
    qn::lib_prepfastmatchipconf(qn::M_FORWARD_FROM_IP, 0);
    ASSERT_EQ(qn::qnc_putn(qn::M_FORWARD_FROM_IP, "10.0.0.2"), qn::QNC_OK);
    // The table holds the values it was built from until it is rebuilt.
    EXPECT_EQ(qn::lib_matchipconf(qn::M_FORWARD_FROM_IP, "10.0.0.2"), 0);
    qn::lib_prepfastmatchipconf(qn::M_FORWARD_FROM_IP, 1);
    EXPECT_EQ(qn::lib_matchipconf(qn::M_FORWARD_FROM_IP, "10.0.0.2"), 1);
    qn::lib_prepfastmatchip(1);
    EXPECT_EQ(qn::lib_fastmatchipconf(qn::M_FORWARD_FROM_IP, "10.0.0.2"), 0);
    EXPECT_EQ(qn::lib_matchipconf(qn::M_FORWARD_FROM_IP, "10.0.0.2"), 1);
    // A setting that never gets a table is matched value by value.
    ASSERT_EQ(qn::qnc_putn(qn::M_TARPIT_EXCEPT, "!10.0.0.9"), qn::QNC_OK);
    EXPECT_EQ(qn::lib_matchipconf(qn::M_TARPIT_EXCEPT, "10.0.0.8"), 1);
    EXPECT_EQ(qn::lib_matchipconf(qn::M_TARPIT_EXCEPT, "10.0.0.9"), 0);
}

TEST_F(MatchStore, ExceptionLists) {
    read_settings("");
    // A value is a key pattern, a blank and a comma-separated list. The last one has no blank and
    // so no list, and must not match even an empty text.
    for (const char* v : {"bl.example 10.0.0.*,192.168.1.1", "*.other 172.16.*", "nokeyline"})
        ASSERT_EQ(qn::qnc_putn(qn::M_RBL_EXCEPT_IP, v), qn::QNC_OK);
    for (const char* v : {"reject *@spam.test,<bad@x.org>", "vanish *@quiet.test"})
        ASSERT_EQ(qn::qnc_putn(qn::M_BAD_MAIL, v), qn::QNC_OK);
    struct Case {
        int id;
        const char* key;
        const char* text;
        int kind;
        int expect;
    };
    const Case cases[] = {
        {qn::M_RBL_EXCEPT_IP, "bl.example", "10.0.0.9", qn::SKIP_IP, 1},
        {qn::M_RBL_EXCEPT_IP, "bl.example", "192.168.1.1", qn::SKIP_IP, 1},
        {qn::M_RBL_EXCEPT_IP, "bl.example", "172.16.0.1", qn::SKIP_IP, 0},
        {qn::M_RBL_EXCEPT_IP, "x.other", "172.16.0.1", qn::SKIP_IP, 1},
        {qn::M_RBL_EXCEPT_IP, "BL.example", "10.0.0.9", qn::SKIP_IP, 0},
        {qn::M_RBL_EXCEPT_IP, "nokeyline", "", qn::SKIP_PLAIN, 0},
        {qn::M_BAD_MAIL, "reject", "a@spam.test", qn::SKIP_ADDR, 1},
        {qn::M_BAD_MAIL, "reject", "<bad@x.org>", qn::SKIP_ADDR, 1},
        {qn::M_BAD_MAIL, "vanish", "a@spam.test", qn::SKIP_ADDR, 0},
        {qn::M_BAD_MAIL, "vanish", "b@quiet.test", qn::SKIP_ADDR, 1},
        {qn::M_BAD_MAIL, "reject", "bad@x.org", qn::SKIP_PLAIN, 0},  // brackets count here
        {qn::M_BAD_MAIL, "reject", "z@spam.test", qn::SKIP_PLAIN, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qn::lib_matchskipconf(c.id, c.key, c.text, c.kind), c.expect)
            << c.key << " / " << c.text << " kind " << c.kind;
}

// Domain classes from a settings file with host domains, a legacy vdomain
// line and a domain block.
class DomainClasses : public MatchStore {
  protected:
    void SetUp() override {
        // The base setup has to run first because read_settings writes into the directory it
        // makes.
        MatchStore::SetUp();
        // The first host_domain becomes the primary name although ma* would match it too. One
        // virtual domain comes from a vdomain line with an address and mixed-case name, the other
        // from a block without an address. The ban_ip inside the block differs from the global
        // one, so a lookup shows which scope answered.
        read_settings(
            "host_domain mail.example.com\n"
            "host_domain other.example\n"
            "host_domain *.wild.test\n"
            "host_domain [10.0.0.1]\n"
            "host_domain ma*\n"
            "ban_ip 10.0.0.66\n"
            "vdomain p1 10.0.0.5 Virt.Example /drop/v1\n"
            "domain other.virt\n"
            "prefix p2\n"
            "suffix s2\n"
            "drop_path /drop/v2\n"
            "ban_ip 10.9.9.9\n"
            "end_domain\n");
        // The table is built from the store, so this has to follow the reading of the settings.
        qn::lib_prepdomtable(0);
    }
};

TEST_F(DomainClasses, IsMe) {
    struct Case {
        const char* name;
        int cls;
    };
    // Case, one trailing dot and a trailing newline do not change the class. An address is found
    // with or without its brackets. mars.example is local through ma*, while wild.test stays
    // remote because *.wild.test wants something before the dot.
    const Case cases[] = {
        {"mail.example.com", qn::DOM_PRIMARY},
        {"MAIL.Example.Com.", qn::DOM_PRIMARY},
        {"mail.example.com\n", qn::DOM_PRIMARY},
        {"other.example", qn::DOM_LOCAL},
        {"[10.0.0.1]", qn::DOM_LOCAL},
        {"10.0.0.1", qn::DOM_LOCAL},
        {"a.wild.test", qn::DOM_LOCAL},
        {"mars.example", qn::DOM_LOCAL},
        {"virt.example", qn::DOM_VIRTUAL},
        {"other.virt", qn::DOM_VIRTUAL},
        {"remote.org", qn::DOM_REMOTE},
        {"wild.test", qn::DOM_REMOTE},
        {"", qn::DOM_REMOTE},
        {"x", qn::DOM_REMOTE},
    };
    for (const auto& c : cases) EXPECT_EQ(qn::lib_isme(c.name), c.cls) << c.name;

    qn::lib_adddomtable("learnt.host", 0);
    EXPECT_EQ(qn::lib_isme("learnt.host"), qn::DOM_LOCAL);
    // The brackets are not part of the stored name, so an address learnt with them is found
    // without them.
    qn::lib_adddomtable("[192.0.2.7]", 0);
    EXPECT_EQ(qn::lib_isme("192.0.2.7"), qn::DOM_LOCAL);
    qn::lib_prepdomtable(1);  // a reload forgets names learnt at run time
    EXPECT_EQ(qn::lib_isme("learnt.host"), qn::DOM_REMOTE);
    EXPECT_EQ(qn::lib_isme("mail.example.com"), qn::DOM_PRIMARY);
}

TEST_F(DomainClasses, VirtualDomainLookups) {
    std::string prefix, drop, domain;
    ASSERT_EQ(qn::lib_findvdom("VIRT.example", &prefix, &drop), 1);
    EXPECT_EQ(prefix, "p1");
    // rfind with position 0 tests for a leading part, so the check holds whether or not the stored
    // path gained a slash at its end.
    EXPECT_EQ(drop.rfind("/drop/v1", 0), 0u) << drop;
    // Either output pointer may be null when the caller does not need that value; the return value
    // alone tells whether the domain was found.
    ASSERT_EQ(qn::lib_findvdom("other.virt", &prefix, nullptr), 1);
    EXPECT_EQ(prefix, "p2");
    EXPECT_EQ(qn::lib_findvdom("mail.example.com", nullptr, nullptr), 0);

    // The way back from an address to its domain gives the name in lower case, though the settings
    // file wrote Virt.Example.
    ASSERT_EQ(qn::lib_find_ipvdomain("10.0.0.5", &domain), 1);
    EXPECT_EQ(domain, "virt.example");
    EXPECT_EQ(qn::lib_find_ipvdomain("10.0.0.6", &domain), 0);
    // The other.virt block has no address of its own, and neither its suffix nor the word noip may
    // be taken for one.
    EXPECT_EQ(qn::lib_find_ipvdomain("s2", nullptr), 0);
    EXPECT_EQ(qn::lib_find_ipvdomain("noip", nullptr), 0);
}

TEST_F(DomainClasses, DomainPatterns) {
    // The four lower-case words stand for classes: local covers host and virtual domains together,
    // and an empty name counts as remote. Anything else is a wildcard compared without regard to
    // case or a trailing dot, which is why LOCAL matches the name local but not a local host.
    const WildCase cases[] = {
        {"local", "mail.example.com.", 1},
        {"local", "virt.example", 1},
        {"local", "remote.org", 0},
        {"local", "", 0},
        {"remote", "remote.org", 1},
        {"remote", "mail.example.com", 0},
        {"remote", "", 1},
        {"hostdomains", "other.example", 1},
        {"hostdomains", "virt.example", 0},
        {"vdomains", "VIRT.example", 1},
        {"vdomains", "other.example", 0},
        {"LOCAL", "local", 1},  // not a class word: a wildcard
        {"LOCAL", "mail.example.com", 0},
        {"*.Example.COM", "MAIL.example.com", 1},
        {"*.example.com", "mail.example.com.", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qn::lib_matchdom(c.pattern, c.text), c.expect) << c.pattern << " / " << c.text;
}

TEST_F(DomainClasses, AddressPatterns) {
    // Here the class word is accepted in any case, unlike in lib_matchdom, so *@LOCAL works. The
    // part before the @ keeps its case, so Joe@local refuses joe. An ordinary domain wildcard is
    // case-sensitive too: *@*.org does not match remote.ORG. Angle brackets are ignored on both
    // sides, and an empty pattern or text does not match.
    const WildCase cases[] = {
        {"*@LOCAL", "joe@mail.example.com", 1},
        {"*@local", "joe@mail.example.com", 1},
        {"Joe@local", "joe@mail.example.com", 0},
        {"joe@local", "joe@mail.example.com", 1},
        {"joe@local", "joe@remote.org", 0},
        {"a*@local", "abc@mail.example.com.", 1},
        {"*@remote", "joe@remote.org", 1},
        {"*@remote", "joe", 1},  // no domain is class 0
        {"*@remote", "joe@other.example", 0},
        {"*@vdomains", "<x@virt.example>", 1},
        {"<*@hostdomains>", "x@other.example", 1},
        {"*@hostdomains", "x@virt.example", 0},
        {"*@*.org", "joe@remote.org", 1},
        {"*@*.org", "joe@remote.ORG", 0},
        {"*@loc*", "a@local", 1},  // a star makes the domain part a wildcard
        {"*@loc*", "a@mail.example.com", 0},
        {"joe@", "joe@", 1},
        {"", "x", 0},
        {"x", "", 0},
        {"*", "<anyone@anywhere>", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qn::lib_matchaddr(c.pattern, c.text), c.expect) << c.pattern << " / " << c.text;
}

// The fast table mirrors the global values; in a domain block the block's
// own values answer.
TEST_F(DomainClasses, FastTableInsideDomainBlock) {
    qn::lib_prepfastmatchip(0);
    qn::lib_prepfastmatchipconf(qn::M_BAN_IP, 0);
    EXPECT_EQ(qn::lib_matchipconf(qn::M_BAN_IP, "10.0.0.66"), 1);
    EXPECT_EQ(qn::lib_matchipconf(qn::M_BAN_IP, "10.9.9.9"), 0);
    const int block = qn::qnc_find_did(qn::D_DOMAIN, "other.virt");
    // Id 0 is the global scope, so a block that was really found has to have a higher one; with 0
    // the checks below would silently run against the global values.
    ASSERT_GT(block, 0);
    qn::qnc_set_did(block);
    EXPECT_EQ(qn::lib_matchipconf(qn::M_BAN_IP, "10.9.9.9"), 1);
    EXPECT_EQ(qn::lib_matchipconf(qn::M_BAN_IP, "10.0.0.66"), 0);
    // The current scope is shared state that stays until it is changed, so the test goes back to
    // the global one.
    qn::qnc_set_did(0);
}

}  // namespace
