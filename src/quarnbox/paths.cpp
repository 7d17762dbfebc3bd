// paths.cpp - the drop and bin paths of a session or a user index entry,
// the older hashing scheme, and the move of mail left at an old path.
//
// Nothing here waits: the move of an old drop file takes its locks without
// waiting and leaves the file for the next login when one is busy.
#include "quarnbox/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conf/qnconf.h"
#include "quarnbox/achan.h"
#include "quarnbox/log.h"
#include "quarnbox/login.h"
#include "quarnbox/users.h"
#include "shared/fdio.h"
#include "shared/hashdir.h"
#include "shared/lock.h"
#include "store/auth.h"
#include "store/idxfile.h"
#include "store/mdrop.h"
#include "store/strutil.h"
#include "store/vdomain.h"

namespace pop {

namespace {

using store::pop3chan;

// Only the file name part of a drop path uses this form, so M_LOWERCASE_DROPFILE decides the case
// of the last component alone. do_hash and add_hash_old lower the name themselves, whatever the
// setting says.
std::string lookup_name(const std::string& user) {
    return qn::qnc_true(qn::M_LOWERCASE_DROPFILE) ? store::lower(user) : user;
}

// Takes off one trailing separator at most, so a caller can add "/" without doubling it:
// "/var/drop/" becomes "/var/drop", while "/" alone becomes an empty string.
void strip_sep(std::string& s) {
    if (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
}

// "$user$" stands for the user name; the callers have checked the name.
std::string with_user(std::string dir, const std::string& user) {
    // Only the first "$user$" is replaced, and the 6 below is its length: "/m/$user$/in" with the
    // user "ann" gives "/m/ann/in".
    const std::size_t at = dir.find("$user$");
    if (at == std::string::npos) return dir;
    dir.replace(at, 6, user);
    log_debug("found {$user$} in vdomain drop path, so replaced with {%s}", user.c_str());
    return dir;
}

// Paths are never cut: a cut path may be another user's.
bool fits(const std::string& path) { return path.size() <= store::kPathMax; }

// True means the dot-lock is held, and the flock too when M_USE_FLOCK is on. False means this call
// keeps neither, so a caller has nothing to undo for this file.
bool lock_nowait(int fd, const std::string& path, qn::DotlockTry& t) {
    log_debug("trying to obtain lock for {%s}", path.c_str());
    if (qn::qnc_true(qn::M_USE_FLOCK) &&
        qn::myflock(fd, qn::kLockExclusive | qn::kLockNonBlock) != 0)
        return false;
    // The flock is already held at this point, so a busy dot-lock has to give back both the
    // started attempt and the flock before returning.
    if (qn::dotlock_try(path.c_str(), qn::kDotlockMinWait, 100, t) != qn::DL_HELD) {
        qn::dotlock_abandon(t);
        if (qn::qnc_true(qn::M_USE_FLOCK)) {
            const int r = qn::myflock(fd, qn::kLockUnlock);
            (void)r;
        }
        return false;
    }
    return true;
}

// Releases what lock_nowait took, in the opposite order. The dot-lock goes first whatever happens
// to the flock, and only a failed flock release makes the result false.
bool unlock(int fd, const std::string& path) {
    qn::dotlock_free_nowrite(path.c_str());
    if (qn::qnc_true(qn::M_USE_FLOCK) && qn::myflock(fd, qn::kLockUnlock) != 0) {
        log_error("concatenate: can't unlock drop file {%s}\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

// Returns 0 for an unknown account and leaves home as it was, so callers can go on testing home
// for empty. The password argument is not used.
int get_user_homedir(const std::string& user, const std::string&, std::string& home) {
    store::vpasswd v;
    if (!store::vgetpwnam(user, v)) {
        log_debug("get_user_homedir(): account doesn't exist (%s)", user.c_str());
        return 0;
    }
    home = v.pw_dir.substr(0, store::kHomeMax);
    return 1;
}

// Turns p.drop_dir from the plain base directory into the hashed one, without the user's file
// name, which the callers append. It must run once per base directory, since a second call would
// hash below the first result. A failed hash_new empties drop_dir, and set_drop_dir then reports
// that no path was found.
int do_hash(pop3chan& p) {
    log_debug("do_hash: drop_dir is %s", p.drop_dir.c_str());
    const std::string name = store::lower(store::vdm(p.user));
    if (name.empty()) {
        log_error("do_hash: no user set!!!");
        return 0;
    }
    log_debug("Username to hash on is, %s \n", name.c_str());
    strip_sep(p.drop_dir);
    // The hashing works on a copy, so p.drop_dir takes the new directory only after hash_new has
    // succeeded.
    std::string dir = p.drop_dir;
    if (!qn::hash_new(dir, name, qn::qnc_get(qn::M_INVALID_CHARS),
                      std::atoi(qn::qnc_get(qn::M_HASH_SPOOL)), 0)) {
        p.drop_dir.clear();
        return 0;
    }
    strip_sep(dir);
    p.drop_dir = dir;
    return 1;
}

// Builds the path from the virtual domain's drop directory. A plain directory is hashed and gets
// the user's file name. A "~" directory is taken below the home directory with neither hash nor
// name added: "~/mbox" with the home "/home/ann" gives "/home/ann/mbox".
void calculate_drop_dir(pop3chan& p) {
    const std::string lookup = lookup_name(p.user);
    const std::string vd = with_user(store::get_vdrop(p.user), p.user);
    if (vd.empty() || vd[0] != '~') {
        p.drop_dir = vd;
        if (!do_hash(p)) return;
        p.drop_dir += "/" + store::vdm1(lookup);
        return;
    }
    // The account is looked up only when the session has no home directory yet and the setting
    // allows it. A failed lookup is no error here: home_dir stays empty and the /usr/local form
    // below is used.
    if (p.home_dir.empty() && qn::qnc_true(qn::M_LOOKUP_HOMEDIR) &&
        !get_user_homedir(p.user, p.pswd, p.home_dir))
        log_debug("cmd_pass(): unable to get_user_homedir()");
    if (!p.home_dir.empty()) {
        p.drop_dir = p.home_dir + vd.substr(1);
    } else {
        log_info("set_drop: ~ used and user %s not in pwd file. Using /usr/local/name\n",
                 p.user.c_str());
        p.drop_dir = "/usr/local/" + store::vdm1(lookup) + vd.substr(1);
    }
    log_info("set_drop: found ~, set to {%s}", p.drop_dir.c_str());
}

// The word selects the source of the path: null, empty or "config" computes it from the settings,
// "block" asks the authentication channel or computes it, and anything else is itself the path.
// Returns 1 exactly when p.drop_dir ends up non-empty.
int set_drop_dir(pop3chan& p, const char* word, int ignore) {
    // A path already set is kept, so later calls in the same session cannot change it. To have it
    // worked out again, drop_dir must be cleared first.
    if (!p.drop_dir.empty()) return 1;
    if (!store::user_name_ok(p.user)) {
        log_error("set_drop_dir: user name {%s} refused for a path", p.user.c_str());
        return 0;
    }
    const std::string w = word ? word : "";
    const std::string lookup = lookup_name(p.user);
    if (w.empty() || w == "config") {
        calculate_drop_dir(p);
    } else if (w != "block") {
        p.drop_dir = w;
    } else if (store::auth_method_id() == 4) {
        // Either the setting or the caller's ignore flag skips the lookup, and the path then comes
        // from the configuration alone.
        if (qn::qnc_true(qn::M_PATH_IGNORE_AUTHENT) || ignore) {
            log_debug("ignoring authent database for expiry of user %s", p.user.c_str());
            calculate_drop_dir(p);
        } else {
            log_debug("blocking look up for %s", p.user.c_str());
            std::string drop;
            // The lookup writes to local copies, so a failed one leaves the session's uid
            // unchanged.
            int uid = p.uid;
            if (!achan_lookup(p.user, drop, uid)) {
                p.drop_dir.clear();
                log_error("achan_lookup for user '%s' failed", p.user.c_str());
            } else {
                p.drop_dir = drop;
                p.uid = uid;
            }
            log_debug("achan_lookup returned {%s}", p.drop_dir.c_str());
            // The answer "config" is not a path but sends the user back to the configured drop
            // directory.
            if (p.drop_dir == "config") {
                p.drop_dir.clear();
                calculate_drop_dir(p);
            }
        }
    } else {
        // Without the lookup method, "block" computes the path much as calculate_drop_dir does,
        // but it neither replaces "$user$" nor looks up a home directory: only a home_dir already
        // in the record counts.
        const std::string vd = store::get_vdrop(p.user);
        if (vd.empty() || vd[0] != '~') {
            p.drop_dir = vd;
            if (do_hash(p)) p.drop_dir += "/" + store::vdm1(lookup);
        } else if (!p.home_dir.empty()) {
            p.drop_dir = p.home_dir + vd.substr(1);
        } else {
            log_info("set_drop: ~ used and user %s not in pwd file. Using name\n", p.user.c_str());
            p.drop_dir = "/usr/local/" + store::vdm1(lookup) + vd.substr(1);
        }
    }
    if (!fits(p.drop_dir)) {
        log_error("set_drop_dir: drop path for %s longer than %d characters", p.user.c_str(),
                  static_cast<int>(store::kPathMax));
        p.drop_dir.clear();
    }
    return p.drop_dir.empty() ? 0 : 1;
}

// Adds the old scheme's subdirectories to dir in place. Only hash methods 1 and 2 exist here; for
// another setting dir merely loses its trailing slash. An empty name leaves dir untouched.
void add_hash_old(std::string& dir, const std::string& user) {
    log_debug("do_hash: drop_dir is %s", dir.c_str());
    const std::string name = store::lower(store::vdm(user));
    if (name.empty()) {
        log_error("do_hash: no user set!!!");
        return;
    }
    log_debug("old-style check: username to hash on is, %s \n", name.c_str());
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    switch (std::atoi(qn::qnc_get(qn::M_HASH_SPOOL))) {
        case 1: {
            // Method 1 sums at most four characters and maps the sum to one letter. For "anna" it
            // is 97 + 110 + 110 + 97 = 414, and 414 % 26 = 24 gives "/y". The cast to signed char
            // makes the sum independent of whether the platform's plain char is signed.
            int sum = 0;
            for (std::size_t i = 0; i < 4 && i < name.size(); ++i)
                sum += static_cast<signed char>(name[i]);
            dir += '/';
            dir += static_cast<char>('a' + sum % 26);
            log_debug("Hash method 1 result = {%s}", dir.c_str());
            break;
        }
        // Method 2 uses the first two characters as two levels, so "anna" gives "/a/n"; a name of
        // one character gets a single level.
        case 2:
            dir += '/';
            dir += name[0];
            if (name.size() > 1) {
                dir += '/';
                dir += name[1];
            }
            log_debug("Hash method 2   result = {%s}", dir.c_str());
            break;
        default:
            break;
    }
}

// Follows the same choices as set_drop_dir but hashes with add_hash_old and writes to result
// instead of a session. An empty result means there is no old path to look at. uid may be null.
void set_old_drop_dir(std::string& result, const char* word, const std::string& user,
                      const std::string& home, int* uid) {
    result.clear();
    if (!store::user_name_ok(user)) return;
    const std::string w = word ? word : "";
    const std::string lookup = lookup_name(user);
    const bool config = w.empty() || w == "config";
    if (!config && w != "block") {
        result = w;
        return;
    }
    if (!config && store::auth_method_id() == 4) {
        log_debug("old-style check: blocking look up for %s", user.c_str());
        std::string drop;
        int u = uid ? *uid : -1;
        // Unlike in set_drop_dir, a failed lookup does not end the search: it falls through to the
        // computed path, as the answer "config" does. *uid changes only when the lookup supplied
        // the path itself.
        if (achan_lookup(user, drop, u)) {
            log_debug("achan_lookup returned {%s}", drop.c_str());
            if (drop != "config") {
                result = drop;
                if (uid) *uid = u;
                return;
            }
        }
    }
    std::string vd = store::get_vdrop(user);
    // "$user$" is replaced only for "config", matching the two ways set_drop_dir computes a path.
    if (config) vd = with_user(vd, user);
    if (vd.empty() || vd[0] != '~') {
        add_hash_old(vd, user);
        result = vd + "/" + store::vdm1(lookup);
    } else if (!home.empty()) {
        result = home + vd.substr(1);
        if (config) log_debug("old-style check: set_drop: found ~, set to {%s}", result.c_str());
    } else if (config) {
        log_info(
            "old-style check: set_drop: ~ used and user %s not in pwd file. Using "
            "/usr/local/name\n",
            user.c_str());
        result = "/usr/local/" + store::vdm1(lookup) + vd.substr(1);
        log_debug("old-style check: set_drop: found ~, set to {%s}", result.c_str());
    } else {
        log_info("old-style check: set_drop: ~ used and user %s not in pwd file. Using name\n",
                 user.c_str());
        result = "/usr/local/" + store::vdm1(lookup) + vd.substr(1);
    }
    if (!fits(result)) result.clear();
    qn::encode_last(result, qn::qnc_get(qn::M_INVALID_CHARS));
}

// Appends src to dest and removes src. Returns 1 only after the copy reached the disk and both
// files were unlocked; on every 0 the old file is still there, so the move can be tried again.
int concatenate(const std::string& dest, const std::string& src) {
    // O_CREAT makes the file but not its directory, so the parent is dealt with before the open. A
    // dest without a slash, or directly below the root, has no parent to check.
    const std::size_t slash = dest.rfind('/');
    if (slash != std::string::npos && slash > 0)
        store::lib_checkdir(dest.substr(0, slash).c_str(), 0775, 0);
    // O_APPEND puts the old mail after what dest already holds, and O_NOFOLLOW makes the open fail
    // if the last component is a symbolic link.
    const qn::UniqueFd dfd(
        open(dest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!dfd) {
        log_debug("can't open destination file {%s} - %s", dest.c_str(), std::strerror(errno));
        return 0;
    }
    const qn::UniqueFd sfd(open(src.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!sfd) {
        log_debug("can't open source file {%s} - %s", src.c_str(), std::strerror(errno));
        return 0;
    }
    qn::DotlockTry st, dt;
    if (!lock_nowait(sfd.get(), src, st)) {
        log_info("concatenate: can't lock drop file {%s}", src.c_str());
        return 0;
    }
    // The source is already locked here, so a busy destination must release it before giving up.
    if (!lock_nowait(dfd.get(), dest, dt)) {
        log_info("concatenate: can't lock drop file {%s}", dest.c_str());
        unlock(sfd.get(), src);
        return 0;
    }
    log_debug("concatenating...");
    long long total = 0;
    bool ok = true;
    char buf[512];
    for (;;) {
        const ssize_t r = read(sfd.get(), buf, sizeof buf);
        // A read interrupted by a signal is repeated. Of the other endings only r == 0, the end of
        // the file, counts as success.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        if (!qn::write_all(dfd.get(), {buf, static_cast<std::size_t>(r)})) {
            ok = false;
            break;
        }
        total += r;
    }
    log_debug("concatenated a total of %lld bytes", total);
    // The sync comes before the unlink because until then src may be the only copy that would
    // survive a crash.
    if (ok) ok = fsync(dfd.get()) == 0;
    bool unlocked = unlock(sfd.get(), src);
    // The call stands on the left of && so that dest is unlocked even when unlocking src has
    // failed.
    unlocked = unlock(dfd.get(), dest) && unlocked;
    if (!ok || !unlocked) return 0;
    // The mail is safely in the current drop file: the old one may go.
    unlink(src.c_str());
    return 1;
}

// Works on a temporary session record, so no channel is touched. The result is empty for an index
// without a name, for a user now connected and when set_drop_dir finds no path. A non-zero ignore
// keeps the authentication lookup out of it.
std::string user_drop(int i, int ignore) {
    const char* name = user_name(i);
    if (!name) return "";
    if (cur_user(name)) {
        log_debug("Cant expire %s as he is currently connected. skipping.", name);
        return "";
    }
    pop3chan p;
    p.user = name;
    if (!set_drop_dir(p, "block", ignore)) return "";
    qn::encode_last(p.drop_dir, qn::qnc_get(qn::M_INVALID_CHARS));
    return p.drop_dir.substr(0, 127);
}

// With force the hashed form is returned even when M_HASH_BINDIR is off, so a caller can ask for
// either layout.
std::string user_bindir(int i, int force) {
    const char* name = user_name(i);
    if (!name) return "";
    pop3chan p;
    p.user = name;
    p.bindir_dir = store::user_bin_parent(p);
    // The plain name is the default and is replaced by the encoded one only in the hashed layout.
    // Unhashed, the parent "/bins" and the user "ann" give "/bins/ann.bin".
    p.user_encoded = p.user;
    if (qn::qnc_true(qn::M_HASH_BINDIR) || force) {
        std::string dir = p.bindir_dir;
        qn::hash_new(dir, store::vdm(p.user), qn::qnc_get(qn::M_INVALID_CHARS),
                     std::atoi(qn::qnc_get(qn::M_HASH_SPOOL)), 0);
        p.bindir_dir = dir;
        p.user_encoded = qn::encode_invalid(p.user, qn::qnc_get(qn::M_INVALID_CHARS));
    }
    std::string r = p.bindir_dir;
    strip_sep(r);
    r += "/" + p.user_encoded + ".bin";
    log_debug("bindir to delete for user %s is {%s}", p.user.c_str(), r.c_str());
    return r.substr(0, 127);
}

std::string user_maildir(int i) {
    const char* name = user_name(i);
    if (!name) return "";
    // The drop path is needed even when M_MAILDIR_HOME supplies the base: an empty one, as for a
    // connected user, also means no maildir.
    const std::string drop = user_drop(i, 0);
    if (drop.empty()) return "";
    const std::string mh = qn::qnc_get(qn::M_MAILDIR_HOME);
    std::string base;
    bool tilde = false;
    if (mh.empty()) {
        base = drop + ".mdir";
    } else if (mh[0] == '~') {
        std::string home;
        get_user_homedir(name, "", home);
        base = home + mh.substr(1);
        tilde = true;
    } else {
        base = mh;
    }
    store::add_hash(base, name);
    // With no M_MAILDIR_HOME the base was built from the user's own drop path, so the name is not
    // added again.
    if (!mh.empty()) base += (tilde ? "" : "/") + store::vdm1(name);
    return base.substr(0, 127);
}

}  // namespace pop
