// wire_test.cpp - the octet count a message's record keeps: counted from the
// bytes in a bin, it is what RETR sends (line ends completed, the Status
// line where the header ends, a final CR LF), whatever the session's
// add_status and read mark; counts that cannot describe a record are not
// trusted.
#include "store/wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "store_fixture.h"

namespace {

using namespace storetest;

// What RETR sends of text (before dot-stuffing), with a Status line or none.
std::string sent(const std::string& text, const char* status) {
    store::WireState st;
    std::string out;
    store::wire_convert(st, text.data(), text.size(), out, status, false);
    if (st.prev != '\n') out += "\r\n";
    return out;
}

class WireTest : public StoreTest {
  protected:
    // The record value of text, measured at an offset of a file as in a bin.
    std::int32_t measure(const std::string& text) {
        const std::string path = dir + "/bin";
        testutil::write_file(path, std::string(12, '<') + text + ">>\r\n");
        const int fd = open(path.c_str(), O_RDONLY);
        const std::int32_t v = store::wire_measure(fd, 12, static_cast<long>(text.size()));
        close(fd);
        return v;
    }
};

TEST_F(WireTest, TheKeptCountIsWhatRetrSends) {
    struct Case {
        const char* name;
        std::string text;
        long long octets;  // sent without a Status line
        bool header_end;
    } cases[] = {
        {"bare line feeds", "Subject: a\n\nbody\n", 20, true},
        {"stored CR LF", "Subject: a\r\n\r\nbody\r\n", 20, true},
        {"no final line end", "Subject: a\n\nbody", 20, true},
        {"no end of header", "Subject: a\nX: b\n", 18, false},
        {"header only", "S: a\n\n", 8, true},
        {"an empty message", "", 2, false},
        {"a lone CR is text", "A: 1\n\nb\rc\n", 13, true},
        {"dots are not counted twice", "A: 1\n\n.\n..x\n", 16, true},
        {"an empty first line is no end of header", "\nA: 1\n\nb\n", 13, true},
    };
    for (const Case& c : cases) {
        store::msgrec m;
        m.size = static_cast<std::int32_t>(c.text.size());
        m.hdrsize = measure(c.text);
        ASSERT_TRUE(store::wire_known(m)) << c.name;
        EXPECT_EQ(m.hdrsize & 1, c.header_end ? 1 : 0) << c.name;
        EXPECT_EQ(store::wire_size(m, false), c.octets) << c.name;
        EXPECT_EQ(store::wire_size(m, false), static_cast<long long>(sent(c.text, nullptr).size()))
            << c.name;
        for (const int read : {0, 1}) {
            m.s_read = read;
            const char* status = read ? "Status: RO" : "Status: U";
            EXPECT_EQ(store::wire_size(m, true),
                      static_cast<long long>(sent(c.text, c.header_end ? status : nullptr).size()))
                << c.name << " read " << read;
        }
    }
}

TEST_F(WireTest, CountsThatCannotDescribeTheRecordAreNotKnown) {
    store::msgrec m;
    m.size = 10;
    struct Case {
        std::int32_t hdrsize;
        bool known;
    } cases[] = {
        {0, false},                              // written before counts were kept
        {1, false},                              // no count at all
        {-6, false},                             // damaged
        {store::wire_encode(12, true), true},    // every byte gained a CR, and CR LF
        {store::wire_encode(13, false), false},  // more than the text could gain
        {store::wire_encode(0, false), true},    // stored as sent
    };
    for (const Case& c : cases) {
        m.hdrsize = c.hdrsize;
        EXPECT_EQ(store::wire_known(m), c.known) << c.hdrsize;
    }
    EXPECT_EQ(store::wire_encode(-1, true), 0);
    EXPECT_EQ(store::wire_encode(0x7fffffffLL, true), 0);
    // A text that cannot be read has no count.
    EXPECT_EQ(store::wire_measure(-1, 0, 10), 0);
    const std::string path = dir + "/short";
    testutil::write_file(path, "abc");
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(store::wire_measure(fd, 0, 10), 0);
    close(fd);
}

}  // namespace
