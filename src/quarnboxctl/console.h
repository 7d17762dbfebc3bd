// console.h - where quarnboxctl talks to its administrator.
//
// The tool writes everything to standard output (it keeps no log file) and
// reads answers, bulletin text and test commands from standard input.  The
// store library's log lines come here too: error lines as "Error: " and the
// text (cut at 200 characters), information and debug lines not at all.
// Tests put other streams in place of both.
//
//     console_install();                 // the store library logs here
//     con_error("Cant open %s", path);   // "Error: Cant open ...\n"
//     con_filemsg("Cant open file %s", path);  // "... (No such file or directory)"
#pragma once

#include <cstdio>

namespace boxctl {

constexpr int kConsoleLineMax = 200;

struct Console {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
};

Console& console();
inline std::FILE* con_out() { return console().out; }
inline std::FILE* con_in() { return console().in; }

// Binds the store library's log sink to the console.
void console_install();
void console_set_for_test(std::FILE* in, std::FILE* out);

int con_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// As con_error, with the system's text for errno in parentheses.
int con_filemsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace boxctl
