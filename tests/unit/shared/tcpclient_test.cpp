// Tests of the companion programs' TCP client: line-end fixing, connects,
// reply framing and limits, the data writer, and the relay of "-bs".
#include "shared/tcpclient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "shared/netaddr.h"
#include "stubsmtp.h"
#include "testutil.h"

namespace {

// Tests the client from its text helpers up to the whole relay. Readers and writers get one end of
// a Pair while the test plays the server on the other; connects go to a Listener on loopback;
// do_pipe runs in a Relay thread between two pipes and a stub server. Debug mode and the working
// directory belong to the whole process, so the tests that change them use InTempDir, which
// restores both.
TEST(FixCrlf, EveryLineEndBecomesOnePair) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"a\nb\n", "a\r\nb\r\n"},
        {"a\rb", "a\r\nb"},
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {"\r\r\n\n", "\r\n\r\n\r\n"},
        {"end\r", "end\r\n"},
        {"\n\r", "\r\n\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(tcpc::fix_crlf(c.in), c.out) << c.in;
}

TEST(FixCrlf, APairSplitBetweenTwoReadsStaysOnePair) {
    // The fixer has to remember a carriage return that ended a read: the line feed opening the
    // second piece belongs to it, while the "R" opening the third shows that it stood alone. Only
    // the joined text is compared, so it stays open in which call a pair is given out.
    tcpc::CrlfFixer f;
    std::string out = f.feed("HELO x\r");
    out += f.feed("\nMAIL FROM:<a@b>\r");
    out += f.feed("RCPT TO:<c@d>\n");
    out += f.feed("QUIT\r");
    out += f.finish();
    out += f.finish();  // owed once only
    EXPECT_EQ(out, "HELO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nQUIT\r\n");
}

TEST(ReplyCode, TheThreeDigitsAtTheStart) {
    // A code needs exactly three digits at the very start, so "2500 long" and " 250 blank" give 0.
    // Only a dash right after the digits announces more lines.
    struct Case {
        const char* line;
        int code;
        bool more;
    } cases[] = {
        {"250 ok", 250, false},   {"250-first", 250, true}, {"354", 354, false},
        {"221\tbye", 221, false}, {"25 short", 0, false},   {"2500 long", 0, false},
        {"abc", 0, false},        {"", 0, false},           {" 250 blank", 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tcpc::reply_code(c.line), c.code) << c.line;
        EXPECT_EQ(tcpc::reply_continues(c.line), c.more) << c.line;
    }
}

// Two connected local stream sockets: the code under test gets ours, the test speaks and listens
// on theirs. The Pair owns both and closes them, so it must outlive the reader or writer using it.
struct Pair {
    int ours = -1, theirs = -1;
    Pair() {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        ours = sv[0];
        theirs = sv[1];
    }
    ~Pair() {
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
    void say(const std::string& s) const {
        ASSERT_EQ(write(theirs, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    void hang_up() {
        // Set to -1 afterwards, so that the destructor does not close a number that may by then
        // belong to another descriptor.
        close(theirs);
        theirs = -1;
    }
    std::string heard() const {
        std::string all;
        char buf[65536];
        ssize_t n;
        // MSG_DONTWAIT ends the loop once nothing is queued, where a plain read would block on the
        // open socket. The sender must therefore be done before this is called.
        while ((n = recv(theirs, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }
};

TEST(ReplyReader, MultiLineRepliesGiveTheirLastLine) {
    Pair p;
    tcpc::ReplyReader r(p.ours);
    // Pieces that split lines and line ends anywhere.
    p.say("220-first line\r\n220-sec");
    p.say("ond\r");
    // This piece completes the first reply and brings the whole second one, which the reader must
    // keep for the next call. The second ends in a bare line feed, which is accepted too.
    p.say("\n220 last\r\n250 next\n");
    std::string line;
    EXPECT_EQ(r.reply(line, 2000), 220);
    EXPECT_EQ(line, "220 last");
    EXPECT_EQ(r.reply(line, 2000), 250);
    EXPECT_EQ(line, "250 next");
}

TEST(ReplyReader, AnOverLongLineIsCutAndItsRestDropped) {
    Pair p;
    tcpc::ReplyReader r(p.ours);
    const std::string big(3 * tcpc::kReplyBufMax, 'x');
    // Written from a thread because the text may exceed what the socket buffers, in which case
    // say() blocks until the reader below takes some of it.
    std::thread writer([&] { p.say("250 " + big + "\r\n221 after\r\n"); });
    std::string line;
    EXPECT_EQ(r.line(line, 5000), 1);
    // The limit covers the whole line, the code and its blank included.
    EXPECT_EQ(line.size(), tcpc::kReplyLineMax);
    EXPECT_EQ(line.substr(0, 6), "250 xx");
    EXPECT_EQ(r.reply(line, 5000), 221);  // the tail never passes for a reply
    EXPECT_EQ(line, "221 after");
    writer.join();
}

TEST(ReplyReader, SilenceClosingAndGarbageAreTold) {
    {
        Pair p;
        tcpc::ReplyReader r(p.ours);
        p.say("250 half a reply without its end");
        std::string line;
        // Text without a line end is no reply, however much of it has come, so the wait of 50 ms
        // runs out.
        EXPECT_EQ(r.reply(line, 50), tcpc::kRTimeout);
    }
    {
        Pair p;
        tcpc::ReplyReader r(p.ours);
        p.say("250-more to come\r\n");
        // The line is complete but its dash promises another, so closing here cuts the reply
        // short.
        p.hang_up();
        std::string line;
        EXPECT_EQ(r.reply(line, 2000), tcpc::kRClosed);
    }
    {
        Pair p;
        tcpc::ReplyReader r(p.ours);
        // The second line has the shape of a reply code, but 199 is below what the reader takes.
        p.say("hello there\r\n199 too low\r\n");
        std::string line;
        EXPECT_EQ(r.reply(line, 2000), tcpc::kRGarbled);
        EXPECT_EQ(r.reply(line, 2000), tcpc::kRGarbled);
    }
}

TEST(DataOut, LeadingDotsAreDoubledAndTheEndDotIsNot) {
    Pair p;
    tcpc::DataOut out(p.ours);
    const std::string longline(40000, 'y');  // more than one gathered write
    EXPECT_TRUE(out.line(".x"));
    // Goes out as "..", so that a line of the text cannot pass for the lone dot that end() writes.
    EXPECT_TRUE(out.line("."));
    EXPECT_TRUE(out.line(""));
    EXPECT_TRUE(out.line(longline));
    EXPECT_TRUE(out.line("plain"));
    EXPECT_TRUE(out.end());
    EXPECT_EQ(p.heard(), "..x\r\n..\r\n\r\n" + longline + "\r\nplain\r\n.\r\n");
}

TEST(DataOut, AFailedWriteRefusesTheRest) {
    Pair p;
    tcpc::DataOut out(p.ours);
    // Writing to a closed peer raises SIGPIPE, which by default would end the test program before
    // the checks below.
    p.hang_up();
    EXPECT_FALSE(out.line(std::string(20000, 'z')));  // flushes, and fails
    EXPECT_FALSE(out.ok());
    // The failure sticks: end() is refused as well, so a message cut short is never reported as
    // finished.
    EXPECT_FALSE(out.end());
}

// A listener on a loopback address, and the address of each peer it took.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(const char* addr = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a.sin_addr);
        // The port in the address is 0, so the system picks a free one; getsockname below tells
        // which.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The system completes connects into this queue by itself, so a test can connect first and
        // accept afterwards in the same thread.
        listen(fd, 4);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
    std::string peer_of_next() {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // Blocks until a connection is there, so call it only after a connect has succeeded.
        const int c = accept(fd, reinterpret_cast<sockaddr*>(&a), &len);
        if (c < 0) return "";
        close(c);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return text;
    }
};

// The lowest free descriptor number: a socket made and closed again leaves
// it unchanged.
int lowest_free_fd() {
    // dup takes the lowest free number, which a leaked socket would push up. Descriptor 0 must be
    // open for it.
    const int fd = dup(0);
    close(fd);
    return fd;
}

TEST(TcpOpenx, HostsAddressesAndBinding) {
    Listener l;
    {
        std::string host = "LocalHost";
        const int s = tcpc::tcp_openx(host, l.port, nullptr);
        EXPECT_EQ(host, "localhost");  // lower-cased in the caller's own text
        ASSERT_GE(s, 0) << qn::tcperror();
        EXPECT_EQ(l.peer_of_next(), "127.0.0.1");
        close(s);
    }
    for (const char* quad : {"127.0.0.1", "[127.0.0.1]"}) {
        std::string host = quad;
        const int s = tcpc::tcp_openx(host, l.port, nullptr);
        ASSERT_GE(s, 0) << quad << ": " << qn::tcperror();
        // Takes the connection off the queue, so that the next call answers for the next connect
        // and not for this one.
        l.peer_of_next();
        close(s);
    }
    {
        std::string host = "127.0.0.1";
        const int s = tcpc::tcp_openx(host, l.port, "127.0.0.7");
        ASSERT_GE(s, 0) << qn::tcperror();
        EXPECT_EQ(l.peer_of_next(), "127.0.0.7");
        close(s);
    }
}

TEST(TcpOpenx, FailuresGiveMinusOneWithTheReason) {
    std::string host = "warm-up.invalid";  // the resolver may keep a descriptor of its own
    EXPECT_EQ(tcpc::tcp_openx(host, 25, nullptr), -1);
    const int before = lowest_free_fd();
    host = "no-such-host.invalid";
    EXPECT_EQ(tcpc::tcp_openx(host, 25, nullptr), -1);
    EXPECT_EQ(lowest_free_fd(), before);  // no socket was made for it

    int closed_port;
    {
        // Binds a port and gives it up at the end of the block, which yields a number where most
        // likely nobody listens and a connect is refused.
        Listener gone;
        closed_port = gone.port;
    }
    host = "127.0.0.1";
    EXPECT_EQ(tcpc::tcp_openx(host, closed_port, nullptr), -1);
    EXPECT_STREQ(qn::tcperror(), strerror(ECONNREFUSED));

    Listener l;
    // Measured anew, since the listener itself now holds a descriptor.
    const int with_listener = lowest_free_fd();
    // The first is a well-formed address of the documentation range, which this machine should not
    // own, so binding to it fails; the second does not parse as an address at all.
    for (const char* bad : {"192.0.2.1", "not-an-address"}) {
        host = "127.0.0.1";
        EXPECT_EQ(tcpc::tcp_openx(host, l.port, bad), -1) << bad;
    }
    // Four groups of digits, but 999 fits no byte, so this names no host.
    host = "999.1.1.1";
    EXPECT_EQ(tcpc::tcp_openx(host, l.port, nullptr), -1);
    EXPECT_EQ(lowest_free_fd(), with_listener);  // nothing left open by a failure
}

class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("tcpc-");
        ASSERT_FALSE(dir_.empty());
        // getcwd returns the buffer it was given on success and null on failure.
        ASSERT_EQ(getcwd(old_, sizeof old_), old_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        tcpc::tcpclient_reset_for_test();
    }
    void TearDown() override {
        tcpc::tcpclient_reset_for_test();
        // Left before the tree is removed, as later tests need a working directory that exists.
        EXPECT_EQ(chdir(old_), 0);
        testutil::remove_tree(dir_);
    }
    std::string dir_;
    char old_[4096];
};

TEST_F(InTempDir, CommandsAreTracedOnlyInDebugMode) {
    Pair p;
    EXPECT_TRUE(tcpc::tcp_printf(p.ours, "HELO %s\r\n", "quiet"));
    EXPECT_FALSE(testutil::exists(tcpc::kTraceFile));
    tcpc::set_debug(true);
    EXPECT_TRUE(tcpc::tcp_printf(p.ours, "MAIL FROM:%s\r\n", "<a@b>"));
    EXPECT_EQ(p.heard(), "HELO quiet\r\nMAIL FROM:<a@b>\r\n");
    // Only the command sent after set_debug(true) is in the trace, behind its arrow and with its
    // line end, while the peer got both commands unchanged.
    EXPECT_EQ(testutil::read_file(tcpc::kTraceFile), "--> MAIL FROM:<a@b>\r\n");
    p.hang_up();
    EXPECT_FALSE(tcpc::tcp_printf(p.ours, "QUIT\r\n"));  // and no SIGPIPE
}

// The relay between a pipe (the client's standard input), the stub server
// and a pipe (its standard output).
struct Relay {
    // The relay reads in[0] and writes out[1]; the test keeps in[1] for typing and out[0] for
    // reading.
    int in[2], out[2];
    std::thread t;
    // Set by the thread, so read it only after all_output() has joined that thread.
    int result = -99;
    Relay(int port, int wait_ms) {
        pipe2(in, O_CLOEXEC);
        pipe2(out, O_CLOEXEC);
        t = std::thread([this, port, wait_ms] {
            result = tcpc::do_pipe("127.0.0.1", port, in[0], out[1], wait_ms);
            // Closing the write end gives the reader its end of file; without it all_output()
            // would wait for ever.
            close(out[1]);
        });
    }
    ~Relay() {
        // Joined before the pipes are closed, as the thread still uses them. A test must therefore
        // bring the session to an end, or this waits with it.
        if (t.joinable()) t.join();
        close(in[0]);
        close(out[0]);
        if (in[1] >= 0) close(in[1]);
    }
    void type(const std::string& s) {
        ASSERT_EQ(write(in[1], s.data(), s.size()), (ssize_t)s.size());
    }
    void end_input() {
        // Closing the only write end is what the relay sees as the end of its input.
        close(in[1]);
        in[1] = -1;
    }
    // What the relay wrote, up to its end.
    std::string all_output() {
        // The relay has ended before reading starts, so output not yet read has to fit into the
        // pipe's buffer; more would block the relay and this join.
        t.join();
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
        return all;
    }
    // Output read until text shows in it, within a bound.
    std::string until(const std::string& text, std::string& seen) {
        // When the time is up the text read so far is returned without a failure, so the caller
        // has to check what it got.
        testutil::Deadline d(10000);
        while (seen.find(text) == std::string::npos && !d.passed()) {
            // The short poll keeps the deadline in force while the relay is silent; a bare read
            // could block past it.
            pollfd pf{out[0], POLLIN, 0};
            if (poll(&pf, 1, 50) > 0) {
                char buf[4096];
                const ssize_t n = read(out[0], buf, sizeof buf);
                if (n <= 0) break;
                seen.append(buf, static_cast<size_t>(n));
            }
        }
        return seen;
    }
};

TEST(DoPipe, ASessionIsRelayedAndItsLastRepliesComeBackAfterTheInputEnds) {
    stubsmtp::Server srv;
    Relay r(srv.port(), 5000);
    // The line end after MAIL FROM is split between two writes and must still reach the server as
    // one pair.
    r.type("HELO me\nMAIL FROM:<a@b>\r");
    r.type("\nQUIT\n");
    // The input may end before the replies are in; the relay has to go on until it has passed on
    // all four, from the greeting to the 221.
    r.end_input();
    const std::string out = r.all_output();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(out, "220 stub.test ESMTP\r\n250 ok\r\n250 ok\r\n221 bye\r\n");
    EXPECT_EQ(srv.transcript(), "HELO me\r\nMAIL FROM:<a@b>\r\nQUIT\r\n");
}

TEST_F(InTempDir, DoPipeWaitsWhileBothSidesAreIdleButNotForAnAnswerOwed) {
    tcpc::set_debug(true);  // its wait lines show each wait that passed
    stubsmtp::Server srv(stubsmtp::Server::Script{{"NOOP", {"<silent>"}}});
    Relay r(srv.port(), 30);
    std::string seen;
    // Two waits of 30 ms in a row have run out here with no command unanswered, and the session is
    // still up.
    r.until("Select call returned 0\nSelect call setup\nSelect call\nSelect call returned 0", seen);
    ASSERT_NE(seen.find("220 stub.test"), std::string::npos) << seen;
    r.type("HELO me\n");
    r.until("250 ok", seen);
    r.type("NOOP\n");  // never answered
    // The input was not ended, so it is the unanswered NOOP that makes the relay give up after its
    // wait, with kRTimeout.
    const std::string rest = r.all_output();
    EXPECT_EQ(r.result, tcpc::kRTimeout);
    EXPECT_NE((seen + rest).find("Socket closing"), std::string::npos);
}

TEST(DoPipe, NoServerIsReported) {
    int closed_port;
    {
        Listener gone;
        closed_port = gone.port;
    }
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    // Called in the test's own thread: nobody writes to the input pipe, so it must return on the
    // refused connect without waiting for input.
    EXPECT_EQ(tcpc::do_pipe("127.0.0.1", closed_port, in[0], out[1], 1000), tcpc::kRClosed);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
}

}  // namespace
