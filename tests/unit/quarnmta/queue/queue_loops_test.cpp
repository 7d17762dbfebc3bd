// queue_loops_test.cpp - the queue as more than one loop sees it: the
// number classes, the first loop adopting pairs another loop wrote, the
// walk of a dead worker's class, and the rescan that leaves other loops'
// writes alone.
#include <string>
#include <vector>

#include "quarnmta/queue/sched_internal.h"
#include "queue_fixture.h"

namespace {

using namespace quetest;
using testutil::exists;

constexpr const char* kEnvelope =
    "comment: QUARNMTA v3.1a que entry\n"
    "format: 1.0\n"
    "archive: 0\n"
    "itmsize: 20\n"
    "lastdate: 0\n"
    "lasttime: 14/11 22:15:00\n"
    "arrived: 1700000000\n"
    "revpath: <alice@example.org>\n"
    "flags: 0\n"
    "envid: ?\n"
    "fwd: <bob@remote.test> 0 0 ? 0 None\n";

class QueueLoopsTest : public QueueTest {
  protected:
    // A pair written by someone else under number n (the idx or the itm
    // alone when asked).
    static void pair(int n, bool idx = true, bool itm = true) {
        if (itm) testutil::write_file(mta::file_qitm(n), "Subject: x\n\nbody\n");
        if (idx) testutil::write_file(mta::file_qidx(n), kEnvelope);
    }
};

TEST_F(QueueLoopsTest, EachLoopHandsOutOnlyItsOwnClass) {
    struct Case {
        int count, index;
    };
    for (const Case& k : {Case{3, 0}, Case{3, 1}, Case{3, 2}, Case{16, 15}, Case{2, 1}}) {
        SCOPED_TRACE(std::to_string(k.index) + " of " + std::to_string(k.count));
        mta::que_reset_for_test();
        std::vector<int> got;
        for (int i = 0; i < 5; i++) {
            const int n = mta::que_next_free_class(0, k.count, k.index);
            ASSERT_GT(n, 0);
            EXPECT_EQ(n % k.count, k.index);
            mta::que_files().busy[n] = true;  // taken, as a write under way takes it
            got.push_back(n);
        }
        for (size_t i = 1; i < got.size(); i++) EXPECT_EQ(got[i], got[i - 1] + k.count);
    }
    // Passing the top comes back to the class's first number.
    mta::que_reset_for_test();
    mta::que_files().last = mta::QUE_RESERVED - 2;
    EXPECT_EQ(mta::que_next_free_class(0, 3, 1), 1);
    mta::que_files().last = mta::QUE_RESERVED - 2;
    EXPECT_EQ(mta::que_next_free_class(0, 3, 0), 3);
}

TEST_F(QueueLoopsTest, ANumberWhosePairIsOnDiskIsNeverHandedOut) {
    // Pairs the first loop keeps (a worker forgot them once reported), a
    // lone message file of a write cut short, and the skip count.
    pair(1);
    pair(4, false, true);
    mta::que_files().inset[7] = true;
    EXPECT_EQ(mta::que_next_free_class(0, 3, 1), 10);
    mta::que_reset_for_test();
    EXPECT_EQ(mta::que_next_free_class(1, 3, 1), 10);  // 7 passed over
    // One loop: every number, as it always was.
    mta::que_reset_for_test();
    EXPECT_EQ(mta::que_next_free(0), 2);
}

TEST_F(QueueLoopsTest, TheFirstLoopAdoptsOnlyWhatIsOfTheSenderAndOnDisk) {
    pair(4);                // loop 1 of 3: unknown, on disk
    pair(7);                // already known
    pair(5);                // loop 2's number
    pair(10, true, false);  // an envelope without its message file
    pair(13, false, true);  // a message file without its envelope
    mta::que_remember(7);
    const int before = mta::que_filecount();
    EXPECT_EQ(mta::que_adopt_from(1, 3, {4, 7, 5, 10, 13, 16, 0, -3, mta::QUE_RESERVED, 4}), 1);
    EXPECT_EQ(mta::que_filecount(), before + 1);
    EXPECT_EQ(mta::que_query(4), 1);
    EXPECT_EQ(mta::que_havegot(4), 1);  // its line is in the index, to be sent
    for (int n : {5, 10, 13, 16}) EXPECT_EQ(mta::que_query(n), 0) << n;
    // The first loop's own numbers are never another loop's to report.
    pair(3);
    EXPECT_EQ(mta::que_adopt_from(0, 3, {3}), 0);
    EXPECT_EQ(mta::que_query(3), 0);
    // A number adopted is not handed out here again while its pair is there.
    EXPECT_NE(mta::que_next_free_class(0, 3, 1), 4);
    // A write under way or a removal here is never adopted over.
    pair(19);
    mta::que_files().going[19] = true;
    EXPECT_EQ(mta::que_adopt_from(1, 3, {19}), 0);
    EXPECT_TRUE(exists(mta::file_qidx(19)));
}

TEST_F(QueueLoopsTest, ADeadWorkersUnreportedPairsJoinTheQueueOverSeveralPasses) {
    for (int n : {1, 4, 40000, 99997}) pair(n);  // loop 1 of 3
    pair(2);                                     // loop 2's
    pair(3);                                     // the first loop's, unknown
    pair(7, true, false);                        // loop 1's, its message file missing
    mta::que_remember(4);                        // reported already
    mta::que_rescan_loop(1, 3);
    mta::que_rescan_loop(1, 3);  // a second end before the walk began: one walk
    EXPECT_EQ(mta::que_rescans_waiting(), 1);
    int adopted = 0, passes = 0;
    while (mta::que_rescans_waiting() > 0 && passes < 1000) {
        adopted += mta::que_rescan_step();
        passes++;
    }
    EXPECT_EQ(adopted, 3);
    EXPECT_GT(passes, 1);  // no pass looks up the whole class
    for (int n : {1, 4, 40000, 99997}) EXPECT_EQ(mta::que_query(n), 1) << n;
    for (int n : {2, 3, 7}) EXPECT_EQ(mta::que_query(n), 0) << n;
    EXPECT_EQ(mta::que_rescan_step(), 0);
    // Nonsense is ignored.
    mta::que_rescan_loop(0, 3);
    mta::que_rescan_loop(3, 3);
    mta::que_rescan_loop(1, 1);
    EXPECT_EQ(mta::que_rescans_waiting(), 0);
}

TEST_F(QueueLoopsTest, ARescanLeavesTheWritesOfLiveLoopsAlone) {
    // A worker (loop 1 of 3) between its two renames, and writing; the
    // first loop's own left-overs of the same kinds.
    const std::string tmp1 = std::string(mta::file_qitm(4)) + ".tmp";
    const std::string tmp0 = std::string(mta::file_qitm(6)) + ".tmp";
    testutil::write_file(tmp1, "part");
    testutil::write_file(tmp0, "part");
    pair(7, false, true);
    pair(9, false, true);
    pair(10);
    EXPECT_EQ(mta::que_memorize_live(3), 1);
    EXPECT_TRUE(exists(tmp1));
    EXPECT_TRUE(exists(mta::file_qitm(7)));
    EXPECT_FALSE(exists(tmp0));
    EXPECT_FALSE(exists(mta::file_qitm(9)));
    EXPECT_EQ(mta::que_query(10), 1);  // a whole pair of any loop is the queue's
    // At start-up nobody else writes: every left-over goes.
    mta::que_reset_for_test();
    mta::que_memorize_live(1);
    EXPECT_FALSE(exists(tmp1));
    EXPECT_FALSE(exists(mta::file_qitm(7)));
}

TEST_F(QueueLoopsTest, OneLoopKeepsTheReservedScratchAndItsOwnCount) {
    EXPECT_EQ(mta::que_scratch(), mta::QUE_RESERVED);
    pair(1);
    mta::que_memorize();
    EXPECT_EQ(mta::que_filecount(), 1);
}

}  // namespace
