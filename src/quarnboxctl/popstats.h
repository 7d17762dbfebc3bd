// popstats.h - the POP statistics report (the stats command).
//
// Summarises the POP3 server's daily session statistics files
// ("quarnbox%s.stats" in stats_path: one line per session, "login logout
// user address messages bytes") into one line per user, in name order, and
// a block of totals, on the console and in "quarnbox.sum" in the directory
// of the files read.  Per-user accumulators live in a private work file in
// work_path (a fixed-size record per user, unique to the run and removed at
// its end); memory holds only the sorted index of names and record places.
//
//     int status = quarnbox_stats(stats_path + "/quarnbox*.stats", stdout);
//     // 0; 1 when the summary file could not be written
#pragma once

#include <cstdio>
#include <string>

namespace boxctl {

constexpr int kStatsLineMax = 1023;         // characters of a statistics line that count
constexpr std::size_t kStatsNameMax = 255;  // characters of a user name kept
constexpr std::size_t kStatsIpMax = 41;     // characters of a client address kept
constexpr char kStatsSummary[] = "quarnbox.sum";

int quarnbox_stats(const std::string& wildcard, std::FILE* out);

// The order the matched files are read in: by the month and day their
// names carry ("quarnboxSep08.stats"), then by name.
bool stats_file_before(const std::string& a, const std::string& b);

}  // namespace boxctl
