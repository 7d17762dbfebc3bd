// deliver.h - local delivery into mbox drop files and maildir directories.
//
// Local recipients are delivered by the server itself into each user's drop
// file (under locks, within the quota) or maildir directory.  A drop file
// found over its quota is remembered for an hour, so that the user lookups
// refuse further mail for it at RCPT instead of accepting what cannot be
// delivered.
//
// Not built yet: nodeliver.cpp stands in (no drop file is remembered).
#pragma once

namespace mta {

// 1 when the drop file is among the recent quota hits, else 0.
int cmd_cache_quotacheck(const char* dropfile);

}  // namespace mta
