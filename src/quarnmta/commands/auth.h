// auth.h - SMTP AUTH.
//
// AUTH PLAIN, LOGIN and CRAM-MD5.  The command starts an exchange; the
// continuation lines of a running exchange (which the command-line handling
// feeds here while the connection's AUTH state waits for them) carry the
// user name and password of LOGIN and the answer to the CRAM-MD5 challenge.
// PLAIN and LOGIN credentials are checked by the configured user-lookup
// method (cmd_check): the internal method and the password files answer at
// once, the authentication processes later, with the channel paused until
// cmd_check_done sets the AUTH state and sends the final reply.  CRAM-MD5 is
// checked against the key that cram_key gives the client's address or HELO
// name; its challenge is random and good for one answer.
//
// A success lasts for the connection (a reset after a message keeps it);
// HELO, EHLO and the close end it.  Credentials never reach a log line, and
// one that holds a control byte, or a blank where the request line to the
// authentication processes separates its words, is refused.
#pragma once

#include <string_view>

namespace mta {

// Bytes of a decoded continuation line, terminator included.
constexpr size_t kAuthDecodedMax = 1000;
// Random bytes in a CRAM-MD5 challenge, before the message-identifier part.
constexpr size_t kCramRandomBytes = 12;
// Hexadecimal digits of a CRAM-MD5 digest.
constexpr size_t kCramDigestLen = 32;

// The AUTH verb: mechanism, initial answer; extra is not used.
void cmd_auth(int c, const char* mechanism, const char* initial, const char* extra);
// Continuation lines: the user name and the password of AUTH LOGIN, the
// digest of CRAM-MD5.
void cmd_authgotuser(int c, const char* line);
void cmd_authgotpass(int c, const char* line);
void cmd_authgotcram(int c, const char* line);

// Checks user and password by the configured method; the channel stays
// paused until cmd_check_done has run (at once, or when the authentication
// process answers).
void cmd_check(int c, std::string_view user, std::string_view password);
// The completion: an answer of the authentication-process protocol ("+OK
// <user> ...", "-ERR ...", anything else a temporary failure).  An answer
// that no check of the connection waits for (the connection said HELO or
// went since) changes nothing.
void cmd_check_done(int c, const char* answer);

}  // namespace mta
