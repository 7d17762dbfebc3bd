// process_internal.h - the limits of processor and scanner command lines,
// the word splitter and the list sizes, for the tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mta {

constexpr size_t kProcessCmdMax = 255;       // characters of a processor command
constexpr size_t kScannerCmdMax = 1023;      // characters of a scanner command
constexpr size_t kProcessWords = 20;         // words taken from a command
constexpr size_t kProcessArgs = 10;          // arguments passed after the program
constexpr int kProcessTimeoutDefault = 120;  // seconds, when process_timeout names none

// Splits the first max characters of cmd into at most kProcessWords words:
// their number, -1 for unbalanced quotes.
int process_split(std::string_view cmd, size_t max, std::vector<std::string>& words);
// Children in the lists (running, or ended and not reaped yet).
int process_count();
int virus_count();

}  // namespace mta
