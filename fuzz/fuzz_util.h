// fuzz_util.h - what the fuzz targets share.
//
// Each target sets the server's units up once, in LLVMFuzzerInitialize:
// a private work directory, a settings store with a host domain, the log
// core left without a main log (messages are still formatted, so outside
// text reaches the formatter, but nothing is written), standard output
// silenced (the log core prints its always-shown levels there), and the
// channel writes of the common library either dropped or kept for a check.
// A failed invariant ends the run through abort(), which libFuzzer reports
// as a crash with the input that caused it.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/chanops.h"
#include "common/log.h"
#include "common/monitor.h"
#include "conf/qnconf.h"

namespace fuzzutil {

// Reports a broken invariant with a line of text and ends the process.
[[noreturn]] inline void fail(const char* what) {
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    abort();
}
#define FUZZ_CHECK(cond)                      \
    do {                                      \
        if (!(cond)) ::fuzzutil::fail(#cond); \
    } while (0)

// What the server wrote to its channels during the current input.
inline std::string& written() {
    static std::string out;
    return out;
}

inline int keep_write(int, const char* data, int len, int) {
    if (len > 0) written().append(data, static_cast<size_t>(len));
    return len;
}
inline int never_closing(int) { return 0; }

// True when text is whole reply lines, each ended by CR LF, carrying only
// printable ASCII: client text that a reply repeats must not bring control
// bytes (a CR or LF of its own would forge a reply line) or 8-bit bytes.
inline bool printable_lines(const std::string& text) {
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char u = static_cast<unsigned char>(text[i]);
        if (u == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            i++;
            continue;
        }
        if (u < 0x20 || u > 0x7e) return false;
    }
    return text.empty() || (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
}

// The lines of a text, split at its line feeds (a last line feed ends the
// last line, it starts no empty one).
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

// True when text is exactly one printable reply line.
inline bool one_reply_line(const std::string& text) {
    return !text.empty() && printable_lines(text) && text.find('\n') == text.size() - 1;
}

// True when text holds no control byte (nor DEL).
inline bool no_controls(const std::string& text) {
    for (char ch : text)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) == 0x7f)
            return false;
    return true;
}

// The number of descriptors the process has open on files below dir (the
// fuzzer's own threads open pipes of their own at any time, so only the
// target's files are counted): a reader that leaves one behind for some
// input runs out of descriptors after enough inputs.
inline int open_fds_below(const std::string& dir) {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 0;
    char link[300], target[4096];
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        snprintf(link, sizeof link, "/proc/self/fd/%s", e->d_name);
        const ssize_t len = readlink(link, target, sizeof target - 1);
        if (len > 0 && static_cast<size_t>(len) >= dir.size() &&
            std::string(target, dir.size()) == dir)
            n++;
    }
    closedir(d);
    return n;
}

// The common set-up: a work directory of its own, the settings store with
// the basics, the log core quiet, channel writes kept in written().
inline void init_units() {
    static std::string work;
    char tmpl[] = "/tmp/qnfuzz-XXXXXX";
    const char* d = mkdtemp(tmpl);
    work = std::string(d ? d : "/tmp") + "/";
    // Nothing is left behind in it; it goes when the run ends normally.
    if (d) atexit([] { rmdir(work.c_str()); });
    if (!freopen("/dev/null", "w", stdout)) fail("stdout to /dev/null");
    qn::log_reset_for_test();
    qn::qnc_clear();
    qn::fd_init();
    qn::qnc_put(qn::M_WORK, work.c_str());
    qn::qnc_put(qn::M_LOG_PATH, work.c_str());
    qn::qnc_put(qn::M_HOST_DOMAIN, "mail.example.test");
    qn::log_flags().info = 1;
    qn::log_flags().debug = 1;
    qn::ChanOps ops;
    ops.write = keep_write;
    ops.isclosing = never_closing;
    qn::chan_set_ops(ops);
}

// Sets a one-valued setting, or removes it for an empty value.
inline void setting(int id, const char* value) {
    qn::qnc_remove(id);
    if (value && value[0]) qn::qnc_put(id, value);
}

}  // namespace fuzzutil
