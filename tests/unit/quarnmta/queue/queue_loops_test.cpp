// queue_loops_test.cpp - the queue as more than one loop sees it: the
// number classes, the first loop adopting pairs another loop wrote, the
// walk of a dead worker's class, and the rescan that leaves other loops'
// writes alone; and, over a real message socket, a worker reporting its
// pairs and the first loop adopting them and publishing its count.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarnmta/engine/loops.h"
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
    // A pair of a number whose earlier pair's removal has not been heard of
    // yet here joins once it has.
    pair(19);
    mta::que_files().going[19] = true;
    EXPECT_EQ(mta::que_adopt_from(1, 3, {19}), 0);
    EXPECT_EQ(mta::que_adopt_from(1, 3, {19}), 0);
    EXPECT_EQ(mta::que_adopt_later(), 0);
    EXPECT_EQ(mta::que_query(19), 0);
    mta::que_files().going[19] = false;
    EXPECT_EQ(mta::que_adopt_later(), 1);
    EXPECT_EQ(mta::que_query(19), 1);
    EXPECT_EQ(mta::que_adopt_later(), 0);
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
    pair(12);
    EXPECT_EQ(mta::que_memorize_live(3), 1);
    EXPECT_TRUE(exists(tmp1));
    EXPECT_TRUE(exists(mta::file_qitm(7)));
    EXPECT_FALSE(exists(tmp0));
    EXPECT_FALSE(exists(mta::file_qitm(9)));
    // A whole pair of a live worker stays the worker's to report (it may be
    // held, or its directory sync still under way); the first loop's own
    // whole pair joins.
    EXPECT_EQ(mta::que_query(10), 0);
    EXPECT_TRUE(exists(mta::file_qitm(10)));
    EXPECT_EQ(mta::que_query(12), 1);
    // At start-up nobody else writes: every left-over goes.
    mta::que_reset_for_test();
    mta::que_memorize_live(1);
    EXPECT_FALSE(exists(tmp1));
    EXPECT_FALSE(exists(mta::file_qitm(7)));
}

// A worker started again removes the spares of the processes that ended
// (the worker before it) and leaves those of live loops and its own.
TEST_F(QueueLoopsTest, AWorkerStartingRemovesOnlyTheSparesOfEndedProcesses) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string dir = mta::que_dir(1);
    const std::string dead = dir + "qspare_" + std::to_string(child) + "_3";
    const std::string live = dir + "qspare_" + std::to_string(getppid()) + "_4";
    const std::string own = dir + mta::que_spare_prefix() + "5";
    const std::string odd = dir + "qspare_x_6";
    for (const std::string& f : {dead, live, own, odd}) testutil::write_file(f, "x");
    EXPECT_EQ(mta::que_drop_dead_spares(), 1);
    EXPECT_FALSE(exists(dead));
    for (const std::string& f : {live, own, odd}) EXPECT_TRUE(exists(f)) << f;
}

TEST_F(QueueLoopsTest, OneLoopKeepsTheReservedScratchAndItsOwnCount) {
    EXPECT_EQ(mta::que_scratch(), mta::QUE_RESERVED);
    pair(1);
    mta::que_memorize();
    EXPECT_EQ(mta::que_filecount(), 1);
}

// This process as one loop of three, its message socket's far end in
// peer_ (the other loop).
class QueueLoopsPeerTest : public QueueLoopsTest {
  protected:
    void attach(int index, int to) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv_), 0);
        mta::loops_attach_for_test(3, index, to, sv_[0]);
        mta::que_loops_wire();
        peer_ = sv_[1];
    }
    void TearDown() override {
        mta::loops_attach_for_test(1, 0, 0, -1);
        for (mta::LoopMsg t : {mta::LoopMsg::Queue, mta::LoopMsg::Reply}) mta::loops_on(t, nullptr);
        mta::loops_on_end(nullptr);
        if (peer_ >= 0) close(peer_);
        QueueLoopsTest::TearDown();
    }
    // The next packet the other loop got ("" when none).
    std::string take() const {
        char buf[mta::LOOPS_MSG_MAX + 2];
        const ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    void put(mta::LoopMsg type, const std::string& payload) const {
        const std::string p = std::string(1, static_cast<char>(type)) + payload;
        ASSERT_EQ(send(peer_, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
    }
    static std::string numbers(const std::vector<int32_t>& v) {
        return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(int32_t));
    }
    static std::vector<int32_t> numbers_of(const std::string& payload) {
        std::vector<int32_t> v(payload.size() / sizeof(int32_t));
        memcpy(v.data(), payload.data(), v.size() * sizeof(int32_t));
        return v;
    }
    int sv_[2] = {-1, -1};
    int peer_ = -1;
};

TEST_F(QueueLoopsPeerTest, AWorkerReportsItsPairsOnceOnDiskAndForgetsThem) {
    attach(1, 0);
    // No send slot takes them here: they wait for none.
    mta::que_set_worker_sends_for_test(true, 0);
    EXPECT_EQ(mta::que_scratch(), mta::QUE_RESERVED + 1);
    pair(1);  // a pair of its class the first loop holds
    qn::qnc_put(qn::M_QFILE_SPLIT, "5");
    message("Subject: hi\n\nbody\n");
    fwdchain c = many(7);  // two pairs
    ASSERT_EQ(add(c), 2);
    // In this worker's queue for their first attempt until its next step.
    EXPECT_EQ(take(), "");
    EXPECT_EQ(mta::que_query(4), 1);
    EXPECT_EQ(mta::que_havegot(7), 1);
    mta::que_loops_background();
    const std::string p = take();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0], static_cast<char>(mta::LoopMsg::Queue));
    const std::vector<int32_t> got = numbers_of(p.substr(1));
    EXPECT_EQ(got, (std::vector<int32_t>{4, 7}));
    EXPECT_EQ(take(), "");  // one message for the call
    for (int n : got) {
        EXPECT_TRUE(exists(mta::file_qidx(n)));
        EXPECT_TRUE(exists(mta::file_qitm(n)));
        EXPECT_EQ(mta::que_query(n), 0);  // forgotten: the first loop's now
        EXPECT_EQ(mta::que_havegot(n), 0);
    }
    // Their files keep the numbers from being handed out again here.
    EXPECT_EQ(mta::que_next_free(0), 10);
    // Held pairs are reported at their commit, not before.
    mta::QueAddRequest r;
    r.tmpfile = tmpfile_.c_str();
    r.domain = "client.example.test";
    r.revpath = "<alice@example.org>";
    r.hold = true;
    fwdchain one = many(1);
    static std::vector<int> held;
    r.fn = [](int, uint32_t, int, const std::vector<int>& nums) { held = nums; };
    ASSERT_EQ(mta::que_add_async(r, one), 1);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(take(), "");
    mta::que_commit(held);
    mta::que_loops_background();
    EXPECT_EQ(numbers_of(take().substr(1)), (std::vector<int32_t>{held[0]}));
    // Its count is the first loop's as published.
    EXPECT_EQ(mta::que_filecount(), 0);
    int32_t count = 42;
    put(mta::LoopMsg::Reply, "Q" + std::string(reinterpret_cast<const char*>(&count), 4));
    mta::loops_background();
    EXPECT_EQ(mta::que_filecount(), 42);
}

// A worker's new pair stays with it while a send slot has it or its
// bookkeeping is under way, goes to the first loop once the attempt has
// left it in the queue, and is never reported once the attempt sent it.
TEST_F(QueueLoopsPeerTest, AWorkerHandsOnAPairOnlyOnceItsFirstAttemptIsOver) {
    attach(1, 0);
    mta::que_set_worker_sends_for_test(true, 60000);
    message("Subject: hi\n\nbody\n");
    fwdchain a = many(1), b = many(1), c = many(1);
    ASSERT_EQ(add(a), 1);
    ASSERT_EQ(add(b), 1);
    ASSERT_EQ(add(c), 1);
    const int n1 = 1, n2 = 4, n3 = 7;
    for (int n : {n1, n2, n3}) ASSERT_EQ(mta::que_query(n), 1) << n;
    mta::que_removenum(n1);  // a slot has them
    mta::que_removenum(n2);
    mta::que_loops_background();
    EXPECT_EQ(take(), "");  // taken, or within the wait for a slot
    // The attempt on n1 ended with the pair still to send (its lines read
    // again, as the bookkeeping does); the one on n2 sent it.
    mta::que_reread(n1, 1);
    mta::que_remove(n2);
    mta::que_loops_background();
    EXPECT_EQ(numbers_of(take().substr(1)), (std::vector<int32_t>{n1}));
    EXPECT_EQ(mta::que_query(n1), 0);
    EXPECT_EQ(mta::que_havegot(n1), 0);
    EXPECT_TRUE(exists(mta::file_qidx(n1)));
    EXPECT_EQ(mta::que_query(n3), 1);  // still waiting for a slot
    // Without worker sending, a pair is reported at once.
    mta::que_set_worker_sends_for_test(false, 0);
    fwdchain d = many(1);
    ASSERT_EQ(add(d), 1);
    EXPECT_EQ(numbers_of(take().substr(1)), (std::vector<int32_t>{10}));
    mta::que_set_worker_sends_for_test(true, mta::kFirstTryMs);
}

// The first loop turns a sent pair of a worker's numbers into spares of
// that worker, which adds those of its class to its stock.
TEST_F(QueueLoopsPeerTest, ASentPairOfAWorkersNumberBecomesThatWorkersSpares) {
    attach(0, 1);
    pair(4);
    ASSERT_EQ(mta::que_adopt_from(1, 3, {4}), 1);
    mta::que_remove(4);
    EXPECT_FALSE(exists(mta::file_qidx(4)));
    EXPECT_FALSE(exists(mta::file_qitm(4)));
    EXPECT_EQ(take(), "");  // sent at the end of the pass
    mta::que_loops_background();
    std::string p = take();
    if (!p.empty() && p[1] == 'Q') p = take();  // the count, published too
    ASSERT_EQ(p.size(), 2u + 4 + 2 * 24) << p.size();
    EXPECT_EQ(p.substr(0, 2), std::string(1, static_cast<char>(mta::LoopMsg::Reply)) + "S");
    int32_t pid, n;
    int64_t serial;
    memcpy(&pid, p.data() + 2, 4);
    EXPECT_EQ(pid, getpid());
    for (size_t at = 6; at < p.size(); at += 24) {
        memcpy(&n, p.data() + at, 4);
        memcpy(&serial, p.data() + at + 8, 8);
        EXPECT_EQ(n, 4);
        EXPECT_TRUE(exists(mta::que_dir(4) + mta::que_spare_prefix() + std::to_string(serial)));
    }
    // The worker's side: its own number joins the stock; another class's,
    // or a bad length, is ignored.
    mta::que_reset_for_test();
    close(peer_);  // the loop's own end goes with the next attach
    attach(1, 0);
    const std::string spare = mta::que_dir(4) + "qspare_77_5";
    testutil::write_file(spare, "old");
    testutil::write_file(mta::que_dir(5) + "qspare_77_6", "old");
    struct {
        int32_t n, unused;
        int64_t serial, size;
    } e[2] = {{4, 0, 5, 3}, {5, 0, 6, 3}};
    int32_t from = 77;
    put(mta::LoopMsg::Reply, "S" + std::string(reinterpret_cast<const char*>(&from), 4) +
                                 std::string(reinterpret_cast<const char*>(e), sizeof e));
    put(mta::LoopMsg::Reply, "S" + std::string(3, 'x'));
    mta::loops_background();
    long size = 0;
    EXPECT_EQ(mta::que_take_spare(4, -1, size), "");  // not before its directory's next sync
    const int fd = mta::que_dirfd(4);
    mta::que_dir_synced(fd, mta::que_dir_sync_asked(fd));
    EXPECT_EQ(mta::que_take_spare(4, -1, size), spare);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(mta::que_take_spare(4, -1, size), "");
}

TEST_F(QueueLoopsPeerTest, TheFirstLoopAdoptsAWorkersMessageAndPublishesItsCount) {
    attach(0, 1);
    pair(4);
    pair(5);
    put(mta::LoopMsg::Queue, numbers({4, 5, 4}));
    mta::loops_background();
    EXPECT_EQ(mta::que_query(4), 1);
    EXPECT_EQ(mta::que_query(5), 0);  // loop 2's number, not loop 1's
    EXPECT_EQ(mta::que_filecount(), 1);
    mta::que_loops_background();
    const std::string p = take();
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p.substr(0, 2), std::string(1, static_cast<char>(mta::LoopMsg::Reply)) + "Q");
    int32_t v;
    memcpy(&v, p.data() + 2, 4);
    EXPECT_EQ(v, 1);
    // Unchanged within the interval: not sent again.
    mta::que_loops_background();
    EXPECT_EQ(take(), "");
}

}  // namespace
