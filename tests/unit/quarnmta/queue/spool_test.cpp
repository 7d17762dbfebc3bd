// spool_test.cpp - the spool import: which files are due, what their
// header gives, what is queued, and what becomes of the file.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quarnmta/engine/stats.h"
#include "quarnmta/queue/spool_internal.h"
#include "queue_fixture.h"

namespace {

using quetest::QueueTest;

// Imports message files from a spool directory into the queue and checks both ends: the index and
// item files that appear, and what becomes of the source. A test drops files, calls scan, and then
// looks through in_spool, pairs, fwds, idx and itm. The scan has to collect the outstanding syncs
// before anything is checked, because a file is settled only when its pair is synced. Spool state
// and message counters outlive a test, so SetUp clears them.
class SpoolTest : public QueueTest {
  protected:
    // The base fixture goes first, since the spool directory is made below its dir_. The path ends
    // in a slash because file names are appended to it directly.
    void SetUp() override {
        QueueTest::SetUp();
        mta::spool_reset_for_test();
        mta::msg_counters() = mta::MsgCounters{};
        spool_ = dir_ + "/spool/";
        mkdir(spool_.c_str(), 0700);
        set(qn::M_SPOOL_DIR, spool_.c_str());
    }
    // Takes things down in the reverse order of SetUp, so the spool state is cleared while the
    // base fixture still stands.
    void TearDown() override {
        mta::spool_reset_for_test();
        QueueTest::TearDown();
    }
    void drop(const std::string& name, const std::string& text) const {
        testutil::write_file(spool_ + name, text);
    }
    bool in_spool(const std::string& name) const { return testutil::exists(spool_ + name); }
    // One housekeeping scan, with the syncs of its pairs collected.
    void scan() {
        mta::que_scanspool();
        // The scan hands its pairs over for syncing and returns. Without this wait the source
        // files might still be in place when a test looks for them.
        mta::sync_drain(5000);
        EXPECT_EQ(mta::que_spool_inflight(), 0);
    }
    // Finds the queued messages by probing for index files numbered 1 to 49, so a test must stay
    // below 50. The numbers come out in rising order.
    std::vector<int> pairs() const {
        std::vector<int> out;
        for (int n = 1; n < 50; n++)
            if (testutil::exists(mta::file_qidx(n))) out.push_back(n);
        return out;
    }
    // Collects the recipient of each "fwd: " line of an index. The search includes the newline
    // before the word, so text in the middle of a line is not taken for one.
    std::vector<std::string> fwds(int n) const {
        std::vector<std::string> out;
        std::string t = idx(n);
        for (size_t p = t.find("\nfwd: "); p != std::string::npos; p = t.find("\nfwd: ", p + 1)) {
            // The marker is 6 characters long with its newline, so the line's content starts at p
            // + 6. If the last line has no line end, the length becomes very large and substr
            // stops at the end of the text.
            std::string l = t.substr(p + 6, t.find('\n', p + 1) - p - 6);
            // Only the address is kept, up to the first blank; a line without a blank is kept
            // whole.
            out.push_back(l.substr(0, l.find(' ')));
        }
        return out;
    }
    std::string spool_;
};

constexpr const char* kPlain =
    "From: Alice <alice@example.org>\nTo: <bob@remote.test>\n"
    "Subject: hi\n\nbody\n";

TEST_F(SpoolTest, TemplatesReadTheirFourFieldsOrDoNotFit) {
    struct Case {
        const char* file;
        const char* tpl;
        int fits, y, m, d, h;
    } cases[] = {
        {"2099010100.msg", "YYYYMMDDHH", 1, 2099, 1, 1, 0},
        {"2099010100extra.msg", "yyyymmddhh", 1, 2099, 1, 1, 0},
        {"99123123.msg", "yymmddhh", 1, 2099, 12, 31, 23},
        {"x.msg", "YYYYMMDDHH", 0, 0, 0, 0, 0},
        {"20990101ab.msg", "YYYYMMDDHH", 0, 0, 0, 0, 0},
        {"2099010100", "YYYYMMDDHH", 0, 0, 0, 0, 0},  // no '.'
        {"2099Mar0507.msg", "yyyymmmddhh", 1, 2099, 3, 5, 7},
        {"2099Xyz0507.msg", "yyyymmmddhh", 0, 0, 0, 0, 0},
        {"report-0701122099.msg", "*hhddmmyyyy", 1, 2099, 12, 1, 7},
        {"0701122099.msg", "*hhddmmyyyy", 1, 2099, 12, 1, 7},
        {"short.msg", "*hhddmmyyyy", 0, 0, 0, 0, 0},
        {"20990101.msg", "YYYYMMDD", 0, 0, 0, 0, 0},            // no hour
        {"2099130100.msg", "YYYYMMDDHH", 0, 0, 0, 0, 0},        // month 13
        {"2099010124.msg", "YYYYMMDDHH", 0, 0, 0, 0, 0},        // hour 24
        {"209901Mon00.msg", "YYYYMMDDDHH", 0, 0, 0, 0, 0},      // weekdays hold nothing
        {"2099-01-01-00.msg", "YYYY-MM-DD-HH", 0, 0, 0, 0, 0},  // only fields
    };
    for (const Case& c : cases) {
        int y = 0, m = 0, d = 0, h = 0;
        EXPECT_EQ(mta::que_spooltpl(c.file, c.tpl, &y, &m, &d, &h), c.fits) << c.file;
        // The outputs are compared only after a match; what a failed match leaves in them is not
        // laid down here.
        if (c.fits) {
            EXPECT_EQ(y, c.y) << c.file;
            EXPECT_EQ(m, c.m) << c.file;
            EXPECT_EQ(d, c.d) << c.file;
            EXPECT_EQ(h, c.h) << c.file;
        }
    }
}

// A file is due as soon as the hour in its name has begun, and a name without a time, such as
// x.msg, is due at once. Files that are not due keep their names and are looked at again by the
// next scan.
TEST_F(SpoolTest, ADueFileIsQueuedAndRemovedAndAFutureOneWaitsForItsHour) {
    drop("2099010100.msg", kPlain);
    drop("x.msg", kPlain);
    drop("2023111422.msg", kPlain);  // this very hour (the clock reads 22:13)
    drop("2023111423.msg", kPlain);  // the next one
    drop("notes.txt", kPlain);       // not a spooled message
    scan();
    EXPECT_TRUE(in_spool("2099010100.msg"));
    EXPECT_TRUE(in_spool("2023111423.msg"));
    EXPECT_TRUE(in_spool("notes.txt"));
    EXPECT_FALSE(in_spool("x.msg"));
    EXPECT_FALSE(in_spool("2023111422.msg"));
    // The two are x.msg and the file of the current hour.
    ASSERT_EQ(pairs().size(), 2u);
    EXPECT_NE(log().find("** Read in 2 files from the spool"), std::string::npos);
    EXPECT_NE(log().find("** inserted message from <alice@example.org> to <bob@remote.test> "),
              std::string::npos);
    EXPECT_EQ(mta::msg_counters().totgen, 2);
    EXPECT_EQ(mta::msg_counters().totque, 2);
    EXPECT_EQ(mta::que_spooltime(), quetest::kT0);
    // An hour later the next one is due.
    qn::clock_advance_for_test(3600 * 1000);
    // The clock now reads 23:13, inside the hour that 2023111423 names, so that file goes too.
    scan();
    EXPECT_FALSE(in_spool("2023111423.msg"));
    EXPECT_TRUE(in_spool("2099010100.msg"));
}

// Return-Path gives the sender wherever it stands among From lines; otherwise From does, and a
// bare address gets brackets. Reply-To and In-Reply-To must not be mistaken for the longer-known
// names they contain. Addresses with a blank or a control character are skipped without losing the
// others on the line, and one whose bracket is never closed ends with its line.
TEST_F(SpoolTest, TheHeaderGivesSenderRecipientsAndIdentifier) {
    struct Case {
        const char* what;
        const char* header;
        const char* revpath;
        std::vector<std::string> rcpts;
        const char* msgid;  // null: none
    } cases[] = {
        {"plain",
         "From: Alice <alice@example.org>\nTo: <bob@remote.test>, <carol@remote.test>\n",
         "revpath: <alice@example.org>",
         {"<bob@remote.test>", "<carol@remote.test>"},
         nullptr},
        {"return-path wins",
         "From: <a@x.test>\nReturn-Path: <rp@x.test>\nFrom: <late@x.test>\n"
         "To: <bob@remote.test>\n",
         "revpath: <rp@x.test>",
         {"<bob@remote.test>"},
         nullptr},
        {"bare from",
         "From: a@x.test\nTo: <bob@remote.test>\n",
         "revpath: <a@x.test>",
         {"<bob@remote.test>"},
         nullptr},
        {"identifier",
         "Message-ID: <id-1@x.test>\nTo: <bob@remote.test>\n",
         "revpath: \n",
         {"<bob@remote.test>"},
         "msgid: <id-1@x.test>"},
        {"reply-to gives none",
         "Reply-To: <r@x.test>\nIn-Reply-To: <i@x.test>\nTo: <bob@remote.test>\n",
         "revpath: ",
         {"<bob@remote.test>"},
         nullptr},
        {"folded and bcc",
         "To: <bob@remote.test>,\n  <carol@remote.test>\nBcc: <hid@remote.test>,\n"
         "\t<den@remote.test>\n",
         "revpath: ",
         {"<bob@remote.test>", "<carol@remote.test>", "<hid@remote.test>", "<den@remote.test>"},
         nullptr},
        {"bcc after a stray carriage return",
         "To: <bob@remote.test>\n\rjunk\nBcc: <den@remote.test>\n",
         "revpath: ",
         {"<bob@remote.test>", "<den@remote.test>"},
         nullptr},
        {"x-rcpt-to before to",
         "X-Rcpt-To: <first@remote.test>\n",
         "revpath: ",
         {"<first@remote.test>"},
         nullptr},
        {"x-rcpt-to then to",
         "X-Rcpt-To: <first@remote.test>\nTo: <first@remote.test>, "
         "<second@remote.test>\n",
         "revpath: ",
         {"<second@remote.test>"},
         nullptr},
        {"unusable addresses",
         "To: <bob@remote.test>, <a b@remote.test>, <c\x01@remote.test>, "
         "<unclosed@remote.test\n",
         "revpath: ",
         {"<bob@remote.test>", "<unclosed@remote.test>"},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the pair left by the case before and then resets the queue, so that exactly one
        // pair exists after this case's scan.
        for (int n : pairs()) {
            unlink(mta::file_qidx(n));
            unlink(mta::file_qitm(n));
        }
        mta::que_reset_for_test();
        drop("m.msg", std::string(c.header) + "Subject: s\n\nbody\n");
        scan();
        ASSERT_EQ(pairs().size(), 1u);
        const int n = pairs()[0];
        // This is a substring search: "revpath: \n" asks for an empty sender, while "revpath: "
        // alone asks only for the line to be there.
        EXPECT_NE(idx(n).find(c.revpath), std::string::npos) << idx(n);
        std::vector<std::string> got = fwds(n);
        // Both lists are sorted because the order of recipients in the index is not part of what
        // is promised.
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = c.rcpts;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        if (c.msgid) {
            EXPECT_NE(idx(n).find(c.msgid), std::string::npos) << idx(n);
        }
        // Bcc lines never reach the queue, continuations included.
        EXPECT_EQ(itm(n).find("Bcc"), std::string::npos);
        // This address appears only on Bcc lines or their continuations. It has to be in the index
        // as a recipient, but in the text it would show the hidden recipient to the others.
        EXPECT_EQ(itm(n).find("den@"), std::string::npos);
    }
}

// A line that starts with a dot gets one more, so "." becomes ".." and "..two" becomes "...two".
// CRLF becomes a plain newline, and a last line without an end is given one.
TEST_F(SpoolTest, TheTextIsQueuedDotStuffedWithLineEnds) {
    drop("a.msg", "To: <bob@remote.test>\r\nMessage-ID: <1@x>\r\n\r\n.\r\n..two\r\nlast line");
    scan();
    ASSERT_EQ(pairs().size(), 1u);
    EXPECT_EQ(itm(pairs()[0]),
              "To: <bob@remote.test>\nMessage-ID: <1@x>\n\n..\n...two\nlast line\n");
}

TEST_F(SpoolTest, ANulIsABlankAndHidesNoLineStart) {
    // Read as a C string, the NUL would end the piece: the rest of its line
    // would be lost and the "." after it taken as text in mid-line, leaving
    // a lone "." that ends the DATA of a later sending.
    const char text[] = "To: <bob@remote.test>\nMessage-ID: <1@x>\n\n\0.\0x\n.\0\n";
    // The length is passed because the text holds NULs and would otherwise be cut at the first;
    // the 1 taken off is the literal's own terminator.
    drop("nul.msg", std::string(text, sizeof text - 1));
    scan();
    ASSERT_EQ(pairs().size(), 1u);
    // The first body line now starts with a blank, so its dot is not doubled. The second starts
    // with a dot and is: "." and NUL become ".. ".
    EXPECT_EQ(itm(pairs()[0]), "To: <bob@remote.test>\nMessage-ID: <1@x>\n\n . x\n.. \n");
}

TEST_F(SpoolTest, FilesThatCannotBeQueuedArePutAsideNeverDeleted) {
    drop("norcpt.msg", "From: <a@x.test>\nSubject: s\n\nbody\n");
    drop("bare.msg", "To: bob@remote.test\n\nbody\n");  // no bracketed address
    // Without the .msg ending this file is no candidate itself; it can only be reached through the
    // link made next.
    drop("secret", "To: <bob@remote.test>\n\nsecret\n");
    symlink((spool_ + "secret").c_str(), (spool_ + "link.msg").c_str());
    symlink((spool_ + "nowhere").c_str(), (spool_ + "dangling.msg").c_str());
    mkdir((spool_ + "dir.msg").c_str(), 0700);
    // A FIFO nobody writes to: an open that waited for a writer would hold
    // the loop for ever.
    ASSERT_EQ(mkfifo((spool_ + "fifo.msg").c_str(), 0600), 0);
    scan();
    EXPECT_TRUE(pairs().empty());
    for (const char* n :
         {"norcpt.msg", "bare.msg", "link.msg", "dangling.msg", "dir.msg", "fifo.msg"}) {
        EXPECT_FALSE(in_spool(n)) << n;
        EXPECT_TRUE(in_spool(std::string(n) + ".bad")) << n;
    }
    // Putting the link aside renames the link and not its target, which stays where it was and is
    // not queued.
    EXPECT_TRUE(in_spool("secret"));
    EXPECT_NE(log().find("** Spooled file " + spool_ + "norcpt.msg put aside as " + spool_ +
                         "norcpt.msg.bad: it names no recipient"),
              std::string::npos);
    EXPECT_NE(log().find("link.msg.bad: it cannot be read: a symbolic link"), std::string::npos);
    EXPECT_NE(log().find("fifo.msg.bad: it cannot be read: not a regular file"), std::string::npos);
    // What was put aside is not looked at again.
    scan();
    EXPECT_TRUE(in_spool("norcpt.msg.bad"));
    EXPECT_FALSE(in_spool("norcpt.msg.bad.bad"));
}

TEST_F(SpoolTest, AFileTheQueueRefusesIsPutAside) {
    drop("a.msg", kPlain);
    // Makes each sync fail with EIO. A pair that was not synced may not count as queued, so no
    // index is left and the source is kept under its .bad name.
    mta::sync_set_call_for_test([](int, bool) {
        errno = EIO;
        return -1;
    });
    scan();
    EXPECT_TRUE(pairs().empty());
    EXPECT_TRUE(in_spool("a.msg.bad"));
    EXPECT_NE(log().find("** unable to insert message from <alice@example.org> to "
                         "<bob@remote.test> "),
              std::string::npos);
}

// With ready files on, a .msg waits until a .rdy of the same name exists, and the marker goes when
// its message goes. A marker without a message is left for the message still to come.
TEST_F(SpoolTest, ReadyMarkersSuffixesAndEmlFiles) {
    set(qn::M_SPOOL_READYFILE, "true");
    drop("a.msg", kPlain);
    drop("b.eml", kPlain);
    drop("c.rdy", "");  // its message is not there yet
    scan();
    EXPECT_TRUE(in_spool("a.msg"));   // waits for its marker
    EXPECT_FALSE(in_spool("b.eml"));  // .eml needs none
    EXPECT_TRUE(in_spool("c.rdy"));
    drop("a.rdy", "");
    scan();
    EXPECT_FALSE(in_spool("a.msg"));
    EXPECT_FALSE(in_spool("a.rdy"));
    // These are b.eml from the first scan and a.msg from the second.
    EXPECT_EQ(pairs().size(), 2u);

    // A marked file put aside takes its marker with it.
    drop("d.msg", "Subject: no recipient\n\nbody\n");
    drop("d.rdy", "");
    scan();
    EXPECT_TRUE(in_spool("d.msg.bad"));
    EXPECT_FALSE(in_spool("d.rdy"));

    set(qn::M_SPOOL_READYFILE, "false");
    set(qn::M_SPOOL_SUFFIX, "$BLANK");
    // Under $BLANK a name without any ending is taken.
    drop("plainname", kPlain);
    drop("held.bad", kPlain);
    scan();
    EXPECT_FALSE(in_spool("plainname"));
    EXPECT_TRUE(in_spool("held.bad"));
    EXPECT_TRUE(in_spool("c.rdy"));
    // Only plainname was added: held.bad, the earlier d.msg.bad and the lone marker were all
    // passed over, although the suffix setting no longer asks for .msg.
    EXPECT_EQ(pairs().size(), 3u);
}

TEST_F(SpoolTest, TheControlImportLeavesTheFilesAndTakesARecipientOverride) {
    drop("a.msg", kPlain);
    drop("b.msg", kPlain);
    // The result is the number of files read in. Unlike the housekeeping scan, this call leaves
    // the sources in place, so running it again would queue them again.
    EXPECT_EQ(mta::que_scanin((spool_ + "*.msg").c_str(), 0), 2);
    mta::sync_drain(5000);
    EXPECT_TRUE(in_spool("a.msg"));
    EXPECT_TRUE(in_spool("b.msg"));
    EXPECT_EQ(pairs().size(), 2u);
    EXPECT_EQ(mta::que_scanin("", 0), 0);
    // The given recipient replaces the header's, so the To address bob is not used, and the bare
    // address is put in brackets.
    EXPECT_EQ(mta::que_readraw(spool_.c_str(), "a.msg", "carol@remote.test"), 1);
    mta::sync_drain(5000);
    ASSERT_EQ(pairs().size(), 3u);
    // Index 2 is the newest message, as pairs lists the numbers in rising order.
    EXPECT_EQ(fwds(pairs()[2]), std::vector<std::string>{"<carol@remote.test>"});
    // A file that does not exist gives 0 and nothing is put aside, since there is nothing to
    // rename.
    EXPECT_EQ(mta::que_readraw(spool_.c_str(), "missing.msg", nullptr), 0);
    EXPECT_FALSE(in_spool("missing.msg.bad"));
}

}  // namespace
