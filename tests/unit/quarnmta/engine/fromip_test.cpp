// fromip_test.cpp - per-client hourly recipient limits.
//
// Drives fromip_add and fromip_check directly: counting, the local and
// remote limits (global and per IP pattern), the exemptions by name and by
// IP, the hourly ageing, pruning of a full table and the guard areas.
#include "quarnmta/engine/fromip.h"

#include <gtest/gtest.h>

#include "quarnmta/dns/dns_test_util.h"
#include "shared/clock.h"

namespace {

// Exercises the recipient counters of the fromip unit against a fresh unit and temporary directory
// per test. Settings written with set take effect once refresh has run the ageing routine. The
// same routine lowers the counters when hour_passes has set its timer back. Tests read a verdict
// by calling fromip_add with two zeros, which leaves the counters alone, or by giving counts
// straight to fromip_check: 0 means within the limits, 1 over the local limit, 2 over the remote
// one.
class Fromip : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("dns");
        // A fatal assertion returns from SetUp, so the unit is not set up on an empty path.
        ASSERT_FALSE(dir_.empty());
        dnstest::fresh_unit(dir_);
        mta::fromip_init();
    }
    void TearDown() override {
        qn::log_reset_for_test();
        testutil::remove_tree(dir_);
    }
    // Replaces the whole list of values for a setting, keeping the given order. Order matters for
    // the limits: the first value supplies the global limit and the later ones are patterns tried
    // in turn.
    static void set(int id, std::initializer_list<const char*> values) {
        qn::qnc_remove(id);
        for (const char* v : values) qn::qnc_putn(id, v);
    }
    // Takes the limits from the settings without ageing anything.
    static void refresh() {
        // With the timer at the present second no interval has elapsed, so the call below loads
        // the limits and leaves the counters alone.
        mta::fromip_state().last_age = qn::clock_now();
        mta::fromip_age();
    }
    static void hour_passes() {
        // Backdating by exactly one interval is enough to make ageing due, so each call to this
        // helper lowers the counters once.
        mta::fromip_state().last_age = qn::clock_now() - mta::FROMIP_AGE_EVERY;
        mta::fromip_age();
    }
    std::string dir_;
};

}  // namespace

// The bucket is the magnitude of the signed byte sum, modulo 100. Signedness shows in the rows
// with high bytes: "\xff" gives 1 where an unsigned sum of 255 would give 55, and "\x9c\x9c" gives
// 0 where 312 would give 12.
TEST_F(Fromip, BucketsSumSignedBytes) {
    struct {
        const char* key;
        int bucket;
    } cases[] = {
        {"", 0},
        {"a", 97},
        {"ab", 95},       // 97 + 98 = 195
        {"\xff", 1},      // -1
        {"\x9c\x9c", 0},  // -100 - 100 = -200
        {"\x80", 28},     // -128
        {"mail.example.org", 0},
    };
    int sum = 0;
    for (const char* p = "mail.example.org"; *p; p++) sum += *p;
    // Index 6 is the row for the host name, so a row inserted before it means changing this index.
    // The sum is 1587, which makes the bucket 87.
    cases[6].bucket = sum % 100;
    for (const auto& c : cases) EXPECT_EQ(mta::fromip_bucket(c.key), c.bucket) << c.key;
}

TEST_F(Fromip, CountsAgainstTheLocalLimitAndAgesHourly) {
    set(qn::M_FROMIP_MAX, {"10"});
    refresh();
    EXPECT_EQ(mta::fromip_add("mail.example.org", "10.1.2.3", 0, 0), 0);  // unknown client
    mta::fromip_add("mail.example.org", "10.1.2.3", 6, 0);
    mta::fromip_add("mail.example.org", "10.1.2.3", 4, 0);
    EXPECT_EQ(mta::fromip_add("mail.example.org", "10.1.2.3", 0, 0), 0);  // 10 is not over 10
    mta::fromip_add("mail.example.org", "10.1.2.3", 1, 0);
    // 6 + 4 + 1 = 11 is the first total above 10; the limit itself is still allowed.
    EXPECT_EQ(mta::fromip_add("mail.example.org", "10.1.2.3", 0, 0), 1);
    // The calls share one name and so one entry; fromtot counts clients, not recipients.
    EXPECT_EQ(mta::fromip_state().fromtot, 1);

    mta::fromip_age();  // less than an hour since the last ageing: nothing
    EXPECT_EQ(mta::fromip_find("mail.example.org")->n, 11);
    hour_passes();
    // Ageing takes the limit off the counter rather than clearing it: 11 - 10 = 1. A client far
    // over its limit therefore stays blocked for several hours.
    EXPECT_EQ(mta::fromip_find("mail.example.org")->n, 1);
    EXPECT_EQ(mta::fromip_add("mail.example.org", "10.1.2.3", 0, 0), 0);
    hour_passes();
    EXPECT_EQ(mta::fromip_find("mail.example.org")->n, 0);  // never below 0
}

TEST_F(Fromip, RemoteCountsHaveTheirOwnLimit) {
    set(qn::M_FROMIP_MAX, {"10"});
    set(qn::M_FROMIP_MAX_REMOTE, {"3"});
    refresh();
    mta::fromip_add("relay.example.org", "10.9.9.9", 4, 1);
    // The last argument of fromip_add selects the remote counter. It holds 4 against a limit of 3,
    // while the local counter is still 0.
    EXPECT_EQ(mta::fromip_add("relay.example.org", "10.9.9.9", 0, 0), 2);
    mta::fromip_add("relay.example.org", "10.9.9.9", 11, 0);
    EXPECT_EQ(mta::fromip_add("relay.example.org", "10.9.9.9", 0, 0), 1);  // local is tested first
    const mta::Entry* e = mta::fromip_find("relay.example.org");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->n, 11);
    EXPECT_EQ(e->nrem, 4);
    // The entry pointer stays in use across the ageing, which changes the counters in place. Each
    // one drops by its own limit: 11 - 10 and 4 - 3.
    hour_passes();
    EXPECT_EQ(e->n, 1);
    EXPECT_EQ(e->nrem, 1);
}

TEST_F(Fromip, LimitsAndExemptions) {
    struct Case {
        const char* what;
        // An empty list leaves that setting unset for the row.
        std::vector<const char*> max, max_remote, nolimit, nolimit_remote;
        const char* name;
        const char* ip;
        int loc, rem, want;
    };
    std::vector<Case> cases = {
        {"within", {"10"}, {"10"}, {}, {}, "a.test", "10.0.0.1", 10, 10, 0},
        {"local over", {"10"}, {"10"}, {}, {}, "a.test", "10.0.0.1", 11, 0, 1},
        {"remote over", {"10"}, {"10"}, {}, {}, "a.test", "10.0.0.1", 0, 11, 2},
        {"0 means 10000", {"0"}, {"0"}, {}, {}, "a.test", "10.0.0.1", 10000, 10000, 0},
        {"0 means 10000, over", {"0"}, {"0"}, {}, {}, "a.test", "10.0.0.1", 10001, 0, 1},
        {"negative means 10000", {"-5"}, {"-5"}, {}, {}, "a.test", "10.0.0.1", 10, 10, 0},
        {"pattern matches", {"10", "50 192.168.*"}, {}, {}, {}, "a.test", "192.168.1.2", 40, 0, 0},
        {"pattern over", {"10", "50 192.168.*"}, {}, {}, {}, "a.test", "192.168.1.2", 51, 0, 1},
        {"pattern misses", {"10", "50 192.168.*"}, {}, {}, {}, "a.test", "10.1.1.1", 40, 0, 1},
        {"first pattern wins",
         {"10", "50 192.*", "5 192.168.*"},
         {},
         {},
         {},
         "a",
         "192.168.1.2",
         40,
         0,
         0},
        {"range pattern", {"10", "50 10.0-9.*.*"}, {}, {}, {}, "a.test", "10.3.1.1", 40, 0, 0},
        {"first value is the global limit",
         {"50 192.168.*"},
         {},
         {},
         {},
         "a.test",
         "10.1.1.1",
         40,
         0,
         0},
        {"remote pattern", {"10"}, {"3", "20 10.*"}, {}, {}, "a.test", "10.1.1.1", 0, 15, 0},
        {"exempt by name",
         {"10"},
         {"10"},
         {"*.trusted.test"},
         {},
         "mx.trusted.test",
         "10.0.0.1",
         99,
         0,
         0},
        {"name exemption keeps the remote limit",
         {"10"},
         {"10"},
         {"*.trusted.test"},
         {},
         "mx.trusted.test",
         "10.0.0.1",
         99,
         11,
         2},
        {"exempt by ip", {"10"}, {"10"}, {"10.0.0.*"}, {}, "mx.other.test", "10.0.0.1", 99, 0, 0},
        {"exempt remote by name",
         {"10"},
         {"10"},
         {},
         {"mx.*"},
         "mx.other.test",
         "10.0.0.1",
         0,
         99,
         0},
        {"remote exemption keeps the local limit",
         {"10"},
         {"10"},
         {},
         {"mx.*"},
         "mx.other.test",
         "10.0.0.1",
         11,
         99,
         1},
        {"exemption must match",
         {"10"},
         {"10"},
         {"*.trusted.test"},
         {},
         "mx.other.test",
         "10.0.0.1",
         11,
         0,
         1},
    };
    for (const Case& c : cases) {
        // Clearing the four settings keeps the values of one row from reaching the next, since
        // qnc_putn adds to what is there.
        qn::qnc_remove(qn::M_FROMIP_MAX);
        qn::qnc_remove(qn::M_FROMIP_MAX_REMOTE);
        qn::qnc_remove(qn::M_FROMIP_NOLIMIT);
        qn::qnc_remove(qn::M_FROMIP_NOLIMIT_REMOTE);
        for (const char* v : c.max) qn::qnc_putn(qn::M_FROMIP_MAX, v);
        for (const char* v : c.max_remote) qn::qnc_putn(qn::M_FROMIP_MAX_REMOTE, v);
        for (const char* v : c.nolimit) qn::qnc_putn(qn::M_FROMIP_NOLIMIT, v);
        for (const char* v : c.nolimit_remote) qn::qnc_putn(qn::M_FROMIP_NOLIMIT_REMOTE, v);
        refresh();
        // The counts are passed in and no client is recorded, so the order of the rows does not
        // matter.
        EXPECT_EQ(mta::fromip_check(c.name, c.ip, c.loc, c.rem), c.want) << c.what;
    }
}

TEST_F(Fromip, LimitsApplyFromTheFirstRefresh) {
    set(qn::M_FROMIP_MAX, {"10"});
    // Until the housekeeping first refreshes them the limits are 100000.
    EXPECT_EQ(mta::fromip_check("a.test", "10.0.0.1", 50000, 0), 0);
    refresh();
    // 50000 lies between the two limits, so the verdict changes although the setting was already
    // stored before the first check.
    EXPECT_EQ(mta::fromip_check("a.test", "10.0.0.1", 50000, 0), 1);
}

TEST_F(Fromip, ClientsWithoutANameCountUnderTheirIp) {
    set(qn::M_FROMIP_MAX, {"1"});
    refresh();
    mta::fromip_add("", "10.5.5.5", 2, 0);
    EXPECT_NE(mta::fromip_find("10.5.5.5"), nullptr);
    // A null name and an empty one lead to the same entry: the 2 counted above is over the limit
    // of 1.
    EXPECT_EQ(mta::fromip_add(nullptr, "10.5.5.5", 0, 0), 1);
    EXPECT_EQ(mta::fromip_add(nullptr, nullptr, 3, 0), 0);  // nothing to count under
    EXPECT_EQ(mta::fromip_state().fromtot, 1);
}

TEST_F(Fromip, AFullTableIsPrunedByWholeBuckets) {
    // Distinct names make one entry each and bring the table exactly to the threshold, which does
    // not yet start a pruning.
    for (int k = 0; k < mta::FROMIP_PRUNE_ABOVE; k++)
        mta::fromip_add(("c" + std::to_string(k) + ".test").c_str(), "10.0.0.1", 1, 0);
    EXPECT_EQ(mta::fromip_state().fromtot, mta::FROMIP_PRUNE_ABOVE);
    EXPECT_EQ(mta::fromip_state().prune_pos, 0);

    mta::fromip_add("the5001st.test", "10.0.0.1", 1, 0);
    int tot = mta::fromip_state().fromtot;
    EXPECT_LT(tot, mta::FROMIP_PRUNE_TO);
    // The client whose arrival started the pruning must itself still be counted afterwards.
    EXPECT_NE(mta::fromip_find("the5001st.test"), nullptr);
    int counted = 0;
    // Walking the lists proves that fromtot was lowered by as many entries as were removed.
    for (const auto& b : mta::fromip_state().fromtable)
        for (auto it = b.begin(); it != b.end(); ++it) counted++;
    EXPECT_EQ(counted, tot);
    // whole buckets from the start went, and the next pruning goes on from there
    int pos = mta::fromip_state().prune_pos;
    EXPECT_GT(pos, 0);
    for (int b = 0; b < pos; b++) {
        // The new client may hash into the emptied range and is then its one legitimate occupant.
        if (b != mta::fromip_bucket("the5001st.test")) {
            EXPECT_TRUE(mta::fromip_state().fromtable[b].empty()) << b;
        }
    }
    EXPECT_NE(dnstest::log_text().find("** Pruning fromip table"), std::string::npos);

    // Setting the total by hand reaches the threshold without thousands of new clients. From here
    // it no longer agrees with the lists, so just the position is checked.
    mta::fromip_state().fromtot = mta::FROMIP_PRUNE_ABOVE;  // as if the table had filled again
    mta::fromip_add("another.test", "10.0.0.1", 1, 0);
    EXPECT_GT(mta::fromip_state().prune_pos, pos);
}

TEST_F(Fromip, WritesOverTheGuardsAreReported) {
    mta::FromipState& s = mta::fromip_state();
    // Six bytes are copied without a terminator, so the report has to find the end of the text
    // itself. The newline appears as "?" in the log.
    memcpy(s.guard2, "stray\n", 6);
    mta::fromip_add("a.test", "10.0.0.1", 1, 0);
    std::string log = dnstest::log_text();
    EXPECT_NE(log.find("** ERROR ** fromip data has been overwritten by stray?"),
              std::string::npos);
    EXPECT_EQ(s.guard2[6], 0);  // the first untouched byte now ends the text
    EXPECT_EQ(s.guard1[0], 1);
    // A damaged guard is reported, but the client is counted all the same.
    EXPECT_NE(mta::fromip_find("a.test"), nullptr);
}
