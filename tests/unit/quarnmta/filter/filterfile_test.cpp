// Tests of the filter file: reading the rules, checking header and body
// lines and attachment names, the hit a message keeps, and the listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quarnmta/commands/cmd_fixture.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/filter/filter_internal.h"

namespace {

// The rules live outside the fixture and are reached through free functions, so a test first
// replaces them with load() and then asks about lines or names. What one test loads would stay in
// force for the next if TearDown did not free it.
class FilterFileTest : public cmdtest::CmdTest {
  protected:
    void TearDown() override {
        mta::filter_free();
        CmdTest::TearDown();
    }
    // Loads the lines as the filter file; the result of filter_init.
    int load(const std::vector<std::string>& lines) {
        std::string text;
        // Each line gets its own newline, so load({}) leaves an empty file that exists, which is a
        // different case from a path with no file.
        for (const std::string& l : lines) text += l + "\n";
        write_file("qnfilter.txt", text);
        return mta::filter_init((work_ + "qnfilter.txt").c_str(), 1);
    }
    // The result is the number of the deciding rule, negative for reject and positive for accept,
    // or 0 when none matches. A body of 1 asks the body rules, 0 the header rules.
    int check(const std::string& line, int body, std::string* desc = nullptr) {
        return mta::filter_checkline(line, body, desc);
    }
};

TEST_F(FilterFileTest, RulesAreNumberedInFileOrderAndBadLinesSkipped) {
    EXPECT_EQ(load({"reject body spam",              // 1
                    "# a comment",                   //
                    "accept body counted",           // 2, not stored
                    "reject Subject: xy",            // pattern too short: no rule
                    "frobnicate body words",         // unknown action
                    "Reject_Nocase Subject: offer",  // 3
                    "accept_case attachment a.exe",  // 4
                    "reject"}),
              1);
    // The comment, the two-character pattern, the unknown action and the bare "reject" take no
    // number. "accept body" does take number 2 although it is not stored, so the Subject rule
    // after it is 3 and the attachment rule 4.
    EXPECT_EQ(mta::filter_count(), 4);
    EXPECT_EQ(mta::dospam(), 1);
    EXPECT_EQ(check("this is spam", 1), -1);
    EXPECT_EQ(check("counted", 1), 0);  // an accept body rule never matches
    std::string desc;
    EXPECT_EQ(check("Subject: special OFFER", 0, &desc), -3);
    // The description is rebuilt from the stored rule: the action loses its "_Nocase" suffix and
    // the pattern is shown with the stars that let it match anywhere in the value.
    EXPECT_EQ(desc, "reject Subject: *offer*");
    // An empty file is a valid load that replaces the four rules, so the result and dospam() both
    // drop to 0.
    EXPECT_EQ(load({}), 0);
    EXPECT_EQ(mta::dospam(), 0);
    EXPECT_EQ(mta::filter_init((work_ + "missing").c_str(), 1), 0);
}

TEST_F(FilterFileTest, HeaderRules) {
    // "$BLANK" in quotes stands for a header value that is empty or blanks alone. Rule 1 also
    // shows that the colon after the header name may be left out.
    load({"reject Subject \"$BLANK\"",           // 1
          "reject_case From: *Boss*",            // 2
          "accept_nocase From: *friend*",        // 3
          "reject To: \"exact@example.org\""});  // 4
    // want is signed as in check(). For "From: the Boss, a FRIEND" both rule 2 (reject) and rule 3
    // (accept) match, and 3 is the higher number, so the result is +3.
    struct Case {
        const char* line;
        int want;
    } cases[] = {
        {"Subject:", -1},
        {"Subject:    ", -1},
        {"Subject: x", 0},
        {"subject:", -1},  // header names in any case
        {"From: the Boss", -2},
        {"From: the boss", 0},            // case-sensitive
        {"From: the Boss, a FRIEND", 3},  // the higher number wins
        {"To: exact@example.org", -4},
        {"To: <exact@example.org>", 0},  // quoted: the whole value
        {" From: the Boss", 0},          // a continuation line is not a header
        {"From the Boss", 0},            // no colon
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.line, 0), c.want) << c.line;
}

TEST_F(FilterFileTest, BodyRules) {
    // Rule 1 has no suffix and still finds "ABC", so a body rule ignores case unless it says
    // "_case". Its three characters are also the shortest pattern that makes a rule.
    load({"reject body abc", "reject_case body Viagra", "reject_nocase body lottery win"});
    struct Case {
        const char* line;
        int want;
    } cases[] = {
        {"abc", -1},  // exactly three characters
        {"xxABCyy", -1},
        {"ab", 0},
        {"buy Viagra", -2},
        {"buy viagra", 0},
        {"a LOTTERY WIN here", -3},
        {"lottery wi", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.line, 1), c.want) << c.line;
    // The hash of three bytes ignores case, so "Viagra" and "viagra" hash alike. Case-sensitive
    // rule 2 therefore has to be decided by comparing the text, which is why "buy viagra" gives 0
    // above.
    EXPECT_EQ(mta::body_hash('a', 'b', 'c'), mta::body_hash('A', 'B', 'C'));
}

TEST_F(FilterFileTest, AttachmentRules) {
    load({"reject attachment *.exe",        // 1
          "reject_case attachment *.SCR",   // 2
          "reject attachment .pif",         // 3
          "accept attachment setup.exe"});  // 4
    // want is the number of the rejecting rule, here positive, or -1 for none. "setup.exe" matches
    // rule 1 and rule 4; the accept has the higher number, so nothing is recorded.
    struct Case {
        const char* name;
        int want;
    } cases[] = {
        {"virus.exe", 1}, {"VIRUS.EXE", 1}, {"setup.exe", -1},  {"shot.SCR", 2},
        {"shot.scr", -1}, {"a.pif.txt", 3}, {"readme.txt", -1},
    };
    for (const Case& c : cases) {
        // The channel keeps the last hit, so it is put back to -1 before each name. Otherwise the
        // 1 left by "VIRUS.EXE" could pass for a result of "setup.exe".
        chan().content.mime.mimebadattach = -1;
        mta::cmd_checkattachname(kChan, c.name);
        EXPECT_EQ(chan().content.mime.mimebadattach, c.want) << c.name;
    }
    // The stored pattern gains a star at each end where it has none. That is also why ".pif" is
    // found in the middle of "a.pif.txt".
    EXPECT_STREQ(mta::cmd_attrulestring(1), "reject attachment *.exe*");
    EXPECT_STREQ(mta::cmd_attrulestring(4), "accept attachment *setup.exe*");
    EXPECT_STREQ(mta::cmd_attrulestring(9), "(unknown)");
}

TEST_F(FilterFileTest, LongLinesAreOneRule) {
    // The line is 12 + 300 + 16 = 328 characters long and its tail reads like a rule. A reader
    // that cut it before the tail would count two rules and then reject the bare "reject body
    // tail".
    const std::string pattern(300, 'q');
    load({"reject body " + pattern + "reject body tail"});
    EXPECT_EQ(mta::filter_count(), 1);
    EXPECT_EQ(check("reject body tail", 1), 0);
    EXPECT_EQ(check(pattern + "reject body tail", 1), -1);
}

TEST_F(FilterFileTest, TheLatestMatchingRuleOfTheMessageCounts) {
    // The same two rules are loaded in both orders. In the first, the From line sets 2 and the
    // later body match of rule 1 does not replace it; in the second, the hit goes from 1 to -2.
    // The rule number decides, not the order of the lines.
    for (const auto& [rules, want] : std::vector<std::pair<std::vector<std::string>, int>>{
             {{"reject body cheap", "accept From: *friend*"}, 2},
             {{"accept From: *friend*", "reject body cheap"}, -2}}) {
        load(rules);
        // The reset clears the hit left by the previous order of rules, which would otherwise
        // compete with the new one.
        mta::chan_rset(kChan);
        mta::CChan& ch = chan();
        // gothdr tells cmd_filterline which rules to ask: header rules while it is 0, body rules
        // once it is 1.
        ch.content.gothdr = 0;
        mta::cmd_filterline(kChan, "From: a friend");
        ch.content.gothdr = 1;
        mta::cmd_filterline(kChan, "cheap stuff");
        // A line that matches nothing must leave the recorded hit as it is.
        mta::cmd_filterline(kChan, "nothing here");
        EXPECT_EQ(ch.content.filterhit, want);
    }
}

TEST_F(FilterFileTest, Listing) {
    EXPECT_EQ(mta::filter_listing(""),
              (std::vector<std::string>{"", "Active Filters",
                                        "-------------------------------------------------", "None",
                                        "-------------------------------------------------"}));
    load({"reject Subject: offer", "reject_case body Spam", "accept attachment *.txt",
          "reject_case attachment *.EXE"});
    // The list is grouped by header, body and attachment rules, so 4 stands before 3. Without a
    // suffix the case handling depends on the kind: Subject rule 1 is case sensitive, attachment
    // rule 3 is not.
    EXPECT_EQ(mta::filter_listing(""),
              (std::vector<std::string>{"", "Active Filters",
                                        "-------------------------------------------------",
                                        "   1: reject Subject: *offer* (case sensitive)",
                                        "   2: reject body Spam (case sensitive)",
                                        "   4: reject attachment *.EXE* (case sensitive)",
                                        "   3: accept attachment *.txt* (case insensitive)",
                                        "-------------------------------------------------"}));
    // A number selects one rule and drops the heading and rulers. In this form a header pattern is
    // put in quotes.
    EXPECT_EQ(mta::filter_listing("1"),
              (std::vector<std::string>{"   1: reject Subject: \"*offer*\" (case sensitive)"}));
    EXPECT_EQ(mta::filter_listing("3"),
              (std::vector<std::string>{"   3: accept attachment *.txt* (case insensitive)"}));
    EXPECT_EQ(mta::filter_listing("7"),
              (std::vector<std::string>{"There does not appear to be a rule with that number"}));
    // Text that is not a number keeps the rules that contain it, with heading and rulers as in the
    // full list.
    EXPECT_EQ(mta::filter_listing("txt"),
              (std::vector<std::string>{"", "Active Filters",
                                        "-------------------------------------------------",
                                        "   3: accept attachment *.txt* (case insensitive)",
                                        "-------------------------------------------------"}));
    // show_filters writes the same lines to the control channel.
    cmdtest::written()[kChan].clear();
    mta::show_filters(kChan, "2");
    EXPECT_EQ(cmdtest::written()[kChan], "   2: reject body Spam (case sensitive)\r\n");
}

TEST_F(FilterFileTest, ListingStopsAtFiveHundred) {
    std::vector<std::string> lines;
    // Patterns of different first bytes, so that each has a chain of its own.
    for (int i = 0; i < 600; i++) {
        char p[16];
        snprintf(p, sizeof p, "%03dword", i);
        lines.push_back(std::string("reject body ") + p);
    }
    lines.push_back("reject attachment *.exe");
    load(lines);
    const std::vector<std::string> out = mta::filter_listing("");
    int bodies = 0, attachments = 0, notes = 0;
    for (const std::string& l : out) {
        // A comparison adds 0 or 1 to the counter. The leading colon ties the match to the text
        // right after the rule number.
        bodies += l.find(": reject body ") != std::string::npos;
        attachments += l.find(": reject attachment ") != std::string::npos;
        notes += l == "Only the first 500 filters could be shown";
    }
    // The body chains stop after the one that passes 500; the attachment
    // rules still follow.
    EXPECT_GT(bodies, 500);
    EXPECT_LT(bodies, 600);
    EXPECT_EQ(attachments, 1);
    EXPECT_EQ(notes, 1);
    EXPECT_EQ(out.back(), "-------------------------------------------------");
}

// A missing file means no rules and says so; a file that is there but
// cannot be read keeps the rules in force, and says so.
TEST_F(FilterFileTest, LoadAndReload) {
    ASSERT_EQ(load({"reject body spam"}), 1);
    const std::string path = work_ + "qnfilter.txt";
    unlink(path.c_str());
    // A directory in place of the file opens the "exists but cannot be read" case even for root,
    // whom permission bits would not stop.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // there, and no file to read
    EXPECT_EQ(mta::filter_init(path.c_str(), 1), 1);
    EXPECT_EQ(mta::dospam(), 1);
    EXPECT_EQ(check("this is spam", 1), -1);
    EXPECT_NE(log().find("could not be read (Is a directory): 1 filter rules stay in force"),
              std::string::npos);
    rmdir(path.c_str());
    // With the directory gone the path is missing, and the same call that kept the rule before now
    // drops it.
    EXPECT_EQ(mta::filter_init(path.c_str(), 1), 0);
    EXPECT_EQ(mta::dospam(), 0);
    EXPECT_EQ(check("this is spam", 1), 0);
    EXPECT_NE(log().find("** Filter file " + path + " does not exist: no filter rules"),
              std::string::npos);
}

// The body rules see every text part, wherever it stands, and no line of
// an attachment or of a part that is not text.
TEST_F(FilterFileTest, BodyRulesSeeEveryTextPart) {
    load({"reject body forbidden"});
    qn::qnc_put(qn::M_EXTRACT_MIME, (work_ + "x").c_str());
    struct Case {
        const char* what;
        std::vector<std::string> body;
        bool hit;
    } cases[] = {
        {"after a blank line in the preamble",
         {"preamble", "", "--B", "Content-Type: text/plain", "", "forbidden word", "--B--"},
         true},
        {"after an image part",
         {"--B", "Content-Type: image/gif", "", "R0lGODlh", "--B", "Content-Type: text/plain", "",
          "forbidden word", "--B--"},
         true},
        {"inside an attachment",
         {"--B", "Content-Type: text/plain; name=notes.txt", "", "forbidden word", "--B--"},
         false},
        {"inside a part that is not text",
         {"--B", "Content-Type: application/x-data", "", "forbidden word", "--B--"},
         false},
    };
    for (const Case& c : cases) {
        mta::chan_rset(kChan);
        mta::CChan& ch = chan();
        for (const char* l : {"Content-Type: multipart/mixed; boundary=B", ""}) {
            // The scanner has to see a line before the filter does, because the filter relies on
            // the part state the scanner has just set to know whether the line is text.
            mta::mime_checkline(kChan, l, 0);
            mta::cmd_filterline(kChan, l);
        }
        ch.content.gothdr = 1;
        for (const std::string& l : c.body) {
            mta::mime_checkline(kChan, l.c_str(), 1);
            // A body pattern has at least three characters, so a line of one or two cannot match
            // and is not passed on.
            if (l.size() > 2) mta::cmd_filterline(kChan, l.c_str());
        }
        EXPECT_EQ(ch.content.filterhit < 0, c.hit) << c.what;
    }
    mta::chan_rset(kChan);
}

}  // namespace
