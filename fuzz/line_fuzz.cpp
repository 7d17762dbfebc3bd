// line_fuzz.cpp - the channel layer's splitting of received bytes into lines.
//
// The input is what a peer sends, given to the channel in chunks whose sizes
// the input chooses, through a socket pair so that the real read runs.  Its
// first byte picks the channel (outbound with a line callback, or inbound in
// the header part of a message, where cut lines are folded) and the path
// (lines handed out at the read, or left buffered behind pending output and
// handed out one by one).  On outbound channels every line is checked: at
// most 4088 characters, no line end inside, and together the lines are the
// bytes sent (NUL read as a blank), less the line ends.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"

namespace {

constexpr int kChan = 9;
int g_sv[2] = {-1, -1};
std::string g_lines;  // the lines handed out, without their ends
size_t g_nlines = 0;

void on_line(int, const char* line) {
    size_t n = strlen(line);
    FUZZ_CHECK(n <= size_t(mta::LINE_CUT));
    FUZZ_CHECK(memchr(line, '\n', n) == nullptr);
    g_lines.append(line, n);
    g_nlines++;
}

std::string without_line_ends(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\n' && c != '\r') out += c;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    mta::server_wire();
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_sv) != 0) fuzzutil::fail("socketpair");
    fcntl(g_sv[0], F_SETFL, O_NONBLOCK);
    // Room for the largest input in one write.
    int big = 1 << 20;
    setsockopt(g_sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(g_sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const uint8_t mode = in.ConsumeIntegral<uint8_t>();
    const bool inbound = mode & 1;
    const bool later = mode & 2;  // output pending at every read

    mta::tcp_chan_init(kChan, inbound ? mta::U_IN : mta::U_OUT);
    mta::TcpChan& ch = mta::tcp_chan(kChan);
    ch.sock = g_sv[0];
    if (inbound) {
        mta::CChan& rec = mta::chan_alloc(kChan);
        rec.state = mta::C_DATA;
        rec.content.gothdr = 0;
    } else {
        ch.fn = on_line;
        ch.p1 = 1;
    }
    g_lines.clear();
    g_nlines = 0;
    std::string sent;
    bool dropped = false;

    while (in.remaining_bytes() > 0 && ch.sock >= 0) {
        size_t want = in.ConsumeIntegralInRange<size_t>(1, 12000);
        std::string chunk = in.ConsumeBytesAsString(want);
        if (chunk.empty()) break;
        if (write(g_sv[1], chunk.data(), chunk.size()) != ssize_t(chunk.size()))
            fuzzutil::fail("write to the socket pair");
        sent += chunk;
        // The loop reads a channel only while it waits for a command.
        if (ch.state != mta::T_WAITCMD) break;
        // What the channel cannot take in one read stays in the socket and
        // is read in the next rounds, as the loop would.
        for (int round = 0; round < 8 && ch.sock >= 0 && ch.state == mta::T_WAITCMD; round++) {
            if (ch.inlen >= mta::IN_BUFFER) dropped = true;
            if (later) ch.out = "250 still being written\r\n";
            mta::tcp_doread(kChan);
            ch.out.clear();
            // Lines left behind (pending output, or more than one read hands
            // out) leave one by one, as the loop's later passes take them.
            for (int i = 0; i < mta::IN_BUFFER + 1 && ch.sock >= 0 && ch.state == mta::T_NEXTCMD;
                 i++)
                mta::tcp_nextcmd(kChan);
            if (ch.state == mta::T_EAGAIN) ch.state = mta::T_WAITCMD;
            char probe;
            if (recv(g_sv[0], &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
        }
        FUZZ_CHECK(ch.inlen >= 0 && ch.inlen <= mta::IN_BUFFER);
    }

    if (!inbound && !dropped && ch.sock >= 0) {
        for (char& c : sent)
            if (c == 0) c = ' ';
        std::string expect = without_line_ends(sent);
        std::string held = without_line_ends(std::string(ch.in, ch.inlen));
        std::string got = without_line_ends(g_lines) + held;
        // Bytes still in the socket when the input stopped early.
        FUZZ_CHECK(expect.compare(0, got.size(), got) == 0);
    }

    // Drain and reset for the next input.
    char buf[65536];
    while (read(g_sv[0], buf, sizeof buf) > 0) {
    }
    ch.fn = nullptr;
    ch.out.clear();
    ch.inlen = 0;
    ch.sock = -1;
    ch.state = mta::T_CLOSED;
    ch.used = mta::U_FREE;
    if (inbound) mta::chan_alloc(kChan).state = mta::C_CLOSED;
    return 0;
}
