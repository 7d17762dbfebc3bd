// fwd_test.cpp - the recipient records: duplicates by allowdup, the NOTIFY
// bits of the first record and of remote ones, the archive and filter-skip
// marks, delivery information too long to keep, the done-alias list, the
// fallback addresses and the delivery information of program and file
// targets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rcpt_fixture.h"

namespace {

using rcpttest::RcptTest;
using rcpttest::written;

// Each test fills in the state that a RCPT command leaves behind and then calls the recipient
// functions directly, so no reply parsing comes between a call and its record.
class Fwd : public RcptTest {
  protected:
    // The state of a new RCPT, as RCPT sets it before resolving.
    void start(const std::string& crcpt, int flags = 0) {
        mta::ChanTxn& t = chan().txn;
        // The RCPT address and its NOTIFY flags are kept here because the add functions take
        // neither as an argument; they read both from the transaction.
        t.e_rcpt = mta::extrcpt{flags, 1, "", crcpt};
        // The record list itself is not touched, so several RCPTs can pile up in one transaction.
        // A test that needs an empty list clears fwdfirst itself.
        t.nusers = t.upto = t.goodusers = 0;
        mta::rcpt_reset_for_test();
    }
};

TEST_F(Fwd, DuplicatesAndNotifyBits) {
    mail();
    // With allowdup on, a mailbox is doubled only when it is reached through different RCPT
    // addresses: a@x and b@x give two records, a@x twice gives one. With it off the mailbox alone
    // decides, so a@x and b@x also give one.
    struct {
        const char* allowdup;
        std::vector<const char*> rcpts;  // each adds the same mailbox
        size_t records;
    } cases[] = {
        {"true", {"<a@x>", "<b@x>"}, 2},
        {"true", {"<a@x>", "<a@x>"}, 1},
        {"false", {"<a@x>", "<b@x>"}, 1},
    };
    for (const auto& c : cases) {
        set(qn::C_ALLOWDUP, {c.allowdup});
        chan().txn.fwdfirst.clear();
        for (const char* r : c.rcpts) {
            start(r);
            // The result is 0 even when the add was dropped as a duplicate, so a caller cannot
            // tell the two apart by it.
            EXPECT_EQ(mta::add_fwd_u(kChan, "bob", "bob*/m/bob*/m/bob.fwd*1/1", 5, 6, 0), 0);
        }
        EXPECT_EQ(records().size(), c.records) << c.allowdup << " " << c.rcpts[1];
    }
    // Remote records are never doubled.
    set(qn::C_ALLOWDUP, {"true"});
    // Two different RCPT addresses with allowdup on would give two records for a local mailbox;
    // the remote address still gives one.
    chan().txn.fwdfirst.clear();
    start("<a@x>");
    mta::add_fwd(kChan, "<r@remote.test>");
    start("<b@x>");
    mta::add_fwd(kChan, "<r@remote.test>");
    EXPECT_EQ(records().size(), 1u);

    // Of the records with delivery information only the first carries the
    // NOTIFY bits; every remote one does.
    chan().txn.fwdfirst.clear();
    // One start() covers the four adds below, so they all belong to a single RCPT with flags 0x30.
    // u1 takes the bits, u2 gets 0, and r1 and r2 get 0x30 each.
    start("<list@x>", 0x30);
    mta::add_fwd_u(kChan, "u1", "u1*/m/u1*/m/u1.fwd*1/1", 0, 0, 0);
    mta::add_fwd_u(kChan, "u2", "u2*/m/u2*/m/u2.fwd*1/1", 0, 0, 0);
    mta::add_fwd(kChan, "<r1@remote.test>");
    mta::add_fwd(kChan, "<r2@remote.test>");
    std::vector<int> flags;
    for (const rcpttest::fwddata& f : records()) flags.push_back(f.flags);
    EXPECT_EQ(flags, (std::vector<int>{0x30, 0, 0x30, 0x30}));
    EXPECT_EQ(records()[0].quota, 0);
    // A record keeps the address the client gave, here the list, and not the user it was resolved
    // to.
    EXPECT_EQ(records()[0].rcpt, "<list@x>");
}

TEST_F(Fwd, ArchiveAndFilterMarks) {
    mail();
    start("<bob@mail.example.test>");
    mta::add_fwd_u(kChan, "bob", "bob*/m/bob*/m/bob.fwd*1/1", 0, 0, 0);
    EXPECT_EQ(records().back().archive, 1) << "everything is archived without the setting";
    EXPECT_EQ(chan().txn.filterusrs, 1);

    set(qn::M_ARCHIVE_INCOMING_TO, {"boss@*"});
    set(qn::M_FILTER_SKIP, {"carol@*"});
    set(qn::M_FILTER_SKIP_ONLYIF, {"dave@*", "carol@*"});
    start("<bob@mail.example.test>");
    mta::add_fwd_u(kChan, "bob2", "x", 0, 0, 0);
    EXPECT_EQ(records().back().archive, 0);
    start("<boss@mail.example.test>");
    mta::add_fwd_u(kChan, "boss", "x", 0, 0, 0);
    EXPECT_EQ(records().back().archive, 1);
    // Zeroed so that the marks of the next three adds can be read on their own: 4 for carol, 1 for
    // eve, 2 for carol again, which together make 7.
    chan().txn.filterusrs = 0;
    start("<x@y>");
    // The RCPT address x@y matches no pattern, so the mark must come from the name handed to the
    // call.
    mta::add_fwd_u(kChan, "<carol@y>", "x", 0, 0, 0);
    EXPECT_EQ(chan().txn.filterusrs, 4) << "filter_skip_onlyif wins";
    mta::add_fwd_u(kChan, "<eve@y>", "x", 0, 0, 0);
    EXPECT_EQ(chan().txn.filterusrs, 5);
    set(qn::M_FILTER_SKIP_ONLYIF, {});
    // With the only-if list empty, carol matches just the plain skip list and adds 2 instead of 4.
    mta::add_fwd_u(kChan, "<carol@z>", "x", 0, 0, 0);
    EXPECT_EQ(chan().txn.filterusrs, 7);
}

TEST_F(Fwd, WhatCannotBeRecordedIsAnswered4xx) {
    mail();
    start("<bob@mail.example.test>");
    // One byte over the limit, the shortest text that must be turned down.
    const std::string longinfo(mta::kUinfoMax + 1, 'x');
    EXPECT_EQ(mta::add_fwd_u(kChan, "bob", longinfo.c_str(), 0, 0, 0), -1);
    EXPECT_TRUE(records().empty());
    // The failed add is remembered on the channel. That is how rcpt_answer, called later with a
    // 250 text, knows to send the failure reply in its place.
    EXPECT_EQ(mta::rcpt_lost(kChan), 1);
    written()[kChan].clear();
    mta::rcpt_answer(kChan, "250 Command RCPT User found OK\r\n");
    EXPECT_EQ(written()[kChan], mta::kRcptNotRecorded);
    // A refusal text is only cut.
    EXPECT_EQ(mta::add_fwd_u(kChan, "<bob@mail.example.test>", longinfo.c_str(), 0, 0, 1), 0);
    EXPECT_EQ(records()[0].uinfo.size(), mta::kUinfoMax);
    EXPECT_NE(log().find("recipient bob not recorded: its delivery information is too long"),
              std::string::npos);
}

TEST_F(Fwd, DoneAliases) {
    // The list is not part of what start() sets up, so the test empties it before relying on a
    // miss.
    mta::donealiases_clear();
    EXPECT_EQ(mta::donealiases_check("team", "x.test"), 0);
    mta::donealiases_add("team", "x.test");
    EXPECT_EQ(mta::donealiases_check("team", "x.test"), 1);
    EXPECT_EQ(mta::donealiases_check("Team", "x.test"), 0) << "whole texts, case counts";
    EXPECT_EQ(mta::donealiases_check("team", "y.test"), 0);
    mta::donealiases_clear();
    EXPECT_EQ(mta::donealiases_check("team", "x.test"), 0);
}

TEST_F(Fwd, Fallbacks) {
    set(qn::M_FALLBACK_ADDRESS,
        {"nospace", "*.example.test <catchall@remote.test>", "other.test other@remote.test"});
    // An entry is a domain pattern, a space and an address. Brackets are added where the entry
    // lacks them, as for other.test, and an entry with no space matches nothing here.
    struct {
        const char* address;
        const char* list;
    } cases[] = {
        {"bob@mail.example.test", "<catchall@remote.test>"},
        {"bob@other.test", "<other@remote.test>"},
        {"other@remote.test", ""},
        {"catchall@remote.test", ""},
        {"bob@nowhere.test", ""},
    };
    for (const auto& c : cases) {
        chan().txn.fallback.clear();
        mta::cmd_rcpt_getfallback(kChan, c.address);
        EXPECT_EQ(chan().txn.fallback, c.list) << c.address;
    }
    // Turning the list into records.
    mail();
    start("<bob@mail.example.test>");
    // Three kinds of target in one list: a remote address, a quoted program with blanks in its
    // command line, and a file. The quotes are gone from the recorded path.
    chan().txn.fallback = std::string("<a@remote.test>") + mta::kFallbackSep +
                          "<\"|/usr/bin/vacation -a x\">" + mta::kFallbackSep + "</var/spool/lost>";
    mta::add_fallbacks(kChan);
    EXPECT_EQ(paths(), (std::vector<std::string>{"<a@remote.test>", "<|/usr/bin/vacation -a x>",
                                                 "</var/spool/lost>"}));
    EXPECT_EQ(uinfo_of("<|/usr/bin/vacation -a x>"),
              "xspecial <bob@mail.example.test> 0/0 |/usr/bin/vacation -a x");
    chan().txn.fwdfirst.clear();
    set(qn::M_WRITETOFILE_DEFAULT_USER, {"-1"});
    mta::add_fallbacks(kChan);
    EXPECT_EQ(uinfo_of("</var/spool/lost>"), "-") << "file targets are switched off";
    chan().txn.fwdfirst.clear();
    set(qn::M_WRITETOFILE_DEFAULT_USER, {"-7"});
    mta::add_fallbacks(kChan);
    EXPECT_EQ(uinfo_of("</var/spool/lost>"), "-") << "not root for a negative user";
    set(qn::M_WRITETOFILE_DEFAULT_USER, {"42"});
    // The list is not emptied after the pass with -7, so whatever that pass left must not hide the
    // new 42/42 record.
    mta::add_fallbacks(kChan);
    EXPECT_EQ(uinfo_of("</var/spool/lost>"),
              "xspecial <bob@mail.example.test> 42/42 /var/spool/lost");
}

TEST_F(Fwd, ProgramAndFileTargets) {
    // A target taken from a user's own file may not run as uid 0 or -1. Other targets may use
    // both, but an id below -1 is refused for them too. A blank in the address or a control
    // character in the target gives XS_BROKEN, since the fields of the result are separated by
    // blanks.
    struct {
        const char* orig;
        int uid, gid;
        const char* target;
        bool fromuser;
        int result;
        const char* uinfo;
    } cases[] = {
        {"bob@x", 1000, 100, "|/bin/prog", true, mta::XS_OK, "xspecial bob@x 1000/100 |/bin/prog"},
        {"bob@x", 0, 0, "|/bin/prog", false, mta::XS_OK, "xspecial bob@x 0/0 |/bin/prog"},
        {"bob@x", -1, -1, "/tmp/f", false, mta::XS_OK, "xspecial bob@x -1/-1 /tmp/f"},
        {"bob@x", 0, 0, "|/bin/prog", true, mta::XS_REFUSED, ""},
        {"bob@x", -1, 5, "|/bin/prog", true, mta::XS_REFUSED, ""},
        {"bob@x", -2, 5, "/tmp/f", false, mta::XS_REFUSED, ""},
        {"bob@x", 5, -3, "/tmp/f", false, mta::XS_REFUSED, ""},
        {"a b@x", 5, 5, "/tmp/f", false, mta::XS_BROKEN, ""},
        {"bob@x", 5, 5, "|/bin/prog\x01", false, mta::XS_BROKEN, ""},
    };
    for (const auto& c : cases) {
        std::string uinfo, why;
        EXPECT_EQ(mta::make_xspecial(c.orig, c.uid, c.gid, c.target, c.fromuser, uinfo, why),
                  c.result)
            << c.orig << " " << c.uid << " " << c.target;
        if (c.result == mta::XS_OK) {
            EXPECT_EQ(uinfo, c.uinfo);
        } else {
            // Only the presence of a reason is checked, so its wording may change freely.
            EXPECT_FALSE(why.empty());
        }
    }
    std::string uinfo, why;
    // Every part is valid here; the length of the target alone makes it fail.
    EXPECT_EQ(mta::make_xspecial("bob@x", 5, 5, "|" + std::string(500, 'p'), false, uinfo, why),
              mta::XS_BROKEN);
}

}  // namespace
