// Tests of how qnsetup makes files: the old file stays until the new one
// is whole, no temporary file is left, links are not followed, a running
// program's binary is replaced, directories get their modes.
#include "qnsetup/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "qnsetup/ask.h"
#include "testutil.h"

namespace {

using namespace qnsetup;

class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("qsfiles-");
        ASSERT_FALSE(dir_.empty());
        dialogue().out = std::tmpfile();
    }
    void TearDown() override {
        std::fclose(dialogue().out);
        dialogue().out = stdout;
        testutil::remove_tree(dir_);
    }
    mode_t mode_of(const std::string& p) {
        struct stat st;
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    std::string dir_;
};

TEST_F(Files, TheOldFileStaysUntilTheNewOneIsWhole) {
    const std::string path = dir_ + "/quarn.conf";
    testutil::write_file(path, "old\n");
    {
        AtomicFile f;
        ASSERT_TRUE(f.open(path));
        ASSERT_TRUE(f.write("new, but not yet whole"));
        EXPECT_EQ(testutil::read_file(path), "old\n");
        EXPECT_TRUE(testutil::exists(f.temp()));
        // Given up (as when the templates could not be read): no trace.
    }
    EXPECT_EQ(testutil::read_file(path), "old\n");
    EXPECT_FALSE(testutil::exists(path + kTempSuffix));

    // A temporary file an interrupted run left is replaced, not appended to.
    testutil::write_file(path + kTempSuffix, "left by a killed run");
    ASSERT_TRUE(write_file(path, "new\n", ::getuid(), ::getgid(), 0644));
    EXPECT_EQ(testutil::read_file(path), "new\n");
    EXPECT_EQ(mode_of(path), 0644u);
    EXPECT_FALSE(testutil::exists(path + kTempSuffix));
}

TEST_F(Files, ALinkInPlaceOfTheTemporaryFileIsNotFollowed) {
    const std::string path = dir_ + "/rc.local";
    const std::string victim = dir_ + "/victim";
    testutil::write_file(victim, "untouched\n");
    ASSERT_EQ(::symlink(victim.c_str(), (path + kTempSuffix).c_str()), 0);
    ASSERT_TRUE(write_file(path, "new\n", ::getuid(), ::getgid(), 0755));
    EXPECT_EQ(testutil::read_file(victim), "untouched\n");
    EXPECT_EQ(testutil::read_file(path), "new\n");
}

TEST_F(Files, ARunningProgramIsReplacedAndTheBackupIsTheOldFile) {
    const std::string prog = dir_ + "/quarnbox";
    ASSERT_TRUE(copy_to("/bin/sleep", prog, ::getuid(), ::getgid(), kProgramMode));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(prog.c_str(), "quarnbox", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // The binary is busy; writing into it would fail with ETXTBSY.
    const testutil::Deadline deadline(10000);
    auto running = [&] {
        char buf[4096];
        const ssize_t n =
            ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
        return n > 0 && std::string(buf, n) == prog;
    };
    while (!running() && !deadline.passed()) ::usleep(1000);
    ASSERT_TRUE(running());
    EXPECT_TRUE(keep_backup(prog, prog + "_old"));
    EXPECT_TRUE(copy_to("/bin/true", prog, ::getuid(), ::getgid(), kProgramMode));
    EXPECT_EQ(mode_of(prog), kProgramMode);
    EXPECT_EQ(testutil::read_file(prog), testutil::read_file("/bin/true"));
    EXPECT_EQ(testutil::read_file(prog + "_old"), testutil::read_file("/bin/sleep"));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST_F(Files, DirectoriesAreMadeWithTheirParentsAndModes) {
    const std::string d = dir_ + "/usr/local/quarn/work";
    ASSERT_TRUE(make_dir(d, kMailDirMode, ::getuid(), ::getgid()));
    EXPECT_EQ(mode_of(d), kMailDirMode);
    EXPECT_EQ(mode_of(dir_ + "/usr/local"), 0755u);
    // An existing directory keeps its mode unless it is one of the suite's.
    ::chmod((dir_ + "/usr").c_str(), 0775);
    ASSERT_TRUE(make_dir(dir_ + "/usr", 0755, ::getuid(), ::getgid(), false));
    EXPECT_EQ(mode_of(dir_ + "/usr"), 0775u);
    ASSERT_TRUE(make_dir(dir_ + "/usr", 0755, ::getuid(), ::getgid()));
    EXPECT_EQ(mode_of(dir_ + "/usr"), 0755u);
    testutil::write_file(dir_ + "/file", "");
    EXPECT_FALSE(make_dir(dir_ + "/file", 0755, ::getuid(), ::getgid()));
}

TEST(Paths, JoinAndTrim) {
    struct Case {
        const char* dir;
        const char* name;
        const char* joined;
    } cases[] = {{"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"}, {"", "b", "b"}, {"/", "b", "/b"}};
    for (const Case& c : cases) EXPECT_EQ(join(c.dir, c.name), c.joined);
    EXPECT_EQ(trim_sep("/a/"), "/a");
    EXPECT_EQ(trim_sep("/"), "/");
    EXPECT_EQ(base_name("/a/b.sh"), "b.sh");
}

}  // namespace
