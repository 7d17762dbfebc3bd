// nolang.cpp - translations while they are not built: translation stays
// off, every text is its own translation.
#include "shared/lang.h"

namespace qn {

void lang_init() {}
int lang_read(const char*) { return 0; }
const char* lang_get(const char* text) { return text; }

}  // namespace qn
