// svrport_test.cpp - the watchdog's administration port, its clients on
// socket pairs adopted into the port, driven through the watch loop's
// passes on the suite's clock.
#include "quarnguard/svrport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "conf/mailid.h"
#include "quarnguard/guardlog.h"
#include "quarnguard/minion.h"
#include "quarnguard/procs.h"
#include "shared/adminport.h"
#include "shared/clock.h"
#include "shared/ctlpass.h"
#include "shared/syncpool.h"
#include "sleeper.h"
#include "testutil.h"

using namespace guard;

namespace {

constexpr const char* kPass = "port-secret";

class Port : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("qgport-");
        for (const char* d : {"/etc", "/work", "/guard"}) mkdir((dir_ + d).c_str(), 0755);
        setenv("QUARN_ETC", (dir_ + "/etc").c_str(), 1);
        qn::mailid_reset_for_test();
        log_reset_for_test();
        log_setdir(dir_ + "/work/");
        guard_reset_for_test();
        svr_reset_for_test();
        G().conf.guard_path = dir_ + "/guard/";
        G().conf.work_path = dir_ + "/work";
        G().phase = Phase::Watching;
        qn::ctlpass_set_host_for_test("porthost");
        ASSERT_EQ(qn::save_pass(kPass, (dir_ + "/work/").c_str()), qn::kPassOk);
        qn::clock_set_for_test(1767225600);
        svr_make_for_test();
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
        for (pid_t p : pids_)
            if (process_is(p, "sleep")) kill(p, SIGKILL);
        svr_reset_for_test();
        guard_reset_for_test();
        qn::sync_drain(5000);
        qn::clock_release_for_test();
        log_reset_for_test();
        unsetenv("QUARN_ETC");
        qn::mailid_reset_for_test();
        testutil::remove_tree(dir_);
    }

    // A client from ip: its end of a socket pair, greeted; the slot.
    struct Peer {
        int fd;
        int slot;
        int challenge;
        std::string buf;
    };
    Peer connect(const std::string& ip = "127.0.0.1") {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        fds_.push_back(sv[0]);
        Peer p{sv[0], svr_port()->adopt(sv[1], ip), 0, ""};
        const std::string hello = line(p);
        EXPECT_EQ(hello.rfind("hash ", 0), 0u) << hello;
        p.challenge = std::atoi(hello.c_str() + 5);
        EXPECT_EQ(p.challenge, svr_port()->challenge(p.slot));
        return p;
    }
    void say(Peer& p, const std::string& text) {
        ASSERT_EQ(write(p.fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // A pass of the loop.
    void pass() { minion_pass(5); }
    // The next line from the port ("" when none came within some passes).
    std::string line(Peer& p, int passes = 200) {
        for (int i = 0; i < passes; ++i) {
            const std::size_t lf = p.buf.find("\r\n");
            if (lf != std::string::npos) {
                const std::string l = p.buf.substr(0, lf);
                p.buf.erase(0, lf + 2);
                return l;
            }
            pass();
            char b[65536];
            const ssize_t n = recv(p.fd, b, sizeof b, MSG_DONTWAIT);
            if (n > 0) p.buf.append(b, static_cast<std::size_t>(n));
        }
        return "";
    }
    // Nothing more came.
    bool quiet(Peer& p) { return line(p, 20).empty(); }
    void login(Peer& p) {
        say(p, "password " + std::to_string(qn::lib_hash(kPass, p.challenge)) + "\r\n");
        ASSERT_EQ(line(p), "ok Password correct");
    }
    std::vector<std::string> data(Peer& p) {
        std::vector<std::string> v;
        for (std::string l = line(p); l != "dataend" && !l.empty(); l = line(p)) v.push_back(l);
        return v;
    }
    std::string log() { return testutil::read_file(log_file()); }
    std::string conf() const { return dir_ + "/etc/quarn.conf"; }

    std::string dir_;
    std::vector<int> fds_;
    std::set<pid_t> pids_;
};

std::string lines(int n, const char* word = "setting") {
    std::string s;
    for (int i = 0; i < n; ++i) s += "data " + std::string(word) + std::to_string(i) + " x\r\n";
    return s;
}

TEST(PortRequest, WordsAndTheLogText) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
        bool too_many;
        const char* logged;
    } cases[] = {
        {"start quarnmta", {"start", "quarnmta"}, false, "start quarnmta"},
        {"  tail\tquarn.log  20 ", {"tail", "quarn.log", "20"}, false, "  tail?quarn.log  20 "},
        {"send\tquarn.conf x", {"send", "quarn.conf", "x"}, false, "send? config file"},
        {"a b c d e f g", {"a", "b", "c", "d", "e"}, true, "a b c d e f g"},
        {"password 123456", {"password", "123456"}, false, "password ********"},
        {"passwordx", {"passwordx"}, false, "password ********"},
        {"send quarn.conf", {"send", "quarn.conf"}, false, "send  config file"},
        {"ok all\x01 well", {"ok", "all\x01", "well"}, false, "ok all? well"},
        {"", {}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const SvrRequest r = parse_request(c.line);
        EXPECT_EQ(r.words, c.words);
        EXPECT_EQ(r.too_many, c.too_many);
        EXPECT_EQ(request_log_text(c.line), c.logged);
    }
}

TEST_F(Port, NothingButThePasswordBeforeTheLogin) {
    Peer p = connect();
    for (const char* r : {"start quarnmta", "xtrauth", "send quarn.conf", "help"}) {
        say(p, std::string(r) + "\r\n");
        EXPECT_EQ(line(p), "error NOT AUTHORIZED YET") << r;
    }
    login(p);
    say(p, "bogus\r\n");
    EXPECT_EQ(line(p), "error unknown command, try help");
    EXPECT_NE(log().find("** svr request (password ********)"), std::string::npos);
    // The answer never reaches the log.
    EXPECT_EQ(log().find(std::to_string(qn::lib_hash(kPass, p.challenge))), std::string::npos);
}

TEST_F(Port, AChallengeAnswersOnceAndAWrongAnswerWaitsForItsClientAlone) {
    Peer a = connect();
    Peer b = connect();
    const std::string old = std::to_string(qn::lib_hash(kPass, a.challenge));
    say(a, "password " + old + "\r\nclose\r\n");
    ASSERT_EQ(line(a), "ok Password correct");
    EXPECT_EQ(line(a), "ok closing connection");

    Peer c = connect();
    // An answer to another client's challenge is wrong.
    say(c, "password " + old + "\r\nhelp\r\n");
    EXPECT_TRUE(quiet(c));
    // Meanwhile every other client is served at once.
    login(b);
    say(b, "help\r\n");
    EXPECT_EQ(line(b), "password xxxx\tAuthenticate connection");
    qn::clock_advance_for_test(kSvrPenaltyMs);
    EXPECT_EQ(line(c),
              "error Password incorrect, do you have matching versions of quarnguard and qnadmin?");
    // What it sent meanwhile follows, in order.
    EXPECT_EQ(line(c), "error NOT AUTHORIZED YET");
    EXPECT_NE(log().find("** Wrong password sent"), std::string::npos);
}

TEST_F(Port, APeerIsLockedOutAfterItsGuesses) {
    Peer p = connect();
    for (int i = 0; i < kSvrGuesses; ++i) {
        say(p, "password 1\r\n");
        ASSERT_TRUE(quiet(p));
        qn::clock_advance_for_test(kSvrPenaltyMs);
        ASSERT_EQ(line(p).rfind("error Password incorrect", 0), 0u);
    }
    // Even the right answer is refused now, unchecked, from any of its slots.
    Peer q = connect();
    say(q, "password " + std::to_string(qn::lib_hash(kPass, q.challenge)) + "\r\n");
    ASSERT_TRUE(quiet(q));
    qn::clock_advance_for_test(kSvrPenaltyMs);
    EXPECT_EQ(line(q).rfind("error Password incorrect", 0), 0u);
    // Another peer is not.
    Peer other = connect("127.0.0.9");
    login(other);
    // The lock-out ends.
    qn::clock_advance_for_test(kSvrGuessWindow * 1000LL + 1000);
    Peer r = connect();
    login(r);
}

TEST_F(Port, SavingTheSettingsFileReplacesItWholeOrNotAtAll) {
    testutil::write_file(conf(), "old settings\n");
    chmod(conf().c_str(), 0600);
    Peer p = connect();
    login(p);
    say(p, "save quarn.conf\r\n" + lines(kSvrConfLinesMin - 1) + "dataend\r\n");
    EXPECT_EQ(line(p), "error file too short");
    EXPECT_EQ(testutil::read_file(conf()), "old settings\n");
    EXPECT_FALSE(testutil::exists(conf() + "_new"));
    EXPECT_NE(log().find("Not over-writing file as we only wrote 9 lines"), std::string::npos);

    say(p, "save quarn.conf\r\n" + lines(kSvrConfLinesMin) + "dataend\r\n");
    EXPECT_EQ(line(p), "ok file saved");
    const std::string text = testutil::read_file(conf());
    EXPECT_EQ(text.substr(0, 13), "setting0 x\nse");
    EXPECT_EQ(testutil::count_of(text, "\n"), kSvrConfLinesMin);
    EXPECT_FALSE(testutil::exists(conf() + "_new"));
    struct stat st;
    ASSERT_EQ(stat(conf().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the old file's mode
    EXPECT_NE(log().find("Renamed to (" + conf() + ")"), std::string::npos);

    // A client that goes in the middle of a file leaves the old one.
    Peer q = connect();
    login(q);
    say(q, "save quarn.conf\r\n" + lines(20, "half"));
    pass();
    close(q.fd);
    fds_.erase(std::find(fds_.begin(), fds_.end(), q.fd));
    for (int i = 0; i < 20; ++i) pass();
    EXPECT_EQ(testutil::read_file(conf()), text);
    EXPECT_FALSE(testutil::exists(conf() + "_new"));

    say(p, "save /etc/passwd\r\n");
    EXPECT_EQ(line(p), "error could not open THAT file (/etc/passwd)");
}

TEST_F(Port, AWatchFileNeedsNoFloor) {
    Peer p = connect();
    login(p);
    say(p, "save quarnbox.wat\r\ndata exec /q/qn_box.sh\r\ndata time 30\r\ndataend\r\n");
    EXPECT_EQ(line(p), "ok file saved");
    EXPECT_EQ(testutil::read_file(dir_ + "/guard/quarnbox.wat"), "exec /q/qn_box.sh\ntime 30\n");
}

TEST_F(Port, FilesAreSentAsDataLines) {
    testutil::write_file(conf(), "a\n\n" + std::string(kSvrDataMax + 2, 'z') + "\nlast");
    Peer p = connect();
    login(p);
    say(p, "send quarn.conf\r\n");
    EXPECT_EQ(data(p),
              (std::vector<std::string>{"data a", "data ", "data " + std::string(kSvrDataMax, 'z'),
                                        "data zz", "data last"}));
    say(p, "send ../../etc/passwd\r\nsend quarnmta.wat\r\nsend lists.dat\r\n");
    EXPECT_EQ(line(p), "error cannot send that file");
    EXPECT_EQ(line(p),
              "error cannot read file (" + dir_ + "/guard/quarnmta.wat) No such file or directory");
    EXPECT_EQ(line(p), "error cannot send that file");  // no quarncast_path

    say(p, "date quarn.conf\r\ndate quarnmta.wat\r\ndate x\r\n");
    struct stat st;
    ASSERT_EQ(stat(conf().c_str(), &st), 0);
    EXPECT_EQ(line(p), "ok date " + std::to_string(st.st_mtime) + " for file");
    EXPECT_EQ(line(p), "error could not open file " + dir_ + "/guard/quarnmta.wat");
    EXPECT_EQ(line(p), "error not allowed to examine that file (x)");
}

TEST_F(Port, TheTailIsTheWatchdogsOwnLog) {
    Peer p = connect();
    login(p);
    guard::log("the last line");
    say(p, "tail quarn.log 40\r\n");
    const std::vector<std::string> tail = data(p);
    // The request's own line is the log's last.
    const std::string text = log();
    EXPECT_EQ(text.substr(text.size() - 28), "** Tail file quarn.log (40)\n");
    std::vector<std::string> want;
    std::string rest = text.substr(text.size() - 40);
    for (std::size_t lf; (lf = rest.find('\n')) != std::string::npos; rest.erase(0, lf + 1))
        want.push_back("data " + rest.substr(0, lf));
    EXPECT_EQ(tail, want);
    say(p, "tail quarn.log 0\r\n");
    const std::vector<std::string> whole = data(p);
    EXPECT_EQ(whole.size(), static_cast<std::size_t>(testutil::count_of(log(), "\n")));
    EXPECT_EQ(whole.front().rfind("data 01/01 00:00:00 ** Got new connection [1]", 0), 0u);
    say(p, "tail quarn.conf 10\r\n");
    EXPECT_EQ(line(p), "error cannot send that file");
}

TEST_F(Port, LiveLogLines) {
    Peer p = connect();
    login(p);
    say(p, "sendlog\r\n");
    EXPECT_EQ(line(p), "ok sending logfile lines to you");
    guard::log("** something happened");
    EXPECT_EQ(line(p), "01/01 00:00:00 ** something happened");
    qlog("quiet");
    flog("file only");
    EXPECT_TRUE(quiet(p));
}

TEST_F(Port, StartAndStopByServiceName) {
    const std::string pidf = dir_ + "/guard/sleep.pid";
    mlist& m = minion_add(60, 5, sleeper_start_line(pidf), "", "", pidf, -1, "sleep.wat", 0, false);
    Peer p = connect();
    login(p);
    say(p, "stop nothing\r\nstart nothing\r\nstop sleep\r\n");
    EXPECT_EQ(line(p), "err Could not find service (nothing) ");
    EXPECT_EQ(line(p), "err Could not find service (nothing) ");
    EXPECT_EQ(line(p), "ok Service (sleep) already stopped");

    // A request after the start waits for the start's answer.
    say(p, "start sleep\r\ntail other.log 1\r\n");
    EXPECT_EQ(line(p), "ok Service (sleep) started");
    EXPECT_EQ(line(p), "error cannot send that file");
    const PidValue v = minion_getpid(pidf);
    ASSERT_EQ(v.state, PidState::Running);
    pids_.insert(v.value);
    EXPECT_EQ(m.mespawn, v.value);
    say(p, "start sleep\r\n");
    EXPECT_EQ(line(p), "ok Service (sleep) already running");

    say(p, "stop sleep\r\n");
    EXPECT_EQ(line(p), "ok service (sleep) stopped ");
    EXPECT_EQ(testutil::read_file(dir_ + "/guard/sleep.exit"), "exit");
    EXPECT_FALSE(testutil::exists(pidf));  // so the watch loop does not restart it
}

TEST_F(Port, OverlongLinesAndTheHelp) {
    Peer p = connect();
    login(p);
    say(p, std::string(kSvrLineMax + 1, 'x') + "\r\nhelp\r\n");
    const char* help[] = {"password xxxx\tAuthenticate connection",
                          "start quarn|quarnbox|quarncast|quarnfolio\tStart the specified service",
                          "send quarn.conf\tSend config file",
                          "tail quarnpress.log 20\tSend last 20 bytes of log file",
                          "close\tClose this manager link",
                          "ok\t\tStatus message for successfull command",
                          "error\tStatus for failed command"};
    for (const char* h : help) EXPECT_EQ(line(p), h);
    say(p, "ok all\tdone\r\nsending\r\nstart a b c d e f\r\n");
    EXPECT_EQ(line(p), "err Could not find service (a) ");
    EXPECT_NE(log().find("ok all?done"), std::string::npos);
    EXPECT_NE(log().find("*** Warning *** Too many tokens in this header line"), std::string::npos);
}

}  // namespace
