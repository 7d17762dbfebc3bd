// server.h - the SMTP server process: start-up, full reload and stop.
//
// quarnmta reads its command line and settings, checks them, opens its logs
// and listening sockets while still attached to the terminal, requires a
// system administrator address, detaches, writes its pid file for the
// watchdog, starts its tables and children, and enters tcp_wait, which never
// returns.  ini_reload re-reads the settings inside the loop; do_die is the
// orderly stop; myexit the exit handler.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

#include "shared/version.h"

namespace mta {

// The suite's one version word (shared/version.h).
using qn::kVersion;

// Process-wide state of the server (one instance).
struct ServerState {
    std::string cfile;     // the settings file in use
    int hideself = 0;      // the identity file names another product
    int realexit = 0;      // 1 orderly stop, 2 forked child, else unexpected
    int pretendcrash = 0;  // keep the pid file so the watchdog sees a crash
    int schizo = 0;        // 1 in a forked child
    int logdata = 0;       // 0 off, 1 "some", 2 "true"
    int logmime = 0;
    int disable_dns_cache = 0;
    int gotdns = 0;
    time_t ontime = 0;
    int suspend = 0;
    int rasmode = 0;
    int nofork = 0;
};
ServerState& server();

// The data dump (log_data), nullptr when none is open.
FILE* server_datadump();

const char* qn_getconf();
// A full reload.  When the first read fails the file is read again
// kReloadRetryMs later from the loop (ini_reload_background); a second
// failure stops the server.
void ini_reload(const char* conffile);
constexpr int kReloadRetryMs = 2000;
// Every loop pass (housekeeping): the second read of a reload when its time
// has come.
void ini_reload_background();
// 1 while a reload waits for its second read.
int ini_reload_pending();
[[noreturn]] void do_die();
void myexit();
int lib_detach();

// Wires the units together, afresh: what each registers with the loop
// (engine/loop.h), the resolver's counter, the statistics' view of the
// queue.  Start-up does it, and so do tests that drive the units without it.
void server_wire();

// The whole program; returns only for "-version" (with the exit status).
int mta_main(int argc, char** argv);
// Start-up up to the loop: 0 when the server is ready for tcp_wait, 1 when
// the command line asked for the version only.  Fatal errors end the process.
int server_start(int argc, char** argv);

}  // namespace mta
