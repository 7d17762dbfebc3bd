// sched_internal.h - what only the tests of the queue index read.
#pragma once

#include <vector>

#include "quarnmta/queue/queue.h"

namespace mta {

// The entries of queue file n, newest first.
std::vector<q_entry> que_entries(int n);
// The scans under way: 1 while the periodic scan has slices left.
int que_scan_running();
// The index emptied, the positions back at their start, the scans dropped.
void que_sched_reset_for_test();

}  // namespace mta
