// bounce.h - header capture, bounce tests and the per-sender hourly limit.
//
// The main loop runs the hourly reset of the per-sender counters after
// every pass; the option -dup drives the counters from standard input.
// Bounce removals collected while a list's mail is read are carried out at
// the end of its scan, and the members the SMTP server refused with 550
// (smtp.h's refused list) can be removed in one go.
//
//     int n = cast::dup_count("ann@x.test");   // messages from her this hour
//     cast::hourly_subtract();
#pragma once

#include <string>

#include "quarncast/lists.h"

namespace cast {

// Counts one message from sender this hour; the count.
int dup_count(const std::string& sender);
// The hourly reset of the counters.
void hourly_subtract();
// Trims the counter table.
void table_del();
// Removes the addresses collected from the list's bounces.
void list_remove_now(LIST* list);
// Removes the given members from the list, each logged with reason.
void list_remove_lots(LIST* list, const WordList& members, const std::string& reason);

}  // namespace cast
