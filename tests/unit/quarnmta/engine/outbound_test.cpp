// outbound_test.cpp - outbound connections of the channel layer: targets
// and ports, what the opener hears of a connect that fails, a full channel
// table, and the local address of bind_out, resolved once per reading of
// the settings.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quarnmta/queue/outbound_fixture.h"

namespace {

using namespace outtest;

// The callback given to tcp_open is a plain function with no object behind it, so what it hears is
// kept here. SetUp empties the list, and a test that opens several connections clears it in
// between.
std::vector<std::string>& heard() {
    static std::vector<std::string> v;
    return v;
}
// Joins the step number and the line with a colon, so a test can tell which connection spoke. An
// empty line, which reports a failed connect, is stored as "7:" for step 7.
void listen_fn(int p1, const char* line) { heard().push_back(std::to_string(p1) + ":" + line); }

// A plain listening socket that records where its connections come from.
class Listener {
  public:
    explicit Listener(const char* addr = "127.0.0.1") {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the kernel picks a free one; getsockname below reads back which.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &sa.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(fd_, 8);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        // accept must come back at once when nobody is waiting, because next_from calls it from
        // within the loop that also drives the server's side of the connection.
        fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Listener() {
        for (int c : conns_) close(c);
        close(fd_);
    }
    int port() const { return port_; }
    // The source address of the next connection, "" when none comes.
    std::string next_from() {
        std::string from;
        // Tries accept again on each round of the loop. If the wait runs out, from was never set
        // and the empty string is returned.
        pump_until([&] {
            sockaddr_in sa{};
            socklen_t len = sizeof sa;
            int c = accept(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
            if (c < 0) return false;
            // Kept open until the listener goes, so the opener does not see its connection close
            // in the middle of a test.
            conns_.push_back(c);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
            from = text;
            return true;
        });
        return from;
    }

  private:
    int fd_ = -1, port_ = 0;
    std::vector<int> conns_;
};

class OutboundChannelTest : public OutboundTest {
  protected:
    void SetUp() override {
        OutboundTest::SetUp();
        heard().clear();
    }
    void TearDown() override {
        // A channel may have been closed and given to someone else since it was opened, so only
        // those still marked as outbound are closed. This has to come before the base class takes
        // its own set-up down.
        for (int c : opened_)
            if (mta::tcp_chan(c).used == mta::U_OUT) mta::tcp_closesend(c);
        OutboundTest::TearDown();
    }
    // Remembers each channel that was opened, for TearDown. The default step of 7 is where the
    // "7:" in the tests comes from.
    int open(const std::string& target, int defport, int p1 = 7) {
        int c = mta::tcp_open(target.c_str(), listen_fn, p1, defport);
        if (c >= 0) opened_.push_back(c);
        return c;
    }
    // Counts the channels not marked free; comparing it before and after a refused open shows
    // whether a channel was leaked.
    static int in_use() {
        int n = 0;
        for (int c = 0; c < mta::tcp_nchan(); c++)
            if (mta::tcp_chan(c).used != mta::U_FREE) n++;
        return n;
    }
    std::vector<int> opened_;
};

TEST_F(OutboundChannelTest, TheTargetsPortOrTheDefaultIsUsed) {
    Peer p;
    watch(p);
    const std::string port = std::to_string(p.port());
    // A port in the target beats the default, here 9. Port 0 counts as no port given, so the
    // default is used, just as for a bare address.
    struct Case {
        std::string target;
        int defport;
    } cases[] = {{"127.0.0.1:" + port, 9}, {"127.0.0.1:0", p.port()}, {"127.0.0.1", p.port()}};
    int i = 0;
    for (const Case& c : cases) {
        // Emptied so that the first line heard belongs to this connection. The steps 10, 11 and 12
        // also keep the three greetings apart.
        heard().clear();
        int ch = open(c.target, c.defport, 10 + i);
        ASSERT_GE(ch, 0) << c.target;
        EXPECT_EQ(mta::tcp_chan(ch).used, mta::U_OUT);
        // The loop never waits on it, and no child inherits it.
        const int sock = mta::tcp_chan(ch).sock;
        EXPECT_NE(fcntl(sock, F_GETFL) & O_NONBLOCK, 0) << c.target;
        EXPECT_NE(fcntl(sock, F_GETFD) & FD_CLOEXEC, 0) << c.target;
        // The peer's greeting is the first line the opener hears.
        ASSERT_TRUE(pump_until([] { return !heard().empty(); })) << c.target;
        EXPECT_EQ(heard()[0], std::to_string(10 + i) + ":220 peer.test ESMTP");
        EXPECT_TRUE(logged("Connection opened to 127.0.0.1:" + port + " for step " +
                           std::to_string(10 + i)));
        i++;
    }
    EXPECT_EQ(p.connections(), 3);
}

TEST_F(OutboundChannelTest, ATargetThatIsNoAddressIsRefusedAndFreesItsChannel) {
    const int before = in_use();
    // One target per way of being no address: host names, which are not looked up here, a port
    // above 65535, a port with a letter behind it, nothing at all, and an address with three
    // parts.
    for (const char* target :
         {"localhost:25", "mail.example.test", "127.0.0.1:99999", "127.0.0.1:2x", "", "1.2.3"}) {
        EXPECT_EQ(open(target, 25), -1) << target;
        EXPECT_TRUE(logged(std::string("*** Error *** Cannot interpret address ") + target))
            << target;
    }
    EXPECT_EQ(in_use(), before);
}

TEST_F(OutboundChannelTest, ARefusedConnectReachesTheOpenerNeverAsALine) {
    Peer p;  // only for a port nobody listens on at another address
    int ch = open("127.0.13.77:" + std::to_string(p.port()), 25);
    if (ch < 0) return;  // refused at once: nothing is under way
    pump_until([] { return !heard().empty(); }, 2000);
    // The failure arrives as exactly one call with an empty line, and no error text is passed off
    // as something the peer said.
    ASSERT_EQ(heard().size(), 1u);
    EXPECT_EQ(heard()[0], "7:");
    // The condition is never true, so the loop runs for the whole time given and a late second
    // call would be caught.
    pump_until([] { return false; }, 100);
    EXPECT_EQ(heard().size(), 1u);  // nothing after it
}

TEST_F(OutboundChannelTest, AFullTableGivesNoChannelAndMakesNoSocket) {
    set(qn::M_TCP_MAX, "20");
    const int old = mta::tcp_nchan();
    std::vector<int> marked;
    // With a maximum of 20 the numbers up to and including 20 are filled, which is why the table
    // size is set to 21 below.
    for (int c = mta::RESERVE_CHANS; c <= 20; c++) {
        // Channels really in use are left alone and not remembered, so the clean-up cannot free
        // one of them. Above the old size there is nothing in use to look for.
        if (c < old && mta::tcp_chan(c).used != mta::U_FREE) continue;
        mta::tcp_chan(c).used = mta::U_IN;
        marked.push_back(c);
    }
    mta::tcp_set_nchan(21);
    log_from_ = log_size();
    EXPECT_EQ(open("127.0.0.1:25", 25), -1);
    EXPECT_FALSE(logged("Opened new socket"));
    // The false marks have no socket behind them, so they are taken off by hand before the old
    // table size is put back.
    for (int c : marked) mta::tcp_chan(c).used = mta::U_FREE;
    mta::tcp_set_nchan(old);
}

TEST_F(OutboundChannelTest, BindOutIsTheLocalAddressAndIsResolvedOnlyWithTheSettings) {
    Listener l;
    const std::string target = "127.0.0.1:" + std::to_string(l.port());

    use_settings("bind_out 127.0.13.5\n");
    EXPECT_TRUE(logged("** bind_out to address (127.0.13.5)"));
    ASSERT_GE(open(target, 25), 0);
    EXPECT_EQ(l.next_from(), "127.0.13.5");

    // An address of another host: the connection is made from the default one.
    log_from_ = log_size();
    use_settings("bind_out 192.0.2.1\n");
    ASSERT_GE(open(target, 25), 0);
    // A local address that cannot be bound costs a log line, not the connection: the kernel then
    // chooses the source itself.
    EXPECT_EQ(l.next_from(), "127.0.0.1");
    EXPECT_TRUE(logged("Can't bind socket to local address BIND_OUT"));

    // A host name is looked up when the settings are read, not per connection.
    log_from_ = log_size();
    use_settings("bind_out localhost\n");
    EXPECT_TRUE(logged("** bind_out to address (127.0.0.1)"));
    // Counted after the settings were read, so the lookup made for them is included. Two
    // connections later the number must be the same.
    const int lookups = testutil::count_of(log(), "Doing forward DNS lookup");
    ASSERT_GE(open(target, 25), 0);
    ASSERT_GE(open(target, 25), 0);
    EXPECT_EQ(l.next_from(), "127.0.0.1");
    EXPECT_EQ(testutil::count_of(log(), "Doing forward DNS lookup"), lookups);

    // Without bind_out there is no address to give, which tcp_bind_out reports as 0.
    use_settings("");
    sockaddr_in sa{};
    EXPECT_EQ(mta::tcp_bind_out(&sa), 0);
}

// A connection the server accepts has Nagle's algorithm off, whether it
// inherited that from its listener or was given it itself.
TEST_F(OutboundChannelTest, AcceptedConnectionsHaveNagleOff) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The client's own port is what identifies its connection on the server's side. Both port
    // fields are in network byte order, so they can be compared as they are.
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&me), &len), 0);
    int chan = -1;
    ASSERT_TRUE(pump_until([&] {
        for (int c = 0; c < mta::tcp_nchan(); c++) {
            const mta::TcpChan& ch = mta::tcp_chan(c);
            if (ch.used == mta::U_IN && ch.sock >= 0 && ch.sin.sin_port == me.sin_port) chan = c;
        }
        return chan >= 0;
    }));
    // Starts at zero, so a nonzero value can only have come from getsockopt.
    int on = 0;
    socklen_t olen = sizeof on;
    ASSERT_EQ(getsockopt(mta::tcp_chan(chan).sock, IPPROTO_TCP, TCP_NODELAY, &on, &olen), 0);
    EXPECT_NE(on, 0);
    close(client);
    // Gives the server the chance to notice the close and drop its socket before the test is torn
    // down.
    pump_until([&] { return mta::tcp_chan(chan).sock < 0; });
}

TEST(OutboundAddress, ForwardResolutionTakesAddressesAsTheyAre) {
    sockaddr_in sa{};
    // Literal addresses, bare or in square brackets, succeed with 1. Empty and null names are both
    // answered with 0.
    EXPECT_EQ(mta::tcp_getaddr("10.1.2.3", &sa), 1);
    EXPECT_EQ(sa.sin_addr.s_addr, inet_addr("10.1.2.3"));
    EXPECT_EQ(mta::tcp_getaddr("[10.1.2.4]", &sa), 1);
    EXPECT_EQ(sa.sin_addr.s_addr, inet_addr("10.1.2.4"));
    EXPECT_EQ(mta::tcp_getaddr("", &sa), 0);
    EXPECT_EQ(mta::tcp_getaddr(nullptr, &sa), 0);
    // Fills in the address family as well as the address, so the result can serve as a socket
    // address.
    mta::tcp_setaddr("192.0.2.7", &sa);
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_EQ(sa.sin_addr.s_addr, inet_addr("192.0.2.7"));
}

}  // namespace
