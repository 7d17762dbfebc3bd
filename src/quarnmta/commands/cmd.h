// cmd.h - the SMTP command processor's entry points for connections and
// command lines.
//
// Connection acceptance (connect.cpp) decides whether a peer may talk to the
// server and sends the greeting.  Command dispatch (dispatch.cpp) splits
// each command line of the command phase into a verb and its parameters,
// logs it, applies the administrator's drop rules and runs the verb from
// one table; the simple verbs (HELO, EHLO, HELP, NOOP, RSET, QUIT, VRFY,
// STARTTLS, TURN) live in verbs.cpp, MAIL FROM with its sender rules, the
// per-sender counters, the free-space check and the POP-before-SMTP test
// in mail.cpp.
//
// Start-up calls cmd_mail_init(0) once the settings are read.
#pragma once

#include <ctime>
#include <string>

#include "quarnmta/commands/events.h"
#include "quarnmta/datalist.h"
#include "quarnmta/delivery/space.h"

namespace mta {

// Connection acceptance and banner.
struct ConnectState {
    int ncon = 0;     // connections offered since start
    int offline = 0;  // refuse incoming connections but from 127.0.0.1
};
ConnectState& connect_state();

void cmd_newconnection(int c, const char* text, datalist_head* rblrules);
int cmd_rblaction(int c);
void cmd_relayprocess_throw(int c);
void cmd_relayprocess_catch(int c, int canrelay);
// The greeting host name: the first host_domain, or the virtual domain bound
// to the local address the peer connected to.
const char* cmd_servername(int c);

// --- command dispatch -------------------------------------------------------
constexpr int kCmdSplitRoom = 24;      // words cmd_split may record, with its end mark
constexpr size_t kCmdParamMax = 4095;  // characters kept of one parameter

void cmd_do(int c, const char* line);
// Runs a lower-cased verb with its parameters (never null).
void cmd_function(int c, const char* verb, const char* p1, const char* p2, const char* p3,
                  const char* p4);
void cmd_addbadcom(int c);
// The answer to a verb the server does not serve: "500 Command %s not
// recognised" and one more bad command.  The stand-ins of verbs whose units
// are not built yet answer with it too.
void cmd_notrecognised(int c, const char* verb);

// --- start-up housekeeping (init.cpp) ----------------------------------------
// Moves the queue pairs into the layout hash_qfiles asks for (plain names in
// the work directory, or its subdirectories 00 to 99), then counts them into
// the queue (que_memorize) and into the message counters.  Start-up only.
void tot_fudge();
// Keeps the message files of connections the previous run did not finish
// aside as "crashm_%d.tmp" until the next start, and removes the other work
// files of connections.  Start-up only.
void cmd_scrubtempfiles();
// The same for the channels lo to hi-1 alone: the work files of a loop that
// ended, before another takes its channels.  The tidy is queued and made by
// cmd_scrubtempfiles_step, names entries of the work directory a call (a
// slice per loop pass, so that a large directory never holds a pass),
// which says whether any tidy is still under way.
void cmd_scrubtempfiles_range(int lo, int hi);
bool cmd_scrubtempfiles_step(int names);

// --- the simple verbs ---------------------------------------------------------
void cmd_helo(int c, const char* name);
void cmd_ehlo(int c, const char* name);
void cmd_help(int c, const char* topic);
void cmd_noop(int c);
void cmd_rset(int c);
void cmd_quit(int c);
void cmd_vrfy(int c, const char* user);
void cmd_starttls(int c);
void cmd_turn(int c);

// --- MAIL FROM ------------------------------------------------------------------
constexpr int kFromBuckets = 256;         // per-sender counter table
constexpr size_t kFixBracketsMax = 1023;  // characters of cmd_fixbrackets' result
constexpr long kFromFlushEvery = 600;     // seconds between decay passes
constexpr long kFromForget = 7199;        // a sender idle longer than this is dropped
constexpr int kRecentWindowDefault = 120;
constexpr long kRecentIdleEvery = 60;

// The state check of MAIL (and SOML, SAML): 1 when the connection has a HELO
// name, else the "premature MAIL" refusal has been sent and 0 returned.
int cmd_mail_ready(int c);
// The MAIL command once its state check has passed: p1 "FROM:" joined to the
// address, p2 to p4 the ESMTP parameters (p4 may hold several, blank-separated).
void cmd_mail(int c, const char* p1, const char* p2, const char* p3, const char* p4);
// 1 accepted (also empty or unknown), 0 refused with the reply sent.
int cmd_mail_param(int c, const char* param);
// The message size limit in bytes (RFC 1870 counts bytes), -1 for none:
// max_msgsize is in kilobytes of 1024 bytes unless a suffix says otherwise
// ('b' bytes, 'k' kilobytes, 'm' megabytes of 1048576 bytes); an empty or
// negative value sets no limit.  The EHLO SIZE keyword and the SIZE
// parameter both use it.
long long cmd_maxmsgsize();
// Adds missing angle brackets around the address that begins the text.
void cmd_fixbrackets(std::string& text);
// The syntax test of an address beyond the checks of MAIL and RCPT
// themselves: 1 for every address, they make no further test.
int cmd_rfcvalid(const char* address);
int cmd_fromcount_check(const char* sender);
void cmd_fromcount_add(const char* sender, int n);
void cmd_fromcount_update();

// Start-up (reload 0): empties the per-sender table and the notice timer and
// starts the recent-login list with the settings in force.  Reload 1 changes
// nothing: the recent-login list keeps its start-up settings.
void cmd_mail_init(int reload);

// --- for tests ---------------------------------------------------------------------
// Empties the per-sender table, the notice timer and the recent-login start.
void mail_reset_for_test();

}  // namespace mta
