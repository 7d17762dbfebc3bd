// tpl_test.cpp - template variables, the template mail, footers and the
// file cache.
#include "quarncast/tpl.h"

#include <gtest/gtest.h>

#include "castfixture.h"

namespace {

using castfix::CastTest;
using namespace cast;

// The two functions differ in reach: tpl_replace_vars edits the line in place and expands only the
// %%name%% form, while tpl_var_replace returns a new string and expands ||name|| as well. Both
// drop an unset name together with its markers and leave an opening marker that has no partner as
// plain text.
TEST_F(CastTest, VariablesInBothSyntaxes) {
    tpl_var_add("list_name", "news");
    tpl_var_add("list_member", "odd%%list_name%%@x.test");
    tpl_var_add("list_name", "News");  // a name set again takes the new value
    struct Case {
        const char* in;
        const char* vars;  // tpl_replace_vars
        const char* copy;  // tpl_var_replace
    } cases[] = {
        {"Welcome %%list_name%%!", "Welcome News!", "Welcome News!"},
        {"||list_name|| footer", "||list_name|| footer", "News footer"},
        {"%%unset%%gone", "gone", "gone"},
        {"open %%list_name", "open %%list_name", "open %%list_name"},
        // A value holding markers is inserted as it is, not expanded again.
        {"to %%list_member%% end", "to odd%%list_name%%@x.test end",
         "to odd%%list_name%%@x.test end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string line = c.in;
        tpl_replace_vars(line);
        EXPECT_EQ(line, c.vars);
        EXPECT_EQ(tpl_var_replace(c.in, 1000), c.copy);
    }
    // The room bounds both.
    std::string line = "%%list_name%% and the rest of a long line";
    // The limit applies to the expanded text, so "News and the rest..." ends after its tenth
    // character.
    tpl_replace_vars(line, 10);
    EXPECT_EQ(line, "News and t");
    // With room for 4, "a " takes 2 and the four-letter value no longer fits. It is left out whole
    // rather than cut, and " b" after it still fills the last 2 places.
    EXPECT_EQ(tpl_var_replace("a %%list_name%% b", 4), "a  b");
    // A value never brings a line break into a mail.
    tpl_var_add("h_user", "eve@x.test\r\nBcc: all@x.test");
    // CR and LF are removed, not replaced, so the would-be Bcc header stays in the same line as
    // the address.
    EXPECT_EQ(tpl_var_find("h_user"), "eve@x.testBcc: all@x.test");
    tpl_var_free();
    // A lookup after the free gives an empty string, the same as for a name that was never set.
    EXPECT_EQ(tpl_var_find("list_name"), "");
}

TEST_F(CastTest, TemplateMailHeaders) {
    write_conf({"host_domain host.test"});
    lists("list news\n");
    // The list_name that the first case expands comes from here, so this has to run before the
    // loop.
    set_template_variables(list_top());
    struct Case {
        const char* tpl;
        const char* mail;
    } cases[] = {
        {"-Subject: Welcome %%list_name%%\n\nHello\n",
         "Subject: Welcome news\nFrom: news-request@host.test\nTo: ann@x.test\n\nHello\n"},
        {"Body only\n",
         "Subject: QUARNCAST: Response\nFrom: news-request@host.test\nTo: ann@x.test\nBody only\n"},
        {"-FROM: owner@x.test\n-X-Extra: yes\r\n\nbody\n",
         "FROM: owner@x.test\nX-Extra: yes\nSubject: QUARNCAST: Response\nTo: "
         "ann@x.test\n\nbody\n"},
        {"-Subject: only headers\n",
         "Subject: only headers\nFrom: news-request@host.test\nTo: ann@x.test\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tpl);
        // Leading lines that start with "-" become headers, without the dash and without a
        // trailing CR. Those of Subject, From and To that the template lacks are then added after
        // them. The names are compared without regard to letter case: "FROM" in the third case
        // keeps a second From line out.
        EXPECT_EQ(tpl_compose(c.tpl, list_request(list_top()), "ann@x.test"), c.mail);
    }
}

TEST_F(CastTest, FootersComeFromTheCache) {
    tpl_var_add("list_name", "news");
    put("lists/footer.txt", "-- ||list_name|| a=b\n");
    std::string out;
    ASSERT_TRUE(tpl_footer(dir_ + "/lists/footer.txt", false, out));
    EXPECT_EQ(out, "-- news a=b\n");
    // The same cached file serves the plain and the encoded form. With true, the "=" goes out as
    // "=3D", as quoted-printable needs, and the entry count below stays at 1.
    ASSERT_TRUE(tpl_footer(dir_ + "/lists/footer.txt", true, out));
    EXPECT_EQ(out, "-- news a=3Db\n");
    EXPECT_EQ(cache_count(), 1u);
    // A changed file is read again.
    put("lists/footer.txt", "new footer, longer than before\n");
    // The changed text takes the place of the old entry instead of adding one, so the count is
    // still 1 afterwards.
    ASSERT_TRUE(tpl_footer(dir_ + "/lists/footer.txt", false, out));
    EXPECT_EQ(out, "new footer, longer than before\n");
    EXPECT_EQ(cache_count(), 1u);
    // A missing file and an empty name both return false, but each leaves its own message in the
    // log.
    EXPECT_FALSE(tpl_footer(dir_ + "/lists/none.txt", false, out));
    EXPECT_FALSE(tpl_footer("", false, out));
    EXPECT_NE(log().find("template filename invalid (NULL or empty)"), std::string::npos);
    EXPECT_NE(log().find("can't open template file {" + dir_ + "/lists/none.txt}"),
              std::string::npos);
    cache_free();
    EXPECT_EQ(cache_count(), 0u);
}

TEST_F(CastTest, ReplyLinesGather) {
    // A reply line is formatted as printf would do it, kept in order for the reply, and also
    // written to the log with "info: " before it.
    rmsg("Your post bounced as it was too large %d>%d", 50000, 40000);
    rmsg("second");
    ASSERT_EQ(rmsg_lines().size(), 2u);
    EXPECT_EQ(rmsg_lines().front(), "Your post bounced as it was too large 50000>40000");
    EXPECT_NE(log().find("info: second"), std::string::npos);
    rmsg_free();
    EXPECT_TRUE(rmsg_lines().empty());
}

}  // namespace
