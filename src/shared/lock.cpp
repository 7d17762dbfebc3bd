// lock.cpp - file locks (myflock) and dot-locks.
//
// myflock hands the flock bits to flock, or turns them into one fcntl
// record lock over the whole file.
//
// Dot-locks.  For a locked file F the unit makes its private file
// "F.lock_<me>" (O_EXCL, 0600, never through a symbolic link) and links it
// to "F.lock".  Whatever link() answers, the lock is ours only when the
// private file then has two links and F.lock is that file: over NFS the
// answer of a link that was made can be lost, and a link that failed leaves
// one link.  A waiter leaves "F.waiting" for the holder to see.
//
// A held lock that the program releases goes into the held list first, so
// that the next delivery to the same drop file costs no file-system work;
// dotlock_idle gives up what lay unused for two seconds.  When the holder
// takes such a lock again more than three seconds after it entered the list
// and a waiter's marker is there, it hands every held lock over and queues
// behind the waiter.
//
// Stale locks: a lock file, or our own private file, is broken only when its
// modification time is more than the stale age ago.  The waiter moves a
// stale F.lock aside under a name of its own and removes it only when it is
// still the file it judged, so that a fresh lock made meanwhile by another
// waiter is put back rather than lost.
//
// dotlock_try is one pass of the taking; it never sleeps.  What the pass
// would have waited for (10 ms after leaving the marker, 50 ms after a bad
// link count, 500 ms after a lost lock, the rests of a hand-over) becomes
// next_ms in the caller's DotlockTry.  The dotlock_get family drives it with
// real pauses for programs that have no loop.
#include "shared/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "shared/clock.h"
#include "shared/lock_internal.h"

namespace qn {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr int kBadLinkReports = 10;  // link-count-1 sightings logged per wait
constexpr long long kMarkerPauseMs = 10;
constexpr long long kBadLinkPauseMs = 50;
constexpr long long kLostPauseMs = 500;
constexpr long long kHandoverPauseMs = 1000;
constexpr long long kHandoverRestMs = 1000;
constexpr long long kReportEveryMs = 1000;

// The names of one lock, all within kDotlockNameMax.
struct Names {
    std::string lock;     // F.lock
    std::string priv;     // F.lock_<me>
    std::string aside;    // F.lock.stale_<me>, where a stale lock is judged
    std::string waiting;  // F.waiting (F cut to 300 characters)
};

// --- output -----------------------------------------------------------------

template <class... A>
void say(const char* fmt, A... a) {
    const LockState& s = lock_state();
    if (s.msg && !s.silent) s.msg(fmt, a...);
}

// Lines that stand even in silent mode: failures the administrator must see.
template <class... A>
void shout(const char* fmt, A... a) {
    const LockState& s = lock_state();
    if (s.msg) s.msg(fmt, a...);
}

// The idle release and the hand-over pause (the POP side's error log).
template <class... A>
void say_err(const char* fmt, A... a) {
    const LockState& s = lock_state();
    lock_msgfn fn = s.err ? s.err : s.msg;
    if (fn && !s.silent) fn(fmt, a...);
}

// --- time ---------------------------------------------------------------------

long long now_ms() { return clock_ms(); }

int secs(long long ms) { return static_cast<int>(ms / 1000); }

// Seconds since the file was last modified, by the unit's clock.
long long age_of(const struct stat& st, long long now) {
    return now / 1000 - static_cast<long long>(st.st_mtime);
}

lock_pausefn g_pause = nullptr;  // a test's stand-in for the real pause

// Waits ms for the waiting calls.
void pause_ms(long long ms) {
    if (ms <= 0) return;
    if (g_pause) {
        g_pause(ms);
        return;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// --- state --------------------------------------------------------------------

std::string form_me(const std::string& id) {
    std::string me = std::to_string(static_cast<long long>(getpid())) + "_";
    for (char c : id) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n') break;
        me.push_back(u < 0x20 || u == 0x7f || c == '/' ? '_' : c);
    }
    return me;
}

// A forked child holds none of its parent's locks and needs a name of its own.
void check_pid() {
    LockState& s = lock_state();
    if (s.pid == getpid()) return;
    s.pid = getpid();
    s.me = form_me(s.id);
    s.locks.clear();
    s.inuse.clear();
}

bool make_names(const char* fname, Names& n) {
    const std::string f = fname;
    const std::string& me = lock_state().me;
    n.lock = f + ".lock";
    n.priv = n.lock + "_" + me;
    n.aside = n.lock + ".stale_" + me;
    n.waiting = f.substr(0, kDotlockWaitingBase) + ".waiting";
    if (f.empty() || n.aside.size() > kDotlockNameMax || n.priv.size() > kDotlockNameMax) {
        shout("lock: name too long or empty %.90s\n", fname);
        return false;
    }
    return true;
}

std::list<LOCKLIST>::iterator find_held(const std::string& fname) {
    auto& l = lock_state().locks;
    return std::find_if(l.begin(), l.end(), [&](const LOCKLIST& e) { return e.fname == fname; });
}

bool in_use(const std::string& fname) {
    const auto& u = lock_state().inuse;
    return std::find(u.begin(), u.end(), fname) != u.end();
}

void set_in_use(const std::string& fname, bool on) {
    auto& u = lock_state().inuse;
    u.remove(fname);
    if (on) u.push_front(fname);
}

// --- files ---------------------------------------------------------------------

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

void unlink_quiet(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        shout("unlock: remove (%s) %s\n", path.c_str(), strerror(errno));
}

// Removes F.lock, but nothing that is not a regular file.
void remove_lockfile(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode)) {
        shout("Remove failed because lock file was not a regular file %.90s\n", path.c_str());
        return;
    }
    unlink_quiet(path);
}

// True when the private file is linked to F.lock: the lock is ours.
bool verify(const Names& n) {
    struct stat ps, ls;
    if (lstat(n.priv.c_str(), &ps) != 0) {
        say("lock: stat failed on lockfile %s %s\n", n.priv.c_str(), strerror(errno));
        return false;
    }
    if (!S_ISREG(ps.st_mode) || ps.st_nlink != 2) {
        say("lock: Only %d links so we couldn't possibly have the lock\n",
            static_cast<int>(ps.st_nlink));
        return false;
    }
    if (lstat(n.lock.c_str(), &ls) != 0) {
        say("lock: stat failed on lockfile %s %s\n", n.lock.c_str(), strerror(errno));
        return false;
    }
    if (!same_file(ps, ls)) {
        say("lock: %d %d %s\n", static_cast<int>(ps.st_ino), static_cast<int>(ps.st_nlink),
            n.priv.c_str());
        say("lock: %d %d %s\n", static_cast<int>(ls.st_ino), static_cast<int>(ls.st_nlink),
            n.lock.c_str());
        say("lock: The lock is linked to the wrong FILE (%s) (%s)!!!!\n", n.priv.c_str(),
            n.lock.c_str());
        return false;
    }
    return true;
}

// Breaks a stale F.lock; one that is not a regular file is never removed
// and said once per wait.  True when it was broken.
bool clear_stale(const Names& n, DotlockTry& t, const struct stat& ls, long long now);

// Removes the stale F.lock that was judged as seen.  It is moved aside
// first: when what arrives there is another file (a waiter broke the same
// stale lock and took the lock anew meanwhile), it is linked back.
void break_stale(const Names& n, const struct stat& seen) {
    if (!S_ISREG(seen.st_mode)) {
        shout("Remove failed because lock file was not a regular file %.90s\n", n.lock.c_str());
        return;
    }
    if (rename(n.lock.c_str(), n.aside.c_str()) != 0) {
        if (errno != ENOENT) shout("unlock: remove (%s) %s\n", n.lock.c_str(), strerror(errno));
        return;
    }
    struct stat st;
    if (lstat(n.aside.c_str(), &st) == 0 && !same_file(st, seen)) {
        if (link(n.aside.c_str(), n.lock.c_str()) != 0)
            shout("lock: could not put back the lock %s %s\n", n.lock.c_str(), strerror(errno));
    }
    unlink_quiet(n.aside);
}

// Breaks the lock: our private file goes, and F.lock when it is the stale
// file seen (or our own private file, which is then stale too).
void break_lock(const Names& n, const struct stat* seen_lock) {
    struct stat ps, ls;
    if (!seen_lock && lstat(n.priv.c_str(), &ps) == 0 && lstat(n.lock.c_str(), &ls) == 0 &&
        same_file(ps, ls)) {
        seen_lock = &ls;
    }
    unlink_quiet(n.priv);
    if (seen_lock) break_stale(n, *seen_lock);
}

bool clear_stale(const Names& n, DotlockTry& t, const struct stat& ls, long long now) {
    if (!S_ISREG(ls.st_mode)) {
        if (!t.said_notreg)
            shout("Remove failed because lock file was not a regular file %.90s\n", n.lock.c_str());
        t.said_notreg = true;
        return false;
    }
    say("lock: File %s is %d seconds old, clearing it\n", n.lock.c_str(),
        static_cast<int>(age_of(ls, now)));
    break_lock(n, &ls);
    return true;
}

void release_real(const std::string& fname) {
    Names n;
    if (!make_names(fname.c_str(), n)) return;
    say("lock: really freeing lock %s\n", n.lock.c_str());
    if (!verify(n)) {
        unlink_quiet(n.priv);
        say("lock: Lock doesn't seem to exist, so not freeing it2\n");
        return;
    }
    unlink_quiet(n.priv);
    remove_lockfile(n.lock);
}

// Releases every held lock but those in use (a hand-over), or all of them.
void release_all(bool also_in_use) {
    LockState& s = lock_state();
    std::list<LOCKLIST> keep;
    while (!s.locks.empty()) {
        LOCKLIST e = std::move(s.locks.front());
        s.locks.pop_front();
        if (in_use(e.fname)) {
            if (!also_in_use) keep.push_back(std::move(e));
            continue;  // released below, once
        }
        release_real(e.fname);
    }
    s.locks = std::move(keep);
    if (!also_in_use) return;
    while (!s.inuse.empty()) {
        const std::string fname = s.inuse.front();
        s.inuse.pop_front();
        release_real(fname);
    }
}

void idle_release(long long now) {
    LockState& s = lock_state();
    for (;;) {
        auto it = std::find_if(s.locks.begin(), s.locks.end(), [&](const LOCKLIST& e) {
            return now - e.lastused > kDotlockIdleMs && !in_use(e.fname);
        });
        if (it == s.locks.end()) return;
        const std::string fname = it->fname;
        say_err("lock: Freeing lock %s after %d seconds\n", fname.c_str(),
                secs(now - it->lastused));
        s.locks.erase(it);
        release_real(fname);
    }
}

// Leaves the marker that asks the holder to give the lock up; one that is
// there already stays as it is.
DotlockStatus wait_pass(const Names& n, DotlockTry& t, long long now) {
    const int fd =
        open(n.waiting.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
        close(fd);
        t.made_waiting = true;
    }
    t.next_ms = now + kMarkerPauseMs;
    return DL_BUSY;
}

DotlockStatus finish(DotlockTry& t, DotlockStatus r, const Names& n) {
    if (t.made_waiting && r != DL_HELD) unlink_quiet(n.waiting);
    t.phase = DotlockTry::Phase::fresh;
    return r;
}

// A lock taken again is as young as a new one: its time is what waiters
// judge staleness by (F.lock is the same file as the private one).
void renew(const Names& n, long long now) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(now / 1000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((now % 1000) * 1000000);
    if (utimensat(AT_FDCWD, n.priv.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        say("lock: could not renew the time of %s %s\n", n.priv.c_str(), strerror(errno));
}

// Our private file is linked: the lock is taken.
DotlockStatus got_it(const Names& n, DotlockTry& t) {
    set_in_use(t.fname, true);
    if (t.made_waiting) unlink_quiet(n.waiting);
    t.made_waiting = false;
    t.phase = DotlockTry::Phase::fresh;
    return DL_HELD;
}

// One pass of the taking proper.
DotlockStatus take_pass(const Names& n, DotlockTry& t, long long now) {
    const long long waited = now - t.start_ms;
    if (waited > static_cast<long long>(t.wait) * 1000) {
        shout("lock: Bother, couldn't lock the darned file %s\n", n.lock.c_str());
        return finish(t, DL_TIMEOUT, n);
    }
    if (waited / kReportEveryMs > t.last_report) {
        t.last_report = waited / kReportEveryMs;
        say("Trying to get a lock %d %d\n", secs(waited), t.wait);
        idle_release(now);
    }

    struct stat ls;
    if (lstat(n.lock.c_str(), &ls) == 0) {
        if (age_of(ls, now) > t.too_old) {
            clear_stale(n, t, ls, now);
        } else if (ls.st_nlink == 1 && t.badlinks < kBadLinkReports) {
            ++t.badlinks;
            say("lock: File %s has bad link count checking again %d %d/10\n", n.lock.c_str(),
                static_cast<int>(ls.st_nlink), t.badlinks);
        }
    }

    struct stat ps;
    if (lstat(n.priv.c_str(), &ps) == 0) {
        if (age_of(ps, now) > t.too_old) {
            say("lock: File %s is %d seconds old, clearing it\n", n.priv.c_str(),
                static_cast<int>(age_of(ps, now)));
            break_lock(n, nullptr);
        } else {
            if (!t.said_exists)
                say("lock: File already exists %s %s\n", n.priv.c_str(), n.lock.c_str());
            t.said_exists = true;
            return wait_pass(n, t, now);
        }
    }

    const int fd =
        open(n.priv.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        shout("Could not create (%s) %s\n", n.priv.c_str(), strerror(errno));
        return finish(t, DL_ERROR, n);
    }
    close(fd);

    if (link(n.priv.c_str(), n.lock.c_str()) == 0) {
        say("lock: We got the lock, yay %s\n", n.lock.c_str());
        if (verify(n)) return got_it(n, t);
        unlink_quiet(n.priv);
        say("lock: Bugger the lock is missing, better try again\n");
        t.next_ms = now + kLostPauseMs;
        return DL_BUSY;
    }
    const int lerr = errno;
    if (!t.said_notyet) say("Couldn't get the lock yet %s %s\n", n.lock.c_str(), strerror(lerr));
    t.said_notyet = true;

    if (lstat(n.lock.c_str(), &ls) != 0) {
        const int e = errno;
        unlink_quiet(n.priv);
        say("lock: fstat failed %s %s\n", n.lock.c_str(), strerror(e));
        return wait_pass(n, t, now);
    }
    // The link may have been made although its answer was lost (NFS).
    if (ls.st_nlink == 2 && lstat(n.priv.c_str(), &ps) == 0 && same_file(ps, ls)) {
        say("lock: thats odd, we did get the lock, thats very odd, checking again to be sure\n");
        if (verify(n)) return got_it(n, t);
    }
    unlink_quiet(n.priv);
    if (ls.st_nlink < 2) {
        say("lock: link count wrong %d will try again (%s)\n", static_cast<int>(ls.st_nlink),
            n.lock.c_str());
        t.next_ms = now + kBadLinkPauseMs;
        return DL_BUSY;
    }
    if (-age_of(ls, now) > kDotlockClockSkew)
        shout(
            "lock: time on file systems don't match, you MUST sync your time better, current "
            "diff at least %d seconds\n",
            static_cast<int>(-age_of(ls, now)));
    if (age_of(ls, now) > t.too_old && clear_stale(n, t, ls, now)) {
        t.next_ms = now;
        return DL_BUSY;
    }
    return wait_pass(n, t, now);
}

// The first pass: a lock in the held list is taken again without file work,
// unless it has been ours for a while and somebody waits for it.
DotlockStatus reuse_pass(const Names& n, DotlockTry& t, long long now) {
    idle_release(now);
    LockState& s = lock_state();
    auto it = find_held(t.fname);
    t.phase = DotlockTry::Phase::taking;
    if (it == s.locks.end()) return take_pass(n, t, now);
    it->lastused = now;
    if (now - it->got > kDotlockReuseMs) {
        struct stat ws;
        if (lstat(n.waiting.c_str(), &ws) == 0) {
            unlink_quiet(n.waiting);
            say("lock: Process waiting so releasing lock %s we've had for too long, %d seconds\n",
                t.fname.c_str(), secs(now - it->got));
            t.phase = DotlockTry::Phase::handover;
            const bool recent = std::any_of(s.locks.begin(), s.locks.end(), [&](const LOCKLIST& e) {
                return now - e.lastused < kDotlockReuseMs && !in_use(e.fname);
            });
            if (recent) {
                say_err("Sleeping 1 second as some locks were not old enough\n");
                t.next_ms = now + kHandoverPauseMs;
            }
            return DL_BUSY;  // released on the next pass
        }
        it->got = now;
    }
    // Still ours?  Somebody may have judged it stale and broken it.
    if (verify(n)) {
        renew(n, now);
        return got_it(n, t);
    }
    s.locks.erase(it);
    unlink_quiet(n.priv);
    return take_pass(n, t, now);
}

DotlockStatus try_pass(const Names& n, DotlockTry& t, long long now);

}  // namespace

LockState& lock_state() {
    static LockState s;
    return s;
}

void lock_set_pause_for_test(lock_pausefn pause) { g_pause = pause; }

void lock_reset_for_test() {
    lock_state() = LockState{};
    g_pause = nullptr;
}

// --- myflock --------------------------------------------------------------------

void myflock_set_fcntl(int on) { lock_state().use_fcntl = on ? 1 : 0; }

const char* myflock_style() {
    return lock_state().use_fcntl ? "flock_fcntl_enabled" : "flock_fcntl_disabled";
}

int myflock(int fd, int op) {
    if (!lock_state().use_fcntl) return flock(fd, op);
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end, however long the file grows
    fl.l_type = (op & kLockExclusive) ? F_WRLCK : (op & kLockShared) ? F_RDLCK : F_UNLCK;
    if (fcntl(fd, (op & kLockNonBlock) ? F_SETLK : F_SETLKW, &fl) == -1) {
        if (errno == EACCES) errno = EWOULDBLOCK;
        return -1;
    }
    return 0;
}

// --- dot-locks --------------------------------------------------------------------

void dotlock_setid(const char* id, lock_msgfn msg, lock_msgfn err) {
    LockState& s = lock_state();
    if (s.enabled) {
        check_pid();
        release_all(true);
    }
    s.msg = msg;
    s.err = err;
    s.id = id ? id : "";
    const std::size_t cut = s.id.find_first_of("\r\n");
    if (cut != std::string::npos) s.id.erase(cut);
    s.enabled = !s.id.empty();
    s.pid = getpid();
    s.me = form_me(s.id);
    s.locks.clear();
    s.inuse.clear();
}

DotlockStatus dotlock_try(const char* fname, int wait, int too_old, DotlockTry& t) {
    LockState& s = lock_state();
    if (!s.enabled) return DL_HELD;
    check_pid();
    const long long now = now_ms();
    if (t.phase == DotlockTry::Phase::fresh || !fname || t.fname != fname) {
        dotlock_abandon(t);  // a wait for another file ends here
        t.fname = fname ? fname : "";
        t.wait = std::max(wait, 0);
        t.too_old = std::clamp(too_old, kDotlockStaleMin, kDotlockStaleMax);
        t.start_ms = now;
        t.phase = DotlockTry::Phase::reuse;
    }
    Names n;
    if (!make_names(t.fname.c_str(), n)) return finish(t, DL_ERROR, n);
    const DotlockStatus r = now < t.next_ms ? DL_BUSY : try_pass(n, t, now);
    if (r == DL_BUSY) wake_at(t.next_ms);
    return r;
}

namespace {

DotlockStatus try_pass(const Names& n, DotlockTry& t, long long now) {
    switch (t.phase) {
        case DotlockTry::Phase::fresh:
        case DotlockTry::Phase::reuse:
            return reuse_pass(n, t, now);
        case DotlockTry::Phase::handover:
            release_all(false);
            t.phase = DotlockTry::Phase::resting;
            t.next_ms = now + kHandoverRestMs;
            return DL_BUSY;
        case DotlockTry::Phase::resting:
            t.phase = DotlockTry::Phase::taking;
            return take_pass(n, t, now);
        case DotlockTry::Phase::taking:
            return take_pass(n, t, now);
    }
    return DL_BUSY;
}

}  // namespace

void dotlock_abandon(DotlockTry& t) {
    Names n;
    if (t.made_waiting && lock_state().enabled && make_names(t.fname.c_str(), n))
        unlink_quiet(n.waiting);
    t = DotlockTry{};
}

long long dotlock_retry_in(const DotlockTry& t) {
    if (t.phase == DotlockTry::Phase::fresh) return 0;
    return std::max(0LL, t.next_ms - now_ms());
}

int dotlock_get_nowrite(const char* fname, int wait, int force, int too_old) {
    if (!lock_state().enabled) return 1;
    DotlockTry t;
    for (;;) {
        switch (dotlock_try(fname, wait, too_old, t)) {
            case DL_HELD:
                return 1;
            case DL_TIMEOUT:
                return force;
            case DL_ERROR:
                return 0;
            case DL_BUSY:
                pause_ms(std::max(1LL, dotlock_retry_in(t)));
                break;
        }
    }
}

int dotlock_get(const char* fname, int wait, int force, int too_old) {
    return dotlock_get_nowrite(fname, std::max(wait, kDotlockMinWait), force, too_old);
}

int dotlock_get_wait(const char* fname) { return dotlock_get(fname, 10, 1, 100); }

int dotlock_free(const char* fname) {
    LockState& s = lock_state();
    if (!s.enabled || !fname) return 1;
    check_pid();
    const long long now = now_ms();
    set_in_use(fname, false);
    auto it = find_held(fname);
    if (it != s.locks.end())
        it->lastused = now;
    else
        s.locks.push_front(LOCKLIST{fname, now, now});
    idle_release(now);
    return 1;
}

int dotlock_free_nowrite(const char* fname) {
    LockState& s = lock_state();
    if (!s.enabled || !fname) return 1;
    check_pid();
    // A held entry left behind would let a later take of the same file
    // succeed without the lock.
    auto it = find_held(fname);
    if (it != s.locks.end()) s.locks.erase(it);
    set_in_use(fname, false);
    release_real(fname);
    return 1;
}

int dotlock_free_now(const char* fname) {
    if (!lock_state().enabled) return 1;
    dotlock_free(fname);
    dotlock_exit();
    return 1;
}

void dotlock_idle() {
    if (!lock_state().enabled) return;
    check_pid();
    idle_release(now_ms());
}

void dotlock_exit() {
    if (!lock_state().enabled) return;
    check_pid();
    release_all(true);
}

int dotlock_exists(const char* fname, int max_age, int verbose) {
    if (!lock_state().enabled) return 1;
    struct stat st;
    if (!fname || stat(fname, &st) != 0) {
        if (verbose && fname && errno != ENOENT)
            shout("lock: Unusual error checking if dotlock file exists (%s) (%s) \n", fname,
                  strerror(errno));
        return 0;
    }
    const long long age = age_of(st, now_ms());
    if (age <= max_age) return 1;
    if (verbose)
        say("Ignoring OLD lock file (%s) %d minutes old\n", fname, static_cast<int>(age / 60));
    return 2;
}

long long dotlock_size(const char* fname) {
    if (!lock_state().enabled) return 1;
    struct stat st;
    if (!fname || stat(fname, &st) != 0) return 0;
    return static_cast<long long>(st.st_size);
}

}  // namespace qn
