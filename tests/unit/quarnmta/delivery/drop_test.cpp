// drop_test.cpp - the mbox and maildir writers on real files.
#include <dirent.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "delivery_fixture.h"

namespace {

using dlvtest::DeliveryTest;

// The message lacks Message-ID, Return-Path, Date and X-Rcpt-To, so the writer has to add all
// four. Its body lines "From me" and "..dot" exercise the quoting of From and the removal of one
// leading dot.
constexpr const char* kMsg =
    "Received: from c by mail.example.test\nSubject: hi\n\nFrom me\n..dot\n";
// The time is 1700000000 in Unix seconds, the same number that begins the message ids expected
// below: 1700000000 followed by 01 gives 170000000001.
constexpr const char* kSep = "From alice@example.org  Tue Nov 14 22:13:20 2023\n";

// Lists a directory without "." and "..", sorted because readdir() promises no order. A directory
// that cannot be opened also gives an empty list, so an empty result alone does not prove that the
// directory exists.
std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class DropTest : public DeliveryTest {
  protected:
    // Makes a new writer for each call and drives it to its last step. The writer is destroyed on
    // return, so nothing carries over to the next delivery except what is on disk or global.
    mta::DropStep mbox(const std::string& path) {
        auto w = mta::cmd_deliver_mail(request(path));
        return drive(*w);
    }
    // The message as the mbox holds it after the separator, with its id.
    static std::string body(const std::string& id) {
        // The added headers stand after the message's own and before the empty line, in this fixed
        // order. The body shows both line rules at work: "From me" became ">From me" and "..dot"
        // became ".dot".
        return "Received: from c by mail.example.test\nSubject: hi\nMessage-ID: <" + id +
               ">\nReturn-Path: <alice@example.org>\nDate: Tue, 14 Nov 2023 22:13:20 "
               "+0000\nX-Rcpt-To: <bob@mail.example.test>\n\n>From me\n.dot\n";
    }
};

TEST_F(DropTest, MboxGetsTheSeparatorTheMessageAndTheAddedHeaders) {
    message(kMsg);
    const std::string path = mail_ + "sub/bob";  // the directory is made
    // The counter runs on across deliveries, so only the difference from this starting value means
    // anything.
    long before = mta::sync_calls_made();
    mta::DropStep s = mbox(path);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.result, mta::DLV_OK);
    EXPECT_EQ(testutil::read_file(path), kSep + body("170000000001@mail.example.test"));
    // The new name's directory was synced with the file.
    EXPECT_GE(mta::sync_calls_made() - before, 2);
    // The second delivery appends to the file that now exists. An empty line must part the two
    // messages, and the id moves on from ...01 to ...02.
    s = mbox(path);
    EXPECT_EQ(s.result, mta::DLV_OK);
    EXPECT_EQ(testutil::read_file(path), kSep + body("170000000001@mail.example.test") + "\n" +
                                             kSep + body("170000000002@mail.example.test"));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits as well, so the mode must be
    // exactly 0600 whatever the umask.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_NE(log().find("** fclose() succeeded on dropfile " + path), std::string::npos);
    // Both writers ended inside mbox(), so the count of live ones must be back at zero.
    EXPECT_EQ(mta::drop_writers(), 0);
}

TEST_F(DropTest, TheDropFileIsGivenToItsUser) {
    // Only a privileged process can change a file's owner to another user, so the ownership checks
    // cannot work without root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    message(kMsg);
    mta::DropRequest r = request(mail_ + "carol");
    r.uid = 4321;
    r.gid = 4322;
    auto w = mta::cmd_deliver_mail(r);
    EXPECT_EQ(drive(*w).result, mta::DLV_OK);
    struct stat st {};
    ASSERT_EQ(stat((mail_ + "carol").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DropTest, FilesThatAreNotPlainDropFilesAreRefusedForGood) {
    message(kMsg);
    const std::string target = dir_ + "/target";
    // The link and the second name both lead to this file. Its text is compared again at the end
    // to show that no refused delivery wrote through either of them.
    testutil::write_file(target, "precious\n");
    struct Case {
        const char* what;
        const char* log;
    };
    // A symbolic link, a second name of another file, a fifo, a directory.
    ASSERT_EQ(symlink(target.c_str(), (mail_ + "link").c_str()), 0);
    // The second name raises the link count to 2. The file is still a regular one, so only that
    // count tells it from a plain drop file, which is why its log line differs from the others.
    ASSERT_EQ(link(target.c_str(), (mail_ + "hard").c_str()), 0);
    // Nobody reads from this fifo, so a plain blocking open for writing would hang the test
    // instead of failing.
    ASSERT_EQ(mkfifo((mail_ + "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((mail_ + "dir").c_str(), 0700), 0);
    const std::vector<Case> cases = {
        {"link", "*** Error *** Destination %s is not a regular file"},
        {"hard", "*** Error *** Destination %s has hard links"},
        {"fifo", "*** Error *** Destination %s is not a regular file"},
        {"dir", "*** Error *** Destination %s is not a regular file"},
    };
    // Each refusal must be permanent and without retry, since waiting does not turn these into
    // plain files. The path is part of the expected log line, so a line from an earlier case
    // cannot satisfy a later one.
    for (const Case& c : cases) {
        mta::DropStep s = mbox(mail_ + c.what);
        EXPECT_EQ(s.result, mta::DLV_FAIL) << c.what;
        EXPECT_TRUE(s.permanent) << c.what;
        EXPECT_FALSE(s.retry) << c.what;
        std::string line = c.log;
        line.replace(line.find("%s"), 2, mail_ + c.what);
        EXPECT_NE(log().find(line), std::string::npos) << c.what;
    }
    EXPECT_EQ(testutil::read_file(target), "precious\n");
}

TEST_F(DropTest, DropMaxRefusesAFileTooBigWithoutTouchingIt) {
    message(kMsg);
    set(qn::M_DROP_MAX, {"1"});  // 1 kilobyte
    const std::string path = mail_ + "bob";
    // 2000 bytes are already more than the 1024 allowed, before the message is added.
    testutil::write_file(path, std::string(2000, 'x'));
    mta::DropStep s = mbox(path);
    EXPECT_EQ(s.result, mta::DLV_DROPMAX);
    EXPECT_EQ(testutil::read_file(path), std::string(2000, 'x'));
    EXPECT_NE(log().find("*** Warning *** dropfile " + path +
                         " (for bob@mail.example.test) is "
                         "too big (1k)"),
              std::string::npos);
}

TEST_F(DropTest, QuotaRefusalsLeaveANoticeWhileTheFileIsWithinTheLimit) {
    // 14 bytes of header and empty line, 30000 of body and a line feed make the 30015 incoming
    // bytes named in the log line below. It is the size as received, without the headers the
    // writer would add.
    message(std::string("Subject: big\n\n") + std::string(30000, 'b') + "\n");
    set(qn::M_USER_QUOTA, {"1000"});  // 1024000 bytes
    set(qn::M_CACHE_QUOTAHITS, {"true"});
    const std::string path = mail_ + "bob";
    // The file alone is within the limit, but 1000000 + 30015 = 1030015 is more than 1024000. That
    // is the case in which the message is refused and a notice still goes in.
    testutil::write_file(path, std::string(1000000, 'x'));
    mta::DropStep s = mbox(path);
    EXPECT_EQ(s.result, mta::DLV_QUOTA);
    std::string got = testutil::read_file(path);
    const std::string notice =
        std::string("\n") + kSep +
        "From: POSTMASTER@mail.example.test\nTo: <bob@mail.example.test>\nDate: Tue, 14 Nov "
        "2023 22:13:20 +0000\nMessage-ID: <170000000001@mail.example.test>\nX-AutoResponder: "
        "mailer-daemon\nSubject: Quota exceeded\n\n<alice@example.org> attempted to send a "
        "message to you, but you had exceeded your quota\nquota of 1000 kbytes.\n\n";
    EXPECT_EQ(got, std::string(1000000, 'x') + notice);
    // With M_CACHE_QUOTAHITS on, the refusal is remembered under the drop file's path.
    EXPECT_EQ(mta::cmd_cache_quotacheck(path.c_str()), 1);
    EXPECT_NE(log().find("*** Warning *** user with dropfile " + path +
                         " exceeded quota (incoming 30015 + current 1000000 > max 1024000)"),
              std::string::npos);
    // Every refusal adds a notice while the file itself is within the
    // limit; once it is past it, none.
    EXPECT_EQ(mbox(path).result, mta::DLV_QUOTA);
    // The first notice added only a few hundred bytes to 1000000, so the file was still under
    // 1024000 and the second refusal could leave its own notice.
    EXPECT_EQ(testutil::count_of(testutil::read_file(path), "Subject: Quota exceeded"), 2);
    // One byte past the limit of 1024000 is enough to stop the notices.
    testutil::write_file(path, std::string(1024001, 'x'));
    EXPECT_EQ(mbox(path).result, mta::DLV_QUOTA);
    EXPECT_EQ(testutil::read_file(path), std::string(1024001, 'x'));
    // alert_user_maxed_quota off: never a notice.
    set(qn::M_ALERT_USER_MAXED_QUOTA, {"false"});
    // The file is back under the limit, so the setting is the only thing that can hold the notice
    // back here.
    testutil::write_file(path, std::string(1000000, 'x'));
    EXPECT_EQ(mbox(path).result, mta::DLV_QUOTA);
    EXPECT_EQ(testutil::read_file(path).size(), 1000000u);
}

TEST_F(DropTest, QuotaFiguresComeFromTheSettingsTheRecipientAndTheInfFile) {
    // The size is 10 + 2 + 1500 + 1 = 1513 bytes; each limit in the table is to be read against
    // it.
    message(std::string("Subject: q\n\n") + std::string(1500, 'q') + "\n");  // 1513 bytes
    const std::string path = mail_ + "bob";
    struct Case {
        const char* user_quota;  // setting
        // Counted in bytes, unlike the setting, which is in kilobytes: 2000 lets the 1513 bytes
        // in, but not on top of 1500 already used.
        long long aquota;        // recipient's quota
        const char* inf;         // _inf text, nullptr none
        const char* revpath;
        // Senders whose mail is not held to the quota, as a pattern; "blank" stands for the empty
        // return path "<>".
        const char* noquota_from;
        int want;
    };
    // A recipient's quota wins over the setting: "1" alone refuses 1513 bytes, but with 100000
    // they pass. The large rows have a limit of 4194305 * 1024 = 4294968320. 4294967296 + 1513 is
    // 489 bytes over it, while 4294960000 + 1513 is under. Cut to 32 unsigned bits the limit would
    // be 1024, and the second of them would wrongly be refused.
    const std::vector<Case> cases = {
        {nullptr, 0, nullptr, "<a@b.test>", nullptr, mta::DLV_OK},
        {"1", 0, nullptr, "<a@b.test>", nullptr, mta::DLV_QUOTA},  // 1024 bytes
        {"1", 100000, nullptr, "<a@b.test>", nullptr, mta::DLV_OK},
        {nullptr, 2000, nullptr, "<a@b.test>", nullptr, mta::DLV_OK},
        {nullptr, 2000, "used 1500\n", "<a@b.test>", nullptr, mta::DLV_QUOTA},
        {"true", 0, "quota 500\n", "<a@b.test>", nullptr, mta::DLV_QUOTA},
        {"true", 0, "used 9\nquota 999999999999\n", "<a@b.test>", nullptr, mta::DLV_OK},
        {"true", 0, "quota 0\n", "<a@b.test>", nullptr, mta::DLV_OK},  // 0: no limit
        // Past 32 bits: 4 GiB and 1 KiB of quota, 4 GiB in the store.
        {"4194305", 0, "used 4294967296\n", "<a@b.test>", nullptr, mta::DLV_QUOTA},
        {"4194305", 0, "used 4294960000\n", "<a@b.test>", nullptr, mta::DLV_OK},
        {"false", 0, "quota 500\n", "<a@b.test>", nullptr, mta::DLV_OK},  // _inf not read
        {"1", 0, nullptr, "<>", "blank", mta::DLV_OK},
        {"1", 0, nullptr, "<a@b.test>", "*@b.test", mta::DLV_OK},
        {"1", 0, nullptr, "<a@c.test>", "*@b.test", mta::DLV_QUOTA},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Each case must start without a drop file or an _inf file. A message delivered by an
        // earlier case would otherwise count towards the usage of the next.
        unlink(path.c_str());
        unlink((path + "_inf").c_str());
        set(qn::M_USER_QUOTA, {});
        // The setting was just emptied, so a null entry means unset rather than the value of the
        // previous case.
        if (c.user_quota) set(qn::M_USER_QUOTA, {c.user_quota});
        set(qn::M_NOQUOTA_FROM, {});
        if (c.noquota_from) set(qn::M_NOQUOTA_FROM, {c.noquota_from});
        if (c.inf) testutil::write_file(path + "_inf", c.inf);
        mta::DropRequest r = request(path);
        r.aquota = c.aquota;
        r.revpath = c.revpath;
        auto w = mta::cmd_deliver_mail(r);
        // Many rows expect the same result, so the index is what tells which one failed.
        EXPECT_EQ(drive(*w).result, c.want) << "case " << i;
        i++;
    }
}

TEST_F(DropTest, TheInfFileOfALongDropPathIsTheOneTheStoreWrites) {
    // The store names the file of a drop path past 123 characters after
    // the path cut there; the quota must come from that same file.
    message(std::string("Subject: q\n\n") + std::string(1500, 'q') + "\n");
    set(qn::M_USER_QUOTA, {"true"});
    // 123 is the longest path that is not cut and 124 the first that is; the other two lie further
    // past the limit.
    for (std::size_t len : {123u, 124u, 127u, 140u}) {
        // Leaves at least seven characters for the name. The shortest length comes first, so a
        // long temporary directory skips the test before anything is delivered.
        if (mail_.size() + 8 > len) GTEST_SKIP() << "temporary directory too long";
        const std::string name(len - mail_.size() - 1, 'b');
        // The last character brings the path to exactly len and also picks the writer: "x" for
        // mbox, "m" for maildir. From 124 on, the cut drops it, so both paths share one _inf name.
        for (const std::string& path : {mail_ + name + "x", mail_ + name + "m"}) {
            const std::string inf = path.substr(0, 123) + "_inf";
            testutil::write_file(inf, "quota 500\n");
            auto w = path.back() == 'x' ? mta::cmd_deliver_mail(request(path))
                                        : mta::cmd_deliver_maildir(request(path));
            // The limit of 500 is known only from that _inf file. A writer looking under another
            // name would find no quota and deliver the 1513 bytes.
            EXPECT_EQ(drive(*w).result, mta::DLV_QUOTA) << path.size() << " " << path.back();
            // The next path may share this name, so the file must not be left for it to find.
            unlink(inf.c_str());
        }
    }
}

TEST_F(DropTest, ABusyFlockIsWaitedForWithoutBlockingThenGivenUp) {
    message(kMsg);
    const std::string path = mail_ + "bob";
    testutil::write_file(path, "");
    // flock() belongs to the open file, not to the process, so this second open conflicts with the
    // writer's lock just as another program's would.
    int other = open(path.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    mta::DropRequest r = request(path);
    r.lock_until = qn::clock_ms() + 2000;
    auto w = mta::cmd_deliver_mail(r);
    mta::DropStep s = w->step();
    EXPECT_FALSE(s.done);
    EXPECT_EQ(s.next_ms, qn::clock_ms() + mta::kFlockFirstRetryMs);
    // step() is not due before next_ms; until then ready() must say no, so the caller can attend
    // to other work.
    EXPECT_FALSE(w->ready(qn::clock_ms()));
    // Tried again soon, then at twice the gap each time, never less often
    // than kFlockRetryMs.
    for (int gap : {4, 8, 16, 32, mta::kFlockRetryMs, mta::kFlockRetryMs}) {
        // Moves the clock exactly to the announced time, the first moment at which ready() has to
        // turn true.
        qn::clock_advance_for_test(s.next_ms - qn::clock_ms());
        EXPECT_TRUE(w->ready(qn::clock_ms()));
        s = w->step();
        EXPECT_FALSE(s.done);
        EXPECT_EQ(s.next_ms, qn::clock_ms() + gap);
    }
    qn::clock_advance_for_test(500);
    s = w->step();
    EXPECT_FALSE(s.done);
    // The other side lets go: the writer goes on.
    flock(other, LOCK_UN);
    EXPECT_EQ(drive(*w).result, mta::DLV_OK);
    // An empty file that already exists gets no empty line before the separator; that line only
    // parts messages.
    EXPECT_EQ(testutil::read_file(path), kSep + body("170000000001@mail.example.test"));

    // Held past the deadline: not delivered, and not to be tried again in
    // place (the deadline covers the retries).
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    r.lock_until = qn::clock_ms() + 2000;
    w = mta::cmd_deliver_mail(r);
    s = drive(*w);
    EXPECT_EQ(s.result, mta::DLV_FAIL);
    // Neither retry nor permanent is set: the failure is temporary for the message, but this
    // delivery must not start another wait of its own.
    EXPECT_FALSE(s.retry);
    EXPECT_FALSE(s.permanent);
    EXPECT_NE(log().find("*** Error *** Cannot flock dropfile " + path), std::string::npos);
    close(other);
}

TEST_F(DropTest, ADropFileReplacedWhileWaitingIsOpenedAgain) {
    message(kMsg);
    const std::string path = mail_ + "bob";
    testutil::write_file(path, "old\n");
    int other = open(path.c_str(), O_RDWR);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    mta::DropRequest r = request(path);
    r.lock_until = qn::clock_ms() + 2000;
    auto w = mta::cmd_deliver_mail(r);
    // This first step opens the old file and waits for its lock, so the rename below happens while
    // the writer holds a descriptor to it.
    EXPECT_FALSE(w->step().done);
    // The burst takes the file away and leaves an empty one.
    ASSERT_EQ(rename(path.c_str(), (path + ".burst").c_str()), 0);
    // A rename does not change what an open descriptor refers to. Once the lock is free, the
    // writer must see that the path now names another file and open that one; otherwise the
    // message would end up in the .burst file.
    testutil::write_file(path, "");
    flock(other, LOCK_UN);
    close(other);
    EXPECT_EQ(drive(*w).result, mta::DLV_OK);
    EXPECT_EQ(testutil::read_file(path + ".burst"), "old\n");
    EXPECT_EQ(testutil::read_file(path), kSep + body("170000000001@mail.example.test"));
}

TEST_F(DropTest, DotLocksAreTakenInsteadOfFlockAndWaitedForAcrossPasses) {
    message(kMsg);
    // The id set here is the one M_LOCK_ID names, which puts dot locks in use for this test.
    qn::dotlock_setid("test");
    set(qn::M_LOCK_ID, {"test"});
    const std::string path = mail_ + "bob";
    testutil::write_file(path, "");
    // Another host's lock: a fresh lock file.
    testutil::write_file(path + ".lock", "");
    auto w = mta::cmd_deliver_mail(request(path));
    mta::DropStep s = w->step();
    EXPECT_FALSE(s.done);
    // The wait is spread over passes: the step returns at once with a later time instead of
    // sleeping.
    EXPECT_GT(s.next_ms, qn::clock_ms());
    qn::clock_advance_for_test(3000);
    EXPECT_FALSE(w->step().done);
    unlink((path + ".lock").c_str());
    EXPECT_EQ(drive(*w).result, mta::DLV_OK);
    EXPECT_EQ(testutil::count_of(testutil::read_file(path), "\nSubject: hi\n"), 1);

    // A lock that stays beyond the wait: not delivered, may be tried again.
    qn::dotlock_exit();
    testutil::write_file(path + ".lock", "");
    w = mta::cmd_deliver_mail(request(path));
    // Thirty passes of a second each bound the loop, so a writer that never gives up fails the
    // check on done instead of hanging.
    for (int i = 0; i < 30; i++) {
        s = w->step();
        if (s.done) break;
        // Touch the foreign lock so it never counts as stale.
        testutil::write_file(path + ".lock", "");
        qn::clock_advance_for_test(1000);
    }
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.result, mta::DLV_FAIL);
    // Unlike an flock held past its deadline, a dot lock that could not be had leaves the delivery
    // open to another try.
    EXPECT_TRUE(s.retry);
    EXPECT_NE(log().find("*** Error *** Cannot lock dropfile " + path), std::string::npos);
    unlink((path + ".lock").c_str());
}

TEST_F(DropTest, WritersOfOneFileTakeTurnsAndShareTheirSync) {
    message(kMsg);
    const std::string path = mail_ + "bob";
    testutil::write_file(path, "");
    int other = open(path.c_str(), O_RDWR);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    // Both writers share one request and so one path; within the process they queue for it, and
    // only the first competes for the flock.
    mta::DropRequest r = request(path);
    r.lock_until = qn::clock_ms() + 2000;
    auto a = mta::cmd_deliver_mail(r);
    auto b = mta::cmd_deliver_mail(r);
    EXPECT_FALSE(a->step().done);  // waits for the flock
    EXPECT_FALSE(b->step().done);  // waits for its turn
    // The second writer waits for the first, not for a time, so even 100 seconds later it is not
    // ready.
    EXPECT_FALSE(b->ready(qn::clock_ms() + 100000));
    flock(other, LOCK_UN);
    close(other);
    // kFlockRetryMs is the longest gap between tries, so the first writer is surely due after it.
    qn::clock_advance_for_test(mta::kFlockRetryMs);
    EXPECT_FALSE(a->step().done);  // written; its sync under way
    EXPECT_TRUE(a->syncing());
    // The turn passes on as soon as the first copy is written, before its sync has ended. That is
    // what lets both copies wait for the same sync.
    EXPECT_TRUE(b->ready(qn::clock_ms()));
    EXPECT_FALSE(b->step().done);
    EXPECT_TRUE(b->syncing());
    // Read after both writers have asked and before the syncs are drained, so the difference
    // covers just their shared one.
    long before = mta::sync_calls_made();
    mta::sync_drain(5000);
    // Both copies asked in one pass: one sync of the file.
    EXPECT_EQ(mta::sync_calls_made() - before, 1);
    EXPECT_EQ(a->step().result, mta::DLV_OK);
    EXPECT_EQ(b->step().result, mta::DLV_OK);
    EXPECT_EQ(testutil::count_of(testutil::read_file(path), "\nSubject: hi\n"), 2);
}

TEST_F(DropTest, AFailedWriteLeavesTheDropFileAsItWas) {
    message(std::string("Subject: w\n\n") + std::string(100000, 'w') + "\n");
    const std::string path = mail_ + "bob";
    testutil::write_file(path, std::string(5000, 'o'));
    // The file may not grow past 20000 bytes: the write fails part way.
    signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG; by default the signal would
    // end the test program.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Only the soft limit is lowered. The hard one stays, so the old value can be set again
    // without privilege.
    rlimit small = old;
    small.rlim_cur = 20000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto w = mta::cmd_deliver_mail(request(path));
    mta::DropStep s = drive(*w);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(s.result, mta::DLV_FAIL);
    EXPECT_TRUE(s.retry);
    // There was room for up to 15000 bytes after the first 5000, so part of the message may have
    // reached the file and must be cut off again.
    EXPECT_EQ(testutil::read_file(path), std::string(5000, 'o'));
    EXPECT_NE(log().find("*** Error *** Cannot write to file " + path), std::string::npos);
}

TEST_F(DropTest, AFailedSyncIsNotDeliveredAndNotWrittenAgain) {
    message(kMsg);
    // Every sync fails as a disk error would, although the write itself went well.
    mta::sync_set_call_for_test([](int, bool) {
        errno = EIO;
        return -1;
    });
    mta::DropStep s = mbox(mail_ + "bob");
    mta::sync_set_call_for_test(nullptr);
    EXPECT_EQ(s.result, mta::DLV_FAIL);
    // The message is already in the file by then, so another try would add a second copy.
    EXPECT_FALSE(s.retry);
    EXPECT_NE(log().find("*** Error *** Cannot sync dropfile"), std::string::npos);
}

TEST_F(DropTest, NoRoomIsAFailureForNow) {
    message(kMsg);
    mta::mail_set_freespace_for_test([](const char*) -> long { return 0; });
    mta::DropStep s = mbox(mail_ + "bob");
    EXPECT_EQ(s.result, mta::DLV_FAIL);
    EXPECT_TRUE(s.retry);
    // The room is checked before the file is made, so a refusal leaves no empty drop file behind.
    EXPECT_FALSE(testutil::exists(mail_ + "bob"));
    EXPECT_NE(log().find("*** Error *** Not enough room to write to " + mail_ + "bob"),
              std::string::npos);
}

TEST_F(DropTest, FilesOfAliasesAreOpenedAsTheirUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    message(kMsg);
    // A directory only root may write to: the user cannot make a file there.
    const std::string closed = dir_ + "/closed/";
    mkdir(closed.c_str(), 0755);
    mta::DropRequest r = request(closed + "file");
    // With isdrop off, the writer opens the path with the rights of uid and gid instead of its
    // own, so the directory's permissions decide.
    r.isdrop = false;
    r.uid = 65534;
    r.gid = 65534;
    auto w = mta::cmd_deliver_mail(r);
    EXPECT_EQ(drive(*w).result, mta::DLV_FAIL);
    EXPECT_FALSE(testutil::exists(closed + "file"));
    // The effective user belongs to the whole process. It must be restored after a failed open
    // too, or later deliveries would run as the wrong user.
    EXPECT_EQ(geteuid(), 0u);  // back to itself
    // In the user's own directory it is written and belongs to the user.
    const std::string own = dir_ + "/own/";
    mkdir(own.c_str(), 0700);
    chown(own.c_str(), 65534, 65534);
    // The user must be able to pass through dir_ to reach the directory inside it; owning the
    // inner one is not enough.
    chmod(dir_.c_str(), 0755);
    r.mailpath = own + "file";
    w = mta::cmd_deliver_mail(r);
    EXPECT_EQ(drive(*w).result, mta::DLV_OK);
    struct stat st {};
    ASSERT_EQ(stat(r.mailpath.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(geteuid(), 0u);
}

// --- maildir --------------------------------------------------------------------

TEST_F(DropTest, MaildirFilesAreWrittenInTmpAndMovedIntoNew) {
    message(kMsg);
    const std::string md = mail_ + "bob.mdir";
    for (int i = 0; i < 2; i++) {
        auto w = mta::cmd_deliver_maildir(request(md));
        EXPECT_EQ(drive(*w).result, mta::DLV_OK);
    }
    EXPECT_EQ(names(md), (std::vector<std::string>{"cur", "new", "tmp"}));
    EXPECT_TRUE(names(md + "/tmp").empty());
    std::vector<std::string> got = names(md + "/new");
    ASSERT_EQ(got.size(), 2u);  // two deliveries in the same second, two names
    EXPECT_NE(got[0], got[1]);
    // rfind() with position 0 matches only at the very start, so the file begins with the message
    // itself and has no mbox separator.
    EXPECT_NE(testutil::read_file(md + "/new/" + got[0]).rfind("Received: ", 0), std::string::npos);
    EXPECT_NE(testutil::read_file(md + "/new/" + got[0]).find("\nX-Rcpt-To: "), std::string::npos);
    EXPECT_EQ(testutil::read_file(md + "/new/" + got[0]).find("Return-Path"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(md.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(DropTest, MaildirQuotaLeavesANoticeOrNothingButNeverAnEmptyFile) {
    // The size is 14 + 3000 + 1 = 3015 bytes. With 1000 used, that makes 4015 against a limit of
    // 2048, while the usage alone is still within it, so a notice is due.
    message(std::string("Subject: big\n\n") + std::string(3000, 'b') + "\n");
    const std::string md = mail_ + "bob.mdir";
    // The quota is on only with a "quota" line; the notice is a file of its own.
    testutil::write_file(md + "_inf", "used 1000\nquota 2048\n");
    auto w = mta::cmd_deliver_maildir(request(md));
    EXPECT_EQ(drive(*w).result, mta::DLV_QUOTA);
    EXPECT_TRUE(names(md + "/tmp").empty());
    std::vector<std::string> got = names(md + "/new");
    ASSERT_EQ(got.size(), 1u);
    std::string n = testutil::read_file(md + "/new/" + got[0]);
    EXPECT_NE(n.find("Subject: Quota exceeded\n"), std::string::npos);
    EXPECT_NE(n.find("<alice@example.org> attempted to send a message to you, but you had "
                     "exceeded your mail\nquota of 2 kbytes.\n"),
              std::string::npos);
    // Already past the limit: no notice, and nothing left in tmp.
    testutil::write_file(md + "_inf", "used 5000\nquota 2048\n");
    w = mta::cmd_deliver_maildir(request(md));
    EXPECT_EQ(drive(*w).result, mta::DLV_QUOTA);
    EXPECT_TRUE(names(md + "/tmp").empty());
    // Still the one notice from the first refusal.
    EXPECT_EQ(names(md + "/new").size(), 1u);
    // The user's largest message wins over the quota.
    testutil::write_file(md + "_inf", "used 1000\nquota 2048\n");
    mta::DropRequest r = request(md);
    // The message breaks both limits here, 3015 against 1024 and 4015 against 2048; the result
    // must name the size limit.
    r.amaxmsg = 1024;
    w = mta::cmd_deliver_maildir(r);
    EXPECT_EQ(drive(*w).result, mta::DLV_MAXMSG);
    // This refusal also leaves one file in new, next to the earlier notice.
    EXPECT_EQ(names(md + "/new").size(), 2u);
}

TEST_F(DropTest, AMaildirWhosePartsAreLinksIsRefused) {
    message(kMsg);
    const std::string md = mail_ + "bob.mdir";
    mkdir(md.c_str(), 0750);
    const std::string elsewhere = dir_ + "/elsewhere";
    mkdir(elsewhere.c_str(), 0700);
    // The maildir exists beforehand with tmp leading outside it. A writer that followed the link
    // would create its file in the other directory, which is why that one is checked to be empty.
    ASSERT_EQ(symlink(elsewhere.c_str(), (md + "/tmp").c_str()), 0);
    auto w = mta::cmd_deliver_maildir(request(md));
    EXPECT_EQ(drive(*w).result, mta::DLV_FAIL);
    EXPECT_TRUE(names(elsewhere).empty());
}

}  // namespace
