// sched_internal.h - what only the queue's own units and the tests of the
// queue index use.
#pragma once

#include <string_view>
#include <vector>

#include "quarnmta/queue/queue.h"

namespace mta {

// que_readin of queue file n from the text of its envelope (as the writer
// just wrote it), without reading the file back.
int que_readin_text(int n, std::string_view envelope, int tolerance);
// que_reread(n, 1) from the text of its envelope as just written.
void que_reread_text(int n, std::string_view envelope);
// The entries of queue file n, newest first.
std::vector<q_entry> que_entries(int n);
// The scans under way: 1 while the periodic scan has slices left.
int que_scan_running();
// The index emptied, the positions back at their start, the scans dropped.
void que_sched_reset_for_test();

}  // namespace mta
