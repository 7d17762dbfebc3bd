// rcpt.h - RCPT, the recipient records and the local resolution.
//
// RCPT TO checks a recipient under the session limits, the tarpit, the
// administrator's bans and the relay rules, resolves local recipients
// (configured copies and forwards, aliases, include files, forward files,
// virtual users, user lookups) and adds the records of the message's
// recipient chain (fwddata.h).  Three files make the unit: rcpt.cpp the
// verb with its checks, the relay rules, the tarpit and the bad-recipient
// actions; fwd.cpp the records, the done-alias list and the fallbacks;
// resolve.cpp the resolution of one address into records.
//
// One RCPT is answered once.  Each resolution step of it counts in the
// channel's nusers when it starts and in upto when it completes; the step
// that completes first writes the reply, and a channel paused for user
// lookups is resumed when every step has completed.  A step that could not
// record its recipient answers 4xx, never 250 (rcpt_answer).
//
// Relaying is granted only by the relay rules, and an address is judged by
// the mailbox it finally names: a source route is removed before anything
// else looks at the address, and a local address that hides another domain
// in its local part (the percent hack, a bang path, a quoted local part
// holding '@') goes to the relay rules under that domain.  No rule grants
// relaying by default.
//
// Program and file targets are recorded with the user they run as: the
// owner of the forward file or include file that named them (never root),
// or the configured ids for aliases and forwards, which delivery maps to
// its robot user.
#pragma once

#include <string>

namespace mta {

constexpr size_t kRcptMax = 200;              // characters of an RCPT address
constexpr size_t kTarparamMax = 1024;         // bytes of the saved words of a tarpitted RCPT
constexpr int kTarpitMin = 5;                 // tarpit_start values below count as this
constexpr int kTarpitMaxDelay = 60;           // seconds a tarpitted RCPT waits at the most
constexpr int kPriorityDefault = 50;          // of a forward rule without a priority word
constexpr int kFwdDepthMax = 6;               // nested forward files stop at this depth
constexpr size_t kFwdLineMax = 4095;          // characters of a forward or include file line
constexpr size_t kFwdFileMax = 65536;         // bytes read of a forward or include file
constexpr int kConfUid = 0;                   // ids of configured forwards and aliases: delivery
constexpr int kConfGid = 0;                   // then applies its robot user
constexpr const char* kFallbackSep = "\x07";  // between the items of a fallback list

// NOTIFY bits of an RCPT.
constexpr int NOTIFY_NEVER = 0x08;
constexpr int NOTIFY_SUCCESS = 0x10;
constexpr int NOTIFY_FAILURE = 0x20;
constexpr int NOTIFY_DELAY = 0x40;

// The reply of a recipient that could not be recorded.
constexpr const char* kRcptNotRecorded =
    "451 Command RCPT could not record the recipient. Please try again later\r\n";

// --- the verb ----------------------------------------------------------------------
// The RCPT verb: p1 "TO:" joined to the address, p2 to p4 the parameters.
void cmd_rcpt(int c, const char* p1, const char* p2, const char* p3, const char* p4);
// Releases the tarpitted RCPTs whose time has come (background event) and
// marks the loop's wake-up for the next one.
void cmd_tarpit();
// One DSN parameter of the current RCPT: 1 accepted (or not a DSN
// parameter), 0 after the refusal has been written.
int cmd_rcpt_param(int c, const char* param);
// The bad-recipient action the connection has earned: 0 nothing, 1 reject,
// 2 drop.
int cmd_badrcptaction(int c);
// The relay rules for a remote recipient; fromlookup 1 when a failed user
// lookup passes it on (its counters are already counted).
void cmd_rcpt_remote(int c, const char* address, const char* domain, int fromlookup);
// Quotes a local part that holds a blank, in place.
void cmd_rcpt_checkspaces(std::string& address);
// Writes the 250 reply of a resolution step, or kRcptNotRecorded when a
// record of the current RCPT could not be made.
void rcpt_answer(int c, const char* reply);
// Records of the current RCPT that could not be made.
int rcpt_lost(int c);
// Counts one record of the current RCPT that could not be made, with the
// reason logged.
void rcpt_lose(int c, const char* target, const char* why);
// A source route "<@a,@b:user@c>" becomes "<user@c>", in place; anything
// else is left as it is.
void remove_route(std::string& address);

// --- recipient records -------------------------------------------------------------
// Adds a record without delivery information (a remote or forwarded
// address, in angle brackets) to the chain of channel c: 0 (also when the
// path is already there), -1 when it could not be recorded.
int add_fwd(int c, const char* path);
// Adds a record with delivery information; ignore 1 marks a refused
// recipient that is only reported (uinfo is then the refusal text).  0 (also
// for a duplicate), -1 when it could not be recorded.
int add_fwd_u(int c, const char* path, const char* uinfo, int quota, int maxmsg, int ignore);
// The same, for the mailbox record of a local user.
int add_fwd_u_log(int c, const char* path, const char* uinfo, int quota, int maxmsg, int ignore);
// The done-alias list of the current RCPT (all sessions share it).
int donealiases_check(const char* name, const char* domain);
void donealiases_add(const char* name, const char* domain);
void donealiases_clear();
// Collects the fallback address of a local RCPT address (without brackets).
void cmd_rcpt_getfallback(int c, const char* address);
// Turns the fallback list of the current RCPT into records.
void add_fallbacks(int c);
// The delivery information of a program or file target run as uid and gid
// for the originating address (fromuser: the ids are those of a user, whose
// targets never run as root): XS_OK with uinfo made; XS_REFUSED when the ids
// may not run it (root for a user's target, a negative id but -1);
// XS_BROKEN when it cannot be written down (a blank or a control byte in
// the address, a control byte in the target, longer than 511 characters).
// why receives the reason.
constexpr int XS_OK = 0;
constexpr int XS_REFUSED = 1;
constexpr int XS_BROKEN = 2;
int make_xspecial(const std::string& orig, int uid, int gid, const std::string& target,
                  bool fromuser, std::string& uinfo, std::string& why);

// --- local resolution --------------------------------------------------------------
// Resolves one address into records.  uid and gid are those that program
// and file targets found on this road run as; fromuser 1 when they come from
// a user's forward file or an include file's owner (root is then refused).
// 1 resolved, 0 an empty text, -1 a program or file target refused for the
// ids it would run as.
int process_address(const char* address, int c, int uid, int gid, const char* orig,
                    int fromuser = 0);
// The configured forward rules: the number of targets handed to resolution.
int do_conf_fwds(const char* rcpt, const char* sender, int c);
// The configured copy rules: the number of targets.
int do_conf_ccs(const char* rcpt, const char* sender, int c);
// Resolves every target of a comma list; their number.
int cmd_add_forward(const char* targets, int c, int uid, int gid, const char* orig,
                    int fromuser = 0);
// Reads an alias include file; its targets run as the file's owner.
void process_aliasfwds(int c, const char* fname, const char* orig);
// Reads a user's forward file as that user (uid, gid): the number of targets
// taken from it, or 0 when the user's own mailbox is to receive the mail as
// well (or the file was not used).
int process_userfwds(int c, const char* fname, int uid, int gid, const char* domain,
                     const char* user);
// 1 when the path names a reserved device.
int bad_filename(const char* path);

// For tests: forgets the tarpitted channels and the per-RCPT state.
void rcpt_reset_for_test();

}  // namespace mta
