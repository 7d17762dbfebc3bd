// uinfo.h - the per-user information file D + "_inf".
//
// Lines of a name, a blank and a value: "used" (bytes of the user's bins,
// written by the store), "hbna" (the highest bulletin delivered),
// "welcome_done", and "quota" (kilobytes, set by the administrator and read
// by the SMTP server's delivery).  The process holds the pairs of the last
// file read; when a name occurs twice the one nearer the end of the file
// counts.
//
// uinfo_set rewrites the file through a new file, fsync and rename (or
// queues the new file in a batch of deferred commits, store/idxfile.h), and
// keeps every line it does not change exactly as it was, in its place; the
// rewritten file keeps the old one's mode and owner.  Nothing locks the
// file: the last writer wins, which suits values that are recomputed at the
// next burst and quit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "store/qbtypes.h"

namespace store {

constexpr std::size_t kUinfoLineMax = 510;    // characters of a line read as one pair
constexpr std::size_t kUinfoFileMax = 65536;  // bytes of a file uinfo_set rewrites

// The information file of the record's user: D + "_inf", D cut so that the
// name stays within the record's path length.
std::string inf_path(std::string_view drop_dir);
inline std::string inf_path(const pop3chan& p) { return inf_path(p.drop_dir); }

// Loads path (discarding the pairs held): 1, or 0 for a missing file (and no pairs).
int uinfo_read(const std::string& path);
// The value of name in the pairs held, or "".
std::string uinfo_get(const std::string& name);
// Sets name to value in the file (appending the line when no line has the
// name); 0 without touching the file for an empty name, a name or value
// holding a blank or line break, or a file too big to rewrite.
int uinfo_set(const std::string& path, const std::string& name, const std::string& value);
void uinfo_free();
// Mode 0600 and the user as owner (group: the mail group with check_gid,
// else gid, else the user's primary group).  Nothing with uid -1.  1 or 0.
int uinfo_owner(int uid, int gid, const std::string& path);

}  // namespace store
