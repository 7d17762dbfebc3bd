// noprocess.cpp - message processors and scanners while they are not built:
// no child is ever started, so every start completes at once as "not
// started" and there is nothing to reap or forget.
#include "quarnmta/engine/process.h"

namespace mta {

void process_init() {}
void virus_init() {}

int process_start(int c, int, const char*, process_callback callback, const datalist_head*) {
    if (callback) callback(c, 0);
    return 0;
}

void process_checkall() {}
void process_scrub(int) {}
void virus_scrub(int) {}

}  // namespace mta
