// probe_test.cpp - port probes against listeners of the test on loopback,
// and the verdicts of the running check.
#include "quarnguard/probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "quarnguard/guardlog.h"
#include "smtp_stub.h"
#include "testutil.h"

using namespace guard;

namespace {

// A listening socket on 127.0.0.1 and a free port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        sockaddr_in a;
        fd = loopback_socket(4, a);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
};

// Runs the probe to its end, as the loop would.
std::string run(Probe& p) {
    testutil::Deadline d(10000);
    while (!p.done() && !d.passed()) {
        pollfd f{p.fd(), p.events(), 0};
        if (poll(&f, 1, 20) > 0) p.ready(f.revents);
        p.tick();
    }
    return p.result();
}

TEST(Probe, TheFirstDataIsTheResult) {
    struct Case {
        const char* greeting;  // nullptr: the server closes without a word
        const char* result;
    } cases[] = {
        {"220 mail QUARNMTA ESMTP\r\n", "220 mail QUARNMTA ESMTP"},
        {"hash 4711\r\n", "hash 4711"},
        {"\r\n\r\n", "ERR 127.0.0.1:%d (no reply)"},
        {nullptr, "ERR 127.0.0.1:%d (no reply)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.greeting ? c.greeting : "(close)");
        Listener l;
        Probe p;
        p.start(l.port, "", 5000);
        const int s = accept(l.fd, nullptr, nullptr);
        ASSERT_GE(s, 0);
        if (c.greeting) {
            ASSERT_GT(write(s, c.greeting, strlen(c.greeting)), 0);
        }
        close(s);
        char want[128];
        snprintf(want, sizeof want, c.result, l.port);
        EXPECT_EQ(run(p), want);
    }
}

TEST(Probe, ASilentServerIsATimeoutAndNoListenerIsNoSocket) {
    Listener l;
    Probe p;
    p.start(l.port, "", 300);
    const int s = accept(l.fd, nullptr, nullptr);
    EXPECT_EQ(run(p), "timeout");
    close(s);

    int port;
    {
        Listener gone;
        port = gone.port;
    }
    EXPECT_EQ(probe_now(port, "", 5000), "ERR 127.0.0.1:" + std::to_string(port) + " (no socket)");
}

TEST(Probe, ALineIsSentFirst) {
    Listener l;
    Probe p;
    p.start(l.port, "hello there", 5000);
    const int s = accept(l.fd, nullptr, nullptr);
    std::string got;
    testutil::Deadline d(5000);
    while (got.find('\n') == std::string::npos && !d.passed()) {
        pollfd f{p.fd(), p.events(), 0};
        if (poll(&f, 1, 10) > 0) p.ready(f.revents);
        char buf[64];
        const ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "hello there\r\n");
    ASSERT_EQ(write(s, "ok\n", 3), 3);
    EXPECT_EQ(run(p), "ok");
    close(s);
}

TEST(Probe, TheRunningCheck) {
    const std::string dir = testutil::make_tmpdir("qgprobe-");
    log_setdir(dir + "/");
    const std::string pidf = dir + "/quarnmta.pid";
    struct Case {
        const char* result;
        int running;
        bool pid_kept;
        const char* logged;
    } cases[] = {
        {"220 x QUARNMTA ready", 1, true, "** quarnmta is already active on this machine"},
        {"220 other.example ESMTP", 1, false, "** Something else is on port 25"},
        {"timeout", 1, true, "** Something picked up on port 25, but didn't answer"},
        {"ERR 127.0.0.1:25 (no socket)", 0, true, "** quarnmta not found on port 25"},
        {"ERR 127.0.0.1:25 (no reply)", 0, true, "** quarnmta not found on port 25"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        testutil::write_file(pidf, "123\n");
        unlink(log_file().c_str());
        EXPECT_EQ(checkfor(c.result, "QUARNMTA", 25, "quarnmta", pidf), c.running);
        EXPECT_EQ(testutil::exists(pidf), c.pid_kept);
        const std::string log = testutil::read_file(log_file());
        EXPECT_NE(log.find(std::string("** Got (") + c.result + ") in reply"), std::string::npos);
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    log_reset_for_test();
    testutil::remove_tree(dir);
}

}  // namespace
