// process.h - message processors and outside virus scanners.
//
// Children without pipes: their command line and environment carry the
// request, their exit code the answer.  The relay-check process of the
// connection rules and the message processors of the content checks start
// through process_start; the command processor's background event reaps
// them (process_checkall) and calls back with the exit code.  A channel
// reset forgets the channel's children without calling back.
//
// Not built yet: noprocess.cpp stands in (no child is ever started; every
// start completes at once as "not started").
#pragma once

#include "quarnmta/datalist.h"

namespace mta {

using process_callback = void (*)(int c, int code);

void process_init();
void virus_init();
// Starts cmdline for channel c with the variables of env (string1 the name,
// string2 the value) added to its environment: 1 started, callback(c, code)
// follows when it ends; 0 not started, callback(c, 0) has already run.
// isbat has no effect.
int process_start(int c, int isbat, const char* cmdline, process_callback callback,
                  const datalist_head* env);
// Reaps finished processors and calls their callbacks (background event).
void process_checkall();
// Forget the channel's processors and scanners without calling back.
void process_scrub(int c);
void virus_scrub(int c);

}  // namespace mta
