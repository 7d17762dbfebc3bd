// Tests of the interpreter with the message analysis and the built-ins:
// rules files and messages on disk, run for real, verdicts and effects.
#include "rules_fixture.h"

namespace {

using rulestest::captured;
using rulestest::message;
using rulestest::RulesTest;

// Many rows depend on details of this message: one of the two To addresses is outside
// example.test, the Subject is folded, Received occurs twice, the URL holds an escape, and "free
// offer" is in the headers but not in the body. Changing any of these changes verdicts further
// down.
const std::string kPlain = message(
    "From: \"Ann Smith\" <ann@example.test>\nTo: bob@example.test, carl@other.test\n"
    "Subject: free offer\n\tfor you\nReceived: first\nReceived: second\n"
    "Return-Path: <ret@example.test>\n",
    "Hello there, visit http://spam.test/%41bc now.\nviagra\n");

// Each case: rules, message, expected result (1 accepted, 0 rejected) and
// the expected reason.
TEST_F(RulesTest, VerdictTable) {
    // The number in a reason is the line of the rule that decided, counted from 1 in the rules
    // text. Adding a line to a row's rules therefore means changing its reason too.
    struct Case {
        const char* rules;
        std::string msg;
        int result;
        const char* reason;
    } cases[] = {
        {"", kPlain, 1, "No Rule Applied"},
        {"if (match(subject,\"*free*,!*freedom*\")) reject free\n", kPlain, 0, "line 1: free"},
        {"if (match(subject,\"*free*,!*freedom*\")) reject free\n",
         message("Subject: Freedom now\n", "x\n"), 1, "No Rule Applied"},
        {"if (strcmp(subject,\"free offer\\nfor you\")) reject folded\n", kPlain, 0,
         "line 1: folded"},
        {"if (strcmp(received,second)) reject last\n", kPlain, 0, "line 1: last"},
        {"if (strcmp(return-path,\"<ret@example.test>\")) reject rp\n", kPlain, 0, "line 1: rp"},
        {"if (strcmp(from-addr,\"ann@example.test\")) reject fa\n", kPlain, 0, "line 1: fa"},
        {"if (rexp(urls,\"spam\\.test/Abc\")) reject url\n", kPlain, 0, "line 1: url"},
        {"if (rexp(body,\"free offer\")) reject no\n", kPlain, 1, "No Rule Applied"},
        {"if (rexp(subject,\"fr ee\")) reject ext\n", kPlain, 0, "line 1: ext"},
        {"if (rexp_case(subject,\"Free\")) reject case\n", kPlain, 1, "No Rule Applied"},
        {"if (isin(body,VIAGRA)) reject v\n", kPlain, 0, "line 1: v"},
        {"if (isinc(body,viagra)) reject v\n", message("S: x\n", "v.i.a.g.r.a\n"), 0, "line 1: v"},
        {"if (isin(body,viagra)) reject v\n", message("S: x\n", "v.i.a.g.r.a\n"), 1,
         "No Rule Applied"},
        {"if (matchall(to,\"*@example.test\")) reject all\n", kPlain, 1, "No Rule Applied"},
        {"if (matchone(to,\"*@example.test\")) reject one\n", kPlain, 0, "line 1: one"},
        {"if (matchall(x-none,\"nothing\")) reject empty\n", kPlain, 0, "line 1: empty"},
        {"if (head_len(x-none) = 0) and (! exists(x-none)) reject absent\n", kPlain, 0,
         "line 1: absent"},
        {"if (issimilar(to,3)) reject sim\n",
         message("To: <a1@x.test>, <a2@y.test>, <a3@z.test>\n", "b\n"), 0, "line 1: sim"},
        {"if (issimilar(to,0)) reject sim\n",
         message("To: <a1@x.test>, <a2@y.test>, <a3@z.test>\n", "b\n"), 1, "No Rule Applied"},
        {"if (isflag(fromeqto)) reject same\n",
         message("From: Ann <Ann@Example.test>\nTo: x@y.test, ann@example.test\n", "b\n"), 0,
         "line 1: same"},
        {"if (! exists(body)) reject nobody\n", "Subject: only headers\n", 0, "line 1: nobody"},
        {"if (size() > 10) and (lines() < 5) reject small\n", "S: x\n\nshort\n", 0,
         "line 1: small"},
        {"if (evalflags(\"A || B && C\")) reject expr\nsetflag(a)\n", kPlain, 1, "No Rule Applied"},
        {"setflag(a)\nif (evalflags(\"A || B && C\")) reject expr\n", kPlain, 1, "No Rule Applied"},
        {"setflag(a)\nsetflag(c)\nif (evalflags(\"A || B && C\")) reject expr\n", kPlain, 0,
         "line 3: expr"},
        {"setflag(a)\nif (evalflags(\"!!A && !(B || C)\")) reject expr\n", kPlain, 0,
         "line 2: expr"},
        {"if (isflag(a)) then\nprint x\nif (size() > 0) then\nreject inner\nend\nelse\n"
         "reject y\nend\n",
         kPlain, 0, "line 7: y"},
        {"setflag(a)\nif (isflag(a)) then\naccept x\nelse\nreject y\nend\n", kPlain, 1,
         "line 3: x"},
        {"if (nosuch(a)) then\nreject never\nelse\nreject other\nend\n", kPlain, 0,
         "line 4: other"},
        {"set(n,5)\nadd(n,3)\nsub(n,1)\nif (get(n) = 7) reject seven\n", kPlain, 0,
         "line 4: seven"},
        // A flag's sum stops at the ends of an int instead of wrapping round.
        {"set(n,2147483647)\nadd(n,1)\nif (get(n) = 2147483647) reject top\n", kPlain, 0,
         "line 3: top"},
        {"sub(n,2147483647)\nsub(n,2147483647)\nif (get(n) < 0) reject bottom\n", kPlain, 0,
         "line 3: bottom"},
        {"call rexp_fast(\"0.5\",\"viagra\",pharma)\nif (size() > 0) reject x\n", kPlain, 0,
         "line 2: x"},
        {"call rexp_fast_flag(\"0.5\",\"viagra\",pharma,spamword)\n"
         "if (evalflags(\"SPAMWORD\")) reject fast\n",
         kPlain, 0, "line 2: fast"},
        {"if (isflag(high_caps)) and (isflag(medium_caps)) reject caps\n",
         message("S: x\n", "ALL CAPITALS HERE\n"), 0, "line 1: caps"},
        {"drop silently\n", kPlain, 0, "999 Drop line 1: silently"},
    };
    for (const Case& c : cases) {
        auto p = compile(c.rules);
        // run() takes a reference to the program, so a failed compile has to end the test here,
        // before the null pointer is dereferenced.
        ASSERT_TRUE(p) << c.rules;
        EXPECT_EQ(run(*p, c.msg), c.result) << c.rules << "\n" << captured();
        EXPECT_EQ(reason_, c.reason) << c.rules;
    }
}

TEST_F(RulesTest, SizeIsCutAt90000) {
    auto p = compile("if (size() > 80000) reject big\nif (size() = 90000) reject exact\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(run(*p, message("S: x\n", std::string(95000, 'a') + "\n")), 0);
    EXPECT_EQ(reason_, "line 1: big");
}

TEST_F(RulesTest, RecipientBlocks) {
    auto p =
        compile("recipients\nif (strcmp(recipient,\"b@x.test\")) reject nob\nend recipients\n");
    ASSERT_TRUE(p);
    auto r = recips({"<a@x.test>", "<b@x.test>", "<c@x.test>"});
    // Rejecting one recipient in a recipients block leaves the message accepted. Only the record
    // of b is marked, with cur 1 and a 570 note that names the address; the others keep cur 0 and
    // an empty note.
    EXPECT_EQ(run(*p, kPlain, r), 1);
    std::vector<std::string> marks;
    for (const mta::fwddata& f : r) marks.push_back(std::to_string(f.cur) + " " + f.uinfo);
    EXPECT_EQ(marks, (std::vector<std::string>{"0 ", "1 570 b@x.test line 2: nob", "0 "}));

    p = compile("recipients\nreject everyone\nend recipients\n");
    r = recips({"<a@x.test>", "<b@x.test>", "<c@x.test>"});
    // Once every recipient is rejected, the whole message is. The notes then read "Bounced" where
    // a partial rejection has the address.
    EXPECT_EQ(run(*p, kPlain, r), 0);
    EXPECT_EQ(reason_, "line 2: everyone");
    for (const mta::fwddata& f : r) EXPECT_EQ(f.uinfo, "570 Bounced line 2: everyone");

    p = compile("recipients\nif (strcmp(recipient,\"a@x.test\")) drop quiet\nend recipients\n");
    r = recips({"<a@x.test>", "<b@x.test>"});
    EXPECT_EQ(run(*p, kPlain, r), 1);
    // A drop is noted with 999 where a reject has 570. The message still counts as accepted
    // because the second recipient remains.
    EXPECT_EQ(r.front().uinfo, "999 a@x.test line 2: quiet");
}

TEST_F(RulesTest, ForwardAndCopies) {
    auto p = compile("forward elsewhere@x.test\n");
    auto r = recips({"<a@x.test>", "<b@x.test>"});
    EXPECT_EQ(run(*p, kPlain, r), 1);
    EXPECT_EQ(reason_, "line 1: forward elsewhere@x.test");
    // The forward reuses the first record for the new address and leaves it deliverable. The
    // second record gets a 999 note, so the new address receives the message once and not once per
    // recipient.
    EXPECT_EQ(r.front().path, "<elsewhere@x.test>");
    EXPECT_EQ(r.front().cur, 0);
    EXPECT_EQ(std::next(r.begin())->uinfo.substr(0, 4), "999 ");

    // The last check of this test looks for the absence of a warning, so output of the first
    // program must not be left in the buffer.
    captured().clear();
    p = compile(
        "recipients\nif (strcmp(recipient,\"b@x.test\")) redirect new@x.test\n"
        "end recipients\n");
    r = recips({"<a@x.test>", "<b@x.test>"});
    // The first recipient carries a note that is no verdict before the run starts. Redirecting the
    // second one must neither change the first one's path nor bring up the warning about undefined
    // results.
    r.front().uinfo = "local info";
    EXPECT_EQ(run(*p, kPlain, r), 1);
    EXPECT_EQ(r.front().path, "<a@x.test>");
    EXPECT_EQ(std::next(r.begin())->path, "<new@x.test>");
    EXPECT_EQ(captured().find("Warning, undefined results"), std::string::npos);
}

TEST_F(RulesTest, RexpStoreCountsAcrossMessagesAndReloads) {
    const char* rules = "if (rexpstore(subject,\"offer\",ids) = 3) reject third\n";
    for (int i = 1; i <= 3; i++) {
        // The pattern matches once per run, so the comparison with 3 first holds in the third run.
        // A count kept in the compiled program would start again at each compile and not get
        // there.
        auto p = compile(rules);  // a fresh program each time: the store stays
        ASSERT_TRUE(p);
        EXPECT_EQ(run(*p, kPlain), i == 3 ? 0 : 1) << i;
    }
    // The count can be exact because the fixture resets the engine's state before each test.
    EXPECT_EQ(mta::df().rexps.front().count, 3);
}

TEST_F(RulesTest, SpamScoreHeaderInTheMessageFile) {
    auto p = compile("call spamdetect(\"0.6\",one)\ncall spamdetect(\"0.6\",two)\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(run(*p, "Subject: s\r\nTo: a@x.test\r\n\r\nbody\r\n"), 1);
    const std::string out = testutil::read_file(path("msg.txt"));
    // Two scores of 0.6 make 1.2, shown as one star for the one whole point. The new line goes
    // after the last header and takes over the message's CRLF line ends.
    EXPECT_EQ(out,
              "Subject: s\r\nTo: a@x.test\r\nX-SpamDetect: *: 1.200000 two,one\r\n\r\nbody\r\n");
    // The rewrite goes through a second file, which must not be left behind once the message has
    // been replaced.
    EXPECT_FALSE(testutil::exists(path("msg.txt_new")));

    struct Case {
        const char* rules;
        const char* header;
    } cases[] = {
        {"call spamdetect(\"0.8\",x)\ncall spamdetect(\"0.2\",X)\n", ""},
        {"call spamdetect(\"1.0\",x)\n", ""},
        {"call spamdetect(\"45.5\",x)\n",
         "X-SpamDetect: ******************************: 45.500000 x\n"},
        {"call spamdetect(\"2\",x)\nreject no\n", ""},
        // The same reason twice: its last score counts, and each pattern
        // scores once however often it matches.
        {"call rexp_fast(\"0.5\",\"viagra\",pharma)\ncall rexp_fast(\"0.7\",\"vi\\w+\",pharma)\n",
         ""},
        {"call rexp_fast(\"0.5\",\"viagra\",pharma)\ncall rexp_fast(\"0.7\",\"vi\\w+\",pharm2)\n",
         "X-SpamDetect: *: 1.200000 pharma,pharm2\n"},
    };
    // A total of exactly 1.0 adds no header, while 1.2 does. With one reason used twice, 0.7
    // replaces 0.5 and the total stays below the mark; with two reasons they add up to 1.2. The
    // row of stars stops short of a score of 45.5, though the number is printed in full. A
    // rejected message gets no header at all.
    for (const Case& c : cases) {
        p = compile(c.rules);
        ASSERT_TRUE(p);
        const std::string msg = "Subject: s\n\nVIAGRA viagra\n";
        // The result is not checked, because one of the rows rejects its message; what matters
        // here is the file that is left.
        run(*p, msg);
        const std::string got = testutil::read_file(path("msg.txt"));
        const std::string want = std::string("Subject: s\n") + c.header + "\nVIAGRA viagra\n";
        EXPECT_EQ(got, want) << c.rules;
    }
}

TEST_F(RulesTest, ReplaceRewritesTheHeader) {
    auto p = compile("call replace(subject,\"*offer*\",\"[SPAM] %1offer\")\n");
    ASSERT_TRUE(p);
    // %1 stands for what the first star matched, "free ", so the new value is "[SPAM] free offer".
    // The second star took the folded line, and as %2 is not used, that continuation disappears
    // from the header.
    EXPECT_EQ(run(*p, "Subject: free offer\n\tfolded on\nTo: x@y.test\n\nbody\n"), 1);
    EXPECT_EQ(testutil::read_file(path("msg.txt")),
              "Subject: [SPAM] free offer\nTo: x@y.test\n\nbody\n");
    // A value that holds a line end is written folded, never as a header
    // line of its own.
    p = compile("call replace(subject,\"*offer*\",\"%1offer%2\")\n");
    // Here %2 puts back the line end and "folded on", so the header has to come out just as it
    // went in, CRLF included.
    EXPECT_EQ(run(*p, "Subject: free offer\r\n\tfolded on\r\nTo: x@y.test\r\n\r\nbody\r\n"), 1);
    EXPECT_EQ(testutil::read_file(path("msg.txt")),
              "Subject: free offer\r\n\tfolded on\r\nTo: x@y.test\r\n\r\nbody\r\n");
    // A pattern that does not match changes nothing and writes nothing.
    p = compile("call replace(subject,\"nomatch*\",\"x\")\n");
    EXPECT_EQ(run(*p, "Subject: keep\n\nbody\n"), 1);
    EXPECT_EQ(testutil::read_file(path("msg.txt")), "Subject: keep\n\nbody\n");
}

TEST_F(RulesTest, RewriteFailureLeavesTheMessage) {
    auto p = compile("call spamdetect(\"3\",x)\n");
    ASSERT_TRUE(p);
    const std::string msg = "Subject: s\n\nbody\n";
    // The new file's name is taken by a directory: the rewrite fails.
    put("msg.txt", msg);
    ASSERT_EQ(mkdir(path("msg.txt_new").c_str(), 0700), 0);
    // With an entry inside, the directory cannot simply be removed to make room for the new file
    // either.
    ASSERT_EQ(mkdir(path("msg.txt_new/x").c_str(), 0700), 0);
    // A failed rewrite does not cost the message: it is still accepted, its text is unchanged, and
    // the failure appears in the output.
    EXPECT_EQ(run(*p, msg), 1);
    EXPECT_EQ(testutil::read_file(path("msg.txt")), msg);
    EXPECT_NE(captured().find("df_rewrite_failed"), std::string::npos);
}

TEST_F(RulesTest, ReportFile) {
    auto p = compile("call report(\"admin@x.test\",\"Look at this\")\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(run(*p, "Subject: s\n\nbody\n"), 1);
    // The sender is the M_SYSADMIN setting made by the fixture. The report ends with the message
    // itself, headers included, after a blank line.
    EXPECT_EQ(testutil::read_file(path("df_send.tmp")),
              "From: postmaster@mail.example.test\n"
              "X-VAraviz-Report: This is a report generated by mfilter\n"
              "Subject: Look at this\nTo: admin@x.test\n\n"
              "Top 100 lines of message attached below\n\nSubject: s\n\nbody\n");
    // A message that carries the report header gets no report of its own. Otherwise a report
    // passing through the same rules would give rise to another one.
    run(*p, "X-VAraviz-Report: yes\n\nbody\n");
    EXPECT_NE(captured().find("Not sending report as that message is a report!!\n"),
              std::string::npos);
}

TEST_F(RulesTest, MessageFileEdges) {
    auto p = compile("reject all\n");
    ASSERT_TRUE(p);
    auto none = recips({});
    EXPECT_EQ(run(*p, kPlain, none), 0);
    EXPECT_EQ(reason_, "Rejected, No recipients");
    auto r = recips({"<a@x.test>"});
    std::string reason;
    // A message that cannot be read is accepted, even though the program rejects everything.
    // dfilter_do is called directly because run() would write a msg.txt first.
    EXPECT_EQ(mta::dfilter_do(-1, *p, path("absent"), r, reason), 1);
    put("empty", "");
    EXPECT_EQ(mta::dfilter_do(-1, *p, path("empty"), r, reason), 1);
    EXPECT_NE(captured().find("Read zero bytes from temp file"), std::string::npos);
}

TEST_F(RulesTest, ContentMarks) {
    // A full uuencoded line is a length character and 60 characters of data. "M" stands for 45
    // bytes, which encode to 60 characters. Two such lines are just what isbinaryn(2) asks for.
    const std::string uu =
        message("Subject: x\n", "begin 644 pic.gif\n" + std::string("M") + std::string(60, 'A') +
                                    "\n" + "M" + std::string(60, 'B') + "\n");
    auto p = compile("if (isimage()) and (isuuencoded()) and (isbinaryn(2)) reject uu\n");
    EXPECT_EQ(run(*p, uu), 0);
    std::string b64 = "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\n";
    // Ten encoded lines satisfy isbinaryn(10) but not isbinary(), so the two tests have different
    // thresholds.
    for (int i = 0; i < 10; i++) b64 += std::string(60, 'Q') + "\n";
    p = compile("if (isbinaryn(10)) and (! isbinary()) and (isencodedtext()) reject b\n");
    EXPECT_EQ(run(*p, b64), 0);
    p = compile("if (ishtml()) reject h\n");
    EXPECT_EQ(run(*p, message("S: x\n", "<html><body>x</body></html>\n")), 0);
}

TEST_F(RulesTest, MatchLimitCountsAsNoMatch) {
    auto p = compile("if (rexp(body,\"(a+)+$\")) reject slow\n");
    ASSERT_TRUE(p);
    // The "b" keeps "$" from matching after the run of "a", so the nested repeats try ever more
    // ways to split the run until the limit ends the search. The rule then does not fire, and the
    // message is accepted.
    EXPECT_EQ(run(*p, message("S: x\n", std::string(3000, 'a') + "b\n")), 1);
    EXPECT_NE(captured().find("match limit"), std::string::npos);
    // A fast pattern that hits the limit is not tried again in the run, and
    // the run says so once.
    captured().clear();
    p = compile("call rexp_fast(\"5\",\"aa(a+)+[^a]\",slow)\nif (size() > 0) reject done\n");
    ASSERT_TRUE(p);
    EXPECT_EQ(run(*p, message("S: x\n", std::string(40000, 'a') + "b\n")), 0);
    EXPECT_EQ(reason_, "line 2: done");
    // The lines are counted, not just searched for, because a second try of the pattern would show
    // up as a second line.
    EXPECT_EQ(testutil::count_of(captured(), "match limit"), 1);
    EXPECT_EQ(captured().find("runspamdetect"), std::string::npos);
}

TEST_F(RulesTest, TheBudgetHoldsAcrossRecipientsForAPatternUnderItsLimit) {
    // Under the match limit at every start position, but some 0.1 s over
    // the whole body, and two seconds for twenty recipients: the
    // per-position limit alone does not stop it.  A budget well above what
    // the rest of the run takes, even in a sanitizer build, and below one
    // search of the body.
    mta::df().budget_us = 30000;
    std::string body;
    while (body.size() < 48000) body += "plain words of a long body ";
    const std::string msg = message("Subject: x\n", body + "\n");
    auto p = compile(
        "if (rexp(subject,\"x\")) setflag early\n"
        "recipients\n"
        "if (! rexp(body,\"(\\w+\\s+)*[0-9]\")) reject negated\n"
        "end recipients\n"
        "if (size() > 0) reject later\n");
    ASSERT_TRUE(p);
    mta::fwdchain r;
    auto it = r.before_begin();
    // Each recipient runs the block again, so the cost of the search is multiplied by twenty while
    // the budget stays the same.
    for (int i = 0; i < 20; i++) {
        mta::fwddata f;
        f.path = "<r" + std::to_string(i) + "@example.test>";
        it = r.insert_after(it, f);
    }
    EXPECT_EQ(run(*p, msg, r), 1);
    // The rule that was running did not fire ("no match" would have made
    // the negated test a hit), nor did any after it, for any recipient.
    EXPECT_EQ(reason_, "No Rule Applied");
    for (const mta::fwddata& f : r) EXPECT_EQ(f.cur, 0);
    // One line for the whole run, not one per recipient: 30000 microseconds are reported as 30 ms.
    EXPECT_EQ(testutil::count_of(log(), "used up its budget of 30 ms"), 1) << log();
    EXPECT_NE(log().find("Rules stopped at line 3"), std::string::npos) << log();
    // The next message gets a budget of its own.
    auto q = compile("if (size() > 0) reject next\n");
    // budget_us is still the small value here. Had the time used by the first run been carried
    // over, this rule would not get to reject.
    EXPECT_EQ(run(*q, msg), 0);
    EXPECT_EQ(reason_, "line 1: next");
}

}  // namespace
