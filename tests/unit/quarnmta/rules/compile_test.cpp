// Tests of the rules file reader, tokenizer and statement compiler.
#include "rules_fixture.h"

namespace {

using rulestest::captured;
using rulestest::RulesTest;

// Checks the path of a rules text from characters to a compiled program. The Tokenizer tests call
// df_token and df_concat on single strings, and joined turns the token array into one comparable
// line. The RulesTest cases compile whole texts and look at the program's lines and at the
// messages gathered in captured(). That text accumulates, so a test clears it where an older
// message could satisfy a later check.
std::string joined(const mta::TokenArray& ta) {
    std::string out;
    for (size_t i = 0; i < ta.tok.size(); i++) {
        if (i) out += '|';
        // Quoted tokens get their quotes back, so the tables can tell the word a from the string
        // "a".
        out += ta.quoted[i] ? "\"" + ta.tok[i] + "\"" : ta.tok[i];
    }
    return out;
}

// Brackets and operator characters are tokens of their own, so "!=" counts as 2. A quote opens a
// string only at the start of a token. Inside a string the escapes for quote, backslash, \r and \n
// are decoded, while \d keeps its backslash and so reaches a regular expression unchanged.
TEST(Tokenizer, Table) {
    struct Case {
        const char* text;
        int count;
        const char* tokens;
    } cases[] = {
        {"size()>9", 5, "size|(|)|>|9"},
        {"!=", 2, "!|="},
        {"if(size()>1000)", 8, "if|(|size|(|)|>|1000|)"},
        {"if ( size ( ) > 1000 )", 8, "if|(|size|(|)|>|1000|)"},
        {"abc\"d\"", 1, "abc\"d\""},
        {"\"a\"b", 2, "\"a\"|b"},
        {"\"x\\\"y\"", 1, "\"x\"y\""},
        {"\"\\d+\"", 1, "\"\\d+\""},
        {"\"a\\r\\n\\\\\"", 1, "\"a\r\n\\\""},
        {"  \t reject   x\r\n", 2, "reject|x"},
        {"\"open", -1, ""},
        {"\"ends in backslash\\", -1, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        mta::TokenArray ta;
        EXPECT_EQ(mta::df_token(c.text, ta), c.count) << c.text;
        // A count of -1 means the closing quote is missing; the tokens are not compared then.
        if (c.count >= 0) {
            EXPECT_EQ(joined(ta), c.tokens) << c.text;
        }
    }
}

TEST(Tokenizer, RefusesTooManyTokens) {
    std::string t;
    // Each "( " is one token, which makes 999, the most that is accepted. One more gives -2,
    // distinct from the -1 of an open string.
    for (int i = 0; i < 999; i++) t += "( ";
    mta::TokenArray ta;
    EXPECT_EQ(mta::df_token(t, ta), 999);
    t += "x";
    EXPECT_EQ(mta::df_token(t, ta), -2);
}

TEST(Tokenizer, ConcatJoins) {
    mta::TokenArray ta;
    mta::df_token("$s \"a\" + \"b\" + c \"+\" d x +", ta);
    // The ten tokens shrink to three: a, b, c and d are joined across the plus signs, where a
    // quoted "+" joins like a bare one, and the plus at the end is dropped.
    EXPECT_EQ(mta::df_concat(ta), 3);
    EXPECT_EQ(ta.tok[0], "$s");
    EXPECT_EQ(ta.tok[1], "abcd");
    EXPECT_EQ(ta.tok[2], "x");
}

TEST_F(RulesTest, ContinuedStatementCarriesItsLastLine) {
    auto p = compile("# comment\nif (size() > \\\n  5000) \\\n reject big\n");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->lines.size(), 1u);
    EXPECT_EQ(p->lines[0].lineno, 4);
    EXPECT_EQ(p->lines[0].action, mta::A_REJECT);
    EXPECT_EQ(p->lines[0].reason, "big");
    ASSERT_EQ(p->lines[0].elist.size(), 2u);
    // The expression takes two elements: size() carries the operator that links it to the next
    // one, and the number 5000 sits in that one's header field.
    EXPECT_EQ(p->lines[0].elist[0].binop, mta::O_GREATERTHAN);
    EXPECT_EQ(p->lines[0].elist[1].header, 5000);
}

TEST_F(RulesTest, ReaderEdges) {
    // The last statement continues past the end of the file: discarded.
    auto p = compile("accept a\nreject b \\");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->lines.size(), 1u);
    // An empty line ends a continued statement.
    p = compile("print a \\\n\nreject b\n");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->lines.size(), 2u);
    EXPECT_EQ(p->lines[0].reason, "a");
    // The empty line that ends the statement counts as its last, hence 2 and not 1.
    EXPECT_EQ(p->lines[0].lineno, 2);
    // An indented include and an include without a name are comments.
    put("inc.rul", "reject inc\n");
    p = compile("  #include " + path("inc.rul") + "\n#include \nreject x\n");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->lines.size(), 1u);
    EXPECT_EQ(p->lines[0].reason, "x");
}

TEST_F(RulesTest, IncludesCountLinesOnAndNestTenDeep) {
    put("inc.rul", "\n\nreject inc\n");
    // The file name ends at the first blank, even inside the quotes.
    auto p = compile("#include \"" + path("inc.rul") + " trailing\"\nreject after\n");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->lines.size(), 2u);
    EXPECT_EQ(p->lines[0].lineno, 4);  // the include line, then the file's three
    EXPECT_EQ(p->lines[1].lineno, 5);

    // Eleven files deep: the eleventh is not read.
    for (int i = 1; i <= 11; i++) {
        std::string body = "print level" + std::to_string(i) + "\n";
        // Each file includes the next before its own print, so the deepest statement that is read
        // comes first in the program.
        if (i < 11) body = "#include " + path("n" + std::to_string(i + 1) + ".rul") + "\n" + body;
        put("n" + std::to_string(i) + ".rul", body);
    }
    p = compile("#include " + path("n1.rul") + "\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->lines.size(), 10u);
    for (const mta::LINE& l : p->lines) EXPECT_NE(l.reason, "level11");
}

// A bad statement is reported and the compile goes on. Some are dropped and others still leave a
// line: the block whose "if" calls an unknown function keeps all five, so its else and end still
// have their partner.
TEST_F(RulesTest, CompileMessages) {
    struct Case {
        const char* rules;
        size_t lines;
        const char* message;
    } cases[] = {
        {"reject \"open\n", 0, "Terminating quote missing, on line 1,  reject \"open\n"},
        {"reject\n", 1, ""},
        {"if (nosuch(x)) then\nprint a\nelse\nprint b\nend\n", 5,
         "No such function (nosuch) on line 1\nInvalid expression on line 1 nosuch...\n"},
        {"if (nosuch(x)) reject y\nelse\n", 1, "No such function (nosuch) on line 1\n"},
        {"if (size() > 1) then reject y\n", 1,
         "'then' must be the last statement on the line\nUnknown action (then)\n"},
        {"if size() reject\n", 1, "If must be followed by left bracket not (size)\n"},
        {"if (size() reject\n", 1, "If exp must be followed by right bracket not (reject)\n"},
        {"if (size())\n", 1, "Expecting action, e.g. reject,accept,then..\n"},
        {"if (size)\n", 0, "Invalid expression braces on line 1 size...\n"},
        {"if (inpath(x)) reject y\n", 0, "Cant compile expression on line 1 inpath...\n"},
        {"if (rexp(subject,\"(\")) reject y\n", 0, "Regular expression failed at 1 in (()"},
        {"bogus\n", 0, "Invalid statement bogus\n"},
        {"bogus words\n", 0, "Invalid statement (bogus)\n"},
        {"x = 1\n", 0, "Variable name must begin with $ (x) line 1\n"},
        {"$v = a\n$v = b\nprint $v\n", 1, "Duplicate definition of variable ($v) line 2\n"},
        {"if (evalflags(\"A &&\")) reject x\n", 0, "Bad expression: A &&\n"},
    };
    for (const Case& c : cases) {
        captured().clear();
        auto p = compile(c.rules);
        ASSERT_TRUE(p) << c.rules;
        EXPECT_EQ(p->lines.size(), c.lines) << c.rules;
        // An empty message is found in any text, so for the plain "reject" only the number of
        // lines counts.
        EXPECT_NE(captured().find(c.message), std::string::npos) << c.rules << "\n" << captured();
    }
}

TEST_F(RulesTest, StatementShapes) {
    auto p = compile(
        "reject\n"
        "end recipients\nend if\n"
        "if (! isbinary()) accept ok\n"
        "setflag(Spam)\nif (isflag(spam)) reject s\n"
        "set(n,12)\n"
        "$v = \"a b\" + c\nprint $v\nprint \"$v\"\n");
    ASSERT_TRUE(p);
    // Ten statements give nine lines, because the assignment to $v is used up while compiling and
    // leaves none.
    ASSERT_EQ(p->lines.size(), 9u);
    EXPECT_EQ(p->lines[0].reason, "(NULL_TOKEN)");
    EXPECT_EQ(p->lines[1].action, mta::A_RECIPIENTS_END);
    EXPECT_EQ(p->lines[2].action, mta::A_END);
    EXPECT_EQ(p->lines[3].elist[0].isnot, 1);
    // Setting and testing a flag must refer to the same entry, and Spam and spam are one name.
    EXPECT_EQ(p->lines[4].p1, p->lines[5].elist[0].header);
    EXPECT_EQ(p->lines[6].p2, 12);
    EXPECT_EQ(p->lines[7].reason, "a bc");
    // A variable is replaced only where it stands unquoted; "$v" in quotes is plain text.
    EXPECT_EQ(p->lines[8].reason, "$v");
}

// A call that cannot be compiled yields no program at all, even with a good statement before it,
// unlike the errors that only cost their own statement.
TEST_F(RulesTest, FailedCallAbandonsTheCompile) {
    EXPECT_FALSE(compile("reject x\ncall nosuch(a)\n"));
    EXPECT_FALSE(compile("call inpath(x)\n"));
    EXPECT_TRUE(compile("call spamdetect(\"0.5\",r)\n"));
    EXPECT_FALSE(mta::dfilter_compile(""));
    EXPECT_FALSE(mta::dfilter_compile(path("missing.rul")));
    // rfind from position 0 tests the start of the text only; the reason in the second bracket is
    // left open.
    EXPECT_EQ(mta::df().error.rfind("Can't read (" + path("missing.rul") + ") (", 0), 0u);
}

TEST_F(RulesTest, NameTablesFailTheCompileWhenFull) {
    std::string rules;
    // Each statement brings in one new header name, so 90 entries are filled before the limit is
    // tried.
    for (int i = 0; i < 90; i++) rules += "if (exists(h" + std::to_string(i) + ")) reject x\n";
    auto p = compile(rules);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->headers.size(), 90u);
    captured().clear();
    // Subject: and subject are one name: 91 names fit, the 92nd does not.
    EXPECT_TRUE(compile(rules + "if (exists(Subject:)) reject x\nif (exists(subject)) reject y\n"));
    EXPECT_FALSE(compile(rules + "if (exists(a)) reject x\nif (exists(b)) reject y\n"));
    EXPECT_NE(captured().find("Too many different headers in rules file"), std::string::npos);
    std::string flags;
    // The table takes 291 different flags; the next new name fails the whole compile instead of
    // going without an entry.
    for (int i = 0; i < 291; i++) flags += "setflag(f" + std::to_string(i) + ")\n";
    EXPECT_TRUE(compile(flags));
    EXPECT_FALSE(compile(flags + "setflag(last)\n"));
    EXPECT_NE(captured().find("Too many different flags in rules file"), std::string::npos);
}

TEST_F(RulesTest, LongStatementsAreRefusedWhole) {
    std::string big(9990, 'a');
    // Each physical line is short enough to be read whole, but joined they come to nearly 20000
    // characters. The statement is dropped and not cut, and the next one compiles as usual.
    auto p = compile("print " + big + "\\\n" + big + "\nreject after\n");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->lines.size(), 1u);
    EXPECT_EQ(p->lines[0].reason, "after");
    EXPECT_NE(captured().find("Statement too long, on line 2"), std::string::npos);
    // A physical line past its bound is read as several lines.
    p = compile("print " + std::string(20000, 'b') + "\n");
    ASSERT_TRUE(p);
}

TEST_F(RulesTest, TraceShowsStatementsOnlyWhenOn) {
    compile("reject " + std::string(80, 'x') + "\nprint $nope\n");
    EXPECT_EQ(captured().find("dfilter:"), std::string::npos);
    mta::dfilter_trace(1);
    compile("reject " + std::string(80, 'x') + "\nprint $nope\n");
    // Tracing stays on until it is switched off, so this is done before the checks and later
    // compiles stay quiet.
    mta::dfilter_trace(0);
    // The trace shows the first 55 characters of a statement, here "reject " and 48 of the 80 x's,
    // and then three dots.
    EXPECT_NE(captured().find("dfilter: Compile reject " + std::string(48, 'x') + "...\n"),
              std::string::npos);
    EXPECT_NE(captured().find("dfilter: Undefined variable, line 2 variable $nope\n"),
              std::string::npos);
}

}  // namespace
