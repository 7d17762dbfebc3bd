// uinfo.cpp - reading and rewriting the per-user information file.
#include "store/uinfo.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "conf/qnconf.h"
#include "shared/hashdir.h"
#include "store/auth.h"
#include "store/idxfile.h"
#include "store/popini.h"
#include "store/storelog.h"

namespace store {

// Loads, searches and rewrites a small text file of name and value lines. uinfo_read and each
// successful uinfo_set leave the file's pairs in one process-wide list, which uinfo_get searches
// without touching the disk. uinfo_set builds the whole new text in memory, writes it to a
// temporary file, and then either renames that over the old one or leaves it to the batch of
// deferred commits. Both uinfo_set and uinfo_owner ask the batch first, because until it commits
// the current contents sit in the queued file and not under the path.
static_assert(qn::kInfDropMax + 4 == kPathMax, "the _inf name fits a record's path");

std::string inf_path(std::string_view drop_dir) { return qn::inf_path(drop_dir); }

namespace {

struct UinfoState {
    std::vector<std::pair<std::string, std::string>> pairs;  // file order
};

// The list doesn't record its path, so uinfo_get answers for whichever file was loaded last.
UinfoState& st() {
    static UinfoState s;
    return s;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first and second words of a line.
std::pair<std::string, std::string> words(const std::string& line) {
    std::size_t i = 0;
    // Both calls share i, so the second word starts where the first ended: "quota 500 x" gives
    // "quota" and "500", and "used" alone gives "used" and "".
    auto word = [&]() {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t s = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        return line.substr(s, i - s);
    };
    std::string a = word();
    std::string b = word();
    return {a, b};
}

// A blank or line break inside a word would be read back as an extra word or line. An empty string
// passes, so uinfo_set tests for that itself.
bool clean_word(const std::string& w) {
    for (char c : w)
        if (is_space(c) || c == 0) return false;
    return true;
}

}  // namespace

int uinfo_read(const std::string& path) {
    // Cleared before the open, so a failed read can't leave another user's pairs behind.
    st().pairs.clear();
    File f = open_read(path);
    if (!f) {
        log_debug("Could not read %s %s\n", path.c_str(), std::strerror(errno));
        return 0;
    }
    // Room for 510 characters, the line feed and the terminating zero.
    char buf[kUinfoLineMax + 2];
    while (std::fgets(buf, sizeof buf, f.get())) {
        auto [name, value] = words(buf);
        if (!name.empty()) st().pairs.emplace_back(std::move(name), std::move(value));
    }
    return 1;
}

std::string uinfo_get(const std::string& name) {
    const auto& v = st().pairs;
    for (auto it = v.rbegin(); it != v.rend(); ++it)
        if (it->first == name) return it->second;
    return "";
}

void uinfo_free() { st().pairs.clear(); }

namespace {

// Fills the list from text in memory, for when the file under the path is still the old one or
// needs no second read.
void pairs_from_text(const std::string& text) {
    st().pairs.clear();
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        auto [name, value] = words(text.substr(pos, std::min(end - pos, kUinfoLineMax)));
        if (!name.empty()) st().pairs.emplace_back(std::move(name), std::move(value));
        pos = end;
    }
}

}  // namespace

int uinfo_set(const std::string& path, const std::string& name, const std::string& value) {
    if (name.empty() || value.empty() || !clean_word(name) || !clean_word(value)) return 0;
    std::string text;
    struct stat old {};
    bool had = false;
    // Starting from the file on disk would lose the first of two changes made in one batch.
    PendingCommit* queued = commit_pending(path);
    if (queued) {
        // Already rewritten in this batch: the queued text is the file now.
        text = queued->text;
    } else if (File f = open_read(path)) {
        had = fstat(fileno(f.get()), &old) == 0;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
            text.append(buf, n);
            // Tested after each block, so a file of exactly 65536 bytes is still accepted.
            if (text.size() > kUinfoFileMax) {
                log_error("Could not write %s\n", path.c_str());
                return 0;
            }
        }
    }
    std::string out;
    bool found = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        // The line keeps its line feed, so lines that don't match are copied byte for byte.
        const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        const std::string line = text.substr(pos, end - pos);
        pos = end;
        // Every line with the name is replaced, duplicates included: setting used to 20 turns
        // "used 10", "quota 5" into "used 20", "quota 5".
        if (words(line).first == name) {
            out += name + " " + value + "\n";
            found = true;
        } else {
            out += line;
            // Without this an appended pair would run into the last line, as in "quota 5used 20".
            if (nl == std::string::npos) out += "\n";
        }
    }
    if (!found) out += name + " " + value + "\n";
    if (found && out == text) {
        // The file already says so: nothing to write.
        pairs_from_text(out);
        return 1;
    }

    // Beside the target, so the rename stays within one file system; the process id keeps two
    // writers off the same temporary file.
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    // A rewrite queued before keeps its file (and the owner it was given).
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log_error("Could not write %s\n", path.c_str());
        return 0;
    }
    bool ok = write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    // False when the text came from the queue or there was no file, so ownership is only copied
    // from a file that was opened here.
    if (had) {
        if (fchown(fd, old.st_uid, old.st_gid) != 0) {
            // The new file stays the process's own, and private.
        }
        // The mask drops execute bits and access for others: 0644 becomes 0640.
        fchmod(fd, old.st_mode & 0660);
    }
    if (commit_deferring()) {
        if (!ok) {
            close(fd);
            unlink(tmp.c_str());
            log_error("Could not write %s\n", path.c_str());
            return 0;
        }
        if (queued) {
            // The batch keeps one entry per path; the earlier descriptor is closed here because
            // the entry now holds the new one.
            close(queued->fd);
            queued->fd = fd;
            queued->text = out;
        } else {
            commit_queue(fd, tmp, path, out);
        }
        pairs_from_text(out);
        return 1;
    }
    // The data must be on disk before the rename, or a crash could leave the name on an incomplete
    // file.
    ok = ok && fsync(fd) == 0;
    // close stands first so that it runs even when the write or fsync failed.
    ok = close(fd) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        log_error("Could not write %s\n", path.c_str());
        return 0;
    }
    // Makes the rename itself last through a crash.
    sync_dir_of(path);
    uinfo_read(path);
    return 1;
}

int uinfo_owner(int uid, int gid, const std::string& path) {
    if (uid == -1) {
        if (auth_method_id() == 0)
            log_info("Not setting owner of _inf file as Authent = Brindle");
        else
            log_error("Not setting owner of _inf file as uid = -1");
        return 1;
    }
    int group = gid;
    const char* cg = qn::qnc_sgetn(qn::M_CHECK_GID, 0);
    if (cg && *cg) {
        group = mail_gid();
    } else if (group == -1) {
        // The password file is consulted only when neither check_gid nor gid names a group, so an
        // unknown uid fails only then.
        struct passwd* pw = getpwuid(static_cast<uid_t>(uid));
        if (!pw) {
            log_error("umowner: User uid=%d not in pwd file\n", uid);
            return 0;
        }
        group = static_cast<int>(pw->pw_gid);
    }
    // In a batch of deferred commits the file that will take the name is the
    // queued one.
    const PendingCommit* queued = commit_pending(path);
    const std::string& target = queued ? queued->tmp : path;
    // Mode and owner are checked and changed through one descriptor, so they concern the same
    // file. O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps a FIFO from hanging the open.
    const int fd = open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        log_error("umowner: cant set owner for drop file %s\n", path.c_str());
        return 0;
    }
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    // If fstat failed, both mode and owner are set without comparing.
    if (!known || (st.st_mode & 07777) != 0600) fchmod(fd, 0600);
    int r = 0;
    if (!known || st.st_uid != static_cast<uid_t>(uid) || st.st_gid != static_cast<gid_t>(group))
        r = fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(group));
    close(fd);
    if (r != 0) {
        log_error("umowner: cant set owner for drop file %s\n", path.c_str());
        return 0;
    }
    return 1;
}

}  // namespace store
