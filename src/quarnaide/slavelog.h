// slavelog.h - the maintenance slave's log files.
//
// Several slaves run at once and write the same files, so a file is opened
// for the moment of writing one line (one append, one write call) and
// rotated by its size on disk, checked once before each request.  The
// slave's standard output carries protocol replies only: no log line ever
// goes there, and a file that cannot be opened or written drops the line.
//
// Files by index: SEP_DEFAULT "quarnaide.log" (every line), SEP_MSG
// "quarnaide_msg.log", SEP_DEBUG "_debug", SEP_INFO "_info", SEP_ERROR
// "_error"; all of them in quarnaide_log_path (log_path when that is
// empty), and only the first two unless
// separate_logs is true.  Rotated generations 1 to 4 add their number
// before ".log".
//
// The store library's log_error, log_info and log_debug reach these files
// through slavelog_sink (installed by aide_start); the level filter is the
// store's (log_level).
#pragma once

#include <string>

namespace aide {

constexpr int SEP_DEFAULT = 0;
constexpr int SEP_MSG = 1;
constexpr int SEP_DEBUG = 2;
constexpr int SEP_INFO = 3;
constexpr int SEP_ERROR = 4;
constexpr int SEP_NUM = 5;
constexpr int kLogGenerations = 4;
constexpr std::size_t kLogNameMax = 127;
constexpr std::size_t kLogTextMax = 509;  // label and text of one line
constexpr long long kLogSizeDefault = 3000000;

// The file name of a level (generation 0: the current file, 1 to 4 the
// rotated ones).
std::string log_make_filename(int index, int generation = 0);
// Files in use: SEP_NUM with separate_logs, else 2.
int log_files_in_use();
// Takes the settings (files in use, size limits from max_log_size) and
// opens and closes each file in use for appending: 1 when all could be.
int log_sep_init();
int inilog();
// Rotates every file in use that has reached its size limit: 1, or 0
// when a fresh file could not be created.
int log_sep_append_rotate();
// Writes one prepared line (ended by a line feed) to one file, behind its
// time stamp: the line's length, or 0 when nothing was written.
int log_sep(int index, const std::string& line);
// The store library's sink: "[0] Error: text" to the _error file (with
// separate_logs) and the main file; info and debug alike.
void slavelog_sink(int level, const char* text);
// A line of text to one file only, without channel number and label (the
// store's burst trace goes to SEP_MSG).
int log_file(int index, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Forgets the settings taken; for tests.
void slavelog_reset_for_test();

}  // namespace aide
