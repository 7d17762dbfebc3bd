// loop_test.cpp - the POP3 server's loop with its clock held by the test:
// idle time-outs, the pacing of PASS and the guess bar, to the second and
// without waiting them out.  The server's own units run in the test
// process: a listener on a free loopback port, a real client socket, and
// passes of tcp_wait_pass pumped until the reply arrives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/login.h"
#include "quarnbox/server.h"
#include "quarnbox/stats.h"
#include "quarnbox/tcp.h"
#include "quarnbox/users.h"
#include "shared/clock.h"
#include "store/popini.h"
#include "store/storelog.h"
#include "testutil.h"

namespace {

void quiet(int, const char*) {}

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("qnpoploop-");
        ASSERT_FALSE(dir_.empty());
        port_ = testutil::listen_port();
        ASSERT_GT(port_, 0);
        const std::string conf = dir_ + "/quarn.conf";
        testutil::write_file(conf, "work_path " + dir_ + "/\nlog_path " + dir_ + "/\ndrop_path " +
                                       dir_ + "/\nquarnguard_path " + dir_ +
                                       "/\nhost_domain loop.test\nbind_in 127.0.0.1\npop_port " +
                                       std::to_string(port_) +
                                       "\nauthent_method brindle\nbuiltin_auth_word ok\n"
                                       "manager_password loop-manager\nlog_level error\n");
        qn::clock_set_for_test(1800000000);
        store::log_set_sink(quiet);
        pop::install_hooks();
        ASSERT_EQ(store::ini_readp(conf.c_str()), 0);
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
        clients_.push_back(s);
        return s;
    }
    void send(int s, const std::string& text) {
        ASSERT_EQ(::send(s, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    // The next line from the server ("" when it closed), pumping the loop.
    std::string line(int s) {
        std::string& buf = bufs_[s];
        testutil::Deadline end(5000);
        while (buf.find('\n') == std::string::npos && !end.passed()) {
            pop::tcp_wait_pass();
            pollfd p{s, POLLIN, 0};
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

    std::string dir_;
    int port_ = 0;
    std::vector<int> clients_;
    std::map<int, std::string> bufs_;
};

TEST_F(LoopTest, IdleClientIsTimedOutAtItsDeadline) {
    const int s = connect_client();
    EXPECT_EQ(line(s).substr(0, 4), "+OK ");
    // pop_timeout 600: a minute before it nothing happens, a line renews it.
    qn::clock_advance_for_test(540 * 1000);
    EXPECT_TRUE(quiet_for_passes(s, 2));
    send(s, "NOOP\r\n");
    EXPECT_EQ(line(s), "+OK");
    qn::clock_advance_for_test(599 * 1000);
    EXPECT_TRUE(quiet_for_passes(s, 2));
    qn::clock_advance_for_test(2 * 1000);
    const std::string l = line(s);
    EXPECT_EQ(l.substr(0, 19), "-ERR Connection [0:") << l;
    EXPECT_NE(l.find("] timed out closing..."), std::string::npos) << l;
    EXPECT_EQ(line(s), "");
}

TEST_F(LoopTest, PasswordsTooSoonSleepTheChannel) {
    const int s = login_session("okbob", "wrong");
    EXPECT_EQ(line(s), "-ERR authentication failed");
    qn::clock_advance_for_test(3 * 1000);
    send(s, "PASS ok\r\nNOOP\r\n");
    EXPECT_EQ(line(s), "-ERR too soon for another password - try again later");
    // The channel sleeps ten seconds before it takes the next line.
    qn::clock_advance_for_test(9 * 1000);
    EXPECT_TRUE(quiet_for_passes(s, 2));
    qn::clock_advance_for_test(2 * 1000);
    EXPECT_EQ(line(s), "+OK");
    send(s, "PASS ok\r\n");
    EXPECT_EQ(line(s), "+OK okbob has 0 mail messages");
}

TEST_F(LoopTest, TenFailuresBarTheEleventhUntilAQuietMinute) {
    const int s = login_session("okbob", "wrong");
    EXPECT_EQ(line(s), "-ERR authentication failed");
    for (int i = 1; i < 10; ++i) {
        qn::clock_advance_for_test(5 * 1000);
        send(s, "PASS wrong\r\n");
        EXPECT_EQ(line(s), "-ERR authentication failed") << i;
    }
    qn::clock_advance_for_test(5 * 1000);
    send(s, "PASS ok\r\n");
    EXPECT_EQ(line(s), "-ERR too many guesses - wait 10 minutes then try again");
    // Attempts less than a minute apart keep the bar; a quiet minute lifts it.
    qn::clock_advance_for_test(50 * 1000);
    send(s, "PASS ok\r\n");
    EXPECT_EQ(line(s), "-ERR too many guesses - wait 10 minutes then try again");
    qn::clock_advance_for_test(61 * 1000);
    send(s, "PASS ok\r\n");
    EXPECT_EQ(line(s), "+OK okbob has 0 mail messages");
    EXPECT_EQ(pop::bcons(1), 10);
}

}  // namespace
