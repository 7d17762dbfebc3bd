// gate_test.cpp - quarngate's users file, index, passwords and requests.
#include "quarngate/gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarngate/gate_internal.h"
#include "shared/clock.h"
#include "testutil.h"

namespace {

// The gate keeps its state in one shared object behind gst(), so the fixture resets it both before
// and after a test; otherwise one test's settings and index would reach the next.
class GateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = testutil::make_tmpdir("gate-");
        ASSERT_FALSE(dir.empty());
        gate::gate_reset_for_test();
        // Few attempts and a pause that does nothing let an open that fails report at once instead
        // of waiting for the file.
        gate::gst().open_attempts = 2;
        gate::gst().pause = [](int) {};
        // The clock stands still from here on, so whether the gate looks at the users file again
        // depends only on the steps a test takes.
        qn::clock_set_for_test(1700000000);
    }
    void TearDown() override {
        qn::clock_release_for_test();
        gate::gate_reset_for_test();
        testutil::remove_tree(dir);
    }
    void users(const std::string& text) { testutil::write_file(dir + "/users.dat", text); }
    void start() {
        gate::GateOptions o;
        o.path = dir;
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on with a
        // gate that has not started.
        ASSERT_EQ(gate::gate_start(o), 1);
    }
    // This drops the return value, which says whether the program goes on. Tests that care about
    // the end call gate_request themselves.
    std::string ask(const std::string& line) {
        std::string out;
        gate::gate_request(line, out);
        return out;
    }
    std::string dir;
};

TEST(GateHashTest, BucketsAndSaltedPasswords) {
    EXPECT_EQ(gate::str_hash(""), 0);
    EXPECT_EQ(gate::str_hash("a"), 0);
    // The first character adds nothing, the second counts 8 times and the third 16 times. "abc"
    // thus gives 784 + 1584 = 2368, which is bucket 368 of 2000.
    EXPECT_EQ(gate::str_hash("ab"), 98 * 8);
    EXPECT_EQ(gate::str_hash("abc"), (98 * 8 + 99 * 16) % 2000);
    // Bytes count as unsigned: 255 * 24 = 6120, which is bucket 120. Taken as signed they would
    // give a negative number, useless as an index.
    EXPECT_EQ(gate::str_hash("\xff\xff\xff"), (255 * 8 + 255 * 16) % 2000);
    // Long names must not carry the sum or the weights out of range, since the result has to stay
    // a valid bucket.
    for (int len : {100, 5000, 100000}) {
        const int b = gate::str_hash(std::string(static_cast<std::size_t>(len), 'z'));
        EXPECT_GE(b, 0);
        EXPECT_LT(b, gate::kBuckets);
    }

    struct Case {
        std::string given, stored;
        bool ok;
    };
    const std::string h = gate::pass_encrypt("s3cret", 4242);
    // A stored hash is "$1", the salt in decimal, a dot and then the hash, so salt 4242 gives the
    // seven characters "$14242.".
    EXPECT_EQ(h.substr(0, 7), "$14242.");
    const Case cases[] = {
        {"Secret", "Secret", true},
        {"secret", "Secret", false},  // letter case counts
        {"SECRET", "Secret", false},
        {"Secret ", "Secret", false},
        {"", "", false},
        {"x", "", false},
        {"s3cret", h, true},
        {"s3creT", h, false},
        {"", h, false},
        {"s3cret", "$14242", false},
        {"s3cret", "$1x.5", false},
        {"s3cret", "$14242.", false},
        {"s3cret", "$14242.5x", false},
        {"s3cret", "$199999999999999999.1", false},
        {"$1", "$1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given + " / " + c.stored);
        // A stored text that begins with "$1" is read only as a hash, and a malformed one matches
        // nothing, not even itself, as "$1" shows. Other stored text is compared exactly. An empty
        // stored password admits nobody, including someone who gives an empty one.
        EXPECT_EQ(gate::pass_test(c.given, c.stored), c.ok);
    }
    // Any salt and any bytes: the hash stays within its modulus.
    for (int salt : {0, 1, -1, 2147483647, -2147483647 - 1, 1 - gate::kHashK}) {
        // The salts include both ends of int and negative values. In C++ a remainder takes the
        // sign of the dividend, so a negative intermediate value could otherwise come out below 0.
        for (const std::string& pw :
             {std::string("a"), std::string(300, '\xff'), std::string("\x80\x7f\x01 pw")}) {
            const int v = gate::pass_hash(salt, pw);
            EXPECT_GE(v, 0);
            EXPECT_LT(v, gate::kHashK);
        }
    }
    // A negative salt and bytes above 0x7F must survive being written into the stored text and
    // read back for the comparison.
    EXPECT_TRUE(gate::pass_test("\xe9t\xe9", gate::pass_encrypt("\xe9t\xe9", -5)));
}

// A line needs at least five fields. The user name is put in lower case, the fifth and sixth
// fields become name and usergroups attributes, and everything after the sixth is taken as
// attribute text, further colons included.
TEST(GateLineTest, FieldsAndAttributes) {
    struct Case {
        const char* line;
        bool ok;
        const char* user;
        const char* info;
    };
    const Case cases[] = {
        {"# a comment:with:colons", false, "", ""},
        {"no colons here", false, "", ""},
        {"a:b:c:d", false, "", ""},
        {"Bob:pw:x:y:Bob Smith", true, "bob", " name=\"Bob Smith\""},
        {"bob:pw:x:y:Bob Smith:staff", true, "bob", " name=\"Bob Smith\" usergroups=\"staff\""},
        {"bob:pw:::::", true, "bob", ""},
        {"bob:pw:::Bob:g:name=\"Robert\" ip=\"1.2.3.4\"", true, "bob",
         "name=\"Robert\" ip=\"1.2.3.4\" usergroups=\"g\""},
        {"bob:pw:::::a:b:c", true, "bob", "a:b:c"},
        {"bob:pw:::Say \"hi\":g\"x:", true, "bob",
         " name=\"Invalid Data\" usergroups=\"Invalid Data\""},
        {"bob:pw:::\x01name\t:", true, "bob", " name=\"?name \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        gate::UserFields f;
        const char* why = nullptr;
        EXPECT_EQ(gate::parse_user_line(c.line, f, &why), c.ok);
        // For a refused line only the result counts; the fields are not looked at.
        if (!c.ok) continue;
        EXPECT_EQ(f.user, c.user);
        // A name already in the attribute text is kept and the name field is not added a second
        // time, while usergroups is still appended. A quote inside a field would break the
        // attribute syntax, so the whole value becomes "Invalid Data"; a control byte becomes "?"
        // and a tab a space.
        EXPECT_EQ(f.info, c.info);
        EXPECT_EQ(f.pass, "pw");
    }
    gate::UserFields f;
    const char* why = nullptr;
    EXPECT_FALSE(gate::parse_user_line("a:b:c:d", f, &why));
    EXPECT_STREQ(why, "quarngate.txt line has less than 5 fields, so ignoring it.");
    EXPECT_FALSE(gate::parse_user_line("abc", f, &why));
    EXPECT_STREQ(why, "ignoring line with no colons.");
    // The attribute text is capped at kInfoMax, whatever length the line brings.
    EXPECT_EQ(gate::make_info(std::string(2000, 'q'), "N", "").size(), gate::kInfoMax);
}

TEST_F(GateTest, IndexSkipsOverLongLinesWholeAndFindsUsersInAnyCase) {
    // The tail of a line too long to take must not become a user.
    const std::string longline = "x:" + std::string(1200, 'y') + "\nevil:pw:::\n";
    // The filler is exactly kLineMax long, so a reader that took the file in pieces of that size
    // would see "evil2:pw:::" as a line of its own.
    std::string shifted = std::string(gate::kLineMax, 'z') + "evil2:pw:::\n";
    users("Bob:pw1:::Bob:g:\n" + longline + shifted + "alice@example.com:pw2:::\n");
    start();
    EXPECT_EQ(gate::index_size(), 3);  // Bob, the evil line read whole, alice
    std::string info;
    EXPECT_EQ(gate::db_check("BOB", "pw1", info), 1);
    EXPECT_EQ(info, " name=\"Bob\" usergroups=\"g\"");
    // Only the user name ignores letter case; the password does not.
    EXPECT_EQ(gate::db_check("bob", "PW1", info), 0);
    EXPECT_EQ(gate::db_check("evil2", nullptr, info), 0);
    EXPECT_EQ(ask("lookup evil2"), "-ERR evil2 not found\n");

    std::vector<std::string> found;
    EXPECT_EQ(gate::auth_search("ALI@example", found), 1);
    EXPECT_EQ(gate::auth_search("bo@example", found), 0);
    EXPECT_EQ(gate::auth_search("@example", found), 0);
    EXPECT_EQ(gate::auth_search("", found), 0);
    // The attribute text is searched too, and Bob's is the only one that holds this word.
    EXPECT_EQ(gate::auth_search("usergroups", found), 1);
}

TEST_F(GateTest, RequestsEndAndTheUsersFileIsWatched) {
    users("bob:pw1:::\n");
    start();
    // Words after the password are accepted and do not change the answer.
    EXPECT_EQ(ask("check bob pw1 127.0.0.1 <stamp@x>"), "+OK bob config 0 \n");
    // The answer is a fixed text, so the escape byte is not echoed. An unknown command is echoed,
    // but in lower case and with "?" for the control byte.
    EXPECT_EQ(ask("check bob pw\x1b[2J"), "-ERR invalid characters in user name or password\n");
    EXPECT_EQ(ask("Frob\x01"), "-ERR Invalid command (frob?) use help\n");
    // The limit is inclusive: one byte more is refused as too long, while exactly kLineMax bytes
    // get as far as the command lookup.
    EXPECT_EQ(ask(std::string(gate::kLineMax + 1, 'a')), "-ERR request line too long\n");
    EXPECT_EQ(ask(std::string(gate::kLineMax, 'a')),
              "-ERR Invalid command (" + std::string(gate::kLineMax, 'a') + ") use help\n");

    // The file changes: not looked at within the same second, then seen.
    users("bob:pw2:::\n");
    // The new file has the same length as the old one, so its size does not give the change away.
    // With the clock standing still, the old index answers.
    EXPECT_EQ(ask("check bob pw2"), "-ERR bob password wrong or not a valid user\n");
    qn::clock_advance_for_test(1000);
    EXPECT_EQ(ask("check bob pw2"), "+OK bob config 0 \n");
    // Gone at a rebuild: the answer is -DEAD and the program ends.
    unlink((dir + "/users.dat").c_str());
    qn::clock_advance_for_test(1000);
    std::string out;
    // False tells the caller to stop, after it has sent the answer in out.
    EXPECT_FALSE(gate::gate_request("check bob pw2", out));
    // Finding the text at position 0 with rfind(..., 0) is a test for "starts with"; what follows
    // the system's error text is left open.
    EXPECT_EQ(out.rfind("-DEAD Unable to open " + dir + "/users.dat, No such file", 0), 0u) << out;

    gate::gate_reset_for_test();
    gate::gst().open_attempts = 1;
    gate::GateOptions o;
    o.path = dir;
    out.clear();
    // The file is still missing, so the start itself fails with 0 and puts the reason in the
    // optional second argument.
    EXPECT_EQ(gate::gate_start(o, &out), 0);
    EXPECT_NE(out.find("-DEAD Unable to open"), std::string::npos);
}

TEST_F(GateTest, ExitAndQuitEnd) {
    users("bob:pw1:::\n");
    start();
    std::string out;
    EXPECT_TRUE(gate::gate_request("help", out));
    EXPECT_EQ(testutil::count_of(out, "\n"), 7);
    out.clear();
    // Commands are taken in any letter case. The farewell is still written although the result
    // says to end.
    EXPECT_FALSE(gate::gate_request("QUIT", out));
    EXPECT_EQ(out, "+OK goodbye\n");
}

}  // namespace
