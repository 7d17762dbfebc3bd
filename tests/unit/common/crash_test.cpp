// crash_test.cpp - tests of the crash signals, the crash dump, the stack
// trace text and the panic-ring check.
//
// A crash ends the process, so each case forks a child that sets up the
// settings and the log core in a temporary directory, installs the handlers,
// logs a few lines and then gets a fatal signal.  The parent waits for it
// and checks how it ended and the files it left: the main log with the fatal
// line, the stack trace and the panic ring, the renamed data dumps, the
// spare files gone and the pid file still there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/sysutil.h"
#include "conf/mailid.h"
#include "conf/qnconf.h"
#include "testutil.h"

namespace {

constexpr int kLogModule = qn::LM_SYS;

using testutil::exists;
using testutil::read_file;
using testutil::remove_tree;
using testutil::write_file;

// Deadline for a child to end; a crash dump takes milliseconds.
constexpr int kWaitSeconds = 30;

// Waits for a child with a bounded deadline; kills it when it hangs.
int wait_child(pid_t pid) {
    int status = 0;
    testutil::Deadline until(kWaitSeconds * 1000L);
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        if (until.passed()) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
}

// The pid file the server would hold; only an orderly exit removes it.
std::string g_pidfile;
void remove_pidfile() {
    if (!g_pidfile.empty()) unlink(g_pidfile.c_str());
}

pid_t g_helper = -1;  // a child process of the server that the dump must stop
void kill_helper() {
    if (g_helper > 0) kill(g_helper, SIGKILL);
}
int child_yes() { return 1; }

class CrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testutil::make_tmpdir("crash.");
        ASSERT_FALSE(dir.empty());
        logdir = dir + "/logs/";
        ASSERT_EQ(mkdir(logdir.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (helper > 0) {
            kill(helper, SIGKILL);
            waitpid(helper, nullptr, 0);
        }
        remove_tree(dir);
    }

    // Runs body in a child process prepared like the server at start-up:
    // settings in the temporary directory, the log core in flush mode, the
    // current directory there too.  Returns the wait status.
    int run_child(const std::function<void()>& body, bool signal_core = false) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            struct rlimit nocore = {0, 0};
            setrlimit(RLIMIT_CORE, &nocore);
            if (chdir(dir.c_str()) != 0) _exit(90);
            setenv("QUARN_ETC", dir.c_str(), 1);
            qn::mailid_reset_for_test();
            qn::qnc_reset_for_test();
            qn::log_reset_for_test();
            qn::sysutil_reset_for_test();
            qn::qnc_put(qn::M_WORK, (dir + "/").c_str());
            qn::qnc_put(qn::M_LOG_PATH, logdir.c_str());
            if (signal_core) qn::qnc_put(qn::M_SIGNAL_CORE, "true");
            qn::LogFlags& f = qn::log_flags();
            f.info = 1;
            f.debug = 1;
            f.quiet = 1;
            f.flush = 1;
            g_pidfile = dir + "/quarnmta.pid";
            write_file(g_pidfile, std::to_string(getpid()) + "\n");
            atexit(remove_pidfile);
            body();
            _exit(0);
        }
        return wait_child(pid);
    }

    std::string mainlog() const { return read_file(logdir + "quarnmta.log"); }

    std::string dir;
    std::string logdir;
    pid_t helper = -1;
};

// Logs n numbered lines so that the panic ring has something to show.
void log_lines(int n) {
    for (int i = 0; i < n; i++) XMSG(1, "ring line %03d", i);
}

// --- the crash dump ------------------------------------------------------------

// The lines a pass holds when the server crashes come out before the dump.
TEST_F(CrashTest, LinesHeldByThePassComeBeforeTheDump) {
    int status = run_child([] {
        qn::log_flags().flush = 0;
        if (qn::log_open_main(1) != 0) _exit(93);
        qn::sig_init();
        qn::log_hold();
        XMSG(4, "held when it crashed");
        raise(SIGSEGV);
        _exit(92);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    const std::string log = mainlog();
    const size_t held = log.find(" held when it crashed\n");
    ASSERT_NE(held, std::string::npos) << log;
    EXPECT_LT(held, log.find("*** FATAL *** crashed and burned at "));
    EXPECT_EQ(log.find(" held when it crashed\n", held + 1), std::string::npos);
}

struct SignalCase {
    const char* name;
    int sig;
    std::function<void()> raise_it;
};

TEST_F(CrashTest, FatalSignalsLeaveTheDumpAndThePidFile) {
    const SignalCase cases[] = {
        {"TERM from outside", SIGTERM, [] { kill(getpid(), SIGTERM); }},
        {"SEGV from a real fault", SIGSEGV,
         [] {
             // A write to a read-only page: a real fault, which the
             // sanitizers let through to the handler.
             void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             if (page == MAP_FAILED) _exit(95);
             *static_cast<volatile int*>(page) = 1;
         }},
        {"FPE", SIGFPE, [] { raise(SIGFPE); }},
        {"QUIT", SIGQUIT, [] { raise(SIGQUIT); }},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(c.name);
        remove_tree(logdir);
        ASSERT_EQ(mkdir(logdir.c_str(), 0755), 0);
        // Data dumps of the running server, and the kept dump of an old crash.
        for (int k = 1; k <= 3; k++)
            write_file(logdir + "quarnmtadump" + std::to_string(k) + ".log",
                       "dump " + std::to_string(k));
        write_file(logdir + "quarnmtadumpcrash1.log", "old crash");

        helper = fork();
        if (helper == 0) {
            for (;;) pause();
        }
        ASSERT_GT(helper, 0);
        pid_t helper_pid = helper;

        int status = run_child([&] {
            g_helper = helper_pid;
            qn::CrashHooks hooks;
            hooks.kill_robots = kill_helper;
            qn::sig_set_hooks(hooks);
            qn::sig_init();
            for (int i = 1; i <= 4; i++)
                if (!exists("sigfile" + std::to_string(i) + ".raw")) _exit(91);
            log_lines(250);  // more than the ring holds
            c.raise_it();
            _exit(92);  // not reached
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), SIGABRT);

        // The helper child was stopped by the dump.
        int hs = 0;
        ASSERT_EQ(waitpid(helper, &hs, 0), helper);
        helper = -1;
        EXPECT_TRUE(WIFSIGNALED(hs) && WTERMSIG(hs) == SIGKILL);

        std::string log = mainlog();
        std::string fatal = ":( signal=" + std::to_string(c.sig) + "\n";
        size_t p_fatal = log.find("*** FATAL *** crashed and burned at ");
        ASSERT_NE(p_fatal, std::string::npos) << log;
        EXPECT_NE(log.find(fatal, p_fatal), std::string::npos);
        size_t p_begin = log.find(" STACK TRACE BEGINS\n", p_fatal);
        size_t p_end = log.find(" STACK TRACE ENDS\n", p_begin);
        size_t p_ring = log.find("\n***** Panic logdump *****\n", p_end);
        size_t p_done = log.find("\n***** Panic logdump done *****\n", p_ring);
        ASSERT_NE(p_begin, std::string::npos);
        ASSERT_NE(p_end, std::string::npos);
        ASSERT_NE(p_ring, std::string::npos);
        ASSERT_NE(p_done, std::string::npos);
        EXPECT_GT(p_end - p_begin, 40u) << "no trace lines";

        // The ring: the newest 199 of the 200 texts kept, oldest first, each
        // on a line of its own without a time stamp.
        std::string ring = log.substr(p_ring + 27, p_done + 1 - (p_ring + 27));
        std::string want;
        for (int i = 51; i < 250; i++) {
            char line[32];
            snprintf(line, sizeof line, "ring line %03d\n", i);
            want += line;
        }
        EXPECT_EQ(ring, want);

        // The data dumps are kept as crash dumps; the old crash's copy is
        // replaced.
        for (int k = 1; k <= 3; k++) {
            std::string n = std::to_string(k);
            EXPECT_FALSE(exists(logdir + "quarnmtadump" + n + ".log"));
            EXPECT_EQ(read_file(logdir + "quarnmtadumpcrash" + n + ".log"), "dump " + n);
        }
        for (int i = 1; i <= 4; i++)
            EXPECT_FALSE(exists(dir + "/sigfile" + std::to_string(i) + ".raw"));
        EXPECT_TRUE(exists(dir + "/quarnmta.pid"));
        unlink((dir + "/quarnmta.pid").c_str());
    }
}

TEST_F(CrashTest, TimeStampsOfTheDumpFollowTheLogCore) {
    int status = run_child([] {
        qn::sig_init();
        XMSG(4, "before the crash");
        raise(SIGTERM);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    std::string log = mainlog();
    // Both lines carry "dd/mm hh:mm:ss " of the same local clock.
    size_t a = log.find(" before the crash\n");
    size_t b = log.find(" *** FATAL *** crashed and burned at ");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    size_t a0 = log.rfind('\n', a);
    a0 = a0 == std::string::npos ? 0 : a0 + 1;
    size_t b0 = log.rfind('\n', b) + 1;
    std::string sa = log.substr(a0, a - a0);
    std::string sb = log.substr(b0, b - b0);
    ASSERT_EQ(sa.size(), 14u) << sa;
    ASSERT_EQ(sb.size(), 14u) << sb;
    EXPECT_EQ(sa.substr(0, 9), sb.substr(0, 9)) << sa << " / " << sb;  // day, month, hour
}

TEST_F(CrashTest, SignalCoreKeepsTheDefaultAction) {
    int status = run_child(
        [] {
            qn::sig_init();
            log_lines(3);
            raise(SIGSEGV);
            _exit(92);
        },
        true);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(mainlog().find("Panic logdump"), std::string::npos);
    EXPECT_EQ(mainlog().find("crashed and burned"), std::string::npos);
    EXPECT_TRUE(exists(dir + "/quarnmta.pid"));
}

TEST_F(CrashTest, AForkedChildDiesWithoutADump) {
    int status = run_child([] {
        qn::CrashHooks hooks;
        hooks.in_child = child_yes;
        qn::sig_set_hooks(hooks);
        qn::sig_init();
        raise(SIGTERM);
        _exit(92);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(mainlog().find("crashed and burned"), std::string::npos);
    // The spare files belong to the server and stay.
    EXPECT_TRUE(exists(dir + "/sigfile1.raw"));
}

TEST_F(CrashTest, IgnoredSignalsDoNotStopTheServer) {
    int status = run_child([] {
        qn::sig_init();
        for (int sig : {SIGPIPE, SIGHUP, SIGVTALRM, SIGPROF}) raise(sig);
        // A write to a closed pipe fails instead of killing the process.
        int p[2];
        if (pipe(p) != 0) _exit(93);
        close(p[0]);
        if (write(p[1], "x", 1) != -1 || errno != EPIPE) _exit(94);
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CrashTest, WithoutAMainLogTheRingGoesToStandardError) {
    std::string errfile = dir + "/stderr.txt";
    int status = run_child([&] {
        int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
        XMSG(4, "kept in the ring");
        // The log directory vanishes before the crash.
        qn::qnc_put(qn::M_LOG_PATH, (dir + "/nowhere/").c_str());
        qn::sig_init();
        raise(SIGTERM);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    std::string err = read_file(errfile);
    EXPECT_NE(
        err.find("***** Panic logdump *****\nkept in the ring\n***** Panic logdump done *****\n"),
        std::string::npos)
        << err;
    EXPECT_TRUE(exists(dir + "/quarnmta.pid"));
}

// --- stack trace text --------------------------------------------------------------

TEST(MakeBacktrace, FillsTheBufferWithinItsSize) {
    std::vector<char> big(qn::kBacktraceMax);
    EXPECT_EQ(qn::make_backtrace(big.data(), big.size()), 0);
    std::string text(big.data());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');

    for (size_t size : {1u, 2u, 10u, 40u}) {
        std::vector<char> small(size + 8, '#');
        EXPECT_EQ(qn::make_backtrace(small.data(), size), 0);
        EXPECT_LT(strlen(small.data()), size);
        for (size_t i = size; i < small.size(); i++) EXPECT_EQ(small[i], '#') << size;
    }
}

// --- panic-ring check ----------------------------------------------------------------

TEST_F(CrashTest, PanicCheckEndsTheProcessOnABadRingIndex) {
    int ok = run_child([] {
        log_lines(5);
        qn::panic_check();  // a good index: nothing happens
        qn::panic_set_index(200);
        qn::panic_check();
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(ok));
    EXPECT_EQ(WEXITSTATUS(ok), 0);
    EXPECT_FALSE(exists(dir + "/badthing.log"));

    int bad = run_child([] {
        log_lines(5);
        qn::panic_set_index(4711);
        qn::panic_check();
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(bad)) << bad;
    EXPECT_NE(WEXITSTATUS(bad), 0);
    std::string b = read_file(dir + "/badthing.log");
    ASSERT_EQ(b.rfind("The Very Bad Thing looks like this:\npanicloc=4711\n", 0), 0u) << b;
    std::string hex = b.substr(strlen("The Very Bad Thing looks like this:\npanicloc=4711\n"));
    ASSERT_EQ(hex.size(), 4 * 25 + 1u) << hex;  // four lines of eight "%02X ", then "\n"
    for (int line = 0; line < 4; line++) {
        for (int i = 0; i < 8; i++) {
            EXPECT_TRUE(isxdigit(static_cast<unsigned char>(hex[line * 25 + i * 3])));
            EXPECT_EQ(hex[line * 25 + i * 3 + 2], ' ');
        }
        EXPECT_EQ(hex[line * 25 + 24], '\n');
    }
    std::string log = mainlog();
    EXPECT_NE(log.find("*** FATAL *** A Very Bad Thing has happened"), std::string::npos);
    EXPECT_NE(log.find(" panicloc=4711\n"), std::string::npos);
}

}  // namespace
