// log.h - the SMTP server's log core.
//
// Every message the server writes about itself goes through xmsg.  The caller
// sets msglvl, lm_file and lm_line just before the call; the XMSG macro does
// that at each call site from the unit's own constant kLogModule, which every
// unit that logs defines once:
//
//     namespace { constexpr int kLogModule = qn::LM_TCP; }
//     XMSG(1, "tcp=%02d: accepted from %s", fd, addr);
//
// Levels: 0 or below answers on control channel -level; 1 info, 2 debug,
// 3 and 4 always, 5 statistics records (also into the daily file).
// The log core owns the main log and its rotation, the daily file, the
// live-log channel list, the log_copylines rules and the panic ring.
//
// Start-up (in this order): log_read_flags(1); log_rotate_main(&feedback)
// and print the feedback; log_open_main(1) and log_open_daily() unless the
// flush flag is set; msg_init() once the logs are open.  Reload calls
// log_read_flags(0) and opens or closes the streams as its flush switch says.
// Before a child program is executed: log_close_on_exec().  Orderly stop:
// log_close_all().  The statistics and the archive live in the server,
// which installs their entry points with log_set_hooks at start-up.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace qn {

// Module numbers of the callers (lm_file); each module has one below 50.
constexpr int LM_NONE = -1;
constexpr int LM_MAIN = 1;
constexpr int LM_DNS = 3;
constexpr int LM_FROMIP = 4;
constexpr int LM_OLDALIAS = 5;
constexpr int LM_LIB = 7;
constexpr int LM_AUTH = 8;
constexpr int LM_MAILLIB = 9;
constexpr int LM_MISC = 10;
constexpr int LM_QUEUE = 11;
constexpr int LM_ROBOT = 13;
constexpr int LM_SEND = 14;
constexpr int LM_STATS = 15;
constexpr int LM_TCP = 16;
constexpr int LM_VIRT = 17;
constexpr int LM_VIRUS = 18;
constexpr int LM_CMD = 19;
constexpr int LM_ALIAS = 21;
constexpr int LM_PROCESS = 22;
constexpr int LM_MONITOR = 23;
constexpr int LM_SYS = 24;
constexpr int LM_PIDFILE = 25;
constexpr int LM_PROFILE = 26;
constexpr int LM_RECENT = 27;
constexpr int LM_FILTER = 28;
constexpr int LM_DELIVER = 29;
constexpr int LM_CTL = 30;

// --- limits ------------------------------------------------------------------
constexpr int kMsgBufSize = 2000;         // formatting buffer of xmsg and msgwrap
constexpr int kMsgOverflow = 4000;        // longer texts are reported first
constexpr int kMsgLongCut = 1980;         // longer texts keep this much + "[long line]"
constexpr int kModules = 50;              // module numbers 0 to 49
constexpr int kLineBuckets = 10;          // copy-rule cache: lm_line modulo 10
constexpr int kDatedCopies = 16;          // dated copy bits 1 .. 32768
constexpr int kLiveLogMax = 100;          // live-log ("sendlog") channels
constexpr int kLiveLogText = 300;         // characters of a text sent to them
constexpr int kPanicSlots = 200;          // texts kept for the crash dump
constexpr int kPanicWidth = 80;           // bytes per slot (79 characters + 0)
constexpr long kDailyMaxBytes = 1048576;  // daily file shifts beyond this
constexpr int kDefaultLoglen = 1024;      // max_loglen without a value, kilobytes
constexpr size_t kFeedbackMax = 40958;    // lib_switchlogs feedback text

// --- calling convention ------------------------------------------------------
extern int msglvl;
extern int lm_file;
extern int lm_line;

// Every control byte of the formatted text (line ends included) is written
// as a blank, wherever the text goes.
void xmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The message callback handed to library units without a logger: level 1,
// no module.  Returns 0.
int msgwrap(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define XMSG(level, ...)                                                           \
    (::qn::msglvl = (level), ::qn::lm_file = kLogModule, ::qn::lm_line = __LINE__, \
     ::qn::xmsg(__VA_ARGS__))

// --- switches taken from the settings -----------------------------------------
struct LogFlags {
    int info = 0;      // log_level "info" or "debug"
    int debug = 0;     // log_level "debug"
    int quiet = 1;     // standard output suppressed unless quiet is "false"
    int flush = 0;     // log_flush "true": open and close the files per line
    int hideself = 0;  // the identity file names another product
};
// The switches in use; start-up, reload and tests may change them directly.
LogFlags& log_flags();
// Sets the switches from the settings and the identity file.  At start-up
// log_flush is compared ignoring case, on reload exactly.  Returns the flush
// switch as it was before, so a reload can open or close the streams.
int log_read_flags(int startup);

// --- the streams ---------------------------------------------------------------
// "%squarnmta.log" ("%ssmtp.log" with hideself) in log_path (else work_path).
std::string log_main_name();
// Today's daily file "%sqn%s.log" in log_path (else work_path).
std::string log_daily_name();
// Rotates the previous main log at start-up (lib_switchlogs with feedback).
void log_rotate_main(std::string* feedback);
// Opens the main log, truncating it (start-up) or appending (reload).
// 0 success, -1 when it cannot be opened.
[[nodiscard]] int log_open_main(int truncate);
// Opens today's daily file for appending; 0 success, -1 failure.
int log_open_daily();
void log_close_main();
void log_close_daily();
// The data dump of the channel layer: opened there, handed over here so that
// the crash dump, the child starters and do_die find it.
void log_set_data_stream(FILE* f);
FILE* log_data_stream();
void log_close_data();
FILE* log_main_stream();
FILE* log_daily_stream();
// More than one process writes the log files (the SMTP server's loops):
// every line is appended (O_APPEND), the owner alone rotates and starts the
// files, shifts the daily files and writes the day's statistics, and a
// follower opens a file again once it finds it was moved.
enum class LogShare { alone, owner, follower };
void log_set_shared(LogShare share);
// Orderly stop: closes the data dump, the main log and the daily file.
void log_close_all();
// A loop pass holds the lines it logs (log_hold) and writes them out at its
// end (log_release), before the replies of the pass leave: per stream (the
// main log, the daily file, standard output) the lines in the order made,
// each with the time stamp of its making, in one write per pass instead of
// one per line, and whatever a client or a later pass sees follows lines
// that are already in the files.  They are also written whenever a
// stream's held text would pass 64 KB, before a stream closes, rotates or
// is reopened, before a fork (the child holds nothing and writes at once),
// before an exec (log_close_on_exec), at exit and in the crash dump.  A
// process killed within a pass loses what that pass logged (the panic ring
// of the crash dump keeps its last lines); the size limits of the main log
// and the daily file are checked at the end of the pass.  With log_flush
// nothing is held: the files are opened and closed per line as before.  A
// program without a loop never holds.
void log_hold();
void log_release();
// Writes what the pass holds so far and goes on holding (the loop calls it
// before it waits, so that no line waits with it).
void log_write_held();
// The crash dump's form of log_write_held: write calls only, safe in a
// signal handler.
void log_write_held_now();
// Marks the main log, the data dump and the daily file close-on-exec; the
// child starters call it just before they execute a program.
void log_close_on_exec();
// Marks one descriptor close-on-exec (-1 is ignored).
void close_on_exec_raw(int fd);

// --- hooks into the server ---------------------------------------------------------
// Unset hooks are skipped (library tests run without them).
struct LogHooks {
    // Statistics of one day into "qn%s.sta" (date DDMM, frag 1 at a day change).
    void (*write_stats)(const char* ddmm, int frag) = nullptr;
    // The archive day check.
    void (*check_archive)() = nullptr;
    // Every hook is named here, so that a check after start-up finds one
    // left unset.
    bool complete() const { return write_stats && check_archive; }
};
void log_set_hooks(const LogHooks& hooks);
const LogHooks& log_hooks();

// --- operations ------------------------------------------------------------------
// Start-up reset, once, after the logs are opened.
void msg_init();
// Requests a rotation of the main log at its next line; 1 when one was
// already pending, else 0.
int set_rotate();
// Numbered rotation of any log file: base "x.log" becomes "x1.log", ... up
// to the greater of rotated_logs and 3.  Rename failures are appended to the
// feedback text when one is given.
void lib_switchlogs(const char* base, std::string* feedback);
// Removes the daily files ("qn%02d%02d" .log, .sta, .dmp) of the day
// log_days + 1 days ago.
void lib_purgelogs();

// The live-log channel list.  lib_addmonitor returns 0 when the channel is
// listed (now or already), -1 when the list is full.
int lib_addmonitor(int chan);
void lib_removemon(int chan);
int lib_ismonitor(int chan);
void lib_monitors(int chan);

// The log_copylines rules (called from xmsg).
void redir_checkline(int module, int line, const char* fmt, const char* text);
void redir_macroupdate();
// Empties the copy-rule cache and the dated-copy list.
void redir_clear();

// --- the panic ring (read by the crash dump) ----------------------------------
struct PanicRing {
    char text[kPanicSlots][kPanicWidth];
    int index;  // next slot to write
};
// The ring itself: plain memory, safe to read from a signal handler.
const PanicRing& panic_ring();
int panic_index();
void panic_set_index(int index);
// Copies up to n bytes of the log-core state kept next to the ring index
// (the tail of the live-log list, its count and the recursion guard) for the
// ring check's dump; returns the number of bytes copied.
size_t panic_state_bytes(unsigned char* out, size_t n);

// What the log headers and the version line say of the build: the system's
// own name, " build " and the date the program was built ("Linux build Jan
// 12 2026"), never a fixed text.
std::string log_build_words();

// Closes the streams and empties all state of the unit (flags back to their
// defaults, hooks removed); for tests.
void log_reset_for_test();

}  // namespace qn
