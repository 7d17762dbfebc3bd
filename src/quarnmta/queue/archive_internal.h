// archive_internal.h - the pieces of the archive that its tests and its
// fuzz target reach: the copy of a message into mbox form, the dates in
// archive names, and calendar days.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace mta {

// Copies the stored message in into the mbox entry out: one leading '.' of
// a line is dropped (the stored dot-stuffing), a line that then begins with
// "From " after any '>'s gets one more '>', and every line ends in a line
// feed.  Stops after the line with which the text written (the added '>'s
// not counted) exceeds cap bytes and, when more followed, marks the cut.
// The bytes counted; *cut (when given) says whether the copy was cut.
long long archive_copy(FILE* in, FILE* out, long long cap, bool* cut = nullptr);

// A calendar day as a number (days since 1970-01-01) and back.
long archive_day(int year, int month, int mday);
void archive_civil(long day, int& year, int& month, int& mday);
// Today's local date as a day number.
long archive_today();

// The name of the archive of a day, "%04d%s%02d" and ext (".in", ".out").
std::string archive_name(long day, const char* ext);
// The day of an archive name of that form with ext; -1 when the name is
// not one.
long archive_name_day(std::string_view name, std::string_view ext);

}  // namespace mta
