// program.h - delivery to programs and files named in aliases and forward
// files.
//
// The recipient resolution turns a destination "|command" or a file path
// into "xspecial" delivery information with the user and group to act as;
// local delivery hands a program to cmd_deliver_robot, which starts it with
// the message on its standard input (the robot machinery of engine/robot.h),
// and writes a file with the mbox writer acting as that user.
//
// Neither ever acts as root: an id of 0, given or reached through
// robot_defaultuser and robot_defaultgroup (whose default is "0"), becomes
// the unprivileged user nobody and group nogroup (cmd_unprivileged), and
// start-up says so once (cmd_program_init).  A negative uid is never run.
// With shell_prefix the command goes to the shell as one argument in double
// quotes, with every '"', '$', '`' and '\' in it escaped, so that nothing
// the command holds (a wildcard alias may have put an address into it)
// makes the shell run something else.
//
// A program's delivery is judged by how it ends: the caller may watch it
// (RobotWatch) and hears its exit code from a later loop pass.
#pragma once

#include <string>

#include "quarnmta/engine/robot.h"

namespace mta {

// The exit code by which a program asks for the message again later
// (EX_TEMPFAIL).
constexpr int kRobotTempFail = 75;

// How a caller that holds the message follows the program it starts.
struct RobotWatch {
    const char* msgfile = nullptr;  // the message, in place of the channel's file
    const char* ip = nullptr;       // the client's address, in place of the channel's
    RobotDone done = nullptr;       // told how the program ended
    int id = 0;
    int pid = 0;  // out: the program's pid once started
};

// Starts the program text robot (command, then '|' and the domain that
// chooses its root directory) for a recipient of channel c as uid/gid:
// 0 started, 1 not started.
int cmd_deliver_robot(int c, const char* robot, int uid, int gid, const char* from,
                      const char* rcpt, const char* xaddr, RobotWatch* watch = nullptr);
// The root directory (domain_chroot) of a domain's programs, "" for none.
void cmd_getchroot(const char* domain, std::string& path);
// 1 when file targets are written (with the mbox writer as their user).
int cmd_file_targets();
// Replaces a uid or gid of 0 by the unprivileged user nobody or group
// nogroup.
void cmd_unprivileged(int& uid, int& gid);
// Start-up and reload: logs once when programs and files would act as root
// and run as nobody instead.
void cmd_program_init();
// The shell-prefix form of a command line ("%s \"%s\"" with the escapes).
std::string cmd_shell_line(const std::string& prefix, const std::string& cmd);

}  // namespace mta
