// Tests of the MIME and uuencode scanner: the structure it follows, the
// files it extracts with their fingerprints, the bounds on the structure,
// the extraction choice and the fingerprint cache.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "quarnmta/commands/cmd_fixture.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/filter/filter_internal.h"
#include "shared/codec.h"

namespace {

// The buffer is returned as a C string, so the text ends at its terminator. It comes back as one
// string; tests that want several encoded lines cut it themselves.
std::string b64(const std::string& s) {
    std::vector<char> out(qn::encode_base64_size(s.size()));
    qn::encode_base64(s, out);
    return out.data();
}

// Each chunk is hashed with the digest so far as the key, so the result depends on where the
// chunks are divided as well as on the bytes. A caller must divide the content just as the scanner
// does.
std::string fingerprint(const std::vector<std::string>& chunks) {
    qn::Md5Digest d{};
    for (const std::string& c : chunks) d = qn::md5_keyed(c, d);
    std::array<char, qn::kMd5TextSize> t{};
    qn::md5_print(d, t);
    return t.data();
}

// The scanner keeps its state in the channel, so a test runs feed() and then reads the outcome
// from files() or chan(). Some results are complete only after mime_enddata, which feed() leaves
// to the test.
class MimeTest : public cmdtest::CmdTest {
  protected:
    void SetUp() override {
        // The base setup has to run first, because the extraction directory is placed below work_.
        CmdTest::SetUp();
        extract_ = work_ + "x";
        set(qn::M_EXTRACT_MIME, {extract_.c_str()});
        set(qn::M_UUDECODE, {"true"});
        mta::server().logmime = 1;
        // The fingerprint cache is shared by the tests in the process; the argument 1 empties it
        // whatever the time.
        mta::cmd_clear_fp(1);
    }
    void TearDown() override {
        // The reset comes first because it removes the files extracted for the last message, while
        // the directory they are in is still there.
        mta::chan_rset(kChan);
        mta::server().logmime = 0;
        mta::filter_free();
        CmdTest::TearDown();
    }
    // Feeds a message as DATA does: header lines with body 0 up to and
    // including the empty line, then body lines.
    void feed(const std::vector<std::string>& lines) {
        // The reset also deletes what the previous feed extracted, so files must be read before
        // the next feed.
        mta::chan_rset(kChan);
        bool body = false;
        for (const std::string& l : lines) {
            mta::CChan& ch = chan();
            mta::mime_checkline(kChan, l.c_str(), body ? 1 : 0);
            // Body lines go to a second decoder only when no multipart structure is being
            // followed. A message that is itself one attachment has mimewholedisp 1 and goes to
            // mime_dumpline; other messages are searched for uuencoded files. Both fields are read
            // after mime_checkline, which sets them.
            if (body && !ch.content.mime.mimeinfo) {
                if (ch.content.mime.mimewholedisp == 1)
                    mta::mime_dumpline(kChan, l.c_str());
                else
                    mta::uu_checkline(kChan, l.c_str());
            }
            // The empty line has already been scanned as a header line, with body 0. The switch
            // takes effect from the next line, so the separator never reaches the second decoder.
            if (!body && l.empty()) {
                body = true;
                ch.content.gothdr = 1;
            }
        }
    }
    // The list has the newest file first, so f[0] is the last one extracted. In an entry string1
    // is the path, string2 the fingerprint and num1 the size in bytes.
    std::vector<mta::datalist> files() {
        std::vector<mta::datalist> v(chan().content.mime.attachedfiles.begin(),
                                     chan().content.mime.attachedfiles.end());
        return v;
    }
    // A directory that does not exist gives an empty list, the same as one with no files. Names
    // that start with a dot are left out, and readdir promises no order.
    std::vector<std::string> listdir(const std::string& d) {
        std::vector<std::string> out;
        if (DIR* dir = opendir(d.c_str())) {
            while (dirent* e = readdir(dir))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            closedir(dir);
        }
        return out;
    }
    std::string extract_;
};

// The boundary is fixed as B1, so ctype_line has to declare that one. The text part is not
// extracted; the second part gets its name from name_line and its data on a single base64 line.
std::vector<std::string> two_parts(const std::string& ctype_line, const std::string& name_line,
                                   const std::string& data) {
    return {"Subject: x",
            ctype_line,
            "",
            "preamble",
            "--B1",
            "Content-Type: text/plain",
            "",
            "hello",
            "--B1",
            name_line,
            "Content-Transfer-Encoding: base64",
            "",
            data,
            "--B1--"};
}

TEST_F(MimeTest, ExtractsABase64PartWithItsFingerprint) {
    const std::string payload = "binary\x01payload";
    feed(two_parts("Content-Type: multipart/mixed; boundary=\"B1\"",
                   "Content-Type: application/octet-stream; name=\"a.bin\"", b64(payload)));
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    // The payload is 6 + 1 + 7 = 14 bytes, with a control byte in the middle to show that the
    // content is not treated as text. The size is that of the decoded data, not of the base64.
    EXPECT_EQ(f[0].num1, static_cast<int>(payload.size()));
    EXPECT_EQ(f[0].string2, fingerprint({payload}));
    EXPECT_EQ(testutil::read_file(f[0].string1), payload);
    // A path is the directory, "tmp05-", a number, an underscore and the name of the part. rfind
    // with position 0 tests for a prefix.
    EXPECT_EQ(f[0].string1.rfind(extract_ + "/tmp05-", 0), 0u) << f[0].string1;
    EXPECT_TRUE(f[0].string1.ends_with("_a.bin"));
    struct stat st;
    ASSERT_EQ(stat(f[0].string1.c_str(), &st), 0);
    // The modes give access to the owner alone, for the file and for the directory the scanner
    // creates.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(extract_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The reset of the message removes it.
    const std::string path = f[0].string1;
    mta::chan_rset(kChan);
    EXPECT_FALSE(exists(path));
}

TEST_F(MimeTest, TheFingerprintIsOfTheContentInFixedChunks) {
    std::string payload;
    // The lines add up to 70 + 720 + 8100 = 8890 bytes, so the content fills two chunks of 4096
    // and leaves a third of 698.
    for (int i = 0; i < 1000; i++) payload += "line " + std::to_string(i) + "\n";
    // The same content in base64 lines of two lengths.
    std::vector<std::string> prints;
    // 76 characters decode to 57 bytes and 40 to 30. Neither divides 4096, so a chunk ends inside
    // a line and the scanner has to carry bytes over from one line to the next.
    for (size_t width : {76u, 40u}) {
        const std::string enc = b64(payload);
        std::vector<std::string> lines = {"Content-Type: multipart/mixed; boundary=B",
                                          "",
                                          "--B",
                                          "Content-Type: a/b; name=big.bin",
                                          "Content-Transfer-Encoding: base64",
                                          ""};
        for (size_t p = 0; p < enc.size(); p += width) lines.push_back(enc.substr(p, width));
        lines.push_back("--B--");
        feed(lines);
        ASSERT_EQ(files().size(), 1u);
        EXPECT_EQ(testutil::read_file(files()[0].string1), payload);
        prints.push_back(files()[0].string2);
    }
    EXPECT_EQ(prints[0], prints[1]);
    std::vector<std::string> chunks;
    // The expected print is computed from the plain content in steps of 4096, which fixes the
    // chunk size as well as the independence from line lengths.
    for (size_t p = 0; p < payload.size(); p += 4096) chunks.push_back(payload.substr(p, 4096));
    EXPECT_EQ(prints[0], fingerprint(chunks));
}

TEST_F(MimeTest, BoundaryAndNameForms) {
    // tracked says whether a multipart structure was opened at all. Without a boundary the
    // separator lines are plain text, and no part is found to extract.
    struct Case {
        const char* what;
        std::vector<std::string> header;  // the message header lines after Subject
        const char* name_line;
        bool tracked;
        const char* name;  // the extracted part's name ("" none extracted)
    } cases[] = {
        {"boundary on a continuation line",
         {"Content-Type: multipart/mixed;", "\tboundary=B1"},
         "Content-Type: application/x; name=\"a.bin\"",
         true,
         "a.bin"},
        {"a header in between stops the search",
         {"Content-Type: multipart/mixed;", "X-Other: y", "\tboundary=B1"},
         "Content-Type: application/x; name=\"a.bin\"",
         false,
         ""},
        // Mail readers take both of these; so does the scanner.
        {"no blank after the colon",
         {"Content-Type:multipart/mixed; boundary=B1"},
         "Content-Type:application/x;name=\"a.bin\"",
         true,
         "a.bin"},
        {"NAME in capitals",
         {"Content-Type: multipart/mixed; boundary=B1"},
         "Content-Type: application/x; NAME=\"a.bin\"",
         true,
         "a.bin"},
        {"directories are dropped",
         {"Content-Type: multipart/mixed; boundary=B1"},
         "Content-Type: application/x; name=\"../../etc/passwd\"",
         true,
         "passwd"},
        {"backslashes too",
         {"Content-Type: multipart/mixed; boundary=B1"},
         "Content-Disposition: attachment; filename=\"..\\..\\x.exe\"",
         true,
         "x.exe"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = {"Subject: x"};
        lines.insert(lines.end(), c.header.begin(), c.header.end());
        const std::vector<std::string> rest = {
            "", "--B1",      c.name_line, "Content-Transfer-Encoding: base64",
            "", b64("data"), "--B1--"};
        lines.insert(lines.end(), rest.begin(), rest.end());
        feed(lines);
        EXPECT_EQ(chan().content.mime.mimeinfo != nullptr, c.tracked) << c.what;
        auto f = files();
        if (c.name[0]) {
            ASSERT_EQ(f.size(), 1u) << c.what;
            // The name is compared from the underscore on, because the number before it is chosen
            // by the scanner. The search for ".." covers the whole path, so a directory from the
            // message cannot survive anywhere in it.
            EXPECT_TRUE(f[0].string1.ends_with(std::string("_") + c.name)) << f[0].string1;
            EXPECT_EQ(f[0].string1.find(".."), std::string::npos);
        } else {
            EXPECT_TRUE(f.empty()) << c.what;
        }
    }
}

TEST_F(MimeTest, TwoPartsOfOneNameAreBothKept) {
    feed({"Content-Type: multipart/mixed; boundary=B", "", "--B",
          "Content-Type: a/b; name=same.bin", "Content-Transfer-Encoding: base64", "", b64("one"),
          "--B", "Content-Type: a/b; name=same.bin", "Content-Transfer-Encoding: base64", "",
          b64("two"), "--B--"});
    std::vector<mta::datalist> f = files();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_NE(f[0].string1, f[1].string1);
    // Both parts want the name same.bin and differ in the number. The newest file comes first, so
    // "two" is at index 0.
    EXPECT_EQ(testutil::read_file(f[0].string1), "two");
    EXPECT_EQ(testutil::read_file(f[1].string1), "one");
    // A file already there is never written through.
    testutil::write_file(extract_ + "/tmp05-1_planted.bin", "theirs");
    feed({"Content-Type: multipart/mixed; boundary=B", "", "--B",
          "Content-Type: a/b; name=planted.bin", "Content-Transfer-Encoding: base64", "",
          b64("ours"), "--B--"});
    f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].string1, extract_ + "/tmp05-2_planted.bin");
    EXPECT_EQ(testutil::read_file(f[0].string1), "ours");
    EXPECT_EQ(testutil::read_file(extract_ + "/tmp05-1_planted.bin"), "theirs");
}

TEST_F(MimeTest, PlainTextAndEmptyAttachments) {
    feed({"Content-Type: multipart/mixed; boundary=B", "", "--B",
          "Content-Disposition: attachment; filename=notes.txt", "", "line one", "--not a boundary",
          "..dotted", "--B", "Content-Type: a/b; name=empty.bin",
          "Content-Transfer-Encoding: base64", "", "--B--"});
    auto f = files();
    ASSERT_EQ(f.size(), 2u);
    // A line that starts "--" and is no boundary is content of the part.
    EXPECT_EQ(testutil::read_file(f[1].string1), "line one\n--not a boundary\n.dotted\n");
    // Content without an encoding is hashed line by line, without the newlines that are written to
    // the file, unlike the 4096-byte chunks of base64 content. The doubled dot of the mail
    // transfer is reduced to one before hashing.
    EXPECT_EQ(f[1].string2, fingerprint({"line one", "--not a boundary", ".dotted"}));
    // A part with no data still gets a file and an entry. No chunk was hashed, so the fingerprint
    // is still the digest it started from, printed as zeros.
    EXPECT_EQ(f[0].num1, 0);
    EXPECT_EQ(f[0].string2, std::string(32, '0'));
}

TEST_F(MimeTest, NestedAndOutOfOrderBoundaries) {
    // The outer boundary arrives while the inner level is still open. The scanner has to leave the
    // inner level and read what follows as the next outer part, or after.bin would be lost as text
    // of the inner part.
    feed({"Content-Type: multipart/mixed; boundary=OUT", "", "--OUT",
          "Content-Type: multipart/alternative; boundary=IN", "", "--IN",
          "Content-Type: text/plain", "", "inner", "--OUT", "Content-Type: a/b; name=after.bin",
          "Content-Transfer-Encoding: base64", "", b64("after"), "--OUT--"});
    EXPECT_NE(log().find("Found an out of order MIME boundary (depth 0) \"--OUT\""),
              std::string::npos);
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(testutil::read_file(f[0].string1), "after");
}

TEST_F(MimeTest, TheHundredAndFirstPartIsIgnored) {
    std::vector<std::string> lines = {"Content-Type: multipart/mixed; boundary=B", ""};
    // The names all differ and each part is a valid attachment, so the limit of 100 parts is what
    // leaves one out.
    for (int i = 0; i < 101; i++) {
        lines.push_back("--B");
        lines.push_back("Content-Type: a/b; name=p" + std::to_string(i) + ".bin");
        lines.push_back("Content-Transfer-Encoding: base64");
        lines.push_back("");
        lines.push_back(b64("x"));
    }
    lines.push_back("--B--");
    feed(lines);
    EXPECT_EQ(files().size(), 100u);
}

TEST_F(MimeTest, DeepNestingAndManyPartsAreBounded) {
    std::vector<std::string> lines = {"Content-Type: multipart/mixed; boundary=b0", ""};
    // Part i is opened with boundary b(i) and declares b(i+1), so each round goes one level
    // deeper: "--b0" declares b1, "--b1" declares b2, and so on.
    for (int i = 0; i < 200; i++) {
        lines.push_back("--b" + std::to_string(i));
        lines.push_back("Content-Type: multipart/mixed; boundary=b" + std::to_string(i + 1));
        lines.push_back("");
    }
    lines.push_back("deep body");
    feed(lines);
    int depth = 0;
    // The walk starts at the root and follows the child that is open at each level; a negative
    // inchild ends it. depth counts the steps below the root, so it stays under the bound that
    // includes the root.
    for (const mta::mimeinfo* r = chan().content.mime.mimeinfo.get(); r && r->inchild >= 0;
         r = mta::mime_child(*r, r->inchild))
        depth++;
    EXPECT_LT(depth, mta::kMimeDepthMax);
    EXPECT_NE(log().find("the rest is read as content"), std::string::npos);

    // Boundaries past the message's bound are content.
    std::vector<std::string> many = {"Content-Type: multipart/mixed; boundary=B", ""};
    // Fifty separators more than allowed are sent. The count in the root must stop exactly at the
    // bound instead of growing with the message.
    for (int i = 0; i < mta::kMimePartsTotal + 50; i++) many.push_back("--B");
    feed(many);
    EXPECT_EQ(chan().content.mime.mimeinfo->parts, mta::kMimePartsTotal);
}

TEST_F(MimeTest, UuencodedAndWholeMessageAttachments) {
    const std::string data = "uu data\n";
    char line[64];
    {
        // A uuencoded line starts with its byte count plus a blank: 8 bytes give the character 40,
        // "(". The count lets the decoder drop the filler byte of the last group.
        std::string enc(1, static_cast<char>(' ' + data.size()));
        for (size_t i = 0; i < data.size(); i += 3) {
            unsigned char b[3] = {0, 0, 0};
            for (size_t j = 0; j < 3 && i + j < data.size(); j++)
                b[j] = static_cast<unsigned char>(data[i + j]);
            // Three bytes become four values of six bits. For "uu " the bytes 117, 117, 32 give
            // 29, 23, 20, 32, and adding 32 to each gives "=74@".
            unsigned v[4] = {static_cast<unsigned>(b[0] >> 2),
                             static_cast<unsigned>(((b[0] & 3) << 4) | (b[1] >> 4)),
                             static_cast<unsigned>(((b[1] & 15) << 2) | (b[2] >> 6)),
                             static_cast<unsigned>(b[2] & 63)};
            // A value of 0 would become a blank, which mail transfer may strip at the end of a
            // line, so a backquote is written for it.
            for (unsigned x : v) enc += static_cast<char>(x ? x + ' ' : '`');
        }
        snprintf(line, sizeof line, "%s", enc.c_str());
    }
    feed({"Subject: uu", "", "text", "begin 644 ../f.txt", line, "`", "end", "after"});
    auto f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].string1.ends_with("_f.txt"));
    EXPECT_EQ(testutil::read_file(f[0].string1), data);
    // A uuencoded file is listed without a fingerprint.
    EXPECT_EQ(f[0].string2, "");
    // A four-digit mode stays in the name.
    feed({"Subject: uu", "", "begin 0644 g.txt", "end"});
    ASSERT_EQ(files().size(), 1u);
    EXPECT_TRUE(files()[0].string1.ends_with("_0644 g.txt"));

    feed({"Content-Type: application/octet-stream",
          "Content-Disposition: attachment; filename=\"whole.bin\"",
          "Content-Transfer-Encoding: base64", "", b64("whole message")});
    // A null line tells mime_dumpline that the data has ended. feed() does not send it, so the
    // test does before it reads the file.
    mta::mime_dumpline(kChan, nullptr);
    f = files();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(testutil::read_file(f[0].string1), "whole message");
}

TEST_F(MimeTest, FooterIsPlacedAtTheEndOfTheFirstTextPart) {
    const std::string footer = work_ + "footer.txt";
    testutil::write_file(footer, "-- \nfooter line\n");
    const std::string msgfile = work_ + "msg.out";
    mta::chan_rset(kChan);
    mta::CChan& ch = chan();
    // The channel's message file is where the scanner writes the footer. The message lines
    // themselves are not written by mime_checkline, so the file ends up holding the footer alone.
    ch.txn.f = qn::MonFile(FOPEN_M(msgfile.c_str(), "w"));
    ch.txn.footer = footer;
    for (const char* l : {"Content-Type: multipart/mixed; boundary=B", ""})
        mta::mime_checkline(kChan, l, 0);
    for (const char* l : {"--B", "Content-Type: text/html", "", "<p>hi</p>", "--B",
                          "Content-Type: text/plain", "", "second", "--B--"})
        mta::mime_checkline(kChan, l, 1);
    // The stream is given up before the file is read, since what was written may still be in its
    // buffer.
    ch.txn.f.reset();
    // The first text part is HTML, so each footer line gets a <BR>. The plain part after it gets
    // no second footer.
    EXPECT_EQ(testutil::read_file(msgfile), "-- <BR>\nfooter line<BR>\n");
}

TEST_F(MimeTest, ExtractionChoice) {
    const std::string a = work_ + "a", b = work_ + "b";
    // An extract entry is a directory with an optional list of extensions; without a list it takes
    // any name, and the first entry that fits wins. In an exception the first word is not an
    // extension: alone it excludes all names, and with a list it excludes those extensions.
    struct Case {
        std::vector<std::string> extract, except;
        const char* name;
        int want;
        std::string dir;
    } cases[] = {
        {{a + " exe com", b}, {}, "x.EXE", 1, a + "/"},
        {{a + " exe com", b}, {}, "x.txt", 1, b + "/"},
        {{a + " exe com"}, {}, "x.txt", 0, ""},
        {{a + " exe"}, {}, "x.tar.exe", 1, a + "/"},
        {{a + " exe"}, {}, ".exe", 0, ""},  // a first dot is no extension
        {{a + " abcdefghijk"}, {}, "x.abcdefghijk", 0, ""},
        {{a + "/"}, {}, "x.abcdefghijk", 1, a + "/"},
        {{a}, {"ignored"}, "x.exe", 0, ""},
        {{a}, {"ignored exe"}, "x.exe", 0, ""},
        {{a}, {"ignored exe"}, "x.txt", 1, a + "/"},
    };
    for (const Case& c : cases) {
        // qnc_putn adds values to a setting, so both settings are emptied first or the entries of
        // earlier cases would still apply.
        qn::qnc_remove(qn::M_EXTRACT_MIME);
        qn::qnc_remove(qn::M_EXTRACT_MIME_EXCEPT);
        for (const std::string& v : c.extract) qn::qnc_putn(qn::M_EXTRACT_MIME, v.c_str());
        for (const std::string& v : c.except) qn::qnc_putn(qn::M_EXTRACT_MIME_EXCEPT, v.c_str());
        std::string dir;
        EXPECT_EQ(mta::mime_createpref(dir, c.name), c.want) << c.name;
        // The directory means something only when a choice was made, so it is compared only then.
        // It ends in exactly one slash, whether or not the setting had one.
        if (c.want) {
            EXPECT_EQ(dir, c.dir) << c.name;
        }
    }
}

TEST_F(MimeTest, FingerprintCache) {
    const std::string p1(32, 'A'), p2(32, 'B');
    mta::cmd_store_fp(0, p1, "a", 10);
    mta::cmd_store_fp(0, p1, "a2", 10);  // the same content: merged
    // The second store has the same print and size under another name, so it joins the first entry
    // instead of adding one.
    EXPECT_EQ(mta::fp_count(), 1u);
    EXPECT_EQ(mta::cmd_check_fp(p1, "", 10), 0);
    // Storing content does not mark it as bad; flagging does. The check then finds it with no name
    // given, so the name plays no part in the match.
    mta::cmd_flag_fp(p1, "a", 10);
    EXPECT_EQ(mta::cmd_check_fp(p1, "", 10), 1);
    EXPECT_EQ(mta::cmd_check_fp(p1, "", 11), 0);  // size and print both count
    EXPECT_EQ(mta::cmd_check_fp(p2, "", 10), 0);
    EXPECT_EQ(mta::cmd_check_fp("", "", 10), 0);
    // Bounded: the oldest go first.
    for (size_t i = 0; i < mta::kFpCacheMax + 5; i++)
        mta::cmd_store_fp(0, p2, "x", static_cast<int>(i) + 100);
    EXPECT_EQ(mta::fp_count(), mta::kFpCacheMax);
    // The flagged entry was the oldest and has been pushed out with the rest; a flag does not
    // protect an entry.
    EXPECT_EQ(mta::cmd_check_fp(p1, "", 10), 0);
    // Emptied once a day.
    qn::clock_set_for_test(1700000000);
    mta::cmd_clear_fp(1);
    mta::cmd_store_fp(0, p1, "a", 1);
    qn::clock_set_for_test(1700000000 + 3600);
    // With 0 the call empties the cache only when its day is over: an hour later the entry is
    // kept, 86400 seconds later it is gone.
    mta::cmd_clear_fp(0);
    EXPECT_EQ(mta::fp_count(), 1u);
    qn::clock_set_for_test(1700000000 + 86400);
    mta::cmd_clear_fp(0);
    EXPECT_EQ(mta::fp_count(), 0u);
}

// The names a part can carry, however written, all meet the attachment
// rules; the file the part is extracted to keeps the first.
TEST_F(MimeTest, EveryNameFormMeetsTheAttachmentRules) {
    testutil::write_file(work_ + "qnfilter.txt", "reject attachment *.exe\n");
    ASSERT_EQ(mta::filter_init((work_ + "qnfilter.txt").c_str(), 1), 1);
    // part replaces the headers of the second part. Encoded names are judged after decoding: %2E
    // and =2E are a dot and %65 is "e", so the two sections join as "x." and "exe".
    struct Case {
        const char* what;
        std::vector<std::string> part;  // the header lines of the second part
        bool banned;
    } cases[] = {
        {"plain", {"Content-Type: a/b; name=\"x.exe\""}, true},
        {"RFC 2231", {"Content-Disposition: attachment; filename*=utf-8''x%2Eexe"}, true},
        {"RFC 2231 sections",
         {"Content-Disposition: attachment; filename*0=\"x.\"; filename*1*=%65xe"},
         true},
        {"RFC 2047 base64", {"Content-Type: a/b; name=\"=?utf-8?B?eC5leGU=?=\""}, true},
        {"RFC 2047 Q", {"Content-Type: a/b; name=\"=?iso-8859-1?Q?x=2Eexe?=\""}, true},
        {"';' inside quotes", {"Content-Type: a/b; name=\"a;b.exe\""}, true},
        {"blanks around '='", {"Content-Type: a/b; name = \"x.exe\""}, true},
        {"folded onto the next line", {"Content-Type: a/b;", "\tname=\"x.exe\""}, true},
        {"the second of two names",
         {"Content-Type: a/b; name=\"x.txt\"",
          "Content-Disposition: attachment; filename=\"x.exe\""},
         true},
        {"after the nested type",
         {"Content-Type: multipart/mixed; boundary=IN",
          "Content-Disposition: attachment; filename=\"x.exe\""},
         true},
        {"without a blank line before the boundary", {"Content-Type: a/b; name=x.exe"}, true},
        {"a harmless name", {"Content-Type: a/b; name=\"x.txt\""}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = {"Content-Type: multipart/mixed; boundary=B",
                                          "",
                                          "--B",
                                          "Content-Type: text/plain",
                                          "",
                                          "text",
                                          "--B"};
        lines.insert(lines.end(), c.part.begin(), c.part.end());
        // The label itself selects this case, so the two texts must stay the same. Its part ends
        // at the boundary with its header still open, and the name has to be checked at that
        // point.
        if (std::string(c.what) != "without a blank line before the boundary")
            lines.insert(lines.end(), {"Content-Transfer-Encoding: base64", "", b64("data")});
        lines.push_back("--B--");
        feed(lines);
        // mimebadattach holds the number of the rejecting rule, or -1 when no name was rejected.
        EXPECT_EQ(chan().content.mime.mimebadattach >= 0, c.banned) << c.what;
    }
    // Past the hundredth part too.
    std::vector<std::string> many = {"Content-Type: multipart/mixed; boundary=B", ""};
    // A hundred unnamed parts use up the extraction limit. The name of the next part must still be
    // checked, though the part is not extracted.
    for (int i = 0; i < 100; i++)
        many.insert(many.end(), {"--B", "Content-Type: text/plain", "", "x"});
    many.insert(many.end(), {"--B", "Content-Type: a/b; name=last.exe", "", "x", "--B--"});
    feed(many);
    EXPECT_GE(chan().content.mime.mimebadattach, 0);
    // A whole-message attachment and a uuencoded file.
    feed({"Content-Type: application/octet-stream",
          "Content-Disposition: attachment; filename=w.exe", "", b64("x")});
    EXPECT_GE(chan().content.mime.mimebadattach, 0);
    set(qn::M_UUDECODE, {"false"});
    // Uudecoding is off, so no file is written, yet the name on the begin line still has to meet
    // the rules.
    feed({"Subject: uu", "", "begin 644 u.exe", "end"});
    EXPECT_GE(chan().content.mime.mimebadattach, 0);
    // Without uudecode only a begin line with its mode is taken for one.
    feed({"Subject: uu", "", "begin the meeting at nine.exe"});
    EXPECT_EQ(chan().content.mime.mimebadattach, -1);
}

// Structure a sender can bend: whatever the scanner extracts is listed and
// finished by the end of the data, and the boundary rules are the reader's.
TEST_F(MimeTest, HostileStructureIsExtractedAndRecorded) {
    const std::string payload = "the payload\n";
    // The wanted content shows how each form is read. The 16 base64 characters cut after 6 leave
    // half a group for the next line; in quoted-printable the "=" at a line end joins "a=b" and
    // "c"; in the uuencoded line "+" is a count of 11, so the payload comes without its newline.
    struct Case {
        const char* what;
        std::vector<std::string> lines;  // after the message header
        std::vector<std::string> want;   // the extracted files' contents, oldest first
    } cases[] = {
        {"missing closing boundary",
         {"--B", "Content-Type: a/b; name=a.bin", "Content-Transfer-Encoding: base64", "",
          b64(payload)},
         {payload}},
        {"inner level left open",
         {"--B", "Content-Type: multipart/mixed; boundary=IN", "", "--IN",
          "Content-Type: a/b; name=in.bin", "Content-Transfer-Encoding: base64", "", b64(payload),
          "--B", "Content-Type: a/b; name=out.bin", "Content-Transfer-Encoding: base64", "",
          b64("second"), "--B--"},
         {payload, "second"}},
        {"invalid separator is content",
         {"--B", "Content-Type: a/b; name=a.txt", "", "one", "--Bjunk", "two", "--B--"},
         {"one\n--Bjunk\ntwo\n"}},
        {"stray characters in base64",
         {"--B", "Content-Type: a/b; name=a.bin", "Content-Transfer-Encoding: base64", "",
          b64(payload).insert(3, "!*"), "--B--"},
         {payload}},
        {"a quantum across two lines",
         {"--B", "Content-Type: a/b; name=a.bin", "Content-Transfer-Encoding: base64", "",
          b64(payload).substr(0, 6), b64(payload).substr(6), "--B--"},
         {payload}},
        {"quoted-printable",
         {"--B", "Content-Type: a/b; name=q.txt", "Content-Transfer-Encoding: quoted-printable", "",
          "a=3Db=", "c", "--B--"},
         {"a=bc\n"}},
        {"preamble with a blank line and an epilogue",
         {"This is a multi-part message in MIME format.", "", "--B",
          "Content-Type: a/b; name=a.bin", "Content-Transfer-Encoding: base64", "", b64(payload),
          "--B--", "", "epilogue"},
         {payload}},
        {"case and blanks of the header names",
         {"--B", "content-type :a/b; NAME=a.bin", "CONTENT-TRANSFER-ENCODING:  BASE64", "",
          b64(payload), "--B--"},
         {payload}},
        {"an unnamed encoded part",
         {"--B", "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64", "",
          b64(payload), "--B--"},
         {payload}},
        {"a uuencoded file inside a text part",
         {"--B", "Content-Type: text/plain", "", "begin 644 u.bin", "+=&AE('!A>6QO860*", "end",
          "--B--"},
         {"the payload"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> lines = {"Content-Type: multipart/mixed; boundary=B", ""};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        feed(lines);
        // This finishes whatever is still being written. Without a closing boundary, nothing else
        // would end the part.
        mta::mime_enddata(kChan);
        std::vector<std::string> got;
        auto f = files();
        // The list is newest first and want is oldest first, so it is walked backwards.
        for (auto it = f.rbegin(); it != f.rend(); ++it) {
            got.push_back(testutil::read_file(it->string1));
            EXPECT_EQ(it->num1, static_cast<int>(got.back().size())) << c.what;
        }
        EXPECT_EQ(got, c.want) << c.what;
        // As many files on disk as in the list means none was written and then forgotten. The
        // reset removes what is listed, so a forgotten file would stay behind.
        EXPECT_EQ(listdir(extract_).size(), f.size()) << c.what;
        // The scan counts the files it has open; after the end of the data none may be left.
        EXPECT_EQ(chan().content.mime.mimescan.open, 0) << c.what;
    }
    mta::chan_rset(kChan);
    EXPECT_TRUE(listdir(extract_).empty());
}

// A piece that continues a line cut at the reader's bound is never a
// boundary nor a header line; the pieces of a plain line stay one line.
TEST_F(MimeTest, PiecesOfACutLine) {
    testutil::write_file(work_ + "qnfilter.txt", "reject attachment *.exe\n");
    ASSERT_EQ(mta::filter_init((work_ + "qnfilter.txt").c_str(), 1), 1);
    mta::chan_rset(kChan);
    mta::CChan& ch = chan();
    // The flags describe the very next line, so they are set before it is passed on: cont says the
    // piece continues the one before, cut says another piece follows.
    auto line = [&](const std::string& l, int body, bool cont = false, bool cut = false) {
        mta::mime_linepiece(kChan, cont, cut);
        mta::mime_checkline(kChan, l.c_str(), body);
    };
    line("Content-Type: multipart/mixed; boundary=B", 0);
    line("", 0);
    ch.content.gothdr = 1;
    line("--B", 1);
    // The first piece ends inside an open quote. The scanner has to remember that until the second
    // piece closes it, or the filename after it would be read as part of the pad value.
    const std::string head = "Content-Disposition: attachment; pad=\"" + std::string(4000, 'a');
    line(head, 1, false, true);
    line("--B\"; filename=\"x.exe\"", 1, true, false);
    line("", 1);
    line("text " + std::string(10, 'x'), 1, false, true);
    // The same text is sent twice. Here it continues a cut line and is content; two lines later it
    // stands on its own and closes the structure.
    line("--B--", 1, true, false);
    line("more", 1);
    line("--B--", 1);
    mta::mime_enddata(kChan);
    EXPECT_GE(ch.content.mime.mimebadattach, 0);
    ASSERT_EQ(files().size(), 1u);
    // The two pieces are joined with no newline between them, and the closing boundary is not in
    // the file.
    EXPECT_EQ(testutil::read_file(files()[0].string1), "text xxxxxxxxxx--B--\nmore\n");
}

// What the scanner could not extract is noted for the checks after the
// end of data.
TEST_F(MimeTest, WhatCouldNotBeExtractedIsNoted) {
    // A plain file stands where the first setting expects a directory, so nothing can be created
    // below it. That setting takes the extension "fail" alone; a.bin goes to the second directory
    // and is extracted.
    testutil::write_file(work_ + "notadir", "x");
    set(qn::M_EXTRACT_MIME, {(work_ + "notadir fail").c_str(), extract_.c_str()});
    feed({"Content-Type: multipart/mixed; boundary=B", "", "--B", "Content-Type: a/b; name=a.bin",
          "Content-Transfer-Encoding: base64", "", b64("x"), "--B--"});
    EXPECT_EQ(mta::mime_unextracted(kChan), 0);
    feed({"Content-Type: multipart/mixed; boundary=B", "", "--B", "Content-Type: a/b; name=a.fail",
          "Content-Transfer-Encoding: base64", "", b64("x"), "--B--"});
    // feed() resets the message each time, so the 1 belongs to this message and is not left over
    // from an earlier one.
    EXPECT_EQ(mta::mime_unextracted(kChan), 1);
    EXPECT_NE(log().find("Error extracting MIME file a.fail"), std::string::npos);
    // The 101st attachment is not extracted: noted too.
    std::vector<std::string> many = {"Content-Type: multipart/mixed; boundary=B", ""};
    for (int i = 0; i < 100; i++)
        many.insert(many.end(), {"--B", "Content-Type: text/plain", "", "x"});
    many.insert(many.end(), {"--B", "Content-Type: a/b; name=last.bin",
                             "Content-Transfer-Encoding: base64", "", b64("x"), "--B--"});
    feed(many);
    EXPECT_EQ(mta::mime_unextracted(kChan), 1);
    // The part past the limit was not extracted, but its header was still read, so its name is
    // known and could be checked.
    EXPECT_EQ(mta::mime_unnamed(kChan), 0);
    // Nesting past the bound leaves names unread as well.
    std::vector<std::string> deep = {"Content-Type: multipart/mixed; boundary=b0", ""};
    // Five levels more than the bound are opened. Part headers beyond it are taken as content, so
    // the scanner can only report that there may be names it did not read.
    for (int i = 0; i < mta::kMimeDepthMax + 5; i++)
        deep.insert(deep.end(),
                    {"--b" + std::to_string(i),
                     "Content-Type: multipart/mixed; boundary=b" + std::to_string(i + 1), ""});
    feed(deep);
    EXPECT_EQ(mta::mime_unnamed(kChan), 1);
}

}  // namespace
