// drop.cpp - the mbox and maildir writers (see drop.h).
//
// Each writer runs from its owner's loop pass to the next; nothing here
// waits.  A busy lock is tried again from a later pass (the dot-lock within
// its wait, a flock until the owner's deadline, soon at first and then less
// often), a sync is handed to the sync pool and the writer goes on when it
// comes back.  Writers of this
// process that want the same drop file take turns in the order they came
// (the file locks alone would not keep them apart: a dot-lock is held by
// the process, and a second flock of ours would only be refused), and each
// lets the next one in as soon as its copy is written, before its sync, so
// that the copies of one pass share one sync of the file.
//
// Owns the table of writers (the sync requests' requester ids) and the
// turns per drop file.
#include "quarnmta/delivery/drop.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/delivery/deliver_internal.h"
#include "quarnmta/delivery/lang.h"
#include "quarnmta/delivery/lockwait.h"
#include "quarnmta/delivery/notice.h"
#include "quarnmta/delivery/space.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/queue/noticemail.h"
#include "shared/clock.h"
#include "shared/fdio.h"
#include "shared/hashdir.h"
#include "shared/lang.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_DELIVER;
constexpr int kMaildirNameTries = 20;

struct DropUnit {
    std::map<int, DropWrite*> writers;
    int serial = 0;
    std::map<std::string, std::deque<int>> turns;  // drop file -> writers, first one writing
};

// Never destroyed (see process.cpp): writers may outlive the exit's
// destructors.
DropUnit& D() {
    static DropUnit& d = *new DropUnit;
    return d;
}

const char* err() { return strerror(errno); }

// Acting as the owner of a file named in an alias or forward file, for the
// lock and the open only: supplementary groups, then the effective gid and
// uid; back in the other order.
class AsUser {
  public:
    AsUser() = default;
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;
    ~AsUser() { leave(); }
    bool enter(int uid, int gid) {
        euid_ = geteuid();
        egid_ = getegid();
        int n = getgroups(0, nullptr);
        groups_.assign(n > 0 ? static_cast<size_t>(n) : 0, 0);
        if (n > 0) n = getgroups(n, groups_.data());
        if (n <= 0) {
            groups_.clear();
            XMSG(1, "** No groups for current process %d", static_cast<int>(getpid()));
        }
        const gid_t g = static_cast<gid_t>(gid);
        if (setgroups(1, &g) != 0)
            XMSG(1, "** Couldn't setgroups for current process %d", static_cast<int>(getpid()));
        on_ = true;
        if (setegid(g) != 0 || seteuid(static_cast<uid_t>(uid)) != 0) {
            XMSG(4, "*** Error *** Cannot act as user %d group %d: %s", uid, gid, err());
            leave();
            return false;
        }
        return true;
    }
    void leave() {
        if (!on_) return;
        on_ = false;
        if (seteuid(euid_) != 0 || setegid(egid_) != 0)
            XMSG(4, "*** Error *** Cannot return to user %d group %d: %s", static_cast<int>(euid_),
                 static_cast<int>(egid_), err());
        const gid_t root = 0;
        if (groups_.empty() ? setgroups(1, &root) != 0
                            : setgroups(groups_.size(), groups_.data()) != 0)
            XMSG(1, "** Couldn't setgroups for current process %d", static_cast<int>(getpid()));
    }

  private:
    bool on_ = false;
    uid_t euid_ = 0;
    gid_t egid_ = 0;
    std::vector<gid_t> groups_;
};

// The directory part of a path (up to its last '/' or '\'), "" without one.
std::string dir_of(const std::string& path) {
    size_t s = path.find_last_of("/\\");
    return s == std::string::npos ? "" : path.substr(0, s);
}

// A size setting in kilobytes, in 64 bits (qnc_kget would stop at 2^31 KB).
long long setting_kbytes(int id, long long dflt) {
    const char* v = qn::qnc_get(id);
    if (!v[0]) return dflt;
    const double k = qn::qnc_nget(id) / 1000.0;
    if (!(k > 0)) return 0;
    return k >= 9e15 ? static_cast<long long>(9e15) : static_cast<long long>(k);
}

// The quota in force for one delivery.
struct Quota {
    bool on = false;
    long long used = -1;
    long long limit = 0;
};

// noquota_from: a sender (or, with the value "blank", the null sender)
// whose mail is taken whatever the quota.
bool quota_exempt(const std::string& revpath) {
    std::string from = revpath;
    qn::strip_brackets(from);
    for (int i = 0, n = qn::qnc_n(qn::M_NOQUOTA_FROM); i < n; i++) {
        const char* v = qn::qnc_sgetn(qn::M_NOQUOTA_FROM, i);
        if (from.empty() ? strcasecmp(v, "blank") == 0 : qn::lib_matchaddr(v, from) != 0)
            return true;
    }
    return false;
}

Quota mbox_quota(const DropRequest& r) {
    Quota q;
    q.limit = setting_kbytes(qn::M_USER_QUOTA, 0) * 1024;
    if (r.aquota > 0) q.limit = r.aquota;
    q.on = q.limit > 0;
    if (qn::qnc_true(qn::M_USER_QUOTA) || q.limit > 0) {
        InfFigures f = inf_read(qn::inf_path(r.mailpath));
        q.used = f.used;
        if (f.quota >= 0) {
            q.limit = f.quota;
            q.on = true;
        }
    }
    // A limit of nothing is no limit, wherever it comes from.
    if (q.limit <= 0) q.on = false;
    if (q.on && quota_exempt(r.revpath)) q.on = false;
    return q;
}

Quota maildir_quota(const DropRequest& r) {
    Quota q;
    q.limit = setting_kbytes(qn::M_USER_QUOTA, 0) * 1024;
    InfFigures f = inf_read(qn::inf_path(r.mailpath));
    q.used = f.used;
    if (f.quota >= 0) {
        q.limit = f.quota;
        q.on = true;
    }
    if (r.aquota > 0) q.limit = r.aquota;
    if (q.limit <= 0) q.on = false;
    return q;
}

// The domain whose postmaster sends a quota notice: the recipient's when
// it is one of ours, else the primary domain.
std::string notice_domain(const std::string& rcpt) {
    std::string d = rcpt_domain(rcpt);
    if (d.empty() || qn::lib_isme(d) <= 0) d = qn::lib_domainname();
    return d;
}

int kbytes(long long bytes) {
    long long k = (bytes + 1023) / 1024;
    return static_cast<int>(std::clamp<long long>(k, 0, INT_MAX));
}

// The notice header block shared by both forms.
std::string quota_head(const DropRequest& r, const char* subject) {
    NoticeHead h;
    h.from_domain = notice_domain(r.rcpt);
    h.to = r.rcpt;
    h.msgid = qn::get_msgid();
    h.subject_line = notice_subject(qn::lang_get(subject));
    return notice_head(h);
}

// The length of the message to deliver: the one its owner knows, else the
// file's; -1 (errno set) when it cannot be had.
long long message_length(const DropRequest& r) {
    if (r.msgfd < 0) {
        errno = EBADF;
        return -1;
    }
    if (r.msglen >= 0) return r.msglen;
    struct stat ms {};
    if (fstat(r.msgfd, &ms) != 0) return -1;
    return static_cast<long long>(ms.st_size);
}

void on_sync(int id, uint32_t, int e) {
    auto& w = D().writers;
    auto it = w.find(id);
    if (it == w.end()) return;
    DropInternals::synced(*it->second, e);
}

void on_locked(int id, uint32_t, int e) {
    auto& w = D().writers;
    auto it = w.find(id);
    if (it == w.end()) return;
    DropInternals::locked(*it->second, e);
}

}  // namespace

void DropInternals::locked(DropWrite& w, int e) {
    if (w.lockwait_ != 1 || w.st_ != DropWrite::St::FLOCK) return;
    w.lockwait_ = 2;
    w.lockerr_ = e;
    w.next_ms_ = 0;
    qn::wake_now();
}

void DropInternals::synced(DropWrite& w, int e) {
    if (e && !w.syncerr_) w.syncerr_ = e;
    if (w.pending_ > 0) w.pending_--;
    if (w.pending_ == 0) qn::wake_now();
}

int umowner(int fd, const char* path, int uid, int gid, const struct stat* known) {
    XMSG(1, "** umowner %s %d %d", path, uid, gid);
    mode_t mode = 0600;
    gid_t g = static_cast<gid_t>(gid);
    const char* cg = qn::qnc_get(qn::M_CHECK_GID);
    if (cg[0]) {
        if (const group* gr = getgrnam(cg)) {
            g = gr->gr_gid;
            mode = 0660;
        }
    }
    struct stat st {};
    if (known) st = *known;
    if ((known || fstat(fd, &st) == 0) && st.st_uid == static_cast<uid_t>(uid) && st.st_gid == g &&
        (st.st_mode & 07777) == mode)
        return 1;
    if (fchown(fd, static_cast<uid_t>(uid), g) != 0) {
        XMSG(4, "*** Warning *** Can't set owner for drop file %s:%s\n", path, err());
        return 0;
    }
    if (fchmod(fd, mode) != 0) {
        XMSG(4, "*** Warning *** Can't set owner for drop file %s:%s\n", path, err());
        return 0;
    }
    return 1;
}

DropWrite::DropWrite(Kind kind, DropRequest req) : kind_(kind), req_(std::move(req)) {
    DropUnit& d = D();
    do {
        d.serial = d.serial == INT_MAX ? 1 : d.serial + 1;
    } while (d.writers.count(d.serial));
    serial_ = d.serial;
    d.writers[serial_] = this;
}

DropWrite::~DropWrite() {
    release_locks();
    D().writers.erase(serial_);
    // A sync under way keeps its descriptor until it is called back; the
    // writer's owner never ends it before, but should it, the descriptor
    // stays open rather than being reused under the worker.
    if (pending_ > 0) {
        fd_.release();
        dirfd_.release();
        newdirfd_.release();
    }
}

std::unique_ptr<DropWrite> cmd_deliver_mail(const DropRequest& req) {
    return std::make_unique<DropWrite>(DropWrite::Kind::MBOX, req);
}
std::unique_ptr<DropWrite> cmd_deliver_maildir(const DropRequest& req) {
    return std::make_unique<DropWrite>(DropWrite::Kind::MAILDIR, req);
}

bool DropWrite::ready(long long now_ms) const {
    switch (st_) {
        case St::DONE:
            return false;
        case St::PATHLOCK: {
            auto it = D().turns.find(req_.mailpath);
            return it == D().turns.end() || it->second.empty() || it->second.front() == serial_;
        }
        case St::SYNC:
        case St::DIRSYNC:
            return pending_ == 0;
        default:
            return now_ms >= next_ms_;
    }
}

DropStep DropWrite::wait_until(long long ms) {
    next_ms_ = ms;
    qn::wake_at(ms);
    DropStep s;
    s.next_ms = ms;
    return s;
}

DropStep DropWrite::wait_event() {
    next_ms_ = qn::kWakeNever;
    DropStep s;
    s.next_ms = qn::kWakeNever;
    return s;
}

void DropWrite::release_locks() {
    if (flocked_) {
        flocked_ = false;
        if (qn::myflock(fd_.get(), qn::kLockUnlock) != 0)
            XMSG(4, "*** Warning *** Cannot unlock dropfile %s", req_.mailpath.c_str());
    }
    if (dotlocked_) {
        dotlocked_ = false;
        qn::dotlock_free(req_.mailpath.c_str());
    } else if (dl_.phase != qn::DotlockTry::Phase::fresh) {
        qn::dotlock_abandon(dl_);
    }
    if (queued_) {
        queued_ = false;
        auto& t = D().turns;
        auto it = t.find(req_.mailpath);
        bool next = false;
        if (it != t.end()) {
            auto& q = it->second;
            q.erase(std::remove(q.begin(), q.end(), serial_), q.end());
            next = !q.empty();
            if (!next) t.erase(it);
        }
        if (next) qn::wake_now();  // the next writer of the file may go on
    }
}

void DropWrite::close_files() {
    fd_.reset();
    dirfd_.reset();
    tmpdirfd_.reset();
    newdirfd_.reset();
}

DropStep DropWrite::finish(int result, bool permanent, bool retry) {
    release_locks();
    if (kind_ == Kind::MAILDIR && !tmpname_.empty() && tmpdirfd_) {
        // No file of an unfinished delivery stays behind in "tmp".
        unlinkat(tmpdirfd_.get(), tmpname_.c_str(), 0);
        tmpname_.clear();
    }
    close_files();
    st_ = St::DONE;
    DropStep s;
    s.done = true;
    s.result = result;
    s.permanent = result == DLV_FAIL && permanent;
    s.retry = result == DLV_FAIL && retry && !permanent;
    return s;
}

DropStep DropWrite::step() {
    if (st_ == St::DONE) {
        DropStep s;
        s.done = true;
        return s;
    }
    qn::pf_start(qn::PF_DROP);
    DropStep s = kind_ == Kind::MBOX ? run_mbox() : run_maildir();
    qn::pf_end(qn::PF_DROP);
    return s;
}

// --- mbox ---------------------------------------------------------------------------

namespace {

// The message file copied through the drop-file format into one or two
// files (the drop file and the archive).  False on a read (rerr set) or
// write failure of the first file; the archive's failures only log.
struct Copy {
    int msgfd;
    long long msglen;  // -1: read to the end of the file
    int fd;
    int archfd;
    bool rerr = false;
    long long bytes = 0;
    // The archive's copy, written in one write at the end: with more than
    // one loop appending to the day's archive, no other copy lands inside.
    std::string arch = {};

    bool put(const std::string& s, bool& archok) {
        if (!qn::write_all(fd, s)) return false;
        bytes += static_cast<long long>(s.size());
        if (archfd >= 0 && archok) arch += s;
        return true;
    }

    bool run(std::string head, std::string archhead, DropFormat& fmt) {
        bool archok = true;
        if (archfd >= 0) arch = std::move(archhead);
        std::string out = std::move(head);
        // Sized from the known length: one read for most messages, and no
        // read that only finds the end.
        const size_t want = msglen >= 0 ? static_cast<size_t>(std::min<long long>(
                                              std::max<long long>(msglen, 1), kDropBuffer))
                                        : kDropBuffer;
        std::vector<char> buf(want);
        off_t off = 0;
        while (msglen < 0 || off < msglen) {
            size_t ask = buf.size();
            if (msglen >= 0) ask = static_cast<size_t>(std::min<long long>(ask, msglen - off));
            const ssize_t n = qn::pread_full(msgfd, buf.data(), ask, off);
            if (n < 0) {
                rerr = true;
                return false;
            }
            if (n == 0) break;
            off += n;
            fmt.feed(buf.data(), static_cast<size_t>(n), out);
            if (out.size() >= kDropBuffer) {
                if (!put(out, archok)) return false;
                out.clear();
            }
        }
        fmt.finish(out);
        if (!put(out, archok)) return false;
        if (archfd >= 0 && !qn::write_all(archfd, arch)) archok = false;
        if (!archok) XMSG(4, "*** Error *** Cannot write to incoming mail archive: %s", err());
        return true;
    }
};

// The incoming-mail archive of the day, opened for appending; -1 (logged)
// when it cannot be.
int open_archive(std::string& name) {
    const char* dir = qn::qnc_get(qn::M_ARCHIVE_IN_DIR);
    char date[qn::kDatestringMax + 1];
    name = dir;
    if (name.empty() || name.back() != '/') name += '/';
    name += qn::lib_datestring(date, sizeof date);
    name += ".in";
    int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        XMSG(4, "*** Error *** Cannot open incoming mail archive %s: %s", name.c_str(), err());
    return fd;
}

}  // namespace

DropStep DropWrite::run_mbox() {
    const std::string& path = req_.mailpath;
    // check_regulardrop false lets the administrator's own file targets be
    // devices or linked files; a symbolic link is still never followed and
    // the file written must still be the one the path names.
    const bool anyfile = !req_.isdrop && req_.admin_file && !qn::qnc_true(qn::M_CHECK_REGULARDROP);
    for (;;) {
        switch (st_) {
            case St::START:
                D().turns[path].push_back(serial_);
                queued_ = true;
                st_ = St::PATHLOCK;
                [[fallthrough]];
            case St::PATHLOCK:
                if (!ready(0)) return wait_event();
                st_ = St::DOTLOCK;
                [[fallthrough]];
            case St::DOTLOCK:
            case St::OPEN: {
                // The lock and the open happen as the file's owner when the
                // file is not a user's drop file.
                AsUser as;
                if (!req_.isdrop && !as.enter(req_.uid, req_.gid)) return finish(DLV_FAIL, true);
                if (st_ == St::DOTLOCK) {
                    if (!cmd_checkfreespace(path.c_str())) {
                        XMSG(4, "*** Error *** Not enough room to write to %s", path.c_str());
                        return finish(DLV_FAIL);
                    }
                    struct stat ps {};
                    const bool device =
                        anyfile && lstat(path.c_str(), &ps) == 0 && !S_ISREG(ps.st_mode);
                    // The mailbox protocol's dot-lock is for mailboxes: a
                    // device gets no lock file beside it.
                    if (qn::qnc_get(qn::M_LOCK_ID)[0] && !device) {
                        switch (qn::dotlock_try(path.c_str(), qn::kDotlockMinWait, kDotlockStale,
                                                dl_)) {
                            case qn::DL_BUSY:
                                return wait_until(dl_.next_ms);
                            case qn::DL_HELD:
                                dotlocked_ = true;
                                break;
                            case qn::DL_TIMEOUT:
                                XMSG(4, "*** Error *** Cannot lock dropfile %s", path.c_str());
                                return finish(DLV_FAIL);
                            case qn::DL_ERROR: {
                                // The directory is made for the next try.
                                struct stat st;
                                const std::string dir = dir_of(path);
                                if (!dir.empty() && stat(dir.c_str(), &st) != 0 &&
                                    errno == ENOENT) {
                                    qn::lib_mkpath((dir + "/").c_str());
                                    chmod(dir.c_str(), 0700);
                                } else {
                                    XMSG(4, "*** Error *** Cannot lock dropfile %s", path.c_str());
                                }
                                return finish(DLV_FAIL);
                            }
                        }
                    }
                    st_ = St::OPEN;
                }
                const int flags =
                    O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
                int fd = open(path.c_str(), flags);
                if (fd < 0 && errno == ENOENT) {
                    XMSG(1, "** Creating directory for %s\n", path.c_str());
                    qn::lib_mkpath(path.c_str());
                    fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
                    if (fd >= 0) created_ = true;
                    if (fd < 0 && errno == EEXIST) fd = open(path.c_str(), flags);
                }
                if (fd < 0) {
                    const int e = errno;
                    struct stat ls {};
                    if (e == ELOOP ||
                        (!anyfile && lstat(path.c_str(), &ls) == 0 && !S_ISREG(ls.st_mode))) {
                        XMSG(4, "*** Error *** Destination %s is not a regular file", path.c_str());
                        return finish(DLV_FAIL, true);
                    }
                    XMSG(4, "*** Error *** Cannot open the dropfile %s for writing:%s",
                         path.c_str(), strerror(e));
                    return finish(DLV_FAIL);
                }
                fd_.reset(fd);
                as.leave();
                st_ = St::FLOCK;
                [[fallthrough]];
            }
            case St::FLOCK: {
                if (lockwait_ == 1) return wait_event();  // the lock waiter has it
                if (qn::qnc_true(qn::M_USE_FLOCK) && !qn::qnc_get(qn::M_LOCK_ID)[0] && !flocked_) {
                    int got = 0;
                    if (lockwait_ == 2) {
                        // The lock waiter's answer: the lock is ours, or
                        // why not.
                        lockwait_ = 0;
                        got = lockerr_ == 0 ? 0 : -1;
                        errno = lockerr_;
                    } else {
                        got = qn::myflock(fd_.get(), qn::kLockExclusive | qn::kLockNonBlock);
                    }
                    if (got != 0) {
                        const long long now = qn::clock_ms();
                        if ((errno == EWOULDBLOCK || errno == EAGAIN) && now < req_.lock_until &&
                            lockwait_usable() &&
                            lockwait_request(fd_.get(), req_.lock_until - now, on_locked, serial_,
                                             0)) {
                            // Another loop holds it for one copy: waited for
                            // off the loop, tried again within microseconds.
                            lockwait_ = 1;
                            return wait_event();
                        }
                        if ((errno == EWOULDBLOCK || errno == EAGAIN) && now < req_.lock_until) {
                            flock_gap_ = flock_gap_ == 0 ? kFlockFirstRetryMs
                                                         : std::min(flock_gap_ * 2, kFlockRetryMs);
                            return wait_until(std::min(now + flock_gap_, req_.lock_until));
                        }
                        XMSG(4, "*** Error *** Cannot flock dropfile %s", path.c_str());
                        return finish(DLV_FAIL, false, req_.lock_until == 0);
                    }
                    flocked_ = true;
                }
                // Checked once the file is ours (whichever lock that took):
                // the descriptor against the path, so that what is written
                // and its length are those of the file the path names now.
                struct stat fs {
                }, ls{};
                if (fstat(fd_.get(), &fs) != 0 || lstat(path.c_str(), &ls) != 0 ||
                    S_ISLNK(ls.st_mode) ||
                    (!anyfile && (!S_ISREG(fs.st_mode) || !S_ISREG(ls.st_mode)))) {
                    XMSG(4, "*** Error *** Destination %s is not a regular file", path.c_str());
                    return finish(DLV_FAIL, true);
                }
                if (fs.st_dev != ls.st_dev || fs.st_ino != ls.st_ino) {
                    if (!flocked_) {
                        XMSG(4, "*** Error *** File discrepancy. inodes don't match");
                        return finish(DLV_FAIL, true);
                    }
                    // While this writer waited, the drop file may have been
                    // burst and replaced: write to the file the path names.
                    release_locks();
                    D().turns[path].push_front(serial_);
                    queued_ = true;
                    fd_.reset();
                    created_ = false;
                    if (++reopens_ > kReopenMax) {
                        XMSG(4, "*** Error *** Dropfile %s keeps changing under us", path.c_str());
                        return finish(DLV_FAIL);
                    }
                    st_ = St::DOTLOCK;
                    continue;
                }
                regular_ = S_ISREG(fs.st_mode);
                if (fs.st_nlink > 1 && !anyfile) {
                    XMSG(4, "*** Error *** Destination %s has hard links", path.c_str());
                    return finish(DLV_FAIL, true);
                }
                dev_ = fs.st_dev;
                ino_ = fs.st_ino;
                oldsize_ = static_cast<long long>(fs.st_size);
                owner_ = fs;
                st_ = St::WRITE;
                [[fallthrough]];
            }
            case St::WRITE:
                return write_mbox();
            case St::SYNC: {
                if (pending_ > 0) return wait_event();
                if (syncerr_) {
                    XMSG(4, "*** Error *** Cannot sync dropfile %s: %s", path.c_str(),
                         strerror(syncerr_));
                    return finish(DLV_FAIL, false, false);
                }
                dirfd_.reset();
                if (fd_.reset() != 0) {
                    XMSG(4, "** fclose() failed on dropfile %s", path.c_str());
                    return finish(DLV_FAIL, false, false);
                }
                XMSG(4, "** fclose() succeeded on dropfile %s", path.c_str());
                return finish(DLV_OK);
            }
            default:
                return finish(DLV_FAIL);
        }
    }
}

DropStep DropWrite::write_mbox() {
    const std::string& path = req_.mailpath;
    const long long size = oldsize_;
    const long long maxk = setting_kbytes(qn::M_DROP_MAX, kDropMaxDefaultK);
    if (size > maxk * 1024) {
        XMSG(4, "*** Warning *** dropfile %s (for %s) is too big (%dk)", path.c_str(),
             req_.actual_dest.c_str(), static_cast<int>(std::min<long long>(size / 1024, INT_MAX)));
        return finish(DLV_DROPMAX);
    }
    const long long incoming = message_length(req_);
    if (incoming < 0) {
        XMSG(3, "*** Error *** Cannot open file %s for reading:%s", req_.msgname.c_str(), err());
        return finish(DLV_FAIL);
    }
    const std::string dom = rcpt_domain(req_.rcpt);
    lang_set(dom.empty() ? qn::lib_domainname() : dom.c_str());

    const Quota q = mbox_quota(req_);
    if (q.on) {
        const long long current = size + (q.used >= 1 ? q.used : 0);
        if (current + incoming > q.limit) {
            XMSG(4,
                 "*** Warning *** user with dropfile %s exceeded quota (incoming %lld + current "
                 "%lld > max %lld)",
                 path.c_str(), incoming, current, q.limit);
            if (qn::qnc_true(qn::M_CACHE_QUOTAHITS)) cmd_cache_quotahit(path.c_str());
            if (q.limit >= current && qn::qnc_true(qn::M_ALERT_USER_MAXED_QUOTA)) {
                std::string n = size > 0 ? "\n" : "";
                n += drop_separator(req_.revpath);
                n += quota_head(req_, "Quota exceeded");
                n += from_quote(tr_format(
                    "%s attempted to send a message to you, but you had exceeded your quota\n",
                    req_.revpath.c_str()));
                n += from_quote(tr_format("quota of %d kbytes.\n", kbytes(q.limit)));
                n += "\n";
                if (!qn::write_all(fd_.get(), n)) {
                    XMSG(4, "*** Error *** Cannot write to file %s", path.c_str());
                    rollback();
                }
            }
            return finish(DLV_QUOTA);
        }
    }

    int archfd = -1;
    std::string archname;
    Fd arch;
    if (req_.doarchive && qn::qnc_get(qn::M_ARCHIVE_IN_DIR)[0]) {
        archfd = open_archive(archname);
        arch.reset(archfd);
    }
    std::string head = size > 0 ? "\n" : "";
    const std::string sep = drop_separator(req_.revpath);
    head += sep;
    std::string archhead;
    if (archfd >= 0) {
        struct stat as {};
        archhead = fstat(archfd, &as) == 0 && as.st_size > 0 ? "\n" : "";
        archhead += sep;
    }
    DropFormat fmt(drop_format_options(true, req_.revpath, req_.rcpt));
    Copy copy{req_.msgfd, req_.msglen, fd_.get(), archfd};
    if (!copy.run(std::move(head), std::move(archhead), fmt)) {
        if (copy.rerr)
            XMSG(4, "*** Error *** Cannot read from file %s", req_.msgname.c_str());
        else
            XMSG(4, "*** Error *** Cannot write to file %s", path.c_str());
        rollback();
        return finish(DLV_FAIL);
    }
    arch.reset();
    written_ = copy.bytes;
    if (!regular_) {
        // A device (check_regulardrop false): nothing to own, nothing to sync.
        release_locks();
        if (fd_.reset() != 0) {
            XMSG(4, "** fclose() failed on dropfile %s", path.c_str());
            return finish(DLV_FAIL, false, false);
        }
        XMSG(4, "** fclose() succeeded on dropfile %s", path.c_str());
        return finish(DLV_OK);
    }
    umowner(fd_.get(), path.c_str(), req_.uid, req_.gid, &owner_);

    // Written: the next writer may go on while this copy is synced.
    release_locks();
    pending_ = 1;
    // owner_ is this descriptor's fstat, made once the file was ours.
    sync_request(fd_.get(), owner_, true, on_sync, serial_, 0);
    if (created_) {
        const std::string dir = dir_of(path);
        int d = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d < 0) {
            XMSG(4, "*** Error *** Cannot open the directory of %s to sync it: %s", path.c_str(),
                 err());
            syncerr_ = errno;
        } else {
            dirfd_.reset(d);
            pending_++;
            sync_request(dirfd_.get(), false, on_sync, serial_, 0);
        }
    }
    st_ = St::SYNC;
    return wait_event();
}

void DropWrite::rollback() {
    if (!regular_) return;
    if (ftruncate(fd_.get(), static_cast<off_t>(oldsize_)) != 0)
        XMSG(4, "*** Error *** Cannot cut dropfile %s back to %lld bytes: %s",
             req_.mailpath.c_str(), oldsize_, err());
}

// --- maildir --------------------------------------------------------------------

namespace {

// A directory of the maildir, made (0750, given to the user) when missing;
// opened without following a link.  -1 (errno set) when it cannot be.
int maildir_open(int at, const char* name, int uid, int gid) {
    bool made = mkdirat(at, name, 0750) == 0;
    if (!made && errno != EEXIST) return -1;
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && made) {
        if (fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
            XMSG(4, "*** Warning *** Can't set owner for drop file %s:%s\n", name, err());
        fchmod(fd, 0750);
    }
    return fd;
}

int rename_noreplace(int fromdir, const char* from, int todir, const char* to) {
    if (renameat2(fromdir, from, todir, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    if (linkat(fromdir, from, todir, to, 0) != 0) return -1;
    unlinkat(fromdir, from, 0);
    return 0;
}

}  // namespace

DropStep DropWrite::run_maildir() {
    std::string dir = req_.mailpath;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    for (;;) {
        switch (st_) {
            case St::START: {
                qn::lib_mkpath(dir.c_str());
                Fd md(maildir_open(AT_FDCWD, dir.c_str(), req_.uid, req_.gid));
                if (md) {
                    for (const char* sub : kMaildirDirs) {
                        Fd d(maildir_open(md.get(), sub, req_.uid, req_.gid));
                        if (!d) {
                            md.reset();
                            break;
                        }
                        if (strcmp(sub, "tmp") == 0) tmpdirfd_ = std::move(d);
                        if (strcmp(sub, "new") == 0) newdirfd_ = std::move(d);
                    }
                }
                if (!md) {
                    XMSG(4, "*** Error *** Cannot open dropfile %s for writing:%s", dir.c_str(),
                         err());
                    return finish(DLV_FAIL);
                }
                const Quota q = maildir_quota(req_);
                if (!cmd_checkfreespace(dir.c_str())) {
                    XMSG(4, "*** Error *** Not enough room to write to %s", dir.c_str());
                    return finish(DLV_FAIL);
                }
                const long long incoming = message_length(req_);
                if (incoming < 0) {
                    XMSG(3, "*** Error *** Cannot open file %s for reading:%s",
                         req_.msgname.c_str(), err());
                    return finish(DLV_FAIL);
                }
                const std::string dom = rcpt_domain(req_.rcpt);
                lang_set(dom.empty() ? qn::lib_domainname() : dom.c_str());
                if (q.on) {
                    const long long current = q.used > 0 ? q.used : 0;
                    const bool over = current + incoming > q.limit;
                    const bool big = req_.amaxmsg != 0 && incoming > req_.amaxmsg;
                    if (over || big) {
                        XMSG(4,
                             big ? "*** Warning *** user with dropfile %s exceeded request max "
                                   "message size"
                                 : "*** Warning *** user with dropfile %s exceeded quota",
                             dir.c_str());
                        if (q.limit >= current) {
                            std::string n = quota_head(
                                req_, big ? "Maximum message size exceeded" : "Quota exceeded");
                            n += big ? tr_format(
                                           "%s attempted to send a message to you, but the "
                                           "message exceeded your\nrequested maximum "
                                           "message size of %d kbytes.\n",
                                           req_.revpath.c_str(),
                                           static_cast<int>(std::clamp<long long>(
                                               req_.amaxmsg / 1024, 0, INT_MAX)))
                                     : tr_format(
                                           "%s attempted to send a message to you, but you "
                                           "had exceeded your mail\nquota of %d kbytes.\n",
                                           req_.revpath.c_str(),
                                           static_cast<int>(
                                               std::clamp<long long>(q.limit / 1024, 0, INT_MAX)));
                            n += "\n";
                            maildir_notice(n);
                        }
                        return finish(big ? DLV_MAXMSG : DLV_QUOTA);
                    }
                }
                if (!maildir_create()) return finish(DLV_FAIL);
                if (qn::qnc_true(qn::M_LOG_DROPSIZE))
                    XMSG(4, "** Dropfile %s was %d bytes when opened", tmpname_.c_str(), 0);
                DropFormat fmt(drop_format_options(false, req_.revpath, req_.rcpt));
                Copy copy{req_.msgfd, req_.msglen, fd_.get(), -1};
                if (!copy.run("", "", fmt)) {
                    if (copy.rerr)
                        XMSG(4, "*** Error *** Cannot read from file %s", req_.msgname.c_str());
                    else
                        XMSG(4, "*** Error *** Cannot write to file %s", tmpname_.c_str());
                    return finish(DLV_FAIL);
                }
                written_ = copy.bytes;
                umowner(fd_.get(), (dir + "/new/" + tmpname_).c_str(), req_.uid, req_.gid);
                pending_ = 1;
                sync_request(fd_.get(), true, on_sync, serial_, 0);
                st_ = St::SYNC;
                return wait_event();
            }
            case St::SYNC: {
                if (pending_ > 0) return wait_event();
                if (syncerr_) {
                    XMSG(4, "*** Error *** Cannot sync dropfile %s: %s", tmpname_.c_str(),
                         strerror(syncerr_));
                    return finish(DLV_FAIL, false, false);
                }
                if (qn::qnc_true(qn::M_LOG_DROPSIZE))
                    XMSG(4,
                         "** Dropfile %s was %d bytes when closed, after having %d bytes written "
                         "to it",
                         tmpname_.c_str(), static_cast<int>(std::min<long long>(written_, INT_MAX)),
                         static_cast<int>(std::min<long long>(written_, INT_MAX)));
                if (fd_.reset() != 0) {
                    XMSG(4, "*** Error *** Cannot write to file %s", tmpname_.c_str());
                    return finish(DLV_FAIL, false, false);
                }
                if (!maildir_move()) return finish(DLV_FAIL, false, false);
                pending_ = 1;
                sync_request(newdirfd_.get(), false, on_sync, serial_, 0);
                st_ = St::DIRSYNC;
                return wait_event();
            }
            case St::DIRSYNC:
                if (pending_ > 0) return wait_event();
                if (syncerr_) {
                    XMSG(4, "*** Error *** Cannot sync the maildir %s: %s", dir.c_str(),
                         strerror(syncerr_));
                    return finish(DLV_FAIL, false, false);
                }
                return finish(DLV_OK);
            default:
                return finish(DLV_FAIL);
        }
    }
}

// A new file in "tmp" under a name nobody else holds.
bool DropWrite::maildir_create() {
    std::string tmpdir = req_.mailpath;
    while (tmpdir.size() > 1 && tmpdir.back() == '/') tmpdir.pop_back();
    tmpdir += "/tmp/";
    for (int i = 0; i < kMaildirNameTries; i++) {
        std::string name = qn::lib_maildirname(tmpdir.c_str());
        int fd = openat(tmpdirfd_.get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fd_.reset(fd);
            tmpname_ = name;
            return true;
        }
        if (errno != EEXIST) break;
    }
    XMSG(4, "*** Error *** Cannot open dropfile %s for writing:%s", tmpdir.c_str(), err());
    return false;
}

// From "tmp" into "new" under the same name, or a free one beside it.
bool DropWrite::maildir_move() {
    std::string to = tmpname_;
    for (int i = 1; i <= kMaildirNameTries; i++) {
        if (rename_noreplace(tmpdirfd_.get(), tmpname_.c_str(), newdirfd_.get(), to.c_str()) == 0) {
            tmpname_.clear();
            return true;
        }
        if (errno != EEXIST) break;
        to = tmpname_ + "." + std::to_string(i);
    }
    XMSG(4, "*** Error *** Cannot move %s into the maildir %s: %s", tmpname_.c_str(),
         req_.mailpath.c_str(), err());
    return false;
}

// The notice of a refused message: a file of its own, like a message.
void DropWrite::maildir_notice(const std::string& text) {
    if (!maildir_create()) return;
    if (!qn::write_all(fd_.get(), text)) {
        XMSG(4, "*** Error *** Cannot write to file %s", tmpname_.c_str());
        unlinkat(tmpdirfd_.get(), tmpname_.c_str(), 0);
        tmpname_.clear();
        fd_.reset();
        return;
    }
    umowner(fd_.get(), tmpname_.c_str(), req_.uid, req_.gid);
    fd_.reset();
    if (!maildir_move()) {
        unlinkat(tmpdirfd_.get(), tmpname_.c_str(), 0);
        tmpname_.clear();
    }
}

// --- for tests ------------------------------------------------------------------

void drop_reset_for_test() {
    D().turns.clear();
    D().writers.clear();
}
int drop_writers() { return static_cast<int>(D().writers.size()); }

}  // namespace mta
