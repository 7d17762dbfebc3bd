// testutil.h - the small helpers every unit test needs.
//
// A fresh temporary directory (under $QN_TEST_TMP when set, else /tmp) and
// its removal, whole files read and written, a path check, counting and
// searching texts, a stand-in channel layer that keeps what was written to
// each channel, the bound on real waiting and a port for a server.  Header-only: a test includes
// "testutil.h" and calls the helpers as testutil::name; the libraries under test are not needed.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace testutil {

// Makes a new directory named <prefix>XXXXXX under $QN_TEST_TMP (or /tmp),
// creating that root first when it is missing.  Returns its path without a
// trailing slash, or "" when it could not be made.
inline std::string make_tmpdir(const std::string& prefix) {
    const char* base = getenv("QN_TEST_TMP");
    std::string root = (base && *base) ? base : "/tmp";
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    std::string tmpl = root + "/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return "";
    return buf.data();
}

// Removes path and everything below it; links are removed, never followed.
// A directory a test made unreadable or unwritable is opened up first, so
// that nothing stays behind.  A missing path is no error.
inline void remove_tree(const std::string& path) {
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0755);
        if (DIR* d = opendir(path.c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// The whole file as it is on disk; "" when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file's contents with data, exactly as given.
inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// True when something (a file, a directory, even a dangling link) has the name.
inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// How often needle stands in hay, overlapping matches included.
inline int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// True when one of the lines holds text.
inline bool any_contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// --- real waiting ------------------------------------------------------------

// Tests fix and advance the suite's clock (shared/clock.h), so a wait for a
// server, a child or a socket is bounded by the machine's monotonic clock
// instead: milliseconds from an arbitrary origin.
inline long real_ms() {
    using namespace std::chrono;
    return static_cast<long>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A bound on real waiting, ms from its making.
class Deadline {
  public:
    explicit Deadline(long ms) : end_(real_ms() + ms) {}
    bool passed() const { return real_ms() > end_; }

  private:
    long end_;
};

// --- a port for a server of the test ---------------------------------------------

// Claims port for this process among the test processes of the machine:
// true when no other one holds it.  The claim is an abstract Unix socket
// named after the port (the system tests' free_port takes the same name),
// kept open, close-on-exec, until the process ends, when the kernel drops it.
inline bool reserve_port(int port) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const int n = snprintf(sa.sun_path + 1, sizeof sa.sun_path - 1, "quarn-test-port-%d", port);
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        close(s);
        return false;
    }
    return true;
}

// A loopback port for a server that a test starts in its own process.  A
// port the system hands out for port 0 and that is then released can be
// given again at once: to another test's socket, or as the local end of any
// connection on the machine (a parallel run of the whole suite makes
// thousands), which would keep the server from binding it moments later.
// So the port is taken from below the system's range of ephemeral ports,
// where neither happens, at a random place and checked free by binding it
// on every address without address reuse (a port that connections of an
// ended server still hold is not free for a server that binds so), then
// claimed (reserve_port) so that no other test process takes it before
// the server binds.  0 when none is found.
inline int listen_port() {
    int lo = 32768;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int a = 0, b = 0;
        if (fscanf(f, "%d %d", &a, &b) == 2 && a > 0) lo = a;
        fclose(f);
    }
    constexpr int kFirst = 10000;
    const int span = lo - kFirst;
    if (span <= 0) return 0;
    std::random_device rd;
    const unsigned start = rd();
    for (int i = 0; i < 500; i++) {
        const int port = kFirst + static_cast<int>((start + static_cast<unsigned>(i) * 7919u) %
                                                   static_cast<unsigned>(span));
        int s = socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return 0;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        const bool free = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(s);
        if (free && reserve_port(port)) return port;
    }
    return 0;
}

// --- a stand-in channel layer ---------------------------------------------------

// What was written to each channel since the test last cleared it.
inline std::map<int, std::string>& chan_out() {
    static std::map<int, std::string> out;
    return out;
}

// The channel layer's write: keeps the bytes and reports them all sent.
inline int chan_capture(int chan, const char* data, int len, int) {
    chan_out()[chan].append(data, static_cast<size_t>(len));
    return len;
}

// The channel layer's closing check: no channel is ever closing.
inline int chan_never_closing(int) { return 0; }

// What the channel received since the last call, then forgotten.
inline std::string chan_take(int chan) {
    std::string s = chan_out()[chan];
    chan_out()[chan].clear();
    return s;
}

}  // namespace testutil
