// burst_test.cpp - the mbox burst on real drop files: framing in the bins,
// separators, header clean-up, line cuts, Content-Length, interrupted
// bursts that neither lose nor repeat a message, late appends to D.old, and
// a second process appending under the delivery side's locks while bursts
// run.
#include "store/burst.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "store/burst_internal.h"
#include "store/wire.h"
#include "store_fixture.h"

namespace {

using namespace storetest;

constexpr long long kNow = 1700000000;

std::string from_line(int i) {
    return "From sender" + std::to_string(i) + "@example.test Mon Jan  1 00:00:00 2024\n";
}

// A drop file of messages in the delivery side's form.
std::string mbox(const std::vector<std::string>& bodies) {
    std::string s;
    int i = 0;
    for (const std::string& b : bodies) {
        s += from_line(i);
        s += "Subject: msg " + std::to_string(i++) + "\n\n" + b;
        s += "\n";
    }
    return s;
}

class BurstTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        qn::clock_set_for_test(kNow);
    }
    void TearDown() override {
        store::burst_crash_for_test(0);
        qn::clock_release_for_test();
        StoreTest::TearDown();
    }

    void write_drop(const std::string& text) {
        testutil::write_file(drop(), text);
        chmod(drop().c_str(), 0600);
    }

    // A login's drop check and burst; the burst's result, or the check's
    // failure as a negative number.
    int login(store::DropLock how = store::DropLock::wait) {
        reset_session();
        const int c = store::mdrop_check(p, how);
        if (c != 0) return c - 10;
        return store::mdrop_burst(p, &reason);
    }

    // The stored bytes of message i of the loaded index.
    std::string msg(int i) const {
        const store::msgrec& m = p.msgs.at(static_cast<std::size_t>(i));
        const std::string bin = testutil::read_file(store::bin_fname(p, m.bin));
        return bin.substr(static_cast<std::size_t>(m.offset), static_cast<std::size_t>(m.size));
    }

    std::string uidl(int i) const {
        const store::msgrec& m = p.msgs.at(static_cast<std::size_t>(i));
        const std::string s = msg(i);
        return s.substr(
            static_cast<std::size_t>(m.uidl),
            s.find('\n', static_cast<std::size_t>(m.uidl)) - static_cast<std::size_t>(m.uidl));
    }

    std::string reason;
};

TEST_F(BurstTest, TwoMessagesAreFramedInTheBin) {
    write_drop(from_line(0) + "Subject: one\n\nbody1\n\n" + from_line(1) +
               "Subject: two\n\nbody2\n");
    ASSERT_EQ(login(), 1) << reason;
    ASSERT_EQ(p.nmsgs, 2);
    const std::string h = "\nX-QUARNBOX: Version number supressed\n";
    const std::string m1 = "Subject: one" + h + "X-UIDL: 1700000000.000\n\nbody1\n";
    const std::string m2 = "Subject: two" + h + "X-UIDL: 1700000000.001\n\nbody2\n";
    EXPECT_EQ(msg(0), m1);
    EXPECT_EQ(msg(1), m2);
    char len1[13], len2[13];
    std::snprintf(len1, sizeof len1, "<< %8d\n", static_cast<int>(m1.size()));
    std::snprintf(len2, sizeof len2, "<< %8d\n", static_cast<int>(m2.size()));
    // The empty line before the second "From " stays outside the first message.
    EXPECT_EQ(testutil::read_file(bfile("bin00000.dat")),
              std::string(len1) + m1 + "\n>>\r\n" + len2 + m2 + ">>\r\n");
    EXPECT_EQ(p.msgs[0].offset, 12);
    EXPECT_EQ(p.msgs[0].hdrlines, 4);
    EXPECT_EQ(p.msgs[0].nlines, 1);
    EXPECT_EQ(uidl(0), "1700000000.000");
    EXPECT_EQ(p.bins[0].nmsgs, 2);
    EXPECT_EQ(p.bins[0].used, static_cast<int>(m1.size() + m2.size()) + 32);
    EXPECT_EQ(p.clean, 1);
    // The drop file is empty again, D.old is gone.
    EXPECT_EQ(size_of(drop()), 0);
    EXPECT_FALSE(testutil::exists(drop() + ".old"));
    EXPECT_FALSE(testutil::exists(drop() + ".burst"));
    EXPECT_EQ(mode_of(bdir()), 0700u);
    EXPECT_EQ(mode_of(bfile("msg.idx")), 0600u);
    EXPECT_EQ(mode_of(bfile("bin00000.dat")), 0600u);
}

TEST_F(BurstTest, BodyLinesAndHeaderMarks) {
    struct {
        std::string line, stored;
    } quoting[] = {
        {">From me\n", "From me\n"},
        {">>From me\n", ">From me\n"},
        {">Fromage\n", ">Fromage\n"},
        {"From here on\n", "From here on\n"},  // no empty line before it: not a separator
    };
    std::string body = "first\n";
    for (const auto& q : quoting) body += q.line;
    write_drop(from_line(0) + "Subject: a\nStatus: RO\ndeleted\nX-UIDL: abc123\n\n" + body);
    ASSERT_EQ(login(), 1) << reason;
    ASSERT_EQ(p.nmsgs, 1);
    const std::string s = msg(0);
    EXPECT_EQ(s.find("Status:"), std::string::npos);
    std::string want_body = "first\n";
    for (const auto& q : quoting) want_body += q.stored;
    EXPECT_EQ(s.substr(s.size() - want_body.size()), want_body);
    EXPECT_EQ(p.msgs[0].read, 1);
    EXPECT_EQ(p.msgs[0].s_read, 1);
    EXPECT_EQ(p.msgs[0].deleted, 1);
    EXPECT_EQ(p.msgs[0].s_deleted, 1);
    EXPECT_EQ(uidl(0), "abc123");  // the store's own mark is kept
    EXPECT_EQ(s.find("X-UIDL: 1700000000"), std::string::npos);
    EXPECT_EQ(p.msgs[0].hdrlines, 5);  // Subject, deleted, X-UIDL, product, empty line
}

TEST_F(BurstTest, UnusableUidlGetsOneOfTheStores) {
    write_drop(from_line(0) + "X-UIDL: has blanks in it\n\nb\n");
    ASSERT_EQ(login(), 1) << reason;
    EXPECT_EQ(uidl(0), "1700000000.000");
}

TEST_F(BurstTest, SeparatorCharacterWithDotUnstuffing) {
    setting(qn::C_MSG_SEPARATOR, ".\\n");
    write_drop("Subject: a\n\nline\n..x\n.\nSubject: b\n\nsecond\n.\n");
    ASSERT_EQ(login(), 1) << reason;
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_NE(msg(0).find("\nline\n.x\n"), std::string::npos);
    EXPECT_EQ(msg(0).find(".\n", msg(0).size() - 2), std::string::npos);
    EXPECT_NE(msg(1).find("second\n"), std::string::npos);
}

TEST_F(BurstTest, HeaderOnlyMessageAtTheEndGetsAnEmptyBody) {
    write_drop(from_line(0) + "Subject: a\n\nbody\n\n" + from_line(1) + "Subject: b\n");
    ASSERT_EQ(login(), 1) << reason;
    ASSERT_EQ(p.nmsgs, 2);
    const std::string s = msg(1);
    EXPECT_EQ(s.substr(s.size() - 2), "\n\n");
    EXPECT_EQ(p.msgs[1].nlines, 1);
    EXPECT_NE(s.find("X-UIDL: "), std::string::npos);
}

TEST_F(BurstTest, LongLinesAreStoredWhole) {
    // Lines around the reader's buffer size, in the headers and the body;
    // a long "Status:" line goes whole; a long "From " line that no empty
    // line precedes is text; a long last line without its line end gets
    // one.
    const std::string long_line(6000, 'a');
    const std::string exact(4998, 'b');
    const std::string huge(23456, 'c');
    const std::string hdr = "X-Long: " + std::string(7000, 'h') + "\n";
    const std::string status = "Status: RO" + std::string(6000, 's') + "\n";
    const std::string from = "From " + std::string(6000, 'f') + "\n";
    write_drop(from_line(0) + "Subject: a\n" + hdr + status + "\n" + long_line + "\n" + exact +
               "\n" + from + huge + "\nend\n\n" + from_line(1) + "Subject: b\n\n" + huge);
    ASSERT_EQ(login(), 1) << reason;
    ASSERT_EQ(p.nmsgs, 2);
    const std::string s = msg(0);
    EXPECT_NE(s.find("Subject: a\n" + hdr), std::string::npos);
    EXPECT_EQ(s.find("Status:"), std::string::npos);
    EXPECT_EQ(p.msgs[0].read, 1);
    const std::size_t b = s.find("\n\n") + 2;
    EXPECT_EQ(s.substr(b), long_line + "\n" + exact + "\n" + from + huge + "\nend\n");
    EXPECT_EQ(p.msgs[0].nlines, 5);
    const std::string t = msg(1);
    EXPECT_EQ(t.substr(t.find("\n\n") + 2), huge + "\n");
    EXPECT_EQ(p.msgs[1].nlines, 1);
}

TEST_F(BurstTest, ContentLengthKeepsAFromLineInsideTheBody) {
    setting(qn::M_DROP_CONTENT_LEN, "true");
    const std::string body = "a\n\nFrom inside the body\nmore text here\n";
    write_drop(from_line(0) + "Subject: a\nContent-Length: " + std::to_string(body.size()) +
               "\n\n" + body + "\n" + from_line(1) + "Subject: b\n\nx\n");
    ASSERT_EQ(login(), 1) << reason;
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_NE(msg(0).find("From inside the body\n"), std::string::npos);
    // Without the setting a sender's Content-Length decides nothing.
    setting(qn::M_DROP_CONTENT_LEN, "false");
    write_drop(from_line(0) + "Subject: c\nContent-Length: 9999\n\na\n\nFrom split\nb\n");
    ASSERT_EQ(login(), 1) << reason;
    EXPECT_EQ(p.nmsgs, 4);
}

TEST_F(BurstTest, CrlfLinesKeepTheirEnds) {
    setting(qn::M_CRLF_STORED, "true");
    write_drop(
        "From a Mon Jan  1 00:00:00 2024\r\nSubject: a\r\n\r\nbody\r\n\r\n"
        "From b Mon Jan  1 00:00:00 2024\r\nSubject: b\r\n\r\nx\r\n");
    ASSERT_EQ(login(), 1) << reason;
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_EQ(msg(0),
              "Subject: a\r\nX-QUARNBOX: Version number supressed\r\n"
              "X-UIDL: 1700000000.000\r\n\r\nbody\r\n");
    EXPECT_EQ(p.crlf_stored, 1);
}

TEST_F(BurstTest, FromTestAndFromGuessDecideWhatASeparatorIs) {
    struct {
        const char* line;
        bool plain, test, guess;
    } cases[] = {
        {"From a@b Mon Jan  1 00:00:00 2024\n", true, true, false},
        {"From a@b Mon Jan  1 00:00:00 2004\n", true, true, true},
        {"From a@b Mon Jan  1 00:00 2024\n", true, true, false},
        {"From a@b Mon Jan  1 00:00:00 GMT 2024\n", true, true, false},
        {"From a@b Mon Jan  1 00:00:00 +0100 2024\n", true, true, false},
        {"From a@b Mon Jan  1 00:00:00 2024 GMT\n", true, true, false},
        {"From a@b Mon Jan  1 00:00:00 2024 -0500\n", true, true, false},
        {"From a@b Mon Jan  1 00:00:00 2024 remote from host\n", true, true, false},
        {"From here to there\n", true, false, false},
        {"From someone without a date at all here\n", true, false, false},
        {"Fromage\n", false, false, false},
    };
    for (const auto& c : cases) {
        setting(qn::M_FROM_TEST, nullptr);
        setting(qn::M_FROM_GUESS, nullptr);
        EXPECT_EQ(store::fromline(c.line) != 0, c.plain) << c.line;
        setting(qn::M_FROM_TEST, "true");
        EXPECT_EQ(store::fromline(c.line) != 0, c.test) << c.line;
        setting(qn::M_FROM_GUESS, "true");
        EXPECT_EQ(store::fromline(c.line) != 0, c.guess) << c.line;
    }
}

TEST_F(BurstTest, LineReaderStopsAtTheGivenSize) {
    const std::string data = "one\ntwo\nthree";
    FILE* f = fmemopen(const_cast<char*>(data.data()), data.size(), "r");
    ASSERT_NE(f, nullptr);
    store::LineReader r;
    r.f = f;
    r.size = 6;  // "one\ntw"
    char buf[store::kLineBufSize];
    EXPECT_EQ(store::myfgets(r, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "one\n");
    EXPECT_EQ(store::myfgets(r, buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "tw\n");  // the data ends in a line: a line feed is added
    EXPECT_EQ(store::myfgets(r, buf, sizeof buf), -1);
    EXPECT_EQ(r.consumed, 6);
    fclose(f);
}

TEST_F(BurstTest, SecondBurstAppendsAndUidlsStayUnique) {
    write_drop(mbox({"a\n", "b\n"}));
    ASSERT_EQ(login(), 1) << reason;
    write_drop(mbox({"c\n"}));
    ASSERT_EQ(login(), 1) << reason;
    ASSERT_EQ(p.nmsgs, 3);
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.insert(uidl(i));
    EXPECT_EQ(ids.size(), 3u);
    // A login with nothing new loads the indexes without touching the drop file.
    ASSERT_EQ(login(), 1) << reason;
    EXPECT_EQ(p.nmsgs, 3);
    EXPECT_TRUE(p.msgs_loaded);
}

TEST_F(BurstTest, InterruptedBurstsNeitherLoseNorRepeatMessages) {
    for (int point : {store::kCrashBeforeCommit, store::kCrashAfterCommit}) {
        SCOPED_TRACE(point);
        testutil::remove_tree(bdir());
        write_drop(mbox({"a\n", "b\n", "c\n"}));
        store::burst_crash_for_test(point);
        EXPECT_EQ(login(), 0);
        // The drop file's messages are still in D.old.
        EXPECT_GT(size_of(drop() + ".old"), 0);
        store::burst_crash_for_test(0);
        write_drop(mbox({"d\n"}));
        // The first login after the crash takes D.old only; the next the new drop.
        ASSERT_EQ(login(), 1) << reason;
        EXPECT_EQ(p.nmsgs, 3);
        EXPECT_FALSE(testutil::exists(drop() + ".old"));
        EXPECT_FALSE(testutil::exists(drop() + ".burst"));
        ASSERT_EQ(login(), 1) << reason;
        ASSERT_EQ(p.nmsgs, 4);
        // The last message of a drop file keeps the empty line after it.
        std::vector<std::string> bodies;
        for (int i = 0; i < 4; ++i) bodies.push_back(msg(i).substr(msg(i).find("\n\n") + 2));
        EXPECT_EQ(bodies, (std::vector<std::string>{"a\n", "b\n", "c\n\n", "d\n\n"}));
    }
}

TEST_F(BurstTest, LateAppendToTheOldFileIsBurstNextTime) {
    write_drop(mbox({"a\n"}));
    reset_session();
    ASSERT_EQ(store::mdrop_check(p, store::DropLock::wait), 0);
    // A writer that opened the file before the swap appends after it.
    {
        const int fd = open((drop() + ".old").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const std::string late = "\n" + from_line(9) + "Subject: late\n\nlate\n";
        ASSERT_EQ(write(fd, late.data(), late.size()), static_cast<ssize_t>(late.size()));
        close(fd);
    }
    ASSERT_EQ(store::mdrop_burst(p, &reason), 1) << reason;
    EXPECT_EQ(p.nmsgs, 1);
    EXPECT_TRUE(testutil::exists(drop() + ".old"));
    ASSERT_EQ(login(), 1) << reason;
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_NE(msg(1).find("Subject: late"), std::string::npos);
    EXPECT_EQ(msg(0).find("late"), std::string::npos);
    EXPECT_FALSE(testutil::exists(drop() + ".old"));
}

TEST_F(BurstTest, DamagedIndexGoesBackThroughTheDropFile) {
    write_drop(mbox({"a\n", "b\n"}));
    ASSERT_EQ(login(), 1) << reason;
    const std::string first = msg(0);
    testutil::write_file(bfile("msg.idx"), "9.9 garbage");
    write_drop(mbox({"c\n"}));
    // The old store goes into D.old behind the new drop and comes back with it.
    ASSERT_EQ(login(), 1) << reason;
    ASSERT_EQ(p.nmsgs, 3);
    EXPECT_NE(msg(0).find("\n\nc\n"), std::string::npos);
    EXPECT_EQ(msg(1), first);  // byte for byte, its X-UIDL kept
    EXPECT_NE(msg(2).find("Subject: msg 1"), std::string::npos);
    EXPECT_FALSE(testutil::exists(drop() + ".old"));
}

TEST_F(BurstTest, BulletinsFollowTheDropFilesMessages) {
    mkdir((dir + "/work/bulletins").c_str(), 0700);
    testutil::write_file(dir + "/work/bulletins/4.txt", "Subject: news\n\nhello\n");
    store::bull_init();
    write_drop(mbox({"a\n"}));
    ASSERT_EQ(login(), 1) << reason;
    ASSERT_EQ(p.nmsgs, 2);
    EXPECT_NE(msg(1).find("hello\n"), std::string::npos);
    EXPECT_EQ(p.hbna, 4);
    // The mark is kept with the store, so the bulletin never comes twice.
    ASSERT_EQ(login(), 1) << reason;
    EXPECT_EQ(p.nmsgs, 2);
}

TEST_F(BurstTest, EveryStoredMessageKeepsTheOctetsRetrSends) {
    write_drop(mbox({"a\n", "line one\r\nline two\r\n", "c\n", "\n\n\n"}));
    ASSERT_EQ(login(), 1) << reason;
    ASSERT_EQ(p.nmsgs, 4);
    for (int i = 0; i < p.nmsgs; ++i) {
        const store::msgrec& m = p.msgs[static_cast<std::size_t>(i)];
        ASSERT_TRUE(store::wire_known(m)) << i;
        store::WireState st;
        std::string out;
        const std::string text = msg(i);
        store::wire_convert(st, text.data(), text.size(), out, "Status: U", false);
        if (st.prev != '\n') out += "\r\n";
        EXPECT_EQ(store::wire_size(m, true), static_cast<long long>(out.size())) << i;
    }
}

// What a file is as far as a writer could have changed it.
std::string stamp(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "none";
    return std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// Every name in d with its stamp.
std::string stamps(const std::string& d) {
    std::set<std::string> names;
    if (DIR* dp = opendir(d.c_str())) {
        while (struct dirent* e = readdir(dp)) names.insert(e->d_name);
        closedir(dp);
    }
    std::string out;
    for (const std::string& name : names)
        if (name != "." && name != "..") out += name + " " + stamp(d + "/" + name) + "\n";
    return out;
}

TEST_F(BurstTest, ALoginWithNothingNewWritesNothing) {
    write_drop(mbox({"a\n", "b\n"}));
    ASSERT_EQ(login(), 1) << reason;
    const std::string mail = stamps(dir + "/mail"), store = stamps(bdir());
    // The drop check and the burst with nothing to store touch no file.
    ASSERT_EQ(login(), 1) << reason;
    EXPECT_EQ(p.nmsgs, 2);
    EXPECT_EQ(stamps(dir + "/mail"), mail);
    EXPECT_EQ(stamps(bdir()), store);
    // Looking only gives the same store, with nothing written either.
    reset_session();
    ASSERT_EQ(store::mdrop_quiet(p), 1);
    EXPECT_TRUE(p.msgs_loaded);
    EXPECT_EQ(p.nmsgs, 2);
    EXPECT_EQ(p.clean, 1);
    EXPECT_EQ(stamps(dir + "/mail"), mail);
    EXPECT_EQ(stamps(bdir()), store);
}

TEST_F(BurstTest, LookingOnlyIsNotEnoughWhenTheBurstHasWork) {
    const std::string bulletins = dir + "/work/bulletins";
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"new mail", [&] { write_drop(mbox({"c\n"})); }},
        {"no drop file", [&] { unlink(drop().c_str()); }},
        {"a drop file others may read", [&] { chmod(drop().c_str(), 0644); }},
        {"what an earlier burst left",
         [&] { testutil::write_file(drop() + ".old", mbox({"d\n"})); }},
        {"a progress record", [&] { testutil::write_file(drop() + ".burst", "x"); }},
        {"a usage figure to put right", [&] { testutil::write_file(drop() + "_inf", "used 1\n"); }},
        {"no message index", [&] { unlink(bfile("msg.idx").c_str()); }},
        {"a bin index that does not cover the messages", [&] { unlink(bfile("bin.idx").c_str()); }},
        {"an older store without octet counts",
         [&] {
             for (store::msgrec& m : p.msgs) m.hdrsize = 0;
             ASSERT_EQ(store::close2_midx(p), 1);
         }},
        {"a bulletin waiting",
         [&] {
             mkdir(bulletins.c_str(), 0700);
             testutil::write_file(bulletins + "/1.txt", "Subject: news\n\nhi\n");
             store::bull_init();
         }},
    };
    for (const Case& c : cases) {
        testutil::remove_tree(dir + "/mail");
        mkdir((dir + "/mail").c_str(), 0700);
        write_drop(mbox({"a\n", "b\n"}));
        ASSERT_EQ(login(), 1) << reason;
        c.make();
        reset_session();
        EXPECT_EQ(store::mdrop_quiet(p), 0) << c.name;
        EXPECT_FALSE(p.msgs_loaded) << c.name;
        // The real drop check and burst put it right: then looking is enough.
        // (A drop check that made or swapped an empty drop file leaves an
        // empty D.old, which the next one removes.)
        ASSERT_EQ(login(), 1) << c.name << ": " << reason;
        ASSERT_EQ(login(), 1) << c.name << ": " << reason;
        logs().clear();
        reset_session();
        EXPECT_EQ(store::mdrop_quiet(p), 1) << c.name << all_logs();
    }
}

TEST_F(BurstTest, StoreDirectoryMustBeARealOneOfOurOwn) {
    const std::string elsewhere = dir + "/elsewhere";
    mkdir(elsewhere.c_str(), 0777);
    ASSERT_EQ(symlink(elsewhere.c_str(), bdir().c_str()), 0);
    write_drop(mbox({"secret\n"}));
    EXPECT_EQ(login(), 0);
    std::vector<std::string> names;
    EXPECT_EQ(store::wild_find2(elsewhere.c_str(), "*", names), 0);
    // The mail waits in D.old for a usable store.
    EXPECT_GT(size_of(drop() + ".old"), 0);
    unlink(bdir().c_str());
    mkdir(bdir().c_str(), 0777);
    ASSERT_EQ(chown(bdir().c_str(), 1234, 1234), 0);
    EXPECT_EQ(login(), 0);
    ASSERT_EQ(chown(bdir().c_str(), 0, 0), 0);
    ASSERT_EQ(login(), 1) << reason;
    EXPECT_EQ(p.nmsgs, 1);
    EXPECT_EQ(mode_of(bdir()), 0700u);
}

TEST_F(BurstTest, InvalidUserNamesReachNoPath) {
    for (const char* u : {"../x", "a/b", ".hidden", "a..b", "tab\tname", ""}) {
        reset_session(u);
        p.drop_dir = dir + "/mail/x";
        EXPECT_EQ(store::mdrop_check(p, store::DropLock::wait), -1) << u;
        EXPECT_EQ(store::mdrop_burst(p, &reason), 0) << u;
    }
}

// --- a second process appending under the delivery side's locks ---------

// Appends n messages to path, each under myflock and the dot-lock as the
// SMTP server's delivery does: the dot-lock first, then the file, then its
// lock, checking that the name still leads to the file it locked.  After
// each batch it says so on `done` and waits for a byte on `go`, so the
// parent's bursts run while the next batch is being appended.
void writer(const std::string& path, int first, int n, int batch, int go, int done) {
    qn::lock_reset_for_test();
    qn::dotlock_setid("smtp");
    for (int i = first; i < first + n; ++i) {
        if ((i - first) % batch == 0 && i != first) {
            char c = 'b';
            if (write(done, &c, 1) != 1 || read(go, &c, 1) != 1) _exit(6);
        }
        for (;;) {
            if (qn::dotlock_get(path.c_str(), 20, 0, 100) != 1) continue;
            const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
            if (fd < 0) _exit(2);
            if (qn::myflock(fd, qn::kLockExclusive) != 0) _exit(3);
            struct stat a, b;
            if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0 || a.st_ino != b.st_ino) {
                close(fd);
                qn::dotlock_free_nowrite(path.c_str());
                continue;
            }
            std::string m = from_line(i) + "Subject: msg " + std::to_string(i) + "\n\n";
            for (int k = 0; k < 1 + i % 7; ++k)
                m += "line " + std::to_string(k) + " of " + std::to_string(i) + "\n";
            m += "\n";
            if (write(fd, m.data(), m.size()) != static_cast<ssize_t>(m.size())) _exit(4);
            if (qn::myflock(fd, qn::kLockUnlock) != 0) _exit(5);
            close(fd);
            qn::dotlock_free_nowrite(path.c_str());
            break;
        }
    }
    qn::dotlock_exit();
    _exit(0);
}

TEST_F(BurstTest, ConcurrentDeliveriesAppearExactlyOnce) {
    qn::clock_release_for_test();
    qn::dotlock_setid("pop", nullptr, nullptr);
    write_drop("");
    constexpr int kPerWriter = 300, kBatch = 30;
    struct Kid {
        pid_t pid = 0;
        int go = -1, done = -1;
    };
    std::vector<Kid> kids;
    for (int w = 0; w < 2; ++w) {
        int go[2], done[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(done), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            close(done[0]);
            writer(drop(), 1000 * (w + 1), kPerWriter, kBatch, go[0], done[1]);
        }
        close(go[0]);
        close(done[1]);
        kids.push_back(Kid{pid, go[1], done[0]});
    }
    testutil::Deadline deadline(60000);
    int logins = 0, growing = 0, last = 0;
    for (bool any = true; any && !deadline.passed();) {
        // Each writer ends a batch (or its run); then both go on with the next
        // batch while this burst runs.
        any = false;
        for (Kid& k : kids) {
            char c;
            if (k.done >= 0 && read(k.done, &c, 1) == 1) {
                any = true;
                ASSERT_EQ(write(k.go, "g", 1), 1);
            } else if (k.done >= 0) {
                close(k.done);
                close(k.go);
                k.done = k.go = -1;
            }
        }
        const int r = login(logins % 4 ? store::DropLock::loop : store::DropLock::wait);
        ASSERT_TRUE(r == 1 || r == -12) << r << " " << reason << all_logs();
        ++logins;
        if (r == 1 && p.nmsgs > last) {
            ++growing;
            last = p.nmsgs;
        }
    }
    for (Kid& k : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(k.pid, &status, 0), k.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    while (login() != 1 && !deadline.passed()) {
    }
    ASSERT_EQ(login(), 1) << reason;
    std::map<int, int> seen;
    for (int i = 0; i < p.nmsgs; ++i) {
        const std::string s = msg(i);
        const std::size_t at = s.find("Subject: msg ");
        ASSERT_NE(at, std::string::npos);
        const int id = std::stoi(s.substr(at + 13));
        seen[id]++;
        // Each message exactly as written; the last of a burst keeps the
        // empty line after it.
        std::string want;
        for (int k = 0; k < 1 + id % 7; ++k)
            want += "line " + std::to_string(k) + " of " + std::to_string(id) + "\n";
        const std::string body = s.substr(s.find("\n\n") + 2);
        EXPECT_TRUE(body == want || body == want + "\n") << id << ": " << body;
    }
    EXPECT_EQ(static_cast<int>(seen.size()), 2 * kPerWriter);
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
    // Bursts ran while the writers were appending.
    EXPECT_GE(growing, 3) << logins;
}

}  // namespace
