// storelog.h - how the store library logs, and what it asks of its host.
//
// The store library is linked into the POP3 server, the maintenance slave
// and the POP administration tool, and each of them writes its log lines
// its own way (the POP3 server's log files with time and channel, the
// slave's files, the tool's console).  The library formats each line and
// hands it with its level to the sink the host installs at start-up; until
// then lines go to standard error as "Error: ...", "Info: ...", "Debug: ...".
// The level (log_level setting, set by ini_readp) decides what is formatted
// at all: error lines always, info lines at level 1 and above, debug lines
// at 2.  The settings load refuses an unknown level name (with an error
// line) and keeps the level in force; a level set negative (set_loglvl)
// keeps only error lines and stays negative.
//
// The host also answers a few questions the library cannot: the host name
// (bulletin Message-id), what to do when a bin file is opened (the POP3
// server counts open bin files), how many users its user index knows (the
// default authentication cache size) and what to re-initialise when the
// settings were loaded again.  StoreHost holds them, with defaults that
// suit a program without a loop; install_store_host replaces them whole.
//
//     store::log_set_sink(my_sink);       // void my_sink(int level, const char* line)
//     store::log_error("open_bin: Can't open bin file {%s} for %s:%s", ...);
#pragma once

namespace store {

constexpr int LOG_ERROR = 0;
constexpr int LOG_INFO = 1;
constexpr int LOG_DEBUG = 2;
constexpr int kLogLineMax = 509;  // characters of a line's message

// Receives each line (its message only, no line feed) with its level.
using log_sinkfn = void (*)(int level, const char* text);
// nullptr puts back the standard-error sink.
void log_set_sink(log_sinkfn sink);

#define STORE_PRINTF(a, b) __attribute__((format(printf, a, b)))
int log_error(const char* fmt, ...) STORE_PRINTF(1, 2);
int filemsg(const char* fmt, ...) STORE_PRINTF(1, 2);  // an error line after a failed file call
int log_info(const char* fmt, ...) STORE_PRINTF(1, 2);
int log_debug(const char* fmt, ...) STORE_PRINTF(1, 2);
#undef STORE_PRINTF

// Levels by name: "error"/"quiet" 0, "info"/"normal" 1, "debug"/"verbose" 2
// (exact, case counts); -1 for any other name.
int get_loglvl_id(const char* name);
const char* get_loglvl_name(int level);  // "" while the level is negative
int get_loglvl();
void set_loglvl(int level);  // ignored while the level is negative
void set_log_flush(int on);
int log_flush();

// --- the host ---------------------------------------------------------------

struct StoreHost {
    // The host name for generated Message-ids (default: gethostname).
    const char* (*hostname)() = nullptr;
    // A bin file is about to be opened (the POP3 server counts them).
    void (*bin_opened)() = nullptr;
    // The number of users the user index holds, -1 when unknown.
    int (*user_count)() = nullptr;
    // The settings were loaded again: re-initialise time-outs and child
    // pools (the previous authentication and slave process counts given).
    void (*settings_changed)(int prev_auth, int prev_slaves) = nullptr;

    bool complete() const { return hostname && bin_opened && user_count && settings_changed; }
};

// Members left null get the defaults.
void install_store_host(const StoreHost& host);
const StoreHost& store_host();

// Puts back the defaults of the log (sink, level 0, no flush) and the host.
void storelog_reset_for_test();

}  // namespace store
