// mdrop_test.cpp - the drop check on real files: the swap of the drop
// file, an earlier D.old adopted first, files that are refused and left
// untouched (links, other owners), modes corrected, locks held by another
// process, the maildir location, and the directory helpers.
#include "store/mdrop.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store_fixture.h"

namespace {

using namespace storetest;

// Drives store::mdrop_check against real files in a temporary directory and judges the outcome by
// inode, link count, mode and size, since these tell a renamed file from a copied one. The
// fixture's session record p carries the user, the paths and the resulting state from one check to
// the next, so a test calls reset_session where a fresh start is needed and keeps p where a wait
// has to carry on. The small helper below uses lstat, so a symbolic link is examined itself and
// not its target. The ownership tests change files to uid 1234 or expect root-owned ones, so they
// need to run as root.
struct stat st_of(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

// A second process holding an exclusive flock (or the dot-lock) on path
// until it is destroyed.
class Holder {
  public:
    // The constructor returns only after the child has reported over the up pipe whether it got
    // the lock, so a test can rely on ok() without sleeping. The down pipe is never written to:
    // closing it is the signal to let go.
    Holder(const std::string& path, bool dotlock) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            // The child must drop its own copy of this write end, or its read below would never
            // see end of file when the parent closes down[1].
            close(down[1]);
            bool ok;
            if (dotlock) {
                // The fork copies the parent's lock state, so the child clears it and takes
                // another id; the dot-lock then belongs to a different holder than the test
                // process.
                qn::lock_reset_for_test();
                qn::dotlock_setid("other");
                ok = qn::dotlock_get_nowrite(path.c_str(), 1, 0, 100) == 1;
            } else {
                const int fd = open(path.c_str(), O_RDWR);
                ok = fd >= 0 && flock(fd, LOCK_EX) == 0;
            }
            char c = ok ? 'y' : 'n';
            if (write(up[1], &c, 1) != 1) _exit(1);
            // Blocks until the parent closes its end. The read then returns 0, which is not an
            // error, and the lock is let go below.
            if (read(down[0], &c, 1) < 0) _exit(1);
            // _exit runs no destructors or exit handlers, so the dot-lock has to be removed by
            // hand. A flock needs no such step, because the kernel drops it with the last
            // descriptor.
            if (dotlock) qn::dotlock_exit();
            _exit(0);
        }
        // Without this close the read below would hang if the child died before it wrote. With it,
        // end of file arrives and ok_ stays false.
        close(up[1]);
        close(down[0]);
        char c = 0;
        ok_ = read(up[0], &c, 1) == 1 && c == 'y';
        close(up[0]);
        down_ = down[1];
    }
    ~Holder() {
        // The close must come before waitpid, because the child exits only after it sees the pipe
        // end; the other order would deadlock. The wait ensures that the lock is gone when the
        // scope ends.
        if (down_ >= 0) close(down_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_; }

  private:
    pid_t pid_ = -1;
    int down_ = -1;
    bool ok_ = false;
};

class MdropTest : public StoreTest {
  protected:
    void write_drop(const std::string& text, mode_t mode = 0600) {
        testutil::write_file(drop(), text);
        // chmod sets the exact mode whatever the umask is, and also when the file already existed.
        chmod(drop().c_str(), mode);
    }
};

// With no drop file at all, the check still performs a swap: it leaves an empty drop, an empty
// D.old and an open p.mf. An existing empty drop file behaves differently, as the next test shows.
TEST_F(MdropTest, NewUserGetsAnEmptyDropFile) {
    EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
    EXPECT_EQ(p.dropsize, 0);
    EXPECT_EQ(size_of(drop()), 0);
    EXPECT_EQ(mode_of(drop()), 0600u);
    EXPECT_TRUE(testutil::exists(drop() + ".old"));
    EXPECT_EQ(size_of(drop() + ".old"), 0);
    EXPECT_FALSE(testutil::exists(drop() + ".new"));
    EXPECT_TRUE(static_cast<bool>(p.mf));
}

TEST_F(MdropTest, SwapKeepsTheContentAndTakesTheSizeUnderTheLocks) {
    write_drop("From a\nSubject: x\n\nbody\n");
    const ino_t ino = st_of(drop()).st_ino;
    ASSERT_EQ(store::mdrop_check(p, store::DropLock::loop), 0);
    EXPECT_EQ(p.dropsize, 24);
    EXPECT_EQ(p.clean, 0);
    // The old inode now sits under D.old with a single name, so the mail was moved and not copied,
    // and the drop's name belongs to a new file.
    EXPECT_EQ(st_of(drop() + ".old").st_ino, ino);
    EXPECT_EQ(st_of(drop() + ".old").st_nlink, 1u);
    EXPECT_NE(st_of(drop()).st_ino, ino);
    EXPECT_EQ(size_of(drop()), 0);
    // The zeroed buffer and the read of one byte less than its size keep the text terminated for
    // the string comparison.
    char buf[64] = {};
    ASSERT_EQ(std::fread(buf, 1, sizeof buf - 1, p.mf.get()), 24u);
    EXPECT_STREQ(buf, "From a\nSubject: x\n\nbody\n");
    // An empty drop file with nothing waiting is left alone.
    reset_session();
    // D.old from the first swap has to go, or it would be taken as an earlier file. What remains
    // is the empty drop that the swap created.
    unlink((drop() + ".old").c_str());
    const ino_t empty = st_of(drop()).st_ino;
    EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
    EXPECT_FALSE(static_cast<bool>(p.mf));
    EXPECT_EQ(st_of(drop()).st_ino, empty);
    EXPECT_EQ(p.clean, 1);
}

TEST_F(MdropTest, EarlierOldFileIsTakenFirst) {
    // The sizes tell the two files apart: 1000 bytes can only come from D.old, while the waiting
    // drop holds 14.
    testutil::write_file(drop() + ".old", std::string(1000, 'x'));
    write_drop("From new\n\nnew\n");
    const struct stat before = st_of(drop());
    EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
    EXPECT_EQ(p.dropsize, 1000);
    EXPECT_EQ(st_of(drop()).st_ino, before.st_ino);
    EXPECT_EQ(testutil::read_file(drop()), "From new\n\nnew\n");
    // An empty one is removed and the check goes on.
    reset_session();
    testutil::write_file(drop() + ".old", "");
    EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
    // These 14 bytes are the drop left waiting above, now swapped in because the empty D.old no
    // longer stands in the way.
    EXPECT_EQ(p.dropsize, 14);
    // A swap interrupted after its link leaves D.old a second name of the drop.
    reset_session();
    write_drop("From a\n\nx\n");
    // link fails when its target name exists, so the D.old of the previous step is removed first.
    // The drop then has two names, and the check must finish with one name and the 10 bytes.
    unlink((drop() + ".old").c_str());
    ASSERT_EQ(link(drop().c_str(), (drop() + ".old").c_str()), 0);
    EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
    EXPECT_EQ(p.dropsize, 10);
    EXPECT_EQ(st_of(drop() + ".old").st_nlink, 1u);
}

TEST_F(MdropTest, RefusedDropFilesAreLeftUntouched) {
    const std::string target = dir + "/target";
    testutil::write_file(target, "secret\n");
    chmod(target.c_str(), 0644);
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"symbolic link", [&] { ASSERT_EQ(symlink(target.c_str(), drop().c_str()), 0); }},
        {"hard link", [&] { ASSERT_EQ(link(target.c_str(), drop().c_str()), 0); }},
        {"directory", [&] { ASSERT_EQ(mkdir(drop().c_str(), 0700), 0); }},
        {"fifo", [&] { ASSERT_EQ(mkfifo(drop().c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's object still occupies the name, and creating the next one would fail
        // with EEXIST.
        testutil::remove_tree(drop());
        c.make();
        // Both snapshots are taken after make, since a hard link raises the link count by itself
        // and only changes by the check should show.
        const struct stat before = st_of(drop());
        const struct stat tbefore = st_of(target);
        reset_session();
        // Matches the owner of the files made here, so the refusal comes from the file's type or
        // link count and not from the owner check.
        p.uid = static_cast<int>(getuid());
        EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), -1);
        const struct stat after = st_of(drop());
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_nlink, before.st_nlink);
        EXPECT_EQ(st_of(target).st_mode, tbefore.st_mode);
        EXPECT_EQ(testutil::read_file(target), "secret\n");
        EXPECT_FALSE(testutil::exists(drop() + ".old"));
    }
    // reset_session leaves the captured log alone, so lines from all the cases are still there
    // after the loop.
    EXPECT_TRUE(logged("is not a regular file"));
    EXPECT_TRUE(logged("more than one link"));
}

TEST_F(MdropTest, OwnerGroupAndModeChecks) {
    write_drop("From a\n\nx\n", 0644);
    // The file belongs to the user running the test, so any other uid in the record must be
    // refused, with the mail left in place.
    p.uid = 1234;
    EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), -1);
    EXPECT_TRUE(logged("is not owner of drop file"));
    EXPECT_EQ(testutil::read_file(drop()), "From a\n\nx\n");

    // Readable by others: logged, corrected, accepted.
    reset_session();
    ASSERT_EQ(chown(drop().c_str(), 1234, 1234), 0);
    chmod(drop().c_str(), 0644);
    p.uid = 1234;
    p.gid = 1234;
    EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
    EXPECT_TRUE(logged("Others users have access"));
    // D.old is the original inode, so the correction from 0644 to 0600 is looked for there and not
    // on the new drop file.
    EXPECT_EQ(st_of(drop() + ".old").st_mode & 0777, 0600u);
    // The new drop file is the user's, private.
    EXPECT_EQ(st_of(drop()).st_uid, 1234u);
    EXPECT_EQ(mode_of(drop()), 0600u);

    // drop_permissions never opens a file to others.
    reset_session();
    setting(qn::M_DROP_PERMISSIONS, "0644");
    EXPECT_EQ(store::umowner(p, drop()), 1);
    // The bits for others are masked out of the setting: 0644 becomes 0640.
    EXPECT_EQ(mode_of(drop()), 0640u);
    setting(qn::M_DROP_PERMISSIONS, nullptr);
    // Runs only where the system has a mail group. With drop_permissions removed, naming a check
    // group gives the file to that group and yields 0660.
    if (struct group* g = getgrnam("mail")) {
        setting(qn::M_CHECK_GID, "mail");
        EXPECT_EQ(store::umowner(p, drop()), 1);
        EXPECT_EQ(mode_of(drop()), 0660u);
        EXPECT_EQ(st_of(drop()).st_gid, g->gr_gid);
    }
}

TEST_F(MdropTest, UmownerNeverFollowsALink) {
    const std::string target = dir + "/target";
    testutil::write_file(target, "x");
    chmod(target.c_str(), 0644);
    ASSERT_EQ(symlink(target.c_str(), drop().c_str()), 0);
    p.uid = 1234;
    // The result 0 reports that nothing was changed. The target is then checked directly, since a
    // chown or chmod that followed the link would show up there.
    EXPECT_EQ(store::umowner(p, drop()), 0);
    EXPECT_EQ(st_of(target).st_uid, 0u);
    EXPECT_EQ(mode_of(target), 0644u);
}

TEST_F(MdropTest, LockedDropFileIsLeftForLater) {
    // Freezes the clock, so the wait for the dot-lock moves only when the test advances it.
    qn::clock_set_for_test(1700000000);
    write_drop("From a\n\nx\n");
    const ino_t ino = st_of(drop()).st_ino;
    {
        // The inner scope matters: h releases the flock at its end, before the dot-lock part
        // starts. A result of -2 means busy, as opposed to -1 for a refused file.
        Holder h(drop(), false);
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(store::mdrop_check(p, store::DropLock::loop), -2);
        EXPECT_EQ(st_of(drop()).st_ino, ino);
        EXPECT_FALSE(testutil::exists(drop() + ".old"));
    }
    qn::dotlock_setid("pop", nullptr, nullptr);
    {
        Holder h(drop(), true);
        ASSERT_TRUE(h.ok());
        reset_session();
        EXPECT_EQ(store::mdrop_check(p, store::DropLock::loop), -2);
        EXPECT_EQ(st_of(drop()).st_ino, ino);
        EXPECT_FALSE(testutil::exists(drop() + ".old"));
        // The drop file's own flock is not held while the dot-lock is busy.
        const int fd = open(drop().c_str(), O_RDWR);
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        close(fd);
    }
    // Once free, the next try (the same wait carried on) gets it.
    qn::clock_advance_for_test(qn::dotlock_retry_in(p.droplock));
    EXPECT_EQ(store::mdrop_check(p, store::DropLock::loop), 0);
    qn::clock_release_for_test();
    EXPECT_EQ(st_of(drop() + ".old").st_ino, ino);
    EXPECT_FALSE(testutil::exists(drop() + ".lock"));
}

TEST_F(MdropTest, OldDropFileNamedByDropOld) {
    struct {
        const char* value;
        std::string file;
    } cases[] = {
        {"_legacy", drop() + "_legacy"},
        {"pre~.suf", dir + "/mail/preu1.suf"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The file adopted in the previous case ended up as D.old and would be taken ahead of this
        // case's file.
        testutil::remove_tree(drop() + ".old");
        reset_session();
        setting(qn::C_DROP_OLD, c.value);
        // With the drop empty, a size of 14 can only come from the adopted file.
        write_drop("");
        if (c.file.empty()) continue;
        testutil::write_file(c.file, "From old\n\nold\n");
        EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
        EXPECT_EQ(p.dropsize, 14);
        EXPECT_FALSE(testutil::exists(c.file));
    }
    // An existing D.old is never replaced by the adopted file.
    reset_session();
    setting(qn::C_DROP_OLD, "_legacy");
    testutil::write_file(drop() + ".old", "From keep\n\nkeep\n");
    testutil::write_file(drop() + "_legacy", "From legacy\n\nlegacy\n");
    EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
    EXPECT_EQ(testutil::read_file(drop() + ".old"), "From keep\n\nkeep\n");
    EXPECT_TRUE(testutil::exists(drop() + "_legacy"));
}

TEST_F(MdropTest, MaildirLocation) {
    setting(qn::M_USE_MAILDIR, "true");
    p.home_dir = dir + "/home/u1";
    p.domain = "example.test";
    // Without a home setting the maildir sits beside the drop file. With one, a leading tilde
    // becomes home_dir, then user name, optional suffix and /new follow: ~/Maildir/ gives
    // home/u1/Maildir/u1.mdir/new.
    struct {
        const char* home;
        const char* suffix;
        std::string want;
    } cases[] = {
        {nullptr, "true", drop() + ".mdir"},
        {nullptr, "false", drop()},
        {"~/Maildir/", "true", dir + "/home/u1/Maildir/u1.mdir/new"},
        {"~/Maildir/", "false", dir + "/home/u1/Maildir/u1/new"},
    };
    for (const auto& c : cases) {
        setting(qn::M_MAILDIR_HOME, c.home);
        setting(qn::M_MAILDIR_USESUFFIX, c.suffix);
        // p is shared by the cases, so clearing the field keeps a leftover path from passing as
        // this case's result.
        p.maildir_dir.clear();
        EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
        EXPECT_EQ(p.maildir_dir, c.want);
        EXPECT_EQ(p.maildir_msgs, 0);
    }
    // A hashed base, and a domain's own base.
    setting(qn::M_MAILDIR_HOME, (dir + "/md/").c_str());
    setting(qn::M_MAILDIR_USESUFFIX, "true");
    setting(qn::M_HASH_SPOOL, "2");
    EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
    // A hash depth of 2 inserts one directory for each of the first two letters of the name: u1
    // gives u/1/.
    EXPECT_EQ(p.maildir_dir, dir + "/md/u/1/u1.mdir/new");
    // Both entries stay stored under one setting. The first names another domain and is passed
    // over; the second matches example.test regardless of case and overrides the general base.
    qn::qnc_putn(qn::M_MAILDIR_ALTHOME, ("other.test " + dir + "/alt/").c_str());
    qn::qnc_putn(qn::M_MAILDIR_ALTHOME, ("EXAMPLE.test " + dir + "/ex/").c_str());
    setting(qn::M_HASH_SPOOL, "0");
    EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
    EXPECT_EQ(p.maildir_dir, dir + "/ex/u1.mdir/new");
    // A file in it: there is mail, and the store is not clean.
    testutil::remove_tree(dir + "/ex");
    ASSERT_EQ(store::create_dir((dir + "/ex/u1.mdir/new/").c_str()), 1);
    testutil::write_file(dir + "/ex/u1.mdir/new/1", "x");
    reset_session();
    // The fresh record has to be given the domain again, or the domain's own base would not be
    // chosen.
    p.domain = "example.test";
    EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
    EXPECT_EQ(p.maildir_msgs, 1);
    EXPECT_EQ(p.clean, 0);
    EXPECT_FALSE(static_cast<bool>(p.mf));  // use_drop is false: only the maildir
}

TEST_F(MdropTest, DirectoryHelpers) {
    const std::string deep = dir + "/a/b/c";
    EXPECT_EQ(store::create_dir((deep + "/").c_str()), 1);
    EXPECT_EQ(mode_of(dir + "/a"), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);
    // With 1 as the last argument the missing parents are created, but the part after the final
    // slash is taken as a file name and not made.
    EXPECT_EQ(store::lib_checkdir((dir + "/x/y/file").c_str(), 0700, 1), 1);
    EXPECT_EQ(mode_of(dir + "/x/y"), 0700u);
    EXPECT_FALSE(testutil::exists(dir + "/x/y/file"));
    EXPECT_EQ(store::lib_checkdir((dir + "/x/y/").c_str(), 0700, 0), 1);
    testutil::write_file(dir + "/plain", "");
    EXPECT_EQ(store::lib_checkdir((dir + "/plain").c_str(), 0700, 0), 0);
    EXPECT_TRUE(logged("exists, but cannot write to it"));
}

}  // namespace
