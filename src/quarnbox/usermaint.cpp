// usermaint.cpp - user maintenance through the manager: erasing a user with
// all his files, deleting one message of an inbox, and the address and
// drop-path listings of the user index.
//
// Paths are built from the user index entry as a login builds them (drop
// path, bin directory) and never from the command text: a name from the
// command line only selects an index entry.  Nothing here changes the
// process's working directory.
#include "quarnbox/usermaint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "conf/qnconf.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/drop.h"
#include "quarnbox/log.h"
#include "quarnbox/login.h"
#include "quarnbox/manager.h"
#include "quarnbox/paths.h"
#include "quarnbox/tcp.h"
#include "quarnbox/users.h"
#include "shared/hashdir.h"
#include "store/binidx.h"
#include "store/compact.h"
#include "store/idxfile.h"
#include "store/strutil.h"
#include "store/uinfo.h"
#include "store/vdomain.h"

namespace pop {

using store::pop3chan;

namespace {

// Reads errno when called, so it has to run before another library call can overwrite the failure
// it describes.
const char* err() { return std::strerror(errno); }

// Scans the index from the start and compares case exactly, unlike find_user, which lowers the
// name first when that setting is on. The position holds only until a record is added, sorted or
// erased; -1 means no entry.
int find_index(const std::string& name) {
    for (int i = 0; i < users_count(); ++i)
        if (const char* n = user_name(i); n && std::strncmp(n, name.c_str(), 128) == 0) return i;
    return -1;
}

// Makes text from a command fit for a log or reply line: at most 200 bytes, with control bytes as
// '?'. The unsigned cast keeps bytes from 128 up; as negative chars they would pass for control
// bytes.
std::string shown(const std::string& s) {
    std::string r = s.substr(0, 200);
    for (char& ch : r)
        if (static_cast<unsigned char>(ch) < 32 || ch == 127) ch = '?';
    return r;
}

}  // namespace

// A failure, a missing file included, is logged at debug level only, since callers try names that
// need not exist. The 1 or 0 is what delete_dir_all adds up.
int delete_file(const std::string& path) {
    if (unlink(path.c_str()) != 0) {
        log_debug("didn't remove %s (%s)\n", path.c_str(), err());
        return 0;
    }
    log_info("removed %s\n", path.c_str());
    return 1;
}

// rmdir takes only an empty directory, so callers run delete_dir_all first; anything left inside
// keeps the directory in place.
int delete_dir(const std::string& path) {
    if (rmdir(path.c_str()) != 0) {
        log_debug("didn't remove directory %s (%s)\n", path.c_str(), err());
        return 0;
    }
    log_info("removed directory %s\n", path.c_str());
    return 1;
}

// Goes one level deep: a subdirectory is not entered, and unlink does not remove it. With three
// files of which one cannot be unlinked, the result is 2.
int delete_dir_all(const std::string& path) {
    if (!store::dir_exists(path.c_str())) {
        log_error("couldn't change into directory %s", path.c_str());
        return 0;
    }
    log_debug("deleting all files in directory %s", path.c_str());
    std::vector<std::string> names;
    store::wild_find2(path.c_str(), "*", names);
    int n = 0;
    for (const std::string& name : names) n += delete_file(path + "/" + name);
    return n;
}

// Works from the files inwards: drop files, bin directory, maildir, and the index entry last,
// because the earlier steps need that entry to find the paths. Failed removals are only logged and
// do not stop the rest.
int erase_user(int, const char* text) {
    std::string name = text ? text : "";
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    // find_index does no lowering of its own, so the name must get the form add_user stored.
    if (qn::qnc_true(qn::M_LOWERCASE_USERNAME)) {
        log_debug("converting username to lower-case");
        name = store::lower(name);
    }
    if (name.size() >= 80) {
        log_error("Username too long {%s}\n", shown(name).c_str());
        return 0;
    }
    log_info("deleting user %s\n", shown(name).c_str());
    const int i = name.empty() ? -1 : find_index(name);
    if (i < 0) {
        log_info("cant delete user %s, name not found", shown(name).c_str());
        return 0;
    }
    // Copied because user_name points into the index's own storage, where del_user shifts the
    // records.
    const std::string user = user_name(i);
    if (cur_user(user.c_str())) {
        log_error("cant delete %s, user is connected", user.c_str());
        return 0;
    }
    pop3chan p;
    if (prepare_record(p, user)) {
        const std::string D = p.drop_dir;
        delete_file(store::inf_path(D));
        delete_file(D + ".old");
        delete_file(D + qn::qnc_get(qn::C_DROP_EXT));
        // Taken while the record is still prepared; release_record comes only after the last use
        // of p.
        const std::string B = store::bin_dir(p);
        delete_dir_all(B);
        delete_dir(B);
    } else {
        // A missing drop path does not end the command: the maildir and the index entry still go.
        log_info("error deleting user %s, drop path doesn't exist", user.c_str());
    }
    release_record(p);
    if (qn::qnc_true(qn::M_USE_MAILDIR)) {
        const std::string md = user_maildir(i);
        // With an empty path the names below would become /new, /tmp and /cur at the root of the
        // file system.
        if (!md.empty()) {
            // The subdirectories go first, as delete_dir_all does not descend and the final rmdir
            // needs the maildir empty.
            for (const char* sub : {"new", "tmp", "cur"}) {
                delete_dir_all(md + "/" + sub);
                delete_dir(md + "/" + sub);
            }
            delete_dir_all(md);
            delete_dir(md);
        }
    }
    del_user(-1, user.c_str());
    return 1;
}

// Loads the message index and the bin table, marks message n deleted and lets write_back store the
// result, whose value is returned. A number out of range or a message already deleted returns 0
// with reason untouched; those cases are only logged.
int delete_message(const std::string& user, int n, std::string& reason) {
    pop3chan p;
    const int i = find_index(user);
    // The order matters: the record is prepared only for an indexed user who is not connected.
    if (i < 0 || cur_user(user.c_str()) || !prepare_record(p, user)) {
        reason = "delete_message(): user drop file NULL";
        release_record(p);
        return 0;
    }
    int ok = 0;
    store::binhdr bh;
    if (!get_msgidx(p)) {
        reason = "delete_message(): error loading msg index for " + user.substr(0, 100);
    } else if (!store::open_bin_idx(p, bh)) {
        reason = "delete_message(): open bin index failed for user " + user.substr(0, 100);
    } else {
        // A negative count in the header would turn into a huge size when cast, so it is raised to
        // 0.
        std::vector<store::binrec> bins(static_cast<std::size_t>(std::max(bh.nbins, 0)));
        // The bin records follow the header directly. A count of 0 or less reads nothing and
        // passes; otherwise a short read fails.
        const bool read = std::fseek(p.bidxf.get(), sizeof(store::binhdr), SEEK_SET) == 0 &&
                          (bh.nbins <= 0 ||
                           store::binrec_fread(bins.data(), bh.nbins, p.bidxf.get()) == bh.nbins);
        p.bidxf.close();
        if (!read) {
            log_error("delete_message(): error reading in binidx for %s", user.c_str());
        } else if (n < 1 || n > p.nmsgs) {
            log_error(
                "delete_message(): cannot delete message %d as only %d message(s) for user %s", n,
                p.nmsgs, user.c_str());
        } else if (p.msgs[static_cast<std::size_t>(n - 1)].deleted != 0) {
            log_debug("delete_message(): msg %d already deleted\n", n);
        } else {
            // write_back works from the record, so the bins, their count and the loaded flag are
            // set together before it runs.
            p.bins = std::move(bins);
            p.nbins = bh.nbins;
            p.bins_loaded = true;
            // Messages count from 1 and the vector from 0: message 3 is msgs[2].
            p.msgs[static_cast<std::size_t>(n - 1)].deleted = 1;
            log_info("delete_message(): message %d for user %s marked as deleted", n, user.c_str());
            int compacted = 0;
            ok = store::write_back(p, &compacted);
            log_info("%d bins compacted\n", compacted);
        }
    }
    release_record(p);
    return ok;
}

int cmd_delete_message(int c, const std::vector<std::string>& params) {
    if (params.size() < 2) return 0;
    const std::string& word = params[0];
    std::string name = word;
    // Splits at the first '@': "a@b" gives the name "a", and add_vprefix then works the domain "b"
    // into it. A word without '@' is used as typed.
    const std::size_t at = word.find('@');
    if (at != std::string::npos) {
        name = word.substr(0, at);
        store::add_vprefix(name, word.substr(at + 1));
    }
    if (name.empty() || !find_user(name.c_str())) {
        if (at != std::string::npos)
            mgr_write_t(c, "-ERR %s (%s) is not a valid user", shown(word).c_str(),
                        shown(name).c_str());
        else
            mgr_write_t(c, "-ERR %s is not a valid user", shown(word).c_str());
        return 0;
    }
    const int n = store::parse_count(params[1]);
    log_debug("running delete_message for user %s, message number %d", name.c_str(), n);
    std::string reason;
    return delete_message(name, n, reason);
}

int list_users_addresses(int c, const std::vector<std::string>& params) {
    if (params.size() != 2) {
        mgr_write_t(c, "-ERR incorrect arguments.  Type 'quarnboxctl help' for instructions.");
        return 0;
    }
    const std::string& file = params[1];
    // Only a plain name: the list lands in the work directory, nowhere else.
    if (file.empty() || file.size() > 100 || file.find('/') != std::string::npos ||
        file[0] == '.' || file.find_first_of("\\") != std::string::npos) {
        // No system call has failed here, so errno is set by hand to give err() a reason to print.
        errno = EINVAL;
        mgr_write_t(c, "-ERR couldn't open {%s} - %s", shown(file).c_str(), err());
        return 0;
    }
    std::string dir = qn::ini_get(qn::M_WORK);
    const std::string path = dir + "/" + file;
    // The list is built under a second name and renamed when complete, so a failed run leaves an
    // earlier list as it was.
    const std::string tmp = path + ".new";
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_TRUNC clears what an
    // interrupted run left.
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    store::File f(fd >= 0 ? fdopen(fd, "w") : nullptr);
    if (!f) {
        // When fdopen fails, the descriptor still belongs to this function.
        if (fd >= 0) close(fd);
        mgr_write_t(c, "-ERR couldn't open {%s} - %s", shown(file).c_str(), err());
        return 0;
    }
    for (int i = 0; i < users_count(); ++i) {
        const char* n = user_name(i);
        std::string addr;
        if (n && store::get_email_address(n, params[0].c_str(), addr) == 1)
            std::fprintf(f.get(), "%s\n", addr.c_str());
    }
    // Sync, close and rename run in this order and stop at the first failure, so the final name
    // never gets a file whose data did not reach the disk.
    if (!store::sync_file(f.get()) || f.close() != 0 ||
        std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        log_error("couldn't close file {%s} when listing addresses", path.c_str());
        mgr_write_t(c, "-ERR couldn't close {%s}", shown(file).c_str());
        return 0;
    }
    mgr_write_s(c, ".");
    return 1;
}

namespace {

// Builds both paths from the same base: fresh with the configured hash and the name encoded, old
// with add_hash and the name unencoded. With diff, old ends in the whole name, otherwise in what
// vdm1 makes of it.
void drop_forms(const std::string& name, bool diff, std::string& fresh, std::string& old) {
    const std::string invalid = qn::qnc_get(qn::M_INVALID_CHARS);
    const std::string vd = store::get_vdrop(name);
    fresh = vd;
    qn::hash_new(fresh, store::vdm(name), invalid, std::atoi(qn::qnc_get(qn::M_HASH_SPOOL)), 0);
    fresh += "/" + qn::encode_invalid(name, invalid);
    old = vd;
    store::add_hash(old, name.c_str());
    old += "/" + (diff ? name : store::vdm1(name));
}

int list_drops(int c, bool diff, const std::string& pattern) {
    mgr_write_s(c, "+DATA");
    mgr_write_s(c, "%s", "");
    for (int i = 0; i < users_count(); ++i) {
        const char* n = user_name(i);
        if (!n) continue;
        // The pattern is a plain, case-sensitive substring, not a wildcard, and is ignored with
        // diff.
        if (!diff && std::strstr(n, pattern.c_str()) == nullptr) continue;
        std::string fresh, old;
        drop_forms(n, diff, fresh, old);
        // Only the first 511 characters count: paths that first differ at character 600 are taken
        // as equal and left out.
        if (diff && fresh.substr(0, 511) == old.substr(0, 511)) continue;
        mgr_write_s(c, "%s", n);
        mgr_write_s(c, "  new: %s", fresh.c_str());
        mgr_write_s(c, "  old: %s", old.c_str());
        mgr_write_s(c, "%s", "");
    }
    return 1;
}

}  // namespace

int list_users_drops(int c, const std::vector<std::string>& params) {
    if (params.size() != 1) {
        mgr_write_t(c, "-ERR incorrect arguments.  Type 'quarnboxctl help' for instructions.");
        return 0;
    }
    return list_drops(c, false, params[0]);
}

int list_diff_drops(int c, const std::vector<std::string>& params) {
    if (!params.empty()) {
        mgr_write_t(c, "-ERR incorrect arguments.  Type 'quarnboxctl help' for instructions.");
        return 0;
    }
    return list_drops(c, true, "");
}

}  // namespace pop
