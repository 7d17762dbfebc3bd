// text_test.cpp - ASCII case folding (bytes above 127 untouched), the
// case-blind tests, and the formatter with texts longer than its first
// buffer.
#include "shared/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Text, CaseFoldingAndCaseBlindTests) {
    EXPECT_EQ(qn::lower("MiXeD@Example.ORG 09_[]"), "mixed@example.org 09_[]");
    // Both bytes are negative where plain char is signed, so a fold that worked by a bare bit or
    // locale rule would alter them.
    EXPECT_EQ(qn::lower("\xC4\xD6"), "\xC4\xD6") << "only ASCII letters fold";
    std::string s = "ABC";
    qn::lower_in_place(s);
    EXPECT_EQ(s, "abc");
    EXPECT_EQ(qn::ascii_upper('q'), 'Q');
    // '@' is the code just below 'A', so it checks the lower edge of the letter range.
    EXPECT_EQ(qn::ascii_upper('@'), '@');

    struct Case {
        const char* a;
        const char* b;
        bool equal;
        bool prefix;  // b is a prefix of a
    };
    // Argument order matters for the prefix test: "HELO" and "helo" pass both ways, but "he" does
    // not begin with the longer "helo". 0xC4 and 0xE4 also differ by only the case bit and must
    // stay different.
    const Case cases[] = {
        {"Content-Type: x", "content-type:", false, true},
        {"HELO", "helo", true, true},
        {"he", "helo", false, false},
        {"anything", "", false, true},
        {"", "", true, true},
        {"[ab]", "{AB}", false, false},  // '[' and '{' differ by the case bit
        {"\xC4x", "\xE4X", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(qn::iequal(c.a, c.b), c.equal);
        EXPECT_EQ(qn::iprefix(c.a, c.b), c.prefix);
    }
}

TEST(Text, FormatterWritesWholeTexts) {
    EXPECT_EQ(qn::strprintf("+OK %d %s", 3, "msgs"), "+OK 3 msgs");
    EXPECT_EQ(qn::strprintf("%s", ""), "");
    const std::string big(5000, 'x');
    // The fixed part adds 8 characters: '<', '|', '>' and the five digits of 00042.
    const std::string out = qn::strprintf("<%s|%05d>", big.c_str(), 42);
    EXPECT_EQ(out.size(), big.size() + 8);
    EXPECT_EQ(out.substr(out.size() - 7), "|00042>");
    EXPECT_EQ(out.front(), '<');
}

TEST(Text, CutFormatterKeepsItsFirstCharacters) {
    EXPECT_EQ(qn::strnprintf(5, "%s-%d", "ab", 7), "ab-7");
    // The limit counts characters of text, with no place set aside for a terminator: 4 keeps all
    // of "ab-7", 3 gives "ab-".
    EXPECT_EQ(qn::strnprintf(4, "%s-%d", "ab", 7), "ab-7");
    EXPECT_EQ(qn::strnprintf(3, "%s-%d", "ab", 7), "ab-");
    EXPECT_EQ(qn::strnprintf(0, "%s", "ab"), "");
    const std::string big(5000, 'y');
    // One '<' and 510 of the 5000 letters make 511; the closing '>' is lost.
    EXPECT_EQ(qn::strnprintf(511, "<%s>", big.c_str()), "<" + big.substr(0, 510));
}

}  // namespace
