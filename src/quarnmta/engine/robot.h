// robot.h - delivery programs (robots) and the other piped children.
//
// Addresses that name a program ("|command" in aliases and forward files)
// are delivered by starting the program with two pipes and feeding it the
// message a piece per loop pass (robot_tryemall); overdue programs are
// killed and finished ones reaped without blocking.  robot_spawn also
// starts the authentication processes and the long-running virus scanner.
//
// Not built yet: norobot.cpp stands in (no program is ever started).
#pragma once

namespace mta {

// Start-up: removes message files left by an earlier run.
void robot_init();
// The robot step of every loop pass: feed, reap, kill the overdue.
void robot_tryemall();
// Kills every running delivery program.  Called at the orderly stop and
// inside the crash-signal handler, so only async-signal-safe calls there
// (kill, close, waitpid with WNOHANG).
void robot_genocide();

}  // namespace mta
