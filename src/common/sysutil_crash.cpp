// sysutil_crash.cpp - crash signals, the crash dump and the panic-ring check.
//
// sig_init installs sig_dump for the fatal signals (unless signal_core asks
// for core files) and holds four spare files open, so that a server that
// dies for want of descriptors can still write its dump.  The dump stops the
// child processes, keeps the data dumps as "quarnmtadumpcrash%d.log", writes
// the fatal line, the stack trace and the panic ring of the log core into the
// main log, and aborts: the exit handler does not run, so the watchdog's pid
// file stays behind and tells the watchdog that the server crashed.
//
// The dump runs inside the signal handler, possibly on top of a corrupted
// heap or a stdio call that was interrupted halfway.  It therefore uses only
// async-signal-safe calls (open, write, close, unlink, rename, sigaction,
// kill through the hooks, abort) and memory prepared in advance: sig_refresh
// copies the file names and log switches it needs into fixed buffers, and
// panic_check renews them (and the local-time offset of the time stamps)
// once a minute from the main loop.  Log lines of the dump are formatted
// here by hand in the log core's line form.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define QN_HAVE_BACKTRACE 1
#endif

#include "common/log.h"
#include "common/monitor.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "shared/clock.h"
#include "shared/fdio.h"

namespace qn {

namespace {

constexpr int kLogModule = LM_SYS;

constexpr size_t kCrashPathMax = 4095;  // longest file name the dump uses
constexpr int kDumpFiles = 3;           // quarnmtadump1.log .. 3
constexpr int kRefreshSeconds = 60;     // panic_check renews the snapshot
constexpr int kTraceFrames = 64;
constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kStateDumpBytes = 32;  // bytes shown by the ring check

const int kCrashSignals[] = {SIGTERM, SIGFPE, SIGABRT, SIGILL, SIGSEGV, SIGTRAP, SIGBUS, SIGQUIT};
const int kIgnoredSignals[] = {SIGPIPE, SIGHUP, SIGVTALRM, SIGPROF};
const int kRestoredSignals[] = {SIGTERM, SIGFPE, SIGABRT, SIGILL, SIGSEGV,
                                SIGPIPE, SIGHUP, SIGTRAP, SIGBUS, SIGQUIT};

using PathBuf = std::array<char, kCrashPathMax + 1>;

struct Spare {
    FILE* f = nullptr;
    int fd = -1;
    PathBuf path{};
};

struct Crash {
    CrashHooks hooks;
    std::array<Spare, kSpareFiles> spare;
    // Snapshot for the handler (sig_refresh).
    PathBuf main_log{};
    std::array<PathBuf, kDumpFiles> dump{};
    std::array<PathBuf, kDumpFiles> dumpcrash{};
    int quiet = 1;
    int millis = 0;
    long utc_offset = 0;
    long refreshed = 0;
    // Handler state.
    volatile sig_atomic_t handling = 0;
    volatile sig_atomic_t last_sig = 0;
    bool altstack = false;
    std::array<char, kBacktraceMax> trace{};
};

Crash& C() {
    static Crash c;
    return c;
}

alignas(16) char g_altstack[kAltStackSize];

// Copies a path into a fixed buffer; a name that does not fit is left empty
// rather than cut into the name of some other file.
void set_path(PathBuf& dst, const std::string& src) {
    if (src.size() > kCrashPathMax) {
        dst[0] = 0;
        return;
    }
    memcpy(dst.data(), src.c_str(), src.size() + 1);
}

// --- text building without stdio (safe in a handler) ----------------------

struct Line {
    std::array<char, 2048> buf;
    size_t n = 0;
    void put(const char* s) {
        while (s && *s && n < buf.size()) buf[n++] = *s++;
    }
    void put(const char* s, size_t len) {
        for (size_t i = 0; i < len && n < buf.size(); i++) buf[n++] = s[i];
    }
    void ch(char c) {
        if (n < buf.size()) buf[n++] = c;
    }
    void num(long v, int width = 0) {
        char tmp[24];
        int k = 0;
        bool neg = v < 0;
        unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            tmp[k++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u && k < 22);
        if (neg) ch('-');
        for (int i = k; i < width; i++) ch('0');
        while (k) ch(tmp[--k]);
    }
};

void write_all(int fd, const char* p, size_t len) { qn::write_all(fd, std::string_view(p, len)); }

// The log core's time stamp "dd/mm hh:mm:ss[.mmm]" in local time, from the
// offset noted by sig_refresh (localtime itself is not safe in a handler).
void put_stamp(Line& l) {
    const Crash& c = C();
    long long sec;
    long usec;
    clock_read(sec, usec);
    long t = static_cast<long>(sec) + c.utc_offset;
    long days = t / 86400;
    long rem = t % 86400;
    if (rem < 0) {
        rem += 86400;
        days--;
    }
    // Civil date from days since 1970-01-01.
    long z = days + 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    long day = doy - (153 * mp + 2) / 5 + 1;
    long month = mp < 10 ? mp + 3 : mp - 9;
    l.num(day, 2);
    l.ch('/');
    l.num(month, 2);
    l.ch(' ');
    l.num(rem / 3600, 2);
    l.ch(':');
    l.num(rem / 60 % 60, 2);
    l.ch(':');
    l.num(rem % 60, 2);
    if (c.millis) {
        l.ch('.');
        l.num(usec / 1000, 3);
    }
}

// One line of the dump, as the log core writes a level-4 text: to the main
// log and, unless quiet, to standard output.
void dump_line(int logfd, const char* text, size_t len) {
    Line l;
    put_stamp(l);
    l.ch(' ');
    l.put(text, len);
    l.ch('\n');
    write_all(logfd, l.buf.data(), l.n);
    if (!C().quiet) write_all(STDOUT_FILENO, l.buf.data(), l.n);
}

void dump_line(int logfd, const char* text) { dump_line(logfd, text, strlen(text)); }

void set_action(int sig, void (*fn)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigfillset(&sa.sa_mask);
    if (fn != SIG_DFL && fn != SIG_IGN) sa.sa_flags = SA_ONSTACK;
    sigaction(sig, &sa, nullptr);
}

// Lets the signal take its default action once the handler returns.
void reraise_default(int sig) {
    set_action(sig, SIG_DFL);
    raise(sig);
}

void close_spares() {
    for (Spare& s : C().spare) {
        if (s.f != nullptr) FCLOSE_M(s.f);
        s.f = nullptr;
        s.fd = -1;
        if (s.path[0]) unlink(s.path.data());
        s.path[0] = 0;
    }
}

}  // namespace

void sig_set_hooks(const CrashHooks& hooks) { C().hooks = hooks; }
const CrashHooks& sig_hooks() { return C().hooks; }

int sig_last() { return C().last_sig; }

void sig_refresh() {
    Crash& c = C();
    set_path(c.main_log, log_main_name());
    std::string dir = qnc_get(M_LOG_PATH);
    if (dir.empty()) dir = qnc_get(M_WORK);
    for (int k = 0; k < kDumpFiles; k++) {
        std::string n = std::to_string(k + 1);
        set_path(c.dump[k], dir + "quarnmtadump" + n + ".log");
        set_path(c.dumpcrash[k], dir + "quarnmtadumpcrash" + n + ".log");
    }
    c.quiet = log_flags().quiet;
    c.millis = qnc_true(M_LOG_MILLISECONDS);
    time_t now = clock_now();
    struct tm lt;
    c.utc_offset = localtime_r(&now, &lt) != nullptr ? lt.tm_gmtoff : 0;
    c.refreshed = static_cast<long>(now);
}

void sig_init() {
    Crash& c = C();
    close_spares();
    std::array<char, kCrashPathMax + 1> cwd{};
    if (getcwd(cwd.data(), cwd.size()) == nullptr) cwd[0] = 0;
    for (int i = 0; i < kSpareFiles; i++) {
        Spare& s = c.spare[i];
        std::string name = "sigfile" + std::to_string(i + 1) + ".raw";
        s.f = FOPEN_M(name.c_str(), "w");
        s.fd = s.f != nullptr ? fileno(s.f) : -1;
        close_on_exec(s.fd);
        // Noted with the directory, so the dump removes the right files
        // even after a change of directory.
        if (s.f != nullptr) set_path(s.path, cwd[0] ? std::string(cwd.data()) + "/" + name : name);
    }

    // The first stack trace loads the unwinder; do it now, outside any
    // handler.
    std::array<char, 256> warm{};
    make_backtrace(warm.data(), warm.size());

    // A stack of its own, so that a stack overflow still gets its dump.
    if (!c.altstack) {
        stack_t ss;
        memset(&ss, 0, sizeof ss);
        ss.ss_sp = g_altstack;
        ss.ss_size = sizeof g_altstack;
        c.altstack = sigaltstack(&ss, nullptr) == 0;
    }

    if (!qnc_true(M_SIGNAL_CORE))
        for (int sig : kCrashSignals) set_action(sig, sig_dump);
    for (int sig : kIgnoredSignals) set_action(sig, SIG_IGN);
    sig_refresh();
}

int make_backtrace(char* buf, size_t size) {
    if (buf == nullptr || size == 0) return 0;
    size_t len = 0;
#ifdef QN_HAVE_BACKTRACE
    void* frames[kTraceFrames];
    int n = backtrace(frames, kTraceFrames);
    int p[2];
    if (n > 0 && pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
        // The symbol lines are written to a pipe by the one symbolising
        // call that does not allocate, and read back into the buffer.
        backtrace_symbols_fd(frames, n, p[1]);
        close(p[1]);
        while (len + 1 < size) {
            ssize_t r = read(p[0], buf + len, size - 1 - len);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            len += static_cast<size_t>(r);
        }
        close(p[0]);
    } else if (n > 0) {
        // No descriptors left: the bare return addresses.
        Line l;
        for (int i = 0; i < n; i++) {
            static const char hex[] = "0123456789abcdef";
            uintptr_t a = reinterpret_cast<uintptr_t>(frames[i]);
            char tmp[2 * sizeof a + 1];
            int k = 0;
            do {
                tmp[k++] = hex[a & 15];
                a >>= 4;
            } while (a);
            l.put("0x");
            while (k) l.ch(tmp[--k]);
            l.ch('\n');
        }
        len = l.n < size - 1 ? l.n : size - 1;
        memcpy(buf, l.buf.data(), len);
    }
#endif
    if (len == 0) {
        Line l;
        l.put(__FILE_NAME__);
        l.ch(':');
        l.num(__LINE__);
        l.put(": execinfo.h not included, so no backtrace produced\n");
        len = l.n < size - 1 ? l.n : size - 1;
        memcpy(buf, l.buf.data(), len);
    }
    buf[len] = 0;
    return 0;
}

void sig_dump(int sig) {
    Crash& c = C();
    int saved_errno = errno;
    c.last_sig = sig;
    // Only the first crash is handled; a fault inside the dump, or a crash
    // in a forked child, simply takes the signal's default action.
    if (c.handling) {
        reraise_default(sig);
        errno = saved_errno;
        return;
    }
    c.handling = 1;
    if (c.hooks.in_child != nullptr && c.hooks.in_child()) {
        reraise_default(sig);
        errno = saved_errno;
        return;
    }
    // The lines of the pass under way come before the crash's own.
    log_write_held_now();

    // The spare descriptors make room for the files of the dump.
    for (Spare& s : c.spare) {
        if (s.fd >= 0) close(s.fd);
        s.fd = -1;
        if (s.path[0]) unlink(s.path.data());
    }
    for (int s : kRestoredSignals) set_action(s, SIG_DFL);

    int logfd = c.main_log[0]
                    ? open(c.main_log.data(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)
                    : -1;
    {
        Line l;
        l.put("*** FATAL *** crashed and burned at ");
        l.num(static_cast<long>(clock_now()));
        l.put(" :( signal=");
        l.num(sig);
        dump_line(logfd, l.buf.data(), l.n);
    }
    dump_line(logfd, "");
    dump_line(logfd, "STACK TRACE BEGINS");
    dump_line(logfd, "");
    make_backtrace(c.trace.data(), c.trace.size());
    for (const char* p = c.trace.data(); *p;) {
        const char* e = strchr(p, '\n');
        size_t len = e ? static_cast<size_t>(e - p) : strlen(p);
        // Each trace line is logged with its line feed, which the log core
        // turns into a blank.
        Line l;
        l.put(p, len);
        l.ch(' ');
        dump_line(logfd, l.buf.data(), l.n);
        p += len;
        if (*p == '\n') p++;
    }
    dump_line(logfd, "");
    dump_line(logfd, "STACK TRACE ENDS");
    dump_line(logfd, "");

    if (c.hooks.kill_auth != nullptr) c.hooks.kill_auth();
    if (c.hooks.kill_robots != nullptr) c.hooks.kill_robots();
    if (c.hooks.kill_vrobot != nullptr) c.hooks.kill_vrobot();

    // Keep the data dumps of the crash, replacing those of an older one.
    if (FILE* d = log_data_stream()) close(fileno_unlocked(d));
    for (int k = kDumpFiles - 1; k >= 0; k--) {
        if (!c.dumpcrash[k][0] || !c.dump[k][0]) continue;
        unlink(c.dumpcrash[k].data());
        rename(c.dump[k].data(), c.dumpcrash[k].data());
    }

    // The panic ring, oldest text first.  Without a main log it goes to
    // standard error, so that it is not lost.
    int ringfd = logfd >= 0 ? logfd : STDERR_FILENO;
    const PanicRing& ring = panic_ring();
    int start = ring.index;
    if (start < 0 || start >= kPanicSlots) start = 0;
    static const char head[] = "***** Panic logdump *****\n";
    static const char tail[] = "***** Panic logdump done *****\n";
    write_all(ringfd, head, sizeof head - 1);
    for (int i = 1; i < kPanicSlots; i++) {
        const char* slot = ring.text[(start + i) % kPanicSlots];
        size_t len = strnlen(slot, kPanicWidth - 1);
        if (len == 0) continue;
        write_all(ringfd, slot, len);
        write_all(ringfd, "\n", 1);
    }
    write_all(ringfd, tail, sizeof tail - 1);
    if (logfd >= 0) close(logfd);

    // No exit handler: the pid file stays and marks the crash.
    abort();
}

void panic_check() {
    Crash& c = C();
    long now = static_cast<long>(clock_now());
    if (now - c.refreshed >= kRefreshSeconds || now < c.refreshed) sig_refresh();

    int idx = panic_index();
    if (idx >= 0 && idx <= kPanicSlots) return;
    panic_set_index(0);
    XMSG(4, "*** FATAL *** A Very Bad Thing has happened");

    std::array<unsigned char, kStateDumpBytes> bytes{};
    panic_state_bytes(bytes.data(), bytes.size());
    if (FILE* f = FOPEN_M("badthing.log", "a")) {
        fprintf(f, "The Very Bad Thing looks like this:\n");
        fprintf(f, "panicloc=%d\n", idx);
        for (int i = 0; i < kStateDumpBytes; i++) {
            fprintf(f, "%02X ", bytes[i]);
            if (i % 8 == 7) fprintf(f, "\n");
        }
        fprintf(f, "\n");
        FCLOSE_M(f);
    }
    XMSG(4, "The Very Bad Thing looks like this:");
    XMSG(4, "panicloc=%d", idx);
    for (int i = 0; i < kStateDumpBytes; i += 8)
        XMSG(4, "%02X %02X %02X %02X %02X %02X %02X %02X", bytes[i], bytes[i + 1], bytes[i + 2],
             bytes[i + 3], bytes[i + 4], bytes[i + 5], bytes[i + 6], bytes[i + 7]);
    // Through exit with the exit mode still at "running": the server's exit
    // handler takes that for an unexpected end and aborts.
    exit(1);
}

void sig_reset_for_test() {
    Crash& c = C();
    close_spares();
    for (int sig : kCrashSignals) set_action(sig, SIG_DFL);
    for (int sig : kIgnoredSignals) set_action(sig, SIG_DFL);
    c.hooks = CrashHooks{};
    c.handling = 0;
    c.last_sig = 0;
    c.main_log[0] = 0;
    for (auto& p : c.dump) p[0] = 0;
    for (auto& p : c.dumpcrash) p[0] = 0;
    c.quiet = 1;
    c.millis = 0;
    c.refreshed = 0;
}

}  // namespace qn
