// sysutil.h - operating-system services of the SMTP server.
//
// The services that belong to no one feature: the directory scanner behind the
// queue, spool and work-file scans; small file operations (size, age,
// existence, appending one file to another, removal with a log line, making
// directory paths); the creation and check of every configured directory at
// start-up and reload; free disk space; unique maildir file names; the
// failure-type counters of the statistics and the control channel; the
// process clocks; the crash-signal set-up with its crash dump; the panic-ring
// check; the descriptor-count probe; and the start-up conversion of legacy
// DNS blocklist settings.
//
// The unit owns the scan list, the failure table, the clock origin, the
// maildir name counter and the crash state.  Start-up calls dir_start_init,
// fail_init, sig_init and lib_checkoldrbl once, lib_checkdirs at start-up and
// at every reload (followed by sig_refresh, which re-reads the paths the crash
// dump needs), and the main loop calls panic_check on every pass.
//
// The crash dump runs inside a signal handler, so it only uses calls that are
// safe there (write, open, close, unlink, rename, kill, sigaction).  The
// parts of the server that own child processes reach it through CrashHooks;
// every hook they install must be async-signal-safe as well.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace qn {

// --- directory scan --------------------------------------------------------
constexpr int kDirMaxNames = 9990;  // names one scan keeps (room for 10000)
constexpr int kDirNameMax = 127;    // longest name kept

void dir_start_init();
// Begins a scan of the names in dir that match the wildcard (case counts);
// an unfinished scan is abandoned.  A directory that cannot be opened gives
// an empty scan.
void dir_start(const char* dir, const char* wild);
// The next matching name (valid until the next dir_start), nullptr at the end.
const char* dir_next();
void dir_close();

// --- files -----------------------------------------------------------------
constexpr long kUnknownLength = 2048;  // file_length when the size is unknown

long file_length(FILE* f);              // bytes, kUnknownLength on failure
long file_mod(FILE* f);                 // modification time, -1 on failure
int lib_file_exists(const char* path);  // 1 when readable
// Appends text (when given) and then the whole source file to the target.
void lib_concat(const char* src, const char* dst, const char* text);

// Removes a file; a successful removal is logged at debug level as
// "** Removed file %s, from %s:%d" with the caller's unit and line.  Returns
// the result of the removal (0 success).  Call it through DUPREMOVE.
int dupremove(const char* unit, int line, const char* path);
#define DUPREMOVE(path) ::qn::dupremove(__FILE_NAME__, __LINE__, (path))

constexpr size_t kMkpathMax = 4095;  // longest path lib_mkpath works on
// Creates every directory prefix of the path (mode 0775); the last component
// only when the path ends with a separator.
void lib_mkpath(const char* path);

// Makes sure the directory exists and is writable, creating it (and missing
// parents) with the mode.  1 usable, 0 not.  Reasons go to standard output.
[[nodiscard]] int lib_checkdir(const char* dir, int mode);
// Creates and checks every configured directory; 1 when all are usable.
[[nodiscard]] int lib_checkdirs();

long lib_freespace(const char* path);  // kilobytes free, -1 on failure

// A unique maildir file name "%d.%d%s.%s" for the directory (static buffer,
// valid until the next call).
const char* lib_maildirname(const char* dir);

// --- failure counters ------------------------------------------------------
constexpr int kFailTypes = 100;

void fail_init();
void fail_add(const char* text);
// The table's kinds and counts, in their order (for another process to
// add), and n more of a kind (a new kind takes the next free entry; none
// when the table is full or n < 1).
struct FailCount {
    std::string text;
    int count = 0;
};
std::vector<FailCount> fail_counts();
void fail_add_count(const std::string& text, int n);
// Writes the table to a stream; mode 1 empties it afterwards.
void lib_printfails(FILE* f, int mode);
// Answers the table on a control channel.
void lib_showfails(int chan);

// --- clocks ----------------------------------------------------------------
// Both are the suite's clock (shared/clock.h) in seconds.
long lib_gmtime();
long lib_timesec();

// --- crash signals ---------------------------------------------------------
constexpr const char* kCrashVersion = "3.1a";
constexpr int kSpareFiles = 4;          // "sigfile1.raw" .. "sigfile4.raw"
constexpr size_t kBacktraceMax = 9999;  // size of the crash dump's trace buffer

// What the crash dump needs of the parts that own child processes.  Each hook
// runs inside a signal handler: it may only use async-signal-safe calls (kill,
// close, waitpid with WNOHANG), no logging, stdio, allocation or sleeping.
// Unset hooks are skipped.
struct CrashHooks {
    void (*kill_auth)() = nullptr;    // authentication processes (lookup_killall)
    void (*kill_robots)() = nullptr;  // delivery programs (robot_genocide)
    void (*kill_vrobot)() = nullptr;  // virus-scanning program (cmd_vrobot_kill)
    // 1 in a forked child (the schizo mark): the crash dump then does nothing
    // but let the signal take its default action.
    int (*in_child)() = nullptr;
    // Every hook is named here, so that a check after start-up finds one
    // left unset.
    bool complete() const { return kill_auth && kill_robots && kill_vrobot && in_child; }
};
void sig_set_hooks(const CrashHooks& hooks);
const CrashHooks& sig_hooks();

// Opens the spare files in the current directory and installs the handlers
// (unless signal_core is true); then sig_refresh.
void sig_init();
// Re-reads the settings the crash dump needs (log path, product naming, log
// time format, quiet) into fixed buffers; call after a reload.
void sig_refresh();
// The signal handler: the crash dump, then abort.
void sig_dump(int sig);
// The last crash signal recorded, 0 when none.
int sig_last();

// Fills the buffer with the stack trace text, lines ended by '\n'; 0.
// Async-signal-safe once sig_init has run.
int make_backtrace(char* buf, size_t size);

// Checks the panic-ring index (main loop, every pass).
void panic_check();

// --- probes and start-up conversions --------------------------------------
constexpr int kCountFilesMax = 200;
// Probes how many descriptors can still be opened; the text goes into out.
void lib_countfiles(char* out, size_t size);

// The zone names of the legacy maps_ and orbs_ blocklist settings.
constexpr const char* kMapsZone = "blackholes.mail-abuse.org";
constexpr const char* kOrbsZone = "relays.orbs.org";
void lib_checkoldrbl();

// Empty the state of the unit (scan, failure table, clock origin, maildir
// counter; crash state and hooks); for tests.
void sysutil_reset_for_test();
void sig_reset_for_test();

}  // namespace qn
