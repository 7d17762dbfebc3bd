// stats.h - the session statistics file and the bad-connection counters.
//
// One line per ended session that had logged in, in stats_path, one file
// per day ("quarnbox" + "Sep08" + ".stats"): login time, end time, user,
// client address, messages and bytes sent.  The counters count refused or
// failed connections by reason since the start, for the status report.
#pragma once

namespace pop {

constexpr int kBconReasons = 15;

void log_stats(int c);
void close_stats();
void flush_stats();
void get_stats(int& msgs, double& kbytes);
void inc_bcons(int reason);
int bcons(int reason);
int bcons_total();
const char* get_bcon_reason(int reason);
void stats_reset_for_test();

}  // namespace pop
