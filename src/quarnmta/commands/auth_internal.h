// auth_internal.h - the parsers of SMTP AUTH and their pieces, for the
// tests and the fuzz target.
//
// Everything here reads what a client or an authentication process sent:
// the base64 continuation lines, the CRAM-MD5 answer, the relay attributes
// of a check's answer.
#pragma once

#include <string>
#include <string_view>

#include "quarnmta/commands/chan.h"

namespace mta {

// 1 when the base64 text decodes into a buffer of room bytes (terminator
// included) whole; the codec would stop short of a longer one.
int auth_fits(std::string_view line, size_t room);
// Decodes a continuation line into out: 1, or 0 (out empty) when it is not
// base64 or would not fit whole into room bytes.
int auth_decode(std::string_view line, std::string& out, size_t room);
// The cram_key of channel c (its peer address or HELO name): 1 with the key
// in key, 0 when no value names the client.
int cram_find_key(int c, std::string& key);
// A new CRAM-MD5 challenge: random hexadecimal digits, '.', and a new
// message identifier (time, counter, '@', the message-id domain).
std::string cram_challenge();
// 1 when the answer's digest (its first 32 characters) equals the expected
// 32 hexadecimal digits, letter case aside; the time taken does not depend
// on where they differ.
int cram_digest_matches(std::string_view expected, std::string_view answer);
// The success state a "+OK" answer gives: relay="true" AUTH_RLYSUCCESS,
// relay="false" AUTH_NORLYSUCCESS, else AUTH_SUCCESS.  Only the attributes
// after the fourth word count, so that no user name can pass for one.
AuthState auth_answer_state(std::string_view answer);

}  // namespace mta
