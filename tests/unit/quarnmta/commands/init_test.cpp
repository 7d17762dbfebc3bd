// init_test.cpp - the start-up housekeeping of the command processor on a
// real work directory: queue pairs moved between the plain and the hashed
// layout both ways and counted, and the work files of unfinished
// connections kept aside for exactly one start.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "quarnmta/commands/cmd.h"
#include "quarnmta/engine/house_fixture.h"

namespace {

using housetest::HouseTest;
using testutil::exists;
using testutil::read_file;
using testutil::write_file;

const char* kEnvelope =
    "comment: QUARNMTA v3.1a que entry\nformat: 1.0\narchive: 0\nitmsize: 5\nmsgid: x\n"
    "domain: d\nlastdate: 1700000000\nlasttime: x\narrived: 1700000000\nrevpath: <a@b>\n"
    "flags: 0\nenvid: ?\nfwd: <bob@remote.test> 0 0 ? 0 None\n";

class InitTest : public HouseTest {
  protected:
    void pair(const std::string& dir, int n) const {
        write_file(dir + "q_" + std::to_string(n) + ".idx", kEnvelope);
        write_file(dir + "q_" + std::to_string(n) + ".itm", "message " + std::to_string(n) + "\n");
    }
    void subdirs() const {
        for (int j = 0; j < 100; j++) {
            char sub[8];
            snprintf(sub, sizeof sub, "%02d", j);
            mkdir((work_ + sub).c_str(), 0750);
        }
    }
};

TEST_F(InitTest, SwitchingHashQfilesMovesThePairsBothWays) {
    pair(work_, 7);
    pair(work_, 1234);
    write_file(work_ + "q_7.idx.tmp", "unfinished");
    write_file(work_ + "q_007.idx", "not a pair name");
    set(qn::M_HASH_QFILES, "true");
    subdirs();
    mta::tot_fudge();
    EXPECT_EQ(read_file(work_ + "07/q_7.itm"), "message 7\n");
    EXPECT_EQ(read_file(work_ + "07/q_7.idx"), kEnvelope);
    EXPECT_EQ(read_file(work_ + "34/q_1234.itm"), "message 1234\n");
    EXPECT_FALSE(exists(work_ + "q_7.idx"));
    EXPECT_FALSE(exists(work_ + "q_1234.itm"));
    EXPECT_TRUE(exists(work_ + "q_007.idx"));
    EXPECT_EQ(mta::que_filecount(), 2);
    EXPECT_EQ(mta::msg_counters().totrcv, 2);
    EXPECT_EQ(mta::msg_counters().totque, 2);
    EXPECT_NE(log().find("** Hashing qfiles..."), std::string::npos);
    EXPECT_NE(log().find("** Directory hashed qfile 1234"), std::string::npos);
    EXPECT_NE(log().find("** Done hashing qfiles."), std::string::npos);

    // And back: out of the subdirectories, which go when they are empty.
    write_file(work_ + "34/q_55.idx.ded", "kept aside");
    mta::que_reset_for_test();
    set(qn::M_HASH_QFILES, "false");
    mta::tot_fudge();
    EXPECT_EQ(read_file(work_ + "q_7.itm"), "message 7\n");
    EXPECT_EQ(read_file(work_ + "q_1234.idx"), kEnvelope);
    EXPECT_FALSE(exists(work_ + "07"));
    EXPECT_TRUE(exists(work_ + "34/q_55.idx.ded"));
    EXPECT_FALSE(exists(work_ + "00"));
    EXPECT_EQ(mta::que_filecount(), 2);
    EXPECT_NE(log().find("** un-hashed qfile 7"), std::string::npos);
    EXPECT_NE(log().find("** Done un-hashing qfiles..."), std::string::npos);
}

TEST_F(InitTest, APairIsNeverMovedOverOneAlreadyThere) {
    pair(work_, 3);
    set(qn::M_HASH_QFILES, "true");
    subdirs();
    write_file(work_ + "03/q_3.itm", "someone else's\n");
    mta::tot_fudge();
    // The pair stays whole where it was; the lone message file it would
    // have replaced is moved aside by the count, never overwritten.
    EXPECT_EQ(read_file(work_ + "03/q_3.itm.ded"), "someone else's\n");
    EXPECT_EQ(read_file(work_ + "q_3.itm"), "message 3\n");
    EXPECT_TRUE(exists(work_ + "q_3.idx"));
}

TEST_F(InitTest, AnUnfinishedMessageSurvivesExactlyOneStart) {
    write_file(work_ + "m_7.tmp", "unfinished 7\n");
    write_file(work_ + "m_7.env", "envelope");
    write_file(work_ + "m_12.att", "side file");
    write_file(work_ + "keep.tmp", "not a work file of a connection");
    mta::cmd_scrubtempfiles();
    EXPECT_EQ(read_file(work_ + "crashm_7.tmp"), "unfinished 7\n");
    for (const char* gone : {"m_7.tmp", "m_7.env", "m_12.att"})
        EXPECT_FALSE(exists(work_ + gone)) << gone;
    EXPECT_TRUE(exists(work_ + "keep.tmp"));
    // The next start: the copy goes, a new unfinished one takes its place.
    write_file(work_ + "m_9.tmp", "unfinished 9\n");
    mta::cmd_scrubtempfiles();
    EXPECT_FALSE(exists(work_ + "crashm_7.tmp"));
    EXPECT_EQ(read_file(work_ + "crashm_9.tmp"), "unfinished 9\n");
    mta::cmd_scrubtempfiles();
    EXPECT_FALSE(exists(work_ + "crashm_9.tmp"));
}

// An ended loop's channels [5, 8): their work files are tidied as at a
// start, a few names of the directory per step, and nothing of another
// loop's channels or of the queue is touched.
TEST_F(InitTest, AnEndedLoopsWorkFilesAreTidiedAFewNamesAStep) {
    write_file(work_ + "m_5.tmp", "unfinished 5\n");
    write_file(work_ + "crashm_5.tmp", "an earlier copy of 5\n");
    write_file(work_ + "m_5.env", "envelope");
    write_file(work_ + "m_7.att", "side file");
    write_file(work_ + "crashm_6.tmp", "an earlier copy of 6\n");
    for (const char* other : {"m_4.tmp", "m_8.env", "crashm_9.tmp", "m_x.tmp", "q_6.idx", "m_6"})
        write_file(work_ + other, "another's");
    for (int i = 0; i < 40; i++) write_file(work_ + "q_" + std::to_string(100 + i) + ".itm", "q");
    mta::cmd_scrubtempfiles_range(5, 8);
    int steps = 1;
    while (mta::cmd_scrubtempfiles_step(4)) steps++;
    EXPECT_GT(steps, 10);
    EXPECT_EQ(read_file(work_ + "crashm_5.tmp"), "unfinished 5\n");
    for (const char* gone : {"m_5.tmp", "m_5.env", "m_7.att", "crashm_6.tmp"})
        EXPECT_FALSE(exists(work_ + gone)) << gone;
    for (const char* kept : {"m_4.tmp", "m_8.env", "crashm_9.tmp", "m_x.tmp", "q_6.idx", "m_6"})
        EXPECT_TRUE(exists(work_ + kept)) << kept;
    EXPECT_FALSE(mta::cmd_scrubtempfiles_step(4));  // nothing left to do
}

}  // namespace
