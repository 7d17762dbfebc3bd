// mx_test.cpp - the resolver against a real name server.
//
// A dnsmasq from Debian serves test zones on a loopback address of this test
// process: MX records with and without glue, an A-only domain, a CNAME, an
// exchanger given as an address, a missing domain, PTR records and a
// blocklist zone.  The resolver is driven by the test's pump (mx_bkgnd once
// per pass).  Broken name servers (one that closes every connection, and
// scripted ones that answer with crafted bytes) are small listeners of the
// test's own.  The silent server's time-out lives in mx_timeout_test.cpp so
// that its wait runs beside these tests.
#include "quarnmta/dns/mx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quarnmta/dns/dns_test_util.h"
#include "quarnmta/dns/mx_wire.h"
#include "quarnmta/dns/mxcache.h"
#include "shared/clock.h"

using dnstest::answer;
using dnstest::answered;
using dnstest::answers;
using dnstest::Msg;

namespace {

constexpr int kWait = 10000;  // ms for any answer that needs no time-out

// These are dnsmasq command-line options. A --local entry makes the server answer for that domain
// from its own data, so a missing name under test gets "no such domain" and is not forwarded. Both
// the suite's server and the private server of the disk cache test are started with this list, so
// a change here reaches both.
const std::vector<std::string>& zones() {
    static const std::vector<std::string> z = {
        "--local=/test/",
        "--local=/10.in-addr.arpa/",
        "--mx-host=ex.test,mx1.ex.test,10",
        "--mx-host=ex.test,mx2.ex.test,20",
        "--host-record=mx1.ex.test,10.0.0.1",
        "--host-record=mx2.ex.test,10.0.0.2",
        // no glue: the exchangers' addresses are not sent with the MX records
        "--mx-host=ng.test,a.ng.test,20",
        "--mx-host=ng.test,b.ng.test,10",
        "--address=/a.ng.test/10.0.1.1",
        "--address=/b.ng.test/10.0.1.2",
        "--host-record=aonly.test,10.0.0.5",
        "--cname=alias.test,ex.test",
        "--mx-host=ipmx.test,10.0.0.9,10",
        "--mx-host=deadmx.test,nohost.test,10",
        "--host-record=2.0.0.127.bl.test,127.0.0.2",
        "--ptr-record=4.3.2.10.in-addr.arpa,host.ex.test",
        "--txt-record=5.3.2.10.in-addr.arpa,no ptr here",
    };
    return z;
}

// One dnsmasq serves the whole suite, since its zones do not change, while the resolver is reset
// around each test. The resolver keeps its slots, caches and settings in global state, so a test
// must not leave any of it behind for the next one.
class Resolver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The shared objects are plain pointers, made here and deleted in TearDownTestSuite, so
        // their lifetime is that of the suite. A name server that fails to start is not reported
        // here: running() in SetUp reports it for each test.
        suite_dir_ = new std::string(testutil::make_tmpdir("dns"));
        primary_ = new std::string(dnstest::test_addr(53));
        dns_ = new dnstest::Dnsmasq;
        dns_->start(*primary_, zones(), *suite_dir_);
    }
    static void TearDownTestSuite() {
        // The server goes first, because it was started with the directory that is removed next.
        delete dns_;  // stops it
        testutil::remove_tree(*suite_dir_);
        delete suite_dir_;
        delete primary_;
    }

    // Gives each test its own directory, an empty answer record and a resolver that knows just the
    // suite's server. The directory is where the tests find dns_disk.dat and where they place
    // resolv.conf. The servers() call comes last, because it starts the resolver with the settings
    // made before it.
    void SetUp() override {
        ASSERT_TRUE(dns_->running())
            << "dnsmasq did not start on " << *primary_ << " (is dnsmasq-base installed?)";
        dir_ = testutil::make_tmpdir("dns");
        ASSERT_FALSE(dir_.empty());
        dnstest::fresh_unit(dir_);
        answers() = dnstest::Answers{};
        servers({*primary_});
    }
    void TearDown() override {
        // The deadline test freezes the clock, so it is released here, which also covers a test
        // that stopped early at a failed ASSERT. The answer record is replaced as well, which
        // drops an "also" hook that a test installed.
        qn::clock_release_for_test();
        answers() = dnstest::Answers{};
        mta::mx_reset();
        mta::mxc_reset();
        qn::log_reset_for_test();
        if (HasFailure() || getenv("QN_DNS_TEST_LOG"))
            std::cerr << "--- resolver log\n" << dnstest::log_text();
        testutil::remove_tree(dir_);
    }

    // Sets the name servers and starts the resolver afresh with them.
    void servers(const std::vector<std::string>& hosts) {
        // The order matters: the old lookups and connections are dropped, the new addresses are
        // set, and bk_init then reads them. The caches are left alone, so a test that asks for a
        // name again after changing servers has to call mxc_reset, pass nocache, or both. A failed
        // ASSERT here leaves this helper but not the calling test.
        mta::mx_reset();
        dnstest::set_servers(hosts);
        ASSERT_EQ(mta::bk_init(), 1);
    }

    // Tells whether no slot is in use. Together with nopen == 0 it shows that a finished or
    // withdrawn lookup left neither a slot nor a connection behind.
    static bool all_idle() {
        for (const mta::Mxchan& m : mta::mx_state().mx)
            if (m.state != mta::BK_IDLE) return false;
        return true;
    }

    // Runs one lookup from queueing to its callback and returns the text handed to that callback.
    // Addresses come in one string with a blank after each, so even a single address ends in a
    // blank; "" stands for a temporary failure and "invalid_domain" for a lasting one. Tests with
    // a scripted server pass its step() as "each", because that server runs in this same process
    // and has to be driven while the pump waits.
    std::string lookup(const std::string& name, int kind = mta::MX_KIND_MX, int nocache = 0,
                       int id = 1, int ms = kWait, const std::function<void()>& each = nullptr) {
        // Earlier answers under this number are forgotten, so that the count below covers this
        // lookup alone. BlocklistQueries depends on it, as it uses number 10003 twice.
        answers().got.erase(id);
        // 1 means the lookup was accepted; with a full slot table the call returns 2 instead.
        EXPECT_EQ(mta::mx_lookup_que(name.c_str(), dnstest::record, id, nocache, kind), 1);
        EXPECT_TRUE(dnstest::pump([&] { return answered(id); }, ms, each)) << name;
        // Exactly one callback is allowed. After a pump that ran out of time, got[id] creates an
        // empty entry, so this reports a count of 0 and does not read a missing element.
        EXPECT_EQ(answers().got[id].size(), 1u) << name;
        return answer(id);
    }

    static std::string* suite_dir_;
    static std::string* primary_;
    static dnstest::Dnsmasq* dns_;
    // Belongs to one test and is removed in TearDown, so a disk cache written by one test is never
    // loaded by another.
    std::string dir_;
};

std::string* Resolver::suite_dir_ = nullptr;
std::string* Resolver::primary_ = nullptr;
dnstest::Dnsmasq* Resolver::dns_ = nullptr;

bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// The question of a query as a scripted server sees it.
struct Question {
    int id = 0;
    std::string name;
    int type = 0;
};
// Decodes a query with the resolver's own parser, since queries and replies share one message
// format. A query that cannot be parsed, or has no question, yields id 0, an empty name and type
// 0. Names come out with their final dot, which scripts have to include when they compare them.
Question question_of(const std::vector<unsigned char>& q) {
    mta::DnsReply rep;
    Question out;
    if (mta::mx_parse_reply(q.data(), q.size(), rep) == mta::DNS_OK && !rep.questions.empty()) {
        out.id = rep.id;
        out.name = rep.questions[0].name;
        out.type = rep.questions[0].qtype;
    }
    return out;
}

// A reply of the scripted servers: the question echoed, then MX 10 to
// "mx.<name>" with its address 10.9.9.9 as glue.
Msg glue_reply(const Question& q, int id, int rcode = 0) {
    Msg m;
    // 0x8180 marks a response with recursion desired and available. The reply code sits in the
    // lowest four bits, so code 2 gives 0x8182. The last four numbers count questions, answers,
    // authority and additional records, and must agree with what is appended below.
    m.header(id, 0x8180 | rcode, 1, rcode ? 0 : 1, 0, rcode ? 0 : 1);
    m.name(q.name).u16(q.type).u16(1);
    // An error reply ends after the question, which matches the zero record counts in its header.
    if (rcode) return m;
    std::string host = "mx." + q.name;
    // ptr(12) is a compression pointer to offset 12, right behind the 12-byte header, where the
    // question's name starts. The data length is 2 bytes of preference plus the encoded name. For
    // a name with a final dot that is its text length plus one: "mx.ex.test." has 11 characters
    // and takes 12 bytes, so the record data takes 14.
    m.ptr(12).rr_head(15, int(2 + host.size() + 1)).u16(10).name(host);
    // The glue: an address record (type 1, 4 bytes) in the additional section, owned by the
    // exchanger and not by the name asked for.
    m.name(host).rr_head(1, 4).u8(10).u8(9).u8(9).u8(9);
    return m;
}

}  // namespace

// --- mail-exchanger lookups -------------------------------------------------------

TEST_F(Resolver, ExchangersWithGlueComeInPreferenceOrder) {
    EXPECT_EQ(lookup("ex.test"), "10.0.0.1 10.0.0.2 ");
    std::string log = dnstest::log_text();
    EXPECT_FALSE(contains(log, "Doing A query")) << "the additional section was not used";
    // Cache keys carry the final dot even when the caller left it out.
    EXPECT_GE(mta::mxc_find("ex.test."), 0);
    EXPECT_EQ(mta::mx_state().nopen, 0);  // the lookup's connection is closed again
    EXPECT_TRUE(all_idle());
}

TEST_F(Resolver, NamesWithAndWithoutTheFinalDotAreOneLookup) {
    EXPECT_EQ(lookup("ex.test", mta::MX_KIND_MX, 0, 1), "10.0.0.1 10.0.0.2 ");
    // The second spelling maps to the same cache key. One cached answer and a single count in
    // ngood show that the server was used for the first lookup only.
    EXPECT_EQ(lookup("ex.test.", mta::MX_KIND_MX, 0, 2), "10.0.0.1 10.0.0.2 ");
    EXPECT_EQ(mta::mx_state().mx_ncached, 1);
    EXPECT_EQ(mta::mx_state().ngood, 1);
}

TEST_F(Resolver, ExchangersWithoutGlueAreAskedOneAtATime) {
    // The zone lists a.ng.test first, but with preference 20, so b.ng.test with preference 10 has
    // to lead both in the result and in the order of the address queries.
    EXPECT_EQ(lookup("ng.test"), "10.0.1.2 10.0.1.1 ");
    std::string log = dnstest::log_text();
    size_t b = log.find("Doing A query for MX host b.ng.test.");
    size_t a = log.find("Doing A query for MX host a.ng.test.");
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(b, a) << "the preference-10 exchanger is asked first";
}

TEST_F(Resolver, ADomainWithoutMxFallsBackToItsAddress) {
    // The name exists but has no MX record, so the resolver goes on to ask for the address of the
    // name itself.
    EXPECT_EQ(lookup("aonly.test"), "10.0.0.5 ");
}

TEST_F(Resolver, CnamesAreFollowed) { EXPECT_EQ(lookup("alias.test"), "10.0.0.1 10.0.0.2 "); }

TEST_F(Resolver, AnExchangerGivenAsAnAddressNeedsNoQuery) {
    // The MX record's target is already an address. It is taken over as it stands, which the
    // missing "Doing A query" line confirms.
    EXPECT_EQ(lookup("ipmx.test"), "10.0.0.9 ");
    EXPECT_FALSE(contains(dnstest::log_text(), "Doing A query"));
}

TEST_F(Resolver, MissingDomainsAreInvalid) {
    EXPECT_EQ(lookup("nope.test"), "invalid_domain");
    EXPECT_EQ(lookup("nope.test", mta::MX_KIND_MX, 0, 2), "invalid_domain");
    // an exchanger that does not exist leaves nothing to deliver to
    EXPECT_EQ(lookup("deadmx.test", mta::MX_KIND_MX, 0, 3), "invalid_domain");
    // the second failure within 100 seconds answers from the memory cache
    long asked = mta::mx_state().mx_ncached;
    EXPECT_EQ(lookup("nope.test", mta::MX_KIND_MX, 0, 4), "invalid_domain");
    EXPECT_EQ(mta::mx_state().mx_ncached, asked + 1);
}

TEST_F(Resolver, UnusableNamesFailWithoutAQuery) {
    // '|' separates name and answer in dns_disk.dat, so a name containing it must not get into the
    // cache. The callback still comes, with "invalid_domain", although no connection is opened.
    EXPECT_EQ(lookup("bad|name.test"), "invalid_domain");
    EXPECT_EQ(lookup("two words.test", mta::MX_KIND_MX, 0, 2), "invalid_domain");
    EXPECT_EQ(lookup("", mta::MX_KIND_MX, 0, 3), "invalid_domain");
    EXPECT_EQ(mta::mxc_find_raw("bad|name.test."), -1);
    std::string log = dnstest::log_text();
    EXPECT_FALSE(contains(log, "bad|name"));
    EXPECT_FALSE(contains(log, "DNS Connect"));
}

// --- reverse and blocklist lookups, as connection admission asks them -----------------

TEST_F(Resolver, ReverseLookupsGiveThePtrName) {
    // A PTR result keeps the name's final dot and also gets the blank that ends each item.
    EXPECT_EQ(lookup("4.3.2.10.in-addr.arpa", mta::MX_KIND_PTR, 0, 10007), "host.ex.test. ");
}

TEST_F(Resolver, ReverseLookupsWithoutPtrFinishAtOnce) {
    // a name without PTR record, and a name that does not exist: both end
    // well before any time-out, as "invalid_domain", the answer the
    // connect-time checks remember (a failure gives "", which they do not)
    long t0 = dnstest::now_ms();
    EXPECT_EQ(lookup("5.3.2.10.in-addr.arpa", mta::MX_KIND_PTR, 0, 10001, 5000), "invalid_domain");
    EXPECT_EQ(lookup("6.3.2.10.in-addr.arpa", mta::MX_KIND_PTR, 0, 10002, 5000), "invalid_domain");
    EXPECT_LT(dnstest::now_ms() - t0, 5000);
    // repeated failures answer quickly from the memory cache, the same way
    EXPECT_EQ(lookup("6.3.2.10.in-addr.arpa", mta::MX_KIND_PTR, 0, 10003, 5000), "invalid_domain");
    EXPECT_EQ(lookup("6.3.2.10.in-addr.arpa", mta::MX_KIND_PTR, 0, 10004, 5000), "invalid_domain");
    EXPECT_GE(mta::mx_state().mx_ncached_fails, 1);
    // a reverse lookup that fails for a server's sake stays ""
    servers({dnstest::test_addr(57)});  // nobody listens there
    EXPECT_EQ(lookup("4.3.2.10.in-addr.arpa", mta::MX_KIND_PTR, 1, 10005, 5000), "");
}

TEST_F(Resolver, BlocklistQueries) {
    // Blocklist names are asked as MX lookups: the zone has no MX record for them, so the answer
    // comes from the address fallback. A listed name gives its address, an unlisted one
    // "invalid_domain".
    EXPECT_EQ(lookup("2.0.0.127.bl.test", mta::MX_KIND_MX, 1, 10003), "127.0.0.2 ");
    EXPECT_EQ(lookup("3.0.0.127.bl.test", mta::MX_KIND_MX, 1, 10003), "invalid_domain");
}

// --- withdrawal ---------------------------------------------------------------------------

TEST_F(Resolver, AWithdrawnLookupNeverCallsBack) {
    ASSERT_EQ(mta::mx_lookup_que("ng.test", dnstest::record, 7, 0, 0), 1);
    // Lookup 8 is the control. Once it has its answer and the slots are idle, lookup 7 has had its
    // chance to answer too, so its silence is proof and not just a short wait.
    ASSERT_EQ(mta::mx_lookup_que("aonly.test", dnstest::record, 8, 0, 0), 1);
    // withdraw 7 once its query is on the wire
    ASSERT_TRUE(dnstest::pump(
        [] {
            // A slot's n is the number the requester gave, and BK_READ means the query was sent
            // and its reply is awaited. Withdrawing earlier would only test a lookup that has not
            // started.
            for (const mta::Mxchan& m : mta::mx_state().mx)
                if (m.n == 7 && m.state == mta::BK_READ) return true;
            return false;
        },
        kWait));
    // 1 says that a slot was found for this number and freed.
    EXPECT_EQ(mta::mx_freechan(7), 1);
    ASSERT_TRUE(dnstest::pump([] { return answered(8) && all_idle(); }, kWait));
    EXPECT_FALSE(answered(7));  // its slot is free: nothing can answer it any more
    EXPECT_EQ(answer(8), "10.0.0.5 ");
    EXPECT_EQ(mta::mx_state().nopen, 0);
}

TEST_F(Resolver, WithdrawalInsideACallbackIsComplete) {
    // The first callback (of 1 or of 2, whichever the name server answers
    // first) withdraws the other lookup, still unanswered, and itself, then
    // asks again under its own number: the new lookup must get its own slot
    // and answer; the other never answers.
    static int first = 0;
    // The variable is static, so it would keep its value if the test ran twice in one process;
    // hence the separate reset.
    first = 0;
    answers().also = [](int n, const char*) {
        // Only the first callback acts. Without this check the renewed lookup would queue itself
        // again on each answer, and the pump would never see the slots idle.
        if (first != 0) return;
        first = n;
        // With the numbers 1 and 2, 3 - n is the other lookup.
        mta::mx_freechan(3 - n);
        mta::mx_freechan(n);
        EXPECT_EQ(mta::mx_lookup_que("aonly.test", dnstest::record, n, 0, 0), 1);
    };
    ASSERT_EQ(mta::mx_lookup_que("ex.test", dnstest::record, 1, 0, 0), 1);
    ASSERT_EQ(mta::mx_lookup_que("ng.test", dnstest::record, 2, 0, 0), 1);
    // Two answers are expected under the same number: the original one and the one for the lookup
    // queued inside the callback. All slots must be idle as well, so that a late answer for the
    // withdrawn lookup would have shown up.
    ASSERT_TRUE(dnstest::pump(
        [] { return first != 0 && answers().got[first].size() == 2 && all_idle(); }, kWait));
    EXPECT_EQ(answers().got[first][0], first == 1 ? "10.0.0.1 10.0.0.2 " : "10.0.1.2 10.0.1.1 ");
    EXPECT_EQ(answers().got[first][1], "10.0.0.5 ");
    EXPECT_FALSE(answered(3 - first));
}

TEST_F(Resolver, AGenerationComesBackWithTheAnswer) {
    // The value 77 is carried with the request and handed back unchanged, which lets a requester
    // tell apart lookups made under the same number.
    ASSERT_EQ(mta::mx_lookup_que_gen("ex.test", dnstest::record_gen, 9, 77, 0, 0), 1);
    ASSERT_TRUE(dnstest::pump([] { return answered(9); }, kWait));
    ASSERT_EQ(answers().gens[9].size(), 1u);
    EXPECT_EQ(answers().gens[9][0], 77u);
    EXPECT_EQ(answer(9), "10.0.0.1 10.0.0.2 ");
}

TEST_F(Resolver, The201stLookupIsRefusedAtOnce) {
    // The pump does not run during this loop, so no lookup can finish and give its slot back, and
    // the table fills up completely.
    for (int i = 0; i < mta::MX_SLOTS; i++) {
        std::string name = "n" + std::to_string(i) + ".test";
        ASSERT_EQ(mta::mx_lookup_que(name.c_str(), dnstest::record, 1000 + i, 0, 0), 1);
    }
    EXPECT_EQ(mta::mx_lookup_que("one.more.test", dnstest::record, 5000, 0, 0), 2);
    EXPECT_TRUE(contains(dnstest::log_text(), "** Could not lookup MX records as limit exceeded"));
    // Each call returns 1, so each accepted lookup did hold a slot of its own.
    for (int i = 0; i < mta::MX_SLOTS; i++) EXPECT_EQ(mta::mx_freechan(1000 + i), 1);
    EXPECT_TRUE(all_idle());
    // Freed slots can be used again: the request that was refused above is now accepted.
    EXPECT_EQ(mta::mx_lookup_que("one.more.test", dnstest::record, 5000, 0, 0), 1);
}

TEST_F(Resolver, StartsAtMostTenLookupsAtOnceAndTheRestLater) {
    for (int i = 0; i < 30; i++) {
        std::string name = i % 2 ? "ng.test" : "aonly.test";
        // nocache is 1 here. Only two names are used for 30 lookups, and with the cache the later
        // ones could be answered without opening a connection, leaving no load to measure.
        ASSERT_EQ(mta::mx_lookup_que(name.c_str(), dnstest::record, 100 + i, 1, 0), 1);
    }
    int most = 0;
    ASSERT_TRUE(dnstest::pump(
        [&] {
            // The peak is taken each time the pump checks this condition, so it is measured while
            // lookups are running. At the end nopen would have dropped again.
            most = std::max(most, mta::mx_state().nopen);
            for (int i = 0; i < 30; i++)
                if (!answered(100 + i)) return false;
            return true;
        },
        kWait));
    EXPECT_LE(most, mta::MX_START_MAX_OPEN + 1);
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(answer(100 + i), i % 2 ? "10.0.1.2 10.0.1.1 " : "10.0.0.5 ");
}

// --- broken name servers ------------------------------------------------------------------

TEST_F(Resolver, AServerThatClosesIsLeftForTheNext) {
    dnstest::FakeServer closer;
    ASSERT_TRUE(closer.open(dnstest::test_addr(54), dnstest::FakeServer::CLOSE));
    servers({dnstest::test_addr(54), *primary_});
    // step() has to run while the pump waits: it accepts the connection and closes it, which makes
    // the resolver move on to the second server.
    EXPECT_EQ(lookup("ex.test", 0, 0, 1, kWait, [&] { closer.step(); }), "10.0.0.1 10.0.0.2 ");
    EXPECT_GE(closer.accepted, 1);
    EXPECT_TRUE(contains(dnstest::log_text(), "Trying next name server due to (bk_read)"));
}

TEST_F(Resolver, RefusalsAndServerFailuresAreTemporary) {
    // dnsmasq refuses names outside its zones: tried on every server, then
    // a temporary failure, also when the memory cache answers later
    EXPECT_EQ(lookup("ok.example"), "");
    EXPECT_EQ(lookup("ok.example", 0, 0, 2), "");
    EXPECT_EQ(lookup("ok.example", 0, 0, 3), "");
    EXPECT_GE(mta::mx_state().mx_ncached_fails, 1);
    EXPECT_TRUE(contains(dnstest::log_text(), "with reply code 5"));

    // a second dnsmasq that serves the zone answers after the refusal
    dnstest::Dnsmasq second;
    ASSERT_TRUE(second.start(dnstest::test_addr(56),
                             {"--local=/example/", "--host-record=ok.example,10.0.0.7"}, dir_));
    servers({*primary_, dnstest::test_addr(56)});
    // The failures above are still in the memory cache and would answer "" without asking the
    // second server.
    mta::mxc_reset();
    EXPECT_EQ(lookup("ok.example", 0, 0, 4), "10.0.0.7 ");

    // a scripted server failure (SERVFAIL) before the real server
    dnstest::FakeServer failing;
    // Reply code 2 with no records. The question and id are echoed, so the resolver accepts the
    // reply as its own and judges it by its code.
    ASSERT_TRUE(failing.open(dnstest::test_addr(55), dnstest::FakeServer::SCRIPT,
                             [](const std::vector<unsigned char>& q) {
                                 Question qq = question_of(q);
                                 return std::vector<std::vector<unsigned char>>{
                                     glue_reply(qq, qq.id, 2).framed()};
                             }));
    servers({dnstest::test_addr(55), *primary_});
    EXPECT_EQ(lookup("ex.test", 0, 0, 5, kWait, [&] { failing.step(); }), "10.0.0.1 10.0.0.2 ");
    EXPECT_EQ(failing.queries, 1);
    // alone it never turns into "invalid_domain"
    servers({dnstest::test_addr(55)});
    // ex.test was answered a moment ago, so the cache is emptied and the lookup is told not to use
    // one; otherwise the old addresses would come back.
    mta::mxc_reset();
    EXPECT_EQ(lookup("ex.test", 0, 1, 6, kWait, [&] { failing.step(); }), "");
    // One query from the lookup before, then four for this one: the first and three restarts.
    EXPECT_EQ(failing.queries, 1 + 4);
}

TEST_F(Resolver, StaleRepliesAreIgnoredAndSplitRepliesResumed) {
    dnstest::FakeServer fake;
    ASSERT_TRUE(fake.open(
        dnstest::test_addr(55), dnstest::FakeServer::SCRIPT,
        [](const std::vector<unsigned char>& q) {
            Question qq = question_of(q);
            // The stale id stays in the same hundred as the real one and differs just in its last
            // two digits. For example, 305 gives seq 5 and stale id 304; 301 gives seq 1 and,
            // since it must not go down to 0, stale id 302.
            int seq = qq.id % 100;
            int stale = qq.id - seq + (seq > 1 ? seq - 1 : seq + 1);
            std::vector<unsigned char> good = glue_reply(qq, qq.id).framed();
            // The first 7 bytes are the 2-byte length and 5 bytes of the 12-byte header, so the
            // resolver gets the length but has to resume in the middle of the header.
            std::vector<unsigned char> a(good.begin(), good.begin() + 7);
            std::vector<unsigned char> b(good.begin() + 7, good.end());
            // The stale reply comes first, then the good one in two pieces. The resolver has to
            // drop the first message and go on reading on the same connection; a count of one
            // query below shows that it did not ask again.
            return std::vector<std::vector<unsigned char>>{glue_reply(qq, stale).framed(), a, b};
        }));
    servers({dnstest::test_addr(55)});
    EXPECT_EQ(lookup("fake.test", 0, 0, 1, kWait, [&] { fake.step(); }), "10.9.9.9 ");
    std::string log = dnstest::log_text();
    EXPECT_TRUE(contains(log, "Discarding old dns packet"));
    EXPECT_EQ(fake.queries, 1);
}

TEST_F(Resolver, ABadReplyFailsTheLookupWithoutWaitingForTheTimeOut) {
    // a server that answers every query with a record claiming 1001 bytes,
    // alone: the lookup is asked again a few times and then fails, well
    // before dns_timeout
    dnstest::FakeServer fake;
    ASSERT_TRUE(fake.open(dnstest::test_addr(55), dnstest::FakeServer::SCRIPT,
                          [](const std::vector<unsigned char>& q) {
                              Question qq = question_of(q);
                              Msg m;
                              m.header(qq.id, 0x8180, 1, 1, 0, 0).name(qq.name).u16(15).u16(1);
                              // The record really carries the 1001 bytes it claims and the frame
                              // is complete, so it is the record's size that makes the reply bad,
                              // not a lack of data.
                              m.ptr(12).rr_head(16, 1001);
                              for (int i = 0; i < 1001; i++) m.u8('x');
                              return std::vector<std::vector<unsigned char>>{m.framed()};
                          }));
    servers({dnstest::test_addr(55)});
    // nocache is 1 and there is no other server, so nothing but this server's replies can decide
    // the result.
    EXPECT_EQ(lookup("fake.test", 0, 1, 1, kWait, [&] { fake.step(); }), "");
    EXPECT_EQ(fake.queries, 4);  // the first query and three restarts
    std::string log = dnstest::log_text();
    EXPECT_TRUE(contains(log, "** show_rr Bad data, discarding packet"));
    EXPECT_TRUE(contains(log, "Trying next name server due to (bad reply)"));
    EXPECT_TRUE(contains(log, "failed Tried all name servers"));
    EXPECT_EQ(mta::mx_state().nopen, 0);
}

TEST_F(Resolver, UnsafeNamesInAnswersNeverReachTheResult) {
    dnstest::FakeServer fake;
    ASSERT_TRUE(fake.open(dnstest::test_addr(55), dnstest::FakeServer::SCRIPT,
                          [](const std::vector<unsigned char>& q) {
                              Question qq = question_of(q);
                              Msg m;
                              m.header(qq.id, 0x8180, 1, 2, 0, 0).name(qq.name).u16(12).u16(1);
                              // '|' would split a line of the disk cache in the wrong place, and
                              // the line break would start a new line there or in the log.
                              std::string evil = "evil|x\r\n.test";
                              // Encodes the name into a scratch message to learn its length on the
                              // wire. Text length does not serve both names, since one is written
                              // with its final dot and the other without.
                              auto wire = [](const std::string& n) {
                                  Msg t;
                                  t.name(n);
                                  return int(t.size());
                              };
                              m.ptr(12).rr_head(12, wire(evil)).name(evil);
                              // A good name follows the bad one, so the test also shows that the
                              // bad record is skipped alone and the rest of the reply is still
                              // used.
                              m.ptr(12).rr_head(12, wire("ok.test.")).name("ok.test.");
                              return std::vector<std::vector<unsigned char>>{m.framed()};
                          }));
    servers({dnstest::test_addr(55)});
    EXPECT_EQ(
        lookup("9.9.9.10.in-addr.arpa", mta::MX_KIND_PTR, 0, 10001, kWait, [&] { fake.step(); }),
        "ok.test. ");
    std::string log = dnstest::log_text();
    EXPECT_FALSE(contains(log, "evil|"));
    std::string disk = testutil::read_file(dir_ + "/dns_disk.dat");
    // The whole file is compared, so neither a second line nor a remnant of the bad name can go
    // unnoticed.
    EXPECT_EQ(disk, "9.9.9.10.in-addr.arpa.|ok.test. \n");
}

// --- the disk cache across a restart -------------------------------------------------------

TEST_F(Resolver, TheDiskCacheAnswersAfterARestartWithTheServerDown) {
    // A private server, because it is stopped halfway through; the suite's server has to stay up
    // for the other tests.
    dnstest::Dnsmasq own;
    std::string addr = dnstest::test_addr(57);
    ASSERT_TRUE(own.start(addr, zones(), dir_));
    servers({addr});
    EXPECT_EQ(lookup("ex.test"), "10.0.0.1 10.0.0.2 ");
    EXPECT_EQ(lookup("4.3.2.10.in-addr.arpa", mta::MX_KIND_PTR, 0, 2), "host.ex.test. ");
    std::string disk = testutil::read_file(dir_ + "/dns_disk.dat");
    EXPECT_TRUE(contains(disk, "ex.test.|10.0.0.1 10.0.0.2 \n"));

    // restart: the resolver and its caches start from nothing but the file,
    // and the name server is gone
    own.stop();
    // Both resets are needed: the first drops the resolver's state, the second the caches in
    // memory. The two entries checked below can then have come only from the file.
    mta::mx_reset();
    mta::mxc_reset();
    ASSERT_EQ(mta::bk_init(), 1);
    // One entry for the MX lookup and one for the PTR lookup.
    EXPECT_EQ(mta::mxc_state().dcache.size(), 2u);
    EXPECT_EQ(lookup("ex.test", 0, 0, 3), "10.0.0.1 10.0.0.2 ");
    EXPECT_TRUE(contains(dnstest::log_text(), "DNS Using disk cache"));
    EXPECT_EQ(lookup("4.3.2.10.in-addr.arpa", mta::MX_KIND_PTR, 0, 4), "host.ex.test. ");
    // not for a lookup that must not use it, nor with dns_disk_disable
    EXPECT_EQ(lookup("ex.test", 0, 1, 5), "");
    qn::qnc_put(qn::M_DNS_DISK_DISABLE, "true");
    // The answers given above may sit in memory, so the caches are emptied and the resolver is
    // started again before the new setting is tested.
    mta::mxc_reset();
    ASSERT_EQ(mta::bk_init(), 1);
    EXPECT_EQ(lookup("ex.test", 0, 0, 6), "");
    // a name never seen fails as a temporary failure
    EXPECT_EQ(lookup("never.test", 0, 0, 7), "");
}

// --- start-up -----------------------------------------------------------------------------

TEST_F(Resolver, NameServersComeFromTheSettingsOrResolvConf) {
    mta::mx_reset();
    std::vector<std::string> many;
    // Twelve servers are offered and ten are kept, in their order, so the last one kept is
    // 10.0.0.10. No query is sent, which is why the addresses need not exist.
    for (int i = 1; i <= 12; i++) many.push_back("10.0.0." + std::to_string(i));
    dnstest::set_servers(many);
    // 20 seconds is below the minimum of 35, so the resolver raises it and logs that it did.
    qn::qnc_put(qn::M_DNS_TIMEOUT, "20");
    ASSERT_EQ(mta::bk_init(), 1);
    EXPECT_EQ(mta::mx_state().bkhosts.size(), 10u);
    EXPECT_EQ(mta::mx_state().bkhosts[9], "10.0.0.10");
    EXPECT_EQ(mta::mx_state().timeout, mta::MX_TIMEOUT_MIN);
    EXPECT_TRUE(
        contains(dnstest::log_text(), "DNS: Adjusting timeout to 35 seconds, as 20 is too low"));

    qn::qnc_remove(qn::M_DNS_HOST);  // now /etc/resolv.conf, which is QUARN_ETC's
    // Three entries count: the plain one, the one with leading blanks, a tab and a trailing
    // comment, and the one ending in CR LF. "nameservers" is a different keyword, a "nameserver"
    // without an address gives nothing, and the last line, 121 characters long, is dropped whole
    // although its address comes early.
    testutil::write_file(dir_ + "/resolv.conf",
                         "# comment\n"
                         "nameserver 192.0.2.1\n"
                         "  nameserver\t192.0.2.2  # trailing\n"
                         "nameservers 192.0.2.3\n"
                         "search example.org\n"
                         "nameserver\n"
                         "nameserver 192.0.2.4\r\n" +
                             std::string("nameserver 192.0.2.5 ") + std::string(100, 'x') + "\n");
    // Called without mx_reset in between, so the exact comparison below also shows that the new
    // list replaces the ten old servers and is not added to them.
    ASSERT_EQ(mta::bk_init(), 1);
    EXPECT_EQ(mta::mx_state().bkhosts,
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.4"}));
    EXPECT_EQ(mta::mx_gotdns(), 1);

    // A file without name servers and a missing file both make bk_init return 0.
    testutil::write_file(dir_ + "/resolv.conf", "search example.org\n");
    EXPECT_EQ(mta::bk_init(), 0);
    remove((dir_ + "/resolv.conf").c_str());
    EXPECT_EQ(mta::bk_init(), 0);
    EXPECT_EQ(mta::mx_gotdns(), 0);
}

TEST_F(Resolver, TheStatusLineCountsLookups) {
    // Two good answers, the second from the cache, and one missing domain. The expected line has
    // nok=2 but nlookups=2 for three calls, so a cached answer counts as a success but not as a
    // lookup.
    lookup("ex.test");
    lookup("ex.test", 0, 0, 2);
    lookup("nope.test", 0, 0, 3);
    std::string s = mta::mx_status();
    EXPECT_TRUE(contains(s, "DNS nopen=0 nok=2 nlookups=2 nfailed_real=1 nfailed=1 ")) << s;
}

// --- scripted replies for what a real server does not do on demand ------------------------

namespace {

// Starts a reply to q with the question echoed. The caller has to append exactly "an" answers and
// then "ar" additional records, as the header already promises them. Their owner can be written as
// ptr(12), the question's name.
Msg reply_head(const Question& q, int an, int ar = 0, int rcode = 0) {
    Msg m;
    m.header(q.id, 0x8180 | rcode, 1, an, 0, ar).name(q.name).u16(q.type).u16(1);
    return m;
}

// Finds the active slot of lookup n, or null when there is none. The state is checked too, so an
// idle slot does not match whatever number it holds. The pointer leads into the resolver's live
// state, which lets a test move a lookup's time stamp; it is fetched anew for each use because the
// slot can be freed by any pass of the pump.
mta::Mxchan* slot_of(int n) {
    for (mta::Mxchan& m : mta::mx_state().mx)
        if (m.n == n && m.state != mta::BK_IDLE) return &m;
    return nullptr;
}

}  // namespace

TEST_F(Resolver, ALateEmptyMxReplyIsAskedOnceMore) {
    // MX queries get answers without records, A queries an address.
    dnstest::FakeServer fake;
    ASSERT_TRUE(fake.open(dnstest::test_addr(55), dnstest::FakeServer::SCRIPT,
                          [](const std::vector<unsigned char>& q) {
                              Question qq = question_of(q);
                              // Type 1 is an address query. The other queries get a valid reply
                              // without records, which is different from a missing domain.
                              if (qq.type != 1)
                                  return std::vector<std::vector<unsigned char>>{
                                      reply_head(qq, 0).framed()};
                              Msg m = reply_head(qq, 1);
                              m.ptr(12).rr_head(1, 4).u8(10).u8(8).u8(8).u8(8);
                              return std::vector<std::vector<unsigned char>>{m.framed()};
                          }));
    servers({dnstest::test_addr(55)});
    ASSERT_EQ(mta::mx_lookup_que("late.test", dnstest::record, 1, 0, 0), 1);
    // the query is on the wire; make its answer come 21 seconds "late"
    ASSERT_TRUE(dnstest::pump([] { return slot_of(1) && slot_of(1)->state == mta::BK_READ; }, kWait,
                              [&] { fake.step(); }));
    // Makes the query look 21 seconds older without touching the clock. That is late enough for
    // the second MX query, yet below the 35 seconds that dns_timeout has at least, so the lookup
    // does not time out.
    slot_of(1)->at -= 21;
    ASSERT_TRUE(dnstest::pump([] { return answered(1); }, kWait, [&] { fake.step(); }));
    EXPECT_EQ(answer(1), "10.8.8.8 ");
    EXPECT_EQ(fake.queries, 3);  // MX, the second MX, then A for the name itself
    std::string log = dnstest::log_text();
    EXPECT_TRUE(contains(log, "** DNS Doing SECOND MX query for MX host late.test."));
    EXPECT_TRUE(contains(log, "** DNS Doing A query with original name late.test."));
}

TEST_F(Resolver, ATimeOutWithSomeAddressesSucceedsWithThem) {
    // MX 10 mx1, MX 20 mx2 without glue; only mx1 has an address, the
    // query for mx2's address is never answered.
    dnstest::FakeServer fake;
    ASSERT_TRUE(fake.open(dnstest::test_addr(55), dnstest::FakeServer::SCRIPT,
                          [](const std::vector<unsigned char>& q) {
                              Question qq = question_of(q);
                              std::vector<std::vector<unsigned char>> out;
                              if (qq.type == 15) {
                                  Msg m = reply_head(qq, 2);
                                  // "mx1.some.test" has no final dot and takes 15 bytes when
                                  // encoded: 1+3, 1+4, 1+4 and the closing zero. The 2 is the
                                  // preference.
                                  m.ptr(12).rr_head(15, 2 + 15).u16(10).name("mx1.some.test");
                                  m.ptr(12).rr_head(15, 2 + 15).u16(20).name("mx2.some.test");
                                  out.push_back(m.framed());
                              } else if (qq.name == "mx1.some.test.") {
                                  Msg m = reply_head(qq, 1);
                                  m.ptr(12).rr_head(1, 4).u8(10).u8(7).u8(7).u8(1);
                                  out.push_back(m.framed());
                              }
                              // For mx2 the list is empty: nothing is sent and the connection
                              // stays open. A list holding one empty piece would close it, as the
                              // broken-reply cases do.
                              return out;
                          }));
    servers({dnstest::test_addr(55)});
    ASSERT_EQ(mta::mx_lookup_que("some.test", dnstest::record, 1, 0, 0), 1);
    // The three queries are the MX query, the address of mx1 and the address of mx2.
    ASSERT_TRUE(dnstest::pump([&] { return fake.queries == 3; }, kWait, [&] { fake.step(); }));
    ASSERT_TRUE(dnstest::pump([] { return slot_of(1) && slot_of(1)->state == mta::BK_READ; }, kWait,
                              [&] { fake.step(); }));
    EXPECT_FALSE(answered(1));
    // One second past the limit. By now the address of mx1 is known, so the time-out ends the
    // lookup with a partial result and not with a failure.
    slot_of(1)->at -= mta::mx_state().timeout + 1;  // its time-out is due
    ASSERT_TRUE(dnstest::pump([] { return answered(1); }, kWait, [&] { fake.step(); }));
    EXPECT_EQ(answer(1), "10.7.7.1 ");
    EXPECT_TRUE(contains(dnstest::log_text(), "** gotsome (10.7.7.1 )"));
    EXPECT_GE(mta::mxc_find("some.test."), 0);  // stored like any answer
}

TEST_F(Resolver, ALookupWithADeadlineFailsWhenItIsReached) {
    // A silent server: ten lookups wait for it, two more wait to start (ten
    // sockets are open), one has no deadline.  Once their deadline is
    // reached, every lookup that has one fails at once, however long
    // dns_timeout is.
    dnstest::FakeServer silent;
    ASSERT_TRUE(silent.open(dnstest::test_addr(58), dnstest::FakeServer::SILENT));
    // The clock moves by just 1000 seconds in this test, so a limit of 3600 keeps the ordinary
    // time-out from ending any lookup.
    qn::qnc_put(qn::M_DNS_TIMEOUT, "3600");
    servers({dnstest::test_addr(58)});
    const time_t t0 = 1700000000;
    // The clock stands still from here on, so the lookups see exactly the times set below, however
    // long the pump takes.
    qn::clock_set_for_test(t0);
    const time_t later = t0 + 1000;
    // Number 99 is the one without a deadline. It must still be waiting when the other twelve have
    // failed.
    ASSERT_EQ(mta::mx_lookup_que("none.test", dnstest::record, 99, 1, 0), 1);
    for (int i = 0; i < 12; i++) {
        std::string name = std::to_string(i) + ".0.0.10.in-addr.arpa";
        ASSERT_EQ(mta::mx_lookup_que_gen(name.c_str(), dnstest::record_gen, 10000 + i, 0, 1,
                                         mta::MX_KIND_PTR, later),
                  1);
    }
    ASSERT_TRUE(dnstest::pump(
        [] {
            int reading = 0;
            for (const mta::Mxchan& m : mta::mx_state().mx) reading += m.state == mta::BK_READ;
            return reading == 10;
        },
        kWait));
    int waiting = 0;
    for (const mta::Mxchan& m : mta::mx_state().mx) waiting += m.state == mta::BK_START;
    // Thirteen lookups were queued and ten are reading, so three have not opened a connection yet.
    // Their deadlines must count as well.
    EXPECT_EQ(waiting, 3);
    EXPECT_TRUE(answers().got.empty());
    // One second before the deadline nothing may fail; the pump is expected to run its 200 ms
    // without an answer.
    qn::clock_set_for_test(later - 1);
    EXPECT_FALSE(dnstest::pump([] { return !answers().got.empty(); }, 200));
    qn::clock_set_for_test(later);
    // All twelve fail at the deadline, including those that were never started.
    ASSERT_TRUE(dnstest::pump([] { return answers().got.size() == 12; }, kWait));
    for (int i = 0; i < 12; i++) EXPECT_EQ(answer(10000 + i), "") << i;
    EXPECT_FALSE(answered(99));
    EXPECT_TRUE(contains(dnstest::log_text(), "failed requester's deadline"));
    // 1 confirms that lookup 99 still held its slot. It is withdrawn here because its server will
    // never answer.
    EXPECT_EQ(mta::mx_freechan(99), 1);
}

TEST_F(Resolver, The100thExchangerIsRefused) {
    dnstest::FakeServer fake;
    ASSERT_TRUE(fake.open(dnstest::test_addr(55), dnstest::FakeServer::SCRIPT,
                          [](const std::vector<unsigned char>& q) {
                              Question qq = question_of(q);
                              Msg m = reply_head(qq, 100, 100);
                              for (int i = 0; i < 100; i++) {
                                  std::string h = "m" + std::to_string(i) + ".big.test";
                                  // The encoded length differs between names: "m0.big.test" takes
                                  // 13 bytes, "m10.big.test" 14. It is measured on a scratch
                                  // message and not computed.
                                  Msg t;
                                  t.name(h);
                                  // The preference equals the index, so the order of the result is
                                  // known: m0 first, and m99 is the one for which there is no
                                  // room.
                                  m.ptr(12).rr_head(15, int(2 + t.size())).u16(i).name(h);
                              }
                              // A separate loop, because a DNS message holds all its answers
                              // before the additional records; the header's counts are what
                              // divides them.
                              for (int i = 0; i < 100; i++) {
                                  std::string h = "m" + std::to_string(i) + ".big.test";
                                  m.name(h).rr_head(1, 4).u8(10).u8(6).u8(0).u8(i);
                              }
                              return std::vector<std::vector<unsigned char>>{m.framed()};
                          }));
    servers({dnstest::test_addr(55)});
    std::string want;
    // The addresses end in 0 to 98, 99 in all, and that of m99 is missing.
    for (int i = 0; i < 99; i++) want += "10.6.0." + std::to_string(i) + " ";
    EXPECT_EQ(lookup("big.test", 0, 0, 1, kWait, [&] { fake.step(); }), want);
    EXPECT_TRUE(contains(dnstest::log_text(), "Too many MX entries for host m99.big.test."));
}

TEST_F(Resolver, BrokenRepliesAreLeftForTheNextServer) {
    // "what" names the case in a failure message, and "reason" is the text the resolver logs in
    // brackets when it gives up on the server. "make" returns the pieces to send: an empty list
    // sends nothing, and an empty piece closes the connection.
    struct Case {
        const char* what;
        const char* reason;
        std::function<std::vector<std::vector<unsigned char>>(const Question&)> make;
    };
    std::vector<Case> cases = {
        {"a reply that stops halfway", "got_rubish_from_dns_timeout",
         [](const Question& q) {
             std::vector<unsigned char> f = glue_reply(q, q.id).framed();
             // The length in front still announces the full reply and the connection stays open,
             // so the resolver waits for bytes that never come. lookup() allows 10 seconds in all,
             // well under the least dns_timeout of 35, so such a half reply must have a shorter
             // limit of its own.
             f.resize(f.size() / 2);
             return std::vector<std::vector<unsigned char>>{f};
         }},
        {"a length of 32768 or more", "packet size",
         [](const Question&) {
             // The two length bytes 0x80 0x00 read as 32768. The reply has to be rejected for its
             // length, without waiting for that much data.
             return std::vector<std::vector<unsigned char>>{{0x80, 0x00, 1, 2, 3}};
         }},
        {"a close after the query", "bk_read",
         [](const Question&) { return std::vector<std::vector<unsigned char>>{{}}; }},
        {"a close halfway through the reply", "socket_read",
         [](const Question& q) {
             std::vector<unsigned char> f = glue_reply(q, q.id).framed();
             f.resize(f.size() / 2);
             // The same half reply as in the first case, but the empty piece closes the
             // connection, so the resolver notices a read error and no time-out.
             return std::vector<std::vector<unsigned char>>{f, {}};
         }},
        {"a record longer than 1000 bytes", "bad reply",
         [](const Question& q) {
             Msg m;
             m.header(q.id, 0x8180, 1, 1, 0, 0).name(q.name).u16(q.type).u16(1);
             m.ptr(12).rr_head(16, 1001);
             for (int i = 0; i < 1001; i++) m.u8('x');
             return std::vector<std::vector<unsigned char>>{m.framed()};
         }},
        {"more than 100 questions", "bad reply",
         [](const Question& q) {
             Msg m;
             // Just one question is really there; the count of 101 in the header is what has to be
             // refused.
             m.header(q.id, 0x8180, 101, 0, 0, 0).name(q.name).u16(q.type).u16(1);
             return std::vector<std::vector<unsigned char>>{m.framed()};
         }},
        {"a reply shorter than its header", "bad reply",
         [](const Question& q) {
             Msg m;
             // Id, flags and question count make 6 bytes, half of a DNS header. The frame's length
             // is right, so the message arrives complete and fails only when it is parsed.
             m.u16(q.id).u16(0x8180).u16(1);
             return std::vector<std::vector<unsigned char>>{m.framed()};
         }},
    };
    int id = 1;
    for (const Case& c : cases) {
        // Each case opens its own listener on the same address, so the object must end with the
        // loop's pass to free that address for the next one.
        dnstest::FakeServer fake;
        auto make = c.make;
        ASSERT_TRUE(fake.open(
            dnstest::test_addr(55), dnstest::FakeServer::SCRIPT,
            [make](const std::vector<unsigned char>& q) { return make(question_of(q)); }));
        // The broken server comes first and the real one second, so the right answer can only be
        // had by moving on. A fresh cache and nocache keep the answer of the case before out of
        // it.
        servers({dnstest::test_addr(55), *primary_});
        mta::mxc_reset();
        EXPECT_EQ(lookup("ex.test", 0, 1, id++, kWait, [&] { fake.step(); }), "10.0.0.1 10.0.0.2 ")
            << c.what;
        EXPECT_TRUE(contains(dnstest::log_text(),
                             std::string("Trying next name server due to (") + c.reason + ")"))
            << c.what;
        // The connection to the broken server must have been closed too, not just the one that
        // gave the answer.
        EXPECT_EQ(mta::mx_state().nopen, 0) << c.what;
    }
}
