// history.cpp - quarnreply's reply history (see reply.h).
//
// One file per local user: below history_path, a directory of the first
// two characters of the local part, one of the third and fourth (a 'z' for
// each missing one), and the file "<address>.his", lines "%d <address>" of
// the time each reply was sent.  The user is the recipient the SMTP server
// names (RCPTTO), and a name that could leave the history directory or
// name a directory ("/", "\", "..", an empty or "." component, a control
// byte) is refused.  The file is only ever replaced whole, through a new
// file in the same directory, fsync and rename, so a reader sees the old
// or the new one and a crash loses neither.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarnreply/reply.h"
#include "shared/companion.h"
#include "shared/fdio.h"

namespace reply {

namespace {

constexpr mode_t kDirMode = 0770;
constexpr mode_t kFileMode = 0660;

std::string pair_of(std::string_view local, std::size_t at) {
    std::string p;
    for (std::size_t i = at; i < at + 2; ++i) p += i < local.size() ? local[i] : 'z';
    return p;
}

bool component_ok(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// One history line: its time and address; false for a line that is none.
bool parse_line(std::string_view line, long long& when, std::string_view& addr) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    if (i < line.size() && line[i] == '-') ++i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == start || i - start > 18) return false;
    when = std::strtoll(std::string(line.substr(start, i - start)).c_str(), nullptr, 10);
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t e = i;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t') ++e;
    addr = line.substr(i, e - i);
    return true;
}

bool valid(long long when, long days, time_t now) {
    return when + static_cast<long long>(days) * 86400 > static_cast<long long>(now);
}

}  // namespace

std::string history_file(const std::string& dir, std::string_view user, bool make_dirs,
                         std::string* why) {
    auto refuse = [&](const char* text) {
        if (why) *why = text;
        return std::string();
    };
    while (!user.empty() && (user.front() == ' ' || user.front() == '\t')) user.remove_prefix(1);
    while (!user.empty() && (user.back() == ' ' || user.back() == '\t')) user.remove_suffix(1);
    if (user.size() >= 2 && user.front() == '<' && user.back() == '>')
        user = user.substr(1, user.size() - 2);
    if (user.empty()) return refuse("history_file no user name");
    if (user.find('/') != std::string_view::npos || user.find('\\') != std::string_view::npos ||
        user.find("..") != std::string_view::npos || tcpc::has_control(user))
        return refuse("history_file invalid user name, likely hacking attempt");
    const std::string_view local = user.substr(0, user.find('@'));
    const std::string d1 = pair_of(local, 0), d2 = pair_of(local, 2);
    const std::string name = std::string(user) + ".his";
    if (!component_ok(d1) || !component_ok(d2) || !component_ok(user))
        return refuse("history_file invalid user name, likely hacking attempt");
    std::string base = dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string path = base + "/" + d1 + "/" + d2 + "/" + name;
    if (path.size() > kHistPathMax)
        return refuse("history_file username too long, likely hacking attempt");
    if (make_dirs) {
        mkdir(base.c_str(), kDirMode);
        mkdir((base + "/" + d1).c_str(), kDirMode);
        mkdir((base + "/" + d1 + "/" + d2).c_str(), kDirMode);
    }
    return path;
}

bool history_answered(const std::string& file, std::string_view addr, long days, time_t now) {
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    tcpc::LineInput in(fd, kHistLineMax);
    std::string line;
    bool found = false;
    int got;
    while (!found &&
           ((got = in.next(line)) == tcpc::LineInput::kLine || got == tcpc::LineInput::kLong)) {
        long long when;
        std::string_view a;
        if (parse_line(line, when, a) && valid(when, days, now) && tcpc::iequal(a, addr))
            found = true;
    }
    close(fd);
    return found;
}

bool history_add(const std::string& file, std::string_view addr, long days, time_t now,
                 std::string* why) {
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        return false;
    };
    std::string text;
    if (const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
        tcpc::LineInput in(fd, kHistLineMax);
        std::string line;
        int got;
        while ((got = in.next(line)) == tcpc::LineInput::kLine || got == tcpc::LineInput::kLong) {
            long long when;
            std::string_view a;
            if (parse_line(line, when, a) && valid(when, days, now)) text += line + "\n";
        }
        close(fd);
    }
    text += std::to_string(static_cast<long long>(now)) + " " + std::string(addr) + "\n";

    std::string tmp = file + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return fail("Failed to create temp file '" + tmp + "', " + std::strerror(errno));
    bool ok = fchmod(fd, kFileMode) == 0;
    ok = ok && qn::write_all(fd, text);
    ok = ok && fsync(fd) == 0;
    const int err = errno;
    close(fd);
    if (!ok) {
        unlink(tmp.c_str());
        return fail("Failed to append to '" + file + "', " + std::strerror(err));
    }
    if (rename(tmp.c_str(), file.c_str()) != 0) {
        const std::string e = std::strerror(errno);
        unlink(tmp.c_str());
        return fail("Failed to rename new history file '" + tmp + "' to '" + file + "', " + e);
    }
    // The rename is durable once the directory is.
    std::string dir = file.substr(0, file.rfind('/'));
    if (const int dfd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

}  // namespace reply
