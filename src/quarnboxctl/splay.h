// splay.h - the aggregates of the SMTP log statistics and the top-down
// splay trees that hold them.
//
// One DomainData per sender or receiver (domain or user) and one for the
// grand total.  The tree of all aggregates is ordered by name; the top-N
// tree by one counter of the report's sort key, ties by name, and keeps at
// most N elements by replacing its minimum.  Splaying keeps the names the
// log reader meets again and again near the root.
//
// Every tree shares one sentinel node (NullNode): an empty tree is the
// sentinel, and a splay stores the element it looks for in it so that the
// descent stops there.  The trees own their nodes, not the elements
// (MakeEmpty frees the elements too when asked).  Walks are iterative: a
// splay tree can be one long path.
//
//     SplayTree t = Initialize();
//     t = Find(&probe, t, myCompare);        // splayed: the root is it, or a neighbour
//     if (SplayTree n = Insert(e, t, myCompare)) t = n; else /* no memory */;
//     PrintTree(t, fn, file, params);        // largest first
//     t = MakeEmpty(t, true);
#pragma once

#include <cstdio>
#include <string>

#include "quarnboxctl/longlong.h"
#include "quarnboxctl/timeframe.h"

namespace boxctl {

struct LogCount {
    int Total = 0;
    int Peak = 0;
    int CurrentPeak = 0;
    TimeDate PeakTime;  // Month 0 while there is none
};

struct ByteCount {
    LongLong Total;
    LongLong Peak;
    LongLong CurrentPeak;
    TimeDate PeakTime;
};

struct DomainData {
    std::string Sender;  // the name; empty for mail from or to "<>"
    LogCount Recv, Sent, Delv, Fail;
    ByteCount bRecv, bSent, bDelv, bFail;
    TimeDate TimeCurrent;  // start of the current peak window
};

struct SplayNode {
    DomainData* Element = nullptr;
    SplayNode* Left = nullptr;
    SplayNode* Right = nullptr;
};
using SplayTree = SplayNode*;
using Position = SplayNode*;

using CompareFn = int (*)(const DomainData* a, const DomainData* b);
// Called per element by PrintTree with the output file and the report's
// parameters.
using PrintFn = void (*)(std::FILE* out, DomainData* e, void* params);

// Below every real aggregate under every comparison of the report.
DomainData* NegInfinity();

// The empty tree (the sentinel), made once.
SplayTree Initialize();
SplayTree MakeEmpty(SplayTree t, bool free_elements);
SplayTree Find(const DomainData* e, SplayTree t, CompareFn cmp);
SplayTree FindMin(SplayTree t, CompareFn cmp);
// nullptr when no node can be had (t is then unchanged); an equal element
// already present leaves the tree as it is and keeps the new node for the
// next insert.
SplayTree Insert(DomainData* e, SplayTree t, CompareFn cmp);
SplayTree Remove(const DomainData* e, SplayTree t, CompareFn cmp);
DomainData* Retrieve(SplayTree t);
// Largest first; the number of elements visited.
int PrintTree(SplayTree t, PrintFn fn, std::FILE* out, void* params);
// Calls select for every element (node, left, right); select gives 1 when
// it ran out of memory, and GetTop then false.
using SelectFn = int (*)(void* holder, DomainData* e, state key);
bool GetTop(SplayTree t, SelectFn select, void* holder, state key);
Position SingleRotateWithLeft(Position k2);
Position SingleRotateWithRight(Position k1);

// Nodes allocated and not freed (the one an insert keeps included), for
// tests.
long splay_nodes_for_test();
// The next node allocation fails, for tests.
void splay_fail_next_for_test();

}  // namespace boxctl
