// wildrep_test.cpp - wildcard substitution: matching and expansion as a
// table of rules, the whole-text rule that keeps a rule for one domain away
// from addresses that only begin like it, the bounds, and the token splitter
// and bounded copy that share the unit.
#include "shared/wildrep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct WildCase {
    const char* text;
    const char* pattern;
    const char* tmpl;
    int rc;
    const char* result;
};

TEST(Wildrep, MatchesAndExpands) {
    const WildCase cases[] = {
        // The part keeps the text's own case; matching ignores it.
        {"Joe.OLD", "*.old", "%1.new", 1, "Joe.new"},
        {"Joe@Old.Example", "*@old.example", "%1@new.example", 1, "Joe@new.example"},
        {"a.old.old", "*.old", "%1", 1, "a.old"},
        {"axb", "a*b", "[%1]", 1, "[x]"},
        {"ab", "a*b", "[%1]", 1, "[]"},
        {"abxb", "a*b", "[%1]", 1, "[bx]"},
        // A leading star that matched nothing gives no part.
        {"xyz", "*x*", "%1", 1, "yz"},
        {"xyz", "*x*", "%2", 1, "%2"},
        {"abc", "*abc", "%1", 1, "%1"},
        {"zabc", "*abc", "%1", 1, "z"},
        // Several parts, numbered in order; an empty part between pieces counts.
        {"john.smith@host.example", "*.*@*", "%3:%2:%1", 1, "host.example:smith:john"},
        {"ab", "*a*b", "<%1>", 1, "<>"},
        {"user@a.test", "*@a.test", "%1@b.test", 1, "user@b.test"},
        {"anything", "*", "x", 0, "anything"},
        {"anything", "", "x", 0, "anything"},
        {"anything", "***", "x", 0, "anything"},
        {"exact", "exact", "same", 1, "same"},
        {"EXACT", "exact", "same", 1, "same"},
        {"x", "a*b", "y", 0, "x"},
        // Percent signs that are not references are copied with what follows.
        {"a.old", "*.old", "100%", 1, "100%"},
        {"a.old", "*.old", "%%1", 1, "%%1"},
        {"a.old", "*.old", "%0%1", 1, "%0a"},
        {"a.old", "*.old", "%x%1", 1, "%xa"},
        {"a.old", "*.old", "", 1, ""},
    };
    for (const WildCase& c : cases) {
        std::string out;
        EXPECT_EQ(qn::wildrep(c.text, c.pattern, c.tmpl, out), c.rc)
            << c.text << " ~ " << c.pattern;
        EXPECT_EQ(out, c.result) << c.text << " ~ " << c.pattern << " -> " << c.tmpl;
    }
}

// A pattern that does not end with a star must end where the text ends.
TEST(Wildrep, PatternMatchesTheWholeText) {
    const WildCase cases[] = {
        {"x@old.example.evil.net", "*@old.example", "%1@new.example", 0, "x@old.example.evil.net"},
        {"axbyz", "a*b", "%1", 0, "axbyz"},
        {"exactly", "exact", "y", 0, "exactly"},
        {"x@old.example", "*@old.example*", "%1|%2", 1, "x|"},
        {"x@old.example.evil.net", "*@old.example*", "%1|%2", 1, "x|.evil.net"},
        {"pre-x@old.example", "x@*", "%1", 0, "pre-x@old.example"},
    };
    for (const WildCase& c : cases) {
        std::string out;
        EXPECT_EQ(qn::wildrep(c.text, c.pattern, c.tmpl, out), c.rc) << c.text;
        EXPECT_EQ(out, c.result) << c.text;
    }
}

TEST(Wildrep, Bounds) {
    // The text is compared and copied up to 1023 characters.
    const std::string longtext(1500, 'q');
    std::string out;
    EXPECT_EQ(qn::wildrep(longtext, "nomatch*", "x", out), 0);
    EXPECT_EQ(out.size(), qn::kWildTextMax);

    // The tail a trailing star takes is at most 999 characters.
    EXPECT_EQ(qn::wildrep("a" + std::string(1100, 'b'), "a*", "%1", out), 1);
    EXPECT_EQ(out.size(), qn::kWildTailMax);

    // Copying stops at 501 characters, but a part begun before is whole.
    const std::string tmpl = std::string(500, 't') + "%1%1";
    EXPECT_EQ(qn::wildrep("a" + std::string(600, 'p'), "a*", tmpl, out), 1);
    EXPECT_EQ(out.size(), 1100u);
    EXPECT_LE(out.size(), qn::kWildResultRoom);

    // More pieces than the usual handful still match as a whole.
    std::string pat, text;
    for (int i = 0; i < 20; i++) {
        pat += "*" + std::to_string(i);
        text += "-" + std::to_string(i);
    }
    EXPECT_EQ(qn::wildrep(text, pat, "%1%2%9", out), 1);
    EXPECT_EQ(out, "---");
}

TEST(Wildrep, TokenSplit) {
    struct SplitCase {
        const char* text;
        const char* seps;
        int limit;
        std::vector<std::string> pieces;
    };
    const SplitCase cases[] = {
        {"a b  c", " ", 20, {"a", "b", "c"}},
        {"  ,a,,b, ", " ,", 20, {"a", "b"}},
        {"", " ", 20, {}},
        {"   ", " ", 20, {}},
        {"a b c d", " ", 7, {"a", "b"}},  // at most limit - 5 pieces
        {"a b", " ", 5, {}},
        {"abc", "", 20, {"abc"}},
    };
    for (const SplitCase& c : cases) {
        std::string buf = c.text;
        char* pieces[32];
        int n = qn::w_token_split(buf.data(), pieces, c.seps, c.limit);
        ASSERT_EQ(n, static_cast<int>(c.pieces.size())) << c.text;
        for (int i = 0; i < n; i++) EXPECT_EQ(pieces[i], c.pieces[i]) << c.text;
    }
}

TEST(Wildrep, BoundedCopy) {
    char buf[8];
    qn::w_ncpy(buf, "abcdefghij", 5);
    EXPECT_STREQ(buf, "abcde");
    qn::w_ncpy(buf, "ab", 5);
    EXPECT_STREQ(buf, "ab");
    qn::w_ncpy(buf, nullptr, 5);
    EXPECT_STREQ(buf, "");
}

}  // namespace
