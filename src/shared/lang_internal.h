// lang_internal.h - the translation cache for tests and the fuzz target: the
// two entries, the file reader and the format check.
#pragma once

#include <array>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lang.h"

namespace qn {

// One cache entry: one loaded translation file.
struct lang_contents {
    std::string domain;              // the file's path ("" when none)
    std::vector<std::string> name;   // texts
    std::vector<std::string> value;  // their translations, same index
    int np = 0;                      // pairs loaded
    time_t time_cached = 0;          // when the file was loaded
    unsigned long long loaded = 0;   // load order (ties of time_cached)
};

struct LangState {
    std::array<lang_contents, 2> cache;
    int current = 0;  // the entry in use
    bool initialised = false;
    bool english = true;   // translation off
    bool foreign = false;  // a file has been loaded
    unsigned long long loads = 0;
    LangOptions options;
};

LangState& lang_state();

// Reads the pairs of an open translation file into e (which it empties
// first); label names the file in messages.
void lang_load(std::FILE* f, const char* label, const LangOptions& options, lang_contents& e);

// The printf arguments that text takes, one class per argument in order
// ('?' for a directive that is not one); "" when it takes none.
std::string lang_format_args(std::string_view text);
// True when translation takes the same arguments as text and no %n.
bool lang_keeps_format(std::string_view text, std::string_view translation);

// Forgets everything, options included.
void lang_reset_for_test();

}  // namespace qn
