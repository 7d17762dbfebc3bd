// folders_test.cpp - the folder list and the conversion of a store back
// into a drop file: every framed message in order, stray lines dropped,
// quoting that survives a round trip, D.old written before anything goes.
#include "store/folders.h"

#include <cstring>

#include "store_fixture.h"

namespace {

using namespace storetest;

// The conversion tests share one path: frame() builds bin files by hand, store::drop_bins turns
// them into D.old, and old_messages() cuts that file up again for comparison.
class FoldersTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        // With the clock fixed at 1700000000, in November 2023, the separator lines carry a year
        // that the tests can check in whatever time zone they run.
        qn::clock_set_for_test(1700000000);
        mkdir(bdir().c_str(), 0700);
        ASSERT_TRUE(store::fill_user_encoded(p));
    }
    void TearDown() override {
        qn::clock_release_for_test();
        StoreTest::TearDown();
    }

    // The size in the frame counts m alone; tail goes between the message and the end mark, so it
    // stands for bytes the size does not cover. The head is 12 bytes, "<< ", eight columns and a
    // newline, and len has one more for the terminator.
    static std::string frame(const std::string& m, const std::string& tail = "") {
        char len[13];
        std::snprintf(len, sizeof len, "<< %8d\n", static_cast<int>(m.size()));
        return len + m + tail + ">>\r\n";
    }

    // The messages of D.old, split at its separator lines.
    std::vector<std::string> old_messages() {
        // Text before the first separator is skipped. A later separator counts only at the start
        // of a line, and the newline before it stays with the message, so the blank line added
        // after each message shows up in the results.
        const std::string s = testutil::read_file(drop() + ".old");
        std::vector<std::string> out;
        std::size_t pos = 0;
        while ((pos = s.find("From QUARNBOX ", pos)) != std::string::npos) {
            const std::size_t start = s.find('\n', pos) + 1;
            std::size_t next = s.find("\nFrom QUARNBOX ", start);
            next = next == std::string::npos ? s.size() : next + 1;
            out.push_back(s.substr(start, next - start));
            pos = next;
        }
        return out;
    }
};

TEST_F(FoldersTest, NewFolderListHoldsTheInbox) {
    ASSERT_EQ(store::get_fidx(p), 1);
    EXPECT_EQ(p.nfldrs, 1);
    ASSERT_EQ(p.fldrs.size(), 1u);
    EXPECT_STREQ(p.fldrs[0].name, "IN BOX");
    const std::string s = testutil::read_file(bfile("fldrs.idx"));
    // A header of 12 bytes, 8 of version and 4 of count, and one record of 68, 64 of name and 4 of
    // whatsit.
    EXPECT_EQ(s.size(), 12u + 68u);
    EXPECT_EQ(mode_of(bfile("fldrs.idx")), 0600u);
    // A count out of range is read as 1.
    p.fldrs_loaded = false;
    std::string bad = s;
    const std::int32_t n = 0;
    // The count lies at offset 8, behind the version. Zero has the same bytes in both byte orders,
    // so the patch works whichever order the file has.
    std::memcpy(bad.data() + 8, &n, 4);
    testutil::write_file(bfile("fldrs.idx"), bad);
    ASSERT_EQ(store::get_fidx(p), 1);
    EXPECT_EQ(p.nfldrs, 1);
    // A wrong version is refused.
    p.fldrs_loaded = false;
    // The count is still 0, which was accepted just before, so only the version can cause the
    // refusal.
    bad[0] = '9';
    testutil::write_file(bfile("fldrs.idx"), bad);
    EXPECT_EQ(store::get_fidx(p), 0);
}

TEST_F(FoldersTest, DropBinsAppendsEveryMessageInOrder) {
    const std::string a = "Subject: a\n\nfirst\nFrom quoted\n>From twice\n";
    const std::string b = "Subject: b\n\n<< looks like a frame\n>> and an end\n";
    const std::string c = "Subject: c\n\nlast\n";
    // The second message has lines that look like frame marks; they must come through as text
    // because the size decides where a message ends.
    testutil::write_file(bfile("bin00000.dat"), frame(a, "\n") + "a stray line\n" + frame(b));
    // Bins 1 and 2 do not exist; the gap must not end the search before bin 3.
    testutil::write_file(bfile("bin00003.dat"), frame(c));
    testutil::write_file(bfile("bin01000.dat"), frame("Subject: far\n\nx\n"));
    testutil::write_file(bfile("msg.idx"), "junk");
    testutil::write_file(bfile("bin.idx"), "junk");
    testutil::write_file(drop() + ".old", "From earlier\n\nkept\n");
    ASSERT_EQ(store::drop_bins(p), 1);
    const std::string s = testutil::read_file(drop() + ".old");
    EXPECT_EQ(s.rfind("From earlier\n\nkept\n", 0), 0u);
    const auto msgs = old_messages();
    ASSERT_EQ(msgs.size(), 3u);
    // One ">" is put before "From " and also before a line already quoted, so removing one level
    // later gives back the exact text.
    EXPECT_EQ(msgs[0], "Subject: a\n\nfirst\n>From quoted\n>>From twice\n\n");
    EXPECT_EQ(msgs[1], b + "\n");
    EXPECT_EQ(msgs[2], c + "\n");
    // The separator: "From QUARNBOX " and the local time as asctime writes it.
    const std::size_t sep = s.find("From QUARNBOX ");
    ASSERT_NE(sep, std::string::npos);
    // "From QUARNBOX " is 14 characters and the asctime text 24 without its newline.
    EXPECT_EQ(s.find('\n', sep) - sep, 14u + 24u);
    EXPECT_NE(s.find(" 2023\n", sep), std::string::npos);
    EXPECT_TRUE(logged("While converting bins to drop file lost 1 lines"));
    for (const char* gone : {"bin00000.dat", "bin00003.dat", "msg.idx", "bin.idx"})
        EXPECT_FALSE(testutil::exists(bfile(gone))) << gone;
    EXPECT_TRUE(testutil::exists(bfile("fldrs.idx")));
    EXPECT_TRUE(testutil::exists(bfile("bin01000.dat")));  // no index names it
}

TEST_F(FoldersTest, BinsAnIndexNamesAreConvertedWhateverTheirNumber) {
    testutil::write_file(bfile("bin01000.dat"), frame("Subject: far\n\nx\n"));
    store::File f = store::create_store_file(bfile("fldr002.idx"), p, true);
    store::msghdr h;
    std::strcpy(h.ffvrsn, "1.0");
    h.nmsgs = 1;
    ASSERT_EQ(store::msghdr_fwrite(h, f.get()), 1);
    store::msgrec m;
    m.bin = 1000;
    // The message starts after the 12 byte head of its frame and is 16 bytes long. This record is
    // what leads the conversion to bin 1000, which stays behind in the test above.
    m.offset = 12;
    m.size = 16;
    ASSERT_EQ(store::msgrec_fwrite(&m, 1, f.get()), 1);
    f.close();
    ASSERT_EQ(store::drop_bins(p), 1);
    EXPECT_EQ(old_messages().size(), 1u);
    EXPECT_FALSE(testutil::exists(bfile("bin01000.dat")));
    EXPECT_FALSE(testutil::exists(bfile("fldr002.idx")));
}

TEST_F(FoldersTest, IncompleteFrameOfAFailedBurstIsSkipped) {
    const std::string good = "Subject: good\n\nbody\n";
    // The size -1 marks a message whose end was never written. The good frame follows "part"
    // directly, without a newline, so its head has to be found in the middle of a line.
    testutil::write_file(bfile("bin00000.dat"), "<<       -1\nSubject: half\n\npart" + frame(good));
    ASSERT_EQ(store::drop_bins(p), 1);
    const auto msgs = old_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], good + "\n");
}

TEST_F(FoldersTest, FolderCounts) {
    store::File f = store::create_store_file(bfile("fldr001.idx"), p, true);
    store::msghdr h;
    std::strcpy(h.ffvrsn, "N1.0");
    h.nmsgs = 7;
    ASSERT_EQ(store::msghdr_fwrite(h, f.get()), 1);
    f.close();
    EXPECT_EQ(store::get_nmsgs(p, "fldr001.idx"), 7);
    EXPECT_EQ(store::get_nmsgs(p, "fldr009.idx"), -1);
    // The explicit length of 16 keeps the NUL bytes of the literal, so the header is complete and
    // the version alone makes the count -1.
    testutil::write_file(bfile("fldr002.idx"), std::string("2.0\0\0\0\0\0\1\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(store::get_nmsgs(p, "fldr002.idx"), -1);
}

}  // namespace
