// dispatch.h - the POP3 command dispatcher and the session records.
//
// Every command line a client sends is handed by the channel loop to
// do_cmd, which decides from the session state of the channel's record
// (store::pop3chan) which verbs are valid, calls the verb's handler from the
// table of verbs, and answers the others.  tcp_incmd continues the answer
// or the wait that a channel in T_INCMD has in progress (listings,
// retrieval, a login waiting for a lock, the update of QUIT).
//
// The session record of channel n is pchan(n); it lives beside the loop's
// channel table under the same number.
//
// A command line is outside input: at most kCmdMax characters of it are
// looked at, the verb is one word, and no part of it is ever a format.
#pragma once

#include <string_view>

#include "store/qbtypes.h"

namespace pop {

constexpr std::size_t kCmdMax = 300;
constexpr int kBinfRecount = 80;

store::pop3chan& pchan(int c);

void do_cmd(int c, const char* line);
void tcp_incmd(int c);
void init_pchan(int c);
// A message number from the client as an index: number - 1, or -1.
int db_lookup(int number);
void cmd_capa(int c);
void cmd_starttls(int c);

void pchan_nopen(int delta);
int pchan_nbinf();
int pchan_nbinf2();
void pchan_nbinf_reset();

// Whether the verb of a line is one this server knows (for the fuzz target
// and the logs).
bool known_verb(std::string_view verb);

void dispatch_reset_for_test();

}  // namespace pop
