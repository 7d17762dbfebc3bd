// vrfy.h - the VRFY lookup.
//
// VRFY (unless fake_verify answers it alone) asks where mail for a user
// would go: the aliases, the system password file, or an authentication
// process, by the configured lookup method; the answer goes to the channel
// at once or when the lookup completes.  It needs the alias engines and the
// user-lookup service, so it lives with the commands.
//
// Not built yet: novrfy.cpp stands in (VRFY lookups are answered as not
// implemented).
#pragma once

namespace mta {

// Looks user up for a VRFY on channel c; the reply follows.
void user_find(int c, const char* user);
// The completion: writes the VRFY reply for answer.
void user_find_ret(int c, const char* answer);

}  // namespace mta
