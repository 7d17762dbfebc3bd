// companion.h - what the small SMTP clients of the suite share beside the
// TCP unit: their exit codes, their fixed paths, the two keys of quarn.conf
// they need, the reading of whole lines, and log-safe text.
//
// The auto-responder and the re-injector run as delivery programs of the
// SMTP server, which reads their exit code: 0 is a delivery, kExitTempFail
// asks for the message to be queued and tried again, anything else is a
// failure the sender is told of.  The submission command's callers read its
// code the way they read the system submission command's.
//
// Fixed paths follow the environment, as the rest of the suite's do:
// /etc through QUARN_ETC (conf/mailid.h), the installation directory
// (/usr/local/ and the identity file's lower-case product name) through
// QUARN_PREFIX, so that tests never touch the machine's own.
//
//     tcpc::LineInput in(0);
//     std::string line;
//     while (in.next(line) == tcpc::LineInput::kLine) ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/fdio.h"
#include "shared/text.h"

namespace tcpc {

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitTempFail = 75;  // EX_TEMPFAIL of sysexits.h

constexpr std::size_t kWholeLineMax = 1024 * 1024;  // longest line read whole

// The log file of a program started as argv0: the path with the extension
// of its last component (from that component's first '.') replaced by
// ".log", or ".log" added; "<fallback>.log" for an empty path.
std::string own_log_path(std::string_view argv0, std::string_view fallback);

// The suite's installation directory with a trailing '/': QUARN_PREFIX when
// set, else "/usr/local/" followed by the identity file's name_lower (under
// the root prefix QUARN_ROOT, conf/mailid.h).
std::string install_dir();

// Reads the suite's settings file /etc/quarn.conf (under QUARN_ETC) into
// the settings store, once per process, silently; 0 when it was read, 1
// when it is missing or unreadable (the store then holds nothing and every
// key its default).
int read_suite_settings();
// Lets the next read_suite_settings read the file again; for tests.
void companion_reset_for_test();
// The SMTP server's port for the companions: QUARNMTA_PORT of quarn.conf;
// 25 when it is empty, 0 or not a port.
int mta_port();

// The case-blind tests (header names, domains) and the whole write of
// data to a file or a pipe, as the rest of the suite has them.
using qn::iequal;
using qn::iprefix;
using qn::write_all;
// Appends text to the file at path in one write (so that programs writing
// at once never mix their lines), creating it with mode; a link is never
// followed.  Nothing happens when it cannot be opened.
void append_file(const std::string& path, std::string_view text, int mode = 0600);

// text with every control byte shown as '?', for log lines and messages.
std::string printable(std::string_view text);
bool has_control(std::string_view text);

// Reads lines from a descriptor: each line is given without its LF and
// without a CR right before it; other bytes stay as they are.  A line
// longer than its bound is given cut (kLong) and the rest of it dropped.
class LineInput {
  public:
    static constexpr int kEnd = 0;
    static constexpr int kLine = 1;
    static constexpr int kLong = 2;
    static constexpr int kError = -1;

    explicit LineInput(int fd, std::size_t max = kWholeLineMax) : fd_(fd), max_(max) {}
    // kLine, kLong, kEnd (nothing more; a last line without LF is a line),
    // or kError (errno tells).
    int next(std::string& line);

  private:
    bool fill();
    int fd_;
    std::size_t max_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    bool error_ = false;
};

}  // namespace tcpc
