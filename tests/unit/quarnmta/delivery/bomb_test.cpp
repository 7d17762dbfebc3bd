// bomb_test.cpp - the mail-bomb detector through its functions on a fixed
// clock: counting per pair, the null sender, decay, eviction from a full
// table, the copies kept aside and their rotation, and the notice.
#include "quarnmta/delivery/bomb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quarnmta/delivery/bomb_internal.h"
#include "quarnmta/engine/house_fixture.h"
#include "quarnmta/engine/loops.h"

namespace {

using housetest::HouseTest;
using testutil::read_file;

class BombTest : public HouseTest {
  protected:
    void SetUp() override {
        HouseTest::SetUp();
        bombdir_ = work_ + "bomb/";
        set(qn::M_BOMB_DIR, bombdir_.c_str());
        mkdir(bombdir_.c_str(), 0700);
        mta::bomb_unit().random = [] { return 0; };
    }
    // The message of channel c.
    void message(int c, const std::string& text) const {
        testutil::write_file(qn::file_tmp(c), text);
    }
    // Counts one message of the pair and stores a hit the way local
    // delivery does; true for a hit.
    bool deliver(int c, const char* from, const char* to) {
        if (mta::bomb_cacheadd(to, from) != 0) return false;
        mta::bomb_hit(c, from, to);
        return true;
    }
    std::string copy(int n) const { return read_file(mta::bomb_copyname(n)); }
    int count_of(const char* from, const char* to) const {
        for (const auto& bucket : mta::bomb_unit().bomb_table)
            for (const auto& e : bucket)
                if (e.from == from && e.to == to) return e.count;
        return -1;
    }
    std::string bombdir_;
};

TEST_F(BombTest, TheFiftyFirstMessageOfAPairLeavesACopyAndOneNotice) {
    message(4, "Subject: hello\n\nbody line\n");
    int hits = 0;
    for (int i = 1; i <= 51; i++) {
        const bool hit = deliver(4, "spam@example.org", "bob@mail.example.test");
        EXPECT_EQ(hit, i == 51) << "message " << i;
        hits += hit;
    }
    EXPECT_EQ(hits, 1);
    EXPECT_EQ(copy(1),
              "From: spam@example.org\nTo: bob@mail.example.test\nSubject: hello\n\nbody line\n");
    EXPECT_EQ(mode_of(mta::bomb_copyname(1)), 0600);
    EXPECT_FALSE(testutil::exists(mta::bomb_copyname(1) + ".tmp"));
    ASSERT_EQ(mta::sync_drain(5000), 1);
    // One notice, to the administrator, from the null sender.
    EXPECT_EQ(mta::que_filecount(), 1);
    const std::string idx = read_file(mta::file_qidx(1));
    EXPECT_NE(idx.find("revpath: <>\n"), std::string::npos);
    EXPECT_NE(idx.find("fwd: <postmaster@mail.example.test> 0 0 ? 0 None\n"), std::string::npos);
    const std::string notice = queued(1);
    EXPECT_NE(notice.find("From: POSTMASTER@mail.example.test\n"), std::string::npos);
    EXPECT_NE(notice.find("To: <postmaster@mail.example.test>\n"), std::string::npos);
    EXPECT_NE(notice.find("Subject: Possible mail bomb\n"), std::string::npos);
    EXPECT_NE(notice.find("from spam@example.org to bob@mail.example.test has exceeded 50\n"
                          "(the count goes down by 50 every 6 minutes).\n"),
              std::string::npos);
    EXPECT_EQ(notice.find("in the last hour"), std::string::npos);
    EXPECT_NE(notice.find("dumped to the file " + mta::bomb_copyname(1) + ".\n"),
              std::string::npos);
    EXPECT_EQ(mta::msg_counters().totgen, 1);
    EXPECT_EQ(mta::msg_counters().totque, 1);
    EXPECT_FALSE(testutil::exists(qn::file_tmp(mta::kBombChan)));
    // Every further message of the pair is a hit too.
    EXPECT_TRUE(deliver(4, "spam@example.org", "bob@mail.example.test"));
}

TEST_F(BombTest, TheNullSenderIsNeverCounted) {
    for (const char* from : {"", "<>", "@relay.example:<>"}) {
        for (int i = 0; i < 200; i++) EXPECT_EQ(mta::bomb_cacheadd("bob", from), 1) << from;
    }
    EXPECT_EQ(mta::bomb_cacheadd("bob", nullptr), 1);
    EXPECT_EQ(mta::bomb_unit().bomb_entries, 0);
}

TEST_F(BombTest, PairsAreCountedApartAndRoutesCountAsTheirMailbox) {
    set(qn::M_BOMB_MAX, "3");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(mta::bomb_cacheadd("bob", "eve@x"), 1);
        EXPECT_EQ(mta::bomb_cacheadd("carol", "eve@x"), 1);
    }
    EXPECT_EQ(count_of("eve@x", "bob"), 3);
    EXPECT_EQ(count_of("eve@x", "carol"), 3);
    // The mailbox after a route's ':' is the pair's sender and recipient.
    EXPECT_EQ(mta::bomb_cacheadd("@hop:bob", "@relay:eve@x"), 0);
    EXPECT_EQ(count_of("eve@x", "bob"), 4);
    EXPECT_EQ(mta::bomb_hash("eve@x"), mta::bomb_hash("eve@x"));
    EXPECT_EQ(mta::bomb_hash("a"), 'a');
    EXPECT_EQ(mta::bomb_hash("ab"), (3 * 'a' + 'b') % 1024);
}

TEST_F(BombTest, ASteadyRateOfBombDecPerDecayNeverHits) {
    for (int round = 0; round < 10; round++) {
        for (int i = 0; i < 50; i++)
            ASSERT_EQ(mta::bomb_cacheadd("bob", "list@x"), 1) << round << " " << i;
        mta::bomb_crunch();
    }
    EXPECT_EQ(count_of("list@x", "bob"), 0);
    set(qn::M_BOMB_DEC, "20");
    for (int i = 0; i < 50; i++) mta::bomb_cacheadd("bob", "list@x");
    mta::bomb_crunch();
    EXPECT_EQ(count_of("list@x", "bob"), 30);
    for (int i = 0; i < 20; i++) EXPECT_EQ(mta::bomb_cacheadd("bob", "list@x"), 1);
    EXPECT_EQ(mta::bomb_cacheadd("bob", "list@x"), 0);
}

TEST_F(BombTest, AFullTableEvictsARecordOfLowCount) {
    set(qn::M_BOMB_ENTRIES, "4");
    set(qn::M_BOMB_MAX, "50");  // threshold 5
    auto fill = [&](const char* from, int n) {
        for (int i = 0; i < n; i++) mta::bomb_cacheadd("bob", from);
    };
    fill("a@x", 9);
    fill("b@x", 2);
    fill("c@x", 7);
    fill("d@x", 4);
    // Below the threshold are b and d; the walk from bucket 0 upwards meets
    // b ('b' hashes lower than 'd') first.
    fill("e@x", 1);
    EXPECT_EQ(mta::bomb_unit().bomb_entries, 4);
    EXPECT_EQ(count_of("b@x", "bob"), -1);
    EXPECT_EQ(count_of("d@x", "bob"), 4);
    EXPECT_NE(log().find("** Looking for vacant bomb_table entry"), std::string::npos);
    // None below the threshold: one of the lowest count goes, never a higher.
    fill("d@x", 10);
    fill("e@x", 10);
    fill("f@x", 1);  // evicts c (7), the lowest of 9, 14, 7, 11
    EXPECT_EQ(count_of("c@x", "bob"), -1);
    EXPECT_EQ(count_of("a@x", "bob"), 9);
    // A capacity below 1 still holds one record.
    set(qn::M_BOMB_ENTRIES, "0");
    fill("g@x", 1);
    EXPECT_EQ(mta::bomb_unit().bomb_entries, 1);
    EXPECT_EQ(count_of("g@x", "bob"), 1);
}

TEST_F(BombTest, CopiesRotateOnceBombMaxAreKeptAndNoticesWaitForTheRemindTimeout) {
    set(qn::M_BOMB_MAX, "3");
    for (int i = 1; i <= 5; i++) {
        message(2, "message " + std::to_string(i) + "\n");
        mta::bomb_hit(2, "eve@x", "bob");
    }
    // The oldest went; the newest is always number 3.
    EXPECT_NE(copy(1).find("message 3\n"), std::string::npos);
    EXPECT_NE(copy(2).find("message 4\n"), std::string::npos);
    EXPECT_NE(copy(3).find("message 5\n"), std::string::npos);
    EXPECT_FALSE(testutil::exists(mta::bomb_copyname(4)));
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_EQ(mta::que_filecount(), 1);
    // Past remind_timeout the next hit notifies again.
    qn::clock_advance_for_test(3601 * 1000LL);
    mta::bomb_hit(2, "eve@x", "bob");
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_EQ(mta::que_filecount(), 2);
    EXPECT_EQ(mta::msg_counters().totgen, 2);
}

TEST_F(BombTest, FailuresSkipTheCopyOrTheNoticeOnly) {
    // No message file: no copy, but the notice still goes.
    mta::bomb_hit(6, "eve@x", "bob");
    EXPECT_FALSE(testutil::exists(mta::bomb_copyname(1)));
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_EQ(mta::que_filecount(), 1);
    // No administrator: the copy is kept and the warning logged.
    set(qn::M_SYSADMIN, nullptr);
    qn::clock_advance_for_test(4000 * 1000LL);
    message(6, "x\n");
    mta::bomb_hit(6, "eve@x", "bob");
    EXPECT_TRUE(testutil::exists(mta::bomb_copyname(2)));
    EXPECT_NE(log().find("*** Warning *** Possible Mail-bomb found, but no sysadmin to contact, "
                         "to bob, from eve@x"),
              std::string::npos);
    // An administrator without a local part.
    set(qn::M_SYSADMIN, "@mail.example.test");
    qn::clock_advance_for_test(4000 * 1000LL);
    mta::bomb_hit(6, "eve@x", "bob");
    EXPECT_NE(log().find("*** Error *** Possible mail-bomb, but invalid sysdamin "
                         "(@mail.example.test)"),
              std::string::npos);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_EQ(mta::que_filecount(), 1);
    EXPECT_FALSE(testutil::exists(qn::file_tmp(mta::kBombChan)));
    // A bomb directory that is missing is made private at the first copy.
    testutil::remove_tree(bombdir_);
    mta::bomb_hit(6, "eve@x", "bob");
    EXPECT_EQ(mode_of(bombdir_), 0700);
    EXPECT_TRUE(testutil::exists(mta::bomb_copyname(4)));
}

TEST_F(BombTest, ControlBytesOfTheAddressesNeverReachTheCopyOrTheNoticeAsLines) {
    message(1, "body\n");
    mta::bomb_hit(1, "eve@x\nBcc: all@x", "bob\r");
    EXPECT_EQ(copy(1), "From: eve@x?Bcc: all@x\nTo: bob?\nbody\n");
    ASSERT_EQ(mta::sync_drain(5000), 1);
    const std::string notice = queued(1);
    EXPECT_EQ(notice.find("\nBcc:"), std::string::npos);
    EXPECT_NE(notice.find("from eve@x?Bcc: all@x to bob? has exceeded"), std::string::npos);
}

TEST_F(BombTest, WithMoreLoopsACopyBeingStoredByAnotherLoopIsNotRotatedOver) {
    set(qn::M_BOMB_MAX, "2");
    for (int i = 1; i <= 2; i++) {
        message(2, "message " + std::to_string(i) + "\n");
        mta::bomb_hit(2, "eve@x", "bob");
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    mta::loops_attach_for_test(2, 0, 1, sv[0]);
    // Another loop holds the copies while it rotates and stores: this one
    // neither rotates nor waits.
    const int other = open(bombdir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    message(2, "message 3\n");
    mta::bomb_hit(2, "eve@x", "bob");
    EXPECT_NE(copy(1).find("message 1\n"), std::string::npos);
    EXPECT_NE(copy(2).find("message 2\n"), std::string::npos);
    // Once it is done the next bomb rotates as ever.
    close(other);
    message(2, "message 4\n");
    mta::bomb_hit(2, "eve@x", "bob");
    EXPECT_NE(copy(1).find("message 2\n"), std::string::npos);
    EXPECT_NE(copy(2).find("message 4\n"), std::string::npos);
    mta::loops_attach_for_test(1, 0, 0, -1);
    close(sv[1]);
    ASSERT_GE(mta::sync_drain(5000), 0);
}

}  // namespace
