// procs.h - whether a process id is still the server a pid file names, and
// which process holds a listening port.
//
// A pid file outlives its process after a crash, and the system hands its
// number to another process sooner or later, so a number alone proves
// nothing: a process counts as the server only while it exists, is no
// zombie, and its program (/proc/<pid>/exe, else the first word of its
// command line) has the server's name.  A server whose binary was replaced
// while it runs still counts.
//
//     if (guard::process_is(pid, "quarnmta")) ...      // alive, and quarnmta
//     pid_t hung = guard::port_owner(25, "quarnmta");  // -1 when none
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace guard {

// No such process, or one that has ended and waits to be reaped.
bool process_gone(pid_t pid);
// Alive and running the program of that name.
bool process_is(pid_t pid, std::string_view program);
// The name of the program a process runs ("" when it cannot be told).
std::string process_program(pid_t pid);
// A process running program that listens on the TCP port (IPv4 or IPv6);
// -1 when there is none.
pid_t port_owner(int port, std::string_view program);

}  // namespace guard
