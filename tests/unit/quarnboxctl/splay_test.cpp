// splay_test.cpp - the splay trees against a plain ordered set: random
// inserts, finds and removals keep the same elements in the same order,
// duplicates make no node, walks survive a tree that is one long path, and
// a failed allocation leaves the tree whole.
#include "quarnboxctl/splay.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace boxctl;

// Folds the result of compare to exactly -1, 0 or 1: when c is not negative, c > 0 yields 1 for
// greater and 0 for equal. Two elements with the same Sender are one key, whatever their counters
// hold.
int by_name(const DomainData* a, const DomainData* b) {
    const int c = a->Sender.compare(b->Sender);
    return c < 0 ? -1 : c > 0;
}

// The name breaks a tie, so two domains with the same total remain separate keys instead of the
// second being taken for a duplicate. The totals are compared, not subtracted, so no pair of ints
// can overflow.
int by_recv(const DomainData* a, const DomainData* b) {
    if (a->Recv.Total != b->Recv.Total) return a->Recv.Total < b->Recv.Total ? -1 : 1;
    return by_name(a, b);
}

// Callback for PrintTree: v is the last argument given to PrintTree and must point to a vector of
// strings once the tree holds an element. The stream goes unused, which is why callers pass
// nullptr for it.
void collect(std::FILE*, DomainData* e, void* v) {
    static_cast<std::vector<std::string>*>(v)->push_back(e->Sender);
}

std::vector<std::string> largest_first(SplayTree t) {
    std::vector<std::string> out;
    const int n = PrintTree(t, collect, nullptr, &out);
    EXPECT_EQ(n, static_cast<int>(out.size()));
    return out;
}

class SplayTest : public ::testing::Test {
  protected:
    // The pool owns the elements and the tree holds plain pointers to them, so tests using make()
    // empty their trees with false. Growing the pool moves the unique_ptrs, not the elements, so
    // pointers handed out earlier stay valid.
    DomainData* make(const std::string& name, int recv = 0) {
        auto d = std::make_unique<DomainData>();
        d->Sender = name;
        d->Recv.Total = recv;
        pool.push_back(std::move(d));
        return pool.back().get();
    }
    std::vector<std::unique_ptr<DomainData>> pool;
};

// The set serves as the model. With 4000 steps over 300 names, duplicate inserts, hits and misses
// all come up often, and the constant seed makes a failing step repeatable.
TEST_F(SplayTest, RandomOperationsMatchAnOrderedSet) {
    std::mt19937 rng(33);
    SplayTree t = Initialize();
    std::set<std::string> model;
    for (int step = 0; step < 4000; ++step) {
        const std::string name = "d" + std::to_string(rng() % 300);
        DomainData* probe = make(name);
        switch (rng() % 3) {
            case 0: {
                // The result goes into its own variable first, because nullptr reports a failed
                // allocation and assigning it straight to t would lose the root.
                SplayTree n = Insert(probe, t, by_name);
                ASSERT_NE(n, nullptr);
                t = n;
                model.insert(name);
                break;
            }
            case 1:
                // Find moves the element it finds to the root, so the returned root must replace
                // t. For a name the model lacks, nothing is asserted about which element ends up
                // there.
                t = Find(probe, t, by_name);
                if (model.count(name)) {
                    ASSERT_NE(Retrieve(t), nullptr);
                    EXPECT_EQ(Retrieve(t)->Sender, name);
                }
                break;
            default:
                // The probe is a different object from the stored element, so removal has to match
                // through by_name. Removing an absent name must change nothing, just as erase does
                // on the model.
                t = Remove(probe, t, by_name);
                model.erase(name);
                break;
        }
        // A full walk at every step would be slow, so it runs at steps 0, 97, 194 and so on up to
        // 3977. The comparison after the loop covers the remaining steps.
        if (step % 97 == 0) {
            const std::vector<std::string> want(model.rbegin(), model.rend());
            ASSERT_EQ(largest_first(t), want) << "step " << step;
        }
    }
    const std::vector<std::string> want(model.rbegin(), model.rend());
    EXPECT_EQ(largest_first(t), want);
    t = MakeEmpty(t, false);
    EXPECT_EQ(t, Initialize());
    EXPECT_EQ(Retrieve(t), nullptr);
}

TEST_F(SplayTest, AnEqualElementMakesNoNode) {
    SplayTree t = Initialize();
    EXPECT_EQ(PrintTree(t, collect, nullptr, nullptr), 0);
    t = Insert(make("b"), t, by_name);
    t = Insert(make("a"), t, by_name);
    const long nodes = splay_nodes_for_test();
    // "a" went in last and already sits at the root, so the duplicate leaves the root where it
    // was; t and same are then the same node, and t may still be passed to Find below.
    SplayTree same = Insert(make("a"), t, by_name);
    EXPECT_EQ(largest_first(same), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(same, Find(make("a"), t, by_name));
    // The node it allocated waits for the next insert, which takes it.
    EXPECT_EQ(splay_nodes_for_test(), nodes + 1);
    t = Insert(make("c"), same, by_name);
    EXPECT_EQ(splay_nodes_for_test(), nodes + 1);
    EXPECT_EQ(largest_first(t), (std::vector<std::string>{"c", "b", "a"}));
    MakeEmpty(t, false);
}

TEST_F(SplayTest, MinimumAndTopSelection) {
    SplayTree t = Initialize();
    for (int i : {5, 1, 9, 3, 7}) t = Insert(make("n" + std::to_string(i), i), t, by_recv);
    t = FindMin(t, by_recv);
    ASSERT_NE(Retrieve(t), nullptr);
    EXPECT_EQ(Retrieve(t)->Recv.Total, 1);
    // After FindMin the root holds the minimum, so Retrieve(t) supplies the very element to
    // remove: first 1 goes, then 3 is the new minimum.
    t = Remove(Retrieve(t), t, by_recv);
    t = FindMin(t, by_recv);
    EXPECT_EQ(Retrieve(t)->Recv.Total, 3);
    EXPECT_EQ(largest_first(t), (std::vector<std::string>{"n9", "n7", "n5", "n3"}));
    std::vector<std::string> seen;
    // A callback that returns 0 lets the walk go on, and GetTop returns true after visiting all
    // four elements. The second call returns 1 from its callback, which makes GetTop return false.
    EXPECT_TRUE(GetTop(
        t,
        [](void* h, DomainData* e, state) {
            static_cast<std::vector<std::string>*>(h)->push_back(e->Sender);
            return 0;
        },
        &seen, Recv));
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_FALSE(GetTop(
        t, [](void*, DomainData*, state) { return 1; }, nullptr, Recv));
    // Minus infinity lies below everything under every comparison.
    EXPECT_LT(by_recv(NegInfinity(), make("", 0)), 0);
    MakeEmpty(t, false);
}

TEST_F(SplayTest, WalksSurviveALongPathAndAFailedAllocationLeavesTheTree) {
    SplayTree t = Initialize();
    char name[16];
    for (int i = 0; i < 200000; ++i) {
        // Zero padding makes text order agree with numeric order; without it "10" would sort
        // before "9" and the inserts would not be increasing.
        std::snprintf(name, sizeof name, "%07d", i);
        auto* d = new DomainData;
        d->Sender = name;
        t = Insert(d, t, by_name);  // increasing: one long left path
    }
    // The node count expected once this tree's 200000 nodes are gone. Nodes counted from elsewhere
    // remain part of it.
    const long before = splay_nodes_for_test() - 200000;
    splay_fail_next_for_test();
    auto* extra = new DomainData;
    extra->Sender = "zzz";
    // The result is not assigned to t, since the old root is still the tree. The failed insert
    // also does not take over the element, so the test deletes extra itself.
    EXPECT_EQ(Insert(extra, t, by_name), nullptr);
    std::vector<std::string> all = largest_first(t);
    ASSERT_EQ(all.size(), 200000u);
    EXPECT_EQ(all.front(), "0199999");
    EXPECT_EQ(all.back(), "0000000");
    delete extra;
    // Passing true deletes the elements along with the nodes, as they were made with new and no
    // pool owns them.
    t = MakeEmpty(t, true);
    EXPECT_EQ(splay_nodes_for_test(), before);
}

}  // namespace
