// strutil_test.cpp - the POP side's string, wildcard and file routines, and
// the library's log calls.
#include "store/strutil.h"

#include <cstring>

#include "shared/lang.h"
#include "store_fixture.h"

namespace {

using namespace storetest;

// Calls the string, wildcard, directory, date, reply and log routines directly and compares their
// results with fixed values. The inputs sit mainly at the edges: full buffers, unclosed quotes and
// brackets, missing directories, control bytes. The tests share the fixture's temporary directory
// and log capture. Those that change process state, such as the umask, the time zone or the clock,
// put it back themselves, because later tests run in the same process.
class StrutilTest : public StoreTest {};

TEST_F(StrutilTest, Strings) {
    char buf[16];
    // The limit counts characters without the terminator, so the buffer needs one byte more: 5
    // stores abcde and a null byte.
    store::ncpy(buf, "abcdefgh", 5);
    EXPECT_STREQ(buf, "abcde");
    std::strcpy(buf, "abc");
    // Here the limit is the total length and not the amount added: abc takes three more characters
    // to reach 6.
    store::ncat(buf, "defghij", 6);
    EXPECT_STREQ(buf, "abcdef");

    char line[] = "  \"two words\" rest";
    char* rest = nullptr;
    EXPECT_STREQ(store::get_nextword(line, &rest), "two words");
    // The rest starts directly after the closing quote, blank included; the next call skips that
    // blank.
    EXPECT_STREQ(rest, " rest");
    EXPECT_STREQ(store::get_nextword(rest, &rest), "rest");
    EXPECT_STREQ(rest, "");
    char open_quote[] = "\"unterminated quote";
    EXPECT_STREQ(store::get_nextword(open_quote, &rest), "unterminated quote");

    char words[] = "a b c d e f g h i j k";
    char* toks[6];
    // Eleven words meet six slots: five are filled, the last holds the null end mark, and the
    // surplus is dropped with a log line.
    EXPECT_EQ(store::token_split(words, toks, " ", 10), 5);
    EXPECT_STREQ(toks[4], "e");
    EXPECT_EQ(toks[5], nullptr);
    EXPECT_TRUE(logged("Too many tokens on line"));
    char runs[] = ",,a,,b,";
    char* t2[10];
    // Runs of separators make no empty tokens, so only a and b count.
    EXPECT_EQ(store::token_split(runs, t2, ",", 14), 2);

    char sp[] = " a b_c ";
    store::strip_spaces(sp);
    EXPECT_STREQ(sp, "ab_c");
    store::strip_(sp);
    EXPECT_STREQ(sp, "abc");
    char up[] = "MiXeD";
    store::mystrlwr(up);
    EXPECT_STREQ(up, "mixed");
    EXPECT_EQ(store::xisnumber("1,234.5*"), 1);
    EXPECT_EQ(store::xisnumber("12a"), 0);
    // A prefix test: the second string must begin the first, and an empty one always does.
    EXPECT_EQ(store::lib_match("example.test", "exam"), 1);
    EXPECT_EQ(store::lib_match("example.test", ""), 1);
    EXPECT_EQ(store::lib_match("ex", "example"), 0);
}

TEST_F(StrutilTest, UserNamesThatMayReachPaths) {
    // 79 characters is the longest accepted name; the list below has one of 80 that is refused.
    const std::string longest(79, 'x');
    for (const std::string& ok : {std::string("u1"), std::string("p1_u1"),
                                  std::string("john.smith"), std::string("a@b"), longest})
        EXPECT_TRUE(store::user_name_ok(ok)) << ok;
    for (const std::string& bad :
         {std::string(""), std::string("a/b"), std::string(".x"), std::string("a..b"),
          std::string(".."), std::string("a\nb"), std::string("a\0b", 3), std::string(80, 'x'),
          std::string("del\x7f")})
        EXPECT_FALSE(store::user_name_ok(bad)) << bad;
}

TEST_F(StrutilTest, Wildcards) {
    struct {
        const char* pattern;
        const char* text;
        int want;
    } cases[] = {
        {"a[b-d]?", "acx", 1},   {"a*", "", 0},         {"*", "", 1},
        {"a[^b]c", "abc", 0},    {"a[^b]c", "axc", 1},  {"[]x]", "]", 1},
        {"[-a]", "-", 1},        {"a\\*", "a*", 1},     {"a\\*", "ab", 0},
        {"*.test", "x.TEST", 0}, {"a*b*c", "aXbYc", 1}, {"[ab", "a", 0},
        {"ab\\", "ab\\", 1},     {"?", "", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store::match_wild(c.pattern, c.text), c.want) << c.pattern << " " << c.text;
    // Many stars against a long text give up early.
    EXPECT_EQ(store::match_wild("*a*a*a*a*a*a*a*a*b", std::string(5000, 'a').c_str()), 0);

    // The last matching entry decides, so order matters: x.bad is refused when the negated entry
    // comes last and accepted when the star does. Unlike match_wild, the entries ignore case.
    EXPECT_EQ(store::list_match("*,!*.bad", "x.bad"), 0);
    EXPECT_EQ(store::list_match("!*.bad,*", "x.bad"), 1);
    EXPECT_EQ(store::list_match("!@*.bad,*.BAD", "X.bad"), 1);
    EXPECT_EQ(store::list_match("a*,b*", "carl"), 0);
    EXPECT_EQ(store::list_match("", "x"), 0);
}

TEST_F(StrutilTest, Listings) {
    mkdir((dir + "/l").c_str(), 0700);
    for (const char* n : {"1.txt", "2.txt", "x.dat", ".hidden.txt"})
        testutil::write_file(dir + "/l/" + n, "");
    std::vector<std::string> names;
    // The third match is .hidden.txt: a leading dot gets no special treatment, unlike in a shell.
    EXPECT_EQ(store::wild_find2((dir + "/l").c_str(), "*.txt", names), 3);
    EXPECT_EQ(store::wild_find_any((dir + "/l").c_str(), "*.dat"), 1);
    EXPECT_EQ(store::wild_find_any((dir + "/l").c_str(), "*.zip"), 0);
    EXPECT_EQ(store::wild_find2((dir + "/none").c_str(), "*", names), 0);
    EXPECT_TRUE(logged("Could not read directory file"));
    EXPECT_EQ(store::dir_exists((dir + "/l").c_str()), 1);
    EXPECT_EQ(store::dir_exists((dir + "/l/1.txt").c_str()), 0);
    EXPECT_EQ(store::file_exists((dir + "/l/1.txt").c_str()), 1);
    EXPECT_EQ(store::file_exists((dir + "/l/nope").c_str()), 0);
    store::File none;
    store::myfclosep(none);
    EXPECT_TRUE(logged("attempted to close null file handle"));
    store::File f(store::myfopen((dir + "/l/1.txt").c_str(), "r"));
    store::myfclosep(f);
    EXPECT_FALSE(static_cast<bool>(f));
}

TEST_F(StrutilTest, FilesDirectoriesAndSpace) {
    const std::string d = dir + "/made";
    const mode_t old = umask(022);
    EXPECT_EQ(store::ux_mymkdir(d.c_str(), 0700), 0);
    EXPECT_EQ(mode_of(d), 0700u);
    // umask returns the previous mask, so this one call both restores the old value and shows that
    // ux_mymkdir left 022 in place.
    EXPECT_EQ(umask(old), 022);  // the process's mask is left as it was
    EXPECT_EQ(store::ux_mymkdir(d.c_str(), 0700), -1);
    testutil::write_file(d + "/f", "");
    // The last two arguments are alternative modes: the second applies by default, the first once
    // files are set to be owned by the user.
    EXPECT_EQ(store::set_permissions((d + "/f").c_str(), 1234, 1234, 0600, 0640), 1);
    EXPECT_EQ(mode_of(d + "/f"), 0640u);
    setting(qn::M_SET_USER_OWNED, "true");
    EXPECT_EQ(store::set_permissions((d + "/f").c_str(), 1234, 1234, 0600, 0640), 1);
    EXPECT_EQ(mode_of(d + "/f"), 0600u);
    EXPECT_GT(store::lib_freespace(dir.c_str()), 0);
    EXPECT_EQ(store::lib_freespace((dir + "/nothing/here").c_str()), -1);
    EXPECT_EQ(store::lib_test_files(300), 300);
    std::vector<std::string> names;
    // No xtest files may remain, so the 300 made by the call above were removed again.
    EXPECT_EQ(store::wild_find2((dir + "/work").c_str(), "xtest*", names), 0);
    std::string h = dir;
    setting(qn::M_HASH_SPOOL, "2");
    EXPECT_EQ(store::add_hash(h, "John"), 1);
    // The directory names are the lower-cased first letters of the user name, appended to the
    // string passed in.
    EXPECT_EQ(h, dir + "/j/o");
    EXPECT_EQ(store::add_hash(h, ""), 0);
}

TEST_F(StrutilTest, DatesAndReplies) {
    qn::clock_set_for_test(1700000000);
    // POSIX zone strings count westward, so CET-1 lies one hour east of UTC: 22:13:20 UTC becomes
    // 23:13:20 +0100.
    setenv("TZ", "CET-1", 1);
    tzset();
    EXPECT_STREQ(store::rcvd_date(), "Tue, 14 Nov 2023 23:13:20 +0100");
    setting(qn::M_TIMEZONE, "GMT");
    // The setting replaces only the zone text; the hour shown is still the local one.
    EXPECT_STREQ(store::rcvd_date(), "Tue, 14 Nov 2023 23:13:20 GMT");
    unsetenv("TZ");
    tzset();
    qn::clock_release_for_test();

    EXPECT_STREQ(store::my_lang_get("+OK bye"), "+OK bye");
    const std::string lang = dir + "/lang.txt";
    // Lines come in pairs, the original followed by its translation. The lookup leaves out a
    // leading +OK or -ERR and puts it back afterwards, so one pair serves both replies.
    testutil::write_file(lang, "bye\nau revoir\n%s has %d mail messages\n%s a %d messages\n");
    qn::lang_init();
    setting(qn::M_LANGUAGE_FILE_QUARNBOX, lang.c_str());
    EXPECT_STREQ(store::my_lang_get("+OK bye"), "+OK au revoir");
    EXPECT_STREQ(store::my_lang_get("-ERR bye"), "-ERR au revoir");
    EXPECT_STREQ(store::my_lang_get("bye"), "au revoir");
    // The format string itself is looked up before values are filled in, so a translation must
    // keep the same conversions in the same order.
    EXPECT_STREQ(store::my_lang_get("+OK %s has %d mail messages"), "+OK %s a %d messages");
}

TEST_F(StrutilTest, LogLevelsSinkAndControlBytes) {
    // Drops the debug level set by the fixture, so the default applies, under which info lines are
    // not logged.
    store::storelog_reset_for_test();
    store::log_set_sink(capture);
    logs().clear();
    store::log_info("hidden");
    store::log_error("shown %s", "a\nforged line\x1b[2J");
    ASSERT_EQ(logs().size(), 1u);
    // The newline becomes a space and the escape byte a question mark, so one call cannot produce
    // a second log line or send terminal commands.
    EXPECT_EQ(logs()[0].text, "shown a forged line?[2J");
    EXPECT_EQ(logs()[0].level, store::LOG_ERROR);
    store::set_loglvl(store::get_loglvl_id("normal"));
    store::log_info("now");
    store::log_debug("not yet");
    EXPECT_EQ(logs().size(), 2u);
    EXPECT_STREQ(store::get_loglvl_name(store::get_loglvl()), "info");
    std::string big(2000, 'x');
    store::log_error("%s", big.c_str());
    EXPECT_EQ(logs().back().text.size(), static_cast<std::size_t>(store::kLogLineMax));
    store::set_loglvl(store::get_loglvl_id("loud"));
    EXPECT_LT(store::get_loglvl(), 0);
    store::set_loglvl(store::LOG_DEBUG);
    // Once an unknown name has made the level negative, setting a valid one has no effect; the log
    // reset in TearDown clears this for later tests.
    EXPECT_LT(store::get_loglvl(), 0);
    EXPECT_STREQ(store::get_loglvl_name(1), "");
    EXPECT_TRUE(store::store_host().complete());
}

}  // namespace
