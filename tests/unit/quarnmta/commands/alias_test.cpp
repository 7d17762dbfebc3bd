// alias_test.cpp - the alias engines on real files in a temporary directory:
// the combined copy and its lines, continuation and comment lines in each
// engine, ":include:" targets handed back as text, letter case, domain
// files and their suffix, the built-in postmaster, the second engine's
// answer from the file that holds the name, the list aliases from a small
// lists.dat, the change check that rebuilds the copy, the copy's temporary
// name and its failures, and the bounds on lines.
#include "quarnmta/commands/alias.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <initializer_list>
#include <string>

#include "common/log.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/alias_internal.h"
#include "quarnmta/engine/syncpool.h"
#include "shared/clock.h"
#include "shared/hashdir.h"
#include "testutil.h"

namespace {

constexpr long kT0 = 1700000000;
constexpr const char* kAdmin = "admin@mail.example.test";

class AliasTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("alias");
        ASSERT_FALSE(dir_.empty());
        work_ = dir_ + "/work/";
        ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
        qn::log_reset_for_test();
        qn::qnc_clear();
        qn::fd_init();
        qn::qnc_put(qn::M_WORK, work_.c_str());
        qn::qnc_put(qn::M_LOG_PATH, work_.c_str());
        qn::qnc_put(qn::M_HOST_DOMAIN, "mail.example.test");
        qn::qnc_put(qn::M_SYSADMIN, kAdmin);
        qn::qnc_put(qn::M_DROP_PATH, (dir_ + "/mail/").c_str());
        qn::log_flags().info = 1;
        qn::log_flags().debug = 1;
        ASSERT_EQ(qn::log_open_main(1), 0);
        mta::alias_reset_for_test();
        qn::clock_set_for_test(kT0);
    }

    void TearDown() override {
        mta::sync_drain(5000);
        mta::alias_reset_for_test();
        qn::clock_release_for_test();
        qn::log_reset_for_test();
        testutil::remove_tree(dir_);
    }

    static void set(int id, std::initializer_list<std::string> values) {
        qn::qnc_remove(id);
        for (const std::string& v : values) qn::qnc_putn(id, v.c_str());
    }
    static void engine(bool old) { set(qn::M_USE_OLD_ALIAS, {old ? "true" : "false"}); }

    // Writes a file below the test directory, modified at mtime (by default
    // well before any load).
    std::string put(const std::string& name, const std::string& text, long mtime = kT0 - 100) {
        const std::string path = dir_ + "/" + name;
        testutil::write_file(path, text);
        touch(path, mtime);
        return path;
    }
    static void touch(const std::string& path, long mtime) {
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimes(path.c_str(), tv), 0);
    }

    // The alias text, or "-" when there is none (the result and the text
    // must agree).
    static std::string alias(std::string name, const char* domain = nullptr) {
        std::string out = "junk";
        const int rc = mta::get_alias(name, out, domain);
        EXPECT_EQ(rc, out.empty() ? 0 : 1) << name;
        return rc ? out : "-";
    }

    // The copy once its sync has come back and it is in place.
    std::string copy() const {
        mta::sync_drain(5000);
        return testutil::read_file(work_ + mta::kAliasCopy);
    }
    ino_t copy_inode() const {
        mta::sync_drain(5000);
        struct stat st;
        return stat((work_ + mta::kAliasCopy).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::string log() const {
        if (FILE* f = qn::log_main_stream()) fflush(f);
        return testutil::read_file(qn::log_main_name());
    }

    std::string dir_, work_;
};

TEST_F(AliasTest, FirstEngineWritesTheCombinedCopy) {
    const std::string inc = dir_ + "/staff.inc";
    const std::string file = put("aliases",
                                 "# staff of the host\n"
                                 "staff: anne@host.test,\n"
                                 "\tbob@host.test,\n"
                                 "        :include:" +
                                     inc +
                                     "\n"
                                     "root: \"|/usr/bin/logger -t root\", admin\n"
                                     "postmaster: hostmaster,\n"
                                     "a line without colon\n"
                                     "\tsecond@host.test\n"
                                     "dos: a@b.test\r\n");
    set(qn::M_ALIAS_FILE, {file});
    mta::alias_init(0);
    // The loop does not wait for the copy's sync: until it comes back the
    // copy keeps its temporary name, and lookups read it there.
    EXPECT_EQ(mta::sync_pending(), 1);
    EXPECT_FALSE(testutil::exists(work_ + mta::kAliasCopy));
    EXPECT_EQ(alias("dos"), "a@b.test");

    EXPECT_EQ(copy(), std::string("Postmaster:") + kAdmin +
                          "\r\n"
                          "staff:anne@host.test,bob@host.test,:include:" +
                          inc +
                          "\r\n"
                          "root:|/usr/bin/logger -t root,admin\r\n"
                          "postmaster:hostmaster,second@host.test\r\n"
                          "dos:a@b.test\r\n");
    EXPECT_FALSE(testutil::exists(work_ + mta::kAliasCopyTmp));
    EXPECT_NE(log().find("** Loading alias file (" + file + ") domain (none)"), std::string::npos);

    // Continuations join without a separator; the include stays a target
    // for the resolution to read.
    EXPECT_EQ(alias("staff"), "anne@host.test,bob@host.test,:include:" + inc);
    EXPECT_EQ(alias("STAFF"), alias("staff"));
    EXPECT_EQ(alias("root"), "|/usr/bin/logger -t root,admin");
    EXPECT_EQ(alias("dos"), "a@b.test");
    EXPECT_EQ(alias("nobody"), "-");
    // Global entries answer without a domain or for any domain only.
    EXPECT_EQ(alias("staff", "other.test"), "-");
    EXPECT_EQ(alias("staff", "nocare"), alias("staff"));

    // The built-in entry joins the file's entries for the administrator's
    // name, whatever case the name is asked in, and the name is rewritten.
    std::string name = "POSTMASTER", out;
    EXPECT_EQ(mta::get_alias(name, out, nullptr), 1);
    EXPECT_EQ(name, "Postmaster");
    EXPECT_EQ(out, std::string("hostmaster,second@host.test,") + kAdmin);
}

TEST_F(AliasTest, ContinuationAndCommentLinesInEachEngine) {
    const std::string file = put("aliases",
                                 "team: a@x.test,\n"
                                 "# a note inside the entry\n"
                                 "\tb@x.test\n"
                                 "more: c@x.test\n"
                                 "  d@x.test\n");
    set(qn::M_ALIAS_FILE, {file});
    struct Case {
        bool old;
        const char* team;
        const char* more;
    };
    const Case cases[] = {
        // The comment ends the entry in the first engine.
        {true, "a@x.test,", "c@x.testd@x.test"},
        // The second engine keeps it open and puts ", " between the lines.
        {false, "a@x.test,, b@x.test", "c@x.test, d@x.test"},
    };
    for (const Case& c : cases) {
        engine(c.old);
        mta::alias_init(1);
        EXPECT_EQ(alias("team"), c.team) << c.old;
        EXPECT_EQ(alias("more"), c.more) << c.old;
    }
}

TEST_F(AliasTest, LetterCaseOfTheAskedName) {
    struct Case {
        const char* file;
        bool old;
        const char* answer;
    };
    const Case cases[] = {
        // The small-letter entry later: only its targets.
        {"Abc: capital\nabc: small\n", true, "small"},
        // The capitalised entry later: both, the capitalised one first.
        {"abc: small\nAbc: capital\n", true, "capital,small"},
        {"ABC: upper\nAbc: capital\n", true, "capital,upper"},
        // The second engine takes the entries spelled as asked, else those
        // spelled like the first it meets.
        {"Abc: capital\nabc: small\n", false, "small"},
        {"abc: small\nAbc: capital\n", false, "small"},
        {"ABC: upper\nAbc: capital\n", false, "capital"},
        {"Abc: one\nABC: upper\nAbc: two\n", false, "two, one"},
    };
    for (const Case& c : cases) {
        set(qn::M_ALIAS_FILE, {put("aliases", c.file)});
        engine(c.old);
        mta::alias_init(1);
        EXPECT_EQ(alias("abc"), c.answer) << c.file << " old=" << c.old;
    }
}

TEST_F(AliasTest, DomainFilesAndTheirSuffix) {
    set(qn::M_ALIAS_FILE, {put("global", "sales: global@host.test\nshared: g\n")});
    set(qn::M_ALIAS_FILE_DOMAIN, {"*.dom.test " + put("dom", "sales: dom@host.test\n"),
                                  "shop* " + put("shop", "info: clerk@shop\n") + " corp.example",
                                  "x* " + put("x", "info: a@x\n") + " .local"});
    for (bool old : {true, false}) {
        engine(old);
        mta::alias_init(1);
        EXPECT_EQ(alias("sales"), "global@host.test") << old;
        EXPECT_EQ(alias("sales", "a.DOM.test"), "dom@host.test") << old;
        EXPECT_EQ(alias("sales", "other.test"), "-") << old;
        EXPECT_EQ(alias("shared", "a.dom.test"), "-") << old;  // the global files stay out
    }
    engine(true);
    mta::alias_init(1);
    // A target domain without a dot takes the suffix of the first domain
    // value that names it and has one.
    EXPECT_EQ(alias("info", "shop.test"), "clerk@shop.corp.example");
    EXPECT_EQ(alias("info", "x.test"), "a@x.local");
    EXPECT_EQ(alias("sales", "nocare"), "dom@host.test,global@host.test");
}

TEST_F(AliasTest, SecondEngineAnswersFromTheFileThatHoldsTheName) {
    set(qn::M_ALIAS_FILE, {put("one", "a: first\nboth: from-one\n"),
                           put("two", "b: second\nboth: from-two\nPostmaster: hostmaster\n")});
    engine(false);
    mta::alias_init(0);
    EXPECT_EQ(alias("a"), "first");
    EXPECT_EQ(alias("b"), "second");
    EXPECT_EQ(alias("both"), "from-one");
    EXPECT_EQ(alias("postmaster"), "hostmaster");

    // Without an entry for it, postmaster is the administrator.
    set(qn::M_ALIAS_FILE, {put("one", "a: first\n")});
    mta::alias_reload(kT0, 0);
    std::string name = "POSTMASTER", out;
    EXPECT_EQ(mta::get_alias(name, out, nullptr), 1);
    EXPECT_EQ(out, kAdmin);
    EXPECT_EQ(alias("postmaster", "other.test"), "-");

    // Long lines are read whole.
    const std::string longtext(300, 'x');
    set(qn::M_ALIAS_FILE, {put("one", "long: " + longtext + "@host.test\n")});
    mta::alias_reload(kT0, 0);
    EXPECT_EQ(alias("long"), longtext + "@host.test");
}

TEST_F(AliasTest, ListAliasesFromListsDat) {
    ASSERT_EQ(mkdir((dir_ + "/qc").c_str(), 0700), 0);
    put("qc/lists.dat",
        "# the host's lists\n"
        "drop_path " +
            dir_ +
            "/lists-drop\n"
            "list announce\n"
            "title Announcements\n"
            "list Staff@corp.test\n"
            "domain other.test\n"
            "list dev\n"
            "  DOMAIN   dev.test  \n"
            "list_global true\n"
            "list bad/name\n"
            "list ok2\n"
            "domain bad/dom\n");
    set(qn::I_QUARNCAST_PATH, {dir_ + "/qc"});
    set(qn::I_QUARNCAST_ROBOT, {"listserv"});
    const std::string drop = dir_ + "/lists-drop/";

    for (bool old : {true, false}) {
        engine(old);
        mta::alias_init(1);
        EXPECT_EQ(alias("announce"), drop + "announce") << old;
        EXPECT_EQ(alias("announce-request"), drop + "announce-request") << old;
        EXPECT_EQ(alias("announce-bounce"), drop + "announce-bounce") << old;
        // The domain given with the name wins over a domain line, and is the
        // drop file's prefix.
        EXPECT_EQ(alias("Staff", "corp.test"), drop + "corp.testStaff") << old;
        EXPECT_EQ(alias("staff-bounce", "CORP.test"), drop + "corp.testStaff-bounce") << old;
        EXPECT_EQ(alias("Staff"), "-") << old;
        EXPECT_EQ(alias("Staff", "other.test"), "-") << old;
        // A global list lives in its domain but its drop file has no prefix.
        EXPECT_EQ(alias("dev-request", "dev.test"), drop + "dev-request") << old;
        EXPECT_EQ(alias("listserv"), drop + "listserv") << old;
        EXPECT_EQ(alias("list_global", "nocare"), "-") << old;
        EXPECT_EQ(alias("ok2", "nocare"), "-") << old;
    }
    EXPECT_NE(log().find("list (bad/name) has no aliases"), std::string::npos);
    EXPECT_NE(log().find("its domain (bad/dom) cannot name a drop file"), std::string::npos);

    engine(true);
    mta::alias_init(1);
    EXPECT_NE(copy().find("\r\nannounce-request:" + drop + "announce-request\r\n"),
              std::string::npos);

    // quarncast_drop_path wins over the lists.dat line; each address is
    // hashed by its own name, as the list server finds its drop files.
    set(qn::I_QUARNCAST_DROP_PATH, {dir_ + "/qdrop"});
    set(qn::M_HASH_SPOOL, {"3"});
    for (bool old : {true, false}) {
        engine(old);
        mta::alias_init(1);
        for (const char* name : {"announce", "announce-request"}) {
            std::string d = dir_ + "/qdrop/";
            ASSERT_EQ(qn::hash_new(d, name, "", 3, 0), 1);
            EXPECT_EQ(alias(name), d + "/" + name) << old;
        }
        // The command robot's drop file is hashed by its name too.
        std::string r = dir_ + "/qdrop/";
        ASSERT_EQ(qn::hash_new(r, "listserv", "", 3, 0), 1);
        EXPECT_EQ(alias("listserv"), r + "/listserv") << old;
    }

    // Without lists.dat there are no list aliases.
    set(qn::I_QUARNCAST_PATH, {dir_ + "/nowhere"});
    mta::alias_init(1);
    EXPECT_EQ(alias("announce"), "-");
    EXPECT_NE(log().find("** Couldn't open " + dir_ + "/nowhere/lists.dat to read:"),
              std::string::npos);
}

TEST_F(AliasTest, FirstEngineRebuildsWhenSomethingChanged) {
    const std::string file = put("aliases", "a: one\n");
    ASSERT_EQ(mkdir((dir_ + "/qc").c_str(), 0700), 0);
    const std::string lists = put("qc/lists.dat", "list news\n");
    set(qn::M_ALIAS_FILE, {file});
    set(qn::I_QUARNCAST_PATH, {dir_ + "/qc"});
    mta::alias_init(0);
    ino_t ino = copy_inode();
    ASSERT_NE(ino, 0u);

    // Nothing changed: the copy stays as it is.
    qn::clock_set_for_test(kT0 + 300);
    mta::alias_reload(kT0, 0);
    EXPECT_EQ(copy_inode(), ino);

    // A changed file is loaded again.
    put("aliases", "a: two\n", kT0 + 400);
    qn::clock_set_for_test(kT0 + 600);
    mta::alias_reload(kT0 + 300, 0);
    EXPECT_EQ(alias("a"), "two");
    EXPECT_NE(copy_inode(), ino);
    ino = copy_inode();

    // A file that vanished is forgotten once, and rebuilt when it is back.
    ASSERT_EQ(unlink(file.c_str()), 0);
    qn::clock_set_for_test(kT0 + 900);
    mta::alias_reload(kT0 + 600, 0);
    EXPECT_EQ(alias("a"), "-");
    ino = copy_inode();
    qn::clock_set_for_test(kT0 + 1200);
    mta::alias_reload(kT0 + 900, 0);
    EXPECT_EQ(copy_inode(), ino);
    put("aliases", "a: three\n", kT0 + 1300);
    qn::clock_set_for_test(kT0 + 1500);
    mta::alias_reload(kT0 + 1200, 0);
    EXPECT_EQ(alias("a"), "three");
    ino = copy_inode();

    // lists.dat changed since the previous check.
    put("qc/lists.dat", "list news\nlist sport\n", kT0 + 1600);
    qn::clock_set_for_test(kT0 + 1800);
    mta::alias_reload(kT0 + 1500, 0);
    EXPECT_NE(alias("sport"), "-");
    ino = copy_inode();

    // After a settings reload: unchanged settings leave the copy alone, a
    // new administrator gets the built-in entry rebuilt.
    mta::alias_reload(kT0 + 1800, 1);
    EXPECT_EQ(copy_inode(), ino);
    set(qn::M_SYSADMIN, {"boss@mail.example.test"});
    mta::alias_reload(kT0 + 1800, 1);
    EXPECT_EQ(alias("postmaster"), "boss@mail.example.test");
    EXPECT_EQ(copy().rfind("Postmaster:boss@mail.example.test\r\n", 0), 0u);

    // Switching the engine takes effect at that build.
    engine(false);
    mta::alias_reload(kT0 + 1800, 1);
    EXPECT_EQ(mta::alias_state().engine, 2);
    EXPECT_EQ(alias("a"), "three");
}

TEST_F(AliasTest, SecondEngineRebuildsAtEveryReload) {
    const std::string file = put("aliases", "a: one\n");
    set(qn::M_ALIAS_FILE, {file});
    engine(false);
    mta::alias_init(0);
    EXPECT_EQ(alias("a"), "one");
    put("aliases", "a: two\n");  // same modification time
    mta::alias_reload(kT0, 0);
    EXPECT_EQ(alias("a"), "two");
    EXPECT_FALSE(testutil::exists(work_ + mta::kAliasCopy));
}

TEST_F(AliasTest, CopyThatCannotBeWrittenKnowsNoAliases) {
    set(qn::M_ALIAS_FILE, {put("aliases", "a: one\n")});
    // The temporary name is taken by a directory: the copy cannot be opened.
    ASSERT_EQ(mkdir((work_ + mta::kAliasCopyTmp).c_str(), 0700), 0);
    mta::alias_init(0);
    EXPECT_EQ(alias("a"), "-");
    EXPECT_EQ(alias("postmaster"), "-");
    EXPECT_NE(log().find("*** Error *** cannot open copy of alias file"), std::string::npos);
    // The next check builds again.
    ASSERT_EQ(rmdir((work_ + mta::kAliasCopyTmp).c_str()), 0);
    mta::alias_reload(kT0, 0);
    EXPECT_EQ(alias("a"), "one");

    // The copy's own name is taken by a directory: the rename fails, the
    // temporary file goes, and no offset points into a copy not in place.
    testutil::remove_tree(work_ + mta::kAliasCopy);
    ASSERT_EQ(mkdir((work_ + mta::kAliasCopy).c_str(), 0700), 0);
    testutil::write_file(work_ + mta::kAliasCopy + "/keep", "x");
    mta::alias_init(1);
    mta::sync_drain(5000);
    EXPECT_EQ(alias("a"), "-");
    EXPECT_FALSE(testutil::exists(work_ + mta::kAliasCopyTmp));
    EXPECT_NE(log().find("*** Error *** cannot write copy of alias file"), std::string::npos);
}

TEST_F(AliasTest, LinesAreBounded) {
    // A line past the bound is skipped whole: its tail is no entry of its
    // own, and continuation lines after it extend nothing.
    const std::string huge = "huge: " + std::string(mta::kAliasLineMax, 'a') + "evil: /tmp/x";
    const std::string file = put("aliases", "before: one\n" + huge +
                                                "\n"
                                                "\ttwo\n"
                                                "ctl: a@b\x01"
                                                "c\n"
                                                "after: fine\n");
    set(qn::M_ALIAS_FILE, {file});
    for (bool old : {true, false}) {
        engine(old);
        mta::alias_init(1);
        EXPECT_EQ(alias("before"), "one") << old;
        EXPECT_EQ(alias("huge"), "-") << old;
        EXPECT_EQ(alias("ctl"), "-") << old;
        EXPECT_EQ(alias("after"), "fine") << old;
        EXPECT_EQ(alias("evil"), "-") << old;
    }
    EXPECT_NE(log().find("line 2 is too long, skipped"), std::string::npos);
    EXPECT_NE(log().find("line 4 holds control characters, skipped"), std::string::npos);

    // A lists.dat line past its bound is skipped.
    ASSERT_EQ(mkdir((dir_ + "/qc").c_str(), 0700), 0);
    put("qc/lists.dat", "list " + std::string(1200, 'l') + "\nlist short\n");
    set(qn::I_QUARNCAST_PATH, {dir_ + "/qc"});
    mta::alias_init(1);
    EXPECT_NE(alias("short"), "-");
    EXPECT_NE(log().find("line 1 is longer than 999 characters, skipped"), std::string::npos);
}

TEST_F(AliasTest, BucketsStayInRange) {
    for (const std::string& name : {std::string("\xff\xfe\xfd\x80"), std::string("postmaster"),
                                    std::string(5000, '\x81'), std::string()}) {
        EXPECT_GE(mta::hash_number(name), 0);
        EXPECT_LT(mta::hash_number(name), mta::ALIAS_BUCKETS);
        EXPECT_GE(mta::alias_hash_new(name), 0);
        EXPECT_LT(mta::alias_hash_new(name), mta::ALIAS_BUCKETS);
    }
    // Letter case does not move a name to another bucket.
    EXPECT_EQ(mta::hash_number("Postmaster"), mta::hash_number("POSTMASTER"));
    EXPECT_EQ(mta::alias_hash_new("Postmaster"), mta::alias_hash_new("poSTMASTER"));
}

}  // namespace
