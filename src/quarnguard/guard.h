// guard.h - quarnguard, the suite's watchdog: its start-up.
//
// quarnguard reads its settings (settings.h), makes sure no other watchdog
// runs (its administration port answers, or its pid file names a live
// quarnguard), detaches, writes "quarnguard.pid", reads every "*.wat" file
// of the watchdog directory, starts the programs that do not run yet (none
// when "nostart.dat" was there), and watches them (minion.h) until
// "quarnguard.exit" appears.  Then it asks every program it watches to
// stop, waits for them, and ends.  SIGTERM ends it at once and leaves the
// programs running.
//
// The parent of the detached watchdog waits until the start-up is over, so
// its exit status tells whether the watchdog is watching (0) or not (1).
//
//     return guard::guard_main(argc, argv);
#pragma once

#include <cstdio>

namespace guard {

int guard_main(int argc, char** argv);
void usage(std::FILE* out);

}  // namespace guard
