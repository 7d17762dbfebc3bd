// reply_test.cpp - reply codes, multi-line replies under their bounds, and
// the reply inside a proxy's output.
#include "quarnmta/queue/reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The code and the continuation mark are judged apart: "abc-def" has no code, so 0, yet its '-' in
// fourth place still counts as more to come.
TEST(ReplyCode, OnlyThreeDigitsWithTheirEndMakeACode) {
    struct Case {
        const char* line;
        int code;
        bool more;
    } cases[] = {
        {"250 ok", 250, false},       {"250-more", 250, true}, {"250", 250, false},
        {"554 5.7.1 no", 554, false}, {"421-", 421, true},     {"2500 ok", 0, false},
        {"25 ok", 0, false},          {"", 0, false},          {"Channel closed", 0, false},
        {"650 odd", 0, false},        {"050 odd", 0, false},   {"250ok", 0, false},
        {" 250 ok", 0, false},        {"abc-def", 0, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mta::reply_code(c.line), c.code) << c.line;
        EXPECT_EQ(mta::reply_continues(c.line), c.more) << c.line;
    }
}

TEST(ReplyReader, AssemblesLinesAndKeepsThemClean) {
    mta::ReplyReader r;
    EXPECT_EQ(r.add("250-peer.test"), mta::REPLY_MORE);
    // The literal is split because \x01 followed by the 'c' of "control" would be read as one
    // longer hex escape. The length 17 is 9 + 8 bytes, and each control byte comes back as a
    // space.
    EXPECT_EQ(r.add(std::string("250-with\x01"
                                "control\x7f",
                                17)),
              mta::REPLY_MORE);
    EXPECT_EQ(r.add("250 done"), mta::REPLY_DONE);
    EXPECT_EQ(r.code(), 250);
    // Stops here on a wrong count, since lines()[1] below would read past the end.
    ASSERT_EQ(r.lines().size(), 3u);
    EXPECT_EQ(r.lines()[1], "250-with control ");
    EXPECT_EQ(r.last(), "250 done");
    // the next line begins a new reply
    EXPECT_EQ(r.add("550 no"), mta::REPLY_DONE);
    EXPECT_EQ(r.lines().size(), 1u);
    EXPECT_EQ(r.code(), 550);
    EXPECT_EQ(mta::reply_clean(std::string(2000, 'x')).size(), mta::REPLY_TEXT_MAX);
}

TEST(ReplyReader, AReplyBeyondItsBoundsIsRefused) {
    mta::ReplyReader lines;
    mta::ReplyResult last = mta::REPLY_MORE;
    // Permits one add more than REPLY_LINES_MAX, so the refusal must come by the first line over
    // the bound.
    for (int i = 0; i <= mta::REPLY_LINES_MAX && last == mta::REPLY_MORE; i++)
        last = lines.add("250-x");
    EXPECT_EQ(last, mta::REPLY_OVER);
    // A refused reply has no code, although each of its lines said 250.
    EXPECT_EQ(lines.code(), 0);

    mta::ReplyReader bytes;
    const std::string big = "250-" + std::string(4000, 'y');
    last = mta::REPLY_MORE;
    int n = 0;
    // Only a result other than REPLY_MORE ends this loop; n counts the refused line too, hence the
    // extra big.size() in the check below.
    while (last == mta::REPLY_MORE) {
        last = bytes.add(big);
        n++;
    }
    EXPECT_EQ(last, mta::REPLY_OVER);
    EXPECT_LE(static_cast<size_t>(n) * big.size(), mta::REPLY_BYTES_MAX + big.size());
}

// A reply starts at three digits not preceded by another digit: "x1a220 go" gives offset 3, while
// "9220 x" gives npos. Numbers in the echoed request, such as the port 25, are no reply.
TEST(ProxyOutput, TheReplyIsFoundAfterTheProxysOwnText) {
    struct Case {
        const char* line;
        const char* request;
        const char* reply;  // nullptr: none
    } cases[] = {
        {"220 peer ready", "", "220 peer ready"},
        {"connected 1.2.3.4 25 220 peer ready", "connected 1.2.3.4 25", "220 peer ready"},
        {"Proxy 1.0 ready", "", nullptr},
        {"ok 12 220-first", "", "220-first"},
        {"9220 x", "", nullptr},
        {"x1a220 go", "", "220 go"},
        {"1234", "", nullptr},
        {"conn 10.0.0.1 25\t\x01 554 no", "conn 10.0.0.1 25", "554 no"},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        size_t at = mta::proxy_find_reply(c.line, c.request);
        if (!c.reply) {
            EXPECT_EQ(at, std::string::npos) << c.line;
        } else {
            // Must end the test on npos, because substr(npos) would throw.
            ASSERT_NE(at, std::string::npos) << c.line;
            EXPECT_EQ(std::string(c.line).substr(at), c.reply) << c.line;
        }
    }
}

}  // namespace
