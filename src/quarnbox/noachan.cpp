// noachan.cpp - stand-in for the pool of external authentication processes.
//
// No process is started; a check cannot be queued, so a login with the
// external method fails as an authentication-module failure, and lookups
// find nothing.
#include "quarnbox/achan.h"

namespace pop {

int achan_first() { return 1; }
int achan_que(int) { return 0; }
void achan_spawn() {}
void achan_poll() {}
void achan_exit_all() {}
int acache_check(const std::string&, const std::string&, std::string&, int&) { return 0; }
int check_authent_params(int) { return 1; }
int achan_lookup(const std::string&, std::string&, int&) { return 0; }
bool achan_queued() { return false; }

}  // namespace pop
