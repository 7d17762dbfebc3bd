// notice_test.cpp - delivery status notices, the disk-full notice, the
// quota-hit cache and the account file.
#include "quarnmta/delivery/notice.h"

#include <string>
#include <vector>

#include "common/match.h"
#include "delivery_fixture.h"

namespace {

using dlvtest::DeliveryTest;

// Bits of fwddata::flags, which can be combined with |. With none of them set, a failure is
// reported and a delivery is not, as the first test's table shows.
constexpr int kNever = 0x08, kSuccess = 0x10, kFailure = 0x20, kDelay = 0x40;

class NoticeTest : public DeliveryTest {
  protected:
    // A recipient refused for good: rty is 1 and uinfo holds the reply instead of the mailbox
    // data. The notice shows path in its Final-Recipient line and rcpt in its readable text, so
    // the two differ here on purpose.
    static mta::fwddata failed(const std::string& rcpt, int notify = 0,
                               const std::string& reply = "500 Recipient exceeded email quota") {
        mta::fwddata f;
        f.path = rcpt;
        f.rcpt = "<" + rcpt + "@mail.example.test>";
        f.uinfo = reply;
        f.rty = 1;
        f.flags = notify;
        return f;
    }
    // A delivered recipient differs from a failed one in two places: uinfo has the resolved form,
    // four fields parted by '*' with uid/gid last, and rty is 0.
    static mta::fwddata delivered(const std::string& rcpt, int notify) {
        mta::fwddata f = failed(rcpt, notify, "x*y*z*1/1");
        f.rty = 0;
        return f;
    }
    // Makes the notice and returns its text as queued ("" when none).
    std::string dsn(std::initializer_list<mta::fwddata> recs,
                    const std::string& target = "<alice@example.org>", int bitflags = 0,
                    const std::string& text = "Subject: s\n\nbody line\n") {
        // The chain grows at its front, so the records are pushed from last to first and end up in
        // the order the caller listed them.
        mta::fwdchain chain;
        std::vector<mta::fwddata> v(recs);
        for (auto it = v.rbegin(); it != v.rend(); ++it) chain.push_front(*it);
        int fd = message(text);
        mta::DsnMessage m;
        m.chan = kChan;
        m.bitflags = bitflags;
        m.msgfd = fd;
        int before = queued();
        mta::cmd_dsn(m, target, chain);
        // The queue is looked at only after the drain, because the queue write is finished through
        // the sync jobs. Checked earlier, a notice still on its way would pass for none.
        mta::sync_drain(5000);
        // The scratch file must be gone whether or not a notice was made.
        EXPECT_FALSE(testutil::exists(qn::file_tmp(mta::kNoticeScratch)));
        if (queued() == before) return "";
        return testutil::read_file(mta::file_qitm(queued()));
    }
    // The highest queue number in use, not the number of entries, searched from 1 to 49. Callers
    // compare it before and after a call, so a new entry shows only when it takes a number above
    // those already there.
    static int queued() {
        int n = 0;
        for (int i = 1; i < 50; i++)
            if (mta::que_query(i)) n = i;
        return n;
    }
};

TEST_F(NoticeTest, OnlyRecipientsThatAskedForItAreReported) {
    struct Case {
        std::vector<mta::fwddata> recs;
        bool notice;
    };
    // A request that leaves out failure silences a failure: kDelay or kSuccess alone gives no
    // notice. A delivery is reported only with kSuccess, and kNever wins over it when both are
    // set.
    const std::vector<Case> cases = {
        {{failed("a")}, true},
        {{failed("a", kFailure)}, true},
        {{failed("a", kNever)}, false},
        {{failed("a", kDelay)}, false},
        {{failed("a", kSuccess)}, false},
        {{delivered("a", 0)}, false},
        {{delivered("a", kSuccess)}, true},
        {{delivered("a", kSuccess | kNever)}, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        mta::fwdchain chain(c.recs.begin(), c.recs.end());
        int fd = message("Subject: s\n\nb\n");
        mta::DsnMessage m;
        m.chan = kChan;
        m.msgfd = fd;
        // Notices of earlier cases stay in the queue, so each case is judged by the change in the
        // highest number, not by an empty queue.
        int before = queued();
        mta::cmd_dsn(m, "<alice@example.org>", chain);
        mta::sync_drain(5000);
        EXPECT_EQ(queued() != before, c.notice) << "case " << i;
        i++;
    }
    // A recipient queued again is neither failed nor delivered.
    mta::fwddata again = failed("a");
    // rty is still 1 from failed(), so the state alone has to keep this recipient out of the
    // notice.
    again.state = mta::FwdState::RETRY;
    EXPECT_EQ(dsn({again}), "");
    // Nobody to tell.
    EXPECT_EQ(dsn({failed("a")}, "<>"), "");
    EXPECT_EQ(dsn({failed("a")}, ""), "");
    set(qn::M_DISABLE_INBOUNCE, {"true"});
    EXPECT_EQ(dsn({failed("a")}), "");
    EXPECT_NE(log().find("Not bouncing message from (<alice@example.org>) as disable_inbounce is "
                         "true"),
              std::string::npos);
}

TEST_F(NoticeTest, TheNoticeIsAReportWithTheRealStatusOfEachRecipient) {
    std::string n =
        dsn({failed("a"), failed("b", 0, "500 Message exceeded recipient's max message size"),
             delivered("c", kSuccess)});
    // The last letter comes from the channel number and the clock; the remainder by 26 keeps it
    // between 'A' and 'Z'. The fixture's fixed time makes this, the Date and the Message-ID
    // predictable.
    const std::string boundary = std::string("POSTMASTER@mail.example.test/") +
                                 static_cast<char>('A' + (kChan * (dlvtest::kT0 % 34237)) % 26);
    // Everything up to and including the first blank line is compared as a whole, so an added,
    // missing or reordered header fails too.
    EXPECT_EQ(n.substr(0, n.find("\n\n") + 2),
              "From: POSTMASTER@mail.example.test\nTo: <alice@example.org>\nDate: Tue, 14 Nov 2023 "
              "22:13:20 +0000\nMessage-ID: <170000000001@mail.example.test>\nX-AutoResponder: "
              "mailer-daemon\nSubject: Mail status report\nMIME-Version: 1.0\nContent-Type: "
              "multipart/report; report-type=delivery-status; boundary=\"" +
                  boundary + "\"\n\n");
    // The heading follows the count: "addresses" for the two failures, "address" for the single
    // delivery. The reply's code is left out here and appears only in Diagnostic-Code.
    EXPECT_NE(n.find("Your message could not be delivered to the following addresses:\n"
                     "<a@mail.example.test>: Recipient exceeded email quota\n"
                     "<b@mail.example.test>: Message exceeded recipient's max message size\n\n"
                     "Your message to the following address was successfully delivered.\n"
                     "<c@mail.example.test>\n\n"),
              std::string::npos);
    EXPECT_NE(n.find("Reporting-MTA: dns; mail.example.test\n\n"
                     "Final-Recipient: rfc822;a\nAction: failed\nStatus: 5.2.2\n"
                     "Diagnostic-Code: smtp; 500 Recipient exceeded email quota\n"),
              std::string::npos);
    // Both refusals begin with 500, so 5.2.3 here and 5.2.2 above can only come from the reply's
    // wording.
    EXPECT_NE(n.find("Final-Recipient: rfc822;b\nAction: failed\nStatus: 5.2.3\n"),
              std::string::npos);
    EXPECT_NE(n.find("Final-Recipient: rfc822;c\nAction: delivered\nStatus: 2.0.0\n"),
              std::string::npos);
    EXPECT_NE(n.find("--" + boundary + "\nContent-Type: message/rfc822\n\nSubject: s\n\n--" +
                     boundary + "--\n"),
              std::string::npos);  // no body by default
    EXPECT_EQ(n.find("body line"), std::string::npos);
    // Three recipients share one notice, so both counters rise by one.
    EXPECT_EQ(mta::msg_counters().totgen, 1);
    EXPECT_EQ(mta::msg_counters().totque, 1);
}

TEST_F(NoticeTest, TheCopyFollowsBounceBodyRetAndBounceMaxlen) {
    const std::string text = "Subject: s\n\n" + std::string(3000, 'x') + "\n.dot\n";
    struct Case {
        const char* bounce_body;
        int bitflags;
        bool body;
    };
    // With "true", bit 0x04 leaves the body out; with "false", bit 0x02 brings it in; "always"
    // keeps it in spite of 0x04.
    const std::vector<Case> cases = {
        {"false", 0, false},   {"true", 0, true},      {"true", 0x04, false},
        {"false", 0x02, true}, {"always", 0x04, true},
    };
    for (const Case& c : cases) {
        set(qn::M_BOUNCE_BODY, {c.bounce_body});
        std::string n = dsn({failed("a")}, "<alice@example.org>", c.bitflags, text);
        EXPECT_EQ(n.find(std::string(3000, 'x')) != std::string::npos, c.body)
            << c.bounce_body << " " << c.bitflags;
    }
    // The copy keeps the message's own dot-stuffing; our own lines get it.
    set(qn::M_BOUNCE_BODY, {"true"});
    EXPECT_NE(dsn({failed("a")}, "<alice@example.org>", 0, text).find("\n.dot\n"),
              std::string::npos);
    // bounce_maxlen 1: at least 1024 bytes, then the truncation line.
    set(qn::M_BOUNCE_MAXLEN, {"1"});
    std::string lines = "Subject: s\n\n";
    // Each line is 49 equal letters and a newline, 50 bytes, and the letter moves on with each
    // line, so a line's letter tells how far the copy went.
    for (int i = 0; i < 100; i++) lines += std::string(49, 'a' + i % 26) + "\n";
    std::string n = dsn({failed("a")}, "<alice@example.org>", 0, lines);
    // 30 is the length of the searched text, so start is the first byte of the copied message.
    size_t start = n.find("Content-Type: message/rfc822\n\n") + 30;
    size_t cut = n.find("--------------Copy of message truncated at 1024 bytes--------------\n");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_GE(cut - start, 1024u);
    // The copy may pass the limit by less than one line. The header takes 12 bytes; 20 lines bring
    // it to 1012, still short, and the 21st to 1062, which lies in the range.
    EXPECT_LT(cut - start, 1024u + 50);
    // 99 % 26 is 21, the letter 'v', which first occurs in the 22nd line, at byte 1062. The check
    // therefore covers the first line after the cut as well as the last line of the message.
    EXPECT_EQ(n.find(std::string(49, 'a' + 99 % 26)), std::string::npos);
}

TEST_F(NoticeTest, TheSenderIsThePostmasterOfTheDomainTheRecipientsWereFor) {
    qn::qnc_putn(qn::M_HOST_DOMAIN, "second.test");
    // The domain table is prepared again after the setting changed, so that second.test counts
    // when the notice is made.
    qn::lib_prepdomtable(0);
    mta::fwddata a = failed("a");
    // Only rcpt changes and path stays "a", so the notice must take its domain from rcpt.
    a.rcpt = "<a@second.test>";
    std::string n = dsn({a});
    EXPECT_EQ(n.rfind("From: POSTMASTER@second.test\n", 0), 0u);
    EXPECT_NE(n.find("Reporting-MTA: dns; second.test\n"), std::string::npos);
}

TEST_F(NoticeTest, StatusesOfRefusals) {
    struct Case {
        const char* reply;
        const char* status;
    };
    // The wording decides before the code does: replies with the same 500 get 5.2.2, 5.2.3 or
    // 5.2.0. A text that is not known falls back to the general 5.0.0.
    const std::vector<Case> cases = {
        {"500 Recipient exceeded email quota", "5.2.2"},
        {"500 Recipient exceeded dropfile size quota", "5.2.2"},
        {"500 Message exceeded recipient's max message size", "5.2.3"},
        {"500 Error while writing to dropfile", "5.2.0"},
        {"501 Unknown recipient", "5.1.1"},
        {"550 Something else", "5.0.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(mta::dsn_status(c.reply), c.status) << c.reply;
}

TEST_F(NoticeTest, DiskFullNoticeGoesToTheSysadmin) {
    mta::nagadmin_dfull("/var/mail");
    EXPECT_NE(log().find("*** Error *** Disk full, but no sysadmin to contact"), std::string::npos);
    set(qn::M_SYSADMIN, {"@nolocal.test"});
    mta::nagadmin_dfull("/var/mail");
    EXPECT_NE(log().find("*** Error *** Disk full, but invalid sysdamin (@nolocal.test)"),
              std::string::npos);
    // Neither the missing nor the invalid sysadmin address may leave anything in the queue; the
    // next step relies on this when it expects number 1.
    EXPECT_EQ(queued(), 0);
    set(qn::M_SYSADMIN, {"root@mail.example.test"});
    mta::nagadmin_dfull("/var/mail");
    mta::sync_drain(5000);
    ASSERT_EQ(queued(), 1);
    std::string n = testutil::read_file(mta::file_qitm(1));
    EXPECT_NE(n.find("To: <root@mail.example.test>\n"), std::string::npos);
    EXPECT_NE(n.find("Subject: Disk full crisis\n\nThe hardrive which /var/mail was being written "
                     "to has run out\n"),
              std::string::npos);
    EXPECT_NE(testutil::read_file(mta::file_qidx(1)).find("fwd: <root@mail.example.test> 0 0"),
              std::string::npos);
    EXPECT_NE(log().find("** Sending dfull message to sysadmin <root@mail.example.test>"),
              std::string::npos);
}

TEST_F(NoticeTest, TranslationsAreUsedInTheRecipientsLanguage) {
    const std::string lang = dir_ + "/lang.txt";
    // Lines come in pairs, the original and then its translation. The doubled backslash puts the
    // two characters \n into the file, standing for the line end that is part of the Subject text.
    testutil::write_file(lang,
                         "Subject: Mail status report\\n\nSubject: Zustellbericht\\n\n"
                         "Your message could not be delivered to the following address\n"
                         "Ihre Nachricht ging nicht an\n");
    set(qn::M_LANGUAGE_FILE_QUARNMTA, {lang.c_str()});
    std::string n = dsn({failed("a")});
    EXPECT_NE(n.find("\nSubject: Zustellbericht\n"), std::string::npos);
    // The colon is in neither line of the pair, so it is added after the translation. One failed
    // recipient selects the singular text, the one translated here.
    EXPECT_NE(n.find("Ihre Nachricht ging nicht an:\n"), std::string::npos);
}

TEST_F(NoticeTest, QuotaHitCacheAndAccountFile) {
    mta::cmd_cache_quotahit("/m/a");
    EXPECT_EQ(mta::cmd_cache_quotacheck("/m/a"), 1);
    EXPECT_EQ(mta::cmd_cache_quotacheck("/m/b"), 0);
    // An entry lives until a flush finds it old.
    qn::clock_advance_for_test(3599 * 1000LL);
    // At 3599 s no flush is due yet, so storing /m/b leaves /m/a in place.
    mta::cmd_cache_quotahit("/m/b");
    EXPECT_EQ(mta::cmd_cache_quotacheck("/m/a"), 1);
    qn::clock_advance_for_test(3000 * 1000LL);
    mta::cmd_cache_quotahit("/m/c");  // more than an hour since the last flush
    // The clock now stands at 6599 s: /m/a is that old and goes, while /m/b, stored at 3599 s, is
    // 3000 s old and stays.
    EXPECT_EQ(mta::cmd_cache_quotacheck("/m/a"), 0);
    EXPECT_EQ(mta::cmd_cache_quotacheck("/m/b"), 1);
    // A null path empties the whole cache.
    mta::cmd_cache_quotahit(nullptr);
    EXPECT_EQ(mta::quota_cache_size(), 0u);

    struct Case {
        std::string text;
        long long used, quota;
    };
    // -1 stands for a figure that is absent or not accepted: negative, followed by other
    // characters, or too large. Names must match exactly from the start of the line, a carriage
    // return at the end is tolerated, and a bad line does not stop the next from being read.
    const std::vector<Case> cases = {
        {"used 100\nquota 2000\n", 100, 2000},
        {"hbna 1\nused 5\nwelcome_done 1\n", 5, -1},
        {"used 99999999999\n", 99999999999LL, -1},  // past 32 bits
        {"used -5\nquota 12x\n", -1, -1},
        {"usedd 1\n quota 1\nquota\n", -1, -1},
        {"used 1\r\nquota 2\r\n", 1, 2},
        {"used " + std::string(200, '1') + "\nquota 7", -1, 7},
    };
    for (const Case& c : cases) {
        mta::InfFigures f = mta::inf_parse(c.text);
        EXPECT_EQ(f.used, c.used) << c.text;
        EXPECT_EQ(f.quota, c.quota) << c.text;
    }
    // Never through a link.
    const std::string real = dir_ + "/real_inf";
    testutil::write_file(real, "quota 5\n");
    symlink(real.c_str(), (dir_ + "/bob_inf").c_str());
    EXPECT_EQ(mta::inf_read(dir_ + "/bob_inf").quota, -1);
    // Reading the same file by its own name gives 5, so the -1 above is due to the link and not to
    // the contents.
    EXPECT_EQ(mta::inf_read(real).quota, 5);
}

}  // namespace
