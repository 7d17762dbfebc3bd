// sched_test.cpp - the queue index: the retry parameters, which lines are
// loaded (due times, done lines, held domains from arrival), the choice of
// the next entry and of a further file for an open connection, the
// per-domain limit, ETRN forcing in one go and from the loop, the bounded
// scans that go on across passes, pruning, and the listings.  Time is the
// suite's clock, moved on by the tests.
#include <set>
#include <string>
#include <vector>

#include "common/chanops.h"
#include "common/match.h"
#include "quarnmta/queue/sched_internal.h"
#include "quarnmta/queue/send.h"
#include "queue_fixture.h"

namespace {

using namespace quetest;

class SchedTest : public QueueTest {
  protected:
    void SetUp() override {
        QueueTest::SetUp();
        qn::ChanOps ops;
        ops.write = testutil::chan_capture;
        ops.isclosing = testutil::chan_never_closing;
        qn::chan_set_ops(ops);
        testutil::chan_out().clear();
    }
    void TearDown() override {
        for (int i = 0; i < mta::MAX_SEND_SLOTS; i++)
            if (mta::Out* o = mta::send_out(i)) o->state = mta::S_FREE;
        qn::chan_set_ops(qn::ChanOps{});
        QueueTest::TearDown();
    }

    // The envelope of a pair written by hand, its message file beside it and
    // its number in the set (as the start-up scan leaves it), nothing
    // loaded.  Each line: "<path> attempts last orcpt notify status".
    void pair(int n, const std::vector<std::string>& fwds, long long arrived = kT0) const {
        std::string e =
            "comment: QUARNMTA v3.1a que entry\nformat: 1.0\narchive: 0\nitmsize: 321\n"
            "msgid: m@id\ndomain: client.test\nlastdate: " +
            std::to_string(kT0) +
            "\nlasttime: 14/11 22:13:20\narrived: " + std::to_string(arrived) +
            "\nrevpath: <alice@example.org>\nflags: 0\nenvid: ?\n";
        for (const std::string& f : fwds) e += "fwd: " + f + "\n";
        testutil::write_file(mta::file_qidx(n), e);
        testutil::write_file(mta::file_qitm(n), "Subject: x\n\nbody\n");
        mta::que_remember(n);
    }
    static std::string line(const std::string& path, int rty, long long last,
                            const std::string& status = "None") {
        return path + " " + std::to_string(rty) + " " + std::to_string(last) + " ? 0 " + status;
    }
    static int load(int n) { return mta::que_readin(n, mta::que_retry_seconds() + 300, nullptr); }
    static int next(std::string* dom = nullptr) {
        std::string d;
        int n = mta::que_next(d, 0);
        if (dom) *dom = d;
        return n;
    }
    static void advance(long long seconds) { qn::clock_advance_for_test(seconds * 1000); }
    static long long now() { return qn::clock_now(); }
};

TEST_F(SchedTest, RetryParametersAreHeldBeforeTheyAreUsed) {
    struct {
        const char* interval;
        const char* hours;
        int seconds, limit;
    } cases[] = {
        {nullptr, nullptr, 7200, 13},  // the defaults
        {"1", nullptr, 120, 721},     {"1000", nullptr, 43200, 3},
        {"0", nullptr, 120, 721},  // no division by zero
        {"-5", nullptr, 120, 721},    {"", nullptr, 7200, 13},
        {"120", "", 7200, 24},  // max_retrytime without a value: 2880 minutes
        {"60", "1", 3600, 2},         {"120", "0", 7200, 1},
    };
    for (const auto& c : cases) {
        set(qn::M_RETRY_INTERVAL, c.interval);
        set(qn::M_MAX_RETRYTIME, c.hours);
        EXPECT_EQ(mta::que_retry_seconds(), c.seconds) << (c.interval ? c.interval : "default");
        EXPECT_EQ(mta::que_attempt_limit(), c.limit) << (c.interval ? c.interval : "default");
    }
    set(qn::M_RETRY_INTERVAL, nullptr);
    set(qn::M_MAX_RETRYTIME, nullptr);

    EXPECT_EQ(mta::que_hold_seconds(), 0);  // nothing held
    qn::qnc_putn(qn::M_SUSPEND_DOMAIN, "held.test");
    EXPECT_EQ(mta::que_hold_seconds(), 2880 * 60);
    set(qn::M_SUSPEND_DOMAIN_TIMEOUT, "0");
    EXPECT_EQ(mta::que_hold_seconds(), 0);  // for ever
    set(qn::M_SUSPEND_DOMAIN_TIMEOUT, "10");
    EXPECT_EQ(mta::que_hold_seconds(), 7200);  // at least the interval

    EXPECT_EQ(mta::que_max_queue(), 10000);
    set(qn::M_MAX_QUEUE, "50");
    EXPECT_EQ(mta::que_max_queue(), 100);
    set(qn::M_MAX_QUEUE, "500000");
    EXPECT_EQ(mta::que_max_queue(), 99999);
    set(qn::M_MAX_SEND_DOMAIN, "0");
    EXPECT_EQ(mta::que_max_send_domain(), 10);
    set(qn::M_MAX_SEND_DOMAIN, "3");
    EXPECT_EQ(mta::que_max_send_domain(), 3);
}

TEST_F(SchedTest, NewMailIsLoadedAtOnceOneEntryPerPendingLine) {
    message("Subject: x\n\nbody\n");
    fwdchain c = chain({rcpt("<a@one.test>"), rcpt("<b@Two.Test.>"), rcpt("<c@one.test>")});
    ASSERT_EQ(add(c), 1);
    auto e = mta::que_entries(1);
    ASSERT_EQ(e.size(), 3u);
    std::vector<std::string> doms;
    for (const auto& x : e) {
        EXPECT_EQ(x.qrty, 0);
        EXPECT_EQ(x.time, 0);
        EXPECT_EQ(x.busy, 0);
        EXPECT_EQ(x.itmsize, 17);
        doms.push_back(x.qdst);
    }
    std::sort(doms.begin(), doms.end());
    EXPECT_EQ(doms, (std::vector<std::string>{"one.test", "one.test", "two.test"}));
    EXPECT_EQ(mta::que_numint(), 3);
    EXPECT_EQ(mta::que_havegot(1), 1);
    std::string d;
    EXPECT_EQ(next(&d), 1);

    // Removal drops the entries with the pair.
    mta::que_remove(1);
    EXPECT_EQ(mta::que_numint(), 0);
    EXPECT_EQ(next(), -1);
}

TEST_F(SchedTest, OnlyPendingWellFormedLinesAreLoaded) {
    pair(7, {line("<sent@x.test>", 1, kT0, "250 ok (from x.test:10.0.0.1)"),
             line("<failed@x.test>", 1, kT0, "550 no such user"),
             line("<retry@x.test>", 1, kT0 - 8000, "451 later"), line("<new@x.test>", 0, 0),
             "<short@x.test> 0 0 ?", "no bracket 0 0 ? 0 None", line("<negative@x.test>", -1, 0)});
    EXPECT_EQ(load(7), 2);
    auto e = mta::que_entries(7);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].qrty, 0);  // newest first: the line of <new@x.test>
    EXPECT_EQ(e[1].qrty, 1);
    EXPECT_EQ(e[1].time, kT0 - 8000);
    EXPECT_EQ(mta::que_readin(8, 0, nullptr), -1);  // no envelope
}

TEST_F(SchedTest, LoadingWaitsForNothingButTheTolerance) {
    // Lines come into memory up to 300 seconds before they are due, so
    // the choice applies the due times.
    const int S = 7200;
    pair(1, {line("<a@x.test>", 1, kT0)});                  // due in S
    pair(2, {line("<a@x.test>", 1, kT0 + 301)});            // due more than S + 300 ahead
    pair(3, {line("<a@x.test>", 1, kT0 - S + 10, "451")});  // due in 10 seconds
    EXPECT_EQ(load(1), 1);
    EXPECT_EQ(load(2), 0);
    EXPECT_EQ(load(3), 1);
    EXPECT_EQ(next(), -1);
    advance(10);
    EXPECT_EQ(next(), 3);
}

TEST_F(SchedTest, ATemporaryFailureIsNotRetriedBeforeItsInterval) {
    set(qn::M_RETRY_INTERVAL, "30");  // 1800 seconds
    pair(4, {line("<a@x.test>", 1, kT0, "451 try later (from x.test:10.0.0.1)")});
    ASSERT_EQ(load(4), 1);
    EXPECT_EQ(next(), -1);
    advance(1799);
    EXPECT_EQ(next(), -1);
    advance(1);
    EXPECT_EQ(next(), 4);
}

TEST_F(SchedTest, TheChoiceTakesTheFewestAttemptsFirstMet) {
    pair(1, {line("<a@x.test>", 3, kT0 - 8000)});
    pair(2, {line("<a@x.test>", 1, kT0 - 8000)});
    pair(3, {line("<a@x.test>", 1, kT0 - 8000)});
    pair(4, {line("<a@x.test>", 2, kT0 - 8000)});
    for (int n : {1, 2, 3, 4}) load(n);
    EXPECT_EQ(next(), 2);  // ties keep the first met
    // The next choice starts after the chosen entry's bucket.
    EXPECT_EQ(next(), 3);
    EXPECT_EQ(next(), 2);

    pair(5, {line("<a@x.test>", 0, 0)});
    load(5);
    EXPECT_EQ(next(), 5);  // no attempts yet: chosen at once

    mta::que_removenum(5);
    EXPECT_EQ(mta::que_busy(5), 2);
    EXPECT_EQ(mta::que_busy(2), 1);
    EXPECT_EQ(mta::que_busy(99), 0);
    std::string d;
    EXPECT_NE(mta::que_next(d, 0), 5);  // busy files are passed over
    mta::que_reread(5, 1);              // the re-read ends the busy mark
    EXPECT_EQ(mta::que_busy(5), 1);
}

TEST_F(SchedTest, TryAllMakesEverythingDueWithOneAttemptLess) {
    pair(1, {line("<a@x.test>", 2, kT0 - 100, "451 x")});
    load(1);
    EXPECT_EQ(next(), -1);
    EXPECT_EQ(mta::que_tryall(), 1);
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(mta::que_entries(1)[0].qrty, 1);
    EXPECT_EQ(mta::que_entries(1)[0].time, 0);
}

TEST_F(SchedTest, PerDomainLimitPassesOverBusyDomainsButNeverOwnOnes) {
    set(qn::M_MAX_SEND_DOMAIN, "2");
    qn::lib_prepdomtable(0);
    pair(1, {line("<a@busy.test>", 0, 0)});
    pair(2, {line("<a@mail.example.test>", 0, 0)});
    load(1);
    load(2);
    int s1 = mta::send_new(10, "busy.test", 0), s2 = mta::send_new(11, "BUSY.test", 0);
    ASSERT_GE(s1, 0);
    ASSERT_GE(s2, 0);
    EXPECT_EQ(mta::send_checktoomany("busy.test"), 1);
    std::string d;
    EXPECT_EQ(next(&d), 2);
    EXPECT_EQ(d, "mail.example.test");
    mta::send_new(12, "mail.example.test", 0);
    mta::send_new(13, "mail.example.test", 0);
    EXPECT_EQ(mta::send_checktoomany("mail.example.test"), 0);
    EXPECT_EQ(next(), 2);
    mta::send_free(s2);
    mta::send_out(s2)->state = mta::S_FREE;
    EXPECT_EQ(mta::send_checktoomany("busy.test"), 0);
    EXPECT_EQ(next(), 1);
    qn::match_reset_for_test();
}

TEST_F(SchedTest, AnotherFileForAnOpenConnection) {
    pair(1, {line("<a@x.test>", 0, 0)});
    pair(2, {line("<b@x.test>", 2, kT0 - 8000, "451 x")});
    pair(3, {line("<c@x.test>", 1, kT0 - 10, "451 x")});  // tried 10 seconds ago
    pair(4, {line("<d@y.test>", 0, 0)});
    pair(5, {line("<e@x.test>", 1, kT0 - 8000, "451 x"), line("<f@y.test>", 0, 0)});
    for (int n : {1, 2, 3, 4, 5}) load(n);
    EXPECT_EQ(mta::que_nextdom("x.test", 1), 2);  // file 5 has a line with fewer attempts
    EXPECT_EQ(mta::que_shouldgo(mta::que_entries(2)[0]), 1);
    mta::que_removenum(2);
    EXPECT_EQ(mta::que_nextdom("x.test", 1), -1);  // 3 is not due, 5 should go for y first
    EXPECT_EQ(mta::que_nextdom("y.test", 4), 5);
    EXPECT_EQ(mta::que_nextdom("z.test", 0), -1);
}

// The choices walk only the chains that hold entries: entries far apart in
// the chains, the round past the last one back to the first, and what
// leaves (a re-read, a prune) leaves the choices too.
TEST_F(SchedTest, ChoicesFollowEntriesAcrossTheChainsAsTheyComeAndGo) {
    const int far = mta::QUE_BUCKETS - 1;  // the last chain; 1 is the first
    pair(1, {line("<a@x.test>", 0, 0)});
    pair(far, {line("<b@x.test>", 0, 0)});
    pair(far + 3, {line("<c@y.test>", 1, kT0 - 8000, "451 x")});  // the third chain
    pair(far + 4, {line("<d@z.test>", 1, kT0 - 10, "451 x")});    // tried just now
    for (int n : {1, far, far + 3, far + 4}) load(n);
    EXPECT_EQ(next(), 1);
    EXPECT_EQ(next(), far);  // after 1's chain: far's first attempt beats far + 3
    EXPECT_EQ(next(), 1);    // round from the last chain to the first
    EXPECT_EQ(mta::que_nextdom("x.test", 1), far);
    EXPECT_EQ(mta::que_nextdom("x.test", far), 1);
    EXPECT_EQ(mta::que_nextdom("y.test", 0), far + 3);
    EXPECT_EQ(mta::que_nextdom("z.test", 0), -1);

    // Gone from the index, gone from the choices.
    mta::que_reread(1, 0);
    EXPECT_EQ(mta::que_nextdom("x.test", far), -1);
    EXPECT_EQ(mta::que_numint(), 3);
    mta::que_removenum(far);
    EXPECT_EQ(next(), far + 3);
    mta::que_reread(far, 1);
    EXPECT_EQ(mta::que_nextdom("x.test", 0), far);
    EXPECT_EQ(mta::que_prune(1), mta::QUE_PRUNE_WINDOW);  // the one tried just now
    EXPECT_EQ(mta::que_numint(), 2);
    EXPECT_TRUE(mta::que_entries(far + 4).empty());
    EXPECT_EQ(mta::que_nextdom("y.test", 0), far + 3);
    EXPECT_EQ(mta::que_forcedom("z.test"), 1);  // loaded again and made due
    EXPECT_EQ(mta::que_nextdom("z.test", 0), far + 4);
    mta::que_init(1);
    EXPECT_EQ(next(), -1);
    EXPECT_EQ(mta::que_nextdom("x.test", 0), -1);
    EXPECT_EQ(mta::que_tryall(), 0);
}

TEST_F(SchedTest, HeldDomainsWaitFromTheirArrival) {
    qn::qnc_putn(qn::M_SUSPEND_DOMAIN, "*.held.test");
    set(qn::M_SUSPEND_DOMAIN_TIMEOUT, "180");  // three hours
    const int L = mta::que_attempt_limit();
    message("Subject: x\n\nbody\n");
    fwdchain c = chain({rcpt("<a@mx.held.test>"), rcpt("<b@free.test>")});
    ASSERT_EQ(add(c), 1);
    // New mail for a held domain is not released because it was never
    // tried: its hold runs from its arrival.
    auto e = mta::que_entries(1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].qdst, "free.test");
    advance(3 * 3600 - 1);
    mta::que_reread(1, 1);
    EXPECT_EQ(mta::que_entries(1).size(), 1u);
    advance(1);
    mta::que_reread(1, 1);
    e = mta::que_entries(1);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].qdst, "mx.held.test");  // its line comes first in the file
    EXPECT_EQ(e[1].qrty, L - 1);           // in memory only
    EXPECT_NE(idx(1).find("fwd: <a@mx.held.test> 0 0 "), std::string::npos);

    // A line tried before is held from its last attempt.
    pair(2, {line("<c@mx.held.test>", 2, kT0 + 3 * 3600 - 100, "451 x")});
    EXPECT_EQ(load(2), 0);

    // Held for ever: only ETRN loads it.
    set(qn::M_SUSPEND_DOMAIN_TIMEOUT, "0");
    advance(1000000);
    mta::que_reread(1, 1);
    EXPECT_EQ(mta::que_entries(1).size(), 1u);
    // The file is loaded already (its free.test line); the ETRN loads it
    // again with the held line as well.
    EXPECT_EQ(mta::que_forcedom("mx.held.test"), 2);  // with file 2's line
    e = mta::que_entries(1);
    ASSERT_EQ(e.size(), 2u);
    int held = 0;
    for (const auto& x : e)
        if (x.qdst == "mx.held.test") {
            held++;
            EXPECT_EQ(x.time, 0);
            EXPECT_EQ(x.qrty, 0);  // its real count: ETRN does not apply the hold
        }
    EXPECT_EQ(held, 1);
}

TEST_F(SchedTest, EtrnLoadsEvenWhatIsNotDueAndMakesItDue) {
    EXPECT_EQ(mta::que_forcedom("ab"), -1);
    EXPECT_EQ(mta::que_forcedom("*"), -1);
    EXPECT_EQ(mta::que_forcedom(""), -1);
    pair(1, {line("<a@Etrn.Test>", 3, kT0 - 10, "451 x")});
    pair(2, {line("<b@sub.etrn.test>", 0, kT0 + 99999, "451 x")});
    pair(3, {line("<c@other.test>", 1, kT0 - 10, "451 x")});
    EXPECT_EQ(next(), -1);
    EXPECT_EQ(mta::que_forcedom("ETRN.test"), 1);  // domains compare in lower case
    EXPECT_EQ(mta::que_entries(1)[0].time, 0);
    EXPECT_EQ(mta::que_entries(1)[0].qrty, 3);
    EXPECT_EQ(mta::que_havegot(2), 0);
    EXPECT_EQ(mta::que_havegot(3), 0);
    EXPECT_EQ(next(), 1);

    // A wildcard loads every matching domain's lines but makes due only
    // the entries of exactly that name.
    EXPECT_EQ(mta::que_forcedom("*.etrn.test"), 0);
    ASSERT_EQ(mta::que_entries(2).size(), 1u);
    EXPECT_EQ(mta::que_entries(2)[0].time, kT0 + 99999);
}

TEST_F(SchedTest, EtrnReloadsAFileWhoseOtherDomainIsLoaded) {
    qn::qnc_putn(qn::M_SUSPEND_DOMAIN, "held.test");
    pair(1, {line("<a@free.test>", 0, 0), line("<b@held.test>", 0, 0)});
    ASSERT_EQ(load(1), 1);
    EXPECT_EQ(mta::que_forcedom("held.test"), 1);
    auto e = mta::que_entries(1);
    ASSERT_EQ(e.size(), 2u);
    // A busy file is left alone.
    pair(2, {line("<a@free.test>", 0, 0), line("<b@held.test>", 0, 0)});
    ASSERT_EQ(load(2), 1);
    mta::que_removenum(2);
    EXPECT_EQ(mta::que_forcedom("held.test"), 1);
    EXPECT_EQ(mta::que_entries(2).size(), 1u);
}

TEST_F(SchedTest, AnEtrnLeavesWhatAnEarlierOneMadeDue) {
    pair(1, {line("<a@first.test>", 1, kT0 - 10, "451 x")});
    pair(2, {line("<b@first.test>", 1, kT0 - 10, "451 x"),
             line("<c@second.test>", 1, kT0 - 10, "451 x")});
    EXPECT_EQ(mta::que_forcedom("first.test"), 2);
    // The files are loaded for first.test only; the second ETRN adds the
    // line of second.test and reads nothing else back from the disk.
    EXPECT_EQ(mta::que_forcedom("second.test"), 1);
    EXPECT_EQ(mta::que_forcedom("none.test"), 0);
    for (int n : {1, 2})
        for (const mta::q_entry& e : mta::que_entries(n)) EXPECT_EQ(e.time, 0) << e.qdst;
    EXPECT_EQ(mta::que_entries(2).size(), 2u);
    std::set<int> chosen;
    for (int i = 0; i < 2; i++) {
        int n = next();
        chosen.insert(n);
        mta::que_removenum(n);
    }
    EXPECT_EQ(chosen, (std::set<int>{1, 2}));
}

// The ETRN of a client, answered from the loop.
struct ForceCall {
    static inline int calls = 0, id = -1, count = -1;
    static inline uint32_t gen = 0;
    static void fn(int i, uint32_t g, int c) {
        calls++;
        id = i;
        gen = g;
        count = c;
    }
};

TEST_F(SchedTest, EtrnFromTheLoopGoesOnAcrossPassesAndAnswersOnce) {
    ForceCall::calls = 0;
    for (int n = 1; n <= 3 * mta::QUE_LOADS_PER_PASS; n++)
        pair(n, {line("<u@slow.test>", 1, kT0 - 5, "451 x")});
    EXPECT_EQ(mta::que_forcedom_async("ab", ForceCall::fn, 5, 9), -1);
    ASSERT_EQ(mta::que_forcedom_async("slow.test", ForceCall::fn, 5, 9), 0);
    EXPECT_EQ(ForceCall::calls, 0);  // nothing before the loop runs it
    int passes = 0;
    while (ForceCall::calls == 0 && passes < 100) {
        mta::que_background();
        passes++;
        // No pass reads more than its share.
        EXPECT_LE(mta::que_numint(), passes * mta::QUE_LOADS_PER_PASS);
    }
    EXPECT_GE(passes, 3);
    EXPECT_EQ(ForceCall::calls, 1);
    EXPECT_EQ(ForceCall::id, 5);
    EXPECT_EQ(ForceCall::gen, 9u);
    EXPECT_EQ(ForceCall::count, 3 * mta::QUE_LOADS_PER_PASS);
    EXPECT_EQ(mta::que_forcedom_waiting(), 0);

    // A requester that went away hears nothing; another requester's scan on
    // the same channel number runs on.
    ASSERT_EQ(mta::que_forcedom_async("slow.test", ForceCall::fn, 6, 1), 0);
    ASSERT_EQ(mta::que_forcedom_async("slow.test", ForceCall::fn, 6, 2), 0);
    mta::que_forcedom_withdraw(6, 1);
    EXPECT_EQ(mta::que_forcedom_waiting(), 1);
    for (int i = 0; i < 10 && ForceCall::calls == 1; i++) mta::que_background();
    EXPECT_EQ(ForceCall::calls, 2);
    EXPECT_EQ(ForceCall::gen, 2u);
    // A scan under way stops where it is.
    const int before = mta::que_numint();
    for (int n = 1; n <= 3 * mta::QUE_LOADS_PER_PASS; n++)
        pair(1000 + n, {line("<u@late.test>", 1, kT0 - 5, "451 x")});
    ASSERT_EQ(mta::que_forcedom_async("late.test", ForceCall::fn, 7, 1), 0);
    for (int i = 0; i < 10 && mta::que_numint() == before; i++) mta::que_background();
    const int loaded = mta::que_numint();
    ASSERT_GT(loaded, before);
    ASSERT_LT(loaded, before + 3 * mta::QUE_LOADS_PER_PASS);
    mta::que_forcedom_withdraw(7, 1);
    EXPECT_EQ(mta::que_forcedom_waiting(), 0);
    for (int i = 0; i < 10; i++) mta::que_background();
    EXPECT_EQ(ForceCall::calls, 2);
    EXPECT_EQ(mta::que_numint(), loaded);
}

TEST_F(SchedTest, PeriodicScanRunsOncePerMinuteASliceAPass) {
    const int files = 2 * mta::QUE_LOADS_PER_PASS + 5;
    for (int n = 1; n <= files; n++) pair(n, {line("<u@x.test>", 0, 0)});
    EXPECT_EQ(mta::que_scan(nullptr), mta::QUE_LOADS_PER_PASS);
    EXPECT_EQ(mta::que_scan_running(), 1);
    EXPECT_EQ(qn::wake_take(), qn::kWakeNow);  // the loop must not sleep on it
    mta::que_background();
    EXPECT_EQ(mta::que_numint(), 2 * mta::QUE_LOADS_PER_PASS);
    mta::que_background();
    EXPECT_EQ(mta::que_scan_running(), 0);
    EXPECT_EQ(mta::que_numint(), files);

    // Not again within the minute; what is loaded is not loaded twice.
    pair(files + 1, {line("<u@x.test>", 0, 0)});
    advance(59);
    EXPECT_EQ(mta::que_scan(nullptr), 0);
    advance(1);
    EXPECT_EQ(mta::que_scan(nullptr), files + 1);
    EXPECT_EQ(mta::que_numint(), files + 1);
}

TEST_F(SchedTest, AScanThatTakesTooLongStopsAndGoesOnNextTime) {
    for (int n = 1; n <= 2 * mta::QUE_LOADS_PER_PASS; n++) pair(n, {line("<u@x.test>", 0, 0)});
    EXPECT_EQ(mta::que_scan(nullptr), mta::QUE_LOADS_PER_PASS);
    advance(21);
    mta::que_background();
    EXPECT_EQ(mta::que_scan_running(), 0);
    EXPECT_NE(log().find("que_scan(none) aborted as took too long"), std::string::npos);
    EXPECT_EQ(mta::que_numint(), mta::QUE_LOADS_PER_PASS);
    advance(60);
    mta::que_scan(nullptr);
    EXPECT_EQ(mta::que_numint(), 2 * mta::QUE_LOADS_PER_PASS);
}

TEST_F(SchedTest, AboveTheBoundThePeriodicScanPrunesAndLoadsNothing) {
    set(qn::M_MAX_QUEUE, "100");
    // 160 entries: 100 due in an hour and a half or more, 60 due soon.
    for (int n = 1; n <= 100; n++) {
        pair(n, {line("<u@x.test>", 1, kT0 - 1000, "451 x")});
        load(n);
    }
    for (int n = 101; n <= 160; n++) {
        pair(n, {line("<u@x.test>", 1, kT0 - 7000, "451 x")});
        load(n);
    }
    pair(161, {line("<u@x.test>", 0, 0)});
    ASSERT_EQ(mta::que_numint(), 160);
    EXPECT_EQ(mta::que_scan(nullptr), 0);
    EXPECT_EQ(mta::que_numint(), 160 - 85);
    EXPECT_NE(log().find("*** attempting prune of 85 q entries"), std::string::npos);
    EXPECT_EQ(mta::que_havegot(161), 0);
    // Every one of the 60 soon due stayed.
    for (int n = 101; n <= 160; n++) EXPECT_EQ(mta::que_havegot(n), 1) << n;
}

TEST_F(SchedTest, PruneHalvesItsWindowUntilEnoughAreGone) {
    pair(1, {line("<u@x.test>", 1, kT0 - 100, "451 x")});   // due in 7100 s
    pair(2, {line("<u@x.test>", 1, kT0 - 5000, "451 x")});  // due in 2200 s
    pair(3, {line("<u@x.test>", 1, kT0 - 6600, "451 x")});  // due in 600 s
    pair(4, {line("<u@x.test>", 0, 0)});                    // due now
    for (int n : {1, 2, 3, 4}) load(n);
    EXPECT_EQ(mta::que_prune(1), 3600);
    EXPECT_EQ(mta::que_havegot(1), 0);
    EXPECT_EQ(mta::que_prune(2), 450);  // 1800 takes 2, 900 none, 450 takes 3
    EXPECT_EQ(mta::que_havegot(2), 0);
    EXPECT_EQ(mta::que_havegot(3), 0);
    EXPECT_EQ(mta::que_prune(1), 450);
    EXPECT_EQ(mta::que_havegot(4), 1);
}

TEST_F(SchedTest, ListingsShowTheRealRetryInterval) {
    set(qn::M_RETRY_INTERVAL, "10");  // 600 seconds
    pair(12, {line("<u@x.test>", 2, kT0 - 100, "451 x")});
    pair(13, {line("<v@y.test>", 0, 0)});
    load(12);
    load(13);
    mta::que_removenum(13);
    mta::que_show(7);
    const std::string out = testutil::chan_take(7);
    const std::string dashes(49, '-');
    EXPECT_EQ(out, "\r\nQFile Attempts TimeToNext Status  Size(k)  Domain\r\n" + dashes + "\r\n" +
                       "00012        2        500 Waiting      321 x.test\r\n" +
                       "00013        0          0 Busy      321 y.test\r\n" + dashes + "\r\n\r\n");
    mta::que_check(7, 13);
    EXPECT_EQ(testutil::chan_take(7), "QFile Attempts TimeToNext Status  Size(k)  Domain\r\n" +
                                          dashes + "\r\n" +
                                          "00013        0          0 Busy         321 y.test\r\n");
    mta::que_check(7, 14);
    EXPECT_EQ(testutil::chan_take(7), "qfile 14 not found\r\n");
    mta::que_show(-20);
    mta::que_check(-20, 12);
    for (const auto& [ch, text] : testutil::chan_out()) EXPECT_EQ(text, "") << ch;

    mta::que_init(1);
    EXPECT_EQ(mta::que_numint(), 0);
    EXPECT_EQ(mta::que_filecount(), 0);
    mta::que_show(7);
    EXPECT_NE(testutil::chan_take(7).find("\r\nNone\r\n"), std::string::npos);
}

}  // namespace
