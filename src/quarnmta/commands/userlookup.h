// userlookup.h - user lookups: is a local name a user, and where does that
// user's mail go.
//
// The recipient resolution asks with user_lookup, naming a reply handler.
// The lookup method chosen at start-up (lookup_method, engine/lookup.h)
// answers: the internal method and the system password file at once, the
// authentication processes later, through their request queue, while the
// channel stays paused.  Every answer is one reply line of the
// authentication-process protocol; the reply handlers turn it into the RCPT
// reply and the recipient records.  The handlers own the delivery
// information of a local mailbox, "%s*%s*%s*%d/%d" (user, drop path, forward
// file, uid, gid), which local delivery takes apart again.
//
// A lookup is one step of the RCPT's resolution (rcpt_step): its reply
// becomes the step's outcome, and the RCPT is answered, and the channel
// resumed, once every step is in (rcpt.h).  A reply that says the lookup
// service could not answer (a "-DEAD" text, a garbled line, a full queue)
// is a temporary failure of the whole RCPT.  A request to the
// authentication processes is queued with a callback of its own, so that
// its answer is known for what it is: one for a connection that has gone
// since (the channel's generation moved on) is dropped.  A lookup that
// finds every callback of its channel taken, or the request queue full,
// waits with the channel paused until an answer of the channel makes room;
// when none is out to make it, the lookup fails as a full queue.
//
// What comes from outside is checked before it is used: a name holding a
// blank or a control byte is never asked for (it would break the request
// line) and never checked against a password; a name that becomes part of
// a drop path cannot leave its directory ("/", "..", a leading ".", control
// bytes) nor split the delivery information ('*').  Such names are unknown
// users.  Passwords are never logged.
//
// The password walk mygetpwnam finds users in /etc/passwd (through the
// system's own entries) or in a virtual domain's own password file, and
// remembers its answers for a few seconds while that file stays the same.
// The password checks of the internal and the system methods (cmd_check_brindle,
// cmd_check_unix) serve AUTH.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mta {

// Lookup methods (lookup_method).
constexpr int kMethodInternal = 1;  // "brindle"
constexpr int kMethodUnix = 2;      // "unix_user"
constexpr int kMethodExternal = 4;  // "external"

constexpr size_t kLookupRequestMax = 100;  // a longer request would be cut by the queue
constexpr size_t kLookupReplyMax = 999;    // characters of a reply made here
constexpr const char* kNotFound = "-ERR User not found";

// A reply handler: the channel and the reply line.
using user_handler = void (*)(int c, const char* reply);

// Asks whether address (local part, '@', domain; or a bare local part) is a
// user.  Pauses channel c, counts the lookup in nusers and asks the
// configured method; the reply goes to fn (the internal and the system
// methods answer through cmd_user_lookup at once).  dolower lower-cases the
// request to the authentication processes.
void user_lookup(const char* address, user_handler fn, int c, int dolower);

// The reply handlers: the first may ask again in lower case, the others
// never; cmd_user_lookup_dom is the reply for a domain user, whose drop name
// replaces the drop word.
void cmd_user_lookup_norm(int c, const char* reply);
void cmd_user_lookup_lwr(int c, const char* reply);
void cmd_user_lookup_dom(int c, const char* reply);
// The reply handling, timed in the profiling slot of the lookups.
void cmd_user_lookup(int c, const char* reply, int trylower = 0);
void cmd_user_lookup_real(int c, const char* reply, int trylower);

// The user behind the virtual domain's prefix and separator, in place (no
// change outside the legacy virtual domains).
void user_addprefix(std::string& user, const char* domain);

// One account found by the password walk.
struct UnixUser {
    std::string name;
    std::string passwd;  // the password field (of a domain's own file)
    std::string home;    // empty for none
    int uid = 0;
    int gid = 0;
    bool system = true;  // the system's own account: its password is in the shadow file
};

// The password walk: the account of user in domain (the primary host domain
// when null or empty), or none.  user is rewritten to the name found;
// prefixlen receives the length of the domain prefix that the name carries
// (0 with a domain's own password file).
std::optional<UnixUser> mygetpwnam(std::string& user, const char* domain, int* prefixlen = nullptr);

// The drop directory of a domain by alt_drop_path (the last match wins), in
// place.
void get_altdrop(std::string& drop, const char* domain);
// A legacy virtual domain's drop directory (with a final '/'; empty when the
// domain names none) and its prefix with the separator: 1, or 0 when the
// domain is none.
int get_vdomdrop(const char* domain, std::string& prefix, std::string& drop);
// Applies usrfwd_exempt, usrfwd_default, usrfwd_override and usrfwd_append
// to the forward list of user (in place).
void cmd_adjustfwd(const char* user, std::string& fwd);

// 1 when text may go into a request line or be looked up: not empty, no
// blank, no NUL or other control byte.
int user_safetext(std::string_view text);
// 1 when a name may become part of a path: user_safetext, and no '/', no
// "..", no leading '.', no '*'.
int user_pathsafe(std::string_view name);
// The credential check that comes before every password check: 1 when user
// and password may be used, else 0 with the reason logged (without the
// password).
int cmd_check_creds(int c, std::string_view user, std::string_view password);

// Password checks for AUTH, each giving the answer for cmd_check_done: "+OK
// ..." or "-ERR User not found".  user is the user as sent, local the user
// without its domain, domain the domain of the check, prefixed the user
// behind the domain's prefix.  The internal method keeps no passwords of its
// own: it takes the built-in test login of the suite (builtin_auth_word,
// shared with the POP3 server), a user name that begins with the word and
// the word as password; with no word set every check fails.  The system
// method compares the crypt(3) form of the password with the stored one:
// the shadow entry for a system account (a process that may not read it
// refuses every check), the password field of a domain's own file.
std::string cmd_check_brindle(int c, std::string_view user, std::string_view local,
                              std::string_view domain, std::string_view password);
std::string cmd_check_unix(int c, std::string_view user, std::string_view prefixed,
                           std::string_view domain, std::string_view password);

}  // namespace mta
