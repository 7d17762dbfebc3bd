// nobounce.cpp - stand-in for header capture, bounce tests and the hourly
// limit until they are built: no sender is counted and nobody is removed.
#include "quarncast/bounce.h"

namespace cast {

int dup_count(const std::string&) { return 0; }

void hourly_subtract() {}

void table_del() {}

void list_remove_now(LIST*) {}

void list_remove_lots(LIST*, const WordList&, const std::string&) {}

}  // namespace cast
