// paths.h - where a user's mail is: the drop file and the bin directory.
//
// set_drop_dir fills the session's drop_dir from the virtual domain's drop
// directory with hashed subdirectories (or the user's home directory for a
// "~" directory); set_user_bindir the bin directory.  The older hashing
// scheme's drop path is computed too, and mail left there is moved onto the
// current drop file at login (concatenate).  user_drop, user_bindir and
// user_maildir give the paths of a user index entry.
//
// A user name becomes part of these paths only after it passed
// store::user_name_ok; "$user$" in a drop directory is replaced by such a
// name alone.
#pragma once

#include <string>

#include "store/qbtypes.h"

namespace pop {

int set_drop_dir(store::pop3chan& p, const char* word, int ignore);
void calculate_drop_dir(store::pop3chan& p);
int do_hash(store::pop3chan& p);
int get_user_homedir(const std::string& user, const std::string& password, std::string& home);
void set_old_drop_dir(std::string& result, const char* word, const std::string& user,
                      const std::string& home, int* uid);
void add_hash_old(std::string& dir, const std::string& user);
int concatenate(const std::string& dest, const std::string& src);
// The paths of user index entry i, or "" (no result).
std::string user_drop(int i, int ignore);
std::string user_bindir(int i, int force);
std::string user_maildir(int i);

}  // namespace pop
