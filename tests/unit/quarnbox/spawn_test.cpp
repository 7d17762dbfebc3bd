// spawn_test.cpp - the piped children: the split of a command line, a real
// child on its two pipes (a reply assembled across reads, nothing of the
// parent's descriptors inherited), a program that cannot be executed, the
// bound of the line collector, the bounded reader and the reaper.
#include "quarnbox/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "store/storelog.h"
#include "testutil.h"

namespace {

void quiet(int, const char*) {}

// The descriptor numbers a process has open, in order.
std::vector<int> fds_of(pid_t pid) {
    std::vector<int> fds;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
        closedir(d);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::string joined(const std::vector<int>& v) {
    std::string s;
    for (int n : v) s += std::to_string(n) + " ";
    return s;
}

class SpawnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store::log_set_sink(quiet);
        qn::qnc_clear();
        pop::spawn_reset_for_test();
        dir_ = testutil::make_tmpdir("qnspawn-");
    }
    void TearDown() override {
        pop::spawn_reset_for_test();
        testutil::remove_tree(dir_);
    }
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        testutil::write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    // Collects a line without blocking, pass by pass, for at most 5 s.
    int collect(int fd, std::string& buf, int limit = 1000) {
        for (int i = 0; i < 500; ++i) {
            const int r = pop::lib_sp_bread(fd, buf, limit);
            if (r != 0) return r;
            usleep(10000);
        }
        return 0;
    }
    std::string dir_;
};

TEST_F(SpawnTest, CommandLinesSplitAtBlanksWithoutQuoting) {
    const struct {
        std::string line;
        std::vector<std::string> args;
    } cases[] = {
        {"/usr/local/bin/auth -x 1", {"/usr/local/bin/auth", "-x", "1"}},
        {"  a\tb\r\nc  ", {"a", "b", "c"}},
        {"prog \"two words\"", {"prog", "\"two", "words\""}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(pop::spawn_args(c.line), c.args) << c.line;
    std::string many;
    for (int i = 0; i < 120; ++i) many += "w" + std::to_string(i) + " ";
    EXPECT_EQ(pop::spawn_args(many).size(), static_cast<std::size_t>(pop::kSpawnArgsMax));
}

TEST_F(SpawnTest, AChildAnswersOnItsPipesAndInheritsOnlyThem) {
    // A descriptor of the parent without close-on-exec must not reach it.
    const int stray = open("/dev/null", O_RDONLY);
    ASSERT_GE(stray, 0);
    const std::string prog = script("child.sh",
                                    "read line\nprintf 'half'\nsleep 0.2\necho \" $line\"\n"
                                    "read more\necho \" $more\"\nread x\n");
    int pin = -1, pout = -1;
    std::string err;
    const pid_t pid = pop::lib_spawn(prog + " arg", {"A=1"}, pin, pout, err);
    ASSERT_GT(pid, 0) << err;
    EXPECT_EQ(pop::spawn_last_pid(), pid);
    EXPECT_EQ(pop::lib_sp_write(pin, "hello\n"), 6);
    std::string buf;
    // "half" without its line feed is no reply yet.
    for (int i = 0; i < 100 && buf.empty(); ++i) {
        EXPECT_EQ(pop::lib_sp_bread(pout, buf, 1000), 0);
        usleep(5000);
    }
    EXPECT_EQ(buf.find('\n'), std::string::npos);
    ASSERT_EQ(collect(pout, buf), 1);
    EXPECT_EQ(buf, "half hello\n");
    buf.clear();
    // Its descriptors, read while it waits in the shell's read builtin:
    // standard input, output, error and the shell's own script descriptor.
    // (A listing the shell made itself would show the pipes of its own
    // pipeline while it builds it.)
    const std::vector<int> fds = fds_of(pid);
    EXPECT_EQ(std::count(fds.begin(), fds.end(), stray), 0) << joined(fds);
    ASSERT_GE(fds.size(), 3u) << joined(fds);
    EXPECT_EQ(std::vector<int>(fds.begin(), fds.begin() + 3), (std::vector<int>{0, 1, 2}))
        << joined(fds);
    close(stray);
    // One reply per request: the next line comes after the next request.
    EXPECT_EQ(pop::lib_sp_write(pin, "more\n"), 5);
    ASSERT_EQ(collect(pout, buf), 1);
    EXPECT_EQ(buf, " more\n");
    pop::lib_sp_write(pin, "bye\n");
    close(pin);
    // Its end of the pipe closed: a read error, so the caller stops it.
    buf.clear();
    EXPECT_EQ(collect(pout, buf), -1);
    close(pout);
    pop::spawn_forget(pid);
    for (int i = 0; i < 500 && pop::spawn_reaping(); ++i) {
        pop::spawn_reap();
        usleep(10000);
    }
    EXPECT_EQ(pop::spawn_reaping(), 0);
}

TEST_F(SpawnTest, AProgramThatCannotBeExecutedIsAFailureToStart) {
    int pin = 7, pout = 7;
    std::string err;
    EXPECT_EQ(pop::lib_spawn(dir_ + "/missing -x", {}, pin, pout, err), 0);
    EXPECT_EQ(err, "No such file or directory");
    EXPECT_EQ(pin, -1);
    EXPECT_EQ(pout, -1);
    EXPECT_EQ(pop::lib_spawn("", {}, pin, pout, err), 0);
    // The child that failed is reaped without anyone waiting for it.
    for (int i = 0; i < 500 && pop::spawn_reaping(); ++i) {
        pop::spawn_reap();
        usleep(10000);
    }
    EXPECT_EQ(pop::spawn_reaping(), 0);
}

TEST_F(SpawnTest, TheCollectorKeepsWithinItsLimit) {
    const struct {
        std::string kept, data;
        int limit;
        std::string result;
        int complete;
    } cases[] = {
        {"", "+OK bob\n", 100, "+OK bob\n", 1},
        {"+OK ", "bob\n", 100, "+OK bob\n", 1},
        {"", "no end", 100, "no end", 0},
        {"", std::string(20, 'a') + "\n", 10, std::string(9, 'a'), 0},
        // Past the limit, text kept beyond half the buffer is cut first.
        {std::string(8, 'k'), "xyz\n", 10, "kkkkkxyz\n", 1},
        {"kk", "\n", 10, "kk\n", 1},
    };
    for (const auto& c : cases) {
        std::string buf = c.kept;
        EXPECT_EQ(pop::spawn_collect(buf, c.data.data(), c.data.size(), c.limit), c.complete)
            << c.kept << "|" << c.data;
        EXPECT_EQ(buf, c.result) << c.kept << "|" << c.data;
        EXPECT_LT(buf.size(), static_cast<std::size_t>(c.limit));
    }
}

TEST_F(SpawnTest, TheBoundedReaderTakesOneLine) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    ASSERT_EQ(write(p[1], "one\ntwo\n", 8), 8);
    std::string line;
    EXPECT_EQ(pop::lib_sp_read(p[0], line, 100), 4);
    EXPECT_EQ(line, "one\n");
    EXPECT_EQ(pop::lib_sp_read(p[0], line, 3), 2);
    EXPECT_EQ(line, "tw");
    close(p[1]);
    EXPECT_EQ(pop::lib_sp_read(p[0], line, 100), 2);
    EXPECT_EQ(line, "o\n");
    EXPECT_EQ(pop::lib_sp_read(p[0], line, 100), 0);
    close(p[0]);
    EXPECT_EQ(pop::lib_sp_read(-1, line, 100), -1);
}

TEST_F(SpawnTest, AStoppedChildIsSignalledAndReaped) {
    const std::string prog = script("sleeper.sh", "exec sleep 30\n");
    int pin = -1, pout = -1;
    std::string err;
    const pid_t pid = pop::lib_spawn(prog, {}, pin, pout, err);
    ASSERT_GT(pid, 0) << err;
    pop::spawn_stop(pid);
    for (int i = 0; i < 500 && pop::spawn_reaping(); ++i) {
        pop::spawn_reap();
        usleep(10000);
    }
    EXPECT_EQ(pop::spawn_reaping(), 0);
    EXPECT_NE(kill(pid, 0), 0);
    close(pin);
    close(pout);
    pop::spawn_stop(0);
    EXPECT_EQ(pop::spawn_reaping(), 0);
}

}  // namespace
