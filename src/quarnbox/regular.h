// regular.h - scheduled manager commands (the regular setting): loaded at
// start-up and at every reload, run from the loop's minute tick when they
// are due.
//
// A value is "<minutes> <hours> <command>": each pattern is a comma list of
// items, a range "a-b" (wrapping when a is not below b, so "5-5" is every
// value) or a wildcard matched against the decimal value.  The command is a
// manager command run inside the server as an internal call (no address or
// credential checks); its replies go to a channel without a socket and are
// dropped.  The list holds the values in reverse order, so two commands due
// in one minute run last value first.
#pragma once

#include <string>
#include <vector>

namespace pop {

constexpr std::size_t kRegularTextMax = 511;
constexpr std::size_t kRegularPatternMax = 100;  // characters of a pattern looked at
constexpr char kRegularFiller[] = "regular";     // the credential field of an internal call

struct regular_node {
    std::string command;
    std::string hours;
    std::string minutes;
};

void regular_init();
void regular_free();
// Runs the commands that are due now (the minute tick).
void regular_execute();
// Whether both patterns match the current local time.
bool conf_isat(const std::string& minutes, const std::string& hours);
bool time_match(int value, const std::string& pattern);
// The loaded list, front first (tests).
const std::vector<regular_node>& regular_list();

}  // namespace pop
