// noauth.cpp - SMTP AUTH while it is not built: the verb is answered as one
// the server does not know.  Nothing can start an exchange, so a waiting
// AUTH state is a stray one: it is dropped and the line read as a command.
#include "quarnmta/commands/auth.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"

namespace mta {

namespace {
void not_waiting(int c, const char* line) {
    chan_alloc(c).auth.authstate = AUTH_NONE;
    cmd_do(c, line);
}
}  // namespace

void cmd_auth(int c, const char*, const char*, const char*) { cmd_notrecognised(c, "auth"); }
void cmd_authgotuser(int c, const char* line) { not_waiting(c, line); }
void cmd_authgotpass(int c, const char* line) { not_waiting(c, line); }
void cmd_authgotcram(int c, const char* line) { not_waiting(c, line); }

}  // namespace mta
