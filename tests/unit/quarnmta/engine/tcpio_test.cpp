// tcpio_test.cpp - splitting received bytes into lines, on both of the
// reader's paths.
//
// A channel's socket is one end of a socket pair; the test writes to the
// other end and lets the channel read as the loop does.  Lines either leave
// at once as they are read (tcp_doread and tcp_do_block), or, when output was
// still pending at the read, stay buffered and leave one by one from
// tcp_nextcmd once the output is gone.  The two paths cut over-long lines at
// the same 4088 characters but differ on a line of exactly 4088 characters
// and on buffered text without a line end, so every case states what each
// path hands out.  Outbound channels show their lines through the line
// callback; inbound ones through the data dump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"
#include "testutil.h"

namespace {

constexpr int kChan = 11;

std::vector<std::string>& got() {
    static std::vector<std::string> lines;
    return lines;
}

std::vector<int>& ends() {
    static std::vector<int> v;
    return v;
}

void capture(int, const char* line) {
    got().push_back(line);
    ends().push_back(mta::tcp_lineends(kChan));
}

enum Path { AT_READ, NEXTCMD };

class LineInput : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("tcpio");
        ASSERT_FALSE(dir_.empty());
        qn::log_reset_for_test();
        qn::qnc_clear();
        qn::fd_init();
        qn::qnc_put(qn::M_WORK, (dir_ + "/").c_str());
        qn::qnc_put(qn::M_LOG_PATH, (dir_ + "/").c_str());
        ASSERT_EQ(qn::log_open_main(1), 0);
        mta::server_wire();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        fcntl(sv_[0], F_SETFL, O_NONBLOCK);
        got().clear();
        ends().clear();
    }

    void TearDown() override {
        mta::TcpChan& ch = mta::tcp_chan(kChan);
        ch.sock = -1;
        ch.state = mta::T_CLOSED;
        ch.used = mta::U_FREE;
        ch.fn = nullptr;
        ch.out.clear();
        ch.inlen = 0;
        ch.cmdgood = 0;
        if (FILE* d = qn::log_data_stream()) {
            qn::log_set_data_stream(nullptr);
            fclose(d);
        }
        mta::chans_reset_for_test();
        close(sv_[0]);
        close(sv_[1]);
        qn::log_reset_for_test();
        testutil::remove_tree(dir_);
    }

    // An outbound channel whose lines go to capture().
    void open_outbound() {
        mta::tcp_chan_init(kChan, mta::U_OUT);
        mta::TcpChan& ch = mta::tcp_chan(kChan);
        ch.sock = sv_[0];
        ch.fn = capture;
        ch.p1 = 7;
    }

    // An inbound channel in the header part of a message; its lines are
    // read back from the data dump.  told: the command processor was told
    // of the connection (so the reader follows its DATA state).
    void open_inbound_in_headers(bool told = false) {
        mta::tcp_chan_init(kChan, mta::U_IN);
        mta::tcp_chan(kChan).sock = sv_[0];
        mta::tcp_chan(kChan).cmdgood = told ? 1 : 0;
        mta::CChan& rec = mta::chan_alloc(kChan);
        rec.state = mta::C_DATA;
        rec.content.gothdr = 0;
        dump_ = dir_ + "/dump.txt";
        qn::log_set_data_stream(fopen(dump_.c_str(), "w"));
    }

    std::vector<std::string> dumped() {
        fflush(qn::log_data_stream());
        std::string text = testutil::read_file(dump_);
        std::string prefix = std::to_string(sv_[0]);
        while (prefix.size() < 3) prefix = "0" + prefix;
        prefix += ": ";
        std::vector<std::string> lines;
        size_t at = 0;
        for (size_t lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) {
            std::string l = text.substr(at, lf - at);
            EXPECT_EQ(l.compare(0, prefix.size(), prefix), 0) << l;
            lines.push_back(l.substr(prefix.size()));
        }
        return lines;
    }

    // The peer sends each chunk in turn, and the channel reads it as the
    // loop would.  On the NEXTCMD path a reply is still being written when
    // the bytes are read, so they wait in the buffer until the loop hands
    // them out line by line.
    void feed(const std::vector<std::string>& chunks, Path path) {
        mta::TcpChan& ch = mta::tcp_chan(kChan);
        for (const std::string& chunk : chunks) {
            ASSERT_EQ(write(sv_[1], chunk.data(), chunk.size()), ssize_t(chunk.size()));
            ASSERT_EQ(ch.state, mta::T_WAITCMD);
            if (path == NEXTCMD) ch.out = "250 still being written\r\n";
            mta::tcp_doread(kChan);
            if (path == NEXTCMD) {
                ASSERT_EQ(ch.state, mta::T_NEXTCMD);
                ch.out.clear();
                for (int i = 0;
                     i < mta::LINES_PER_PASS && ch.sock >= 0 && ch.state == mta::T_NEXTCMD; i++)
                    mta::tcp_nextcmd(kChan);
            }
        }
    }

    std::string dir_, dump_;
    int sv_[2] = {-1, -1};
};

std::string xs(size_t n, char ch = 'x') { return std::string(n, ch); }

// The lines in a form fit for a failure message: every run of more than 16
// equal characters is written as the character and the run's length.
std::string shown(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) {
        out += "[";
        std::string plain;
        for (size_t i = 0; i < l.size();) {
            size_t run = 1;
            while (i + run < l.size() && l[i + run] == l[i]) run++;
            if (run <= 16) {
                plain += l.substr(i, run);
            } else {
                if (!plain.empty()) out += testing::PrintToString(plain) + " ";
                plain.clear();
                out += testing::PrintToString(l.substr(i, 1)) + "*" + std::to_string(run) + " ";
            }
            i += run;
        }
        out += testing::PrintToString(plain) + "]";
    }
    return out;
}

TEST_F(LineInput, LinesAreCutAt4088OnBothPaths) {
    struct Case {
        const char* what;
        std::vector<std::string> chunks;
        std::vector<std::string> at_read, nextcmd;
    } cases[] = {
        {"LF and CR LF end lines alike",
         {"one\ntwo\r\n\r\n"},
         {"one", "two", ""},
         {"one", "two", ""}},
        {"a CR without LF stays", {"a\rb\n"}, {"a\rb"}, {"a\rb"}},
        {"a NUL becomes a blank",
         {std::string("HELP\0MAIL\r\n", 11), std::string("\0\0x\n", 4)},
         {"HELP MAIL", "  x"},
         {"HELP MAIL", "  x"}},
        {"a NUL as the last byte of a read",
         {std::string("ab\0", 3), std::string("c\0\n", 3)},
         {"ab c "},
         {"ab c "}},
        {"4087 characters", {xs(4087) + "\n"}, {xs(4087)}, {xs(4087)}},
        {"exactly 4088 before LF", {xs(4088) + "\n"}, {xs(4088)}, {xs(4088), ""}},
        {"exactly 4088 before CR LF", {xs(4088) + "\r\n"}, {xs(4088), ""}, {xs(4088), ""}},
        {"4089 characters", {xs(4089) + "\n"}, {xs(4088), "x"}, {xs(4088), "x"}},
        {"10000 characters",
         {xs(10000) + "\r\nnext\r\n"},
         {xs(4088), xs(4088), xs(1824), "next"},
         {xs(4088), xs(4088), xs(1824), "next"}},
        // Without a line end the reader hands out only a cut from the start
        // of its buffer; buffered text is cut as long as 4088 characters wait.
        {"10000 without line end", {xs(10000)}, {xs(4088)}, {xs(4088), xs(4088)}},
        {"10000 whose line end comes later",
         {xs(10000), "\r\n"},
         {xs(4088), xs(4088), xs(1824)},
         {xs(4088), xs(4088), xs(1824)}},
        {"a short partial line waits", {"par", "tial\n"}, {"partial"}, {"partial"}},
    };
    for (const Case& c : cases) {
        for (Path path : {AT_READ, NEXTCMD}) {
            SCOPED_TRACE(std::string(c.what) + (path == AT_READ ? " (at read)" : " (nextcmd)"));
            TearDown();
            SetUp();
            open_outbound();
            feed(c.chunks, path);
            const std::vector<std::string>& want = path == AT_READ ? c.at_read : c.nextcmd;
            EXPECT_EQ(shown(got()), shown(want));
        }
    }
}

TEST_F(LineInput, CutHeaderLinesGoOnAsFoldedLinesOnBothPaths) {
    for (Path path : {AT_READ, NEXTCMD}) {
        SCOPED_TRACE(path == AT_READ ? "at read" : "nextcmd");
        TearDown();
        SetUp();
        open_inbound_in_headers();
        feed({"X-Long: " + xs(9992, 'h') + "\r\nSubject: s\r\n"}, path);
        std::vector<std::string> want = {"X-Long: " + xs(4080, 'h'), "\t" + xs(4087, 'h'),
                                         "\t" + xs(1825, 'h'), "Subject: s"};
        EXPECT_EQ(shown(dumped()), shown(want));
    }
}

// Every line tells how it and the line before it ended, so that the
// command processor can find CR LF "." CR LF and keep a cut line whole.
TEST_F(LineInput, LinesTellHowTheyAndTheLineBeforeEnded) {
    constexpr int T = mta::LE_THIS_CRLF, P = mta::LE_PREV_CRLF;
    constexpr int C = mta::LE_THIS_CUT, K = mta::LE_PREV_CUT;
    for (Path path : {AT_READ, NEXTCMD}) {
        SCOPED_TRACE(path == AT_READ ? "at read" : "nextcmd");
        TearDown();
        SetUp();
        open_outbound();
        feed({"a\nb\r\nc\r\n" + xs(5000) + "\r\nd\r\n"}, path);
        EXPECT_EQ(got(), (std::vector<std::string>{"a", "b", "c", xs(4088), xs(912), "d"}));
        EXPECT_EQ(ends(), (std::vector<int>{0, T, T | P, P | C, T | K, T | P}));
    }
}

// In message data a bare CR ends a line as a bare LF does, and a CR that
// the cut at 4088 would leave at a piece's end waits to be judged with the
// byte after it; elsewhere a CR stays in its line.
TEST_F(LineInput, InMessageDataABareCrEndsALine) {
    struct Case {
        const char* what;
        bool told;
        std::vector<std::string> chunks;
        std::vector<std::string> at_read, nextcmd;
    } cases[] = {
        {"bare CR and CR LF",
         true,
         {"X: a\rb\r\nc\r\r\n"},
         {"X: a", "b", "c", ""},
         {"X: a", "b", "c", ""}},
        {"a CR last in the buffer waits",
         true,
         {"X: a\r", "\nY: b\r", "Z: c\n"},
         {"X: a", "Y: b", "Z: c"},
         {"X: a", "Y: b", "Z: c"}},
        {"before the command processor knows the connection",
         false,
         {"X: a\rb\n"},
         {"X: a\rb"},
         {"X: a\rb"}},
        // nextcmd cuts at the LF 4088 ahead; the CR stays for the next piece,
        // which goes on as a folded header line.
        {"4087 characters and CR LF",
         true,
         {"X: " + xs(4084) + "\r\n"},
         {"X: " + xs(4084)},
         {"X: " + xs(4084), "\t"}},
    };
    for (const Case& k : cases) {
        for (Path path : {AT_READ, NEXTCMD}) {
            SCOPED_TRACE(std::string(k.what) + (path == AT_READ ? " (at read)" : " (nextcmd)"));
            TearDown();
            SetUp();
            open_inbound_in_headers(k.told);
            feed(k.chunks, path);
            EXPECT_EQ(shown(dumped()), shown(path == AT_READ ? k.at_read : k.nextcmd));
        }
    }
}

}  // namespace
