// splay.cpp - top-down splay trees over the report's aggregates.
#include "quarnboxctl/splay.h"

#include <new>
#include <vector>

namespace boxctl {

namespace {

// Keeps its trees self-adjusting: Find, Insert and Remove splay the sought element to the root and
// then work at the root, so a caller must go on with the tree they return, as the old pointer may
// no longer be the root. The comparison is passed per call and not stored, so one tree needs the
// same one throughout. The sentinel, the spare node and the node count sit in one static state
// without a lock, so calls must not overlap, even on different trees.
struct SplayState {
    SplayNode null_node;
    bool ready = false;
    SplayNode* spare = nullptr;  // kept by an insert that found its element present
    long nodes = 0;
    bool fail_next = false;
};

SplayState& st() {
    static SplayState s;
    return s;
}

SplayNode* null_node() {
    SplayState& s = st();
    if (!s.ready) {
        s.null_node.Left = s.null_node.Right = &s.null_node;
        s.ready = true;
    }
    return &s.null_node;
}

SplayNode* new_node() {
    SplayState& s = st();
    if (s.fail_next) {
        s.fail_next = false;
        return nullptr;
    }
    SplayNode* n = new (std::nothrow) SplayNode;
    if (n) ++s.nodes;
    return n;
}

void free_node(SplayNode* n) {
    delete n;
    --st().nodes;
}

// Top-down splay at e: the element itself comes to the root, or the last
// node on its search path.
SplayTree Splay(const DomainData* e, Position x, CompareFn cmp) {
    SplayNode* const nil = null_node();
    SplayNode header;
    header.Left = header.Right = nil;
    Position left_max = &header, right_min = &header;
    // With e in the sentinel, comparing e with a missing child gives 0, so neither rotation test
    // below fires on it.
    nil->Element = const_cast<DomainData*>(e);
    for (;;) {
        const int c = cmp(e, x->Element);
        if (c == 0) break;
        if (c < 0) {
            // Two steps in the same direction rotate first. This is what shortens long paths;
            // without it a sorted run of names would stay one long chain.
            if (cmp(e, x->Left->Element) < 0) x = SingleRotateWithLeft(x);
            if (x->Left == nil) break;
            right_min->Left = x;
            right_min = x;
            x = x->Left;
        } else {
            if (cmp(e, x->Right->Element) > 0) x = SingleRotateWithRight(x);
            if (x->Right == nil) break;
            left_max->Right = x;
            left_max = x;
            x = x->Right;
        }
    }
    // The side parts look crossed because the smaller nodes were hung from header.Right and the
    // larger ones from header.Left.
    left_max->Right = x->Left;
    right_min->Left = x->Right;
    x->Left = header.Right;
    x->Right = header.Left;
    nil->Element = nullptr;
    return x;
}

DomainData make_neg_infinity() {
    DomainData d;
    for (LogCount* c : {&d.Recv, &d.Sent, &d.Delv, &d.Fail}) c->Total = -1;
    for (ByteCount* c : {&d.bRecv, &d.bSent, &d.bDelv, &d.bFail}) SetLL(c->Total, 0, -1);
    return d;
}

}  // namespace

DomainData* NegInfinity() {
    static DomainData d = make_neg_infinity();
    return &d;
}

SplayTree Initialize() { return null_node(); }

SplayTree MakeEmpty(SplayTree t, bool free_elements) {
    SplayNode* const nil = null_node();
    std::vector<SplayNode*> todo;
    if (t && t != nil) todo.push_back(t);
    while (!todo.empty()) {
        SplayNode* n = todo.back();
        todo.pop_back();
        if (n->Left != nil) todo.push_back(n->Left);
        if (n->Right != nil) todo.push_back(n->Right);
        if (free_elements) delete n->Element;
        free_node(n);
    }
    return nil;
}

SplayTree Find(const DomainData* e, SplayTree t, CompareFn cmp) {
    if (t == null_node()) return t;
    return Splay(e, t, cmp);
}

// The key lies below everything, so the descent keeps left and ends with the smallest element at
// the root.
SplayTree FindMin(SplayTree t, CompareFn cmp) { return Find(NegInfinity(), t, cmp); }

SplayTree Insert(DomainData* e, SplayTree t, CompareFn cmp) {
    SplayNode* const nil = null_node();
    SplayState& s = st();
    // The node is obtained before the tree is touched, which is what lets a failure leave t valid.
    if (!s.spare) {
        s.spare = new_node();
        if (!s.spare) return nullptr;
    }
    SplayNode* n = s.spare;
    n->Element = e;
    if (t == nil) {
        n->Left = n->Right = nil;
        t = n;
    } else {
        t = Splay(e, t, cmp);
        const int c = cmp(e, t->Element);
        if (c < 0) {
            // After the splay everything left of the root is smaller than e, so it moves to n
            // whole. Inserting b into a, c, d with c at the root puts b on top, a on its left and
            // c with d on its right.
            n->Left = t->Left;
            n->Right = t;
            t->Left = nil;
            t = n;
        } else if (c > 0) {
            n->Right = t->Right;
            n->Left = t;
            t->Right = nil;
            t = n;
        } else {
            n->Element = nullptr;
            return t;  // already there: the node waits for the next insert
        }
    }
    s.spare = nullptr;
    return t;
}

// Frees the node but not its element. When e is absent the tree comes back splayed, with nothing
// taken out.
SplayTree Remove(const DomainData* e, SplayTree t, CompareFn cmp) {
    SplayNode* const nil = null_node();
    if (t == nil) return t;
    t = Splay(e, t, cmp);
    if (cmp(e, t->Element) != 0) return t;
    SplayTree joined;
    if (t->Right == nil) {
        joined = t->Left;
    } else {
        // Everything on the right is larger than e: its smallest comes up
        // with an empty left side.
        joined = Splay(e, t->Right, cmp);
        joined->Left = t->Left;
    }
    free_node(t);
    return joined;
}

DomainData* Retrieve(SplayTree t) { return t == null_node() ? nullptr : t->Element; }

// An in-order walk from the right: the stack holds nodes whose larger side is still being visited,
// so 1, 2, 3 reach fn as 3, 2, 1.
int PrintTree(SplayTree t, PrintFn fn, std::FILE* out, void* params) {
    SplayNode* const nil = null_node();
    std::vector<SplayNode*> path;
    int n = 0;
    SplayNode* cur = t;
    while (cur != nil || !path.empty()) {
        while (cur != nil) {
            path.push_back(cur);
            cur = cur->Right;
        }
        cur = path.back();
        path.pop_back();
        fn(out, cur->Element, params);
        ++n;
        cur = cur->Left;
    }
    return n;
}

bool GetTop(SplayTree t, SelectFn select, void* holder, state key) {
    SplayNode* const nil = null_node();
    std::vector<SplayNode*> todo;
    if (t != nil) todo.push_back(t);
    bool ok = true;
    while (!todo.empty()) {
        SplayNode* n = todo.back();
        todo.pop_back();
        // A failed select is remembered but does not stop the walk.
        if (select(holder, n->Element, key)) ok = false;
        if (n->Right != nil) todo.push_back(n->Right);
        if (n->Left != nil) todo.push_back(n->Left);
    }
    return ok;
}

Position SingleRotateWithLeft(Position k2) {
    Position k1 = k2->Left;
    k2->Left = k1->Right;
    k1->Right = k2;
    return k1;
}

Position SingleRotateWithRight(Position k1) {
    Position k2 = k1->Right;
    k1->Right = k2->Left;
    k2->Left = k1;
    return k2;
}

long splay_nodes_for_test() { return st().nodes; }

void splay_fail_next_for_test() { st().fail_next = true; }

}  // namespace boxctl
