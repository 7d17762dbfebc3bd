// settings.h - the few settings the watchdog takes from the settings file.
//
// The watchdog scans the file the identity file names (normally
// /etc/quarn.conf) for the keys it needs, at the start of a line and in
// exact case; it does not use the settings reader.  quarnguard_path is
// required: a later line replaces an earlier one and '/' is appended.
// manager_ip_address lines add up (blanks, tabs and commas separate the
// addresses); only the first timezone line counts.  The ports of the
// servers it probes come from the same file (the first number of
// smtp_port, pop_port, quarncast_port), the SMTP server that takes its
// alerts from quarnguard_smtp_host (else 127.0.0.1 on the SMTP port).
//
//     guard::GuardConf c;
//     if (!guard::gethome(c)) ...   // no quarnguard_path
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace guard {

constexpr int kSvrPortDefault = 7110;
constexpr int kSmtpPortDefault = 25;
constexpr int kPopPortDefault = 110;
constexpr int kCastPortDefault = 7111;
constexpr int kImapPort = 143;
constexpr int kProbeWaitDefault = 10;  // seconds a probe waits for a greeting
constexpr int kStopWaitDefault = 10;   // seconds a hung server gets after each request to stop

struct GuardConf {
    std::string guard_path;  // with its '/'
    bool has_guard_path = false;
    std::string cast_path, log_path, work_path;
    int svr_port = kSvrPortDefault;
    bool nolisten = false;
    std::string timezone;
    bool has_timezone = false;
    std::vector<std::string> manager_ips;  // empty: the default, 127.0.0.1
    int smtp_port = kSmtpPortDefault;
    int pop_port = kPopPortDefault;
    int cast_port = kCastPortDefault;
    std::string alert_host = "127.0.0.1";
    int alert_port = -1;  // -1: the SMTP port
    int probe_wait = kProbeWaitDefault;
    int stop_wait = kStopWaitDefault;

    // The directory of the log: log_path, else work_path, with its '/'.
    std::string log_dir() const;
    int mail_port() const { return alert_port > 0 ? alert_port : smtp_port; }
};

// One line of the settings file (without its line end).
void gethome_line(std::string_view line, GuardConf& c);
void gethome_text(std::string_view text, GuardConf& c);
// Reads the settings file the identity file names into c: 1 when it holds
// quarnguard_path.  A file that cannot be read logs "*** FATAL *** No config
// file found." and gives 0.
int gethome(GuardConf& c);
// The settings file's path (the identity file's choice).
std::string settings_file();

}  // namespace guard
