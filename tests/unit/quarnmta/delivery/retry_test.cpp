// retry_test.cpp - local deliveries that fail for now and delivery programs
// that take their time, on the real server: started in this process with
// its listener on a loopback port, a real SMTP client, the queue sending
// the retries back to the server itself, the clock held and moved on by the
// test (retry_interval is two minutes, so nothing is waited out).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "common/child.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/delivery/deliver.h"
#include "quarnmta/engine/child_fixture.h"
#include "quarnmta/engine/robot.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/queue/queue.h"
#include "testutil.h"

namespace {

using childtest::kT0;
using testutil::count_of;
using testutil::read_file;

// An SMTP client of the server.
class Smtp : public childtest::Client {
  public:
    explicit Smtp(int port) : Client(port) {}
    // Greeting to the DATA reply: the message is on its way.
    void submit(const std::string& rcpt, const std::string& subject) {
        EXPECT_EQ(line().substr(0, 4), "220 ");
        send("HELO client.example.org\r\nMAIL FROM:<alice@example.org>\r\nRCPT TO:<" + rcpt +
             ">\r\nDATA\r\n");
        for (int i = 0; i < 3; i++) EXPECT_EQ(line().substr(0, 4), "250 ") << i;
        EXPECT_EQ(line().substr(0, 4), "354 ");
        send("Subject: " + subject + "\r\n\r\nthe body\r\n.\r\n");
    }
};

constexpr const char* k250 = "250 Command DATA Processed mail data Ok";

class RetryTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A short directory for the programs, whatever the length of the
        // directory the tests run in.
        char tmpl[] = "/tmp/qnr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        progdir_ = tmpl;
        chmod(progdir_.c_str(), 0755);
        server_.start("retry-", settings(""));
    }
    static void TearDownTestSuite() {
        server_.stop();
        testutil::remove_tree(progdir_);
    }
    // The clock is held from the first test on and only ever moves forward:
    // the server keeps its timers from one test to the next.
    void SetUp() override {
        if (!qn::clock_is_fixed()) qn::clock_set_for_test(kT0);
        base_ms_ = qn::clock_ms();
    }
    void TearDown() override {
        mta::mail_set_freespace_for_test(nullptr);
        mta::robot_genocide();
        childtest::pump_until([] { return qn::child_stopping() == 0; });
    }

    // The settings every test shares (the reports that a failure would make
    // go to a held domain, where they stay for the test to find), and more.
    // (The internal user method knows every user of every local domain.)
    static std::string settings(const std::string& extra) {
        return "authent_method brindle\n"
               "retry_interval 2\n"
               "sysadmin admin@held.test\n"
               "suspend_domain held.test,example.org\n"
               "vdomain p1 @virt.test virt.test @DIR@/vmail/\n"
               "drop_prefix false\n"
               "alias_file @DIR@/aliases\n" +
               extra;
    }
    static void use(const std::string& extra) {
        server_.write_conf(settings(extra));
        mta::ini_reload(nullptr);
        mta::tcp_read_timeouts();
    }

    // Moves the held clock on in steps of 100 ms, pumping the server at
    // each, until cond() holds or the clock reads until_sec seconds past the
    // test's start; whether it held.
    bool run_until(double until_sec, const std::function<bool()>& cond) const {
        const long long end = base_ms_ + static_cast<long long>(until_sec * 1000);
        while (qn::clock_ms() < end) {
            for (int i = 0; i < 4; i++) childtest::pass();
            // The disk works in real time: what it has under way comes back
            // before the clock moves on.
            childtest::pump_until([] {
                return mta::sync_pending() == 0 && mta::que_add_inflight() == 0 &&
                       mta::que_rewrite_inflight() == 0;
            });
            childtest::pass();
            if (cond()) return true;
            qn::clock_advance_for_test(100);
        }
        return cond();
    }
    void run_to(double sec) const {
        run_until(sec, [] { return false; });
    }
    double now() const { return static_cast<double>(qn::clock_ms() - base_ms_) / 1000; }
    // Whether the queue still holds a message with this subject.
    static bool queued_subject(const std::string& subject) {
        for (const std::string& m : queued())
            if (m.find("Subject: " + subject + "\n") != std::string::npos) return true;
        return false;
    }

    // What the queue holds: the text of every queued message.
    static std::vector<std::string> queued() {
        std::vector<std::string> out;
        for (int n = 1; n < 200; n++)
            if (mta::que_query(n)) out.push_back(read_file(mta::file_qitm(n)));
        return out;
    }
    // The primary domain's mailboxes have no room (anything else has).
    static void no_room_in_mailboxes() {
        static std::string full;
        full = server_.dir + "/mail/";
        mta::mail_set_freespace_for_test([](const char* path) -> long {
            return std::string(path).rfind(full, 0) == 0 ? 0 : 1L << 30;
        });
    }
    // Queue pairs with a recipient line for the address.
    static int pairs_for(const std::string& address) {
        int n = 0;
        for (int q = 1; q < 200; q++)
            n += mta::que_query(q) &&
                 read_file(mta::file_qidx(q)).find("\nfwd: " + address + " ") != std::string::npos;
        return n;
    }
    static int reports_to_alice() {
        int n = 0;
        for (const std::string& m : queued())
            n += m.find("To: <alice@example.org>") != std::string::npos &&
                 m.find("delivery-status") != std::string::npos;
        return n;
    }
    static std::string mailbox(const std::string& path) { return read_file(server_.dir + path); }

    static childtest::Server server_;
    static std::string progdir_;
    long long base_ms_ = 0;
};

childtest::Server RetryTest::server_;
std::string RetryTest::progdir_;

// A mailbox whose directory has no room for a minute: tried three times,
// then queued under its own address with the attempt counted, due two
// minutes on; meanwhile nothing is sent back, and once there is room again
// the queue's retry puts the message into the mailbox, once, with no report.
TEST_F(RetryTest, AMailboxWithoutRoomForAMinuteGetsItsMessageOnceThereIsRoom) {
    no_room_in_mailboxes();
    Smtp c(server_.port);
    c.submit("bob@mail.example.test", "trouble");
    ASSERT_TRUE(run_until(5, [&] { return c.has_line(); }));
    EXPECT_EQ(c.line(), k250);
    EXPECT_NE(server_.log().find("Delivery to bob@mail.example.test failed for now (attempt 1)"),
              std::string::npos);

    // A minute without room: the queue waits for the retry interval.
    EXPECT_FALSE(run_until(60, [] { return !queued_subject("trouble"); }));
    EXPECT_EQ(count_of(server_.log(), "Message from the queue's own connection"), 0);
    mta::mail_set_freespace_for_test(nullptr);

    ASSERT_TRUE(run_until(200, [&] {
        return mailbox("/mail/bob").find("Subject: trouble") != std::string::npos;
    })) << server_.log();
    // The retry came when it was due, not before.
    EXPECT_GE(now(), 120);
    EXPECT_TRUE(run_until(210, [] { return !queued_subject("trouble"); }));
    EXPECT_EQ(count_of(mailbox("/mail/bob"), "Subject: trouble"), 1);
    EXPECT_EQ(reports_to_alice(), 0);
}

// A user of a virtual domain whose mailbox is locked for a while: the retry
// reaches that user's mailbox, not a user of the same name in the primary
// domain.
TEST_F(RetryTest, AVirtualDomainUsersMailboxLockedForAWhileGetsItsMessage) {
    const std::string dir = server_.dir + "/vmail/";
    mkdir(dir.c_str(), 0700);
    const std::string box = dir + "joe";
    int fd = open(box.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Smtp c(server_.port);
    c.submit("joe@virt.test", "locked");
    run_to(2.5);
    close(fd);  // released after two seconds and a half
    ASSERT_TRUE(run_until(5, [&] { return c.has_line(); }));
    EXPECT_EQ(c.line(), k250);
    EXPECT_EQ(read_file(box), "");
    ASSERT_TRUE(run_until(200, [&] {
        return read_file(box).find("Subject: locked") != std::string::npos;
    })) << server_.log();
    EXPECT_TRUE(run_until(210, [] { return !queued_subject("locked"); }));
    EXPECT_EQ(count_of(read_file(box), "Subject: locked"), 1);
    EXPECT_EQ(mailbox("/mail/joe"), "");
    EXPECT_EQ(reports_to_alice(), 0);
}

// On the queue's own connection a delivery that fails for now is told to
// the queue as a temporary failure: its attempts and, at the limit, its
// report are the queue's.
TEST_F(RetryTest, TheQueuesOwnConnectionIsToldToTryAgain) {
    no_room_in_mailboxes();
    Smtp c(server_.port);
    c.submit("carol@mail.example.test", "for ever");
    ASSERT_TRUE(run_until(5, [&] { return c.has_line(); }));
    EXPECT_EQ(c.line(), k250);
    // Each retry comes back with a temporary failure, one attempt more.
    auto envelope = [] {
        for (int n = 1; n < 200; n++)
            if (mta::que_query(n) &&
                read_file(mta::file_qitm(n)).find("Subject: for ever") != std::string::npos)
                return read_file(mta::file_qidx(n));
        return std::string();
    };
    ASSERT_TRUE(run_until(400, [&] {
        return envelope().find("fwd: <carol@mail.example.test> 3 ") != std::string::npos;
    })) << envelope();
    EXPECT_GE(count_of(server_.log(), "the queue's own connection tries again"), 2);
    EXPECT_NE(envelope().find(" 451 Command DATA Local delivery failed for now"),
              std::string::npos);
    EXPECT_EQ(count_of(mailbox("/mail/carol"), "Subject: for ever"), 0);
    mta::mail_set_freespace_for_test(nullptr);
    ASSERT_TRUE(run_until(600, [&] {
        return mailbox("/mail/carol").find("Subject: for ever") != std::string::npos;
    }));
    EXPECT_EQ(reports_to_alice(), 0);
}

// A delivery program that takes longer than the reply may wait: the client
// has its 250 at the bound and the program runs on; its end decides what
// becomes of the message (0 delivered, 75 queued again), which it gets once.
TEST_F(RetryTest, ASlowDeliveryProgramDoesNotHoldTheReply) {
    if (getuid() != 0) GTEST_SKIP() << "a program is never run as root: only root can switch";
    const std::string out = progdir_ + "/out";
    mkdir(out.c_str(), 0777);
    chmod(out.c_str(), 0777);
    const std::string script = progdir_ + "/slow.sh";
    testutil::write_file(script,
                         "#!/bin/sh\n"
                         "cat > \"$1/in.$2.$$\"\n"
                         "while [ ! -e \"$1/go\" ]; do sleep 0.02; done\n"
                         "exit $2\n");
    chmod(script.c_str(), 0755);
    testutil::write_file(
        server_.dir + "/aliases",
        "slow0: \"|" + script + " " + out + " 0\"\nslow75: \"|" + script + " " + out + " 75\"\n");
    use("");
    struct Case {
        int code;
        int pairs;  // queued for the program's address afterwards
    } cases[] = {{0, 0}, {75, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        unlink((out + "/go").c_str());
        const double t = now();
        const std::string to = "<slow" + std::to_string(k.code) + "@mail.example.test>";
        Smtp c(server_.port);
        c.submit("slow" + std::to_string(k.code) + "@mail.example.test", "slow");
        ASSERT_TRUE(run_until(t + 2, [] { return mta::robot_count() == 1; }));
        EXPECT_FALSE(run_until(t + 59, [&] { return c.has_line(); }));
        ASSERT_TRUE(run_until(t + 62, [&] { return c.has_line(); }));
        EXPECT_EQ(c.line(), k250);
        EXPECT_EQ(mta::robot_count(), 1);  // it still runs
        testutil::write_file(out + "/go", "");
        ASSERT_TRUE(childtest::pump_until([] { return mta::cmd_process_inflight() == 0; }));
        EXPECT_EQ(pairs_for(to), k.pairs);
    }
    // Each program had the message once.
    int copies = 0;
    DIR* d = opendir(out.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind("in.", 0) == 0) {
            copies++;
            EXPECT_EQ(count_of(read_file(out + "/" + e->d_name), "Subject: slow"), 1);
        }
    closedir(d);
    EXPECT_EQ(copies, 2);
    EXPECT_EQ(reports_to_alice(), 0);
}

}  // namespace
