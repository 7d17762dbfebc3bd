// manager.h - the manager commands (XTRAUTH, then one ZODIROVUZUDU line
// carrying the challenge answer), the online switch, the disabled users and
// the status report.
//
// XTRAUTH gives the session a challenge token drawn from the system's
// random source; a manager line is checked against it and the token is
// spent by that one answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pop {

// One manager line after "ZODIROVUZUDU", taken apart: the credential field,
// the command word (underscores removed, upper case), the argument text
// after it, and the argument words in order (word: the first of them).
struct Request {
    std::string credential;
    std::string command;
    std::string rest;
    std::string word;
    std::vector<std::string> params;
};
// At most kCmdMax characters of text are looked at.
Request parse_request(std::string_view text);
bool manager_command_known(const std::string& command);

void cmd_zodirovuzudu(int c, const char* text, int internal);
void online();
void offline(const char* reason);
int test_online();
const char* offline_msg();

// The disabled users (in memory only): 1 added / removed, 0 not.
int disable(const char* user);
int enable(const char* user);
int disabled(const char* user);
void listdisabled(int c);
// The users the slaves work on are refused at USER too; single_disable
// adds one (none: forgets them all), single_enable lets one go.
void single_disable(const char* user);
void single_enable(const char* user);

int cmd_abort(const char* user);
int cmd_abort_chan(int n);
void listcurrent(int c);
void list_config(int c);
// The status report to a channel, or into the log with -1.
void cmd_status(int c);
void do_reload(int combine_result);
// No channel's input is read for the next seconds (timers and the child
// pools go on).
void pause_input(int seconds);

// Replies of the manager commands (mgr_write_t translated): to channel c,
// or into the log for a request from inside the server (c outside the
// channel table).
int mgr_write_s(int c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int mgr_write_t(int c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void manager_reset_for_test();

}  // namespace pop
