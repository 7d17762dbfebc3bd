// aide_test.cpp - the slave's summaries, notice date and request parsing.
#include "quarnaide/aide.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "conf/qnconf.h"
#include "store/storelog.h"

namespace {

TEST(AideTest, SummaryLinesAreCutAtTheirLineEndAndBounded) {
    struct Case {
        const char* line;
        const char* want;
    };
    const Case cases[] = {
        {"From: a@b\n", "From: a@b "},
        {"Subject: hi\r\n", "Subject: hi "},
        {"Date: x\rmore\n", "Date: x "},
        {"", " "},
    };
    for (const Case& c : cases) {
        std::string s;
        aide::merge_nolfcr(s, c.line);
        EXPECT_EQ(s, c.want) << c.line;
    }
    std::string s;
    aide::merge_nolfcr(s, std::string(7000, 'a'));
    EXPECT_EQ(s.size(), aide::kSummaryLineMax + 1);
    for (int i = 0; i < 10; ++i) aide::merge_nolfcr(s, std::string(7000, 'b'));
    EXPECT_EQ(s.size(), aide::kSummaryMax);
}

TEST(AideTest, NoticeDate) {
    struct tm t {};
    const time_t when = 1073293200;  // Mon, 05 Jan 2004 09:00:00
    gmtime_r(&when, &t);
    EXPECT_EQ(aide::makeRFCdate(t), "Mon, 05 Jan 2004 09:00:00 GMT");
}

TEST(AideTest, RequestsThatNeedNoStore) {
    qn::qnc_clear();
    store::storelog_reset_for_test();
    store::log_set_sink([](int, const char*) {});
    struct Case {
        std::string line, reply;
        bool go_on;
    };
    const Case cases[] = {
        {"", "-ERR  Invalid command: \n", true},
        {"hello", "-ERR  Invalid command: hello\n", true},
        {"stat /d u\x01x", "-ERR u?x Invalid command: stat\n", true},
        {"expire /d bob", "-ERR Expire error: missing parameters\n", true},
        {"expire /d bob   \r", "-ERR Expire error: missing parameters\n", true},
        {"expire /d bob age 2\r", "-ERR Expire error: no size in {age 2}\n", true},
        {"expire /d bob size 2", "-ERR Expire error: no age \n", true},
        {"expire /d bob size " + std::string(300, '9'), "-ERR Expire error: no age \n", true},
        {"expire /d " + std::string(80, 'u') + " size 1 age 1",
         "-ERR Expire error: invalid user name or drop path\n", true},
        {"burst /d .hidden", "-ERR Burst error: invalid user name or drop path\n", true},
        {"burst /" + std::string(200, 'd') + " bob",
         "-ERR Burst error: invalid user name or drop path\n", true},
        {"exit", "", false},
    };
    for (const Case& c : cases) {
        std::string reply;
        EXPECT_EQ(aide::aide_request(c.line, reply), c.go_on) << c.line;
        EXPECT_EQ(reply, c.reply) << c.line;
    }
    std::string reply;
    aide::aide_request("expire /d bob " + std::string(400, 'x'), reply);
    EXPECT_LE(reply.size(), std::string("-ERR Expire error: \n").size() + aide::kReasonMax);
    store::storelog_reset_for_test();
}

}  // namespace
