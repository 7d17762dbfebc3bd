// intake_test.cpp - splitting drop files, taking them over under their
// writers' locks, the backups, and a working file that a run left half
// done.
#include "quarncast/intake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "castfixture.h"
#include "shared/lock.h"

namespace {

using castfix::CastTest;
using namespace cast;

struct Split {
    std::vector<std::string> texts;
    std::vector<long> starts, ends;
};

Split split(const std::string& text, long from = 0) {
    Split s;
    FILE* f = tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::string cur;
    cast::DropSplit d;
    d.text = [&](std::string_view piece) { cur += piece; };
    d.end = [&](long start, long end) {
        s.starts.push_back(start);
        s.ends.push_back(end);
        s.texts.push_back(cur);
        cur.clear();
        return true;
    };
    split_drop(f, from, d);
    std::fclose(f);
    return s;
}

TEST(SplitDrop, Messages) {
    const std::string drop =
        "From a@x  Sat\n"
        "From me, not a separator yet\n"
        "Subject: one\n"
        "\n"
        ">From the body\n"
        ">>From twice\n"
        "\n"
        "From b@x  Sat\n"
        "Subject: two\n"
        "\n"
        "last";
    const Split s = split(drop);
    ASSERT_EQ(s.texts.size(), 2u);
    EXPECT_EQ(s.texts[0],
              "From a@x  Sat\nFrom me, not a separator yet\nSubject: one\n\nFrom the body\n"
              ">From twice\n\n");
    EXPECT_EQ(s.texts[1], "From b@x  Sat\nSubject: two\n\nlast\n");
    EXPECT_EQ(s.starts[1], static_cast<long>(drop.find("From b@x")));
    EXPECT_EQ(s.ends[0], s.starts[1]);
    EXPECT_EQ(s.ends[1], static_cast<long>(drop.size()));
    // CR LF line ends split alike, and give LF ones.
    std::string crlf;
    for (char c : drop) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const Split t = split(crlf);
    ASSERT_EQ(t.texts.size(), 2u);
    EXPECT_EQ(t.texts[1], s.texts[1]);
    // Going on from the second message.
    const Split r = split(drop, s.starts[1]);
    ASSERT_EQ(r.texts.size(), 1u);
    EXPECT_EQ(r.texts[0], s.texts[1]);
    // A line longer than a piece goes on whole, its CR LF included; a "From "
    // inside it is no separator.
    const std::string big(kDropPieceMax - 1, 'z');
    const Split b = split("From a@x\n\n" + big + "\r\nFrom here\r\n" + big + "From b\n");
    ASSERT_EQ(b.texts.size(), 2u);
    EXPECT_EQ(b.texts[0], "From a@x\n\n" + big + "\n");
    EXPECT_EQ(b.texts[1], "From here\n" + big + "From b\n");
}

class IntakeTest : public CastTest {
  protected:
    void SetUp() override {
        CastTest::SetUp();
        drop_ = dir_ + "/drop";
        ASSERT_EQ(mkdir(drop_.c_str(), 0700), 0);
        conf({});
        // A list whose messages ask for nothing to be sent.
        lists("list quiet\nno_processed_message true\n");
    }
    void conf(std::vector<std::string> more) {
        more.push_back("quarncast_drop_path " + drop_);
        more.push_back("host_domain lists.test");
        more.push_back("quarncast_log_level debug");
        write_conf(more);
    }
    static std::string messages(int n) {
        std::string t;
        for (int i = 1; i <= n; ++i)
            t += "From ann@x.test  Sat Dec 26 10:00:00 2026\nFrom: ann@x.test\nSubject: m" +
                 std::to_string(i) + "\n\npassword\n\n";
        return t;
    }
    int runs() {
        const std::string l = log();
        int n = 0;
        for (std::size_t p = l.find("Processing Input File"); p != std::string::npos;
             p = l.find("Processing Input File", p + 1))
            ++n;
        return n;
    }
    bool exists(const std::string& rel) { return access((drop_ + "/" + rel).c_str(), F_OK) == 0; }
    std::string drop_;
};

TEST_F(IntakeTest, AWholeFileIsTakenSplitAndRemoved) {
    put("drop/quiet-request", messages(3));
    scan_drop(list_top(), "quiet-request", M_REQUEST);
    EXPECT_EQ(runs(), 3);
    EXPECT_FALSE(exists("quiet-request"));
    EXPECT_FALSE(exists("quiet-request.old"));
    EXPECT_FALSE(exists("quiet-request.old.pos"));
    EXPECT_EQ(get("drop/quiet-request.old_b1"), messages(3));
    EXPECT_EQ(access((dir_ + "/lists/scan.old").c_str(), F_OK), -1);
    EXPECT_EQ(list_top()->stats_n[static_cast<int>(S_REQUESTS)], 3);
}

TEST_F(IntakeTest, ARunLeftHalfDoneGoesOnAfterItsLastMessage) {
    const std::string text = messages(3);
    put("drop/quiet-request.old", text);
    const long second = static_cast<long>(text.find("From ann", 1));
    put("drop/quiet-request.old.pos", std::to_string(second) + "\n");
    put("drop/quiet-request", messages(1));  // arrived meanwhile: the next pass takes it
    scan_drop(list_top(), "quiet-request", M_REQUEST);
    EXPECT_EQ(runs(), 2);
    EXPECT_FALSE(exists("quiet-request.old"));
    EXPECT_FALSE(exists("quiet-request.old_b1"));  // its backup was made when it was taken
    EXPECT_TRUE(exists("quiet-request"));
    scan_drop(list_top(), "quiet-request", M_REQUEST);
    EXPECT_EQ(runs(), 3);
    EXPECT_FALSE(exists("quiet-request"));
    // A record left by a run that finished does not hold back the next one.
    put("drop/quiet-request.old.pos", "999999\n");
    put("drop/quiet-request", messages(2));
    scan_drop(list_top(), "quiet-request", M_REQUEST);
    EXPECT_EQ(runs(), 5);
}

TEST_F(IntakeTest, AFileHeldByItsWriterIsLeftAlone) {
    put("drop/quiet-request", messages(1));
    const std::string path = drop_ + "/quiet-request";
    {
        const int fd = open(path.c_str(), O_RDWR);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        std::string why;
        // flock is the lock when no lock_id is set (another open file
        // description holds it).
        EXPECT_EQ(drop_rename(path, why), "");
        EXPECT_EQ(why.find("Cant lock file, must be being written "), 0u) << why;
        close(fd);
    }
    // With lock_id the dot-lock is the writer's lock.
    conf({"lock_id host1"});
    put("drop/quiet-request.lock", "");
    std::string why;
    EXPECT_EQ(drop_rename(path, why), "");
    EXPECT_EQ(why.find("Cant lock file, must be being written "), 0u) << why;
    EXPECT_TRUE(exists("quiet-request"));
    unlink((path + ".lock").c_str());
    EXPECT_EQ(drop_rename(path, why), path + ".old");
    EXPECT_FALSE(exists("quiet-request.lock"));
    qn::dotlock_setid("");
    // An empty drop file is left for its writer.
    put("drop/quiet-request", "");
    EXPECT_EQ(drop_rename(path, why), path + ".old");  // the non-empty working file first
    unlink((path + ".old").c_str());
    EXPECT_EQ(drop_rename(path, why), "");
    EXPECT_EQ(why, "File is empty");
}

TEST_F(IntakeTest, BackupsMoveOnPastTheirSize) {
    conf({"quarncast_backup_size 100"});
    const std::string w = drop_ + "/quiet-request.old";
    put("drop/quiet-request.old", std::string(60, 'a'));
    file_backup(w);
    EXPECT_EQ(get("drop/quiet-request.old_b1").size(), 60u);
    file_backup(w);  // 120 bytes: the first backup becomes the second
    EXPECT_FALSE(exists("quiet-request.old_b1"));
    EXPECT_EQ(get("drop/quiet-request.old_b2").size(), 120u);
    conf({"quarncast_backup_size -1"});
    file_backup(w);
    EXPECT_FALSE(exists("quiet-request.old_b1"));
}

TEST_F(IntakeTest, IntakeDirectoryFilesAndTheirEnvelope) {
    const std::string dir = intake_dir(list_top(), "quiet-request");
    EXPECT_EQ(dir, dir_ + "/lists/in/quiet-request@");
    create_dir(dir + "/x");
    put("lists/in/quiet-request@/1.msg",
        "From   Sat Dec 26 10:00:00 2026\nFrom: ann@x.test\nSubject: a\n\npassword\n");
    put("lists/in/quiet-request@/noext", "From: ann@x.test\n\npassword\n");
    symlink((dir_ + "/quarn.conf").c_str(), (dir + "/2.msg").c_str());
    scan_flurr(list_top(), "quiet-request", M_REQUEST);
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(access((dir + "/1.msg").c_str(), F_OK), -1);
    EXPECT_EQ(access((dir + "/noext").c_str(), F_OK), 0);  // no "*.*" name
    EXPECT_EQ(access((dir + "/2.msg").c_str(), F_OK), 0);  // a link is nobody's message
    EXPECT_EQ(intake_dir(list_top(), "../x"), "");
}

}  // namespace
