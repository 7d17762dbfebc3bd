// guardlog.h - the watchdog's log "quarnguard.log" and its date texts.
//
// Every entry is one line, the log date and the text ("%02d/%02d
// %02d:%02d:%02d" day, month and time, a blank, the text cut at 1000
// characters, control bytes shown as '?'), appended with one open, one
// write and one close, and printed on standard output as well.  `log`
// also hands the entry to the administration port's live listeners;
// `qlog` does not; `flog` writes the file only.  Once this process has
// written more than 524288 bytes the file is moved to "quarnguard.old"
// (replacing the older one) and a new one begun.
//
//     guard::log_setdir("/var/log/quarn/");
//     guard::log("** Found %d processes to watch", n);
//     std::string d = guard::rcvd_date(tz);   // for a mail's Date line
#pragma once

#include <ctime>
#include <string>

namespace guard {

constexpr std::size_t kLogTextMax = 1000;
constexpr long kLogRotateBytes = 524288;

// The directory of the log file ("" is the current directory).
void log_setdir(const std::string& dir);
std::string log_file();  // the log file's path
std::string log_old();   // and of its older copy

void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void qlog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void flog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Where log() hands each entry ("date text", without a line end).
using LogListener = void (*)(const std::string& entry);
void log_set_listener(LogListener fn);

// From a signal handler: appends "Got exit signal <sig>" with the date of
// the last entry, using only calls that are safe there.
void log_signal_safe(int sig);

// "Mon, 02 Jan 2006 15:04:05 +0100": local time, with the zone given (the
// timezone setting) or the system's offset from UT.
std::string rcvd_date(const std::string& zone);
std::string log_date();
time_t lib_gmtime();

// Forgets the directory, the byte count and the listener; for tests.
void log_reset_for_test();

}  // namespace guard
