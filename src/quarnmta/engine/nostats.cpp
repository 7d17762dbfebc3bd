// nostats.cpp - the statistics while their files are not built: the message
// counters are kept, nothing is written and the performance figures and
// the bad user names are dropped.
#include "quarnmta/engine/stats.h"

namespace mta {

MsgCounters& msg_counters() {
    static MsgCounters counters;
    return counters;
}

void write_stats(const char*, int) {}
void stats_add(int, int, int) {}
void stats_ping() {}
void baduser_add(const char*) {}

}  // namespace mta
