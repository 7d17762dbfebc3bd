// digest.h - digests and removal reports, sent for every list when the date
// changes (and a list's digest at once with the option -digest).
//
//     cast::digest_send(list);
//     cast::removal_report(list);
#pragma once

#include "quarncast/lists.h"

namespace cast {

// Sends the list's digest of the posts gathered since the last one.
void digest_send(LIST* list);
// Mails the list's first moderator the members removed since the last report.
void removal_report(LIST* list);

}  // namespace cast
