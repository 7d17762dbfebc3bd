// send_test.cpp - the send slots and the outbound driver: taking and
// releasing slots, the limits, reading a slot's queue file, the retry table,
// and a slot whose lookup found the resolver full.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "quarnmta/dns/mx.h"
#include "quarnmta/queue/outbound_fixture.h"

namespace {

using namespace outtest;

using SendTest = OutboundTest;

// Takes and steps outbound slots through the mta::send_ calls and reads the outcome from the
// slot's Out record, the log and the queue files. A slot comes from send_new, either called
// directly, through the fixture's start, or by send_background when a queue entry is due. The
// driver works once per clock second, so tests that run it first clear the server's suspend flag
// and then move the test clock. Limits are set as configuration values before the call that has to
// obey them.
TEST_F(SendTest, SlotsAreTakenLowestFirstAndAllOfThemCanBeBusy) {
    int a = mta::send_new(5, "remote.test.", 0);
    EXPECT_EQ(a, 0);
    mta::Out* o = mta::send_out(a);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->dst, "remote.test");
    EXPECT_EQ(o->dstip, "remote.test.");
    EXPECT_EQ(o->state, mta::S_INIT);
    EXPECT_EQ(o->out, -1);
    EXPECT_EQ(o->port, 25);
    EXPECT_EQ(o->msg, 5);
    EXPECT_EQ(mta::send_new(6, "other.test", 0), 1);
    // Marking the state S_FREE is enough to give the slot back: the next send_new returns 0 again
    // and not 2, although slot 1 is still taken.
    o->state = mta::S_FREE;
    EXPECT_EQ(mta::send_new(7, "third.test", 0), 0);
    EXPECT_TRUE(logged("out=00: New channel to third.test found"));
    for (int i = 2; i < mta::MAX_SEND_SLOTS; i++) ASSERT_EQ(mta::send_new(8, "x.test", 0), i);
    EXPECT_EQ(mta::send_busy(), mta::MAX_SEND_SLOTS);
    EXPECT_EQ(mta::send_new(9, "full.test", 0), -1);
    EXPECT_TRUE(logged("*** Error *** MAX_SEND exceeded. Couldn't open channel for full.test"));
    // send_isfree goes by the descriptor and not by the state. Slot 0 is taken, yet it reads as
    // free while out is -1, and so does an index one past the last slot.
    EXPECT_EQ(mta::send_isfree(0), 1);
    EXPECT_EQ(mta::send_isfree(mta::MAX_SEND_SLOTS), 1);
    mta::send_out(0)->out = 5;
    EXPECT_EQ(mta::send_isfree(0), 0);
    // The 5 was never opened by this test, so it is put back to -1 before anything can take it for
    // the slot's own descriptor.
    mta::send_out(0)->out = -1;
}

TEST_F(SendTest, ADomainHasAtMostMaxSendDomainSlots) {
    set(qn::M_MAX_SEND_DOMAIN, "2");
    mta::send_new(1, "remote.test", 0);
    EXPECT_EQ(mta::send_checktoomany("remote.test"), 0);
    // Domain names are counted without regard to case, so this is the second slot of remote.test
    // and reaches the limit of 2.
    mta::send_new(2, "Remote.Test", 0);
    EXPECT_EQ(mta::send_checktoomany("REMOTE.test"), 1);
    EXPECT_EQ(mta::send_checktoomany("other.test"), 0);
    EXPECT_EQ(mta::send_checktoomany(""), 0);
    // Three slots are over the limit of 2 and the check still answers 0: this name is exempt from
    // the count.
    for (int i = 0; i < 3; i++) mta::send_new(3, "mail.example.test", 0);
    EXPECT_EQ(mta::send_checktoomany("mail.example.test"), 0);
    set(qn::M_MAX_SEND_DOMAIN, "0");  // the default then
    EXPECT_EQ(mta::send_checktoomany("remote.test"), 0);
    // Brings remote.test from 2 slots to 10. The check passed at 2 and refuses at 10, so the
    // default lies above 2 and is at most 10.
    for (int i = 0; i < 8; i++) mta::send_new(4, "remote.test", 0);
    EXPECT_EQ(mta::send_checktoomany("remote.test"), 1);
}

// The configured value is used as it stands between 4 and 450 and is moved to the nearer bound
// outside them: 2 gives 4, 1000 gives 450.
TEST_F(SendTest, MaxSendIsHeldBetweenItsBounds) {
    mta::server().suspend = 0;
    const long long t0 = qn::clock_now() + 10;
    struct Case {
        const char* value;
        int busy;
    } cases[] = {{"2", 4}, {"1000", 450}, {"20", 20}, {"7", 7}};
    int second = 0;
    for (const Case& c : cases) {
        set(qn::M_MAX_SEND, c.value);
        // Each case needs a second of its own, as the driver takes up a new limit only when the
        // clock has moved on.
        qn::clock_set_for_test(t0 + second++);
        mta::send_background();
        EXPECT_EQ(mta::send_maxbusy(), c.busy) << c.value;
    }
    // Within the same second the driver does nothing more.
    set(qn::M_MAX_SEND, "2");
    mta::send_background();
    // A value of 2 would have given 4; the 7 of the last case shows that the setting was not read
    // again.
    EXPECT_EQ(mta::send_maxbusy(), 7);
}

// The table is indexed by the number of retries, and printing it with 1 as the second argument
// also sets the counts to zero.
TEST_F(SendTest, TheRetryTableIsPrintedAndCleared) {
    mta::send_rtysent()[0] = 5;
    mta::send_rtysent()[3] = 7;
    std::string path = dir_ + "/work/rty.txt";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    mta::send_printrty(f, 1);
    fclose(f);
    std::string text = testutil::read_file(path);
    // The 45 characters are the leading newline, the 42 of the first row with its line end, and
    // two blanks of the second row.
    EXPECT_EQ(text.substr(0, 45), "\n    5 messages were sent after  0 retries\n  ");
    EXPECT_NE(text.find("    7 messages were sent after  3 retries\n"), std::string::npos);
    EXPECT_NE(text.find("    0 messages were sent after 19 retries\n\n"), std::string::npos);
    EXPECT_EQ(mta::send_rtysent()[3], 0);
    unlink(path.c_str());
}

TEST_F(SendTest, ADebugFileMakesDataStepsSmall) {
    std::string flag = dir_ + "/debug1.txt";
    // The file is empty: its presence alone selects the small step, and send_init is what looks
    // for it, so it runs again after each change.
    testutil::write_file(flag, "");
    mta::send_init();
    EXPECT_EQ(mta::send_nibble(), mta::NIBBLE_DEBUG);
    unlink(flag.c_str());
    mta::send_init();
    EXPECT_EQ(mta::send_nibble(), mta::NIBBLE_LINES);
}

TEST_F(SendTest, ACorruptEnvelopeIsMovedAsideAndAMissingOneLeftAlone) {
    int n = queue("Subject: x\n\nbody\n", {rcpt("<c@remote.test>")});
    ASSERT_GT(n, 0);
    const std::string idx = mta::file_qidx(n), itm = mta::file_qitm(n);
    // The index can still be read but holds no envelope. That counts as corrupt, and both files of
    // the pair get the .ded ending.
    testutil::write_file(idx, "comment: nothing else\n");
    int slot = start(n, "remote.test");
    EXPECT_TRUE(slot_free(slot));
    EXPECT_EQ(mta::send_nbusy(), 0);
    EXPECT_TRUE(testutil::exists(idx + ".ded"));
    EXPECT_TRUE(testutil::exists(itm + ".ded"));
    EXPECT_TRUE(logged("*** Warning *** Removing corrupt qfile (" + idx + ")"));
    EXPECT_TRUE(logged("Couldn't read " + std::to_string(n) + " idx file"));

    int m = queue("Subject: y\n\nbody\n", {rcpt("<c@remote.test>")});
    const std::string idx2 = mta::file_qidx(m), itm2 = mta::file_qitm(m);
    // An index that cannot be opened does not prove the message bad, so the slot is freed and the
    // item file keeps its name.
    unlink(idx2.c_str());
    slot = start(m, "remote.test");
    EXPECT_TRUE(slot_free(slot));
    EXPECT_TRUE(testutil::exists(itm2));
    EXPECT_FALSE(testutil::exists(itm2 + ".ded"));
    EXPECT_TRUE(logged("*** Warning *** Can't read qfile (" + idx2 + ")"));
}

// The lookups that use this only have to occupy the resolver, so their answers are dropped.
void ignore_answer(int, const char*) {}

TEST_F(SendTest, ASlotThatFoundTheResolverFullIsSteppedAgain) {
    set(qn::M_DNS_HOST, "127.0.13.253");
    ASSERT_EQ(mta::bk_init(), 1);
    for (int i = 0; i < mta::MX_SLOTS; i++)
        ASSERT_EQ(mta::mx_lookup_que("busy.test", ignore_answer, 9000 + i, 0, 0), 1);
    int n = queue("Subject: x\n\nbody\n", {rcpt("<c@mx.test>")});
    mta::server().suspend = 0;
    const long long t0 = qn::clock_now() + 5;
    qn::clock_set_for_test(t0);
    // With every lookup slot occupied the new slot is not failed; it goes to S_RETRYMX and waits
    // for a later step.
    int slot = start(n, "mx.test");
    EXPECT_EQ(mta::send_out(slot)->state, mta::S_RETRYMX);
    mta::send_background();  // the same second: not yet, and the resolver is still full
    EXPECT_EQ(mta::send_out(slot)->state, mta::S_RETRYMX);
    // The 9000 range keeps these lookups apart from the one made for the send slot, which goes by
    // the slot's own number.
    for (int i = 0; i < mta::MX_SLOTS; i++) mta::mx_freechan(9000 + i);
    qn::clock_set_for_test(t0 + 1);
    mta::send_background();
    EXPECT_EQ(mta::send_out(slot)->state, mta::S_MXLOOKUP_R);
    mta::mx_freechan(slot);
}

// The host is put in front of the path: with a colon when there is no route yet, with a comma when
// one exists. The empty path stays empty, and a path without brackets is logged and left as it
// was.
TEST_F(SendTest, SourceRoutesGoOnTheReversePath) {
    set(qn::M_NO_ROUTE, "false");
    struct Case {
        const char* revpath;
        const char* result;
    } cases[] = {{"<a@b.test>", "<@h.test:a@b.test>"},
                 {"<@x.test:a@b.test>", "<@h.test,@x.test:a@b.test>"},
                 {"<>", "<>"},
                 {"bad", "bad"}};
    for (const Case& c : cases) {
        std::string r = c.revpath;
        mta::rev_add(r, "h.test");
        EXPECT_EQ(r, c.result) << c.revpath;
    }
    EXPECT_TRUE(logged("*** Error *** bad revpath (bad)"));
    set(qn::M_NO_ROUTE, "true");
    std::string r = "<a@b.test>";
    mta::rev_add(r, "h.test");
    EXPECT_EQ(r, "<a@b.test>");
}

// The driver with the queue index: due entries get slots at once, within
// the limits.
TEST_F(SendTest, TheDriverTakesDueEntriesWithinTheLimits) {
    Peer p;
    p.greeting = "";  // the slots wait at the greeting
    watch(p);
    set(qn::M_GATEWAY, "remote.test " + p.target());
    set(qn::M_MAX_SEND_DOMAIN, "2");
    for (int i = 0; i < 3; i++) queue("Subject: x\n\nbody\n", {rcpt("<c@remote.test>")});
    queue("Subject: x\n\nbody\n", {rcpt("<c@other.test>")});
    mta::server().suspend = 0;
    qn::clock_set_for_test(qn::clock_now() + 3);
    mta::send_background();
    int remote = 0, other = 0;
    for (int i = 0; i < mta::MAX_SEND_SLOTS; i++) {
        mta::Out* o = mta::send_out(i);
        if (!o || o->state == mta::S_FREE) continue;
        if (o->dst == "remote.test") remote++;
        if (o->dst == "other.test") other++;
    }
    // Three entries are due but the limit is 2, so one stays queued. It does not hold up
    // other.test, which is counted separately.
    EXPECT_EQ(remote, 2);
    EXPECT_EQ(other, 1);
}

}  // namespace
