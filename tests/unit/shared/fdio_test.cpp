// fdio_test.cpp - the whole-write loops: short writes and EINTR go on, an
// error or a write that takes nothing ends the loop (never a spin), real
// descriptors (a pipe, a closed peer, a file at an offset), and the holder
// closing what it owns once, errno kept.
#include "shared/fdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "shared/fdio_internal.h"
#include "testutil.h"

namespace {

// A scripted write(2): each call answers the next value (a count of bytes
// taken, capped at what is asked, or -errno); the script running out stops
// the loop as an error, so a loop that would spin ends the test instead.
struct Script {
    std::vector<int> answers;
    std::size_t calls = 0;
    std::string taken;

    qn::WriteStep step() {
        return [this](const char* p, std::size_t n) -> ssize_t {
            if (calls >= answers.size()) {
                ++calls;
                errno = ENOSPC;
                return -1;
            }
            const int a = answers[calls++];
            if (a < 0) {
                errno = -a;
                return -1;
            }
            const std::size_t k = std::min<std::size_t>(n, static_cast<std::size_t>(a));
            taken.append(p, k);
            return static_cast<ssize_t>(k);
        };
    }
};

TEST(WriteLoop, ShortWritesInterruptsErrorsAndWritesThatTakeNothing) {
    struct Case {
        const char* what;
        std::vector<int> answers;
        bool ok;
        std::string taken;
        std::size_t calls;
        int err;
    };
    const Case cases[] = {
        {"one write takes all", {100}, true, "abcdef", 1, 0},
        {"short writes go on", {1, 2, 100}, true, "abcdef", 3, 0},
        {"EINTR is asked again", {-EINTR, 2, -EINTR, 100}, true, "abcdef", 4, 0},
        {"an error ends it", {2, -EPIPE}, false, "ab", 2, EPIPE},
        {"a write that takes nothing ends it", {2, 0, 100}, false, "ab", 2, EIO},
        {"nothing to write asks nothing", {}, true, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script s;
        s.answers = c.answers;
        errno = 0;
        const std::string data = c.calls == 0 ? "" : "abcdef";
        EXPECT_EQ(qn::write_loop(s.step(), data), c.ok);
        EXPECT_EQ(s.taken, c.taken);
        EXPECT_EQ(s.calls, c.calls);
        if (!c.ok) {
            EXPECT_EQ(errno, c.err);
        }
    }
}

TEST(WriteAll, RealDescriptors) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    qn::UniqueFd rd(p[0]), wr(p[1]);
    ASSERT_TRUE(qn::write_all(wr.get(), "hello\n"));
    char buf[16] = {};
    ASSERT_EQ(read(rd.get(), buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "hello\n");
    EXPECT_FALSE(qn::write_all(rd.get(), "x")) << "the read end takes no write";
    EXPECT_EQ(errno, EBADF);

    // A socket whose peer is gone: EPIPE, and no SIGPIPE ends the test.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    qn::UniqueFd a(sv[0]);
    close(sv[1]);
    EXPECT_FALSE(qn::send_all(a.get(), "gone"));
    EXPECT_EQ(errno, EPIPE);

    // pwrite_all writes at the offset and moves it.
    const std::string dir = testutil::make_tmpdir("fdio");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/f";
    qn::UniqueFd f(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(f);
    off_t at = 3;
    ASSERT_TRUE(qn::pwrite_all(f.get(), "abc", at));
    ASSERT_TRUE(qn::pwrite_all(f.get(), "de", at));
    EXPECT_EQ(at, 8);
    EXPECT_EQ(testutil::read_file(path), std::string("\0\0\0abcde", 8));

    // pread_full reads from the offset to the end, or until the buffer is
    // full, without moving the descriptor; a pipe end cannot be read so.
    ASSERT_EQ(lseek(f.get(), 1, SEEK_SET), 1);
    char got[16] = {};
    EXPECT_EQ(qn::pread_full(f.get(), got, sizeof got, 3), 5);
    EXPECT_STREQ(got, "abcde");
    EXPECT_EQ(qn::pread_full(f.get(), got, 2, 5), 2);
    EXPECT_EQ(std::string(got, 2), "cd");
    EXPECT_EQ(qn::pread_full(f.get(), got, sizeof got, 8), 0);
    EXPECT_EQ(lseek(f.get(), 0, SEEK_CUR), 1);
    EXPECT_EQ(qn::pread_full(rd.get(), got, sizeof got, 0), -1);
    EXPECT_EQ(errno, ESPIPE);
    testutil::remove_tree(dir);
}

TEST(UniqueFd, ClosesWhatItOwnsOnce) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        qn::UniqueFd a(p[0]);
        qn::UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), p[0]);
        qn::UniqueFd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), p[0]);
    }
    EXPECT_EQ(fcntl(p[0], F_GETFD), -1) << "closed when its holder went";
    qn::UniqueFd w(p[1]);
    EXPECT_EQ(w.release(), p[1]);
    EXPECT_FALSE(w);
    EXPECT_NE(fcntl(p[1], F_GETFD), -1) << "released, not closed";
    qn::UniqueFd again(p[1]);
    errno = ENOSPC;  // why an error path was taken
    EXPECT_EQ(again.close(), 0);
    EXPECT_EQ(errno, ENOSPC) << "a close on the way out keeps errno";
    EXPECT_EQ(again.close(), 0) << "nothing held: nothing closed";
    EXPECT_EQ(fcntl(p[1], F_GETFD), -1);
}

}  // namespace
