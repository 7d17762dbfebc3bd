// vrfy_test.cpp - VRFY answered by the lookup method.
//
// VRFY lines go in through cmd_do with fake_verify off; the tests read the
// replies.  The system method finds the system's own accounts (root) in the
// real /etc/passwd; requests to the authentication processes are kept by a
// stand-in queue and answered through the callback they were queued with, as
// the lookup service would.
#include "quarnmta/commands/vrfy.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <string>
#include <vector>

#include "cmd_fixture.h"
#include "common/match.h"
#include "quarnmta/commands/userlookup_internal.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/lookup_internal.h"

namespace {

using cmdtest::written;

// One recorded lookup request. It keeps the callback and the number it was queued with, so that a
// test can replay the answer later, or more than once.
struct Asked {
    std::string name;
    mta::lookup_fn fn;
    int n;
    std::string dom;
};
// Shared by all tests of this file because keep_request is a plain function without access to the
// fixture; SetUp empties it so that no request carries over.
std::vector<Asked>& asked() {
    static std::vector<Asked> a;
    return a;
}
bool& queue_full() {
    static bool full = false;
    return full;
}
// Returns 0 to refuse a request, which is then not recorded, and 1 once it is kept. A null domain
// is stored as an empty string.
int keep_request(const char* name, mta::lookup_fn fn, int n, const char* dom) {
    if (queue_full()) return 0;
    asked().push_back({name, fn, n, dom ? dom : ""});
    return 1;
}

class Vrfy : public cmdtest::CmdTest {
  protected:
    void SetUp() override {
        CmdTest::SetUp();
        set(qn::M_HOST_DOMAIN, {"mail.example.test", "other.example.test"});
        set(qn::C_FAKE_VERIFY, {"false"});
        qn::match_reset_for_test();
        qn::lib_prepdomtable(0);
        asked().clear();
        queue_full() = false;
        mta::userlookup_set_queue_for_test(keep_request);
    }
    void TearDown() override {
        mta::userlookup_set_queue_for_test(nullptr);
        qn::match_reset_for_test();
        CmdTest::TearDown();
    }
    void method(const char* m) {
        set(qn::M_AUTHENT_METHOD, {m});
        // The pool of processes belongs to the lookup service; these tests
        // answer the requests they queue themselves.
        if (strcasecmp(m, "external") == 0)
            mta::lookup_set_method_for_test(4);
        else
            mta::lookup_init();
    }
    bool paused() const { return mta::tcp_chan(kChan).state == mta::T_PAUSED; }
    // Answers the oldest recorded request and returns only what that answer made the channel
    // write, since earlier output is cleared first. The request stays recorded, so a second call
    // replays the same answer to the same number.
    std::string answer(const std::string& line) {
        written()[kChan].clear();
        EXPECT_EQ(asked().size(), 1u);
        // The size check above does not stop the test, so this return keeps the lines below from
        // indexing an empty vector.
        if (asked().empty()) return "";
        mta::chandoms(asked()[0].n) = asked()[0].dom;
        asked()[0].fn(asked()[0].n, line.c_str());
        return written()[kChan];
    }
};

// The one reply expected for every failure here: an unknown user, a malformed or overlong name, a
// lookup timeout or a full queue.
const char* const kNoMatch = "550 String does not match anything.\r\n";

TEST_F(Vrfy, InternalAndSystemMethodsAnswerAtOnce) {
    struct {
        const char* method;
        const char* line;
        const char* reply;
    } cases[] = {
        {"brindle", "VRFY bob", "250 <bob@mail.example.test>\r\n"},
        {"brindle", "VRFY bob@other.test", "250 <bob@other.test>\r\n"},
        {"brindle", "VRFY <bob@other.test>", "250 <bob@other.test>\r\n"},
        {"unix_user", "VRFY root", "250 <root@mail.example.test>\r\n"},
        {"unix_user", "VRFY Root@other.test", "250 <root@other.test>\r\n"},
        {"unix_user", "VRFY nosuchuser", kNoMatch},
        {"unix_user", "VRFY a\x01z", kNoMatch},
        {"brindle", "VRFY @other.test", kNoMatch},
    };
    for (const auto& c : cases) {
        method(c.method);
        EXPECT_EQ(cmd(c.line), c.reply) << c.method << " " << c.line;
        EXPECT_FALSE(paused());
    }
    EXPECT_TRUE(asked().empty());
}

TEST_F(Vrfy, ExternalRequestLines) {
    method("external");
    struct Case {
        std::vector<std::pair<int, const char*>> settings;
        const char* line;
        const char* request;
        const char* dom;
    };
    const Case cases[] = {
        {{}, "VRFY Bob", "lookup bob", "mail.example.test"},
        {{{qn::M_LOWERCASE_USERNAME, "false"}}, "VRFY Bob", "lookup Bob", "mail.example.test"},
        {{{qn::M_AUTHENT_DOMAIN, "true"}},
         "VRFY bob",
         "lookup bob@mail.example.test",
         "mail.example.test"},
        {{{qn::M_AUTHENT_DOMAIN, "true"}},
         "VRFY bob@other.example.test",
         "lookup bob@mail.example.test",
         "other.example.test"},
        {{{qn::M_PRESERVE_DOMAIN, "true"}},
         "VRFY bob@other.example.test",
         "lookup bob@other.example.test",
         "other.example.test"},
        {{{qn::M_AUTHENT_DOMAIN, "true"}, {qn::M_AUTHENT_DOMAIN_LEGACY, "true"}},
         "VRFY bob",
         "lookup bob",
         "mail.example.test"},
    };
    for (const auto& c : cases) {
        // Every option is removed first, so that a case runs with its own settings only and not
        // with those of the case before.
        for (const int id : {qn::M_LOWERCASE_USERNAME, qn::M_AUTHENT_DOMAIN,
                             qn::M_AUTHENT_DOMAIN_LEGACY, qn::M_PRESERVE_DOMAIN})
            qn::qnc_remove(id);
        for (const auto& [id, v] : c.settings) qn::qnc_putn(id, v);
        asked().clear();
        EXPECT_EQ(cmd(c.line), "") << c.line;
        ASSERT_EQ(asked().size(), 1u) << c.line;
        EXPECT_EQ(asked()[0].name, c.request) << c.line;
        EXPECT_EQ(asked()[0].dom, c.dom) << c.line;
        EXPECT_TRUE(paused());
        // Answered only to release the channel, which would otherwise still be paused when the
        // next case sends its line.
        answer("-ERR x not found");
        EXPECT_FALSE(paused());
    }
}

TEST_F(Vrfy, ExternalAnswers) {
    method("external");
    struct {
        const char* answer;
        const char* reply;
    } cases[] = {
        {"+OK bob config 0\n", "250 <bob@mail.example.test>\r\n"},
        {"+OK bob@virt.test config 0 fwd=\"x\"", "250 <bob@virt.test>\r\n"},
        {"-ERR bob not found\n", kNoMatch},
        {"-DEAD XXX AUTHENT PROCESS TIMEOUT", kNoMatch},
        {"+OK", kNoMatch},
    };
    for (const auto& c : cases) {
        asked().clear();
        EXPECT_EQ(cmd("VRFY bob"), "");
        EXPECT_EQ(answer(c.answer), c.reply) << c.answer;
        EXPECT_FALSE(paused());
    }
}

TEST_F(Vrfy, FullQueueAndLateAnswers) {
    method("external");
    queue_full() = true;
    EXPECT_EQ(cmd("VRFY bob"), kNoMatch);
    EXPECT_FALSE(paused()) << "a refused request must not leave the channel paused";
    queue_full() = false;

    // An answer that arrives after its connection has gone reaches nobody.
    EXPECT_EQ(cmd("VRFY bob"), "");
    // A new generation makes the channel look like another connection on the same slot, while the
    // request still carries the number from before.
    ++mta::tcp_chan(kChan).gen;
    EXPECT_EQ(answer("+OK bob config 0"), "");
    EXPECT_NE(log().find("Ignoring VRFY answer that nothing waits for (+OK bob config 0)"),
              std::string::npos);
    // Nor does a second answer to one request.
    asked().clear();
    EXPECT_EQ(cmd("VRFY bob"), "");
    EXPECT_EQ(answer("+OK bob config 0"), "250 <bob@mail.example.test>\r\n");
    // The first answer ended the wait, so this replay of the same request writes nothing.
    EXPECT_EQ(answer("+OK bob config 0"), "");

    // The 100-character name is refused at once, before any request is queued.
    const std::string tooLong = "VRFY " + std::string(100, 'x');
    asked().clear();
    EXPECT_EQ(cmd(tooLong), kNoMatch);
    EXPECT_TRUE(asked().empty());
}

}  // namespace
