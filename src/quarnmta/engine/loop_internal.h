// loop_internal.h - what the loop holds of its registrations, for tests.
#pragma once

#include <vector>

#include "quarnmta/engine/loop.h"

namespace mta {

struct LoopStep {
    step_fn step;
    int slot;
};

// The background steps and the descriptor sources, in the order they run.
std::vector<LoopStep> loop_steps();
std::vector<fdsource_fn> loop_sources();

}  // namespace mta
