// childslot_test.cpp - the slot both child pools share: a request to a real
// child and its answer taken whole (the reply watched only while one is
// due), a child that goes, the pipes closed once; and the reading of reply
// lines and request words.
#include "quarnbox/childslot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "quarnbox/spawn.h"
#include "shared/clock.h"
#include "store/storelog.h"
#include "testutil.h"

namespace {

// Runs small shell scripts as real child processes through the slot and checks its pipes, its pid
// and the poll set, then tries the text helpers on plain strings. The fixture silences the log,
// clears the configuration, resets the spawn state and pins the clock before a test. script()
// writes the child, start() runs it, send() hands it a line and reply() repeats read_reply() until
// the result is no longer 0.
void quiet(int, const char*) {}

enum class St { none, idle };

class ChildSlotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store::log_set_sink(quiet);
        qn::qnc_clear();
        pop::spawn_reset_for_test();
        qn::clock_set_for_test(1800000000);
        dir_ = testutil::make_tmpdir("qnslot-");
    }
    void TearDown() override {
        pop::spawn_reset_for_test();
        qn::clock_release_for_test();
        testutil::remove_tree(dir_);
    }
    // The path is the same on each call, so a second script in one test would replace the first.
    std::string script(const std::string& body) {
        const std::string path = dir_ + "/child";
        testutil::write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string dir_;
    static std::size_t watched() {
        std::vector<pollfd> fds;
        pop::spawn_setfd(fds);
        return fds.size();
    }
    // Reads pass by pass, for at most 5 s.
    static int reply(pop::ChildSlot& s) {
        // 0 means no whole answer yet, 1 an answer, -1 a child that has gone. Running out of time
        // returns 0, which fails either check made on the result.
        testutil::Deadline d(5000);
        int r = 0;
        while ((r = s.read_reply(200)) == 0 && !d.passed()) usleep(5000);
        return r;
    }
};

TEST_F(ChildSlotTest, ARequestAndItsAnswerThenTheChildGoes) {
    pop::PoolSlot<St> s;
    std::string err;
    // After its answer the script blocks in a second read, so it stays alive until the test sends
    // another line.
    ASSERT_TRUE(s.start(script("read l; echo \"+OK $l\"; read x\n"), {}, err)) << err;
    ASSERT_GT(s.pid, 0);
    EXPECT_EQ(s.status, St::none);
    EXPECT_EQ(watched(), 0u);
    ASSERT_TRUE(s.send("bob\n"));
    EXPECT_EQ(s.req_time, 1800000000);
    EXPECT_EQ(watched(), 1u) << "an answer is due";
    ASSERT_EQ(reply(s), 1);
    EXPECT_EQ(s.take_reply(), "+OK bob\n");
    EXPECT_TRUE(s.abuf.empty());
    EXPECT_EQ(watched(), 0u);
    ASSERT_TRUE(s.send("\n"));  // the child's last read: it ends
    EXPECT_EQ(reply(s), -1);
    // close_pipes() sets the fields to -1, so the numbers are kept here to ask the system whether
    // the descriptors were really closed.
    const int in = s.pin, out = s.pout;
    s.close_pipes();
    EXPECT_EQ(s.pin, -1);
    EXPECT_EQ(s.pout, -1);
    EXPECT_EQ(fcntl(in, F_GETFD), -1);
    EXPECT_EQ(fcntl(out, F_GETFD), -1);
    EXPECT_EQ(watched(), 0u);
    s.close_pipes();  // nothing left to close
    pop::spawn_stop(s.pid);
}

TEST_F(ChildSlotTest, AProgramThatCannotRunGivesNoPid) {
    pop::ChildSlot s;
    std::string err;
    EXPECT_FALSE(s.start("/nonexistent/child", {}, err));
    EXPECT_EQ(s.pid, 0);
    EXPECT_FALSE(err.empty());
}

TEST(ChildSlotText, ReplyWordsRestAndRequestWords) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
        const char* rest;
    };
    // The rest keeps its inner spacing: "no such\tuser" splits into three words but comes back
    // with its tab, without the outer blanks and line end.
    const Case cases[] = {
        {"+OK bob /mail/bob 7\n", {"+OK", "bob", "/mail/bob", "7"}, "bob /mail/bob 7"},
        {"  -ERR  no such\tuser\r\n", {"-ERR", "no", "such", "user"}, "no such\tuser"},
        {"+OK\n", {"+OK"}, ""},
        {"", {}, ""},
        {" \r\n", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(pop::reply_words(c.line), c.words);
        EXPECT_EQ(pop::reply_rest(c.line), c.rest);
    }
    // Everything from the first line end character on goes, the "c" too.
    EXPECT_EQ(pop::cut_eol("a b\r\nc"), "a b");
    EXPECT_TRUE(pop::request_text_ok("bob@example.org"));
    EXPECT_TRUE(pop::request_text_ok(""));
    for (const char* bad : {"two words", "tab\there", "cr\r", "del\x7f"})
        EXPECT_FALSE(pop::request_text_ok(bad)) << bad;
}

}  // namespace
