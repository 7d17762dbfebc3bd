// netaddr_test.cpp - the dotted-quad test of the suite's SMTP clients and
// the saved socket error.
#include "shared/netaddr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

// Runs the address check over a table of texts and reads a saved socket error back as text. The
// table fixes only the form: "1.2.3.4567" passes although 4567 fits no byte, and brackets count
// only as one matching pair.
TEST(NetAddr, IsIp) {
    struct Case {
        const char* text;
        bool ip;
    };
    const Case cases[] = {
        {"127.0.0.1", true},  {"[10.1.2.3]", true},    {"1.2.3.4567", true}, {"1.2.3", false},
        {"1.2.3.4.5", false}, {"1..2.3", false},       {".1.2.3", false},    {"1.2.3.", false},
        {"a.b.c.d", false},   {"mail.example", false}, {"[1.2.3.4", false},  {"1.2.3.4]", false},
        {"", false},          {"[]", false},           {"1.2.3.4 ", false},  {"[[1.2.3.4]]", false},
        {"1.2.-3.4", false},
    };
    for (const Case& c : cases) EXPECT_EQ(qn::isip(c.text), c.ip) << c.text;
}

TEST(NetAddr, LastError) {
    // The expected text comes from strerror, since its wording depends on the C library.
    qn::tcp_saveerror(ECONNREFUSED);
    EXPECT_STREQ(qn::tcperror(), std::strerror(ECONNREFUSED));
}

}  // namespace
