// rcpt.h - RCPT, the recipient records and the local resolution.
//
// RCPT TO checks a recipient under the relay rules, the recipient limits,
// the tarpit and the bad-recipient actions, resolves local recipients
// (aliases, forwards, virtual users, user lookups) and adds the records of
// the message's recipient chain (fwddata.h).  A tarpitted RCPT keeps its
// channel paused until the background event releases it.  The user lookups
// (userlookup.h) finish a resolution through the record, relay and
// forward-file entry points below.
//
// Not built yet: norcpt.cpp stands in.  RCPT is answered as a verb the
// server does not know, so no recipient is ever taken and nothing is
// tarpitted; the records are added plainly (no duplicate, archive or
// filter checks), there are no fallbacks, no relay rules and no forward
// files.
#pragma once

namespace mta {

// The RCPT verb: p1 "TO:" joined to the address, p2 to p4 the parameters.
void cmd_rcpt(int c, const char* p1, const char* p2, const char* p3, const char* p4);
// Releases the tarpitted RCPTs whose time has come (background event).
void cmd_tarpit();

// --- recipient records ----------------------------------------------------
// Adds a record without delivery information (a remote or forwarded
// address, in angle brackets) to the chain of channel c; 0.
int add_fwd(int c, const char* path);
// Adds a record with delivery information; ignore 1 marks a refused
// recipient that is only reported (uinfo is then the refusal text).
void add_fwd_u(int c, const char* path, const char* uinfo, int quota, int maxmsg, int ignore);
// The same, for the mailbox record of a local user.
void add_fwd_u_log(int c, const char* path, const char* uinfo, int quota, int maxmsg, int ignore);
// Turns the fallback list of the current RCPT into records.
void add_fallbacks(int c);

// --- relay rules -------------------------------------------------------------
// The relay rules for a remote recipient; fromlookup 1 when a failed user
// lookup passes it on (its counters are already counted).
void cmd_rcpt_remote(int c, const char* address, const char* domain, int fromlookup);

// --- local resolution --------------------------------------------------------
// Reads a user's forward file as that user (uid, gid): the number of targets
// taken from it, or 0 when the user's own mailbox is to receive the mail as
// well (or the file was not used).
int process_userfwds(int c, const char* fname, int uid, int gid, const char* domain,
                     const char* user);

}  // namespace mta
