// binidx_test.cpp - the bin index: created and rebuilt when missing or
// damaged (counting every folder's messages), the choice of the bin for new
// messages, opening bins, and the load of both indexes.
#include "store/binidx.h"

#include <cstring>

#include "store_fixture.h"

namespace {

using namespace storetest;

// Index files are written with the store's own record writers, so the tests damage or vary only
// what they mean to. A test writes msg.idx first, then calls open_midx, and only then
// open_bin_idx, which works on the session that open_midx prepared. An ASSERT that fails inside a
// void helper leaves that helper only; the test itself goes on.
class BinIdxTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        mkdir(bdir().c_str(), 0700);
        ASSERT_TRUE(store::fill_user_encoded(p));
    }

    // Writes an index file of the given records (bin, size each).
    void write_index(const std::string& name, const std::vector<std::pair<int, int>>& recs) {
        store::File f = store::create_store_file(bfile(name), p, true);
        store::msghdr h;
        std::strcpy(h.ffvrsn, "1.0");
        h.nmsgs = static_cast<int>(recs.size());
        ASSERT_EQ(store::msghdr_fwrite(h, f.get()), 1);
        for (const auto& [bin, size] : recs) {
            store::msgrec m;
            m.bin = bin;
            m.size = size;
            // The offset is the same in all records; the rebuild tests look at bin and size alone.
            m.offset = 12;
            ASSERT_EQ(store::msgrec_fwrite(&m, 1, f.get()), 1);
        }
    }

    // Reading the header leaves the stream at the first record and supplies p.nmsgs, which the
    // test would otherwise have to set by hand.
    void open_midx() {
        p.midxf = store::open_update(bfile("msg.idx"));
        ASSERT_TRUE(static_cast<bool>(p.midxf));
        store::msghdr h;
        ASSERT_EQ(store::msghdr_fread(h, p.midxf.get()), 1);
        p.nmsgs = h.nmsgs;
    }

    // Gives an empty vector when the file is missing or its header cannot be read, so callers
    // assert the size before they index. The header's count is used as it stands, so it must not
    // be negative.
    std::vector<store::binrec> bin_index() {
        store::File f = store::open_read(bfile("bin.idx"));
        store::binhdr h;
        if (!f || store::binhdr_fread(h, f.get()) != 1) return {};
        std::vector<store::binrec> r(static_cast<std::size_t>(h.nbins));
        store::binrec_fread(r.data(), h.nbins, f.get());
        return r;
    }

    void write_bin_index(const char* version, const std::vector<store::binrec>& recs) {
        // The version field is 8 bytes wide and padded with zeros: "1.0" becomes three characters
        // and five zero bytes.
        std::string s(version, std::strlen(version));
        s.resize(8, '\0');
        store::binhdr h;
        std::memcpy(h.ffvrsn, s.data(), 8);
        h.nbins = static_cast<int>(recs.size());
        store::File f = store::create_store_file(bfile("bin.idx"), p, true);
        ASSERT_EQ(store::binhdr_fwrite(h, f.get()), 1);
        ASSERT_EQ(store::binrec_fwrite(recs.data(), h.nbins, f.get()), h.nbins);
    }
};

TEST_F(BinIdxTest, MissingBinIndexIsCreatedAndRebuilt) {
    write_index("msg.idx", {});
    open_midx();
    store::binhdr bh;
    ASSERT_EQ(store::open_bin_idx(p, bh), 1);
    // Even with no messages and no bin files the rebuild makes one record, for bin 0, and creates
    // its empty data file.
    EXPECT_EQ(p.nbins, 1);
    const auto r = bin_index();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].fsize, 0);
    EXPECT_TRUE(testutil::exists(bfile("bin00000.dat")));
    EXPECT_EQ(mode_of(bfile("bin.idx")), 0600u);
    EXPECT_TRUE(logged("Creating bin.idx for u1"));

    // Every folder's messages count, and the real file sizes.
    p.bidxf.close();
    unlink(bfile("bin.idx").c_str());
    testutil::write_file(bfile("bin00000.dat"), std::string(500, 'x'));
    testutil::write_file(bfile("bin00002.dat"), std::string(300, 'y'));
    write_index("msg.idx", {{0, 100}, {0, 200}});
    // The message in bin 1500 is logged and left out. The highest bin that counts is therefore 2,
    // which gives three records, 0 to 2.
    write_index("fldr001.idx", {{2, 50}, {1500, 9}});
    open_midx();
    ASSERT_EQ(store::open_bin_idx(p, bh), 1);
    const auto r2 = bin_index();
    ASSERT_EQ(r2.size(), 3u);
    EXPECT_EQ(r2[0].nmsgs, 2);
    // Each message costs its size and 16 bytes more: 100 + 200 + 2 * 16 = 332 here, and 50 + 16 =
    // 66 in bin 2.
    EXPECT_EQ(r2[0].used, 100 + 200 + 32);
    // The file size comes from the data file on disk, 500 bytes, and not from the 332 bytes in
    // use.
    EXPECT_EQ(r2[0].fsize, 500);
    // Bin 1 holds no message but still needs a record, because a record's position in the index is
    // its bin number.
    EXPECT_EQ(r2[1].nmsgs, 0);
    EXPECT_EQ(r2[2].nmsgs, 1);
    EXPECT_EQ(r2[2].used, 66);
    EXPECT_EQ(r2[2].fsize, 300);
    EXPECT_TRUE(logged("outside 0..999"));
}

TEST_F(BinIdxTest, VersionsAcceptedOrRebuilt) {
    write_index("msg.idx", {{0, 10}});
    struct {
        const char* version;
        int nbins;
        bool rebuilt;
    } cases[] = {{"1.0", 2, false},
                 {"N1.0", 2, false},
                 {"2.0", 2, true},
                 {"1.0", -4, true},
                 {"1.0", 200000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.nbins));
        // Small counts get a sound index with two real records, so only the version decides. For
        // the others the header's count is overwritten afterwards.
        if (c.nbins > 0 && c.nbins < 10) {
            write_bin_index(c.version, std::vector<store::binrec>(2, store::binrec{1, 26, 26}));
        } else {
            write_bin_index(c.version, {});
            // The count in the header is what is wrong.
            std::string s = testutil::read_file(bfile("bin.idx"));
            std::int32_t n = c.nbins;
            // The count follows the 8 version bytes, hence offset 8.
            std::memcpy(s.data() + 8, &n, 4);
            testutil::write_file(bfile("bin.idx"), s);
        }
        // Without this, the success line of an earlier rebuild would satisfy the check for a later
        // case.
        logs().clear();
        open_midx();
        store::binhdr bh;
        ASSERT_EQ(store::open_bin_idx(p, bh), 1);
        EXPECT_EQ(logged("Fix bin index for u1 suceeded"), c.rebuilt);
        // The two outcomes can be told apart by the count: msg.idx uses bin 0 only, so a rebuild
        // ends with one bin, while an accepted index keeps its two.
        EXPECT_EQ(p.nbins, c.rebuilt ? 1 : 2);
        p.bidxf.close();
        p.midxf.close();
    }
}

TEST_F(BinIdxTest, NextBinChoosesTheFirstWithRoom) {
    write_index("msg.idx", {});
    struct {
        std::vector<int> sizes;
        int want, nbins;
    } cases[] = {{{2000000, 1999999}, 1, 2}, {{2000000, 2000000}, 2, 3}, {{10, 0}, 0, 2}};
    for (const auto& c : cases) {
        std::vector<store::binrec> recs;
        // Both size fields get the same value, so the cases do not show which of the two is
        // compared with the limit.
        for (int s : c.sizes) recs.push_back(store::binrec{1, s, s});
        write_bin_index("1.0", recs);
        open_midx();
        store::binhdr bh;
        ASSERT_EQ(store::open_bin_idx(p, bh), 1);
        // The previous round left cbin at its own choice, so the search is put back to the first
        // bin.
        p.cbin = 0;
        store::binrec br;
        ASSERT_EQ(store::nextbin(p, br), 1);
        EXPECT_EQ(p.cbin, c.want);
        EXPECT_EQ(p.nbins, c.nbins);
        EXPECT_TRUE(static_cast<bool>(p.binf));
        EXPECT_TRUE(testutil::exists(store::bin_fname(p, c.want)));
        p.binf.close();
        p.bidxf.close();
        p.midxf.close();
    }
}

TEST_F(BinIdxTest, OpenbinOnlySeeksInTheOpenBin) {
    testutil::write_file(bfile("bin00000.dat"), "0123456789");
    testutil::write_file(bfile("bin00001.dat"), "abcdefghij");
    int opened = 0;
    // The hook below captures nothing, so it reaches the local count through a static pointer.
    static int* counter = nullptr;
    counter = &opened;
    store::StoreHost h;
    h.bin_opened = [] { ++*counter; };
    store::install_store_host(h);
    // With -1 no bin counts as current, so the first call has to open bin 0.
    p.cbin = -1;
    ASSERT_EQ(store::openbin(p, 3, 0), 1);
    std::FILE* first = p.binf.get();
    EXPECT_EQ(std::fgetc(first), '3');
    ASSERT_EQ(store::openbin(p, 7, 0), 1);
    // The same stream must come back, moved to the new offset; a second open would also raise the
    // count checked below.
    EXPECT_EQ(p.binf.get(), first);
    EXPECT_EQ(std::fgetc(p.binf.get()), '7');
    ASSERT_EQ(store::openbin(p, 1, 1), 1);
    EXPECT_EQ(std::fgetc(p.binf.get()), 'b');
    // Three successful calls, two openings: bin 0 once and bin 1 once.
    EXPECT_EQ(opened, 2);
    // Bin 5 has no data file here, and -1 is not a bin number.
    EXPECT_EQ(store::openbin(p, 0, 5), 0);
    EXPECT_EQ(store::openbin(p, 0, -1), 0);
}

TEST_F(BinIdxTest, LoadindexesLoadsBothAndClosesTheFiles) {
    write_index("msg.idx", {{0, 10}, {0, 20}});
    // The record agrees with the two messages above: 10 + 20 + 2 * 16 = 62.
    write_bin_index("1.0", {store::binrec{2, 62, 62}});
    open_midx();
    store::binhdr bh;
    ASSERT_EQ(store::open_bin_idx(p, bh), 1);
    store::msghdr mh;
    std::strcpy(mh.ffvrsn, "1.0");
    // No message count is set in this header; the count of two is in p.nmsgs, from open_midx.
    mh.hna = 1;
    ASSERT_EQ(store::loadindexes(p, bh, mh), 1);
    EXPECT_TRUE(p.msgs_loaded && p.bins_loaded);
    ASSERT_EQ(p.msgs.size(), 2u);
    EXPECT_EQ(p.msgs[1].size, 20);
    ASSERT_EQ(p.bins.size(), 1u);
    EXPECT_EQ(p.bins[0].fsize, 62);
    EXPECT_FALSE(p.midxf || p.bidxf);
    // Without an open index nothing is loaded.
    EXPECT_EQ(store::loadindexes(p, bh, mh), 0);
    // The failed call also takes back the flag that the first load had set.
    EXPECT_FALSE(p.msgs_loaded);
    EXPECT_TRUE(logged("p->midxf NULL"));
}

}  // namespace
