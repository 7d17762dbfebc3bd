// badip.h - the list of refused peer addresses.
//
// The connection rules record every peer they refuse for the per-IP limit,
// for recent invalid recipients or for a banned address; the control
// subcommand "showbad" and the command file "badip.cmd" list them for the
// system's packet filter.
//
// Not built yet: nobadip.cpp stands in (nothing is recorded).
#pragma once

namespace mta {

// 1 when ip was already listed (its count grows by one), 0 when it was added.
int badip_add(const char* ip);

}  // namespace mta
