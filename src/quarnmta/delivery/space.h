// space.h - the free-space check before mail is taken or written.
//
// MAIL (the file system of the aliases file) and the mailbox writers (the
// drop file's or maildir's) ask whether the file system has room: below
// min_space kilobytes the administrator gets a disk-full notice, at most
// once in remind_timeout seconds, and below four fifths of it the answer
// is a refusal.  The figure of a directory's file system is read at most
// once a second (the loop's clock).
#pragma once

namespace mta {

// 1 enough space on the file system holding path, 0 refuse.
int cmd_checkfreespace(const char* path);
// Forgets when the last disk-full notice went, and the figures read
// (start-up).
void space_reset();
// Replaces the free-space probe (kilobytes, -1 unknown); nullptr restores
// it.  The figures read are forgotten.  For tests.
void mail_set_freespace_for_test(long (*probe)(const char* path));

}  // namespace mta
