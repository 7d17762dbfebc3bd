// Tests of the decoded copy, the HTML stripping and the URL list.
#include "rules_fixture.h"

namespace {

// Keeps the results of one decode by value, so a test can still read them after the DecodeCtx that
// produced them is gone.
struct Decoded {
    std::string copy;
    int tophtml = 0, firsttext = 0;
};

// Each message gets a fresh context, so no row inherits state from the one before. ctx.out points
// into d, so the decoded text lands directly in the result, while the two integers have to be
// copied out once the call has returned.
Decoded decode(const std::string& msg) {
    Decoded d;
    mta::DecodeCtx ctx;
    ctx.text = msg;
    ctx.out = &d.copy;
    mta::df_create_decoded(ctx, 0, 0);
    d.tophtml = ctx.tophtml;
    d.firsttext = ctx.firsttext;
    return d;
}

TEST(DecodedCopy, Table) {
    struct Case {
        const char* msg;
        const char* copy;
        int firsttext;
    } cases[] = {
        // Single-part base64 text: decoded, no top-level headers.
        {"Subject: x\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
         "aGVsbG8gd29ybGQ=\n",
         "hello world", 1},
        // An unquoted boundary is no multipart: the lines are copied.
        {"Content-Type: multipart/mixed; boundary=abc\n\n--abc\nContent-Transfer-Encoding: "
         "base64\n\naGk=\n--abc--\n",
         "--abc\nContent-Transfer-Encoding: base64\n\naGk=\n--abc--\n", 0},
        // Soft-broken quoted-printable lines join, then two line feeds.
        {"Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
         "one=\ntwo=3D\n",
         "onetwo=\n\n\n", -1},
        // An embedded message: its headers are not copied, its body is decoded.
        {"Content-Type: message/rfc822\n\nSubject: inner\nContent-Transfer-Encoding: base64\n\n"
         "aW5uZXI=\n",
         "inner", 0},
        // Base64 as readers decode it: a stray character is skipped and a
        // quantum runs on into the next line.
        {"Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\naGVs!bG8g\nd29y\nbGQ=\n",
         "hello world", 1},
        // A NUL in quoted-printable text is a blank, so nothing after it is cut off.
        {"Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
         "a=00b http://x.example/\n",
         "a b http://x.example/\n\n\n", -1},
        // Folded part headers are joined before they are examined.
        {"Content-Type: multipart/mixed;\n boundary=\"b1\"\n\npre\n--b1\nContent-Type: "
         "text/plain\n\nbody\n--b1--\nafter\n",
         "pre\n--b1\nContent-Type: text/plain\n\nbody\n--b1--\n", -1},
    };
    // In the first row aGVs gives "hel", bG8g "lo ", d29y "wor" and bGQ= "ld". In the last row the
    // text before the first boundary ("pre") is copied, but the text after the closing one
    // ("after") is not. Failed expectations do not end the loop, so each prints its message to
    // identify the row.
    for (const Case& c : cases) {
        const Decoded d = decode(c.msg);
        EXPECT_EQ(d.copy, c.copy) << c.msg;
        EXPECT_EQ(d.firsttext, c.firsttext) << c.msg;
    }
}

// Neither B nor C has a closing line. The "--A" line must end both of them at once, or the last
// text part would be read as more of the HTML inside C. Nothing here is encoded, so the copy
// equals the input without the top headers.
TEST(DecodedCopy, NestedPartsAndOuterBoundaryEndsInner) {
    const std::string msg =
        "Content-Type: multipart/mixed; boundary=\"A\"\n\n"
        "--A\nContent-Type: multipart/alternative; boundary=\"B\"\n\n"
        "--B\nContent-Type: multipart/related; boundary=\"C\"\n\n"
        "--C\nContent-Type: text/html\n\n<b>deep</b>\n"
        "--A\nContent-Type: text/plain\n\nlast\n--A--\n";
    const Decoded d = decode(msg);
    EXPECT_EQ(d.copy,
              "--A\nContent-Type: multipart/alternative; boundary=\"B\"\n\n"
              "--B\nContent-Type: multipart/related; boundary=\"C\"\n\n"
              "--C\nContent-Type: text/html\n\n<b>deep</b>\n"
              "--A\nContent-Type: text/plain\n\nlast\n--A--\n");
}

TEST(DecodedCopy, BoundedInSizeAndNesting) {
    std::string big = "Subject: x\n\n";
    for (int i = 0; i < 2000; i++) big += std::string(60, 'x') + "\n";
    // The input is 2000 lines of 61 bytes, 122000 in all. The copy must go past kDecStop, but by
    // no more than one line, which is how a limit tested between whole lines behaves.
    const Decoded d = decode(big);
    EXPECT_GT(d.copy.size(), mta::kDecStop);
    EXPECT_LE(d.copy.size(), mta::kDecStop + 61);

    // Embedded messages within embedded messages: the level count stops them.
    std::string deep;
    for (int i = 0; i < 5000; i++) deep += "Content-Type: message/rfc822\n\n";
    deep += "Subject: end\n\nbottom\n";
    EXPECT_EQ(decode(deep).copy, "");
    std::string ten;
    for (int i = 0; i < 10; i++) ten += "Content-Type: message/rfc822\n\n";
    // Ten wrappers still reach the innermost body, and the eleventh in the next check yields
    // nothing, so the two checks together fix the exact level limit. "X: y" is the innermost
    // message's own header and is not copied.
    EXPECT_EQ(decode(ten + "X: y\n\nbottom\n").copy, "bottom\n");
    EXPECT_EQ(decode(ten + "Content-Type: message/rfc822\n\nX: y\n\nbottom\n").copy, "");
}

struct Stripped {
    std::string text;
    mta::mf_counts c;
};
// The input is copied into s.text because df_strip_html edits its argument in place. With html 0
// the text counts as plain until a text/html header turns up.
Stripped strip(const std::string& in, int html = 1) {
    Stripped s{in, {}};
    mta::df_strip_html(s.text, html, s.c);
    return s;
}

TEST(StripHtml, Counts) {
    // The comment figure is not a plain count: two comments back to back give 4, and the same two
    // with ten characters between them give 2.
    EXPECT_EQ(strip("<!-- a --><!-- b -->x").c.comments, 4);
    EXPECT_EQ(strip("<!-- a -->0123456789<!-- b -->").c.comments, 2);
    EXPECT_EQ(strip("<table border=1><a href=x><img src=y></a></table>").c.images, 5);
    EXPECT_EQ(strip("<a href=x><img src=y>").c.images, 1);
    EXPECT_EQ(strip("<table><a href=x><img src=y>").c.images, 1);
    EXPECT_EQ(strip("<a href=x></a><img src=y>").c.images, 1) << "</a> without blank";
    // An image counts while a link is open. "</a >" closes the link before the image, giving 0,
    // but "</a>" in the check above does not, giving 1.
    EXPECT_EQ(strip("<a href=x></a ><img src=y>").c.images, 0);
    const Stripped s = strip("A B<b>CD");
    EXPECT_EQ(s.text, "A BCD");
    EXPECT_EQ(s.c.letters, 4);
    EXPECT_EQ(s.c.caps, 4);
}

TEST(StripHtml, TextUntilHtmlPartAndWhiteSpace) {
    EXPECT_EQ(strip("plain <b>kept</b>\nContent-Type: text/html\n\n<p>a\n\n  b</p>", 0).text,
              "plain <b>kept</b>\nContent-Type: text/html a b");
    // A tag cut off by the end of the text is kept as text. In the two checks below, an unclosed
    // comment swallows the rest even past a ">", and an unclosed tag runs on to the next ">", here
    // the one of "<i>".
    EXPECT_EQ(strip("<p>unclosed <b").text, "unclosed <b");
    EXPECT_EQ(strip("x<!-- a > never closed").text, "x");
    EXPECT_EQ(strip("x<b never closed <i>").text, "x");
    EXPECT_EQ(strip("no tags\tat all").text, "no tags at all");
}

TEST(UrlList, Table) {
    struct Case {
        const char* text;
        const char* list;
    } cases[] = {
        {"see http://example.test/%41b here", "http://example.test/Ab\r\n"},
        {"http://a.b/ x", "http://a.b/\r\n"},
        {"http://a.b x", ""},  // exactly 10 characters
        {"<a href=\"http://q.test/a b\">", "http://q.test/a b\r\n"},
        {"httpx://no.test/ https://yes.test/p", "https://yes.test/p\r\n"},
        {"http://x.test/%0d%0aInjected: %00", "http://x.test/%0d%0aInjected:\r\n"},
        {"http://x.test/%", "http://x.test/\r\n"},
    };
    for (const Case& c : cases) {
        std::string list;
        mta::df_scan_urls(c.text, list);
        EXPECT_EQ(list, c.list) << c.text;
    }
    std::string many;
    // Each URL takes 20 to 22 bytes in the list with its line end, some 21900 for all 1000, so an
    // unlimited list would overshoot the upper bound if kUrlListStop is well below that.
    for (int i = 0; i < 1000; i++) many += "http://host.test/" + std::to_string(i) + " ";
    std::string list;
    mta::df_scan_urls(many, list);
    EXPECT_GT(list.size(), mta::kUrlListStop);
    EXPECT_LT(list.size(), mta::kUrlListStop + 1100);
}

}  // namespace
