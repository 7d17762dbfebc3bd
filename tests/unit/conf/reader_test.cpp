// reader_test.cpp - reading settings files: line syntax, includes, domain
// blocks, legacy vdomain lines, fallbacks, path macros, the messages of bad
// input, reloads, the fast start and the flattening of qnc_combine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conf/conf_fixture.h"
#include "conf/qnconf.h"

using namespace qn;
using conftest::any_contains;
using conftest::messages;

namespace {

// Builds on ConfTest, which empties the store and collects callback messages. Two places hold
// messages: serrors() for the text gathered during a read, and messages() for what the callbacks
// received. Some failures reach only the second.
class ReaderTest : public conftest::ConfTest {
  protected:
    // A substring search, so a test can give just the fixed part of a message and leave out a
    // system error text that follows.
    bool gathered(const std::string& text) { return serrors().find(text) != std::string::npos; }

    // Writes inc1.conf .. incN.conf, each including the next, the last one
    // holding `innermost`; returns the path of inc1.conf.
    std::string include_chain(int n, const std::string& innermost) {
        // Works from the innermost file outwards, because a file can name the next one only once
        // its path is known. With n = 3 it writes inc3 with the innermost text, inc2 including
        // inc3, then inc1 including inc2. With n = 0 it writes nothing and returns "".
        std::string next;
        for (int i = n; i >= 1; --i) {
            std::string text = i == n ? innermost : "#include " + next + "\n";
            next = dir.write("inc" + std::to_string(i) + ".conf", text);
        }
        return next;
    }
};

// The whole picture: includes, a domain block, comma lists, a synonym, a
// fallback and a path macro, read into what the getters return.
TEST_F(ReaderTest, AFullFileReadsIntoTheGetters) {
    std::string inc = dir.write("domains.conf",
                                "# the domains\n"
                                "domain example.org\n"
                                "prefix ex\n"
                                "suffix .ex\n"
                                "drop_path /srv/mail/ex\n"
                                "alias www.example.org , *.example.net\n"
                                "smtp_welcome   Hello   there\n"
                                "end_domain\n");
    // The include stands between global lines, so valid_users and msg_filter, which follow it,
    // also show that end_domain in the included file returned to the global settings.
    int rc = read_text(
        "sysadmin postmaster@example.com\n"
        "host_domain mx.example.com\n"
        "host_domain example.com\n"
        "smtp_port 25, 587\n"
        "loglvl debug\n"
        "work_path /srv/q\n"
        "drop_path /srv/mail\n"
        "#include " +
        inc +
        "\n"
        "valid_users a*,b*\n"
        "msg_filter keep # this is part of the value\r\n");
    ASSERT_EQ(rc, 0) << serrors();
    EXPECT_EQ(serrors(), "");

    EXPECT_STREQ(qnc_get(M_SYSADMIN), "postmaster@example.com");
    EXPECT_EQ(qnc_n(M_HOST_DOMAIN), 2);
    EXPECT_STREQ(qnc_getn(M_HOST_DOMAIN, 1), "example.com");
    // No quarnbox_host line was given: the value comes from the first host_domain line, not the
    // last.
    EXPECT_STREQ(qnc_get(C_QUARNBOX_HOST), "mx.example.com");
    EXPECT_STREQ(qnc_get_list(M_SMTP_PORT), "25,587");
    EXPECT_STREQ(qnc_get(M_LOG_LEVEL), "debug");
    // qnc_get adds the closing '/' to directory settings, while ini_get returns the text as it was
    // stored. Code that joins file names relies on knowing which of the two it called.
    EXPECT_STREQ(qnc_get(M_WORK), "/srv/q/");
    EXPECT_STREQ(ini_get(M_WORK), "/srv/q");
    EXPECT_STREQ(qnc_get(M_LOG_PATH), "/srv/q/");    // fallback to work_path
    EXPECT_STREQ(qnc_get(C_STATS_PATH), "/srv/q/");  // through log_path
    EXPECT_STREQ(qnc_get(M_BOMB_DIR), "/srv/q/");
    EXPECT_STREQ(qnc_get(C_USERS_FILE), "/srv/q/users.idx");  // path macro
    EXPECT_STREQ(qnc_get(C_BULLETIN_PATH), "/srv/q/bulletins/");
    EXPECT_STREQ(qnc_get(C_BIN_PATH), "/srv/mail/");
    // bin_path is not set and falls back to drop_path; as both directories are then the same,
    // use_drop_dir becomes true by itself.
    EXPECT_STREQ(qnc_get(C_USE_DROP_DIR), "true");
    EXPECT_STREQ(qnc_get_list(C_VALID_USERS), "a*,b*");
    // A '#' starts a comment only at the beginning of a line. The carriage return of a CRLF ending
    // is removed.
    EXPECT_STREQ(qnc_get(M_MSG_FILTER), "keep # this is part of the value");
    // Reading selects each block in turn but ends with 0, the global settings, selected.
    EXPECT_EQ(qnc_get_did(), 0);

    // From here the getters look in the block first and then in the global settings. Blocks are
    // numbered from 1.
    qnc_set_domain("example.org");
    ASSERT_EQ(qnc_get_did(), 1);
    EXPECT_STREQ(qnc_get(D_PREFIX), "ex");
    EXPECT_STREQ(qnc_get(M_DROP_PATH), "/srv/mail/ex/");
    EXPECT_STREQ(ini_get(M_DROP_PATH), "/srv/mail/ex");
    EXPECT_EQ(qnc_n(D_ALIAS), 2);
    EXPECT_STREQ(qnc_get_list(D_ALIAS), "www.example.org,*.example.net");
    EXPECT_STREQ(qnc_get(M_SMTP_WELCOME), "Hello   there");
    EXPECT_STREQ(qnc_get(M_SYSADMIN), "postmaster@example.com");  // global behind
    EXPECT_STREQ(qnc_get_list(M_SMTP_PORT), "25,587");
    // Aliases may hold wildcards: mx.example.net is found through *.example.net, the second alias
    // of block 1.
    EXPECT_EQ(qnc_match_did(D_ALIAS, "mx.example.net"), 1);
    qnc_set_did(0);
    EXPECT_STREQ(qnc_get(D_PREFIX), "");  // the block's values stay in the block
    // These lines are built from the block, not read from the file. The domain and its two aliases
    // make three names, and with a suffix but no to_ip each name gives one line.
    EXPECT_EQ(qnc_n(M_VDOMAIN), 3);
    EXPECT_STREQ(qnc_get(M_VDOMAIN), "ex .ex example.org /srv/mail/ex/");
}

TEST_F(ReaderTest, BadInputIsReportedAndTheRestIsRead) {
    // A bad line is reported and skipped with a result of 0, whereas a domain block that fails its
    // checks at the end of reading gives 1.
    struct Case {
        const char* name;
        std::string text;
        int rc;
        std::string message;
    } cases[] = {
        {"unknown key", "no_such_key 1\n", 0, "Unknown ini file setting {no_such_key} ignored\n"},
        {"duplicate", "log_level info\nlog_level debug\n", 0,
         "Duplicate lines for non  multi setting 0 {log_level=debug} ignored\n"},
        {"missing include", "#include " + dir.file("absent.conf") + "\n", 0,
         "qnc_readn: Can't open quarn.conf include file " + dir.file("absent.conf") + "\n"},
        {"bad number", "max_rcvd lots\n", 0, "qnc_put: F_INT value too large lots becomes 0\n"},
        {"no drop_path", "domain a.example\nprefix a\nsuffix .a\nend_domain\n", 1,
         "qnc_read: No value for required setting drop_path in domain a.example\n"},
        {"no prefix", "domain b.example\ndrop_path /b\nsuffix .b\nend_domain\n", 1,
         "qnc_read: Prefix not supplied for domain b.example\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one store, so without this a key from one case would count as a
        // duplicate in the next, and old messages would satisfy the search.
        qnc_reset_for_test();
        int rc = read_text(c.text + "sysadmin root@example.org\n");
        EXPECT_EQ(rc, c.rc);
        if (!c.message.empty()) {
            EXPECT_TRUE(gathered(c.message)) << serrors();
        }
        // The store stays usable: the good line after the bad one is read.
        EXPECT_STREQ(qnc_get(M_SYSADMIN), "root@example.org");
        // Setting a value directly must still work after the failed read, not just looking one up.
        EXPECT_EQ(qnc_put(M_GATEWAY, "relay.example"), QNC_OK);
    }
}

TEST_F(ReaderTest, RefusedNumbersLeaveTheDefault) {
    ASSERT_EQ(read_text("max_rcvd lots\nmax_sessions 12\n"), 0);
    // The message says the value becomes 0, yet the getter returns the default 30, so the refused
    // 0 is not stored as the setting's value.
    EXPECT_STREQ(qnc_get(M_MAX_RCVD), "30");
    EXPECT_STREQ(qnc_get(C_MAX_SESSIONS), "12");
}

TEST_F(ReaderTest, MissingTopFileFailsWithoutGatheringTheMessage) {
    std::string path = dir.file("nothing.conf");
    // Unlike a missing include, which is gathered and leaves the result at 0, a missing top file
    // gives 1 and is reported through the error callback only.
    EXPECT_EQ(qnc_read(path.c_str()), 1);
    EXPECT_EQ(serrors(), "");
    EXPECT_TRUE(any_contains(messages().error, "qnc_readn: Can't open config file " + path));
}

TEST_F(ReaderTest, AReloadThatFailsKeepsTheLastGoodValues) {
    const std::string good = dir.write("good.conf",
                                       "sysadmin root@example.org\ndomain d.test\nprefix d\n"
                                       "drop_path /srv/d/\nend_domain\nmax_sessions 12\n");
    ASSERT_EQ(qnc_read_keep(good.c_str()), 0);
    // Missing, or failing its checks (a domain block without its prefix):
    // every value of the good read stays, blocks included.
    const std::string bad = dir.write("bad.conf", "max_sessions 99\ndomain e.test\nend_domain\n");
    // The two failures come at different moments: the missing file before a line is read, bad.conf
    // after max_sessions 99 and a new block have already been taken in. The second therefore needs
    // the earlier values to be put back.
    for (const std::string& path : {dir.file("missing.conf"), bad}) {
        SCOPED_TRACE(path);
        EXPECT_NE(qnc_read_keep(path.c_str()), 0);
        EXPECT_STREQ(qnc_get(C_MAX_SESSIONS), "12");
        EXPECT_STREQ(qnc_get(M_SYSADMIN), "root@example.org");
        EXPECT_EQ(qnc_find_did(D_DOMAIN, "d.test"), 1);
        // A result of 0 means not found, so the block of the failed file left no trace.
        EXPECT_EQ(qnc_find_did(D_DOMAIN, "e.test"), 0);
    }
    // Restoring the old values does not discard the messages of the failed read, so the reason can
    // still be shown.
    EXPECT_TRUE(gathered("Prefix not supplied for domain e.test"));
    // A good read replaces them whole.
    const std::string next = dir.write("next.conf", "max_sessions 13\n");
    ASSERT_EQ(qnc_read_keep(next.c_str()), 0);
    EXPECT_STREQ(qnc_get(C_MAX_SESSIONS), "13");
    // next.conf has no sysadmin line and the old value is gone: a good reload replaces the
    // settings, it does not merge into them.
    EXPECT_STREQ(qnc_get(M_SYSADMIN), "");
    EXPECT_EQ(qnc_find_did(D_DOMAIN, "d.test"), 0);
}

TEST_F(ReaderTest, AFileThatCannotBeReadIsNotTakenForAnEmptyOne) {
    // A directory opens but does not read.
    EXPECT_EQ(qnc_read(dir.path().c_str()), 1);
    // The search stops after the colon because the system's error text follows it.
    EXPECT_TRUE(gathered("qnc_readn: Error reading config file " + dir.path() + ": ")) << serrors();
    qnc_reset_for_test();
    // The same failure in an include costs only that include: the result is 0 and the sysadmin
    // line after it is read.
    ASSERT_EQ(read_text("#include " + dir.path() + "\nsysadmin root\n"), 0);
    EXPECT_TRUE(gathered("qnc_readn: Error reading quarn.conf include file " + dir.path() + ": "))
        << serrors();
    EXPECT_STREQ(qnc_get(M_SYSADMIN), "root");
}

TEST_F(ReaderTest, IncludesNestTenLevelsDeep) {
    // The top file is level 0, so inc1.conf is level 1 and inc10.conf level 10, the deepest that
    // is opened. Only its own #include of eleven.conf goes too deep.
    std::string top = include_chain(10, "log_days 10\n#include " + dir.file("eleven.conf") + "\n");
    dir.write("eleven.conf", "max_others 99\n");
    ASSERT_EQ(read_text("#include " + top + "\n"), 0);
    EXPECT_STREQ(qnc_get(M_LOG_DAYS), "10");
    // The default 20 shows that 99 was never read, while log_days from the same level 10 file was.
    EXPECT_STREQ(qnc_get(M_MAX_OTHERS), "20");  // the eleventh level was refused
    EXPECT_TRUE(gathered("Include level too deep 10 ignoring include file " +
                         dir.file("eleven.conf") + "\n"))
        << serrors();
    EXPECT_TRUE(any_contains(messages().info, "Opening lvl 10 include file"));
    EXPECT_TRUE(any_contains(messages().info, "Include file lvl 10 finished"));
}

TEST_F(ReaderTest, IncludeKeywordIgnoresCaseButNotBlanks) {
    std::string a = dir.write("a.conf", "log_days 3\n");
    std::string b = dir.write("b.conf", "max_others 4\n");
    // Blanks before the '#' are allowed, but "# include" with a blank after it is an ordinary
    // comment, so b.conf is not read and max_others keeps its default 20. A bare #include without
    // a name is passed over silently.
    ASSERT_EQ(read_text("  #INCLUDE " + a + "\n# include " + b + "\n#include\n"), 0);
    EXPECT_STREQ(qnc_get(M_LOG_DAYS), "3");
    EXPECT_STREQ(qnc_get(M_MAX_OTHERS), "20");
    EXPECT_EQ(serrors(), "");
}

TEST_F(ReaderTest, DomainBlockContinuesIntoAndOutOfIncludes) {
    std::string inc = dir.write("inner.conf", "prefix in\ndrop_path /in\n");
    // The open block belongs to the whole read, not to one file: the include fills it, to_ip
    // continues it in the outer file, and DOMAIN_END closes it just as end_domain does.
    ASSERT_EQ(read_text("domain in.example\n#include " + inc +
                        "\nto_ip 10.0.0.1\nDOMAIN_END\nsysadmin root\n"),
              0)
        << serrors();
    ASSERT_EQ(qnc_find_did(D_DOMAIN, "in.example"), 1);
    qnc_set_did(1);
    EXPECT_STREQ(qnc_get(D_PREFIX), "in");
    EXPECT_STREQ(qnc_get(D_TO_IP), "10.0.0.1");
    // With a null expectation this passes only for a null pointer. Had the block stayed open past
    // DOMAIN_END, sysadmin would have been stored in it and "root" returned.
    EXPECT_STREQ(qnc_get_nodefault(M_SYSADMIN), nullptr);
    qnc_set_did(0);
    EXPECT_STREQ(qnc_get(M_SYSADMIN), "root");
}

TEST_F(ReaderTest, LineEdges) {
    // Last line without a newline; a 3000-character line.
    std::string longline = "sysadmin " + std::string(2991, 'a');  // 3000 characters
    ASSERT_EQ(read_text("log_days 9\n" + longline + "\nmax_others 7"), 0);
    EXPECT_STREQ(qnc_get(M_MAX_OTHERS), "7");
    EXPECT_TRUE(
        any_contains(messages().debug, "qnc_read: missing \\n added to ini line {max_others 7}"));
    // The line is cut at 1995 characters. Nine of them are "sysadmin ", which leaves 1986 of the
    // 2991 letters as the value.
    EXPECT_EQ(std::string(qnc_get(M_SYSADMIN)).size(), 1995u - 9);
    EXPECT_TRUE(gathered("qnc_read: ini line truncated {sysadmin aaaa")) << serrors();
    // The part after the cut is not dropped but read as a line of its own, so its letters are
    // taken for an unknown key.
    EXPECT_TRUE(gathered("Unknown ini file setting {aaaa")) << serrors();  // the rest
}

TEST_F(ReaderTest, CommaLists) {
    struct Case {
        const char* line;
        std::vector<std::string> values;
    } cases[] = {
        {"smtp_port 25, 587", {"25", "587"}},    {"smtp_port 25,587,", {"25", "587", ""}},
        {"smtp_port 25 ,587", {"25", "587"}},    {"smtp_port 25,,26", {"25", "", "26"}},
        {"smtp_port 25  ,  26", {"25 ", " 26"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        qnc_reset_for_test();
        ASSERT_EQ(read_text(std::string(c.line) + "\n"), 0);
        // The count is asserted first, so a wrong number of values stops the test before single
        // values are compared.
        ASSERT_EQ(qnc_n(M_SMTP_PORT), static_cast<int>(c.values.size()));
        for (size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(qnc_sgetn(M_SMTP_PORT, static_cast<int>(i)), c.values[i]);
    }
}

TEST_F(ReaderTest, KnownKeyWithoutValueAndSilentKeys) {
    // A known key without a value stores nothing and is not a duplicate when repeated. Unknown
    // keys starting with quarncast_ or, in any case, quarnfolio_ are ignored without a message,
    // though quarncast_path is a known key and is stored. A stray end_domain does no harm.
    ASSERT_EQ(read_text("sysadmin\nsysadmin \t\nquarncast_whatever 1\nQuarnFolio_x 2\n"
                        "quarncast_path /lists\nend_domain\n"),
              0);
    EXPECT_EQ(serrors(), "");
    EXPECT_STREQ(qnc_get(I_QUARNCAST_PATH), "/lists/");
    EXPECT_STREQ(qnc_get(M_SYSADMIN), "");
}

TEST_F(ReaderTest, QuarnboxHostFromTheFirstHostDomain) {
    ASSERT_EQ(
        read_text("host_domain a.example\nhost_domain b.example\nquarnbox_host pop.example\n"), 0);
    // The first host_domain line fills quarnbox_host at once when it is still empty, so the
    // explicit line that comes later counts as a duplicate and loses.
    EXPECT_STREQ(qnc_get(C_QUARNBOX_HOST), "a.example");
    EXPECT_TRUE(gathered("Duplicate lines for non  multi setting 0 {quarnbox_host=pop.example}"));
    qnc_reset_for_test();
    ASSERT_EQ(read_text("quarnbox_host pop.example\nhost_domain a.example\n"), 0);
    // In the other order the explicit value is already there, so host_domain leaves it alone and
    // nothing is reported.
    EXPECT_STREQ(qnc_get(C_QUARNBOX_HOST), "pop.example");
    EXPECT_EQ(serrors(), "");
    qnc_reset_for_test();
    ASSERT_EQ(read_text(""), 0);
    EXPECT_STREQ(qnc_get(C_QUARNBOX_HOST), "127.0.0.1");  // fallback to the default
}

TEST_F(ReaderTest, FallbacksAndTheirDefaults) {
    ASSERT_EQ(read_text(""), 0);
    struct Case {
        int id;
        const char* want;
    } cases[] = {
        {M_LOG_PATH, "./work/"},
        {M_BOMB_DIR, "./work/"},  // its own default is not used
        {M_MAX_RETRY, "24"},
        {M_QUARNGUARD_PATH, "/usr/local/quarn/"},
        {C_BIN_PATH, "./mail/"},
        {C_STATS_PATH, "./work/"},
        {I_QUARNCAST_DOMAIN, "127.0.0.1"},
        {M_RECENT_DIRECTORY, "./work/"},
        {C_USERS_FILE, "./work/users.idx"},
        {C_SLAVE_PROCESS, "/usr/local/quarn/quarnaide"},
        {C_BULLETIN_PATH, "./work/bulletins/"},
    };
    // A setting with a fallback takes the other setting's value, even when that is itself a
    // default. max_retry has its own default of 48 but yields the 24 of max_retrytime. Chains are
    // followed too: stats_path goes to log_path and from there to work_path.
    for (const Case& c : cases) EXPECT_STREQ(qnc_get(c.id), c.want) << qnc_name(c.id);

    qnc_reset_for_test();
    ASSERT_EQ(read_text("max_retrytime 72\nlog_path /var/log/q\n"), 0);
    EXPECT_STREQ(qnc_get(M_MAX_RETRY), "72");
    EXPECT_STREQ(qnc_get(C_STATS_PATH), "/var/log/q/");
    // bomb_dir falls back to work_path directly, so setting log_path does not move it as it moves
    // stats_path.
    EXPECT_STREQ(qnc_get(M_BOMB_DIR), "./work/");
}

TEST_F(ReaderTest, PathMacros) {
    // A macro is replaced at the start of a value only, so in work_path/idx/work_path the second
    // one stays as text. Line order does not matter: bin_path may use a work_path that is given
    // further down. Macros may build on each other, and the backslash in log_path\stats comes out
    // as '/'.
    struct Case {
        std::string text;
        int id;
        const char* want;
    } cases[] = {
        {"work_path /srv/q/\n", C_USERS_FILE, "/srv/q/users.idx"},
        {"work_path /srv/q/\nusers_file work_path/idx/work_path\n", C_USERS_FILE,
         "/srv/q/idx/work_path"},
        {"drop_path /m\nwork_path drop_path/w\n", M_WORK, "/m/w/"},
        {"drop_path /m\nwork_path drop_path/w\n", C_USERS_FILE, "/m/w/users.idx"},
        {"quarnbox_path /opt/qb\n", C_SLAVE_PROCESS, "/opt/qb/quarnaide"},
        {"bin_path work_path/bins\nwork_path /w\n", C_BIN_PATH, "/w/bins/"},
        {"log_path /l\nstats_path log_path\\stats\n", C_STATS_PATH, "/l/stats/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qnc_reset_for_test();
        ASSERT_EQ(read_text(c.text), 0);
        EXPECT_STREQ(qnc_get(c.id), c.want);
    }
    // An expansion longer than the classic 128-byte buffer is held whole.
    qnc_reset_for_test();
    std::string longwork = "/" + std::string(200, 'w');
    ASSERT_EQ(read_text("work_path " + longwork + "\n"), 0);
    // The '/' and 200 letters plus the ten characters of "/users.idx" make 211, well over 128.
    EXPECT_EQ(std::string(qnc_get(C_USERS_FILE)), longwork + "/users.idx");
}

TEST_F(ReaderTest, UseDropDir) {
    // An explicit use_drop_dir is kept exactly as written, "TRUE" and "no" included. Otherwise the
    // value is "true" when bin_path and drop_path name the same directory, and empty when not.
    // Closing slashes are ignored in that comparison, but it is not a prefix match: ./mailbox
    // differs from ./mail.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"drop_path /m\nbin_path /m/\n", "true"},
        {"drop_path /m\n", "true"},  // bin_path falls back to drop_path
        {"drop_path /m\nbin_path /b\n", ""},
        {"drop_path /m\nbin_path /b\nuse_drop_dir TRUE\n", "TRUE"},
        {"drop_path /m\nbin_path /b\nuse_drop_dir no\n", "no"},
        // the default drop_path keeps its '/', a stored value is read without it
        {"", "true"},
        {"bin_path ./mail\n", "true"},
        {"drop_path /m//\nbin_path /m\n", "true"},
        {"bin_path ./mailbox\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qnc_reset_for_test();
        ASSERT_EQ(read_text(c.text), 0);
        EXPECT_STREQ(qnc_get(C_USE_DROP_DIR), c.want);
    }
}

TEST_F(ReaderTest, TooManyDomainBlocks) {
    // The limit must come before the blocks it governs. The first block uses up the limit of 1,
    // and the second stops the read with -1, a result distinct from the 1 of failed checks.
    ASSERT_EQ(read_text("max_vdomain 1\n"
                        "domain a.example\nprefix a\nsuffix .a\ndrop_path /a\nend_domain\n"
                        "domain b.example\nprefix b\nsuffix .b\ndrop_path /b\nend_domain\n"
                        "sysadmin root\n"),
              -1);
    EXPECT_EQ(serrors(),
              "Too many virtual domains.  Try increasing the max_vdomain setting.  The current "
              "setting is 1, but more virtual domains than that are specified in the conf file.\n");
    EXPECT_EQ(qnc_find_did(D_DOMAIN, "a.example"), 1);
    EXPECT_EQ(qnc_find_did(D_DOMAIN, "b.example"), 0);
    EXPECT_STREQ(qnc_get(M_SYSADMIN), "");  // the top file stopped at once
    EXPECT_EQ(qnc_get_did(), 0);

    // At the default limit the message adds its note; vdomain lines count too.
    qnc_reset_for_test();
    std::string text = "max_vdomain 2048\n";
    // The loop includes 2048, so it writes 2049 lines, one more than the limit allows.
    for (int i = 0; i <= 2048; ++i)
        text += "vdomain p" + std::to_string(i) + " .s d" + std::to_string(i) + ".example\n";
    EXPECT_EQ(read_text(text), -1);
    EXPECT_TRUE(
        gathered("The current setting is 2048, but more virtual domains than that are "
                 "specified in the conf file.  Note that if you have specified a "
                 "max_vdomain line, this needs to appear in your conf file before your "
                 "vdomain lines, not below them.\n"))
        << serrors().substr(0, 600);
    // The lines accepted before the limit was hit are kept.
    EXPECT_EQ(qnc_n(M_VDOMAIN), 2048);
}

TEST_F(ReaderTest, TooManyDomainsInAnIncludeStopsOnlyThatFile) {
    std::string inc = dir.write("doms.conf",
                                "domain a.example\nprefix a\nsuffix .a\ndrop_path /a\nend_domain\n"
                                "domain b.example\nprefix b\n");
    // The include is abandoned inside its second block, but the top file goes on to end_domain and
    // sysadmin. The failure is still remembered, so the result is -1 although the rest was read.
    EXPECT_EQ(read_text("max_vdomain 1\n#include " + inc + "\nend_domain\nsysadmin root\n"), -1);
    EXPECT_STREQ(qnc_get(M_SYSADMIN), "root");
    EXPECT_STREQ(qnc_get(M_LOG_PATH), "./work/");  // the end of the top file ran
}

TEST_F(ReaderTest, ReloadReadsTheNewValues) {
    ASSERT_EQ(read_text("valid_users a,b\nmax_others 5\n"
                        "domain a.example\nprefix a\nsuffix .a\ndrop_path /a\nend_domain\n"),
              0);
    // The getters are called before the reload on purpose, so that anything they keep from the
    // first read would show up as a wrong answer after it.
    EXPECT_STREQ(qnc_get_list(C_VALID_USERS), "a,b");
    EXPECT_EQ(qnc_n(C_VALID_USERS), 2);
    EXPECT_STREQ(qnc_get(M_VDOMAIN), "a .a a.example /a/");
    EXPECT_STREQ(qnc_get(M_MAX_OTHERS), "5");

    qnc_clear();
    ASSERT_EQ(read_text("valid_users c\n"
                        "domain b.example\nprefix b\nsuffix .b\ndrop_path /b\nend_domain\n",
                        "second.conf"),
              0);
    EXPECT_STREQ(qnc_get_list(C_VALID_USERS), "c");
    EXPECT_EQ(qnc_n(C_VALID_USERS), 1);
    // The second file does not mention max_others, so after qnc_clear it is back to its default of
    // 20 instead of the earlier 5.
    EXPECT_STREQ(qnc_get(M_MAX_OTHERS), "20");
    EXPECT_STREQ(qnc_get(M_VDOMAIN), "b .b b.example /b/");
    EXPECT_EQ(qnc_find_did(D_DOMAIN, "b.example"), 1);  // block numbers start again
}

TEST_F(ReaderTest, RepeatedReloadsDoNotRunOutOfDomainBlocks) {
    std::string text = "max_vdomain 3\n";
    for (int i = 0; i < 3; ++i)
        text += "vdomain p" + std::to_string(i) + " .s d" + std::to_string(i) + ".example\n";
    // Each round fills the limit of 3 exactly. If qnc_clear did not give the blocks back, the
    // second round would already fail with too many domains.
    for (int round = 0; round < 3; ++round) {
        qnc_clear();
        ASSERT_EQ(read_text(text), 0) << serrors();
    }
}

TEST_F(ReaderTest, LegacyVdomainLines) {
    // The words are prefix, suffix or IP address, domain and an optional drop path. The third line
    // lacks its second word and the fourth its domain, so both are reported and neither creates a
    // block nor alters the result.
    ASSERT_EQ(read_text("vdomain pre .suf one.example /drop/one\n"
                        "vdomain pre2 10.1.1.1 two.example\n"
                        "vdomain only\n"
                        "vdomain a b\n"
                        "log_days 3\n"),
              0)
        << serrors();
    EXPECT_TRUE(gathered("vdomain line (no suffix or to_ip) ignored = only\n"));
    EXPECT_TRUE(gathered("vdomain line (no domain) ignored = a b\n"));
    EXPECT_EQ(qnc_get_did(), 0);
    EXPECT_STREQ(qnc_get(M_LOG_DAYS), "3");  // the current block was left alone

    qnc_set_did(qnc_find_did(D_DOMAIN, "one.example"));
    EXPECT_STREQ(qnc_get(D_PREFIX), "pre");
    EXPECT_STREQ(qnc_get(D_SUFFIX), ".suf");
    // The second word is stored as both suffix and to_ip, without checking which of the two it
    // looks like.
    EXPECT_STREQ(qnc_get(D_TO_IP), ".suf");
    EXPECT_STREQ(qnc_get(M_DROP_PATH), "/drop/one/");
    qnc_set_did(qnc_find_did(D_DOMAIN, "two.example"));
    // The empty string is stored in the block, not left null, so the lookup can tell it from a
    // setting that was never given there.
    EXPECT_STREQ(qnc_get_nodefault(M_DROP_PATH), "");  // empty when absent
    qnc_set_did(0);

    // Same suffix and IP: one line per name.
    ASSERT_EQ(qnc_n(M_VDOMAIN), 2);
    EXPECT_STREQ(qnc_getn(M_VDOMAIN, 0), "pre .suf one.example /drop/one/");
    // The blank at the end stands before the empty drop path.
    EXPECT_STREQ(qnc_getn(M_VDOMAIN, 1), "pre2 10.1.1.1 two.example ");
    // Past the last line qnc_getn returns a null pointer and qnc_sgetn an empty string, so only
    // the second can be used as text without a check.
    EXPECT_EQ(qnc_getn(M_VDOMAIN, 2), nullptr);
    EXPECT_STREQ(qnc_sgetn(M_VDOMAIN, 2), "");
}

TEST_F(ReaderTest, SynthesisedVdomainLinesOfDomainBlocks) {
    ASSERT_EQ(read_text("domain d1.example\nprefix p1\nsuffix .s1\nto_ip 10.0.0.1\n"
                        "alias a1.example\ndrop_path /d1\nend_domain\n"
                        "domain d2.example\nprefix p2\nto_ip 10.0.0.2\ndrop_path /d2\nend_domain\n"
                        "domain d3.example\nsuffix .s3\ndrop_path /d3\nend_domain\n"),
              1);  // d3 has no prefix
    // For each name, the domain first and then its aliases, the suffix line comes before the to_ip
    // line. d1 has two names and both values, which makes four lines; d2 has only to_ip and makes
    // one.
    const std::vector<std::string> want = {
        "p1 .s1 d1.example /d1/",      "p1 10.0.0.1 d1.example /d1/", "p1 .s1 a1.example /d1/",
        "p1 10.0.0.1 a1.example /d1/", "p2 10.0.0.2 d2.example /d2/",
    };
    ASSERT_EQ(qnc_n(M_VDOMAIN), 6);  // the prefix-less line is counted
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(qnc_sgetn(M_VDOMAIN, (int)i), want[i]) << i;
    EXPECT_EQ(qnc_getn(M_VDOMAIN, 5), nullptr);
    // Asking for a lower line than last time walks from the start again.
    EXPECT_EQ(qnc_sgetn(M_VDOMAIN, 1), want[1]);
    EXPECT_EQ(qnc_sgetn(M_VDOMAIN, 4), want[4]);
    EXPECT_EQ(qnc_sgetn(M_VDOMAIN, 0), want[0]);
    EXPECT_STREQ(qnc_get(M_VDOMAIN), want[0].c_str());
    std::string word;
    // qnc_why gives the same count as qnc_n, the line that cannot be built included, and puts the
    // key into word.
    EXPECT_EQ(qnc_why(M_VDOMAIN, word), 6);
    EXPECT_EQ(word, "vdomain");
}

TEST_F(ReaderTest, MalformedDomainBlockEndsTheProcessWithAFailure) {
    // The block has a prefix and a drop path but neither suffix nor to_ip. Reading accepts it with
    // 0; the fault comes to light only when the vdomain lines are counted.
    ASSERT_EQ(read_text("domain bad.example\nprefix b\ndrop_path /b\nend_domain\n"), 0);
    // The call ends its process, so it runs in a child process, where the exit code and the text
    // on stderr are checked.
    EXPECT_EXIT(qnc_n(M_VDOMAIN), ::testing::ExitedWithCode(1),
                "Malformed VDOMAIN block within quarn.conf");
}

TEST_F(ReaderTest, FastStartStopsEachFileAfter2000Lines) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "# comment\n";
    text += "sysadmin late\n";
    qn_set_nocheck(1);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(read_text(text), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Stopping early is not an error: the read returns 0, and the notice goes to stdout as well as
    // to the info callback.
    EXPECT_EQ(out, "-fast so not reading rest of config file to check for errors\n");
    EXPECT_TRUE(any_contains(messages().info, "-fast so not reading rest"));
    EXPECT_STREQ(qnc_get(M_SYSADMIN), "");
    // The switch stays on until it is turned off, so it is cleared before the same text is read
    // again in full.
    qn_set_nocheck(0);
    qnc_clear();
    ASSERT_EQ(read_text(text), 0);
    EXPECT_STREQ(qnc_get(M_SYSADMIN), "late");
}

TEST_F(ReaderTest, PrintallEchoesEveryLaterLine) {
    ::testing::internal::CaptureStdout();
    std::string path = dir.write("p.conf", "log_days 1\nprintall\nmax_others 2\n# c\n");
    ASSERT_EQ(qnc_read(path.c_str()), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The echo starts with the line after printall, so neither log_days nor printall itself
    // appears, while comments do. Each line is printed with its file's path in front.
    EXPECT_EQ(out, "0 " + path + " : max_others 2\n0 " + path + " : # c\n");
}

// --- flattening ------------------------------------------------------------

class CombineTest : public ReaderTest {
  protected:
    // Runs a flattening to its end. The first call names the files and later ones pass null to
    // resume. A result of 0 means more to do, 1 finished and -1 failed. The cap on calls keeps a
    // job that never finishes from hanging the test.
    int combine_all(const std::string& out, const std::string& in, int seconds = 100) {
        int rc = qnc_combine(out.c_str(), in.c_str(), seconds);
        for (int calls = 0; rc == 0 && calls < 100000; ++calls)
            rc = qnc_combine(nullptr, nullptr, seconds);
        return rc;
    }
};

TEST_F(CombineTest, FlattenedFileHoldsTheIncludedText) {
    std::string inner = dir.write("inner.conf", "prefix in\ndrop_path /in\nlast_line_no_newline 1");
    std::string top = dir.write("top.conf", "sysadmin root\ndomain in.example\n#include " + inner +
                                                "\nsuffix .in\nend_domain\n#include " +
                                                dir.file("gone") + "\nsmtp_port 25,26\n");
    std::string out = dir.file("temp.conf");
    // The include that cannot be opened is reported and its line left out, but the job still
    // finishes with 1.
    ASSERT_EQ(combine_all(out, top), 1);
    // Each #include line is replaced by the text of its file. The included file lacks a final
    // newline, and one is added so that "suffix .in" does not run on from its last line.
    EXPECT_EQ(conftest::slurp(out),
              "sysadmin root\ndomain in.example\nprefix in\ndrop_path /in\n"
              "last_line_no_newline 1\nsuffix .in\nend_domain\nsmtp_port 25,26\n");
    EXPECT_TRUE(any_contains(messages().debug, "Opening lvl 1 include file " + inner));
    EXPECT_TRUE(any_contains(messages().info, "Finished lvl 1 include file"));
    EXPECT_TRUE(gathered("qnc_combine: Can't open include file " + dir.file("gone") + ": "));
}

TEST_F(CombineTest, TakesTheSameIncludeDepthAsTheReader) {
    std::string top = include_chain(10, "log_days 10\n#include " + dir.file("eleven.conf") + "\n");
    dir.write("eleven.conf", "max_others 99\n");
    std::string main = dir.write("main.conf", "#include " + top + "\n");
    std::string out = dir.file("flat.conf");
    ASSERT_EQ(combine_all(out, main), 1);
    // Only the innermost text is left: all ten include lines are gone, and the refused eleventh
    // leaves nothing behind.
    EXPECT_EQ(conftest::slurp(out), "log_days 10\n");
    EXPECT_TRUE(
        gathered("Include level too deep 10 ignoring include file " + dir.file("eleven.conf")));
}

TEST_F(CombineTest, WorksInSlicesAndResumes) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += "gateway g" + std::to_string(i) + "\n";
    std::string in = dir.write("in.conf", text);
    std::string out = dir.file("out.conf");
    // A negative slice is always used up after one line.
    EXPECT_EQ(qnc_combine(out.c_str(), in.c_str(), -1), 0);
    int calls = 1, rc = 0;
    while (rc == 0 && calls < 1000) {
        // A resumed call ignores the paths it is given.
        rc = qnc_combine("/nonexistent/x", "/nonexistent/y", -1);
        ++calls;
    }
    EXPECT_EQ(rc, 1);
    // Fifty calls copy the fifty lines with a result of 0, and one more finds the end of the file
    // and returns 1.
    EXPECT_EQ(calls, 51);  // one line per call, then the end
    EXPECT_EQ(conftest::slurp(out), text);
}

TEST_F(CombineTest, LongLinesAndIncludeWordsInsideThemAreCopiedWhole) {
    std::string secret = dir.write("secret.conf", "should not appear\n");
    // After 9 + 1985 = 1994 characters the include word begins, right by the 1995 at which the
    // reader cuts a line. If a long line is handled in pieces, a piece starting with #include must
    // not be taken for an include line.
    std::string longline = "sysadmin " + std::string(1985, 'x') + "#include " + secret;
    std::string in = dir.write("in.conf", longline + "\n");
    std::string out = dir.file("out.conf");
    ASSERT_EQ(combine_all(out, in), 1);
    EXPECT_EQ(conftest::slurp(out), longline + "\n");
}

TEST_F(CombineTest, Errors) {
    // Null paths are valid only for resuming, so with no job in progress they are an error.
    EXPECT_EQ(qnc_combine(nullptr, nullptr, 5), -1);
    EXPECT_TRUE(gathered("qnc_combine: infile or outfile = NULL\n"));
    std::string missing = dir.file("missing.conf");
    EXPECT_EQ(qnc_combine(dir.file("o").c_str(), missing.c_str(), 5), -1);
    EXPECT_TRUE(gathered("qnc_combine: Can't open input file " + missing + ": No such file"));
    std::string in = dir.write("in.conf", "a 1\n");
    std::string badout = dir.file("no/such/dir/out");
    EXPECT_EQ(qnc_combine(badout.c_str(), in.c_str(), 5), -1);
    EXPECT_TRUE(gathered("qnc_combine: Can't open output file " + badout + ": No such file"));
    // Nothing is left in progress after an error.
    EXPECT_EQ(qnc_combine(nullptr, nullptr, 5), -1);
}

TEST_F(CombineTest, ReadErrorIsReported) {
    std::string in = dir.write("in.conf", "gateway a\n#include " + dir.path() + "\ngateway b\n");
    // An include that opens but fails while being read ends the whole job with -1, unlike one that
    // cannot be opened, which is skipped.
    EXPECT_EQ(combine_all(dir.file("out.conf"), in), -1);
    EXPECT_TRUE(gathered("qnc_combine: Error reading " + dir.path() + ": ")) << serrors();
    EXPECT_EQ(qnc_combine(nullptr, nullptr, 5), -1);  // nothing left in progress
}

TEST_F(CombineTest, WriteErrorIsReported) {
    // Writing to /dev/full fails as if the disk were full. It does not exist on every system, so
    // the test is skipped where it cannot be written to.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string in = dir.write("in.conf", "gateway a\n");
    // The output is a single short line, which may sit in a buffer until it is flushed, so the
    // failure has to be noticed there too and not only when a line is written.
    EXPECT_EQ(combine_all("/dev/full", in), -1);
    EXPECT_TRUE(gathered("qnc_combine: Error writting to temp file: ")) << serrors();
}

}  // namespace
