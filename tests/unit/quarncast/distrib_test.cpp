// distrib_test.cpp - the distribution copy of a post and the archive.
#include "quarncast/distrib.h"

#include <gtest/gtest.h>

#include "castfixture.h"

namespace {

using castfix::CastTest;
using namespace cast;

// Checks how a post's header and body change on the way to the members, and how saved posts are
// numbered in the archive. copy() sets the list up anew with the given options, hands the post to
// rewrite_post as an open file and returns the resulting text. The archive test goes another way:
// it gives archive_save the name of a file and reads back what was stored.
class DistribTest : public CastTest {
  protected:
    void SetUp() override {
        CastTest::SetUp();
        write_conf({"host_domain lists.test"});
    }
    std::string copy(const std::string& options, const std::string& post, Msg m = Msg{}) {
        lists("list news\n" + options);
        FILE* f = text_file(post);
        const std::string out = rewrite_post(list_top(), f, m);
        std::fclose(f);
        return out;
    }
};

const char kPost[] =
    "Received: from a by b\n"
    "Return-Path: <ann@x.test>\n"
    "From: ann@x.test\n"
    "Reply-To: home@x.test\n"
    "X-QUARNCAST-Approved: sesame\n"
    "\tmore of it\n"
    "Subject: hello\n"
    "\n"
    "body\n";

TEST_F(DistribTest, TheCopysHeader) {
    // The list's own Reply-To comes last, and the writer's is kept as X-Reply-To. The approval
    // line must take its folded line along, or that would become part of the header line before
    // it.
    EXPECT_EQ(copy("", kPost),
              "X-Received: from a by b\n"
              "X-Return-Path: <ann@x.test>\n"
              "From: ann@x.test\n"
              "X-Reply-To: home@x.test\n"
              "Subject: hello\n"
              "X-Mailing-List: news@lists.test\n"
              "Reply-To: news@lists.test\n"
              "\n"
              "body\n");
    struct Case {
        const char* options;
        // The line end in front ties a match to the start of a line; without it X-Reply-To would
        // match as well.
        const char* has;
        const char* lacks;
    } cases[] = {
        {"reply_to_user true\n", "\nReply-To: home@x.test\n", "Reply-To: news@"},
        {"reply_to_user Owner <own@x.test>\n", "\nReply-To: <own@x.test>\n", "Reply-To: news@"},
        {"reply_to_user false\n", "\nReply-To: news@lists.test\n", "\nReply-To: home"},
        {"subject_prefix [news]\n", "\nSubject: [news] hello\n", "[news] [news]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string out = copy(c.options, kPost);
        EXPECT_NE(out.find(c.has), std::string::npos) << out;
        EXPECT_EQ(out.find(c.lacks), std::string::npos) << out;
    }
    // A subject that holds the prefix keeps one.
    const std::string re = copy("subject_prefix [news]\n", "Subject:Re: [news] hi\n\nx\n");
    EXPECT_NE(re.find("Subject:Re: [news] hi\n"), std::string::npos);
    // A post without a body still gets the list's header lines.
    EXPECT_EQ(copy("", "Subject: only\n"),
              "Subject: only\nX-Mailing-List: news@lists.test\nReply-To: news@lists.test\n\n");
}

TEST_F(DistribTest, AnApprovedPostLosesItsApprovalLineAndThePassword) {
    Msg m;
    m.remove_approve = true;
    m.strip_password = true;
    const std::string out =
        copy("password sesame\n", "Subject: s\n\n\nApprove sesame\nkeep approve sesame here\n", m);
    // The approval line goes whole, with the blank line before it. The one inside a sentence is
    // blanked in place: approve (7), a space and sesame (6) give 14 blanks.
    EXPECT_EQ(out.substr(out.find("\n\n") + 2), "keep " + std::string(14, ' ') + " here\n");
}

TEST_F(DistribTest, ArchiveFilesAreNumberedByInfoDat) {
    lists("list news\narchive true\n");
    LIST* l = list_top();
    put("lists/cur.tmp", "Subject: one\n\nbody\n");
    // Saving the same file twice has to use a second number, not write over the first copy.
    archive_save(l, dir_ + "/lists/cur.tmp");
    archive_save(l, dir_ + "/lists/cur.tmp");
    EXPECT_EQ(get("lists/news/archive/2.msg"), "Subject: one\n\nbody\n");
    EXPECT_EQ(get("lists/news/info.dat").substr(0, 7), "upto 2\n");
    lists("list quiet\n");
    archive_save(list_top(), dir_ + "/lists/cur.tmp");
    // Without archive true nothing is counted, so upto stays 0.
    EXPECT_EQ(list_top()->upto, 0);
}

}  // namespace
