// compact_test.cpp - the quit's write-back: deletions and hna, compaction
// of mostly dead bins, removal of empty and lost bins, disk usage, and
// messages moved to other folders surviving deletions and compaction
// byte for byte.
#include "store/compact.h"

#include <sys/stat.h>

#include <map>

#include "store/uinfo.h"
#include "store_fixture.h"

namespace {

using namespace storetest;

class CompactTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        qn::clock_set_for_test(1700000000);
    }
    void TearDown() override {
        qn::clock_release_for_test();
        StoreTest::TearDown();
    }

    // A drop file of n messages of exactly `size` stored bytes each.
    void burst_sized(int n, int size) {
        std::string drop_text;
        for (int i = 0; i < n; ++i) {
            std::string head = "Subject: m" + std::to_string(i) + "\n";
            // Stored: head, the product header, X-UIDL line and empty line, then the body.
            const std::string extra =
                "X-QUARNBOX: Version number supressed\nX-UIDL: "
                "1700000000.000\n\n";
            std::string body(static_cast<std::size_t>(size) - head.size() - extra.size() - 1, 'b');
            // The empty line between messages is not part of either.
            if (i > 0) drop_text += "\n";
            drop_text += "From x Mon Jan  1 00:00:00 2024\n" + head + "\n" + body + "\n";
        }
        testutil::write_file(drop(), drop_text);
        chmod(drop().c_str(), 0600);
        login();
    }

    void login() {
        reset_session();
        ASSERT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
        std::string reason;
        ASSERT_EQ(store::mdrop_burst(p, &reason), 1) << reason;
    }

    // QUIT's write-back.
    void quit() {
        p.clean = 0;
        store::save_quota(p);
        ASSERT_EQ(store::write_back(p), 1);
    }

    std::string msg(const store::msgrec& m) const {
        const std::string bin = testutil::read_file(store::bin_fname(p, m.bin));
        if (m.offset < 0 || static_cast<std::size_t>(m.offset) + m.size > bin.size()) return "?";
        return bin.substr(static_cast<std::size_t>(m.offset), static_cast<std::size_t>(m.size));
    }

    // The messages of a folder's index on disk, keyed by subject.
    std::map<std::string, std::string> folder(const std::string& name) {
        store::pop3chan q;
        q.user = p.user;
        q.drop_dir = p.drop_dir;
        q.user_encoded = p.user_encoded;
        std::map<std::string, std::string> out;
        store::File f = store::open_read(store::store_path(q, name));
        if (!f) return out;
        store::msghdr h;
        if (store::msghdr_fread(h, f.get()) != 1) return out;
        std::vector<store::msgrec> recs(static_cast<std::size_t>(h.nmsgs));
        store::msgrec_fread(recs.data(), h.nmsgs, f.get());
        for (const auto& m : recs) {
            const std::string s = msg(m);
            const std::size_t at = s.find("Subject: ");
            out[at == std::string::npos ? "?" : s.substr(at + 9, s.find('\n', at) - at - 9)] = s;
        }
        return out;
    }
};

TEST_F(CompactTest, FourMessagesThreeDeletedLeaveOneThousandSixteen) {
    burst_sized(4, 1000);
    ASSERT_EQ(p.nmsgs, 4);
    for (const auto& m : p.msgs) ASSERT_EQ(m.size, 1000);
    EXPECT_EQ(p.bins[0].fsize, 4064);
    const std::string kept = msg(p.msgs[2]);
    for (int i : {0, 1, 3}) p.msgs[static_cast<std::size_t>(i)].deleted = 1;
    quit();
    // The compacted copy is a bin of its own; the old one is gone and its
    // record empty (new mail fills it again).
    EXPECT_EQ(p.nmsgs, 1);
    ASSERT_EQ(p.nbins, 2);
    EXPECT_EQ(p.msgs[0].bin, 1);
    EXPECT_EQ(p.bins[1].fsize, 1016);
    EXPECT_EQ(p.bins[1].used, 1016);
    EXPECT_EQ(p.bins[1].nmsgs, 1);
    EXPECT_EQ(p.bins[0].fsize, 0);
    EXPECT_EQ(p.bins[0].nmsgs, 0);
    EXPECT_EQ(size_of(bfile("bin00001.dat")), 1016);
    EXPECT_FALSE(testutil::exists(bfile("bin00000.dat")));
    EXPECT_FALSE(testutil::exists(bfile("bin00001.new")));
    EXPECT_EQ(mode_of(bfile("bin00001.dat")), 0600u);
    login();
    ASSERT_EQ(p.nmsgs, 1);
    EXPECT_EQ(msg(p.msgs[0]), kept);
    EXPECT_EQ(p.msgs[0].offset, 12);
    EXPECT_EQ(testutil::read_file(drop() + "_inf"), "used 1016\n");
}

// The usage figure goes to the one information file the login, the burst
// and the bulletins read, also for a drop path at the record's limit.
TEST_F(CompactTest, UsageOfALongDropPathGoesToTheFileTheLoginReads) {
    const std::string parent = dir + "/mail/";
    const std::size_t want = store::kPathMax - 2;  // a drop stem past the _inf file's cut
    ASSERT_LT(parent.size() + 4, want) << "temporary directory too deep for this test";
    const std::string deep = parent + std::string(want - parent.size() - 3, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    testutil::write_file(deep + "/u1", "From x Mon Jan  1 00:00:00 2024\nSubject: s\n\nbody\n");
    chmod((deep + "/u1").c_str(), 0600);
    reset_session();
    p.drop_dir = deep + "/u1";
    ASSERT_EQ(p.drop_dir.size(), want);
    ASSERT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
    std::string reason;
    ASSERT_EQ(store::mdrop_burst(p, &reason), 1) << reason;
    const std::string inf = store::inf_path(p);
    EXPECT_EQ(inf, p.drop_dir.substr(0, store::kPathMax - 4) + "_inf");
    quit();
    EXPECT_NE(testutil::read_file(inf).find("used "), std::string::npos);
    EXPECT_FALSE(testutil::exists(p.drop_dir + "_inf")) << "no second information file";
}

TEST_F(CompactTest, HnaFollowsDeletions) {
    struct {
        int hna;
        bool first_read;
        int want;
    } cases[] = {{2, true, 1}, {2, false, 0}, {3, false, 2}, {1, true, 1}};
    for (const auto& c : cases) {
        testutil::remove_tree(bdir());
        burst_sized(3, 200);
        p.hna = c.hna;
        p.msgs[0].read = c.first_read;
        p.msgs[1].deleted = 1;
        quit();
        EXPECT_EQ(p.nmsgs, 2);
        EXPECT_EQ(p.hna, c.want) << c.hna << " " << c.first_read;
    }
}

TEST_F(CompactTest, DeletingEverythingRemovesTheBins) {
    // Two bins: the first is full past the switch size.
    burst_sized(4, 1500000);
    ASSERT_GE(p.nbins, 2);
    const int nbins = p.nbins;
    for (auto& m : p.msgs) m.deleted = 1;
    quit();
    EXPECT_EQ(p.nmsgs, 0);
    EXPECT_EQ(p.nbins, nbins - 1);
    for (int n = 0; n < nbins; ++n) EXPECT_FALSE(testutil::exists(store::bin_fname(p, n))) << n;
    for (const auto& b : p.bins) {
        EXPECT_EQ(b.fsize, 0);
        EXPECT_EQ(b.used, 0);
    }
}

TEST_F(CompactTest, LostBinsAreCleanedUp) {
    burst_sized(1, 100);
    ASSERT_EQ(p.nbins, 1);
    // Looked for up to two numbers past the index's bins and on while found.
    testutil::write_file(bfile("bin00003.dat"), "lost");
    testutil::write_file(bfile("bin00004.dat"), "lost");
    quit();
    EXPECT_FALSE(testutil::exists(bfile("bin00003.dat")));
    EXPECT_FALSE(testutil::exists(bfile("bin00004.dat")));
    EXPECT_TRUE(logged("Cleaned up lost bin file"));
    setting(qn::C_CLEANOUT_DISABLE, "true");
    testutil::write_file(bfile("bin00003.dat"), "lost");
    login();
    quit();
    EXPECT_TRUE(testutil::exists(bfile("bin00003.dat")));
}

TEST_F(CompactTest, MovedMessagesSurviveDeletionsAndCompaction) {
    burst_sized(6, 300);
    std::map<std::string, std::string> all = folder("msg.idx");
    ASSERT_EQ(all.size(), 6u);
    // Messages m1 and m4 move to folder 1, as the folder commands move them:
    // their records are added to the folder's index, and marked moved here.
    {
        store::pop3chan f1;
        f1.user = p.user;
        f1.drop_dir = p.drop_dir;
        f1.user_encoded = p.user_encoded;
        store::File fi = store::create_store_file(store::store_path(f1, "fldr001.idx"), f1, true);
        store::msghdr h;
        std::strcpy(h.ffvrsn, "1.0");
        h.nmsgs = 2;
        ASSERT_EQ(store::msghdr_fwrite(h, fi.get()), 1);
        store::msgrec moved[2] = {p.msgs[1], p.msgs[4]};
        moved[0].deleted = moved[1].deleted = 0;
        ASSERT_EQ(store::msgrec_fwrite(moved, 2, fi.get()), 2);
    }
    p.msgs[1].deleted = -1;
    p.msgs[4].deleted = -1;
    // The inbox deletes every other message but one: its bin is mostly dead.
    p.msgs[0].deleted = p.msgs[2].deleted = p.msgs[3].deleted = 1;
    quit();
    EXPECT_EQ(p.nmsgs, 1);
    // The bin was left alone: the folder's messages are where they were.
    const auto f1 = folder("fldr001.idx");
    ASSERT_EQ(f1.size(), 2u);
    EXPECT_EQ(f1.at("m1"), all.at("m1"));
    EXPECT_EQ(f1.at("m4"), all.at("m4"));
    EXPECT_EQ(folder("msg.idx").at("m5"), all.at("m5"));

    // Now the folder's session deletes m1 and quits; the inbox's m5 stays.
    reset_session();
    p.cfolder = "fldr001.idx";
    ASSERT_TRUE(store::fill_user_encoded(p));
    {
        store::File fi = store::open_update(bfile("fldr001.idx"));
        store::msghdr h;
        ASSERT_EQ(store::msghdr_fread(h, fi.get()), 1);
        p.nmsgs = h.nmsgs;
        p.msgs.resize(2);
        ASSERT_EQ(store::msgrec_fread(p.msgs.data(), 2, fi.get()), 2);
        p.msgs_loaded = true;
        store::File bi = store::open_read(bfile("bin.idx"));
        store::binhdr bh;
        ASSERT_EQ(store::binhdr_fread(bh, bi.get()), 1);
        p.nbins = bh.nbins;
        p.bins.resize(static_cast<std::size_t>(p.nbins));
        ASSERT_EQ(store::binrec_fread(p.bins.data(), p.nbins, bi.get()), p.nbins);
        p.bins_loaded = true;
    }
    for (auto& m : p.msgs)
        if (msg(m).find("Subject: m1\n") != std::string::npos) m.deleted = 1;
    quit();
    EXPECT_EQ(folder("fldr001.idx").at("m4"), all.at("m4"));
    EXPECT_EQ(folder("msg.idx").at("m5"), all.at("m5"));

    // With the folder emptied too, the inbox's quit may compact the bin at last.
    reset_session();
    p.cfolder = "fldr001.idx";
    ASSERT_TRUE(store::fill_user_encoded(p));
    p.msgs.clear();
    p.nmsgs = 0;
    p.msgs_loaded = true;
    p.bins_loaded = true;
    p.nbins = 1;
    p.bins = {store::binrec{2, 6 * 316, 316}};
    ASSERT_EQ(store::close2_midx(p), 1);
    login();
    ASSERT_EQ(p.nmsgs, 1);
    quit();
    ASSERT_EQ(p.nmsgs, 1);
    EXPECT_EQ(size_of(store::bin_fname(p, p.msgs[0].bin)), 316);
    login();
    EXPECT_EQ(msg(p.msgs[0]), all.at("m5"));
}

TEST_F(CompactTest, QuotaAndLoadedChecks) {
    store::pop3chan q;
    q.drop_dir = drop();
    EXPECT_EQ(store::close1_midx(q), 0);
    EXPECT_EQ(store::compact_bins(q), 0);
    EXPECT_EQ(store::close_bidx(q), 0);
    EXPECT_EQ(store::close2_midx(q), 1);
    EXPECT_EQ(store::save_quota(q), 1);
    EXPECT_EQ(testutil::read_file(drop() + "_inf"), "used 0\n");
    burst_sized(2, 500);
    EXPECT_EQ(testutil::read_file(drop() + "_inf"), "used 1032\n");
    // Half the bin in use is not below the default fill of 0.5: kept as it is.
    setting(qn::M_USER_QUOTA, "1000");
    p.msgs[0].deleted = 1;
    quit();
    EXPECT_EQ(testutil::read_file(drop() + "_inf"), "used 1032\n");
    setting(qn::C_BIN_PFULL, "0.75");
    login();
    p.clean = 0;
    quit();
    EXPECT_EQ(testutil::read_file(drop() + "_inf"), "used 516\n");
}

}  // namespace
