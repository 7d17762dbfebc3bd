// childexec_test.cpp - the fork-and-exec core with real children: a program
// that runs gets the pipes and nothing else of the parent, with default
// signals; every failed step comes back as its word (and the exec failure
// as a first reply line); the status word read with and without waiting.
#include "shared/childexec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "shared/fdio.h"

namespace {

struct Ran {
    qn::ExecResult result;
    std::string out;  // what the child wrote on standard output
    int status = -1;  // its wait status
};

// Starts argv with a pipe on standard output and waits for the child's end
// (the programs here end at once).
Ran run(std::vector<std::string> args, const char* root = "", int leak = -1) {
    Ran r;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    int out[2], st[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(st, O_CLOEXEC) != 0) return r;
    qn::ExecPlan plan;
    plan.argv = argv.data();
    plan.envp = envp;
    plan.out = out[1];
    plan.status = st[1];
    plan.root = root;
    plan.exec_failed_line = "-ERR cannot run ";
    const pid_t pid = fork();
    if (pid == 0) qn::exec_child(plan);
    close(out[1]);
    close(st[1]);
    if (leak >= 0) close(leak);
    r.result = qn::exec_wait(st[0], 10000);
    close(st[0]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

std::string field(const std::string& status, const std::string& name) {
    const std::size_t at = status.find("\n" + name + ":");
    if (at == std::string::npos) return "?";
    const std::size_t s = status.find_first_not_of(" \t", at + name.size() + 2);
    return status.substr(s, status.find('\n', s) - s);
}

TEST(ChildExec, TheProgramGetsItsPipesAndDefaultSignalsOnly) {
    // A descriptor of the parent without close-on-exec, an ignored and a
    // blocked signal: none of them may reach the program.
    const int leak = open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 3);
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ign, &old);
    sigset_t block, oldmask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, &oldmask);
    const Ran r = run({"/bin/cat", "/proc/self/status"});
    const Ran fds = run({"/bin/ls", "/proc/self/fd"}, "", leak);
    sigaction(SIGUSR2, &old, nullptr);
    sigprocmask(SIG_SETMASK, &oldmask, nullptr);

    EXPECT_EQ(r.result.step, qn::ExecStep::none);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    EXPECT_EQ(field(r.out, "SigIgn"), "0000000000000000");
    EXPECT_EQ(field(r.out, "SigBlk"), "0000000000000000");
    // ls sees 0, 1, 2 and the one it opened for the listing.
    EXPECT_EQ(fds.result.step, qn::ExecStep::none);
    int lines = 0;
    for (char c : fds.out) lines += c == '\n';
    EXPECT_EQ(lines, 4) << fds.out;
}

TEST(ChildExec, EveryFailedStepComesBackAsItsWord) {
    const Ran noexec = run({"/nonexistent/program"});
    EXPECT_EQ(noexec.result.step, qn::ExecStep::exec);
    EXPECT_EQ(noexec.result.err, ENOENT);
    EXPECT_EQ(noexec.out, "-ERR cannot run No such file or directory\n");
    EXPECT_TRUE(WIFEXITED(noexec.status) && WEXITSTATUS(noexec.status) == 127);

    const Ran noroot = run({"/bin/true"}, "/nonexistent/root");
    EXPECT_EQ(noroot.result.step, qn::ExecStep::chroot);
    EXPECT_EQ(noroot.result.err, ENOENT);
    EXPECT_EQ(noroot.out, "") << "only a failed exec answers on the reply pipe";
}

TEST(ChildExec, TheStatusWordWithAndWithoutWaiting) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    qn::ExecResult r;
    EXPECT_FALSE(qn::exec_check(p[0], r)) << "nothing said, exec not reached";
    r = qn::exec_wait(p[0], 0);
    EXPECT_EQ(r.step, qn::ExecStep::lost);
    EXPECT_EQ(r.err, ETIMEDOUT);
    const int word[2] = {static_cast<int>(qn::ExecStep::setuid), EPERM};
    ASSERT_TRUE(qn::write_all(p[1], {reinterpret_cast<const char*>(word), sizeof word}));
    ASSERT_TRUE(qn::exec_check(p[0], r));
    EXPECT_EQ(r.step, qn::ExecStep::setuid);
    EXPECT_EQ(r.err, EPERM);
    // Half a word is a broken start all the same; a closed pipe is an exec.
    ASSERT_TRUE(qn::write_all(p[1], {reinterpret_cast<const char*>(word), 2}));
    r = qn::exec_wait(p[0], 0);
    EXPECT_EQ(r.step, qn::ExecStep::lost) << "the rest may still come";
    close(p[1]);
    r = qn::exec_wait(p[0], 1000);
    EXPECT_EQ(r.step, qn::ExecStep::exec);
    EXPECT_EQ(r.err, EIO);
    close(p[0]);
    ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    close(p[1]);
    ASSERT_TRUE(qn::exec_check(p[0], r));
    EXPECT_EQ(r.step, qn::ExecStep::none);
    close(p[0]);
}

}  // namespace
