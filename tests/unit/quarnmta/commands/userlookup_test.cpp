// userlookup_test.cpp - user lookups by every method, their replies, the
// password walk and the password checks.
//
// A lookup starts as the RCPT resolution starts it (the channel's RCPT
// address and counters set, then user_lookup); the tests read the RCPT reply
// written to the channel, the recipient records, the channel's counters and
// pause state, and the log.  The system method walks the real /etc/passwd and
// finds the system's own accounts (root); a virtual domain's own password
// file is written in the test's directory.  Requests to the authentication
// processes are taken by a stand-in queue that keeps them, and answered by
// calling the callback they were queued with, as the lookup service would.
#include "quarnmta/commands/userlookup.h"

#include <crypt.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd_fixture.h"
#include "common/match.h"
#include "common/strings.h"
#include "quarnmta/commands/userlookup_internal.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/lookup_internal.h"
#include "shared/clock.h"

namespace {

using cmdtest::written;
using mta::fwddata;

// One request as the lookup service would receive it. The name and the domain are copied into
// strings, so an entry stays readable however long the test waits before it answers, and fn and n
// are what is needed to answer it later.
struct Asked {
    std::string name;
    mta::lookup_fn fn;
    int n;
    std::string dom;
};
// The requests kept so far, oldest first, shared by every test in the process, which is why SetUp
// empties the list. A reference to an entry goes bad when another request is appended, and a
// callback may append one, so code that calls an entry's fn works on a copy or has no further use
// for the reference.
std::vector<Asked>& asked() {
    static std::vector<Asked> a;
    return a;
}
// While this is true keep_request turns every request away. Tests switch it between two lookups to
// choose which of them finds no room.
bool& queue_full() {
    static bool full = false;
    return full;
}
// Has the signature of the real queueing function and its two results: 1 for a request taken, 0
// for one refused. A refused request leaves no trace in asked(), so the size of that list counts
// the accepted ones.
int keep_request(const char* name, mta::lookup_fn fn, int n, const char* dom) {
    if (queue_full()) return 0;
    asked().push_back({name, fn, n, dom ? dom : ""});
    return 1;
}

// Reads the account from the running system, so expectations about root hold wherever its home is.
// The result is copied at once, because getpwnam returns storage that the next call may overwrite,
// and an unknown user gives an empty string.
std::string home_of(const char* user) {
    const passwd* pw = getpwnam(user);
    return pw ? pw->pw_dir : "";
}
// The group expected in the delivery information when an answer names a uid but no gid. A system
// without a mail group gives 0.
int mail_gid() {
    const group* g = getgrnam("mail");
    return g ? static_cast<int>(g->gr_gid) : 0;
}

// Sets up one channel, kChan, for lookups whose requests can be held back. A test calls lookup()
// to start an RCPT, looks at asked() for what was requested, and calls answer() to finish it. The
// internal and system methods finish within lookup() itself, so their reply is already in its
// result.
class Lookup : public cmdtest::CmdTest {
  protected:
    // The base class comes first, since it makes the directory, channel and log that the rest
    // uses. The settings follow, then the tables made from them, and the method last.
    void SetUp() override {
        CmdTest::SetUp();
        set(qn::M_DROP_PATH, {"/var/mail/"});
        set(qn::M_HOST_DOMAIN, {"mail.example.test", "other.example.test"});
        // The domain matching is reset and prepared again after the host domains are set, as
        // load() does after reading a file. Without this a test could match against the domains of
        // the test before it.
        qn::match_reset_for_test();
        qn::lib_prepdomtable(0);
        // The request list and the full flag are statics that outlive a fixture, so both are put
        // back here.
        asked().clear();
        queue_full() = false;
        mta::userlookup_set_queue_for_test(keep_request);
        // Answers of the password walk are remembered between calls. They are dropped here so that
        // a test which counts walks, or reads their log lines, starts with none.
        mta::userlookup_forget_passwords();
        method("unix_user");
    }
    // The queue function is handed back before the base class tears down, so nothing outside this
    // fixture goes on queueing into asked().
    void TearDown() override {
        mta::userlookup_set_queue_for_test(nullptr);
        qn::match_reset_for_test();
        CmdTest::TearDown();
    }

    // Sets the method and makes it the current one, so a test may switch in the middle. For a word
    // it does not accept, lookup_init prints a message and ends the process with status 1, so such
    // words may only be passed inside an EXPECT_EXIT.
    void method(const char* m) {
        set(qn::M_AUTHENT_METHOD, {m});
        // The pool of processes belongs to the lookup service; these tests
        // answer the requests they queue themselves.
        if (strcasecmp(m, "external") == 0)
            mta::lookup_set_method_for_test(4);
        else
            mta::lookup_init();
    }

    // Replaces the settings with a file's (the legacy vdomain lines are made
    // by the reader); the work and log paths stay.
    void load(const std::string& text) {
        // This drops every setting, including those made by SetUp, which is why the text below
        // repeats a host domain and the drop path. After a load only mail.example.test is a host
        // domain, and the method has to be chosen again.
        qn::qnc_reset_for_test();
        const std::string path = dir_ + "/quarn.conf";
        testutil::write_file(path, "work_path " + work_ + "\nlog_path " + work_ +
                                       "\nhost_domain mail.example.test\ndrop_path /var/mail/\n" +
                                       text);
        // A failed ASSERT in a helper returns from the helper only. The test that called load() is
        // marked as failed but goes on.
        ASSERT_NE(qn::qnc_read(path.c_str()), -1);
        qn::match_reset_for_test();
        qn::lib_prepdomtable(0);
    }

    // Starts the resolution of one RCPT, as RCPT does before it resolves.
    void rcpt(const std::string& addr) {
        // What an earlier lookup wrote is cleared, so the channel's text afterwards belongs to
        // this RCPT alone.
        written()[kChan].clear();
        mta::ChanTxn& t = chan().txn;
        t.e_rcpt.crcpt = "<" + addr + ">";
        t.curruser = addr.substr(0, addr.find('@'));
        // nusers counts the lookups started for the RCPT and upto those answered. The reply may go
        // out when the two are equal, so both must start at zero or an old count would hold it
        // back or release it early.
        t.nusers = t.upto = 0;
        // Records left by the previous RCPT would otherwise be counted by records() and uinfo().
        t.fwdfirst.clear();
        t.revpath = "<sender@remote.test>";
    }

    // Looks addr up for a new RCPT; what the channel received.
    std::string lookup(const std::string& addr, mta::user_handler fn = mta::cmd_user_lookup_norm,
                       int dolower = 0) {
        // The channel state has to be in place before user_lookup, which may finish the whole RCPT
        // before it returns. With the external method the result is empty, since the reply is
        // written only when the answer comes.
        rcpt(addr);
        mta::user_lookup(addr.c_str(), fn, kChan, dolower);
        return written()[kChan];
    }

    // Answers the newest queued request with line; what the channel received.
    std::string answer(const std::string& line) {
        // Cleared first, so the result holds only what this answer caused to be written.
        written()[kChan].clear();
        // The EXPECT records the failure and the test after it keeps back() from being called on
        // an empty vector, which would be undefined.
        EXPECT_FALSE(asked().empty());
        if (asked().empty()) return "";
        // A copy, because the callback may queue a further request, such as the lower-case retry,
        // and the growing vector would move the entry while it is in use.
        const Asked a = asked().back();
        // As the lookup service does before every callback.
        mta::chandoms(a.n) = a.dom;
        a.fn(a.n, line.c_str());
        return written()[kChan];
    }

    // An external lookup of addr answered with line.
    std::string external(const std::string& addr, const std::string& line) {
        // The result of the first step is ignored here: it is empty when the request was queued,
        // and answer() clears the channel before it calls back.
        lookup(addr);
        return answer(line);
    }

    // A channel is paused from the moment a request is out until the last lookup of the RCPT has
    // been answered, so most tests check this beside the reply.
    bool paused() const { return mta::tcp_chan(kChan).state == mta::T_PAUSED; }

    // The records of the chain, oldest first.
    std::vector<fwddata> records() {
        // New records go in at the front of the chain, so the copy is reversed to give the order
        // in which the lookups made them.
        std::vector<fwddata> v(chan().txn.fwdfirst.begin(), chan().txn.fwdfirst.end());
        return {v.rbegin(), v.rend()};
    }
    // The delivery information of the only mailbox record, "" when none.
    std::string uinfo() {
        // A mailbox record is known by the star in its delivery information, which reads user*drop
        // path*forward file*uid/gid. Forwards, refusals and programs have no star there and are
        // passed over.
        std::string u;
        int n = 0;
        for (const fwddata& f : records())
            if (f.uinfo.find('*') != std::string::npos) {
                u = f.uinfo;
                ++n;
            }
        // More than one mailbox would make the returned text ambiguous: the loop keeps the last
        // one it met.
        EXPECT_LE(n, 1);
        return u;
    }
};

const char* const kFound = "250 Command RCPT User found OK\r\n";

// --- the internal method ------------------------------------------------------------------

TEST_F(Lookup, InternalMethodDropPathsByHashLevel) {
    // The internal method consults no account list, so John.Smith is found although no such user
    // exists, and the uid and gid are given as 0/0.
    method("brindle");
    // Level 0 adds no directory. Level 2 adds two, the first two letters of the name in lower
    // case, so John.Smith lands below j/o while the file itself keeps its capitals.
    struct {
        const char* level;
        const char* drop;
    } cases[] = {
        {"0", "/var/mail/John.Smith"},
        {"1", "/var/mail/p/John.Smith"},
        {"2", "/var/mail/j/o/John.Smith"},
        {"3", "/var/mail/n_c2/t0/John.Smith"},
    };
    // One RCPT for each level, with only the setting changed in between. Each lookup has to read
    // the level afresh for the next case to differ.
    for (const auto& c : cases) {
        set(qn::M_HASH_SPOOL, {c.level});
        EXPECT_EQ(lookup("John.Smith@mail.example.test"), kFound) << c.level;
        const std::vector<fwddata> r = records();
        // An ASSERT, because r[0] is read in the lines after it and an empty vector has no such
        // element.
        ASSERT_EQ(r.size(), 1u) << c.level;
        EXPECT_EQ(r[0].path, "John.Smith@mail.example.test");
        EXPECT_EQ(r[0].rcpt, "<John.Smith@mail.example.test>");
        EXPECT_EQ(r[0].uinfo, std::string("John.Smith*") + c.drop + "*" + c.drop + ".fwd*0/0")
            << c.level;
        EXPECT_EQ(r[0].cur, 0);
        // The lookup is counted in both, as started and as answered, even though this method
        // answers at once without queueing anything.
        EXPECT_EQ(chan().txn.nusers, 1);
        EXPECT_EQ(chan().txn.upto, 1);
        EXPECT_FALSE(paused()) << "resumed once every lookup answered";
    }
    EXPECT_NE(log().find("sending brindle lookup +OK John.Smith@mail.example.test "
                         "configJohn.Smith 0/0 to cmd_user_lookup"),
              std::string::npos);
}

// A character listed as invalid is replaced in the path by a comma and its two hexadecimal digits.
// The dot is 2e, so John.Smith becomes John,2eSmith in the drop path and the forward file, while
// the user field keeps the name as it was sent.
TEST_F(Lookup, InternalMethodTakesAnyUserAndEncodesItsName) {
    method("brindle");
    set(qn::M_INVALID_CHARS, {"."});
    EXPECT_EQ(lookup("John.Smith@mail.example.test"), kFound);
    EXPECT_EQ(uinfo(), "John.Smith*/var/mail/John,2eSmith*/var/mail/John,2eSmith.fwd*0/0");
    // A second host domain is the primary one for the lookup.
    set(qn::M_INVALID_CHARS, {});
    // The record keeps the domain the sender used, but the channel's lookup domain becomes the
    // first host domain. The three lines together show that only the lookup is redirected.
    EXPECT_EQ(lookup("bob@other.example.test"), kFound);
    EXPECT_EQ(records()[0].path, "bob@other.example.test");
    EXPECT_EQ(mta::chandoms(kChan), "mail.example.test");
}

// --- the system password file -------------------------------------------------------------

TEST_F(Lookup, UnixMethodFindsTheSystemsAccounts) {
    const std::string home = home_of("root");
    // Checked before the table is built, since an empty home would turn the expected forward file
    // into /.forward and the mismatch would be hard to read.
    ASSERT_FALSE(home.empty());
    struct {
        const char* addr;
        // With unix_case false the walk ignores letter case, so ROOT finds root. With true it
        // compares exactly, and the name is found only by the later lookup in lower case. Either
        // way the delivery information carries the name as the password file spells it.
        bool unix_case;
        const char* reply;
        std::string uinfo;
    } cases[] = {
        {"root@mail.example.test", false, kFound, "root*/var/mail/root*" + home + "/.forward*0/0"},
        {"ROOT@mail.example.test", false, kFound, "root*/var/mail/root*" + home + "/.forward*0/0"},
        // The walk misses, and the system's own lookup lower-cases at last.
        {"Root@mail.example.test", true, kFound, "root*/var/mail/root*" + home + "/.forward*0/0"},
        {"nosuchuser@mail.example.test", false,
         "550 Command RCPT User <nosuchuser@mail.example.test> not OK\r\n", ""},
    };
    for (const auto& c : cases) {
        set(qn::M_UNIX_CASE, {c.unix_case ? "true" : "false"});
        // The count of bad recipients belongs to the session and goes on growing from case to
        // case, so each case looks at the difference.
        const int bad = chan().sess.badrcpts;
        EXPECT_EQ(lookup(c.addr), c.reply) << c.addr;
        EXPECT_EQ(uinfo(), c.uinfo) << c.addr;
        // Only the refused address counts as a bad recipient, and it counts once.
        EXPECT_EQ(chan().sess.badrcpts - bad, c.uinfo.empty() ? 1 : 0) << c.addr;
        EXPECT_FALSE(paused());
    }
    // Read once at the end, since the log gathers the lines of all the cases.
    const std::string l = log();
    EXPECT_NE(l.find("** password walk for root@mail.example.test found 1 hits"),
              std::string::npos);
    EXPECT_NE(l.find("could not get unix passwd for nosuchuser (Password struct NULL)"),
              std::string::npos);
    EXPECT_NE(l.find("Command RCPT <nosuchuser@mail.example.test> NOT OK (no such user)"),
              std::string::npos);
}

// Compare the previous test, where the same user's forward file was .forward in the home
// directory. With this setting the home is left aside and the forward file stays next to the
// mailbox.
TEST_F(Lookup, NoDotforwardKeepsTheDropForwardFile) {
    set(qn::M_NO_DOTFORWARD, {"true"});
    EXPECT_EQ(lookup("root@mail.example.test"), kFound);
    EXPECT_EQ(uinfo(), "root*/var/mail/root*/var/mail/root.fwd*0/0");
}

TEST_F(Lookup, DomainPasswordFile) {
    // The domain's file replaces the system's accounts for addresses in that domain: root is known
    // to the system but not to virt.test.
    const std::string pwfile = dir_ + "/virt.passwd";
    // The rows cover an ordinary entry, a home of -1, which counts as having none so that the
    // forward file falls back to the drop path, and a name listed twice.
    testutil::write_file(pwfile,
                         "alice:secrethash:1001:1001:Alice:/home/alice:/bin/sh\n"
                         "bob:x:1:1::-1:\n"
                         "dup:a:1:1::/home/dup1:\n"
                         "dup:b:1:1::/home/dup2:\n");
    struct stat st {};
    ASSERT_EQ(stat(pwfile.c_str(), &st), 0);
    // Mail for the domain is delivered as the owner of its password file, not with the ids in the
    // row: alice's row says 1001, and the expected text has the file's own uid and gid.
    const std::string ug = std::to_string(st.st_uid) + "/" + std::to_string(st.st_gid);
    set(qn::M_VDOMAIN_PASSWD, {"other.test /nonexistent", ("Virt.Test " + pwfile).c_str()});
    // The domain is set as Virt.Test and asked for as virt.test, so the cases also show that its
    // letter case does not matter.
    struct {
        const char* addr;
        std::string uinfo;  // "" not found
    } cases[] = {
        {"alice@virt.test", "alice*/var/mail/alice*/home/alice/.forward*" + ug},
        {"ALICE@virt.test", "alice*/var/mail/alice*/home/alice/.forward*" + ug},
        {"bob@virt.test", "bob*/var/mail/bob*/var/mail/bob.fwd*" + ug},
        {"dup@virt.test", "dup*/var/mail/dup*/home/dup1/.forward*" + ug},
        {"root@virt.test", ""},
    };
    // The dup rows show that the first entry is used, with home /home/dup1, although the walk goes
    // on to the end and logs both hits.
    for (const auto& c : cases) {
        lookup(c.addr);
        EXPECT_EQ(uinfo(), c.uinfo) << c.addr;
    }
    EXPECT_NE(log().find("** vdomain password walk for dup@virt.test found 2 hits"),
              std::string::npos);

    // A domain's own file that cannot be opened knows nobody.
    std::string user = "alice";
    // The user is passed by reference because the function may rewrite it, so it has to be a
    // variable and not a literal.
    EXPECT_FALSE(mta::mygetpwnam(user, "other.test").has_value());
    EXPECT_NE(log().find("** couldn't open /nonexistent, using plain old getpwnam"),
              std::string::npos);
}

TEST_F(Lookup, VirtualDomainPrefixes) {
    // p1 has a drop directory of its own and p2 has none, which separates the two sources of the
    // path in the cases below.
    load(
        "vdomain p1 10.0.0.5 virt.example /drop/v1\n"
        "vdomain p2 10.0.0.6 nodrop.example\n");
    // Reading the file replaced the settings SetUp had made, so the method is chosen after load()
    // and not before it.
    method("brindle");
    // The prefix goes before whatever name was sent, without looking whether it is there already:
    // p1_bob becomes p1_p1_bob. If it were skipped, bob and p1_bob would share one mailbox.
    struct {
        const char* addr;
        const char* drop_prefix;
        const char* drop;
    } cases[] = {
        {"bob@virt.example", "true", "/drop/v1/p1_bob"},
        // The lookup names the mailbox, prefixed or not: the prefix comes first.
        {"p1_bob@virt.example", "true", "/drop/v1/p1_p1_bob"},
        {"bob@virt.example", "false", "/drop/v1/bob"},
        // No drop directory of its own: the configured one, not the root.
        {"bob@nodrop.example", "true", "/var/mail/p2_bob"},
    };
    for (const auto& c : cases) {
        set(qn::M_DROP_PREFIX, {c.drop_prefix});
        EXPECT_EQ(lookup(c.addr), kFound) << c.addr;
        const std::string u = uinfo();
        EXPECT_EQ(u.substr(0, u.find('*', u.find('*') + 1)),
                  std::string(c.addr).substr(0, std::string(c.addr).find('@')) + "*" + c.drop)
            << c.addr;
    }

    // The prefix is put on in place. The second call names a domain without one and must leave the
    // string as it is.
    std::string user = "bob";
    mta::user_addprefix(user, "virt.example");
    EXPECT_EQ(user, "p1_bob");
    mta::user_addprefix(user, "mail.example.test");
    EXPECT_EQ(user, "p1_bob");

    // The system method asks for the prefixed name.
    method("unix_user");
    // No system account is called p1_bob, so the address is refused. The reply quotes the address
    // as sent, and only the log shows the name that was looked for.
    EXPECT_EQ(lookup("bob@virt.example"), "550 Command RCPT User <bob@virt.example> not OK\r\n");
    EXPECT_NE(log().find("could not get unix passwd for p1_bob"), std::string::npos);
    // The external method too, unless the domain goes with the name.
    method("external");
    lookup("bob@virt.example");
    // The earlier methods queue nothing, so this request is the first in the list and can be read
    // by index.
    ASSERT_EQ(asked().size(), 1u);
    EXPECT_EQ(asked()[0].name, "lookup p1_bob");
    EXPECT_EQ(asked()[0].dom, "virt.example");
}

// --- drop paths from the settings ------------------------------------------------------------

TEST_F(Lookup, DropPathsFromTheSettings) {
    method("brindle");
    // Cases with ~ expect the path below root's real home, so that home is read from the system.
    const std::string home = home_of("root");
    // The settings are a list and not a map because one id may occur twice, as with the two
    // alternative drop paths.
    struct Case {
        std::vector<std::pair<int, const char*>> settings;
        const char* addr;
        std::string drop;  // "" refused as unknown
    };
    // A path ending in a slash is a directory and gets the user name added, so /srv/$user$/box/
    // gives /srv/bob/box/bob, whereas ~/mbox is used as it stands. Maildirs get the suffix .mdir
    // unless the suffix setting is off. A hash level of 7 is not one of the known levels, and the
    // address is refused instead of being delivered to some default place.
    const Case cases[] = {
        {{{qn::M_DROP_PATH, "/srv/$user$/box/"}}, "bob@mail.example.test", "/srv/bob/box/bob"},
        {{{qn::M_ALT_DROP_PATH, "*.alt.test /alt/"}, {qn::M_ALT_DROP_PATH, "x.alt.test /alt2/"}},
         "bob@x.alt.test",
         "/alt2/bob"},
        {{{qn::M_ALT_DROP_PATH, "*.alt.test /alt/"}}, "bob@mail.example.test", "/var/mail/bob"},
        {{{qn::M_USE_MAILDIR, "true"}}, "bob@mail.example.test", "/var/mail/bob.mdir"},
        {{{qn::M_USE_MAILDIR, "true"}, {qn::M_MAILDIR_USESUFFIX, "false"}},
         "bob@mail.example.test",
         "/var/mail/bob"},
        {{{qn::M_USE_MAILDIR, "true"}, {qn::M_MAILDIR_HOME, "/home/$user/Maildir"}},
         "bob@mail.example.test",
         "/home/bob/Maildir.mdir"},
        {{{qn::M_USE_MAILDIR, "true"},
          {qn::M_MAILDIR_HOME, "/m/"},
          {qn::M_MAILDIR_ALTHOME, "*.alt.test /alt/maildirs/"},
          {qn::M_HASH_SPOOL, "2"}},
         "bob@x.alt.test",
         "/alt/maildirs/b/o/bob.mdir"},
        {{{qn::M_USE_MAILDIR, "true"}, {qn::M_MAILDIR_HOME, "/m"}},
         "bob@mail.example.test",
         "/m/bob.mdir"},
        {{{qn::M_DROP_PATH, "~/mbox"}}, "root@mail.example.test", home + "/mbox"},
        {{{qn::M_DROP_PATH, "~/Maildir/"}}, "root@mail.example.test", home + "/Maildir"},
        // Without a home every such user would share one relative path.
        {{{qn::M_DROP_PATH, "~/mbox"}}, "nosuchuser@mail.example.test", ""},
        {{{qn::M_HASH_SPOOL, "7"}}, "bob@mail.example.test", ""},
    };
    for (const auto& c : cases) {
        // Every setting that a case can make is removed first, so none carries over from the case
        // before. The plain drop path is then put back as the default.
        for (const int id :
             {qn::M_DROP_PATH, qn::M_ALT_DROP_PATH, qn::M_USE_MAILDIR, qn::M_MAILDIR_USESUFFIX,
              qn::M_MAILDIR_HOME, qn::M_MAILDIR_ALTHOME, qn::M_HASH_SPOOL})
            qn::qnc_remove(id);
        set(qn::M_DROP_PATH, {"/var/mail/"});
        for (const auto& [id, v] : c.settings) {
            // qnc_putn adds a value beside those already there, which the two alternative paths
            // need. A drop path in a case has to replace the default, so the old one is removed
            // first.
            if (id == qn::M_DROP_PATH) qn::qnc_remove(id);
            qn::qnc_putn(id, v);
        }
        const std::string out = lookup(c.addr);
        const std::string u = uinfo();
        // Refused cases end here, because without delivery information there is no path to cut out
        // below.
        if (c.drop.empty()) {
            EXPECT_EQ(out.substr(0, 4), "550 ") << c.addr << " " << c.settings[0].second;
            EXPECT_EQ(u, "");
            continue;
        }
        EXPECT_EQ(out, kFound) << c.settings[0].second;
        const size_t s1 = u.find('*');
        EXPECT_EQ(u.substr(s1 + 1, u.find('*', s1 + 1) - s1 - 1), c.drop) << c.settings[0].second;
    }
}

// --- the authentication processes: requests --------------------------------------------------

TEST_F(Lookup, ExternalRequestLines) {
    method("external");
    // The request is the line sent to the authentication process and dom is the lookup domain that
    // goes with it. The two are separate: the domain is known to the channel even when the line
    // carries only the name.
    struct Case {
        std::vector<std::pair<int, const char*>> settings;
        const char* addr;
        int dolower;
        const char* request;
        const char* dom;
    };
    const Case cases[] = {
        {{}, "bob@mail.example.test", 0, "lookup bob", "mail.example.test"},
        {{}, "Bob@Mail.Example.Test", 1, "lookup bob", "mail.example.test"},
        {{}, "Bob@Mail.Example.Test", 0, "lookup Bob", "mail.example.test"},
        {{}, "bob", 0, "lookup bob", "mail.example.test"},
        {{{qn::M_AUTHENT_DOMAIN, "true"}},
         "bob@mail.example.test",
         0,
         "lookup bob@mail.example.test",
         "mail.example.test"},
        {{{qn::M_AUTHENT_DOMAIN, "true"}},
         "bob@other.example.test",
         0,
         "lookup bob@mail.example.test",
         "mail.example.test"},
        {{{qn::M_AUTHENT_DOMAIN, "true"}, {qn::M_AUTHENT_DOMAIN_LEGACY, "true"}},
         "bob@mail.example.test",
         0,
         "lookup bob",
         "mail.example.test"},
        {{{qn::M_AUTHENT_DOMAIN, "true"}, {qn::M_AUTHENT_DOMAIN_LEGACY, "true"}},
         "bob@remote.test",
         0,
         "lookup bob@remote.test",
         "remote.test"},
        {{{qn::M_PRESERVE_DOMAIN, "true"}},
         "bob@other.example.test",
         0,
         "lookup bob@other.example.test",
         "other.example.test"},
        {{{qn::M_AUTH_APPEND, "from"}},
         "bob@mail.example.test",
         0,
         "lookup bob mailfrom=<sender@remote.test>",
         "mail.example.test"},
        {{{qn::M_AUTH_APPEND, "other"}},
         "bob@mail.example.test",
         0,
         "lookup bob",
         "mail.example.test"},
    };
    for (const auto& c : cases) {
        // Only these four settings influence the line in this test, and each case starts with none
        // of them set.
        for (const int id : {qn::M_AUTHENT_DOMAIN, qn::M_AUTHENT_DOMAIN_LEGACY,
                             qn::M_PRESERVE_DOMAIN, qn::M_AUTH_APPEND})
            qn::qnc_remove(id);
        for (const auto& [id, v] : c.settings) qn::qnc_putn(id, v);
        // Emptied for each case, so that index 0 below is this case's request.
        asked().clear();
        EXPECT_EQ(lookup(c.addr, mta::cmd_user_lookup_norm, c.dolower), "") << c.addr;
        ASSERT_EQ(asked().size(), 1u) << c.addr;
        EXPECT_EQ(asked()[0].name, c.request) << c.addr;
        EXPECT_EQ(asked()[0].dom, c.dom) << c.addr;
        EXPECT_EQ(asked()[0].n, kChan);
        // The queued callback is not the handler itself but a slot that leads to it. This asks
        // which handler the slot of the channel is holding.
        EXPECT_EQ(mta::user_lookup_waiting(kChan, asked()[0].fn), mta::cmd_user_lookup_norm);
        EXPECT_TRUE(paused()) << "paused until the answer comes";
        // One lookup started and none answered: this difference is what keeps the RCPT open.
        EXPECT_EQ(chan().txn.nusers, 1);
        EXPECT_EQ(chan().txn.upto, 0);
    }
}

TEST_F(Lookup, NamesThatCannotBeAskedForAreUnknown) {
    method("external");
    set(qn::M_AUTH_APPEND, {"FROM"});
    // A request is one line of words, so a blank or a line end in the name would change its
    // meaning. The third case is joined from two strings because a b right after \x01 would be
    // read as another hexadecimal digit. The last one makes a line of 102 bytes before any sender
    // is added, which is more than fits.
    struct {
        std::string addr;
        const char* why;
    } cases[] = {
        {"\"a b\"@mail.example.test", "the name holds a blank or a control byte"},
        {std::string("a\rb@mail.example.test"), "the name holds a blank or a control byte"},
        {std::string("a\x01") + "b@mail.example.test", "the name holds a blank or a control byte"},
        {std::string(95, 'x') + "@mail.example.test", "the request would be cut"},
    };
    for (const auto& c : cases) {
        asked().clear();
        // The reply shows the address with its control bytes made printable, otherwise the
        // carriage return would go out to the client inside the reply line.
        EXPECT_EQ(lookup(c.addr),
                  "550 Command RCPT User <" + qn::printable(c.addr) + "> not OK\r\n")
            << c.why;
        // The refusal comes before queueing, so the authentication process does not see such a
        // name, and with no request out the channel must not be left waiting.
        EXPECT_TRUE(asked().empty()) << c.why;
        EXPECT_TRUE(records().empty());
        EXPECT_FALSE(paused());
        EXPECT_NE(log().find(c.why), std::string::npos);
    }
    // A sender that would not fit whole is left out, the user is still asked.
    asked().clear();
    // The steps of lookup() are taken one by one here, because rcpt() sets the sender itself and
    // the long one has to be put in after it. With the sender the line would be 124 bytes, so it
    // goes out as "lookup bob" alone.
    rcpt("bob@mail.example.test");
    chan().txn.revpath = "<" + std::string(90, 's') + "@remote.test>";
    mta::user_lookup("bob@mail.example.test", mta::cmd_user_lookup_norm, kChan, 0);
    ASSERT_EQ(asked().size(), 1u);
    EXPECT_EQ(asked()[0].name, "lookup bob");
}

TEST_F(Lookup, AFullQueueIsATemporaryFailure) {
    method("external");
    // Set before the lookup, so the very first request is turned away while nothing else is out
    // that could bring room later.
    queue_full() = true;
    // The reply is a 450, which asks the sender to try again. A 550 would tell it that the user
    // does not exist, which nobody has established.
    EXPECT_EQ(lookup("bob@mail.example.test"),
              "450 Command RCPT User not OK. User database is down or broken. Try again "
              "later.\r\n");
    EXPECT_FALSE(paused()) << "a refused request must not leave the channel paused";
    EXPECT_NE(log().find("Lookup queue is full, bob not asked"), std::string::npos);
}

TEST_F(Lookup, LookupsWithoutRoomWaitForItAndFailOnlyWhenNoneCanCome) {
    method("external");
    // More lookups for one RCPT than a channel has callbacks: the rest wait
    // with the channel paused, and are asked as answers free callbacks.
    rcpt("crowd@mail.example.test");
    // The number must exceed the 256 callbacks of a channel. With 300, the first 256 are asked at
    // once and 44 are held.
    const int n = 300;
    for (int i = 0; i < n; ++i)
        mta::user_lookup(("u" + std::to_string(i) + "@mail.example.test").c_str(),
                         mta::cmd_user_lookup_norm, kChan, 0);
    EXPECT_EQ(asked().size(), 256u);
    EXPECT_EQ(mta::user_lookup_held(kChan), n - 256);
    // The list grows while the loop runs: each answer frees a callback and a held lookup takes it,
    // so the loop goes through all 300 and not just the first 256. The size must therefore be read
    // again in each round.
    for (size_t k = 0; k < asked().size(); ++k) {
        // Checked before each answer, the last one included, so the reply can only have been
        // written by the final callback.
        EXPECT_EQ(written()[kChan], "") << k;
        EXPECT_TRUE(paused()) << k;
        // Copied because the callback appends the next held request, and the vector may move its
        // entries when it grows.
        const Asked a = asked()[k];
        mta::chandoms(a.n) = a.dom;
        // Dropping the first seven characters removes "lookup ", so "lookup u12" is answered with
        // +OK u12.
        a.fn(a.n, ("+OK " + a.name.substr(7) + " config 1/1").c_str());
    }
    // Everything held was asked in the end, and each answer made a record of its own. The single
    // reply covers all of them.
    EXPECT_EQ(asked().size(), static_cast<size_t>(n));
    EXPECT_EQ(mta::user_lookup_held(kChan), 0);
    EXPECT_EQ(written()[kChan], kFound);
    EXPECT_EQ(records().size(), static_cast<size_t>(n));
    EXPECT_FALSE(paused());

    // A full request queue: the second lookup waits for the first one's
    // answer; when that brings no room and nothing else is out, it fails,
    // and the RCPT with it, with nothing kept.
    asked().clear();
    rcpt("two@mail.example.test");
    mta::user_lookup("ann@mail.example.test", mta::cmd_user_lookup_norm, kChan, 0);
    // Filled only after ann's request was taken, so bea finds no room while one answer is still to
    // come. That is the condition for being held and not failed.
    queue_full() = true;
    mta::user_lookup("bea@mail.example.test", mta::cmd_user_lookup_norm, kChan, 0);
    EXPECT_EQ(mta::user_lookup_held(kChan), 1);
    // The answer for ann is good, yet the reply is 450: bea was tried again, found the queue full,
    // and nothing else was out to wait for. Keeping ann's record would deliver her mail now and a
    // second time when the sender retries.
    EXPECT_EQ(answer("+OK ann config 1/1"),
              "450 Command RCPT User not OK. User database is down or broken. Try again "
              "later.\r\n");
    EXPECT_TRUE(records().empty());
    EXPECT_FALSE(paused());
    // The same with room again by then: both are taken.
    queue_full() = false;
    asked().clear();
    rcpt("two@mail.example.test");
    mta::user_lookup("ann@mail.example.test", mta::cmd_user_lookup_norm, kChan, 0);
    queue_full() = true;
    mta::user_lookup("bea@mail.example.test", mta::cmd_user_lookup_norm, kChan, 0);
    // Room must be back before ann is answered, since the held lookup is tried again from within
    // that answer.
    queue_full() = false;
    // Empty, because bea is now out and the RCPT still waits for her.
    EXPECT_EQ(answer("+OK ann config 1/1"), "");
    EXPECT_EQ(asked().back().name, "lookup bea");
    EXPECT_EQ(answer("+OK bea config 1/1"), kFound);
    EXPECT_EQ(records().size(), 2u);

    // What a connection that went left waiting holds up nobody after it.
    asked().clear();
    rcpt("two@mail.example.test");
    mta::user_lookup("ann@mail.example.test", mta::cmd_user_lookup_norm, kChan, 0);
    queue_full() = true;
    mta::user_lookup("bea@mail.example.test", mta::cmd_user_lookup_norm, kChan, 0);
    queue_full() = false;
    EXPECT_EQ(mta::user_lookup_held(kChan), 1);
    // The generation number tells one connection on a channel from the next. Raising it makes
    // bea's held lookup belong to a connection that is gone.
    mta::tcp_chan(kChan).gen++;
    rcpt("carol@mail.example.test");
    mta::user_lookup("carol@mail.example.test", mta::cmd_user_lookup_norm, kChan, 0);
    // Starting carol's lookup cleared out bea's. Had it stayed, carol's reply would have waited
    // for a lookup of somebody else's RCPT.
    EXPECT_EQ(mta::user_lookup_held(kChan), 0);
    EXPECT_EQ(asked().back().name, "lookup carol");
    EXPECT_EQ(answer("+OK carol config 1/1"), kFound);
}

// --- the authentication processes: answers -----------------------------------------------------

TEST_F(Lookup, ExternalAnswersAndAttributes) {
    method("external");
    // Needed for the two answers that give 1000 without a slash. The second of them also has an
    // attribute after the uid, which must not be taken for the group.
    const std::string mg = std::to_string(mail_gid());
    // quota and maxmsg are in bytes, with 0 for an answer that sets none. vscan is what the
    // channel's scan flag must be after the answer.
    struct Case {
        std::vector<std::pair<int, const char*>> settings;
        const char* answer;
        std::string uinfo;
        int quota;
        int maxmsg;
        int vscan;
    };
    // The third word of an answer is either a path or config with an optional name: configshared
    // keeps the user bob but drops into /var/mail/shared. In sizes k is 1024, so 2m is 2097152. A
    // number without a letter in a group quota counts in k, so "st* 10" gives 10240, and the limit
    // of 5k that cuts the user's own 10k to 5120 does not apply to it.
    const Case cases[] = {
        {{}, "+OK bob config 1000/100\n", "bob*/var/mail/bob*/var/mail/bob.fwd*1000/100", 0, 0, 0},
        {{}, "+OK bob config 1000", "bob*/var/mail/bob*/var/mail/bob.fwd*1000/" + mg, 0, 0, 0},
        {{},
         "+OK bob config 1000 home=\"/x/y\"",
         "bob*/var/mail/bob*/var/mail/bob.fwd*1000/" + mg,
         0,
         0,
         0},
        {{}, "+OK bob configshared 5/6", "bob*/var/mail/shared*/var/mail/shared.fwd*5/6", 0, 0, 0},
        {{},
         "+OK bob /home/bob/Mailbox 5/6",
         "bob*/home/bob/Mailbox*/home/bob/Mailbox.fwd*5/6",
         0,
         0,
         0},
        {{{qn::M_USE_MAILDIR, "true"}},
         "+OK bob /home/bob/Maildir 5/6",
         "bob*/home/bob/Maildir.mdir*/home/bob/Maildir.mdir.fwd*5/6",
         0,
         0,
         0},
        {{},
         "+OK bob config 1/1 quota=\"2m\"",
         "bob*/var/mail/bob*/var/mail/bob.fwd*1/1",
         2097152,
         0,
         0},
        {{},
         "+OK bob config 1/1 quota=\"-300\"",
         "bob*/var/mail/bob*/var/mail/bob.fwd*1/1",
         300,
         0,
         0},
        {{{qn::M_MAX_AUTH_QUOTA, "5k"}},
         "+OK bob config 1/1 quota=\"10k\"",
         "bob*/var/mail/bob*/var/mail/bob.fwd*1/1",
         5120,
         0,
         0},
        {{{qn::M_QROUP_QUOTA, "st* 10"}, {qn::M_MAX_AUTH_QUOTA, "5k"}},
         "+OK bob config 1/1 group=\"staff\"",
         "bob*/var/mail/bob*/var/mail/bob.fwd*1/1",
         10240,
         0,
         0},
        {{{qn::M_QROUP_QUOTA, "x* 1m"}, {qn::M_QROUP_QUOTA, "st* 3m"}},
         "+OK bob config 1/1 group=\"staff\" group=\"xtra\"",
         "bob*/var/mail/bob*/var/mail/bob.fwd*1/1",
         1048576,
         0,
         0},
        {{},
         "+OK bob config 1/1 maxmsgsize=\"1m\" vscan=\"TRUE\"",
         "bob*/var/mail/bob*/var/mail/bob.fwd*1/1",
         0,
         1048576,
         1},
        {{},
         "+OK bob config 1/1 vscan=\"no\" xquota=\"9\"",
         "bob*/var/mail/bob*/var/mail/bob.fwd*1/1",
         0,
         0,
         0},
        {{}, "+OK bob@virt.test config 1/1", "bob*/var/mail/bob*/var/mail/bob.fwd*1/1", 0, 0, 0},
    };
    for (const auto& c : cases) {
        for (const int id : {qn::M_USE_MAILDIR, qn::M_MAX_AUTH_QUOTA, qn::M_QROUP_QUOTA})
            qn::qnc_remove(id);
        for (const auto& [id, v] : c.settings) qn::qnc_putn(id, v);
        // Cleared by hand, since rcpt() leaves this flag alone and a case that asks for no scan
        // would see the one set before it.
        chan().txn.gotvscan = 0;
        EXPECT_EQ(external("bob@mail.example.test", c.answer), kFound) << c.answer;
        const std::vector<fwddata> r = records();
        ASSERT_EQ(r.size(), 1u) << c.answer;
        EXPECT_EQ(r[0].uinfo, c.uinfo) << c.answer;
        EXPECT_EQ(r[0].quota, c.quota) << c.answer;
        EXPECT_EQ(r[0].maxmsg, c.maxmsg) << c.answer;
        EXPECT_EQ(chan().txn.gotvscan, c.vscan) << c.answer;
        EXPECT_FALSE(paused());
    }
    const std::string l = log();
    EXPECT_NE(l.find("Got capped quota=5120 for user bob"), std::string::npos);
    EXPECT_NE(l.find("Got group=staff for user bob"), std::string::npos);
    EXPECT_NE(l.find("User bob requested virus scan"), std::string::npos);
    EXPECT_NE(l.find("Got maxmsgsize=1048576 for user bob"), std::string::npos);
    EXPECT_NE(l.find("Lookup domain is mail.example.test"), std::string::npos);
}

TEST_F(Lookup, DropWordThatIsAnAddressForwards) {
    method("external");
    // The drop word holds an @ but is no path, so it becomes a forward. The record's path is the
    // target in angle brackets and there is no delivery information, because nothing is put into a
    // local mailbox.
    EXPECT_EQ(external("bob@mail.example.test", "+OK bob bob@elsewhere.test 1/1"), kFound);
    const std::vector<fwddata> r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "<bob@elsewhere.test>");
    EXPECT_EQ(r[0].uinfo, "");
}

TEST_F(Lookup, ForwardAttribute) {
    method("external");
    // Each case gives the fwd attribute of bob's answer and the records it must lead to. A path in
    // angle brackets is a forward, and a plain bob is his own mailbox.
    struct Case {
        std::vector<std::pair<int, const char*>> settings;
        const char* fwd;
        std::vector<std::string> paths;  // records, oldest first
    };
    // $user keeps a copy in the mailbox, and its record comes after the forwards wherever it
    // stands in the list. Blanks and empty entries between commas are skipped. Of the settings,
    // the default applies when the answer names no target, the override replaces the targets,
    // append adds to them, and a user matched by the exempt setting keeps his own targets despite
    // the override.
    const Case cases[] = {
        {{}, "$user,alice@remote.test", {"<alice@remote.test>", "bob"}},
        {{},
         " alice@remote.test , ,carol@remote.test",
         {"<alice@remote.test>", "<carol@remote.test>"}},
        {{}, "|/usr/bin/prog", {"<|/usr/bin/prog>"}},
        {{}, "", {"bob"}},
        // Nothing usable among the targets: the mail stays in the mailbox.
        {{}, "$weird", {"bob"}},
        // A bare name is a user of the forwarding user's domain.
        {{}, "$weird,plain", {"<plain@mail.example.test>"}},
        {{{qn::M_USRFWD_DEFAULT, "*@mail.example.test alice@remote.test"}},
         "",
         {"<alice@remote.test>"}},
        {{{qn::M_USRFWD_OVERRIDE, "bob@* carol@remote.test"}},
         "alice@remote.test",
         {"<carol@remote.test>"}},
        {{{qn::M_USRFWD_APPEND, "bob@* $user"}},
         "alice@remote.test",
         {"<alice@remote.test>", "bob"}},
        {{{qn::M_USRFWD_EXEMPT, "bob@*"}, {qn::M_USRFWD_OVERRIDE, "bob@* carol@remote.test"}},
         "alice@remote.test",
         {"<alice@remote.test>"}},
    };
    for (const auto& c : cases) {
        // All four rules are removed before each case, as a leftover override would change the
        // targets of the next one.
        for (const int id : {qn::M_USRFWD_DEFAULT, qn::M_USRFWD_OVERRIDE, qn::M_USRFWD_APPEND,
                             qn::M_USRFWD_EXEMPT})
            qn::qnc_remove(id);
        for (const auto& [id, v] : c.settings) qn::qnc_putn(id, v);
        EXPECT_EQ(external("bob@mail.example.test",
                           std::string("+OK bob config 1000/100 fwd=\"") + c.fwd + "\""),
                  kFound)
            << c.fwd;
        std::vector<std::string> paths;
        for (const fwddata& f : records()) paths.push_back(f.path);
        EXPECT_EQ(paths, c.paths) << c.fwd;
    }
    EXPECT_EQ(external("bob@mail.example.test", "+OK bob config 1000/100 fwd=\"|/usr/bin/prog\""),
              kFound);
    // A program target has delivery information of another shape than a mailbox: the user, the uid
    // and gid to run with, the command and the domain. It contains no star, so uinfo() does not
    // take it for a mailbox.
    EXPECT_EQ(records()[0].uinfo, "xspecial bob 1000/100 |/usr/bin/prog|mail.example.test");
    EXPECT_NE(log().find("Got fwd=\"|/usr/bin/prog\" for user bob"), std::string::npos);
}

TEST_F(Lookup, StaleUsers) {
    method("external");
    // The clock is fixed at 1000000 seconds so that the ages in the cases are exact.
    qn::clock_set_for_test(1000000);
    struct Case {
        const char* setting;
        const char* delay;
        const char* attrs;
        std::string reply;
        int rcptaction;
        size_t records;
    };
    // The limit itself counts as stale: a login at 999900 is 100 seconds old and vanishes, one at
    // 999901 is 99 seconds old and is delivered. An answer without a last login is stale as well.
    // An action that is not known, or a limit of 0, turns the check off, and the user is simply
    // found.
    const Case cases[] = {
        {"100 vanish", "false", "lastlogin=\"999900\"",
         "250 Command RCPT User <bob@mail.example.test> good\r\n", 2, 0},
        {"100 vanish", "false", "lastlogin=\"999901\"", kFound, 0, 1},
        {"100 Reject", "false", "", "550 Command RCPT User <bob@mail.example.test> not OK.\r\n", 0,
         0},
        {"100 reject", "true", "lastlogin=\"5\"", "250 Command RCPT accepted\r\n", 0, 1},
        {"100 other", "false", "lastlogin=\"5\"", kFound, 0, 1},
        {"0 reject", "false", "lastlogin=\"5\"", kFound, 0, 1},
    };
    for (const auto& c : cases) {
        set(qn::M_CHECK_LAST_LOGIN, {c.setting});
        set(qn::M_DELAY_BADRCPT, {c.delay});
        // Set back by hand, since only the vanish case writes it and the value would stay for the
        // cases after it.
        chan().txn.rcptaction = 0;
        EXPECT_EQ(external("bob@mail.example.test", std::string("+OK bob config 1/1 ") + c.attrs),
                  c.reply)
            << c.setting << " " << c.attrs;
        EXPECT_EQ(chan().txn.rcptaction, c.rcptaction) << c.setting;
        EXPECT_EQ(records().size(), c.records) << c.setting;
        // With delayed refusals the address is accepted for now, and the record carries the error
        // text in place of delivery information, so the failure can be reported later.
        if (c.reply == "250 Command RCPT accepted\r\n") {
            EXPECT_EQ(records()[0].uinfo, "501 Unknown recipient");
        }
        EXPECT_FALSE(paused());
    }
    EXPECT_NE(log().find("Command RCPT <bob@mail.example.test> NOT OK (user stale)"),
              std::string::npos);
}

TEST_F(Lookup, NotFoundAndBrokenAnswers) {
    method("external");
    const std::string who = "<bob@mail.example.test>";
    // The fallback is the address that takes mail for unknown users, and empty means there is
    // none. refused is the error text of a record made for a delayed refusal.
    struct Case {
        const char* answer;
        const char* delay;
        const char* fallback;
        std::string reply;
        std::string refused;  // uinfo of a refused record
        int badrcpts;
    };
    // Only an -ERR says that the user is unknown, and only it is counted, delayed or sent to the
    // fallback. A -DEAD answer and one that cannot be parsed both lead to a 450, with slightly
    // different texts: the first blames the database, the second names the address.
    const Case cases[] = {
        {"-ERR bob not found\n", "false", "", "550 Command RCPT User " + who + " not OK\r\n", "",
         1},
        {"-ERR bob not found", "true", "", "250 Command RCPT accepted\r\n", "501 Unknown recipient",
         0},
        {"-DEAD XXX AUTHENT PROCESS TIMEOUT", "false", "",
         "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n", "",
         0},
        // A lookup that could not answer is tried again, never reported as
        // refused (the sender would have to send it again by hand).
        {"-DEAD XXX AUTHENT PROCESS DIED", "true", "",
         "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n", "",
         0},
        {"-DEAD Authent process confused", "false", "",
         "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n", "",
         0},
        {"+OK bob", "false", "", "450 Command RCPT User " + who + " not OK\r\n", "", 0},
        {"hello to you all", "true", "", "450 Command RCPT User " + who + " not OK\r\n", "", 0},
        {"-ERR bob not found", "false", "<f@b.test>", "250 Command RCPT Address OK\r\n", "", 0},
        // The fallback stands for an unknown user, not for a broken answer.
        {"junk", "false", "<f@b.test>", "450 Command RCPT User " + who + " not OK\r\n", "", 0},
        {"-DEAD XXX AUTHENT PROCESS TIMEOUT", "false", "<f@b.test>",
         "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n", "",
         0},
    };
    for (const auto& c : cases) {
        set(qn::M_DELAY_BADRCPT, {c.delay});
        const int bad = chan().sess.badrcpts;
        lookup("bob@mail.example.test");
        // Assigned for every case, the empty string included, because rcpt() does not clear it. It
        // has to be there before the answer, which is when it is read.
        chan().txn.fallback = c.fallback;
        EXPECT_EQ(answer(c.answer), c.reply) << c.answer;
        EXPECT_EQ(chan().sess.badrcpts - bad, c.badrcpts) << c.answer;
        const std::vector<fwddata> r = records();
        // The first condition alone is not enough: two cases have a fallback and are still
        // answered with 450, and those belong to the branch that expects no record.
        if (c.fallback[0] && c.reply[0] == '2') {
            // The fallback address takes the recipient.
            ASSERT_EQ(r.size(), 1u) << c.answer;
            EXPECT_EQ(r[0].path, c.fallback);
            EXPECT_EQ(r[0].uinfo, "");
        } else if (c.refused.empty()) {
            EXPECT_TRUE(r.empty()) << c.answer;
        } else {
            ASSERT_EQ(r.size(), 1u) << c.answer;
            EXPECT_EQ(r[0].path, who);
            EXPECT_EQ(r[0].uinfo, c.refused);
            // These two values mark the refused record, unlike a found mailbox, whose cur is 0.
            EXPECT_EQ(r[0].cur, 1);
            EXPECT_EQ(r[0].rty, 1);
        }
        // The current user is cleared however the lookup ended, so the next RCPT cannot pick up
        // the name.
        EXPECT_TRUE(chan().txn.curruser.empty()) << c.answer;
        EXPECT_FALSE(paused()) << c.answer;
    }
    const std::string l = log();
    EXPECT_NE(l.find("Invalid authent response (+OK bob)"), std::string::npos);
    EXPECT_NE(l.find("Command RCPT NOT OK (auth process timedout or dead)"), std::string::npos);
    EXPECT_NE(l.find("Command RCPT OK (got fallback address)"), std::string::npos);
    EXPECT_NE(l.find("delayed DSN for <bob@mail.example.test>/<sender@remote.test>"),
              std::string::npos);
}

TEST_F(Lookup, AnRcptIsAnsweredOnceAllItsLookupsAreIn) {
    method("external");
    const char* const dead = "-DEAD XXX AUTHENT PROCESS TIMEOUT";
    // records lists the paths in the order the answers came in. Alice is answered first, so with
    // both found she stands before bob.
    struct Case {
        const char* bob;    // the answer to the first lookup
        const char* alice;  // the answer to the second, which comes first
        std::string reply;
        std::vector<std::string> records;
        int badrcpts;
    };
    // One found user is enough to accept the RCPT, and a temporary failure outweighs it. When
    // nobody is found, the reply is the one for the address in the RCPT, and it adds one to the
    // bad recipients and not two.
    const Case cases[] = {
        // Found by a later lookup: taken, never refused beside its record.
        {"+OK bob config 1/1", "-ERR alice not found", kFound, {"bob"}, 0},
        {"-ERR bob not found", "+OK alice config 1/1", kFound, {"alice"}, 0},
        {"+OK bob config 1/1", "+OK alice config 1/1", kFound, {"alice", "bob"}, 0},
        // A lookup that failed: tried again, and nothing of it is kept.
        {"+OK bob config 1/1",
         dead,
         "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n",
         {},
         0},
        {dead,
         "+OK alice config 1/1",
         "450 Command RCPT User not OK. User database is down or broken. Try again later.\r\n",
         {},
         0},
        {"+OK bob config 1/1",
         "junk",
         "450 Command RCPT User <bob@mail.example.test> not OK\r\n",
         {},
         0},
        // Nobody: the first lookup's refusal, counted once.
        {"-ERR bob not found",
         "-ERR alice not found",
         "550 Command RCPT User <bob@mail.example.test> not OK\r\n",
         {},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bob) + " / " + c.alice);
        asked().clear();
        rcpt("bob@mail.example.test");
        const int bad = chan().sess.badrcpts;
        // Two lookups for a single RCPT, as when one address resolves to two users. Both are
        // started before either is answered, so nusers is 2 and the first answer cannot complete
        // the RCPT.
        mta::user_lookup("bob@mail.example.test", mta::cmd_user_lookup_norm, kChan, 0);
        mta::user_lookup("alice@mail.example.test", mta::cmd_user_lookup_norm, kChan, 0);
        ASSERT_EQ(asked().size(), 2u);
        EXPECT_EQ(chan().txn.nusers, 2);
        written()[kChan].clear();
        mta::chandoms(kChan) = asked()[1].dom;
        // The second request is answered first, to show that the outcome does not depend on the
        // order. The domain is set before each callback, since it is shared by the channel and was
        // last written for the other request.
        asked()[1].fn(kChan, c.alice);
        EXPECT_EQ(written()[kChan], "") << "one lookup is still out";
        EXPECT_TRUE(paused());
        mta::chandoms(kChan) = asked()[0].dom;
        asked()[0].fn(kChan, c.bob);
        EXPECT_EQ(written()[kChan], c.reply);
        std::vector<std::string> paths;
        for (const fwddata& f : records()) paths.push_back(f.path);
        EXPECT_EQ(paths, c.records);
        // Both refusals are in by now, so a count made at each -ERR would show as 2 here.
        EXPECT_EQ(chan().sess.badrcpts - bad, c.badrcpts);
        EXPECT_FALSE(paused());
    }

    // An answer nothing waits for any more (the connection went) is dropped.
    mta::chan_init(kChan);
    written()[kChan].clear();
    // The callback is that of the last case's first request, which has already been answered. A
    // stray call must leave no reply and no record, only the line in the log.
    asked()[0].fn(kChan, "+OK bob config 1/1");
    EXPECT_EQ(written()[kChan], "");
    EXPECT_TRUE(records().empty());
    EXPECT_NE(log().find("Ignoring user lookup reply that nothing waits for (+OK bob config 1/1)"),
              std::string::npos);
}

TEST_F(Lookup, AnswersForAnEarlierConnectionNeverReachTheNextOne) {
    method("external");
    qn::clock_set_for_test(1000000);
    lookup("bob@mail.example.test");
    ASSERT_EQ(asked().size(), 1u);
    // Copied, because the next lookup appends to the list and would leave a reference pointing at
    // the old storage.
    const Asked old = asked()[0];
    // The connection goes while its lookup is out; the next one on the
    // channel asks for another user.
    mta::cmd_event(kChan, "", mta::CE_CLOSE);
    // The close event, the new generation, the command state and the fresh transaction together
    // are what a new connection on the same channel looks like.
    mta::tcp_chan(kChan).gen++;
    mta::tcp_chan(kChan).state = mta::T_WAITCMD;
    mta::chan_init(kChan);
    lookup("alice@mail.example.test");
    ASSERT_EQ(asked().size(), 2u);
    // A callback is given only the channel number and the line, and both connections use the same
    // channel. The function pointer itself is thus the one thing that tells which request an
    // answer belongs to.
    EXPECT_NE(asked()[1].fn, old.fn) << "each request has a callback of its own";
    written()[kChan].clear();
    mta::chandoms(kChan) = old.dom;
    // This answer is a good one for bob. Taken for alice's, it would accept her address with his
    // mailbox.
    old.fn(old.n, "+OK bob config 1/1");
    EXPECT_EQ(written()[kChan], "");
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(paused()) << "alice's answer is still awaited";
    EXPECT_NE(log().find("Ignoring user lookup reply for an earlier connection (+OK bob config "
                         "1/1)"),
              std::string::npos);
    EXPECT_EQ(answer("+OK alice config 1/1"), kFound);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].path, "alice");
    // Answered once: a second answer on the same callback is dropped too.
    written()[kChan].clear();
    // The first answer freed the callback, so this call finds nothing waiting and must not add a
    // second record or a second reply.
    asked()[1].fn(kChan, "+OK alice config 1/1");
    EXPECT_EQ(written()[kChan], "");
    EXPECT_EQ(records().size(), 1u);

    // A request of a gone connection that never gets its answer (it was
    // withdrawn from the queue) gives its callback back after a while.
    asked().clear();
    lookup("carol@mail.example.test");
    const mta::lookup_fn first = asked()[0].fn;
    // The connection is gone but its request may still be answered, so dave must not be given
    // carol's callback yet: her late answer would be taken for his.
    mta::tcp_chan(kChan).gen++;
    lookup("dave@mail.example.test");
    EXPECT_NE(asked()[1].fn, first);
    // Ten minutes in milliseconds, after which an answer to the old request is no longer expected
    // and its callback may be used again.
    qn::clock_advance_for_test(10 * 60 * 1000);
    mta::tcp_chan(kChan).gen++;
    lookup("erin@mail.example.test");
    EXPECT_EQ(asked()[2].fn, first);
    EXPECT_EQ(mta::user_lookup_waiting(kChan, first), mta::cmd_user_lookup_norm);

    // Connections that come and go with lookups out cannot use the
    // callbacks up: when all are taken, those of gone connections go first.
    for (int i = 0; i < 300; ++i) {
        mta::tcp_chan(kChan).gen++;
        EXPECT_EQ(lookup("frank@mail.example.test"), "") << i;
    }
    // Three requests from above, for carol, dave and erin, and 300 for frank.
    EXPECT_EQ(asked().size(), 303u) << "every one was asked, none refused as a full queue";
}

TEST_F(Lookup, AFailedLookupForARemoteDomainGoesToTheRelayRules) {
    method("external");
    set(qn::M_AUTHENT_AUTOHOST, {"true"});
    lookup("bob@remote.test");
    // Set after the lookup was started and before its answer, because the handler reads it when
    // the answer arrives.
    chan().txn.authauto = 1;
    // An unknown user in a domain that is not local is no reason for a 550: the address goes on to
    // the rules for remote recipients, which here forbid relaying from this client.
    EXPECT_EQ(answer("-ERR bob@remote.test not found"),
              "551 Command RCPT User not local and relaying not permitted from you (10.0.0.5)\r\n")
        << "the relay rules answer";
    // Cleared on the way, so that it does not steer a later RCPT of the same connection.
    EXPECT_EQ(chan().txn.authauto, 0);
    EXPECT_FALSE(paused());
    EXPECT_NE(log().find("Passing failed lookup for bob@remote.test on to remote rcpt handler"),
              std::string::npos);
    // A local domain is refused as usual.
    lookup("bob@mail.example.test");
    chan().txn.authauto = 1;
    EXPECT_EQ(answer("-ERR bob@mail.example.test not found"),
              "550 Command RCPT User <bob@mail.example.test> not OK\r\n");
}

TEST_F(Lookup, LowerCaseRetry) {
    method("external");
    struct Case {
        const char* setting;
        const char* answer;
        std::vector<std::string> requests;
    };
    // The retry needs the setting, an -ERR, and a name in the answer that still has a capital
    // letter. An answer that already says bob leaves nothing to lower, and a -DEAD says nothing
    // about the user.
    const Case cases[] = {
        {"true", "-ERR Bob not found", {"lookup Bob", "lookup bob"}},
        {"false", "-ERR Bob not found", {"lookup Bob"}},
        {"true", "-ERR bob not found", {"lookup Bob"}},
        {"true", "-DEAD Bob is down now", {"lookup Bob"}},
    };
    for (const auto& c : cases) {
        set(qn::M_CHECK_LWRUSERNAME, {c.setting});
        asked().clear();
        lookup("Bob@mail.example.test");
        answer(c.answer);
        // Two requests mean that the retry was made. It uses a handler of its own, and that is
        // what stops a second refusal from starting another one.
        if (asked().size() == 2) {
            EXPECT_EQ(mta::user_lookup_waiting(kChan, asked()[1].fn), mta::cmd_user_lookup_lwr);
            // The first refusal is kept back, since the retry may still find the user.
            EXPECT_EQ(written()[kChan], "");
            EXPECT_TRUE(paused());
            // The lower-cased lookup is not retried again.
            EXPECT_EQ(answer("-ERR Bob not found"),
                      "550 Command RCPT User <Bob@mail.example.test> not OK\r\n");
        }
        std::vector<std::string> names;
        for (const Asked& a : asked()) names.push_back(a.name);
        EXPECT_EQ(names, c.requests) << c.setting << " " << c.answer;
        // The counts must balance with and without a retry. If the retry were counted on one side
        // only, the channel would stay paused or be answered early.
        EXPECT_EQ(chan().txn.upto, chan().txn.nusers);
        EXPECT_FALSE(paused()) << "resumed after the retry answered";
    }
    EXPECT_NE(log().find("Attempting lowercase lookup of Bob"), std::string::npos);
}

TEST_F(Lookup, DomainUserDropName) {
    method("external");
    lookup("sales@mail.example.test", mta::cmd_user_lookup_dom);
    // The name is put in after the request and before the answer, as the handler reads it only
    // when it has a user to apply it to.
    chan().txn.domdrop = "shared";
    // The handler adds the name to the word config, which makes it configshared, and passes the
    // line on to the normal handling. The mail goes to bob's uid but into the file called shared,
    // and attributes such as the quota survive the rewriting: 1k is 1024.
    EXPECT_EQ(answer("+OK bob config 1/1 quota=\"1k\""), kFound);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].uinfo, "bob*/var/mail/shared*/var/mail/shared.fwd*1/1");
    EXPECT_EQ(records()[0].quota, 1024);
    EXPECT_NE(log().find("domainuser <sales@mail.example.test> translates to user +OK bob "
                         "configshared 1/1 quota=\"1k\""),
              std::string::npos);
    lookup("sales@mail.example.test", mta::cmd_user_lookup_dom);
    chan().txn.domdrop = "shared";
    // A refusal is passed through without the drop name, and the reply quotes the domain's address
    // and not Bob.
    EXPECT_EQ(answer("-ERR Bob not found"),
              "550 Command RCPT User <sales@mail.example.test> not OK\r\n");
}

TEST_F(Lookup, NamesThatWouldLeaveTheirDirectoryAreUnknown) {
    method("brindle");
    // A slash or two dots could lead out of the drop directory, and a leading dot is refused too.
    // The star separates the fields of the delivery information, so one in a name would shift
    // every field after it.
    const char* const internal[] = {"../etc@mail.example.test", ".hidden@mail.example.test",
                                    "a/b@mail.example.test", "a..b@mail.example.test",
                                    "a*b@mail.example.test"};
    for (const char* addr : internal) {
        EXPECT_EQ(lookup(addr), "550 Command RCPT User <" + std::string(addr) + "> not OK\r\n")
            << addr;
        EXPECT_TRUE(records().empty()) << addr;
        EXPECT_FALSE(paused());
    }
    method("external");
    // The same rules hold for names that come back from the authentication process, both the user
    // and the word after config. These are refused with a 550 although the answer itself was +OK.
    const std::string answers[] = {"+OK ../x config 1/1", "+OK bob config../x 1/1",
                                   "+OK .bob config 1/1", "+OK b*b /var/mail/bb 1/1",
                                   "+OK bob /var/mail/b*b 1/1",
                                   // Cut to fit, it would name another file and no uid.
                                   "+OK bob config" + std::string(250, 'x') + " 1/1"};
    for (const std::string& a : answers) {
        EXPECT_EQ(external("bob@mail.example.test", a),
                  "550 Command RCPT User <bob@mail.example.test> not OK\r\n")
            << a;
        EXPECT_TRUE(records().empty()) << a;
    }
    // A drop path the lookup gives is its own.
    EXPECT_EQ(external("bob@mail.example.test", "+OK bob /srv/../mail/bob 1/1"), kFound);
    const std::string l = log();
    EXPECT_NE(l.find("Refusing user ../etc@mail.example.test: the name cannot stand in a path"),
              std::string::npos);
    EXPECT_NE(l.find("Refusing user b*b: the name cannot stand in the delivery information"),
              std::string::npos);
    EXPECT_NE(l.find("Refusing user bob: its delivery information would be too long"),
              std::string::npos);
}

// --- the password walk and the checks ----------------------------------------------------------

TEST_F(Lookup, PasswordWalk) {
    // The walk ignores case and writes back the spelling of the file, which is why the variable is
    // compared again after the call.
    std::string user = "ROOT";
    // Starts at a value that is no length, so the check below proves that the function wrote the
    // 0.
    int plen = -1;
    const auto pw = mta::mygetpwnam(user, nullptr, &plen);
    ASSERT_TRUE(pw.has_value());
    EXPECT_EQ(user, "root");
    EXPECT_EQ(pw->uid, 0);
    EXPECT_EQ(pw->home, home_of("root"));
    EXPECT_TRUE(pw->system);
    EXPECT_EQ(plen, 0);
    // An empty name must find nobody, even in a file with odd or empty rows.
    user = "";
    EXPECT_FALSE(mta::mygetpwnam(user, nullptr).has_value());

    load("vdomain p1 10.0.0.5 virt.example /drop/v1\n");
    user = "bob";
    // The prefix is added for the domain before the walk, and it stays in the variable although
    // nobody was found. plen reports its length, 3 for "p1_", so that a caller can cut it off
    // again.
    EXPECT_FALSE(mta::mygetpwnam(user, "Virt.Example", &plen).has_value());
    EXPECT_EQ(user, "p1_bob");
    EXPECT_EQ(plen, 3);
    EXPECT_NE(log().find("** password walk for p1_bob@virt.example found 0 hits"),
              std::string::npos);
}

// The walk's answers are remembered while the file is the same and for a
// few seconds at most; a changed file is walked again at once.
TEST_F(Lookup, PasswordWalkAnswersAreRememberedWhileTheFileStaysTheSame) {
    const std::string pw = dir_ + "/own.passwd";
    testutil::write_file(pw, "alice:x:7:8::/home/alice:/bin/sh\n");
    set(qn::M_VDOMAIN_PASSWD, {("own.test " + pw).c_str()});
    qn::clock_set_for_test(1000000);
    // A walk leaves one line in the log and a remembered answer leaves none, so counting the lines
    // tells the two apart.
    const auto walks = [&] {
        return testutil::count_of(log(), "** vdomain password walk for alice");
    };
    // walks is the total up to that step and not the number the step adds, because the log is not
    // cleared in between.
    struct Step {
        const char* what;
        std::string file;   // written before the lookup, when not empty
        long long advance;  // milliseconds the clock moves first
        bool found;
        int walks;  // walks logged so far
    };
    // The total stands still for an answer one second old, and for a repeated miss. It rises when
    // the file changes, even with the clock unmoved, and when 11 seconds have passed with the file
    // the same. A remembered answer must fail both tests before it can mislead: a changed file and
    // too great an age each end it.
    const std::vector<Step> steps = {
        {"first lookup", "", 0, true, 1},
        {"same file", "", 1000, true, 1},
        {"file changed", "bob:x:7:8::/home/bob:/bin/sh\n", 0, false, 2},
        {"not found is remembered too", "", 0, false, 2},
        {"too old", "", 11000, false, 3},
        {"changed back", "alice:x:9:9::/srv/alice:/bin/sh\n", 0, true, 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // The file is written before the clock moves and before the lookup, so the lookup is the
        // first to see it.
        if (!s.file.empty()) testutil::write_file(pw, s.file);
        qn::clock_advance_for_test(s.advance);
        std::string user = "alice";
        EXPECT_EQ(mta::mygetpwnam(user, "own.test").has_value(), s.found);
        EXPECT_EQ(walks(), s.walks);
    }
    std::string user = "alice";
    // The row that was put back has another home and other ids, so /srv/alice shows that the first
    // answer for alice was not brought back.
    EXPECT_EQ(mta::mygetpwnam(user, "own.test")->home, "/srv/alice");
    // The clock is shared by the process and has to run freely again for whatever comes after.
    qn::clock_release_for_test();
}

// One RCPT walks for the method's answer and again for the forward file
// and the owner; the file is looked at once for both, and the next RCPT,
// in the same millisecond, still sees a file changed in between.
TEST_F(Lookup, OneLookupLooksAtThePasswordFileOnce) {
    // With ~/Mail/ as the drop path the home is needed for the mailbox too, not only for the
    // forward file, so one lookup asks for the same entry several times.
    const std::string pw = dir_ + "/own.passwd";
    testutil::write_file(pw, "alice:x:7:8::/home/alice:/bin/sh\n");
    set(qn::M_VDOMAIN_PASSWD, {("own.test " + pw).c_str()});
    set(qn::M_DROP_PATH, {"~/Mail/"});
    qn::clock_set_for_test(1000000);
    struct Step {
        const char* what;
        std::string file;  // written before the RCPT, when not empty
        const char* addr;
        bool found;
        const char* fwdfile;  // where the forward file is looked for
    };
    // The clock stands still through all the steps, so only a fresh look at the file can reveal
    // that the home moved or that alice is gone.
    const std::vector<Step> steps = {
        {"first", "", "alice@own.test", true, "/home/alice/.forward"},
        {"again", "", "alice@own.test", true, "/home/alice/.forward"},
        {"moved home", "alice:x:7:8::/srv/alice:/bin/sh\n", "alice@own.test", true,
         "/srv/alice/.forward"},
        {"gone", "bob:x:7:8::/home/bob:/bin/sh\n", "alice@own.test", false, ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (!s.file.empty()) testutil::write_file(pw, s.file);
        // The counter runs on over the life of the process, so each step compares it with its
        // value just before.
        const long long before = mta::userlookup_password_looks();
        EXPECT_EQ(lookup(s.addr) == kFound, s.found);
        // Exactly one: none would mean that a changed file goes unseen by the next RCPT, and two
        // would let the file change between the two uses within one RCPT.
        EXPECT_EQ(mta::userlookup_password_looks() - before, 1);
        if (s.found) {
            EXPECT_NE(uinfo().find(s.fwdfile), std::string::npos) << uinfo();
        }
    }
    // Outside a lookup every walk looks afresh.
    const long long before = mta::userlookup_password_looks();
    // The last step left bob in the file, so both calls find him. Each looks for itself, because
    // there is no surrounding lookup whose look they could share.
    for (int i = 0; i < 2; ++i) {
        std::string user = "bob";
        EXPECT_TRUE(mta::mygetpwnam(user, "own.test").has_value());
    }
    EXPECT_EQ(mta::userlookup_password_looks() - before, 2);
    qn::clock_release_for_test();
}

// Adds a virtual domain with known passwords to the lookup fixture, so the checks can be made
// without a real account's password.
class Checks : public Lookup {
  protected:
    void SetUp() override {
        Lookup::SetUp();
        pwfile_ = dir_ + "/virt.passwd";
        // The $6$ prefix selects the SHA-512 scheme of crypt. Alice's hash is made when the test
        // runs, and carol's field is left empty.
        const std::string hash = crypt("s3cret", "$6$saltsalt$");
        testutil::write_file(pwfile_, "alice:" + hash +
                                          ":1:1:Alice:/home/alice:/bin/sh\n"
                                          "carol::1:1::/home/carol:\n");
        set(qn::M_VDOMAIN_PASSWD, {("virt.test " + pwfile_).c_str()});
        struct stat st {};
        // As in the lookups, a successful check reports the owner of the password file, so the
        // expected ids are taken from it and not from the rows.
        stat(pwfile_.c_str(), &st);
        ug_ = std::to_string(st.st_uid) + "/" + std::to_string(st.st_gid);
    }
    std::string pwfile_, ug_;
};

TEST_F(Checks, UnixMethodChecksPasswords) {
    // Every failure gives the same answer, so the client cannot learn whether the name or the
    // password was wrong. The reason is told in the log alone, which is why each case names its
    // line.
    struct {
        const char* user;
        const char* password;
        std::string answer;
        const char* why;
    } cases[] = {
        {"alice", "s3cret", "+OK alice@virt.test configalice " + ug_, "sending unix lookup"},
        {"alice", "wrong", "-ERR User not found", "passwd for alice (wrong password)"},
        {"alice", "", "-ERR User not found", "passwd for alice (wrong password)"},
        {"carol", "", "-ERR User not found",
         "could not get unix passwd for carol (invalid password)"},
        {"dave", "x", "-ERR User not found", "could not get unix passwd for dave (no such user)"},
    };
    for (const auto& c : cases) {
        const std::string sent = std::string(c.user) + "@virt.test";
        // Carol's empty field must not match an empty password, otherwise an entry without a
        // password would be open to everyone.
        EXPECT_EQ(mta::cmd_check_unix(kChan, sent, c.user, "virt.test", c.password), c.answer)
            << c.user << " " << c.password;
        EXPECT_NE(log().find(c.why), std::string::npos) << c.why;
        // The domain is left on the channel after a refusal as well as after a success.
        EXPECT_EQ(mta::chandoms(kChan), "virt.test");
    }
    EXPECT_EQ(log().find("s3cret"), std::string::npos) << "passwords are never logged";
}

TEST_F(Checks, UnsafeCredentialsAreRefusedBeforeAnythingIsRead) {
    // A check goes out as one line of words, so a blank would shift them, and a line end in the
    // password would begin a second request, here "lookup x". The strings with a zero byte are
    // given their length, since otherwise they would end at that byte and look harmless.
    const std::string bad[][2] = {
        {"al ice", "s3cret"},
        {"alice", "s3 cret"},
        {"alice", std::string("s3cret\r\nlookup x")},
        {std::string("ali\0ce", 6), "s3cret"},
        {"alice", std::string("s3cr\0et", 7)},
        {"", "s3cret"},
    };
    for (const auto& b : bad) {
        // Remembers how long the log is, so that the lines of earlier cases cannot satisfy or
        // spoil the searches below.
        const size_t before = log().size();
        EXPECT_EQ(mta::cmd_check_unix(kChan, b[0], b[0], "virt.test", b[1]), "-ERR User not found");
        EXPECT_EQ(mta::cmd_check_brindle(kChan, b[0], b[0], "virt.test", b[1]),
                  "-ERR User not found");
        const std::string l = log().substr(before);
        EXPECT_NE(l.find("the user name or password holds a blank or a control byte"),
                  std::string::npos);
        EXPECT_EQ(l.find("password walk"), std::string::npos) << "no file was read";
        EXPECT_EQ(l.find("s3cr"), std::string::npos);
        // The test of the two strings can be called on its own, and it must agree with both
        // methods for each bad pair.
        EXPECT_EQ(mta::cmd_check_creds(kChan, b[0], b[1]), 0);
    }
    EXPECT_EQ(mta::cmd_check_creds(kChan, "alice", "s3cret"), 1);
}

TEST_F(Checks, SystemAccountsUseTheShadowEntry) {
    EXPECT_EQ(mta::cmd_check_unix(kChan, "root", "root", "mail.example.test", "not-the-password"),
              "-ERR User not found");
    const std::string l = log();
    // Which of the two lines appears depends on whether the test runs with the right to read the
    // shadow entries. The answer to the client is the same in both cases.
    EXPECT_TRUE(l.find("passwd for root (wrong password)") != std::string::npos ||
                l.find("cannot check the password of root") != std::string::npos);
    // Only root can give up its rights and take them back, so the rest is left out for other
    // users. The checks above have been made by then.
    if (geteuid() != 0) GTEST_SKIP() << "dropping the right to read the shadow file needs root";
    // A process that may not read the shadow entries refuses every check.
    ASSERT_EQ(seteuid(65534), 0);
    const std::string a =
        mta::cmd_check_unix(kChan, "root", "root", "mail.example.test", "not-the-password");
    // The rights are taken back before the result and the log are looked at, so the change of user
    // covers the one call and nothing else.
    ASSERT_EQ(seteuid(0), 0);
    // Being unable to check counts as a refusal, not as a pass.
    EXPECT_EQ(a, "-ERR User not found");
    EXPECT_NE(log().find("cannot check the password of root: the shadow entries cannot be read by "
                         "this process"),
              std::string::npos);
}

TEST_F(Checks, InternalMethodTakesOnlyTheBuiltInWord) {
    // Without the word nobody passes.
    EXPECT_EQ(mta::cmd_check_brindle(kChan, "alice@virt.test", "alice", "virt.test", "s3cret"),
              "-ERR User not found");
    // The domain is set on the channel even when no word is configured.
    EXPECT_EQ(mta::chandoms(kChan), "virt.test");
    EXPECT_NE(log().find("sending brindle check -ERR User not found to cmd_check_done"),
              std::string::npos);
    set(qn::C_BUILTIN_AUTH_WORD, {"qtest"});
    // Two things must hold: the name is the word itself or starts with it, as qtest-ann does, and
    // the password is exactly the word. One letter less or more fails, and so does the name in
    // capitals or with a letter before the word.
    struct {
        const char* sent;
        const char* local;
        const char* password;
        const char* answer;
    } cases[] = {
        {"qtest-ann@virt.test", "qtest-ann", "qtest",
         "+OK qtest-ann@virt.test configqtest-ann 0/0"},
        {"qtest", "qtest", "qtest", "+OK qtest configqtest 0/0"},
        {"qtest-ann", "qtest-ann", "qtes", "-ERR User not found"},
        {"qtest-ann", "qtest-ann", "qtestx", "-ERR User not found"},
        {"ann", "ann", "qtest", "-ERR User not found"},
        {"QTEST-ann", "QTEST-ann", "qtest", "-ERR User not found"},
        {"xqtest", "xqtest", "qtest", "-ERR User not found"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mta::cmd_check_brindle(kChan, c.sent, c.local, "virt.test", c.password), c.answer)
            << c.sent << " " << c.password;
    EXPECT_EQ(log().find("s3cret"), std::string::npos);
}

// --- start-up ---------------------------------------------------------------------------------

TEST_F(Lookup, StartUpRefusesMethodsThisPlatformCannotHave) {
    struct {
        const char* method;
        const char* message;
    } cases[] = {
        {"nt_user", "*** FATAL *** nt_user lookups only work on NT platforms\n"},
        {"ldap", "*** FATAL *** Unknown user lookup method\n"},
    };
    for (const auto& c : cases) {
        // The message goes to standard output, but a gtest exit test matches standard error only.
        // The child process therefore sends its output to a file, which is read after it has
        // ended.
        const std::string out = dir_ + "/stdout";
        // The block runs in a child process, so the exit does not end the test program. Status 9
        // marks a failed redirection and cannot be confused with the expected 1.
        EXPECT_EXIT(
            {
                if (!freopen(out.c_str(), "w", stdout)) _exit(9);
                method(c.method);
            },
            ::testing::ExitedWithCode(1), "")
            << c.method;
        EXPECT_EQ(testutil::read_file(out), c.message);
    }
    // The words are accepted in any letter case. The numbers are those that lookup_method()
    // reports, and 4 is also the one that method() sets directly for the external method.
    const struct {
        const char* word;
        int method;
    } good[] = {{"BRINDLE", 1}, {"unix_user", 2}, {"External", 4}};
    for (const auto& g : good) {
        method(g.word);
        EXPECT_EQ(mta::lookup_method(), g.method) << g.word;
    }
}

// --- the parsers ---------------------------------------------------------------------------------

TEST(UserLookupParsers, ReplyWordsAndAttributes) {
    mta::UserReply r;
    // The line end is stripped. word4 is the fourth word alone, uidtext is everything from that
    // word on, and attrs is what follows it, so the two longer texts overlap.
    EXPECT_EQ(mta::user_reply_split("+OK bob config 1/2 quota=\"5k\" x=\"a b\"\r\n", r), 1);
    EXPECT_EQ(r.first, "+OK");
    EXPECT_EQ(r.user, "bob");
    EXPECT_EQ(r.drop, "config");
    EXPECT_EQ(r.word4, "1/2");
    EXPECT_EQ(r.uidtext, "1/2 quota=\"5k\" x=\"a b\"");
    EXPECT_EQ(r.attrs, "quota=\"5k\" x=\"a b\"");
    // The same object is used again on purpose: with nothing after the fourth word, attrs must be
    // emptied and not keep the quota from before. An -ERR line is split by the same rule and
    // passes for having four words.
    EXPECT_EQ(mta::user_reply_split("-ERR User not found", r), 1);
    EXPECT_EQ(r.attrs, "");
    // A line needs four words and must start with its sign. Three words, a first word without the
    // sign, a blank in front and an empty line are each turned down.
    for (const char* g : {"", "+OK a b", "OK a b c", " +OK a b c", "-DEAD dead"})
        EXPECT_EQ(mta::user_reply_split(g, r), 0) << g;

    // An attribute is a name, an equals sign and a value in double quotes. Without the quotes,
    // without the closing one, or without a name it is skipped, while an empty value is kept. The
    // text inside the quotes is not searched for further attributes, so the fwd= in the first
    // quoted value yields none.
    struct {
        const char* text;
        std::vector<std::pair<std::string, std::string>> attrs;
    } cases[] = {
        {"quota=\"5k\" fwd=\"a@b,$user\"", {{"quota", "5k"}, {"fwd", "a@b,$user"}}},
        // A value cannot carry another attribute in.
        {"name=\"x fwd=\" evil=\"1\"", {{"name", "x fwd="}, {"evil", "1"}}},
        {"word quota=5k group=\"\" vscan=\"true", {{"group", ""}}},
        {"=\"x\"  relay=\"true\"", {{"relay", "true"}}},
        {"b@d=\"x fwd=\"evil\" q\"x=\"1\" ok=\"2\"", {{"ok", "2"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        // The pairs are copied into plain strings, so that the whole list, order included, can be
        // compared in one go.
        for (const auto& a : mta::user_attrs(c.text)) got.emplace_back(a.name, a.value);
        EXPECT_EQ(got, c.attrs) << c.text;
    }
}

TEST(UserLookupParsers, Sizes) {
    struct {
        const char* text;
        // Says whether a number without a letter counts in units of 1024, as it does for group
        // quotas: "10" is 10 or 10240. It concerns bare numbers only, so "7x", with a letter that
        // is no unit, stays 7.
        bool bare_is_k;
        int size;
    } cases[] = {
        {"10", false, 10},      {"10", true, 10240},
        {"10k", false, 10240},  {"10K", true, 10240},
        {"2m", false, 2097152}, {"2M", true, 2097152},
        {"7x", true, 7},        {"-300", false, 300},
        {"", false, 0},         {"99999999m", false, INT_MAX},
        {"abc", true, 0},
    };
    // Signs and sizes that do not fit are handled too: -300 gives 300, text without digits gives
    // 0, and 99999999m, about 10 to the 14th bytes, stops at INT_MAX instead of wrapping round to
    // a small or negative quota.
    for (const auto& c : cases) EXPECT_EQ(mta::user_size(c.text, c.bare_is_k), c.size) << c.text;
}

TEST(UserLookupParsers, SafeNames) {
    struct {
        std::string text;
        // pathsafe is the stricter test: each text it accepts here also passes the first one. A
        // name such as a/b may be sent in a request but may not become part of a file name.
        int safe, pathsafe;
    } cases[] = {
        {"bob", 1, 1},        {"John.Smith", 1, 1}, {"", 0, 0},     {"a b", 0, 0},
        {"a\tb", 0, 0},       {"a\x7f", 0, 0},      {"../x", 1, 0}, {"a/b", 1, 0},
        {".bob", 1, 0},       {"a..b", 1, 0},       {"a*b", 1, 0},  {std::string("a\0b", 3), 0, 0},
        {"bob@x.test", 1, 1},
    };
    // The last odd case has a zero byte inside and is built with its length, so the functions are
    // given all three bytes and must look past the zero.
    for (const auto& c : cases) {
        EXPECT_EQ(mta::user_safetext(c.text), c.safe) << c.text;
        EXPECT_EQ(mta::user_pathsafe(c.text), c.pathsafe) << c.text;
    }
}

}  // namespace
