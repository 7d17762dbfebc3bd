// console.cpp - the tool's console and the store library's log sink.
#include "quarnboxctl/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "store/storelog.h"

namespace boxctl {

namespace {

// Shared end of all error output. The text is cut before the line ends are stripped and the reason
// is added, so a long message can lose its tail but never the system's reason in parentheses.
void error_line(const char* text, const char* why) {
    std::string line(text);
    if (line.size() > static_cast<std::size_t>(kConsoleLineMax)) line.resize(kConsoleLineMax);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (why) line += std::string(" (") + why + ")";
    std::fprintf(con_out(), "Error: %s\n", line.c_str());
    std::fflush(con_out());
}

// Drops every level but errors, and adds no reason, because errno need not belong to the logged
// text.
void store_sink(int level, const char* text) {
    if (level == store::LOG_ERROR) error_line(text, nullptr);
}

}  // namespace

Console& console() {
    static Console c;
    return c;
}

void console_install() { store::log_set_sink(store_sink); }

void console_set_for_test(std::FILE* in, std::FILE* out) {
    console().in = in ? in : stdin;
    console().out = out ? out : stdout;
}

// Returns 0, while con_filemsg returns 1, so the two results are not interchangeable. Text beyond
// 1023 characters is cut by vsnprintf.
int con_error(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    error_line(buf, nullptr);
    return 0;
}

int con_filemsg(const char* fmt, ...) {
    // errno is saved first because formatting may change it before strerror is called.
    const int e = errno;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    error_line(buf, std::strerror(e));
    return 1;
}

}  // namespace boxctl
