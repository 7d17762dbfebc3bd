// mdrop.h - taking the drop file over from the delivery side.
//
// The SMTP server's local delivery appends to the user's drop file P
// (drop_dir + drop_ext) holding two locks: an exclusive myflock on the file
// and, when dot-locks are on, P's dot-lock.  mdrop_check takes the same two
// locks, takes the file's size only then, and swaps the file out: a new
// empty P (right mode and owner) takes the place of the old one, which lives
// on as D.old, open in the record's mf for the burst.  P never stops existing
// (the old file is linked to D.old and the new one renamed over P), and the
// dot-lock is held until the new P is in place, so a delivery either
// finishes into the old file before the swap or finds the new one after it.
// A writer that opened P before the swap and waits for its myflock must see
// after locking that P is no longer its file (dot-locks exclude this).
//
// D.old left by a burst that did not finish is adopted first (its messages
// are burst before the current drop file is touched).  Maildir drops are
// located here too (maildir_dir, maildir_msgs).
//
// Drop files are opened without following symbolic links, must be regular
// files with a single link, and are private: a file readable or writable by
// others is logged and its mode corrected.  Directories the store creates
// are 0700.
//
// In the POP3 server's loop the dot-lock is tried once per call
// (DropLock::loop; the record's droplock keeps the wait between calls, and
// -2 asks for a retry); the slave may wait for it (DropLock::wait).
#pragma once

#include <sys/types.h>

#include <string>

#include "store/qbtypes.h"

namespace store {

enum class DropLock { loop, wait };

constexpr int kDropStale = 100;  // stale age of the drop file's dot-lock, seconds
constexpr int kDropWait = 2;     // its waiting time (the lock unit's minimum applies)

// 0 ready (mf holds D.old, or there is nothing to burst), -1 error, -2 the
// drop file is locked by someone else.  Sets maildir_dir, maildir_msgs,
// dropsize, clean and mf.
int mdrop_check(pop3chan& p, DropLock how = DropLock::loop);
// use_maildir or quarnbox_maildir.
int do_maildir();
// Owner, group, permission and link checks of the open drop file: 1
// acceptable, 0 refused (fd stays open: the caller's to close).
int chkowner(pop3chan& p, int fd);
// The drop file's mode (0600, 0660 with check_gid, or drop_permissions
// without bits for others) and owner (the record's, or force_uid/force_gid).
// Never follows a symbolic link.  1 done, 0 failed.
int umowner(pop3chan& p, const std::string& path);
int umowner_fd(pop3chan& p, int fd, const std::string& path);
// Makes sure a directory exists and is writable (its parent with parent
// set; a trailing '/' ignored), creating it and its parents with mode.
int lib_checkdir(const char* path, mode_t mode, int parent);
// Creates every directory named by a prefix of path that ends before a '/'
// or '\' (mode 0700, errors ignored); 1.
int create_dir(const char* path);

}  // namespace store
