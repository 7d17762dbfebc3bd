// syncpool_test.cpp - the shared disk-sync workers: answers through a loop's
// poll set, one call shared by the requests of a pass for the same file,
// errors passed on, the stop, and a forked child's pool of its own.
#include "shared/syncpool.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conf/qnconf.h"
#include "shared/clock.h"
#include "testutil.h"

namespace {

struct Answer {
    int id;
    uint32_t gen;
    int err;
};

std::vector<Answer>& answers() {
    static std::vector<Answer> a;
    return a;
}

void record(int id, uint32_t gen, int err) { answers().push_back({id, gen, err}); }

// The workers' call, held at a gate so that a test decides when calls end.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    int inside = 0;
    std::vector<bool> datasync;
    int result_errno = 0;
};
Gate& gate() {
    static Gate g;
    return g;
}

int gated_call(int, bool datasync) {
    Gate& g = gate();
    std::unique_lock<std::mutex> lk(g.m);
    g.datasync.push_back(datasync);
    g.inside++;
    g.cv.notify_all();
    g.cv.wait(lk, [&g] { return g.open; });
    g.inside--;
    if (g.result_errno) {
        errno = g.result_errno;
        return -1;
    }
    return 0;
}

bool wait_inside(int n) {
    Gate& g = gate();
    std::unique_lock<std::mutex> lk(g.m);
    return g.cv.wait_for(lk, std::chrono::seconds(5), [&] { return g.inside == n; });
}

void open_gate() {
    Gate& g = gate();
    std::lock_guard<std::mutex> lk(g.m);
    g.open = true;
    g.cv.notify_all();
}

class SyncPoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("syncpool");
        ASSERT_FALSE(dir_.empty());
        qn::qnc_clear();
        qn::qnc_put(qn::M_WORK, (dir_ + "/").c_str());
        answers().clear();
        Gate& g = gate();
        g.open = true;
        g.inside = 0;
        g.datasync.clear();
        g.result_errno = 0;
    }
    void TearDown() override {
        open_gate();
        qn::sync_drain(5000);
        qn::sync_set_call_for_test(nullptr);
        for (int fd : fds_) close(fd);
        testutil::remove_tree(dir_);
    }
    // A new file of the test, opened; its descriptor.
    int file(const std::string& name) {
        int fd = open((dir_ + "/" + name).c_str(), O_RDWR | O_CREAT, 0600);
        EXPECT_GE(fd, 0);
        if (write(fd, "data\n", 5) != 5) ADD_FAILURE() << "write";
        fds_.push_back(fd);
        return fd;
    }
    int again(const std::string& name) {
        int fd = open((dir_ + "/" + name).c_str(), O_RDONLY);
        fds_.push_back(fd);
        return fd;
    }
    std::string dir_;
    std::vector<int> fds_;
};

TEST_F(SyncPoolTest, AnswersComeThroughTheLoopsPollSet) {
    int fd = file("a");
    qn::sync_request(fd, true, record, 7, 42);
    EXPECT_EQ(qn::sync_pending(), 1);
    // A loop as it runs: the request leaves with the next poll set, the
    // answer wakes the poll and runs when the loop collects.
    testutil::Deadline end(5000);
    while (answers().empty() && !end.passed()) {
        std::vector<pollfd> fds;
        qn::sync_setfd(fds);
        ASSERT_EQ(fds.size(), 1u);
        poll(fds.data(), fds.size(), 100);
        qn::sync_collect();
    }
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].id, 7);
    EXPECT_EQ(answers()[0].gen, 42u);
    EXPECT_EQ(answers()[0].err, 0);
    EXPECT_EQ(qn::sync_pending(), 0);
    // Nothing finished: collecting costs nothing and runs nothing.
    EXPECT_EQ(qn::sync_collect(), 0);
}

TEST_F(SyncPoolTest, RequestsOfOnePassForOneFileShareOneCall) {
    qn::sync_set_call_for_test(gated_call);
    int a1 = file("a"), a2 = again("a"), b = file("b");
    const long before = qn::sync_calls_made();
    // Three requests for a (two descriptors; one wants fsync, so the shared
    // call is an fsync), one for b.
    qn::sync_request(a1, true, record, 1, 0);
    qn::sync_request(a2, false, record, 2, 0);
    qn::sync_request(a1, true, record, 3, 0);
    qn::sync_request(b, true, record, 4, 0);
    ASSERT_EQ(qn::sync_drain(5000), 1);
    EXPECT_EQ(qn::sync_calls_made() - before, 2);
    EXPECT_EQ(answers().size(), 4u);
    std::vector<bool> kinds = gate().datasync;
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_NE(kinds[0], kinds[1]);  // a's call was an fsync, b's an fdatasync
}

// A requester that gives its own fstat of the descriptor: the file is the
// same one to the pool as when the pool looks itself, so the requests of a
// pass for it still share one call, and other files keep their own.
TEST_F(SyncPoolTest, AGivenStatusNamesTheFileAsTheDescriptorDoes) {
    qn::sync_set_call_for_test(gated_call);
    int a1 = file("a"), a2 = again("a"), b = file("b");
    struct stat sa {
    }, sb{};
    ASSERT_EQ(fstat(a1, &sa), 0);
    ASSERT_EQ(fstat(b, &sb), 0);
    const long before = qn::sync_calls_made();
    qn::sync_request(a1, sa, true, record, 1, 0);
    qn::sync_request(a2, true, record, 2, 0);
    qn::sync_request(a1, sa, false, record, 3, 0);
    qn::sync_request(b, sb, true, record, 4, 0);
    ASSERT_EQ(qn::sync_drain(5000), 1);
    EXPECT_EQ(qn::sync_calls_made() - before, 2);
    ASSERT_EQ(answers().size(), 4u);
    for (const Answer& a : answers()) EXPECT_EQ(a.err, 0);
    std::vector<bool> kinds = gate().datasync;
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_NE(kinds[0], kinds[1]);  // a's call was an fsync, b's an fdatasync
}

TEST_F(SyncPoolTest, LaterRequestsJoinAWaitingCallButNotOneUnderWay) {
    qn::sync_set_call_for_test(gated_call);
    gate().open = false;
    std::vector<int> busy;
    for (int i = 0; i < qn::kSyncWorkers; i++) busy.push_back(file("busy" + std::to_string(i)));
    const long before = qn::sync_calls_made();
    for (int fd : busy) qn::sync_request(fd, true, record, 10, 0);
    qn::sync_submit();
    ASSERT_TRUE(wait_inside(qn::kSyncWorkers));  // every worker is in a call
    int x = file("x");
    qn::sync_request(x, true, record, 20, 0);
    qn::sync_submit();
    qn::sync_request(again("x"), true, record, 21, 0);  // a later pass, same file
    qn::sync_submit();
    qn::sync_request(busy[0], true, record, 22, 0);  // its call may predate this write
    qn::sync_submit();
    open_gate();
    ASSERT_EQ(qn::sync_drain(5000), 1);
    EXPECT_EQ(qn::sync_calls_made() - before, qn::kSyncWorkers + 2);
    EXPECT_EQ(answers().size(), static_cast<size_t>(qn::kSyncWorkers + 3));
}

// Many files at once go out in batches: every file still gets its own call
// and every requester its answer.
TEST_F(SyncPoolTest, ABatchOfManyFilesMakesEveryCall) {
    const long before = qn::sync_calls_made();
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; i++)
        qn::sync_request(file("m" + std::to_string(i)), true, record, i, 0);
    ASSERT_EQ(qn::sync_drain(5000), 1);
    EXPECT_EQ(qn::sync_calls_made() - before, kFiles);
    ASSERT_EQ(answers().size(), static_cast<size_t>(kFiles));
    std::vector<bool> heard(kFiles);
    for (const Answer& a : answers()) {
        EXPECT_EQ(a.err, 0);
        if (a.id >= 0 && a.id < kFiles) heard[static_cast<size_t>(a.id)] = true;
    }
    for (int i = 0; i < kFiles; i++) EXPECT_TRUE(heard[static_cast<size_t>(i)]) << i;
}

// A removal takes one name of the directory it is handed, never a path.
TEST_F(SyncPoolTest, RemovalsTakeANameOfTheirDirectory) {
    const std::string outside = testutil::make_tmpdir("syncpool-outside");
    ASSERT_FALSE(outside.empty());
    testutil::write_file(outside + "/victim", "x");
    testutil::write_file(dir_ + "/gone", "x");
    int dirfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
    fds_.push_back(dirfd);
    const std::string up = "../" + outside.substr(outside.rfind('/') + 1) + "/victim";
    struct Case {
        std::string name;
        int want;
    } cases[] = {{"gone", 0},  {"gone", ENOENT}, {"never", ENOENT},
                 {up, EINVAL}, {"..", EINVAL},   {"", EINVAL}};
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answers().clear();
        qn::sync_unlink(dirfd, c.name, record, ++id, 3);
        ASSERT_EQ(qn::sync_drain(5000), 1);
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(answers()[0].id, id);
        EXPECT_EQ(answers()[0].gen, 3u);
        EXPECT_EQ(answers()[0].err, c.want);
    }
    EXPECT_FALSE(testutil::exists(dir_ + "/gone"));
    EXPECT_TRUE(testutil::exists(outside + "/victim"));
    testutil::remove_tree(outside);
}

int failed_cut(int) {
    errno = EIO;
    return -1;
}

// A cut leaves the file holding nothing, whatever its name leads to (a
// name that is gone, or a FIFO, neither fails the cut nor holds a worker);
// the cut's own error reaches the requester.
TEST_F(SyncPoolTest, CutsEmptyTheFileAndAnswerWithTheirError) {
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string path;
        bool bad_fd;
        int (*cut)(int fd);
        int want;
    } cases[] = {
        {"with its name", dir_ + "/a", false, nullptr, 0},
        {"without a name", "", false, nullptr, 0},
        {"a name that is gone", dir_ + "/never", false, nullptr, 0},
        {"a FIFO under the name", dir_ + "/fifo", false, nullptr, 0},
        {"a descriptor that is no file's", dir_ + "/a", true, nullptr, EBADF},
        {"the cut fails", dir_ + "/a", false, failed_cut, EIO},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = file("a");
        ASSERT_EQ(write(fd, std::string(5000, 'x').data(), 5000), 5000);
        answers().clear();
        qn::sync_set_truncate_for_test(c.cut);
        qn::sync_truncate(c.bad_fd ? 999 : fd, c.path, record, ++id, 4);
        ASSERT_EQ(qn::sync_drain(5000), 1);
        qn::sync_set_truncate_for_test(nullptr);
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(answers()[0].id, id);
        EXPECT_EQ(answers()[0].gen, 4u);
        EXPECT_EQ(answers()[0].err, c.want);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size == 0, c.want == 0);
    }
}

int instant_call(int, bool) { return 0; }

// Answers of several workers at once, collected as they come: once every
// answer is in, the pool's descriptor does not stay readable, which would
// wake the loop on every pass with nothing to collect.
TEST_F(SyncPoolTest, NoWakeOutlivesTheAnswers) {
    qn::sync_set_call_for_test(instant_call);
    std::vector<int> files;
    for (int i = 0; i < 2 * qn::kSyncWorkers; i++) files.push_back(file("w" + std::to_string(i)));
    for (int round = 0; round < 300; round++) {
        answers().clear();
        for (size_t i = 0; i < files.size(); i++)
            qn::sync_request(files[i], true, record, static_cast<int>(i), 0);
        ASSERT_EQ(qn::sync_drain(5000), 1);
        ASSERT_EQ(answers().size(), files.size());
        // A worker may still be between its answer and its wake: the loop's
        // next passes take that wake, and then the descriptor is quiet.
        bool quiet = false;
        for (testutil::Deadline end(2000); !quiet && !end.passed();) {
            std::vector<pollfd> fds;
            qn::sync_setfd(fds);
            ASSERT_EQ(fds.size(), 1u);
            quiet = poll(fds.data(), 1, 0) == 0;
            if (!quiet) {
                EXPECT_EQ(qn::sync_collect(), 0);
            }
        }
        ASSERT_TRUE(quiet) << "round " << round;
    }
}

TEST_F(SyncPoolTest, ErrorsReachTheRequester) {
    struct Case {
        const char* what;
        int result_errno;  // of the simulated call; 0: the real call
        bool bad_fd;
        int want;
    };
    const Case cases[] = {
        {"a descriptor that is not open", 0, true, EBADF},
        {"the disk fails", EIO, false, EIO},
        {"the disk is full", ENOSPC, false, ENOSPC},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answers().clear();
        gate().result_errno = c.result_errno;
        qn::sync_set_call_for_test(c.result_errno ? gated_call : nullptr);
        int fd = c.bad_fd ? 9999 : file("e" + std::to_string(k++));
        qn::sync_request(fd, false, record, 5, 1);
        ASSERT_EQ(qn::sync_drain(5000), 1);
        ASSERT_EQ(answers().size(), 1u);
        EXPECT_EQ(answers()[0].err, c.want);
    }
}

TEST_F(SyncPoolTest, AStopAnswersEveryRequest) {
    qn::sync_set_call_for_test(gated_call);
    gate().open = false;
    for (int i = 0; i < qn::kSyncWorkers; i++)
        qn::sync_request(file("s" + std::to_string(i)), true, record, 1, 0);
    qn::sync_submit();
    ASSERT_TRUE(wait_inside(qn::kSyncWorkers));
    qn::sync_request(file("queued"), true, record, 2, 0);
    qn::sync_submit();
    qn::sync_request(file("gathered"), true, record, 3, 0);  // never handed over
    // The calls under way end while the stop waits for them; whether the
    // queued one still gets a worker depends on who is first.
    std::thread opener(open_gate);
    qn::sync_shutdown();
    opener.join();
    EXPECT_EQ(qn::sync_pending(), 0);
    ASSERT_EQ(answers().size(), static_cast<size_t>(qn::kSyncWorkers + 2));
    int made = 0;
    for (const Answer& a : answers()) {
        if (a.id == 1) {
            EXPECT_EQ(a.err, 0);
        }
        if (a.id == 3) {
            EXPECT_EQ(a.err, ECANCELED);
        }
        made += a.err == 0;
    }
    EXPECT_GE(made, qn::kSyncWorkers);
    // The next request starts the workers again.
    answers().clear();
    qn::sync_request(file("after"), true, record, 4, 0);
    ASSERT_EQ(qn::sync_drain(5000), 1);
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].err, 0);
}

TEST_F(SyncPoolTest, AForkedChildHasAPoolOfItsOwn) {
    // The parent's workers are running; the child has none of them.
    qn::sync_request(file("p"), true, record, 1, 0);
    ASSERT_EQ(qn::sync_drain(5000), 1);
    int fd = file("c");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        answers().clear();
        qn::sync_request(fd, true, record, 2, 0);
        int ok = qn::sync_drain(5000);
        _exit(ok == 1 && answers().size() == 1 && answers()[0].err == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
