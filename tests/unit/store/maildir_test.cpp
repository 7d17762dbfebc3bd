// maildir_test.cpp - the maildir burst on real maildirs: one file one
// message, files removed once stored, refused files left in place, passes
// of at most 1000 files, interrupted passes that neither lose nor repeat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "store/burst_internal.h"
#include "store_fixture.h"

namespace {

using namespace storetest;

// put() fills the maildir, login() runs a session's check and burst, and msg() and subjects() then
// read the messages back from the bin files through the loaded index, so index and bins are
// checked together.
class MaildirTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        qn::clock_set_for_test(1700000000);
        setting(qn::M_USE_MAILDIR, "true");
        md = drop() + ".mdir";
        mkdir(md.c_str(), 0700);
    }
    void TearDown() override {
        // The crash point outlives a test, so it is cleared here; otherwise a failed assertion
        // would leave the next burst to break off.
        store::burst_crash_for_test(0);
        qn::clock_release_for_test();
        StoreTest::TearDown();
    }

    void put(const std::string& name, const std::string& text) {
        testutil::write_file(md + "/" + name, text);
        // The mode is set explicitly, so that it does not depend on the umask.
        chmod((md + "/" + name).c_str(), 0600);
    }

    int login() {
        // Each login starts from a fresh session, so messages of earlier logins can only come from
        // disk. A failed check gives -1, which keeps it apart from a burst that returns 0.
        reset_session();
        if (store::mdrop_check(p, store::DropLock::wait) != 0) return -1;
        return store::mdrop_burst(p, &reason);
    }

    std::string msg(int i) const {
        const store::msgrec& m = p.msgs.at(static_cast<std::size_t>(i));
        const std::string bin = testutil::read_file(store::bin_fname(p, m.bin));
        // Offset and size come from the index; a wrong value there cuts out the wrong text and
        // fails the comparison.
        return bin.substr(static_cast<std::size_t>(m.offset), static_cast<std::size_t>(m.size));
    }

    int files_left() const {
        std::vector<std::string> names;
        return store::wild_find2(md.c_str(), "*", names);
    }

    // The subjects of the loaded messages.
    std::multiset<std::string> subjects() const {
        std::multiset<std::string> s;
        for (int i = 0; i < p.nmsgs; ++i) {
            const std::string m = msg(i);
            const std::size_t at = m.find("Subject: ");
            // The subject starts 9 characters after the match and ends at the newline. A message
            // without one counts as an empty string, and the multiset keeps duplicates, so a
            // message stored twice is noticed.
            s.insert(at == std::string::npos ? "" : m.substr(at + 9, m.find('\n', at) - at - 9));
        }
        return s;
    }

    std::string md;
    std::string reason;
};

TEST_F(MaildirTest, EachFileBecomesOneMessage) {
    // In a maildir the file is the message, so a "From " line after a blank line must not start a
    // new one as it would in a drop file.
    put("1", "Subject: one\n\nbody one\nFrom inside\n\nFrom also inside\n");
    put("2", "Subject: two\nStatus: RO\n\n>From quoted\n");
    put("3", "Subject: three\n\nthree\n");
    ASSERT_EQ(login(), 1) << reason << all_logs();
    ASSERT_EQ(p.nmsgs, 3);
    EXPECT_EQ(files_left(), 0);
    EXPECT_EQ(subjects(), (std::multiset<std::string>{"one", "two", "three"}));
    for (int i = 0; i < 3; ++i) {
        const std::string m = msg(i);
        // The files are stored in directory order, so messages are told apart by subject and not
        // by index.
        if (m.find("Subject: one") != std::string::npos) {
            EXPECT_NE(m.find("\nbody one\nFrom inside\n\nFrom also inside\n"), std::string::npos);
        } else if (m.find("Subject: two") != std::string::npos) {
            // "Status: RO" becomes the read flag, and the header itself is left out of the stored
            // text. One level of ">" quoting is removed as well.
            EXPECT_EQ(p.msgs[static_cast<std::size_t>(i)].read, 1);
            EXPECT_EQ(m.find("Status:"), std::string::npos);
            EXPECT_NE(m.find("\n\nFrom quoted\n"), std::string::npos);
        }
        EXPECT_NE(m.find("X-UIDL: 1700000000."), std::string::npos);
    }
    // More mail later is added to the same index.
    put("4", "Subject: four\n\nx\n");
    ASSERT_EQ(login(), 1) << reason;
    EXPECT_EQ(p.nmsgs, 4);
}

TEST_F(MaildirTest, HeadersOnlyAndEmptyFiles) {
    put("h", "Subject: headers only\n");
    put("e", "");
    ASSERT_EQ(login(), 1) << reason;
    ASSERT_EQ(p.nmsgs, 2);
    for (int i = 0; i < 2; ++i) {
        const std::string m = msg(i);
        if (m.empty()) {
            EXPECT_EQ(p.msgs[static_cast<std::size_t>(i)].size, 0);
        } else {
            // The blank line that ends the headers is missing in the file and has to be added. The
            // empty file gets nothing, not even an X-UIDL line.
            EXPECT_EQ(m.substr(m.size() - 2), "\n\n");
            EXPECT_EQ(p.msgs[static_cast<std::size_t>(i)].nlines, 1);
        }
    }
    // The empty message is framed like any other.
    EXPECT_NE(testutil::read_file(bfile("bin00000.dat")).find("<<        0\n>>\r\n"),
              std::string::npos);
}

TEST_F(MaildirTest, RefusedFilesStayInPlace) {
    put("only", "Subject: linked\n\nx\n");
    // The second name lies outside the maildir and raises the link count to 2, which is the reason
    // for the refusal.
    ASSERT_EQ(link((md + "/only").c_str(), (dir + "/other").c_str()), 0);
    EXPECT_EQ(login(), 0);
    EXPECT_TRUE(testutil::exists(md + "/only"));
    EXPECT_TRUE(logged("can only have 1"));
    // A symbolic link is never read.
    unlink((md + "/only").c_str());
    testutil::write_file(dir + "/secret", "Subject: secret\n\nx\n");
    ASSERT_EQ(symlink((dir + "/secret").c_str(), (md + "/link").c_str()), 0);
    EXPECT_EQ(login(), 0);
    EXPECT_TRUE(testutil::exists(md + "/link"));
    EXPECT_EQ(testutil::read_file(dir + "/secret"), "Subject: secret\n\nx\n");
    // A file of another owner.
    unlink((md + "/link").c_str());
    put("theirs", "Subject: theirs\n\nx\n");
    // Changing the owner needs root, so this part cannot pass for an ordinary user.
    ASSERT_EQ(chown((md + "/theirs").c_str(), 1234, 1234), 0);
    reset_session();
    // The steps of login() are written out because the uid must be set between reset_session and
    // the check. It differs from the file's owner, 1234.
    p.uid = 4321;
    ASSERT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
    EXPECT_EQ(store::mdrop_burst(p, &reason), 0);
    EXPECT_TRUE(testutil::exists(md + "/theirs"));
    EXPECT_TRUE(logged("is not owner of maildir file"));
}

TEST_F(MaildirTest, RefusedFileLaterInTheListingEndsThePass) {
    // Which file comes first is the directory's order: find a name after it.
    put("a", "Subject: a\n\nx\n");
    put("b", "Subject: b\n\nx\n");
    std::vector<std::string> order;
    store::wild_find2(md.c_str(), "*", order);
    ASSERT_EQ(order.size(), 2u);
    // The file listed second is made unacceptable. The one before it must still be stored and
    // removed, and the login still succeeds.
    ASSERT_EQ(link((md + "/" + order[1]).c_str(), (dir + "/other").c_str()), 0);
    ASSERT_EQ(login(), 1) << reason;
    EXPECT_EQ(p.nmsgs, 1);
    EXPECT_FALSE(testutil::exists(md + "/" + order[0]));
    EXPECT_TRUE(testutil::exists(md + "/" + order[1]));
}

TEST_F(MaildirTest, FifteenHundredFilesInTwoPasses) {
    for (int i = 0; i < 1500; ++i)
        put("m" + std::to_string(i), "Subject: " + std::to_string(i) + "\n\nbody\n");
    ASSERT_EQ(login(), 1) << reason;
    EXPECT_EQ(p.nmsgs, 1500);
    EXPECT_EQ(files_left(), 0);
    const std::multiset<std::string> s = subjects();
    EXPECT_EQ(std::set<std::string>(s.begin(), s.end()).size(), 1500u);
    // With at most 1000 files a pass, 1500 need two, of 1000 and 500, and both run within the same
    // login.
    EXPECT_EQ(logged_count("maildir burst start"), 2);
}

TEST_F(MaildirTest, InterruptedPassesNeitherLoseNorRepeat) {
    for (int point : {store::kCrashBeforeCommit, store::kCrashAfterCommit}) {
        SCOPED_TRACE(point);
        // Each round begins with an empty store, so the messages of the first cannot be mistaken
        // for those of the second.
        testutil::remove_tree(bdir());
        put("x1", "Subject: x1\n\nx\n");
        put("x2", "Subject: x2\n\nx\n");
        store::burst_crash_for_test(point);
        EXPECT_EQ(login(), 0);
        EXPECT_EQ(files_left(), 2);  // nothing removed before the count is raised
        store::burst_crash_for_test(0);
        put("x3", "Subject: x3\n\nx\n");
        // x1 and x2 are still in the maildir when this login runs, whatever the broken pass had
        // already stored. Each must end up in the store exactly once, along with the new x3.
        ASSERT_EQ(login(), 1) << reason;
        EXPECT_EQ(subjects(), (std::multiset<std::string>{"x1", "x2", "x3"}));
        EXPECT_EQ(files_left(), 0);
        EXPECT_FALSE(testutil::exists(drop() + ".mburst"));
    }
}

TEST_F(MaildirTest, MaildirAndDropFileTogether) {
    setting(qn::M_USE_DROP, "true");
    put("1", "Subject: from maildir\n\nx\n");
    // The drop file needs its "From " line to start a message, unlike the maildir file. One login
    // has to take in both sources.
    testutil::write_file(drop(), "From a Mon Jan  1 00:00:00 2024\nSubject: from mbox\n\ny\n");
    chmod(drop().c_str(), 0600);
    ASSERT_EQ(login(), 1) << reason;
    EXPECT_EQ(subjects(), (std::multiset<std::string>{"from maildir", "from mbox"}));
}

TEST_F(MaildirTest, DamagedIndexComesBackWithMaildirOnly) {
    put("1", "Subject: kept\n\nx\n");
    ASSERT_EQ(login(), 1) << reason;
    // Eight bytes cannot hold the 16 byte header. The file of the first message was removed when
    // it was stored, so "kept" can only be recovered from the bin.
    testutil::write_file(bfile("msg.idx"), "garbage!");
    put("2", "Subject: new\n\ny\n");
    ASSERT_EQ(login(), 1) << reason;
    EXPECT_EQ(subjects(), (std::multiset<std::string>{"kept", "new"}));
    EXPECT_FALSE(testutil::exists(drop() + ".old"));
}

}  // namespace
