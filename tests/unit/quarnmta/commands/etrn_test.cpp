// etrn_test.cpp - ETRN and ETRNX on a connection, and the relay packets.
//
// ETRN lines go in through cmd_do; the queue's scan runs as the loop runs
// it (que_background), so a test sees the connection paused until then.
// Queue files are written into the work directory as the queue leaves
// them.  The packets are driven through their line callback with the
// replies another server would give.
#include "quarnmta/commands/etrn.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd_fixture.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "shared/clock.h"

namespace {

using cmdtest::CmdTest;

constexpr long long kT0 = 1700000000;

class Etrn : public CmdTest {
  protected:
    void SetUp() override {
        CmdTest::SetUp();
        qn::clock_set_for_test(kT0);
        mta::que_reset_for_test();
        mta::etrn_reset_for_test();
        // A fresh channel generation, as an accepted connection has.
        mta::tcp_chan(kChan).gen++;
    }
    void TearDown() override {
        mta::que_reset_for_test();
        mta::etrn_reset_for_test();
        mta::tcp_chan(kPacketChan) = mta::TcpChan{};
        CmdTest::TearDown();
    }
    static constexpr int kPacketChan = 9;

    // A queue file for one recipient, tried a moment ago (so not due).
    void queued(int n, const std::string& rcpt) const {
        std::string e =
            "comment: QUARNMTA v3.1a que entry\nformat: 1.0\narchive: 0\nitmsize: 10\n"
            "msgid: x@y\ndomain: c.test\nlastdate: 1700000000\nlasttime: x\n"
            "arrived: 1700000000\nrevpath: <a@b.test>\nflags: 0\nenvid: ?\nfwd: " +
            rcpt + " 1 1699999990 ? 0 451 later\n";
        testutil::write_file(mta::file_qidx(n), e);
        testutil::write_file(mta::file_qitm(n), "Subject: x\n\nbody\n");
        mta::que_remember(n);
    }
    // Runs the loop's queue work until the ETRN is answered.
    std::string answer() {
        for (int i = 0; i < 100 && cmdtest::written()[kChan].empty(); i++) mta::que_background();
        return testutil::chan_take(kChan);
    }
    bool paused() const { return mta::tcp_chan(kChan).state == mta::T_PAUSED; }
};

TEST_F(Etrn, MakesTheDomainDueAndSaysHowMany) {
    queued(1, "<u@etrn.test>");
    queued(2, "<v@ETRN.test>");
    queued(3, "<w@other.test>");
    // The argument comes back as sent; a leading '@' asks for the same.
    EXPECT_EQ(cmd("ETRN @etrn.test"), "");
    EXPECT_TRUE(paused());
    EXPECT_EQ(answer(), "250 Command ETRN OK. 2 messages queued for @etrn.test\r\n");
    EXPECT_FALSE(paused());
    EXPECT_NE(log().find("** 2 messages ETRNed for domain etrn.test"), std::string::npos);
    std::string d;
    EXPECT_GT(mta::que_next(d, 0), 0);
    EXPECT_EQ(d, "etrn.test");

    mta::tcp_chan(kChan).ipnum = "10.0.0.6";  // another client
    cmd("ETRN Etrn.Test");
    EXPECT_EQ(answer(), "250 Command ETRN OK. 2 messages queued for Etrn.Test\r\n");

    cmd("ETRN nothing.test");
    EXPECT_EQ(answer(), "251 Command ETRN OK. No messages for nothing.test\r\n");
}

TEST_F(Etrn, RefusedArgumentsAreAnsweredAtOnce) {
    for (const char* arg : {"ab", "@ab", "*", "@*", ""}) {
        const std::string line = std::string("ETRN ") + arg;
        EXPECT_EQ(cmd(line), std::string("459 Command ETRN will have no effect: messages already "
                                         "being sent to ") +
                                 arg + "\r\n")
            << arg;
        EXPECT_FALSE(paused()) << arg;
    }
    // Client text is echoed without control bytes.
    cmd("ETRN a\x1b");
    EXPECT_EQ(testutil::chan_take(kChan),
              "459 Command ETRN will have no effect: messages already being sent to a?\r\n");
}

TEST_F(Etrn, ThrottledPerAddressAndDomain) {
    cmd("ETRN one.test");
    EXPECT_EQ(answer(), "251 Command ETRN OK. No messages for one.test\r\n");
    EXPECT_EQ(cmd("ETRN ONE.test"),
              "458 Unable to queue messages for ONE.test: ETRN for it was asked less than 60 "
              "seconds ago, try later\r\n");
    EXPECT_FALSE(paused());
    EXPECT_EQ(mta::que_forcedom_waiting(), 0);  // nothing was asked of the queue
    cmd("ETRN two.test");
    EXPECT_EQ(answer(), "251 Command ETRN OK. No messages for two.test\r\n");
    mta::tcp_chan(kChan).ipnum = "10.0.0.99";
    cmd("ETRN one.test");
    EXPECT_EQ(answer(), "251 Command ETRN OK. No messages for one.test\r\n");
    mta::tcp_chan(kChan).ipnum = kPeer;
    qn::clock_advance_for_test(59 * 1000);
    EXPECT_EQ(cmd("ETRN one.test").substr(0, 4), "458 ");
    qn::clock_advance_for_test(1000);
    cmd("ETRN one.test");
    EXPECT_EQ(answer(), "251 Command ETRN OK. No messages for one.test\r\n");
}

TEST_F(Etrn, AnAddressAsksForAFewDomainsAMinute) {
    for (int i = 0; i < static_cast<int>(mta::kEtrnDomainsMax); i++) {
        const std::string d = "d" + std::to_string(i) + ".test";
        cmd("ETRN " + d);
        EXPECT_EQ(answer(), "251 Command ETRN OK. No messages for " + d + "\r\n");
    }
    EXPECT_EQ(cmd("ETRN more.test"),
              "458 Unable to queue messages for more.test: too many ETRN requests from you, try "
              "later\r\n");
    EXPECT_EQ(cmd("ETRN d0.test").substr(0, 4), "458 ");
    EXPECT_EQ(mta::que_forcedom_waiting(), 0);
    mta::tcp_chan(kChan).ipnum = "10.0.0.99";
    cmd("ETRN more.test");
    EXPECT_EQ(answer(), "251 Command ETRN OK. No messages for more.test\r\n");
    // A minute after the first, one more domain may be asked for.
    mta::tcp_chan(kChan).ipnum = kPeer;
    qn::clock_advance_for_test(60 * 1000);
    cmd("ETRN more.test");
    EXPECT_EQ(answer(), "251 Command ETRN OK. No messages for more.test\r\n");
}

TEST_F(Etrn, AConnectionThatGoesHasItsScanWithdrawn) {
    queued(1, "<u@gone.test>");
    cmd("ETRN gone.test");
    EXPECT_EQ(mta::que_forcedom_waiting(), 1);
    mta::packet_check();
    EXPECT_EQ(mta::que_forcedom_waiting(), 1) << "the client still waits";
    mta::tcp_chan(kChan).gen++;
    mta::tcp_chan(kChan).state = mta::T_WAITCMD;
    mta::packet_check();
    EXPECT_EQ(mta::que_forcedom_waiting(), 0);
    EXPECT_EQ(answer(), "");
    EXPECT_NE(log().find("ETRN for gone.test withdrawn: the client went"), std::string::npos);
    // Nothing was made due for it.
    std::string d;
    EXPECT_EQ(mta::que_next(d, 0), -1);
}

TEST_F(Etrn, AnAnswerNeverReachesANewerConnection) {
    queued(1, "<u@gone.test>");
    cmd("ETRN gone.test");
    EXPECT_TRUE(paused());
    // The connection ends and another takes the channel.
    mta::tcp_chan(kChan).gen++;
    mta::tcp_chan(kChan).state = mta::T_WAITCMD;
    EXPECT_EQ(answer(), "");
    // The domain was made due all the same.
    std::string d;
    EXPECT_EQ(mta::que_next(d, 0), 1);
}

TEST_F(Etrn, RelayedUnlessTheConnectionGaveEtrnx) {
    set(qn::M_ETRN_RELAY, {"relay-a.invalid", "relay-b.invalid:2525"});
    cmd("ETRN relay.test");
    answer();
    // The channel layer connects to addresses only, so no connection to
    // these hosts can be opened: each is tried and the failure logged.
    EXPECT_EQ(testutil::count_of(log(), "** Couldn't open connection to relay EHLO relay.test"), 2);
    EXPECT_EQ(cmd("ETRNX"), "250 OK\r\n");
    EXPECT_EQ(chan().auth.etrnrelay, 0);
    cmd("ETRN other.test");
    answer();
    EXPECT_EQ(log().find("relay EHLO other.test"), std::string::npos);
}

TEST_F(Etrn, APacketSendsOneCommandPerReplyAndEnds) {
    mta::TcpChan& t = mta::tcp_chan(kPacketChan);
    t.sock = fake_sock_;
    t.state = mta::T_WAITCMD;
    t.used = mta::U_OUT;
    t.fn = mta::packet_send;
    t.p1 = 3;
    mta::packet_add_for_test(3, kPacketChan,
                             "EHLO mail.example.test\r\nETRNX\r\nETRN x.test\r\nQUIT\r\n");
    struct {
        const char* reply;
        const char* sent;
    } steps[] = {
        {"220 peer ready", "EHLO mail.example.test\r\n"},
        {"250-peer hello", ""},
        {"250 HELP", "ETRNX\r\n"},
        {"250 OK", "ETRN x.test\r\n"},
        {"251 Command ETRN OK. No messages for x.test", "QUIT\r\n"},
    };
    for (const auto& s : steps) {
        mta::packet_send(3, s.reply);
        EXPECT_EQ(testutil::chan_take(kPacketChan), s.sent) << s.reply;
    }
    EXPECT_EQ(mta::packet_count(), 1);
    mta::packet_send(3, "221 bye");
    EXPECT_EQ(mta::packet_count(), 0);
    EXPECT_EQ(t.state, mta::T_CLOSING);
    EXPECT_NE(log().find("packet=03: Dispatched command packet"), std::string::npos);
    mta::packet_send(3, "stray");
    EXPECT_NE(log().find("packet=03: Message for non-existant command packet"), std::string::npos);
    t.sock = -1;
}

TEST_F(Etrn, AFailedPacketFreesItsNumber) {
    mta::TcpChan& t = mta::tcp_chan(kPacketChan);
    t.sock = fake_sock_;
    t.state = mta::T_WAITCMD;
    t.used = mta::U_OUT;
    t.fn = mta::packet_send;
    t.p1 = 4;
    mta::packet_add_for_test(4, kPacketChan, "QUIT\r\n");
    mta::packet_check();
    EXPECT_EQ(mta::packet_count(), 1);  // still its connection
    // A socket error shows as an empty line.
    mta::packet_send(4, "");
    EXPECT_EQ(mta::packet_count(), 0);
    EXPECT_NE(log().find("packet=04: Connection failed, dropping command packet"),
              std::string::npos);

    // A connection that closed without a word.
    t.state = mta::T_WAITCMD;
    t.fn = mta::packet_send;
    t.p1 = 5;
    mta::packet_add_for_test(5, kPacketChan, "QUIT\r\n");
    t.sock = -1;
    mta::packet_check();
    EXPECT_EQ(mta::packet_count(), 0);
    EXPECT_NE(log().find("packet=05: Connection lost, dropping command packet"), std::string::npos);

    // A reload drops every packet.
    t.sock = fake_sock_;
    t.fn = mta::packet_send;
    t.p1 = 6;
    mta::packet_add_for_test(6, kPacketChan, "QUIT\r\n");
    mta::packet_ini(1);
    EXPECT_EQ(mta::packet_count(), 0);
    EXPECT_EQ(t.state, mta::T_CLOSING);
    t.sock = -1;
}

}  // namespace
