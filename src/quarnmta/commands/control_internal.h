// control_internal.h - what the tests of the control extension reach.
#pragma once

#include <cstddef>
#include <cstdint>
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

// A control session a worker hands to the first loop: what the first loop
// needs to go on with it as if it had accepted it.  chan and gen name the
// worker's channel, for the answer.
struct CtlHandOver {
    int64_t chan = 0;
    int64_t gen = 0;
    uint32_t peer_addr = 0;  // network order
    uint16_t peer_port = 0;  // network order
    std::string ipnum, ipus, ipname;
    std::string domain;  // the HELO or EHLO name, empty before either
    int badcoms = 0, badrcpts = 0, rcptct = 0;
    int notar = 0, reqtls = 0, recentpop = 0, processrelay = 0;
    int rblaction = 0;
    std::string rblrule;
    int authstate = 0;  // AUTH_NONE or an authenticated state
    std::string authuser;
    int etrnrelay = 1;
    std::string line;   // the control command line
    std::string input;  // read after it and not yet handled
};
constexpr size_t kCtlAddrMax = 63;  // characters of an address text
constexpr size_t kCtlNameTextMax = 255;
constexpr size_t kCtlLineMax = 255;   // characters of the command line
constexpr size_t kCtlTextMax = 4095;  // of the HELO name, the rule, the user
std::string ctl_handover_encode(const CtlHandOver& h);
// false for a payload that is short, overlong or out of its bounds.
bool ctl_handover_decode(const void* data, size_t len, CtlHandOver& h);
// The first loop's answer: whether it took the session.
struct CtlTaken {
    int64_t chan = 0;
    int64_t gen = 0;
    bool ok = false;
};
std::string ctl_taken_encode(const CtlTaken& t);
bool ctl_taken_decode(const void* data, size_t len, CtlTaken& t);

// Forgets every failure and waiting answer, and restores the exit.
void control_reset_for_test();
// "shutdown" and "die" end the process through this (status); tests put
// a function in its place that records the status and returns.
void control_set_exit_for_test(void (*fn)(int status));

}  // namespace mta
