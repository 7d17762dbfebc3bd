// mx_wire_test.cpp - the resolver's query builder and reply decoder.
//
// Replies are outside input: a table of crafted replies (truncated, looping
// or escaping compression pointers, reserved label kinds, oversized counts
// and record lengths, names too long) must be refused without a byte read
// past the reply.  Each reply is copied into a buffer of exactly its size, so
// under AddressSanitizer any such read fails the test.
#include "quarnmta/dns/mx_wire.h"

#include <gtest/gtest.h>

#include <random>

#include "quarnmta/dns/dns_test_util.h"

using dnstest::Msg;
using mta::DnsReply;

namespace {

int parse(const std::vector<unsigned char>& bytes, DnsReply& rep) {
    // Exactly sized heap copy: any read past the end is caught by ASan.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty()) memcpy(copy.get(), bytes.data(), bytes.size());
    return mta::mx_parse_reply(copy.get(), bytes.size(), rep);
}

// ex.test MX 10 mx1.ex.test, MX 20 mx2.ex.test, with both addresses as
// additional records; names compressed the way name servers do it.
Msg mx_reply(int id = 0x1234, int rcode = 0) {
    Msg m;
    m.header(id, 0x8180 | rcode, 1, 2, 0, 2);
    m.name("ex.test").u16(15).u16(1);      // question at offset 12
    m.ptr(12).rr_head(15, 2 + 6).u16(10);  // MX 10
    size_t mx1 = m.size();
    m.u8(3).u8('m').u8('x').u8('1').ptr(12);  // mx1.ex.test
    m.ptr(12).rr_head(15, 2 + 6).u16(20);     // MX 20
    size_t mx2 = m.size();
    m.u8(3).u8('m').u8('x').u8('2').ptr(12);  // mx2.ex.test
    m.ptr(int(mx1)).rr_head(1, 4).u8(10).u8(0).u8(0).u8(1);
    m.ptr(int(mx2)).rr_head(1, 4).u8(10).u8(0).u8(0).u8(2);
    return m;
}

}  // namespace

TEST(MxWire, DecodesAWellFormedReply) {
    DnsReply rep;
    ASSERT_EQ(parse(mx_reply().b, rep), mta::DNS_OK);
    EXPECT_EQ(rep.id, 0x1234);
    EXPECT_EQ(rep.rcode, 0);
    ASSERT_EQ(rep.questions.size(), 1u);
    EXPECT_EQ(rep.questions[0].name, "ex.test.");
    EXPECT_EQ(rep.questions[0].qtype, 15);
    ASSERT_EQ(rep.records.size(), 4u);
    EXPECT_EQ(rep.records[0].owner, "ex.test.");
    EXPECT_EQ(rep.records[0].target, "mx1.ex.test.");
    EXPECT_EQ(rep.records[0].pref, 10);
    EXPECT_EQ(rep.records[1].target, "mx2.ex.test.");
    EXPECT_EQ(rep.records[1].pref, 20);
    EXPECT_EQ(rep.records[2].owner, "mx1.ex.test.");
    EXPECT_EQ(rep.records[2].addr, "10.0.0.1");
    EXPECT_EQ(rep.records[3].addr, "10.0.0.2");
    for (const auto& rr : rep.records) EXPECT_TRUE(rr.usable);
}

TEST(MxWire, ReadsTheReplyCode) {
    DnsReply rep;
    ASSERT_EQ(parse(mx_reply(7, 3).b, rep), mta::DNS_OK);
    EXPECT_EQ(rep.rcode, mta::DNS_RCODE_NXDOMAIN);
    ASSERT_EQ(parse(mx_reply(7, 2).b, rep), mta::DNS_OK);
    EXPECT_EQ(rep.rcode, 2);
}

TEST(MxWire, EveryTruncationIsRefused) {
    std::vector<unsigned char> full = mx_reply().b;
    for (size_t len = 0; len < full.size(); len++) {
        std::vector<unsigned char> part(full.begin(), full.begin() + len);
        DnsReply rep;
        EXPECT_NE(parse(part, rep), mta::DNS_OK) << "length " << len;
    }
}

TEST(MxWire, CraftedRepliesAreRefused) {
    struct Case {
        const char* what;
        Msg msg;
        int want;
    };
    std::vector<Case> cases;
    {
        Msg m;  // a question name that points at itself
        m.header(1, 0x8180, 1, 0, 0, 0).ptr(12).u16(15).u16(1);
        cases.push_back({"pointer to itself", m, mta::DNS_PAST_END});
    }
    {
        Msg m;  // two pointers pointing at each other
        m.header(1, 0x8180, 1, 0, 0, 0).ptr(14).ptr(12).u16(15).u16(1);
        cases.push_back({"pointer ring", m, mta::DNS_PAST_END});
    }
    {
        Msg m;  // a label, then a pointer back to the label: an endless name
        m.header(1, 0x8180, 1, 0, 0, 0).u8(1).u8('a').ptr(12).u16(15).u16(1);
        cases.push_back({"growing loop", m, mta::DNS_PAST_END});
    }
    {
        Msg m;  // a pointer past the end of the reply
        m.header(1, 0x8180, 1, 0, 0, 0).ptr(0x3FFF).u16(15).u16(1);
        cases.push_back({"pointer past end", m, mta::DNS_PAST_END});
    }
    {
        Msg m;  // a pointer cut after its first byte
        m.header(1, 0x8180, 1, 0, 0, 0).u8(0xC0);
        cases.push_back({"half pointer", m, mta::DNS_PAST_END});
    }
    for (int kind : {0x40, 0x80}) {
        Msg m;  // the reserved label kinds 01 and 10 are not pointers
        m.header(1, 0x8180, 1, 0, 0, 0).u8(kind | 1).u8('a').u8(0).u16(15).u16(1);
        cases.push_back({"reserved label kind", m, mta::DNS_PAST_END});
    }
    {
        Msg m;  // a label longer than what is left
        m.header(1, 0x8180, 1, 0, 0, 0).u8(40).u8('a').u8('b');
        cases.push_back({"label past end", m, mta::DNS_PAST_END});
    }
    {
        Msg m;  // a name without its final zero
        m.header(1, 0x8180, 1, 0, 0, 0).u8(2).u8('e').u8('x');
        cases.push_back({"unended name", m, mta::DNS_PAST_END});
    }
    {
        Msg m;  // 17 labels of 63 bytes decode to more than 1023 characters
        m.header(1, 0x8180, 1, 0, 0, 0);
        for (int i = 0; i < 17; i++) {
            m.u8(63);
            for (int k = 0; k < 63; k++) m.u8('a');
        }
        m.u8(0).u16(15).u16(1);
        cases.push_back({"name too long", m, mta::DNS_PAST_END});
    }
    {
        // The question is a pointer into a chain of pointers, each to the one
        // before, ending at "a.": one jump more than the bound.
        Msg m;
        const int k = mta::DNS_MAX_JUMPS;
        m.header(1, 0x8180, 1, 0, 0, 0).ptr(21 + 2 * (k - 1)).u16(15).u16(1);
        m.u8(1).u8('a').u8(0);  // offset 18
        for (int i = 0; i < k; i++) m.ptr(i == 0 ? 18 : 21 + 2 * (i - 1));
        cases.push_back({"pointer chain", m, mta::DNS_PAST_END});
    }
    {
        Msg m;
        m.header(1, 0x8180, 101, 0, 0, 0);
        cases.push_back({"101 questions", m, mta::DNS_BAD_COUNTS});
    }
    {
        Msg m;
        m.header(1, 0x8180, 1, 100, 50, 51);
        cases.push_back({"201 records", m, mta::DNS_BAD_COUNTS});
    }
    {
        Msg m;
        m.header(1, 0x8180, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF);
        cases.push_back({"counts of 65535", m, mta::DNS_BAD_COUNTS});
    }
    {
        Msg m;
        m.header(1, 0x8180, 1, 0, 0, 0).u8(0).u16(0).u16(0);
        cases.push_back({"empty question", m, mta::DNS_BAD_QUESTION});
    }
    {
        Msg m;  // RDLENGTH 1001
        m.header(1, 0x8180, 0, 1, 0, 0).name("ex.test").rr_head(16, 1001);
        for (int i = 0; i < 1001; i++) m.u8('x');
        cases.push_back({"rdlength 1001", m, mta::DNS_BAD_RR});
    }
    {
        Msg m;  // RDLENGTH beyond the reply
        m.header(1, 0x8180, 0, 1, 0, 0).name("ex.test").rr_head(1, 4).u8(10).u8(0);
        cases.push_back({"rdata past end", m, mta::DNS_PAST_END});
    }
    {
        Msg m;  // an MX whose name runs past its RDLENGTH
        m.header(1, 0x8180, 0, 1, 0, 0).name("ex.test").rr_head(15, 3).u16(10);
        m.u8(3).u8('m').u8('x').u8('1').u8(0);
        cases.push_back({"mx name past rdlength", m, mta::DNS_PAST_END});
    }
    {
        Msg m;  // a PTR target that is malformed
        m.header(1, 0x8180, 0, 1, 0, 0).name("4.3.2.1.in-addr.arpa").rr_head(12, 2).u8(0x80).u8(0);
        cases.push_back({"bad ptr target", m, mta::DNS_PAST_END});
    }
    {
        Msg m;  // a record header cut short
        m.header(1, 0x8180, 0, 1, 0, 0).name("ex.test").u16(1).u16(1);
        cases.push_back({"record header cut", m, mta::DNS_PAST_END});
    }
    for (const Case& c : cases) {
        DnsReply rep;
        EXPECT_EQ(parse(c.msg.b, rep), c.want) << c.what;
    }
}

TEST(MxWire, OddRecordsAreDecodedButNotUsed) {
    Msg m;  // an A record of 3 bytes and an MX of 2 bytes carry no usable data
    m.header(1, 0x8180, 0, 3, 0, 0);
    m.name("ex.test").rr_head(1, 3).u8(1).u8(2).u8(3);
    m.name("ex.test").rr_head(15, 2).u16(10);
    m.name("ex.test").rr_head(99, 2).u16(0);  // a type the resolver does not know
    DnsReply rep;
    ASSERT_EQ(parse(m.b, rep), mta::DNS_OK);
    ASSERT_EQ(rep.records.size(), 3u);
    for (const auto& rr : rep.records) EXPECT_FALSE(rr.usable);
}

TEST(MxWire, PointerChainsWithinTheBoundAreFollowed) {
    // "a." at 12, then pointers each to the one before: a name 64 jumps deep.
    Msg m;
    m.header(1, 0x8180, 0, 0, 0, 0).u8(1).u8('a').u8(0);
    int prev = 12;
    for (int i = 0; i < 64; i++) {
        int here = int(m.size());
        m.ptr(prev);
        prev = here;
    }
    std::string out;
    size_t next = 0;
    ASSERT_EQ(mta::mx_decode_name(m.b.data(), m.b.size(), size_t(prev), out, next), 0);
    EXPECT_EQ(out, "a.");
    EXPECT_EQ(next, size_t(prev) + 2);
}

TEST(MxWire, RandomBytesNeverCrash) {
    std::mt19937 rng(20240501);
    std::vector<unsigned char> base = mx_reply().b;
    for (int round = 0; round < 20000; round++) {
        std::vector<unsigned char> b = base;
        int flips = 1 + int(rng() % 8);
        for (int i = 0; i < flips; i++) b[rng() % b.size()] = static_cast<unsigned char>(rng());
        b.resize(rng() % (b.size() + 1));
        DnsReply rep;
        parse(b, rep);  // any result, but no read outside b
    }
}

TEST(MxWire, BuildsQueries) {
    std::vector<unsigned char> q;
    ASSERT_EQ(mta::mx_mkquery("ex.test.", 15, 1234, q), 0);
    Msg want;
    want.header(1234, 0x0100, 1, 0, 0, 0).name("ex.test").u16(15).u16(1);
    EXPECT_EQ(q, want.framed());

    // empty labels are skipped
    ASSERT_EQ(mta::mx_mkquery("ex..test", 1, 7, q), 0);
    Msg want2;
    want2.header(7, 0x0100, 1, 0, 0, 0).name("ex.test").u16(1).u16(1);
    EXPECT_EQ(q, want2.framed());

    EXPECT_EQ(mta::mx_mkquery(std::string(64, 'a') + ".test", 15, 1, q), -1);
    std::string longname;
    for (int i = 0; i < 5; i++) longname += std::string(60, 'b') + ".";
    EXPECT_EQ(mta::mx_mkquery(longname, 15, 1, q), -1);
}

TEST(MxWire, NameChecks) {
    struct {
        const char* name;
        int ok;
    } cases[] = {
        {"mx1.ex.test.", 1},
        {"mx1.ex.test", 1},
        {"_dmarc.ex-ample.test.", 1},
        {"4.3.2.10.in-addr.arpa.", 1},
        {"", 0},
        {".", 0},
        {"a..b.", 0},
        {".a.b", 0},
        {"bad|name.test.", 0},
        {"bad name.test.", 0},
        {"line\nend.test.", 0},
        {"cr\r.test.", 0},
        {"4.0/25.3.2.1.in-addr.arpa.", 0},
        {"percent%s.test.", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(mta::mx_name_ok(c.name), c.ok) << c.name;
    EXPECT_EQ(mta::mx_name_ok(std::string(63, 'a') + ".test."), 1);
    EXPECT_EQ(mta::mx_name_ok(std::string(64, 'a') + ".test."), 0);
    EXPECT_EQ(mta::mx_name_ok(std::string(std::string("a\0b.test.", 9))), 0);

    EXPECT_EQ(mta::mx_text_ok("10.0.0.1 10.0.0.2 "), 1);
    EXPECT_EQ(mta::mx_text_ok("host.test. other.test. "), 1);
    EXPECT_EQ(mta::mx_text_ok("a|b"), 0);
    EXPECT_EQ(mta::mx_text_ok("a\nb"), 0);

    EXPECT_EQ(mta::mx_logname("ok.test."), "ok.test.");
    EXPECT_EQ(mta::mx_logname("a|b\r\n%s."), "a?b???s.");
    EXPECT_EQ(mta::mx_logname(std::string(300, 'x'), 10), std::string(10, 'x'));
}
