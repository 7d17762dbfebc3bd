// usermaint.h - manager commands on one user's stored mail or on the whole
// user index, outside any session: ERASEUSER, DELETEMESSAGE,
// LISTUSERSADDRESSES, LISTUSERSDROPS and LISTDIFFDROPS.  A connected user is
// refused, so these never change a mailbox a session has loaded.  The
// manager adds its own closing reply after each.
#pragma once

#include <string>
#include <vector>

#include "store/idxfile.h"
#include "store/qbtypes.h"

namespace pop {

int erase_user(int c, const char* name);
int cmd_delete_message(int c, const std::vector<std::string>& params);
// reason receives why not (at most 200 characters; never sent).
int delete_message(const std::string& user, int n, std::string& reason);
// Loads the user's inbox records into the record: 1, or 0.
using store::get_msgidx;
// The output is a plain file name, written in work_path only.
int list_users_addresses(int c, const std::vector<std::string>& params);
int list_users_drops(int c, const std::vector<std::string>& params);
int list_diff_drops(int c, const std::vector<std::string>& params);

int delete_file(const std::string& path);
int delete_dir(const std::string& path);
// Removes every file in the directory (never changing the working
// directory); the number removed.
int delete_dir_all(const std::string& path);

}  // namespace pop
