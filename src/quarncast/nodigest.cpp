// nodigest.cpp - stand-in for digests and removal reports until they are
// built: nothing is gathered, so nothing is sent.
#include "quarncast/digest.h"

namespace cast {

void digest_send(LIST*) {}

void removal_report(LIST*) {}

}  // namespace cast
