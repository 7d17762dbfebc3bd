// log.h - the list server's log: levels, file naming, rotation by size,
// per-list files and the live copy to the administration port.
//
// Every line is "<day> <hh:mm:ss>  <level>: <text>" in quarncast.log in the
// log directory (log_path, else work_path, else quarncast_path), or, with
// quarncast_separate_logs, in "<list>.log" of the list named last with
// log_setlist.  Every line looks at the file's name first, so a file moved
// away by others is simply made anew; when a line would take the file past
// quarncast_rotate bytes (at least 60000) the files move up one number
// (quarncast1.log ... quarncast4.log) and the new file begins with the
// rotation line.  Lines other than data lines also go to the administration
// clients that asked for the live log.
//
//     cast::imsg("Sending message to %.200s", addr);   // info
//     cast::dmsg(...); cast::emsg(...); cast::data_msg(...);
//
// Control bytes of a text (outside text quoted in a line) are written as
// '?', and a line feed ending a text is dropped, so one call is one line.
#pragma once

#include <string>
#include <string_view>

namespace cast {

enum class Level { L_DEBUG = 0, L_INFO = 1, L_WARN = 2, L_ERROR = 3, L_DATA = 4 };
using enum Level;

constexpr int kLogMin = 60000;              // bytes at which a log file rotates at the least
constexpr std::size_t kLogTextMax = 15900;  // characters of one text
constexpr int kLogOld = 4;                  // old files kept

void dmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void imsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void emsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void data_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void do_log(Level level, std::string_view text);
// The same as message callbacks for the shared units (their own texts as
// the format): debug and error level.
int dmsg_cb(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int emsg_cb(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "debug", "info" or "warn" (exactly); anything else gives info.
void log_set(std::string_view level);
const char* log_getlvl();
Level log_level();
// Names the list whose file the following lines go to (with
// quarncast_separate_logs).  No stream stays open between lines.
void log_setlist(std::string_view list);
// The current log file (n 0) or its n-th old copy.
std::string log_name(int n);
// Moves the files up one number: the current one becomes number 1.
void log_rotate();

// The 12 characters of the local time that begin a line: "dd hh:mm:ss ".
std::string log_stamp();

// Writes "<stamp>  error: <text>" to the current log file with nothing but
// system calls that a signal handler may make (the stamp is the one of the
// last line written).  For the fault handlers.
void log_line_from_signal(const char* text);

// Back to the state of a fresh process; for tests.
void log_reset_for_test();

}  // namespace cast
