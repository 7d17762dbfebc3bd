// data_internal.h - what only the tests of DATA reach.
#pragma once

namespace mta {

// Replaces the delivery step of an accepted message (cmd_process) with fn,
// which returns a result of cmd_process, CP_PENDING included; nullptr
// restores cmd_process.
using ProcessFn = int (*)(int c);
void data_set_process_for_test(ProcessFn fn);

}  // namespace mta
