// lang_test.cpp - translation files on real files in a temporary directory:
// the pairs format with its comments, end and escapes, lookups, the cache of
// two files, files that cannot be used, and malformed files (long lines,
// NUL bytes, translations that change their printf conversions, too many
// pairs), also with the list server's longer lines and tab escape.
#include "shared/lang.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "shared/lang_internal.h"
#include "testutil.h"

namespace {

std::vector<std::string> g_msgs;

int capture_msg(const char* fmt, ...) {
    char buf[2000];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_msgs.emplace_back(buf);
    return 0;
}

bool said(const std::string& needle) { return testutil::any_contains(g_msgs, needle); }

class Lang : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("lang_");
        ASSERT_FALSE(dir_.empty());
        g_msgs.clear();
        qn::lang_reset_for_test();
        qn::lang_init({.msg = capture_msg});
    }
    void TearDown() override {
        qn::lang_reset_for_test();
        testutil::remove_tree(dir_);
    }
    std::string file(const std::string& name, const std::string& text) const {
        const std::string p = dir_ + "/" + name;
        testutil::write_file(p, text);
        return p;
    }
    static std::string get(const char* text) { return qn::lang_get(text); }

    std::string dir_;
};

// The file format, one file per row: what each text translates to.
TEST_F(Lang, PairsCommentsEndAndEscapes) {
    struct Lookup {
        const char* text;
        const char* want;
    };
    struct Case {
        const char* what;
        std::string file;
        std::vector<Lookup> lookups;
    };
    const std::vector<Case> cases = {
        {"pairs",
         "Hello\nBonjour\nBye\nAdieu\n",
         {{"Hello", "Bonjour"}, {"Bye", "Adieu"}, {"x", "x"}}},
        {"CR LF line ends", "Hello\r\nBonjour\r\n", {{"Hello", "Bonjour"}}},
        {"no line end at the end", "Hello\nBonjour", {{"Hello", "Bonjour"}}},
        {"first translation empty",
         "Hello\n\nBye\nAdieu\n",
         {{"Hello", "Hello"}, {"Bye", "Adieu"}}},
        {"ends after a text", "Hello\nBonjour\nBye", {{"Hello", "Bonjour"}, {"Bye", "Bye"}}},
        {"comment before a text",
         "# greetings\nHello\nBonjour\n",
         {{"Hello", "Bonjour"}, {"# greetings", "# greetings"}}},
        {"comment as translation", "Hello\n# not a comment\n", {{"Hello", "# not a comment"}}},
        {"empty line ends the file",
         "Hello\nBonjour\n\nBye\nAdieu\n",
         {{"Hello", "Bonjour"}, {"Bye", "Bye"}}},
        {"escapes",
         "Line one\\nline two\nLigne un\\r\\nligne deux\\t\\x\\\n",
         {{"Line one\nline two", "Ligne un\r\nligne deux\\t\\x\\"}}},
        {"backslash before the escape", "a\\\\nb\nok\n", {{"a\\\nb", "ok"}}},
        {"first equal text wins", "Hello\nBonjour\nHello\nSalut\n", {{"Hello", "Bonjour"}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qn::lang_init();
        ASSERT_EQ(qn::lang_read(file("f" + std::to_string(n++), c.file).c_str()), 1);
        for (const Lookup& l : c.lookups) EXPECT_EQ(get(l.text), l.want) << l.text;
    }
}

TEST_F(Lang, AMissTellsTheTextAndTheNumberOfPairs) {
    ASSERT_EQ(qn::lang_read(file("fr", "a\nb\nc\nd\n").c_str()), 1);
    const char* text = "Not there %s";
    EXPECT_EQ(qn::lang_get(text), text);
    EXPECT_TRUE(said("No language translation for Not there %s\n tried 2"));
}

// Two files stay cached: asking again uses the entry without reading, a
// third file replaces the one loaded first.
TEST_F(Lang, TheCacheKeepsTheTwoLatestFiles) {
    const std::string a = file("a", "Hello\nA\n");
    const std::string b = file("b", "Hello\nB\n");
    const std::string c = file("c", "Hello\nC\n");
    ASSERT_EQ(qn::lang_read(a.c_str()), 1);
    EXPECT_TRUE(said("using blank entry 0 in cache"));
    ASSERT_EQ(qn::lang_read(b.c_str()), 1);
    EXPECT_TRUE(said("using blank entry 1 in cache"));
    EXPECT_EQ(get("Hello"), "B");

    testutil::write_file(a, "Hello\nA2\n");  // not read again while cached
    g_msgs.clear();
    ASSERT_EQ(qn::lang_read(a.c_str()), 1);
    EXPECT_TRUE(said("already cached - entry 0"));
    EXPECT_EQ(get("Hello"), "A");

    g_msgs.clear();
    ASSERT_EQ(qn::lang_read(c.c_str()), 1);
    EXPECT_TRUE(said("found oldest entry 0 in cache"));
    EXPECT_TRUE(said("clearing cache 0"));
    EXPECT_TRUE(said("setting cache 0"));
    EXPECT_EQ(get("Hello"), "C");
    EXPECT_EQ(qn::lang_state().cache[0].domain, c);

    ASSERT_EQ(qn::lang_read(b.c_str()), 1);
    EXPECT_TRUE(said("already cached - entry 1"));
    EXPECT_EQ(get("Hello"), "B");
    ASSERT_EQ(qn::lang_read(a.c_str()), 1);  // replaces b, loaded before c
    EXPECT_TRUE(said("found oldest entry 1 in cache"));
    EXPECT_EQ(get("Hello"), "A2");

    // lang_init empties both.
    qn::lang_init();
    EXPECT_EQ(qn::lang_state().cache[0].np + qn::lang_state().cache[1].np, 0);
}

// Translation off: an empty path, a file that cannot be opened (which
// leaves the cache as it was), lang_english; the next good read turns it on.
TEST_F(Lang, TranslationOffAndOnAgain) {
    const std::string a = file("a", "Hello\nBonjour\n");
    ASSERT_EQ(qn::lang_read(a.c_str()), 1);
    EXPECT_EQ(get("Hello"), "Bonjour");

    EXPECT_EQ(qn::lang_read(""), 0);
    EXPECT_EQ(get("Hello"), "Hello");
    ASSERT_EQ(qn::lang_read(a.c_str()), 1);
    EXPECT_EQ(get("Hello"), "Bonjour");

    const std::string missing = dir_ + "/missing";
    EXPECT_EQ(qn::lang_read(missing.c_str()), 0);
    EXPECT_TRUE(said("could not open language file " + missing));
    EXPECT_EQ(get("Hello"), "Hello");
    EXPECT_EQ(qn::lang_read(dir_.c_str()), 0);  // a directory is no file either
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(qn::lang_read((dir_ + "/fifo").c_str()), 0);  // nor a FIFO: no stall
    EXPECT_EQ(qn::lang_state().cache[1].np, 0);
    EXPECT_EQ(qn::lang_state().cache[1].domain, "");

    ASSERT_EQ(qn::lang_read(a.c_str()), 1);
    qn::lang_english();
    EXPECT_EQ(get("Hello"), "Hello");
    ASSERT_EQ(qn::lang_read(a.c_str()), 1);
    EXPECT_EQ(get("Hello"), "Bonjour");
}

TEST_F(Lang, CallsOutOfOrderTranslateNothing) {
    EXPECT_EQ(get("Hello"), "Hello");
    EXPECT_TRUE(said("lang_get was called before lang_read"));
    qn::lang_reset_for_test();
    qn::lang_init({.msg = capture_msg});
    qn::lang_state().initialised = false;
    g_msgs.clear();
    EXPECT_EQ(qn::lang_read(file("a", "Hello\nBonjour\n").c_str()), 0);
    EXPECT_EQ(get("Hello"), "Hello");
    EXPECT_TRUE(said("cannot use language translation without calling lang_init"));
}

// Lines over the limit drop their pair whole; the lines after them keep
// their pairing.  The list server's options allow longer lines and "\t".
TEST_F(Lang, LongLinesDropTheirPairOnly) {
    const std::string at(qn::kLangLineMax, 'a');
    const std::string over(qn::kLangLineMax + 1, 'b');
    const std::string huge(100000, 'c');
    const std::string text = at + "\r\nfits\r\n" + over + "\ntoo long\nnext\nsuivant\n" + "x\n" +
                             huge + "\nlast\ndernier\n";
    const std::string p = file("long", text);
    ASSERT_EQ(qn::lang_read(p.c_str()), 1);
    EXPECT_EQ(get(at.c_str()), "fits");
    EXPECT_EQ(get(over.c_str()), over);
    EXPECT_EQ(get("next"), "suivant");
    EXPECT_EQ(get("x"), "x");
    EXPECT_EQ(get("last"), "dernier");
    EXPECT_EQ(qn::lang_state().cache[0].np, 3);
    EXPECT_TRUE(said("line 3 longer than 510 characters, pair ignored"));
    EXPECT_TRUE(said("line 8 longer than 510 characters, pair ignored"));
    for (const auto& v : qn::lang_state().cache[0].value) EXPECT_LE(v.size(), qn::kLangLineMax);

    qn::lang_init({.line_max = qn::kLangListLineMax, .tab_escapes = true, .msg = capture_msg});
    const std::string list_text(15998, 'l');
    ASSERT_EQ(qn::lang_read(file("list", over + "\nlong\\tenough\n" + list_text + "\nok\n" +
                                             std::string(15999, 'm') + "\nno\n")
                                .c_str()),
              1);
    EXPECT_EQ(get(over.c_str()), "long\tenough");
    EXPECT_EQ(get(list_text.c_str()), "ok");
    EXPECT_EQ(qn::lang_state().cache[0].np, 2);
}

// A translation must take the same printf arguments as its text, because
// callers print through it; %n never.  Pairs that do not are dropped.
TEST_F(Lang, TranslationsKeepTheFormatOfTheirText) {
    struct Case {
        const char* text;
        const char* translation;
        bool kept;
    };
    const Case cases[] = {
        {"Message to %s failed", "Le message pour %s a échoué", true},
        {"%d of %s", "%i de %s", true},
        {"%5.2f%% used", "%.1f%% utilisé", true},
        {"size %ld", "taille %lu", true},
        {"%-*s|", "%*s|", true},
        {"plain", "100%% sûr", true},
        {"Message to %s failed", "Le message %d", false},
        {"Message to %s failed", "Le message pour %s %s", false},
        {"%d of %s", "%s de %d", false},
        {"plain", "%s", false},
        {"count %d", "compte %d%n", false},
        {"size %ld", "taille %d", false},
        {"%s", "%1$s", false},
        {"%s", "dangling %", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " -> " + c.translation);
        EXPECT_EQ(qn::lang_keeps_format(c.text, c.translation), c.kept);
        qn::lang_init();
        ASSERT_EQ(qn::lang_read(file("fmt" + std::to_string(n++),
                                     std::string(c.text) + "\n" + c.translation + "\n")
                                    .c_str()),
                  1);
        EXPECT_EQ(get(c.text), c.kept ? c.translation : c.text);
    }
    EXPECT_TRUE(said("changes the % conversions of its text, pair ignored"));
}

TEST_F(Lang, MalformedFilesStayBounded) {
    // A NUL byte drops its pair.
    std::string text = "Hello\nBon";
    text.push_back('\0');
    text += "jour\nBye\nAdieu\n";
    ASSERT_EQ(qn::lang_read(file("nul", text).c_str()), 1);
    EXPECT_EQ(get("Hello"), "Hello");
    EXPECT_EQ(get("Bye"), "Adieu");
    EXPECT_TRUE(said("line 2 holds a NUL byte, pair ignored"));

    // At most 1000 pairs are loaded.
    std::string many;
    for (int i = 0; i <= qn::kLangPairs; ++i)
        many += "t" + std::to_string(i) + "\nv" + std::to_string(i) + "\n";
    ASSERT_EQ(qn::lang_read(file("many", many).c_str()), 1);
    EXPECT_EQ(qn::lang_state().cache[1].np, qn::kLangPairs);
    EXPECT_EQ(get("t999"), "v999");
    EXPECT_EQ(get("t1000"), "t1000");

    // An empty file loads no pairs and translates nothing.
    ASSERT_EQ(qn::lang_read(file("empty", "").c_str()), 1);
    EXPECT_EQ(get("Hello"), "Hello");
}

}  // namespace
