// log.h - the POP3 server's log files.
//
// Every part of the server and of the store library inside it logs through
// store::log_error, log_info, log_debug and filemsg (store/storelog.h); this
// unit is the sink those calls end in (installed by inilog), and owns the
// set of log files in log_path, their line format, size rotation with four
// generations, the re-creation of a deleted file, the message trace file,
// the channel status records and the echo of log lines to the channels
// that asked for them.
//
// Files: quarnbox.log (every line), quarnbox_msg.log (the message trace
// written with log(SEP_MSG, ...)), quarnbox_channel.log (status records),
// and with separate_logs quarnbox_debug.log, _info and _error for the lines
// of one level.  A line is the day of month and time ("%e %H:%M:%S "), the
// current channel in brackets, the level word and the message.  The level
// itself is the store library's (store::get_loglvl).
#pragma once

#include <cstdio>
#include <string>

#include "store/storelog.h"

namespace pop {

using store::filemsg;
using store::log_debug;
using store::log_error;
using store::log_info;

constexpr int SEP_DEFAULT = 0;
constexpr int SEP_MSG = 1;
constexpr int SEP_CHANNEL = 2;
constexpr int SEP_DEBUG = 3;
constexpr int SEP_INFO = 4;
constexpr int SEP_ERROR = 5;
constexpr int SEP_NUM = 6;
constexpr int kLogGenerations = 4;
constexpr int kTimeChars = 12;

constexpr int D_TRUE = 1;
constexpr int D_SOME = 2;
constexpr int D_TRUE_ONLY = 3;

// Opens the log files (rotating each once first) and installs the sink;
// true when all could be opened.
bool inilog();
// One line into one file (the time, no channel or level).
void log(int file, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The sink of the store library's log calls.
void log_sink(int level, const char* text);

void setchan(int c);
int getchan();
int logging(int c);
void logging_on(int c);
void logging_off(int c);
int log_channel_status(int c);
// Re-creates log files whose names are gone: 1 when it made one.
int check_logfile();
int log_data(int kind);
bool flush_log();
bool close_log();
// The path of log file i, and of generation g of it (0: the current one).
std::string log_filename(int i, int generation = 0);
// -1: the slave's log (quarnaide.log in quarnaide_log_path or log_path).
std::string get_log_filename(int i);
// A file of the server's own (logs, statistics): mode 0600, never through
// a symbolic link, close-on-exec.
std::FILE* open_private(const std::string& path, bool append);
// Whether standard output gets a copy of every line (the foreground).
void log_to_stdout(bool on);

void log_reset_for_test();

}  // namespace pop
