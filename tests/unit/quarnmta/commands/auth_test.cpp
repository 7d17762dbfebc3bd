// auth_test.cpp - SMTP AUTH.
//
// Commands go in through cmd_do as the channel layer delivers them, on a
// connection that has said HELO.  The internal method checks against the
// built-in test word, the system method against a domain's own password
// file, and the requests for the authentication processes are kept by the
// fixture's stand-in queue and answered by calling their callback.  The
// tests read the replies, the AUTH part of the connection record, the
// requests and the log (which never holds a password or a digest).
#include "quarnmta/commands/auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quarnmta/commands/auth_internal.h"
#include "rcpt_fixture.h"
#include "shared/codec.h"

namespace {

using cmdtest::written;
using rcpttest::asked;

// Encodes text for an AUTH line. The buffer gets its size from encode_base64_size, and the string
// is cut to the count that encode_base64 returns. A negative count becomes an empty string, so a
// failed encoding would show up as a missing argument.
std::string b64(const std::string& text) {
    std::vector<char> buf(qn::encode_base64_size(text.size()));
    const int n = qn::encode_base64(text, buf);
    return n < 0 ? "" : std::string(buf.data(), static_cast<size_t>(n));
}

// Reverse of b64, used to read challenges. Base64 shrinks on decoding, so the text's own length is
// room enough, and the extra byte keeps the buffer from being empty when the text is. Taking the
// returned count as the length keeps NUL bytes in the result. Bad input and empty input both give
// an empty string.
std::string unb64(const std::string& text) {
    std::vector<char> buf(text.size() + 1);
    const int n = qn::decode_base64(text, buf);
    return n < 0 ? "" : std::string(buf.data(), static_cast<size_t>(n));
}

// Builds the SASL PLAIN message: an empty authorization identity, NUL, user, NUL, password. The
// length argument in std::string("\0", 1) is needed, because without it the literal would be read
// as an empty C string and the separators would vanish. User and password may hold NUL bytes
// themselves, which the filter test relies on.
std::string plain(const std::string& user, const std::string& pass) {
    return b64(std::string("\0", 1) + user + std::string("\0", 1) + pass);
}

// Computes the digest a CRAM-MD5 client would send, over the decoded challenge and not its base64
// form. A 16-byte digest prints as 32 digits, and just these are copied from the buffer. The
// digits come out in upper case, so tests that want the usual client form pass the result through
// lower.
std::string hmac_hex(const std::string& text, const std::string& key) {
    std::array<char, qn::kMd5TextSize> hex{};
    qn::md5_print(qn::md5_keyed(text, key), hex);
    return std::string(hex.data(), 32);
}

// Folds only the ASCII letters A to Z, so the result does not depend on the locale. The argument
// is a copy, and the caller's string stays as it was.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Adds the AUTH settings to the recipient fixture and gives short access to the state. The tests
// start on a connection that has said HELO; a test that needs another connection calls chan_init
// and says HELO again.
class Auth : public rcpttest::RcptTest {
  protected:
    void SetUp() override {
        // The base fixture is set up first, so the two settings below are added to an environment
        // that already exists.
        RcptTest::SetUp();
        set(qn::C_BUILTIN_AUTH_WORD, {"qtest"});
        set(qn::M_AUTH_ALLOW, {"relay"});
    }
    // Reads the connection record anew on each call, so it also gives the right value after
    // chan_init has reset the channel.
    mta::AuthState state() { return chan().auth.authstate; }

    // The base64 challenge of "334 <challenge>", decoded.
    static std::string challenge_of(const std::string& out) {
        // A reply with another code is reported here but does not stop the test, so the line below
        // must cope with a reply of any kind that has at least four characters.
        EXPECT_EQ(out.substr(0, 4), "334 ") << out;
        // Six characters surround the challenge: "334 " in front and CR LF behind. For "334
        // YWJj\r\n", ten characters long, substr(4, 4) gives "YWJj", which decodes to "abc".
        // Without the size test a shorter reply would make the unsigned subtraction wrap around.
        return out.size() > 6 ? unb64(out.substr(4, out.size() - 6)) : "";
    }
};

// Checks that AUTH is refused in the wrong state or with a bad argument, and that a refusal
// changes nothing. The states are written straight into the connection record, so no real exchange
// has to be run to reach them.
TEST_F(Auth, StateRefusals) {
    // Before HELO.
    mta::chan_init(kChan);
    EXPECT_EQ(cmd("AUTH PLAIN " + plain("qtest-a", "qtest")),
              "503 Command AUTH not permitted before HELO/EHLO\r\n");
    EXPECT_NE(log().find(" in=05: Premature AUTH"), std::string::npos);
    // EHLO is answered with several lines, so its first line has "250-" where the one-line HELO
    // reply of the other tests has "250 ".
    ASSERT_EQ(reply("EHLO client.test").substr(0, 4), "250-");

    // Each row names the AUTH state to start from, whether MAIL FROM comes first, the command
    // line, the whole reply, and the start of the log message after its channel prefix.
    struct {
        mta::AuthState before;
        bool mail;
        std::string line;
        const char* answer;
        const char* logged;
    } cases[] = {
        {mta::AUTH_NONE, true, "AUTH PLAIN " + plain("qtest-a", "qtest"),
         "503 Command AUTH rejected: not permitted after MAIL FROM\r\n", "Late AUTH"},
        {mta::AUTH_SUCCESS, false, "AUTH LOGIN",
         "503 Command AUTH rejected: you are already authenticated\r\n",
         "Duplicate AUTH command (already done)"},
        {mta::AUTH_RLYSUCCESS, false, "AUTH LOGIN",
         "503 Command AUTH rejected: you are already authenticated\r\n",
         "Duplicate AUTH command (already done)"},
        {mta::AUTH_NORLYSUCCESS, false, "AUTH CRAM-MD5",
         "503 Command AUTH rejected: you are already authenticated\r\n",
         "Duplicate AUTH command (already done)"},
        // A command line with a blank leaves a CRAM-MD5 exchange running.
        {mta::AUTH_REQCRAM, false, "AUTH LOGIN x",
         "503 Command AUTH rejected: you are already partway thorugh the AUTH process\r\n",
         "Duplicate AUTH command (out of order)"},
        {mta::AUTH_NONE, false, "AUTH DIGEST-MD5",
         "503 Command AUTH rejected: That AUTH method is not available here\r\n",
         "Unsupported AUTH type"},
        {mta::AUTH_NONE, false, "AUTH PLAIN",
         "503 Command AUTH rejected: must provide an authentication string\r\n",
         "Invalid AUTH command: Zero length auth string"},
        {mta::AUTH_NONE, false, "AUTH PLAIN not*base64",
         "503 Command AUTH rejected: must provide a valid authentication string\r\n",
         "Invalid AUTH command: Invalid auth string"},
        {mta::AUTH_NONE, false, "AUTH plain " + std::string(700, 'A'),
         "503 Command AUTH rejected: must provide a valid authentication string\r\n",
         "Invalid AUTH command: Invalid auth string"},
    };
    for (const auto& c : cases) {
        // An open mail transaction is what makes the first row late; its AUTH state alone would
        // allow the command.
        if (c.mail) mail();
        chan().auth.authstate = c.before;
        EXPECT_EQ(cmd(c.line), c.answer) << c.line;
        // A refused AUTH must leave the state as it found it. In the AUTH_REQCRAM row, for
        // instance, the exchange is still waiting for its answer after the second AUTH was turned
        // down.
        EXPECT_EQ(state(), c.before) << c.line;
        EXPECT_NE(log().find(std::string(" in=05: ") + c.logged), std::string::npos) << c.logged;
        // Ends the transaction that mail() may have opened. Without it the rows after the first
        // would be refused as late instead of for their own reason.
        cmd("RSET");
        chan().auth.authstate = mta::AUTH_NONE;
    }
    // None of the refusals above may be counted as a bad command.
    EXPECT_EQ(chan().sess.badcoms, 0);
}

// Runs PLAIN and then both forms of LOGIN with the built-in word. It also checks that success sets
// the tarpit exemption, and that this method answers within the command itself.
TEST_F(Auth, PlainAndLoginByTheInternalMethod) {
    set(qn::M_TARPIT_EXCEPT, {"10.9.9.9", "smtp_auth"});
    EXPECT_EQ(cmd("AUTH PLAIN " + plain("qtest-a", "wrong")), "535 Authentication failed\r\n");
    // A failed check puts the state back to AUTH_NONE, which is what lets the same connection try
    // again a few lines below.
    EXPECT_EQ(state(), mta::AUTH_NONE);
    // The smtp_auth entry in M_TARPIT_EXCEPT counts for authenticated clients only: notar stays 0
    // after the failure and becomes 1 after the success.
    EXPECT_EQ(chan().sess.notar, 0);
    // The channel is paused only while an answer from the authentication processes is awaited. The
    // internal method has its result at once.
    EXPECT_FALSE(paused());
    // The method name is given in lower case here, so this line also checks that its case does not
    // matter.
    EXPECT_EQ(cmd("AUTH plain " + plain("qtest-a", "qtest")), "235 Authentication succeeded\r\n");
    EXPECT_EQ(state(), mta::AUTH_SUCCESS);
    EXPECT_EQ(chan().auth.authuser, "qtest-a");
    EXPECT_EQ(chan().sess.notar, 1);
    EXPECT_FALSE(paused());
    // Kept across a finished message and RSET; ended by a new connection.
    mail();
    mta::chan_clear(kChan, 1, __LINE__);
    cmd("RSET");
    EXPECT_EQ(state(), mta::AUTH_SUCCESS);

    const std::string l = log();
    EXPECT_NE(l.find(" in=05: Dispatching AUTH PLAIN check for qtest-a"), std::string::npos);
    EXPECT_NE(l.find(" in=05: AUTH failed"), std::string::npos);
    EXPECT_NE(l.find(" in=05: AUTH succeeded"), std::string::npos);

    // LOGIN, with the prompts, and with the user name on the command line.
    for (bool initial : {false, true}) {
        // Starts a new connection for each form. The earlier success would otherwise still stand,
        // and AUTH LOGIN would be refused as a duplicate.
        mta::chan_init(kChan);
        ASSERT_EQ(reply("HELO client.test").substr(0, 4), "250 ");
        if (initial) {
            // A user name on the AUTH line takes the place of the first answer, so the exchange
            // goes straight to the password prompt.
            EXPECT_EQ(cmd("AUTH LOGIN " + b64("qtest-b")), "334 UGFzc3dvcmQ6\r\n");
        } else {
            EXPECT_EQ(cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6\r\n");
            EXPECT_EQ(state(), mta::AUTH_REQNAME);
            // While this is 1 the next line is an answer and not a command. It has to drop back to
            // 0 once the exchange ends, or later commands would be taken for credentials.
            EXPECT_EQ(mta::cmd_awaiting_auth(kChan), 1);
            EXPECT_EQ(cmd(b64("qtest-b")), "334 UGFzc3dvcmQ6\r\n");
        }
        EXPECT_EQ(state(), mta::AUTH_REQPASS);
        // The name is kept in authname between the two steps. It moves to authuser only when the
        // password has been accepted, and authname is then emptied.
        EXPECT_EQ(chan().auth.authname, "qtest-b");
        EXPECT_EQ(cmd(b64("qtest")), "235 Authentication succeeded\r\n");
        EXPECT_EQ(state(), mta::AUTH_SUCCESS);
        EXPECT_EQ(chan().auth.authuser, "qtest-b");
        EXPECT_EQ(chan().auth.authname, "");
        EXPECT_EQ(mta::cmd_awaiting_auth(kChan), 0);
    }
    EXPECT_NE(log().find(" in=05: Got AUTH LOGIN username qtest-b"), std::string::npos);
    EXPECT_NE(log().find(" in=05: Dispatching AUTH LOGIN check for qtest-b"), std::string::npos);
}

// Takes the LOGIN exchange to each point where it can break off and checks that the state is
// AUTH_NONE again afterwards. The oversized answer of 1400 base64 characters stands for 1050
// bytes; it must be refused whole, since a shortened name could belong to another user.
TEST_F(Auth, LoginStepsThatFail) {
    // The lines are sent in order after AUTH LOGIN. Several bad passwords begin with the right
    // word followed by CR LF or NUL, so a check that stopped reading at such a byte would wrongly
    // accept them.
    struct {
        std::vector<std::string> lines;  // after "AUTH LOGIN"
        std::string last;                // the reply to the last line
        mta::AuthState after;
    } cases[] = {
        {{"%%%"},
         "501 AUTH LOGIN protocol error: Could not decode username response\r\n",
         mta::AUTH_NONE},
        {{b64("qtest-a"), "%%%"},
         "501 AUTH LOGIN protocol error: Could not decode password response\r\n",
         mta::AUTH_NONE},
        {{b64("qtest-a"), b64("wrong")}, "535 Authentication failed\r\n", mta::AUTH_NONE},
        // Credentials that would break the request line are refused.
        {{b64("qtest-a"), b64("qtest\r\nx")}, "535 Authentication failed\r\n", mta::AUTH_NONE},
        {{b64("qtest-a"), b64(std::string("qtest\0", 6))},
         "535 Authentication failed\r\n",
         mta::AUTH_NONE},
        {{b64("qtest a"), b64("qtest")}, "535 Authentication failed\r\n", mta::AUTH_NONE},
        {{b64("qtest-a\tx"), b64("qtest")}, "535 Authentication failed\r\n", mta::AUTH_NONE},
        // A decoded answer that would not fit whole is not taken cut.
        {{std::string(1400, 'A')},
         "501 AUTH LOGIN protocol error: Could not decode username response\r\n",
         mta::AUTH_NONE},
        // QUIT is a command, also during the exchange.
        {{b64("qtest-a"), "QUIT"}, "221 Command QUIT", mta::AUTH_NONE},
        // "*" cancels the exchange at either prompt (RFC 4954).
        {{"*"}, "501 Command AUTH cancelled\r\n", mta::AUTH_NONE},
        {{b64("qtest-a"), "*"}, "501 Command AUTH cancelled\r\n", mta::AUTH_NONE},
    };
    for (const auto& c : cases) {
        mta::chan_init(kChan);
        // Puts the channel back to waiting for a command, so that whatever a row such as QUIT does
        // to the channel state cannot reach the next row.
        mta::tcp_chan(kChan).state = mta::T_WAITCMD;
        ASSERT_EQ(reply("HELO client.test").substr(0, 4), "250 ");
        ASSERT_EQ(cmd("AUTH LOGIN"), "334 VXNlcm5hbWU6\r\n");
        std::string out;
        // Each reply replaces the one before, so only the reply to the last line is compared.
        for (const std::string& l : c.lines) out = cmd(l);
        // Compares only as many characters as the table gives, because the QUIT row lists just the
        // beginning of its reply.
        EXPECT_EQ(out.substr(0, c.last.size()), c.last) << c.lines.back();
        EXPECT_EQ(state(), c.after) << c.lines.back();
        EXPECT_FALSE(paused());
    }
    // The password with a line break in it must not turn up in the log, where it would also split
    // a record.
    EXPECT_EQ(log().find("qtest\r"), std::string::npos);
    EXPECT_NE(log().find("Could not decode username response"), std::string::npos);
    EXPECT_NE(log().find("Could not decode password response"), std::string::npos);
}

// Sends the same kinds of bad credentials through PLAIN, where user and password arrive in one
// message. Failed checks leave the state at AUTH_NONE, so all rows can share one connection.
TEST_F(Auth, PlainCredentialsAreFilteredLikeLogin) {
    // User and password of each row. The last password holds a NUL after the right word, and its
    // explicit length of 7 keeps the byte and the letter behind it. The PLAIN message then has
    // three NULs, and the password must not be taken to end at the third.
    const std::string bad[][2] = {
        {"qtest-a", "qtest\nx"}, {"qtest-a\r", "qtest"}, {"qtest a", "qtest"},
        {"qtest-a", "qt est"},   {"", "qtest"},          {"qtest-a", std::string("qtest\0x", 7)},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(cmd("AUTH PLAIN " + plain(b[0], b[1])), "535 Authentication failed\r\n")
            << b[0] << "/" << b[1];
        EXPECT_EQ(state(), mta::AUTH_NONE);
    }
    // The authorization identity is ignored; an absent password is empty.
    EXPECT_EQ(cmd("AUTH PLAIN " + b64(std::string("qtest-a\0qtest-a", 15))),
              "535 Authentication failed\r\n");
    // The length 21 is 7 + 1 + 7 + 1 + 5: identity, NUL, user, NUL, password. Only the second
    // field is checked and stored, so authuser below is the user and not the identity in front.
    EXPECT_EQ(cmd("AUTH PLAIN " + b64(std::string("someone\0qtest-a\0qtest", 21))),
              "235 Authentication succeeded\r\n");
    EXPECT_EQ(chan().auth.authuser, "qtest-a");
}

// Covers the challenge, the choice of key and the comparison of digests. Each M_CRAM_KEY entry is
// a pattern, a blank and a key; the first entry has no blank and so offers no key. The peer
// address is tried against the patterns, and the HELO name can supply the key when the address
// does not.
TEST_F(Auth, CramMd5) {
    set(qn::M_CRAM_KEY, {"nospace", "10.9.* wrongkey", "10.0.0.* k3y", "*.client.test helokey"});
    set(qn::M_TARPIT_EXCEPT, {"SMTP_AUTH"});
    const std::string ch0 = challenge_of(cmd("AUTH CRAM-MD5"));
    EXPECT_EQ(state(), mta::AUTH_REQCRAM);
    // The record keeps the challenge in its decoded form, the same text over which the client
    // computes its digest.
    EXPECT_EQ(chan().auth.cramid, ch0);
    // Random digits, '.', a message identifier of this host.
    const size_t dot = ch0.find('.');
    // Every random byte is written as two hex digits, so the first dot must stand at twice the
    // number of bytes.
    ASSERT_EQ(dot, 2 * mta::kCramRandomBytes) << ch0;
    // The first character that is not a lower-case hex digit is the dot itself, which proves that
    // all characters before it are digits.
    EXPECT_EQ(ch0.find_first_not_of("0123456789abcdef"), dot);
    EXPECT_NE(ch0.find("@mail.example.test"), std::string::npos) << ch0;
    EXPECT_FALSE(ch0.empty() || ch0[0] == '<');

    // "*" cancels the exchange, and the challenge with it.
    EXPECT_EQ(cmd("*"), "501 Command AUTH cancelled\r\n");
    EXPECT_EQ(state(), mta::AUTH_NONE);
    EXPECT_EQ(chan().auth.cramid, "");
    // Asking again after the cancel shows that the connection is free to start a new exchange.
    const std::string ch1 = challenge_of(cmd("AUTH CRAM-MD5"));

    // The key by the peer address; the digest in lower case, as clients send it.
    const std::string digest = hmac_hex(ch1, "k3y");
    // The answer is the base64 form of the user name, a blank and the digest.
    EXPECT_EQ(cmd(b64("alice " + lower(digest))), "235 Authentication succeeded\r\n");
    EXPECT_EQ(state(), mta::AUTH_SUCCESS);
    EXPECT_EQ(chan().auth.authuser, "alice");
    // The challenge is dropped once it has been answered, so the same answer cannot be checked
    // against it a second time.
    EXPECT_EQ(chan().auth.cramid, "");
    // The tarpit exemption was written in capitals in this test and in small letters in the PLAIN
    // test; both spellings work.
    EXPECT_EQ(chan().sess.notar, 1);
    EXPECT_NE(log().find(" in=05: AUTH CRAM-MD5 succeeded for user alice, ip 10.0.0.5"),
              std::string::npos);

    // Upper case too; every challenge is a new one and good for one answer.
    mta::chan_init(kChan);
    ASSERT_EQ(reply("HELO client.test").substr(0, 4), "250 ");
    const std::string ch2 = challenge_of(cmd("AUTH CRAM-MD5"));
    EXPECT_NE(ch2, ch1);
    EXPECT_EQ(cmd(b64("bob " + hmac_hex(ch2, "k3y"))), "235 Authentication succeeded\r\n");

    // The answer is a function because the challenge is known only after AUTH CRAM-MD5 has been
    // sent. In the second row the digest is made with a key that belongs to another address
    // pattern, so it fails only if the key is picked by the peer's address. The 31-digit digest
    // fails, while the one of 34 digits passes.
    struct {
        std::string peer;
        std::string helo;
        std::function<std::string(const std::string&)> answer;  // of the challenge
        const char* reply;
        const char* logged;
    } cases[] = {
        // An answer to an earlier challenge.
        {"10.0.0.5", "client.test", [&](const std::string&) { return b64("a " + digest); },
         "535 AUTH CRAM-MD5 failed\r\n", "Mismatching CRAM-MD5 response from user a, ip 10.0.0.5"},
        {"10.0.0.5", "client.test",
         [](const std::string& c) { return b64("a " + hmac_hex(c, "wrongkey")); },
         "535 AUTH CRAM-MD5 failed\r\n", "Mismatching CRAM-MD5 response"},
        {"10.0.0.5", "client.test",
         [](const std::string& c) { return b64("a " + hmac_hex(c, "k3y").substr(0, 31)); },
         "535 AUTH CRAM-MD5 failed\r\n", "Mismatching CRAM-MD5 response"},
        // A digest longer than 32 digits is compared by its first 32.
        {"10.0.0.5", "client.test",
         [](const std::string& c) { return b64("a " + hmac_hex(c, "k3y") + "ff"); },
         "235 Authentication succeeded\r\n", "AUTH CRAM-MD5 succeeded"},
        // A user name that could forge a record field is refused.
        {"10.0.0.5", "client.test",
         [](const std::string& c) { return b64("a\r " + hmac_hex(c, "k3y")); },
         "535 AUTH CRAM-MD5 failed\r\n", "Mismatching CRAM-MD5 response from user a?,"},
        {"10.0.0.5", "client.test", [](const std::string&) { return b64("nodigest"); },
         "501 AUTH CRAM-MD5 protocol error: Could not decode response\r\n",
         "Could not decode CRAM-MD5 response from ip 10.0.0.5"},
        {"10.0.0.5", "client.test", [](const std::string&) { return std::string("%%"); },
         "501 AUTH CRAM-MD5 protocol error: Could not decode response\r\n",
         "Could not decode CRAM-MD5 response"},
        // The key by the HELO name; then no key at all.
        {"10.8.0.1", "host.client.test",
         [](const std::string& c) { return b64("h " + hmac_hex(c, "helokey")); },
         "235 Authentication succeeded\r\n", "AUTH CRAM-MD5 succeeded for user h, ip 10.8.0.1"},
        {"10.8.0.1", "elsewhere.test",
         [](const std::string& c) { return b64("h " + hmac_hex(c, "helokey")); },
         "501 AUTH CRAM-MD5 protocol error: Could not acquire key\r\n",
         "Could not find CRAM-MD5 key for ip 10.8.0.1 (elsewhere.test)"},
    };
    for (const auto& c : cases) {
        // The peer address belongs to the channel and outlives chan_init, so it can be set before
        // the new connection begins.
        mta::tcp_chan(kChan).ipnum = c.peer;
        mta::chan_init(kChan);
        ASSERT_EQ(reply("HELO " + c.helo).substr(0, 4), "250 ");
        const std::string chal = challenge_of(cmd("AUTH CRAM-MD5"));
        EXPECT_EQ(cmd(c.answer(chal)), c.reply) << c.logged;
        // Success, mismatch, undecodable answer and missing key must all use up the challenge.
        EXPECT_EQ(chan().auth.cramid, "");
        // The expected state follows from the reply: a code beginning with 2 means authenticated,
        // and anything else means the exchange has ended without a result.
        EXPECT_EQ(state(), c.reply[0] == '2' ? mta::AUTH_SUCCESS : mta::AUTH_NONE) << c.logged;
        EXPECT_NE(log().find(c.logged), std::string::npos) << c.logged;
        // Looks for the right digest of this challenge, here in upper case and below in lower
        // case, whether or not the row sent it.
        EXPECT_EQ(log().find(hmac_hex(chal, "k3y")), std::string::npos) << "digests are not logged";
        EXPECT_EQ(log().find(lower(hmac_hex(chal, "k3y"))), std::string::npos);
    }
    // The digest of the first success was sent again by the first row as an outdated answer, and
    // that mismatch must not log it either.
    EXPECT_EQ(log().find(digest), std::string::npos);
    EXPECT_EQ(log().find("k3y"), std::string::npos);
}

// Checks passwords against a passwd-style file that serves two domains. The entry nopw has an
// empty password field and must not be opened by an empty password.
TEST_F(Auth, ChecksByTheSystemMethod) {
    const std::string pw = dir_ + "/domain.passwd";
    // crypt returns a pointer to storage that a later call may overwrite, so the hash is copied
    // into a string at once. The fixed salt keeps the file the same in each run.
    testutil::write_file(pw, "alice:" + std::string(crypt("s3cret", "$6$saltsalt$")) +
                                 ":1:1::/home/alice:/bin/sh\nnopw::1:1::/home/nopw:\n");
    set(qn::M_VDOMAIN_PASSWD, {("mail.example.test " + pw).c_str(), ("virt.test " + pw).c_str()});
    method("unix_user");
    // The user column is the authuser expected afterwards, empty on failure. It keeps the spelling
    // the client typed, although the domain is found in the settings without regard to case. The
    // shortened password and the name with nothing after its "@" must both fail.
    struct {
        std::string line;
        const char* reply;
        const char* user;
    } cases[] = {
        {"AUTH PLAIN " + plain("alice", "s3cret"), "235 Authentication succeeded\r\n", "alice"},
        {"AUTH PLAIN " + plain("alice@Virt.Test", "s3cret"), "235 Authentication succeeded\r\n",
         "alice@Virt.Test"},
        {"AUTH PLAIN " + plain("alice", "s3cre"), "535 Authentication failed\r\n", ""},
        {"AUTH PLAIN " + plain("nopw", ""), "535 Authentication failed\r\n", ""},
        {"AUTH PLAIN " + plain("alice@", "s3cret"), "535 Authentication failed\r\n", ""},
        {"AUTH PLAIN " + plain("dave", "s3cret"), "535 Authentication failed\r\n", ""},
    };
    for (const auto& c : cases) {
        // Without a fresh connection, the row after a success would be refused as a duplicate
        // AUTH.
        mta::chan_init(kChan);
        ASSERT_EQ(reply("HELO client.test").substr(0, 4), "250 ");
        EXPECT_EQ(cmd(c.line), c.reply) << c.line;
        EXPECT_EQ(chan().auth.authuser, c.user);
        EXPECT_FALSE(paused());
    }
    // A name without a domain for which no guess is possible is checked as a user of the local
    // host, whose password file is the first one listed.
    EXPECT_NE(log().find("Couldn't guess user alice's domain, assuming local user alice"),
              std::string::npos);
    EXPECT_EQ(log().find("s3cret"), std::string::npos);
}

// A user name without a domain can get one from the address the client called or from a suffix of
// the name. The external method is used because its request line shows which domain was chosen.
TEST_F(Auth, DomainGuessedFromTheCalledAddressOrTheSuffix) {
    // The second word of a vdomain line is either a suffix or an address, and the third is the
    // domain. The last line leaves out the drop directory on purpose.
    const std::string conf = dir_ + "/vdom.conf";
    testutil::write_file(conf,
                         "vdomain pa .sfx suffix.test /drop/s/\n"
                         "vdomain pb 192.0.2.7 byip.test /drop/b/\n"
                         "vdomain pc 192.0.2.8 short.test\n");
    // Loading must succeed before the domain table is prepared in the next step, or the three
    // vdomain lines would not be in it.
    ASSERT_EQ(qn::qn_readn(conf.c_str(), 0), 0);
    qn::lib_prepdomtable(0);
    method("external");
    set(qn::M_AUTHENT_DOMAIN, {"true"});
    // In the suffix row ".sfx" is cut from "bob.sfx", leaving "bob" for the request. The name that
    // consists only of the suffix would leave nothing, so it is sent uncut with the local host's
    // domain.
    struct {
        const char* us;  // the address the client called
        const char* user;
        const char* request;
        const char* logged;
    } cases[] = {
        {"192.0.2.7", "bob", "check bob@byip.test pw",
         "Guessed user bob to be bob from byip.test, based on the IP number they connected to"},
        {"192.0.2.9", "bob.sfx", "check bob@suffix.test pw",
         "Guessed user bob.sfx to be bob from suffix.test, based on their suffix"},
        // A line without a drop directory does not count; nor a name that is
        // all suffix; nor anything when the called address is unknown.
        {"192.0.2.8", "bob", "check bob@mail.example.test pw",
         "Couldn't guess user bob's domain, assuming local user bob"},
        {"192.0.2.9", ".sfx", "check .sfx@mail.example.test pw",
         "Couldn't guess user .sfx's domain"},
        {"xx.xx.xx.xx", "bob.sfx", "check bob.sfx@mail.example.test pw",
         "Couldn't guess user bob.sfx's domain"},
    };
    for (const auto& c : cases) {
        // Drops the requests of earlier rows, so that entry 0 below is the one this row caused.
        asked().clear();
        mta::tcp_chan(kChan).ipus = c.us;
        mta::chan_init(kChan);
        ASSERT_EQ(reply("HELO client.test").substr(0, 4), "250 ");
        // The empty reply means that the command waits for the authentication processes; the
        // client hears nothing until answer() is called.
        EXPECT_EQ(cmd("AUTH PLAIN " + plain(c.user, "pw")), "");
        ASSERT_EQ(asked().size(), 1u) << c.user;
        EXPECT_EQ(asked()[0].name, c.request);
        EXPECT_NE(log().find(c.logged), std::string::npos) << c.logged;
        // Completes the pending check, so that the row does not leave the channel waiting.
        EXPECT_EQ(answer("-ERR no"), "535 Authentication failed\r\n");
    }
    // The channel record is not part of the test object, so the called address is cleared by hand
    // to keep it out of later tests.
    mta::tcp_chan(kChan).ipus = "";
}

// Feeds answers of the authentication processes to a waiting check and reads the resulting state,
// then shows what the relay attribute means for a remote recipient.
TEST_F(Auth, ChecksByTheAuthenticationProcesses) {
    method("external");
    // The user is taken from the word after "+OK" and not from the request, as the second row
    // shows. A refusal by "-ERR" is final and gives 535. A dead process, an "+OK" without a user
    // or an unknown status word says nothing about the password, so the client gets 454 and may
    // try again.
    struct {
        std::string answer;
        const char* reply;
        mta::AuthState after;
        const char* user;
    } cases[] = {
        {"+OK alice /var/mail/alice 1/1 relay=\"true\"\n", "235 Authentication succeeded\r\n",
         mta::AUTH_RLYSUCCESS, "alice"},
        {"+OK Alice@x.test config 1/1 quota=\"1k\" relay=\"false\"\r\n",
         "235 Authentication succeeded\r\n", mta::AUTH_NORLYSUCCESS, "Alice@x.test"},
        {"+OK alice config 1/1\n", "235 Authentication succeeded\r\n", mta::AUTH_SUCCESS, "alice"},
        {"+OK alice config\n", "235 Authentication succeeded\r\n", mta::AUTH_SUCCESS, "alice"},
        // Only an attribute grants relaying, never a word that looks like one.
        {"+OK relay=\"true\" config 1/1\n", "235 Authentication succeeded\r\n", mta::AUTH_SUCCESS,
         "relay=\"true\""},
        {"-ERR alice wrong password\n", "535 Authentication failed\r\n", mta::AUTH_NONE, ""},
        {"-DEAD XXX AUTHENT PROCESS TIMEOUT",
         "454 Temporary authentication failure, try again "
         "later\r\n",
         mta::AUTH_NONE, ""},
        {"+OK", "454 Temporary authentication failure, try again later\r\n", mta::AUTH_NONE, ""},
        {"+OKAY alice config 1/1", "454 Temporary authentication failure, try again later\r\n",
         mta::AUTH_NONE, ""},
    };
    for (const auto& c : cases) {
        mta::chan_init(kChan);
        asked().clear();
        ASSERT_EQ(reply("HELO client.test").substr(0, 4), "250 ");
        EXPECT_EQ(cmd("AUTH PLAIN " + plain("alice", "secret")), "");
        // The pause keeps further commands of the client from running before the result is known.
        // It must be lifted for every kind of answer, which the end of the loop checks.
        EXPECT_TRUE(paused());
        ASSERT_EQ(asked().size(), 1u);
        // The request carries the bare user name because no domain setting is on; the domain is
        // handed to the queue separately.
        EXPECT_EQ(asked()[0].name, "check alice secret");
        EXPECT_EQ(asked()[0].dom, "mail.example.test");
        EXPECT_EQ(answer(c.answer), c.reply) << c.answer;
        EXPECT_EQ(state(), c.after) << c.answer;
        EXPECT_EQ(chan().auth.authuser, c.user) << c.answer;
        EXPECT_FALSE(paused());
    }
    EXPECT_NE(log().find(" in=05: sending check for alice to external lookup"), std::string::npos);
    EXPECT_NE(log().find(" in=05: AUTH dead or timed out"), std::string::npos);
    EXPECT_EQ(log().find("secret"), std::string::npos);

    // RCPT to a remote domain: relayed after AUTH (not with relay="false").
    for (const char* ans : {"+OK alice config 1/1 relay=\"true\"",
                            "+OK alice config 1/1 "
                            "relay=\"false\""}) {
        mta::chan_init(kChan);
        asked().clear();
        ASSERT_EQ(reply("HELO client.test").substr(0, 4), "250 ");
        mail();
        // Refusing the same recipient before AUTH shows that a later acceptance comes from the
        // authentication alone.
        EXPECT_EQ(rcpt("<z@remote.test>").substr(0, 4), "551 ");
        // AUTH is not permitted after MAIL FROM, so the transaction has to be closed first.
        cmd("RSET");
        cmd("AUTH PLAIN " + plain("alice", "secret"));
        EXPECT_EQ(answer(ans), "235 Authentication succeeded\r\n");
        mail();
        // The expected reply is chosen by looking for the quoted word "true" in the answer. With
        // relay="false" the client is authenticated and is still treated like any other for
        // relaying.
        EXPECT_EQ(rcpt("<z@remote.test>"),
                  strstr(ans, "\"true\"")
                      ? "250 Command RCPT OK (authenticated channel)\r\n"
                      : "551 Command RCPT User not local and relaying not permitted from you "
                        "(10.0.0.5)\r\n")
            << ans;
    }
}

// Shows how the domain settings shape the request line, and which credentials are refused before a
// request is made.
TEST_F(Auth, RequestLinesForTheAuthenticationProcesses) {
    method("external");
    // Two things are compared: the request text and the domain passed beside it. With no setting
    // the typed domain is left out of the text and passed in lower case. Other settings add the
    // local host's domain, keep the typed one, or keep it for a remote domain only. With both
    // M_AUTHENT_DOMAIN and its legacy form on, the bare name is sent in one row and the remote
    // name with its domain in the other.
    struct {
        std::vector<std::pair<int, const char*>> settings;
        const char* user;
        const char* request;
        const char* dom;
    } cases[] = {
        {{}, "bob", "check bob pw", "mail.example.test"},
        {{}, "bob@Remote.Test", "check bob pw", "remote.test"},
        {{{qn::M_AUTHENT_DOMAIN, "true"}},
         "bob",
         "check bob@mail.example.test pw",
         "mail.example.test"},
        {{{qn::M_AUTHENT_DOMAIN, "true"}},
         "bob@Other.Example.Test",
         "check bob@mail.example.test pw",
         "other.example.test"},
        {{{qn::M_PRESERVE_DOMAIN, "true"}},
         "bob@other.example.test",
         "check bob@other.example.test pw",
         "other.example.test"},
        {{{qn::M_AUTHENT_AUTOHOST, "true"}},
         "bob@remote.test",
         "check bob@remote.test pw",
         "remote.test"},
        {{{qn::M_AUTHENT_DOMAIN, "true"}, {qn::M_AUTHENT_DOMAIN_LEGACY, "true"}},
         "bob@other.example.test",
         "check bob pw",
         "other.example.test"},
        {{{qn::M_AUTHENT_DOMAIN, "true"}, {qn::M_AUTHENT_DOMAIN_LEGACY, "true"}},
         "bob@remote.test",
         "check bob@remote.test pw",
         "remote.test"},
    };
    for (const auto& c : cases) {
        // Settings stay in force until they are removed, so all four are cleared before a row adds
        // its own. Otherwise a row would be tested with those of the rows before it.
        for (int id : {qn::M_AUTHENT_DOMAIN, qn::M_PRESERVE_DOMAIN, qn::M_AUTHENT_AUTOHOST,
                       qn::M_AUTHENT_DOMAIN_LEGACY})
            qn::qnc_remove(id);
        for (const auto& s : c.settings) set(s.first, {s.second});
        mta::chan_init(kChan);
        asked().clear();
        ASSERT_EQ(reply("HELO client.test").substr(0, 4), "250 ");
        cmd("AUTH PLAIN " + plain(c.user, "pw"));
        ASSERT_EQ(asked().size(), 1u) << c.user;
        EXPECT_EQ(asked()[0].name, c.request) << c.user;
        EXPECT_EQ(asked()[0].dom, c.dom) << c.user;
        // Only the request matters here, so any final answer will do to end the check.
        answer("-ERR no");
    }

    // Nothing that would break the request line, or be cut from it, is asked.
    mta::chan_init(kChan);
    asked().clear();
    ASSERT_EQ(reply("HELO client.test").substr(0, 4), "250 ");
    // The second password would add a line of its own to the request, and the 120-character one
    // would not fit into it. The refusal comes at once and without a pause, so no answer() is
    // needed.
    for (const std::string& p :
         {std::string("a b"), std::string("a\r\nlookup x"), std::string(120, 'p')}) {
        EXPECT_EQ(cmd("AUTH PLAIN " + plain("bob", p)), "535 Authentication failed\r\n");
        EXPECT_FALSE(paused());
    }
    // Checked after the loop, so it covers all three passwords: nothing may reach the queue.
    EXPECT_TRUE(asked().empty());
    EXPECT_NE(log().find("refusing check for bob: the request would be cut"), std::string::npos);
}

// An answer may arrive when its connection is gone or has been replaced. It must then be dropped,
// since it would otherwise authenticate whoever holds the channel now.
TEST_F(Auth, LateAnswersReachNobody) {
    method("external");
    // A connection that said HELO again, or went, gets no answer; nor does
    // the one that took the channel next.
    cmd("AUTH PLAIN " + plain("alice", "secret"));
    ASSERT_EQ(asked().size(), 1u);
    // A copy of the request is kept, so its callback can be called after the channel has been
    // started anew.
    const rcpttest::Asked first = asked()[0];
    mta::chan_init(kChan);
    ASSERT_EQ(reply("HELO client.test").substr(0, 4), "250 ");
    // Removes the HELO reply from the output, so that anything found afterwards could only come
    // from the late answer.
    written()[kChan].clear();
    first.fn(first.n, "+OK alice config 1/1 relay=\"true\"");
    EXPECT_EQ(written()[kChan], "");
    EXPECT_EQ(state(), mta::AUTH_NONE);
    EXPECT_NE(log().find("Ignoring an authentication answer that no check waits for"),
              std::string::npos);
    // Even a good answer handed in directly is ignored when the channel has no check running.
    mta::cmd_check_done(kChan, "+OK alice config 1/1");
    EXPECT_EQ(state(), mta::AUTH_NONE);

    // A full request queue fails the check for now and frees the channel.
    mta::userlookup_set_queue_for_test(
        [](const char*, mta::lookup_fn, int, const char*) { return 0; });
    // The replaced queue function returns 0, meaning the request was not taken. The credentials
    // have not been judged, so the reply is the temporary 454 and not 535.
    EXPECT_EQ(cmd("AUTH PLAIN " + plain("alice", "secret")),
              "454 Temporary authentication failure, try again later\r\n");
    // No callback will come for a request that was not queued, so a channel left paused here would
    // wait for ever.
    EXPECT_FALSE(paused());
    EXPECT_EQ(state(), mta::AUTH_NONE);
}

// Calls the parsing functions directly for edge cases that are hard to reach through whole
// commands.
TEST_F(Auth, ParsersOfAnswers) {
    // The room includes one byte for a terminator: "YWJj" decodes to three bytes, so 4 is enough
    // and 3 is refused. Even an empty text needs a room of 1. Missing padding is accepted, as
    // "YWI" gives the same as "YWI=".
    struct {
        const char* text;
        size_t room;
        int ok;
        std::string out;
    } decodes[] = {
        {"YWJj", 4, 1, "abc"},      {"YWJj", 3, 0, ""},     {"YWI=", 3, 1, "ab"},
        {"YWI", 3, 1, "ab"},        {"", 1, 1, ""},         {"YW*j", 10, 0, ""},
        {"YWJjZA==", 5, 1, "abcd"}, {"YWJjZA==", 4, 0, ""},
    };
    for (const auto& d : decodes) {
        // The old content shows that a failed decode empties the output and does not leave an
        // earlier value behind.
        std::string out = "old";
        EXPECT_EQ(mta::auth_decode(d.text, out, d.room), d.ok) << d.text << " " << d.room;
        EXPECT_EQ(out, d.out) << d.text;
    }
    const std::string hex = "0123456789ABCDEF0123456789ABCDEF";
    EXPECT_EQ(mta::cram_digest_matches(hex, "0123456789abcdef0123456789abcdef"), 1);
    // Digits beyond the first 32 are not looked at, while the shorter digest in the next check is
    // refused.
    EXPECT_EQ(mta::cram_digest_matches(hex, hex + "zz"), 1);
    EXPECT_EQ(mta::cram_digest_matches(hex, hex.substr(0, 31)), 0);
    EXPECT_EQ(mta::cram_digest_matches(hex, "1123456789abcdef0123456789abcdef"), 0);
    // Two empty strings are equal but are no digest, so they must not count as a match.
    EXPECT_EQ(mta::cram_digest_matches("", ""), 0);
    // Attributes are read from the fifth word on, and relay="true" is found although other
    // attributes, even relay="false", come before it.
    EXPECT_EQ(mta::auth_answer_state("+OK a b 1/1 x=\"y\" relay=\"false\" relay=\"true\""),
              mta::AUTH_RLYSUCCESS);
    // The value is compared exactly: "TRUE" in capitals neither grants nor denies relaying, and a
    // plain success remains.
    EXPECT_EQ(mta::auth_answer_state("+OK a b 1/1 relay=\"TRUE\""), mta::AUTH_SUCCESS);
    // Here relay="true" is the fourth word, where no attribute is expected, so it grants nothing.
    EXPECT_EQ(mta::auth_answer_state("+OK a b relay=\"true\""), mta::AUTH_SUCCESS);
}

}  // namespace
