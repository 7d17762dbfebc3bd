// popstats_test.cpp - the POP statistics report: two daily files with
// overlapping users give one line per user in name order with the gaps
// between logins, and the totals; the summary file lies beside the files
// read; averages over nothing are 0; nothing is left in the work directory.
#include "quarnboxctl/popstats.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "ctltest.h"
#include "testutil.h"

namespace {

using namespace boxctl;

// The order is whatever readdir gives, so callers look only at the number of names. A directory
// that cannot be opened yields an empty list as well.
std::vector<std::string> names_in(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

class PopStatsTest : public ::testing::Test {
  protected:
    // Every test gets its own tree: work is the configured work directory, while stats holds the
    // input and is named only through the wildcard. Settings are cleared first so that none is
    // left from an earlier test.
    void SetUp() override {
        dir = testutil::make_tmpdir("qnpopstats-");
        ASSERT_FALSE(dir.empty());
        qn::qnc_clear();
        qn::qnc_put(qn::M_WORK, (dir + "/work/").c_str());
        mkdir((dir + "/work").c_str(), 0700);
        mkdir((dir + "/stats").c_str(), 0700);
    }
    void TearDown() override { testutil::remove_tree(dir); }
    void file(const std::string& name, const std::string& text) {
        testutil::write_file(dir + "/stats/" + name, text);
    }
    // The status pointer may be left null when a test cares only about the printed text.
    std::string run(const std::string& wildcard, int* status = nullptr) {
        return ctltest::output_of([&](std::FILE* out) { return quarnbox_stats(wildcard, out); },
                                  status);
    }
    std::string dir;
};

// A record is login time, logout time, user, address, messages and bytes. Bob's delta is (1500 -
// 1000) / 2 = 250, the span between his first and last counted logins divided by his connections.
// Carol has a single login, so hers is 0.
TEST_F(PopStatsTest, OverlappingUsersGiveOneSortedLineEachAndTheTotals) {
    // Written in this order, so the directory lists the later day first.
    file("quarnboxMar05.stats",
         "1500 1700 bob 10.0.0.3 2 3000\n"
         "1400 1450 alice 10.0.0.2 0 0\n"
         "1200 1210 carol 10.0.0.4 1 2500000\n");
    file("quarnboxMar04.stats",
         "1000 1060 bob 10.0.0.1 3 4500\n"
         "1100 1130 alice\t10.0.0.2 0 0\n"
         "2000 1990 bob 10.0.0.1 1 1\n"  // logged out before it logged in
         "short line\n");
    // Starting at -1 means that the 0 checked below must come from the report.
    int status = -1;
    const std::string out = run(dir + "/stats/quarnbox*.stats", &status);
    EXPECT_EQ(status, 0);
    // Bob's reversed record adds nothing to his line: 2 connections, 60 + 200 = 260 seconds, 3 + 2
    // = 5 messages and 7500 bytes cut to 7 kbytes. His address and lastcon come from the later
    // day.
    const std::string table =
        "\nName                   From IP          delta  cons contime avecont nmsgs kbytes "
        "lastcon\n"
        "               alice         10.0.0.2     150     2     80    40     0      0 1400\n"
        "                 bob         10.0.0.3     250     2    260   130     5      7 1500\n"
        "               carol         10.0.0.4       0     1     10    10     1   2500 1200\n";
    // The 7 connections include the reversed record and the short line, though neither adds
    // messages or time. The average is therefore 350 / 7 = 50, not 350 / 5 = 70. Alice's two
    // sessions without messages last 30 and 50 seconds, hence 40 and a peak of 50.
    const std::string totals =
        "Total connections = 7\n"
        "Total messages = 6\n"
        "Total contime = 350.000000\n"
        "Average connection time = 50.00\n"
        "Average/peak no msgs connection time = 40.00 / 50\n"
        "3 active users\n";
    EXPECT_NE(out.find("Analysis of QUARNBOX " + dir + "/stats/quarnbox*.stats files\n"),
              std::string::npos);
    EXPECT_NE(out.find("Path=" + dir + "/stats, names=quarnbox*.stats\n"), std::string::npos);
    // Days in calendar order, one dot per new user.
    const std::size_t d4 = out.find("\nProcessing quarnboxMar04.stats\nAdding users ..");
    // The newline after the dot matters: only carol is new on the second day, since bob and alice
    // were already added on the first.
    const std::size_t d5 = out.find("\nProcessing quarnboxMar05.stats\nAdding users .\n");
    ASSERT_NE(d4, std::string::npos) << out;
    ASSERT_NE(d5, std::string::npos) << out;
    EXPECT_LT(d4, d5);
    EXPECT_NE(out.find(table + totals), std::string::npos) << out;
    // The summary beside the files, totals in whole numbers.
    EXPECT_EQ(testutil::read_file(dir + "/stats/quarnbox.sum"),
              table +
                  "Total connections = 7\nTotal messages = 6\nTotal contime = 350\n"
                  "Average connection time = 50\n"
                  "Average/peak no msgs connection time = 40 / 50\n3 active users\n");
    EXPECT_TRUE(names_in(dir + "/work").empty());
}

TEST_F(PopStatsTest, NothingToAverageAndFilesThatCannotBeRead) {
    // An empty file is opened and read but gives no connections, so both averages would otherwise
    // divide by zero.
    file("quarnboxJan01.stats", "");
    // The argument has no suffix here, and the heading checked next shows that .stats was added to
    // it.
    std::string out = run(dir + "/stats/quarnboxJan01");
    EXPECT_NE(out.find("Analysis of QUARNBOX " + dir + "/stats/quarnboxJan01.stats files\n"),
              std::string::npos);
    EXPECT_NE(out.find("Total connections = 0\nTotal messages = 0\nTotal contime = 0.000000\n"
                       "Average connection time = 0.00\n"
                       "Average/peak no msgs connection time = 0.00 / 0\n0 active users\n"),
              std::string::npos)
        << out;
    EXPECT_NE(run(dir + "/stats/nothing*.stats")
                  .find("no files match {" + dir + "/stats/nothing*.stats} \n"),
              std::string::npos);
    // A first file that cannot be opened ends the report without one.
    ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (dir + "/stats/quarnboxAaa00.stats").c_str()), 0);
    // The first run left a summary here. It is removed so that its absence below proves that the
    // failed run wrote none, and so that the mkdir further down can succeed.
    std::remove((dir + "/stats/quarnbox.sum").c_str());
    out = run(dir + "/stats/quarnboxA*.stats");
    EXPECT_NE(out.find("Cant open quarnboxAaa00.stats\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("active users"), std::string::npos);
    EXPECT_FALSE(testutil::exists(dir + "/stats/quarnbox.sum"));
    // A summary that cannot be written: the report on the console, and a
    // failure.
    file("quarnboxFeb02.stats", "10 20 dora 10.0.0.9 1 100\n");
    ASSERT_EQ(mkdir((dir + "/stats/quarnbox.sum").c_str(), 0700), 0);
    int status = 0;
    // A directory now stands where the summary should go, so the file cannot be put in place
    // whatever rights the test runs with.
    out = run(dir + "/stats/quarnboxFeb02.stats", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("dora"), std::string::npos);
    EXPECT_NE(out.find("Error: Cant write " + dir + "/stats/quarnbox.sum"), std::string::npos);
    // The four entries are the Jan01 and Feb02 files, the Aaa00 link and the quarnbox.sum
    // directory. A fifth would be a leftover temporary file.
    EXPECT_EQ(names_in(dir + "/stats").size(), 4u) << "no temporary file left";
    // A directory that does not exist is reported in the same way as a wildcard without matches.
    out = run(dir + "/nodir/quarnbox*.stats", &status);
    EXPECT_NE(out.find("no files match"), std::string::npos);
}

TEST(PopStatsOrderTest, FilesAreReadInCalendarOrder) {
    std::vector<std::string> names = {"quarnboxSep08.stats", "quarnboxAug31.stats", "other.stats",
                                      "quarnboxSep01.stats", "quarnboxJan15.stats"};
    // Plain name order would put Aug before Jan and other.stats first. The comparison goes by
    // month and day, and a name without a date sorts last.
    std::sort(names.begin(), names.end(), stats_file_before);
    EXPECT_EQ(names, (std::vector<std::string>{"quarnboxJan15.stats", "quarnboxAug31.stats",
                                               "quarnboxSep01.stats", "quarnboxSep08.stats",
                                               "other.stats"}));
}

}  // namespace
