// program.h - delivery to programs and files named in aliases and forward
// files.
//
// The recipient resolution turns a destination "|command" or a file path
// into "xspecial" delivery information with the user and group to act as;
// local delivery hands a program to cmd_deliver_robot, which starts it with
// the message on its standard input (the robot machinery of engine/robot.h),
// and writes a file with the mbox writer acting as that user, when file
// targets are enabled.
//
// Not built yet: noprogram.cpp stands in.  No program is started and no
// file is written: each such recipient is reported to its sender as not
// delivered ("450 Error while writing to dropfile"), with a "fileerr"
// record, and is not queued again (a retry would resolve the alias anew and
// deliver its other targets twice).
#pragma once

#include <string>

namespace mta {

// Starts the program text robot (command, then '|' and the domain that
// chooses its root directory) for a recipient of channel c as uid/gid:
// 0 started, 1 not started.  The program's own success is not waited for.
int cmd_deliver_robot(int c, const char* robot, int uid, int gid, const char* from,
                      const char* rcpt, const char* xaddr);
// The root directory (domain_chroot) of a domain's programs, "" for none.
void cmd_getchroot(const char* domain, std::string& path);
// 1 when file targets are written (with the mbox writer as their user).
int cmd_file_targets();

}  // namespace mta
