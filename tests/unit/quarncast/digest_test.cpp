// digest_test.cpp - collecting posts (whole lines, the index, an append a
// crash cut short, the size cap), sending the digest (its boundary, what is
// kept until the SMTP server has it) and the removal report.
#include "quarncast/digest.h"

#include <gtest/gtest.h>

#include "castfixture.h"
#include "stubsmtp.h"

namespace {

using castfix::CastTest;
using namespace cast;

// Collects posts into a list's digest.in, with a line for each in digest.in.idx, then sends the
// digest and checks which files survive. A post goes from cur.tmp through digest_add into
// digest.in, and digest_send mails that to the digest members by way of a scripted server. Tests
// call start() first, since it puts the server's port into the configuration, and lists() before
// add(), since add() works on list_top().
class DigestTest : public CastTest {
  protected:
    void start(stubsmtp::Server::Script script = {}) {
        // The server has to exist first: its port is known only then, and the configuration below
        // names it.
        srv_ = std::make_unique<stubsmtp::Server>(std::move(script));
        write_conf({"host_domain lists.test",
                    "quarncast_smtp_host 127.0.0.1:" + std::to_string(srv_->port())});
    }
    void add(const std::string& post) {
        put("lists/cur.tmp", post);
        digest_add(list_top(), dir_ + "/lists/cur.tmp");
    }
    std::string in() { return get("lists/news/digest.in"); }
    std::unique_ptr<stubsmtp::Server> srv_;
};

TEST_F(DigestTest, PostsAreCollectedWholeWithTheirIndex) {
    start();
    lists("list news\n");
    const std::string long_line(500, 'x');
    // Of this header From and Subject survive, the Subject with its folded line; Received and
    // X-Other do not. The 500-character body line must come out unbroken.
    add("Received: from a\nFrom: ann@x.test\nSubject: one\n\tfolded\nX-Other: no\n\n" + long_line +
        "\n");
    add("From: bob@x.test\n\nno subject\n");
    EXPECT_EQ(in(), "\n--QuarnCastMimeBoundary\n\nFrom: ann@x.test\nSubject: one\n\tfolded\n\n" +
                        long_line +
                        "\n"
                        "\n--QuarnCastMimeBoundary\n\nFrom: bob@x.test\n\nno subject\n");
    // The number fills ten columns; a subject gives only its first line, and a post without one is
    // listed as None.
    EXPECT_EQ(get("lists/news/digest.in.idx"), "         1   one\n         2  None\n");
    EXPECT_EQ(get_message_number(dir_ + "/lists/news/digest.in"), 2);
    // What a crash left past the last whole post is cut away at the next one.
    const std::string whole = in();
    // The torn text goes straight into digest.in, so the index still ends at the second post when
    // the next add comes.
    testutil::write_file(dir_ + "/lists/news/digest.in", whole + "\n--QuarnCastMimeBoundary\n\nFr");
    add("Subject: three\n\nbody\n");
    EXPECT_EQ(in(), whole + "\n--QuarnCastMimeBoundary\n\nSubject: three\n\nbody\n");
    DigestState st;
    ASSERT_TRUE(digest_state_read(dir_ + "/lists/news/digest.in", st));
    EXPECT_EQ(st.posts.size(), 3u);
    EXPECT_EQ(st.in_size, static_cast<long long>(in().size()));
}

TEST_F(DigestTest, TheCapDropsTheOldestPosts) {
    start();
    lists("list news\ntext_digest true\n");
    // Four such bodies come to about kDigestMax by themselves, so headers and separators push the
    // fourth post over the cap and one post has to go.
    const std::string body(kDigestMax / 4, 'y');
    for (int i = 1; i <= 4; ++i) add("Subject: p" + std::to_string(i) + "\n\n" + body + "\n");
    const std::string text = in();
    EXPECT_LE(static_cast<long long>(text.size()), kDigestMax);
    EXPECT_EQ(text.find("Subject: p1"), std::string::npos);
    EXPECT_NE(text.find("Subject: p2"), std::string::npos);
    EXPECT_NE(text.find("Begin message #4"), std::string::npos);
    // Numbers are not given out anew: once post 1 is gone, the index starts at 2.
    EXPECT_EQ(get("lists/news/digest.in.idx"),
              "         2   p2\n         3   p3\n         4   p4\n");
    EXPECT_NE(log().find("its 1 oldest posts were dropped"), std::string::npos);
}

TEST_F(DigestTest, SentOnceTheServerHasIt) {
    start();
    qn::clock_set_for_test(1800000000);
    lists("list news\n");
    put("lists/news/users.lst", "u:ann@x.test\tt:0\n");
    add("Subject: one\n\nbody\n");
    // No digest members: the posts stay for the first one.
    digest_send(list_top());
    EXPECT_TRUE(srv_->messages().empty());
    EXPECT_FALSE(in().empty());
    // A post that holds the boundary gets the digest another one.
    add("Subject: two\n\n--QuarnCastMimeBoundary\nquoted digest\n");
    put("lists/news/users.lst", "u:dig@x.test\tt:1\n");
    qn::clock_advance_for_test(3000);  // past the two seconds the member list is kept
    digest_send(list_top());
    ASSERT_EQ(srv_->messages().size(), 1u);
    const std::string mail = srv_->messages()[0];
    const std::size_t b = mail.find("boundary=\"QuarnCastMimeBoundary_");
    ASSERT_NE(b, std::string::npos) << mail;
    // The text before the value, up to and with its opening quote, is ten characters long; the
    // value ends at the next quote.
    const std::string boundary = mail.substr(b + 10, mail.find('"', b + 10) - b - 10);
    int openers = 0;
    // Line ends on both sides keep the closing delimiter, which has two more dashes, out of the
    // count: two posts give two openers.
    for (std::size_t p = mail.find("\r\n--" + boundary + "\r\n"); p != std::string::npos;
         p = mail.find("\r\n--" + boundary + "\r\n", p + 1))
        ++openers;
    EXPECT_EQ(openers, 2);
    EXPECT_NE(mail.find("\r\n--QuarnCastMimeBoundary\r\nquoted digest"), std::string::npos);
    EXPECT_NE(mail.find("To: Digest_Members"), std::string::npos);
    EXPECT_EQ(access((dir_ + "/lists/news/digest.in").c_str(), F_OK), -1);
    EXPECT_EQ(access((dir_ + "/lists/news/digest.in.num").c_str(), F_OK), -1);
}

TEST_F(DigestTest, KeptWhenTheServerGivesTheMailUp) {
    start({{"MAIL", {"550 not from you"}}});
    lists("list news\n");
    put("lists/news/users.lst", "u:dig@x.test\tt:1\n");
    add("Subject: one\n\nbody\n");
    digest_send(list_top());
    // A 550 to MAIL refuses the mail for good, yet the post and its number stay for a later
    // digest_send.
    EXPECT_FALSE(in().empty());
    EXPECT_EQ(get_message_number(dir_ + "/lists/news/digest.in"), 1);
}

TEST_F(DigestTest, TheRemovalReportGoesToTheModeratorAndRotates) {
    start();
    lists("list news\nmoderator boss@x.test, other@x.test\n");
    put("lists/news/removed.log", "# remove_now\na@b\n");
    put("lists/news/removed.log2", "older\n");
    remove_send(list_top());
    ASSERT_EQ(srv_->messages().size(), 1u);
    EXPECT_NE(
        srv_->messages()[0].find("Subject: QUARNCAST: Users auto removed from news@lists.test"),
        std::string::npos);
    EXPECT_NE(srv_->transcript().find("RCPT TO:<boss@x.test>"), std::string::npos);
    // The older report has to move on to removed.log3 before removed.log takes its name, or it
    // would be lost.
    EXPECT_EQ(get("lists/news/removed.log2"), "# remove_now\na@b\n");
    EXPECT_EQ(get("lists/news/removed.log3"), "older\n");
    EXPECT_EQ(access((dir_ + "/lists/news/removed.log").c_str(), F_OK), -1);
}

}  // namespace
