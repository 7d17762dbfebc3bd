// resolve_test.cpp - local resolution through RCPT: aliases with their
// continuation lines, include files and loops, program and file targets and
// the users they run as, configured forwards with priorities and "$WILD ",
// copy rules, users' forward files with "$user", their depth and the checks
// that keep other people's files out, and the parsers of forward and
// include file lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rcpt_fixture.h"

namespace {

using rcpttest::asked;
using rcpttest::RcptTest;
using rcpttest::written;

// The answer for a name resolved here by mailbox, alias or forward file. A configured forward to a
// remote address answers "User OK" instead, so comparing the full text also shows which way the
// recipient was taken.
const char* const kFound = "250 Command RCPT User found OK\r\n";

// Adds homes and forward files to the RCPT fixture. Call users() before forward(), because
// forward() writes into a home directory that users() creates.
class Resolve : public RcptTest {
  protected:
    // Users of the system method in a password file of the primary domain's
    // own: its owner is their uid and gid, their homes lie below the test's
    // directory, so their forward files are "<home>/.forward".
    void users(const std::vector<std::string>& names) {
        std::string pw;
        // The parent has to come first, since mkdir creates a single level.
        mkdir((dir_ + "/home").c_str(), 0755);
        for (const std::string& n : names) {
            mkdir(home(n).c_str(), 0755);
            // For bob this gives "bob:x:1:1::<dir_>/home/bob:/bin/sh". The ids 1:1 are not the
            // ones the tests expect to see used; those come from the owner of the password file.
            pw += n + ":x:1:1::" + home(n) + ":/bin/sh\n";
        }
        set(qn::M_VDOMAIN_PASSWD, {("mail.example.test " + put("passwd", pw)).c_str()});
        method("unix_user");
    }
    std::string home(const std::string& user) const { return dir_ + "/home/" + user; }
    // Removing the old path first matters when it is a FIFO, where opening for writing would
    // block, or a file with another owner or mode. The explicit chmod is needed because the umask
    // trims the mode at creation: 0666 could end up as 0644 and the world-writable case would
    // never arise.
    std::string forward(const std::string& user, const std::string& text, mode_t mode = 0644) {
        const std::string path = home(user) + "/.forward";
        unlink(path.c_str());
        testutil::write_file(path, text);
        chmod(path.c_str(), mode);
        return path;
    }
};

TEST_F(Resolve, AliasesWithContinuationAndIncludeFiles) {
    // One line of each kind: an address in brackets, one with stray spaces that must be removed,
    // an empty line that yields nothing, and a program.
    const std::string inc = put("team.inc",
                                "<carol@mail.example.test>\n"
                                " dave @ remote.test \n"
                                "\n"
                                "|/usr/bin/teamlog\n");
    // The include file's targets run as its owner, never as root.
    const bool root = geteuid() == 0;
    // Only root can give a file away. Uid and gid differ, 4321 and 4322, so that swapping them
    // would show; without root the file keeps the test's own ids and the expectation follows.
    if (root) {
        ASSERT_EQ(chown(inc.c_str(), 4321, 4322), 0);
    }
    const int owner = root ? 4321 : static_cast<int>(geteuid());
    const int group = root ? 4322 : static_cast<int>(getegid());
    aliases(
        "team: alice@remote.test,\n"
        "  bob,\n"
        "  :include:" +
        inc +
        "\n"
        "prog: |/usr/bin/robot\n"
        "files: /var/spool/copy\n"
        "self: self, away@remote.test\n"
        "a1: b1, c1\n"
        "b1: x1\n"
        "c1: b1\n"
        "loop: loop2\n"
        "loop2: loop\n");
    // Each mail() starts a new transaction with no recipients, so paths() afterwards lists only
    // what the RCPTs since then recorded.
    mail();
    EXPECT_EQ(rcpt("<team@mail.example.test>"), kFound);
    // Order follows the alias, with the include file's lines in the place where it is named.
    // Remote addresses and programs are recorded in brackets, local mailboxes without.
    EXPECT_EQ(paths(), (std::vector<std::string>{"<alice@remote.test>", "bob@mail.example.test",
                                                 "carol@mail.example.test", "<dave@remote.test>",
                                                 "<|/usr/bin/teamlog>"}));
    EXPECT_EQ(uinfo_of("<|/usr/bin/teamlog>"), "xspecial team@mail.example.test " +
                                                   std::to_string(owner) + "/" +
                                                   std::to_string(group) + " |/usr/bin/teamlog");
    EXPECT_EQ(chan().txn.hackchan, 1);
    EXPECT_NE(log().find("forwarding to dave@remote.test, from alias includefile " + inc),
              std::string::npos);

    // Aliases' own programs and files run under the configured ids.
    mail();
    EXPECT_EQ(rcpt("<prog@mail.example.test>"), kFound);
    EXPECT_EQ(rcpt("<files@mail.example.test>"), kFound);
    // A program named directly in an alias has the domain added after a second '|', while the one
    // from the include file above has none.
    EXPECT_EQ(uinfo_of("<|/usr/bin/robot|mail.example.test>"),
              "xspecial prog@mail.example.test 0/0 |/usr/bin/robot|mail.example.test");
    EXPECT_EQ(uinfo_of("</var/spool/copy|mail.example.test>"),
              "xspecial files@mail.example.test 0/0 /var/spool/copy|mail.example.test");
    // writetofile_default_user -1 drops file targets; the RCPT is answered.
    set(qn::M_WRITETOFILE_DEFAULT_USER, {"-1"});
    mail();
    EXPECT_EQ(rcpt("<files@mail.example.test>"), kFound);
    EXPECT_TRUE(records().empty());
    set(qn::M_WRITETOFILE_DEFAULT_USER, {});

    // An alias naming itself goes to its own mailbox as well.
    mail();
    EXPECT_EQ(rcpt("<self@mail.example.test>"), kFound);
    EXPECT_EQ(paths(), (std::vector<std::string>{"self@mail.example.test", "<away@remote.test>"}));
    // A third alias named by two others is expanded once.
    mail();
    EXPECT_EQ(rcpt("<a1@mail.example.test>"), kFound);
    // a1 names b1 and c1, and c1 names b1 again. The first visit to b1 yields x1; the second is
    // logged and skipped, leaving one recipient.
    EXPECT_EQ(paths(), std::vector<std::string>{"x1@mail.example.test"});
    EXPECT_NE(log().find("process_address already done alias b1"), std::string::npos);
    // A loop ends; naming no recipient at all, it is not taken.
    mail();
    // loop leads to loop2 and back to loop, which is already done, so the expansion ends with
    // nothing recorded. Answering 250 here would accept mail that has nowhere to go.
    EXPECT_EQ(rcpt("<loop@mail.example.test>"),
              "451 Command RCPT could not record the recipient. Please try again later\r\n");
    EXPECT_TRUE(records().empty());
    // The expansion that recorded recipients left this at 1; one that came to nothing must leave
    // it at 0.
    EXPECT_EQ(chan().txn.hackchan, 0);

    // POSTMASTER, in any case, is the system administrator.
    mail();
    // This target does not appear in the aliases written above. The second try drops the domain as
    // well, and must reach the same address.
    EXPECT_EQ(rcpt("<POSTMASTER@mail.example.test>"), kFound);
    EXPECT_EQ(paths(), std::vector<std::string>{"<admin@remote.test>"});
    mail();
    EXPECT_EQ(rcpt("<postmaster>"), kFound);
    EXPECT_EQ(paths(), std::vector<std::string>{"<admin@remote.test>"});
}

TEST_F(Resolve, IncludeFilesThatAreNotRead) {
    const std::string other = put("other.inc", "carol@mail.example.test\n");
    std::string link = dir_ + "/link.inc";
    ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
    const std::string fifo = dir_ + "/fifo.inc";
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // rather than fail it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    aliases("gone: x@remote.test, :include:" + dir_ +
            "/missing.inc\n"
            "pipe: x@remote.test, :include:" +
            fifo +
            "\n"
            "linked: x@remote.test, :include:" +
            link + "\n");
    mail();
    EXPECT_EQ(rcpt("<gone@mail.example.test>"), kFound);
    EXPECT_EQ(rcpt("<pipe@mail.example.test>"), kFound) << "a FIFO is not waited on";
    EXPECT_EQ(paths(), std::vector<std::string>{"<x@remote.test>"});
    EXPECT_NE(log().find("Cannot open alias include file " + dir_ + "/missing.inc:"),
              std::string::npos);
    EXPECT_NE(log().find("Not reading alias include file " + fifo + ": not a regular file"),
              std::string::npos);
    // A link of the file's own owner is followed; one of another owner not.
    EXPECT_EQ(rcpt("<linked@mail.example.test>"), kFound);
    EXPECT_EQ(paths().back(), "carol@mail.example.test");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(other.c_str(), 4321, 4321), 0);
        // lchown changes the link itself, where chown would follow it to the file. The file now
        // belongs to 4321 and the link to 4400, and that difference alone must stop the read.
        ASSERT_EQ(lchown(link.c_str(), 4400, 4400), 0);
        mail();
        EXPECT_EQ(rcpt("<linked@mail.example.test>"), kFound);
        EXPECT_EQ(paths(), std::vector<std::string>{"<x@remote.test>"});
        EXPECT_NE(log().find("reached through a link of another owner"), std::string::npos);
    }
}

TEST_F(Resolve, ConfiguredForwardsAndCopies) {
    set(qn::M_FORWARD,
        {"@10 *@mail.example.test low@remote.test", "@20 bob@mail.example.test high1@remote.test",
         "@15 bob@* mid@remote.test", "dflt@* d50@remote.test", "@49 dflt@* d49@remote.test",
         "@20 BOB@mail.example.test high2@remote.test, high3@remote.test", "@20",
         "$WILD *@wild.test %1@remote.test", "@-5 neg@* n1@remote.test", "@7 prog@* |/usr/bin/p"});
    mail();
    EXPECT_EQ(rcpt("<bob@mail.example.test>"), "250 Command RCPT User OK\r\n");
    // Only the highest priority, the later rule first.
    EXPECT_EQ(paths(), (std::vector<std::string>{"<high2@remote.test>", "<high3@remote.test>",
                                                 "<high1@remote.test>"}));
    mail();
    EXPECT_EQ(rcpt("<dflt@mail.example.test>"), "250 Command RCPT User OK\r\n");
    EXPECT_EQ(paths(), std::vector<std::string>{"<d50@remote.test>"}) << "50 without a word";
    mail();
    EXPECT_EQ(rcpt("<ann@wild.test>"), "250 Command RCPT User OK\r\n");
    EXPECT_EQ(paths(), std::vector<std::string>{"<ann@remote.test>"});
    mail();
    // A negative priority only ranks the rule lower. With no other rule matching neg, -5 still
    // wins.
    EXPECT_EQ(rcpt("<neg@other.example.test>"), "250 Command RCPT User OK\r\n");
    EXPECT_EQ(paths(), std::vector<std::string>{"<n1@remote.test>"});
    mail();
    // The two spaces are expected: the word "User" is absent when the target is a program. Unlike
    // an alias's program, this one is recorded without a domain, and its user information keeps
    // the recipient's brackets.
    EXPECT_EQ(rcpt("<prog@other.example.test>"), "250 Command RCPT  OK\r\n");
    EXPECT_EQ(uinfo_of("<|/usr/bin/p>"), "xspecial <prog@other.example.test> 0/0 |/usr/bin/p");
    EXPECT_NE(log().find("config file forwarding command matched <bob@mail.example.test> to "
                         "bob@mail.example.test (to high1@remote.test) priority 20"),
              std::string::npos);

    // On the sender.
    set(qn::M_FORWARD, {});
    set(qn::M_FORWARD_ON_FROM, {"@30 boss@* secretary@mail.example.test"});
    mail("<boss@remote.test>");
    EXPECT_EQ(rcpt("<anyone@remote.test>"), kFound) << "taken before the relay rules";
    EXPECT_EQ(paths(), std::vector<std::string>{"secretary@mail.example.test"});
    set(qn::M_FORWARD_ON_FROM, {});

    // A forward whose targets all come to nothing is not answered 250.
    set(qn::M_FORWARD, {"void@* /var/spool/void"});
    set(qn::M_WRITETOFILE_DEFAULT_USER, {"-5"});
    mail();
    // An alias whose only file target is dropped was still answered 250 in the alias test; a
    // configured forward in the same position is refused. The value -5 drops file targets just as
    // -1 does there.
    EXPECT_EQ(rcpt("<void@mail.example.test>"), mta::kRcptNotRecorded);
    EXPECT_TRUE(records().empty());
    set(qn::M_WRITETOFILE_DEFAULT_USER, {});
    // Unclosed quotes drop the last target: nothing is forwarded.
    set(qn::M_FORWARD, {"void@* \"unclosed@remote.test, x@remote.test"});
    // No new mail() is needed, as the refused RCPT recorded nothing. The comma lies inside the
    // open quote, so both addresses form one target, and dropping it leaves the rule empty; the
    // recipient then goes to its own mailbox.
    EXPECT_EQ(rcpt("<void@mail.example.test>"), kFound);
    EXPECT_EQ(paths(), std::vector<std::string>{"void@mail.example.test"});
    EXPECT_NE(log().find("No close-quotes for forward rule"), std::string::npos);
    set(qn::M_FORWARD, {});

    // Copies go with the recipient; the copy answers first.
    method("unix_user");
    set(qn::M_FORWARD_CC, {"root@* copy@remote.test", "$WILD *@mail.example.test %1@archive.test"});
    set(qn::M_FORWARDCC_ON_FROM, {"*@remote.test /var/spool/from-remote"});
    // The default sender has to match *@remote.test for the sender's copy rule to apply. Expected
    // order: copies by recipient, then copies by sender, then the recipient itself.
    mail();
    EXPECT_EQ(rcpt("<root@mail.example.test>"), "250 Command RCPT User OK\r\n");
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"<copy@remote.test>", "<root@archive.test>",
                                        "</var/spool/from-remote>", "root@mail.example.test"}));
    // A copy for a local user who does not exist answers 250 and says so.
    mail();
    EXPECT_EQ(rcpt("<nosuchuser@mail.example.test>"), "250 Command RCPT User OK\r\n");
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"<nosuchuser@archive.test>", "</var/spool/from-remote>"}));
    EXPECT_NE(log().find("RCPT <nosuchuser@mail.example.test>: a local user it names does not "
                         "exist (-ERR User not found)"),
              std::string::npos);
}

// The users share the uid and gid of whoever runs the test, because that is the owner of the
// password file. Several expectations therefore differ between root and an ordinary account.
TEST_F(Resolve, ForwardFiles) {
    users({"bob", "carol"});
    const bool root = geteuid() == 0;
    struct Case {
        const char* text;
        std::vector<std::string> paths;
    };
    // "$user" in either case keeps the user's own mailbox, which is recorded after the other
    // targets even when it is written first. An empty file keeps the mailbox too. In the file
    // starting with "x" the one-letter line and the empty line are passed over and the third is
    // used.
    const Case cases[] = {
        {"", {"bob@mail.example.test"}},
        {"$user\n", {"bob@mail.example.test"}},
        {"$user, alice@remote.test\n", {"<alice@remote.test>", "bob@mail.example.test"}},
        {"alice@remote.test;carol@remote.test dave@remote.test\n",
         {"<alice@remote.test>", "<carol@remote.test>", "<dave@remote.test>"}},
        {"\"alice@remote.test\", $USER\n", {"<alice@remote.test>", "bob@mail.example.test"}},
        {"x\n\nalice@remote.test\n", {"<alice@remote.test>"}},
        {"carol\n", {"carol@mail.example.test"}},
    };
    for (const Case& c : cases) {
        forward("bob", c.text);
        mail();
        EXPECT_EQ(rcpt("<bob@mail.example.test>"), kFound) << c.text;
        EXPECT_EQ(paths(), c.paths) << c.text;
    }
    // A program runs as the user; root's are refused and the mailbox keeps
    // the mail.
    forward("bob", "|/usr/bin/vacation\n");
    mail();
    EXPECT_EQ(rcpt("<bob@mail.example.test>"), kFound);
    // Under root bob's uid is 0, so his program is refused and the mailbox is used in its place.
    // Otherwise the program is recorded with the test's own ids.
    if (root) {
        EXPECT_EQ(paths(), std::vector<std::string>{"bob@mail.example.test"});
        EXPECT_NE(log().find("Refusing program target |/usr/bin/vacation|mail.example.test for "
                             "bob@mail.example.test: it would run as root"),
                  std::string::npos);
    } else {
        EXPECT_EQ(uinfo_of("<|/usr/bin/vacation|mail.example.test>"),
                  "xspecial bob@mail.example.test " + std::to_string(geteuid()) + "/" +
                      std::to_string(getegid()) + " |/usr/bin/vacation|mail.example.test");
    }

    // Files that are not the user's own are not read.
    forward("bob", "alice@remote.test\n", 0666);
    mail();
    EXPECT_EQ(rcpt("<bob@mail.example.test>"), kFound);
    EXPECT_EQ(paths(), std::vector<std::string>{"bob@mail.example.test"});
    EXPECT_NE(log().find("writable by everyone"), std::string::npos);
    // mkfifo fails on a path that exists, so the world-writable file has to go first.
    unlink((home("bob") + "/.forward").c_str());
    ASSERT_EQ(mkfifo((home("bob") + "/.forward").c_str(), 0644), 0);
    mail();
    EXPECT_EQ(rcpt("<bob@mail.example.test>"), kFound) << "a FIFO is not waited on";
    EXPECT_EQ(paths(), std::vector<std::string>{"bob@mail.example.test"});
    if (root) {
        // forward() removes the FIFO before writing. The content and mode are then acceptable,
        // which leaves the foreign owner as the only reason for not reading the file.
        const std::string f = forward("bob", "alice@remote.test\n");
        ASSERT_EQ(chown(f.c_str(), 4321, 4321), 0);
        mail();
        EXPECT_EQ(rcpt("<bob@mail.example.test>"), kFound);
        EXPECT_EQ(paths(), std::vector<std::string>{"bob@mail.example.test"});
        EXPECT_NE(log().find("owned by another user"), std::string::npos);
    }
    set(qn::M_USE_FORWARD_FILES, {"false"});
    // carol is used because her file is new and her own, and would be read if the setting were on.
    // bob's path holds something that is refused anyway and would prove nothing.
    forward("carol", "alice@remote.test\n");
    mail();
    EXPECT_EQ(rcpt("<carol@mail.example.test>"), kFound);
    EXPECT_EQ(paths(), std::vector<std::string>{"carol@mail.example.test"});
}

// A chain must end with the mail in some mailbox, not lost or refused, whether it runs too deep or
// comes back to a file already read.
TEST_F(Resolve, ForwardFileChainsStopAtTheirDepthAndAtThemselves) {
    users({"u1", "u2", "u3", "u4", "u5", "u6", "u7", "p", "q"});
    // Each user forwards to the next. u7 names u8, who has no account, but the chain must stop
    // before getting that far.
    for (int i = 1; i <= 7; ++i)
        forward("u" + std::to_string(i), "u" + std::to_string(i + 1) + "@mail.example.test\n");
    mail();
    EXPECT_EQ(rcpt("<u1@mail.example.test>"), kFound);
    // The files of u1 to u5 are read, five in all. The file of u6 is the one refused, so the mail
    // stays in u6's mailbox.
    EXPECT_EQ(paths(), std::vector<std::string>{"u6@mail.example.test"});
    EXPECT_NE(log().find("user forward files have exceed safe recusion depth at " + home("u6") +
                         "/.forward"),
              std::string::npos);
    // Back to one already read.
    forward("p", "q@mail.example.test\n");
    forward("q", "p@mail.example.test, r@remote.test\n");
    mail();
    EXPECT_EQ(rcpt("<p@mail.example.test>"), kFound);
    EXPECT_EQ(paths(), (std::vector<std::string>{"p@mail.example.test", "<r@remote.test>"}));
    EXPECT_NE(
        log().find("self-referential forward file chain stopped at " + home("p") + "/.forward"),
        std::string::npos);
}

// A user's forward file as that user: the external method names the user's
// uid and gid, and the drop path the forward file sits beside.
TEST_F(Resolve, ForwardFileProgramsRunAsTheirUser) {
    // With this method the lookup is answered from outside: rcpt() returns no reply yet, asked()
    // holds the question, and answer() delivers the result and returns the reply to the client.
    method("external");
    // The file is the user's (or root's).
    const int uid = geteuid() == 0 ? 1000 : static_cast<int>(geteuid());
    const std::string ids = std::to_string(uid) + "/100";
    // The forward file's name is the drop path with ".fwd" added, so the path given in the answer
    // below must be this same one for the file to be found.
    const std::string drop = mail_ + "bob";
    testutil::write_file(drop + ".fwd", "|/usr/bin/vacation bob\n/home/bob/copy\n");
    mail();
    EXPECT_EQ(rcpt("<bob@mail.example.test>"), "");
    // This has to be an ASSERT, because answering when no question was asked would make the checks
    // after it meaningless.
    ASSERT_EQ(asked().size(), 1u);
    EXPECT_EQ(answer("+OK bob " + drop + " " + ids), kFound);
    // The program gets the domain added after a '|', the file target does not. Both carry the uid
    // and gid from the lookup's answer.
    EXPECT_EQ(uinfo_of("<|/usr/bin/vacation bob|mail.example.test>"),
              "xspecial bob " + ids + " |/usr/bin/vacation bob|mail.example.test");
    EXPECT_EQ(uinfo_of("</home/bob/copy>"), "xspecial bob " + ids + " /home/bob/copy");
    EXPECT_EQ(uinfo_of("bob"), "-") << "the forward file took the mail";
    // writetofile_default_user does not make a user's file another's.
    set(qn::M_WRITETOFILE_DEFAULT_USER, {"65534"});
    mail();
    rcpt("<bob@mail.example.test>");
    answer("+OK bob " + drop + " " + ids);
    EXPECT_EQ(uinfo_of("</home/bob/copy>"), "xspecial bob " + ids + " /home/bob/copy");
    set(qn::M_WRITETOFILE_DEFAULT_USER, {});
    // A lookup that names root: nothing runs as root, the mailbox keeps it.
    for (const char* ids : {"0/0", "-5/-5"}) {
        mail();
        rcpt("<bob@mail.example.test>");
        // This answer brings its own forward in fwd="...", while the .fwd file written earlier
        // still exists. Neither may add a target: "bob" alone must remain. Negative ids are
        // treated like root's.
        EXPECT_EQ(answer("+OK bob " + drop + " " + ids + " fwd=\"|/usr/bin/evil\""), kFound);
        EXPECT_EQ(paths(), std::vector<std::string>{"bob"}) << ids;
    }
    EXPECT_NE(log().find("Ignoring forward program |/usr/bin/evil of bob: it would run as root"),
              std::string::npos);
}

// Checks the line parsers directly, without a transaction, so each splitting rule can be seen on
// its own.
TEST_F(Resolve, ForwardFileLines) {
    // skip marks a line with nothing usable, even a single letter; keep means "$user" was present.
    // count includes "$user" and an empty part after a trailing comma, so "a@x," has one target
    // but counts 2, whereas a run such as ",,;; " separates only once.
    struct {
        const char* line;
        bool skip, keep;
        std::vector<std::string> targets;
        int count;
    } cases[] = {
        {"", true, false, {}, 0},
        {"x\n", true, false, {}, 0},
        {"  \t\n", true, false, {}, 0},
        {"a@x\n", false, false, {"a@x"}, 1},
        {"a@x, b@y;c@z\n", false, false, {"a@x", "b@y", "c@z"}, 3},
        {"a@x,,;; b@y\n", false, false, {"a@x", "b@y"}, 2},
        {"a@x b@y\tc@z\n", false, false, {"a@x", "b@y", "c@z"}, 3},
        {"\"a b\"@x, c@y\n", false, false, {"a b\"@x", "c@y"}, 2},
        {"a@x,\n", false, false, {"a@x"}, 2},
        {"$user\n", false, true, {}, 1},
        {"$USER, a@x\n", false, true, {"a@x"}, 2},
        {"a@x, $User\n", false, true, {"a@x"}, 2},
        {"\"a@x\",b@y\n", false, false, {"a@x", "b@y"}, 2},
        {"|/bin/prog arg\n", false, false, {"|/bin/prog arg|dom.test"}, 1},
        {"\"|/bin/prog arg\"\n", false, false, {"|/bin/prog arg|dom.test"}, 1},
        {"a@x\r\n", false, false, {"a@x"}, 1},
    };
    for (const auto& c : cases) {
        const mta::FwdLine l = mta::fwdfile_line(c.line, "dom.test");
        EXPECT_EQ(l.skip, c.skip) << c.line;
        EXPECT_EQ(l.keep, c.keep) << c.line;
        // A program takes the whole line, spaces included. In an address only a quote that opens a
        // part is removed: the row "a b"@x keeps its closing quote and becomes a b"@x.
        EXPECT_EQ(l.targets, c.targets) << c.line;
        EXPECT_EQ(l.count, c.count) << c.line;
    }
    // With an empty domain nothing is appended, not even the separating '|'.
    EXPECT_EQ(mta::fwdfile_line("|/bin/prog\n", "").targets,
              std::vector<std::string>{"|/bin/prog"});

    // One pair of outer brackets, round or square-cornered, is removed and so is every space in an
    // address. A line starting with '|' keeps its spaces, since they separate the program's
    // arguments.
    struct {
        const char* line;
        const char* target;
    } inc[] = {
        {"<a@x>\n", "a@x"},
        {"[a@x]", "a@x"},
        {" a @ x \n", "a@x"},
        {"| /bin/prog  arg", "| /bin/prog  arg"},
        {"", ""},
    };
    for (const auto& c : inc) EXPECT_EQ(mta::include_line(c.line), c.target) << c.line;

    // The middle line is one character over the limit. It is dropped and counted, the lines on
    // both sides survive, and the last is returned although no newline ends it.
    int toolong = 0;
    const std::string text = "one\n" + std::string(mta::kFwdLineMax + 1, 'x') + "\ntwo";
    EXPECT_EQ(mta::user_file_lines(text, toolong), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(toolong, 1);

    // The bad ones have a reserved device name right after a slash or backslash and followed by a
    // dot, even as a directory, as in "/home/con.d/x". "console" merely begins with such a name,
    // and "lpt1.x" has no separator before it, so both give 0.
    struct {
        const char* path;
        int bad;
    } files[] = {
        {"/home/bob/.forward", 0}, {"/dev/com1.txt", 1}, {"c:\\x\\nul.x", 1},
        {"/home/con.d/x", 1},      {"/home/console", 0}, {"lpt1.x", 0},
    };
    for (const auto& f : files) EXPECT_EQ(mta::bad_filename(f.path), f.bad) << f.path;
}

}  // namespace
