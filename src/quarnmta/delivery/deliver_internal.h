// deliver_internal.h - what the delivery units share, and what only their
// tests use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quarnmta/queue/noticemail.h"  // dot_stuff

namespace mta {

class DropWrite;

// The sync pool's and the lock waiter's answers reach a writer through here.
struct DropInternals {
    static void synced(DropWrite& w, int err);
    static void locked(DropWrite& w, int err);
};

// Formats with the translation of text (which takes the same arguments).
std::string tr_format(const char* text, ...) __attribute__((format(printf, 1, 2)));
// Every line that reads "From " after its run of '>' gets one '>' more (a
// text of our own as an mbox holds it).
std::string from_quote(std::string_view text);

// Tests: every unit back to its start.  Writers and messages under way
// are forgotten (their descriptors closed).
void drop_reset_for_test();
void quota_reset_for_test();
void process_reset_for_test();
int drop_writers();
size_t quota_cache_size();

}  // namespace mta
