// noticemail_test.cpp - the builder of the server's own notices: the
// dot-stuffing of its own text across pieces beside stored text taken as
// it is, the private scratch file that never outlives the notice nor
// follows a name planted before it, the administrator's address, and a
// notice that cannot be written whole: never queued, its failure logged.
#include "quarnmta/queue/noticemail.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/data.h"
#include "quarnmta/delivery/delivery_fixture.h"
#include "quarnmta/delivery/notice.h"
#include "quarnmta/filter/filter.h"

namespace {

using dlvtest::DeliveryTest;

// Apart from the check of the administrator's address, the tests here build a notice, directly or
// through a command that sends one, and then look at what is left behind: the scratch file, the
// queue files, the counters or the log.
class NoticeMailTest : public DeliveryTest {
  protected:
    // Draining comes first, so that a notice still on its way to the queue is counted. Only
    // numbers 1 to 49 are looked at.
    static int queued() {
        mta::sync_drain(5000);
        int n = 0;
        for (int i = 1; i < 50; i++)
            if (mta::que_query(i)) n++;
        return n;
    }
    static std::string scratch() { return qn::file_tmp(mta::kNoticeScratch); }
};

TEST_F(NoticeMailTest, OwnTextIsStuffedStoredTextIsNot) {
    {
        mta::NoticeFile f(mta::kNoticeScratch);
        ASSERT_TRUE(f.opened());
        struct stat st {};
        ASSERT_EQ(stat(scratch().c_str(), &st), 0);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode
        // must be exactly 0600.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // Whether a dot is doubled depends on where the piece before it ended. Here ".b" starts a
        // line and becomes "..b", while the ".c" of the next call continues that line and stays.
        // The raw ".d" is untouched, but its newline still counts, so ".e" after it is doubled.
        f.text("a\n.b");
        f.text(".c\n");  // the line goes on: no line start here
        f.raw(".d\n");
        f.text(".e\n.");
        f.raw("\n");
        ASSERT_EQ(f.queue({"<x@example.org>", "id.1@mail.example.test", 7}),
                  mta::NoticeOutcome::QUEUED);
        // Checked inside the block: queueing itself takes the scratch file away, before the
        // destructor runs.
        EXPECT_FALSE(testutil::exists(scratch()));
    }
    ASSERT_EQ(queued(), 1);
    EXPECT_EQ(testutil::read_file(mta::file_qitm(1)), "a\n..b.c\n.d\n..e\n..\n");
    const std::string env = testutil::read_file(mta::file_qidx(1));
    // The empty return path marks a notice that must not be bounced in turn.
    EXPECT_NE(env.find("revpath: <>\n"), std::string::npos);
    EXPECT_NE(env.find("msgid: id.1@mail.example.test\n"), std::string::npos);
    EXPECT_NE(env.find("fwd: <x@example.org> 0 0 ? 0 None\n"), std::string::npos);
    // The default callback counts it.
    EXPECT_EQ(mta::msg_counters().totgen, 1);
    EXPECT_EQ(mta::msg_counters().totque, 1);
    EXPECT_EQ(mta::dot_stuff(".a\nb\n.\n"), "..a\nb\n..\n");
}

TEST_F(NoticeMailTest, TheScratchFileNeverOutlivesTheNoticeNorFollowsAPlantedName) {
    const std::string elsewhere = dir_ + "/elsewhere";
    testutil::write_file(elsewhere, "keep\n");
    // The link stands where the scratch file will go. An open that followed it would overwrite
    // "keep", which is read back below once the notice is gone.
    ASSERT_EQ(symlink(elsewhere.c_str(), scratch().c_str()), 0);
    {
        mta::NoticeFile f(mta::kNoticeScratch);
        ASSERT_TRUE(f.opened());
        f.text("x\n");
        EXPECT_TRUE(f.close());
        // Closing leaves the file in place; its removal is left to the destructor.
        EXPECT_TRUE(testutil::exists(scratch()));
    }  // never queued: it goes with the notice
    EXPECT_FALSE(testutil::exists(scratch()));
    EXPECT_EQ(testutil::read_file(elsewhere), "keep\n");
    {
        mta::NoticeFile f(mta::kNoticeScratch);
        f.text("y\n");
        f.discard();
        EXPECT_FALSE(testutil::exists(scratch()));
        // After discard() there is nothing left to queue, and queue() has to report that instead
        // of queueing an empty message.
        EXPECT_EQ(f.queue({"<x@example.org>", "id", 7}), mta::NoticeOutcome::UNWRITTEN);
    }
    EXPECT_EQ(queued(), 0);
}

TEST_F(NoticeMailTest, TheAdministratorsAddress) {
    struct Case {
        std::vector<const char*> values;
        std::string addr;
        bool ok;
    } cases[] = {
        {{}, "", false},
        {{""}, "", false},
        {{"admin@mail.example.test", "second@x"}, "<admin@mail.example.test>", true},
        {{"<admin@mail.example.test>"}, "<admin@mail.example.test>", true},
        {{"admin@mail.example.test>"}, "<admin@mail.example.test>", true},
        {{"@mail.example.test"}, "<@mail.example.test>", false},
    };
    for (const Case& c : cases) {
        // Values add up under one setting and the first one wins, so those of the case before must
        // go first.
        qn::qnc_remove(qn::M_SYSADMIN);
        for (const char* v : c.values) qn::qnc_putn(qn::M_SYSADMIN, v);
        const mta::NoticeAdmin a = mta::notice_admin();
        EXPECT_EQ(a.addr, c.addr);
        // Where no address comes out, the ok of that row is not compared.
        if (!a.addr.empty()) {
            EXPECT_EQ(mta::notice_addr_ok(a.addr), c.ok) << a.addr;
        }
    }
}

// Every notice that cannot be written whole (here: past the file size the
// process may write) is dropped, not queued cut short, and says so.
TEST_F(NoticeMailTest, ANoticeThatCannotBeWrittenWholeIsNeverQueued) {
    set(qn::M_SYSADMIN, {"admin@mail.example.test"});
    set(qn::M_BOUNCE_MAXLEN, {"1000"});
    const auto many = [this] {
        mta::CChan& ch = mta::chan_alloc(kChan);
        ch.txn.revpath = "<alice@example.org>";
        // The addresses take 22 to 25 bytes each, 73890 in all, so a notice that lists them passes
        // the limit of 65536 bytes set below.
        for (int i = 0; i < 3000; i++) {
            mta::fwddata f;
            f.path = "<user" + std::to_string(i) + "@elsewhere.test>";
            f.rcpt = f.path;
            ch.txn.fwdfirst.push_front(f);
        }
    };
    struct Case {
        const char* name;
        std::function<void()> send;
        std::string logged;
    } cases[] = {
        {"loop alert",
         [&] {
             many();
             mta::cmd_alertloop(kChan);
         },
         " in=05: Unable to write message file for messageloop warning!"},
        {"virus warning",
         [&] {
             many();
             mta::cmd_virus_bounce_notpl(kChan, "evil.exe", "<alice@example.org>");
         },
         " in=05: Unable to open message file for virus warning: "},
        {"delivery notice",
         [&] {
             mta::fwdchain chain;
             mta::fwddata f;
             f.path = "bob";
             f.rty = 1;
             f.uinfo = "550 Unknown recipient";
             chain.push_front(f);
             mta::DsnMessage m;
             m.chan = kChan;
             m.bitflags = 0x02;  // RET=FULL
             // With one recipient, it is the returned message of over 200000 bytes that breaks the
             // limit.
             m.msgfd = message("Subject: s\n\n" + std::string(200000, 'x') + "\n");
             mta::cmd_dsn(m, "<alice@example.org>", chain);
         },
         " in=05: Unable to open message file for DSN to <alice@example.org>"},
    };
    for (const Case& c : cases) {
        mta::chan_init(kChan);
        struct rlimit old {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit small = old;
        // Only the soft limit is lowered, so it can be raised again without privilege.
        small.rlim_cur = 64 * 1024;
        // By default this signal ends the process. Ignored, it lets the write fail with an error
        // that the code under test can handle, so it must be set before the limit.
        void (*was)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        c.send();
        // The limit holds for every file of the process, so it is lifted before the checks, and
        // before the signal gets its old handling back.
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, was);
        EXPECT_EQ(queued(), 0) << c.name;
        EXPECT_FALSE(testutil::exists(scratch())) << c.name;
        EXPECT_NE(log().find(c.logged), std::string::npos) << c.name;
    }
    EXPECT_EQ(mta::msg_counters().totgen, 0);
}

}  // namespace
