// procs.cpp - process identity through /proc (see procs.h).
#include "quarnguard/procs.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

namespace guard {

namespace {

// Identifies processes through Linux's /proc, so that a pid counts as a program's only when the
// process behind it bears that program's name. process_is joins the liveness test of process_gone
// with the base names of the executable and of argv[0]. port_owner goes from a port to the inodes
// of its listening sockets, then searches the open descriptors of the processes for one of them
// and confirms the holder with process_is. Nothing is cached, so an answer holds only for the
// moment it was read.
std::string proc_path(pid_t pid, const char* what) {
    return "/proc/" + std::to_string(pid) + "/" + what;
}

std::string base_of(std::string path) {
    // Linux adds this suffix to the exe link once the file has been removed or replaced, so a
    // server still running after an upgrade keeps matching: /opt/x/prog (deleted) gives prog.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The state letter of /proc/<pid>/stat (after the command in brackets).
char state_of(pid_t pid) {
    std::ifstream in(proc_path(pid, "stat"));
    std::string stat;
    std::getline(in, stat);
    // The command may itself contain brackets and spaces, so only the last bracket is a sure mark:
    // in "12 (a) b) S 1" the state S stands two characters after it.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

// The inodes of the listening TCP sockets on port in one /proc/net table.
void listening_inodes(const char* table, int port, std::set<unsigned long>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        char local[128], remote[128], st[8];
        unsigned long inode = 0;
        int sl;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %d: %127s %127s %7s %*s %*s %*s %*s %*s %lu", &sl, local,
                        remote, st, &inode) != 5)
            continue;
        if (std::strcmp(st, "0A") != 0) continue;  // not listening
        const char* colon = std::strrchr(local, ':');
        if (!colon) continue;
        // The table writes ports in hexadecimal: 0019 is port 25.
        if (std::strtol(colon + 1, nullptr, 16) == port && inode != 0) out.insert(inode);
    }
}

}  // namespace

bool process_gone(pid_t pid) {
    if (pid <= 0) return true;
    // Only ESRCH proves absence; EPERM means the process exists under another user.
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    const char s = state_of(pid);
    // A zombie still answers signal 0 although its program has ended, so the state letter is
    // needed too. 0 means that stat could not be read.
    return s == 0 || s == 'Z' || s == 'X';
}

std::string process_program(pid_t pid) {
    if (pid <= 0) return "";
    char buf[4096];
    const std::string exe = proc_path(pid, "exe");
    const ssize_t n = readlink(exe.c_str(), buf, sizeof buf - 1);
    if (n > 0) return base_of(std::string(buf, static_cast<std::size_t>(n)));
    // Reached when the exe link cannot be read, as for another user's process without the
    // privilege. Arguments in cmdline are separated by NUL, so this reads just the first.
    std::ifstream in(proc_path(pid, "cmdline"), std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    return base_of(argv0);
}

bool process_is(pid_t pid, std::string_view program) {
    if (process_gone(pid)) return false;
    if (process_program(pid) == program) return true;
    // A program started through a link or a wrapper keeps its name in argv[0].
    std::ifstream in(proc_path(pid, "cmdline"), std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    return base_of(argv0) == program;
}

pid_t port_owner(int port, std::string_view program) {
    std::set<unsigned long> inodes;
    listening_inodes("/proc/net/tcp", port, inodes);
    // An IPv6 socket that also accepts IPv4 connections is listed only in this table.
    listening_inodes("/proc/net/tcp6", port, inodes);
    if (inodes.empty()) return -1;
    DIR* procs = opendir("/proc");
    if (!procs) return -1;
    pid_t found = -1;
    while (found < 0) {
        const dirent* e = readdir(procs);
        if (!e) break;
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not processes, such as self, where the number is 0.
        if (pid <= 0 || *end) continue;
        const std::string fds = "/proc/" + std::string(e->d_name) + "/fd";
        DIR* d = opendir(fds.c_str());
        if (!d) continue;
        while (const dirent* f = readdir(d)) {
            char link[64];
            const std::string p = fds + "/" + f->d_name;
            const ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = '\0';
            unsigned long inode = 0;
            // Forked processes can share one listening socket, so holding the inode is not enough;
            // the first holder in directory order that is also the program wins.
            if (std::sscanf(link, "socket:[%lu]", &inode) == 1 && inodes.count(inode) &&
                process_is(static_cast<pid_t>(pid), program)) {
                found = static_cast<pid_t>(pid);
                break;
            }
        }
        closedir(d);
    }
    closedir(procs);
    return found;
}

}  // namespace guard
