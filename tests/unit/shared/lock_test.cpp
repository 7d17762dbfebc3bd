// lock_test.cpp - file locks and dot-locks on real files in a temporary
// directory: myflock in both styles against a second process, dot-locks
// taken, refused, waited for and handed over between processes, stale and
// foreign lock files, symbolic links never followed, the lazy release with
// dotlock_idle, and the single-attempt dotlock_try that loops drive.
//
// The suite's clock is fixed at the real time when a test starts and moved
// by the test, so no test waits out a real time-out; the pause of the
// waiting calls advances it instead of sleeping.  Only the hand-over to a waiting
// process waits in real time, for the other process to act.
#include "shared/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "shared/clock.h"
#include "shared/lock_internal.h"
#include "testutil.h"

namespace {

std::vector<std::string> g_msgs;
std::vector<std::string> g_errs;

int capture_msg(const char* fmt, ...) {
    char buf[2000];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_msgs.emplace_back(buf);
    return 0;
}

int capture_err(const char* fmt, ...) {
    char buf[2000];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_errs.emplace_back(buf);
    return 0;
}

bool said(const std::string& needle) { return testutil::any_contains(g_msgs, needle); }

int said_count(const std::string& needle) {
    int n = 0;
    for (const auto& m : g_msgs) n += m.find(needle) != std::string::npos;
    return n;
}

long long real_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct stat lst(const std::string& p) {
    struct stat st;
    std::memset(&st, 0, sizeof st);
    lstat(p.c_str(), &st);
    return st;
}

// Sets the modification time of path (not following a link) to t seconds.
void set_mtime(const std::string& path, long long t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void touch(const std::string& path) { testutil::write_file(path, ""); }

// A second process that takes and releases locks on command, one line per
// command and one line of answer:
//   get F WAIT FORCE OLD   dotlock_get_nowrite      -> 1 or 0
//   try F WAIT OLD         one dotlock_try          -> the status number
//   free F | freenow F     dotlock_free | dotlock_free_nowrite
//   exit                   dotlock_exit
//   realclock              the real clock from now on
//   style N                myflock_set_fcntl(N)
//   flock F OP             opens F (kept open) and myflock -> "rc errno"
//   quit                   ends the process
class Holder {
  public:
    Holder() {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(to[1]);
            close(from[0]);
            serve(to[0], from[1]);
            _exit(0);
        }
        close(to[0]);
        close(from[1]);
        out_ = to[1];
        in_ = from[0];
    }
    ~Holder() {
        if (pid_ > 0) {
            send("quit");
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) close(out_);
        if (in_ >= 0) close(in_);
    }
    bool ok() const { return pid_ > 0; }

    void send(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(write(out_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The next answer line, "" when none came within timeout_ms.
    std::string reply(int timeout_ms = 10000) {
        std::string line;
        const long long end = real_ms() + timeout_ms;
        for (;;) {
            const auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            const long long left = end - real_ms();
            if (left <= 0) return "";
            struct pollfd p = {in_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char b[256];
            const ssize_t n = read(in_, b, sizeof b);
            if (n <= 0) return "";
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }
    // True when an answer line is waiting already.
    bool answered() {
        struct pollfd p = {in_, POLLIN, 0};
        return buf_.find('\n') != std::string::npos || poll(&p, 1, 0) > 0;
    }
    std::string ask(const std::string& cmd) {
        send(cmd);
        return reply();
    }

  private:
    static void serve(int in, int out) {
        FILE* f = fdopen(in, "r");
        char line[2000];
        qn::DotlockTry t;
        int fd = -1;
        while (f && fgets(line, sizeof line, f)) {
            std::istringstream is(line);
            std::string cmd, path;
            is >> cmd;
            std::string answer = "ok";
            if (cmd == "quit") break;
            if (cmd == "get") {
                int wait = 0, force = 0, old = 0;
                is >> path >> wait >> force >> old;
                answer = std::to_string(qn::dotlock_get_nowrite(path.c_str(), wait, force, old));
            } else if (cmd == "try") {
                int wait = 0, old = 0;
                is >> path >> wait >> old;
                answer =
                    std::to_string(static_cast<int>(qn::dotlock_try(path.c_str(), wait, old, t)));
            } else if (cmd == "free") {
                is >> path;
                qn::dotlock_free(path.c_str());
            } else if (cmd == "freenow") {
                is >> path;
                qn::dotlock_free_nowrite(path.c_str());
            } else if (cmd == "exit") {
                qn::dotlock_exit();
            } else if (cmd == "realclock") {
                qn::clock_release_for_test();
                qn::lock_set_pause_for_test(nullptr);
            } else if (cmd == "style") {
                int on = 0;
                is >> on;
                qn::myflock_set_fcntl(on);
            } else if (cmd == "flock") {
                int op = 0;
                is >> path >> op;
                if (fd < 0) fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
                const int rc = qn::myflock(fd, op);
                answer = std::to_string(rc) + " " + std::to_string(rc ? errno : 0);
            }
            answer += "\n";
            if (write(out, answer.data(), answer.size()) < 0) break;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string buf_;
};

class Lock : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("lock_");
        ASSERT_FALSE(dir_.empty());
        g_msgs.clear();
        g_errs.clear();
        qn::lock_reset_for_test();
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        qn::clock_set_for_test(ts.tv_sec, ts.tv_nsec / 1000);
        qn::lock_set_pause_for_test([](long long ms) { qn::clock_advance_for_test(ms); });
        qn::dotlock_setid("t1", capture_msg, capture_err);
        f_ = dir_ + "/box";
    }
    void TearDown() override {
        qn::dotlock_exit();
        qn::lock_reset_for_test();
        qn::clock_release_for_test();
        testutil::remove_tree(dir_);
    }

    static long long now_ms() { return qn::clock_ms(); }
    static long long now_s() { return qn::clock_now(); }
    static void advance(long long ms) { qn::clock_advance_for_test(ms); }
    std::string lockf() const { return f_ + ".lock"; }
    std::string privf() const { return f_ + ".lock_" + qn::lock_state().me; }
    std::string waitf() const { return f_ + ".waiting"; }
    // The lock as another program leaves it: a private file linked to F.lock.
    void foreign_hold(const std::string& f, long long mtime) {
        const std::string other = f + ".lock_99999_other";
        touch(other);
        ASSERT_EQ(link(other.c_str(), (f + ".lock").c_str()), 0);
        set_mtime(other, mtime);
    }
    // The lock is held by this process: its private file linked to F.lock.
    bool ours(const std::string& f) const {
        const std::string priv = f + ".lock_" + qn::lock_state().me;
        const struct stat p = lst(priv), l = lst(f + ".lock");
        return p.st_nlink == 2 && l.st_ino == p.st_ino && l.st_ino != 0;
    }
    // Names in the directory other than the locked file itself.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir_.c_str())) {
            while (struct dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != ".." && n != "box") names.push_back(n);
            }
            closedir(d);
        }
        return names;
    }

    std::string dir_;
    std::string f_;
};

// --- myflock ----------------------------------------------------------------

// In both styles a lock held by another process refuses a non-blocking
// exclusive lock with EWOULDBLOCK (never EACCES), shared locks go together,
// and the unlock lets the waiter in.
TEST_F(Lock, MyflockRefusesWhileAnotherProcessHoldsInBothStyles) {
    struct Style {
        int fcntl;
        const char* text;
    };
    for (const Style& s : {Style{0, "flock_fcntl_disabled"}, Style{1, "flock_fcntl_enabled"}}) {
        SCOPED_TRACE(s.text);
        qn::myflock_set_fcntl(s.fcntl);
        EXPECT_STREQ(qn::myflock_style(), s.text);
        const std::string path = dir_ + "/drop" + std::to_string(s.fcntl);
        Holder h;
        ASSERT_TRUE(h.ok());
        ASSERT_EQ(h.ask("style " + std::to_string(s.fcntl)), "ok");
        ASSERT_EQ(h.ask("flock " + path + " 2"), "0 0");

        const int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(qn::myflock(fd, qn::kLockExclusive | qn::kLockNonBlock), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        errno = 0;
        EXPECT_EQ(qn::myflock(fd, qn::kLockShared | qn::kLockNonBlock), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        if (s.fcntl) {
            // The record lock covers the whole file, however far it grows.
            struct flock fl;
            std::memset(&fl, 0, sizeof fl);
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = 1 << 30;
            fl.l_len = 1;
            ASSERT_EQ(fcntl(fd, F_GETLK, &fl), 0);
            EXPECT_NE(fl.l_type, F_UNLCK);
        }

        ASSERT_EQ(h.ask("flock " + path + " 8"), "0 0");
        EXPECT_EQ(qn::myflock(fd, qn::kLockExclusive | qn::kLockNonBlock), 0);
        EXPECT_EQ(qn::myflock(fd, qn::kLockUnlock), 0);

        // Shared locks go together; exclusive waits for the other's shared.
        ASSERT_EQ(h.ask("flock " + path + " 1"), "0 0");
        EXPECT_EQ(qn::myflock(fd, qn::kLockShared | qn::kLockNonBlock), 0);
        errno = 0;
        EXPECT_EQ(qn::myflock(fd, qn::kLockExclusive | qn::kLockNonBlock), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        EXPECT_EQ(qn::myflock(fd, qn::kLockUnlock), 0);
        close(fd);
    }
}

// --- dot-locks off ------------------------------------------------------------

TEST_F(Lock, WithoutAnIdEveryDotlockCallAnswersOneAndTouchesNothing) {
    qn::dotlock_setid("", capture_msg);
    qn::DotlockTry t;
    const char* f = f_.c_str();
    EXPECT_EQ(qn::dotlock_try(f, 0, 100, t), qn::DL_HELD);
    EXPECT_EQ(qn::dotlock_get(f, 1, 0, 100), 1);
    EXPECT_EQ(qn::dotlock_get_nowrite(f, 1, 0, 100), 1);
    EXPECT_EQ(qn::dotlock_get_wait(f), 1);
    EXPECT_EQ(qn::dotlock_free(f), 1);
    EXPECT_EQ(qn::dotlock_free_nowrite(f), 1);
    EXPECT_EQ(qn::dotlock_free_now(f), 1);
    EXPECT_EQ(qn::dotlock_exists(f, 10, 1), 1);
    EXPECT_EQ(qn::dotlock_size(f), 1);
    qn::dotlock_idle();
    qn::dotlock_exit();
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(qn::lock_state().locks.empty());
    EXPECT_TRUE(g_msgs.empty());
}

// --- taking and releasing -------------------------------------------------------

TEST_F(Lock, TakingLinksAPrivateFileThatTheRealReleaseRemoves) {
    ASSERT_EQ(qn::dotlock_get(f_.c_str(), 1, 0, 100), 1);
    EXPECT_TRUE(ours(f_));
    EXPECT_EQ(lst(privf()).st_mode & 07777, 0600u);
    EXPECT_EQ(lst(privf()).st_size, 0);
    EXPECT_EQ(privf(), f_ + ".lock_" + std::to_string(getpid()) + "_t1");
    EXPECT_TRUE(said("lock: We got the lock, yay " + lockf()));
    EXPECT_FALSE(testutil::exists(waitf()));

    EXPECT_EQ(qn::dotlock_free_nowrite(f_.c_str()), 1);
    EXPECT_TRUE(said("lock: really freeing lock " + lockf()));
    EXPECT_TRUE(leftovers().empty());
}

// The id names files: a line end cuts it, a '/' or a control byte cannot
// lead the private file elsewhere.
TEST_F(Lock, TheIdCannotLeadThePrivateFileOutOfTheDirectory) {
    qn::dotlock_setid("a/../b\x01x\nrest", capture_msg);
    ASSERT_EQ(qn::dotlock_get_nowrite(f_.c_str(), 1, 0, 100), 1);
    EXPECT_TRUE(testutil::exists(f_ + ".lock_" + std::to_string(getpid()) + "_a_.._b_x"));
    qn::dotlock_exit();
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(Lock, APrivateFileThatCannotBeMadeFailsAtOnceWhateverTheForce) {
    const std::string f = dir_ + "/missing/box";
    EXPECT_EQ(qn::dotlock_get(f.c_str(), 1, 1, 100), 0);
    EXPECT_TRUE(said("Could not create ("));
    qn::DotlockTry t;
    EXPECT_EQ(qn::dotlock_try(std::string(1000, 'x').c_str(), 1, 100, t), qn::DL_ERROR);
    EXPECT_EQ(qn::dotlock_try("", 1, 100, t), qn::DL_ERROR);
}

// --- another holder ---------------------------------------------------------------

// While another process holds the lock the waiter leaves its marker, gives
// up after its wait (at least 20 seconds for dotlock_get) with the force
// value, removes the marker it made, and never touches the holder's files.
TEST_F(Lock, AHeldLockIsRefusedUntilTheWaitRunsOut) {
    Holder h;
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(h.ask("get " + f_ + " 1 0 100"), "1");
    const struct stat held = lst(lockf());
    ASSERT_EQ(held.st_nlink, 2u);

    struct Case {
        bool nowrite;
        int wait, force;
        long long least_ms, most_ms;
    };
    const Case cases[] = {
        {true, 1, 0, 1000, 2000},     // the wait as given
        {true, 0, 1, 0, 1000},        // no wait at all: one pass, then force
        {false, 1, 0, 20000, 21000},  // at least 20 seconds
        {false, 1, 1, 20000, 21000},  // then the force value
        {false, 30, 0, 30000, 31000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.wait) + (c.nowrite ? " nowrite" : " get"));
        g_msgs.clear();
        const long long before = now_ms();
        const int r = c.nowrite ? qn::dotlock_get_nowrite(f_.c_str(), c.wait, c.force, 100)
                                : qn::dotlock_get(f_.c_str(), c.wait, c.force, 100);
        EXPECT_EQ(r, c.force);
        EXPECT_GE(now_ms() - before, c.least_ms);
        EXPECT_LE(now_ms() - before, c.most_ms);
        EXPECT_TRUE(said("lock: Bother, couldn't lock the darned file " + lockf()));
        EXPECT_EQ(said_count("Couldn't get the lock yet"), 1);
        EXPECT_FALSE(testutil::exists(waitf()));
        EXPECT_FALSE(testutil::exists(privf()));
        EXPECT_EQ(lst(lockf()).st_ino, held.st_ino);
        EXPECT_EQ(lst(lockf()).st_nlink, 2u);
    }
}

// A loop's single attempts: busy while held (the marker asks the holder),
// then held on the pass after the holder let go; the marker goes.
TEST_F(Lock, TryTakesTheLockOnAPassAfterTheHolderLetsGo) {
    Holder h;
    ASSERT_TRUE(h.ok());
    ASSERT_EQ(h.ask("get " + f_ + " 1 0 100"), "1");

    qn::DotlockTry t;
    EXPECT_EQ(qn::dotlock_try(f_.c_str(), 20, 100, t), qn::DL_BUSY);
    EXPECT_TRUE(testutil::exists(waitf()));
    EXPECT_EQ(lst(waitf()).st_mode & 07777, 0600u);
    EXPECT_FALSE(testutil::exists(privf()));
    EXPECT_GT(qn::dotlock_retry_in(t), 0);
    // Before next_ms a pass does no file work.
    EXPECT_EQ(qn::dotlock_try(f_.c_str(), 20, 100, t), qn::DL_BUSY);
    advance(qn::dotlock_retry_in(t));
    EXPECT_EQ(qn::dotlock_try(f_.c_str(), 20, 100, t), qn::DL_BUSY);

    ASSERT_EQ(h.ask("freenow " + f_), "ok");
    advance(qn::dotlock_retry_in(t));
    EXPECT_EQ(qn::dotlock_try(f_.c_str(), 20, 100, t), qn::DL_HELD);
    EXPECT_TRUE(ours(f_));
    EXPECT_FALSE(testutil::exists(waitf()));
    EXPECT_EQ(qn::dotlock_retry_in(t), 0);

    // A further try with the same record starts a new wait: this process's
    // own held lock is not in the held list, so it waits on itself.
    EXPECT_EQ(qn::dotlock_try(f_.c_str(), 0, 100, t), qn::DL_BUSY);
    EXPECT_TRUE(said("lock: File already exists"));
    advance(2000);
    EXPECT_EQ(qn::dotlock_try(f_.c_str(), 0, 100, t), qn::DL_TIMEOUT);
    EXPECT_TRUE(ours(f_));
}

// A loop that stops waiting (its session closed) takes back the marker it
// left, but not another waiter's.
TEST_F(Lock, AbandoningAWaitRemovesOnlyItsOwnMarker) {
    foreign_hold(f_, now_s());
    qn::DotlockTry t;
    ASSERT_EQ(qn::dotlock_try(f_.c_str(), 20, 100, t), qn::DL_BUSY);
    ASSERT_TRUE(testutil::exists(waitf()));
    qn::dotlock_abandon(t);
    EXPECT_FALSE(testutil::exists(waitf()));
    EXPECT_EQ(t.phase, qn::DotlockTry::Phase::fresh);

    // So does a record used next for another file.
    const std::string g = dir_ + "/other";
    ASSERT_EQ(qn::dotlock_try(f_.c_str(), 20, 100, t), qn::DL_BUSY);
    ASSERT_TRUE(testutil::exists(waitf()));
    EXPECT_EQ(qn::dotlock_try(g.c_str(), 20, 100, t), qn::DL_HELD);
    EXPECT_FALSE(testutil::exists(waitf()));

    touch(waitf());
    ASSERT_EQ(qn::dotlock_try(f_.c_str(), 20, 100, t), qn::DL_BUSY);
    qn::dotlock_abandon(t);
    EXPECT_TRUE(testutil::exists(waitf()));
}

// A lock is broken only when its file is older than the stale age (kept
// within 120 to 600 seconds), never because of its link count: a lock of
// another program with one link stays however often it is seen.
TEST_F(Lock, OnlyALockOlderThanTheStaleAgeIsBroken) {
    struct Case {
        long long age;
        int too_old;
        int links;
        bool broken;
    };
    const Case cases[] = {
        {121, 100, 2, true},   // 100 is raised to 120
        {110, 100, 2, false},  // (it ages by the wait of 5 seconds)
        {601, 3000, 2, true},  // 3000 is cut to 600
        {500, 3000, 2, false}, {200, 150, 1, true},
        {0, 100, 1, false},  // one link, fresh: seen many times, kept
        {100, 100, 1, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.age) + "s old, stale age " + std::to_string(c.too_old) +
                     ", links " + std::to_string(c.links));
        g_msgs.clear();
        const std::string f = dir_ + "/b" + std::to_string(n++);
        if (c.links == 2) {
            foreign_hold(f, now_s() - c.age);
        } else {
            touch(f + ".lock");
            set_mtime(f + ".lock", now_s() - c.age);
        }
        const ino_t ino = lst(f + ".lock").st_ino;
        const int r = qn::dotlock_get_nowrite(f.c_str(), 5, 0, c.too_old);
        if (c.broken) {
            EXPECT_EQ(r, 1);
            EXPECT_TRUE(said("lock: File " + f + ".lock is " + std::to_string(c.age) +
                             " seconds old, clearing it"));
            EXPECT_TRUE(ours(f));
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(lst(f + ".lock").st_ino, ino);
            EXPECT_FALSE(said("clearing it"));
            if (c.links == 1) {
                EXPECT_EQ(said_count("has bad link count checking again"), 10);
                EXPECT_TRUE(said("lock: link count wrong 1 will try again"));
            }
        }
        EXPECT_FALSE(testutil::exists(f + ".lock.stale_" + qn::lock_state().me));
        qn::dotlock_exit();
    }
}

// A lock file dated more than 30 seconds ahead is reported: the hosts'
// clocks disagree.
TEST_F(Lock, ALockFileFromTheFutureIsReported) {
    foreign_hold(f_, now_s() + 120);
    EXPECT_EQ(qn::dotlock_get_nowrite(f_.c_str(), 0, 0, 100), 0);
    EXPECT_TRUE(
        said("lock: time on file systems don't match, you MUST sync your time better, "
             "current diff at least 120 seconds"));
}

// Symbolic links where the unit's files go are never followed, written
// through or removed as locks.
TEST_F(Lock, SymbolicLinksAreNeverFollowed) {
    const std::string victim = dir_ + "/victim";
    testutil::write_file(victim, "keep");

    // F.lock a link, old: not a regular file, so not removed.
    ASSERT_EQ(symlink(victim.c_str(), lockf().c_str()), 0);
    set_mtime(lockf(), now_s() - 1000);
    EXPECT_EQ(qn::dotlock_get_nowrite(f_.c_str(), 1, 0, 100), 0);
    EXPECT_EQ(said_count("Remove failed because lock file was not a regular file"), 1);
    EXPECT_TRUE(S_ISLNK(lst(lockf()).st_mode));
    EXPECT_EQ(testutil::read_file(victim), "keep");

    ASSERT_EQ(unlink(lockf().c_str()), 0);

    // F.waiting a dangling link while the lock is held: the marker is not
    // made through it.
    const std::string target = dir_ + "/made_through_link";
    ASSERT_EQ(symlink(target.c_str(), waitf().c_str()), 0);
    foreign_hold(f_, now_s());
    EXPECT_EQ(qn::dotlock_get_nowrite(f_.c_str(), 1, 0, 100), 0);
    EXPECT_FALSE(testutil::exists(target));
    EXPECT_TRUE(S_ISLNK(lst(waitf()).st_mode));
    ASSERT_EQ(unlink(lockf().c_str()), 0);
    ASSERT_EQ(unlink(waitf().c_str()), 0);

    // The private name a link: the lock waits, the link's target stays.
    ASSERT_EQ(symlink(victim.c_str(), privf().c_str()), 0);
    EXPECT_EQ(qn::dotlock_get_nowrite(f_.c_str(), 1, 0, 100), 0);
    EXPECT_TRUE(said("lock: File already exists " + privf()));
    EXPECT_EQ(testutil::read_file(victim), "keep");
    EXPECT_FALSE(testutil::exists(lockf()));
}

// --- lazy release -------------------------------------------------------------------

// A released lock stays held for reuse; dotlock_idle gives up what lay
// unused for more than two seconds and keeps the rest.
TEST_F(Lock, LazyReleaseKeepsTheLockUntilItLiesIdle) {
    const std::string g = dir_ + "/other";
    ASSERT_EQ(qn::dotlock_get(f_.c_str(), 1, 0, 100), 1);
    ASSERT_EQ(qn::dotlock_get(g.c_str(), 1, 0, 100), 1);
    EXPECT_EQ(qn::dotlock_free(f_.c_str()), 1);
    EXPECT_TRUE(ours(f_));
    ASSERT_EQ(qn::lock_state().locks.size(), 1u);

    // Taken again at once: the same lock file, no new one; its time is
    // renewed, so that no waiter takes a lock in steady use for stale.
    const ino_t ino = lst(lockf()).st_ino;
    set_mtime(lockf(), now_s() - 200);
    advance(1000);
    g_msgs.clear();
    ASSERT_EQ(qn::dotlock_get(f_.c_str(), 1, 0, 100), 1);
    EXPECT_EQ(lst(lockf()).st_ino, ino);
    EXPECT_EQ(lst(lockf()).st_mtime, now_s());
    EXPECT_FALSE(said("yay"));

    EXPECT_EQ(qn::dotlock_free(f_.c_str()), 1);  // last used at T
    advance(1000);
    EXPECT_EQ(qn::dotlock_free(g.c_str()), 1);           // at T+1
    EXPECT_EQ(qn::lock_state().locks.front().fname, g);  // newest first
    advance(2000);                                       // T+3
    qn::dotlock_idle();
    EXPECT_FALSE(testutil::exists(lockf()));
    EXPECT_TRUE(ours(g));
    EXPECT_TRUE(testutil::any_contains(g_errs, "lock: Freeing lock " + f_ + " after 3 seconds"));
    ASSERT_EQ(qn::lock_state().locks.size(), 1u);

    qn::dotlock_exit();
    EXPECT_TRUE(qn::lock_state().locks.empty());
    EXPECT_TRUE(leftovers().empty());
}

// A lock the program holds now, taken afresh or reused, outlasts the idle
// release and a hand-over of the others (a loop may hold it over many
// passes); dotlock_exit releases it with the rest.
TEST_F(Lock, ALockInUseIsGivenUpOnlyByExit) {
    const std::string g = dir_ + "/reused";
    const std::string h = dir_ + "/idle";
    ASSERT_EQ(qn::dotlock_get(f_.c_str(), 1, 0, 100), 1);  // in use from now on
    ASSERT_EQ(qn::dotlock_get(g.c_str(), 1, 0, 100), 1);
    qn::dotlock_free(g.c_str());
    ASSERT_EQ(qn::dotlock_get(g.c_str(), 1, 0, 100), 1);  // reused: in use again
    ASSERT_EQ(qn::dotlock_get(h.c_str(), 1, 0, 100), 1);
    qn::dotlock_free(h.c_str());
    advance(10000);
    qn::dotlock_idle();
    EXPECT_TRUE(ours(f_));
    EXPECT_TRUE(ours(g));
    EXPECT_FALSE(testutil::exists(h + ".lock"));

    // A hand-over of h, taken and released again, leaves f and g alone.
    ASSERT_EQ(qn::dotlock_get(h.c_str(), 1, 0, 100), 1);
    qn::dotlock_free(h.c_str());
    advance(2000);
    ASSERT_EQ(qn::dotlock_get(h.c_str(), 1, 0, 100), 1);
    qn::dotlock_free(h.c_str());
    advance(2000);
    touch(h + ".waiting");
    ASSERT_EQ(qn::dotlock_get(h.c_str(), 1, 0, 100), 1);
    EXPECT_TRUE(said("lock: Process waiting so releasing lock " + h));
    EXPECT_TRUE(ours(f_));
    EXPECT_TRUE(ours(g));
    EXPECT_TRUE(ours(h));

    g_msgs.clear();
    qn::dotlock_exit();
    EXPECT_EQ(said_count("lock: really freeing lock"), 3);
    EXPECT_FALSE(said("doesn't seem to exist"));
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(qn::lock_state().locks.empty());
    EXPECT_TRUE(qn::lock_state().inuse.empty());
}

// Reuse checks that the lock is still ours (another process may have
// judged it stale and broken it), and a release at once forgets the held
// entry, so neither can make a take succeed without the lock.
TEST_F(Lock, ReuseNeverAnswersForALockThatIsGone) {
    ASSERT_EQ(qn::dotlock_get(f_.c_str(), 1, 0, 100), 1);
    qn::dotlock_free(f_.c_str());
    ASSERT_EQ(unlink(lockf().c_str()), 0);
    ASSERT_EQ(qn::dotlock_get(f_.c_str(), 1, 0, 100), 1);
    EXPECT_TRUE(ours(f_));

    qn::dotlock_free(f_.c_str());
    ASSERT_EQ(qn::dotlock_get(f_.c_str(), 1, 0, 100), 1);  // reused
    qn::dotlock_free_nowrite(f_.c_str());
    EXPECT_FALSE(testutil::exists(lockf()));
    EXPECT_TRUE(qn::lock_state().locks.empty());
    ASSERT_EQ(qn::dotlock_get(f_.c_str(), 1, 0, 100), 1);
    EXPECT_TRUE(ours(f_));

    qn::dotlock_free_now(f_.c_str());
    EXPECT_TRUE(leftovers().empty());
}

// A lock held longer than three seconds since it entered the held list is
// handed over when its marker is there: the holder releases every held lock,
// rests, and takes it anew.
TEST_F(Lock, AWaitersMarkerMakesTheHolderHandEveryLockOver) {
    const std::string g = dir_ + "/other";
    ASSERT_EQ(qn::dotlock_get(f_.c_str(), 1, 0, 100), 1);
    ASSERT_EQ(qn::dotlock_get(g.c_str(), 1, 0, 100), 1);
    qn::dotlock_free(f_.c_str());
    qn::dotlock_free(g.c_str());
    touch(waitf());
    advance(2000);
    // Entries 2 s old: reused although the marker is there.
    ASSERT_EQ(qn::dotlock_get(f_.c_str(), 1, 0, 100), 1);
    ASSERT_EQ(qn::dotlock_get(g.c_str(), 1, 0, 100), 1);
    EXPECT_TRUE(testutil::exists(waitf()));
    qn::dotlock_free(f_.c_str());
    qn::dotlock_free(g.c_str());
    advance(2000);  // entries 4 s old, last used 2 s ago

    qn::DotlockTry t;
    EXPECT_EQ(qn::dotlock_try(f_.c_str(), 20, 100, t), qn::DL_BUSY);
    EXPECT_TRUE(said("lock: Process waiting so releasing lock " + f_ +
                     " we've had for too long, 4 seconds"));
    EXPECT_TRUE(testutil::any_contains(g_errs, "Sleeping 1 second as some locks"));
    EXPECT_FALSE(testutil::exists(waitf()));
    EXPECT_TRUE(ours(f_));  // not before the pause
    EXPECT_TRUE(ours(g));
    EXPECT_EQ(qn::dotlock_retry_in(t), 1000);

    advance(1000);
    EXPECT_EQ(qn::dotlock_try(f_.c_str(), 20, 100, t), qn::DL_BUSY);
    EXPECT_FALSE(testutil::exists(lockf()));
    EXPECT_FALSE(testutil::exists(g + ".lock"));
    EXPECT_TRUE(qn::lock_state().locks.empty());
    EXPECT_EQ(qn::dotlock_retry_in(t), 1000);  // the waiter's chance

    advance(1000);
    EXPECT_EQ(qn::dotlock_try(f_.c_str(), 20, 100, t), qn::DL_HELD);
    EXPECT_TRUE(ours(f_));
}

// The same between two processes: this one holds the lock and is taking it
// again; the other waits with dotlock_get_nowrite (real time) and gets the
// lock in the rest after the hand-over.
TEST_F(Lock, HandOverToAWaitingProcess) {
    ASSERT_EQ(qn::dotlock_get(f_.c_str(), 1, 0, 100), 1);
    qn::dotlock_free(f_.c_str());

    Holder w;
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(w.ask("realclock"), "ok");
    w.send("get " + f_ + " 60 0 100");
    const long long end = real_ms() + 10000;
    while (!testutil::exists(waitf()) && real_ms() < end) poll(nullptr, 0, 5);
    ASSERT_TRUE(testutil::exists(waitf()));

    advance(1500);
    ASSERT_EQ(qn::dotlock_get(f_.c_str(), 1, 0, 100), 1);  // 1.5 s: still ours
    qn::dotlock_free(f_.c_str());
    advance(1600);  // entry 3.1 s old, last used 1.6 s ago

    qn::DotlockTry t;
    ASSERT_EQ(qn::dotlock_try(f_.c_str(), 20, 100, t), qn::DL_BUSY);
    EXPECT_FALSE(w.answered());
    advance(qn::dotlock_retry_in(t));
    ASSERT_EQ(qn::dotlock_try(f_.c_str(), 20, 100, t), qn::DL_BUSY);  // released
    EXPECT_EQ(w.reply(), "1");
    advance(qn::dotlock_retry_in(t));
    EXPECT_EQ(qn::dotlock_try(f_.c_str(), 20, 100, t), qn::DL_BUSY);
    EXPECT_FALSE(ours(f_));
    EXPECT_EQ(lst(lockf()).st_nlink, 2u);

    ASSERT_EQ(w.ask("freenow " + f_), "ok");
    advance(qn::dotlock_retry_in(t));
    EXPECT_EQ(qn::dotlock_try(f_.c_str(), 20, 100, t), qn::DL_HELD);
    EXPECT_TRUE(ours(f_));
    EXPECT_FALSE(testutil::exists(waitf()));
}

// A forked child starts with none of its parent's held locks: its exit
// releases nothing of the parent's.
TEST_F(Lock, AForkedChildReleasesNoneOfItsParentsLocks) {
    ASSERT_EQ(qn::dotlock_get(f_.c_str(), 1, 0, 100), 1);
    qn::dotlock_free(f_.c_str());
    {
        Holder child;
        ASSERT_TRUE(child.ok());
        ASSERT_EQ(child.ask("exit"), "ok");
        ASSERT_EQ(child.ask("freenow " + f_), "ok");
    }
    EXPECT_TRUE(ours(f_));
    EXPECT_EQ(qn::lock_state().locks.size(), 1u);
}

// --- the two queries ------------------------------------------------------------------

TEST_F(Lock, ExistsAndSizeOfALockFile) {
    const std::string p = dir_ + "/q";
    EXPECT_EQ(qn::dotlock_exists(p.c_str(), 60, 1), 0);
    EXPECT_EQ(qn::dotlock_size(p.c_str()), 0);
    testutil::write_file(p, "12345");
    EXPECT_EQ(qn::dotlock_exists(p.c_str(), 60, 1), 1);
    EXPECT_EQ(qn::dotlock_size(p.c_str()), 5);
    set_mtime(p, now_s() - 600);
    EXPECT_EQ(qn::dotlock_exists(p.c_str(), 60, 1), 2);
    EXPECT_TRUE(said("Ignoring OLD lock file (" + p + ") 10 minutes old"));
}

}  // namespace
