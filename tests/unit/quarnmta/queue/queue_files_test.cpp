// queue_files_test.cpp - the queue pairs on disk: reading envelopes back,
// a pair surviving a restart, the set of numbers and how they are handed
// out, the start-up scan with its moving aside, removal and moving aside.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "queue_fixture.h"

namespace {

using namespace quetest;
using testutil::exists;

// Exercises the queue's file layer in a real scratch directory: each test writes envelope and
// message files by hand or through add(), calls the que_ functions, then compares return values,
// the number set in memory, the directory listing and the log text. pair() writes files and
// nothing else; a number enters the set through que_remember(), an add or the start-up scan, so a
// test that needs both does both. The set and the last number handed out are shared state that the
// fixture empties around each test. Calling que_reset_for_test() inside a test plays a restart,
// since it drops the memory and leaves the files.
class QueueFilesTest : public QueueTest {
  protected:
    // An envelope of the test's own under number n, with a message file.
    void pair(int n, const std::string& envelope, bool with_itm = true) const {
        // Calling this again for the same number replaces the text, which the table-driven test
        // relies on. The message file is 17 bytes while kEnvelope says 120, so a size of 120 after
        // a read shows that it came from the itmsize line and not from the file.
        testutil::write_file(mta::file_qidx(n), envelope);
        if (with_itm) testutil::write_file(mta::file_qitm(n), "Subject: x\n\nbody\n");
    }
};

// The fwd fields are path, tries, time, original recipient, flags and then the status, which runs
// to the end of the line; "?" stands for an empty value. The text ends in a newline so that
// edited() can append whole lines to it.
constexpr const char* kEnvelope =
    "comment: QUARNMTA v3.1a que entry\n"
    "format: 1.0\n"
    "archive: 0\n"
    "itmsize: 120\n"
    "msgid: first@id\n"
    "domain: client.example.test\n"
    "lastdate: 1700000100\n"
    "lasttime: 14/11 22:15:00\n"
    "arrived: 1700000000\n"
    "revpath: <alice@example.org>\n"
    "flags: 129\n"
    "envid: ENV-1\n"
    "fwd: <bob@remote.test> 2 1700000050 ? 0 421 busy (from 10.0.0.1:mx.remote.test)\n"
    "fwd: <carol@remote.test> 0 0 rfc822;carol@remote.test 48 None\n";

TEST_F(QueueFilesTest, AnEnvelopeReadsBack) {
    pair(1, kEnvelope);
    mta::QueEnvelope env;
    env.archive = 0;
    // Differs from the 120 in the file, so the check below can tell a value that was read from one
    // left alone.
    env.size = 77;
    env.paths.push_front(fwddata{});  // the caller's chain is prepended to
    ASSERT_EQ(mta::que_read_idx(mta::file_qidx(1), env), 1);
    EXPECT_EQ(env.lastdate, 1700000100);
    EXPECT_EQ(env.arrived, 1700000000);
    EXPECT_EQ(env.revpath, "<alice@example.org>");
    // The file's 129 is 0x81 and lacks the 0x400 bit, so the reader adds it from the recipient
    // lines, giving 1153.
    EXPECT_EQ(env.flags, 129 | 0x400);  // a recipient asked for NOTIFY
    EXPECT_EQ(env.envid, "ENV-1");
    EXPECT_EQ(env.archive, 0);
    EXPECT_EQ(env.size, 120);
    EXPECT_EQ(env.msgid, "first@id");
    // At the head in the reverse order of the lines.
    std::vector<fwddata> got(env.paths.begin(), env.paths.end());
    // Two fwd lines plus the caller's blank record. Each line is pushed at the head as it is read,
    // so carol, read last, is got[0] and the caller's record ends up as got[2].
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].path, "<carol@remote.test>");
    EXPECT_EQ(got[0].orcpt, "rfc822;carol@remote.test");
    EXPECT_EQ(got[0].flags, 48);
    EXPECT_EQ(got[0].rty, 0);
    EXPECT_EQ(got[0].uinfo, "None");
    EXPECT_EQ(got[1].path, "<bob@remote.test>");
    EXPECT_EQ(got[1].orcpt, "");
    EXPECT_EQ(got[1].rty, 2);
    EXPECT_EQ(got[1].time, 1700000050);
    // The blanks and the colon belong to the status: the reader must stop splitting after the
    // fifth field.
    EXPECT_EQ(got[1].uinfo, "421 busy (from 10.0.0.1:mx.remote.test)");
    EXPECT_EQ(got[1].rcpt, "");
    EXPECT_EQ(got[1].state, mta::FwdState::NONE);
}

// Replaces the line beginning with key (or appends text when key is
// empty) in the test envelope.
std::string edited(const std::string& key, const std::string& line) {
    std::string e = kEnvelope;
    if (key.empty()) return e + line;
    // Searching with the newline in front ties the key to the start of a line. The key must
    // therefore begin a line other than the first, and must be present.
    size_t p = e.find("\n" + key);
    size_t end = e.find('\n', p + 1);
    // The old line goes together with its newline, so the replacement brings its own, or is empty
    // to delete the line. For example edited("envid:", "") leaves "flags: 129" followed directly
    // by bob's fwd line.
    return e.substr(0, p + 1) + line + e.substr(end + 1);
}

TEST_F(QueueFilesTest, EnvelopeLinesReadAsTheyShould) {
    // complete is the expected return value of que_read_idx(); recipients counts the records in
    // the chain afterwards.
    struct Case {
        const char* what;
        std::string text;
        int complete;
        int recipients;
        std::string envid, msgid;
        int archive, size;
    };
    // Cuts at the first fwd line, leaving a header with all its lines and no recipient.
    const std::string no_fwd =
        std::string(kEnvelope).substr(0, std::string(kEnvelope).find("fwd:"));
    // Rows with complete 0 still expect the other values filled in, so a filled envelope is no
    // sign of success; callers have to look at the return value. In the overlong row the "fwd:
    // <eve@x>" text sits inside dave's line: 3 recipients means it stayed part of his status, 4
    // would mean the line had been split.
    const Case cases[] = {
        {"as written", kEnvelope, 1, 2, "ENV-1", "first@id", 0, 120},
        {"no envid line", edited("envid:", ""), 0, 2, "", "first@id", 0, 120},
        {"envid ?", edited("envid:", "envid: ?\n"), 1, 2, "", "first@id", 0, 120},
        {"no revpath line", edited("revpath:", ""), 0, 2, "ENV-1", "first@id", 0, 120},
        {"no lastdate", edited("lastdate:", ""), 0, 2, "ENV-1", "first@id", 0, 120},
        {"no arrived", edited("arrived:", ""), 0, 2, "ENV-1", "first@id", 0, 120},
        {"no flags", edited("flags:", ""), 0, 2, "ENV-1", "first@id", 0, 120},
        {"no recipient", no_fwd, 0, 0, "ENV-1", "first@id", 0, 120},
        {"archive 1", edited("archive:", "archive: 1\n"), 1, 2, "ENV-1", "first@id", 1, 120},
        {"itmsize 0 keeps the caller's", edited("itmsize:", "itmsize: 0\n"), 1, 2, "ENV-1",
         "first@id", 0, 55},
        {"the first msgid counts", edited("", "msgid: second@id\n"), 1, 2, "ENV-1", "first@id", 0,
         120},
        {"a recipient without '>' is dropped", edited("", "fwd: <dave@x 0 0 ? 0 None\n"), 1, 2,
         "ENV-1", "first@id", 0, 120},
        {"a recipient short of fields is dropped", edited("", "fwd: <dave@x> 0 0 ?\n"), 1, 2,
         "ENV-1", "first@id", 0, 120},
        {"an empty status is a status", edited("", "fwd: <dave@x> 0 0 ? 0 \n"), 1, 3, "ENV-1",
         "first@id", 0, 120},
        {"unknown keys and lines without a blank", edited("", "bogus: 1\nnoblank\n\n"), 1, 2,
         "ENV-1", "first@id", 0, 120},
        {"a hand edit with CR LF", edited("envid:", "envid: ?\r\n"), 1, 2, "", "first@id", 0, 120},
        {"an overlong line is one line",
         edited("",
                "fwd: <dave@x> 0 0 ? 0 " + std::string(5000, 'y') + "fwd: <eve@x> 0 0 ? 0 None\n"),
         1, 3, "ENV-1", "first@id", 0, 120},
        {"numbers out of range", edited("lastdate:", "lastdate: 99999999999999999999\n"), 1, 2,
         "ENV-1", "first@id", 0, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pair(3, c.text);
        mta::QueEnvelope env;
        // The caller's size that the "itmsize 0" row expects to find untouched; the other rows
        // overwrite it with 120.
        env.size = 55;
        EXPECT_EQ(mta::que_read_idx(mta::file_qidx(3), env), c.complete);
        EXPECT_EQ(std::distance(env.paths.begin(), env.paths.end()), c.recipients);
        EXPECT_EQ(env.envid, c.envid);
        EXPECT_EQ(env.msgid, c.msgid);
        EXPECT_EQ(env.archive, c.archive);
        EXPECT_EQ(env.size, c.size);
        // A long status must be cut to the limit while its recipient is kept; the row with 5000
        // letters is the one that puts this to the test.
        for (const fwddata& f : env.paths) EXPECT_LE(f.uinfo.size(), mta::kUinfoMax);
    }
    // A file that cannot be opened returns 0 just as an incomplete one does, so the log line is
    // what tells the two apart.
    mta::QueEnvelope env;
    EXPECT_EQ(mta::que_read_idx((work_ + "q_404.idx").c_str(), env), 0);
    EXPECT_NE(log().find("*** Warning *** Can't read qfile (" + work_ + "q_404.idx):"),
              std::string::npos);
}

TEST_F(QueueFilesTest, APairSurvivesARestart) {
    testutil::write_file(tmpfile_, "Subject: a\n\nbody\n");
    fwdchain ch = chain({rcpt("<bob@remote.test>", "rfc822;bob@remote.test", 0x20),
                         rcpt("<carol@remote.test>"), rcpt("<x@null>")});
    ASSERT_EQ(add(ch, "<alice@example.org>", 0x02, "ENV-7", "id@client"), 1);
    // Both files' bytes are kept so that the check after the scan shows that reading a pair back
    // does not rewrite it.
    const std::string before = idx(1) + itm(1);

    mta::que_reset_for_test();  // the process ends; the next one starts
    EXPECT_EQ(mta::que_filecount(), 0);
    EXPECT_EQ(mta::que_memorize(), 1);
    EXPECT_EQ(mta::que_query(1), 1);
    EXPECT_EQ(mta::que_filecount(), 1);
    EXPECT_EQ(idx(1) + itm(1), before);

    mta::QueEnvelope env;
    ASSERT_EQ(mta::que_read_idx(mta::file_qidx(1), env), 1);
    EXPECT_EQ(env.revpath, "<alice@example.org>");
    EXPECT_EQ(env.flags, 0x02 | 0x400);
    EXPECT_EQ(env.envid, "ENV-7");
    // The message has no Message-ID header, so this is the id handed to add().
    EXPECT_EQ(env.msgid, "id@client");
    EXPECT_EQ(env.lastdate, kT0);
    EXPECT_EQ(env.arrived, kT0);
    // "Subject: a" is 10 bytes, the two newlines 2 and "body" with its newline 5.
    EXPECT_EQ(env.size, 17);
    std::vector<fwddata> got(env.paths.begin(), env.paths.end());
    std::vector<fwddata> sent(ch.begin(), ch.end());
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        // Reading back reverses the order of the lines, so bob, sent first, is got[2] and the last
        // recipient is got[0].
        const fwddata& g = got[2 - i];
        const fwddata& s = sent[i];
        EXPECT_EQ(g.path, s.path);
        EXPECT_EQ(g.orcpt, s.orcpt);
        EXPECT_EQ(g.flags, s.flags);
        EXPECT_EQ(g.rty, s.rty);
        EXPECT_EQ(g.time, s.time);
        EXPECT_EQ(g.uinfo, s.uinfo);
    }
}

TEST_F(QueueFilesTest, NumbersAreHandedOutInTurnAndWrapBelowTheReserved) {
    EXPECT_EQ(mta::que_next_free(0), 1);  // the first after start-up
    mta::que_remember(2);
    mta::que_remember(3);
    EXPECT_EQ(mta::que_next_free(0), 4);
    // The search starts at 5, which is free; the argument 1 skips it and the next free number, 6,
    // is returned.
    EXPECT_EQ(mta::que_next_free(1), 6);  // one free number passed over
    mta::que_files().last = mta::QUE_RESERVED - 2;
    EXPECT_EQ(mta::que_next_free(0), mta::QUE_RESERVED - 1);
    // Number 1 was already returned at the top of this test and comes again: handing a number out
    // does not reserve it. Membership in the set or files on disk do that.
    EXPECT_EQ(mta::que_next_free(0), 1);  // never 99999
    mta::que_clearnums();
    EXPECT_EQ(mta::que_filecount(), 0);
    // The last number was 1, so 2 would come next had que_clearnums() emptied the set without also
    // restarting the count.
    EXPECT_EQ(mta::que_next_free(0), 1);
}

TEST_F(QueueFilesTest, ANumberWhoseFilesExistIsNeverHandedOut) {
    struct Case {
        const char* what;
        const char* name;
    };
    const Case cases[] = {
        {"an envelope the set does not know", "q_1.idx"},
        {"a message file without its envelope", "q_1.itm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mta::que_reset_for_test();
        testutil::write_file(work_ + c.name, "someone's\n");
        EXPECT_EQ(mta::que_next_free(0), 2);
        // And a message written now goes elsewhere.
        testutil::write_file(tmpfile_, "Subject: a\n\nb\n");
        // The call above moved the count on to 2. Setting it back makes add() meet the occupied
        // number 1 itself and settle on 2, as checked below.
        mta::que_files().last = 0;
        fwdchain ch = chain({rcpt("<bob@remote.test>")});
        ASSERT_EQ(add(ch), 1);
        EXPECT_EQ(testutil::read_file(work_ + c.name), "someone's\n");
        EXPECT_TRUE(exists(work_ + "q_2.idx"));
        // Left-over files would keep their numbers occupied: with q_2 still there the next case
        // would get 3 instead of 2.
        for (const std::string& f : files()) unlink((work_ + f).c_str());
    }
}

TEST_F(QueueFilesTest, TheSetWarnsOfDuplicatesAndIgnoresOtherNumbers) {
    mta::que_remember(5);
    mta::que_remember(5);
    EXPECT_EQ(mta::que_filecount(), 1);
    EXPECT_NE(log().find("*** Warning *** Storing existing qfile number 5"), std::string::npos);
    mta::que_forget(6);
    EXPECT_NE(log().find("*** Warning *** Erasing non-existing qfile number 6"), std::string::npos);
    // Numbers outside the usable range are dropped without touching the set, which still holds
    // just 5 afterwards.
    for (int n : {0, -1, 100000}) {
        mta::que_remember(n);
        EXPECT_EQ(mta::que_query(n), 0);
        mta::que_forget(n);
    }
    EXPECT_EQ(mta::que_filecount(), 1);
    mta::que_forget(5);
    EXPECT_EQ(mta::que_filecount(), 0);
}

TEST_F(QueueFilesTest, StartUpMovesWhatCannotBeReadAside) {
    pair(1, kEnvelope);
    pair(2, edited("envid:", ""));                        // incomplete
    pair(3, kEnvelope, false);                            // no message file
    testutil::write_file(mta::file_qitm(4), "lonely\n");  // no envelope
    testutil::write_file(work_ + "q_5.idx.tmp", "half");  // a write that never finished
    testutil::write_file(work_ + "q_5.itm.tmp", "half");
    testutil::write_file(work_ + "q_99999.idx", "a rewrite temporary\n");
    testutil::write_file(work_ + "q_007.idx", kEnvelope);  // not a name the queue makes
    pair(12, kEnvelope);

    // Pairs 1 and 12 count. Broken ones are renamed to .ded, unfinished .tmp files are deleted,
    // and the reserved number and the name with leading zeros stay where they are, uncounted.
    EXPECT_EQ(mta::que_memorize(), 2);
    EXPECT_EQ(mta::que_query(1), 1);
    EXPECT_EQ(mta::que_query(12), 1);
    EXPECT_EQ(mta::que_filecount(), 2);
    EXPECT_EQ(files(), (std::vector<std::string>{"q_007.idx", "q_1.idx", "q_1.itm", "q_12.idx",
                                                 "q_12.itm", "q_2.idx.ded", "q_2.itm.ded",
                                                 "q_3.idx.ded", "q_4.itm.ded", "q_99999.idx"}));
    const std::string l = log();
    EXPECT_NE(l.find("*** Warning *** Cannot read back qfile 2, moving it aside"),
              std::string::npos);
    EXPECT_NE(l.find("*** Warning *** Renaming q3's faulty message files"), std::string::npos);
    EXPECT_NE(l.find("has no envelope, moving it aside"), std::string::npos);
    EXPECT_NE(l.find("** Removing unfinished qfile " + work_ + "q_5.idx.tmp"), std::string::npos);
    // Nothing that was moved aside takes a number away.
    EXPECT_EQ(mta::que_next_free(0), 2);
}

TEST_F(QueueFilesTest, StartUpWithHashedDirectories) {
    set(qn::M_HASH_QFILES, "true");
    for (int j = 0; j < 100; j++) {
        char sub[8];
        snprintf(sub, sizeof sub, "%02d", j);
        ASSERT_EQ(mkdir((work_ + sub).c_str(), 0700), 0);
    }
    // The subdirectory is the number's last two digits, so 1234 and 34 share directory 34: one
    // scan of it has to keep the first pair and move the second aside in place.
    pair(1234, kEnvelope);
    pair(34, edited("flags:", ""));
    testutil::write_file(work_ + "q_7.idx", kEnvelope);  // unhashed: not this scan's
    EXPECT_EQ(std::string(mta::file_qidx(1234)), work_ + "34/q_1234.idx");
    EXPECT_EQ(mta::que_memorize(), 1);
    EXPECT_EQ(mta::que_query(1234), 1);
    EXPECT_EQ(files("34"), (std::vector<std::string>{"q_1234.idx", "q_1234.itm", "q_34.idx.ded",
                                                     "q_34.itm.ded"}));
}

TEST_F(QueueFilesTest, MovingAsideKeepsEarlierDeadPairs) {
    for (int round = 0; round < 3; round++) {
        pair(8, kEnvelope);
        mta::que_remember(8);
        // Moving aside also takes the number out of the set. The first round gets the plain .ded
        // names, and later rounds find those taken and add .1 and then .2, so no earlier pair is
        // overwritten.
        mta::que_dead(8);
        EXPECT_EQ(mta::que_query(8), 0);
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"q_8.idx.ded", "q_8.idx.ded.1", "q_8.idx.ded.2",
                                                 "q_8.itm.ded", "q_8.itm.ded.1", "q_8.itm.ded.2"}));
}

// The pair leaves the queue at once.  Its files become spares, which the
// next pair of the directory writes over (the same files, holding only the
// new pair's text however long the old one was); what the stock has no
// room for, or a large message file, goes through the sync pool's workers,
// and the number waits until its files are gone.
TEST_F(QueueFilesTest, RemovalKeepsThePairsFilesForTheNextOrDeletesThem) {
    // An inode number follows a file through renames, so it tells a reused file from a new one of
    // the same name. 0 means there is no such file.
    auto inode = [](const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    // Both old files are made much longer than the next pair's, with filler that would show up if
    // a reused file were not cut to its new length.
    testutil::write_file(mta::file_qidx(4), std::string(kEnvelope) + std::string(3000, '#'));
    testutil::write_file(mta::file_qitm(4), "Subject: old\n\n" + std::string(9000, 'o') + "\n");
    const ino_t idx_ino = inode(mta::file_qidx(4)), itm_ino = inode(mta::file_qitm(4));
    mta::que_remember(4);
    mta::que_remove(4);
    EXPECT_EQ(mta::que_query(4), 0);
    // que_going() counts numbers still waiting for a deletion. Here both files were just renamed,
    // so number 4 is not held back.
    EXPECT_EQ(mta::que_going(), 0) << "nothing to delete";
    EXPECT_FALSE(exists(mta::file_qidx(4)));
    EXPECT_FALSE(exists(mta::file_qitm(4)));
    std::vector<std::string> spares = files();
    ASSERT_EQ(spares.size(), 2u);
    for (const std::string& f : spares) EXPECT_EQ(f.compare(0, 7, "qspare_"), 0) << f;
    EXPECT_NE(log().find("** Removing q4"), std::string::npos);

    // Until a sync of the directory has made the spare names lasting, a
    // crash of the machine could give the files back their old names: the
    // next pair is written to new files, and its directory sync frees the
    // spares for the pair after it.
    message("Subject: between\nMessage-ID: <b@id>\n\nbetween\n");
    fwdchain b = chain({rcpt("<bob@remote.test>")});
    ASSERT_EQ(add(b), 1);
    const int first = mta::que_files().last;
    for (const std::string& f : spares) EXPECT_TRUE(exists(work_ + f)) << f << " not written over";
    // The spares still exist and hold their inodes, so a new file cannot have been given the same
    // number by chance.
    EXPECT_NE(inode(mta::file_qidx(first)), idx_ino);
    EXPECT_NE(inode(mta::file_qitm(first)), itm_ino);
    // The pair is taken away by hand because que_remove() would put two more files in the stock,
    // and then it would be unclear which spares the next pair took.
    mta::que_forget(first);
    ASSERT_EQ(unlink(mta::file_qidx(first)), 0);
    ASSERT_EQ(unlink(mta::file_qitm(first)), 0);

    message("Subject: new\nMessage-ID: <n@id>\n\nshort\n");
    fwdchain c = chain({rcpt("<bob@remote.test>")});
    ASSERT_EQ(add(c), 1);
    const int n = mta::que_files().last;
    EXPECT_TRUE(files() == (std::vector<std::string>{"q_" + std::to_string(n) + ".idx",
                                                     "q_" + std::to_string(n) + ".itm"}));
    EXPECT_EQ(itm(n), "Subject: new\nMessage-ID: <n@id>\n\nshort\n");
    EXPECT_EQ(idx(n).find('#'), std::string::npos);
    EXPECT_EQ(idx(n).find("first@id"), std::string::npos);
    EXPECT_EQ(fwd_lines(idx(n)), 1);
    // Either spare may become the envelope or the message file, so the two inodes are looked for
    // in both places.
    const std::vector<ino_t> inodes = {inode(mta::file_qidx(n)), inode(mta::file_qitm(n))};
    EXPECT_EQ(std::count(inodes.begin(), inodes.end(), idx_ino) +
                  std::count(inodes.begin(), inodes.end(), itm_ino),
              2)
        << "the spares were written over";

    // A stock that is full, and a message file too large to keep: deleted.
    for (int k = 0; k < mta::kSparesPerDir; k++) {
        pair(100 + k, kEnvelope);
        mta::que_remember(100 + k);
        mta::que_remove(100 + k);
    }
    pair(8, kEnvelope);
    testutil::write_file(mta::file_qitm(8), std::string(mta::kSpareMaxBytes + 1, 'x'));
    mta::que_remember(8);
    mta::que_remove(8);
    // Deletions run on the pool's workers, so the files and que_going() can be checked once the
    // pool has drained, not before.
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_EQ(mta::que_going(), 0);
    EXPECT_FALSE(exists(mta::file_qidx(8)));
    EXPECT_FALSE(exists(mta::file_qitm(8)));
    EXPECT_EQ(static_cast<int>(files().size()), mta::kSparesPerDir + 2);  // the stock, pair n

    pair(6, kEnvelope, false);
    mta::que_remember(6);
    mta::que_remove(6);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_NE(log().find("*** Warning *** Cannot find itm file 6 to delete"), std::string::npos);
    // Number 7 has neither files nor an entry in the set, so one call has to log both warnings and
    // still finish.
    mta::que_remove(7);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_NE(log().find("*** Warning *** Cannot find idx file 7 to delete"), std::string::npos);
    EXPECT_NE(log().find("*** Warning *** Erasing non-existing qfile number 7"), std::string::npos);
}

// Spares of an earlier run hold nothing anybody was promised: the start-up
// scan removes them, and leaves this run's own.
TEST_F(QueueFilesTest, TheStartUpScanRemovesTheSparesOfAnEarlierRun) {
    pair(4, kEnvelope);
    mta::que_remember(4);
    mta::que_remove(4);
    // Spare names carry a process number and a serial. Process 1 is normally running, so this one
    // going shows that the start-up scan does not ask whether the owner is alive, unlike
    // que_drop_dead_spares().
    testutil::write_file(work_ + "qspare_1_1", "left by a crash");
    testutil::write_file(work_ + "qspare_x", "left by a crash");
    // Two spares from removing pair 4 and the two planted here. Without this check, a removal that
    // kept no files could go unnoticed.
    ASSERT_EQ(files().size(), 4u);
    mta::que_memorize();
    std::vector<std::string> left = files();
    ASSERT_EQ(left.size(), 2u);
    for (const std::string& f : left) EXPECT_NE(f, "qspare_1_1");
}

}  // namespace
