// companion.cpp - exit codes, fixed paths, settings and line input of the
// small SMTP clients (see companion.h).
#include "shared/companion.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "conf/mailid.h"
#include "conf/qnconf.h"

namespace tcpc {

namespace {

// Gives the mail clients their log and installation paths, their server port and their line input.
// The port comes from the settings store, which is filled once per process; the outcome, good or
// bad, is kept until reset. Line input holds unread bytes between calls: next takes text up to a
// line feed and asks fill for more when there is none. End of input and a read error both stick,
// so fill reads no further after either.
constexpr std::size_t kReadSize = 64 * 1024;

void quiet(const char*) {}

int& settings_read() {
    static int result = -1;  // -1: not read yet
    return result;
}

}  // namespace

std::string own_log_path(std::string_view argv0, std::string_view fallback) {
    if (argv0.empty()) return std::string(fallback) + ".log";
    const std::size_t slash = argv0.rfind('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    // Searching from the last component on leaves dots in directory names alone:
    // "/opt/a.d/prog.bin" gives "/opt/a.d/prog.log". Without a dot, npos makes substr take the
    // whole path.
    const std::size_t dot = argv0.find('.', base);
    return std::string(argv0.substr(0, dot)) + ".log";
}

std::string install_dir() {
    const char* env = std::getenv("QUARN_PREFIX");
    std::string dir =
        (env && *env)
            ? env
            : qn::sys_path(std::string("/usr/local/") + qn::mailid_get(qn::MID_NAME_LOWER));
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

void companion_reset_for_test() { settings_read() = -1; }

int read_suite_settings() {
    int& result = settings_read();
    // A failed read is remembered as 1, so a missing file is not tried again on each call.
    if (result >= 0) return result;
    qn::qnc_emsg(quiet, quiet, quiet);
    qn::qnc_clear();
    result = qn::qnc_read(qn::mailid_root("quarn.conf")) == 0 ? 0 : 1;
    return result;
}

int mta_port() {
    read_suite_settings();
    const char* text = qn::qnc_get(qn::M_QUARNMTA_PORT);
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    // Empty text, trailing characters as in "25x" and values out of range give 25; strtol clamps
    // an overflowing number, which then fails the range test.
    if (end == text || *end || port <= 0 || port > 65535) return 25;
    return static_cast<int>(port);
}

void append_file(const std::string& path, std::string_view text, int mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
    if (fd < 0) return;
    write_all(fd, text);
    close(fd);
}

std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return out;
}

bool has_control(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

bool LineInput::fill() {
    if (eof_ || error_) return false;
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    char chunk[kReadSize];
    for (;;) {
        const ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = true;
            return false;
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

int LineInput::next(std::string& line) {
    line.clear();
    bool cut = false;
    auto add = [&](std::size_t from, std::size_t to) {
        if (cut) return;
        // line never exceeds max_, so the subtraction cannot wrap. With max_ 5, "abcdefg" leaves
        // "abcde" and sets cut, and later pieces are skipped.
        const std::size_t take = std::min(max_ - line.size(), to - from);
        line.append(buf_, from, take);
        if (take < to - from) cut = true;
    };
    for (;;) {
        const std::size_t lf = buf_.find('\n', pos_);
        if (lf != std::string::npos) {
            std::size_t end = lf;
            if (end > pos_ && buf_[end - 1] == '\r') --end;
            add(pos_, end);
            // A CR that ended the previous read belongs to this line end.
            if (end == pos_ && lf == pos_ && !cut && !line.empty() && line.back() == '\r')
                line.pop_back();
            pos_ = lf + 1;
            return cut ? kLong : kLine;
        }
        add(pos_, buf_.size());
        // Marks all bytes as used so that fill erases them; the buffer therefore does not grow
        // with an overlong line.
        pos_ = buf_.size();
        if (!fill()) {
            if (error_) return kError;
            if (line.empty() && !cut) return kEnd;
            if (!cut && line.back() == '\r') line.pop_back();
            return cut ? kLong : kLine;
        }
    }
}

}  // namespace tcpc
