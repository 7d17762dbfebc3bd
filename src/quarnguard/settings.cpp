// settings.cpp - the watchdog's scan of the settings file (see settings.h).
#include "quarnguard/settings.h"

#include <strings.h>

#include <cstdio>
#include <string>

#include "conf/mailid.h"
#include "quarnguard/guardlog.h"
#include "quarnguard/watchfile.h"

namespace guard {

namespace {

// gethome_text cuts a longer line to this many bytes before it looks for a key, so the tail of an
// overlong value is lost while the next line is still read whole.
constexpr std::size_t kLineMax = 254;
constexpr std::size_t kFileMax = 4 * 1024 * 1024;  // bytes scanned of the settings file

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The key at the start of the line, followed by a blank, a tab or the end.
bool is_key(std::string_view line, std::string_view key) {
    // The byte after the key matters: "log_path /var/log" matches log_path, but "log_paths /x"
    // does not. For the same reason the order of the tests in gethome_line is free.
    return line.size() >= key.size() && line.substr(0, key.size()) == key &&
           (line.size() == key.size() || blank(line[key.size()]));
}

// The text after the key and its blanks, up to the line end.
std::string_view rest_of(std::string_view line, std::string_view key) {
    // Only leading blanks and trailing line ends go. Blanks inside or after the value stay, so
    // "key  a b \r" gives "a b ".
    std::size_t i = key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::string_view v = line.substr(i);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
    return v;
}

// The second word of the line.
std::string second_word(std::string_view line, std::string_view key) {
    const std::string_view v = rest_of(line, key);
    std::size_t e = 0;
    while (e < v.size() && !blank(v[e])) ++e;
    return std::string(v.substr(0, e));
}

// The number at the start of a value (digits only); -1 when none.
int number(std::string_view v) {
    // The bound on n keeps the value from overflowing: the last step starts from at most 999999,
    // so nothing above 9999999 comes out, which the port range checks still refuse. "25,587" gives
    // 25.
    long n = 0;
    std::size_t i = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && n < 1000000) n = n * 10 + (v[i++] - '0');
    return i == 0 ? -1 : static_cast<int>(n);
}

int port_value(std::string_view v, int dflt) {
    const int n = number(v);
    return n > 0 && n <= 65535 ? n : dflt;
}

}  // namespace

std::string GuardConf::log_dir() const {
    return with_slash(log_path.empty() ? work_path : log_path);
}

// Changes c only for a key it knows; other lines fall through. Call it in file order, because most
// keys let a later line win.
void gethome_line(std::string_view line, GuardConf& c) {
    if (is_key(line, "quarnguard_path")) {
        std::string v(rest_of(line, "quarnguard_path"));
        // An empty value leaves both the flag and an earlier path alone, so it cannot satisfy
        // gethome by itself.
        if (!v.empty()) {
            c.guard_path = with_slash(v);
            c.has_guard_path = true;
        }
    } else if (is_key(line, "quarncast_path")) {
        c.cast_path = second_word(line, "quarncast_path");
    } else if (is_key(line, "log_path")) {
        c.log_path = second_word(line, "log_path");
    } else if (is_key(line, "work_path")) {
        c.work_path = second_word(line, "work_path");
    } else if (is_key(line, "qnsvr_port")) {
        const int n = number(rest_of(line, "qnsvr_port"));
        c.svr_port = n > 0 && n <= 65535 ? n : kSvrPortDefault;
    } else if (is_key(line, "quarnguard_nolisten")) {
        c.nolisten = strcasecmp(second_word(line, "quarnguard_nolisten").c_str(), "true") == 0;
    } else if (is_key(line, "timezone")) {
        // The flag, not the text, marks the key as seen: a first timezone line with no value still
        // shuts out later ones.
        if (!c.has_timezone) {
            c.timezone = std::string(rest_of(line, "timezone"));
            c.has_timezone = true;
        }
    } else if (is_key(line, "manager_ip_address")) {
        const std::string_view v = rest_of(line, "manager_ip_address");
        std::string word;
        for (std::size_t i = 0; i <= v.size(); ++i) {
            if (i == v.size() || blank(v[i]) || v[i] == ',') {
                if (!word.empty()) c.manager_ips.push_back(word);
                word.clear();
            } else {
                word += v[i];
            }
        }
    } else if (is_key(line, "smtp_port")) {
        c.smtp_port = port_value(rest_of(line, "smtp_port"), kSmtpPortDefault);
    } else if (is_key(line, "pop_port")) {
        c.pop_port = port_value(rest_of(line, "pop_port"), kPopPortDefault);
    } else if (is_key(line, "quarncast_port")) {
        // The list server reads a value up to 19 as its default port.
        const int n = number(rest_of(line, "quarncast_port"));
        c.cast_port = n > 19 && n <= 65535 ? n : kCastPortDefault;
    } else if (is_key(line, "quarnguard_smtp_host")) {
        // host, host:port or host port
        std::string v(rest_of(line, "quarnguard_smtp_host"));
        // "mx1:2525" and "mx1 2525" both give host mx1 and port 2525. A bare "mx1" leaves the port
        // at -1, which mail_port() turns into smtp_port, and ":2525" has no host and changes
        // nothing.
        std::size_t sep = v.find_first_of(": \t");
        std::string host = v.substr(0, sep);
        int port = -1;
        if (sep != std::string::npos) {
            std::size_t i = sep;
            while (i < v.size() && (v[i] == ':' || v[i] == ' ' || v[i] == '\t')) ++i;
            port = port_value(std::string_view(v).substr(i), -1);
        }
        if (!host.empty()) {
            c.alert_host = host;
            c.alert_port = port;
        }
    } else if (is_key(line, "quarnguard_probe_wait")) {
        const int n = number(rest_of(line, "quarnguard_probe_wait"));
        // Zero, or a value without leading digits, keeps the wait already set.
        if (n > 0) c.probe_wait = n;
    } else if (is_key(line, "quarnguard_stop_wait")) {
        const int n = number(rest_of(line, "quarnguard_stop_wait"));
        if (n > 0) c.stop_wait = n;
    }
}

void gethome_text(std::string_view text, GuardConf& c) {
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // A last line without its line feed is still handled: the rest becomes empty and the loop
        // ends after it.
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        if (line.size() > kLineMax) line = line.substr(0, kLineMax);
        gethome_line(line, c);
    }
}

std::string settings_file() { return qn::mailid_config(); }

int gethome(GuardConf& c) {
    std::FILE* f = std::fopen(settings_file().c_str(), "re");
    if (!f) {
        log("*** FATAL *** No config file found.");
        return 0;
    }
    std::string text;
    char buf[8192];
    std::size_t n;
    // The size is tested before each read, so the text can pass kFileMax by less than one buffer.
    // A read error ends the loop just as the end of the file does.
    while (text.size() < kFileMax && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    gethome_text(text, c);
    // A file that was read but lacks quarnguard_path also gives 0, without a log line from here.
    return c.has_guard_path ? 1 : 0;
}

}  // namespace guard
