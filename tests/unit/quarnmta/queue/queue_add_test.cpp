// queue_add_test.cpp - writing queue pairs: the files exactly as written,
// null-domain and bare recipients, splitting, file errors, the
// asynchronous write through the sync pool (held pairs, failed syncs,
// withdrawn requesters), never renaming over an existing file, and a
// writer killed at random points leaving only whole pairs under their
// final names.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "quarnmta/queue/sched_internal.h"
#include "queue_fixture.h"

namespace {

using namespace quetest;
using testutil::exists;

// Three header lines with no Message-ID and no closing empty line. The tests add the "\n" that
// ends the header themselves, so strlen(kHeader), 82 bytes, is also the place where an added
// Message-ID line must appear.
constexpr const char* kHeader =
    "Received: from client.example.test\n"
    "From: Alice <alice@example.org>\n"
    "Subject: hello\n";
// The line with two leading dots must come out of the queue with both: writing a pair neither adds
// nor strips dots.
constexpr const char* kBody =
    "first line\n"
    "..a line that began with a dot\n"
    "last line\n";

// Tests of the synchronous path, where the pairs are already under their final names when add()
// returns. QueueAsyncTest below covers the path through the sync pool.
class QueueAddTest : public QueueTest {};

// Each case compares both files byte for byte, so a change in the order, spacing or defaults of
// the envelope lines fails here. The cases cross two questions: does the header carry a
// Message-ID, and did the caller pass an identifier. The first decides what the message file
// gains, the second what the msgid line says, with the generated identifier used only when there
// is neither.
TEST_F(QueueAddTest, APairIsWrittenExactly) {
    struct Case {
        const char* what;
        bool header_msgid;
        const char* xmsgid;
        std::string itm_extra;  // what the message file gains
        // "(unknown)" is expected when the header has its own Message-ID but the caller passed
        // none: the value in the header is not copied into the envelope.
        const char* msgid_line;
    };
    const Case cases[] = {
        {"no Message-ID: one is added", false, nullptr,
         "Message-ID: <170000000001@mail.example.test>\n", "170000000001@mail.example.test"},
        {"no Message-ID, the caller's identifier", false, "caller@id",
         "Message-ID: <170000000001@mail.example.test>\n", "caller@id"},
        {"a Message-ID is kept", true, nullptr, "", "(unknown)"},
        {"a Message-ID with the caller's identifier", true, "abc@client", "", "abc@client"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mta::que_reset_for_test();
        qn::maillib_reset_for_test();
        // The queue state, the maillib state and the files on disk are all cleared, so that every
        // case gets number 1 and the same generated identifier, 1700000000 followed by 01. Leaving
        // one of them out would shift the expected names or texts of the later cases.
        for (const std::string& f : files()) unlink((work_ + f).c_str());
        std::string head = kHeader;
        // Written in lower case on purpose: the header name must be recognised whatever its case,
        // or a second Message-ID would be added.
        if (c.header_msgid) head += "message-id: <abc@client>\n";
        const std::string text = head + "\n" + kBody;
        message(text);
        fwdchain ch = chain({rcpt("<bob@remote.test>"),
                             rcpt("<carol@remote.test>", "rfc822;carol@remote.test", 0x30)});
        // The flags are given in hex and written in decimal: 0x81 becomes "flags: 129", and the
        // second recipient's 0x30 becomes the 48 in its fwd line.
        ASSERT_EQ(add(ch, "<alice@example.org>", 0x81, nullptr, c.xmsgid), 1);
        EXPECT_EQ(itm(1), head + c.itm_extra + "\n" + kBody);
        // itmsize is the size of the message as handed in, not of the file written. Where a
        // Message-ID is added, the message file is 45 bytes longer than itmsize says.
        EXPECT_EQ(idx(1),
                  "comment: QUARNMTA v3.1a que entry\n"
                  "format: 1.0\n"
                  "archive: 0\n"
                  "itmsize: " +
                      std::to_string(text.size()) +
                      "\n"
                      "msgid: " +
                      c.msgid_line +
                      "\n"
                      "domain: client.example.test\n"
                      "lastdate: 1700000000\n"
                      "lasttime: 14/11 22:13:20\n"
                      "arrived: 1700000000\n"
                      "revpath: <alice@example.org>\n"
                      "flags: 129\n"
                      "envid: ?\n"
                      "fwd: <bob@remote.test> 0 0 ? 0 None\n"
                      "fwd: <carol@remote.test> 0 0 rfc822;carol@remote.test 48 None\n");
        EXPECT_EQ(files(), (std::vector<std::string>{"q_1.idx", "q_1.itm"}));
        EXPECT_EQ(mta::que_filecount(), 1);
        EXPECT_EQ(mta::que_query(1), 1);
    }
}

TEST_F(QueueAddTest, EnvelopeDetails) {
    message(std::string(kHeader) + "\n" + kBody);
    fwdchain ch = chain({rcpt("<bob@remote.test>", "rfc822;a b")});
    // With hideself set, the comment line names SMTP in place of QUARNMTA; the rest of that line
    // stays the same.
    mta::server().hideself = 1;
    ASSERT_EQ(add(ch, "<>", 0, "ENV-1", "id"), 1);
    const std::string e = idx(1);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix: the
    // comment has to be the first line of the envelope.
    EXPECT_EQ(e.rfind("comment: SMTP v3.1a que entry\n", 0), 0u);
    EXPECT_NE(e.find("\nrevpath: <>\n"), std::string::npos);
    EXPECT_NE(e.find("\nenvid: ENV-1\n"), std::string::npos);
    // ORCPT is one word of xtext: a blank in it is written as xtext writes it.
    EXPECT_NE(e.find("\nfwd: <bob@remote.test> 0 0 rfc822;a+20b 0 None\n"), std::string::npos);
    // Texts from the client never start a line of their own.
    ch = chain({rcpt("<bob@remote.test>")});
    // Both the domain and the return path carry a line break followed by a complete fwd line. If
    // either break reached the file, the envelope would gain a recipient nobody accepted, and
    // fwd_lines would count 2 or 3 instead of 1.
    ASSERT_EQ(mta::que_add(tmpfile_.c_str(), "evil\nfwd: <x@y> 0 0 ? 0 None", "<a@b>\r\nfwd: <z@q>",
                           ch, 0, 0, nullptr, nullptr),
              1);
    EXPECT_EQ(fwd_lines(idx(2)), 1);
    EXPECT_EQ(mta::file_qidx(2), work_ + "q_2.idx");
}

TEST_F(QueueAddTest, TheNullDomainIsTheBitBucket) {
    message(std::string(kHeader) + "\n" + kBody);
    {
        SCOPED_TRACE("a null recipient beside an ordinary one");
        fwdchain ch = chain({rcpt("<x@null>"), rcpt("<bob@remote.test>")});
        // One deliverable recipient is enough for a pair to be written. The null recipient is
        // still listed, but already as done: state 1, the current time and the bit-bucket text, so
        // nothing is left to deliver for it.
        ASSERT_EQ(add(ch), 1);
        EXPECT_NE(idx(1).find("\nfwd: <x@null> 1 1700000000 ? 0 250 Message successfully "
                              "delivered to bit-bucket\nfwd: <bob@remote.test> 0 0 ? 0 None\n"),
                  std::string::npos);
        // The caller's record says so too.
        EXPECT_EQ(ch.front().rty, 1);
        EXPECT_EQ(ch.front().time, kT0);
        EXPECT_EQ(ch.front().uinfo, mta::QUE_BITBUCKET);
    }
    // With no recipient left to deliver to, add() returns -2 and writes no file. The empty chain
    // gives the same result as a chain of null recipients.
    const std::vector<fwdchain> dropped = {
        chain({rcpt("<x@null>"), rcpt("<y@null>")}),
        chain({rcpt("<y@null>")}),
        chain({}),
    };
    // The chain is taken by value because add() writes state into the records, as seen above with
    // front().rty, and the vector's elements are const.
    for (fwdchain ch : dropped) {
        const auto before = files();
        EXPECT_EQ(add(ch), -2);
        EXPECT_EQ(files(), before);
    }
    EXPECT_NE(log().find("** All recipients to domain 'null'. Bit-bucketed message"),
              std::string::npos);
}

// A new pair joins the index from the envelope as it was written, not read
// back: its entries are exactly those the file itself gives.
TEST_F(QueueAddTest, ANewPairsEntriesAreThoseItsFileGives) {
    // Puts each index entry into one string and sorts them, so that two readings can be compared
    // without depending on the order in which the index yields its entries.
    auto entries = [](int n) {
        std::vector<std::string> v;
        for (const mta::q_entry& e : mta::que_entries(n))
            v.push_back(e.qdst + " " + std::to_string(e.qrty) + " " + std::to_string(e.time) + " " +
                        std::to_string(e.itmsize) + " " + std::to_string(e.busy));
        std::sort(v.begin(), v.end());
        return v;
    };
    message(std::string(kHeader) + "\n" + kBody);
    // The addresses are picked for the ways the two paths could differ: a done recipient, a domain
    // in mixed case, a source route before the real address, and a second recipient at a domain
    // already seen.
    fwdchain ch = chain({rcpt("<x@null>"), rcpt("<bob@Remote.test>"),
                         rcpt("<@hop.test:carol@far.test>"), rcpt("<dave@remote.test>")});
    ASSERT_EQ(add(ch), 1);
    const std::vector<std::string> written = entries(1);
    EXPECT_EQ(written.size(), 3u) << "the bit-bucket line is done";
    // Replaces the entries made at add time by those read from the file. If the two ways of
    // building them drift apart, a message would be scheduled differently after a restart than
    // before it.
    mta::que_reread(1, 1);
    EXPECT_EQ(entries(1), written);
}

TEST_F(QueueAddTest, AnAddressWithoutDomainGoesToThePrimaryDomain) {
    message(std::string(kHeader) + "\n" + kBody);
    // The completed address is what gets written, so a later reader of the envelope needs no
    // knowledge of the primary domain.
    fwdchain ch = chain({rcpt("<bob>")});
    ASSERT_EQ(add(ch), 1);
    EXPECT_NE(idx(1).find("\nfwd: <bob@mail.example.test> 0 0 ? 0 None\n"), std::string::npos);
}

// Each pair is filled up to the limit before the next one starts: 2500 recipients at the default
// of 1000 give 1000, 1000 and 500, while exactly 2000 give two pairs and no empty third. Values
// out of range are moved to the nearest bound, so "3" acts as 5 and 7 recipients become 5 and 2.
TEST_F(QueueAddTest, RecipientsAreSplitIntoPairsOfQfileSplit) {
    struct Case {
        const char* split;
        int n;
        std::vector<int> per_pair;
    };
    const Case cases[] = {
        {nullptr, 2500, {1000, 1000, 500}},
        {nullptr, 2000, {1000, 1000}},
        {nullptr, 1, {1}},
        {"3", 7, {5, 2}},              // 4 or less becomes 5
        {"20000", 10001, {10000, 1}},  // at most 10000
    };
    const std::string text = std::string(kHeader) + "\n" + kBody;
    message(text);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " recipients");
        for (const std::string& f : files()) unlink((work_ + f).c_str());
        mta::que_reset_for_test();
        set(qn::M_QFILE_SPLIT, c.split);
        fwdchain ch = many(c.n);
        ASSERT_EQ(add(ch), static_cast<int>(c.per_pair.size()));
        // The recipient expected to open the pair. For 2500 recipients it is u1, then u1001, then
        // u2001, which catches parts that overlap, skip somebody or come out in another order.
        int first = 1;
        for (size_t k = 0; k < c.per_pair.size(); k++) {
            int n = static_cast<int>(k) + 1;
            const std::string e = idx(n);
            EXPECT_EQ(fwd_lines(e), c.per_pair[k]);
            // In chain order, part after part.
            EXPECT_NE(e.find("\nfwd: <u" + std::to_string(first) + "@remote.test> "),
                      std::string::npos);
            first += c.per_pair[k];
            // Only the length is compared, because the identifiers are not restarted between these
            // cases and their digits differ. The added line is 45 bytes: 12 for "Message-ID: ", 32
            // for the identifier with its brackets, 1 for the line end.
            EXPECT_EQ(itm(n).size(), text.size() + 45);  // each with the whole message and an id
        }
        EXPECT_EQ(mta::que_filecount(), static_cast<int>(c.per_pair.size()));
    }
    EXPECT_NE(log().find("** Splitting message with 2500 recipients into 3 parts with 1000 each"),
              std::string::npos);
}

// A Message-ID line goes directly before the empty line that ends the header, and takes the line
// end the message itself uses. Without an empty line there is no known end of the header, so
// nothing is inserted. All other bytes pass through, including NUL bytes, lines of 100000
// characters and a last line with no line end.
TEST_F(QueueAddTest, MessageFilesAreCopiedUnchanged) {
    const std::string long_line(100000, 'x');
    struct Case {
        const char* what;
        std::string in, out;
    };
    // Kept without a line end, since the cases follow it with "\n" or "\r\n" as their message
    // does.
    const std::string mid = "Message-ID: <170000000001@mail.example.test>";
    // The strings with NUL bytes need explicit lengths, as a plain literal would stop at the first
    // NUL. The input has 18 bytes: 13 up to the end of the Subject line, 1 for the empty line and
    // 4 for the body.
    const Case cases[] = {
        {"no empty line: nothing added", "Subject: a\nbody without a header end\n",
         "Subject: a\nbody without a header end\n"},
        {"a long header line and a long body line", "X-Long: " + long_line + "\n\n" + long_line,
         "X-Long: " + long_line + "\n" + mid + "\n\n" + long_line},
        {"a Message-ID only in the body is not the header's", "Subject: a\n\nMessage-ID: <b@c>\n",
         "Subject: a\n" + mid + "\n\nMessage-ID: <b@c>\n"},
        {"CR LF line ends", "Subject: a\r\n\r\nbody\r\n",
         "Subject: a\r\n" + mid + "\r\n\r\nbody\r\n"},
        {"NUL bytes", std::string("Subject: a\0b\n\nx\0y\n", 18),
         std::string("Subject: a\0b\n", 13) + mid + "\n\n" + std::string("x\0y\n", 4)},
        {"an empty message", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mta::que_reset_for_test();
        qn::maillib_reset_for_test();
        for (const std::string& f : files()) unlink((work_ + f).c_str());
        message(c.in);
        fwdchain ch = chain({rcpt("<bob@remote.test>")});
        ASSERT_EQ(add(ch), 1);
        EXPECT_EQ(itm(1), c.out);
        EXPECT_NE(idx(1).find("\nitmsize: " + std::to_string(c.in.size()) + "\n"),
                  std::string::npos);
    }
}

TEST_F(QueueAddTest, FileErrorsLeaveNothingBehind) {
    fwdchain ch = chain({rcpt("<bob@remote.test>")});
    {
        SCOPED_TRACE("no message file");
        // message() has not been called yet in this test, so the temporary file does not exist.
        EXPECT_EQ(add(ch), -1);
        EXPECT_NE(log().find("*** Error *** Error opening tmpfile " + tmpfile_), std::string::npos);
        EXPECT_TRUE(files().empty());
    }
    {
        SCOPED_TRACE("the hashed directory is missing");
        message("Subject: a\n\nb\n");
        set(qn::M_HASH_QFILES, "true");
        // Hashing sends number 1 to the directory "01", which nobody made, so the message file
        // cannot be created. The name shows number 1 again: the failed attempt before did not use
        // it up.
        EXPECT_EQ(add(ch), -1);
        EXPECT_NE(log().find("*** Error *** Error opening q file " + work_ + "01/q_1.itm.tmp"),
                  std::string::npos);
        EXPECT_EQ(mta::que_filecount(), 0);
        set(qn::M_HASH_QFILES, nullptr);
    }
    {
        SCOPED_TRACE("every number in use");
        // Marks the numbers from 1 to QUE_RESERVED - 1 as used, which leaves none to hand out. The
        // message file from the block above is still there, so the lack of a number is the only
        // thing that can fail.
        for (int n = 1; n < mta::QUE_RESERVED; n++) mta::que_remember(n);
        EXPECT_EQ(add(ch), -1);
        EXPECT_NE(log().find("*** Error *** No free queue number"), std::string::npos);
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(QueueAddTest, HashedPairsLieInTheSubdirectoryOfTheirNumber) {
    set(qn::M_HASH_QFILES, "true");
    // The writer does not create these directories, as the missing one in
    // FileErrorsLeaveNothingBehind shows, so all hundred from "00" to "99" have to exist first.
    for (int j = 0; j < 100; j++) {
        char sub[8];
        snprintf(sub, sizeof sub, "%02d", j);
        ASSERT_EQ(mkdir((work_ + sub).c_str(), 0700), 0);
    }
    message("Subject: a\n\nb\n");
    // Takes 1 to 1233, so the next pair gets 1234. The directory is the number modulo 100 in two
    // digits, here 34.
    for (int n = 1; n < 1234; n++) mta::que_remember(n);
    fwdchain ch = chain({rcpt("<bob@remote.test>")});
    ASSERT_EQ(add(ch), 1);
    EXPECT_EQ(std::string(mta::file_qidx(1234)), work_ + "34/q_1234.idx");
    EXPECT_TRUE(exists(work_ + "34/q_1234.idx"));
    EXPECT_TRUE(exists(work_ + "34/q_1234.itm"));
}

// --- the asynchronous write ----------------------------------------------------

struct Done {
    // -1 until a callback has run; the tests use ids such as 9, 12 and 13, so it cannot be
    // mistaken for one.
    int id = -1;
    uint32_t gen = 0;
    int result = 0;
    std::vector<int> numbers;
    // Counted rather than flagged, so that a callback made twice shows as well as one that never
    // came.
    int calls = 0;
};
// on_done is a plain function without access to the fixture, so what it was given is kept in this
// one static record. It holds only the last call, and a test that needs an earlier result has to
// copy it first.
Done& done() {
    static Done d;
    return d;
}
void on_done(int id, uint32_t gen, int result, const std::vector<int>& numbers) {
    Done& d = done();
    d.id = id;
    d.gen = gen;
    d.result = result;
    d.numbers = numbers;
    d.calls++;
}

// Stands in for the sync call of the pool and fails for files and directories alike, setting errno
// as the real call would.
int fail_with_eio(int, bool) {
    errno = EIO;
    return -1;
}
// Fails only the full sync, the one used for directories, and lets the data sync of the files
// really happen. The write therefore gets past its first stage and fails at a later one, when more
// has to be undone.
int fail_directories(int fd, bool datasync) {
    if (!datasync) {
        errno = EIO;
        return -1;
    }
    return fdatasync(fd);
}

class QueueAsyncTest : public QueueTest {
  protected:
    // The record is static and outlives a test, so it is cleared here. The message is written once
    // for all starts, and tests that need it missing unlink it.
    void SetUp() override {
        QueueTest::SetUp();
        done() = Done{};
        message(std::string(kHeader) + "\n" + kBody);
    }
    // Returns what que_add_async does: the number of pairs now being written, or a negative result
    // if nothing was started. gen is a fixed 77, so a test can check that the callback hands it
    // back untouched.
    int start(fwdchain& ch, bool hold = false, int id = 9) {
        mta::QueAddRequest r;
        r.tmpfile = tmpfile_.c_str();
        r.domain = "client.example.test";
        r.revpath = "<alice@example.org>";
        r.hold = hold;
        r.fn = on_done;
        r.id = id;
        r.gen = 77;
        return mta::que_add_async(r, ch);
    }
};

// The renaming is done when sync_drain collects the pool's answers, not before, which is why the
// state between start and drain can be checked exactly. 7 recipients at 5 per pair make two pairs,
// but they are one request: one callback reports both numbers.
TEST_F(QueueAsyncTest, ThePairsAreInPlaceWhenTheCallbackRuns) {
    set(qn::M_QFILE_SPLIT, "5");
    fwdchain ch = many(7);
    ASSERT_EQ(start(ch), 2);
    // Under way: under temporary names only, and not in the queue.
    EXPECT_EQ(files(), (std::vector<std::string>{"q_1.idx.tmp", "q_1.itm.tmp", "q_2.idx.tmp",
                                                 "q_2.itm.tmp"}));
    EXPECT_EQ(mta::que_filecount(), 0);
    // Counts requests, not pairs: 1 here although two pairs are being written.
    EXPECT_EQ(mta::que_add_inflight(), 1);
    // A number taken by a write under way is not handed out again.
    EXPECT_EQ(mta::que_next_free(0), 3);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_EQ(done().calls, 1);
    EXPECT_EQ(done().id, 9);
    EXPECT_EQ(done().gen, 77u);
    EXPECT_EQ(done().result, 2);
    EXPECT_EQ(done().numbers, (std::vector<int>{1, 2}));
    EXPECT_EQ(files(), (std::vector<std::string>{"q_1.idx", "q_1.itm", "q_2.idx", "q_2.itm"}));
    EXPECT_EQ(mta::que_filecount(), 2);
    EXPECT_EQ(mta::que_add_inflight(), 0);
}

// A negative result is final and is told by the return value alone. A caller must not wait for a
// callback after it, and must clean up its own state there and then.
TEST_F(QueueAsyncTest, ImmediateResultsMakeNoCallback) {
    fwdchain nulls = chain({rcpt("<x@null>")});
    EXPECT_EQ(start(nulls), -2);
    unlink(tmpfile_.c_str());
    fwdchain ch = chain({rcpt("<bob@remote.test>")});
    EXPECT_EQ(start(ch), -1);
    // Also returns 1 when nothing is pending, so the value means that the drain finished in time
    // and is not a count of writes.
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_EQ(done().calls, 0);
    EXPECT_TRUE(files().empty());
}

// Shows the whole life of a held pair. After the callback its files have their final names, but it
// joins the queue only by que_commit, while que_discard drops it. Until one of them is called, the
// number stays taken and que_memorize must not pick the pair up, or a message not yet accepted
// would be delivered.
TEST_F(QueueAsyncTest, HeldPairsWaitForTheCallersWord) {
    fwdchain a = chain({rcpt("<bob@remote.test>")});
    fwdchain b = chain({rcpt("<carol@other.test>")});
    ASSERT_EQ(start(a, true), 1);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    // Copied before the second start, whose callback overwrites the shared record.
    std::vector<int> first = done().numbers;
    ASSERT_EQ(start(b, true), 1);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    std::vector<int> second = done().numbers;
    ASSERT_EQ(first, std::vector<int>{1});
    ASSERT_EQ(second, std::vector<int>{2});
    // On disk, out of the queue, their numbers taken.
    EXPECT_TRUE(exists(mta::file_qidx(1)));
    EXPECT_EQ(mta::que_query(1), 0);
    EXPECT_EQ(mta::que_filecount(), 0);
    EXPECT_EQ(mta::que_next_free(0), 3);
    // A rescan leaves them alone.
    EXPECT_EQ(mta::que_memorize(), 0);
    mta::que_commit(first);
    EXPECT_EQ(mta::que_query(1), 1);
    mta::que_discard(second);
    EXPECT_FALSE(exists(mta::file_qidx(2)));
    EXPECT_FALSE(exists(mta::file_qitm(2)));
    // A message given up after its first part joined the queue.
    mta::que_discard(first);
    EXPECT_EQ(mta::que_filecount(), 0);
    // Discarding may leave work for the pool, so it is drained before the directory is listed.
    ASSERT_EQ(mta::sync_drain(5000), 1);
    for (const std::string& f : files())  // kept for the next pair to write over
        EXPECT_EQ(f.compare(0, 7, "qspare_"), 0) << f;
}

// A failed sync is reported through the callback with -1 and no numbers, since the start itself
// had succeeded. The caller learns of no pair, so none may remain on disk, in the queue or among
// the taken numbers.
TEST_F(QueueAsyncTest, AFailedSyncLeavesNothingBehind) {
    struct Case {
        const char* what;
        int (*call)(int, bool);
    };
    const Case cases[] = {
        {"the files' sync fails", fail_with_eio},
        {"the directory's sync fails", fail_directories},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        done() = Done{};
        mta::sync_set_call_for_test(c.call);
        fwdchain ch = many(3);
        ASSERT_EQ(start(ch), 1);
        ASSERT_EQ(mta::sync_drain(5000), 1);
        EXPECT_EQ(done().calls, 1);
        EXPECT_EQ(done().result, -1);
        EXPECT_TRUE(done().numbers.empty());
        EXPECT_TRUE(files().empty());
        EXPECT_EQ(mta::que_filecount(), 0);
        // Compared with the last number used, not with a constant, because the queue is not reset
        // between the cases. A number still held by the failed write would push the next free one
        // further.
        EXPECT_EQ(mta::que_next_free(0), mta::que_files().last + 1);  // nothing stays taken
        EXPECT_NE(log().find("*** Error *** Cannot sync q file"), std::string::npos);
    }
}

// Two writes are under way and only the one of id 12 is withdrawn. Its files go and its callback
// is not made, as the requester may no longer exist, while number 2 of the other request is
// completed as usual.
TEST_F(QueueAsyncTest, AWithdrawnWriteIsDroppedQuietly) {
    fwdchain ch = chain({rcpt("<bob@remote.test>")});
    ASSERT_EQ(start(ch, false, 12), 1);
    fwdchain other = chain({rcpt("<carol@remote.test>")});
    ASSERT_EQ(start(other, false, 13), 1);
    mta::que_add_withdraw(12);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_EQ(done().calls, 1);
    EXPECT_EQ(done().id, 13);
    EXPECT_EQ(files(), (std::vector<std::string>{"q_2.idx", "q_2.itm"}));
}

TEST_F(QueueAsyncTest, ItWorksThroughTheLoopToo) {
    fwdchain ch = chain({rcpt("<bob@remote.test>")});
    ASSERT_EQ(start(ch), 1);
    // The pool's answers come through the loop's poll set.
    testutil::Deadline end(5000);
    std::vector<pollfd> fds;
    // The deadline turns a lost answer into a failed check on the result instead of a test that
    // hangs. The 100 ms limit on poll lets the loop look at the deadline even if no descriptor
    // becomes ready.
    while (done().calls == 0 && !end.passed()) {
        fds.clear();
        mta::sync_setfd(fds);
        poll(fds.data(), fds.size(), 100);
        // Runs the finished requests, callbacks included, in this thread; done() needs no lock for
        // that reason.
        mta::sync_collect();
    }
    EXPECT_EQ(done().result, 1);
}

// --- never over an existing file -------------------------------------------------

TEST_F(QueueAsyncTest, APairNeverReplacesAFileThatAppeared) {
    struct Case {
        const char* what;
        const char* ext;  // the file someone put under the final name
        bool link_rename;
    };
    const Case cases[] = {
        {"a message file, renameat2", ".itm", false},
        {"an envelope, renameat2", ".idx", false},
        {"a message file, link and unlink", ".itm", true},
        {"an envelope, link and unlink", ".idx", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        done() = Done{};
        mta::que_reset_for_test();
        for (const std::string& f : files()) unlink((work_ + f).c_str());
        // Both ways of renaming without replacing are put through the same cases, so the fallback
        // keeps the same promise as renameat2 on systems that have both.
        mta::que_force_link_rename_for_test(c.link_rename);
        fwdchain ch = chain({rcpt("<bob@remote.test>")});
        ASSERT_EQ(start(ch), 1);
        // The number the write has just taken. The stranger appears after that choice but before
        // the rename, so looking for a free name beforehand cannot prevent the clash; only the
        // rename itself can notice it.
        const int taken = mta::que_files().last;
        const std::string stranger = work_ + "q_" + std::to_string(taken) + c.ext;
        testutil::write_file(stranger, "not ours\n");
        ASSERT_EQ(mta::sync_drain(5000), 1);
        ASSERT_EQ(done().result, 1);
        ASSERT_EQ(done().numbers.size(), 1u);
        const int n = done().numbers[0];
        // The pair must move as a whole to another number. Whichever of its two names was blocked,
        // leaving the other file under the old number would join our half to the stranger's.
        EXPECT_NE(n, taken);
        EXPECT_EQ(testutil::read_file(stranger), "not ours\n");
        EXPECT_EQ(fwd_lines(idx(n)), 1);
        // The expected text is the source with the Message-ID line inserted at the end of the
        // header, that is, before the empty line.
        EXPECT_EQ(itm(n), testutil::read_file(tmpfile_).insert(
                              strlen(kHeader), "Message-ID: <170000000001@mail.example.test>\n"));
        // Only the stranger and our pair: no temporary is left.
        EXPECT_EQ(files().size(), 3u);
        EXPECT_EQ(mta::que_query(taken), 0);
        // Restarts the identifiers, so the next case expects the same 170000000001 again.
        qn::maillib_reset_for_test();
    }
}

// The refused call must leave both files as they were, which the second call relies on: it moves
// the same "a" to a free name. After a success the old name has to be gone, which the link variant
// reaches only through its unlink.
TEST_F(QueueAddTest, TheNoReplaceRenameRefusesAnExistingTarget) {
    for (bool link_rename : {false, true}) {
        SCOPED_TRACE(link_rename ? "link and unlink" : "renameat2");
        mta::que_force_link_rename_for_test(link_rename);
        testutil::write_file(work_ + "a", "a");
        testutil::write_file(work_ + "b", "b");
        EXPECT_EQ(mta::que_rename_noreplace((work_ + "a").c_str(), (work_ + "b").c_str()), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(testutil::read_file(work_ + "b"), "b");
        EXPECT_EQ(mta::que_rename_noreplace((work_ + "a").c_str(), (work_ + "c").c_str()), 0);
        EXPECT_FALSE(exists(work_ + "a"));
        EXPECT_EQ(testutil::read_file(work_ + "c"), "a");
        unlink((work_ + "b").c_str());
        unlink((work_ + "c").c_str());
    }
}

// --- a writer killed anywhere --------------------------------------------------------

// The message of sequence number i: its length grows with i, so that a
// message file cut short or swapped shows.
std::string crash_message(int i) {
    // The message brings its own Message-ID, so none is added and the stored file must equal this
    // text exactly. That lets the check rebuild the expected message from the sequence number
    // alone.
    std::string m = "Message-ID: <seq" + std::to_string(i) +
                    "@crash.test>\nSubject: " + std::to_string(i) + "\n\n";
    // Gives between 50 and 449 lines: 50 for i = 0, 87 for i = 1, 57 for i = 11. Each line also
    // names its message, so a file mixed from two messages shows even where the lengths agree.
    for (int k = 0; k < 50 + (i * 37) % 400; k++)
        m += "line " + std::to_string(k) + " of " + std::to_string(i) + "\n";
    return m;
}

// Runs in the forked child and never returns into the test framework: it ends by being killed, or
// by _exit, which skips the exit handlers inherited from the parent. The codes 3 and 4 tell the
// parent which step failed.
[[noreturn]] void crash_writer(const std::string& tmpfile, int first, int progress) {
    qn::clock_release_for_test();
    for (int i = first;; i++) {
        testutil::write_file(tmpfile, crash_message(i));
        fwdchain ch = many(7);
        std::string id = "seq" + std::to_string(i);
        if (mta::que_add(tmpfile.c_str(), "crash.test", "<a@b>", ch, 0, 0, nullptr, id.c_str()) < 0)
            _exit(3);
        // Sent only after que_add has returned, so each byte the parent reads stands for one
        // message whose two pairs are complete.
        if (write(progress, "x", 1) != 1) _exit(4);
    }
}

TEST_F(QueueAddTest, AKilledWriterLeavesOnlyWholePairsUnderFinalNames) {
    set(qn::M_QFILE_SPLIT, "5");  // two pairs per message
    // A fixed seed repeats the same waits on each run; where exactly the kill lands still depends
    // on the system's timing.
    std::mt19937 rng(12345);
    int first = 0;
    for (int round = 0; round < 25; round++) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // The child starts from the parent's queue state, which never learns of files from earlier
        // rounds. Each writer thus meets occupied names on disk and must pass over them, as after
        // a restart without a scan.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(p[0]);
            crash_writer(tmpfile_, first, p[1]);
        }
        // With the parent's copy of the write end closed, the death of the child ends the pipe.
        // read then returns 0 and the assertion fails at once.
        close(p[1]);
        // Let it write a few messages, then kill it somewhere in the next.
        int want = 1 + static_cast<int>(rng() % 3);
        for (int got = 0; got < want;) {
            pollfd pf{p[0], POLLIN, 0};
            ASSERT_GT(poll(&pf, 1, 5000), 0) << "the writer makes no progress";
            char c;
            ASSERT_EQ(read(p[0], &c, 1), 1);
            got++;
        }
        usleep(rng() % 3000);
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The writer loops without end, so an ordinary exit means one of its steps failed and the
        // round proved nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
        close(p[0]);
        // Keeps the rounds' sequence numbers apart, so that a pair can be traced to its round.
        first += 1000;
    }

    // Every envelope under its final name is whole, and so is its message.
    int pairs = 0;
    for (const std::string& name : files()) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".idx") != 0) continue;
        SCOPED_TRACE(name);
        // Skips "q_" to get at the number: "q_12.idx" gives 12.
        const int n = atoi(name.c_str() + 2);
        mta::QueEnvelope env;
        ASSERT_EQ(mta::que_read_idx(mta::file_qidx(n), env), 1);
        ASSERT_EQ(env.msgid.rfind("seq", 0), 0u);
        // The envelope's msgid, such as "seq1002", leads to the message that must lie beside it.
        // An envelope paired with the message file of another sequence number fails the next
        // comparison.
        const std::string want = crash_message(atoi(env.msgid.c_str() + 3));
        EXPECT_EQ(itm(n), want);
        EXPECT_EQ(env.size, static_cast<int>(want.size()));
        int rcpts = 0;
        for (const fwddata& f : env.paths) rcpts += f.path.rfind("<u", 0) == 0;
        // 7 recipients at 5 per pair leave 5 in one envelope and 2 in the other; any other count
        // is an envelope cut short.
        EXPECT_TRUE(rcpts == 5 || rcpts == 2) << rcpts;
        pairs++;
    }
    // Every round waits for at least one finished message of two pairs, so 25 rounds leave at
    // least 50. Fewer would mean that a later round wrote over an earlier one.
    EXPECT_GE(pairs, 25 * 2);
    // The start-up scan takes every whole pair, removes what never became
    // one and moves a message file without its envelope aside.
    mta::que_reset_for_test();
    EXPECT_EQ(mta::que_memorize(), pairs);
    for (const std::string& name : files()) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".itm") == 0) {
            EXPECT_TRUE(exists(work_ + name.substr(0, name.size() - 4) + ".idx")) << name;
        }
    }
}

}  // namespace

namespace {

// Returns 0 when the file cannot be read, so a missing file never passes for one with mode 0600.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The inode number stays with a file through renames, which lets a test tell a reused spare from a
// newly created file. 0 stands for a file that is not there.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Files of a pair are made for the server alone whatever the umask, and a
// temporary left by a write that failed before is replaced, never written
// into.
TEST_F(QueueAddTest, NewFilesAreTheServersAloneAndReplaceALeftOverTemporary) {
    message(std::string(kHeader) + "\n" + kBody);
    // (The process's umask is read once: the server never changes it.)
    for (mode_t mask : {mode_t{0}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        mta::que_reset_for_test();
        const int n = 1;
        // Much longer than the new pair and made of a letter that occurs in neither of its files.
        // Had the writer opened the old temporary without replacing it, an L would remain behind
        // the new text.
        testutil::write_file(work_ + "q_1.itm.tmp", std::string(20000, 'L'));
        testutil::write_file(work_ + "q_1.idx.tmp", std::string(20000, 'L'));
        const mode_t old = umask(mask);
        fwdchain c = chain({rcpt("<bob@remote.test>")});
        // The result is kept and checked only after the old umask is back, since a failed
        // assertion leaves the function and would pass the changed umask on to later tests.
        const int r = add(c);
        umask(old);
        ASSERT_EQ(r, 1);
        EXPECT_EQ(mode_of(mta::file_qitm(n)), 0600u);
        EXPECT_EQ(mode_of(mta::file_qidx(n)), 0600u);
        EXPECT_EQ(itm(n).find('L'), std::string::npos);
        EXPECT_EQ(idx(n).find('L'), std::string::npos);
        EXPECT_EQ(files(), (std::vector<std::string>{"q_1.idx", "q_1.itm"}));
        for (const std::string& f : files()) unlink((work_ + f).c_str());
    }
}

// A message file named by one of the server's own descriptors is read
// through it, whatever became of its name, and the caller's position in it
// stays where it was.
TEST_F(QueueAddTest, TheMessageIsReadThroughTheDescriptorItsNameNames) {
    const std::string text =
        std::string(kHeader) + "Message-ID: <m@id>\n\n" + std::string(70000, 'b') + "\n";
    message(text);
    const int fd = open(tmpfile_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A position other than 0 serves two checks: the copy must start at the first byte all the
    // same, and the descriptor must still stand at 7 afterwards.
    ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
    ASSERT_EQ(unlink(tmpfile_.c_str()), 0);
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    fwdchain c = chain({rcpt("<bob@remote.test>")});
    ASSERT_EQ(mta::que_add(name.c_str(), "client.example.test", "<a@b.test>", c, 0, 0, nullptr,
                           "<given@id>"),
              1);
    EXPECT_EQ(itm(1), text);
    EXPECT_NE(idx(1).find("\nitmsize: " + std::to_string(text.size()) + "\n"), std::string::npos);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);
    close(fd);
    // A descriptor that is not open is a message that cannot be read.
    fwdchain d = chain({rcpt("<bob@remote.test>")});
    EXPECT_EQ(mta::que_add("/proc/self/fd/999", "client.example.test", "<a@b.test>", d, 0, 0,
                           nullptr, nullptr),
              -1);
    EXPECT_EQ(files(), (std::vector<std::string>{"q_1.idx", "q_1.itm"}));
}

// A pair's files go to spares when it is sent; the next pair takes, of the
// spares its directory may give, the one whose length is nearest below its
// own (nothing to cut off), else the shortest longer one, and cuts that to
// its length.  The lengths are those written, also by a rewrite that made
// the envelope longer.
TEST_F(QueueAddTest, SparesAreChosenByTheirLengthsAndCutToTheNewOne) {
    // Queues one message and returns its number. The message has its own Message-ID, so the stored
    // length is known: 102 bytes of header plus the body.
    auto queue = [&](const std::string& body) {
        message(std::string(kHeader) + "Message-ID: <m@id>\n\n" + body);
        fwdchain c = chain({rcpt("<bob@remote.test>")});
        EXPECT_EQ(add(c), 1);
        return mta::que_files().last;
    };
    auto settle = [&] {
        // A sync of the directory asked for after the renaming has come
        // back: the spares are usable.
        const int fd = mta::que_dirfd(1);
        // Tells the queue that the latest sync asked for on this directory has finished. Until
        // then the spares are held back, and the next pair would get new files, which proves
        // nothing here.
        mta::que_dir_synced(fd, mta::que_dir_sync_asked(fd));
    };
    const int shortp = queue(std::string(100, 's') + "\n");
    const int longp = queue(std::string(5000, 'l') + "\n");
    // The long pair's envelope grows by a rewrite before it goes.
    std::string env = idx(longp) + "x-note: " + std::string(6000, 'n') + "\n";
    // The hold comes before the rewrite, and the drain after it makes sure the longer envelope is
    // on disk before the pair is removed.
    mta::que_rewrite_hold(longp);
    mta::que_rewrite(longp, env);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    ASSERT_EQ(idx(longp), env);
    // Both files of the short pair are candidates, since a spare is chosen by length and a message
    // may take over what was an envelope.
    const std::vector<ino_t> shorts = {inode_of(mta::file_qitm(shortp)),
                                       inode_of(mta::file_qidx(shortp))};
    const ino_t long_itm = inode_of(mta::file_qitm(longp));
    const off_t long_len = static_cast<off_t>(itm(longp).size());
    mta::que_remove(shortp);
    mta::que_remove(longp);
    settle();

    // 4000 bytes: a short pair's file grows; the long message file stays
    // as it was, a spare.
    const int a = queue(std::string(4000, 'a') + "\n");
    EXPECT_NE(std::find(shorts.begin(), shorts.end(), inode_of(mta::file_qitm(a))), shorts.end());
    EXPECT_EQ(itm(a),
              std::string(kHeader) + "Message-ID: <m@id>\n\n" + std::string(4000, 'a') + "\n");
    bool kept = false;
    for (const std::string& f : files()) {
        struct stat st {};
        if (f.compare(0, 7, "qspare_") == 0 && stat((work_ + f).c_str(), &st) == 0 &&
            st.st_ino == long_itm)
            kept = st.st_size == long_len;
    }
    EXPECT_TRUE(kept) << "the long message file was taken or cut";
    EXPECT_EQ(idx(a).find("x-note"), std::string::npos);
    EXPECT_EQ(fwd_lines(idx(a)), 1);
    mta::que_remove(a);
    settle();
    // Tiny: no spare is shorter; the shortest longer one is cut.
    const int b = queue("tiny\n");
    EXPECT_EQ(itm(b), std::string(kHeader) + "Message-ID: <m@id>\n\ntiny\n");
    EXPECT_EQ(fwd_lines(idx(b)), 1);
    EXPECT_NE(inode_of(mta::file_qitm(b)), long_itm) << "the 5000 was not the shortest";

    // The only spares left: the long pair's, its envelope the longer one.
    mta::que_reset_for_test();
    // Builds a fresh long pair after the reset, so that its two files are the only spares on offer
    // for the last message.
    const int c = queue(std::string(5000, 'c') + "\n");
    env = idx(c) + "x-note: " + std::string(6000, 'n') + "\n";
    mta::que_rewrite_hold(c);
    mta::que_rewrite(c, env);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    mta::que_remove(c);
    settle();
    // Both files have to be cut this time: 107 bytes go into one of at least 5103. If the length
    // kept for the envelope were the one before its rewrite, the cut could be left out and the end
    // of the old x-note line would remain.
    const int d = queue("tiny\n");
    EXPECT_EQ(itm(d), std::string(kHeader) + "Message-ID: <m@id>\n\ntiny\n");
    EXPECT_EQ(idx(d).find("x-note"), std::string::npos) << "the rewritten envelope was not cut";
    EXPECT_EQ(fwd_lines(idx(d)), 1);
}

}  // namespace
