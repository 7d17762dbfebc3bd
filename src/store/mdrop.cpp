// mdrop.cpp - the drop check: maildir location, the adoption of an earlier
// D.old, the owner checks and the locked swap of the drop file.
#include "store/mdrop.h"

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "conf/qnconf.h"
#include "shared/fdio.h"
#include "shared/hashdir.h"
#include "shared/lock.h"
#include "store/auth.h"
#include "store/bull.h"
#include "store/burst_internal.h"
#include "store/idxfile.h"
#include "store/popini.h"
#include "store/storelog.h"
#include "store/strutil.h"

namespace store {

namespace {

const char* err() { return std::strerror(errno); }

constexpr mode_t kDirMode = 0700;

// An inode number is unique only within its file system, so the device must match too.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens a drop file without following a link or blocking on a FIFO; the
// descriptor is made blocking again once it is known to be a regular file.
int open_drop(const std::string& path, int flags, mode_t mode = 0600) {
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Anything not regular reports the error that O_NOFOLLOW gives for a link, so mdrop_check
        // can answer both with one message.
        errno = ELOOP;
        return -1;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// Moves from to to unless to exists.
int rename_noreplace(const char* from, const char* to) {
    // link fails when the target exists, where rename would replace it. Between the two calls the
    // file has both names, and it keeps both if the unlink fails.
    if (link(from, to) != 0) return -1;
    return unlink(from);
}

// Keeps the slash, so that dir_part and base_part joined give the path again: "/var/mail/joe"
// splits into "/var/mail/" and "joe". A bare name has an empty directory part.
std::string dir_part(const std::string& path) {
    const std::size_t s = path.rfind('/');
    return s == std::string::npos ? std::string() : path.substr(0, s + 1);
}

std::string base_part(const std::string& path) {
    const std::size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

// The maildir of the session: 1 located, 0 refused.
bool locate_maildir(pop3chan& p) {
    std::string home = std::string(qn::qnc_sgetn(qn::M_MAILDIR_HOME, 0)).substr(0, 511);
    const int nalt = qn::qnc_n(qn::M_MAILDIR_ALTHOME);
    const std::string dom = lower(p.domain);
    // Each value is a pattern, a blank and a home, as in "abc* /srv/m". The first pattern that
    // matches the lower-cased domain replaces the default home; values with nothing behind the
    // blank are passed over, and a session without a domain keeps the default.
    for (int i = 0; i < nalt && !dom.empty(); ++i) {
        const std::string v = qn::qnc_sgetn(qn::M_MAILDIR_ALTHOME, i);
        const std::size_t blank = v.find(' ');
        if (blank == std::string::npos || blank + 1 >= v.size()) continue;
        const std::string text = lower(v.substr(0, blank));
        log_debug("Check if matches (%s) (%s)\n", text.c_str(), dom.c_str());
        if (lib_match(text.c_str(), dom.c_str())) {
            home = v.substr(blank + 1).substr(0, 511);
            log_info("Found alternate home (%s)\n", home.c_str());
            break;
        }
    }
    const bool suffix = qn::qnc_true(qn::M_MAILDIR_USESUFFIX);
    std::string dir;
    if (home.empty()) {
        // Without a configured home the maildir is the drop path itself, such as
        // "/var/mail/joe.mdir" with the suffix on; unlike the other two forms it gets no "/new".
        dir = p.drop_dir + (suffix ? ".mdir" : "");
    } else if (home[0] == '~') {
        // No slash is put before the user name, so the setting has to end in one: "~/Mail/" for
        // joe at home in /home/joe gives "/home/joe/Mail/joe/new".
        dir = p.home_dir + home.substr(1) + p.user + (suffix ? ".mdir" : "") + "/new";
    } else {
        std::string d = home;
        // hash_new extends d in place with the user's hash directories. Trailing slashes are then
        // cut, so the join below adds just one.
        if (!qn::hash_new(d, p.user, qn::qnc_get(qn::M_INVALID_CHARS),
                          qn::qnc_bget(qn::M_HASH_SPOOL), 0)) {
            log_error("mdrop_check: Can't hash maildir home %s for %s", home.c_str(),
                      p.user.c_str());
            return false;
        }
        while (!d.empty() && d.back() == '/') d.pop_back();
        dir = d + "/" + p.user + (suffix ? ".mdir" : "") + "/new";
    }
    if (dir.size() > kPathMax) {
        log_error("mdrop_check: maildir path for %s longer than %d characters", p.user.c_str(),
                  static_cast<int>(kPathMax));
        return false;
    }
    p.maildir_dir = dir;
    // Only the presence of a file matters here; maildir_burst makes its own listing. This flag is
    // what sends its first pass to look.
    p.maildir_msgs = wild_find_any(dir.c_str(), "*");
    if (p.maildir_msgs) p.clean = 0;
    return true;
}

// The name an old drop file to adopt has (drop_old), or "".
std::string drop_old_name(const std::string& P) {
    const std::string v = qn::qnc_get(qn::C_DROP_OLD);
    if (v.empty()) return "";
    const std::size_t tilde = v.find('~');
    // Three forms of the setting: a '~' stands for the drop file's base name, so ".~.sav" for
    // "/var/mail/joe" gives "/var/mail/.joe.sav"; a value with a slash and no '~' is a whole path;
    // any other value is appended to P. An empty setting gives "", which turns adoption off.
    if (tilde != std::string::npos)
        return dir_part(P) + v.substr(0, tilde) + base_part(P) + v.substr(tilde + 1);
    if (v.find('/') != std::string::npos) return v;
    return P + v;
}

// Gives up the dot-lock, and for the loop also the state that dotlock_try keeps in p.droplock. The
// file lock is not handled here: it ends with the explicit unlock or when the descriptor closes.
void release_drop(pop3chan& p, DropLock how, const std::string& P, bool dot_held) {
    if (dot_held) qn::dotlock_free_nowrite(P.c_str());
    if (how == DropLock::loop) qn::dotlock_abandon(p.droplock);
}

}  // namespace

int do_maildir() { return qn::qnc_true(qn::M_USE_MAILDIR) || qn::qnc_true(qn::C_QUARNBOX_MAILDIR); }

// Settles owner, group and mode in rising priority: the session's uid and gid with 0600, then the
// check group with 0660, then the forced ids, then drop_permissions for the mode. Working on a
// descriptor keeps the change on the file that was opened. Returns 0 when the file is unfit or its
// owner can't be changed.
int umowner_fd(pop3chan& p, int fd, const std::string& path) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        log_error("umowner(): can't set owner for drop file '%s' - %s", path.c_str(),
                  "not a regular file with one link");
        return 0;
    }
    int owner = p.uid, group = p.gid;
    mode_t mode = 0600;
    const char* cg = qn::qnc_sgetn(qn::M_CHECK_GID, 0);
    if (cg && *cg) {
        // The wider mode is given only together with the group it is meant for; if the lookup
        // fails, the file stays at 0600 with the session's gid.
        if (struct group* g = getgrnam(cg)) {
            group = static_cast<int>(g->gr_gid);
            mode = 0660;
        } else {
            log_info("getgrnam(%s) failed %s\n", cg, err());
        }
    }
    const char* fu = qn::qnc_get(qn::M_FORCE_UID);
    const char* fg = qn::qnc_get(qn::M_FORCE_GID);
    if (fu && *fu) {
        owner = std::atoi(fu);
        log_info("umowner: Force uid %d\n", owner);
    }
    if (fg && *fg) {
        group = std::atoi(fg);
        log_info("umowner: Force gid %d\n", group);
    }
    const char* dp = qn::qnc_sgetn(qn::M_DROP_PERMISSIONS, 0);
    if (dp && *dp) {
        // The setting is read as octal, and access for others is cut off whatever it says: "0666"
        // gives 0660.
        mode = static_cast<mode_t>(std::strtol(dp, nullptr, 8)) & 07777;
        log_info("umowner: Mode %d 0%o\n", static_cast<int>(mode), static_cast<unsigned>(mode));
        if (mode & 0007) {
            log_error("umowner: drop_permissions 0%o would let others at %s; using 0%o",
                      static_cast<unsigned>(mode), path.c_str(),
                      static_cast<unsigned>(mode & ~0007));
            mode &= ~static_cast<mode_t>(0007);
        }
    }
    // What is already so is left alone: a file that changes nothing is not written.
    if ((st.st_mode & 07777) != mode) fchmod(fd, mode);
    // An id of -1 means leave as it is, for fchown as well as for the comparison below, so with
    // both at -1 there is nothing to do.
    if (owner == -1 && group == -1) return 1;
    if ((owner == -1 || st.st_uid == static_cast<uid_t>(owner)) &&
        (group == -1 || st.st_gid == static_cast<gid_t>(group)))
        return 1;
    if (fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0) {
        log_error("umowner(): can't set owner for drop file '%s' - %s", path.c_str(), err());
        stat_to_log(path.c_str());
        return 0;
    }
    return 1;
}

int umowner(pop3chan& p, const std::string& path) {
    // Reading is enough here, since changing mode and owner through a descriptor does not need it
    // open for writing.
    const qn::UniqueFd fd(open_drop(path, O_RDONLY));
    if (!fd) {
        log_error("umowner(): can't set owner for drop file '%s' - %s", path.c_str(), err());
        return 0;
    }
    return umowner_fd(p, fd.get(), path);
}

// Judges an open drop file: 1 to use it, 0 to refuse. The link count and the access of others are
// dealt with first, so they apply even where the owner check is switched off or skipped for the
// uid.
int chkowner(pop3chan& p, int fd) {
    auto refuse = [] { return 0; };
    struct stat st;
    if (fstat(fd, &st) != 0) {
        log_error("chkowner: Cant fstat drop file for {%s}", p.user.c_str());
        return refuse();
    }
    // Whoever the checks below trust, a drop file is never shared.
    if (st.st_nlink != 1) {
        log_error("chkowner: drop file has more than one link for  %s's dropfile\n",
                  p.user.c_str());
        return refuse();
    }
    const char* cg = qn::qnc_sgetn(qn::M_CHECK_GID, 0);
    // Access for others is repaired, not refused: mode 0664 becomes 0600, or 0660 with a check
    // group configured.
    if (st.st_mode & 0006) {
        log_error("chkowner: Others users have access to %s's dropfile\n", p.user.c_str());
        fchmod(fd, st.st_mode & (cg && *cg ? 0660 : 0600));
    }
    if (qn::qnc_true(qn::C_CHECK_OWNER_DISABLE)) return 1;
    if (p.uid == 0) {
        log_info("Not checking owner for user %s as uid=0", p.user.c_str());
        return 1;
    }
    // Without a uid there is nothing to compare the owner with, so the file is accepted; the
    // authentication method only decides how this is logged.
    if (p.uid == -1) {
        if (auth_method_id() == 0)
            log_info("Not checking owner of drop file as Authent = Brindle");
        else
            log_error("Not checking owner of drop file as uid=-1");
        return 1;
    }
    if (static_cast<int>(st.st_uid) != p.uid) {
        log_error("chkowner: User %s is not owner of drop file {%d,%d}", p.user.c_str(),
                  static_cast<int>(st.st_uid), p.uid);
        return refuse();
    }
    // The group is compared only after the owner has passed, and only when a check group is
    // configured.
    if (cg && *cg && static_cast<int>(st.st_gid) != mail_gid()) {
        log_error("chkowner: %s is not group for %s's dropfile %d!=%d\n", cg, p.user.c_str(),
                  static_cast<int>(st.st_gid), mail_gid());
        return refuse();
    }
    return 1;
}

// Makes the directories above path, not path itself: "/a/b/c" gives "/a" and "/a/b". Starting at
// index 1 skips the root. Failures are not reported, and the result is 1 regardless; mdrop_check
// learns the outcome from its second attempt to create the file.
int create_dir(const char* path) {
    const std::string s = path;
    for (std::size_t i = 1; i < s.size(); ++i)
        if (s[i] == '/' || s[i] == '\\') ux_mymkdir(s.substr(0, i).c_str(), kDirMode);
    return 1;
}

// Makes sure a directory exists and can be written, creating what is missing; with parent set it
// looks at the directory that holds path. An existing directory ends the search, so the ones above
// it are not examined.
int lib_checkdir(const char* path, mode_t mode, int parent) {
    std::string d = path;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (parent) {
        const std::size_t s = d.rfind('/');
        // A bare name lies in the current directory, which needs no creating.
        if (s == std::string::npos) return 1;
        d = s == 0 ? "/" : d.substr(0, s);
    }
    struct stat st;
    if (stat(d.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && access(d.c_str(), W_OK | X_OK) == 0) return 1;
        log_error("*** Error *** Directory %s exists, but cannot write to it\n", d.c_str());
        return 0;
    }
    const std::size_t s = d.rfind('/');
    // Works upwards until a directory exists, then creates on the way back: for "/a/b/c" with only
    // "/a" present, "/a/b" is made before "/a/b/c".
    if (s != std::string::npos && s > 0 && !lib_checkdir(d.substr(0, s).c_str(), mode, 0)) return 0;
    log_info("** Creating directory %s\n", d.c_str());
    // A failed mkdir still counts as success when the directory is there afterwards, as when
    // another process made it in the meantime.
    return ux_mymkdir(d.c_str(), mode) == 0 || (stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// Returns 0 when the check is done, with p.mf open if there is a drop file to burst; -1 on an
// error; -2 when a lock is busy or the file was swapped meanwhile, so that trying again makes
// sense. An unfinished D.old is resumed first; otherwise the drop file is opened, judged, locked
// and exchanged for an empty one, and the full one is read under the name D.old.
int mdrop_check(pop3chan& p, DropLock how) {
    const std::string& D = p.drop_dir;
    if (p.mf) {
        log_error("drop_check: mf already open");
        p.mf.close();
    }
    if (D.empty() || p.user.empty()) {
        log_error("mdrop_check: invalid user or drop_dir passed");
        return -1;
    }
    if (!user_name_ok(p.user) || D.size() > kPathMax) {
        log_error("mdrop_check: invalid user or drop_dir passed");
        return -1;
    }
    const std::string P = D + qn::qnc_get(qn::C_DROP_EXT);
    const std::string O = D + ".old";
    const std::string N = D + ".new";
    // An existing drop file is not given to the user here: its owner is what
    // the check below judges.  Files the store makes get their owner as made.
    struct stat pst;

    if (do_maildir()) {
        if (!locate_maildir(p)) return -1;
        // With a maildir in use, the drop file is looked at only if use_drop asks for it as well.
        if (!qn::qnc_true(qn::M_USE_DROP)) return 0;
    }

    const std::string adopt = drop_old_name(P);
    struct stat ast;
    // An adopted file takes the name D.old and is then picked up below like the remains of an
    // unfinished burst. If a D.old is already there, the move fails and the other file waits for a
    // later check.
    if (!adopt.empty() && lstat(adopt.c_str(), &ast) == 0 && S_ISREG(ast.st_mode)) {
        if (rename_noreplace(adopt.c_str(), O.c_str()) == 0)
            log_debug("Renamed %s as %s\n", adopt.c_str(), O.c_str());
    }

    // D.old from a burst that did not finish comes first.
    struct stat ost;
    if (lstat(O.c_str(), &ost) == 0) {
        if (!S_ISREG(ost.st_mode)) {
            log_error("mdrop_check: Drop file %s is not a regular file\n", O.c_str());
            return -1;
        }
        const int ofd = open_drop(O, O_RDONLY);
        if (ofd >= 0) {
            if (fstat(ofd, &ost) != 0) {
                log_error("mdrop_check: Cant get size of mdrop.old - %s", err());
                close(ofd);
                return -1;
            }
            bool gone = false;
            if (ost.st_nlink > 1) {
                // A swap interrupted between its link and its rename leaves
                // D.old a second name of the drop file itself.
                if (lstat(P.c_str(), &pst) == 0 && same_file(pst, ost)) {
                    close(ofd);
                    // Only the extra name goes; the mail stays in the drop file, and the swap
                    // below starts afresh.
                    unlink(O.c_str());
                    gone = true;
                } else {
                    log_error("mdrop_check: %s has more than one link", O.c_str());
                    close(ofd);
                    return -1;
                }
            }
            // Mail left in D.old has to be burst before the drop file can be swapped, because the
            // swap needs that name to be free. No lock is taken on this path.
            if (!gone && ost.st_size > 0) {
                log_error("mdrop_check: mdrop.old already exists - using it {%s}\n", O.c_str());
                p.dropsize = ost.st_size;
                p.clean = 0;
                p.mf.reset(fdopen(ofd, "r"));
                if (!p.mf) {
                    close(ofd);
                    log_error("mdrop_check: Cant open renamed {%s} - %s\n", O.c_str(), err());
                    return -1;
                }
                return 0;
            }
            // An empty D.old holds no mail and would only block the link made later.
            if (!gone) {
                close(ofd);
                if (unlink(O.c_str()) != 0)
                    log_error("mdrop_check: Can't delete %s - %s", O.c_str(), err());
            }
        }
    }
    // The resuming path has returned by now, so the progress record is kept for a D.old that is
    // taken up again and cleared when a new swap may follow.
    burst_progress_clear(p);

    const bool exists = lstat(P.c_str(), &pst) == 0;
    p.dropsize = exists ? pst.st_size : 0;
    // An empty drop file without bulletins ends the check with no stream open and no lock taken. A
    // missing file does not end it here: it goes on and is created below.
    if (exists && S_ISREG(pst.st_mode) && pst.st_size == 0 && !bull_check(p)) return 0;
    p.clean = 0;
    if (exists && !S_ISREG(pst.st_mode)) {
        log_error("mdrop_check: Drop file %s is not a regular file\n", P.c_str());
        return -1;
    }

    // Closed on every way out but the last, where the stream takes it.
    qn::UniqueFd fd(open_drop(P, O_RDWR));
    if (!fd && errno == ENOENT) {
        // O_EXCL makes sure that the file handed to the user by umowner_fd is one created here,
        // not one that appeared since the first open. The second attempt follows the creation of
        // missing directories.
        fd.reset(open_drop(P, O_RDWR | O_CREAT | O_EXCL, 0600));
        if (!fd) {
            create_dir(D.c_str());
            fd.reset(open_drop(P, O_RDWR | O_CREAT | O_EXCL, 0600));
            if (!fd) {
                log_error("mdrop_check: Still can't open/create drop file {%s} - %s", P.c_str(),
                          err());
                return -1;
            }
        }
        umowner_fd(p, fd.get(), P);
    } else if (!fd) {
        if (errno == ELOOP)
            log_error("mdrop_check: Drop file %s is not a regular file\n", P.c_str());
        else
            log_error("mdrop_check: Can't open drop file %s: %s\n", P.c_str(), err());
        return -1;
    } else if (const char* kill = qn::qnc_get(qn::C_DROP_KILL); kill && *kill) {
        // With drop_kill set, a file named D plus that text is moved aside under "_old", replacing
        // the previous one. A failure here is logged and does not stop the check.
        const std::string k = D + kill;
        const std::string ko = k + "_old";
        struct stat kst;
        if (lstat(k.c_str(), &kst) == 0) {
            if (unlink(ko.c_str()) != 0 && errno != ENOENT)
                log_info("mdrop_check: Can't delete %s - %s", ko.c_str(), err());
            if (std::rename(k.c_str(), ko.c_str()) != 0)
                log_info("mdrop_check: Cant rename %s as %s - %s", k.c_str(), ko.c_str(), err());
        }
    }

    // Judged before any lock is taken, so a refused file costs no waiting; the descriptor stays
    // the same through to the stream that reads it.
    if (!chkowner(p, fd.get())) return -1;

    // The loop tries each lock once and lets go at once when one is busy.
    // The slave waits for the dot-lock before it takes the file lock, so it
    // never holds one lock while it waits for the other.
    const bool use_flock = qn::qnc_true(qn::M_USE_FLOCK);
    auto take_flock = [&]() {
        if (!use_flock || qn::myflock(fd.get(), qn::kLockExclusive | qn::kLockNonBlock) == 0)
            return true;
        log_info("mdrop_check: Can't lock drop file  {%s}", P.c_str());
        return false;
    };
    if (how == DropLock::loop) {
        // Returning here closes the descriptor, which also lets go of a file lock already taken
        // when it is the dot-lock below that turns out busy.
        if (!take_flock()) {
            return -2;
        }
        if (qn::dotlock_try(P.c_str(), std::max(kDropWait, qn::kDotlockMinWait), kDropStale,
                            p.droplock) != qn::DL_HELD) {
            log_info("mdrop_check: Can't lock drop file {%s}", P.c_str());
            return -2;
        }
    } else {
        if (qn::dotlock_get(P.c_str(), kDropWait, 0, kDropStale) != 1) {
            log_info("mdrop_check: Can't lock drop file {%s}", P.c_str());
            return -2;
        }
        if (!take_flock()) {
            // The dot-lock is a file of its own and does not vanish with the descriptor, so it has
            // to be given back by hand.
            qn::dotlock_free_nowrite(P.c_str());
            return -2;
        }
    }
    // Another process may have swapped the file out before the locks were ours.
    struct stat fst;
    if (fstat(fd.get(), &fst) != 0 || lstat(P.c_str(), &pst) != 0 || !same_file(fst, pst)) {
        release_drop(p, how, P, true);
        return -2;
    }
    // Everything delivered up to here is in the file, and nothing more can be.
    p.dropsize = fst.st_size;

    // A leftover from an interrupted swap would make the O_EXCL creation fail.
    unlink(N.c_str());
    qn::UniqueFd nfd(open_drop(N, O_RDWR | O_CREAT | O_EXCL, 0600));
    if (!nfd) {
        log_error("mdrop_check: Cant create new drop file {%s} - %s\n", N.c_str(), err());
        release_drop(p, how, P, true);
        return -1;
    }
    // Owner and mode are set while the file still has its temporary name, so it is never seen as
    // the drop file with the wrong ones.
    umowner_fd(p, nfd.get(), N);
    fsync(nfd.get());
    nfd.close();
    bool linked = true;
    // Linking first keeps the drop file's name in place throughout: the full file gains the name
    // D.old, then the rename puts the empty one over P. At no moment is P missing, unless the
    // fallback below has to be used.
    if (link(P.c_str(), O.c_str()) != 0) {
        // A file system without hard links: the old two-step swap.
        linked = false;
        // EEXIST means a D.old has turned up since the check above; renaming over it would destroy
        // its mail, so the swap is given up instead.
        if (errno == EEXIST || std::rename(P.c_str(), O.c_str()) != 0) {
            log_error("mdrop_check: Cant rename %s as %s - %s\n", P.c_str(), O.c_str(), err());
            unlink(N.c_str());
            release_drop(p, how, P, true);
            return -1;
        }
    }
    if (std::rename(N.c_str(), P.c_str()) != 0) {
        log_error("mdrop_check: Cant  rename %s as %s - %s\n", N.c_str(), P.c_str(), err());
        // Undoes the first step. After a link P still names the full file, so dropping the second
        // name is enough; after a rename the full file has to be moved back.
        if (linked)
            unlink(O.c_str());
        else
            std::rename(O.c_str(), P.c_str());
        unlink(N.c_str());
        release_drop(p, how, P, true);
        return -1;
    }
    // Both names are made durable before the locks are released and new mail can go into the empty
    // file.
    sync_dir_of(P);
    release_drop(p, how, P, true);
    if (use_flock && qn::myflock(fd.get(), qn::kLockUnlock) != 0) {
        log_error("mdrop_check: Cant unlock drop.old file {%s}\n", O.c_str());
        return -1;
    }
    // The descriptor opened as the drop file still refers to the full file, now called D.old, so
    // it is read from the start without opening a path again.
    lseek(fd.get(), 0, SEEK_SET);
    p.mf.reset(fdopen(fd.get(), "r"));
    if (!p.mf) {
        log_error("mdrop_check: Cant open renamed {%s} - %s\n", O.c_str(), err());
        return -1;
    }
    // The stream owns the descriptor from here on; without the release it would be closed on
    // return while p.mf still uses it.
    fd.release();
    return 0;
}

}  // namespace store
