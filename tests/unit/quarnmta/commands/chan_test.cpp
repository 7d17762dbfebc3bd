// chan_test.cpp - the resets of the connection record.
//
// Every reset assigns fresh parts of the record.  The tests give every field
// of every part a value a fresh record does not have, run one reset, and
// check that the parts it renews are exactly fresh and the parts it keeps
// are untouched: RSET, HELO and EHLO, the end of a message, and the close
// followed by a new connection.  Owned resources are released (streams
// closed through the monitor, extracted files removed), and of a message's
// work files only those the channel made leave the disk.  A finished
// message's files are emptied at the end of the connection and taken up
// again by the channel's next one.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "cmd_fixture.h"
#include "common/maillib.h"

namespace {

using cmdtest::CmdTest;

class ChanReset : public CmdTest {
  protected:
    // Values unlike a fresh record's in every field; the session has a HELO
    // name unless the reset under test is HELO or EHLO itself.
    void fill(bool with_helo) {
        mta::CChan& ch = chan();
        mta::ChanSession& s = ch.sess;
        s.domain = with_helo ? "old.test" : "";
        s.remotename = "other.name";
        s.dst = "dst";
        s.badcoms = 2;
        s.badrcpts = 1;
        s.rcptct = 3;
        s.seed = 42;
        s.reqtls = 1;
        s.istls = 1;
        s.notar = 1;
        s.recentpop = 1;
        s.processrelay = 5;
        s.tarparam = "saved words";
        s.wakeup = 99;
        s.rblrules = &rules_;
        s.rblaction = 4;
        s.rblrule = "X-Listed: yes";
        ch.auth = mta::ChanAuth{mta::AUTH_SUCCESS, "user", "<cram>", "name", 0, 1};

        mta::ChanTxn& t = ch.txn;
        t.revpath = "<a@b.test>";
        t.bitflags = 0x81;
        t.envid = "env1";
        t.footer = "/footer";
        t.ctstate = 1;
        t.mailaction = 2;
        t.domvscanskip = 2;
        t.gotvscan = 1;
        mta::fwddata r;
        r.path = "<x@remote.test>";
        r.rcpt = "<x@remote.test>";
        r.flags = 0x10;
        t.fwdfirst.push_front(r);
        t.e_rcpt = mta::extrcpt{0x10, 1, "rfc822;x@remote.test", "<x@remote.test>"};
        t.rcpts = 1;
        t.remrcpts = 1;
        t.rcptaction = 1;
        t.nusers = t.upto = 2;
        t.goodusers = 1;
        t.hackchan = 1;
        t.authauto = 1;
        t.curruser = "x";
        t.fallback = "<f@b.test>";
        t.domdrop = "/drop/";
        mta::cmd_adddatastring(t.userfwds, "/home/x/.forward");
        t.filterusrs = 3;
        t.nomaxsize = 0;
        t.f = qn::MonFile(FOPEN_M(tmp().c_str(), "w"));
        ASSERT_TRUE(t.f);
        msgfd_ = fileno(t.f.get());

        mta::ChanContent& m = ch.content;
        m.rcvd = 2;
        m.gothdr = m.gotxr = m.gotrbl = 1;
        m.takedata = 0;
        m.failed = 1;
        m.msgsize = 100;
        m.hdr_subject = "subject";
        m.hdr_date = "date";
        m.hdr_from = "from";
        m.hdr_retpath = "<r@b.test>";
        m.msgid = "<id@b.test>";
        mta::cmd_adddatastring(m.shunthdrs, "X-Captured: yes");
        m.filterhit = -3;
        strcpy(m.filterdat, "reject rule");
        m.mime.mimestate = m.mime.mimewhole64 = m.mime.mimewholedisp = m.mime.mimealtern =
            m.mime.mimedisp = 1;
        m.mime.mimewholename = "whole";
        m.mime.mimebadattach = 2;
        m.mime.mimefile = qn::MonFile(FOPEN_M((work_ + "extracting").c_str(), "w"));
        ASSERT_TRUE(m.mime.mimefile);
        mimefd_ = fileno(m.mime.mimefile.get());
        m.mime.mimename = "att.bin";
        m.mime.mimeprint.fill(0x5a);
        m.mime.mimepath = work_ + "extracting";
        write_file("decoded1", "decoded");
        m.mime.attachedfiles.push_front(mta::datalist{7, 0, work_ + "decoded1", ""});
        m.mime.uudecoding = 1;
        m.mime.uuname = "uu.bin";
        m.mime.uubytes = 10;

        // The envelope and one side file were made; the other side file lies
        // there from somewhere else.
        write_file("m_5.env", "From: <a@b.test>\n");
        write_file("m_5.vir", "scan");
        write_file("m_5.dly", "not ours");
        mta::chan_madefile(kChan, mta::WF_TMP | mta::WF_ENV | mta::WF_VIR);
    }

    std::string tmp() const { return qn::file_tmp(kChan); }
    static bool closed(int fd) {
        const qn::fdrecord* r = qn::fd_record(fd);
        return r && !r->open;
    }

    mta::datalist_head rules_;
    int msgfd_ = -1, mimefd_ = -1;
};

struct ResetCase {
    const char* name;
    bool with_helo;       // the record has a HELO name before the reset
    bool session_fresh;   // else kept (HELO and EHLO also store their name)
    bool auth_fresh;      // else kept
    bool side_files_too;  // the made side files leave with the reset
    std::function<void()> reset;
    bool keeps_files = false;  // the message file waits as ".old", the envelope stays
};

TEST_F(ChanReset, EachResetRenewsItsPartsWholeAndKeepsTheOthers) {
    const ResetCase cases[] = {
        {"RSET", true, false, false, false, [this] { cmd("RSET"); }},
        {"HELO", false, false, true, true, [this] { cmd("HELO client.test"); }},
        {"EHLO", false, false, true, true, [this] { cmd("EHLO client.test"); }},
        {"end of message", true, false, false, true, [] { mta::chan_clear(kChan, 1, __LINE__); },
         true},
        {"close and a new connection", true, true, true, true,
         [] {
             mta::cmd_event(kChan, "", mta::CE_CLOSE);
             EXPECT_EQ(mta::chan_alloc(kChan).state, mta::C_CLOSED);
             mta::chan_init(kChan);
         }},
    };
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.name);
        fill(c.with_helo);
        const mta::CChan* before = mta::chan_get(kChan);
        const mta::ChanSession session = chan().sess;
        const mta::ChanAuth auth = chan().auth;

        c.reset();

        EXPECT_EQ(mta::chan_get(kChan), before) << "the record is reused";
        EXPECT_EQ(chan().state, mta::C_NORM);
        mta::ChanSession want_session = c.session_fresh ? mta::ChanSession{} : session;
        if (!c.with_helo) {
            want_session.domain = "client.test";
            want_session.recentpop = 0;  // asked again: no POP login
        }
        EXPECT_TRUE(chan().sess == want_session);
        EXPECT_TRUE(chan().auth == (c.auth_fresh ? mta::ChanAuth{} : auth));
        mta::ChanTxn want_txn;
        if (std::string(c.name) == "RSET") want_txn.domvscanskip = 1;  // domain_vscan_combine "and"
        EXPECT_TRUE(chan().txn == want_txn);
        EXPECT_TRUE(chan().content == mta::ChanContent{});

        EXPECT_TRUE(closed(msgfd_)) << "message file";
        EXPECT_TRUE(closed(mimefd_)) << "attachment being extracted";
        // The end of a message keeps the files for the connection's next
        // one to write over; no message file is left under its own name.
        EXPECT_FALSE(exists(tmp()));
        EXPECT_EQ(exists(work_ + "m_5.old"), c.keeps_files);
        EXPECT_EQ(exists(work_ + "m_5.env"), c.keeps_files);
        EXPECT_FALSE(exists(work_ + "decoded1"));
        EXPECT_EQ(exists(work_ + "m_5.vir"), !c.side_files_too);
        EXPECT_TRUE(exists(work_ + "m_5.dly")) << "a file the channel did not make stays";

        // Whatever a reset left of the files made goes with the next one,
        // and the full reset (the connection's end) empties what a finished
        // message left for the channel's next connection.
        mta::chan_clear(kChan, 1, __LINE__);
        EXPECT_FALSE(exists(work_ + "m_5.vir"));
        EXPECT_EQ(chan().workfiles & ~(mta::WF_OLD | mta::WF_ENV), 0u);
        mta::chan_clear(kChan, 0, __LINE__);
        EXPECT_EQ(chan().workfiles & ~(mta::WF_OLD | mta::WF_ENV | mta::WF_EMPTY), 0u);
        for (const char* f : {"m_5.old", "m_5.env"}) {
            EXPECT_EQ(exists(work_ + f), c.keeps_files) << f;
            if (exists(work_ + f)) {
                EXPECT_EQ(testutil::read_file(work_ + f), "") << f;
            }
        }
        mta::chan_removefiles(kChan);
        EXPECT_EQ(chan().workfiles, 0u);
        EXPECT_FALSE(exists(work_ + "m_5.old"));
        EXPECT_FALSE(exists(work_ + "m_5.env"));
        testutil::remove_tree(work_ + "m_5.dly");
    }
}

TEST_F(ChanReset, AResetWithNothingMadeRemovesNothing) {
    for (const char* f : {"m_5.tmp", "m_5.env", "m_5.vir", "m_5.dmn", "m_5.rdy", "m_5.dly"})
        write_file(f, "left by someone else");
    cmd("HELO client.test");
    cmd("RSET");
    mta::chan_clear(kChan, 1, __LINE__);
    mta::cmd_event(kChan, "", mta::CE_CLOSE);
    mta::chan_removefiles(kChan);
    for (const char* f : {"m_5.tmp", "m_5.env", "m_5.vir", "m_5.dmn", "m_5.rdy", "m_5.dly"})
        EXPECT_TRUE(exists(work_ + f)) << f;
    EXPECT_EQ(log().find("** Removed file"), std::string::npos);
}

TEST_F(ChanReset, WorkFilesMadeAreRemovedInTheirOrderAndOnlyOnce) {
    for (const char* f : {"m_5.tmp", "m_5.env", "m_5.vir", "m_5.dmn", "m_5.rdy", "m_5.dly"})
        write_file(f, "x");
    mta::chan_madefile(kChan, mta::WF_ALL);
    mta::chan_removefiles(kChan);  // as the channel layer does when it releases the channel
    const std::string l = log();
    size_t at = 0;
    for (const char* f : {"m_5.tmp", "m_5.vir", "m_5.dmn", "m_5.rdy", "m_5.dly", "m_5.env"}) {
        size_t p = l.find("** Removed file " + work_ + f, at);
        EXPECT_NE(p, std::string::npos) << f;
        at = p == std::string::npos ? at : p;
        EXPECT_FALSE(exists(work_ + f)) << f;
    }
    mta::chan_clear(kChan, 1, __LINE__);
    EXPECT_EQ(testutil::count_of(log(), "** Removed file"), 6);
}

// The end of a connection: a finished message's files wait, emptied, for
// the channel's next connection; an unfinished message's files, and every
// file of a channel beyond the pool, leave the disk.
TEST_F(ChanReset, TheEndOfAConnectionEmptiesOrRemovesTheWorkFiles) {
    struct Case {
        const char* what;
        int chan;
        unsigned made;  // besides the kept message file and envelope
        bool kept;
    } cases[] = {
        {"finished, in the pool", kChan, 0, true},
        {"finished, last channel of the pool", mta::kWorkPoolChans - 1, 0, true},
        {"finished, beyond the pool", mta::kWorkPoolChans, 0, false},
        {"a message under way", kChan, mta::WF_TMP, false},
        {"a side file of the checks", kChan, mta::WF_VIR, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string old = mta::chan_oldfile(c.chan), env = qn::file_env(c.chan);
        const std::string tmp = qn::file_tmp(c.chan);
        const std::string vir = tmp.substr(0, tmp.size() - 4) + ".vir";
        testutil::write_file(old, "last message");
        testutil::write_file(env, "From: <a@b.test>\n");
        if (c.made & mta::WF_TMP) testutil::write_file(tmp, "message under way");
        if (c.made & mta::WF_VIR) testutil::write_file(vir, "scan");
        mta::chan_madefile(c.chan, mta::WF_OLD | mta::WF_ENV | c.made);

        mta::chan_poolfiles(c.chan);

        for (const std::string& f : {old, env}) {
            EXPECT_EQ(exists(f), c.kept) << f;
            if (c.kept) {
                EXPECT_EQ(testutil::read_file(f), "") << f;
            }
        }
        EXPECT_FALSE(exists(tmp));
        EXPECT_FALSE(exists(vir));
        const unsigned want = c.kept ? mta::WF_OLD | mta::WF_ENV | mta::WF_EMPTY : 0u;
        EXPECT_EQ(mta::chan_alloc(c.chan).workfiles, want);
        mta::chan_removefiles(c.chan);
        EXPECT_EQ(mta::chan_alloc(c.chan).workfiles, 0u);
        EXPECT_FALSE(exists(old));
    }
}

TEST_F(ChanReset, MailAfterRsetStartsFromNothing) {
    cmd("HELO client.test");
    EXPECT_EQ(reply("MAIL FROM:<a@b.test> BODY=8BITMIME RET=HDRS ENVID=one"),
              "250 Command MAIL OK");
    chan().txn.nomaxsize = 0;  // as a recipient without the size exemption leaves it
    chan().txn.hackchan = 1;
    EXPECT_EQ(reply("RSET"), "250 Command RSET OK");
    EXPECT_EQ(reply("MAIL FROM:<c@d.test> BODY=7BIT RET=FULL ENVID=two"), "250 Command MAIL OK");
    EXPECT_EQ(chan().txn.revpath, "<c@d.test>");
    EXPECT_EQ(chan().txn.bitflags, 0x80 | 0x02);
    EXPECT_EQ(chan().txn.envid, "two");
    EXPECT_EQ(chan().txn.nomaxsize, 1);
    EXPECT_EQ(chan().txn.hackchan, 0);
}

}  // namespace
