// bull_test.cpp - bulletins: which ones a user gets, domain limits, the
// welcome bulletin, the headers a bulletin is given, and a table reload that
// never delivers an old bulletin again.
#include "store/bull.h"

#include "store_fixture.h"

namespace {

using namespace storetest;

// Plays one user's logins one after another. reset_session starts a new session for each login, so
// the fixture itself carries the user's bulletin mark (hbna) and the number of messages already
// seen (before) from one deliver call to the next. The clock stands still because ids made from
// the time are compared as exact text.
class BullTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        qn::clock_set_for_test(1700000000);
        bdir_ = dir + "/work/bulletins";
        mkdir(bdir_.c_str(), 0700);
    }
    void TearDown() override {
        qn::clock_release_for_test();
        StoreTest::TearDown();
    }

    void bulletin(int n, const std::string& text) {
        testutil::write_file(bdir_ + "/" + std::to_string(n) + ".txt", text);
    }

    // A login's burst with an empty drop file; the stored bulletin texts.
    std::vector<std::string> deliver() {
        // The mark must be put back after the reset and before the burst, or the session would not
        // start with the user's last mark.
        reset_session();
        p.hbna = hbna;
        p.domain = domain;
        EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
        std::string reason;
        EXPECT_EQ(store::mdrop_burst(p, &reason), 1) << reason;
        std::vector<std::string> out;
        // Only messages added by this login are read. This relies on new messages being appended
        // and none being removed between calls.
        for (int i = before; i < p.nmsgs; ++i) {
            const store::msgrec& m = p.msgs[static_cast<std::size_t>(i)];
            const std::string bin = testutil::read_file(store::bin_fname(p, m.bin));
            out.push_back(
                bin.substr(static_cast<std::size_t>(m.offset), static_cast<std::size_t>(m.size)));
        }
        before = p.nmsgs;
        // Kept for the next call, as a real login would find the mark of the one before.
        hbna = p.hbna;
        return out;
    }

    std::string bdir_;
    int hbna = 0;
    int before = 0;
    std::string domain = "example.test";
};

TEST_F(BullTest, OnlyBulletinsAboveTheUsersMarkAreStored) {
    bulletin(3, "Subject: three\n\n3\n");
    bulletin(7, "Subject: seven\n\n7\n");
    // None of these three names is a number followed by .txt, so the highest bulletin stays 7 and
    // not 8 or 9.
    testutil::write_file(bdir_ + "/notes.txt", "x");
    testutil::write_file(bdir_ + "/8.bak", "x");
    testutil::write_file(bdir_ + "/9x.txt", "x");
    store::bull_init();
    EXPECT_EQ(store::bull_hbn(), 7);
    // The mark equals the first bulletin's number, which shows that a bulletin must be above the
    // mark, not level with it.
    hbna = 3;
    const auto got = deliver();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("Subject: seven\n"), std::string::npos);
    EXPECT_EQ(p.hbna, 7);
    // mhbna tells that the mark was changed in this session.
    EXPECT_EQ(p.mhbna, 1);
    EXPECT_TRUE(deliver().empty());
}

TEST_F(BullTest, BulletinWithoutHeadersGetsThemAll) {
    bulletin(1, "plain text\nsecond line");
    store::bull_init();
    const auto got = deliver();
    ASSERT_EQ(got.size(), 1u);
    const std::string want_head =
        "Subject: Bulletin Number 1\nFrom: Email system administrator\n"
        "Date: ";
    EXPECT_EQ(got[0].substr(0, want_head.size()), want_head);
    // Both ids come from the stopped clock: its seconds, then .000 for the first one made.
    EXPECT_NE(got[0].find("\nX-UIDL: 1700000000.000\nMessage-id: 1700000000.000@"),
              std::string::npos);
    // Two empty lines, then the text; its last line keeps its last character.
    EXPECT_EQ(got[0].substr(got[0].size() - 26), "\n\n\nplain text\nsecond line\n");
    const store::msgrec& m = p.msgs[0];
    // Subject, From, Date, X-UIDL and Message-id make five header lines.
    EXPECT_EQ(m.hdrlines, 5);
    // The first empty line ends the headers; the second counts as body, so two lines of text give
    // three.
    EXPECT_EQ(m.nlines, 3);
    // uidl is an offset from the start of the stored message to the id's value, 14 characters
    // here.
    EXPECT_EQ(got[0].substr(static_cast<std::size_t>(m.uidl), 14), "1700000000.000");
}

TEST_F(BullTest, OwnHeadersAreKeptAndCompleted) {
    bulletin(2, "Subject: mine\r\nX-UIDL: bull2\r\n\r\nbody\r\n");
    store::bull_init();
    const auto got = deliver();
    ASSERT_EQ(got.size(), 1u);
    // Lines that ended in CR LF are stored with a line feed alone. The bulletin's own headers come
    // first, and From, which it lacks, follows them.
    EXPECT_EQ(got[0].rfind("Subject: mine\nX-UIDL: bull2\nFrom: ", 0), 0u);
    EXPECT_EQ(got[0].find("Subject: Bulletin"), std::string::npos);
    EXPECT_EQ(got[0].substr(got[0].size() - 7), "\n\nbody\n");
    EXPECT_EQ(got[0].substr(static_cast<std::size_t>(p.msgs[0].uidl), 5), "bull2");
}

TEST_F(BullTest, DomainLimitedBulletins) {
    // The user's domain is example.test: the first pattern fails, the second fits, and one fit is
    // enough.
    bulletin(1, "X-QUARNBOX-Domainlist: *.other.test example.*\nSubject: for us\n\nyes\n");
    bulletin(2, "X-QUARNBOX-Domainlist: nomatch.test\nSubject: not for us\n\nno\n");
    store::bull_init();
    const auto got = deliver();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("X-QUARNBOX-Domainlist: *.other.test example.*\nSubject: for us\n", 0),
              0u);
    // The rejected one is passed for good.
    EXPECT_EQ(p.hbna, 2);
}

TEST_F(BullTest, WelcomeBulletinOnceWithTheCurrentMark) {
    bulletin(5, "Subject: five\n\n5\n");
    testutil::write_file(dir + "/welcome.txt", "hello new user\n");
    setting(qn::M_WELCOME_BULL, (dir + "/welcome.txt").c_str());
    store::bull_init();
    hbna = 0;
    const auto got = deliver();
    ASSERT_EQ(got.size(), 2u);
    // The welcome text has no headers of its own, so it gets the made-up ones with number 0, and
    // it is stored ahead of bulletin 5.
    EXPECT_EQ(got[0].rfind("Subject: Bulletin Number 0\n", 0), 0u);
    EXPECT_NE(got[0].find("hello new user\n"), std::string::npos);
    EXPECT_NE(got[1].find("Subject: five"), std::string::npos);
    // That the welcome was given is kept on disk next to the drop file, so it outlasts the
    // session.
    EXPECT_NE(testutil::read_file(drop() + "_inf").find("welcome_done 1\n"), std::string::npos);
    EXPECT_TRUE(deliver().empty());
}

TEST_F(BullTest, ReloadNeverDeliversOldBulletinsAgain) {
    bulletin(1, "Subject: one\n\n1\n");
    bulletin(2, "Subject: two\n\n2\n");
    store::bull_init();
    ASSERT_EQ(deliver().size(), 2u);
    // The reload happens between two logins of the user.
    store::bull_init();
    EXPECT_TRUE(deliver().empty());
    EXPECT_EQ(p.hbna, 2);
    // Even when the mark of the session was lost, the information file has it.
    hbna = 0;
    EXPECT_TRUE(deliver().empty());
    // A directory that cannot be read keeps the table it had.
    testutil::write_file(dir + "/notadir", "");
    // The path names a plain file, so it cannot be opened as a directory.
    setting(qn::C_BULLETIN_PATH, (dir + "/notadir/").c_str());
    store::bull_find();
    EXPECT_EQ(store::bull_hbn(), 2);
    reset_session();
    p.hbna = 2;
    EXPECT_EQ(store::bull_check(p), 0);
    EXPECT_EQ(p.hbna, 2);
}

TEST_F(BullTest, RemovingAllBulletinsLowersTheMark) {
    bulletin(4, "Subject: four\n\n4\n");
    store::bull_init();
    ASSERT_EQ(deliver().size(), 1u);
    unlink((bdir_ + "/4.txt").c_str());
    store::bull_init();
    reset_session();
    // With no bulletins left, a mark still at 4 would hide new ones numbered 1 to 4, so bull_check
    // takes it down to 0 and flags the change.
    p.hbna = 4;
    EXPECT_EQ(store::bull_check(p), 0);
    EXPECT_EQ(p.hbna, 0);
    EXPECT_EQ(p.mhbna, 1);
}

TEST_F(BullTest, TableLimits) {
    setting(qn::C_BULLETIN_MAX, "20000");
    store::bull_init();
    EXPECT_TRUE(logged("bulletins_max setting reduced from 20000 to 10000"));
    setting(qn::C_BULLETIN_MAX, "2");
    for (int i = 1; i <= 4; ++i) bulletin(i, "x\n");
    store::bull_init();
    int n = 0;
    store::bull_table(n);
    // Four files exist but the table holds only the two that the setting allows.
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(logged("Too many bulletin files"));
    reset_session();
    // A negative mark gets the user nothing, although the table has bulletins with higher numbers.
    p.hbna = -1;
    EXPECT_EQ(store::bull_check(p), 0);
}

}  // namespace
