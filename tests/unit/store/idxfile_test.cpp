// idxfile_test.cpp - the store's index files byte for byte: version texts,
// byte order of headers and records in both orders, in-place rewrites that
// keep a file's order, folder names never converted, and the file names.
#include "store/idxfile.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "store/uinfo.h"
#include "store_fixture.h"

namespace {

using namespace storetest;

// Reads four bytes as a big-endian integer. memcpy is used because the offset need not be aligned
// for an integer; the caller must make sure that off + 4 lies within the string.
std::int32_t be_at(const std::string& s, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, s.data() + off, 4);
    return static_cast<std::int32_t>(ntohl(v));
}

// The same read without conversion, for files in the order of the machine.
std::int32_t host_at(const std::string& s, std::size_t off) {
    std::int32_t v;
    std::memcpy(&v, s.data() + off, 4);
    return v;
}

// Builds a record whose values mostly depend on i, so mixed-up fields or records show. For i = 2
// the offset is 2012, the size 902 and deleted is -1, which checks that a negative value survives
// the conversion.
store::msgrec sample(int i) {
    store::msgrec m;
    m.offset = 12 + i * 1000;
    m.uidl = 300 + i;
    m.size = 900 + i;
    m.nlines = 20 + i;
    m.hdrlines = 7;
    m.read = i % 2;
    m.deleted = i == 2 ? -1 : 0;
    m.s_read = 1;
    m.s_deleted = 0;
    m.hdrsize = 0;
    m.bin = i;
    return m;
}

class IdxFileTest : public StoreTest {
  protected:
    // Writes a message index of three records through the quit's rewrite.
    void write_index(bool network) {
        // The setting has to be in place before close2_midx, which picks the byte order of a new
        // file from it.
        setting(qn::M_NETWORK_BYTE_ORDER_IDX, network ? "true" : "false");
        mkdir(bdir().c_str(), 0700);
        p.msgs = {sample(0), sample(1), sample(2)};
        // nmsgs is kept equal to the length of msgs; the tests that shorten the list change both.
        p.nmsgs = 3;
        p.hna = 2;
        p.msgs_loaded = true;
        ASSERT_EQ(store::close2_midx(p), 1);
    }
};

TEST_F(IdxFileTest, NetworkOrderIndexStartsN10AndHoldsBigEndianIntegers) {
    write_index(true);
    const std::string s = testutil::read_file(bfile("msg.idx"));
    // The header is 16 bytes: 8 of version, then nmsgs at 8 and hna at 12. A record is 11 integers
    // of 4 bytes, 44 in all, so three records make a file of 148 bytes.
    ASSERT_EQ(s.size(), 16u + 3 * 44u);
    // Comparing five bytes includes the NUL that ends the version text.
    EXPECT_EQ(std::string(s.data(), 5), std::string("N1.0\0", 5));
    EXPECT_EQ(be_at(s, 8), 3);
    EXPECT_EQ(be_at(s, 12), 2);
    for (int i = 0; i < 3; ++i) {
        const store::msgrec m = sample(i);
        const std::size_t r = 16 + 44 * static_cast<std::size_t>(i);
        // The values stand in the order of the fields on disk. For example, deleted is the
        // seventh, so in record 2 it lies at 16 + 88 + 24 = 128.
        const std::int32_t want[] = {m.offset,    m.uidl,    m.size,    m.nlines,
                                     m.hdrlines,  m.read,    m.deleted, m.s_read,
                                     m.s_deleted, m.hdrsize, m.bin};
        for (int f = 0; f < 11; ++f)
            EXPECT_EQ(be_at(s, r + 4 * static_cast<std::size_t>(f)), want[f]) << i << "/" << f;
    }
    // Read back by the record routines it gives the same values as host order.
    store::File f = store::open_update(bfile("msg.idx"));
    store::msghdr h;
    // Reading the header first also leaves the stream at the first record, where msgrec_fread goes
    // on.
    ASSERT_EQ(store::msghdr_fread(h, f.get()), 1);
    EXPECT_EQ(h.nmsgs, 3);
    EXPECT_EQ(h.hna, 2);
    store::msgrec back[3];
    ASSERT_EQ(store::msgrec_fread(back, 3, f.get()), 3);
    for (int i = 0; i < 3; ++i) {
        // Whole records are compared, so a single field left unconverted would fail the test.
        EXPECT_EQ(std::memcmp(&back[i], &p.msgs[static_cast<std::size_t>(i)], sizeof back[i]), 0);
    }
}

TEST_F(IdxFileTest, HostOrderFileRewrittenInPlaceStaysHostOrder) {
    write_index(false);
    std::string s = testutil::read_file(bfile("msg.idx"));
    EXPECT_EQ(std::string(s.data(), 4), std::string("1.0\0", 4));
    EXPECT_EQ(host_at(s, 8), 3);

    // The setting changes; an in-place update keeps the file's order.
    setting(qn::M_NETWORK_BYTE_ORDER_IDX, "true");
    {
        // The inner block closes the stream at its end, so buffered writes are in the file before
        // it is read again below.
        store::File f = store::open_update(bfile("msg.idx"));
        store::msghdr h;
        ASSERT_EQ(store::msghdr_fread(h, f.get()), 1);
        h.hna = 1;
        // The header was just read and the test does not seek back, yet the new hna must land at
        // offset 12: msghdr_fwrite finds the start of the file by itself.
        ASSERT_EQ(store::msghdr_fwrite(h, f.get()), 1);
        EXPECT_STREQ(h.ffvrsn, "1.0");
        EXPECT_EQ(h.hna, 1);  // the caller's copy is not converted
        store::msgrec extra = sample(5);
        // Records, unlike the header, go where the stream stands. 16 + 44 * 3 = 148 is the end of
        // the three records, so this one becomes the fourth; the count in the header stays at 3.
        ASSERT_EQ(std::fseek(f.get(), 16 + 44 * 3, SEEK_SET), 0);
        ASSERT_EQ(store::msgrec_fwrite(&extra, 1, f.get()), 1);
        // The record passed in must keep its host order values even when the file needs converted
        // ones.
        EXPECT_EQ(extra.offset, sample(5).offset);
    }
    s = testutil::read_file(bfile("msg.idx"));
    EXPECT_EQ(std::string(s.data(), 4), std::string("1.0\0", 4));
    EXPECT_EQ(host_at(s, 12), 1);
    EXPECT_EQ(host_at(s, 16 + 44 * 3), sample(5).offset);

    // A rewrite from scratch takes the setting's order.
    ASSERT_EQ(store::close2_midx(p), 1);
    s = testutil::read_file(bfile("msg.idx"));
    EXPECT_EQ(s[0], 'N');
    EXPECT_EQ(be_at(s, 8), 3);
}

// The opposite case: the file says network and the setting says host. If the setting won, the file
// would have integers of one order under a version text that promises the other.
TEST_F(IdxFileTest, NetworkFileUpdatedInPlaceStaysNetworkOrder) {
    write_index(true);
    setting(qn::M_NETWORK_BYTE_ORDER_IDX, "false");
    store::File f = store::open_update(bfile("msg.idx"));
    store::msghdr h;
    ASSERT_EQ(store::msghdr_fread(h, f.get()), 1);
    EXPECT_STREQ(h.ffvrsn, "N1.0");
    h.nmsgs = 2;
    ASSERT_EQ(store::msghdr_fwrite(h, f.get()), 1);
    // Closing flushes the header, which the test then reads through a separate open.
    f.close();
    const std::string s = testutil::read_file(bfile("msg.idx"));
    EXPECT_EQ(s[0], 'N');
    EXPECT_EQ(be_at(s, 8), 2);
}

TEST_F(IdxFileTest, BinIndexAndFolderListInBothOrders) {
    mkdir(bdir().c_str(), 0700);
    for (bool network : {false, true}) {
        setting(qn::M_NETWORK_BYTE_ORDER_IDX, network ? "true" : "false");
        // The second bin is all zeros, but it still takes a record: the count is 2 and the file
        // has 12 + 24 bytes.
        p.bins = {{1, 4064, 1016}, {0, 0, 0}};
        p.nbins = 2;
        p.bins_loaded = true;
        ASSERT_EQ(store::close_bidx(p), 1);
        // The stream of the bin index is closed before the file is read, so nothing is left in its
        // buffer, and the second round of the loop starts without it.
        p.bidxf.close();
        const std::string s = testutil::read_file(bfile("bin.idx"));
        ASSERT_EQ(s.size(), 12u + 2 * 12u);
        EXPECT_EQ(std::string(s.data(), network ? 5 : 4),
                  network ? std::string("N1.0\0", 5) : std::string("1.0\0", 4));
        auto at = [&](std::size_t o) { return network ? be_at(s, o) : host_at(s, o); };
        EXPECT_EQ(at(8), 2);
        EXPECT_EQ(at(12), 1);
        EXPECT_EQ(at(16), 4064);
        EXPECT_EQ(at(20), 1016);

        // A folder list: the name is never converted, whatsit is.
        store::File f = store::create_store_file(bfile("fldrs.idx"), p, true);
        store::fldhdr fh;
        std::strcpy(fh.ffvrsn, "1.1");
        fh.nfldrs = 2;
        ASSERT_EQ(store::fldhdr_fwrite(fh, f.get()), 1);
        // The version in the caller's header is changed to the one written, so it gains the "N" in
        // network order. A caller that reuses the header must expect this.
        EXPECT_STREQ(fh.ffvrsn, network ? "N1.1" : "1.1");
        store::fldrec recs[2];
        std::strcpy(recs[0].name, "IN BOX");
        // Four letters fill exactly one integer, so a conversion that wrongly took in the name
        // would turn "ABCD" into "DCBA" on a little-endian machine.
        std::strcpy(recs[1].name, "ABCD");
        // All four bytes differ, so a swap cannot go unnoticed: it would give 0x04030201.
        recs[1].whatsit = 0x01020304;
        ASSERT_EQ(store::fldrec_fwrite(recs, 2, f.get()), 2);
        f.close();
        const std::string fl = testutil::read_file(bfile("fldrs.idx"));
        ASSERT_EQ(fl.size(), 12u + 2 * 68u);
        EXPECT_EQ(fl.substr(12 + 68, 5), std::string("ABCD\0", 5));
        // The second record starts at 12 + 68 and its whatsit follows 64 bytes of name, at offset
        // 144.
        EXPECT_EQ(network ? be_at(fl, 12 + 68 + 64) : host_at(fl, 12 + 68 + 64), 0x01020304);
        // Clearing the flag makes get_fidx read the file instead of keeping the list in memory.
        p.fldrs_loaded = false;
        ASSERT_EQ(store::get_fidx(p), 1);
        EXPECT_EQ(p.nfldrs, 2);
        EXPECT_STREQ(p.fldrs[1].name, "ABCD");
        EXPECT_EQ(p.fldrs[1].whatsit, 0x01020304);
    }
}

TEST_F(IdxFileTest, ByteOrderOfAStreamWithoutHeaderFollowsTheSetting) {
    mkdir(bdir().c_str(), 0700);
    // The file is still empty, so no version text can decide. The setting is changed after the
    // file was opened, which shows that it is looked up at each call.
    store::File f = store::create_store_file(bfile("x.idx"), p, true);
    setting(qn::M_NETWORK_BYTE_ORDER_IDX, "true");
    EXPECT_EQ(store::bin_msgnbo(f.get()), 1);
    setting(qn::M_NETWORK_BYTE_ORDER_IDX, "false");
    EXPECT_EQ(store::bin_msgnbo(f.get()), 0);
    // A write-only stream cannot show its header.
    std::FILE* w = std::fopen(bfile("y.idx").c_str(), "w");
    ASSERT_NE(w, nullptr);
    std::fputs("N1.0", w);
    // The flush puts "N1.0" into the file, and still the answer is 0 with the setting off: it
    // cannot come from the content, as the stream does not allow reading.
    std::fflush(w);
    setting(qn::M_NETWORK_BYTE_ORDER_IDX, "true");
    EXPECT_EQ(store::bin_msgnbo(w), 1);
    setting(qn::M_NETWORK_BYTE_ORDER_IDX, "false");
    EXPECT_EQ(store::bin_msgnbo(w), 0);
    std::fclose(w);
}

TEST_F(IdxFileTest, NamesAndVersions) {
    // Three digits are a minimum width, not a limit: 1234 is written in full. Bin names use five
    // digits in the same way.
    EXPECT_EQ(store::idx_name(0), "msg.idx");
    EXPECT_EQ(store::idx_name(7), "fldr007.idx");
    EXPECT_EQ(store::idx_name(1234), "fldr1234.idx");
    const std::string b = store::bin_fname(p, 12);
    EXPECT_EQ(b, bdir() + "/bin00012.dat");
    setting(qn::C_USE_DROP_DIR, "false");
    // Without the drop directory the path is bindir_dir, then user_encoded, then ".bin". The slash
    // comes from the end of bindir_dir.
    p.bindir_dir = dir + "/bins/";
    p.user_encoded = "u1";
    EXPECT_EQ(store::bin_dir(p), dir + "/bins/u1.bin");

    // A version must match as a whole: "1.0x" is refused although it starts well, and the index
    // and folder list versions are not accepted for each other.
    struct {
        const char* text;
        bool idx, fld;
    } cases[] = {{"1.0", true, false},  {"N1.0", true, false}, {"1.1", false, true},
                 {"N1.1", false, true}, {"2.0", false, false}, {"N", false, false},
                 {"", false, false},    {"1.0x", false, false}};
    for (const auto& c : cases) {
        char v[8] = {};
        // Copying at most 7 characters into 8 zeroed ones leaves the text terminated.
        std::strncpy(v, c.text, 7);
        EXPECT_EQ(store::idx_version_ok(v), c.idx) << c.text;
        EXPECT_EQ(store::fld_version_ok(v), c.fld) << c.text;
    }
    char full[8];
    // All eight bytes are used and no NUL follows, so version_text must stop at the size of the
    // field and not search beyond it.
    std::memset(full, 'x', sizeof full);
    EXPECT_EQ(store::version_text(full), "xxxxxxxx");
}

}  // namespace

namespace {

using namespace storetest;

// A batch of deferred commits: the rewrites of a quit are written under
// their temporary names and queued, the files keep their old content until
// the batch is finished, and an abandoned batch leaves nothing behind.
class DeferredCommitTest : public IdxFileTest {
  protected:
    void TearDown() override {
        // The batch does not belong to the fixture, so one left open by a failed assertion would
        // reach the next test. Taking it ends the deferring, and abandoning it clears away its
        // temporary files; this comes before the base class tears down.
        std::vector<store::PendingCommit> rest = store::commit_defer_take();
        store::commit_abandon(rest);
        IdxFileTest::TearDown();
    }
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        // Both directories that the tests write to are searched. One that cannot be opened is
        // passed over and counts as having no leftovers.
        for (const std::string& d : {bdir(), dir + "/mail"})
            if (DIR* dd = opendir(d.c_str())) {
                while (dirent* e = readdir(dd))
                    if (std::strstr(e->d_name, ".new") || std::strstr(e->d_name, ".tmp"))
                        out.push_back(e->d_name);
                closedir(dd);
            }
        return out;
    }
};

TEST_F(DeferredCommitTest, QueuedRewritesTakeEffectOnlyWhenFinished) {
    write_index(false);
    const std::string idx = bdir() + "/msg.idx";
    const std::string before = testutil::read_file(idx);
    const std::string inf = dir + "/mail/u1_inf";
    // No batch is open yet, so this is committed at once and gives the file its old content.
    ASSERT_EQ(store::uinfo_set(inf, "hbna", "1"), 1);

    store::commit_defer_begin();
    ASSERT_TRUE(store::commit_deferring());
    p.msgs.pop_back();
    p.nmsgs = 2;
    ASSERT_EQ(store::close2_midx(p), 1);
    // The same small file changed twice in one batch: the second change
    // starts from the first.
    ASSERT_EQ(store::uinfo_set(inf, "used", "42"), 1);
    ASSERT_EQ(store::uinfo_set(inf, "hbna", "7"), 1);
    // Until the batch is finished, readers of the real names must see the old bytes, although both
    // changes have already reported success.
    EXPECT_EQ(testutil::read_file(idx), before);
    EXPECT_EQ(testutil::read_file(inf), "hbna 1\n");

    std::vector<store::PendingCommit> batch = store::commit_defer_take();
    EXPECT_FALSE(store::commit_deferring());
    // Three rewrites were made but two files changed, so the two changes of the small file share
    // one entry.
    ASSERT_EQ(batch.size(), 2u);
    // The data is synced before commit_finish puts the new files under their real names; otherwise
    // a crash could leave a name pointing at content not yet on disk.
    for (const store::PendingCommit& c : batch) ASSERT_EQ(fsync(c.fd), 0);
    std::vector<std::string> dirs;
    ASSERT_TRUE(store::commit_finish(batch, dirs));
    EXPECT_NE(testutil::read_file(idx), before);
    // Both changes are there: hbna was replaced in its place and used was added after it. Had the
    // second change started from the file on disk, used would be missing.
    EXPECT_EQ(testutil::read_file(inf), "hbna 7\nused 42\n");
    EXPECT_EQ(dirs.size(), 2u);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DeferredCommitTest, AFileWrittenTwiceInABatchTakesItsFirstPlace) {
    const std::string list = bdir() + "/fldrs.idx", other = bdir() + "/other";
    mkdir(bdir().c_str(), 0700);
    // Writes the temporary file and hands it to commit_file, which only queues it while a batch is
    // open. A second call for the same path truncates the same temporary file.
    auto put = [](const std::string& path, const std::string& text) {
        store::File f(std::fopen((path + ".new").c_str(), "w+"));
        std::fputs(text.c_str(), f.get());
        ASSERT_TRUE(store::commit_file(f, path + ".new", path));
    };
    store::commit_defer_begin();
    put(list, "made");
    put(other, "beside");
    put(list, "made and changed");
    // A removal of a file is no new version of it.
    EXPECT_FALSE(store::remove_file(bdir() + "/gone"));
    std::vector<store::PendingCommit> batch = store::commit_defer_take();
    ASSERT_EQ(batch.size(), 2u);
    // The list keeps the place of its first write, ahead of the other file, but takes the text of
    // its last one.
    EXPECT_EQ(batch[0].path, list);
    ASSERT_TRUE(store::commit_now(batch));
    EXPECT_EQ(testutil::read_file(list), "made and changed");
    EXPECT_EQ(testutil::read_file(other), "beside");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DeferredCommitTest, ACompactedBinIsCopiedOnlyWhenTheCopiesAreMade) {
    mkdir(bdir().c_str(), 0700);
    const std::string old = bdir() + "/bin00000.dat", fresh = bdir() + "/bin00001.dat";
    // Each head has 12 bytes and each end mark 4, so "hello" lies at 12, the second frame starts
    // at 21, "bye" lies at 33 and the file ends at 40.
    testutil::write_file(old, "<<        5\nhello>>\r\n<<        3\nbye>>\r\n");
    auto queue = [&](std::vector<store::CopySpan> spans) {
        const int fd = open((fresh + ".new").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        store::commit_defer_begin();
        // The descriptor goes into the queue together with the names, so the lambda does not close
        // it.
        store::commit_queue_copy(fd, fresh + ".new", fresh, old, std::move(spans));
    };
    // The spans cover the message texts alone, yet the new bin has full frames: the copying step
    // supplies head and end mark itself.
    queue({{12, 5}, {33, 3}});
    std::vector<store::PendingCommit> batch = store::commit_defer_take();
    ASSERT_TRUE(store::commit_has_copies(batch));
    // Queuing copies nothing; the temporary file stays empty until commit_now runs.
    EXPECT_EQ(testutil::read_file(fresh + ".new"), "");
    ASSERT_TRUE(store::commit_now(batch));
    EXPECT_EQ(testutil::read_file(fresh), "<<        5\nhello>>\r\n<<        3\nbye>>\r\n");
    EXPECT_TRUE(leftovers().empty());
    // A span the old bin does not hold fails the batch and leaves nothing.
    unlink(fresh.c_str());
    // The first span is valid, and the second starts at the end of the 40 byte file. One bad span
    // must fail the batch even after a good copy.
    queue({{12, 5}, {40, 30}});
    batch = store::commit_defer_take();
    EXPECT_FALSE(store::commit_now(batch));
    EXPECT_FALSE(testutil::exists(fresh));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(DeferredCommitTest, AnAbandonedBatchChangesNothing) {
    write_index(false);
    const std::string idx = bdir() + "/msg.idx";
    const std::string before = testutil::read_file(idx);
    store::commit_defer_begin();
    p.msgs.clear();
    p.nmsgs = 0;
    ASSERT_EQ(store::close2_midx(p), 1);
    // A removal is queued as well: it returns true while the file is still there. It does not
    // merge with the rewrite of the same path, so the batch has two entries.
    EXPECT_TRUE(store::remove_file(idx));
    std::vector<store::PendingCommit> batch = store::commit_defer_take();
    EXPECT_EQ(batch.size(), 2u);
    store::commit_abandon(batch);
    EXPECT_EQ(testutil::read_file(idx), before);
    EXPECT_TRUE(leftovers().empty());
    // Outside a batch every call commits at once.
    EXPECT_TRUE(store::remove_file(idx));
    EXPECT_FALSE(testutil::exists(idx));
}

}  // namespace
