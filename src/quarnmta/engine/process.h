// process.h - message processors and outside virus scanners.
//
// Children without pipes: their command line and environment carry the
// request, their exit code (or what they leave on disk) the answer.  The
// relay-check process of the connection rules, the message processor and
// the spam-checker wrapper of the content checks start through
// process_start; the command processor's background event reaps them
// (process_checkall) and calls back with the exit code.  The external
// checker's scanners start through virus_start, one file at a time; their
// end is reported to the callback its start names (the content filter's
// cmd_virusdone).  A channel reset
// forgets the channel's children without calling back (they are still
// reaped, silently, when they end).
//
// A child runs at most process_timeout seconds (default 120): then the
// background pass stops it and reports it as ended by a signal (the
// callback gets 0 and process_last_status a SIGKILL status; a scanner's
// callback gets that status).
//
// Command lines are split into words (blanks separate, a run of blanks is
// one separator, "..", '..' and `..` keep blanks inside a word, a word in
// double quotes loses them) and executed as an argument vector: the program
// and at most ten arguments.
#pragma once

#include <string>

#include "quarnmta/datalist.h"

namespace mta {

using process_callback = void (*)(int c, int code);
// The end of a scanner: its channel, the file it scanned, its wait status.
using virus_donefn = void (*)(int c, const std::string& file, int status);

void process_init();
void virus_init();
// Starts cmdline for channel c with the variables of env (string1 the name,
// string2 the value) added to its environment: 1 started, callback(c, code)
// follows when it ends (code 0 for a child ended by a signal); 0 not
// started (busy channel, unbalanced quotes, the program cannot be run),
// callback(c, 0) has already run.  isbat has no effect.
int process_start(int c, int isbat, const char* cmdline, process_callback callback,
                  const datalist_head* env);
// Reaps finished processors and calls their callbacks (background event).
void process_checkall();
// Inside a callback of process_checkall: the wait status of the child that
// ended; -1 otherwise (and in the callback of a child that never started).
int process_last_status();
// 1 while the processor x runs; else its wait status goes to ecode.
int process_isalive(int c, int x, int* ecode);
// Starts the scanner command for channel c on vfile: a word "$FILE$" or
// "$FILE" becomes vfile, "$MESSAGE$" or "$MESSAGE" the channel's message
// file, and vfile is appended when neither occurs; MAILFROM and RCPTTO in
// the environment.  1 started, done(c, vfile, status) follows when it ends
// (nullptr: nobody is told); 0 not started (no callback).
int virus_start(int c, const char* command, const char* vfile, const char* from, const char* rcpt,
                virus_donefn done = nullptr);
// Reaps finished scanners and reports each to its callback.
void virus_checkall();
int virus_isalive(int c, int pid);
// Forget the channel's processors and scanners without calling back.
void process_scrub(int c);
void virus_scrub(int c);
// SIGKILL to every processor and scanner at once: the server's stop, which
// no pass follows (async-signal-safe, for the crash dump too).
void process_kill_now();

}  // namespace mta
