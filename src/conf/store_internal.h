// store_internal.h - what the settings-file reader needs of the store.
//
// The store (store.cpp) owns the value lists, the domain-block counters and
// the message channels of the qnconf unit; the reader (reader.cpp) fills the
// store through the public qnc_put / qnc_putn and through the few calls
// below, which are not part of the interface other programs see.
#pragma once

#include <string>

namespace qn::conf {

// Message levels of the unit.  A serious message is gathered for
// qnc_serrors and handed to the error callback; the others go to their
// callback only.
enum class Level { Serious, Error, Info, Debug };

void message(Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Makes the value arrays when they do not exist yet; false when they cannot
// be allocated (the message has been sent).
bool ensure_arrays();

// Makes a new domain block (the next free number), growing the arrays when
// it would not fit.  The block number, or 0 when the arrays cannot grow.
int new_block();

// The next free block number (1 when there are no domain blocks).
int next_block();

// The first value of a setting in one block, nullptr when the block holds
// none.  No fallback to the global level or the default.
const std::string* block_first(int id, int did);

// As qnc_put, but an integer-check refusal is reported at the given level
// (the reader gathers it so that the administrator sees the refused line).
int put_first(int id, const char* text, Level notint_level);

// Drops every remembered answer of the getters (start of a read).
void forget();

// Empties the store and puts the unit back as a fresh process has it: room
// for 100 blocks, no callbacks.  For tests, through qnc_reset_for_test.
void reset_store();

// Reads a leading integer as atoi does (blanks, a sign, digits), but clamps
// instead of overflowing.
int int_of(const char* text);

// The unit's own copy of the full wildcard matcher (an empty text matches
// only the pattern "*").
int match_wild(const char* pattern, const char* text);

}  // namespace qn::conf
