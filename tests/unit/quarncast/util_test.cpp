// util_test.cpp - the list server's string, address, word-list and file
// functions.
#include "quarncast/util.h"

#include <gtest/gtest.h>

#include "castfixture.h"

namespace {

using castfix::CastTest;

// The two functions take the same header text apart: fix_email returns the address and fix_from
// the display name without its quotes. Text that holds no address comes back whole from both.
TEST(CastUtil, AddressesFromHeaderTexts) {
    struct Case {
        const char* text;
        const char* email;
        const char* from;
    } cases[] = {
        {"Ann Smith <ann@x.test>", "ann@x.test", "Ann Smith"},
        {"\"Ann Smith\" <ann@x.test>", "ann@x.test", "Ann Smith"},
        {"\"ann@q.test\" <ann@x.test>", "ann@q.test", ""},
        {"ann@x.test (Ann)", "ann@x.test", "(Ann)"},
        {"Just A Name", "Just A Name", "Just A Name"},
        {"'Bob' <bob@y.test>", "bob@y.test", "Bob"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cast::fix_email(c.text), c.email);
        EXPECT_EQ(cast::fix_from(c.text), c.from);
    }
    // The address is cut to 200 characters.
    const std::string longaddr = std::string(300, 'a') + "@x.test";
    // The address is 300 + 7 = 307 characters long before the cut.
    EXPECT_EQ(cast::fix_email("<" + longaddr + ">").size(), 200u);
}

// Letter case is ignored, and either side may carry one extra label at the front of its host. Thus
// mail.x.test meets x.test in both orders, while a.b.x.test would have to lose two labels and
// fails.
TEST(CastUtil, RoughMatchDropsOneHostLabelOnOneSide) {
    struct Case {
        const char* a;
        const char* b;
        bool match;
    } cases[] = {
        {"ann@x.test", "ANN@X.TEST", true},
        {"ann@mail.x.test", "ann@x.test", true},
        {"ann@x.test", "Ann@Mail.X.test", true},
        {"ann@a.b.x.test", "ann@x.test", false},  // two labels: no
        {"ann@x.test", "ann@x.other", false},
        {"ann@localhost", "ann@localhost", true},
        {"bob@x.test", "ann@x.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(cast::rough_match(c.a, c.b), c.match);
    }
    // A host of one label has nothing to drop and stays as it is. Text without an @ is only cut,
    // here from 150 to 100 characters.
    EXPECT_EQ(cast::email_shorten("ann@localhost"), "ann@localhost");
    EXPECT_EQ(cast::email_shorten("ann@mail.x.test"), "ann@x.test");
    EXPECT_EQ(cast::email_shorten(std::string(150, 'n')), std::string(100, 'n'));
}

TEST(CastUtil, PatternListsLetTheLastMatchDecide) {
    struct Case {
        const char* patterns;
        const char* address;
        bool match;
    } cases[] = {
        {"*@x.test,!bob@x.test", "bob@x.test", false},
        {"!bob@x.test,*@x.test", "bob@x.test", true},
        {"*@x.test,!bob@x.test", "ann@x.test", true},
        {"*@X.TEST", "Ann@x.test", true},
        {"*@y.test", "ann@x.test", false},
        {"", "ann@x.test", false},
        {"*", "anything", true},
        {"ann@x.test,", "ann@x.test", true},
        {"a?n@x.test", "ann@x.test", true},
        {"[ab]nn@x.test", "ann@x.test", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.patterns) + " " + c.address);
        EXPECT_EQ(cast::match_list(c.patterns, c.address), c.match);
    }
}

TEST(CastUtil, TextHelpers) {
    EXPECT_EQ(cast::wash_html("a <b>bold</b> word"), "a bold word");
    // A "<" that is never closed swallows the rest of the text.
    EXPECT_EQ(cast::wash_html("keep <unclosed rest"), "keep ");
    EXPECT_EQ(cast::get_quoted("\"two words\" rest"), "two words");
    // Without quotes the word ends at the first space or line end.
    EXPECT_EQ(cast::get_quoted("word rest"), "word");
    EXPECT_EQ(cast::get_quoted("word\r\n"), "word");
    EXPECT_EQ(cast::fixdots("news@x.test"), "news@x_test");
    EXPECT_EQ(cast::strcmpnc("ABC", "abc"), 0);
    // A text that is the beginning of the other sorts before it.
    EXPECT_LT(cast::strcmpnc("ab", "abc"), 0);
    // The comparison takes in the end of the shorter text, so "to" is not equal to "to:" over 3
    // characters.
    EXPECT_NE(cast::strncmpnc("to", "to:", 3), 0);
    EXPECT_EQ(cast::strncmpnc("To: x", "to: y", 3), 0);
    // The result is an offset from the start, and "Content-Type: " is 14 characters long. Not
    // found is npos, since 0 is a valid position.
    EXPECT_EQ(cast::strstrnc("Content-Type: TEXT/html", "text/HTML"), 14u);
    EXPECT_EQ(cast::strstrnc("abc", "x"), std::string::npos);

    std::string out;
    // "=", the tab and the byte above 0x7F become three-character escapes, while CR LF passes
    // through as a line break. The return value is the length written.
    const std::size_t n = cast::encode_quoted("a=b\tc\r\n\xe9", out, 100);
    EXPECT_EQ(out, "a=3Db=09c\r\n=E9");
    EXPECT_EQ(n, out.size());
    // Here out still holds the text of the previous call. The size of 6, which is 10 less the
    // margin of 4, shows that a call replaces the text and does not append.
    cast::encode_quoted(std::string(50, 'x'), out, 10);
    EXPECT_EQ(out.size(), 6u);  // stops within 4 bytes of the room

    // Runs of separators, also at both ends, yield no empty words.
    const auto w = cast::token_split("  one two\tthree  ", " \t", 10);
    EXPECT_EQ(w, (std::vector<std::string>{"one", "two", "three"}));
    // The last argument is not a plain count of words: with 10, seven words yield five.
    EXPECT_EQ(cast::token_split("a b c d e f g", " ", 10).size(), 5u);
    EXPECT_EQ(cast::printable("a\r\nb\tc"), "a??b\tc");
}

TEST_F(CastTest, DirectoriesAndFiles) {
    // A pattern in a missing directory lists nothing.
    EXPECT_TRUE(cast::dir_scan(dir_ + "/nowhere/*.*").empty());
    put("lists/a.msg", "x");
    put("lists/b.msg", "x");
    put("lists/c.txt", "x");
    cast::WordList l = cast::dir_scan(dir_ + "/lists/*.msg");
    ASSERT_EQ(l.size(), 2u);
    // The entries are full paths, and the 7 is the length of "/lists/". Only the prefix is
    // compared, so the test does not depend on the order of the listing.
    for (const std::string& p : l) EXPECT_EQ(p.substr(0, dir_.size() + 7), dir_ + "/lists/");

    // The last part of the path is taken as a file name: the directories above it are made, the
    // part itself is not.
    cast::create_dir(dir_ + "/a/b/c/file");
    EXPECT_TRUE(testutil::exists(dir_ + "/a/b/c"));
    EXPECT_FALSE(testutil::exists(dir_ + "/a/b/c/file"));

    put("lists/m.txt",
        "From: first@x.test\nSubject: one\nFrom: Ann <ann@x.test>\r\n\nFrom: body@x.test\n");
    std::string from, subject;
    // A later From header replaces an earlier one and loses its CR. The blank line ends the
    // headers, so the From in the body is not seen.
    EXPECT_TRUE(cast::get_fromsubj(dir_ + "/lists/m.txt", from, subject));
    EXPECT_EQ(from, "Ann <ann@x.test>");
    EXPECT_EQ(subject, "one");
    EXPECT_FALSE(cast::get_fromsubj(dir_ + "/none", from, subject));

    std::string d, n;
    // The split is at the last slash, which belongs to neither part. Without a slash the directory
    // is empty and the whole text is the name.
    cast::file_split("/a/b/name", d, n);
    EXPECT_EQ(d, "/a/b");
    EXPECT_EQ(n, "name");
    cast::file_split("plain", d, n);
    EXPECT_EQ(d, "");
    EXPECT_EQ(n, "plain");
}

}  // namespace
