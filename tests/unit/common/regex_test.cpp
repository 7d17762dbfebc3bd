// regex_test.cpp - the regular-expression unit: a table of patterns and
// texts, patterns refused with their reason, matches bounded however the
// pattern backtracks, and the self-test file.
#include "common/regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testutil.h"

namespace {

// Checks the regular-expression unit from compiling to matching, with a REGEX_T carrying the state
// between the calls: regcomp() fills it, regexec() uses it and records in it whether a limit was
// hit, and regfree() empties it. regcomp() answers 0 for success and 1 for a refusal, and
// regexec() answers 0 for a match and 1 otherwise, so a broken or freed pattern looks like one
// that does not match. The rows below give a pattern, its flags, a text and whether it should
// match, and the later cases look at errors, limits and the file-driven self-test.
struct Case {
    const char* pattern;
    int flags;
    const char* text;
    bool match;
};

// Many patterns come with one text that matches and a close one that does not, so that a loosened
// rule shows up. With "ab{1,3}c", "abbbc" has three b's and matches, while "abbbbc" has four and
// no shorter run that follows the a.
const Case kCases[] = {
    {"abc", 0, "xxabcxx", true},
    {"abc", 0, "ab c", false},
    {"viagra", 0, "Subject: cheap viagra now", true},
    {"viagra", 0, "Subject: cheap VIAGRA now", false},
    {"viagra", qn::kRegexIcase, "Subject: cheap VIAGRA now", true},
    {"^Subject: .*free", 0, "Subject: totally free", true},
    {"^Subject: .*free", 0, "X-Subject: totally free", false},
    {"money$", 0, "make money", true},
    {"money$", 0, "money maker", false},
    {"a.c", 0, "abc", true},
    {"a.c", 0, "ac", false},
    {"[0-9]+ dollars", 0, "win 1000 dollars", true},
    {"[^a-z]", 0, "abc", false},
    {"[^a-z]", 0, "abC", true},
    {"(foo|bar)baz", 0, "xbarbaz", true},
    {"(foo|bar)baz", 0, "xquxbaz", false},
    {"(?:ab)+c", 0, "ababc", true},
    {"^(?!Re:)Subject", 0, "Subject", true},
    {"^(?!Re:).*Subject", 0, "Re: Subject", false},
    {"\\bfree\\b", 0, "a free gift", true},
    {"\\bfree\\b", 0, "carefree", false},
    {"\\Bfree", 0, "carefree", true},
    {"a\\s+b", 0, "a \t b", true},
    {"a\\S", 0, "a b", false},
    {"\\w+@\\w+", 0, "mail bob@example now", true},
    {"\\W", 0, "abc_123", false},
    {"\\d\\d\\d", 0, "no 12 here", false},
    {"\\D", 0, "123", false},
    {"\\x41B", 0, "xABx", true},
    {"a\\.b", 0, "axb", false},
    {"a\\.b", 0, "a.b", true},
    {"ab{2}c", 0, "abbc", true},
    {"ab{2}c", 0, "abc", false},
    {"ab{1,3}c", 0, "abbbc", true},
    {"ab{1,3}c", 0, "abbbbc", false},
    {"ab?c", 0, "ac", true},
    {"ab*c", 0, "abbbbbbbbc", true},
    {"[[:digit:]]x", 0, "7x", true},
    {"ü", 0, "grüße", true},
    {"ÜBER", qn::kRegexIcase, "über", false},  // bytes: no case of 8-bit letters
    {"", 0, "anything", true},
};

TEST(RegexTest, PatternsMatchAnywhereInTheText) {
    for (const Case& tc : kCases) {
        qn::REGEX_T re;
        // A pattern that does not compile ends the test here, with its own reason printed, since
        // matching with it would mean nothing.
        ASSERT_EQ(qn::regcomp(&re, tc.pattern, tc.flags), 0) << tc.pattern << ": " << re.error;
        EXPECT_EQ(qn::regexec(&re, tc.text), tc.match ? 0 : 1) << tc.pattern << " on " << tc.text;
    }
}

TEST(RegexTest, TextsMayHoldNulBytesAndACompiledPatternIsReused) {
    qn::REGEX_T re;
    ASSERT_EQ(qn::regcomp(&re, "b.c", 0), 0);
    // The length is given because a view made from the bare literal would end at the NUL and hold
    // only "ab". The dot has to match the NUL byte.
    EXPECT_EQ(qn::regexec(&re, std::string_view("ab\0cd", 5)), 0);
    EXPECT_EQ(qn::regexec(&re, "abxcd"), 0);
    EXPECT_EQ(qn::regexec(&re, "abcd"), 1);
    // A new pattern replaces the old one.
    ASSERT_EQ(qn::regcomp(&re, "^z", 0), 0);
    EXPECT_EQ(qn::regexec(&re, "abxcd"), 1);
    qn::regfree(&re);
    EXPECT_EQ(qn::regexec(&re, "z"), 1) << "a freed pattern matches nothing";
    // Freeing a second time must be harmless.
    qn::regfree(&re);
}

TEST(RegexTest, BadPatternsAreRefusedWithTheirReason) {
    // In the first two rows a count is opened and never closed, and the reason quotes the pattern
    // from the brace onwards. The last two rows are features the unit switches off.
    const struct {
        const char* pattern;
        const char* reason;
    } cases[] = {
        {"ab{2", "No right brace found {2"},
        {"x{1,3yz", "No right brace found {1,3yz"},
        {"(abc", "missing closing parenthesis"},
        {"abc)", "unmatched closing parenthesis"},
        {"[abc", "missing terminating ]"},
        {"*a", "quantifier does not follow a repeatable item"},
        {"a\\", "\\ at end of pattern"},
        {"(*UTF)x", "disabled by the application"},
        {"a\\Cb", "disabled by the application"},
    };
    for (const auto& tc : cases) {
        qn::REGEX_T re;
        EXPECT_EQ(qn::regcomp(&re, tc.pattern, 0), 1) << tc.pattern;
        char buf[200];
        const size_t n = qn::regerror(&re, buf, sizeof buf);
        EXPECT_GT(n, 0u);
        EXPECT_NE(std::string(buf).find(tc.reason), std::string::npos) << tc.pattern << ": " << buf;
        // A refused pattern must match nothing, so a rule with a typing error does not hit
        // arbitrary text.
        EXPECT_EQ(qn::regexec(&re, "abc"), 1);
    }
    // Braces that are no count, and counts inside sets, are plain text.
    qn::REGEX_T re;
    // "x" is not a number, a brace in a set is an ordinary character, and an escaped brace opens
    // no count, so none of these may trip the missing-brace check.
    EXPECT_EQ(qn::regcomp(&re, "a{x}", 0), 0);
    EXPECT_EQ(qn::regcomp(&re, "[{2]", 0), 0);
    EXPECT_EQ(qn::regcomp(&re, "a\\{2", 0), 0);
    // A null pattern is refused like a bad one.
    EXPECT_EQ(qn::regcomp(&re, nullptr, 0), 1);
    // Nesting is bounded.
    std::string deep(401, '(');
    // 401 nested groups are refused and the 300 below are accepted, so the bound lies between 300
    // and 400 levels.
    deep += "a" + std::string(401, ')');
    EXPECT_EQ(qn::regcomp(&re, deep.c_str(), 0), 1);
    EXPECT_EQ(re.error, "r_comp_all stack overflow");
    std::string fine(300, '(');
    fine += "a" + std::string(300, ')');
    EXPECT_EQ(qn::regcomp(&re, fine.c_str(), 0), 0);
    // One byte over the longest pattern allowed.
    EXPECT_EQ(qn::regcomp(&re, std::string(qn::kRegexPatternMax + 1, 'a').c_str(), 0), 1);
    // regerror truncates and terminates.
    ASSERT_EQ(qn::regcomp(&re, "(abc", 0), 1);
    char small[5];
    // Five bytes hold four characters and the terminator, so the message is cut to a string of
    // length 4.
    EXPECT_GT(qn::regerror(&re, small, sizeof small), 4u);
    EXPECT_EQ(std::string(small).size(), 4u);
}

TEST(RegexTest, CatastrophicPatternsGiveUpAtTheirLimit) {
    // The texts are built so that almost the whole of them fits but the end does not. For "(a+)+$"
    // the 40 a's can be divided into groups in 2^39 ways, and the "!" makes each of them fail at
    // the end.
    const struct {
        const char* pattern;
        std::string text;
    } cases[] = {
        {"(a+)+$", std::string(40, 'a') + "!"},
        {"(a|aa)*$", std::string(60, 'a') + "!"},
        {"(x+x+)+y", std::string(40, 'x') + "zy"},
        {"^(\\w+\\s?)*$", std::string(40, 'a') + "!"},
    };
    for (const auto& tc : cases) {
        qn::REGEX_T re;
        ASSERT_EQ(qn::regcomp(&re, tc.pattern, 0), 0) << tc.pattern;
        const auto start = std::chrono::steady_clock::now();
        // Giving up answers 1, just like an ordinary mismatch; re.limited and re.error are what
        // tell the two apart.
        EXPECT_EQ(qn::regexec(&re, tc.text.c_str()), 1) << tc.pattern;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        // Unbounded, any of these takes minutes; bounded, a blink.  The
        // bound is generous so that a loaded machine passes it too.
        EXPECT_LT(ms, 10000) << tc.pattern;
        EXPECT_TRUE(re.limited) << tc.pattern;
        EXPECT_NE(re.error.find("Match given up"), std::string::npos) << re.error;
        // An ordinary text is still matched afterwards.
        EXPECT_EQ(qn::regexec(&re, "aaa"), tc.pattern[1] == 'x' ? 1 : 0) << tc.pattern;
        // The flag belongs to the latest match only, so an ordinary one clears it. In the line
        // above, the 'x' test picks out "(x+x+)+y", which cannot match "aaa".
        EXPECT_FALSE(re.limited);
    }
}

TEST(RegexTest, TheSelfTestFileStopsAtTheFirstWrongResult) {
    const std::string dir = testutil::make_tmpdir("regex");
    ASSERT_FALSE(dir.empty());
    const std::string good = dir + "/good.txt", bad = dir + "/bad.txt";
    // A line is pattern, text and expected result, separated by '%', and "%%" stands for one
    // percent sign. So the third line is the pattern "100%" on the text "xx100%yy". The comment
    // line is skipped, and the pattern that does not compile counts as not matching.
    testutil::write_file(good,
                         "abc%xxabcxx%true\n"
                         "^a%ba%false\n"
                         "100%%%xx100%%yy%true\n"
                         "# a comment line\n"
                         "(bad%x%false\n");
    // The second line expects false although "abc" matches, so the run must stop there and not
    // reach the third.
    testutil::write_file(bad, "abc%abc%true\nabc%abc%false\nabc%abc%true\n");
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    EXPECT_EQ(qn::regex_selftest(good.c_str(), out), 0);
    EXPECT_EQ(qn::regex_selftest(bad.c_str(), out), 1);
    EXPECT_EQ(qn::regex_selftest((dir + "/missing").c_str(), out), -1);
    // Closing the stream brings buf and len up to date, so it has to come before they are read.
    fclose(out);
    // Four results come from the good file and two from the bad one, followed by the failure mark.
    // The missing file prints nothing.
    EXPECT_EQ(std::string(buf, len),
              "Matched ok\nDidn't match\nMatched ok\nDidn't match\n"
              "Matched ok\nMatched ok\n----------------------------FAILED\n");
    // open_memstream() allocates the buffer and leaves it to the caller to free.
    free(buf);
    testutil::remove_tree(dir);
}

}  // namespace
