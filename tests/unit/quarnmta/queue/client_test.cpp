// client_test.cpp - the outbound SMTP client against scripted peers on
// loopback: what it says (the commands with their DSN parameters, the
// message as it goes on the wire), what each kind of reply makes of the
// attempt, and the routes (own domains, literals, gateways, proxies, the
// answers of an MX lookup) with the rules that keep mail from looping back
// to the server itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/match.h"
#include "quarnmta/dns/mx.h"
#include "quarnmta/queue/outbound_fixture.h"

namespace {

using namespace outtest;

// The stored form mixes every line end the client must cope with: LF, CRLF, a bare CR inside a
// line, and none at all after the last line. It also has a line that is only a dot, one that
// starts with two dots, and a dot that becomes the start of a line only once the bare CR is taken
// as a line end.
constexpr const char* kMessage =
    "Received: from client.test by mail.example.test with SMTP\n"
    "Message-ID: <1@client.test>\n"
    "Subject: test\n"
    "\n"
    "..a line that began with a dot\n"
    ".\n"
    "crlf line\r\n"
    "bare\rcr\r.dot after a bare cr\n"
    "last line without its end";

// On the wire each of those line ends is CRLF and a missing last one is added before the closing
// dot. A line starting with a single dot gets a second one, so "." becomes ".." and cannot end the
// DATA early, while a line stored with two dots goes out unchanged. Any change to the dot or
// line-end rules of the client shows up here.
constexpr const char* kWire =
    "Received: from client.test by mail.example.test with SMTP\r\n"
    "Message-ID: <1@client.test>\r\n"
    "Subject: test\r\n"
    "\r\n"
    "..a line that began with a dot\r\n"
    "..\r\n"
    "crlf line\r\n"
    "bare\r\ncr\r\n..dot after a bare cr\r\n"
    "last line without its end\r\n"
    ".\r\n";

// A fixed gateway stands in for the MX lookup, so these tests reach their peer without a name
// server. The setting holds one route: a second call to route_to() sends remote.test to the new
// peer.
class ClientTest : public OutboundTest {
  protected:
    // A gateway for remote.test to the peer.
    void route_to(const Peer& p) { set(qn::M_GATEWAY, "remote.test " + p.target()); }

    // The DATA the peer received on connection i: from after "354" to the "."
    static std::string data_of(const std::string& got) {
        // The 6 skips "DATA\r\n" itself. Only the first DATA of a connection is looked at, so for
        // a reused connection this gives the first file's message.
        size_t at = got.find("DATA\r\n");
        if (at == std::string::npos) return "";
        std::string rest = got.substr(at + 6);
        // The 5 keeps the closing "\r\n.\r\n" in the result, which lets a comparison with kWire
        // check the end as well. A message that never ended comes back whole and unequal, and an
        // unstuffed "." line would cut the result short, which also fails the comparison.
        size_t end = rest.find("\r\n.\r\n");
        return end == std::string::npos ? rest : rest.substr(0, end + 5);
    }
};

// The queued flags and the words on the wire belong together: 0x01 gives BODY=8BITMIME, 0x04 gives
// RET=HDRS, the last argument gives ENVID, and the recipient's 0x30 gives NOTIFY=SUCCESS,FAILURE.
TEST_F(ClientTest, DeliversWithEveryParameterAndTheMessageAsItWasStored) {
    Peer p;
    ASSERT_TRUE(p.ok());
    watch(p);
    route_to(p);
    set(qn::M_USE_FROMSIZE, "true");
    int n = queue(kMessage, {rcpt("<c@remote.test>", "rfc822;c@remote.test", 0x30)},
                  "<alice@example.org>", 0x01 | 0x04, "x");
    ASSERT_GT(n, 0);
    // SIZE is the byte count of the message as stored. The wire form is longer by the added CRs
    // and dots, so the length of kWire would be the wrong number here.
    size_t size = std::string(kMessage).size();
    ASSERT_TRUE(send(n, "remote.test"));
    std::string got = p.got(0);
    // Everything up to DATA is compared in one piece, so an extra command, a missing one or a
    // changed order of the parameters fails just as a wrong value does.
    EXPECT_EQ(got.substr(0, got.find("DATA\r\n")),
              "EHLO mail.example.test\r\n"
              "MAIL FROM:<alice@example.org> BODY=8BITMIME RET=HDRS ENVID=x SIZE=" +
                  std::to_string(size) +
                  "\r\n"
                  "RCPT TO:<c@remote.test> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;c@remote.test\r\n");
    EXPECT_EQ(data_of(got), kWire);
    EXPECT_EQ(got.substr(got.size() - 6), "QUIT\r\n");
    // The number in front is the outcome for the attempt: 4 for delivered, 2 for failed for good,
    // 3 for to be tried again. The peer's reply text and the address it came from follow it.
    EXPECT_EQ(result(), "4, 250 queued as 1 (from remote.test:127.0.0.1)");
}

// A message of many DATA steps and reads, with a line far longer than the
// head the client holds of a line: each line as stored, the long one's
// start deciding its dot.
TEST_F(ClientTest, ALongMessageGoesOutInStepsAsItWasStored) {
    Peer p;
    ASSERT_TRUE(p.ok());
    watch(p);
    route_to(p);
    // Three lengths matter: 5000 and 2000 characters for lines that cannot be held whole, and 70
    // for the many ordinary lines that spread the message over several steps.
    const std::string a(5000, 'a'), b(2000, 'b'), l(70, 'l');
    std::string stored = "Message-ID: <2@client.test>\nSubject: long\n\n" + a + "\n",
                wire = "Message-ID: <2@client.test>\r\nSubject: long\r\n\r\n" + a + "\r\n";
    // Both strings grow in step, so the expected wire text is built from the same lines and
    // differs only in line ends and dots.
    for (int i = 0; i < 400; i++) {
        stored += l + "\n";
        wire += l + "\r\n";
    }
    // The dot after the bare CR starts a 2001 character line, so the decision to double it must be
    // made from the start of a line whose end is not yet seen. The lines of 1023 and 1024
    // characters lie on both sides of a power of two, where an error by one in a line buffer would
    // drop or split something.
    stored += "x\r." + b + "\n" + std::string(1023, 'c') + "\n" + std::string(1024, 'd') + "\nend";
    wire += "x\r\n.." + b + "\r\n" + std::string(1023, 'c') + "\r\n" + std::string(1024, 'd') +
            "\r\nend\r\n.\r\n";
    const int n = queue(stored, {rcpt("<c@remote.test>")});
    ASSERT_GT(n, 0);
    ASSERT_TRUE(send(n, "remote.test"));
    EXPECT_EQ(data_of(p.got(0)), wire);
    EXPECT_EQ(result(), "4, 250 queued as 1 (from remote.test:127.0.0.1)");
}

// Flags, ENVID and ORCPT are all queued, yet only BODY=8BITMIME goes out, since that is the one
// matching extension this peer announces. The lack of DSN does not hold back the mail: the
// parameters are left out and the delivery succeeds.
TEST_F(ClientTest, PeerWithoutDsnGetsNoDsnParameters) {
    Peer p;
    p.ehlo = "250-peer.test\r\n250 8BITMIME";
    watch(p);
    route_to(p);
    int n = queue(kMessage, {rcpt("<c@remote.test>", "rfc822;c@remote.test", 0x08)},
                  "<alice@example.org>", 0x01 | 0x02, "x");
    ASSERT_TRUE(send(n, "remote.test"));
    EXPECT_NE(p.got(0).find("MAIL FROM:<alice@example.org> BODY=8BITMIME\r\n"
                            "RCPT TO:<c@remote.test>\r\n"),
              std::string::npos);
    EXPECT_EQ(result(), "4, 250 queued as 1 (from remote.test:127.0.0.1)");
}

// The bits add up: 0x30 gives SUCCESS and FAILURE, and 0x40 adds DELAY, so 0x70 names all three.
// NEVER (0x08) excludes the others, which is why 0x48 gives NEVER alone. With no bit set there is
// no NOTIFY parameter at all.
TEST_F(ClientTest, NotifyWordsFollowTheFlags) {
    struct Case {
        int flags;
        const char* words;
    } cases[] = {{0x30, " NOTIFY=SUCCESS,FAILURE"}, {0x08, " NOTIFY=NEVER"},
                 {0x48, " NOTIFY=NEVER"},           {0x70, " NOTIFY=SUCCESS,DELAY,FAILURE"},
                 {0x40, " NOTIFY=DELAY"},           {0, ""}};
    for (const Case& c : cases) {
        Peer p;
        watch(p);
        route_to(p);
        int n = queue(kMessage, {rcpt("<c@remote.test>", "", c.flags)});
        ASSERT_TRUE(send(n, "remote.test"));
        // The line end is part of the searched text, so for flags 0 the command must stop right
        // after the path.
        EXPECT_NE(p.got(0).find(std::string("RCPT TO:<c@remote.test>") + c.words + "\r\n"),
                  std::string::npos)
            << c.flags;
        // The peer ends with this round of the loop, so it has to leave the list of watched peers
        // before the next one is added.
        peers().clear();
    }
}

TEST_F(ClientTest, TheAnnouncedOwnDomainReplacesThePrimaryOneInTheReceivedLine) {
    Peer p;
    watch(p);
    route_to(p);
    // The sender's domain decides the name the client gives in EHLO. The stored Received line
    // still says mail.example.test, so its "by" part is rewritten on the way out to agree with
    // that name.
    int n = queue(kMessage, {rcpt("<c@remote.test>")}, "<bob@vd.example.test>");
    ASSERT_TRUE(send(n, "remote.test"));
    // The 24 characters cover "EHLO vd.example.test", its line end and the "MA" of MAIL, which
    // shows that the EHLO was accepted and no HELO came in between.
    EXPECT_EQ(p.got(0).substr(0, 24), "EHLO vd.example.test\r\nMA");
    EXPECT_NE(data_of(p.got(0)).find("Received: from client.test by vd.example.test with SMTP\r\n"),
              std::string::npos);
    EXPECT_TRUE(logged("turned Received: from client.test by mail.example.test with SMTP into"));
}

// Each kind of reply at each step, and what the attempt comes to.
TEST_F(ClientTest, EveryReplyClassKeepsItsMeaning) {
    // Each row changes one step of an otherwise willing peer. A 5xx reply ends in 2 (failed) and a
    // 4xx in 3 (retry). A lost connection and a reply that cannot be read as one, such as "2500
    // ok", also end in 3, so a broken peer never bounces mail.
    struct Case {
        const char* what;
        // Keyed by the command's verb. Commands that have no entry get the peer's usual reply.
        std::map<std::string, std::deque<std::string>> replies;
        std::string ehlo;      // "" the peer's default
        std::string data_end;  // "" the peer's default
        // Flag 0x01 makes the file an 8-bit one. After a fallback to HELO it is sent without
        // BODY=, but a peer that answers EHLO and does not list 8BITMIME has said that it cannot
        // take it, and the attempt fails with 533 before MAIL.
        int flags;
        // Only the start of the result, without the "(from ...)" part that may follow.
        std::string result;
        // Commands left out matter as much as those sent: after a refused HELO there must be no
        // MAIL, and after a refused MAIL no RCPT.
        std::vector<std::string> said, not_said;
        // Null where the row expects nothing special in the log. It is used for the 250 lines that
        // come ahead of the 354: the client logs them and goes on waiting for the real answer to
        // DATA.
        const char* logline = nullptr;
    } cases[] = {
        {"EHLO refused, HELO taken",
         {{"EHLO", {"500 what"}}},
         "",
         "",
         0x01,
         "4, 250 queued as 1",
         {"HELO mail.example.test\r\nMAIL FROM:<alice@example.org>\r\n"},
         {"BODY="}},
        {"8-bit message to a peer without 8BITMIME",
         {},
         "250-peer.test\r\n250 DSN",
         "",
         0x01,
         "2, 533 Destination cannot receive 8BITMIME messages",
         {},
         {"MAIL"}},
        {"HELO refused for good",
         {{"EHLO", {"500 what"}}, {"HELO", {"550 go away"}}},
         "",
         "",
         0,
         "2, 550 go away",
         {},
         {"MAIL"}},
        {"HELO refused for now",
         {{"EHLO", {"500 what"}}, {"HELO", {"450 later"}}},
         "",
         "",
         0,
         "3, 450 later",
         {},
         {"MAIL"}},
        {"MAIL refused for good", {{"MAIL", {"550 no"}}}, "", "", 0, "2, 550 no", {}, {"RCPT"}},
        {"MAIL refused for now",
         {{"MAIL", {"451 later"}}},
         "",
         "",
         0,
         "3, 451 later",
         {},
         {"RCPT"}},
        {"DATA refused", {{"DATA", {"554 no data"}}}, "", "", 0, "2, 554 no data", {}, {}},
        {"early 250 to DATA",
         {{"DATA", {"250-early\r\n250 early\r\n354 go"}}},
         "",
         "",
         0,
         "4, 250 queued as 1",
         {},
         {},
         "DATA response unexpected: 250 early"},
        {"message refused for now", {}, "", "452 full", 0, "3, 452 full", {}, {}},
        {"a reply that is no reply",
         {{"MAIL", {"2500 ok"}}},
         "",
         "",
         0,
         "3, 2500 ok",
         {},
         {"RCPT"}},
        {"closed at MAIL",
         {{"MAIL", {kClose}}},
         "",
         "",
         0,
         "3, 442 Remote end unexpectedly disconnected",
         {},
         {}},
        {"closed at RCPT",
         {{"RCPT", {kClose}}},
         "",
         "",
         0,
         "3, 442 Remote end unexpectedly disconnected",
         {},
         {}},
        {"closed at DATA",
         {{"DATA", {kClose}}},
         "",
         "",
         0,
         "3, 442 Remote end unexpectedly disconnected",
         {},
         {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Moves the start of the log search to the present end, so that a line from an earlier row
        // cannot satisfy this one.
        log_from_ = log_size();
        Peer p;
        watch(p);
        route_to(p);
        p.replies = c.replies;
        if (!c.ehlo.empty()) p.ehlo = c.ehlo;
        if (!c.data_end.empty()) p.data_end = c.data_end;
        int n = queue(kMessage, {rcpt("<c@remote.test>")}, "<alice@example.org>", c.flags);
        ASSERT_TRUE(send(n, "remote.test"));
        EXPECT_EQ(result().substr(0, c.result.size()), c.result);
        for (const auto& s : c.said) EXPECT_NE(p.got(0).find(s), std::string::npos) << s;
        for (const auto& s : c.not_said) EXPECT_EQ(p.got(0).find(s), std::string::npos) << s;
        if (c.logline) {
            EXPECT_TRUE(logged(c.logline));
        }
        peers().clear();
    }
}

// The three replies give one recipient each of the outcomes: accepted, to be retried, refused. The
// attempt as a whole still counts as delivered, because one accepted recipient is enough to send
// the message.
TEST_F(ClientTest, RecipientsGetTheirOwnResults) {
    Peer p;
    watch(p);
    route_to(p);
    p.replies["RCPT"] = {"250 one", "450 two later", "550 three never"};
    // The peer holds back its 354 until release(). By then the replies to RCPT have been worked
    // through but the slot is still in use, so its recipients can be looked at.
    p.replies["DATA"] = {std::string(kHold) + "354 go"};
    int n = queue(kMessage,
                  {rcpt("<a@remote.test>"), rcpt("<b@remote.test>"), rcpt("<c@remote.test>")});
    int slot = start(n, "remote.test");
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(pump_until([&] { return p.holding(); }));
    // The order of the RCPT commands gives each recipient its reply.
    std::vector<std::string> order;
    // Which recipient is asked about first is left to the client, so the order is read from what
    // the peer received instead of being assumed.
    std::string got = p.got(0);
    // The 8 is the length of "RCPT TO:", and what lies between it and the line end is the path.
    // Stepping at by one keeps the next search from finding the same command again.
    for (size_t at = 0; (at = got.find("RCPT TO:", at)) != std::string::npos; at++)
        order.push_back(got.substr(at + 8, got.find("\r\n", at) - at - 8));
    ASSERT_EQ(order.size(), 3u);
    mta::Out* o = mta::send_out(slot);
    ASSERT_NE(o, nullptr);
    // Counts only recipients the peer accepted, not RCPT commands sent.
    EXPECT_EQ(o->nsent, 1);
    for (const mta::fwddata& f : o->fwdfirst) {
        if (f.path == order[0]) {
            // An accepted recipient is marked as part of this transaction and nothing more. Its
            // outcome hangs on the reply to the message itself, which has not come yet.
            EXPECT_EQ(f.cur, 1);
            EXPECT_EQ(f.rty, 0);
        } else if (f.path == order[1]) {
            // A refused recipient is settled at once, with the peer's reply kept in uinfo for it
            // alone. 450 leaves it in RETRY and 550 in FAILED, and both count as one try.
            EXPECT_EQ(f.state, mta::FwdState::RETRY);
            EXPECT_EQ(f.cur, 0);
            EXPECT_EQ(f.rty, 1);
            EXPECT_EQ(f.uinfo, "450 two later (from remote.test:127.0.0.1)");
        } else {
            EXPECT_EQ(f.state, mta::FwdState::FAILED);
            EXPECT_EQ(f.rty, 1);
            EXPECT_EQ(f.uinfo, "550 three never (from remote.test:127.0.0.1)");
        }
    }
    p.release();
    ASSERT_TRUE(pump_until([&] { return slot_free(slot); }));
    EXPECT_EQ(result(), "4, 250 queued as 1 (from remote.test:127.0.0.1)");
}

TEST_F(ClientTest, NoRecipientAcceptedMeansNoData) {
    Peer p;
    watch(p);
    route_to(p);
    // The single entry answers both RCPT commands; the last reply in the list stays in use.
    p.replies["RCPT"] = {"550 no"};
    int n = queue(kMessage, {rcpt("<a@remote.test>"), rcpt("<b@remote.test>")});
    ASSERT_TRUE(send(n, "remote.test"));
    EXPECT_EQ(p.got(0).find("DATA"), std::string::npos);
    // The result carries the client's own 510 text and not the peer's "550 no", since it speaks
    // for the whole attempt and not for one recipient.
    EXPECT_EQ(result(), "2, 510 No addresses accepted (from remote.test:127.0.0.1)");
}

TEST_F(ClientTest, ARouteWithoutItsSourceRouteIsTriedOnceMore) {
    Peer p;
    watch(p);
    route_to(p);
    set(qn::M_ROUTE_FROM, "true");
    // The first MAIL, with "@hop.test:" in its path, is refused and the second, without it, is
    // taken. A 550 to a source-routed sender is therefore not final until the plain address has
    // been tried over the same connection.
    p.replies["MAIL"] = {"550 no routes here", "250 ok"};
    int n = queue(kMessage, {rcpt("<c@remote.test>")}, "<@hop.test:alice@example.org>");
    ASSERT_TRUE(send(n, "remote.test"));
    EXPECT_NE(p.got(0).find("MAIL FROM:<@hop.test:alice@example.org>\r\n"
                            "MAIL FROM:<alice@example.org>\r\n"),
              std::string::npos);
    EXPECT_EQ(result(), "4, 250 queued as 1 (from remote.test:127.0.0.1)");
}

// Without a bound, a peer could keep the client reading continuation lines without end. Past 200
// lines the connection is given up before MAIL, and since nothing was said about the mail itself,
// it is kept for another try.
TEST_F(ClientTest, AReplyWithoutEndIsCutOffAtItsBound) {
    Peer p;
    watch(p);
    route_to(p);
    std::string endless;
    // Three hundred continuation lines, well over the bound of 200, so the final "250 done" must
    // not rescue the connection.
    for (int i = 0; i < 300; i++) endless += "250-line " + std::to_string(i) + "\r\n";
    p.ehlo = endless + "250 done";
    int n = queue(kMessage, {rcpt("<c@remote.test>")});
    ASSERT_TRUE(send(n, "remote.test"));
    EXPECT_TRUE(logged("is longer than 200 lines"));
    EXPECT_EQ(p.got(0).find("MAIL"), std::string::npos);
    // The text is cut at 45 characters, in the middle of "domain"; the part that matters is the 3
    // and the 441X.
    EXPECT_EQ(result().substr(0, 45), "3, 441X could not connect to destination doma");
}

TEST_F(ClientTest, TheNextAddressOfAGatewayListIsTriedAfterARefusal) {
    Peer refuser("127.0.0.1");
    refuser.greeting = "554 not here";
    watch(refuser);
    // The gateway list has one port for all its addresses, so the second peer must listen on the
    // port the first one was given, at another loopback address.
    Peer taker("127.0.13.1", refuser.port());
    ASSERT_TRUE(taker.ok());
    watch(taker);
    // 127.0.13.2 has no listener on that port: the connect itself is refused.
    set(qn::M_GATEWAY,
        "remote.test (127.0.13.2 127.0.0.1 127.0.13.1):" + std::to_string(refuser.port()));
    int n = queue(kMessage, {rcpt("<c@remote.test>")});
    ASSERT_TRUE(send(n, "remote.test"));
    // After a 554 greeting the client leaves without a word, not even QUIT. The refusal concerns
    // this host only, so the next address is tried.
    EXPECT_EQ(refuser.got(0), "");
    EXPECT_NE(taker.got(0).find("MAIL FROM"), std::string::npos);
    // The address in the result is that of the host which took the mail, not the first in the
    // list.
    EXPECT_EQ(result(), "4, 250 queued as 1 (from remote.test:127.0.13.1)");
    EXPECT_TRUE(logged("Connection refused (554 not here)"));
}

TEST_F(ClientTest, EveryAddressFailingEndsInATemporaryFailure) {
    // Two kinds of failure are told apart only by the end of the text: a peer that answers with a
    // refusal "denied connection", and an address where nothing listens is "not responding". Even
    // the 554 greeting ends in 3, since no host has judged the message.
    Peer refuser;
    refuser.greeting = "554 not here";
    watch(refuser);
    set(qn::M_GATEWAY, "remote.test " + refuser.target());
    int n = queue(kMessage, {rcpt("<c@remote.test>")});
    ASSERT_TRUE(send(n, "remote.test"));
    EXPECT_EQ(result(),
              "3, 441X could not connect to destination domain (remote.test), destination "
              "server denied connection");
    log_from_ = log_size();
    set(qn::M_GATEWAY, "remote.test [127.0.13.2]:" + std::to_string(refuser.port()));
    n = queue(kMessage, {rcpt("<c@remote.test>")});
    ASSERT_TRUE(send(n, "remote.test"));
    EXPECT_EQ(result(),
              "3, 441X could not connect to destination domain (remote.test), destination "
              "server not responding");
}

// A gateway that leads back to the server's own address and port would make mail circle, so such a
// route is dropped before a connection is opened. The mail is kept for retry, which gives time to
// correct the setting.
TEST_F(ClientTest, AGatewayToTheServersOwnPortIsNoRoute) {
    set(qn::M_GATEWAY, "remote.test [127.0.0.1]:" + std::to_string(port_));
    int n = queue(kMessage, {rcpt("<c@remote.test>")});
    ASSERT_TRUE(send(n, "remote.test"));
    EXPECT_EQ(result(),
              "3, 441X could not connect to destination domain (remote.test) no better host "
              "than self");
    EXPECT_FALSE(logged("Connection opened to 127.0.0.1:" + std::to_string(port_)));
}

TEST_F(ClientTest, MailForAnOwnDomainGoesToTheServerItself) {
    // No gateway is set here. The domain is one of the server's own names, and that alone leads
    // the client to the loopback address and the server's own port.
    int n = queue(kMessage, {rcpt("<postmaster@mail.example.test>")});
    ASSERT_TRUE(send(n, "mail.example.test"));
    EXPECT_TRUE(logged("local delivery from queue file"));
    EXPECT_TRUE(logged("Connection opened to 127.0.0.1:" + std::to_string(port_) + " for step 0"));
    // The server itself greeted and took the EHLO.
    EXPECT_TRUE(logged("Hello mail.example.test (127.0.0.1)"));
}

TEST_F(ClientTest, AddressLiteralsAreOutsideInput) {
    int n = queue(kMessage, {rcpt("<c@[127.0.0.9]>")});
    ASSERT_TRUE(send(n, "[127.0.0.9]"));
    EXPECT_TRUE(logged("dest is already ip ([127.0.0.9])"));
    EXPECT_TRUE(logged("resolved to a 127.0.0.* address, which is invalid."));
    // The address must be turned down before the connect; a failed connect would leave the same
    // kind of result.
    EXPECT_FALSE(logged("Connection opened to 127.0.0.9"));
    EXPECT_EQ(result().substr(0, 4), "3, 4");
}

// The answers of an MX lookup as the resolver gives them to the slot.
class MxAnswerTest : public ClientTest {
  protected:
    // bk_init() has to follow the change of the name server: it returns 1 when there is one to
    // use, and 0 when the setting is empty.
    void SetUp() override {
        ClientTest::SetUp();
        // A name server that is never asked: the tests answer for it.
        set(qn::M_DNS_HOST, "127.0.13.253");
        ASSERT_EQ(mta::bk_init(), 1);
    }
    // Starts a file for mx.test and answers its lookup with answer.
    std::string answered(const std::string& answer) {
        log_from_ = log_size();
        int n = queue(kMessage, {rcpt("<c@mx.test>")});
        int slot = start(n, "mx.test");
        // The slot must be waiting for its lookup at this point, or the answer handed to
        // send_step() below would be taken for something else.
        EXPECT_EQ(mta::send_out(slot)->state, mta::S_MXLOOKUP_R);
        // The lookup's channel is given up first, so that the test's answer is the only one the
        // slot gets.
        mta::mx_freechan(slot);
        mta::send_step(slot, answer.c_str());
        EXPECT_TRUE(pump_until([&] { return slot_free(slot); }));
        return result(slot);
    }
};

TEST_F(MxAnswerTest, EachAnswerEndsAsItShould) {
    struct Case {
        const char* answer;
        const char* setting;  // "" none, else "name value"
        const char* result;
    } cases[] = {
        {"", "",
         "3, 412X could not look up destination domain (mx.test), DNS server not responding"},
        {"invalid_domain", "",
         "2, 512X could not look up destination domain (mx.test), invalid domain name"},
        {"invalid_domain", "retry_invalid_domain true",
         "3, 412X could not look up destination domain (mx.test), invalid domain name"},
        {"127.0.0.5 ", "",
         "3, 441X could not connect to destination domain (mx.test), destination server not "
         "responding"},
        {"127.0.13.250 127.0.3.3 ", "",
         "3, 441X could not connect to destination domain (mx.test) no better host than self"},
        {"127.0.3.3 ", "no_autohost true",
         "3, 441X could not connect to destination domain (mx.test) no better host than self"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + " / " + c.setting);
        // Settings outlast a row, so both are removed before the row's own is made; otherwise
        // retry_invalid_domain would still hold for the rows after it.
        qn::qnc_remove(qn::M_RETRY_INVALID_DOMAIN);
        qn::qnc_remove(qn::M_NO_AUTOHOST);
        std::string s = c.setting;
        // Splits at the first space: "no_autohost true" looks up the setting no_autohost and gives
        // it the value "true".
        if (!s.empty())
            set(qn::qnc_find(s.substr(0, s.find(' ')).c_str()), s.substr(s.find(' ') + 1));
        EXPECT_EQ(answered(c.answer), c.result);
    }
    EXPECT_FALSE(logged("Connection opened to 127.0.3.3"));
}

TEST_F(MxAnswerTest, TheServerAsFirstExchangerTakesTheDomainAsItsOwn) {
    // The domain must be unknown beforehand, or the check after the lookup would prove nothing.
    EXPECT_EQ(qn::lib_isme("mx.test"), 0);
    answered("127.0.3.3 127.0.13.250 ");
    EXPECT_TRUE(logged("Adding mx.test to host_domain list (acquired via mx lookup)"));
    EXPECT_NE(qn::lib_isme("mx.test"), 0);
    // and the message went to the server itself, on its own port
    EXPECT_TRUE(logged("Connection opened to 127.0.0.1:" + std::to_string(port_)));
}

TEST_F(ClientTest, WithoutNameServerOrGatewayTheRecipientFails) {
    set(qn::M_DNS_HOST, "");
    // The name server is gone only after bk_init() has read the emptied setting.
    ASSERT_EQ(mta::bk_init(), 0);
    int n = queue(kMessage, {rcpt("<c@nodns.test>")});
    ASSERT_TRUE(send(n, "nodns.test"));
    // With no means of a lookup the failure is final (2), while a name server that merely stays
    // silent leaves the mail for retry (3).
    EXPECT_EQ(result(), "2, 512X could not look up destination domain (nodns.test)");
}

// require_ssl_out: nothing goes to such a peer in the clear.
TEST_F(ClientTest, RequiredTlsThatCannotBeHadFailsForNow) {
    // Three ways to end without TLS: not offered, accepted by the peer but not possible on this
    // side, and denied by the peer. All end in 3, so mail waits rather than going out in the clear
    // or bouncing.
    struct Case {
        std::string ehlo, starttls, result;
    } cases[] = {
        {"250-peer.test\r\n250 DSN", "",
         "3, 450X STARTTLS not found for domain remote.test:127.0.0.1"},
        {"250-peer.test\r\n250 STARTTLS", "220 go ahead",
         "3, 450X STARTTLS failed for domain remote.test:SSL not supported by this binary"},
        {"250-peer.test\r\n250 STARTTLS", "454 not now",
         "3, 450X STARTTLS denied for domain remote.test:127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        log_from_ = log_size();
        Peer p;
        watch(p);
        route_to(p);
        set(qn::M_REQUIRE_SSL_OUT, "127.0.0.*");
        p.ehlo = c.ehlo;
        // The reply is set only for peers that offer STARTTLS; an empty string in the table marks
        // the one that does not.
        if (!c.starttls.empty()) p.replies["STARTTLS"] = {c.starttls};
        int n = queue(kMessage, {rcpt("<c@remote.test>")});
        ASSERT_TRUE(send(n, "remote.test"));
        EXPECT_EQ(result(), c.result);
        EXPECT_EQ(p.got(0).find("MAIL"), std::string::npos);
        // The connection is dropped without QUIT. After a "220 go ahead" the peer expects a TLS
        // handshake, so a command in the clear would make no sense to it.
        EXPECT_EQ(p.got(0).find("QUIT"), std::string::npos);
        // Compares two truth values: STARTTLS must have been sent exactly in the rows where it was
        // offered.
        EXPECT_EQ(p.got(0).find("STARTTLS") != std::string::npos, !c.starttls.empty());
        peers().clear();
    }
}

TEST_F(ClientTest, AuthPlainIsSentAndNeverLogged) {
    // With log_data on, the SMTP conversation itself goes to the log, which is the setting under
    // which a password could end up there.
    use_settings("log_data true\nsmtp_auth_out remote.test user secret\n");
    log_from_ = log_size();
    Peer p;
    watch(p);
    route_to(p);
    p.ehlo = "250-peer.test\r\n250-AUTH LOGIN PLAIN\r\n250 DSN";
    int n = queue(kMessage, {rcpt("<c@remote.test>")});
    ASSERT_TRUE(send(n, "remote.test"));
    // AUTH comes right after EHLO and before MAIL. PLAIN is picked although the peer lists LOGIN
    // first.
    EXPECT_NE(p.got(0).find("EHLO mail.example.test\r\nAUTH PLAIN AHVzZXIAc2VjcmV0\r\nMAIL"),
              std::string::npos);
    EXPECT_FALSE(logged("AHVzZXIAc2VjcmV0"));
    EXPECT_FALSE(logged("secret"));
    EXPECT_EQ(result(), "4, 250 queued as 1 (from remote.test:127.0.0.1)");

    log_from_ = log_size();
    Peer q;
    watch(q);
    route_to(q);
    q.ehlo = p.ehlo;
    // A rejected login is logged but does not stop the delivery: the client goes on without it and
    // leaves it to the peer to refuse the mail.
    q.replies["AUTH"] = {"535 bad"};
    n = queue(kMessage, {rcpt("<c@remote.test>")});
    ASSERT_TRUE(send(n, "remote.test"));
    EXPECT_TRUE(logged("Authentication failed for domain remote.test:127.0.0.1"));
    EXPECT_EQ(result(), "4, 250 queued as 1 (from remote.test:127.0.0.1)");
}

TEST_F(ClientTest, ProxiesGetTheirRequestAtOnceOrAfterTheirFirstLine) {
    // Without "waitline" the request goes out as soon as the connection stands. With it the client
    // first waits for a line from the proxy, so that round needs a banner or both sides would
    // wait.
    for (bool wait : {false, true}) {
        SCOPED_TRACE(wait ? "waitline" : "immediate");
        log_from_ = log_size();
        Peer proxy;
        proxy.proxy = true;
        if (wait) proxy.proxy_banner = "Proxy 1.0 ready";
        watch(proxy);
        set(qn::M_GATEWAY, "remote.test [127.0.13.40]");
        set(qn::M_PROXY_DOMAIN, "*.test 127.0.0.1:" + std::to_string(proxy.port()) +
                                    (wait ? " waitline" : "") + " connect $IP 25");
        int n = queue(kMessage, {rcpt("<c@remote.test>")});
        ASSERT_TRUE(send(n, "remote.test"));
        EXPECT_EQ(proxy.got(0).substr(0, 28), "connect 127.0.13.40 25\r\nEHLO");
        EXPECT_TRUE(
            logged("Proxying domain remote.test through 127.0.0.1:" + std::to_string(proxy.port()) +
                   ", request will be (connect 127.0.13.40 25)"));
        // The address in the result is the one the client connected to, which is the proxy's.
        EXPECT_EQ(result(), "4, 250 queued as 1 (from remote.test:127.0.0.1)");
        peers().clear();
    }
}

TEST_F(ClientTest, ASecondDueFileForThePeerGoesOverTheSameConnection) {
    Peer p;
    watch(p);
    route_to(p);
    // Both files are queued before the first is sent, so the second is already due when the first
    // is done and the connection need not wait for it.
    int first = queue(kMessage, {rcpt("<a@remote.test>")});
    int second = queue(kMessage, {rcpt("<b@remote.test>")});
    (void)second;
    ASSERT_TRUE(send(first, "remote.test"));
    EXPECT_EQ(p.connections(), 1);
    std::string got = p.got(0);
    EXPECT_NE(got.find("RCPT TO:<a@remote.test>"), std::string::npos);
    // RSET stands between the end of the first message and the next MAIL, and there is no second
    // EHLO.
    EXPECT_NE(got.find("\r\n.\r\nRSET\r\nMAIL FROM:<alice@example.org>\r\nRCPT TO:<b@remote.test>"),
              std::string::npos);
    EXPECT_EQ(got.substr(got.size() - 6), "QUIT\r\n");
}

// With no further file due, the connection waits a short while for more
// mail to its destination: a file queued meanwhile (or chosen by the driver)
// goes over it after RSET; once the wait is over it says QUIT; a peer that
// hangs up meanwhile ends the wait without one.
TEST_F(ClientTest, AConnectionWaitsAShortWhileForMoreMailToItsDestination) {
    // The clock stands still from here on and moves only when the test moves it, so the length of
    // the wait can be checked to the millisecond.
    qn::clock_set_for_test(1700000000);
    mta::send_set_idle_for_test(mta::SEND_IDLE_MS);
    mta::que_init(1);
    mta::server().suspend = 0;
    // The slot may be free by the time this is asked, hence the check for null before its state is
    // read.
    auto idle = [](int slot) {
        const mta::Out* o = mta::send_out(slot);
        return o && o->state == mta::S_IDLE;
    };
    for (const bool hangup : {false, true}) {
        SCOPED_TRACE(hangup ? "the peer hangs up" : "the wait ends");
        Peer p;
        watch(p);
        route_to(p);
        int slot = start(queue(kMessage, {rcpt("<a@remote.test>")}), "remote.test");
        ASSERT_GE(slot, 0);
        ASSERT_TRUE(pump_until([&] { return idle(slot); }));
        EXPECT_EQ(p.got(0).find("QUIT"), std::string::npos);
        EXPECT_EQ(mta::send_busy(), 0) << "a waiting connection works on nothing";

        // Queued while it waits: taken over the same connection.
        queue(kMessage, {rcpt("<b@remote.test>")});
        ASSERT_TRUE(pump_until([&] {
            return p.got(0).find("RCPT TO:<b@remote.test>") != std::string::npos && idle(slot);
        }));
        // Due in the driver's choice while it waits (queued while sending
        // was held, so that only the driver's next round finds it): the same.
        mta::server().suspend = 1;
        ASSERT_GT(queue(kMessage, {rcpt("<c@remote.test>")}), 0);
        // With sending held, several passes of the loop must leave the file alone and the
        // connection waiting.
        for (int i = 0; i < 3; i++) {
            qn::wake_now();
            mta::tcp_wait_pass();
        }
        EXPECT_TRUE(idle(slot));
        mta::server().suspend = 0;
        // One second on, the driver has its next round and finds the file that was held.
        qn::clock_advance_for_test(1000);
        ASSERT_TRUE(pump_until([&] {
            return p.got(0).find("RCPT TO:<c@remote.test>") != std::string::npos && idle(slot);
        }));
        EXPECT_EQ(p.connections(), 1);
        EXPECT_NE(p.got(0).find("\r\n.\r\nRSET\r\nMAIL FROM:<alice@example.org>\r\nRCPT "
                                "TO:<b@remote.test>"),
                  std::string::npos);
        EXPECT_EQ(result(), "4, 250 queued as 1 (from remote.test:127.0.0.1)");

        if (hangup) {
            p.hangup(0);
            ASSERT_TRUE(pump_until([&] { return slot_free(slot); }));
            EXPECT_EQ(p.got(0).find("QUIT"), std::string::npos);
        } else {
            // The wait starts afresh after each file: though a second has passed since the
            // connection first went idle, one millisecond less than the full wait still leaves it
            // open, and the one added below ends it.
            qn::clock_advance_for_test(mta::SEND_IDLE_MS - 1);
            for (int i = 0; i < 5; i++) {
                p.poll();
                qn::wake_now();
                mta::tcp_wait_pass();
            }
            EXPECT_TRUE(idle(slot)) << "still waiting";
            qn::clock_advance_for_test(1);
            ASSERT_TRUE(pump_until([&] { return slot_free(slot); }));
            // The slot is free before the peer has read the QUIT, so the loop has to run on until
            // it arrives.
            ASSERT_TRUE(pump_until([&] { return p.got(0).ends_with("QUIT\r\n"); }));
        }
        EXPECT_EQ(p.connections(), 1);
        peers().clear();
    }
}

// A pair queued while a transaction is free is on its way at once, not at
// the driver's next second; while max_send transactions run it waits.
TEST_F(ClientTest, ANewPairIsSentWithoutWaitingForTheNextSecond) {
    qn::clock_set_for_test(1700000000);
    mta::que_init(1);
    mta::server().suspend = 0;
    Peer p;
    watch(p);
    route_to(p);
    mta::send_background();  // this second's round is over
    ASSERT_GT(queue(kMessage, {rcpt("<a@remote.test>")}), 0);
    // The clock has not moved since the round above, so this delivery cannot come from a later
    // one.
    ASSERT_TRUE(pump_until([&] { return p.got(0).find(".\r\nQUIT\r\n") != std::string::npos; }));
    EXPECT_EQ(result(), "4, 250 queued as 1 (from remote.test:127.0.0.1)");

    // Every transaction taken: the pair waits for the next round.
    ASSERT_TRUE(pump_until([&] { return mta::send_busy() == 0; }));
    // Raises the count of running transactions to its limit without starting any. The wait above
    // it makes sure that the first delivery is no longer counted, so the sum is exactly the
    // maximum.
    mta::send_nbusy_add(mta::send_maxbusy());
    const int n = queue(kMessage, {rcpt("<b@remote.test>")});
    ASSERT_GT(n, 0);
    for (int i = 0; i < 5; i++) {
        p.poll();
        qn::wake_now();
        mta::tcp_wait_pass();
    }
    EXPECT_EQ(p.connections(), 1);
    EXPECT_EQ(mta::que_busy(n), 1) << "taken while no transaction was free";
    // The count must be taken back by the same amount, or no slot would seem free for this pair or
    // for later tests. After that the pair waits for the next second's round.
    mta::send_nbusy_add(-mta::send_maxbusy());
    qn::clock_advance_for_test(1000);
    ASSERT_TRUE(pump_until([&] { return p.connections() == 2; }));
    peers().clear();
}

// The peer's capabilities are those its EHLO announced at the start of the
// connection: an 8-bit file that follows a 7-bit one over it is refused as
// it would have been on a connection of its own.
TEST_F(ClientTest, AnEightBitFileOverAReusedConnectionIsCheckedToo) {
    Peer p;
    p.ehlo = "250-peer.test\r\n250 DSN";
    watch(p);
    route_to(p);
    int first = queue(kMessage, {rcpt("<a@remote.test>")});
    // Only the second file has the 8-bit flag (0x01), so the connection is opened by a file that
    // this peer can take.
    int second = queue(kMessage, {rcpt("<b@remote.test>")}, "<alice@example.org>", 0x01);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(send(first, "remote.test"));
    EXPECT_EQ(p.connections(), 1);
    // The check comes before MAIL: the peer sees one MAIL command, for the first file, and the
    // refusal is made on this side.
    EXPECT_EQ(testutil::count_of(p.got(0), "MAIL FROM:"), 1);
    EXPECT_EQ(p.got(0).find("RCPT TO:<b@remote.test>"), std::string::npos);
    EXPECT_EQ(result(), "2, 533 Destination cannot receive 8BITMIME messages (from remote.test:" +
                            std::string("127.0.0.1)"));
}

// A further file over a reused connection starts afresh: nothing of the
// file before it (its 8-bit flag, its recipients and their results, where
// its DATA stood) is seen, while the connection and what the peer's EHLO
// announced stay.
TEST_F(ClientTest, AFileOverAReusedConnectionSeesNothingOfTheFileBefore) {
    Peer p;
    watch(p);
    route_to(p);
    p.replies["RCPT"] = {"250 one", "450 two later", "250 three"};
    // The second reply to MAIL is held back. That stops the client just after it has set up the
    // second file and before any reply could change its fields.
    p.replies["MAIL"] = {"250 ok", std::string(kHold) + "250 ok"};
    std::string big = "Subject: big\n\n";
    // Enough lines for several DATA steps, so that the read position and the other marks of a
    // message in progress have really moved before they must be back at zero.
    for (int i = 0; i < 4 * mta::NIBBLE_LINES; i++) big += "line " + std::to_string(i) + "\n";
    int first = queue(big, {rcpt("<a@remote.test>"), rcpt("<b@remote.test>")},
                      "<alice@example.org>", mta::MAIL_BODY8BIT);
    ASSERT_GT(queue("Subject: small\n\nsmall\n", {rcpt("<c@remote.test>")}), 0);
    int slot = start(first, "remote.test");
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(pump_until([&] { return p.holding(); }));

    const mta::Out* o = mta::send_out(slot);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->state, mta::S_FROM_R);
    EXPECT_EQ(o->flags & mta::MAIL_BODY8BIT, 0);
    // The small message is well under 100 bytes and the big one far above, so this tells whose
    // size the slot holds.
    EXPECT_LT(o->size, 100);
    EXPECT_EQ(o->nsent, 0);
    EXPECT_EQ(o->datahack, 0);
    EXPECT_EQ(o->f_seek, 0);
    EXPECT_FALSE(o->reported);
    int rcpts = 0;
    for (const mta::fwddata& f : o->fwdfirst) {
        rcpts++;
        EXPECT_EQ(f.path, "<c@remote.test>");
        EXPECT_EQ(f.state, mta::FwdState::NONE);
        EXPECT_EQ(f.rty, 0);
        // "(from " is part of a peer's reply as recorded for a recipient; finding it would mean
        // that a result of the first file had been carried over.
        EXPECT_EQ(f.uinfo.find("(from "), std::string::npos) << f.uinfo;
    }
    EXPECT_EQ(rcpts, 1);
    // The connection is the same, and so is what the peer announced.
    EXPECT_EQ(p.connections(), 1);
    EXPECT_GE(o->out, 0);
    // These come from the EHLO, which is not repeated after RSET. Clearing them with the rest
    // would make the client treat the peer as one without extensions.
    EXPECT_EQ(o->got8bit, 1);
    EXPECT_EQ(o->gotdsn, 1);
    EXPECT_EQ(o->esmtp, 1);
    const std::string got = p.got(0);
    const size_t second = got.find("RSET\r\nMAIL FROM:");
    ASSERT_NE(second, std::string::npos);
    EXPECT_NE(got.substr(0, second).find("BODY=8BITMIME"), std::string::npos);
    // The peer still announces 8BITMIME, but BODY= goes with the file's own flag, which the second
    // file does not have.
    EXPECT_EQ(got.find("BODY=", second), std::string::npos);

    p.release();
    ASSERT_TRUE(pump_until([&] { return slot_free(slot); }));
    EXPECT_NE(p.got(0).find("RCPT TO:<c@remote.test>"), std::string::npos);
    EXPECT_EQ(result(), "4, 250 queued as 1 (from remote.test:127.0.0.1)");
}

TEST_F(ClientTest, APeerThatStopsTakingTheMessageIsTimedOut) {
    // The 4096 keeps the peer's receive buffer small, so that it fills soon once the peer stops
    // reading.
    Peer p("127.0.0.1", 0, 4096);
    watch(p);
    route_to(p);
    set(qn::M_TCP_TIMEOUT_OUT, "30");
    // The timeouts are held apart from the settings and have to be read again after a change.
    mta::tcp_read_timeouts();
    std::string big;
    while (big.size() < 2000000) big += "a line of the body that goes on and on and on\n";
    int n = queue("Subject: big\n\n" + big, {rcpt("<c@remote.test>")});
    int slot = start(n, "remote.test");
    // The peer must go on reading until DATA has arrived; stopping earlier would test a timeout at
    // another step.
    ASSERT_TRUE(pump_until([&] { return p.got(0).find("DATA\r\n") != std::string::npos; }));
    p.reading = false;
    // A small window on the server's side too, so that the socket fills.
    int small = 4096;
    setsockopt(mta::tcp_chan(mta::send_out(slot)->out).sock, SOL_SOCKET, SO_SNDBUF, &small,
               sizeof small);
    // Two million bytes are far more than both small buffers hold, so the rest stays with the
    // client and the channel is blocked.
    ASSERT_TRUE(pump_until([&] { return mta::tcp_isblocked(mta::send_out(slot)->out); }));
    const long long t0 = qn::clock_now();
    qn::clock_set_for_test(t0);
    // The condition is never true, so this only lets the loop run for a while. With the clock held
    // at t0 no timeout may strike, and the slot must still be sending.
    pump_until([] { return false; }, 200);
    EXPECT_EQ(mta::send_out(slot)->state, mta::S_DATA_SEND);
    // Two seconds beyond the 30 of the setting, enough to be past the limit whichever way it is
    // rounded.
    qn::clock_set_for_test(t0 + 32);
    ASSERT_TRUE(pump_until([&] { return slot_free(slot); }));
    // A timeout is reported with the same words as a closed connection and ends in 3, so the
    // message is tried again.
    EXPECT_EQ(result(), "3, 442 Remote end unexpectedly disconnected (from remote.test:127.0.0.1)");
}

}  // namespace
