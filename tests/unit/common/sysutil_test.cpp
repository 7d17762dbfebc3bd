// sysutil_test.cpp - tests of the system utilities: directory scans, file
// operations, directory checks, free space, maildir names, failure
// counters, clocks, the descriptor probe and the legacy blocklist settings.
//
// Every test works in a fresh temporary directory; the settings it needs
// (log_path, work_path, ...) point there, and the log core writes in flush
// mode so that the log lines can be read back from the main log.
#include "common/sysutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "common/chanops.h"
#include "common/log.h"
#include "conf/mailid.h"
#include "conf/qnconf.h"
#include "shared/clock.h"
#include "testutil.h"

namespace {

using testutil::count_of;
using testutil::exists;
using testutil::read_file;
using testutil::remove_tree;
using testutil::write_file;

// What the control channel receives through the channel layer.
std::string g_chan_out;
// -1 stands for "no write seen yet". SetUp puts it back, so a channel number here comes from the
// running test alone.
int g_chan_num = -1;
// Appends instead of replacing, so an answer sent in several writes is collected as one text.
// Returning len reports the whole piece as accepted.
int capture_write(int chan, const char* data, int len, int) {
    g_chan_num = chan;
    g_chan_out.append(data, static_cast<size_t>(len));
    return len;
}

// The log, the settings, the channel operations, the environment and the current directory are
// shared by the whole process. SetUp therefore resets them before each test, and TearDown undoes
// them in an order that leaves the directory and its log until last.
class SysutilTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testutil::make_tmpdir("sysutil.");
        ASSERT_FALSE(dir.empty());
        setenv("QUARN_ETC", dir.c_str(), 1);
        qn::mailid_reset_for_test();
        qn::qnc_reset_for_test();
        qn::log_reset_for_test();
        qn::sysutil_reset_for_test();
        // Directory settings are stored with their trailing slash, here and in the tests below,
        // while dir itself has none.
        put(qn::M_WORK, dir + "/");
        put(qn::M_LOG_PATH, dir + "/");
        qn::LogFlags& f = qn::log_flags();
        f.info = 1;
        f.debug = 1;
        f.quiet = 1;
        f.flush = 1;
        qn::ChanOps ops;
        ops.write = capture_write;
        ops.isclosing = testutil::chan_never_closing;
        qn::chan_set_ops(ops);
        g_chan_out.clear();
        g_chan_num = -1;
        // Some tests change into dir. The starting directory is kept so that TearDown can leave
        // dir before deleting it.
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldcwd = cwd;
    }
    void TearDown() override {
        // Empty when SetUp stopped at an earlier assertion. GoogleTest still runs TearDown then,
        // and there is no directory to go back to.
        if (!oldcwd.empty()) {
            ASSERT_EQ(chdir(oldcwd.c_str()), 0);
        }
        qn::chan_set_ops(qn::ChanOps{});
        qn::sysutil_reset_for_test();
        // The log is reset while its directory still exists; remove_tree deletes the log files
        // with the rest afterwards.
        qn::log_reset_for_test();
        qn::qnc_reset_for_test();
        remove_tree(dir);
        unsetenv("QUARN_ETC");
    }
    // A failed ASSERT returns from put only, not from the calling test, which goes on but is
    // marked as failed.
    static void put(int id, const std::string& v) { ASSERT_EQ(qn::qnc_put(id, v.c_str()), 0); }
    // Reads the file anew on each call, so a test can log more and look again. This relies on the
    // flush flag set in SetUp.
    std::string log() const { return read_file(qn::log_main_name()); }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
    std::string oldcwd;
};

// Runs one scan from start to close and copies each name into the result. The scan functions take
// no handle, so there is one current scan, and calling this helper abandons any scan a test has
// left open.
std::vector<std::string> scan(const std::string& dir, const char* wild) {
    std::vector<std::string> out;
    qn::dir_start(dir.c_str(), wild);
    while (const char* n = qn::dir_next()) out.emplace_back(n);
    qn::dir_close();
    return out;
}

// --- directory scan --------------------------------------------------------

TEST_F(SysutilTest, ScanListsMatchingNamesOnce) {
    // "rbt" has no dot and "x.rbt.old" goes on after the suffix, so both fail unless the wildcard
    // is matched against the whole name.
    for (const char* n : {"a.rbt", "b.rbt", "c.txt", "rbt", "x.rbt.old"}) write_file(path(n), "x");
    // A directory with a matching name is listed like a file: the scan does not filter by type.
    mkdir(path("d.rbt").c_str(), 0755);
    std::vector<std::string> got = scan(dir, "*.rbt");
    // The order in which a directory yields its entries is not defined, so the names are sorted
    // before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a.rbt", "b.rbt", "d.rbt"}));
    EXPECT_EQ(qn::dir_next(), nullptr);  // stays at the end

    // "." and ".." are never listed, not even by "*".
    got = scan(dir, "*");
    // Five files plus the directory d.rbt make six.
    EXPECT_EQ(got.size(), 6u);
    EXPECT_EQ(std::count(got.begin(), got.end(), "."), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), ".."), 0);

    // Matching is case-sensitive.
    EXPECT_TRUE(scan(dir, "*.RBT").empty());
}

TEST_F(SysutilTest, ScanRestartAbandonsAndMissingDirectoryIsEmpty) {
    for (const char* n : {"q1", "q2", "q3"}) write_file(path(n), "x");
    // Left open after one name on purpose: the scan() call below has to start cleanly without a
    // dir_close in between.
    qn::dir_start(dir.c_str(), "q*");
    ASSERT_NE(qn::dir_next(), nullptr);
    // A new scan starts over with the new wildcard.
    std::vector<std::string> got = scan(dir, "q2");
    EXPECT_EQ(got, std::vector<std::string>{"q2"});
    EXPECT_TRUE(scan(path("missing"), "*").empty());
    // After dir_start_init there is no scan to continue, so dir_next answers null instead of
    // resuming the last one.
    qn::dir_start_init();
    EXPECT_EQ(qn::dir_next(), nullptr);
}

TEST_F(SysutilTest, ScanSkipsNamesTooLongToKeep) {
    // One character over the limit against exactly the limit. The longer name is left out
    // altogether, not shortened, since a cut name would not refer to a real file.
    std::string longname(qn::kDirNameMax + 1, 'q');
    std::string fits(qn::kDirNameMax, 'q');
    write_file(path(longname), "x");
    write_file(path(fits), "x");
    EXPECT_EQ(scan(dir, "q*"), std::vector<std::string>{fits});
}

TEST_F(SysutilTest, ScanStopsAtItsLimitWithOneWarning) {
    std::string qdir = path("q");
    ASSERT_EQ(mkdir(qdir.c_str(), 0755), 0);
    // The matching files have to reach kDirMaxNames, or the size check below fails. Each one is
    // closed at once, so the loop never holds more than one descriptor.
    for (int i = 0; i < 10000; i++) {
        std::string n = qdir + "/q" + std::to_string(i);
        int fd = open(n.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    write_file(qdir + "/other", "x");
    std::vector<std::string> got = scan(qdir, "q*");
    EXPECT_EQ(got.size(), static_cast<size_t>(qn::kDirMaxNames));
    // A set drops duplicates, so equal sizes prove that no name was returned twice.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
    EXPECT_EQ(count_of(log(), "*** Warning *** too many que files, could be serious"), 1);
}

// --- file operations ---------------------------------------------------------

TEST_F(SysutilTest, LengthAndModificationTimeOfAStream) {
    write_file(path("f"), "hello");
    // The first entry is the access time, the second the modification time; file_mod must return
    // the second.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path("f").c_str(), times, 0), 0);
    FILE* f = fopen(path("f").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qn::file_length(f), 5);
    EXPECT_EQ(qn::file_mod(f), 1000000000);
    fclose(f);
    // Without a stream the two functions answer differently: kUnknownLength for the length, -1 for
    // the time.
    EXPECT_EQ(qn::file_length(nullptr), qn::kUnknownLength);
    EXPECT_EQ(qn::file_mod(nullptr), -1);
}

TEST_F(SysutilTest, FileExists) {
    write_file(path("there"), "x");
    // The last case looks below a regular file. The lookup fails there for another reason than a
    // missing name, yet the answer must also be 0.
    struct Case {
        std::string p;
        int want;
    } cases[] = {{path("there"), 1}, {path("missing"), 0}, {"", 0}, {path("there/x"), 0}};
    for (const Case& c : cases) EXPECT_EQ(qn::lib_file_exists(c.p.c_str()), c.want) << c.p;
    EXPECT_EQ(qn::lib_file_exists(nullptr), 0);
}

TEST_F(SysutilTest, ConcatAppendsTextThenTheWholeSource) {
    // The explicit length of 21 keeps the NUL byte inside the string; without it the constructor
    // would stop after "binary". A copy that works with C strings would lose the rest of that
    // line.
    std::string body("line one\nbinary\0byte\n", 21);
    body += std::string(25000, 'x');  // several copy pieces, no line ends
    body += "\nlast line without end";
    write_file(path("src"), body);
    write_file(path("dst"), "before\n");
    qn::lib_concat(path("src").c_str(), path("dst").c_str(), "From someone\n");
    EXPECT_EQ(read_file(path("dst")), "before\nFrom someone\n" + body);

    // Without a text only the source is appended.
    write_file(path("dst2"), "");
    qn::lib_concat(path("src").c_str(), path("dst2").c_str(), nullptr);
    EXPECT_EQ(read_file(path("dst2")), body);
}

TEST_F(SysutilTest, ConcatWritesNothingWhenAFileCannotBeOpened) {
    write_file(path("src"), "data\n");
    write_file(path("dst"), "keep\n");
    // The destination could be opened in this call, so the text must not be written before the
    // source is known to be readable. Otherwise dst would gain a "text" line without a body.
    qn::lib_concat(path("missing").c_str(), path("dst").c_str(), "text\n");
    qn::lib_concat("", path("dst").c_str(), "text\n");
    qn::lib_concat(path("src").c_str(), "", "text\n");
    EXPECT_EQ(read_file(path("dst")), "keep\n");
    qn::lib_concat(path("src").c_str(), path("nodir/dst").c_str(), "text\n");
    EXPECT_FALSE(exists(path("nodir")));
    // The source was closed again: it can be opened as often as we like.
    for (int i = 0; i < 300; i++)
        qn::lib_concat(path("src").c_str(), path("nodir/dst").c_str(), nullptr);
    // open returns the lowest free number. Had each of the 300 failed calls above kept its source
    // open, the number here would be 300 or more.
    int fd = open("/dev/null", O_RDONLY);
    EXPECT_LT(fd, 100);
    close(fd);
}

TEST_F(SysutilTest, DupremoveLogsEachRemovalWithItsCaller) {
    write_file(path("gone"), "x");
    // Must stay directly above the DUPREMOVE line: the expected log text contains that line's
    // number, computed here as this line plus one.
    int line = __LINE__ + 1;
    EXPECT_EQ(DUPREMOVE(path("gone").c_str()), 0);
    EXPECT_FALSE(exists(path("gone")));
    EXPECT_NE(log().find("** Removed file " + path("gone") +
                         ", from sysutil_test.cpp:" + std::to_string(line)),
              std::string::npos)
        << log();

    // A failed removal answers non-zero and logs nothing.
    EXPECT_NE(DUPREMOVE(path("never").c_str()), 0);
    EXPECT_EQ(log().find(path("never")), std::string::npos);

    // The removal is at debug level: without debug it is not logged.
    qn::log_flags().debug = 0;
    write_file(path("quiet"), "x");
    EXPECT_EQ(DUPREMOVE(path("quiet").c_str()), 0);
    EXPECT_EQ(log().find(path("quiet")), std::string::npos);
}

TEST_F(SysutilTest, MkpathCreatesEveryPrefix) {
    // Without a trailing slash the last part counts as a file name, so "a/b" is made and "c" is
    // not. The next call ends in a slash and creates "c" too.
    qn::lib_mkpath((dir + "/a/b/c").c_str());
    EXPECT_TRUE(exists(path("a/b")));
    EXPECT_FALSE(exists(path("a/b/c")));
    qn::lib_mkpath((dir + "/a/b/c/").c_str());
    EXPECT_TRUE(exists(path("a/b/c")));
    // Backslashes separate too; existing prefixes are no obstacle.
    qn::lib_mkpath((dir + "/a\\w\\").c_str());
    // On a POSIX file system a backslash is an ordinary character in a name. The prefix is cut at
    // the last separator and used as it stands, so the result is one directory called "a\w" beside
    // "a", not "w" inside it.
    EXPECT_TRUE(exists(path("a\\w")));
    // A relative path from the current directory.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    qn::lib_mkpath("./r/s/");
    EXPECT_TRUE(exists(path("r/s")));
    // Longer than the working copy: only the prefixes within it are made,
    // and nothing overflows.
    std::string deep = dir + "/";
    while (deep.size() < qn::kMkpathMax + 200) deep += "dddddddd/";
    qn::lib_mkpath(deep.c_str());
    // Only the first level is checked, because how deep the creation gets depends on the length of
    // dir and on kMkpathMax.
    EXPECT_TRUE(exists(dir + "/dddddddd"));
}

// --- directory checks --------------------------------------------------------

TEST_F(SysutilTest, CheckdirCreatesMissingParentsFirst) {
    // With the mask cleared, the created directories get exactly the mode that was asked for. The
    // old mask is put back before the first check, so a failing assertion cannot leave it changed
    // for later tests.
    mode_t old = umask(0);
    testing::internal::CaptureStdout();
    int r = qn::lib_checkdir((dir + "/p/q/").c_str(), 0750);
    std::string out = testing::internal::GetCapturedStdout();
    umask(old);
    EXPECT_EQ(r, 1);
    // The parent is reported, and so created, before its child, and both names are printed without
    // the trailing slash of the argument.
    EXPECT_EQ(out, "** Creating directory " + dir + "/p\n** Creating directory " + dir + "/p/q\n");
    struct stat st;
    ASSERT_EQ(stat(path("p/q").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    // Usable already: nothing printed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(qn::lib_checkdir(path("p/q").c_str(), 0750), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SysutilTest, CheckdirNamesAnEndDirectoryWithoutSlash) {
    ASSERT_EQ(chdir(dir.c_str()), 0);
    testing::internal::CaptureStdout();
    // The trailing backslash is removed before the directory is made, and the text in brackets
    // shows the name as it was passed. "top" has no separator of its own, so it too gets the "end
    // directory" line, while "top/inner" gets the ordinary one.
    EXPECT_EQ(qn::lib_checkdir("work\\", 0700), 1);
    EXPECT_EQ(qn::lib_checkdir("top/inner", 0700), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "** Creating end directory work (work\\)\n"
              "** Creating end directory top (top)\n"
              "** Creating directory top/inner\n");
    EXPECT_TRUE(exists(path("work")));
    EXPECT_TRUE(exists(path("top/inner")));
}

TEST_F(SysutilTest, CheckdirRefusesWhatCannotHoldFiles) {
    write_file(path("plain"), "x");
    testing::internal::CaptureStdout();
    // A regular file stands where a directory is needed. In the first call it is the target itself
    // and is reported with its slash; in the second it is the parent of "sub" and is reported
    // without one.
    EXPECT_EQ(qn::lib_checkdir((dir + "/plain/").c_str(), 0750), 0);
    EXPECT_EQ(qn::lib_checkdir((dir + "/plain/sub").c_str(), 0750), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        count_of(out, "*** Error *** Directory " + dir + "/plain/ exists, cannot write to it\n"),
        1);
    EXPECT_EQ(
        count_of(out, "*** Error *** Directory " + dir + "/plain exists, cannot write to it\n"), 1);
    // An empty path is refused with 0, not taken as the current directory.
    EXPECT_EQ(qn::lib_checkdir("", 0750), 0);
}

TEST_F(SysutilTest, CheckdirsCreatesEveryConfiguredDirectory) {
    put(qn::M_QUARNMTA_PATH, dir + "/mta/");
    put(qn::M_DROP_PATH, dir + "/drop/");
    put(qn::M_WORK, dir + "/work/");
    put(qn::M_ARCHIVE_IN_DIR, dir + "/arch/in/");
    put(qn::M_ARCHIVE_OUT_DIR, dir + "/arch/out/");
    // Turns on the hashing directories: numbered subdirectories of work_path with two digits, 00
    // to 99, as the checks on work/00, work/99 and work/100 below show.
    put(qn::M_HASH_QFILES, "true");
    put(qn::M_QUARNGUARD_PATH, dir + "/guard/");
    // The path is the third word of an alt_drop value. "short value" has only two words, so it
    // names no directory and must not turn the result into a failure.
    put(qn::M_ALT_DROP_PATH, "example.org alt " + dir + "/alt/");
    ASSERT_EQ(qn::qnc_putn(qn::M_ALT_DROP_PATH, "short value"), 0);  // no path: skipped
    put(qn::M_LOG_PATH, dir + "/logs/");
    // lib_checkdirs reports its progress in the log, which is read back below, so the log
    // directory is made before the call.
    ASSERT_EQ(mkdir(path("logs").c_str(), 0755), 0);
    // The drop directories are expected with mode 0775. Under a common mask of 022 they would come
    // out as 0755 and the comparison would fail.
    mode_t old = umask(0);
    testing::internal::CaptureStdout();
    int r = qn::lib_checkdirs();
    testing::internal::GetCapturedStdout();
    umask(old);
    EXPECT_EQ(r, 1);
    struct Want {
        const char* d;
        unsigned mode;
    } wants[] = {{"mta", 0750},     {"drop", 0775},     {"work", 0750},
                 {"arch/in", 0750}, {"arch/out", 0750}, {"work/00", 0750},
                 {"work/99", 0750}, {"guard", 0750},    {"alt", 0775}};
    for (const Want& w : wants) {
        struct stat st;
        ASSERT_EQ(stat(path(w.d).c_str(), &st), 0) << w.d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << w.d;
        EXPECT_EQ(st.st_mode & 0777, w.mode) << w.d;
    }
    EXPECT_FALSE(exists(path("work/100")));
    std::string l = log();
    size_t a = l.find("** Creating necessary directories");
    size_t b = l.find("** Creating qfile hashing directories");
    size_t c = l.find("** Finished creating necessary directories");
    // npos is the largest size_t value, so a missing later line would pass the "less than" checks
    // below. Presence has to be tested first.
    EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos) << l;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(l.find("Cannot access"), std::string::npos);
}

TEST_F(SysutilTest, CheckdirsGoesOnAfterAFailure) {
    // A regular file as parent makes directory creation fail for every user, root included, which
    // a permission bit would not do.
    write_file(path("blocker"), "x");
    put(qn::M_QUARNMTA_PATH, dir + "/");
    put(qn::M_DROP_PATH, "~/mail/");  // a home-relative drop path is not checked
    put(qn::M_WORK, dir + "/blocker/work/");
    put(qn::M_QUARNGUARD_PATH, dir + "/guard/");
    // A second failure later in the run: both must be logged, and the guard directory must still
    // be created.
    put(qn::M_ALT_DROP_PATH, "example.org alt " + dir + "/blocker/alt/");
    testing::internal::CaptureStdout();
    int r = qn::lib_checkdirs();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 0);
    std::string l = log();
    EXPECT_NE(l.find("*** Error *** Cannot access work_path directory " + dir + "/blocker/work/"),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("*** Error *** Cannot access alt_drop directory example.org alt " + dir +
                     "/blocker/alt/"),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find("drop_path directory"), std::string::npos);
    // Taken literally, "~/mail/" would create a directory named "~" in the current directory.
    EXPECT_FALSE(exists("~"));
    EXPECT_TRUE(exists(path("guard")));  // checked after the failure
    EXPECT_NE(l.find("** Finished creating necessary directories"), std::string::npos);

    // A drop path per user is not a directory to create either.
    put(qn::M_WORK, dir + "/");
    put(qn::M_DROP_PATH, dir + "/users/$user$/");
    // The blocked alt_drop entry goes, and work_path was moved off the blocker above, so nothing
    // is left to fail and the result must be 1.
    qn::qnc_remove(qn::M_ALT_DROP_PATH);
    testing::internal::CaptureStdout();
    EXPECT_EQ(qn::lib_checkdirs(), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(exists(path("users")));
}

TEST_F(SysutilTest, CheckdirsCreatesTheVirtualDomainDirectories) {
    // A domain block without a prefix yields no vdomain line; the legacy
    // line after it still gets its directory.
    std::string conf = dir + "/quarn.conf";
    // qnc_reset_for_test below clears the settings made by SetUp, so the file has to supply
    // work_path and log_path again; without them log() could not find this test's log.
    write_file(conf, "work_path " + dir + "/\n" + "log_path " + dir + "/\n" + "quarnmta_path " +
                         dir + "/\n" + "drop_path " + dir + "/drop/\n" + "quarnguard_path " + dir +
                         "/\n" + "domain noprefix.org\n" + "suffix 10.0.0.9\n" + "drop_path " +
                         dir + "/np/\n" + "end_domain\n" + "vdomain vd 10.0.0.1 example.net " +
                         dir + "/vd/\n");
    qn::qnc_reset_for_test();
    // The block without a prefix is reported, and the rest is read.
    ASSERT_EQ(qn::qnc_read(conf.c_str()), 1);
    EXPECT_NE(std::string(qn::qnc_serrors()).find("Prefix not supplied for domain noprefix.org"),
              std::string::npos);
    // The file has one vdomain line, yet two entries are counted, so the incomplete block takes up
    // an entry as well. lib_checkdirs has to get past it and still create vd.
    ASSERT_EQ(qn::qnc_n(qn::M_VDOMAIN), 2);
    mode_t old = umask(0);
    testing::internal::CaptureStdout();
    int r = qn::lib_checkdirs();
    testing::internal::GetCapturedStdout();
    umask(old);
    EXPECT_EQ(r, 1);
    struct stat st;
    ASSERT_EQ(stat(path("vd").c_str(), &st), 0);
    // Virtual domain directories are private to their owner, unlike the 0750 and 0775 used for the
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(log().find("** Creating vdomain directories"), std::string::npos);
}

// --- free space ----------------------------------------------------------------

TEST_F(SysutilTest, FreespaceInKilobytes) {
    struct statvfs sv;
    ASSERT_EQ(statvfs(dir.c_str(), &sv), 0);
    // Blocks times block size gives bytes, divided by 1024 gives kilobytes: 1000 free blocks of
    // 4096 bytes are 4000. The product is formed in unsigned long long, before the division, so
    // that neither range nor precision is lost.
    long want = static_cast<long>(static_cast<unsigned long long>(sv.f_bfree) * sv.f_frsize / 1024);
    long got = qn::lib_freespace(dir.c_str());
    // Other processes write meanwhile; allow a little movement.
    EXPECT_GT(got, 0);
    // Both values are in kilobytes, so the allowed difference is just under 64 MiB either way.
    EXPECT_LT(std::labs(got - want), 64 * 1024);
    EXPECT_EQ(qn::lib_freespace(path("missing").c_str()), -1);
}

// The cached reading is the one of the last second, per path: a directory
// removed (or made) within the second is seen only once the second is over.
TEST_F(SysutilTest, MaildirNamesInOneSecondCarryAGrowingNumber) {
    put(qn::M_HOST_DOMAIN, "example.org");
    std::string d = dir + "/";
    std::string pid = std::to_string(getpid());
    const long t = 1700000000;
    qn::sysutil_reset_for_test();
    qn::clock_set_for_test(t);
    // None of these names is created as a file, so the directory gives no hint that they are
    // taken. The number alone keeps them apart within one second and one process.
    std::string a = qn::lib_maildirname(d.c_str());
    std::string b = qn::lib_maildirname(d.c_str());
    std::string c = qn::lib_maildirname(d.c_str());
    std::string sec = std::to_string(t);
    EXPECT_EQ(a, sec + "." + pid + ".example.org");
    EXPECT_EQ(b, sec + "." + pid + ".1.example.org");
    EXPECT_EQ(c, sec + "." + pid + ".2.example.org");
    // A new second starts without a number; the counter is never reset, so
    // a later name in one second is never ".1".
    qn::clock_advance_for_test(1000);
    EXPECT_EQ(qn::lib_maildirname(d.c_str()), std::to_string(t + 1) + "." + pid + ".example.org");
    std::string later = qn::lib_maildirname(d.c_str());
    // Numbers 1 and 2 went to b and c in the previous second, so the first repeat in this second
    // gets 3.
    EXPECT_EQ(later, std::to_string(t + 1) + "." + pid + ".3.example.org");
    qn::clock_release_for_test();
}

TEST_F(SysutilTest, MaildirNameStepsBackPastExistingFiles) {
    put(qn::M_HOST_DOMAIN, "example.org");
    std::string d = dir + "/";
    std::string pid = std::to_string(getpid());
    const long now = 1700000000;
    qn::sysutil_reset_for_test();
    qn::clock_set_for_test(now);
    // Four files occupy now - 2 to now + 1. The search tries now, now - 1 and now - 2, finds each
    // taken and settles on now - 3. A search that went forward would return now + 2 instead.
    for (long s = now - 2; s <= now + 1; s++)
        write_file(d + std::to_string(s) + "." + pid + ".example.org", "");
    EXPECT_EQ(qn::lib_maildirname(d.c_str()), std::to_string(now - 3) + "." + pid + ".example.org");
    qn::clock_release_for_test();
}

// --- failure counters ----------------------------------------------------------

TEST_F(SysutilTest, FailuresAreCountedInFirstSeenOrder) {
    qn::fail_add("Relay denied");
    qn::fail_add("Bad HELO");
    qn::fail_add("Relay denied");
    qn::fail_add("relay denied");  // exact comparison
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // Mode 0 leaves the counters alone, so the second call prints the same table again, and the
    // third finds nothing. The file therefore holds the table exactly twice.
    qn::lib_printfails(f, 0);
    qn::lib_printfails(f, 1);  // mode 1 empties afterwards
    qn::lib_printfails(f, 0);  // empty: writes nothing
    // C requires a repositioning call between writing and reading on the same stream; it also
    // takes the reading back to the start.
    rewind(f);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, f)) out += buf;
    fclose(f);
    std::string table = "\nTCP channel history\n002 Relay denied\n001 Bad HELO\n001 relay denied\n";
    EXPECT_EQ(out, table + table);
}

TEST_F(SysutilTest, FailureTableHoldsAHundredTypes) {
    // One distinct reason more than the table holds: "reason 0" to "reason 99" fill it, and
    // "reason 100" is dropped with a single error line.
    for (int i = 0; i < qn::kFailTypes + 1; i++)
        qn::fail_add(("reason " + std::to_string(i)).c_str());
    // A full table refuses new reasons only; one it already knows is still counted, which gives
    // the 002 below.
    qn::fail_add("reason 0");
    EXPECT_EQ(count_of(log(), "*** Error *** Too many error types (programmer's fault!)"), 1);
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    qn::lib_printfails(f, 0);
    rewind(f);
    std::vector<std::string> lines;
    char buf[256];
    while (fgets(buf, sizeof buf, f)) lines.emplace_back(buf);
    fclose(f);
    // The blank line and the heading come before the reasons, so the first reason is at index 2.
    ASSERT_EQ(lines.size(), 2u + qn::kFailTypes);
    EXPECT_EQ(lines[2], "002 reason 0\n");
    EXPECT_EQ(lines.back(), "001 reason 99\n");
}

TEST_F(SysutilTest, FailuresShownOnTheControlChannel) {
    qn::lib_showfails(7);
    EXPECT_EQ(g_chan_out, "");                // nothing counted: no answer
    qn::fail_add("Too many connections %s");  // a text, never a format
    qn::fail_add("Too many connections %s");
    qn::lib_showfails(7);
    std::string rule(49, '-');
    EXPECT_EQ(g_chan_num, 7);
    // On the channel the lines end in CR LF and dashes frame the list, unlike the plain newlines
    // lib_printfails writes to a file.
    EXPECT_EQ(g_chan_out, " TCP channel history\r\n" + rule +
                              "\r\n002 Too many connections %s\r\n" + rule + "\r\n");
    EXPECT_EQ(log().find("TCP channel history"), std::string::npos);
}

// --- clocks ----------------------------------------------------------------------

TEST_F(SysutilTest, SecondsAreTheSuitesClock) {
    // The fraction is cut off, not rounded: just short of the next second, both functions still
    // answer 1234567890. Advancing by one millisecond then carries over into 1234567891.
    qn::clock_set_for_test(1234567890, 999999);
    EXPECT_EQ(qn::lib_gmtime(), 1234567890);
    EXPECT_EQ(qn::lib_timesec(), 1234567890);
    qn::clock_advance_for_test(1);
    EXPECT_EQ(qn::lib_gmtime(), 1234567891);
    qn::clock_release_for_test();
    long t = time(nullptr);
    // With the real clock back, a second may tick over between the two readings, hence the
    // tolerance of 1.
    EXPECT_LE(std::labs(qn::lib_gmtime() - t), 1);
}

// --- descriptor probe -------------------------------------------------------------

TEST_F(SysutilTest, CountfilesProbesAndCleansUp) {
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // The probe makes files called test<n>.tmp in the current directory. One of those names is
    // already taken here, and its file must be neither overwritten nor removed in the cleanup.
    write_file(path("test3.tmp"), "somebody's file");
    char out[64];
    qn::lib_countfiles(out, sizeof out);
    EXPECT_STREQ(out, "lots of file handles available");
    EXPECT_EQ(read_file(path("test3.tmp")), "somebody's file");
    EXPECT_FALSE(exists(path("test0.tmp")));
    EXPECT_FALSE(exists(path("test199.tmp")));

    // With a low descriptor limit the probe tells how many it got.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // Finds the lowest free descriptor. The limit is one above the highest number allowed, so
    // probe + 20 leaves at most 20 free: with probe at 5 the limit is 25 and the numbers 5 to 24
    // remain.
    int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    close(probe);
    struct rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe + 20);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    qn::lib_countfiles(out, sizeof out);
    // Put back before the result is examined, so that a failing check does not leave the process
    // short of descriptors. Only the soft limit was lowered, so raising it again needs no
    // privilege.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    int n = -1;
    // A result of 1 means the text starts with a number. The "lots of file handles available" text
    // would give 0 and stop the test here.
    ASSERT_EQ(sscanf(out, "%d file handles available", &n), 1) << out;
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 20);
    for (int i = 0; i < qn::kCountFilesMax; i++) {
        if (i != 3) {
            EXPECT_FALSE(exists(path("test" + std::to_string(i) + ".tmp"))) << i;
        }
    }

    // A small text buffer is never overrun.
    char tiny[8];
    qn::lib_countfiles(tiny, sizeof tiny);
    // Seven characters and the terminating NUL fill the eight bytes, so the text is cut but still
    // terminated.
    EXPECT_STREQ(tiny, "lots of");
}

// --- legacy blocklist settings -------------------------------------------------------

std::vector<std::string> values(int id) {
    std::vector<std::string> out;
    // The values of a setting are numbered from 0, and the first null ends the list.
    for (int n = 0; const char* v = qn::qnc_getn(id, n); n++) out.emplace_back(v);
    return out;
}

TEST_F(SysutilTest, LegacyBlocklistSettingsAreConverted) {
    const std::string maps = qn::kMapsZone;
    const std::string orbs = qn::kOrbsZone;
    ASSERT_EQ(qn::qnc_putn(qn::M_MAPS_ACTION, "reject"), 0);
    // A setting with several values is converted value by value, so the orbs zone ends up in both
    // the vanish and the ban list, while "Ban" adds nothing.
    ASSERT_EQ(qn::qnc_putn(qn::M_ORBS_ACTION, "vanish"), 0);
    ASSERT_EQ(qn::qnc_putn(qn::M_ORBS_ACTION, "Ban"), 0);  // exact words only
    ASSERT_EQ(qn::qnc_putn(qn::M_ORBS_ACTION, "ban"), 0);
    ASSERT_EQ(qn::qnc_putn(qn::M_RBL_REJECT, "bl.example.net"), 0);  // kept first
    ASSERT_EQ(qn::qnc_putn(qn::M_RBL_EXCEPTION, "10.0.0.*"), 0);
    ASSERT_EQ(qn::qnc_putn(qn::M_MAPS_EXCEPTION, "192.168.*"), 0);
    ASSERT_EQ(qn::qnc_putn(qn::M_ORBS_EXCEPTION, "172.16.*"), 0);
    ASSERT_EQ(qn::qnc_putn(qn::M_MAPS_RCPT, "postmaster@*"), 0);
    ASSERT_EQ(qn::qnc_putn(qn::M_ORBS_RCPT, "abuse@*"), 0);
    ASSERT_EQ(qn::qnc_putn(qn::M_MAPS_MAIL, "*@friend.org"), 0);
    ASSERT_EQ(qn::qnc_putn(qn::M_ORBS_MAIL, "*@pal.org"), 0);
    ASSERT_EQ(qn::qnc_putn(qn::M_MAPS_ENVELOPE, "*@list.org"), 0);
    ASSERT_EQ(qn::qnc_putn(qn::M_ORBS_ENVELOPE, "*@news.org"), 0);
    qn::lib_checkoldrbl();

    EXPECT_EQ(values(qn::M_RBL_REJECT), (std::vector<std::string>{"bl.example.net", maps}));
    EXPECT_EQ(values(qn::M_RBL_VANISH), std::vector<std::string>{orbs});
    EXPECT_EQ(values(qn::M_RBL_BAN), std::vector<std::string>{orbs});
    // The general exception names no zone and gets "*" in front, while the others get the zone
    // their setting belonged to. The order is general, maps, orbs, whatever order they were set
    // in.
    EXPECT_EQ(values(qn::M_RBL_EXCEPT_IP),
              (std::vector<std::string>{"* 10.0.0.*", maps + " 192.168.*", orbs + " 172.16.*"}));
    EXPECT_EQ(values(qn::M_RBL_EXCEPT_RCPT),
              (std::vector<std::string>{maps + " postmaster@*", orbs + " abuse@*"}));
    EXPECT_EQ(values(qn::M_RBL_EXCEPT_MAIL),
              (std::vector<std::string>{maps + " *@friend.org", orbs + " *@pal.org"}));
    EXPECT_EQ(values(qn::M_RBL_EXCEPT_ENVELOPE),
              (std::vector<std::string>{maps + " *@list.org", orbs + " *@news.org"}));

    std::string l = log();
    const std::string lines[] = {
        "Adding rbl_reject " + maps,
        "Adding rbl_vanish " + orbs,
        "Adding rbl_ban " + orbs,
        "Adding rbl_except_ip * 10.0.0.*",
        "Adding rbl_except_ip " + maps + " 192.168.*",
        "Adding rbl_except_ip " + orbs + " 172.16.*",
        "Adding rbl_except_rcpt " + maps + " postmaster@*",
        "Adding rbl_except_rcpt " + orbs + " abuse@*",
        "Adding rbl_except_mail " + maps + " *@friend.org",
        "Adding rbl_except_mail " + orbs + " *@pal.org",
        "Adding rbl_except_envelope " + maps + " *@list.org",
        "Adding rbl_except_envelope " + orbs + " *@news.org",
    };
    // Each search starts at the previous hit, so the lines must appear in the listed order, not
    // merely somewhere in the log.
    size_t at = 0;
    for (const std::string& want : lines) {
        size_t p = l.find(want, at);
        ASSERT_NE(p, std::string::npos) << want << "\n" << l;
        at = p;
    }
    // Three actions, three address exceptions and two each for recipient, mail and envelope make
    // 12. An extra conversion, such as one for "Ban", would raise the count.
    EXPECT_EQ(count_of(l, "Adding "), 12);
}

TEST_F(SysutilTest, NoLegacySettingsNoChange) {
    // With no legacy values the conversion must not add empty entries or a bare zone name, and
    // must not log anything either.
    qn::lib_checkoldrbl();
    EXPECT_EQ(qn::qnc_n(qn::M_RBL_REJECT), 0);
    EXPECT_EQ(qn::qnc_n(qn::M_RBL_EXCEPT_IP), 0);
    EXPECT_EQ(log().find("Adding"), std::string::npos);
}

}  // namespace
