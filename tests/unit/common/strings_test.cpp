// strings_test.cpp - the SMTP server's text helpers: the command and
// address splitters, the strippers, the hash of the bad-IP list and the
// bounded reply writer.
#include "common/strings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/chanops.h"
#include "common/log.h"

namespace {

using qn::cmd_split;

// Everything written to a channel, with its loud flag.
struct Written {
    int chan = -1;
    std::string data;
    int loud = -1;
};
// Holds one entry per write call, in order, so a size of 1 shows that the text went out in a
// single piece.
std::vector<Written> g_written;

int capture_write(int chan, const char* data, int len, int loud) {
    // Copies exactly len bytes, so the capture does not depend on a terminator and would show a
    // wrong length.
    g_written.push_back({chan, std::string(data, static_cast<std::size_t>(len)), loud});
    return len;
}

class ChannelCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        g_written.clear();
        qn::ChanOps ops;
        // Only write is replaced; the other operations keep the defaults of ChanOps.
        ops.write = capture_write;
        qn::chan_set_ops(ops);
    }
    void TearDown() override { qn::chan_set_ops(qn::ChanOps{}); }
};

// True when a text of the panic ring (every logged text lands there) holds
// the needle.
bool logged(const char* needle) {
    // The tests here do not empty the ring, and the search ignores order. A needle should
    // therefore be text that only the expected message contains.
    const auto& ring = qn::panic_ring();
    for (const auto& slot : ring.text)
        if (std::strstr(slot, needle)) return true;
    return false;
}

std::vector<std::string> split(std::string line, int size = 20) {
    // cmd_split() puts terminators into the line itself, so it needs a writable copy with its own
    // NUL at the end.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back(0);
    // The slots start with a non-null dummy, so a null found after the last token must have been
    // written by cmd_split().
    std::vector<char*> tok(static_cast<std::size_t>(size), reinterpret_cast<char*>(1));
    const int n = cmd_split(buf.data(), tok.data(), size);
    EXPECT_EQ(tok[static_cast<std::size_t>(n)], nullptr) << "no end mark after the last token";
    std::vector<std::string> out;
    // The tokens point into buf, which goes away on return, so they are copied into strings.
    for (int i = 0; i < n; ++i) out.emplace_back(tok[static_cast<std::size_t>(i)]);
    return out;
}

TEST(CmdSplit, QuotesBracketsAndBlanks) {
    struct Case {
        const char* line;
        std::vector<std::string> tokens;
    };
    // Only the blank separates: a tab stays inside its token, and a CR LF stays on the last token
    // but makes none by itself. Blanks between quotes or angle brackets do not split. In the row
    // with "q > r", the quote inside the bracket is plain, so '>' ends the bracket and the next
    // blank splits. The quote after r then opens and takes in the rest of the line.
    const Case cases[] = {
        {"MAIL FROM:<a b@c> SIZE=10", {"MAIL", "FROM:<a b@c>", "SIZE=10"}},
        {"X \"a b\" c", {"X", "\"a b\"", "c"}},
        {"RCPT TO:<x@y>\r\n", {"RCPT", "TO:<x@y>\r\n"}},
        {"  lead   trailing  ", {"lead", "trailing"}},
        {"\r\n", {}},
        {"", {}},
        {"a\tb c", {"a\tb", "c"}},
        {"\r\n a", {"a"}},
        {"\"unclosed a b", {"\"unclosed a b"}},
        {"<unclosed a b", {"<unclosed a b"}},
        {"x \"esc \\\" still\" y", {"x", "\"esc \\\" still\"", "y"}},
        {"<\"q > r\"> s", {"<\"q >", "r\"> s"}},
        {"FROM:<a b> \"c d\"<e f>", {"FROM:<a b>", "\"c d\"<e f>"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.line), c.tokens) << "line: " << c.line;
}

TEST(CmdSplit, FullArrayStopsAndWarns) {
    // Three slots hold two tokens and the null end mark, so "c" is left out and a warning is
    // logged.
    EXPECT_EQ(split("a b c", 3), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(logged("Too many tokens in this header line"));

    // The rest of the line stays unsplit behind the last token.
    char line[] = "one two three four";
    char* tok[3];
    ASSERT_EQ(cmd_split(line, tok, 3), 2);
    EXPECT_STREQ(tok[1], "two");
    // Four characters on from tok[1] skips "two" and the NUL that replaced the blank after it.
    EXPECT_STREQ(tok[1] + 4, "three four");

    // Arrays too small for a token never receive one.
    char small[] = "a b";
    char* one[1] = {reinterpret_cast<char*>(1)};
    // A single slot has room for the end mark only. With size 0 there is not even that, and the
    // call just answers 0.
    EXPECT_EQ(cmd_split(small, one, 1), 0);
    EXPECT_EQ(one[0], nullptr);
    EXPECT_EQ(cmd_split(small, one, 0), 0);
}

TEST(SplitDomain, Table) {
    struct Case {
        const char* addr;
        int found;
        const char* local;
        const char* domain;
    };
    // The first '@' outside quotes divides the address, so "a@b@c" gives "a" and "b@c". Enclosing
    // angle brackets and the quotes round the local part are dropped, but a backslash inside
    // stays. Without such an '@' the answer is 0 and the text goes to domain with local empty, as
    // in the last row, where the quote never closes and hides the '@'.
    const Case cases[] = {
        {"user@host", 1, "user", "host"},
        {"<user@host>", 1, "user", "host"},
        {"<\"a b\"@c.d>", 1, "a b", "c.d"},
        {"\"a@b\"@c", 1, "a@b", "c"},
        {"\"a\\\"@b\"@c", 1, "a\\\"@b", "c"},
        {"a@b@c", 1, "a", "b@c"},
        {"nohost", 0, "", "nohost"},
        {"<nohost>", 0, "", "nohost"},
        {"<>", 0, "", ""},
        {"", 0, "", ""},
        {"@host", 1, "", "host"},
        {"<\"@x", 0, "", "\"@x"},
    };
    for (const auto& c : cases) {
        // Starting from junk proves that both results are overwritten, even when nothing is found.
        std::string local = "junk", domain = "junk";
        EXPECT_EQ(qn::split_domain(c.addr, local, domain), c.found) << c.addr;
        EXPECT_EQ(local, c.local) << c.addr;
        EXPECT_EQ(domain, c.domain) << c.addr;
    }
    // A very long address is cut, never overrun.
    std::string local, domain;
    // The address is cut before the '@' at position 5000 is reached, so it counts as having no
    // host and domain is filled to its limit.
    EXPECT_EQ(qn::split_domain(std::string(5000, 'x') + "@y", local, domain), 0);
    EXPECT_EQ(domain.size(), qn::kSplitDomainMax);
}

TEST(AddrScan, OneQuotingRuleForEveryReader) {
    const auto npos = std::string::npos;
    struct Case {
        const char* addr;
        bool balanced;
        std::size_t first, last;
        int ats;
        bool quoted_at, quote_after;
    };
    // Positions count from 0. In "a@b"@c, with the quotes part of the address, the '@' at 2 is
    // quoted and the one at 5 is the first and last that counts, so ats is 1 and quoted_at is
    // true. quote_after is set by a quote behind the dividing '@', and balanced is false when a
    // quote is still open at the end.
    const Case cases[] = {
        {"u@h", true, 1, 1, 1, false, false},
        {"a@b@c", true, 1, 3, 2, false, false},
        {"\"a@b\"@c", true, 5, 5, 1, true, false},
        {"\"a\\\"@b\"@c", true, 7, 7, 1, true, false},      // \" inside quotes stays inside
        {"\"a\\\\\"@c", true, 5, 5, 1, false, false},       // \\ then the closing quote
        {"\"/x@\\\"y", false, npos, npos, 0, true, false},  // never closed
        {"a\\\"@b", false, npos, npos, 0, true, false},     // '\' outside quotes is plain
        {"u@\"h\"", true, 1, 1, 1, false, true},
        {"\"u\"@h\"", false, 3, 3, 1, false, true},
        {"", true, npos, npos, 0, false, false},
        {"nobody", true, npos, npos, 0, false, false},
    };
    for (const auto& c : cases) {
        const qn::AddrScan r = qn::addr_scan(c.addr);
        EXPECT_EQ(r.balanced, c.balanced) << c.addr;
        EXPECT_EQ(r.first_at, c.first) << c.addr;
        EXPECT_EQ(r.last_at, c.last) << c.addr;
        EXPECT_EQ(r.ats, c.ats) << c.addr;
        EXPECT_EQ(r.quoted_at, c.quoted_at) << c.addr;
        EXPECT_EQ(r.quote_after, c.quote_after) << c.addr;
        // split_domain splits where the scan says.
        std::string local, domain;
        // The answer is 1 exactly when the scan found an unquoted '@', which keeps both functions
        // on one quoting rule.
        EXPECT_EQ(qn::split_domain(c.addr, local, domain), c.first != npos ? 1 : 0) << c.addr;
    }
    // "@a.test,@b.test" takes up positions 0 to 14, so the colon is at 15.
    EXPECT_EQ(qn::addr_find("@a.test,@b.test:u@c.test", ':'), 15u);
    // The colon at 7 comes before the quotes open. In the next line the only colon is quoted and
    // is not found.
    EXPECT_EQ(qn::addr_find("@a.test:\"x:y\"@c", ':'), 7u);
    EXPECT_EQ(qn::addr_find("\"x:y\"@c", ':'), std::string::npos);
}

TEST(StrRemove, HeadIgnoresCaseRestKeepsIt) {
    struct Case {
        const char* text;
        const char* head;
        const char* rest;
    };
    // Only the text is folded to lower case for the comparison, so a head given as "TO:" never
    // fits. A head that does not fit gives an empty string, and so does one with nothing behind
    // it: the result alone does not tell these apart.
    const Case cases[] = {
        {"FROM:<A@B>", "from:", "<A@B>"},
        {"From: x", "from:", " x"},
        {"to:<x@y>", "from:", ""},
        {"fr", "from:", ""},
        {"TO:", "to:", ""},
        {"to:x", "TO:", ""},  // the head is expected in lower case
    };
    for (const auto& c : cases) EXPECT_STREQ(qn::str_remove(c.text, c.head), c.rest) << c.text;
    const std::string longtext = "to:" + std::string(5000, 'a');
    // The limit covers the whole text including the head, so the three characters of "to:" come
    // off what remains.
    EXPECT_EQ(std::strlen(qn::str_remove(longtext.c_str(), "to:")), qn::kStrRemoveMax - 3);
}

TEST(Strippers, Brackets) {
    struct Case {
        const char* in;
        const char* out;
    };
    // An opening bracket is dropped even without its partner, as in "<abc". A closing one goes
    // only when it pairs with the opener, so "abc>" and "[abc>" keep theirs.
    const Case cases[] = {
        {"[10.0.0.1]", "10.0.0.1"}, {"<abc", "abc"}, {"abc>", "abc>"}, {"[abc>", "abc>"},
        {"<a@b>", "a@b"},           {"<>", ""},      {"[", ""},        {"", ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        std::strcpy(buf, c.in);
        // The buffer is changed in place, and the result points at the new terminator, which saves
        // the caller a strlen().
        char* end = qn::strip_brackets(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        EXPECT_EQ(end, buf + std::strlen(c.out)) << c.in;
        std::string s = c.in;
        // The overload for std::string runs through the same rows, so the two versions cannot
        // drift apart.
        EXPECT_EQ(qn::strip_brackets(s), c.out) << c.in;
    }
}

TEST(Strippers, SpacesAndQuotes) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Blanks and tabs go only outside quotes, and the enclosing quotes themselves are removed. So
    // the command with an argument keeps its blank, while the one after "joe," disappears. A line
    // feed is not treated as a blank and stays.
    const Case cases[] = {
        {"\"a b\", c", "a b,c"},
        {"a b\tc", "abc"},
        {"\"x\"", "x"},
        {"a \"b c\"\n", "ab c\n"},
        {"\"x \"y\" z\"", "x \"y\" z"},
        {"joe, \"|/bin/prog arg\"", "joe,|/bin/prog arg"},
        {"\"a\tb\",c", "a\tb,c"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        std::strcpy(buf, c.in);
        char* end = qn::strip_spaces(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
        EXPECT_EQ(end, buf + std::strlen(c.out)) << c.in;
        std::string s = c.in;
        EXPECT_EQ(qn::strip_spaces(s), c.out) << c.in;
    }
}

TEST(Strippers, PathAndCase) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The last separator of either kind counts, so "mixed/a\b" gives "b", and a path ending in a
    // separator gives an empty name.
    const Case cases[] = {
        {"/a/b/c.txt", "c.txt"},
        {"c:\\x\\y.exe", "y.exe"},
        {"mixed/a\\b", "b"},
        {"plain", "plain"},
        {"dir/", ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        std::strcpy(buf, c.in);
        EXPECT_STREQ(qn::lib_strippath(buf), c.out) << c.in;
        std::string s = c.in;
        EXPECT_EQ(qn::lib_strippath(s), c.out) << c.in;
    }

    char text[] = "MiXed 123 \xc3\xa9";
    // Both functions change the buffer and return it. The two bytes after the digits lie outside
    // ASCII and must pass through unchanged in both directions.
    EXPECT_STREQ(qn::strupr(text), "MIXED 123 \xc3\xa9");
    EXPECT_STREQ(qn::strlwr(text), "mixed 123 \xc3\xa9");
    std::string s = "AbC";
    EXPECT_EQ(qn::strlwr(s), "abc");
    EXPECT_EQ(qn::strupr(s), "ABC");
}

TEST(StrHash, ValuesAndRange) {
    EXPECT_EQ(qn::lib_str_hash("a", 1000), 97);
    // Each step multiplies the hash by 8 and adds the byte: 97 * 8 + 98 = 874, still below the
    // table size of 1000.
    EXPECT_EQ(qn::lib_str_hash("ab", 1000), 97 * 8 + 98);
    EXPECT_EQ(qn::lib_str_hash("", 1000), 0);
    // Signed bytes: a single byte 0xff counts as -1.
    EXPECT_EQ(qn::lib_str_hash("\xff", 1000), 1);
    // h reaches the most negative 32-bit value (2 * 8^10): its absolute
    // value still gives an index inside the table.
    const std::string worst = std::string("\x02") + std::string(10, '\0');
    // 2 * 8^10 is 2147483648, one more than a 32-bit int can hold as a positive number, so a plain
    // abs() of the wrapped value would not work. The remainder by 1000 is 648.
    EXPECT_EQ(qn::lib_str_hash(worst, 1000), 648);
    for (const char* ip : {"10.0.0.1", "255.255.255.255", "192.168.100.200", "\x80\x80\x80\x80"}) {
        const int h = qn::lib_str_hash(ip, 1000);
        EXPECT_GE(h, 0);
        EXPECT_LT(h, 1000);
    }
    // A table of size 0 answers 0 instead of dividing by zero.
    EXPECT_EQ(qn::lib_str_hash("abc", 0), 0);
}

TEST(FileMsg, SystemText) {
    // Set directly before the call, since filemsg() takes no argument and any library call in
    // between might change errno.
    errno = ENOENT;
    EXPECT_STREQ(qn::filemsg(), std::strerror(ENOENT));
}

TEST_F(ChannelCapture, WriteSendsWholeTextLoud) {
    // The answer 1 means success; it is not the number of bytes.
    EXPECT_EQ(qn::tcp_write_s(7, "250 OK\r\n"), 1);
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0].chan, 7);
    EXPECT_EQ(g_written[0].data, "250 OK\r\n");
    EXPECT_EQ(g_written[0].loud, 1);
}

TEST_F(ChannelCapture, PrintfFormatsAndBounds) {
    struct Case {
        std::size_t len;   // characters of the formatted output
        std::size_t sent;  // characters written
        bool cut;          // ended by the CR LF of the cut
    };
    // 1999 characters still go out whole. From 2000 on the text is cut to 1998 characters plus CR
    // LF, so the row of 2000 sends as many bytes as it was given, but with its last two replaced.
    // The reply therefore still ends as a complete line.
    const Case cases[] = {
        {10, 10, false},
        {1999, 1999, false},
        {2000, 2000, true},
        {2500, 2000, true},
    };
    for (const auto& c : cases) {
        // Emptied for each row, so that the size check counts only this row's write.
        g_written.clear();
        const std::string body(c.len, 'x');
        EXPECT_EQ(qn::tcp_printf(3, "%s", body.c_str()), 1);
        ASSERT_EQ(g_written.size(), 1u) << c.len;
        const std::string& out = g_written[0].data;
        EXPECT_EQ(out.size(), c.sent) << c.len;
        EXPECT_EQ(g_written[0].loud, 1);
        if (c.cut) {
            EXPECT_EQ(out.substr(0, 1998), body.substr(0, 1998));
            EXPECT_EQ(out.substr(1998), "\r\n");
        } else {
            EXPECT_EQ(out, body);
        }
    }
    // Channel 3 is logged with two digits, as "03".
    EXPECT_TRUE(logged("tcp=03: tcp_printf past end of buffer"));

    g_written.clear();
    qn::tcp_printf(5, "%d %s\r\n", 250, "OK");
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0].data, "250 OK\r\n");
    EXPECT_EQ(g_written[0].chan, 5);
}

}  // namespace
