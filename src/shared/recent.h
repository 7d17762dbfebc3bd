// recent.h - the recent-login list: relaying after a POP login.
//
// The POP3 server records every successful login (time, client IP, user) in
// its own access file in a directory shared with the SMTP server; the SMTP
// server reads the access files of up to ten POP servers and lets an IP that
// logged in within a time window relay.  This unit is linked unchanged into
// both servers; the POP-side flag of recent_init selects the role:
//
//   POP side:   recent_init(dir, recent_id, 1, window, log) once, then
//               recent_add_one(now, ip, user, 1) per login and recent_idle(1)
//               from the loop (drops expired entries, rewrites the file
//               hourly and leaves a "_changed" marker for the readers).
//   SMTP side:  recent_init(dir, recent_id, 0, forward_window, msgwrap) once,
//               then recent_ok(ip) per check and recent_idle(0) at most once
//               a minute.
//
// Access files: "<dir>/access.now" for id 0, "<dir>/access.now_<id>" for
// other ids; one line "<time> <ip> <user>" per login; created with mode
// 0600.  The unit owns the in-memory list (1000 hash buckets by IP) and the
// read position of every access file; all of it is process state, reset by
// recent_init.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace qn {

constexpr int kRecentBuckets = 1000;
constexpr std::size_t kRecentIpMax = 100;    // characters kept of an IP
constexpr std::size_t kRecentUserMax = 200;  // characters kept of a user name
constexpr std::size_t kRecentDirMax = 200;   // characters kept of the directory
constexpr int kRecentIds = 100;              // file ids 0 .. 99
constexpr int kRecentReadIds = 10;           // the SMTP side reads ids 0 .. 9
constexpr int kRecentLineMax = 999;          // read buffer of one line

// printf-style message output (the log's msgwrap, or the POP side's debug
// log).  Only this unit's own texts are passed as the format.
using recent_msgfn = int (*)(const char* fmt, ...);

// One entry per IP.
struct RECENT {
    time_t t = 0;   // latest login seen
    time_t wt = 0;  // the t last written to the own file
    std::string ip;
    std::string user;
};

// Keeps the arguments, forgets any earlier list and reads the access files
// once (the SMTP side ids 0 to 9, the POP side its own).
void recent_init(const char* directory, int id, int pop_side, int window, recent_msgfn msg);

// Records a login.  With to_disk the line is appended to the own access
// file unless this IP was written within half the window.  1, or 0 when ip
// or user is empty, memory runs out or the file cannot be opened for
// appending twice in a row.
[[nodiscard]] int recent_add_one(time_t t, const char* ip, const char* user, int to_disk);

// 1 when ip has an entry whose time lies within the window.  Runs the idle
// upkeep (without writing) and reads new lines of the access files first.
int recent_ok(const char* ip);

// Periodic upkeep: at most every 60 seconds drop expired entries; with
// write 1 (the POP side) at most every 3600 seconds rewrite the own file.
void recent_idle(int write);

// --- for tests -------------------------------------------------------------
// Forgets the list and every file position.
void recent_reset_for_test();
// The entry of an IP, or nullptr.
const RECENT* recent_find_for_test(const char* ip);

}  // namespace qn
