// smtpstats.h - the SMTP log statistics report (the statistics command).
//
// Reads the one-line records of the SMTP server's daily logs for a period
// (logreader.h) and reports, for the grand total and the top N senders or
// receivers (domains or users), the messages and bytes received, sent,
// delivered ("transfer") and failed: totals, averages per AverageTime
// seconds and the busiest PeakSize-second window.  The report goes to the
// console and to "LogSummary.log" in stats_path.  One pass, streaming:
// memory holds one aggregate per distinct name, whatever the record count.
//
//     int status = quarnmta_statistics("-u -dall so_far_today ", stdout);
//     // 0; 1 when the report file could not be written
#pragma once

#include <cstdio>
#include <string>

#include "quarnboxctl/logreader.h"
#include "quarnboxctl/splay.h"
#include "quarnboxctl/timeframe.h"

namespace boxctl {

constexpr char kSummaryLog[] = "LogSummary.log";

// The top-N holder.
struct CountTree {
    SplayTree Tree = nullptr;
    int Count = 0;
    int Max = 0;  // -1 all
    bool OutOfMemoryError = false;
};

// The report for the argument text (every argument followed by one
// blank), written to out and the report file; 0, or 1 when the report file
// could not be written.
int quarnmta_statistics(const std::string& args, std::FILE* out);

void AddToTotal(DomainData& a, const LogData& rec, int peak_size, int leap);
void FlushPeaks(DomainData& a);
// "hh:mm:ss MM/DD" (month first).
std::string OutputTime(const TimeDate& t);
void GetUseName(std::string& name, const LogData& rec, int sendie, int disd);
// 1 when memory ran out.
int FindTop(CountTree& top, DomainData* e, state key);

int myCompare(const DomainData* a, const DomainData* b);
// The comparison of the top-N tree for a sort key.
CompareFn compare_for(state key);

// Where the reader finds the SMTP server's daily logs: log_path, else
// work_path.
std::string daily_log_dir();

}  // namespace boxctl
