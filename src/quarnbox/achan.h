// achan.h - the pool of external authentication processes.
//
// With authent_method external, PASS hands the user and password to one of
// up to authent_number authentication processes (for example quarngate)
// through a queue, and the channel waits in T_INAUTH until the answer
// comes; answers are cached.  The loop hands queued requests out
// (achan_spawn) and polls the processes' pipes (achan_poll) on every pass.
#pragma once

#include <string>

namespace pop {

// Starts the first process at start-up: 1, or 0 when it cannot be started
// (the server then does not start).  Nothing to do unless the method is
// external.
int achan_first();
// Queues a check of the session's user and password: 1 queued, 0 not (the
// login then fails as an authentication-module failure).
int achan_que(int c);
void achan_spawn();
void achan_poll();
void achan_exit_all();
// A cached answer for the user and password: 1 with drop_dir and uid
// filled in, 0 none.
int acache_check(const std::string& user, const std::string& password, std::string& drop_dir,
                 int& uid);
// Whether the attributes of an answer allow the session (replies itself
// when not).
int check_authent_params(int c);
// A blocking lookup of the user's drop path (manager commands, expiry): 1
// with drop_dir and uid filled in.
int achan_lookup(const std::string& user, std::string& drop_dir, int& uid);
// Whether requests wait to be handed out.
bool achan_queued();

}  // namespace pop
