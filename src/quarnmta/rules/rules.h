// rules.h - what the SMTP server calls of its rule engine (the rules file
// varaviz.rul compiled into a program and run over every accepted message).
//
// Start-up and reload load the active program, the content pipeline runs it
// over a received message, and the control extension runs a chosen rules file
// over a chosen message file for an administrator.  The engine's messages go
// to two printf-style outputs (errors and information), the server log's
// information level unless a test run points them at its connection.
#pragma once

#include <string>

#include "quarnmta/fwddata.h"

namespace mta {

// Compiles the rules file of that name in the work directory and makes it the
// active program: 1 when a program is active afterwards, 0 when not (then
// every message passes the rules until the next successful reload).  A file
// that does not compile keeps the program that was active; a file that does
// not exist leaves none.
int varaviz_reload(const char* name);

// 1 while a program is active.
int varaviz_active();

// Runs the active program over the message file of channel c: 1 when the
// rules rejected the message (reason then holds the text to answer, or one
// beginning "999 " for a silent discard), 0 when they accepted it or no
// program is active.  On 0 the rules may have marked recipients of recips
// bounced (cur 1, uinfo the bounce text beginning "570 " or "999 ") or
// redirected (new path, no uinfo), added copy recipients to the connection
// (add_fwd on channel c) and rewritten the message file.  ip and sender are
// the client's address text and the envelope sender, for the rules that
// look at them.
int varaviz_reject(int c, const char* file, fwdchain& recips, std::string& reason, const char* ip,
                   const char* sender);

// The control subcommand varaviz_test: runs the rules file rulesfile over
// the message file msgfile and writes the trace and the verdict to control
// connection c.  Both names are taken in the work directory when relative,
// and must name files below it.  1, or 0 when the message file cannot be
// read.
int varaviz_test(int c, const char* msgfile, const char* rulesfile);

// The engine's text outputs (printf-style) and its tracing switch.
using dfilter_out = void (*)(const char* fmt, ...);
void dfilter_emsg(dfilter_out out);
void dfilter_imsg(dfilter_out out);
void dfilter_trace(int on);

// The two outputs the server uses: the log at information level (texts cut
// to 500 characters) and the connection of the test run (cut to 400).
void df_imsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void df_cmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Start-up compiles the rules before the log is open; this writes what the
// engine said meanwhile into the log, once it is open.
void varaviz_log_held();

}  // namespace mta
