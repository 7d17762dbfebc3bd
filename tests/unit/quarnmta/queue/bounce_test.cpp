// bounce_test.cpp - the bookkeeping after an outbound transaction: the
// report texts word for word, the classes of recipients a report lists,
// the combinations of results and what becomes of the queue file (removed,
// rewritten, which lines stay and how they read back), failures logged
// once and reported even when attempts differ, 4xx at the limit, final 5xx,
// and the ordering against the disk: the rewrite through a synced
// temporary, the report queued before the pair goes, and both tried again
// after a failure.
//
// A test plays the outbound client: it takes a slot for a queue file, reads
// the file into it and marks the recipients of the destination as the
// client does, refuses or accepts them as RCPT replies would, and ends the
// transaction with send_bounce.
#include "quarnmta/queue/bounce.h"

#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/match.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/queue/sched_internal.h"
#include "quarnmta/queue/send.h"
#include "queue_fixture.h"

namespace {

using namespace quetest;
using mta::FwdState;

constexpr const char* kMsg = "Subject: hello\n\nbody line\n.. a stuffed line\n";
// Both rcpt_reply and end append this to the reply text, so the expected queue lines and reports
// carry it after the server's words.
constexpr const char* kPeer = " (from remote.test:10.0.0.9)";

// Tests clear it only after a drain, so the calls of one failed round have finished before the
// next ones are meant to succeed.
int g_fail_sync = 0;  // the sync pool's calls fail while set
// Goes in through sync_set_call_for_test in place of the real call. With the flag clear it reports
// success without syncing anything, which is enough for tests that look only at file contents and
// order.
int failing_call(int, bool) {
    errno = EIO;
    return g_fail_sync ? -1 : 0;
}

// Plays the client in three steps that must come in this order: attempt takes a slot and fills it
// from the queue file, rcpt_reply settles single recipients, and end hands the result to
// send_bounce and gives the slot back. round does the three in one call. The slots, the counters
// and the sync work are shared by the whole process, so SetUp and TearDown reset them around each
// test.
class BounceTest : public QueueTest {
  protected:
    void SetUp() override {
        QueueTest::SetUp();
        qn::lib_prepdomtable(0);
        // The counters outlive a test; without this the exact values checked in the report tests
        // would depend on which tests ran before.
        mta::msg_counters() = mta::MsgCounters{};
        mta::send_bounce_reset_for_test();
        mta::send_init();
        message(kMsg);
        g_fail_sync = 0;
    }
    void TearDown() override {
        // Work still out with the sync pool has to finish before the slots and the module state it
        // may refer to are reset.
        mta::sync_drain(5000);
        // A failed ASSERT can leave a test with a slot still taken, so the slots are released here
        // whether or not the test got as far as end.
        for (int i = 0; i < mta::MAX_SEND_SLOTS; i++)
            if (mta::Out* o = mta::send_out(i)) {
                mta::send_free(i);
                o->state = mta::S_FREE;
            }
        mta::send_bounce_reset_for_test();
        qn::match_reset_for_test();
        QueueTest::TearDown();
    }

    // Begins an attempt on queue file q for domain dst as the client does.
    int attempt(int q, const std::string& dst) {
        // A negative number means no slot. The destination is given in lower case by the tests,
        // which the comparison further down relies on.
        int s = mta::send_new(q, dst.c_str(), 0);
        EXPECT_GE(s, 0);
        mta::Out& o = *mta::send_out(s);
        // This leaves the files on disk alone: the envelope is read from them right afterwards.
        mta::que_removenum(q);
        mta::QueEnvelope env;
        EXPECT_EQ(mta::que_read_idx(mta::file_qidx(q), env), 1);
        o.revpath = env.revpath;
        // The recipient list is moved, not copied, so env.paths must not be used after this line.
        // From here the slot's list is the one that rcpt_reply changes and send_bounce judges.
        o.fwdfirst = std::move(env.paths);
        o.flags = env.flags;
        o.envid = env.envid;
        o.archive = env.archive;
        o.size = env.size;
        o.msgid = env.msgid;
        o.dstip = "10.0.0.9";
        o.tottime = static_cast<int>(qn::clock_now());
        // Rebuilds what earlier attempts decided. The file keeps no state field that is used here;
        // the first digit of the saved reply stands for it, so "550 no" comes back as FAILED, "451
        // later" as RETRY, and an untried line, whose text starts with no such digit, as NONE.
        for (fwddata& f : o.fwdfirst) {
            std::string d = qn::path_next(f.path.c_str());
            // The cast matters because tolower is undefined for negative values, which a plain
            // char above 0x7f may be.
            for (char& ch : d) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            // cur marks the recipients that belong to this transaction; the result given to end
            // applies to those still marked.
            f.cur = d == dst ? 1 : 0;
            const char first = f.uinfo.empty() ? 0 : f.uinfo[0];
            f.state = first == '2'   ? FwdState::SENT
                      : first == '4' ? FwdState::RETRY
                      : first == '5' ? FwdState::FAILED
                                     : FwdState::NONE;
            // A delivered recipient is taken out of the transaction. A failed one at the same
            // domain stays marked, so send_bounce itself has to leave it as it is, which
            // ADeliveryOrFailureIsFinal checks.
            if (first == '2') f.cur = 0;
        }
        return s;
    }
    // A RCPT reply for one recipient of the transaction (the client's
    // S_TO_R); an accepted one waits for the DATA result.
    void rcpt_reply(int s, const std::string& path, const std::string& reply, bool must = true) {
        for (fwddata& f : mta::send_out(s)->fwdfirst) {
            if (f.path != path) continue;
            // An accepted recipient is left untouched with cur still 1, so that end decides its
            // fate. An empty reply counts as accepted too, since reply[0] is then the null
            // character.
            if (reply[0] < '4') return;
            f.state = reply[0] >= '5' ? FwdState::FAILED : FwdState::RETRY;
            // Clearing cur keeps the later DATA result from overwriting this recipient's own
            // reply.
            f.cur = 0;
            f.uinfo = reply + kPeer;
            f.time = static_cast<int>(qn::clock_now());
            // A refused recipient has its attempt counted here, an accepted one in send_bounce. A
            // single round therefore raises either kind by one, and the attempt counts in the
            // rewritten lines can be compared.
            f.rty++;
            return;
        }
        // must is false where a recipient may have left the file in an earlier round. In "550
        // beside 450 at warn_user" the 550 line is reported and dropped after round one, so round
        // two finds no such path.
        if (must) ADD_FAILURE() << "no recipient " << path;
    }
    // Ends the transaction and releases the slot at once, as the client
    // does, then lets the disk catch up.
    void end(int s, int result, const std::string& reason, bool drain = true) {
        // In these tests result 4 goes with a 2xx reason, 3 with a 4xx and 2 with a 5xx. The
        // return value 1 is required for each of them.
        EXPECT_EQ(
            mta::send_bounce(s, static_cast<mta::SendResult>(result), (reason + kPeer).c_str()), 1);
        // The slot is released while the rewrite may still be waiting for the disk, so send_bounce
        // must have taken what it needs from the slot before it returns.
        mta::send_free(s);
        mta::send_out(s)->state = mta::S_FREE;
        if (drain) {
            // ASSERT works only in a function returning void and ends just this helper, not the
            // calling test. Passing drain as false leaves the results in flight for tests that
            // look at that moment.
            ASSERT_EQ(mta::sync_drain(5000), 1);
        }
    }
    // One attempt to dst with the RCPT replies given (path, reply) and the
    // DATA result when a recipient was accepted.
    void round(int q, const std::string& dst,
               const std::vector<std::pair<std::string, std::string>>& rcpts, int result,
               const std::string& reason) {
        // When every recipient of the transaction is refused at RCPT, none is left for the DATA
        // result, which is why callers then pass "unused" as the reason.
        int s = attempt(q, dst);
        for (const auto& [p, r] : rcpts) rcpt_reply(s, p, r);
        end(s, result, reason);
    }

    // The queue numbers in the queue and the report pairs among them.
    static std::vector<int> queued() {
        // The numbers come out ascending. Several tests take back() as the pair they just added,
        // and so rely on a new pair getting a higher number than those still in the queue.
        std::vector<int> out;
        for (int n = 1; n < 200; n++)
            if (mta::que_query(n)) out.push_back(n);
        return out;
    }
    // A report is recognised by its null sender alone, and its message text is returned. An
    // ordinary message from "<>" would count as well, so NoReportForTheNullSender looks at
    // queued() instead.
    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        for (int n : queued()) {
            mta::QueEnvelope env;
            if (mta::que_read_idx(mta::file_qidx(n), env) == 1 && env.revpath == "<>")
                out.push_back(itm(n));
        }
        return out;
    }
    // Returns an empty string when there is no Message-ID of the expected form, digits at the
    // local host name, so callers check for that before they build the expected text.
    static std::string msgid_of(const std::string& report) {
        std::smatch m;
        static const std::regex re("\nMessage-ID: <([0-9]+@mail\\.example\\.test)>\n");
        return std::regex_search(report, m, re) ? m[1].str() : "";
    }
    // The expected report: @ID@, @B@ (boundary) and @DATE@ filled in.
    static std::string expect(std::string t, const std::string& id) {
        // The boundary is the message id, a slash and a letter chosen by the clock: a time that
        // leaves 3 when divided by 26 gives 'D'. Letter and date both use the present clock, so it
        // must not be advanced between the report and this call.
        const char letter = static_cast<char>('A' + qn::clock_now() % 26);
        const std::string b = id + "/" + letter;
        auto fill = [&](const std::string& key, const std::string& v) {
            // The search starts from the beginning after each replacement and would not end if a
            // value contained its own key. Ids, boundaries and dates contain none.
            for (size_t p; (p = t.find(key)) != std::string::npos;) t.replace(p, key.size(), v);
        };
        fill("@B@", b);
        fill("@ID@", id);
        fill("@DATE@", qn::rcvd_date());
        return t;
    }
    // Returns the text after "fwd: " of each recipient line, in file order: path, attempts, time
    // of the last attempt, two more fields, then the reply.
    static std::vector<std::string> fwds(const std::string& envelope) {
        std::vector<std::string> out;
        size_t p = 0;
        while ((p = envelope.find("\nfwd: ", p)) != std::string::npos) {
            size_t e = envelope.find('\n', p + 1);
            // Six is the length of "\nfwd: ", with the newline counted.
            out.push_back(envelope.substr(p + 6, e - p - 6));
            // The position stays on the newline that ends this line, because the next match has to
            // begin with it.
            p = e;
        }
        return out;
    }
};

// --- the report texts ----------------------------------------------------------

TEST_F(BounceTest, FailureReportWordForWord) {
    fwdchain c = chain({rcpt("<ok@remote.test>"), rcpt("<bad@remote.test>")});
    ASSERT_EQ(add(c), 1);
    // Must be read before the round, which removes the pair. The +1 keeps the newline of the last
    // header line but not the blank line; the report is expected to return these headers without
    // the body.
    const std::string header = itm(1).substr(0, itm(1).find("\n\n") + 1);
    // The first recipient gets no RCPT reply here and so takes the DATA result 250, while the
    // second already has its 550.
    round(1, "remote.test", {{"<bad@remote.test>", "550 5.1.1 unknown user"}}, 4,
          "250 2.0.0 queued");
    // Both are done: the pair is gone and one report lists the failed one.
    EXPECT_FALSE(testutil::exists(mta::file_qidx(1)));
    EXPECT_FALSE(testutil::exists(mta::file_qitm(1)));
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    // The id is generated, so it is taken from the report and put back into the expected text,
    // where the boundary depends on it too.
    const std::string id = msgid_of(r[0]);
    ASSERT_FALSE(id.empty());
    // The reply code is used in three ways: the readable part drops it, Diagnostic-Code keeps it,
    // and Status is its three digits with dots between them. 550 gives 5.5.0, although the
    // server's own enhanced code was 5.1.1.
    EXPECT_EQ(r[0], expect("From: POSTMASTER@mail.example.test\n"
                           "To: <alice@example.org>\n"
                           "Date: @DATE@\n"
                           "Message-ID: <@ID@>\n"
                           "X-AutoResponder: mailer-daemon\n"
                           "Subject: Mail status report\n"
                           "MIME-Version: 1.0\n"
                           "Content-Type: multipart/report; report-type=delivery-status; "
                           "boundary=\"@B@\"\n"
                           "\n"
                           "This is a multi-part MIME message alerting you to the delivery\n"
                           "status of a message you sent.\n"
                           "--@B@\n"
                           "Content-Type: text/plain; charset=us-ascii\n"
                           "\n"
                           "When trying to deliver your message, the mail server at "
                           "mail.example.test encountered\n"
                           "permanent problems with the following address:\n"
                           "For <bad@remote.test>, the destination server said: 5.1.1 unknown "
                           "user (from remote.test:10.0.0.9)\n"
                           "\n"
                           "--@B@\n"
                           "Content-Type: message/delivery-status\n"
                           "\n"
                           "Reporting-MTA: dns; mail.example.test\n"
                           "\n"
                           "Final-Recipient: rfc822;<bad@remote.test>\n"
                           "Action: failed\n"
                           "Status: 5.5.0\n"
                           "Diagnostic-Code: smtp; 550 5.1.1 unknown user (from "
                           "remote.test:10.0.0.9)\n"
                           "Last-Attempt-Date: @DATE@\n"
                           "\n"
                           "--@B@\n"
                           "Content-Type: message/rfc822\n"
                           "\n" +
                               header +
                               "\n"
                               "--@B@--\n",
                           id));
    // Queued from the null sender to the sender, and counted.
    mta::QueEnvelope env;
    // The original pair is gone, so the first number in the queue is the report's.
    ASSERT_EQ(mta::que_read_idx(mta::file_qidx(queued()[0]), env), 1);
    EXPECT_EQ(env.revpath, "<>");
    EXPECT_EQ(env.msgid, id);
    ASSERT_EQ(std::distance(env.paths.begin(), env.paths.end()), 1);
    EXPECT_EQ(env.paths.front().path, "<alice@example.org>");
    EXPECT_EQ(mta::msg_counters().totgen, 1);
    // Stays 0 although one recipient failed, since the other was delivered. In the test at the
    // retry limit, where no one is delivered, it becomes 1.
    EXPECT_EQ(mta::msg_counters().tottrash, 0);
    EXPECT_EQ(mta::msg_counters().totsend, 1);
    EXPECT_FALSE(testutil::exists(qn::file_tmp(mta::QUE_RESERVED)));
}

// The warning setting is compared with the number of attempts: with 4, the first three rounds stay
// silent and the fourth brings the report.
TEST_F(BounceTest, DelayReportWordForWord) {
    set(qn::M_WARN_USER, "4");
    // The bit 0x40 asks for delay reports; without it a 4xx at the warning point is not reported.
    // The second argument is the original recipient, which the report prefers in its readable part
    // and lists in a field of its own.
    fwdchain c = chain({rcpt("<slow@remote.test>", "rfc822;slow@remote.test", 0x40)});
    ASSERT_EQ(add(c, "<alice@example.org>", 0, "ENV-7"), 1);
    for (int i = 1; i <= 3; i++) {
        round(1, "remote.test", {{"<slow@remote.test>", "451 4.3.0 busy"}}, 3, "unused");
        EXPECT_TRUE(reports().empty()) << i;
        // Two hours pass after each silent round. The clock is left alone after the fourth, so
        // that @DATE@ still matches the time of the report.
        qn::clock_advance_for_test(7200 * 1000);
    }
    round(1, "remote.test", {{"<slow@remote.test>", "451 4.3.0 busy"}}, 3, "unused");
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    const std::string id = msgid_of(r[0]);
    // Cuts the text off before the message part. "delivery-status" followed by a newline matches
    // the second part's Content-Type and not the main header, where a semicolon follows; the next
    // boundary after it is the end.
    const std::string text =
        r[0].substr(0, r[0].find("--" + id + "/", r[0].find("delivery-status\n")));
    EXPECT_EQ(text,
              expect("From: POSTMASTER@mail.example.test\n"
                     "To: <alice@example.org>\n"
                     "Date: @DATE@\n"
                     "Message-ID: <@ID@>\n"
                     "X-AutoResponder: mailer-daemon\n"
                     "Subject: Mail status report\n"
                     "MIME-Version: 1.0\n"
                     "Content-Type: multipart/report; report-type=delivery-status; "
                     "boundary=\"@B@\"\n"
                     "\n"
                     "This is a multi-part MIME message alerting you to the delivery\n"
                     "status of a message you sent, with ENVID ENV-7.\n"
                     "--@B@\n"
                     "Content-Type: text/plain; charset=us-ascii\n"
                     "\n"
                     "Your message to the following address experienced a delay in delivery.\n"
                     "You will be notified if further attempts are unsuccessful.\n"
                     "For rfc822;slow@remote.test, the destination server said: 4.3.0 busy "
                     "(from remote.test:10.0.0.9)\n"
                     "\n"
                     "--@B@\n"
                     "Content-Type: message/delivery-status\n"
                     "\n"
                     "Reporting-MTA: dns; mail.example.test\n"
                     "Original-Envelope-ID: ENV-7\n"
                     "\n"
                     "Original-Recipient: rfc822;slow@remote.test\n"
                     "Final-Recipient: rfc822;<slow@remote.test>\n"
                     "Action: delayed\n"
                     "Status: 4.5.1\n"
                     "Diagnostic-Code: smtp; 451 4.3.0 busy (from remote.test:10.0.0.9)\n"
                     "Last-Attempt-Date: @DATE@\n"
                     "\n",
                     id));
    // The line stays queued with its four attempts.
    auto lines = fwds(idx(1));
    ASSERT_EQ(lines.size(), 1u);
    // A delay report does not settle the recipient: the line keeps its attempt count and the time
    // of the last attempt, ready for the next try.
    EXPECT_TRUE(
        lines[0].starts_with("<slow@remote.test> 4 " + std::to_string(qn::clock_now()) + " "))
        << lines[0];
}

TEST_F(BounceTest, RelayReportOnlyForAPeerWithoutDsn) {
    for (int dsn : {0, 1}) {
        // Both masks contain 0x10, the request for a success report; 0x30 adds the one for
        // failures, which changes nothing on delivery.
        fwdchain c = chain({rcpt("<a@remote.test>", "", 0x10), rcpt("<b@remote.test>", "", 0x30)});
        ASSERT_EQ(add(c), 1) << dsn;
        const int q = queued().back();
        int s = attempt(q, "remote.test");
        // Has to be set between attempt and end, because send_bounce reads it from the slot. A
        // peer that takes over the request makes a relay report unnecessary.
        mta::send_out(s)->gotdsn = dsn;
        end(s, 4, "250 ok");
        EXPECT_FALSE(mta::que_query(q));
        auto r = reports();
        if (dsn) {
            EXPECT_TRUE(r.size() == 1u);  // still the one of the first round
            continue;
        }
        ASSERT_EQ(r.size(), 1u);
        const std::string& t = r[0];
        // b stands before a, the reverse of the order in which they were queued.
        EXPECT_NE(t.find("\n\nYour message to following addresses got as far as "
                         "mail.example.test.\n"
                         "The mail server running on the machines these addresses were intended "
                         "for cannot\n"
                         "inform you if the message was successfully delivered.\n"
                         "For <b@remote.test>, the destination server said: ok (from "
                         "remote.test:10.0.0.9)\n"
                         "For <a@remote.test>, the destination server said: ok (from "
                         "remote.test:10.0.0.9)\n\n"),
                  std::string::npos)
            << t;
        EXPECT_EQ(testutil::count_of(t, "Action: relayed\n"), 2);
        // Status follows the reply code for a success as well: 250 gives 2.5.0.
        EXPECT_NE(t.find("Status: 2.5.0\nDiagnostic-Code: smtp; 250 ok (from"), std::string::npos);
    }
}

// The slot is ended by hand here instead of through end, because this reason does not come from a
// server and must not get the peer's address appended.
TEST_F(BounceTest, ATemporaryFailureAtTheLimitIsReportedAsPermanent) {
    set(qn::M_MAX_RETRYTIME, "4");  // three attempts
    fwdchain c = chain({rcpt("<far@remote.test>")});
    ASSERT_EQ(add(c), 1);
    // The X after the code marks a text of the program's own. The report then leaves out "the
    // destination server said" and gives the sentence alone.
    const std::string why =
        "441X could not connect to destination domain (remote.test), destination server not "
        "responding";
    // The clock does not move between the rounds, so what runs out is the number of attempts and
    // not the elapsed time.
    for (int i = 1; i <= 2; i++) {
        int s = attempt(1, "remote.test");
        EXPECT_EQ(mta::send_bounce(s, mta::BOUNCE_RETRY, why.c_str()), 1);
        mta::send_free(s);
        mta::send_out(s)->state = mta::S_FREE;
        ASSERT_EQ(mta::sync_drain(5000), 1);
        EXPECT_TRUE(reports().empty());
        EXPECT_NE(log().find("Outgoing transaction " + std::to_string(i) +
                             " completed: 1 found, 0 sent, 0 failed, 1 retry, 0 thru"),
                  std::string::npos);
    }
    // Four hours at an interval of 120 minutes hold two waits, hence three attempts, and this is
    // the last of them.
    int s = attempt(1, "remote.test");
    EXPECT_EQ(mta::send_bounce(s, mta::BOUNCE_RETRY, why.c_str()), 1);
    mta::send_free(s);
    mta::send_out(s)->state = mta::S_FREE;
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_FALSE(mta::que_query(1));
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find("For <far@remote.test>, could not connect to destination domain "
                        "(remote.test), destination server not responding\n"),
              std::string::npos)
        << r[0];
    EXPECT_EQ(r[0].find("the destination server said"), std::string::npos);
    // At the limit the first digit of the code is turned from 4 to 5 before the report is written:
    // 441X becomes 541X, and Status follows as 5.4.1.
    EXPECT_NE(r[0].find("Action: failed\nStatus: 5.4.1\nDiagnostic-Code: smtp; 541X could not "
                        "connect"),
              std::string::npos);
    EXPECT_NE(log().find("Could not deliver message from <alice@example.org> to "
                         "<far@remote.test> (no more retries)"),
              std::string::npos);
    EXPECT_EQ(mta::msg_counters().tottrash, 1);
}

// By default a report carries the headers alone or the whole message depending on the bounce body
// setting; the sender's flags 0x02 (whole) and 0x04 (headers) can override it.
TEST_F(BounceTest, TheMessagePartFollowsRetAndBounceBody) {
    std::string big = "Subject: big\n\n";
    // The message comes to about 42900 bytes, more than twice the default limit of 20480, so a
    // whole copy has to be cut and its last line cannot appear.
    for (int i = 0; i < 2000; i++) big += "line " + std::to_string(i) + " of the body\n";
    message(big);
    // "true" yields to 0x04 but "always" does not, and 0x02 gets the whole message even with
    // "false". The setting is compared with case, so "ALWAYS" is not recognised and gives the
    // headers alone.
    struct {
        const char* body;
        int flags;
        bool whole;
    } cases[] = {
        {"false", 0, false},   {"true", 0, true},    {"true", 0x04, false},  {"always", 0x04, true},
        {"false", 0x02, true}, {"ALWAYS", 0, false}, {"false", 0x04, false},
    };
    for (const auto& k : cases) {
        set(qn::M_BOUNCE_BODY, k.body);
        fwdchain c = chain({rcpt("<bad@remote.test>")});
        ASSERT_EQ(add(c, "<alice@example.org>", k.flags), 1);
        const int q = queued().back();
        round(q, "remote.test", {}, 2, "550 no");
        std::string r;
        // The failed pair has gone by now, so the one entry found is the report. Removing it
        // empties the queue for the next case.
        for (int n : queued()) {
            r = itm(n);
            mta::que_remove(n);
        }
        const size_t part = r.find("Content-Type: message/rfc822\n\n");
        ASSERT_NE(part, std::string::npos);
        // 30 is the length of the search text, both newlines included, so copy starts with the
        // first byte of the returned message.
        const std::string copy = r.substr(part + 30);
        EXPECT_EQ(copy.find("Subject: big\n"), 0u) << k.body;
        if (!k.whole) {
            EXPECT_EQ(copy.find("line 0 of"), std::string::npos) << k.body << " " << k.flags;
            continue;
        }
        // The whole message up to the limit (20 kilobytes by default).
        EXPECT_NE(copy.find("line 0 of the body\n"), std::string::npos) << k.body;
        EXPECT_NE(copy.find("\n--------------Copy of message truncated at 20480 bytes"
                            "--------------\n\n--"),
                  std::string::npos)
            << k.body;
        EXPECT_EQ(copy.find("line 1999 of"), std::string::npos);
    }
    set(qn::M_BOUNCE_MAXLEN, "1");
    set(qn::M_BOUNCE_BODY, "always");
    // The length setting counts kilobytes, so 1 means a cut at 1024 bytes. The big message from
    // above is still the one being queued.
    fwdchain c = chain({rcpt("<bad@remote.test>")});
    ASSERT_EQ(add(c), 1);
    round(queued().back(), "remote.test", {}, 2, "550 no");
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find("truncated at 1024 bytes"), std::string::npos);
}

// --- which recipients a report lists --------------------------------------------

TEST_F(BounceTest, ClassesOfRecipients) {
    // The flag bits are 0x08 for no reports at all, 0x10 for success, 0x20 for failure and 0x40
    // for delay. With 0 a failure is reported but a success is not. delay says whether the warning
    // point has been reached, and a recipient not yet tried counts as delayed then too.
    struct {
        FwdState state;
        int flags;
        bool delay;
        int gotdsn;
        mta::DsnClass want;
    } cases[] = {
        {FwdState::FAILED, 0, false, 0, mta::FAILED},
        {FwdState::FAILED, 0x20, false, 1, mta::FAILED},
        {FwdState::FAILED, 0x10, false, 0, mta::NONE},  // asked for success only
        {FwdState::FAILED, 0x28, false, 0, mta::NONE},  // NEVER wins
        {FwdState::SENT, 0x10, false, 0, mta::RELAYED},
        {FwdState::SENT, 0x10, false, 1, mta::NONE},  // the peer reports itself
        {FwdState::SENT, 0, false, 0, mta::NONE},
        {FwdState::RETRY, 0x40, true, 0, mta::DELAYED},
        {FwdState::RETRY, 0x40, false, 0, mta::NONE},
        {FwdState::NONE, 0x40, true, 0, mta::DELAYED},
        {FwdState::RETRY, 0x20, true, 0, mta::NONE},
        {FwdState::RETRY, 0x48, true, 0, mta::NONE},
    };
    for (const auto& k : cases) {
        fwddata f;
        f.state = k.state;
        f.flags = k.flags;
        EXPECT_EQ(mta::dsn_class(f, k.delay, k.gotdsn), k.want)
            << static_cast<int>(k.state) << " " << k.flags << " " << k.delay;
    }
}

// Runs whole transactions where the test above asks dsn_class directly, so it also shows what
// happens to the pair when recipients end differently.
TEST_F(BounceTest, CombinationsOfResults) {
    set(qn::M_WARN_USER, "2");
    struct Case {
        const char* name;
        std::vector<int> notify;           // one recipient at remote.test each
        std::vector<std::string> replies;  // RCPT replies ("" accepted)
        int result;                        // of DATA, for the accepted ones
        int rounds;                        // attempts made (the same each time)
        bool removed;
        int reports;
        std::vector<std::string> actions;  // of the last report
    } cases[] = {
        {"250 and 550", {0, 0}, {"", "550 no"}, 4, 1, true, 1, {"failed"}},
        {"both 550", {0, 0x20}, {"550 no", "550 no"}, 4, 1, true, 1, {"failed", "failed"}},
        {"NEVER fails", {0x08}, {"550 no"}, 4, 1, true, 0, {}},
        {"SUCCESS only fails", {0x10}, {"550 no"}, 4, 1, true, 0, {}},
        {"all delivered", {0, 0}, {"", ""}, 4, 1, true, 0, {}},
        {"DATA refused", {0}, {""}, 2, 1, true, 1, {"failed"}},
        {"450 once", {0x40}, {"450 later"}, 4, 1, false, 0, {}},
        {"450 at warn_user", {0x40, 0}, {"450 later", "450 later"}, 4, 2, false, 1, {"delayed"}},
        {"DATA 451 at warn_user", {0x60}, {""}, 3, 2, false, 1, {"delayed"}},
        {"550 beside 450 at warn_user",
         {0x40, 0},
         {"450 later", "550 no"},
         4,
         2,
         false,
         2,
         {"delayed"}},
    };
    int q = 0;
    for (const Case& k : cases) {
        for (int n : queued()) mta::que_remove(n);
        fwdchain c;
        // push_front builds the list from the last recipient to the first, so r0 ends up at its
        // head. The test i-- > 0 lets the unsigned index stop at zero without wrapping.
        for (size_t i = k.notify.size(); i-- > 0;)
            c.push_front(rcpt("<r" + std::to_string(i) + "@remote.test>", "", k.notify[i]));
        ASSERT_EQ(add(c), 1) << k.name;
        q = queued().back();
        int reps = 0;
        std::string last;
        // The loop ends early once the pair is gone, since attempt could no longer read its
        // envelope.
        for (int round_no = 0; round_no < k.rounds && mta::que_query(q); round_no++) {
            int s = attempt(q, "remote.test");
            // An empty reply is skipped, which leaves that recipient to the DATA result.
            for (size_t i = 0; i < k.replies.size(); i++)
                if (!k.replies[i].empty())
                    rcpt_reply(s, "<r" + std::to_string(i) + "@remote.test>", k.replies[i], false);
            end(s, k.result, k.result == 4 ? "250 ok" : k.result == 3 ? "451 later" : "554 no");
            // Reports are counted and then removed in each round, so that one left in the queue is
            // not counted a second time in the next.
            for (const std::string& r : reports()) {
                reps++;
                last = r;
            }
            for (int n : queued())
                if (n != q) mta::que_remove(n);
            qn::clock_advance_for_test(7200 * 1000);
        }
        EXPECT_EQ(mta::que_query(q) == 0, k.removed) << k.name;
        EXPECT_EQ(reps, k.reports) << k.name;
        std::vector<std::string> actions;
        // Collects the actions of the last report only. In the final case the first report said
        // "failed" and has been replaced by then, so just "delayed" is expected.
        for (size_t p = 0; (p = last.find("Action: ", p)) != std::string::npos; p++)
            actions.push_back(last.substr(p + 8, last.find('\n', p) - p - 8));
        EXPECT_EQ(actions, k.actions) << k.name;
    }
}

// --- what the queue file becomes -------------------------------------------------

TEST_F(BounceTest, TwoDomainsAreReportedTogetherOnceBothAreTried) {
    // A report waits until the lines have equal attempt counts. After the first round a stands at
    // 1 and b at 0, so it is held back; the second round makes both 1, and the two failures go out
    // together.
    fwdchain c = chain({rcpt("<a@one.test>"), rcpt("<b@two.test>")});
    ASSERT_EQ(add(c), 1);
    round(1, "one.test", {{"<a@one.test>", "550 no such user"}}, 4, "unused");
    // Attempts differ now: no report, no line leaves.
    EXPECT_TRUE(reports().empty());
    // (Each rewrite turns the order of the lines round.)
    auto lines = fwds(idx(1));
    ASSERT_EQ(lines.size(), 2u);
    // The failed line has to stay in the file with its reply, because the later report is built
    // from it.
    EXPECT_NE(lines[1].find("<a@one.test> 1 "), std::string::npos);
    EXPECT_NE(lines[1].find(" 550 no such user (from"), std::string::npos);
    EXPECT_NE(lines[0].find("<b@two.test> 0 0 ? 0 None"), std::string::npos);
    // The failed line is not scheduled again; the other one is.
    auto e = mta::que_entries(1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].qdst, "two.test");
    EXPECT_EQ(e[0].busy, 0);

    round(1, "two.test", {{"<b@two.test>", "550 gone"}}, 4, "unused");
    EXPECT_FALSE(mta::que_query(1));
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find("following addresses:\nFor <a@one.test>, the destination server said: "
                        "no such user (from remote.test:10.0.0.9)\nFor <b@two.test>, the "
                        "destination server said: gone (from"),
              std::string::npos)
        << r[0];
    // Each failure was logged once, when it happened.
    EXPECT_EQ(testutil::count_of(log(),
                                 "Could not deliver message from <alice@example.org> to "
                                 "<a@one.test>"),
              1);
}

// The attempt counts of a and b go through 0/1, 0/2, 1/2 and 1/3, so they are equal after none of
// the rounds. Reporting only on equal counts would lose both failures when the file goes.
TEST_F(BounceTest, FailuresAtDifferentAttemptsAreAllReportedWhenTheFileGoes) {
    fwdchain c = chain({rcpt("<a@one.test>"), rcpt("<b@two.test>")});
    ASSERT_EQ(add(c), 1);
    round(1, "two.test", {{"<b@two.test>", "451 later"}}, 4, "unused");  // b: 1
    qn::clock_advance_for_test(7200 * 1000);
    round(1, "two.test", {{"<b@two.test>", "451 later"}}, 4, "unused");  // b: 2
    round(1, "one.test", {{"<a@one.test>", "550 no"}}, 4, "unused");     // a: 1, differs
    EXPECT_TRUE(reports().empty());
    qn::clock_advance_for_test(7200 * 1000);
    round(1, "two.test", {{"<b@two.test>", "554 refused"}}, 4, "unused");  // b: 3, differs
    // Every line is done: the file goes, and neither failure is lost.
    EXPECT_FALSE(mta::que_query(1));
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find("Final-Recipient: rfc822;<b@two.test>\nAction: failed\n"),
              std::string::npos);
    EXPECT_NE(r[0].find("Final-Recipient: rfc822;<a@one.test>\nAction: failed\n"),
              std::string::npos);
}

// Settled recipients keep their result, attempt count and log entry even if a later transaction
// includes them again.
TEST_F(BounceTest, ADeliveryOrFailureIsFinal) {
    fwdchain c = chain({rcpt("<a@one.test>"), rcpt("<b@one.test>"), rcpt("<c@two.test>")});
    ASSERT_EQ(add(c), 1);
    round(1, "one.test", {{"<b@one.test>", "550 no"}}, 4, "250 ok");
    // a delivered, b failed, c untried: all stay (attempts differ).
    auto lines = fwds(idx(1));
    ASSERT_EQ(lines.size(), 3u);
    // A client that puts the done ones into the next transaction again
    // changes nothing of them.
    int s = attempt(1, "one.test");
    // Marks a and b as part of the transaction and leaves c out, so the 451 given to end meets
    // only recipients that are already settled.
    for (fwddata& f : mta::send_out(s)->fwdfirst) f.cur = f.path == "<c@two.test>" ? 0 : 1;
    end(s, 3, "451 later");
    lines = fwds(idx(1));
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& l : lines) {
        if (l.starts_with("<a@one.test>")) {
            // An attempt count of 1 shows that the second transaction was not counted for this
            // line.
            EXPECT_TRUE(l.starts_with("<a@one.test> 1 ")) << l;
            EXPECT_NE(l.find(" 250 ok"), std::string::npos) << l;
        }
        if (l.starts_with("<b@one.test>")) {
            EXPECT_TRUE(l.starts_with("<b@one.test> 1 ")) << l;
            EXPECT_NE(l.find(" 550 no"), std::string::npos) << l;
        }
    }
    // The second transaction must not log the failure or the delivery again.
    EXPECT_EQ(testutil::count_of(log(), "to <b@one.test> ("), 1);
    EXPECT_EQ(testutil::count_of(log(), "Sent message from <alice@example.org> to <a@one.test>"),
              1);
}

TEST_F(BounceTest, AFailureAtTheLimitReadsBackFailed) {
    set(qn::M_MAX_RETRYTIME, "2");  // 2 hours of 120 minutes: two attempts
    fwdchain c = chain({rcpt("<a@one.test>"), rcpt("<b@two.test>")});
    ASSERT_EQ(add(c), 1);
    round(1, "one.test", {{"<a@one.test>", "451 later"}}, 4, "unused");
    qn::clock_advance_for_test(7200 * 1000);
    // The second attempt uses up the limit, so this 452 is final and is stored as 552. The changed
    // digit is what makes the line read back as failed, since the state is taken from the first
    // digit of the saved reply.
    round(1, "one.test", {{"<a@one.test>", "452 still later"}}, 4, "unused");
    auto lines = fwds(idx(1));
    ASSERT_EQ(lines.size(), 2u);
    // Two rewrites have turned the order round twice, so a is first again.
    EXPECT_NE(lines[0].find("<a@one.test> 2 "), std::string::npos);
    // It stays (the other line has fewer attempts) as failed, not as
    // something to try again.
    EXPECT_NE(lines[0].find(" 552 still later (from"), std::string::npos) << lines[0];
    auto e = mta::que_entries(1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].qdst, "two.test");
    // With b delivered no line has anything left to do. The pair goes, and the failure that was
    // kept for a is reported now.
    round(1, "two.test", {}, 4, "250 ok");
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find("Status: 5.5.2\nDiagnostic-Code: smtp; 552 still later"),
              std::string::npos);
}

TEST_F(BounceTest, TheRewriteGoesThroughASyncedTemporary) {
    fwdchain c = chain({rcpt("<a@one.test>")});
    ASSERT_EQ(add(c), 1);
    // Holds the inode number of the old file, to tell a replaced file from one that was written in
    // place.
    struct stat before;
    ASSERT_EQ(stat(mta::file_qidx(1), &before), 0);
    const long syncs = mta::sync_calls_made();
    int s = attempt(1, "one.test");
    // Without the drain the test sees the moment between the end of the transaction and the
    // arrival of the results on disk.
    end(s, 3, "451 later", false);
    // The slot is free already; the results wait for the disk, and until
    // they are there the file is not loaded again.
    EXPECT_EQ(mta::que_rewrite_pending(1), 1);
    // Loading now would read the old envelope and could start an attempt whose result is still on
    // its way to the file.
    EXPECT_EQ(mta::que_readin(1, 999999, nullptr), 0);
    std::string d;
    EXPECT_EQ(mta::que_next(d, 0), -1);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_EQ(mta::que_rewrite_pending(1), 0);
    EXPECT_GE(mta::sync_calls_made() - syncs, 2);  // the file and its directory
    struct stat after;
    ASSERT_EQ(stat(mta::file_qidx(1), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one
    EXPECT_FALSE(testutil::exists(std::string(mta::file_qidx(1)) + ".tmp"));
    const std::string e = idx(1);
    // The attempt count went from 0 to 1, and the time is the starting time because the clock has
    // not moved.
    EXPECT_NE(e.find("fwd: <a@one.test> 1 " + std::to_string(kT0) + " ? 0 451 later (from"),
              std::string::npos);
    // The rewrite must carry over the fields of the envelope that the transaction did not change.
    EXPECT_NE(e.find("\nrevpath: <alice@example.org>\n"), std::string::npos);
    EXPECT_NE(e.find("\narrived: " + std::to_string(kT0) + "\n"), std::string::npos);
    // Loaded again, not busy, due after the interval.
    auto en = mta::que_entries(1);
    ASSERT_EQ(en.size(), 1u);
    EXPECT_EQ(en[0].busy, 0);
    EXPECT_EQ(en[0].qrty, 1);
    EXPECT_EQ(en[0].time, kT0);
}

// Covers two things that can happen between the end of a transaction and its rewrite: a rescan,
// after which the result must still arrive, and a removal, after which it must not bring the pair
// back.
TEST_F(BounceTest, ARescanOrARemovalWhileTheRewriteIsOut) {
    fwdchain c = chain({rcpt("<a@one.test>")});
    ASSERT_EQ(add(c), 1);
    int s = attempt(1, "one.test");
    end(s, 3, "451 later", false);
    // The control extension's rescan counts the pair and leaves the
    // temporary of its rewrite alone.
    mta::que_init(1);
    EXPECT_EQ(mta::que_memorize(), 1);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    // The result of the attempt arrives although the queue was initialised again in between.
    EXPECT_NE(idx(1).find("fwd: <a@one.test> 1 "), std::string::npos);
    EXPECT_EQ(mta::que_entries(1).size(), 1u);

    // A pair removed while its rewrite is out: the temporary goes, and the
    // number is not given to a new pair before that.
    s = attempt(1, "one.test");
    end(s, 3, "452 later", false);
    mta::que_remove(1);
    // If number 1 were given out now, the late rewrite of the removed pair could land on the files
    // of the new one.
    const int n = mta::que_next_free(0);
    EXPECT_NE(n, 1);
    ASSERT_EQ(mta::sync_drain(5000), 1);
    // The rewrite has come back by now, and its rename must not have recreated the envelope.
    EXPECT_FALSE(testutil::exists(mta::file_qidx(1)));
    EXPECT_FALSE(testutil::exists(std::string(mta::file_qidx(1)) + ".tmp"));
    EXPECT_EQ(mta::que_rewrite_inflight(), 0);
}

TEST_F(BounceTest, AFailedRewriteIsTriedAgainAndLosesNothing) {
    fwdchain c = chain({rcpt("<a@one.test>")});
    ASSERT_EQ(add(c), 1);
    const std::string old = idx(1);
    // Put in place only after the pair was added, so that storing the pair itself goes through the
    // ordinary call.
    mta::sync_set_call_for_test(failing_call);
    g_fail_sync = 1;
    int s = attempt(1, "one.test");
    end(s, 3, "451 later");
    EXPECT_EQ(idx(1), old);  // the old envelope whole
    // The results are still pending although the drain has finished: they are kept in memory until
    // a retry gets them onto the disk.
    EXPECT_EQ(mta::que_rewrite_pending(1), 1);
    EXPECT_NE(log().find("Can't rewrite qfile 1 (sync)"), std::string::npos);
    EXPECT_FALSE(testutil::exists(std::string(mta::file_qidx(1)) + ".tmp"));
    g_fail_sync = 0;
    // The sync would succeed from here on, so an unchanged file shows that the retry is held back
    // by the clock and not by the failure.
    mta::que_background();  // not yet: a minute
    ASSERT_EQ(mta::sync_drain(5000), 1);
    EXPECT_EQ(idx(1), old);
    // The clock takes milliseconds; this is exactly the minute after which the next background
    // pass may try again.
    qn::clock_advance_for_test(60 * 1000);
    mta::que_background();
    ASSERT_EQ(mta::sync_drain(5000), 1);
    mta::sync_set_call_for_test(nullptr);
    EXPECT_EQ(mta::que_rewrite_pending(1), 0);
    EXPECT_NE(idx(1).find("fwd: <a@one.test> 1 "), std::string::npos);
    EXPECT_EQ(mta::que_entries(1).size(), 1u);
}

// If the pair went first and the report then failed to reach the disk, the sender would learn
// nothing of the failure. The order is therefore report first, removal second.
TEST_F(BounceTest, APairGoesOnlyOnceItsReportIsOnDisk) {
    fwdchain c = chain({rcpt("<a@one.test>")});
    ASSERT_EQ(add(c), 1);
    mta::sync_set_call_for_test(failing_call);
    g_fail_sync = 1;
    int s = attempt(1, "one.test");
    end(s, 2, "550 no");
    // The report could not be queued: the pair stays, held.
    EXPECT_TRUE(mta::que_query(1));
    EXPECT_TRUE(testutil::exists(mta::file_qidx(1)));
    EXPECT_TRUE(reports().empty());
    EXPECT_NE(log().find("Can't queue the report for qfile 1; trying again in 60 seconds"),
              std::string::npos);
    // A held pair is not loaded either; otherwise a recipient that has already failed could be
    // tried again while the report waits.
    EXPECT_EQ(mta::que_readin(1, 999999, nullptr), 0);
    g_fail_sync = 0;
    qn::clock_advance_for_test(60 * 1000);
    mta::que_background();
    ASSERT_EQ(mta::sync_drain(5000), 1);
    mta::sync_set_call_for_test(nullptr);
    EXPECT_FALSE(mta::que_query(1));
    // One report and not two: the failed try must have left nothing behind in the queue.
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(mta::send_bounce_inflight(), 0);
    EXPECT_EQ(mta::que_rewrite_inflight(), 0);
}

// Reports are themselves sent from "<>", so answering a failure of such a message could set off
// reports about reports without end.
TEST_F(BounceTest, NoReportForTheNullSender) {
    fwdchain c = chain({rcpt("<a@one.test>")});
    ASSERT_EQ(add(c, "<>"), 1);
    round(1, "one.test", {}, 2, "550 no");
    EXPECT_FALSE(mta::que_query(1));
    // Checks the whole queue, because reports() could not tell a new report from the original
    // message here.
    EXPECT_TRUE(queued().empty());
}

// The reply and the original recipient come from outside and end up in the report, so control
// characters, line breaks and long lines must not pass through as they are.
TEST_F(BounceTest, OutsideTextIsBoundedInTheReport) {
    fwdchain c = chain({rcpt("<a@one.test>", std::string(2000, 'o'))});
    ASSERT_EQ(add(c), 1);
    int s = attempt(1, "one.test");
    std::string reply = "550 bad\x01\x1b[2Jnews\r" + std::string(600, 'z');
    // Set in the slot after the file was read: the envelope keeps one recipient to a line, so a
    // newline could not be carried through it inside the value.
    for (fwddata& f : mta::send_out(s)->fwdfirst) f.orcpt = "rfc822;evil\ninjected: yes";
    end(s, 2, reply);
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    // Looks only at the part the report composes itself; the returned message after it is not
    // subject to these checks.
    const std::string head = r[0].substr(0, r[0].find("Content-Type: message/rfc822"));
    std::istringstream in(head);
    std::string l;
    while (std::getline(in, l)) {
        // 998 characters, without the line ending, is the longest line that the mail standards
        // allow.
        EXPECT_LE(l.size(), 998u);
        for (char ch : l) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << l;
    }
    // The newline inside the original recipient must not start a line of its own, where it would
    // be read as a further field of the report.
    EXPECT_EQ(head.find("\ninjected: yes"), std::string::npos);
}

}  // namespace
