// data_fixture.h - what the tests of DATA and the end of data share.
//
// The command fixture's channel, read for real: the test writes the bytes a
// client sends to one end of a socket pair and the channel layer reads the
// other end as the loop does, so that lines, their line ends and the
// pauses of the channel are the server's own.  Recipients are set in the
// transaction directly, as RCPT would leave them.  The delivery step is
// replaced by a grab that keeps the message and envelope files as delivery
// would find them and answers with the result the test chose.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd_fixture.h"
#include "common/maillib.h"
#include "quarnmta/commands/data.h"
#include "quarnmta/commands/data_internal.h"
#include "quarnmta/delivery/deliver.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"

namespace datatest {

// What the delivery step found.
struct Grab {
    int calls = 0;
    int result = 1;        // what the grab answers
    std::string message;   // the message file
    std::string envelope;  // the envelope file
    std::string msgid, hdr_from, hdr_subject, hdr_date, hdr_retpath;
    uint32_t gen = 0;
    unsigned tmpmode = 0, envmode = 0;  // permission bits of the two files
};
inline Grab& grab() {
    static Grab g;
    return g;
}

inline int grab_process(int c) {
    Grab& g = grab();
    g.calls++;
    g.message = testutil::read_file(mta::chan_msgpath(c));
    g.envelope = testutil::read_file(qn::file_env(c));
    const mta::ChanContent& m = mta::chan_alloc(c).content;
    g.msgid = m.msgid;
    g.hdr_from = m.hdr_from;
    g.hdr_subject = m.hdr_subject;
    g.hdr_date = m.hdr_date;
    g.hdr_retpath = m.hdr_retpath;
    g.gen = mta::tcp_chan_gen(c);
    struct stat st;
    if (stat(qn::file_tmp(c), &st) == 0) g.tmpmode = st.st_mode & 0777;
    if (stat(qn::file_env(c), &st) == 0) g.envmode = st.st_mode & 0777;
    return g.result;
}

class DataTest : public cmdtest::CmdTest {
  protected:
    static constexpr long long kNow = 1700000000;

    void SetUp() override {
        CmdTest::SetUp();
        qn::clock_set_for_test(kNow);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        fcntl(sv_[0], F_SETFL, O_NONBLOCK);
        int big = 1 << 20;
        setsockopt(sv_[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(sv_[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        mta::tcp_chan_init(kChan, mta::U_IN);
        mta::TcpChan& t = mta::tcp_chan(kChan);
        t.sock = sv_[0];
        t.cmdgood = 1;
        grab() = Grab{};
        mta::data_set_process_for_test(grab_process);
    }

    void TearDown() override {
        mta::data_set_process_for_test(nullptr);
        mta::TcpChan& t = mta::tcp_chan(kChan);
        t.inlen = 0;
        t.out.clear();
        t.cmdgood = 0;
        CmdTest::TearDown();
        close(sv_[0]);
        close(sv_[1]);
    }

    // The client sends the bytes; the channel reads and hands out lines as
    // the loop would, also the lines left buffered after a pause ended.
    // Returns what the server wrote meanwhile.
    std::string send(const std::string& bytes) {
        cmdtest::written()[kChan].clear();
        mta::TcpChan& t = mta::tcp_chan(kChan);
        if (!bytes.empty()) {
            EXPECT_EQ(write(sv_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        }
        for (int round = 0; round < 1000 && t.sock >= 0; round++) {
            if (t.state == mta::T_NEXTCMD) {
                mta::tcp_nextcmd(kChan);
                continue;
            }
            if (t.state != mta::T_WAITCMD) break;
            char probe;
            if (recv(sv_[0], &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
            mta::tcp_doread(kChan);
        }
        return cmdtest::written()[kChan];
    }

    // Lines of the replies, without CR LF.
    static std::vector<std::string> lines(const std::string& out) {
        std::vector<std::string> v;
        size_t at = 0;
        for (size_t e; (e = out.find("\r\n", at)) != std::string::npos; at = e + 2)
            v.push_back(out.substr(at, e - at));
        return v;
    }

    // HELO (once per connection) and MAIL through the commands, the
    // recipients as RCPT leaves them (each an address with its ORCPT, the first given comes last in
    // the chain as RCPT puts new ones at its head).
    void open(std::vector<std::pair<std::string, std::string>> rcpts = {{"<user@mail.example.test>",
                                                                         ""}},
              const std::string& from = "<sender@example.org>") {
        if (chan().sess.domain.empty()) {
            ASSERT_EQ(send("HELO client.example.test\r\n").substr(0, 3), "250");
        }
        ASSERT_EQ(send("MAIL FROM:" + from + "\r\n"), "250 Command MAIL OK\r\n");
        mta::ChanTxn& t = chan().txn;
        for (const auto& [addr, orcpt] : rcpts) {
            mta::fwddata f;
            f.path = addr;
            f.rcpt = addr;
            f.orcpt = orcpt;
            f.uinfo = "user*user*none*100/100";
            t.fwdfirst.push_front(f);
            t.rcpts++;
        }
        t.nomaxsize = 0;
    }

    // The whole message after DATA; the replies to DATA and the data.
    std::string message(const std::string& data) { return send("DATA\r\n" + data); }

    std::string received_line() const {
        return std::string(
                   "Received: from client.example.test ([10.0.0.5]) by mail.example.test ; ") +
               qn::rcvd_date() + "\n";
    }

    bool paused() const { return mta::tcp_chan(kChan).state == mta::T_PAUSED; }

    int sv_[2] = {-1, -1};
};

constexpr const char* k354 = "354 Command DATA Start mail input; end with <CRLF>.<CRLF>";
constexpr const char* k250 = "250 Command DATA Processed mail data Ok";
constexpr const char* k450 = "450 Command DATA Delivery failed. Please try again";

}  // namespace datatest
