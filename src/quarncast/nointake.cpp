// nointake.cpp - stand-in for the list mail intake until it is built:
// nothing is taken in and a message file given to the pipeline is left as
// it is.
#include "quarncast/intake.h"

namespace cast {

bool list_scan(LIST*, const std::string&, ScanMode) { return true; }

bool process_file(LIST*, const std::string&, ScanMode) { return true; }

}  // namespace cast
