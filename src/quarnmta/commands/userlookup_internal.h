// userlookup_internal.h - the parsers of the user lookups and their test
// seams.
//
// The reply line and its attributes come from the authentication processes,
// so they are parsed here by small functions that the tests and the fuzz
// target call directly.  Tests may put another request queue in place of
// the lookup service's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quarnmta/commands/userlookup.h"
#include "quarnmta/engine/lookup.h"

namespace mta {

// A reply line in its words: the first word, the user (word 2), the drop
// word (word 3), word 4, the uid text (word 4 to the end) and the attribute
// text (after the blank behind word 4).
struct UserReply {
    std::string first, user, drop, word4, uidtext, attrs;
};
// 1 when the line can be a reply (at least three blanks, first character
// '+' or '-'), with its words in r; 0 for garbage.  The line end is ignored.
int user_reply_split(std::string_view line, UserReply& r);

// The attributes: name="value" pairs, each beginning at the start of the
// text or after a blank; the name is letters, digits, '_' and '-', the value
// runs to the next double quote.  A pair with another name is dropped; one
// without its closing quote ends the list.
struct UserAttr {
    std::string name, value;
};
std::vector<UserAttr> user_attrs(std::string_view text);

// A size with its unit letter: 'k'/'K' kilobytes, 'm'/'M' megabytes, any
// other text bytes; bare numbers count as kilobytes when bare_is_k.  The
// absolute value, at most INT_MAX.
int user_size(std::string_view text, bool bare_is_k);

// The request queue the lookups use (user_lookup_que unless a test has set
// another); nullptr restores it.
using lookup_queue_fn = int (*)(const char* name, lookup_fn fn, int n, const char* dom);
int user_lookup_ask(const char* name, lookup_fn fn, int n, const char* dom);
void userlookup_set_queue_for_test(lookup_queue_fn fn);
// Forgets the password walk's remembered answers (tests, settings reload).
void userlookup_forget_passwords();
// How often the state of a password file was read since the start.
long long userlookup_password_looks();
// user_lookup for a step of the RCPT already counted (the lower-case retry
// asks again for the step it answers).
void user_lookup_step(const char* address, user_handler fn, int c, int dolower, int step);
// Lookups of channel c waiting for room in the request queue.
int user_lookup_held(int c);
// The reply handler a request of channel c queued with callback fn is
// waiting to be answered to, nullptr when it waits no more.
user_handler user_lookup_waiting(int c, lookup_fn fn);

}  // namespace mta
