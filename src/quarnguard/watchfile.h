// watchfile.h - the files the watchdog and the servers meet through, all in
// the watchdog directory (quarnguard_path): watch files, pid files, exit
// requests, the manual-restart marker, nostart.dat and the copies of a dead
// program's log.
//
// A watch file ("quarnmta.wat" ...) holds lines of a key, one blank and a
// value: exec (the start line), time (seconds between checks), rest (deaths
// before the watchdog gives up), sysadmin, logfile, pidf and "disable true".
// Keys are recognised by their first letters, so "timeout 30" is a time
// line and "pidfile x" a pidf line.  The watchdog runs the exec line as
// root, so a watch file is only read when neither it nor its directory can
// be written by anyone but root (or the user the watchdog runs as), and it
// is opened without following a link.
//
// Pid files hold a process id; what the watchdog reads from one is a
// PidValue: missing, a manual restart (the ".go" marker, or the value 1),
// dead (0, no number), silent (9999: restarted without an alert) or a
// process id to test for life.
//
//     guard::WatchData w;
//     if (guard::read_watch(path, nullptr, w, err) == guard::WatchRead::Ok) ...
//     guard::PidValue v = guard::minion_getpid(w.pidf);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace guard {

constexpr std::size_t kWatchLineMax = 254;        // characters of a watch-file line
constexpr std::size_t kWatchFileMax = 64 * 1024;  // bytes read of a watch file
constexpr int kDefaultTime = 60;
constexpr int kDefaultRest = 5;
constexpr int kRestMax = 10000;
constexpr int kSilentPid = 9999;  // a pid file value whose restart sends no alert

struct WatchData {
    std::string exec;
    bool has_exec = false;
    int time = kDefaultTime;
    int rest = kDefaultRest;
    std::string sysadmin;
    bool has_sysadmin = false;
    std::string logfile;
    bool has_logfile = false;
    std::string pidf;
    bool has_pidf = false;
    bool disable = false;
};

// One line (without its line end).  With reload only time, rest, "disable
// true", sysadmin and logfile are taken.
void watch_line(std::string_view line, WatchData& w, bool reload);
// The lines of a whole file.  A line longer than kWatchLineMax is read up
// to that length and the rest of it ignored; a CR before a LF is dropped; a
// line holding a NUL byte is ignored.  For a reload, w holds the record's
// values and its disable mark is cleared first.
void watch_parse(std::string_view text, WatchData& w, bool reload);
// The pid file a watch file without pidf names: the exec line up to its
// first '.', and ".pid".
std::string guess_pidfile(const std::string& exec);

enum class WatchRead { Ok, CannotOpen, Unsafe };
// Reads and parses the watch file at path.  dir_ok is checked by the caller
// for the directory.  err: the system error text, or why the file is unsafe.
WatchRead read_watch(const std::string& path, WatchData& w, bool reload, std::string& err,
                     time_t* mtime = nullptr);
// True when a file or directory with these owner and mode bits may steer
// what the watchdog runs: owned by root or by the watchdog's own user, and
// writable by neither its group nor others.
bool trusted_mode(uid_t owner, mode_t mode);
// The same for the directory at path; err says why not.
bool trusted_dir(const std::string& path, std::string& err);

// --- pid files and their neighbours ------------------------------------------------------

enum class PidState { Missing, ManualRestart, Dead, Silent, Running };
struct PidValue {
    PidState state = PidState::Missing;
    int value = -1;  // the number read (-1 for a missing file, 1 for the marker)
};
// The value of a pid file's text (its first line).
PidValue pid_parse(std::string_view text);
// Reads the pid file; a missing file is a manual restart when its ".go"
// marker exists.
PidValue minion_getpid(const std::string& pidf);

// The neighbours of a pid file: everything from ".pid" on replaced (or, with
// no ".pid" in the name, appended).
std::string exit_path(const std::string& pidf);
std::string go_path(const std::string& pidf);
// The service name of a pid file: its name after the last '/' up to the
// first '.' ("quarnmta" for ".../quarnmta.pid").
std::string service_name(const std::string& pidf);
// The program a pid file's process must be: the service name, where the
// SMTP server's neutral name "smtp" stands for quarnmta.
std::string program_of(const std::string& pidf);

// Writes an exit request ("exit") at path; false when it could not be made.
bool write_exit_file(const std::string& path);

// The log copy of a death: "<dir>d_<n><base>.ded", base being the log
// file's name without its directory and from its first '.' on.
std::string copy_name(const std::string& dir, int n, const std::string& logfile);

// A directory with '/' appended unless it ends with '/' or '\' ("" stays "").
std::string with_slash(std::string dir);

}  // namespace guard
