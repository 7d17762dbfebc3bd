// drop_test.cpp - the conversion of a store back into its drop file: the
// mbox text it appends, the messages of every folder, and the failures
// that must leave both the drop file and the store as they were.
#include "quarnbox/drop.h"

#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "store/store_fixture.h"

namespace {

const char* const kMail =
    "From a@example.org Sat Dec 26 10:00:00 2026\n"
    "From: a@example.org\nSubject: one\n\nfirst\n>From the start\n>>From deeper\n\n"
    "From a@example.org Sat Dec 26 10:00:00 2026\n"
    "From: a@example.org\nSubject: two\n\nsecond\n\n"
    "From a@example.org Sat Dec 26 10:00:00 2026\n"
    "From: a@example.org\nSubject: three\n\nthird\n\n";

class DropTest : public storetest::StoreTest {
  protected:
    // Bursts the drop file into a fresh store of three messages.
    void burst() {
        testutil::write_file(drop(), kMail);
        ASSERT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
        std::string reason;
        ASSERT_EQ(store::mdrop_burst(p, &reason), 1) << reason;
        ASSERT_EQ(p.msgs.size(), 3u);
        ASSERT_EQ(testutil::read_file(drop()), "");
    }
    // Puts the inbox's message i into folder 1's index, as a move does.
    void move_to_folder(int i) {
        store::File f = store::create_store_file(bfile("fldr001.idx"), p, true);
        ASSERT_TRUE(f);
        store::msghdr h;
        std::strcpy(h.ffvrsn, store::kIdxVersion);
        h.nmsgs = 1;
        ASSERT_EQ(store::msghdr_fwrite(h, f.get()), 1);
        ASSERT_EQ(store::msgrec_fwrite(&p.msgs[static_cast<std::size_t>(i)], 1, f.get()), 1);
        f.close();
        p.msgs[static_cast<std::size_t>(i)].deleted = -1;
    }
};

TEST_F(DropTest, EveryFolderIsWrittenBackQuotedAndTheStoreRemoved) {
    burst();
    move_to_folder(1);
    p.msgs[2].deleted = 1;  // deleted in the session: not given back
    ASSERT_EQ(pop::cmd_drop(p, 0), 1) << storetest::all_logs();
    const std::string text = testutil::read_file(drop());
    EXPECT_EQ(testutil::count_of(text, "From QUARNBOX "), 2);
    EXPECT_EQ(text.rfind("From QUARNBOX ", 0), 0u) << "no blank line before the first";
    EXPECT_NE(text.find("Subject: one\n"), std::string::npos);
    EXPECT_NE(text.find("Subject: two\n"), std::string::npos);
    EXPECT_EQ(text.find("Subject: three\n"), std::string::npos);
    // Stored "From " and ">From " lines get one more '>' (the burst took one).
    EXPECT_NE(text.find("\n>From the start\n>>From deeper\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nStatus: U\n"), std::string::npos);
    EXPECT_NE(text.find("\nX-UIDL: "), std::string::npos);
    for (const char* name : {"msg.idx", "fldr001.idx", "bin.idx", "bin00000.dat"})
        EXPECT_FALSE(testutil::exists(bfile(name))) << name;

    // A drop file that already holds mail gets a separating blank line.
    reset_session();
    burst();
    testutil::write_file(drop(), "From x Sat Dec 26 10:00:00 2026\nSubject: new\n\nbody\n");
    ASSERT_EQ(pop::cmd_drop(p, 0), 1);
    EXPECT_NE(testutil::read_file(drop()).find("body\n\nFrom QUARNBOX "), std::string::npos);
}

TEST_F(DropTest, AnUnreadableFolderIndexStopsEverything) {
    burst();
    testutil::write_file(bfile("fldr002.idx"), "garbage, not an index");
    EXPECT_EQ(pop::cmd_drop(p, 0), 0);
    EXPECT_EQ(testutil::read_file(drop()), "");
    for (const char* name : {"msg.idx", "bin.idx", "bin00000.dat", "fldr002.idx"})
        EXPECT_TRUE(testutil::exists(bfile(name))) << name;
}

TEST_F(DropTest, AFailedWriteCutsTheDropFileBack) {
    burst();
    const std::string before = "From x Sat Dec 26 10:00:00 2026\nSubject: kept\n\nbody\n";
    testutil::write_file(drop(), before);
    // Room for the first message only: the second write fails.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = before.size() + 200;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int r = pop::cmd_drop(p, 0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(testutil::read_file(drop()), before);
    EXPECT_TRUE(storetest::logged("cmd_drop: Write error"));
    for (const char* name : {"msg.idx", "bin.idx", "bin00000.dat"})
        EXPECT_TRUE(testutil::exists(bfile(name))) << name;
    // With room again the same store converts whole.
    EXPECT_EQ(pop::cmd_drop(p, 0), 1);
    EXPECT_EQ(testutil::count_of(testutil::read_file(drop()), "From QUARNBOX "), 3);
}

}  // namespace
