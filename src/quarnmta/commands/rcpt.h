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
// One RCPT is answered once, and only when every step of its resolution is
// in.  Each step counts in the channel's nusers when it starts (rcpt_step)
// and in upto when it completes with its outcome (rcpt_done): a target
// recorded (2xx), a refusal (5xx) or a temporary failure (a lookup that
// timed out, a dead or garbled lookup service, a full lookup queue, a
// record that could not be made).  Once all are in, the RCPT is answered:
//   - with a temporary failure among them, 4xx, and every record the RCPT
//     made is removed again (a 250 with a recipient missing would lose it,
//     and records kept after a 4xx would deliver the client's retry twice);
//   - otherwise the reply of the first step (in the order the steps were
//     started) that recorded a target, or, when none did, that of the
//     first refusal.  A refusal therefore never stands beside records
//     that deliver the mail anyway.
// A channel paused for user lookups is resumed with the answer.
//
// Relaying is granted only by the relay rules, and an address is judged by
// the mailbox it finally names: a source route is removed before anything
// else looks at the address, and a local address that hides another domain
// in its local part (the percent hack, a bang path, a quoted local part
// holding '@') goes to the relay rules under that domain; a hidden mailbox
// without a local part or domain is refused with 501.  No rule grants
// relaying by default.  Every reader of an address splits it under the one
// quoting rule of qn::addr_scan, and an address whose quotes that rule does
// not balance is refused.
//
// Programs and files are never addresses a client types: an RCPT whose
// local mailbox would hold '/', '\', '|' or "..", has no local part, or
// lies in a domain that is not a host name (a wildcard host_domain takes
// "a/b.example" as well) is refused, and whatever the client's text
// becomes on its way (forward rules that put parts of it into their
// targets, virtual-user tables) is resolved as a client's address, never as
// a program or file target.  Such targets come only from alias files,
// include files and users' forward files.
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
// lookup passes it on (its step is already counted: rcpt_remote_at).
void cmd_rcpt_remote(int c, const char* address, const char* domain, int fromlookup);
// The relay rules as the outcome of step.
void rcpt_remote_at(int c, const char* address, const char* domain, int step);
// Quotes a local part that holds a blank, in place.
void cmd_rcpt_checkspaces(std::string& address);
// What one resolution step of an RCPT came to.
enum class StepKind { ok, refused, temp };
struct StepOutcome {
    StepKind kind = StepKind::ok;
    std::string reply;      // the reply line, with its CR LF
    std::string log;        // logged when this answers the RCPT ("" nothing)
    std::string fail;       // the failure type counted when this answers it ("" none)
    std::string delayed;    // delay_badrcpt: the refusal is accepted and reported with this text
    std::string delaypath;  // ... under this address ("" the RCPT address)
    bool badrcpt = false;   // an unknown local user, counted in badrcpts
    int rcptaction = 0;     // the bad-recipient action it sets for the message
    bool hackchan = false;  // an alias took the recipient
};
// Starts one resolution step of the current RCPT: its number, counted in
// nusers.  The first step of an RCPT (nusers 0) starts its collection.
int rcpt_step(int c);
// The step's outcome, counted in upto.  When it is the last step out and no
// resolution holds the answer, the RCPT is answered.
void rcpt_done(int c, int step, StepOutcome o);
// A step begun and finished at once.
void rcpt_step_done(int c, StepOutcome o);
// A resolution that may start further steps holds the answer back while it
// runs, so that a step completing on the way is not taken for the last.
void rcpt_hold(int c);
void rcpt_release(int c);
// Holds the answer for a scope.
class RcptHold {
  public:
    explicit RcptHold(int c) : c_(c) { rcpt_hold(c_); }
    ~RcptHold() { rcpt_release(c_); }
    RcptHold(const RcptHold&) = delete;
    RcptHold& operator=(const RcptHold&) = delete;

  private:
    int c_;
};
// The step that the user lookup reply being handled answers for (-1 when
// none is known), as the lookups set it around their reply handlers.
int rcpt_answering(int c);
void rcpt_set_answering(int c, int step);
// Writes a reply of the RCPT before any resolution step, or kRcptNotRecorded
// when a record of the current RCPT could not be made.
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
// Where an address to resolve comes from.
constexpr int PA_CONF = 0;    // the administrator's aliases and rules: targets run as uid/gid
constexpr int PA_USER = 1;    // a user's forward file, an include file: run as that user
constexpr int PA_CLIENT = 2;  // what the client typed: never a program or file
// Resolves one address into records.  uid and gid are those that program
// and file targets found on this road run as; origin is one of the PA_
// values (a user's targets never run as root; a client's text is never a
// program or file target).  1 resolved, 0 an empty text, -1 a program or
// file target refused for the ids it would run as.
int process_address(const char* address, int c, int uid, int gid, const char* orig,
                    int origin = PA_CONF);
// The configured forward rules: the number of targets handed to resolution.
int do_conf_fwds(const char* rcpt, const char* sender, int c);
// The configured copy rules: the number of targets.
int do_conf_ccs(const char* rcpt, const char* sender, int c);
// Resolves every target of a comma list; their number.
int cmd_add_forward(const char* targets, int c, int uid, int gid, const char* orig,
                    int origin = PA_CONF);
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
