// noregular.cpp - stand-in for the scheduled commands: none is loaded or run.
#include "quarnbox/regular.h"

namespace pop {

void regular_init() {}
void regular_execute() {}

}  // namespace pop
