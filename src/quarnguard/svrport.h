// svrport.h - the watchdog's remote-administration port (qnsvr_port,
// default 7110) for the outside administration tool.
//
// A client is greeted with a one-use challenge, "hash <n>", and logs in
// with "password <answer>" (lib_hash of the administration password of
// ctlpass.dat and the challenge).  Then it may start and stop the watched
// servers, fetch ("send") and replace ("save") the settings file, lists.dat
// and the watch files, ask for a file's modification time ("date"), read
// the end of the watchdog's log ("tail") and follow it live ("sendlog").
// The port is served from the watch loop's poll set and never waits.
//
//     guard::qnsvr_init(port, nolisten);   // once the start-up is over
#pragma once

namespace guard {

// Opens the listener and joins the port to the watch loop: 1 when
// listening.
int qnsvr_init(int port, bool nolisten);

}  // namespace guard
