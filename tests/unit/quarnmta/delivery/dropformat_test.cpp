// dropformat_test.cpp - the lines of a message as a mailbox holds them.
#include <string>
#include <vector>

#include "delivery_fixture.h"

namespace {

using dlvtest::DeliveryTest;

class DropFormatTest : public DeliveryTest {
  protected:
    // The formatted text, fed whole and then in pieces of every size up to
    // 7 bytes: the result must not depend on where the pieces end.
    std::string format(const std::string& in, const mta::DropFormatOptions& o) {
        std::string whole;
        {
            qn::maillib_reset_for_test();  // the same message id each time
            mta::DropFormat f(o);
            f.feed(in.data(), in.size(), whole);
            f.finish(whole);
        }
        for (size_t step = 1; step <= 7; step++) {
            std::string out;
            qn::maillib_reset_for_test();
            mta::DropFormat f(o);
            for (size_t i = 0; i < in.size(); i += step)
                f.feed(in.data() + i, std::min(step, in.size() - i), out);
            f.finish(out);
            EXPECT_EQ(out, whole) << "pieces of " << step;
        }
        return whole;
    }
    static mta::DropFormatOptions plain(bool mbox = true) {
        mta::DropFormatOptions o;
        o.mbox = mbox;
        o.revpath = "<alice@example.org>";
        o.rcpt = "<bob@mail.example.test>";
        return o;
    }
    // Options that add nothing, for the line rules alone.
    static mta::DropFormatOptions bare() {
        mta::DropFormatOptions o = plain();
        o.add_msgid = o.add_retpath = o.add_date = o.add_xrcpt = false;
        return o;
    }
};

TEST_F(DropFormatTest, LineStartsLoseOneDotAndQuoteFrom) {
    struct Case {
        const char* in;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"From here\n", ">From here\n"},
        {">From here\n", ">>From here\n"},
        {">>>From x\n", ">>>>From x\n"},
        {"..two dots\n", ".two dots\n"},
        {".From dotted\n", ">From dotted\n"},
        {".\n", "\n"},
        {"From\n", "From\n"},  // no blank after it
        {"Fromage\n", "Fromage\n"},
        {"> From\n", "> From\n"},
        {"x From y\n", "x From y\n"},  // not at the line start
        {"From last", ">From last"},   // no line feed at the end
        {"\n\n", "\n\n"},
        {">>>\n", ">>>\n"},
    };
    for (const Case& c : cases) {
        std::string in = std::string("Subject: t\n\n") + c.in;
        std::string want = std::string("Subject: t\n\n") + c.out;
        EXPECT_EQ(format(in, bare()), want) << c.in;
    }
}

TEST_F(DropFormatTest, LongLinesAreChangedAtTheirStartOnly) {
    // A line far longer than any buffer: what lies inside it (at what a
    // reader in pieces would take for a line start) passes untouched.
    std::string body(10000, 'x');
    body.replace(4094, 6, "From .");
    body.replace(8188, 1, ".");
    std::string in = "Subject: t\n\n" + body + "\n.." + body + "\n";
    std::string want = "Subject: t\n\n" + body + "\n." + body + "\n";
    EXPECT_EQ(format(in, bare()), want);
    // And a header line as long, kept whole.
    std::string hdr = "X-Long: " + std::string(70000, 'h');
    EXPECT_EQ(format(hdr + "\n\nb\n", bare()), hdr + "\n\nb\n");
}

TEST_F(DropFormatTest, MissingHeadersGoBeforeTheEmptyLineInTheirOrder) {
    const std::string id = "170000000001@mail.example.test";
    std::string out = format("Subject: hello\n\nbody\n", plain());
    EXPECT_EQ(out, "Subject: hello\nMessage-ID: <" + id +
                       ">\nReturn-Path: <alice@example.org>\nDate: Tue, 14 Nov 2023 22:13:20 "
                       "+0000\nX-Rcpt-To: <bob@mail.example.test>\n\nbody\n");
    // Maildir: no Return-Path.
    out = format("Subject: hello\n\nbody\n", plain(false));
    EXPECT_EQ(out, "Subject: hello\nMessage-ID: <" + id +
                       ">\nDate: Tue, 14 Nov 2023 22:13:20 +0000\nX-Rcpt-To: "
                       "<bob@mail.example.test>\n\nbody\n");
}

TEST_F(DropFormatTest, HeadersPresentAreNotAddedAgain) {
    struct Case {
        bool mbox;
        const char* header;
        const char* added;  // the header name that must still be added once
    };
    const std::vector<Case> cases = {
        {true, "message-id: <x@y>", nullptr},
        {true, "return-path: <a@b>", nullptr},
        {true, "Date: Mon, 1 Jan 2024 00:00:00 +0000", nullptr},
        {true, "date: lower case", "Date:"},  // Date: is compared exactly
        {true, "X-Rcpt-To: <c@d>", nullptr},
        {true, "x-rcpt-to: <c@d>", "X-Rcpt-To:"},  // so is X-Rcpt-To: in an mbox
        {false, "x-rcpt-to: <c@d>", nullptr},      // but not in a maildir
        {false, "MESSAGE-ID: <x@y>", nullptr},
    };
    for (const Case& c : cases) {
        std::string out = format(std::string(c.header) + "\n\nb\n", plain(c.mbox));
        std::string name = std::string(c.header).substr(0, std::string(c.header).find(':') + 1);
        if (c.added) {
            EXPECT_EQ(testutil::count_of(out, std::string("\n") + c.added), 1) << c.header;
        }
        std::string lower = out;
        for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        std::string lname = name;
        for (char& ch : lname) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(testutil::count_of(lower, lname), c.added ? 2 : 1) << c.header;
    }
}

TEST_F(DropFormatTest, StripHeaderKeepsTheWriterFromAddingIt) {
    set(qn::M_STRIP_HEADER, {"Date", "X-*"});
    set(qn::M_STRIP_HEADER_EXCEPT, {"X-Rcpt-To"});
    mta::DropFormatOptions o = mta::drop_format_options(true, "<a@b>", "<bob@mail.example.test>");
    EXPECT_FALSE(o.add_date);
    EXPECT_TRUE(o.add_msgid);
    EXPECT_TRUE(o.add_retpath);
    EXPECT_TRUE(o.add_xrcpt);
    std::string out = format("Subject: s\n\nb\n", o);
    EXPECT_EQ(out.find("Date:"), std::string::npos);
    // The maildir writer only lets strip_header keep out X-Rcpt-To.
    set(qn::M_STRIP_HEADER_EXCEPT, {});
    o = mta::drop_format_options(false, "<a@b>", "<bob@mail.example.test>");
    EXPECT_TRUE(o.add_date);
    EXPECT_FALSE(o.add_xrcpt);
}

TEST_F(DropFormatTest, LongDateLinesAreCut) {
    std::string date = "Date: " + std::string(200, 'd');
    std::string out = format(date + "\nSubject: s\n\nb\n", bare());
    EXPECT_EQ(out, date.substr(0, 128) + "\nSubject: s\n\nb\n");
    EXPECT_NE(log().find("** Trimming suspiciously long Date: header"), std::string::npos);
    // Longer than a header line is ever gathered: cut the same way.
    std::string huge = "Date: " + std::string(70000, 'd');
    EXPECT_EQ(format(huge + "\n\nb\n", bare()), huge.substr(0, 128) + "\n\nb\n");
}

TEST_F(DropFormatTest, ReceivedLinesNameTheRecipientsVirtualDomain) {
    const std::string line = "Received: from c.example ([10.0.0.5]) by mail.example.test ; x";
    mta::DropFormatOptions o = mta::drop_format_options(true, "<a@b>", "<bob@virtual.test>");
    o.add_msgid = o.add_retpath = o.add_date = o.add_xrcpt = false;
    EXPECT_EQ(format(line + "\n\nb\n", o),
              "Received: from c.example ([10.0.0.5]) by virtual.test ; x\n\nb\n");
    EXPECT_NE(log().find("** Turned: "), std::string::npos);
    // Not for the primary domain, not with vdomain_substitute off, and only
    // in the header.
    o = mta::drop_format_options(true, "<a@b>", "<bob@MAIL.example.test>");
    EXPECT_TRUE(o.vdomain_rcpt.empty());
    set(qn::M_VDOMAIN_SUBSTITUTE, {"false"});
    o = mta::drop_format_options(true, "<a@b>", "<bob@virtual.test>");
    EXPECT_TRUE(o.vdomain_rcpt.empty());
}

TEST_F(DropFormatTest, TextsOfOurOwnAreQuotedAndStuffed) {
    EXPECT_EQ(mta::from_quote("From a\n>From b\nx From\n"), ">From a\n>>From b\nx From\n");
    EXPECT_EQ(mta::dot_stuff(".a\nb.\n..c"), "..a\nb.\n...c");
    EXPECT_EQ(mta::rcpt_domain("<bob@Dom.test>"), "Dom.test");
    EXPECT_EQ(mta::rcpt_domain("bob"), "");
    EXPECT_EQ(mta::drop_separator("<alice@example.org>"),
              "From alice@example.org  Tue Nov 14 22:13:20 2023\n");
    EXPECT_EQ(mta::drop_separator("<>"), "From   Tue Nov 14 22:13:20 2023\n");
}

}  // namespace
