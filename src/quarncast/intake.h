// intake.h - list mail intake: the drop files that the SMTP server's list
// aliases write (shared/listdrop.h finds them), the intake directories, and
// the pipeline every message runs through (process_file).
//
// The main loop scans each list's three addresses and the command robot's
// every pass; the test options run one message file through the pipeline.
//
//     cast::list_scan(list, "news-request", cast::M_REQUEST);
//     cast::process_file(list, "/tmp/msg", cast::M_LIST);
#pragma once

#include <string>

#include "quarncast/lists.h"

namespace cast {

// The intake directory, then the drop file, then the bounce removals
// collected for the list (list nullptr: the command robot).  Always true.
bool list_scan(LIST* list, const std::string& address, ScanMode mode);
// Runs one message file through the pipeline and removes it; false only
// when it cannot be opened.
bool process_file(LIST* list, const std::string& file, ScanMode mode);

}  // namespace cast
