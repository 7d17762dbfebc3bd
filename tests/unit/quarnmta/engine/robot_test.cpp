// robot_test.cpp - delivery programs, run for real: the server started in
// this process, the stand-in program tests/fixtures/robot.py started through
// robot_spawn as local delivery starts one, fed and reaped by the loop.
#include "quarnmta/engine/robot.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "child_fixture.h"
#include "common/child.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "quarnmta/dns/dns_test_util.h"
#include "quarnmta/dns/mx.h"
#include "quarnmta/engine/robot_internal.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"
#include "testutil.h"

namespace {

using childtest::pump_until;
using testutil::exists;
using testutil::read_file;

// The message is written to this channel's temporary file, from which robot_preparefile then takes
// it.
constexpr int kChan = 7;

// The message as the server keeps it: the Received line first, SMTP
// transparency dots still in place.
const char* const kMessage =
    "Received: from client by mail.example.test with SMTP\n"
    "From: a@example.org\n"
    "Subject: for mail.example.test users\n"
    "\n"
    "body line\n"
    "..dotted line\n"
    "From here\n"
    ">From there\n"
    "last\n";

// One server is started for the whole suite, so settings and log text outlive a single test. Each
// test therefore resets the robot settings it may find changed and gives the program a fresh
// output prefix in out_. The program's files (.msg, .env, .args, .ready) hang on that prefix, and
// so cannot be confused with those of another run.
class RobotTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_.start("robot-", ""); }
    static void TearDownTestSuite() { server_.stop(); }

    void SetUp() override {
        work_ = server_.dir + "/work/";
        out_ = server_.dir + "/out" + std::to_string(++seq_);
        testutil::write_file(qn::file_tmp(kChan), kMessage);
        setting(qn::M_FROMSTUFF_ROBOT, "");
        setting(qn::M_DOTSTUFF_ROBOT, "");
        setting(qn::M_ROBOT_TRY, "");
        setting(qn::M_ROBOT_WAIT, "");
    }
    void TearDown() override {
        // A program started in the waiting mode watches for this file, so it is let go first. Then
        // the robots are stopped, and the loop runs until no child is still being stopped, so none
        // reaches into the next test.
        testutil::write_file(out_ + ".release", "");
        mta::robot_genocide();
        pump_until([] { return qn::child_stopping() == 0; });
    }

    // An empty value means just removing the setting, so the server falls back on its default.
    static void setting(int id, const char* value) {
        qn::qnc_remove(id);
        if (value && value[0]) qn::qnc_put(id, value);
    }

    // Starts the stand-in as local delivery does: the file prepared, the
    // program started, the file renamed to its pid, the robot handed over.
    // What watched robots reported: (pid, result).
    static std::vector<std::pair<int, int>>& ended() {
        // Static because on_end is passed as a plain function. It keeps growing across tests, so a
        // test that compares it clears it first.
        static std::vector<std::pair<int, int>> v;
        return v;
    }
    // The id is the 77 handed to robot_add; the check shows that it comes back unchanged.
    static void on_end(int id, int pid, int result) {
        EXPECT_EQ(id, 77);
        ended().emplace_back(pid, result);
    }
    int deliver(const std::string& modes, int uid = -1, int gid = -1, const char* root = "") {
        // Writes the prepared copy under number 0, since the process number is not known yet. Its
        // size is what the program is told as MSGSIZE.
        long size = mta::robot_preparefile(kChan, "", "rcpt@mail.example.test");
        EXPECT_GT(size, 0);
        int w = -1, r = -1;
        std::string cmd = childtest::fixture("robot.py") + " " + out_ + " " + modes;
        int pid =
            mta::robot_spawn(cmd.c_str(), &w, &r, 1, root, uid < 0 ? getuid() : uid,
                             gid < 0 ? getgid() : gid, "<a@example.org>", "rcpt@mail.example.test",
                             "rcpt@mail.example.test", std::to_string(size).c_str(), "192.0.2.7");
        if (pid <= 0) return pid;
        // The robot is fed from the file that carries its process number, so the rename has to
        // come before robot_add hands it to the loop.
        EXPECT_EQ(rename(mta::robot_file(0).c_str(), mta::robot_file(pid).c_str()), 0);
        // Mind the order: robot_spawn fills the write end first, robot_add takes the read end
        // first.
        mta::robot_add(r, w, pid, on_end, 77);
        return pid;
    }

    // Reads back the variables the program wrote to its .env file. Lines are cut at the first
    // equals sign, so a value may contain more of them. An absent name gives an empty string
    // through operator[].
    std::map<std::string, std::string> env() {
        std::map<std::string, std::string> m;
        for (const std::string& l : childtest::lines_of(out_ + ".env")) {
            size_t eq = l.find('=');
            if (eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
        }
        return m;
    }

    static childtest::Server server_;
    static int seq_;
    std::string work_, out_;
};

childtest::Server RobotTest::server_;
int RobotTest::seq_ = 0;

TEST(RobotSplit, CommandLinesSplitAtSingleBlanksWithQuotes) {
    // Unlike process_split, two blanks in a row make an empty word here, and the limit is ten
    // words: of the twelve in the long case the last two are dropped. Quotes go only when they are
    // double and enclose the whole word. A quote behind a backslash does not close, so the word
    // ending in one counts as unclosed.
    struct Case {
        const char* cmd;
        int ok;
        std::vector<std::string> words;
    } cases[] = {
        {"/bin/prog a b", 1, {"/bin/prog", "a", "b"}},
        {"/bin/prog \"two words\" x", 1, {"/bin/prog", "two words", "x"}},
        {"/bin/prog 'two words'", 1, {"/bin/prog", "'two words'"}},
        {"/bin/prog `a b`c", 1, {"/bin/prog", "`a b`c"}},
        {"/bin/prog a  b", 1, {"/bin/prog", "a", "", "b"}},
        {"/bin/prog x\"a b\"y", 1, {"/bin/prog", "x\"a b\"y"}},
        {"/bin/prog 1 2 3 4 5 6 7 8 9 10 11",
         1,
         {"/bin/prog", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        // the shell-prefix form: escaped quotes inside double quotes stay
        {"/bin/sh -c \"prog \\\"a b\\\" \\$x\"", 1, {"/bin/sh", "-c", "prog \\\"a b\\\" \\$x"}},
        {"/bin/prog \"unclosed word", 0, {}},
        {"/bin/prog \"ends in a backslash\\\"", 0, {}},
        {"/bin/prog it's", 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words;
        // On failure this is not empty, so a caller has something to show in its error message.
        std::string rest;
        EXPECT_EQ(mta::robot_split(c.cmd, words, rest), c.ok) << c.cmd;
        if (c.ok)
            EXPECT_EQ(words, c.words) << c.cmd;
        else
            EXPECT_FALSE(rest.empty()) << c.cmd;
    }
}

TEST(RobotTurn, ThePrimaryDomainBetweenBlanksBecomesTheGivenOne) {
    const std::string p = "mail.example.test";
    EXPECT_EQ(mta::robot_turn("Received: by mail.example.test with SMTP\n", p, "v.test"),
              "Received: by v.test with SMTP\n");
    // The domain is matched without regard to case, as domain names are.
    EXPECT_EQ(mta::robot_turn("Received: by MAIL.example.test id\n", p, "v.test"),
              "Received: by v.test id\n");
    // Only between blanks, only the first.
    EXPECT_EQ(mta::robot_turn("To: u@mail.example.test\n", p, "v.test"),
              "To: u@mail.example.test\n");
    EXPECT_EQ(mta::robot_turn("X: a mail.example.test b mail.example.test c\n", p, "v.test"),
              "X: a v.test b mail.example.test c\n");
}

TEST_F(RobotTest, ProgramGetsItsEnvironmentAndTheMessageAndIsReaped) {
    // The stored text has "..dotted line". Without dot stuffing the program gets it with one dot.
    // With it the doubled dot stays and a line with a single dot ends the message. From stuffing
    // puts a ">" before body lines that start with "From " and also before those already quoted,
    // so that the step can be undone.
    struct Case {
        const char* fromstuff;
        const char* dotstuff;
        const char* body;  // what follows the header and its blank line
    } cases[] = {
        {"", "", "body line\n.dotted line\nFrom here\n>From there\nlast\n"},
        {"true", "", "body line\n.dotted line\n>From here\n>>From there\nlast\n"},
        {"", "true", "body line\n..dotted line\nFrom here\n>From there\nlast\n.\n"},
    };
    const std::string head =
        "Received: from client by mail.example.test with SMTP\n"
        "From: a@example.org\n"
        "Subject: for mail.example.test users\n\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("fromstuff=") + c.fromstuff + " dotstuff=" + c.dotstuff);
        // A new prefix for each case, so the files of the case before cannot satisfy the checks.
        out_ = server_.dir + "/out" + std::to_string(++seq_);
        setting(qn::M_FROMSTUFF_ROBOT, c.fromstuff);
        setting(qn::M_DOTSTUFF_ROBOT, c.dotstuff);
        int pid = deliver("");
        ASSERT_GT(pid, 0);
        // The loop has not run since the start, so even a program that is already finished still
        // counts until it is reaped.
        EXPECT_EQ(mta::robot_count(), 1);
        ASSERT_TRUE(pump_until([] { return mta::robot_count() == 0; }));
        EXPECT_EQ(read_file(out_ + ".msg"), head + c.body);
        // Fed completely: its file is gone; reaped: no zombie is left.
        EXPECT_FALSE(exists(mta::robot_file(pid)));
        EXPECT_FALSE(childtest::running(pid));
        EXPECT_EQ(qn::child_alive(pid), 0);
        auto e = env();
        EXPECT_EQ(e["MAILFROM"], "<a@example.org>");
        EXPECT_EQ(e["RCPTTO"], "rcpt@mail.example.test");
        EXPECT_EQ(e["ADDRESS"], "rcpt@mail.example.test");
        // The size is that of the prepared file, with its dots still doubled. The program may
        // therefore read fewer bytes than it was told: here one less when dots are not stuffed.
        EXPECT_EQ(e["MSGSIZE"], std::to_string(strlen(kMessage)));
        EXPECT_EQ(e["FROMIP"], "192.0.2.7");
        // HOME and USER are expected from the account of the user the program runs as.
        const passwd* pw = getpwuid(getuid());
        ASSERT_NE(pw, nullptr);
        EXPECT_EQ(e["HOME"], pw->pw_dir);
        EXPECT_EQ(e["USER"], pw->pw_name);
    }
    // Arguments: at most six after the program; a quoted one keeps its blank.
    out_ = server_.dir + "/out" + std::to_string(++seq_);
    int w = -1, r = -1;
    // Eight arguments follow the program: the prefix, "a b" and 3 to 8. Six of them arrive, so
    // with the program's own name the list has seven entries, the last being "6".
    std::string cmd = childtest::fixture("robot.py") + " " + out_ + " \"a b\" 3 4 5 6 7 8";
    int pid = mta::robot_spawn(cmd.c_str(), &w, &r, 0, "", 0, 0, "", "", "", "", "");
    ASSERT_GT(pid, 0);
    mta::robot_closehandlesx(w, r);  // no input at all: it reads the end of file
    // This child was not given to robot_add, so robot_count says nothing about it and its process
    // is asked for directly.
    ASSERT_TRUE(pump_until([&] { return qn::child_alive(pid) == 0; }));
    std::vector<std::string> args = childtest::lines_of(out_ + ".args");
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[2], "a b");
    EXPECT_EQ(args[6], "6");
    // Plain mode sets no envelope.
    EXPECT_EQ(env().count("MAILFROM"), 0u);
}

TEST_F(RobotTest, ChildHoldsNoDescriptorOfTheServer) {
    // The server holds its listener, its logs, a client's socket and a
    // resolver socket while the program starts.
    dnstest::FakeServer silent;
    const std::string ns = dnstest::test_addr(71);
    // A resolver that never answers keeps the lookup pending, and with it the server's socket open
    // while the program starts.
    ASSERT_TRUE(silent.open(ns, dnstest::FakeServer::SILENT));
    qn::qnc_remove(qn::M_DNS_HOST);
    qn::qnc_put(qn::M_DNS_HOST, ns.c_str());
    mta::mx_reset();
    ASSERT_EQ(mta::bk_init(), 1);
    ASSERT_EQ(mta::mx_lookup_que(
                  "example.org", [](int, const char*) {}, 5, 1, mta::MX_KIND_MX),
              1);
    // Made without close-on-exec and held by this same process, so a program that merely relied on
    // that flag would inherit it. The check for exactly 0, 1 and 2 below covers such descriptors
    // too.
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(server_.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The program may be started only once both sockets exist, or the test would prove less than
    // it claims.
    ASSERT_TRUE(pump_until([] {
        bool resolver = false, inbound = false;
        for (const mta::Mxchan& m : mta::mx_state().mx)
            if (m.bksk >= 0) resolver = true;
        for (int c = 0; c < mta::tcp_nchan(); c++)
            if (mta::tcp_chan(c).used == mta::U_IN && mta::tcp_chan(c).sock >= 0) inbound = true;
        return resolver && inbound;
    }));
    ASSERT_NE(qn::log_main_stream(), nullptr);
    // Every descriptor the server holds is close-on-exec.
    int recorded = 0;
    // Starts behind the three standard streams and looks at descriptors entered in the monitor's
    // table; others are passed over.
    for (int fd = 3; fd < 1024; fd++) {
        const qn::fdrecord* rec = qn::fd_record(fd);
        if (!rec || !rec->open) continue;
        recorded++;
        int flags = fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC))
            << "fd " << fd << " (" << qn::fdnames[rec->type] << " of " << rec->file << ":"
            << rec->line << ")";
    }
    // Guards against a loop that found nothing to check and passed for that reason.
    EXPECT_GE(recorded, 4);  // the listener, the logs, the client, the resolver

    // The program stays alive until its .release file appears, which leaves time to read its
    // descriptors from /proc.
    int pid = deliver("wait");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pump_until([&] { return exists(out_ + ".ready"); }));
    std::set<int> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
        closedir(d);
    }
    EXPECT_EQ(fds, (std::set<int>{0, 1, 2}));
    for (int fd : {0, 1}) {
        char link[256] = "";
        // readlink writes no terminating NUL. The array is zeroed and one byte is held back, so
        // link remains a proper string.
        ssize_t n = readlink((dir + "/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(link, 5), "pipe:") << fd;
    }
    testutil::write_file(out_ + ".release", "");
    ASSERT_TRUE(pump_until([] { return mta::robot_count() == 0; }));
    close(client);
    // The server goes on to serve later tests, so the pending lookup and the silent resolver are
    // taken away again.
    mta::mx_reset();
    qn::qnc_remove(qn::M_DNS_HOST);
}

TEST_F(RobotTest, ChangesIntoItsNewRootAndTakesTheIdentityAsked) {
    // With "/" as the new root the paths stay the same, so the program and its output files can
    // still be reached.
    int pid = deliver("", -1, -1, "/");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pump_until([] { return mta::robot_count() == 0; }));
    EXPECT_EQ(env()["cwd"], "/");
    if (getuid() != 0) GTEST_SKIP() << "changing the identity needs root";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The program writes its files as that user.
    chmod(server_.dir.c_str(), 0777);
    out_ = server_.dir + "/out" + std::to_string(++seq_);
    pid = deliver("", static_cast<int>(nobody->pw_uid), static_cast<int>(nobody->pw_gid));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pump_until([] { return mta::robot_count() == 0; }));
    chmod(server_.dir.c_str(), 0700);
    auto e = env();
    EXPECT_EQ(e["uid"], std::to_string(nobody->pw_uid));
    EXPECT_EQ(e["gid"], std::to_string(nobody->pw_gid));
    // Just the one group may be left: the server's additional groups would otherwise give the
    // program rights its user does not have.
    EXPECT_EQ(e["groups"], std::to_string(nobody->pw_gid));
    EXPECT_EQ(e["USER"], "nobody");
    EXPECT_EQ(read_file(out_ + ".msg").substr(0, 9), "Received:");
}

TEST_F(RobotTest, AProgramThatCannotStartIsReportedAndNeverCounted) {
    const std::string missing = server_.dir + "/no-such-program";
    // Each case fails at a different step: exec, change of root, splitting the command, and the
    // limit on its length. The first two fail in the child after the fork, the others need no
    // child.
    struct Case {
        std::string cmd;
        const char* root;
        const char* logged;
    } cases[] = {
        {missing + " x", "", "(couldnt execl)"},
        {childtest::fixture("robot.py") + " x", "/no/such/root", "(couldnt chroot)"},
        {childtest::fixture("robot.py") + " \"unclosed", "", "*** Unbalanced quotes in robot"},
        {"/bin/true " + std::string(300, 'x'), "", "command longer than 255 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd.substr(0, 60));
        // Seeded with a value that looks like a descriptor, so the -1 found afterwards must have
        // been written by robot_spawn.
        int w = 7, r = 7;
        int pid = mta::robot_spawn(c.cmd.c_str(), &w, &r, 1, c.root, 0, 0, "", "", "", "0", "");
        // Zero even for failures inside the child: outside the loop the start waits to learn how
        // exec went.
        EXPECT_EQ(pid, 0);
        EXPECT_EQ(w, -1);
        EXPECT_EQ(r, -1);
        EXPECT_NE(server_.log().find(c.logged), std::string::npos);
    }
    // A root without the program: exec fails inside it.
    std::string root = server_.dir + "/emptyroot";
    mkdir(root.c_str(), 0755);
    int w = -1, r = -1;
    EXPECT_EQ(mta::robot_spawn("/bin/true", &w, &r, 1, root.c_str(), 0, 0, "", "", "", "0", ""), 0);
    // Nothing is left running, and what failed after its fork is reaped.
    ASSERT_TRUE(pump_until([] { return qn::child_count(qn::CHILD_ROBOT) == 0; }));
    EXPECT_EQ(mta::robot_count(), 0);
}

// Inside a loop pass the start never waits for the child's own steps
// (change of root, exec): they are learnt from the loop, and a robot that
// failed them ends as one that never started, with the reason in the log.
TEST_F(RobotTest, InTheLoopAStartThatFailsInTheChildEndsAsNeverStarted) {
    const std::string missing = server_.dir + "/no-such-program";
    std::string root = server_.dir + "/emptyroot";
    // The result is not looked at, because the directory may already be there from an earlier test
    // on the same server.
    mkdir(root.c_str(), 0755);
    struct Case {
        std::string cmd;
        std::string root;
        const char* logged;
    } cases[] = {
        {missing + " x", "", "No such file or directory (couldnt execl)"},
        {childtest::fixture("robot.py") + " x", "/no/such/root", "(couldnt chroot)"},
        {"/bin/true", root, "/bin/true No such file or directory (couldnt execl)"},
    };
    ended().clear();
    // From here robot_spawn returns before the child's steps are known. The switch is not tied to
    // this test, so it is turned off again below.
    qn::child_check_later(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd.substr(0, 60));
        int w = -1, r = -1;
        int pid =
            mta::robot_spawn(c.cmd.c_str(), &w, &r, 1, c.root.c_str(), 0, 0, "", "", "", "0", "");
        // A process number comes back although the program cannot run; the failure is reported
        // later through on_end.
        ASSERT_GT(pid, 0);
        mta::robot_add(r, w, pid, on_end, 77);
        // Reports pile up over the cases, so the newest one is matched by its process number.
        ASSERT_TRUE(pump_until([&] { return !ended().empty() && ended().back().first == pid; }));
        EXPECT_EQ(ended().back().second, mta::ROBOT_NOSTART);
        EXPECT_NE(server_.log().find(c.logged), std::string::npos);
    }
    qn::child_check_later(false);
    ASSERT_TRUE(pump_until([] { return qn::child_count(qn::CHILD_ROBOT) == 0; }));
    EXPECT_EQ(mta::robot_count(), 0);
    // No start may be left whose outcome is still being waited for.
    EXPECT_EQ(qn::child_checking(), 0);
}

TEST_F(RobotTest, AProgramThatStopsReadingIsGivenUpThenStopped) {
    // Time moves only through advance, so both time limits are reached at a chosen point however
    // slow the machine is.
    childtest::FixedClock clock;
    setting(qn::M_ROBOT_TRY, "5");
    setting(qn::M_ROBOT_WAIT, "10");
    // More than a pipe holds.
    std::string big = "Received: x\n\n";
    while (big.size() < 300000) big += "a line of the body that is long enough to fill pipes\n";
    testutil::write_file(qn::file_tmp(kChan), big);
    int pid = deliver("noread");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pump_until([&] { return exists(out_ + ".ready"); }));
    // A reference into the robot list, good only as long as the robot is in it. It must not be
    // used after the wait for robot_count to reach 0.
    mta::robots& rb = mta::robot_list().front();
    // Waits until feeding has begun, seen by text waiting in out or by a position moved on in the
    // file.
    ASSERT_TRUE(pump_until([&] { return !rb.out.empty() || rb.fpos > 0; }));
    for (int i = 0; i < 5; i++) childtest::pass();
    EXPECT_GE(rb.fpos, 0);  // still being fed: it waits for room
    // Six seconds are past the robot_try of 5. The next pass ends the feeding: fpos becomes -1 and
    // the file is removed, but the program itself is left running.
    childtest::FixedClock::advance(6);
    childtest::pass();
    EXPECT_EQ(rb.fpos, -1);
    EXPECT_FALSE(exists(mta::robot_file(pid)));
    EXPECT_NE(server_.log().find("** Gave up trying to feed robot " + std::to_string(pid)),
              std::string::npos);
    EXPECT_TRUE(childtest::running(pid));
    // robot_wait after the last write: stopped, then reaped.
    ended().clear();
    // Adds the ten seconds of robot_wait, after which the program is stopped.
    childtest::FixedClock::advance(10);
    ASSERT_TRUE(pump_until([] { return mta::robot_count() == 0 && qn::child_stopping() == 0; }));
    EXPECT_FALSE(childtest::running(pid));
    // Its owner hears that the program never had its message.
    EXPECT_EQ(ended(), (std::vector<std::pair<int, int>>{{pid, mta::ROBOT_KILLED}}));
}

TEST_F(RobotTest, ATalkativeProgramIsDrainedAndStillFed) {
    ended().clear();
    // Both directions have to be served in turn. A program whose output is not read can block on a
    // full pipe and stop reading its input, and then neither side would get any further.
    int pid = deliver("chatty");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pump_until([] { return mta::robot_count() == 0; }));
    EXPECT_EQ(read_file(out_ + ".msg").size(), strlen(kMessage) - 1);  // one dot less
    EXPECT_EQ(ended(), (std::vector<std::pair<int, int>>{{pid, 0}}));  // and it ended well
}

TEST_F(RobotTest, PreparedFileNamesTheRecipientAndTheVirtualDomain) {
    // With a domain given, the primary domain in the Received line is turned into it and X-Rcpt-To
    // is added at the end of the header; the body is left alone. A setting of "false" stops the
    // turning but not the added line. A message that already has X-Rcpt-To gets no second one, and
    // without a domain the text stays as it is.
    struct Case {
        const char* message;
        const char* dom;
        const char* substitute;
        const char* expect;
    } cases[] = {
        {"Received: by mail.example.test id\nSubject: s\n\nbody mail.example.test x\n", "v.test",
         "",
         "Received: by v.test id\nSubject: s\nX-Rcpt-To: rcpt@v.test\n\nbody mail.example.test "
         "x\n"},
        {"Received: by mail.example.test id\n\nb\n", "v.test", "false",
         "Received: by mail.example.test id\nX-Rcpt-To: rcpt@v.test\n\nb\n"},
        {"X-Rcpt-To: someone\n\nb\n", "v.test", "", "X-Rcpt-To: someone\n\nb\n"},
        {"Received: by mail.example.test id\n\nb\n", "", "",
         "Received: by mail.example.test id\n\nb\n"},
        // the primary domain itself: nothing to turn
        {"Received: by mail.example.test id\n\nb\n", "mail.example.test", "",
         "Received: by mail.example.test id\nX-Rcpt-To: rcpt@v.test\n\nb\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        setting(qn::M_VDOMAIN_SUBSTITUTE, c.substitute);
        testutil::write_file(qn::file_tmp(kChan), c.message);
        long n = mta::robot_preparefile(kChan, c.dom, "rcpt@v.test");
        // The length returned is that of the rewritten file, not of the message it came from.
        EXPECT_EQ(n, static_cast<long>(strlen(c.expect)));
        EXPECT_EQ(read_file(mta::robot_file(0)), c.expect);
        struct stat st {};
        ASSERT_EQ(stat(mta::robot_file(0).c_str(), &st), 0);
        // The copy holds someone's mail, so only its owner may read or write it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    setting(qn::M_VDOMAIN_SUBSTITUTE, "");
    // A recipient cannot end the header line it is written into.
    testutil::write_file(qn::file_tmp(kChan), "A: b\n\nc\n");
    EXPECT_GT(mta::robot_preparefile(kChan, "v.test", "x@v.test\r\nBcc: evil"), 0);
    // CR and LF are dropped and the rest is kept, so "Bcc: evil" ends up inside the X-Rcpt-To
    // value instead of becoming a header line of its own.
    EXPECT_EQ(read_file(mta::robot_file(0)), "A: b\nX-Rcpt-To: x@v.testBcc: evil\n\nc\n");
    // No message, or an empty one: nothing to give.
    testutil::write_file(qn::file_tmp(kChan), "");
    // Zero stands for both an empty and a missing file, so a caller need not tell them apart.
    EXPECT_EQ(mta::robot_preparefile(kChan, "", "r"), 0);
    unlink(qn::file_tmp(kChan));
    EXPECT_EQ(mta::robot_preparefile(kChan, "", "r"), 0);
}

TEST_F(RobotTest, StartUpRemovesFilesOfAnEarlierRunAndTheStopEndsEveryProgram) {
    // The first name has the form of a prepared file left behind; the second shows that the rest
    // of the work directory is not touched.
    testutil::write_file(work_ + "q_123.rbt", "old");
    testutil::write_file(work_ + "keep.txt", "x");
    mta::robot_init();
    EXPECT_FALSE(exists(work_ + "q_123.rbt"));
    EXPECT_TRUE(exists(work_ + "keep.txt"));

    int a = deliver("noread");
    // The second program needs its own prefix. TearDown releases only the last one, so the first
    // has to be ended by the stop itself.
    out_ = server_.dir + "/out" + std::to_string(++seq_);
    int b = deliver("wait");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_TRUE(pump_until([&] { return exists(out_ + ".ready"); }));
    mta::robot_genocide();
    // The list is empty at once, while the processes may take longer to go; that is why
    // child_stopping is waited for next.
    EXPECT_EQ(mta::robot_count(), 0);
    ASSERT_TRUE(pump_until([] { return qn::child_stopping() == 0; }));
    EXPECT_FALSE(childtest::running(a));
    EXPECT_FALSE(childtest::running(b));
}

TEST_F(RobotTest, ReadlnAssemblesLinesWithoutWaiting) {
    int p[2];
    // Non-blocking, so an empty pipe answers at once and the call can be made from the loop.
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    char buf[16];
    // Zero means no whole line yet, as opposed to the -1 further down, which means the other end
    // is closed.
    EXPECT_EQ(mta::robot_readln(p[0], buf, sizeof buf), 0);
    ASSERT_EQ(write(p[1], "+OK ha", 6), 6);
    EXPECT_EQ(mta::robot_readln(p[0], buf, sizeof buf), 0);  // half a line: nothing yet
    ASSERT_EQ(write(p[1], "lf\nnext\r\n", 9), 9);
    // The six characters read before were kept between the calls: "+OK ha" and "lf" with its line
    // feed make nine.
    EXPECT_EQ(mta::robot_readln(p[0], buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "+OK half\n");
    EXPECT_EQ(mta::robot_readln(p[0], buf, sizeof buf), 5);
    // The carriage return ends this line, so five characters come back. The line feed after it is
    // not handed out as a line of its own: the next call already reports the end.
    EXPECT_STREQ(buf, "next\r");
    close(p[1]);
    EXPECT_EQ(mta::robot_readln(p[0], buf, sizeof buf), -1);
    // A pipe that is used up and has no writer left does not count as ready, so a caller is not
    // sent to read from it again.
    EXPECT_EQ(mta::robot_isready(p[0]), 0);
    // The read end came straight from pipe2, so it is entered in the monitor's table before being
    // closed through the robot's own function; -1 stands for no write end.
    mta::robot_closehandlesx(-1, qn::openmonitor("robot_test", 1, p[0]));
}

}  // namespace
