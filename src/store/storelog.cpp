// storelog.cpp - the store library's log calls and its host's answers.
//
// Each call formats into a bounded buffer (a longer message is cut, never
// written past it) and passes the text to the installed sink.  Outside text
// reaches these lines only as arguments of the library's own formats, and
// its control bytes are written as blanks or '?'.
#include "store/storelog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace store {

namespace {

struct LogState {
    log_sinkfn sink = nullptr;
    int level = LOG_ERROR;
    int flush = 0;
    StoreHost host;
};

LogState& st() {
    static LogState s;
    return s;
}

void stderr_sink(int level, const char* text) {
    static const char* const words[] = {"Error:", "Info:", "Debug:"};
    std::fprintf(stderr, "%s %s\n", words[level < 0 || level > 2 ? 0 : level], text);
}

int vlog(int level, const char* fmt, va_list ap) {
    char buf[kLogLineMax + 1];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    // A line feed the format ends with belongs to the line's end.
    std::size_t n = std::strlen(buf);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = 0;
    // User names, file names and lines of mail reach these lines: no control
    // byte of theirs may forge a line or reach a terminal.
    for (std::size_t i = 0; i < n; ++i) {
        const auto u = static_cast<unsigned char>(buf[i]);
        if (u == '\n' || u == '\r' || u == '\t')
            buf[i] = ' ';
        else if (u < 0x20 || u == 0x7f)
            buf[i] = '?';
    }
    log_sinkfn sink = st().sink ? st().sink : stderr_sink;
    sink(level, buf);
    return 1;
}

// Whether a line of this level is written at the current level.
bool wanted(int level) {
    const int cur = st().level;
    if (level == LOG_ERROR) return true;
    return cur >= level;
}

const char* default_hostname() {
    static char name[256];
    if (gethostname(name, sizeof name - 1) != 0) name[0] = 0;
    name[sizeof name - 1] = 0;
    return name;
}
void default_bin_opened() {}
int default_user_count() { return -1; }
void default_settings_changed(int, int) {}

StoreHost with_defaults(StoreHost h) {
    if (!h.hostname) h.hostname = default_hostname;
    if (!h.bin_opened) h.bin_opened = default_bin_opened;
    if (!h.user_count) h.user_count = default_user_count;
    if (!h.settings_changed) h.settings_changed = default_settings_changed;
    return h;
}

}  // namespace

void log_set_sink(log_sinkfn sink) { st().sink = sink; }

#define STORE_LOG_BODY(level)           \
    if (!wanted(level)) return 0;       \
    va_list ap;                         \
    va_start(ap, fmt);                  \
    const int r = vlog(level, fmt, ap); \
    va_end(ap);                         \
    return r;

int log_error(const char* fmt, ...) { STORE_LOG_BODY(LOG_ERROR) }
int filemsg(const char* fmt, ...) { STORE_LOG_BODY(LOG_ERROR) }
int log_info(const char* fmt, ...) { STORE_LOG_BODY(LOG_INFO) }
int log_debug(const char* fmt, ...) { STORE_LOG_BODY(LOG_DEBUG) }

#undef STORE_LOG_BODY

int get_loglvl_id(const char* name) {
    if (!name) return -1;
    static const char* const names[2][3] = {{"error", "info", "debug"},
                                            {"quiet", "normal", "verbose"}};
    for (const auto& row : names)
        for (int i = 0; i < 3; ++i)
            if (std::strcmp(name, row[i]) == 0) return i;
    return -1;
}

const char* get_loglvl_name(int level) {
    static const char* const names[] = {"error", "info", "debug"};
    if (st().level < 0 || level < 0 || level > 2) return "";
    return names[level];
}

int get_loglvl() { return st().level; }

void set_loglvl(int level) {
    if (st().level < 0) return;
    st().level = level;
}

void set_log_flush(int on) { st().flush = on ? 1 : 0; }
int log_flush() { return st().flush; }

void install_store_host(const StoreHost& host) { st().host = with_defaults(host); }

const StoreHost& store_host() {
    if (!st().host.complete()) st().host = with_defaults(st().host);
    return st().host;
}

void storelog_reset_for_test() { st() = LogState{}; }

}  // namespace store
