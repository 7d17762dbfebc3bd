// data_fuzz.cpp - the data of a message as a client sends it: where the data
// ends and what is stored.
//
// A channel with an open transaction gets "DATA" and then the input, in
// chunks whose sizes the input chooses, through a socket pair so that the
// channel layer's real reader splits the lines (both of its paths: lines
// handed out at the read, or left behind pending output and handed out one
// by one).  The first byte also picks some settings (a tiny size limit,
// strip rules, header lines copied to the body).  The delivery step keeps
// the channel paused, so the bytes after the end stay unread.  Checked:
//   - the data ends exactly when the bytes hold CR LF "." CR LF (the CR LF
//     of the DATA line counting as the first), and nothing after that
//     sequence is taken as data;
//   - the stored message holds no CR and no line "." (every "." line is
//     stored dot-stuffed), so it can end the data at no later hop.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common/maillib.h"
#include "fuzz_util.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/data.h"
#include "quarnmta/commands/data_internal.h"
#include "quarnmta/delivery/deliver.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"

namespace {

constexpr int kChan = 7;
int g_sv[2] = {-1, -1};
bool g_delivered = false;
std::string g_message;

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int keep_message(int c) {
    g_delivered = true;
    g_message = read_all(qn::file_tmp(c));
    return mta::CP_PENDING;
}

void check_stored(const std::string& msg) {
    FUZZ_CHECK(msg.find('\r') == std::string::npos);
    FUZZ_CHECK(msg.compare(0, 2, ".\n") != 0);
    FUZZ_CHECK(msg.find("\n.\n") == std::string::npos);
}

std::string blanked(std::string s) {
    for (char& c : s)
        if (c == 0) c = ' ';
    return s;
}

// Bytes the channel has not taken yet: its buffer and what waits in the
// socket.
std::string unread(const mta::TcpChan& ch) {
    std::string rest(ch.in, ch.inlen);
    char buf[65536];
    ssize_t n;
    while ((n = recv(g_sv[0], buf, sizeof buf, MSG_DONTWAIT)) > 0) rest.append(buf, n);
    return rest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    mta::server_wire();
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_sv) != 0) fuzzutil::fail("socketpair");
    fcntl(g_sv[0], F_SETFL, O_NONBLOCK);
    int big = 1 << 20;
    setsockopt(g_sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(g_sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    mta::data_set_process_for_test(keep_message);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const bool later = mode & 1;  // output pending at every read
    fuzzutil::setting(qn::M_MAX_MSGSIZE, (mode & 2) ? "1" : "");
    fuzzutil::setting(qn::M_STRIP_HEADER, (mode & 4) ? "*" : "");
    fuzzutil::setting(qn::M_STRIP_HEADER_EXCEPT, (mode & 4) ? "subject" : "");
    fuzzutil::setting(qn::M_COPY_HEADER_TO_BODY, (mode & 8) ? "X" : "");

    mta::tcp_chan_init(kChan, mta::U_IN);
    mta::TcpChan& ch = mta::tcp_chan(kChan);
    ch.sock = g_sv[0];
    ch.ipnum = "10.0.0.7";
    ch.ipname = "client.example.test";
    mta::chan_init(kChan);
    ch.cmdgood = 1;
    mta::CChan& rec = mta::chan_alloc(kChan);
    rec.sess.domain = "client.example.test";
    rec.txn.revpath = "<s@example.org>";
    mta::fwddata r;
    r.path = r.rcpt = "<u@mail.example.test>";
    rec.txn.fwdfirst.push_front(r);
    rec.txn.nomaxsize = 0;
    g_delivered = false;
    g_message.clear();
    fuzzutil::written().clear();

    std::string stream = "DATA\r\n";
    if (write(g_sv[1], stream.data(), stream.size()) != ssize_t(stream.size()))
        fuzzutil::fail("write to the socket pair");
    bool first = true;
    while (ch.sock >= 0) {
        if (!first) {
            if (in.remaining_bytes() == 0) break;
            size_t want = in.ConsumeIntegralInRange<size_t>(1, 12000);
            std::string chunk = in.ConsumeBytesAsString(want);
            if (chunk.empty()) break;
            if (write(g_sv[1], chunk.data(), chunk.size()) != ssize_t(chunk.size()))
                fuzzutil::fail("write to the socket pair");
            stream += chunk;
        }
        first = false;
        // The loop reads a channel only while it waits for input.
        for (int round = 0; round < 16 && ch.sock >= 0 && ch.state == mta::T_WAITCMD; round++) {
            if (later) ch.out = "250 still being written\r\n";
            mta::tcp_doread(kChan);
            ch.out.clear();
            for (int i = 0; i < mta::IN_BUFFER + 1 && ch.sock >= 0 && ch.state == mta::T_NEXTCMD;
                 i++)
                mta::tcp_nextcmd(kChan);
            if (ch.state == mta::T_EAGAIN) ch.state = mta::T_WAITCMD;
            char probe;
            if (recv(g_sv[0], &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
        }
        if (ch.state == mta::T_PAUSED) break;
    }

    // The data ends at the first CR LF "." CR LF, the DATA line's CR LF
    // counting as the first.
    const size_t mark = stream.find("\r\n.\r\n", 4);
    const bool ended = rec.state != mta::C_DATA;
    if (ch.sock >= 0) {
        FUZZ_CHECK(ended == (mark != std::string::npos));
        if (g_delivered) {
            check_stored(g_message);
            FUZZ_CHECK(ch.state == mta::T_PAUSED);
            // Nothing after the end was read as data; the rest waits (the
            // reader has made NUL bytes blanks in what it buffered).
            FUZZ_CHECK(blanked(stream.substr(mark + 5)) == blanked(unread(ch)));
        }
    }

    // A close resets the record and removes the message's files.
    mta::cmd_event(kChan, "", mta::CE_CLOSE);
    char buf[65536];
    while (read(g_sv[0], buf, sizeof buf) > 0) {
    }
    ch.out.clear();
    ch.inlen = 0;
    ch.sock = -1;
    ch.cmdgood = 0;
    ch.state = mta::T_CLOSED;
    ch.used = mta::U_FREE;
    return 0;
}
