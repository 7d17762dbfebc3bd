// Tests of the lenient MIME decoders and the header parameter parser.
#include "quarnmta/filter/mimecodec.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Runs a whole list of lines through the streaming decoder. The same carry goes to every
// b64_stream call, so a quantum split between two lines is still joined, and b64_stream_end must
// come last to deal with what is left in it.
std::string b64(std::initializer_list<std::string> lines) {
    std::string carry, out;
    for (const std::string& l : lines) mta::b64_stream(l, carry, out);
    mta::b64_stream_end(carry, out);
    return out;
}

TEST(MimeCodec, Base64IsLenient) {
    struct Case {
        std::vector<std::string> lines;
        std::string want;
    } cases[] = {
        {{"aGVsbG8="}, "hello"},
        {{"aGV!sbG8="}, "hello"},       // a character outside the alphabet
        {{"aG", "VsbG8"}, "hello"},     // a quantum across lines
        {{"aGVs bG8\r"}, "hello"},      // blanks and a CR
        {{"aGVsbG8=aGk="}, "hellohi"},  // decoding goes on after padding
        {{"aGVsbA"}, "hell"},           // an unfinished quantum at the end
        {{"a"}, ""},                    // one sextet carries no byte
        {{"===="}, ""},
    };
    for (const Case& c : cases) {
        // Fresh for each case: sextets left in carry would otherwise run into the next case's
        // first quantum.
        std::string carry, out;
        for (const std::string& l : c.lines) mta::b64_stream(l, carry, out);
        // For "aGVsbA" the first four characters give "hel"; the two left over hold 12 bits,
        // enough for one more byte, "l". A single leftover holds only 6 bits and gives nothing.
        mta::b64_stream_end(carry, out);
        EXPECT_EQ(out, c.want) << c.lines[0];
    }
    // The length is given because a literal "\0" would make an empty string and hide a lost zero
    // byte.
    EXPECT_EQ(b64({"AA=="}), std::string(1, '\0'));
}

TEST(MimeCodec, QuotedPrintableLines) {
    struct Case {
        const char* line;
        // A std::string, so that the decoded =00 can be compared past the NUL.
        std::string want;
    } cases[] = {
        {"a=3Db", "a=b\n"},
        {"soft=", "soft"},
        {"trail  ", "trail\n"},
        {"bad=zz=", "bad=zz"},
        {"nul=00x", std::string("nul\0x\n", 6)},
    };
    for (const Case& c : cases) {
        std::string out;
        // The line is passed without its line end. The decoder adds "\n" itself, unless a final
        // "=" joins the line to the next.
        mta::qp_line(c.line, out);
        EXPECT_EQ(out, c.want) << c.line;
    }
}

TEST(MimeCodec, ParametersAndNames) {
    struct Case {
        const char* value;
        const char* head;
        std::vector<std::string> names;  // every form of filename, then of name
    } cases[] = {
        {" attachment; filename=\"a;b.exe\"", "attachment", {"a;b.exe"}},
        {" attachment; filename = \"x.exe\" ; size=3", "attachment", {"x.exe"}},
        {" Attachment;FILENAME=x.exe", "attachment", {"x.exe"}},
        {" a/b; name=\"q\\\"t.exe\"", "a/b", {"q\\\"t.exe"}},
        {" attachment; filename*=utf-8'en'x%2Eexe", "attachment", {"x.exe"}},
        {" attachment; filename*0=\"x.\"; filename*1*=%65xe", "attachment", {"x.exe"}},
        {" attachment; filename*1=\"exe\"; filename*0=\"x.\"", "attachment", {"x.exe"}},
        {" attachment; filename=\"a.txt\"; filename*=''b.exe", "attachment", {"a.txt", "b.exe"}},
        {" a/b; name=\"unterminated", "a/b", {"unterminated"}},
        {" a/b;;; novalue; name=", "a/b", {}},
    };
    for (const Case& c : cases) {
        std::string head;
        std::vector<mta::MimeParam> params;
        mta::mime_params(c.value, head, params);
        EXPECT_EQ(head, c.head) << c.value;
        std::vector<std::string> names;
        // Both calls append to the same vector, so values of filename come before those of name,
        // whatever their order in the header.
        mta::mime_param_values(params, "filename", names);
        mta::mime_param_values(params, "name", names);
        EXPECT_EQ(names, c.names) << c.value;
    }
    // mime_params leaves the backslash in a quoted value, as the q\"t.exe case above shows;
    // removing it is this separate step.
    EXPECT_EQ(mta::unescaped("q\\\"t.exe"), "q\"t.exe");
}

TEST(MimeCodec, EncodedWords) {
    struct Case {
        const char* in;
        // The expected bytes are in the word's own charset: =E9 stays the single byte E9 and is
        // not converted to UTF-8.
        const char* want;
    } cases[] = {
        {"=?utf-8?B?ZXZpbC5leGU=?=", "evil.exe"},
        {"=?ISO-8859-1?q?caf=E9_menu?=", "caf\xe9 menu"},
        {"=?utf-8?B?YQ==?= =?utf-8?B?Yg==?=", "ab"},  // blanks between words vanish
        {"plain =?utf-8?B?YQ==?= text", "plain a text"},
        {"=?broken", "=?broken"},
        {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
    };
    for (const Case& c : cases) EXPECT_EQ(mta::rfc2047_decode(c.in), c.want) << c.in;
}

}  // namespace
