// archive_test.cpp - the message archive on real directories and a fixed
// clock: the outgoing copy in mbox form with its cut, the day check's
// culling by age and by size in separate directories, and the batch file.
#include "quarnmta/queue/archive.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "quarnmta/engine/house_fixture.h"
#include "quarnmta/queue/archive_internal.h"

namespace {

using housetest::HouseTest;
using testutil::exists;
using testutil::read_file;
using testutil::write_file;

class ArchiveTest : public HouseTest {
  protected:
    void SetUp() override {
        HouseTest::SetUp();
        in_ = work_ + "in/";
        out_ = work_ + "out/";
        mkdir(in_.c_str(), 0700);
        mkdir(out_.c_str(), 0700);
        // The batch file goes to the current directory.
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(cwd_), 0);
        HouseTest::TearDown();
    }
    // Noon of a day (UTC, the tests' local time).
    static void day(int y, int m, int d) {
        qn::clock_set_for_test(static_cast<long long>(mta::archive_day(y, m, d)) * 86400 + 43200);
    }
    // An archive dated `ago` days before today, of size bytes.
    static std::string make(const std::string& dir, int ago, const char* ext, size_t size = 10) {
        const std::string path = dir + mta::archive_name(mta::archive_today() - ago, ext);
        write_file(path, std::string(size, 'x'));
        return path;
    }
    static std::string copy_of(const std::string& text, long long cap = 1 << 20) {
        FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        char* buf = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&buf, &len);
        mta::archive_copy(in, out, cap);
        fclose(in);
        fclose(out);
        std::string r(buf, len);
        free(buf);
        return r;
    }
    std::string in_, out_;
    char cwd_[4096];
};

TEST_F(ArchiveTest, CopiesAreInMboxFormWithoutTheStoredDotStuffing) {
    const struct {
        const char* stored;
        const char* archived;
    } cases[] = {
        {"From here\n", ">From here\n"},
        {">From x\n", ">>From x\n"},
        {">>>From x\n", ">>>>From x\n"},
        {"..x\n", ".x\n"},
        {".From x\n", ">From x\n"},  // "From x" on the wire is stored dot-stuffed
        {"From: header\n", "From: header\n"},
        {"Fromage\n", "Fromage\n"},
        {"no line end", "no line end\n"},
        {"\n", "\n"},
        {".\n", "\n"},
    };
    for (const auto& tc : cases) EXPECT_EQ(copy_of(tc.stored), tc.archived) << tc.stored;
}

TEST_F(ArchiveTest, AnOutgoingCopyIsCutAfterTheLineThatPassesTheCap) {
    std::string msg;
    for (int i = 0; i < 200; i++) msg += std::string(99, 'a') + "\n";  // 20000 bytes
    const std::string copy = copy_of(msg, 8192);
    // The 82nd line brings the copy to 8200 bytes.
    EXPECT_EQ(copy, [] {
        std::string s;
        for (int i = 0; i < 82; i++) s += std::string(99, 'a') + "\n";
        return s + "--------------Copy of message truncated at 8200 bytes--------------\n";
    }());
    // A cap passed by the last line cuts nothing, so nothing is said.
    EXPECT_EQ(copy_of("0123456789\nabcdefghij\n", 15), "0123456789\nabcdefghij\n");
}

TEST_F(ArchiveTest, OutgoingCopiesAppendToTodaysPrivateFile) {
    day(2024, 3, 20);
    set(qn::M_ARCHIVE_OUT_DIR, out_.c_str());
    write_file(mta::file_qitm(7), "Subject: one\n\nFrom me\n..dot\n");
    mta::archive_out(7);
    write_file(mta::file_qitm(7), "Subject: two\n\nbody\n");
    mta::archive_out(7);
    const std::string path = out_ + "2024Mar20.out";
    EXPECT_EQ(read_file(path),
              "From mail archiver  Wed Mar 20 12:00:00 2024\n"
              "Subject: one\n\n>From me\n.dot\n"
              "\n"
              "From mail archiver  Wed Mar 20 12:00:00 2024\n"
              "Subject: two\n\nbody\n");
    EXPECT_EQ(mode_of(path), 0600);
    // A directory without its '/' gets one; a missing message is reported.
    set(qn::M_ARCHIVE_OUT_DIR, (work_ + "out").c_str());
    mta::archive_out(8);
    EXPECT_NE(log().find("*** Error *** Cannot open file " + std::string(mta::file_qitm(8)) +
                         " to archive: No such file or directory"),
              std::string::npos);
    // Without a directory nothing is archived.
    set(qn::M_ARCHIVE_OUT_DIR, nullptr);
    mta::archive_out(7);
    EXPECT_EQ(testutil::count_of(read_file(path), "From mail archiver"), 2);
}

TEST_F(ArchiveTest, TheDayCheckRemovesEveryArchivePastTheAgeLimitInEachDirectory) {
    day(2024, 3, 20);
    set(qn::M_ARCHIVE_IN_DIR, in_.c_str());
    set(qn::M_ARCHIVE_OUT_DIR, out_.c_str());
    std::vector<std::string> gone, kept;
    for (int ago : {15, 16, 40, 400}) {
        gone.push_back(make(in_, ago, ".in"));
        gone.push_back(make(out_, ago, ".out"));
    }
    for (int ago : {0, 1, 14}) {
        kept.push_back(make(in_, ago, ".in"));
        kept.push_back(make(out_, ago, ".out"));
    }
    EXPECT_EQ(gone[0], in_ + "2024Mar05.in");
    EXPECT_EQ(kept[4], in_ + "2024Mar06.in");
    kept.push_back(in_ + "notes.in");
    write_file(kept.back(), "not an archive");
    mta::check_archive();
    for (const std::string& p : gone) EXPECT_FALSE(exists(p)) << p;
    for (const std::string& p : kept) EXPECT_TRUE(exists(p)) << p;
    EXPECT_FALSE(exists(mta::kArchiveBatch));
}

TEST_F(ArchiveTest, TheSizeLimitCullsFromTheDayBeforeYesterdayWhenYesterdayIsOverIt) {
    day(2024, 3, 20);
    set(qn::M_ARCHIVE_IN_DIR, in_.c_str());
    set(qn::M_ARCHIVE_LIMIT, "1");  // thousands of bytes
    const std::string today = make(in_, 0, ".in", 5000);
    const std::string yesterday = make(in_, 1, ".in", 2000);
    std::vector<std::string> older;
    for (int ago = 2; ago <= 14; ago++) older.push_back(make(in_, ago, ".in", 10));
    const std::string outgoing = make(in_, 2, ".out", 10);
    mta::check_archive();
    EXPECT_TRUE(exists(today));
    EXPECT_TRUE(exists(yesterday));
    for (const std::string& p : older) EXPECT_FALSE(exists(p)) << p;
    EXPECT_NE(log().find("** Incoming message archive is too big. Culling 13 old files"),
              std::string::npos);
    EXPECT_NE(log().find("   Removing incoming archive " + older[0]), std::string::npos);
    // The outgoing archives of this directory are within the limit; the
    // days counted back that have none are said so.
    EXPECT_TRUE(exists(outgoing));
    EXPECT_NE(log().find("** Couldn't open outgoing archive " + in_ + "2024Mar19.out"),
              std::string::npos);
    // A suffix says bytes: yesterday's and the day before's are counted and
    // stay, from three days back they go.
    set(qn::M_ARCHIVE_LIMIT, "3000b");
    const std::string two = make(in_, 2, ".in", 1500);
    const std::string three = make(in_, 3, ".in", 10);
    mta::check_archive();
    EXPECT_TRUE(exists(two));
    EXPECT_FALSE(exists(three));
    EXPECT_NE(log().find("Culling 12 old files"), std::string::npos);
}

TEST_F(ArchiveTest, WithABatchCommandTheBatchFileIsWrittenAndNothingRemoved) {
    day(2024, 3, 20);
    set(qn::M_ARCHIVE_IN_DIR, in_.c_str());
    set(qn::M_ARCHIVE_BATCH, "collect.sh");
    const std::string old = make(in_, 100, ".in");
    mta::check_archive();
    EXPECT_TRUE(exists(old));
    EXPECT_EQ(read_file(mta::kArchiveBatch), work_ + "collect.sh  2024 Mar 20\n");
    EXPECT_EQ(mode_of(mta::kArchiveBatch), 0770);
    EXPECT_FALSE(exists(std::string(mta::kArchiveBatch) + ".tmp"));
}

TEST_F(ArchiveTest, ArchiveNamesAndCalendarDays) {
    EXPECT_EQ(mta::archive_day(1970, 1, 1), 0);
    EXPECT_EQ(mta::archive_day(2024, 3, 1) - mta::archive_day(2024, 2, 28), 2);  // leap year
    EXPECT_EQ(mta::archive_name(mta::archive_day(2023, 12, 31) + 1, ".in"), "2024Jan01.in");
    const struct {
        const char* name;
        const char* ext;
        long day;
    } cases[] = {
        {"2024Mar05.in", ".in", mta::archive_day(2024, 3, 5)},
        {"2024Mar05.out", ".out", mta::archive_day(2024, 3, 5)},
        {"2024Mar05.out", ".in", -1},
        {"2024mar05.in", ".in", -1},
        {"2024Mar5.in", ".in", -1},
        {"2024Mar00.in", ".in", -1},
        {"20x4Mar05.in", ".in", -1},
        {"2024Mar05.in.gz", ".in", -1},
        {"", ".in", -1},
    };
    for (const auto& tc : cases)
        EXPECT_EQ(mta::archive_name_day(tc.name, tc.ext), tc.day) << tc.name << " " << tc.ext;
}

}  // namespace
