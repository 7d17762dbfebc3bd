// retr_test.cpp - the conversion of a message's stored bytes into what RETR
// and TOP send: CR LF everywhere, dots doubled, the Status line last in the
// header, the line budget of TOP, whatever the chunks the text comes in.
#include "quarnbox/retr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Converts text in pieces of the given size (0: in one piece).
std::string convert(const std::string& text, std::size_t piece, long long lines = -1,
                    const char* status = "Status: U", std::size_t* consumed = nullptr) {
    pop::RetrConv st;
    st.lines = lines;
    std::string out;
    std::size_t used = 0;
    const std::size_t step = piece ? piece : text.size();
    for (std::size_t pos = 0; pos < text.size() && !st.done; pos += step) {
        const std::size_t n = std::min(step, text.size() - pos);
        used += pop::retr_convert(st, text.data() + pos, n, out, status, true);
    }
    if (consumed) *consumed = used;
    return out;
}

TEST(RetrConvert, ConvertsTheSameWhereverTheChunksFall) {
    struct Case {
        const char* name;
        std::string in, want;
    } cases[] = {
        {"bare line feeds", "Subject: a\n\nbody\nmore\n",
         "Subject: a\r\nStatus: U\r\n\r\nbody\r\nmore\r\n"},
        {"stored CR LF stays single", "Subject: a\r\n\r\nbody\r\n",
         "Subject: a\r\nStatus: U\r\n\r\nbody\r\n"},
        {"dots at line starts doubled once", "S: a\n\n.\n..two\nx.y\n.",
         "S: a\r\nStatus: U\r\n\r\n..\r\n...two\r\nx.y\r\n.."},
        {"a dot as the first byte", ".S: a\n\nb\n", "..S: a\r\nStatus: U\r\n\r\nb\r\n"},
        {"header only, no body", "S: a\n\n", "S: a\r\nStatus: U\r\n\r\n"},
        {"mixed ends", "A: 1\r\nB: 2\n\r\nb\rc\n", "A: 1\r\nB: 2\r\nStatus: U\r\n\r\nb\rc\r\n"},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {0u, 1u, 2u, 3u, 5u, 7u}) {
            EXPECT_EQ(convert(c.in, piece), c.want) << c.name << " in pieces of " << piece;
        }
    }
}

TEST(RetrConvert, StatusLineAndItsAbsence) {
    EXPECT_EQ(convert("S: a\n\nb\n", 0, -1, "Status: RO"), "S: a\r\nStatus: RO\r\n\r\nb\r\n");
    EXPECT_EQ(convert("S: a\n\nb\n", 0, -1, nullptr), "S: a\r\n\r\nb\r\n");
    // Only the end of the header gets one; an empty line in the body does not.
    EXPECT_EQ(convert("S: a\n\nb\n\nc\n", 1), "S: a\r\nStatus: U\r\n\r\nb\r\n\r\nc\r\n");
}

TEST(RetrConvert, TopStopsAfterItsLines) {
    const std::string msg = "A: 1\nB: 2\n\nl1\nl2\nl3\n";
    struct Case {
        long long lines;
        std::string want;
    } cases[] = {
        // The header's lines, the empty line after it, then body lines.
        {3, "A: 1\r\nB: 2\r\nStatus: U\r\n\r\n"},
        {4, "A: 1\r\nB: 2\r\nStatus: U\r\n\r\nl1\r\n"},
        {6, "A: 1\r\nB: 2\r\nStatus: U\r\n\r\nl1\r\nl2\r\nl3\r\n"},
        {100, "A: 1\r\nB: 2\r\nStatus: U\r\n\r\nl1\r\nl2\r\nl3\r\n"},
        {-5, "A: 1\r\nB: 2\r\nStatus: U\r\n\r\nl1\r\nl2\r\nl3\r\n"},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {0u, 1u, 4u}) {
            std::size_t used = 0;
            EXPECT_EQ(convert(msg, piece, c.lines, "Status: U", &used), c.want)
                << c.lines << " lines, pieces of " << piece;
            if (c.lines > 0 && c.lines < 6) {
                EXPECT_LT(used, msg.size());
            }
        }
    }
}

TEST(RetrConvert, SizeOfTheConvertedTextIsWhatIsSent) {
    // The size the listing verbs give is computed with the same conversion:
    // converting twice, or in any pieces, gives the same length.
    std::string big;
    for (int i = 0; i < 2000; ++i)
        big += (i % 7 == 0 ? "." : "") + std::string("line ") + std::to_string(i) +
               (i % 3 ? "\n" : "\r\n");
    const std::string whole = convert("S: x\n\n" + big, 0);
    for (std::size_t piece : {1u, 13u, 4875u, 16384u})
        EXPECT_EQ(convert("S: x\n\n" + big, piece).size(), whole.size()) << piece;
}

}  // namespace
