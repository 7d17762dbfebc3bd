// slavelog_test.cpp - the slave's log files: which files a line goes to,
// its form, and rotation by size.
#include "quarnaide/slavelog.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "conf/qnconf.h"
#include "store/storelog.h"
#include "testutil.h"

namespace {

// Checks, through real files in a temporary directory, where the slave's log lines land, how they
// are stamped and cut, and when a full file is rotated. Every test begins with cleared settings
// that point the log path at a new directory, and with slavelog_sink installed, so that what goes
// in through the store's log calls can be read back by file name. Level, separate files and size
// limit are shared settings, so each test sets the ones it depends on before it logs.
class SlaveLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testutil::make_tmpdir("slavelog-");
        ASSERT_FALSE(dir.empty());
        qn::qnc_clear();
        // The path needs its closing slash, because file names are joined straight onto it, as the
        // "/var/aide/" case in the rotation test shows.
        qn::qnc_put(qn::M_LOG_PATH, (dir + "/").c_str());
        aide::slavelog_reset_for_test();
        store::storelog_reset_for_test();
        // Installed after the reset, so that nothing the reset does to the sink can undo it.
        store::log_set_sink(aide::slavelog_sink);
    }
    void TearDown() override {
        store::storelog_reset_for_test();
        qn::qnc_clear();
        testutil::remove_tree(dir);
    }
    std::string file(const std::string& name) { return testutil::read_file(dir + "/" + name); }
    bool has(const std::string& name) { return testutil::exists(dir + "/" + name); }
    std::string dir;
};

TEST_F(SlaveLogTest, LinesGoToTheMainFileAndWithSeparateLogsToTheirLevelsFile) {
    store::set_loglvl(store::LOG_DEBUG);
    ASSERT_EQ(aide::log_sep_init(), 1);
    store::log_error("first %d", 1);
    // Without the separate-logs setting an error goes to the main file alone, although the message
    // file already exists by now.
    EXPECT_FALSE(has("quarnaide_error.log"));
    EXPECT_TRUE(has("quarnaide_msg.log"));
    const std::string main = file("quarnaide.log");
    // "dd hh:mm:ss " and the line.
    ASSERT_EQ(main.size(), 12u + std::string("[0] Error: first 1\n").size()) << main;
    // The format string had no line end, so the logger supplied this one.
    EXPECT_EQ(main.substr(12), "[0] Error: first 1\n");
    for (std::size_t i : {3u, 4u, 6u, 7u, 9u, 10u}) EXPECT_TRUE(std::isdigit(main[i])) << main;
    EXPECT_EQ(main.substr(2, 1) + main.substr(5, 1) + main.substr(8, 1) + main.substr(11, 1),
              " :: ");

    qn::qnc_put(qn::M_SEPARATE_LOGS, "true");
    store::log_error("second");
    store::log_info("third");
    store::log_debug("fourth\n");
    EXPECT_NE(file("quarnaide_error.log").find("[0] Error: second\n"), std::string::npos);
    EXPECT_NE(file("quarnaide_info.log").find("[0] Info: third\n"), std::string::npos);
    // This text brought its own line end. The count of 4 in the main file below, one for each of
    // the four calls, shows that it was not doubled.
    EXPECT_NE(file("quarnaide_debug.log").find("[0] Debug: fourth\n"), std::string::npos);
    EXPECT_EQ(file("quarnaide_error.log").find("third"), std::string::npos);
    EXPECT_EQ(testutil::count_of(file("quarnaide.log"), "\n"), 4);

    aide::log_file(aide::SEP_MSG, "burst trace %s\n", "x\ty\x01");
    // A tab is written as a space and the control character \x01 as a question mark, so "x\ty\x01"
    // is read back as "x y?".
    EXPECT_NE(file("quarnaide_msg.log").find("burst trace x y?\n"), std::string::npos);
}

TEST_F(SlaveLogTest, AtErrorLevelNoInfoOrDebugLinesAndLongLinesAreCut) {
    store::set_loglvl(store::LOG_ERROR);
    store::log_info("not wanted");
    store::log_debug("not wanted");
    // log_sep_init is not called in this test: the main file appears only with the first line that
    // passes the level.
    EXPECT_FALSE(has("quarnaide.log"));
    store::log_error("%s", std::string(600, 'y').c_str());
    const std::string main = file("quarnaide.log");
    ASSERT_FALSE(main.empty());
    EXPECT_EQ(main.back(), '\n');
    EXPECT_EQ(testutil::count_of(main, "\n"), 1);
    // Room for the 12-character stamp, the four of "[0] ", kLogTextMax characters of text and, as
    // the comparison is strict, one line end. The word "Error: " has to fit inside the text limit.
    EXPECT_LT(main.size(), 12u + 4u + aide::kLogTextMax + 2u);
}

TEST_F(SlaveLogTest, MissingDirectoryDropsTheLine) {
    qn::qnc_put(qn::M_LOG_PATH, (dir + "/none/").c_str());
    EXPECT_EQ(aide::log_sep_init(), 0);
    EXPECT_EQ(aide::log_sep(aide::SEP_DEFAULT, "x\n"), 0);
    EXPECT_EQ(aide::log_sep(aide::SEP_ERROR, "x\n"), 0);  // not in use
    // Rotation still reports 1 when there is no file to rotate, unlike the writes above, which
    // report 0.
    EXPECT_EQ(aide::log_sep_append_rotate(), 1);
}

TEST_F(SlaveLogTest, RotatesAFileThatReachedMaxLogSizeKeepingFourGenerations) {
    qn::qnc_put(qn::C_MAX_LOG_SIZE, "100");
    store::set_loglvl(store::LOG_INFO);
    ASSERT_EQ(aide::log_sep_init(), 1);
    for (int g = 1; g <= 4; ++g)
        testutil::write_file(dir + "/quarnaide" + std::to_string(g) + ".log",
                             "gen" + std::to_string(g) + "\n");
    // 99 bytes is one short of the limit of 100; the 100 bytes written further down reach it
    // exactly, which is enough to rotate.
    testutil::write_file(dir + "/quarnaide.log", std::string(99, 'a'));
    EXPECT_EQ(aide::log_sep_append_rotate(), 1);
    EXPECT_EQ(file("quarnaide1.log"), "gen1\n") << "below the size: left alone";

    testutil::write_file(dir + "/quarnaide.log", std::string(100, 'b'));
    EXPECT_EQ(aide::log_sep_append_rotate(), 1);
    EXPECT_EQ(file("quarnaide1.log"), std::string(100, 'b'));
    EXPECT_EQ(file("quarnaide2.log"), "gen1\n");
    EXPECT_EQ(file("quarnaide3.log"), "gen2\n");
    // Every generation moved up by one, so the old "gen4" was overwritten by "gen3" and is gone.
    EXPECT_EQ(file("quarnaide4.log"), "gen3\n");
    EXPECT_FALSE(has("quarnaide5.log"));
    // The fresh file starts with the rotation line.
    EXPECT_NE(file("quarnaide.log").find("start of fresh log after rotation"), std::string::npos);
    EXPECT_LT(file("quarnaide.log").size(), 200u);
    EXPECT_EQ(aide::log_make_filename(aide::SEP_ERROR, 3), dir + "/quarnaide_error3.log");
    // The slave's own path setting wins over the general log path, which is still set to the test
    // directory.
    qn::qnc_put(qn::M_QUARNAIDE_LOG_PATH, "/var/aide/");
    EXPECT_EQ(aide::log_make_filename(aide::SEP_DEFAULT), "/var/aide/quarnaide.log");
}

}  // namespace
