// manager_loop_test.cpp - the manager commands inside the real loop with
// the clock held by the test: the bar after 20 wrong credentials and its
// end, the hour after which a series of failures is forgotten, and SLEEP,
// which holds every channel's input for its time without stopping the loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/login.h"
#include "quarnbox/manager.h"
#include "quarnbox/server.h"
#include "quarnbox/stats.h"
#include "quarnbox/tcp.h"
#include "quarnbox/users.h"
#include "shared/clock.h"
#include "shared/ctlpass.h"
#include "store/popini.h"
#include "store/storelog.h"
#include "testutil.h"

namespace {

// Drives manager requests through the server loop in the test's own process, over loopback sockets
// and with a clock that moves only when a test advances it. SetUp writes a configuration, starts
// the listener and sets up the users; TearDown closes the clients before it resets the server's
// state. request() fetches a token, answers it with a hash of the password and returns the first
// reply line. Nothing runs in the background: the server gets on only while line() or
// quiet_for_passes() calls tcp_wait_pass().
void quiet(int, const char*) {}

class ManagerLoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("qnpopmgr-");
        ASSERT_FALSE(dir_.empty());
        // The port has to be known before the configuration is written, because pop_port carries
        // it.
        port_ = testutil::listen_port();
        ASSERT_GT(port_, 0);
        const std::string conf = dir_ + "/quarn.conf";
        // All paths point into the temporary directory, which TearDown removes. The manager
        // password must stay equal to the default argument of request().
        testutil::write_file(conf, "work_path " + dir_ + "/\nlog_path " + dir_ + "/\ndrop_path " +
                                       dir_ + "/\nquarnguard_path " + dir_ +
                                       "/\nhost_domain loop.test\nbind_in 127.0.0.1\npop_port " +
                                       std::to_string(port_) +
                                       "\nauthent_method brindle\nbuiltin_auth_word ok\n"
                                       "manager_password loop-manager\nlog_level error\n");
        // The clock is pinned before the server starts, so that times taken during start-up and
        // later advances count from the same point.
        qn::clock_set_for_test(1800000000);
        store::log_set_sink(quiet);
        pop::install_hooks();
        ASSERT_EQ(store::ini_readp(conf.c_str()), 0);
        // Set once more so that the log is quiet even if installing the hooks or reading the
        // configuration changed the sink.
        store::log_set_sink(quiet);
        pop::login_reset_for_test();
        pop::stats_reset_for_test();
        pop::tcp_startup();
        ASSERT_EQ(pop::tcp_init(-1), 1);
        pop::tcp_set_maxchans();
        ASSERT_EQ(pop::users_init(), 1);
    }
    void TearDown() override {
        for (int fd : clients_) close(fd);
        pop::tcp_startup();
        pop::admit_reset_for_test();
        pop::users_reset_for_test();
        pop::manager_reset_for_test();
        qn::clock_release_for_test();
        testutil::remove_tree(dir_);
    }

    int connect_client() {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // From here the fixture owns the socket and TearDown closes it; a test that closed it too
        // would close the number twice.
        clients_.push_back(s);
        return s;
    }
    void send(int s, const std::string& text) {
        ASSERT_EQ(::send(s, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    // The next line from the server ("" when it closed), pumping the loop.
    std::string line(int s) {
        // Bytes after the first line end stay here for the next call. If "+OK\r\n.\r\n" arrives at
        // once, this call returns "+OK" and the next returns "." without running a pass.
        std::string& buf = bufs_[s];
        testutil::Deadline end(5000);
        while (buf.find('\n') == std::string::npos && !end.passed()) {
            pop::tcp_wait_pass();
            pollfd p{s, POLLIN, 0};
            // Client and server share one thread, so a recv that waited would keep the server from
            // ever answering. The zero time-out makes poll only look, and the loop then gives the
            // server another pass.
            if (poll(&p, 1, 0) == 1) {
                char tmp[4096];
                const ssize_t r = recv(s, tmp, sizeof tmp, 0);
                if (r <= 0) return "";
                buf.append(tmp, static_cast<std::size_t>(r));
            }
        }
        const std::size_t nl = buf.find('\n');
        if (nl == std::string::npos) return "(no line)";
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
    }
    // Whether a line arrives within a few passes (the clock standing still).
    bool quiet_for_passes(int s, int passes) {
        // True means that nothing came. A closed connection also counts as readable and gives
        // false, but bytes already kept in bufs_ are not looked at.
        for (int i = 0; i < passes; ++i) {
            pop::tcp_wait_pass();
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) return false;
        }
        return true;
    }
    int login_session(const std::string& user, const std::string& pass) {
        const int s = connect_client();
        EXPECT_EQ(line(s).substr(0, 4), "+OK ");
        send(s, "USER " + user + "\r\n");
        EXPECT_EQ(line(s), "+OK " + user + " nice to hear from you - password required");
        send(s, "PASS " + pass + "\r\n");
        return s;
    }

    // One manager request on connection s; the reply's first line.
    std::string request(int s, const std::string& command, const char* pw = "loop-manager") {
        send(s, "XTRAUTH\r\n");
        const std::string tok = line(s);
        EXPECT_EQ(tok.rfind("token ", 0), 0u) << tok;
        // "token " is six characters long, so the number starts at offset 6. The password itself
        // is never sent, only its hash with that number.
        const int answer = qn::lib_hash(pw, std::atoi(tok.c_str() + 6));
        send(s, "ZODIROVUZUDU " + std::to_string(answer) + " " + command + "\r\n");
        return line(s);
    }
    void skip_to_dot(int s) {
        for (int i = 0; i < 1000 && line(s) != "."; ++i) {
        }
    }

    std::string dir_;
    int port_ = 0;
    std::vector<int> clients_;
    // Received bytes not yet returned by line(), by socket. Each test has its own fixture object,
    // so a descriptor number used again in a later test starts with an empty buffer.
    std::map<int, std::string> bufs_;
};

constexpr char kBarred[] = "-ERR you have been temporarily barred from using ZODIROVUZUDU commands";
constexpr char kWrong[] = "-ERR invalid manager command or wrong version of quarnboxctl";

TEST_F(ManagerLoopTest, TwentyWrongCredentialsBarEveryoneForTenMinutes) {
    const int s = connect_client();
    EXPECT_EQ(line(s).substr(0, 4), "+OK ");
    // The twentieth wrong answer still gets the ordinary error; the bar shows from the next
    // request on.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(request(s, "STATUS", "wrong"), kWrong) << i;
    // The right answer is refused during the bar, from any connection.
    EXPECT_EQ(request(s, "ONLINE"), kBarred);
    const int t = connect_client();
    EXPECT_EQ(line(t).substr(0, 4), "+OK ");
    // 599 seconds is just inside the bar of 600, and the 2 added below make 601, just past it.
    qn::clock_advance_for_test(599 * 1000);
    EXPECT_EQ(request(t, "ONLINE"), kBarred);
    qn::clock_advance_for_test(2 * 1000);
    EXPECT_EQ(request(t, "ONLINE"), "+OK QUARNBOX online");
    // The count started afresh: one failure does not bar.
    EXPECT_EQ(request(t, "ONLINE", "wrong"), kWrong);
    EXPECT_EQ(request(t, "ONLINE"), "+OK QUARNBOX online");
}

TEST_F(ManagerLoopTest, AFailureSeriesIsForgottenAfterAnHour) {
    const int s = connect_client();
    EXPECT_EQ(line(s).substr(0, 4), "+OK ");
    // Nineteen failures are one short of the bar.
    for (int i = 0; i < 19; ++i) EXPECT_EQ(request(s, "STATUS", "wrong"), kWrong);
    // One second more than an hour. If the old failures still counted, the next one would be the
    // twentieth and the ONLINE at the end would be refused.
    qn::clock_advance_for_test(3601 * 1000);
    EXPECT_EQ(request(s, "STATUS", "wrong"), kWrong);
    EXPECT_EQ(request(s, "STATUS", "wrong"), kWrong);
    EXPECT_EQ(request(s, "ONLINE"), "+OK QUARNBOX online");
}

TEST_F(ManagerLoopTest, SleepHoldsEveryChannelWhileTheLoopRuns) {
    const int m = connect_client();
    EXPECT_EQ(line(m).substr(0, 4), "+OK ");
    const int other = connect_client();
    EXPECT_EQ(line(other).substr(0, 4), "+OK ");
    EXPECT_EQ(request(m, "SLEEP 5"), "+OK sleeping for 5 seconds");
    // Both lines are sent while the sleep lasts, one of them on the manager's own connection, to
    // show that the hold covers that channel as well.
    send(other, "NOOP\r\n");
    send(m, "NOOP\r\n");
    EXPECT_TRUE(quiet_for_passes(other, 2));
    EXPECT_TRUE(quiet_for_passes(m, 2));
    // 4 of the 5 seconds have passed here, and 6 after the next advance. The held lines must then
    // be answered, not dropped.
    qn::clock_advance_for_test(4 * 1000);
    EXPECT_TRUE(quiet_for_passes(other, 2));
    qn::clock_advance_for_test(2 * 1000);
    EXPECT_EQ(line(other), "+OK");
    EXPECT_EQ(line(m), "+OK");
}

TEST_F(ManagerLoopTest, StatusCountsItsLines) {
    const int s = connect_client();
    EXPECT_EQ(line(s).substr(0, 4), "+OK ");
    const std::string head = request(s, "STATUS");
    ASSERT_EQ(head.rfind("+OK ", 0), 0u);
    // The count follows "+OK " in the first reply line, hence offset 4.
    const int n = std::atoi(head.c_str() + 4);
    EXPECT_GE(n, 5);
    // A count too high would meet the dot inside this loop, and one too low would leave a text
    // line where the dot is expected after it.
    for (int i = 0; i < n; ++i) EXPECT_NE(line(s), ".") << i;
    EXPECT_EQ(line(s), ".");
}

}  // namespace
