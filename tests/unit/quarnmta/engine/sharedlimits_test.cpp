// sharedlimits_test.cpp - the table of limit counts all loops share.
//
// Real processes: the test forks children that attach to the table as other
// loops and count beside the parent.  Covers the slot table against a plain
// map (short and long keys, removals that move slots back), the connection
// check and count as one step when two processes race for the last place,
// the repair after a process dies holding the lock, full tables, a dead
// loop's column and a descriptor that is no table.
#include "quarnmta/engine/sharedlimits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"

namespace {

using mta::ConnVerdict;
using mta::LimitData;
using mta::LimitTable;
using mta::LimitTx;

class SharedLimits : public ::testing::Test {
  protected:
    void TearDown() override {
        mta::limits_shared_detach();
        if (fd_ >= 0) close(fd_);
    }
    void make(int loops) {
        fd_ = mta::limits_shared_create(loops);
        ASSERT_GE(fd_, 0) << strerror(errno);
    }
    // Runs body in a child attached as loop `loop`; its result is the exit
    // status (0 for success).
    template <class F>
    pid_t child(int loop, F body) {
        pid_t pid = fork();
        if (pid == 0) {
            if (!mta::limits_shared_attach(fd_, loop)) _exit(90);
            _exit(body());
        }
        return pid;
    }
    static int wait_for(pid_t pid) {
        int st = 0;
        if (waitpid(pid, &st, 0) != pid) return -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
    }
    static int count(LimitTable t, const std::string& key, int i = 0) {
        int n = -1;
        mta::limits_locked([&](LimitTx& tx) {
            if (const LimitData* d = tx.find(t, key)) n = d->v[i];
        });
        return n;
    }
    int fd_ = -1;
};

TEST_F(SharedLimits, SlotsFollowAPlainMapThroughInsertsAndRemovals) {
    make(2);
    std::map<std::string, int> want;
    std::mt19937 rng(7);
    // Long keys share their first LIMITS_KEY_ROOM bytes and differ after.
    const std::string longstart(mta::LIMITS_KEY_ROOM, 'x');
    auto key_of = [&](int n) {
        return n % 3 == 0 ? longstart + std::to_string(n) : "10.0." + std::to_string(n);
    };
    bool ok = mta::limits_locked([&](LimitTx& tx) {
        for (int step = 0; step < 20000; step++) {
            const std::string k = key_of(static_cast<int>(rng() % 3000));
            if (rng() % 3 == 0) {
                EXPECT_EQ(tx.erase(LimitTable::Fromip, k), want.erase(k) == 1) << k;
            } else {
                LimitData* d = tx.insert(LimitTable::Fromip, k, 0);
                ASSERT_NE(d, nullptr);
                want[k]++;
                d->v[0]++;
            }
        }
        EXPECT_EQ(tx.used(LimitTable::Fromip), static_cast<int>(want.size()));
        for (int n = 0; n < 3000; n++) {
            const std::string k = key_of(n);
            const LimitData* d = tx.find(LimitTable::Fromip, k);
            auto it = want.find(k);
            if (it == want.end()) {
                EXPECT_EQ(d, nullptr) << k;
            } else {
                ASSERT_NE(d, nullptr) << k;
                EXPECT_EQ(d->v[0], it->second) << k;
            }
        }
        // Removal by predicate sees each slot's data; moved slots are not lost.
        const int odd =
            tx.erase_if(LimitTable::Fromip, [](const LimitData& d) { return d.v[0] % 2; });
        int want_odd = 0;
        for (auto& [k, v] : want) want_odd += v % 2;
        EXPECT_EQ(odd, want_odd);
        for (auto& [k, v] : want) {
            const LimitData* d = tx.find(LimitTable::Fromip, k);
            EXPECT_EQ(d != nullptr, v % 2 == 0) << k;
        }
    });
    EXPECT_TRUE(ok);
}

TEST_F(SharedLimits, TwoProcessesCountIntoOneTable) {
    make(2);
    constexpr int kEach = 20000;
    auto bump = [] {
        for (int i = 0; i < kEach; i++)
            mta::limits_locked([](LimitTx& tx) {
                if (LimitData* d = tx.insert(LimitTable::Bomb, "a@x b@y", 0)) d->v[0]++;
            });
        return 0;
    };
    pid_t pid = child(1, bump);
    bump();
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(count(LimitTable::Bomb, "a@x b@y"), 2 * kEach);
}

TEST_F(SharedLimits, OnlyOneLoopTakesTheLastPlaceFromAnAddress) {
    make(3);
    // Up to peraddr + 1 connections from one address in all loops; each of
    // three processes tries far more, at once.
    constexpr int kLimit = 5;
    // Each loop's own connections are its own count (others), as a loop
    // counts its channels itself.
    auto race_from = [](int start) {
        return [start] {
            int got = 0;
            for (int i = 0; i < 500; i++)
                if (mta::limits_conn_admit("192.0.2.9", start + got, kLimit, 0, -1).verdict ==
                    ConnVerdict::OK)
                    got++;
            return got;
        };
    };
    pid_t a = child(1, race_from(0)), b = child(2, race_from(0));
    const int mine = race_from(0)();
    EXPECT_EQ(mine + wait_for(a) + wait_for(b), kLimit + 1);
    // A place released by the loop that held it is free again for any loop,
    // once.
    int held = 0;
    while (count(LimitTable::Conn, "192.0.2.9", held) <= 0) held++;
    ASSERT_EQ(wait_for(child(held,
                             [] {
                                 mta::limits_conn_release("192.0.2.9");
                                 return 0;
                             })),
              0);
    const int other = held == 1 ? 2 : 1;  // beside this process, loop 0
    pid_t c = child(other, race_from(count(LimitTable::Conn, "192.0.2.9", other)));
    const int again = race_from(count(LimitTable::Conn, "192.0.2.9", 0))();
    EXPECT_EQ(wait_for(c) + again, 1);
}

TEST_F(SharedLimits, ConnectionsInAllLoopsMeetTheTotal) {
    make(2);
    // Loop 1 holds 3 connections and this loop's own count says 4 more: the
    // total of 10 leaves room for 3.
    pid_t pid = child(1, [] {
        for (int i = 0; i < 3; i++)
            if (mta::limits_conn_admit("198.51.100." + std::to_string(i), 0, -1, 0, 10).verdict !=
                ConnVerdict::OK)
                return 1;
        return 0;
    });
    ASSERT_EQ(wait_for(pid), 0);
    int ok = 0;
    mta::ConnAnswer last;
    for (int i = 0; i < 5; i++) {
        last = mta::limits_conn_admit("203.0.113.1", 0, -1, 4 + ok, 10);
        if (last.verdict == ConnVerdict::OK) ok++;
    }
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(last.verdict, ConnVerdict::TABLE);
    EXPECT_EQ(last.total, 10);
    // The host itself (no total) still gets in.
    EXPECT_EQ(mta::limits_conn_admit("127.0.0.1", 0, -1, 7, -1).verdict, ConnVerdict::OK);
}

TEST_F(SharedLimits, AnEndedLoopsColumnIsCleared) {
    make(3);
    pid_t pid = child(2, [] {
        for (int i = 0; i < 4; i++) mta::limits_conn_admit("192.0.2.1", 0, -1, 0, -1);
        mta::limits_conn_admit("192.0.2.2", 0, -1, 0, -1);
        return 0;
    });
    ASSERT_EQ(wait_for(pid), 0);
    mta::limits_conn_admit("192.0.2.1", 0, -1, 0, -1);  // this loop's own
    EXPECT_EQ(count(LimitTable::Conn, "192.0.2.1", 2), 4);
    // With 5 from the address in all loops, a limit of 4 refuses the next.
    EXPECT_EQ(mta::limits_conn_admit("192.0.2.1", 1, 4, 0, -1).verdict, ConnVerdict::PERADDR);
    mta::limits_loop_ended(2);
    EXPECT_EQ(count(LimitTable::Conn, "192.0.2.1", 2), 0);
    EXPECT_EQ(count(LimitTable::Conn, "192.0.2.1", 0), 1);
    EXPECT_EQ(count(LimitTable::Conn, "192.0.2.2"), -1) << "a slot of no connections goes";
    mta::limits_locked([](LimitTx& tx) {
        EXPECT_EQ(tx.state(LimitTable::Conn, 2), 0);
        EXPECT_EQ(tx.state(LimitTable::Conn, 0), 1);
    });
    EXPECT_EQ(mta::limits_conn_admit("192.0.2.1", 1, 4, 0, -1).verdict, ConnVerdict::OK);
}

TEST_F(SharedLimits, AProcessThatDiesHoldingTheLockLeavesAUsableTable) {
    make(2);
    mta::limits_locked([](LimitTx& tx) {
        for (int i = 0; i < 100; i++)
            tx.insert(LimitTable::Sender, "s" + std::to_string(i), 0)->v[0] = i;
    });
    // The child removes half the keys (slots move back) and dies inside the
    // lock, after one more insert.
    pid_t pid = child(1, [] {
        mta::limits_locked([](LimitTx& tx) {
            for (int i = 0; i < 100; i += 2) tx.erase(LimitTable::Sender, "s" + std::to_string(i));
            tx.insert(LimitTable::Sender, "late", 0)->v[0] = 7;
            _exit(0);
        });
        return 1;
    });
    EXPECT_EQ(wait_for(pid), 0);
    bool ran = mta::limits_locked([](LimitTx& tx) {
        EXPECT_EQ(tx.used(LimitTable::Sender), 51);
        for (int i = 0; i < 100; i++) {
            const LimitData* d = tx.find(LimitTable::Sender, "s" + std::to_string(i));
            EXPECT_EQ(d != nullptr, i % 2 == 1) << i;
            if (d) {
                EXPECT_EQ(d->v[0], i);
            }
        }
        ASSERT_NE(tx.find(LimitTable::Sender, "late"), nullptr);
        EXPECT_EQ(tx.find(LimitTable::Sender, "late")->v[0], 7);
    });
    EXPECT_TRUE(ran);
    // The mutex is consistent again: the next lock is an ordinary one.
    EXPECT_TRUE(mta::limits_locked(
        [](LimitTx& tx) { EXPECT_TRUE(tx.insert(LimitTable::Sender, "next", 0)); }));
}

TEST_F(SharedLimits, AFullTableRefusesNewKeysOnly) {
    make(1);
    const int cap = mta::limits_capacity(LimitTable::Conn);
    ASSERT_GT(cap, 0);
    mta::limits_locked([cap](LimitTx& tx) {
        for (int i = 0; i < cap - 1; i++)
            ASSERT_NE(tx.insert(LimitTable::Conn, "k" + std::to_string(i), 0), nullptr) << i;
        EXPECT_EQ(tx.insert(LimitTable::Conn, "one-more", 0), nullptr);
        EXPECT_NE(tx.find(LimitTable::Conn, "k0"), nullptr);
    });
    // A client already counted goes on being counted and checked; a new one
    // cannot be counted, and is not let past a limit unseen.
    EXPECT_EQ(mta::limits_conn_admit("k1", 0, 5, 0, -1).verdict, ConnVerdict::OK);
    EXPECT_EQ(mta::limits_conn_admit("192.0.2.77", 0, 5, 0, -1).verdict, ConnVerdict::FULL);
    mta::limits_conn_release("k1");
    EXPECT_EQ(count(LimitTable::Conn, "k1"), -1);
    EXPECT_EQ(mta::limits_conn_admit("192.0.2.77", 0, 5, 0, -1).verdict, ConnVerdict::OK);
}

TEST_F(SharedLimits, OnlyATableAttachesAndOnlyTheMapperCounts) {
    int other = memfd_create("not-a-table", MFD_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ftruncate(other, 1 << 20), 0);
    EXPECT_FALSE(mta::limits_shared_attach(other, 1));
    EXPECT_FALSE(mta::limits_shared_on());
    close(other);
    EXPECT_FALSE(mta::limits_locked([](LimitTx&) {}));
    make(2);
    EXPECT_FALSE(mta::limits_shared_attach(fd_, 2)) << "no loop 2 of 2";
    EXPECT_TRUE(mta::limits_shared_on());
    // A child forked without attaching inherits the mapping but counts nothing.
    pid_t pid = fork();
    if (pid == 0) _exit(mta::limits_locked([](LimitTx&) {}) ? 1 : 0);
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_NE(fcntl(fd_, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(SharedLimits, AnEvictionSweepLooksAtABoundedWindowAndMovesOn) {
    make(2);
    const LimitTable t = LimitTable::Bomb;
    const int cap = mta::limits_capacity(t);
    std::vector<const LimitData*> seen;
    auto sweep = [&](int window) {
        seen.clear();
        mta::limits_locked([&](LimitTx& tx) {
            tx.sweep(t, window, [&](const LimitData& d) { seen.push_back(&d); });
        });
        return seen.size();
    };
    EXPECT_EQ(sweep(64), 0u) << "an empty table has nothing to give";
    // A table far from full: the window goes on to the one record there is.
    mta::limits_locked([&](LimitTx& tx) { tx.insert(t, "only", 0); });
    EXPECT_EQ(sweep(4), 1u);
    // Three quarters full: a window looks at no more than its slots, and the
    // next one goes on from where the last stopped.
    mta::limits_locked([&](LimitTx& tx) {
        for (int i = 0; i < cap / 4 * 3; i++) tx.insert(t, "k" + std::to_string(i), i + 1);
    });
    const size_t first = sweep(256);
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, 256u);
    const std::set<const LimitData*> before(seen.begin(), seen.end());
    ASSERT_GT(sweep(256), 0u);
    for (const LimitData* d : seen) EXPECT_EQ(before.count(d), 0u);
    // A record picked by the sweep is the one erased.
    int32_t tag = -1;
    int used = 0;
    mta::limits_locked([&](LimitTx& tx) {
        const LimitData* pick = nullptr;
        tx.sweep(t, 8, [&](const LimitData& d) { pick = pick ? pick : &d; });
        ASSERT_NE(pick, nullptr);
        tag = pick->tag;
        used = tx.used(t);
        tx.erase(t, pick);
        EXPECT_EQ(tx.used(t), used - 1);
    });
    const std::string gone = tag == 0 ? "only" : "k" + std::to_string(tag - 1);
    EXPECT_EQ(count(t, gone), -1) << gone;
}

// The first fields of the mapping, up to its lock.
struct MappedHead {
    uint64_t magic;
    uint32_t version;
    int32_t loops;
    uint64_t size;
    pthread_mutex_t mu;
};

TEST_F(SharedLimits, ALockThatCannotBeHadLeavesTheLoopsOwnCheckAndIsSaidOnce) {
    make(2);
    // A lock whose owner died and that was given back unrepaired can never
    // be had again.
    void* p = mmap(nullptr, sizeof(MappedHead), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    ASSERT_NE(p, MAP_FAILED);
    pthread_mutex_t* mu = &static_cast<MappedHead*>(p)->mu;
    pid_t pid = fork();
    if (pid == 0) _exit(pthread_mutex_lock(mu) == 0 ? 0 : 1);
    ASSERT_EQ(wait_for(pid), 0);
    ASSERT_EQ(pthread_mutex_lock(mu), EOWNERDEAD);
    pthread_mutex_unlock(mu);
    ASSERT_EQ(pthread_mutex_lock(mu), ENOTRECOVERABLE);
    munmap(p, sizeof(MappedHead));

    auto said = [] {
        int n = 0;
        for (const auto& line : qn::panic_ring().text)
            if (strstr(line, "Shared limit table cannot be locked")) n++;
        return n;
    };
    const int before = said();
    for (int i = 0; i < 3; i++) {
        EXPECT_FALSE(mta::limits_locked([](LimitTx&) {}));
        const mta::ConnAnswer a = mta::limits_conn_admit("192.0.2.9", 9, 1, 9, 1);
        EXPECT_EQ(a.verdict, ConnVerdict::OK);
        EXPECT_FALSE(a.counted);
    }
    EXPECT_EQ(said() - before, 1);
}

}  // namespace
