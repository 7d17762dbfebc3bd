// manager.h - the manager commands (XTRAUTH, then one ZODIROVUZUDU line
// carrying the challenge answer), the online switch, the disabled users and
// the status report.
//
// XTRAUTH gives the session a challenge token drawn from the system's
// random source; a manager line is checked against it and the token is
// spent by that one answer.
#pragma once

#include <string>

namespace pop {

void cmd_zodirovuzudu(int c, const char* text, int internal);
void online();
void offline(const char* reason);
int test_online();
const char* offline_msg();
int disabled(const char* user);
// A user being expired is refused at USER until its slave answers; several
// can be at once, and each is let in again on its own.
void single_disable(const char* user);
void single_enable(const char* user);
// The status report to a channel, or into the log with -1.
void cmd_status(int c);
void do_reload(int combine_result);

}  // namespace pop
