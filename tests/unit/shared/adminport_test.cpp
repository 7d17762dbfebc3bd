// adminport_test.cpp - the shared administration port: request lines
// assembled across passes and bounded, silence limits by the suite's clock,
// the slot table, peers, challenges, and the wrong-answer counts per peer.
#include "shared/adminport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "shared/clock.h"
#include "shared/osrandom.h"

namespace {

// Drives an admin port through real socket pairs while the clock stands still, so time passes only
// where a test advances it. The fixture's hooks copy request lines, closed slots and log text into
// its members, and the tests compare those. Client input takes the path say() to pass(), which
// runs one round of polling, serving and expiring. The last test needs no port: it hands a failure
// counter its times directly.
constexpr long long kT0 = 1800000000;

class AdminPortTest : public ::testing::Test {
  protected:
    // The clock is fixed before the port exists, so no time stamp the port takes can come from the
    // real clock.
    void SetUp() override {
        qn::clock_set_for_test(kT0);
        limits_.slots = 4;  // the listener and three clients
        limits_.line_max = 20;
        limits_.byte_wait_ms = 10000;
        limits_.idle_ms = 30000;
        qn::AdminPortHooks h;
        h.connected = [this](qn::AdminPort& p, int slot) {
            p.send(slot, "hash " + std::to_string(p.challenge(slot)) + "\r\n");
        };
        // Each entry is the slot, a colon and the line, as in "1:ok", so a test sees who sent
        // what. The text is copied because the view may not outlive the call.
        h.request = [this](qn::AdminPort&, int slot, std::string_view line) {
            lines_.push_back(std::to_string(slot) + ":" + std::string(line));
        };
        h.closing = [this](qn::AdminPort&, int slot) { closed_.push_back(slot); };
        h.log = [this](bool, const std::string& t) { log_ += t + "\n"; };
        port_ = std::make_unique<qn::AdminPort>(limits_, std::move(h));
    }
    // The hooks hold a pointer to this fixture, so the port goes first, while the members they
    // write to still exist.
    void TearDown() override {
        port_.reset();
        for (int fd : peers_) close(fd);
        qn::clock_release_for_test();
        qn::qnc_reset_for_test();
    }
    // A connected client: its slot; peer_ is our end.
    int connect_client() {
        // The port gets sv[0]; sv[1] stays in peers_ even when adopt() refuses. An index into
        // peers_ therefore counts connections and is not a slot: the first client is peer 0 in
        // slot 1.
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peers_.push_back(sv[1]);
        return port_->adopt(sv[0], "127.0.0.1");
    }
    // A poll time-out of 0 keeps a round from blocking. Serving comes before expiring, so bytes
    // already waiting are taken in before the silence limits are judged.
    void pass() {
        std::vector<pollfd> fds;
        port_->fill_poll(fds);
        poll(fds.data(), fds.size(), 0);
        port_->serve(fds);
        port_->expire();
    }
    void say(int i, const std::string& text) {
        ASSERT_EQ(write(peers_[i], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        pass();
    }
    // Without MSG_DONTWAIT a missing reply would hang the test. Nothing sent, a closed connection
    // and an error all give "".
    std::string heard(int i) {
        char buf[4096];
        const ssize_t n = recv(peers_[i], buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }

    qn::AdminPortLimits limits_;
    std::unique_ptr<qn::AdminPort> port_;
    std::vector<int> peers_;
    std::vector<std::string> lines_;
    std::vector<int> closed_;
    std::string log_;
};

TEST_F(AdminPortTest, LinesAreAssembledAcrossPassesAndBounded) {
    const int s = connect_client();
    ASSERT_EQ(s, 1);
    EXPECT_EQ(heard(0), "hash " + std::to_string(port_->challenge(s)) + "\r\n");
    say(0, "xtr");
    EXPECT_TRUE(lines_.empty());
    // "auth" completes the "xtr" of the earlier pass. Both CRLF and a bare LF end a line, and the
    // two empty lines between reach no hook.
    say(0, "auth\r\n\r\n\nsecond line\n");
    EXPECT_EQ(lines_, (std::vector<std::string>{"1:xtrauth", "1:second line"}));
    lines_.clear();
    // A line past the limit is refused whole, also when it comes in pieces.
    say(0, std::string(15, 'a'));
    // The first 15 bytes fit the limit of 20, the next 15 make 30. The remainder up to the line
    // end must go too, or " shutdown" could pass for a request; "ok" shows that reading resumes
    // after it.
    say(0, std::string(15, 'b') + " shutdown\r\nok\r\n");
    EXPECT_EQ(lines_, (std::vector<std::string>{"1:ok"}));
    EXPECT_NE(log_.find("longer than 20 characters"), std::string::npos);
    lines_.clear();
    say(0, std::string(20, 'c') + "\r\n");  // exactly the limit
    EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(AdminPortTest, SilenceLimitsFollowTheClock) {
    const int a = connect_client();
    const int b = connect_client();
    const int c = connect_client();
    port_->set_authenticated(c, true);
    say(0, "half");
    // One millisecond past the byte limit: a, with "half" pending, is dropped, while b has sent
    // nothing and falls under the longer idle limit.
    qn::clock_advance_for_test(limits_.byte_wait_ms + 1);
    pass();
    EXPECT_FALSE(port_->in_use(a));  // silent inside a line
    EXPECT_TRUE(port_->in_use(b));
    // b has now been silent for 10001 + 30000 = 40001 ms, over its 30000.
    qn::clock_advance_for_test(limits_.idle_ms);
    pass();
    EXPECT_FALSE(port_->in_use(b));  // idle without logging in
    EXPECT_TRUE(port_->in_use(c));   // logged in: may stay
    EXPECT_EQ(closed_, (std::vector<int>{a, b}));
    // The poll time-out comes no later than the next limit.
    const int d = connect_client();
    // The new client has at most 30000 ms left, so the 60000 asked for must be cut down.
    EXPECT_LE(port_->wait_ms(60000), limits_.idle_ms);
    EXPECT_TRUE(port_->in_use(d));
}

TEST_F(AdminPortTest, SlotsAreReusedAndBounded) {
    EXPECT_EQ(connect_client(), 1);
    EXPECT_EQ(connect_client(), 2);
    EXPECT_EQ(connect_client(), 3);
    EXPECT_EQ(connect_client(), -1);  // full: closed at once
    EXPECT_NE(log_.find("every slot is in use"), std::string::npos);
    port_->close_slot(2);
    // Clients remain in slots 1 and 3, yet the figure stays 4: it reaches past the highest slot
    // and includes the hole at 2, which the next client fills.
    EXPECT_EQ(port_->used_slots(), 4);
    EXPECT_EQ(connect_client(), 2);
    EXPECT_EQ(port_->clients(), 3);
}

TEST_F(AdminPortTest, ChallengesAreSpentAndPeersChecked) {
    const int s = connect_client();
    const int first = port_->challenge(s);
    EXPECT_GT(first, 0);
    // Spending returns the current number and puts another in its place, so an answer computed
    // from the old one does not fit again.
    EXPECT_EQ(port_->spend_challenge(s), first);
    EXPECT_NE(port_->challenge(s), first);
    EXPECT_GT(qn::random_challenge(), 0);

    EXPECT_EQ(qn::admin_peers_from_settings(), (std::vector<std::string>{"127.0.0.1"}));
    ASSERT_EQ(qn::qnc_putn(qn::C_MANAGER_IP_ADDRESS, "10.0.0.*, 192.168.1.1"), qn::QNC_OK);
    ASSERT_EQ(qn::qnc_putn(qn::C_MANAGER_IP_ADDRESS, "172.16.* 172.17.1.1"), qn::QNC_OK);
    const std::vector<std::string> peers = qn::admin_peers_from_settings();
    EXPECT_EQ(peers,
              (std::vector<std::string>{"10.0.0.*", "192.168.1.1", "172.16.*", "172.17.1.1"}));
    port_->set_peers({"10.0.0.*"}, [](std::string_view p, std::string_view ip) {
        return p == "10.0.0.*" && ip.substr(0, 7) == "10.0.0.";
    });
    EXPECT_TRUE(port_->peer_allowed("10.0.0.9"));
    EXPECT_FALSE(port_->peer_allowed("10.0.1.9"));
    EXPECT_TRUE(port_->peer_allowed("127.0.0.1"));  // the host's own address
    EXPECT_FALSE(port_->peer_allowed("127.0.0.2"));
    EXPECT_FALSE(port_->peer_allowed(""));
}

TEST(GuessBar, CountsPerPeerWithinTheWindow) {
    // A window of 3600 seconds and room for two peers.
    qn::GuessBar bar(3600, 2);
    bar.wrong("a", 1000);
    bar.wrong("a", 1100);
    bar.wrong("b", 1200);
    EXPECT_EQ(bar.count("a", 1200), 2);
    EXPECT_EQ(bar.count("b", 1200), 1);
    // The window runs from the last failure: at 4700 the one from 1000 is 3700 seconds old and
    // still counts, because the one from 1100 is exactly 3600 old.
    EXPECT_EQ(bar.count("a", 1100 + 3600), 2);
    EXPECT_EQ(bar.count("a", 1100 + 3601), 0);  // an hour after the last: forgotten
    // The table is bounded: the peer whose last failure lies furthest back
    // makes room.
    bar.wrong("c", 5000);
    // c and d now fill both places, so a, last wrong at 1100, and b, at 1200, have none.
    bar.wrong("d", 5001);
    EXPECT_EQ(bar.count("c", 5002), 1);
    EXPECT_EQ(bar.count("d", 5002), 1);
    EXPECT_EQ(bar.count("b", 5002), 0);
}

}  // namespace
