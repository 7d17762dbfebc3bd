// control_test.cpp - the control extension: XTRAUTH, XQUARNCTL with its
// password checks and lock-out, and the subcommands against the real units.
//
// Commands go in through cmd_do as the channel layer delivers them.  The
// administration password is written to the work directory with save_pass;
// ctl() asks for a token and answers it as the control client does.  The
// tests read the replies, the log and the files the subcommands touch.
#include "quarnmta/commands/control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/sysutil.h"
#include "loopmsg.h"
#include "quarnmta/commands/control_internal.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/loopwire.h"
#include "quarnmta/engine/names.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "rcpt_fixture.h"
#include "shared/ctlpass.h"

namespace {

using cmdtest::written;
using rcpttest::asked;

constexpr const char* kPassword = "adm1n-w0rd";

// Exit status the code under test asked for, -1 while it has asked for none. record_exit stands in
// for the real exit and returns, so "die" and "shutdown" leave the test process running and their
// replies can still be read.
int g_exit_status = -1;
void record_exit(int status) { g_exit_status = status; }

// Failure table, queue, server state and connection state are shared by the whole process, so they
// are reset before and after each test. The base SetUp has to come first because save_pass writes
// into its work directory, and the base TearDown comes last for the same reason in reverse.
class Control : public rcpttest::RcptTest {
  protected:
    void SetUp() override {
        RcptTest::SetUp();
        mta::control_reset_for_test();
        mta::control_set_exit_for_test(record_exit);
        g_exit_status = -1;
        mta::que_reset_for_test();
        mta::server() = mta::ServerState{};
        mta::connect_state() = mta::ConnectState{};
        ASSERT_EQ(qn::save_pass(kPassword, work_.c_str()), qn::kPassOk);
    }
    void TearDown() override {
        mta::control_reset_for_test();
        mta::que_reset_for_test();
        mta::server() = mta::ServerState{};
        mta::connect_state() = mta::ConnectState{};
        RcptTest::TearDown();
    }

    // Asks for a token and returns its number, which starts behind the six characters of "token ";
    // atoi stops at the CR. Calling this has a side effect the lock-out tests build on: the token
    // counts as a failure of the peer's address until it is answered right.
    int token() {
        const std::string out = cmd("XTRAUTH");
        EXPECT_EQ(out.substr(0, 6), "token ") << out;
        EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
        return atoi(out.c_str() + 6);
    }
    // One control command as the control client sends it.
    std::string ctl(const std::string& words, const std::string& password = kPassword) {
        // The answer is a hash of the password seeded with the token, so the password itself never
        // goes over the line here. Each call uses up a token of its own, and a wrong password
        // therefore leaves exactly one failure behind.
        const int t = token();
        return cmd("XQUARNCTL " + std::to_string(qn::lib_hash(password.c_str(), t)) + " " + words);
    }
    // Changes the address the channel appears to come from. Failures are kept per address, so this
    // switches to another count without opening another connection.
    void peer(const char* ip) { mta::tcp_chan(kChan).ipnum = ip; }

    // A queue pair on disk with one pending recipient, loaded into memory.
    void pair(int n) {
        // Both files must be on disk before the number is remembered and read in, since que_readin
        // builds the entry from them. The single fwd line is the pending recipient, and the
        // 1700000000 stamps are fixed so that the contents are the same on each run.
        testutil::write_file(mta::file_qitm(n), "Subject: queued\n\nbody line\n");
        testutil::write_file(mta::file_qidx(n),
                             "comment: QUARNMTA v3.1a que entry\nformat: 1.0\narchive: 0\n"
                             "itmsize: 30\nmsgid: q@id\ndomain: client.example.test\n"
                             "lastdate: 1700000000\nlasttime: 14/11 22:13:20\n"
                             "arrived: 1700000000\nrevpath: <alice@example.org>\nflags: 0\n"
                             "envid: ?\nfwd: <carol@remote.test> 0 0 ? 0 None\n");
        mta::que_remember(n);
        ASSERT_GT(mta::que_readin(n, 1000000, nullptr), 0);
    }
};

TEST_F(Control, TokensAreRandomAndEachIsGoodForOneAnswer) {
    // Tokens never answered count against the peer that asked for them.
    peer("10.0.0.9");
    std::vector<int> seen;
    for (int i = 0; i < 40; i++) {
        const int t = token();
        EXPECT_GE(t, 1);
        EXPECT_LE(t, mta::kCtlSeedMax);
        seen.push_back(t);
    }
    // std::unique drops only neighbours that are equal, so the tokens are sorted first; a distance
    // of 40 then means that no token came twice.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), 40);
    // Drawn from the whole range, not from a small part of it.
    EXPECT_GT(seen.back(), 1 << 24);
    // Forty were asked for, but the count stops one past the limit, which is enough to keep the
    // address locked out.
    EXPECT_EQ(mta::ctl_failures("10.0.0.9").count, mta::kCtlFailMax + 1);
    peer(kPeer);

    const int t = token();
    const std::string answer = std::to_string(qn::lib_hash(kPassword, t));
    EXPECT_EQ(cmd("XQUARNCTL " + answer + " queue_count"), "+OK 0 q-files found\r\n");
    // The same answer again, and an answer with no token asked for.
    EXPECT_EQ(cmd("XQUARNCTL " + answer + " queue_count"),
              "-ERR Invalid password, command rejected\r\n");
    // A fresh record has no token outstanding. An answer computed with 0 must not pass then, or
    // anyone knowing the hash of an unset seed could skip XTRAUTH. The lower case command name
    // shows that its case does not matter.
    mta::chan_init(kChan);
    EXPECT_EQ(cmd("xquarnctl " + std::to_string(qn::lib_hash(kPassword, 0)) + " queue_count"),
              "-ERR Invalid password, command rejected\r\n");
    // A wrong answer uses its token up as well.
    const int t2 = token();
    // One more than the right answer is surely wrong, and the remainder keeps it below 16777216
    // like the other answers. The right answer to the same token is tried next and fails, because
    // the first attempt has already spent the token.
    EXPECT_EQ(cmd("XQUARNCTL " + std::to_string((qn::lib_hash(kPassword, t2) + 1) % 16777216) +
                  " queue_count"),
              "-ERR Invalid password, command rejected\r\n");
    EXPECT_EQ(cmd("XQUARNCTL " + std::to_string(qn::lib_hash(kPassword, t2)) + " queue_count"),
              "-ERR Invalid password, command rejected\r\n");
    // The four are the repeated answer, the answer without a token, the wrong answer to t2 and the
    // late right answer to t2. A wrong answer to an open token adds nothing to what the token
    // itself counted, and the first token, answered right, left nothing.
    EXPECT_EQ(mta::ctl_failures(kPeer).count, 4);
    EXPECT_NE(log().find(" in=05: *** Warning *** Invalid quarnmtactl (remote admin) password from "
                         "10.0.0.5 (client.example.test)"),
              std::string::npos);
    // Neither the password nor an answer reaches the log.
    EXPECT_EQ(log().find(kPassword), std::string::npos);
    // The answer is checked as well as the password because the command line is logged; the word
    // in its place is written as xxxx.
    EXPECT_EQ(log().find(answer), std::string::npos);
    EXPECT_NE(log().find("xquarnctl xxxx queue_count"), std::string::npos);
}

TEST_F(Control, TheClearPasswordOnlyFromALoopbackPeer) {
    // The password is correct here and still refused, since it comes from 10.0.0.5. The attempt is
    // logged as sent in clear and counted like a wrong one.
    EXPECT_EQ(cmd(std::string("XQUARNCTL ") + kPassword + " queue_count"),
              "-ERR Invalid password, command rejected\r\n");
    EXPECT_NE(log().find("password sent in clear from 10.0.0.5"), std::string::npos);
    EXPECT_EQ(mta::ctl_failures(kPeer).count, 1);
    for (const char* ip : {"127.0.0.1", "127.1.2.3"}) {
        peer(ip);
        EXPECT_EQ(cmd(std::string("XQUARNCTL ") + kPassword + " queue_count"),
                  "+OK 0 q-files found\r\n")
            << ip;
        EXPECT_EQ(cmd("XQUARNCTL wrong queue_count"),
                  "-ERR Invalid password, command rejected\r\n");
    }
    EXPECT_EQ(log().find(kPassword), std::string::npos);
}

TEST_F(Control, PasswordFileProblemsRefuseWithoutCounting) {
    // A missing file and an empty one are told apart, both in the reply and in the log. Neither is
    // the caller's doing, so neither may bring the caller closer to a lock-out.
    struct {
        const char* content;  // nullptr: no file
        const char* reply;
        const char* logged;
    } cases[] = {
        {nullptr, "-ERR Could not find password file, command rejected\r\n",
         " in=05: Could not find quarnmtactl (remote admin) password file."},
        {"", "-ERR Could not read password file, command rejected\r\n",
         " in=05: Could not read quarnmtactl (remote admin) password file."},
    };
    for (const auto& c : cases) {
        // The file SetUp wrote goes first in each round; without that the nullptr case would still
        // find a password.
        unlink((work_ + "ctlpass.dat").c_str());
        if (c.content) write_file("ctlpass.dat", c.content);
        EXPECT_EQ(ctl("status"), c.reply);
        EXPECT_NE(log().find(c.logged), std::string::npos);
    }
    // An empty password lets nothing in, not even an empty answer.
    ASSERT_EQ(qn::save_pass("", work_.c_str()), qn::kPassOk);
    // The peer is made local so that the clear comparison is open to it. There a missing word
    // would equal an empty stored password, so an empty password has to be treated as a file that
    // cannot be read.
    peer("127.0.0.1");
    EXPECT_EQ(cmd("XQUARNCTL"), "-ERR Could not read password file, command rejected\r\n");
    // ctl() asked for a token in both rounds above, and each counted at first. That no address is
    // left in the table shows that the count is taken back when the password file is at fault.
    EXPECT_EQ(mta::ctl_failure_addrs(), 0);
}

TEST_F(Control, LockOutPerAddressForAnHourAfterItsLastFailure) {
    // Eleven wrong answers still get the ordinary refusal. The next attempt meets the lock-out,
    // although it carries the right password.
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(ctl("status", "wrong"), "-ERR Invalid password, command rejected\r\n") << i;
    const char* lockout =
        "-ERR This machine has received too many failed command attempts. Denying access.\r\n";
    EXPECT_EQ(ctl("queue_count"), lockout);
    EXPECT_NE(log().find(" in=05: *** ALERT *** There have been a suspicious number of manager "
                         "commands with bad passwords"),
              std::string::npos);
    EXPECT_NE(log().find(" in=05: *** ALERT *** in the last hour. Please review the previous "
                         "hour's worth of loglines for such activity."),
              std::string::npos);
    // Another address still gets in.
    peer("10.0.0.6");
    EXPECT_EQ(ctl("queue_count"), "+OK 0 q-files found\r\n");
    peer(kPeer);
    // The hour is over when more than 3600 seconds have passed: at 3600 the address is still out,
    // at 3601 it is in. The refused attempt at 3600 does not start the hour again, or the one a
    // second later would fail too.
    qn::clock_set_for_test(kT0 + 3600);
    EXPECT_EQ(ctl("queue_count"), lockout);
    qn::clock_set_for_test(kT0 + 3601);
    EXPECT_EQ(ctl("queue_count"), "+OK 0 q-files found\r\n");
    // Once the hour has passed the old failures are gone altogether, so the address starts from
    // nothing and is not one mistake away from the next lock-out.
    EXPECT_EQ(mta::ctl_failures(kPeer).count, 0);
}

TEST_F(Control, TokensAskedForAgainAndAgainLockTheAddressOut) {
    // An answer overheard is worth nothing once its token is gone, and
    // asking for tokens until the same one comes up again runs into the
    // lock-out: every token counts until it is answered right.
    const int t = token();
    const std::string overheard = std::to_string(qn::lib_hash(kPassword, t));
    EXPECT_EQ(cmd("XQUARNCTL " + overheard + " queue_count"), "+OK 0 q-files found\r\n");
    EXPECT_EQ(mta::ctl_failures(kPeer).count, 0) << "a token answered right is no failure";
    // These ten stay open, and ctl() then asks for one more and answers it. The token being
    // answered is not held against its own answer, so ten others are within the limit. The right
    // answer takes back its own count and leaves the ten.
    for (int i = 0; i < mta::kCtlFailMax; i++) token();
    EXPECT_EQ(ctl("queue_count"), "+OK 0 q-files found\r\n") << "the tenth still gets in";
    // The eleventh unanswered token: the replay is a wrong answer to it,
    // and the attempt after that is locked out, the right answer too.
    token();
    // With eleven open, the replay is judged against the ten before it and so gets the plain
    // refusal. The ctl() that follows asks for a twelfth and finds eleven others, which is one too
    // many.
    EXPECT_EQ(cmd("XQUARNCTL " + overheard + " queue_count"),
              "-ERR Invalid password, command rejected\r\n");
    const char* lockout =
        "-ERR This machine has received too many failed command attempts. Denying access.\r\n";
    EXPECT_EQ(ctl("queue_count"), lockout);
    // A token asked for on a connection that then goes counts as well.
    peer("10.0.0.7");
    // The loop runs kCtlFailMax + 1 times. Raising gen and starting a fresh record is what a new
    // connection on the same channel looks like, so the failures must hang on the address and not
    // on the channel record.
    for (int i = 0; i <= mta::kCtlFailMax; i++) {
        token();
        mta::tcp_chan(kChan).gen++;
        mta::chan_init(kChan);
    }
    EXPECT_EQ(ctl("queue_count"), lockout);
    // The lock-out ends an hour after the last token it counted.
    qn::clock_set_for_test(kT0 + 3601);
    EXPECT_EQ(ctl("queue_count"), "+OK 0 q-files found\r\n");
}

TEST_F(Control, TheFailureTableStaysBounded) {
    for (int i = 0; i < mta::kCtlFailAddrs + 5; i++) {
        // The index is spread over two octets to give each round its own address; i = 1004, for
        // example, becomes 10.1.4.4. The clock moves on by a second each time, so there is no
        // doubt which entry is the oldest when the table is full.
        peer(("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)).c_str());
        qn::clock_set_for_test(kT0 + i);
        ctl("status", "wrong");
    }
    EXPECT_EQ(mta::ctl_failure_addrs(), mta::kCtlFailAddrs);
    EXPECT_EQ(mta::ctl_failures("10.1.0.0").count, 0);  // the oldest made room
    EXPECT_EQ(mta::ctl_failures("10.1.4.4").count, 1);
}

TEST_F(Control, SecretArgumentsAreMaskedInTheLogs) {
    // Each of these passes a secret in another place: behind a user name, or as the sole argument.
    // The log of the whole run is searched afterwards, so a second log line that repeats the
    // arguments would be caught as well.
    ctl("authencode someone pa55word");
    ctl("user_passwd someone n3wpass");
    ctl("authdecode AHVlsGVzrhGGtUG9SSftrnA=");
    const std::string l = log();
    for (const char* secret : {"pa55word", "n3wpass", "AHVlsGVzrhGGtUG9SSftrnA="})
        EXPECT_EQ(l.find(secret), std::string::npos) << secret;
    EXPECT_NE(l.find("xquarnctl xxxx authencode someone xxxx"), std::string::npos);

    // The word behind the command is masked in all cases, even when it is missing. With authencode
    // and user_add the user name stays readable and everything behind it becomes a single xxxx, so
    // "pass word" does not show that it had two parts. The config row shows that harmless
    // arguments are kept.
    struct {
        const char* line;
        bool control;
        const char* masked;
    } cases[] = {
        {"XQUARNCTL 1234 status", true, "xquarnctl xxxx status"},
        {"  xquarnctl secret authencode bob pass word", true, "xquarnctl xxxx authencode bob xxxx"},
        {"xquarnctl 99 user_add bob pw", true, "xquarnctl xxxx user_add bob xxxx"},
        {"xquarnctl 99 authdecode AAAA", true, "xquarnctl xxxx authdecode xxxx"},
        {"xquarnctl 99 config host_domain mail", true, "xquarnctl xxxx config host_domain mail"},
        {"xquarnctl", true, "xquarnctl xxxx"},
        {"XTRAUTH", false, ""},
        {"MAIL FROM:<a@b>", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        // For a line that is no control command the function returns false, and the test then
        // leaves the text in out alone: the caller has to look at the result first.
        EXPECT_EQ(mta::cmd_maskcontrol(c.line, out), c.control) << c.line;
        if (c.control) {
            EXPECT_EQ(out, c.masked) << c.line;
        }
    }
}

TEST_F(Control, SubcommandsWithFixedReplies) {
    // The rows are run from top to bottom and build on each other. "log_level info" decides what
    // the next row reports, and the second "offline" says "already" because of the first. A new
    // row that changes a switch has to put it back, as "loglvl debug" and "online" do. SHUTDOWN in
    // capitals is unknown, so subcommand names are matched by case, unlike the command itself.
    struct {
        const char* words;
        const char* reply;
    } cases[] = {
        {"SHUTDOWN", "-ERR Unknown quarnmtactl command (SHUTDOWN)\r\n"},
        {"frob", "-ERR Unknown quarnmtactl command (frob)\r\n"},
        {"", "-ERR Unknown quarnmtactl command ()\r\n"},
        {"loglvl", "+OK log level currently 'debug'\r\n"},
        {"log_level info", "+OK log level now 'info'\r\n"},
        {"loglevel", "+OK log level currently 'info'\r\n"},
        {"loglvl error", "+OK log level now 'error'\r\n"},
        {"loglvl", "+OK log level currently 'error'\r\n"},
        {"loglvl loud", "-ERR Unknown loglvl (loud)\r\n"},
        {"loglvl debug", "+OK log level now 'debug'\r\n"},
        {"offline", "+OK Incoming connections suspended\r\n"},
        {"offline", "+OK Incoming connections already suspended\r\n"},
        {"online", "+OK Incoming connections allowed\r\n"},
        {"online", "+OK Incoming connections already allowed\r\n"},
        {"suspend", "+OK Outgoing message processing suspended\r\n"},
        {"suspend", "+OK Outgoing message processing already suspended\r\n"},
        {"resume", "+OK Outgoing message processing resumed\r\n"},
        {"resume", "+OK Outgoing message processing already active\r\n"},
        {"encode abc", "+DATA encoding abc gives YWJjAAAA\r\n+OK Done\r\n"},
        {"encode", "-ERR nothing to encode\r\n"},
        {"decode aGVsbG8=", "+DATA decoding aGVsbG8= gives hello\r\n+OK Done\r\n"},
        {"decode", "-ERR nothing to decode\r\n"},
        {"loopcode round-trip", "+DATA loopcoding round-trip gives round-trip\r\n+OK Done\r\n"},
        {"loopcode", "-ERR nothing to encode\r\n"},
        {"authencode bob s3cret", "+OK AGJvYgBzM2NyZXQ=\r\n"},
        {"authdecode AGJvYgBzM2NyZXQ=", "+OK bob s3cret\r\n"},
        {"authdecode ***", "-ERR Invalid string\r\n"},
        {"queue_count", "+OK 0 q-files found\r\n"},
        {"que_query 12", "+OK qfile is not in memory\r\n"},
        {"tryall", "+OK 0 recipients queued for retry\r\n"},
        {"showq",
         "\r\nQFile Attempts TimeToNext Status  Size(k)  Domain\r\n"
         "-------------------------------------------------\r\nNone\r\n"
         "-------------------------------------------------\r\n\r\n+OK finished\r\n"},
        {"checkq 3", "qfile 3 not found\r\n+OK finished\r\n"},
        {"clear_cache_all", "+OK user authentication cache cleared\r\n"},
        {"clear_dns_cache", "+OK dns cache cleared\r\n"},
        {"rotate", "+OK A logfile rotation has been requested\r\n"},
        {"rescan", "+OK 0 que files read in\r\n"},
        {"showqfile -1", "-ERR Invalid q number\r\n"},
        {"showqfile 7", "+OK No such qfile 7\r\n"},
        {"killq -3", "-ERR Invalid q number\r\n"},
        {"killq abc", "-ERR Invalid q number\r\n"},
        {"killq 0x1", "-ERR Invalid q number\r\n"},
        {"killq", "-ERR Invalid q number\r\n"},
        {"dumpstats ../../etc", "-ERR Invalid day number (../../etc)\r\n"},
        {"dumpstats 3213", "-ERR Invalid day number (3213)\r\n"},
        {"dumpstats 1411", "+OK done\r\n"},
        {"readraw /etc/*", "-ERR Invalid file name (/etc/*)\r\n"},
        {"readraw ../*", "-ERR Invalid file name (../*)\r\n"},
        {"readraw *.msg", "+OK 0 messages read in\r\n"},
        {"varaviz_test /etc/passwd", "-ERR Invalid file name (/etc/passwd)\r\n"},
        {"varaviz_test m_1.tmp ../varaviz.rul", "-ERR Invalid file name (../varaviz.rul)\r\n"},
        {"sleep 0", ""},
        {"pause -4", ""},
        {"die", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ctl(c.words), c.reply) << c.words;
    // Status 1 comes from "die", the last row, which also sets pretendcrash. The ordinary shutdown
    // ends with 0.
    EXPECT_EQ(g_exit_status, 1);
    EXPECT_EQ(mta::server().pretendcrash, 1);
    // In this mode "resume" is turned down, so the switch is set only after the table, whose own
    // "resume" rows expect it to work.
    mta::server().rasmode = 1;
    EXPECT_EQ(ctl("resume"), "-ERR server is in dialup mode\r\n");
    // "sleep 0" and "pause -4" were in the table: a time of zero or less must not leave a hold
    // behind.
    EXPECT_EQ(mta::tcp_held_until(), 0);
}

TEST_F(Control, SleepAndPauseHoldEveryChannelAndSleepAnswersAtTheEnd) {
    // Anything above 600 seconds is cut to 600, and the reply names the time really used. The test
    // clock stands still, so the end of the hold can be compared to the millisecond.
    EXPECT_EQ(ctl("sleep 1000"), "+OK Sleeping for 600 seconds\r\n");
    EXPECT_EQ(mta::tcp_held_until(), qn::clock_ms() + 600 * 1000LL);
    // A new hold replaces the running one and does not add to it: 600 seconds become 5, and "sleep
    // 2" then makes it 2. "pause" says nothing at all, while "sleep" answers now and again at the
    // end.
    EXPECT_EQ(ctl("pause 5"), "");
    EXPECT_EQ(mta::tcp_held_until(), qn::clock_ms() + 5000LL);
    EXPECT_EQ(ctl("sleep 2"), "+OK Sleeping for 2 seconds\r\n");
    EXPECT_TRUE(paused());
    // The first reply is dropped here, so that what is read below was written by tcp_wait_pass.
    // After one of the two seconds it must leave the hold and the channel alone; at two it lifts
    // the hold and sends the closing line.
    written()[kChan].clear();
    qn::clock_set_for_test(kT0 + 1);
    mta::tcp_wait_pass();
    EXPECT_EQ(written()[kChan], "");
    EXPECT_NE(mta::tcp_held_until(), 0);
    qn::clock_set_for_test(kT0 + 2);
    mta::tcp_wait_pass();
    EXPECT_EQ(mta::tcp_held_until(), 0);
    EXPECT_EQ(written()[kChan], "+OK Done\r\n");
    EXPECT_FALSE(paused());
}

TEST_F(Control, ShutdownAnswersFirstAndStopsCleanly) {
    // The reply has to be written before the exit is asked for, as the real exit would not come
    // back to send it.
    EXPECT_EQ(ctl("shutdown"), "+OK quarnmta terminating normally\r\n");
    EXPECT_EQ(g_exit_status, 0);
    EXPECT_EQ(mta::server().realexit, 1);
    EXPECT_NE(log().find("*************** QUARNMTA terminating normally ***************"),
              std::string::npos);
    // With hideself on, the reply must not name the program; the wording is otherwise the same.
    mta::server().hideself = 1;
    EXPECT_EQ(ctl("shutdown"), "+OK smtp server terminating normally\r\n");
}

TEST_F(Control, ConfigListings) {
    set(qn::M_HOST_DOMAIN, {"mail.example.test", "other.example.test", "learnt.example.test"});
    set(qn::M_BAN_IP, {"10.9.9.9", "*.evil.test", "192.168.1.*"});
    // The learnt name is stored through the autohost unit as well as being set as a host_domain
    // value, which is what lets the listing mark it as added automatically.
    mta::autohost_ini(1, 1);
    mta::autohost_store("learnt.example.test");
    EXPECT_EQ(ctl("configcount ban_ip"), "+OK Command ban_ip has 3 entries\r\n");
    EXPECT_EQ(ctl("configcount nosuch"), "-ERR Unknown command: nosuch\r\n");
    EXPECT_EQ(ctl("config nosuch"), "-ERR Unknown command: nosuch\r\n");
    const std::string rule = "+DATA ------------------------------------------------\r\n";
    // The pattern may match anywhere in a value, so "evil" finds *.evil.test. The line with the
    // number of params gives the size of the whole list, 3, and not the number of matches.
    EXPECT_EQ(ctl("config ban_ip evil"),
              "+DATA\r\n+DATA Command ban_ip has 3 params\r\n"
              "+DATA Matching to: evil\r\n" +
                  rule + "+DATA *.evil.test\r\n" + rule + "+OK\r\n.\r\n+OK finished\r\n");
    // A pattern beginning with '*' gets only one behind.
    EXPECT_EQ(ctl("config ban_ip *.1"),
              "+DATA\r\n+DATA Command ban_ip has 3 params\r\n"
              "+DATA Matching to: *.1\r\n" +
                  rule + "+DATA 192.168.1.*\r\n" + rule + "+OK\r\n.\r\n+OK finished\r\n");
    // host_domain ignores the pattern and marks learnt names.
    EXPECT_EQ(ctl("config host_domain zzz"),
              "+DATA\r\n+DATA Command host_domain has 3 params\r\n+DATA Matching to: zzz\r\n" +
                  rule +
                  "+DATA mail.example.test\r\n+DATA other.example.test\r\n"
                  "+DATA learnt.example.test (automatically added entry)\r\n" +
                  rule + "+OK\r\n.\r\n+OK finished\r\n");
    set(qn::M_BAN_IP, {});
    EXPECT_EQ(ctl("config ban_ip"), "-ERR No params for command ban_ip\r\n.\r\n+OK finished\r\n");
    mta::autohost_ini(1, 1);
}

TEST_F(Control, ConfigShowsAtMost500Values) {
    qn::qnc_remove(qn::M_BAN_IP);
    // Values are numbered from 0, so 10.2.499 is the five-hundredth and 10.2.500 the first one
    // left out. The line end is part of both searches, which keeps a longer value from matching by
    // its beginning.
    for (int i = 0; i < 600; i++) qn::qnc_putn(qn::M_BAN_IP, ("10.2." + std::to_string(i)).c_str());
    const std::string out = ctl("config ban_ip");
    EXPECT_NE(out.find("+DATA 10.2.499\r\n"), std::string::npos);
    EXPECT_EQ(out.find("+DATA 10.2.500\r\n"), std::string::npos);
    EXPECT_NE(out.find("+DATA Only the first 500 entries can be shown\r\n+OK\r\n"),
              std::string::npos);
}

TEST_F(Control, StatusListsTheCounters) {
    mta::msg_counters().totrcv = 7;
    mta::msg_counters().totdlv = 5;
    mta::msg_counters().totrej = 2;
    // The start time is put back by exactly 2 days, 3 hours and 4 minutes, so the uptime line can
    // be compared as text, with its two-digit hours and minutes.
    mta::server().ontime = kT0 - (2 * 86400 + 3 * 3600 + 4 * 60);
    // The 3000 bytes read make 2 whole kbytes, and the second number, 2, adds 2000, which gives
    // 2002. The 10240 bytes written make 10.
    mta::tcp_counters() = mta::TcpCounters{3000, 2, 10240, 0};
    qn::fail_init();
    qn::fail_add("Relaying denied");
    const std::string out = ctl("status");
    // "Total in" is the 7 received, and "Total out" is 5 delivered plus 2 rejected, so the two
    // agree when no message is unaccounted for.
    for (const char* line :
         {"+DATA\r\n", "Uptime: 2 days, 03 hours, 04 minutes\r\n", "Messages     received: 7\r\n",
          "Messages    delivered: 5\r\n", "Messages     rejected: 2 \r\n", "Total in:  7\r\n",
          "Total out: 7 \r\n", " Total kbytes read: 2002 \r\n", "Total kbytes written: 10 \r\n",
          "Relaying denied", "Config file notes:\r\n", "\r\n.\r\n+OK finished\r\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // Replies end their lines with CR LF; two LF in a row would mean that an empty line went out
    // without its CR.
    EXPECT_EQ(out.find("\n\n"), std::string::npos);
    EXPECT_EQ(out.find("leaked"), std::string::npos);
}

TEST_F(Control, QueueFilesShownAndKilled) {
    pair(3);
    pair(4);
    EXPECT_EQ(ctl("que_query 3"), "+OK qfile is in memory\r\n");
    const std::string rule = "+DATA --------------------------------------------------\r\n";
    // The listing gives the index first, then the message, with a rule before, between and after.
    // The empty line between header and body has to appear as an empty +DATA line.
    const std::string shown = ctl("showqfile 3");
    EXPECT_EQ(shown.substr(0, rule.size()), rule);
    EXPECT_NE(shown.find("+DATA revpath: <alice@example.org>\r\n"), std::string::npos);
    EXPECT_NE(shown.find(rule + "+DATA Subject: queued\r\n+DATA \r\n+DATA body line\r\n" + rule +
                         "+OK Done\r\n"),
              std::string::npos)
        << shown;
    EXPECT_FALSE(paused());

    // For an entry in memory the index is renamed to ".ded" rather than removed, and the entry
    // leaves memory at once.
    EXPECT_EQ(ctl("killq 3"), "+OK Killed qfile 3\r\n");
    EXPECT_FALSE(exists(mta::file_qidx(3)));
    EXPECT_TRUE(exists(std::string(mta::file_qidx(3)) + ".ded"));
    EXPECT_EQ(ctl("que_query 3"), "+OK qfile is not in memory\r\n");

    // No entry in memory: that number's two files go, and no other.
    mta::que_reread(4, 0);
    EXPECT_EQ(ctl("killq 4"), "+OK No such qfile 4. Attempted deletion anyway.\r\n");
    EXPECT_FALSE(exists(mta::file_qidx(4)));
    EXPECT_FALSE(exists(mta::file_qitm(4)));
    // The ".ded" file of 3 is looked for again to show that deleting by number touches the files
    // of 4 alone.
    EXPECT_TRUE(exists(std::string(mta::file_qidx(3)) + ".ded"));
    EXPECT_NE(log().find(" in=05: Attempting to delete qfile 4"), std::string::npos);

    pair(5);
    // A number that is taken for work or held for a rewrite is refused as busy, and the index of 5
    // proves that the refusal comes before any deletion. Number 6 has no files or entry here, so
    // the hold alone decides. It is released at the end, since the queue would go on treating 6 as
    // busy.
    mta::que_removenum(5);
    EXPECT_EQ(ctl("killq 5"), "+OK Cannot delete qfile 5, it appears to be busy\r\n");
    EXPECT_TRUE(exists(mta::file_qidx(5)));
    mta::que_rewrite_hold(6);
    EXPECT_EQ(ctl("killq 6"), "+OK Cannot delete qfile 6, it appears to be busy\r\n");
    mta::que_rewrite_release(6);
}

TEST_F(Control, CurrentRecipients) {
    EXPECT_EQ(ctl("currentrcpts"), "+DATA\r\nNo valid address\r\n+OK\r\n");
    // A transaction is opened first, because the recipients listed belong to the message under
    // way; without any, the command still ends in +OK.
    mail();
    mta::fwddata remote;
    remote.path = "<bob@remote.test>";
    mta::fwddata local;
    local.path = "ann";
    local.uinfo = "ann*/var/mail/*x*10/10";
    // push_front puts the later one in front, so the local user is listed first. A recipient with
    // no uinfo is shown as a remote address.
    chan().txn.fwdfirst.push_front(remote);
    chan().txn.fwdfirst.push_front(local);
    EXPECT_EQ(
        ctl("currentrcpts"),
        "+DATA\r\nann: ann*/var/mail/*x*10/10\r\n<bob@remote.test>: (remote address)\r\n+OK\r\n");
}

TEST_F(Control, RcptShowsWhereMailWouldGo) {
    aliases("staff: ann, bob\n");
    set(qn::M_GATEWAY, {"gated.test relay.inside.test"});
    // These four are settled from the configuration, so the reply comes at once. The gateway row
    // shows the address after its domain was replaced, and the alias row shows the members and not
    // the alias.
    struct {
        const char* address;
        const char* reply;
    } cases[] = {
        {"someone@remote.test", "+OK remote delivery to someone@remote.test\r\n"},
        {"x@gated.test", "+OK remote delivery to x@relay.inside.test\r\n"},
        {"staff", "+OK local delivery to ann,bob\r\n"},
        {"ann@other.example.test", "+OK local delivery to ann@other.example.test\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(ctl(std::string("rcpt ") + c.address), c.reply);

    // The authentication processes answer later; the connection waits.
    method("external");
    set(qn::M_AUTHENT_DOMAIN, {"true"});
    // The reply is empty because the lookup has only been queued. The question is asked under the
    // main host domain although the address named another local one, and the answer, when it
    // comes, writes the reply and lets the channel go on.
    EXPECT_EQ(ctl("rcpt carol@other.example.test"), "");
    EXPECT_TRUE(paused());
    ASSERT_EQ(asked().size(), 1u);
    EXPECT_EQ(asked()[0].name, "lookup carol@mail.example.test");
    EXPECT_EQ(answer("+OK carol /var/mail/carol 10/10\r\n"), "+OK local delivery to carol\r\n");
    EXPECT_FALSE(paused());
    // A "?" followed by an address still counts as a local delivery to that address, but a bare
    // "?" has nothing to deliver to. Text that fits no known form is treated as no match rather
    // than passed on to the client.
    struct {
        const char* answer;
        const char* reply;
    } answers[] = {
        {"-ERR User not found\r\n", "-ERR String does not match anything.\r\n"},
        {"?\r\n", "-ERR String does not match anything.\r\n"},
        {"?dave@x\r\n", "+OK local delivery to dave@x\r\n"},
        {"garbage\r\n", "-ERR String does not match anything.\r\n"},
    };
    for (const auto& a : answers) {
        ctl("rcpt dave");
        EXPECT_EQ(answer(a.answer), a.reply) << a.answer;
    }
    // An answer after the connection went reaches nobody.
    ctl("rcpt erin");
    // The lookup was started for one connection, and the changed gen tells that another now has
    // the same channel number. Without that check the reply would be written to a client that
    // never asked.
    mta::chan_init(kChan);
    mta::tcp_chan(kChan).gen++;
    EXPECT_EQ(answer("+OK erin /x 1/1\r\n"), "");
}

TEST_F(Control, UserPassThroughsNeedTheExternalMethod) {
    EXPECT_EQ(ctl("user_list a b"),
              "-ERR not using an external authent method \r\n+OK finished\r\n");
    method("external");
    // The command name loses its "user_" on the way to the authentication process, and the words
    // behind it go along unchanged. The closing line is already written here although the channel
    // still waits for the answer.
    EXPECT_EQ(ctl("user_list a b"), "+OK finished\r\n");
    const auto& q = mta::lookup_state().que;
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q.back().name, "list a b");
    EXPECT_TRUE(paused());
}

TEST_F(Control, ListingsAndSwitches) {
    EXPECT_EQ(ctl("sendlog"), "+OK Sending live debug level logfile updates to you ****\r\n");
    EXPECT_TRUE(qn::lib_ismonitor(kChan));
    // As a monitor the channel would get each log line from here on, mixed into the replies that
    // the following checks compare.
    qn::lib_removemon(kChan);
    // The listing walks the channels in use, so the upper end is moved just past this test's
    // channel to have it included.
    mta::tcp_set_nchan(kChan + 1);
    const std::string chans = ctl("showchans");
    EXPECT_NE(chans.find("chan[005] "), std::string::npos);
    // "+OK finished" with its CR LF is 14 characters long. The listings change from run to run, so
    // the test holds them to this ending and to a few fixed words.
    EXPECT_EQ(chans.substr(chans.size() - 14), "+OK finished\r\n");
    EXPECT_FALSE(paused());
    const std::string send = ctl("showsend");
    EXPECT_NE(send.find("Current busy: 0"), std::string::npos) << send;
    EXPECT_EQ(send.substr(send.size() - 14), "+OK finished\r\n");
    // No filter file: the filter's listing says so, then the command ends.
    EXPECT_EQ(ctl("filters"),
              "\r\nActive Filters\r\n-------------------------------------------------\r\n"
              "None\r\n-------------------------------------------------\r\n+OK finished\r\n");
    EXPECT_EQ(ctl("monitors").substr(ctl("monitors").size() - 14), "+OK finished\r\n");
    EXPECT_EQ(ctl("countfiles").substr(0, 4), "+OK ");
    EXPECT_EQ(ctl("profile").substr(ctl("profile").size() - 14), "+OK finished\r\n");
    // The stack trace, one reply line per line of it.
    const std::string trace = ctl("trace");
    EXPECT_TRUE(trace.empty() || trace.substr(trace.size() - 2) == "\r\n");
    // The first LF must sit directly behind the first CR, which shows that the trace was cut into
    // proper reply lines. Where no trace can be had the output is empty, and that passes too.
    EXPECT_EQ(trace.find('\n'), trace.empty() ? std::string::npos : trace.find("\r\n") + 1);
    // "quiet" is a toggle without an argument, so it starts from a known 0 and is called twice to
    // end there again.
    qn::log_flags().quiet = 0;
    EXPECT_EQ(ctl("quiet"), "+OK now running quietly\r\n");
    EXPECT_EQ(ctl("quiet"), "+OK not running quietly\r\n");
    EXPECT_EQ(qn::log_flags().quiet, 0);
    mta::tcp_set_nchan(mta::RESERVE_CHANS);
}

}  // namespace

// --- a session handed to the first loop -----------------------------------------------

namespace {

// A valid session for the tests to encode or to spoil. The gen is above what 32 signed bits can
// hold, so a narrowing on the way would show. The input has an explicit length of 19 bytes and
// ends in the middle of a line, as buffered input may.
mta::CtlHandOver sample_session() {
    mta::CtlHandOver h;
    h.chan = 1234;
    h.gen = 4000000000u;
    h.peer_addr = 0x0100007f;
    h.peer_port = 0x3930;
    h.ipnum = "127.0.0.1";
    h.ipus = "127.0.0.2";
    h.ipname = "localhost";
    h.domain = "client.example";
    h.badcoms = 2;
    h.rcptct = 1;
    h.notar = 1;
    h.processrelay = 1;
    h.rblaction = 3;
    h.rblrule = "rule text";
    h.authstate = static_cast<int>(mta::AUTH_RLYSUCCESS);
    h.authuser = "admin";
    h.etrnrelay = 0;
    h.line = "xquarnctl 123456 status";
    h.input = std::string("quit\r\nnoop\r\npartial", 19);
    return h;
}

}  // namespace

TEST(ControlHandOver, RoundTripsAndRefusesShortLongAndOutOfBoundsPayloads) {
    const mta::CtlHandOver h = sample_session();
    const std::string p = mta::ctl_handover_encode(h);
    mta::CtlHandOver back;
    ASSERT_TRUE(mta::ctl_handover_decode(p.data(), p.size(), back));
    EXPECT_EQ(back.chan, 1234);
    EXPECT_EQ(back.gen, 4000000000LL);
    EXPECT_EQ(back.peer_addr, 0x0100007fu);
    EXPECT_EQ(back.peer_port, 0x3930);
    EXPECT_EQ(back.ipnum, "127.0.0.1");
    EXPECT_EQ(back.ipus, "127.0.0.2");
    EXPECT_EQ(back.ipname, "localhost");
    EXPECT_EQ(back.domain, "client.example");
    EXPECT_EQ(back.badcoms, 2);
    EXPECT_EQ(back.notar, 1);
    EXPECT_EQ(back.rblaction, 3);
    EXPECT_EQ(back.rblrule, "rule text");
    EXPECT_EQ(back.authstate, static_cast<int>(mta::AUTH_RLYSUCCESS));
    EXPECT_EQ(back.authuser, "admin");
    EXPECT_EQ(back.etrnrelay, 0);
    EXPECT_EQ(back.line, h.line);
    EXPECT_EQ(back.input, h.input);

    // Every shorter piece is refused, down to no bytes at all, and so is one byte too many: the
    // decoder has to use up the payload exactly. Input cut off in transit can then never be taken
    // for a complete session.
    for (size_t n = 0; n < p.size(); n++) {
        mta::CtlHandOver x;
        EXPECT_FALSE(mta::ctl_handover_decode(p.data(), n, x)) << n;
    }
    const std::string longer = p + "x";
    EXPECT_FALSE(mta::ctl_handover_decode(longer.data(), longer.size(), back));
    // The answer's payload is no session, nor the other way round.
    const std::string taken = mta::ctl_taken_encode({7, 9, true});
    EXPECT_FALSE(mta::ctl_handover_decode(taken.data(), taken.size(), back));
    mta::CtlTaken t;
    EXPECT_FALSE(mta::ctl_taken_decode(p.data(), p.size(), t));
    ASSERT_TRUE(mta::ctl_taken_decode(taken.data(), taken.size(), t));
    EXPECT_EQ(t.chan, 7);
    EXPECT_EQ(t.gen, 9);
    EXPECT_TRUE(t.ok);
    for (size_t n = 0; n < taken.size(); n++)
        EXPECT_FALSE(mta::ctl_taken_decode(taken.data(), n, t));

    struct Bad {
        const char* what;
        void (*spoil)(mta::CtlHandOver&);
    };
    // Each entry changes one field of a session that otherwise decodes, so a refusal can only come
    // from that field. The sizes and numbers lie just past their limits, such as MAX_CHANS for a
    // table whose last index is one lower.
    const Bad bad[] = {
        {"channel past the table", [](mta::CtlHandOver& x) { x.chan = mta::MAX_CHANS; }},
        {"negative channel", [](mta::CtlHandOver& x) { x.chan = -1; }},
        {"no address", [](mta::CtlHandOver& x) { x.ipnum.clear(); }},
        {"overlong address", [](mta::CtlHandOver& x) { x.ipnum.assign(64, '1'); }},
        {"no line", [](mta::CtlHandOver& x) { x.line.clear(); }},
        {"overlong line", [](mta::CtlHandOver& x) { x.line.assign(mta::kCtlLineMax + 1, 'x'); }},
        {"input past the buffer",
         [](mta::CtlHandOver& x) { x.input.assign(mta::IN_BUFFER + 1, 'x'); }},
        {"AUTH exchange under way",
         [](mta::CtlHandOver& x) { x.authstate = static_cast<int>(mta::AUTH_REQPASS); }},
        {"no such AUTH state", [](mta::CtlHandOver& x) { x.authstate = 99; }},
        {"etrnrelay not a flag", [](mta::CtlHandOver& x) { x.etrnrelay = 2; }},
    };
    for (const Bad& b : bad) {
        mta::CtlHandOver x = sample_session();
        b.spoil(x);
        // The encoder writes the bad values without complaint; the check sits in the decoder,
        // because the receiving loop uses these numbers as indexes and lengths.
        const std::string q = mta::ctl_handover_encode(x);
        mta::CtlHandOver y;
        EXPECT_FALSE(mta::ctl_handover_decode(q.data(), q.size(), y)) << b.what;
    }
    // The largest session there can be still fits one message.
    mta::CtlHandOver big = sample_session();
    // All the long fields are filled to their limits together, since the packet cannot be split.
    // Raising one of these limits without looking at LOOPS_MSG_MAX makes this fail.
    big.input.assign(mta::IN_BUFFER, 'x');
    big.line.assign(mta::kCtlLineMax, 'x');
    big.domain.assign(mta::kCtlTextMax, 'd');
    big.rblrule.assign(mta::kCtlTextMax, 'r');
    big.authuser.assign(mta::kCtlTextMax, 'u');
    big.ipname.assign(mta::kCtlNameTextMax, 'n');
    EXPECT_LE(mta::ctl_handover_encode(big).size(), mta::LOOPS_MSG_MAX);
}

// --- the hand-over between two loops of this process ----------------------------------

namespace {

// A packet from the far end of the message socket, "" when none waits.
std::string take_packet(int s, int* fd) {
    const std::string p = looptest::take(s, fd);
    return p == "<none>" ? std::string() : p;
}

// A packet is one type byte followed by the payload, which is why the tests decode from p.data() +
// 1.
const std::string kControlType(1, static_cast<char>(mta::LoopMsg::Control));

// Plays one loop of a pair: the code under test has sv_[0], and the test sits at sv_[1] as the
// other loop. Index 0 is the first loop and index 1 a worker. Nothing moves on its own;
// control_background sends what is waiting and loops_background reads what has arrived.
class HandOver : public Control {
  protected:
    void attach(int index) {
        // SEQPACKET keeps the packets apart, so one read gives one whole message. NONBLOCK lets a
        // test ask for a packet that should not be there without hanging.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv_), 0);
        mta::loops_attach_for_test(2, index, index == 0 ? 1 : 0, sv_[0]);
        mta::control_loops_init();
        // A worker's first start asks for the state in force.
        int fd = -1;
        while (!take_packet(sv_[1], &fd).empty()) {
        }
        // The fixture's channel is in use: new ones come after it.
        mta::tcp_chan(kChan).used = mta::U_IN;
        nchan_ = mta::tcp_nchan();
        if (nchan_ <= kChan) mta::tcp_set_nchan(kChan + 1);
    }
    void TearDown() override {
        // The channels are put away while the two-loop setup still stands, then the process goes
        // back to a single loop, and only after that are the test's end of the socket and the
        // fixture's state dropped. Sessions a test took over must be listed in adopted_ to be
        // closed here.
        mta::tcp_chan(kChan).used = mta::U_FREE;
        for (int c : adopted_)
            if (mta::tcp_isopen(c)) mta::tcp_doclose(c);
        mta::tcp_set_nchan(nchan_);
        mta::loops_attach_for_test(1, 0, 0, -1);
        if (sv_[1] >= 0) close(sv_[1]);
        Control::TearDown();
    }
    int sv_[2] = {-1, -1};
    int nchan_ = 0;
    std::vector<int> adopted_;
};

}  // namespace

TEST_F(HandOver, AWorkerSendsTheSessionAndGoesOnWhenTheFirstLoopRefuses) {
    attach(1);
    const std::string helo = chan().sess.domain;
    ASSERT_FALSE(helo.empty());
    // The worker answers nothing itself: the channel waits, paused.
    EXPECT_EQ(cmd("XTRAUTH"), "");
    EXPECT_EQ(mta::tcp_chan(kChan).state, mta::T_PAUSED);
    mta::control_background();
    int fd = -1;
    std::string p = take_packet(sv_[1], &fd);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.substr(0, 1), kControlType);
    // The received descriptor is a duplicate that belongs to the test, which has to close it; the
    // worker keeps its own until it is told that the session was taken.
    EXPECT_GE(fd, 0);  // the socket itself
    if (fd >= 0) close(fd);
    mta::CtlHandOver h;
    ASSERT_TRUE(mta::ctl_handover_decode(p.data() + 1, p.size() - 1, h));
    EXPECT_EQ(h.chan, kChan);
    // Number and gen together name the connection. The answer brings both back, and that is how
    // the worker knows whom it is about.
    EXPECT_EQ(h.gen, mta::tcp_chan_gen(kChan));
    EXPECT_EQ(h.ipnum, kPeer);
    EXPECT_EQ(h.ipname, "client.example.test");
    EXPECT_EQ(h.domain, helo);
    // The command word arrives in lower case, so the first loop sees the line as the worker's own
    // command code had it.
    EXPECT_EQ(h.line, "xtrauth");
    // Sent once, not again while the answer is awaited.
    mta::control_background();
    EXPECT_EQ(take_packet(sv_[1], &fd), "");

    // Refused: the worker answers the command itself and goes on.
    looptest::put(sv_[1], kControlType + mta::ctl_taken_encode({h.chan, h.gen, false}), -1);
    // The refusal travels as a packet with false in it. The channel returns to waiting for
    // commands, and the NOOP shows that the connection is still usable after it.
    written()[kChan].clear();
    mta::loops_background();
    EXPECT_EQ(written()[kChan],
              "-ERR Control commands cannot be taken just now, try again later\r\n");
    EXPECT_EQ(mta::tcp_chan(kChan).state, mta::T_WAITCMD);
    EXPECT_EQ(reply("NOOP").substr(0, 3), "250");

    // An answer for another connection of the channel number is not ours.
    EXPECT_EQ(cmd("XQUARNCTL 123 status"), "");
    mta::control_background();
    p = take_packet(sv_[1], &fd);
    if (fd >= 0) close(fd);
    ASSERT_TRUE(mta::ctl_handover_decode(p.data() + 1, p.size() - 1, h));
    EXPECT_EQ(h.line, "xquarnctl 123 status");
    // The gen is one too high, as if the channel number had been given to a new client meanwhile.
    // Acting on it would close the wrong connection, so the channel stays parked and the right
    // answer can still follow.
    looptest::put(sv_[1], kControlType + mta::ctl_taken_encode({h.chan, h.gen + 1, true}), -1);
    mta::loops_background();
    EXPECT_EQ(mta::tcp_chan(kChan).state, mta::T_PAUSED);
    // Taken: the channel goes without a word.
    written()[kChan].clear();
    looptest::put(sv_[1], kControlType + mta::ctl_taken_encode({h.chan, h.gen, true}), -1);
    mta::loops_background();
    EXPECT_EQ(written()[kChan], "");
    EXPECT_FALSE(mta::tcp_isopen(kChan));
    // TearDown would otherwise close the same number again, and by then it may belong to another
    // open file.
    fake_sock_ = -1;  // closed with the channel
    EXPECT_NE(log().find("Control session handed over to the first loop"), std::string::npos);
}

// The first loop's state as it sends it: kind 3, offline, hold seconds,
// whether to answer.
std::string state_packet(int64_t offline, int64_t hold, int64_t answer = 0) {
    // Numbers are written in the order the receiver reads them, so the order of this list is part
    // of the format. By default no confirmation is asked for.
    mta::WireOut w;
    for (int64_t v : {int64_t{3}, offline, hold, answer}) w.num(v);
    return kControlType + w.bytes();
}

TEST_F(HandOver, AWorkerFollowsTheFirstLoopsOfflineAndHold) {
    attach(1);
    // (The hold itself is seen in the system test: a hold here would
    // outlast the test.)
    looptest::put(sv_[1], state_packet(1, 0), -1);
    mta::loops_background();
    EXPECT_EQ(mta::connect_state().offline, 1);
    // A hold past the longest there is, or a flag that is none, is refused.
    const std::pair<int64_t, int64_t> bad[] = {{0, mta::kCtlHoldMax + 1}, {0, -1}, {2, 0}};
    for (const auto& [offline, hold] : bad) {
        looptest::put(sv_[1], state_packet(offline, hold), -1);
        mta::loops_background();
        EXPECT_EQ(mta::connect_state().offline, 1) << offline << " " << hold;
    }
    int fd = -1;
    // None of the packets so far asked for a confirmation, so nothing may have come back, neither
    // for the good one nor for the refused ones.
    EXPECT_EQ(take_packet(sv_[1], &fd), "");
    // Asked to, it answers that it follows.
    looptest::put(sv_[1], state_packet(0, 0, 1), -1);
    mta::loops_background();
    EXPECT_EQ(mta::connect_state().offline, 0);
    mta::WireOut followed;
    // The confirmation is a single number, 5, under the same type byte.
    followed.num(5);
    EXPECT_EQ(take_packet(sv_[1], &fd), kControlType + followed.bytes());
}

// Sent and never answered, the socket may be the first loop's: the worker
// lets it go without a word when its wait ends.
TEST_F(HandOver, AWorkerNeverAnsweredLetsTheChannelGoSilently) {
    attach(1);
    // The clock is fixed before the command, so the wait is measured from a known second.
    qn::clock_set_for_test(1700000000);
    EXPECT_EQ(cmd("XTRAUTH"), "");
    mta::control_background();
    int fd = -1;
    EXPECT_FALSE(take_packet(sv_[1], &fd).empty());
    if (fd >= 0) close(fd);
    // Exactly at the limit the channel is still kept, and one second later it is closed. Nothing
    // may be written then, since the first loop may be talking to the client on its copy of the
    // socket.
    qn::clock_set_for_test(1700000000 + mta::kCtlHandWaitSecs);
    mta::control_background();
    EXPECT_TRUE(mta::tcp_isopen(kChan));
    qn::clock_set_for_test(1700000000 + mta::kCtlHandWaitSecs + 1);
    written()[kChan].clear();
    mta::control_background();
    EXPECT_FALSE(mta::tcp_isopen(kChan));
    EXPECT_EQ(written()[kChan], "");
    fake_sock_ = -1;  // closed with the channel
    EXPECT_NE(log().find("No answer from the first loop to a control hand-over"),
              std::string::npos);
}

TEST_F(HandOver, AWorkerKeepsASessionWithATransactionOpen) {
    attach(1);
    // A set revpath is what marks an open transaction. The hand-over record has no field for a
    // sender or recipients, so moving the session now would lose them; the client is told to send
    // RSET first.
    chan().txn.revpath = "<alice@example.org>";
    EXPECT_EQ(cmd("XTRAUTH"),
              "-ERR Control commands are not taken during a mail transaction, send RSET "
              "first\r\n");
    EXPECT_NE(mta::tcp_chan(kChan).state, mta::T_PAUSED);
    chan().txn.revpath.clear();
}

TEST_F(HandOver, TheFirstLoopTakesTheSessionAndRunsTheLine) {
    attach(0);
    int conn[2];
    // conn[0] plays the client's connection as the worker held it, and conn[1] the client's own
    // end, which stays open so that the session does not look hung up.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, conn), 0);
    mta::CtlHandOver h;
    // Neither 1500 nor 77 means anything in this loop. They come back in the answer unchanged, for
    // the worker to find its own channel by.
    h.chan = 1500;
    h.gen = 77;
    h.ipnum = "10.0.0.9";
    h.ipus = "10.0.0.1";
    h.ipname = "peer.example.test";
    h.domain = "peer.example.test";
    h.line = "xtrauth";
    h.input = "noop\r\nqu";
    looptest::put(sv_[1], kControlType + mta::ctl_handover_encode(h), conn[0]);
    // The descriptor was duplicated when it was sent, so closing this copy leaves the connection
    // open for the loop that receives it.
    close(conn[0]);
    mta::loops_background();
    int fd = -1;
    const std::string p = take_packet(sv_[1], &fd);
    mta::CtlTaken t;
    ASSERT_TRUE(mta::ctl_taken_decode(p.data() + 1, p.size() - 1, t));
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.chan, 1500);
    EXPECT_EQ(t.gen, 77);
    // The session is a channel of the first loop's own range, in its state.
    int c = -1;
    // The new channel number is not part of the answer, so it is searched for: an open channel of
    // this loop's range other than the fixture's own.
    for (int i = mta::loops_chan_lo(); i < mta::tcp_nchan(); i++)
        if (i != kChan && mta::tcp_isopen(i)) c = i;
    ASSERT_GE(c, 0);
    adopted_.push_back(c);
    EXPECT_LT(c, mta::loops_chan_hi());
    EXPECT_STREQ(mta::tcp_chan_ipnum(c), "10.0.0.9");
    EXPECT_STREQ(mta::tcp_chan_ipname(c), "peer.example.test");
    EXPECT_EQ(mta::chan_alloc(c).sess.domain, "peer.example.test");
    // The line that came with the session has already been run, and the client gets its token from
    // here without sending the command again.
    EXPECT_EQ(written()[c].substr(0, 6), "token ");
    EXPECT_EQ(mta::chan_alloc(c).sess.seedfresh, 1);
    // What the worker had read behind the line is handed out next.
    EXPECT_EQ(std::string(mta::tcp_chan(c).in, static_cast<size_t>(mta::tcp_chan(c).inlen)),
              "noop\r\nqu");
    EXPECT_EQ(mta::tcp_chan(c).state, mta::T_NEXTCMD);
    // The token counts against the peer's address here, in the one table.
    EXPECT_EQ(mta::ctl_failures("10.0.0.9").count, 1);
    close(conn[1]);

    // A message without its socket, or that is no session, gets nothing.
    looptest::put(sv_[1], kControlType + mta::ctl_handover_encode(h), -1);
    // Without a socket there is nobody to serve, and from garbage no channel number can be read to
    // answer, so neither packet is replied to.
    looptest::put(sv_[1], kControlType + "garbage", -1);
    mta::loops_background();
    EXPECT_EQ(take_packet(sv_[1], &fd), "");
}

TEST_F(HandOver, TheFirstLoopTakesABoundedNumberOfSessions) {
    attach(0);
    mta::CtlHandOver h;
    h.ipnum = "10.0.0.9";
    h.line = "noop";
    int refused = 0, taken = 0;
    // The loop runs once more than the limit allows, so the last session has to be the one
    // refused.
    for (int i = 0; i <= mta::kCtlAdoptMax; i++) {
        int conn[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, conn), 0);
        h.chan = i;
        looptest::put(sv_[1], kControlType + mta::ctl_handover_encode(h), conn[0]);
        // Both ends may be closed at once because the received duplicate keeps the channel open.
        // Nothing in this loop reads from the sessions, so none ends early and makes room for
        // another.
        close(conn[0]);
        close(conn[1]);
        mta::loops_background();
        int fd = -1;
        const std::string p = take_packet(sv_[1], &fd);
        mta::CtlTaken t;
        ASSERT_TRUE(mta::ctl_taken_decode(p.data() + 1, p.size() - 1, t)) << i;
        // A refused session is answered too, under its own channel number; the worker needs that
        // to reply to its client instead of waiting.
        EXPECT_EQ(t.chan, i);
        (t.ok ? taken : refused)++;
    }
    EXPECT_EQ(taken, mta::kCtlAdoptMax);
    EXPECT_EQ(refused, 1);
    // The open channels are collected for TearDown to close, and their number confirms that the
    // refused session did not leave one open.
    for (int i = 0; i < mta::tcp_nchan(); i++)
        if (i != kChan && mta::tcp_isopen(i)) adopted_.push_back(i);
    EXPECT_EQ(adopted_.size(), static_cast<size_t>(mta::kCtlAdoptMax));
}
