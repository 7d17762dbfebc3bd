// statefile.h - how the list server writes a file that holds state
// (info.dat, users.lst, the copies kept for a retry): whole, to a temporary
// name in the same directory, synced, then renamed over the old file, and
// the directory synced, so that a crash at any step leaves the old file or
// the new one.  The syncs run in the suite's sync workers while the
// administration port goes on being served.
//
//     std::string err;
//     if (!cast::write_state_file("dir/info.dat", "dir/info.new", text, err)) ...
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace cast {

// Writes data to tmp (mode fresh_mode, or the mode of the file at path when
// there is one), syncs it, renames it to path and syncs the directory.  On
// failure tmp is removed, path is as it was, and err says which step failed
// and why.
bool write_state_file(const std::string& path, const std::string& tmp, std::string_view data,
                      std::string& err, mode_t fresh_mode = 0600);
// Removes path and syncs its directory; false with err when the removal
// fails (a missing file is no failure).
bool remove_state_file(const std::string& path, std::string& err);

}  // namespace cast
