// lookup_test.cpp - the pool of authentication processes, run for real: the
// server started in this process with authent_method "external" and one
// stand-in process (tests/fixtures/authent.py), requests queued as the AUTH
// and RCPT code queue them, answers collected by the loop.  Time-outs are
// reached by moving the suite's clock; real time only passes while a child
// starts or answers.
#include "quarnmta/engine/lookup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "child_fixture.h"
#include "common/chanops.h"
#include "common/child.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/lookup_internal.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"
#include "testutil.h"

namespace {

using childtest::answers;
using childtest::count;
using childtest::last;
using childtest::pump_until;
using childtest::record;
using testutil::exists;

// Runs one server with a single authentication process for the whole suite. A test queues a
// request under a channel number, pumps the loop until record has stored the answer, and reads it
// with count and last. Requests for users named "late..." stay unanswered until the release file
// exists, which lets a test reset, time out or list a request in flight. Process, cache and log
// carry over between tests, so most checks compare with a value taken beforehand. The tests
// outside this class call the parsing and matching functions directly and need no server.
class LookupTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // One process makes the order predictable: while it works on a request, the next one has
        // to wait in the queue.
        server_.start("lookup-", "authent_method external\nauthent_process " +
                                     childtest::fixture("authent.py") +
                                     " @DIR@\nauthent_number 1\n");
    }
    static void TearDownTestSuite() {
        // No password ever reached the log.
        std::string log = server_.log();
        // The search runs after the last test of the suite, so it covers what all of them logged.
        // A new test with another password should add it to this list.
        for (const char* pw : {"secret", "hunter2", "pwone", "pwtwo", "sec ret"})
            EXPECT_EQ(log.find(pw), std::string::npos) << pw;
        mta::lookup_killall();
        // The killed children are given loop passes to be reaped before the server that does the
        // reaping stops.
        pump_until([] { return qn::child_stopping() == 0; });
        server_.stop();
    }
    void SetUp() override {
        answers().clear();
        // Without the file the process holds its late answers back, so each test starts with them
        // blocked.
        unlink(release().c_str());
    }
    void TearDown() override {
        // Lets go of an answer a test may have left pending, then waits for the process to be
        // free. Otherwise the next test would find the only process busy.
        testutil::write_file(release(), "");
        pump_until([] { return !sp().time; });
    }

    static std::string release() { return server_.dir + "/release"; }
    static mta::Spawn& sp() { return mta::lookup_state().spawns[0]; }
    // Requests that reached the process.
    static size_t asked() { return childtest::lines_of(server_.dir + "/requests.log").size(); }
    // True when a request is in flight and its bytes have left the output buffer. It does not
    // prove that the process has read them; a test that needs that looks in requests.log.
    static bool written() { return sp().time != 0 && sp().out.empty(); }
    // An answer already stored for n satisfies the wait at once, so a caller that reuses a number
    // clears answers() first.
    static std::string answer(const char* req, int n) {
        EXPECT_EQ(mta::user_lookup_que(req, record, n, ""), 1);
        EXPECT_TRUE(pump_until([n] { return count(n) > 0; })) << req;
        return last(n);
    }

    static childtest::Server server_;
};

childtest::Server LookupTest::server_;

TEST_F(LookupTest, ACheckIsAnsweredAndThenServedFromTheCache) {
    EXPECT_EQ(mta::lookup_method(), 4);
    EXPECT_EQ(mta::lookup_get_nspawn(), 1);
    // The process logs each request it receives, so the growth of this count tells a cached answer
    // from a real one.
    const size_t before = asked();
    EXPECT_EQ(answer("check bob secret", 20), "+OK bob /var/mail/bob 1000/1000 relay=\"true\"\n");
    EXPECT_EQ(mta::chandoms(20), "mail.example.test");
    EXPECT_EQ(asked(), before + 1);
    // The same check again: from the cache, under the domain it was asked for.
    const long hits = mta::lookup_state().totauthc;
    ASSERT_EQ(mta::user_lookup_que("check bob secret", record, 20, "v.test"), 1);
    // The count must reach 2 because the first answer is still stored under this channel.
    ASSERT_TRUE(pump_until([] { return count(20) == 2; }));
    EXPECT_EQ(last(20), "+OK bob /var/mail/bob 1000/1000 relay=\"true\"\n");
    EXPECT_EQ(mta::chandoms(20), "v.test");
    EXPECT_EQ(asked(), before + 1);
    EXPECT_EQ(mta::lookup_state().totauthc, hits + 1);
    // Another password is another request; a refusal is never cached.
    EXPECT_EQ(answer("check bob wrong", 21), "-ERR bob wrong password\n");
    answers().clear();
    EXPECT_EQ(answer("check bob wrong", 21), "-ERR bob wrong password\n");
    // One successful check and two refused ones make three; the cached repeat added nothing.
    EXPECT_EQ(asked(), before + 3);
    EXPECT_EQ(answer("lookup bob", 22), "+OK bob config 1000/1000\n");
    // The cache keeps answers under a keyed digest, never a request line.
    for (const mta::CacheSlot& s : mta::lookup_state().cache) {
        EXPECT_EQ(s.ans.find("secret"), std::string::npos);
        // The digest is raw bytes and may hold zeros, so the string is built with an explicit
        // length.
        std::string ask(reinterpret_cast<const char*>(s.ask.data()), s.ask.size());
        EXPECT_EQ(ask.find("check"), std::string::npos);
    }
    // Cleared: the check goes to the process again.
    mta::lookup_cacheclear();
    answers().clear();
    EXPECT_EQ(answer("check bob secret", 20).substr(0, 7), "+OK bob");
    // Beyond the three requests counted above, the lookup was the fourth and this check, no longer
    // cached, is the fifth.
    EXPECT_EQ(asked(), before + 5);
}

TEST_F(LookupTest, ASilentProcessTimesOutAndIsKilledAtTheSixthTimeOutInARow) {
    // Holds the clock still, so a slow machine cannot cause a time-out and only advance moves the
    // deadline closer.
    childtest::FixedClock clock;
    pid_t first = 0;
    for (int k = 1; k <= mta::LOOKUP_TIMEOUTS_KILL; k++) {
        SCOPED_TRACE(k);
        const int n = 30 + k;
        std::string req = "check silent" + std::to_string(k) + " x";
        ASSERT_EQ(mta::user_lookup_que(req.c_str(), record, n, ""), 1);
        // The request has to be on its way before the clock moves, so that the 60 seconds are
        // measured against a request in flight.
        ASSERT_TRUE(pump_until(written));
        if (k == 1) first = sp().pid;
        // Earlier time-outs must leave the process running: the same pid serves every round up to
        // the kill.
        EXPECT_EQ(sp().pid, first);
        // Not a second before its time.
        childtest::FixedClock::advance(60);
        childtest::pass();
        EXPECT_EQ(count(n), 0u);
        // The deadline lies past the 60th second: nothing is delivered at 60, and the time-out
        // comes at 61.
        childtest::FixedClock::advance(1);
        childtest::pass();
        ASSERT_EQ(count(n), 1u);
        EXPECT_EQ(last(n), mta::LOOKUP_TIMEOUT);
        // The last round is left out because the process is killed there and its slot no longer
        // keeps the run of time-outs.
        if (k < mta::LOOKUP_TIMEOUTS_KILL) {
            EXPECT_EQ(sp().timeouts, k);
        }
    }
    EXPECT_EQ(sp().pid, 0);
    EXPECT_EQ(sp().tkills, 1);
    // The slot is given up at once, with pid 0, while the process itself may need a few more
    // passes to end.
    ASSERT_TRUE(pump_until([&] { return !childtest::running(first); }));
    ASSERT_TRUE(pump_until([] { return qn::child_stopping() == 0; }));
    // The next request starts a new process, which answers.
    EXPECT_EQ(answer("lookup carol", 40), "+OK carol config 1000/1000\n");
    EXPECT_NE(sp().pid, 0);
    EXPECT_NE(sp().pid, first);
    // This is an absolute count, so it relies on no earlier test of the suite having made the pool
    // restart its process.
    EXPECT_EQ(sp().resur, 1);
    EXPECT_EQ(sp().timeouts, 0);
}

TEST_F(LookupTest, AnExitingProcessGivesDiedAndIsStartedAgainOnTheNextRequest) {
    ASSERT_EQ(mta::user_lookup_que("check die1 x", record, 45, ""), 1);
    pid_t first = 0;
    ASSERT_TRUE(pump_until([&] {
        // The pid has to be noted while pumping, since the slot is back to 0 by the time the
        // answer is seen.
        if (sp().pid) first = sp().pid;
        return count(45) > 0;
    }));
    EXPECT_EQ(last(45), mta::LOOKUP_DIED);
    EXPECT_EQ(sp().pid, 0);
    EXPECT_GE(sp().tdead, 1);
    // The pipe's end can be seen before the process is gone: reaping follows
    // on a later pass.
    EXPECT_TRUE(pump_until([&] { return !childtest::running(first); }));
    EXPECT_EQ(answer("lookup dave", 46), "+OK dave config 1000/1000\n");
    EXPECT_NE(sp().pid, first);
}

TEST_F(LookupTest, AnIdleProcessThatDiedIsReplacedBeforeTheNextRequest) {
    EXPECT_EQ(answer("lookup erin", 47), "+OK erin config 1000/1000\n");
    const pid_t first = sp().pid;
    ASSERT_NE(first, 0);
    // Earlier tests have already caused restarts, so the check below is on the difference.
    const int resur = sp().resur;
    // Killed while it waits for work: nothing reads it, so nobody notices
    // until the next request is to be written.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // Waiting until the process is really gone makes sure the next request meets a dead one and
    // not one still dying.
    ASSERT_TRUE(pump_until([&] { return !childtest::running(first); }));
    answers().clear();
    EXPECT_EQ(answer("lookup frank", 48), "+OK frank config 1000/1000\n")
        << "the request reaches a new process, not the dead one's pipe";
    EXPECT_NE(sp().pid, first);
    EXPECT_EQ(sp().resur, resur + 1);
    EXPECT_NE(server_.log().find("died while idle"), std::string::npos);
}

TEST_F(LookupTest, ALateAnswerAfterAResetReachesNobody) {
    enum Reset { FLUSH, NEW_CONNECTION };
    for (Reset how : {FLUSH, NEW_CONNECTION}) {
        SCOPED_TRACE(how);
        unlink(release().c_str());
        // The enum value keeps the rounds apart: channel 1500 with user late0, then 1501 with
        // late1.
        const int c = 1500 + how;
        std::string req = "check late" + std::to_string(how) + " x";
        ASSERT_EQ(mta::user_lookup_que(req.c_str(), record, c, "v.test"), 1);
        ASSERT_TRUE(pump_until(written));
        if (how == FLUSH) {
            mta::lookup_flush(c);
        } else {
            // The channel is handed to a newer connection.
            mta::tcp_chan_init(c, mta::U_IN);
            // The channel is left closed and free, so the rest of the test sees no live connection
            // on it.
            mta::tcp_chan(c).state = mta::T_CLOSED;
            mta::tcp_chan(c).used = mta::U_FREE;
        }
        testutil::write_file(release(), "");
        // Once the time is 0 the late answer has been read and dealt with, so an empty record
        // means it was dropped and not merely delayed.
        ASSERT_TRUE(pump_until([] { return !sp().time; }));
        EXPECT_EQ(count(c), 0u);
        // The domain given with the request must not end up on the channel either, which by now
        // may belong to someone else.
        EXPECT_EQ(mta::chandoms(c), "");
    }
    EXPECT_NE(server_.log().find("of a withdrawn request"), std::string::npos);
    // A flushed request that was still queued is never written.
    unlink(release().c_str());
    // This request occupies the only process, which keeps the one after it in the queue where the
    // flush can remove it.
    ASSERT_EQ(mta::user_lookup_que("check late9 x", record, 1502, ""), 1);
    ASSERT_EQ(mta::user_lookup_que("lookup queued1", record, 1503, ""), 1);
    ASSERT_TRUE(pump_until(written));
    // Once the process has taken late9, nothing more may reach it.
    ASSERT_TRUE(pump_until([] {
        return testutil::read_file(server_.dir + "/requests.log").find(" check late9\n") !=
               std::string::npos;
    }));
    // Taken after late9 was logged, so a later rise could come from nothing but the flushed
    // request.
    const size_t before = asked();
    mta::lookup_flush(1503);
    testutil::write_file(release(), "");
    ASSERT_TRUE(pump_until([] { return count(1502) > 0 && !sp().time; }));
    // The process is idle now; a request still queued would be written during these passes.
    for (int i = 0; i < 5; i++) childtest::pass();
    EXPECT_EQ(count(1503), 0u);
    EXPECT_EQ(asked(), before);
}

TEST_F(LookupTest, ALateAnswerAfterATimeOutNeverReachesTheNextRequester) {
    childtest::FixedClock clock;
    struct Case {
        const char* first;
        const char* second;
        const char* expect;  // what the second requester gets
        const char* logged;
    } cases[] = {
        // A late refusal has no user to match: it answers the oldest request.
        {"check lateerr1 x", "check erin secret", "+OK erin /var/mail/erin 1000/1000", "Spawn lag"},
        // A late positive answer of the same user with the old password.
        {"check lateann pwone", "check lateann pwtwo", "+OK lateann /var/mail/lateann 1000/1000",
         "Ignoring lagged reply for (lateann)"},
    };
    int n = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        unlink(release().c_str());
        const int a = n++, b = n++;
        ASSERT_EQ(mta::user_lookup_que(c.first, record, a, ""), 1);
        ASSERT_TRUE(pump_until(written));
        childtest::FixedClock::advance(61);
        childtest::pass();
        ASSERT_EQ(last(a), mta::LOOKUP_TIMEOUT);
        ASSERT_EQ(mta::user_lookup_que(c.second, record, b, ""), 1);
        ASSERT_TRUE(pump_until(written));
        // The list holds the timed-out request and, behind it, the current one. The late answer
        // has to use up the first entry before the second can be matched.
        EXPECT_EQ(sp().stale.size(), 2u);
        testutil::write_file(release(), "");
        ASSERT_TRUE(pump_until([b] { return count(b) > 0; }));
        // Extra passes give a wrongly delivered second answer time to show up in the counts below.
        for (int i = 0; i < 5; i++) childtest::pass();
        EXPECT_EQ(count(a), 1u);
        EXPECT_EQ(count(b), 1u);
        EXPECT_EQ(last(b).substr(0, strlen(c.expect)), c.expect);
        EXPECT_NE(server_.log().find(c.logged), std::string::npos);
        // In the first case the refusal removes lateerr1, then the positive answer matches erin
        // and empties the list. In the second both entries name lateann, so the first positive
        // answer is taken as the old one and the next is delivered.
        EXPECT_TRUE(sp().stale.empty());
    }
    // The second check was answered positively, and only that is cached.
    const size_t before = asked();
    answers().clear();
    EXPECT_EQ(answer("check lateann pwtwo", 60).substr(0, 11), "+OK lateann");
    // Had the late answer for pwone been stored under the new request, or nothing been cached,
    // this would not hold together with the delivery checked above.
    EXPECT_EQ(asked(), before);
}

TEST_F(LookupTest, ARequestThatCouldShiftTheProtocolIsRefusedBeforeAnythingIsWritten) {
    // The string with the control byte is split in two because "c" is a hex digit and would
    // otherwise become part of the escape. "check bob" has no password, and the two blanks in
    // "check  secret" leave the user empty.
    const char* cases[] = {
        "check bo\rb secret",
        "check bob sec ret",
        "check bob se\x01"
        "cret",
        "check bob secret\n",
        "check bob",
        "check  secret",
        "lookup bob smith",
        "lookup bob\tx",
        "lookup bob mailfrom=a mailfrom=b",
    };
    int n = 70;
    for (const char* req : cases) {
        // A raw carriage return would garble the trace output, so that row gets a label instead.
        SCOPED_TRACE(testutil::count_of(req, "\r") ? "(with CR)" : req);
        const size_t before = asked();
        // Queuing still succeeds and the refusal arrives through record like any other answer, so
        // a caller needs no second error path.
        EXPECT_EQ(answer(req, n), mta::LOOKUP_REFUSED);
        EXPECT_EQ(asked(), before);
        n++;
    }
    // The log names the request without what follows the user, so a refused password is not
    // written there.
    EXPECT_NE(
        server_.log().find("Refusing request (check bob): the user or the password holds a blank"),
        std::string::npos);
    EXPECT_NE(server_.log().find("it holds a control byte"), std::string::npos);
    // What may pass: the sender field of a lookup.
    EXPECT_EQ(answer("lookup gina mailfrom=<a@b.test>", n), "+OK gina config 1000/1000\n");
}

TEST_F(LookupTest, HalfALineNeverStallsTheLoop) {
    childtest::FixedClock clock;
    ASSERT_EQ(mta::user_lookup_que("check half1 x", record, 80, ""), 1);
    // A nonzero partial count shows that the start of a line has arrived and its newline has not.
    ASSERT_TRUE(pump_until([] { return written() && sp().in.partial() > 0; }));
    // These passes have to return although the line is unfinished; a read that waited for the
    // newline would hang here.
    for (int i = 0; i < 20; i++) childtest::pass();
    EXPECT_EQ(count(80), 0u);
    childtest::FixedClock::advance(61);
    childtest::pass();
    EXPECT_EQ(last(80), mta::LOOKUP_TIMEOUT);
    // The rest of that line comes before the next answer, which is the one
    // delivered.
    EXPECT_EQ(answer("lookup frank", 81), "+OK frank config 1000/1000\n");
    // The completed old line was discarded and did not reach channel 80 as a second answer.
    EXPECT_EQ(count(80), 1u);
}

TEST_F(LookupTest, ShortPositiveAnswersDataLinesAndDataRequests) {
    // A positive answer to a check needs more than the user's name; with nothing after it the
    // requester gets the confused reply instead of a login.
    EXPECT_EQ(answer("check short1 x", 90), mta::LOOKUP_CONFUSED);
    EXPECT_EQ(answer("check datafirst secret", 91).substr(0, 13), "+OK datafirst");
    // The "+DATA" line neither reaches the requester nor ends the request, so the "+OK" after it
    // is the single answer.
    EXPECT_EQ(count(91), 1u);
    EXPECT_NE(server_.log().find("Ignoring +DATA on user lookup"), std::string::npos);
    // A data request gets its "+DATA" lines and the final one.
    ASSERT_EQ(mta::user_data_que("list bob", record, -20), 1);
    // All three lines arrive under one number: "+DATA" keeps the request open and the "+OK" line
    // closes it.
    ASSERT_TRUE(pump_until([] { return count(-20) == 3; }));
    EXPECT_EQ(answers()[-20],
              (std::vector<std::string>{"+DATA bob one\n", "+DATA bob two\n", "+OK bob listed\n"}));
}

TEST_F(LookupTest, TheListingShowsNoPassword) {
    // The held-back user keeps the request in flight, so the listing has a request to show.
    ASSERT_EQ(mta::user_lookup_que("check latezed hunter2", record, 95, ""), 1);
    ASSERT_TRUE(pump_until(written));
    // The channel operations are global. They are swapped just around the two listing calls, with
    // no loop pass in between, and put back before the loop runs again.
    const qn::ChanOps saved = qn::chan_ops();
    qn::ChanOps capture;
    capture.write = testutil::chan_capture;
    capture.isclosing = testutil::chan_never_closing;
    qn::chan_set_ops(capture);
    mta::lookup_show(96);
    mta::lookup_show(-20);
    qn::chan_set_ops(saved);
    const std::string shown = testutil::chan_take(96);
    EXPECT_NE(shown.find("1 processes have been requested"), std::string::npos);
    // The line ends straight after the user, where the password would have followed.
    EXPECT_NE(shown.find("ask check latezed\r\n"), std::string::npos);
    EXPECT_EQ(shown.find("hunter2"), std::string::npos);
    testutil::write_file(release(), "");
    ASSERT_TRUE(pump_until([] { return count(95) > 0; }));
}

TEST_F(LookupTest, CyclingReplacesAProcessOnlyWhenItIsIdle) {
    qn::qnc_put(qn::M_CYCLE_AUTH, "2");
    // Calling this again on the running pool reads the new setting and leaves the process in
    // place.
    mta::lookup_init();
    EXPECT_EQ(mta::lookup_state().authcycle, 2);
    answer("lookup cy1", 100);
    const pid_t first = sp().pid;
    answer("lookup cy2", 101);
    answer("lookup cy3", 102);
    EXPECT_NE(server_.log().find("*** Cycling authent process 0"), std::string::npos);
    // With a cycle of 2 the process noted after cy1 cannot still be serving after cy3. The helper
    // also checks that each of the three requests was answered, so none was lost in the change.
    EXPECT_NE(sp().pid, first);
    // The setting outlives the test, so it is removed and read again; otherwise later tests would
    // see their process replaced.
    qn::qnc_remove(qn::M_CYCLE_AUTH);
    mta::lookup_init();
    EXPECT_EQ(mta::lookup_state().authcycle, 0);
}

TEST_F(LookupTest, StartUpRefusesWhatItCannotRun) {
    struct Case {
        const char* method;
        const char* process;
    } cases[] = {
        {"nt_user", ""},
        {"kerberos", ""},
        {"external", ""},
        {"external", "/no/such/authent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.process);
        // The statement runs in a child process, so its exit and its changed settings do not touch
        // the suite. The log is a file, which is why the parent can look for the child's message
        // afterwards.
        EXPECT_EXIT(
            {
                qn::qnc_remove(qn::M_AUTHENT_METHOD);
                qn::qnc_remove(qn::M_AUTHENT_PROCESS);
                qn::qnc_put(qn::M_AUTHENT_METHOD, c.method);
                if (c.process[0]) qn::qnc_put(qn::M_AUTHENT_PROCESS, c.process);
                mta::lookup_init();
            },
            ::testing::ExitedWithCode(1), "");
    }
    EXPECT_NE(server_.log().find("*** FATAL *** nt_user lookups only work on NT platforms"),
              std::string::npos);
}

TEST(LookupJudge, AnswersAreMatchedToTheirRequests) {
    using mta::ReqVerb;
    using mta::Verdict;
    struct Case {
        const char* line;
        ReqVerb verb;
        const char* user;
        // Both input and result: the function removes the entries that an answer uses up, and
        // stale_after is the size left.
        std::deque<std::string> stale;
        Verdict v;
        // True in just the rows where a full positive answer to a check is delivered with no older
        // request outstanding.
        bool cache;
        size_t stale_after;
    } cases[] = {
        {"+OK bob /d 1/1\n", ReqVerb::check, "bob", {}, Verdict::deliver, true, 0},
        {"-ERR bad\n", ReqVerb::check, "bob", {}, Verdict::deliver, false, 0},
        {"hello\n", ReqVerb::check, "bob", {}, Verdict::bad, false, 0},
        {"\n", ReqVerb::lookup, "bob", {}, Verdict::bad, false, 0},
        {"+DATA x\n", ReqVerb::check, "bob", {}, Verdict::data_ignored, false, 0},
        {"+DATA x\n", ReqVerb::data, "bob", {}, Verdict::data_line, false, 0},
        {"+OK bob\n", ReqVerb::check, "bob", {}, Verdict::confused, false, 0},
        {"+OK done\n", ReqVerb::data, "bob", {}, Verdict::deliver, false, 0},
        {"+OK eve /d 1/1\n", ReqVerb::check, "bob", {}, Verdict::sync, false, 0},
        // the current request at the end of the stale ones
        {"+OK old /d 1/1\n", ReqVerb::check, "bob", {"old", "bob"}, Verdict::lag, false, 1},
        {"-ERR late\n", ReqVerb::check, "bob", {"old", "bob"}, Verdict::lag, false, 1},
        {"+OK x\n", ReqVerb::check, "bob", {"old", "bob"}, Verdict::lag, false, 1},
        {"+OK bob /d 1/1\n", ReqVerb::check, "bob", {"bob", "bob"}, Verdict::lag_more, false, 1},
        {"+OK bob /d 1/1\n", ReqVerb::check, "bob", {"old", "bob"}, Verdict::deliver_top, false, 0},
        {"+OK bob /d 1/1\n", ReqVerb::check, "bob", {"bob"}, Verdict::deliver, true, 0},
        {"-ERR x\n", ReqVerb::check, "bob", {"bob"}, Verdict::deliver, false, 0},
        {"+OK eve /d 1/1\n", ReqVerb::check, "bob", {"old", "bob"}, Verdict::sync, false, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.line);
        // With {"old", "bob"} a refusal names no user, so it is charged to "old" and one entry
        // stays. "+OK bob /d 1/1" matches the newest entry, so it is delivered and the list
        // emptied, but not cached. With {"bob", "bob"} it could belong to either, so it counts as
        // the older one. A full answer for "eve" matches neither and clears the list.
        mta::Judgement j = mta::lookup_judge(c.line, c.verb, c.user, c.stale);
        EXPECT_EQ(j.v, c.v);
        EXPECT_EQ(j.cache, c.cache);
        EXPECT_EQ(c.stale.size(), c.stale_after);
    }
}

TEST(LookupText, RequestsAsShownAndTheirUsers) {
    // The third word is cut for check and setpass, where it is a password, and kept for lookup,
    // where it is the sender.
    EXPECT_EQ(mta::lookup_shown("check bob secret"), "check bob");
    EXPECT_EQ(mta::lookup_shown("lookup bob mailfrom=<a@b>"), "lookup bob mailfrom=<a@b>");
    EXPECT_EQ(mta::lookup_shown("setpass bob newpass"), "setpass bob");
    EXPECT_EQ(mta::lookup_request_user("check bob@v.test secret"), "bob@v.test");
    // The user is the second word and ends at a blank or at the line end, so no "\n" sticks to it
    // when the answer stops there.
    EXPECT_EQ(mta::lookup_answer_user("+OK bob@v.test config 1\r\n"), "bob@v.test");
    EXPECT_EQ(mta::lookup_answer_user("+OK bob\n"), "bob");
    EXPECT_EQ(mta::lookup_words("+OK bob config\n"), 3);
    // A trailing blank starts no new word, so it cannot make a short answer look complete.
    EXPECT_EQ(mta::lookup_words("+OK bob \n"), 2);
}

TEST(AuthPlain, DecodesAndEncodesTheArgument) {
    struct Case {
        // The text holds zero bytes, so each row gives its length; a plain literal would stop at
        // the first one. "\0bob\0secret" is 1 + 3 + 1 + 6 = 11 bytes.
        std::string text;  // before base64
        std::string user, pass;
    } cases[] = {
        {std::string("\0bob\0secret", 11), "bob", "secret"},
        {std::string("admin\0bob@v.test\0pw", 19), "bob@v.test", "pw"},
        {std::string("\0bob", 4), "bob", ""},
    };
    for (const Case& c : cases) {
        std::vector<char> b64(qn::encode_base64_size(c.text.size()));
        ASSERT_GE(qn::encode_base64(c.text, b64), 0);
        std::string user, pass;
        // The part before the first zero, "admin" in the second row, is dropped. A missing second
        // zero is accepted and leaves the password empty, so the caller has to deal with that.
        EXPECT_EQ(mta::auth_plain_decode(b64.data(), user, pass), 1);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(pass, c.pass);
    }
    std::string user = "x", pass = "y";
    EXPECT_EQ(mta::auth_plain_decode("not base64!", user, pass), 0);
    std::string out;
    EXPECT_EQ(mta::auth_plain_encode("bob", "secret", out), 1);
    // Empty first part, zero, user, zero, password: 11 bytes, which encode to 16 characters with
    // one "=" of padding.
    EXPECT_EQ(out, "AGJvYgBzZWNyZXQ=");
    EXPECT_EQ(mta::auth_plain_decode(out.c_str(), user, pass), 1);
    EXPECT_EQ(user + "/" + pass, "bob/secret");
    // The limit covers both parts together: 300 + 197 = 497 characters are refused, while 496
    // below still fit. With the two zeros that makes 498 bytes at most.
    EXPECT_EQ(
        mta::auth_plain_encode(std::string(300, 'u').c_str(), std::string(197, 'p').c_str(), out),
        0);
    EXPECT_EQ(
        mta::auth_plain_encode(std::string(300, 'u').c_str(), std::string(196, 'p').c_str(), out),
        1);
}

}  // namespace
