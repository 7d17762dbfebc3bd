// retrieve_test.cpp - what get sends: content types, text files, base64
// in lines of 60 characters, ranges of archived posts with a missing one.
#include "quarncast/retrieve.h"

#include <gtest/gtest.h>

#include "castfixture.h"
#include "quarncast/distrib.h"
#include "shared/codec.h"
#include "stubsmtp.h"

namespace {

using castfix::CastTest;
using namespace cast;

TEST(Retrieve, TypesByName) {
    struct Case {
        const char* name;
        const char* type;
        bool text;
    } cases[] = {
        {"logo.gif", "image/GIF", false},
        {"a.zip.jpg", "image/JPEG", false},
        {"a.jpg.zip", "image/JPEG", false},
        {"clip.mpeg", "video/mpeg", false},
        {"page.htm", "text/html", false},
        {"3.msg", "message/rfc822", false},
        {"data.bin", "application/octet-stream", false},
        {"faq.txt", "application/octet-stream", true},
        {"readme.info", "application/octet-stream", true},
        {"run.bat", "application/octet-stream", true},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(content_type_of(c.name), c.type) << c.name;
        EXPECT_EQ(is_text_file(c.name), c.text) << c.name;
    }
}

// 45 bytes make exactly 60 characters, so 44, 45 and 46 lie on both sides of a full line, 90 gives
// two full lines and 0 none.
TEST(Retrieve, Base64InLinesOfSixty) {
    for (std::size_t n : {0u, 1u, 44u, 45u, 46u, 90u, 1000u}) {
        std::string data;
        // Since 7 is odd, i * 7 cut to a byte runs through all 256 values, NUL included, once n
        // reaches 256.
        for (std::size_t i = 0; i < n; ++i) data += static_cast<char>(i * 7);
        FILE* in = tmpfile();
        std::fwrite(data.data(), 1, data.size(), in);
        std::rewind(in);
        FILE* out = tmpfile();
        base64_encode(in, out);
        std::rewind(out);
        std::string text, joined;
        char buf[128];
        while (std::fgets(buf, sizeof buf, out)) {
            const std::string line = buf;
            ASSERT_EQ(line.back(), '\n');
            text += line;
            joined += line.substr(0, line.size() - 1);
            // (n + 2) / 3 * 4 is the encoded length with padding. Until that much has been read,
            // the line cannot be the last and must have 60 characters plus the newline. For n = 46
            // the total is 64: the first line is checked, the closing one of 4 characters is not.
            if (joined.size() < (n + 2) / 3 * 4) {
                EXPECT_EQ(line.size(), 61u) << n;
            }
        }
        std::fclose(in);
        std::fclose(out);
        // The 4 extra bytes give the decoder room to spare and keep the buffer from being empty at
        // n = 0.
        std::vector<char> back(n + 4);
        EXPECT_EQ(qn::decode_base64(joined, back), static_cast<int>(n)) << n;
        EXPECT_EQ(std::string(back.data(), n), data);
    }
}

// A suite of its own name for the tests that need the fixture; gtest does not let TEST and TEST_F
// share one, so "Retrieve" cannot be used again.
class RetrieveTest : public CastTest {};

TEST_F(RetrieveTest, FilesAndRangesByMail) {
    stubsmtp::Server srv;
    write_conf(
        {"host_domain lists.test", "quarncast_smtp_host 127.0.0.1:" + std::to_string(srv.port())});
    lists("list news\narchive true\n");
    LIST* l = list_top();
    // upto bounds the archive: the request for 3-6 ends at post 5. Of the posts within reach only
    // 3 and 5 are written below, which leaves 4 as the gap.
    l->upto = 5;
    create_dir(dir_ + "/lists/news/files/x");
    create_dir(dir_ + "/lists/news/archive/x");
    put("lists/news/files/faq.txt", "Questions\n.and a dot\n");
    for (int n : {3, 5})
        put("lists/news/archive/" + std::to_string(n) + ".msg",
            "Subject: s" + std::to_string(n) + "\n\nb\n");
    // The range is given twice, as text to file_archive and as numbers to mime_file; a plain file
    // passes 0, 0.
    mime_file(l, file_files(l, "faq.txt"), "ann@x.test", 0, 0);
    mime_file(l, file_archive(l, "3-6"), "ann@x.test", 3, 6);
    mime_file(l, file_files(l, "none.gif"), "ann@x.test", 0, 0);
    const std::vector<std::string> m = srv.messages();
    // Three requests give two mails, because a request whose only file cannot be read sends
    // nothing.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(m[0].find("Subject: QUARNCAST: Requested file\r\nTo: ann@x.test\r\n"),
              std::string::npos);
    // The server keeps what came over the wire: line ends are CR LF and the leading dot is
    // doubled, as SMTP demands, so that it cannot end the message early. A text file goes out
    // without MIME headers.
    EXPECT_NE(m[0].find("\r\n\r\nQuestions\r\n..and a dot\r\n"), std::string::npos) << m[0];
    EXPECT_EQ(m[0].find("MIME-Version"), std::string::npos);
    std::size_t parts = 0;
    for (std::size_t p = m[1].find("Content-Type: message/rfc822"); p != std::string::npos;
         p = m[1].find("Content-Type: message/rfc822", p + 1))
        ++parts;
    EXPECT_EQ(parts, 2u);
    EXPECT_NE(m[1].find("Subject: s5"), std::string::npos);
    // What could not be read is told in the reply lines, not in the mail, and a gap does not stop
    // the posts after it.
    std::string reply;
    for (const std::string& r : rmsg_lines()) reply += r + "\n";
    EXPECT_NE(reply.find("Cannot read " + dir_ + "/lists/news/archive/4.msg"), std::string::npos)
        << reply;
    EXPECT_NE(reply.find("Cannot read " + dir_ + "/lists/news/files/none.gif"), std::string::npos);
    EXPECT_EQ(reply.find("6.msg"), std::string::npos);  // past the archive: skipped
}

}  // namespace
