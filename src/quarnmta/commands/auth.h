// auth.h - SMTP AUTH.
//
// AUTH PLAIN, LOGIN and CRAM-MD5: the command, the continuation lines of a
// running exchange (which the command-line handling feeds here while the
// connection's AUTH state waits for them) and the check of a user and
// password by the configured method, whose completion sets the AUTH state
// and sends the final reply.
//
// Not built yet: noauth.cpp stands in.  AUTH is answered as a verb the
// server does not know, so no exchange is ever running.
#pragma once

namespace mta {

// The AUTH verb: mechanism, initial answer; extra is not used.
void cmd_auth(int c, const char* mechanism, const char* initial, const char* extra);
// Continuation lines: the user name and the password of AUTH LOGIN, the
// digest of CRAM-MD5.
void cmd_authgotuser(int c, const char* line);
void cmd_authgotpass(int c, const char* line);
void cmd_authgotcram(int c, const char* line);

}  // namespace mta
