// catalogue_test.cpp - the static rows of the settings table: ids, keys,
// defaults, fallbacks and marks, the synonyms and the path macros.
#include "conf/catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "conf/qnconf.h"

using namespace qn;

namespace {

// The tests index ini[] directly with the id constants, as in ini[M_SMTP_PORT], which finds the
// right row only while a row's id equals its position. A row added, moved or removed without the
// matching constant shows up here by its number.
TEST(Catalogue, EveryRowsIdIsItsPosition) {
    for (int i = 0; i < INI_NROWS; ++i) EXPECT_EQ(ini[i].id, i) << "row " << i;
    // The two special rows differ: M_BLANK has an empty name, C_LAST a null one, so a walk that
    // stops at a null name does not stop at the blank row.
    EXPECT_STREQ(ini[M_BLANK].name, "");
    EXPECT_EQ(ini[C_LAST].name, nullptr);
}

TEST(Catalogue, KeysAreUniqueAndHaveHelp) {
    std::set<std::string> seen;
    // Settings occupy 1 to INI_NSETTINGS. Row 0 is left out, and a fid of 0 stands for no
    // fallback.
    for (int i = 1; i <= INI_NSETTINGS; ++i) {
        // This has to be an ASSERT: the next line builds a std::string from the name, which is
        // undefined for a null pointer.
        ASSERT_NE(ini[i].name, nullptr) << i;
        EXPECT_TRUE(seen.insert(ini[i].name).second) << ini[i].name;
        ASSERT_NE(ini[i].help, nullptr) << ini[i].name;
        EXPECT_STRNE(ini[i].help, "") << ini[i].name;
        // Help is held to one line, so a newline anywhere in it fails.
        EXPECT_EQ(strchr(ini[i].help, '\n'), nullptr) << ini[i].name;
    }
    // Pins the number of distinct keys, so adding or removing a setting means changing this
    // figure. A duplicate key would also leave it short.
    EXPECT_EQ(seen.size(), 437u);
}

TEST(Catalogue, SampleRows) {
    struct Row {
        int id;
        const char* key;
        const char* dflt;  // nullptr: none
        int fid;
        // A mark missing here is not claimed to be absent from the table; the totals in the next
        // test catch marks that appear on extra rows.
        uint32_t marks;  // marks the row must carry
    } rows[] = {
        {M_SMTP_PORT, "smtp_port", "25", 0, F_COMMA_SEP | F_MULTI},
        {M_QUARNMTA_PATH, "quarnmta_path", "./", 0, F_DIR | F_LIST},
        {M_LOG_LEVEL, "log_level", "error", 0, 0},
        {M_HOST_DOMAIN, "host_domain", "127.0.0.1", 0, F_MULTI},
        {M_DROP_PATH, "drop_path", "./mail/", 0, F_DIR | F_REQ_DOMAIN},
        {M_WORK, "work_path", "./work/", 0, F_DIR},
        {M_LOG_PATH, "log_path", nullptr, M_WORK, F_DIR},
        {M_BOMB_DIR, "bomb_dir", "./bomb/", M_WORK, F_DIR},
        {M_SYSADMIN, "sysadmin", nullptr, 0, 0},
        {M_MAX_MSGSIZE, "max_msgsize", "2048", 0, F_THOUSANDS},
        {M_MIN_SPACE, "min_space", "10", 0, F_MILLIONS},
        {M_MAX_RETRY, "max_retry", "48", M_MAX_RETRYTIME, F_X40},
        {M_QUARNGUARD_PATH, "quarnguard_path", "./quarnguard/", C_QUARNBOX_PATH, F_DIR},
        {M_VDOMAIN, "vdomain", nullptr, 0, F_MULTI | F_X800},
        {M_MAX_RETRYTIME, "max_retrytime", "24", 0, 0},
        {C_QUARNBOX_PATH, "quarnbox_path", "/usr/local/quarn/", 0, F_DIR},
        {M_LOCK_ID, "lock_id", "", 0, 0},
        {M_MAX_RCVD, "max_rcvd", "30", 0, F_INT},
        {C_POP_PORT, "pop_port", "110", 0, 0},
        {C_BIN_PFULL, "bin_pfull", "0.5", 0, 0},
        {C_QUARNBOX_HOST, "quarnbox_host", nullptr, M_HOST_DOMAIN, 0},
        {C_USERS_FILE, "users_file", "work_path/users.idx", 0, 0},
        {C_BIN_PATH, "bin_path", nullptr, M_DROP_PATH, F_DIR},
        {C_STATS_PATH, "stats_path", nullptr, M_LOG_PATH, F_DIR},
        {C_SLAVE_PROCESS, "slave_process", "quarnbox_path/quarnaide", 0, 0},
        {C_BULLETIN_FROM, "bulletin_from", "Email system administrator", 0, F_KEEPBLANKS},
        {C_VORTANE, "vortane", "false", 0, F_INTERNAL},
        {I_QUARNCAST_LOGLVL, "quarncast_log_level", "info", 0, F_LIST},
        {I_QUARNCAST_DOMAIN, "quarncast_domain", nullptr, M_HOST_DOMAIN, F_LIST},
        {M_POP_EVENT_LOG, "pop_event_log", "burst,stat", 0, F_COMMA_SEP | F_MULTI},
        {M_MAX_VDOMAIN, "max_vdomain", "2048", 0, F_INT},
        {M_SMTP_WELCOME, "smtp_welcome", nullptr, 0, F_KEEPBLANKS},
        {D_PREFIX, "prefix", nullptr, 0, F_REQ_DOMAIN},
        {D_DOMAIN, "domain", nullptr, 0, 0},
        {D_ALIAS, "alias", nullptr, 0, F_COMMA_SEP | F_MULTI},
        {PAAF_USER, "qp_user", nullptr, 0, F_MULTI},
        {M_POP_WELCOME, "pop_welcome", "QUARNBOX Version number supressed.", 0, 0},
        {M_RECENT_DIRECTORY, "recent_directory", nullptr, M_WORK, F_DIR},
        {M_REQUIRE_SSL_OUT_EXCEPT, "require_ssl__out_except", nullptr, 0, F_COMMA_SEP | F_MULTI},
        {M_SHOW_CRAM_MD5, "show_cram-md5", "false", 0, 0},
        {D_FORCE_USERNAME_CONVERSION, "force_username_conversion", "false", 0, 0},
        {M_SPAMASSASSIN_MAXSIZE, "spamassassin_maxsize", "10240", 0, 0},
        {M_USE_ANAME_RBL, "use_aname_rbl", "false", 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_STREQ(ini[r.id].name, r.key);
        // No default and an empty default are different: lock_id must hold "", while sysadmin must
        // hold a null pointer.
        if (r.dflt)
            EXPECT_STREQ(ini[r.id].dflt, r.dflt);
        else
            EXPECT_EQ(ini[r.id].dflt, nullptr);
        EXPECT_EQ(ini[r.id].fid, r.fid);
        // Masking with r.marks ignores other marks on the row, so an entry with 0 here, such as
        // log_level, passes whatever its flags are.
        EXPECT_EQ(ini[r.id].flags & r.marks, r.marks);
    }
}

TEST(Catalogue, MarksThatChangeBehaviourStandOnTheirRowsOnly) {
    // The totals cover the whole table, so a mark set on or dropped from one row by mistake
    // changes a count even when that row is not among the samples.
    int comma = 0, multi = 0, dirs = 0, ints = 0, keep = 0, internal = 0;
    for (int i = 1; i <= INI_NSETTINGS; ++i) {
        uint32_t f = ini[i].flags;
        if (f & F_COMMA_SEP) {
            ++comma;
            EXPECT_TRUE(f & F_MULTI) << ini[i].name;  // comma lists are always multi-valued
        }
        multi += (f & F_MULTI) ? 1 : 0;
        dirs += (f & F_DIR) ? 1 : 0;
        ints += (f & F_INT) ? 1 : 0;
        keep += (f & F_KEEPBLANKS) ? 1 : 0;
        internal += (f & F_INTERNAL) ? 1 : 0;
        // No setting may carry any of these three marks; a single one on any row fails with its
        // key.
        EXPECT_EQ(f & (F_NEWLINE | F_UNIQUE | F_REQUIRED), 0u) << ini[i].name;
        EXPECT_NE(ini[i].fid, i) << ini[i].name;  // no row falls back to itself
    }
    EXPECT_EQ(comma, 71);
    // The 71 comma lists are all multi-valued as checked above, so the other 43 are settings that
    // take several values by repeating their line, for 114 in all.
    EXPECT_EQ(multi, 71 + 43);
    EXPECT_EQ(dirs, 19);
    EXPECT_EQ(ints, 3);
    EXPECT_EQ(keep, 4);
    EXPECT_EQ(internal, 9);
}

TEST(Catalogue, SynonymsAndPathMacros) {
    struct Syn {
        const char* name;
        int id;
    } syns[] = {{"file_alias", M_ALIAS_FILE},
                {"log_lvl", M_LOG_LEVEL},
                {"loglvl", M_LOG_LEVEL},
                {"msg_seperator", C_MSG_SEPARATOR},
                {"vdomain_seperator", M_VDOMAIN_SEPARATOR},
                {"retry_time", M_RETRY_INTERVAL},
                {"max_rcpt_ssn", M_MAX_RCPTS_SESSION}};
    // Entries are compared by position, so order matters, and the loop runs to NSYN: the local
    // list must grow together with the table. Several synonyms may lead to one setting, as log_lvl
    // and loglvl do.
    for (int i = 0; i < NSYN; ++i) {
        EXPECT_STREQ(syn[i].name, syns[i].name);
        EXPECT_EQ(syn[i].id, syns[i].id);
    }
    // A null name follows the last synonym, so the table can also be walked without NSYN.
    EXPECT_EQ(syn[NSYN].name, nullptr);

    struct Tran {
        const char* macro;
        int target;
    } trans[] = {{"quarnbox_path", C_SLAVE_PROCESS}, {"drop_path", M_WORK},
                 {"drop_path", C_BIN_PATH},          {"work_path", C_USERS_FILE},
                 {"work_path", C_BIN_PATH},          {"work_path", C_BULLETIN_PATH},
                 {"log_path", C_STATS_PATH}};
    // The order is pinned here too. The row that expands drop_path inside work_path stands before
    // the rows that expand work_path in other settings, so a work_path of drop_path/w can itself
    // be used in users_file.
    for (int i = 0; i < NTRAN; ++i) {
        EXPECT_STREQ(tran[i].t, trans[i].macro);
        EXPECT_EQ(tran[i].tid, trans[i].target);
        EXPECT_GE(qnc_find(tran[i].t), 1);  // every macro is another setting's key
    }
    EXPECT_EQ(tran[NTRAN].t, nullptr);
}

}  // namespace
