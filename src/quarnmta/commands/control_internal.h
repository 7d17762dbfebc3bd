// control_internal.h - what the tests of the control extension reach.
#pragma once

#include <ctime>
#include <string>

namespace mta {

// The wrong answers remembered for a client address: how many and when
// the last came (0 and 0 when none).
struct CtlFailView {
    int count = 0;
    time_t last = 0;
};
CtlFailView ctl_failures(const std::string& ip);
// Addresses whose failures are remembered.
int ctl_failure_addrs();

// Forgets every failure and waiting answer, and restores the exit.
void control_reset_for_test();
// "shutdown" and "die" end the process through this (status); tests put
// a function in its place that records the status and returns.
void control_set_exit_for_test(void (*fn)(int status));

}  // namespace mta
