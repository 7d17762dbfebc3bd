// handlers_test.cpp - the command handlers: standing for joining and
// leaving others, the list's limits, activation cookies with their bound
// of wrong tries, digest and holiday, and the file names and ranges of get.
// Mails go to a scripted SMTP server.
#include "quarncast/handlers.h"

#include <gtest/gtest.h>

#include "castfixture.h"
#include "stubsmtp.h"

namespace {

using castfix::CastTest;
using namespace cast;

// Calls the command handlers directly and judges them by three results: the reply lines, the text
// of users.lst and the mails the scripted server got. list() sets up the list and its members,
// from() makes the message of a sender, and a handler then gets both, or a null list when the
// command came to the robot's address. Reply lines pile up from call to call until rmsg_free()
// drops them, so the order of from(), the handler and reply() matters.
class HandlersTest : public CastTest {
  protected:
    void SetUp() override {
        CastTest::SetUp();
        srv_ = std::make_unique<stubsmtp::Server>();
        write_conf({"host_domain lists.test",
                    "quarncast_smtp_host 127.0.0.1:" + std::to_string(srv_->port())});
        // With the clock set by hand, the cookie window and the age of a kept member list change
        // only when a test advances it.
        qn::clock_set_for_test(1800000000);
    }
    // Takes l_ from list_top() after the list is set up. A test that calls lists() by itself has
    // to fetch the list again, as l_ is not renewed there.
    void list(const std::string& options, const std::string& members) {
        lists("list news\nmoderator boss@x.test\n" + options);
        put("lists/news/users.lst", members);
        l_ = list_top();
    }
    // Also drops the reply lines so far, so whatever an earlier command answered has to be checked
    // before this is called.
    Msg from(const std::string& sender) {
        Msg m;
        m.h_user = sender;
        m.h_from = sender;
        tpl_set_sender(sender);
        rmsg_free();
        return m;
    }
    std::string reply() {
        std::string r;
        for (const std::string& l : rmsg_lines()) r += l + "\n";
        return r;
    }
    std::string users() { return get("lists/news/users.lst"); }
    std::unique_ptr<stubsmtp::Server> srv_;
    LIST* l_ = nullptr;
};

TEST_F(HandlersTest, JoiningSelfOthersAndTheLimits) {
    // The sender may join alone, by the bare command or with the list's name; other words count as
    // another user, whom only the moderator may join. The moderator's join takes effect at once
    // even with join_cookie true. With max_users 1, ann already fills the list.
    struct Case {
        const char* options;
        const char* sender;
        const char* text;  // the command line
        const char* in_reply;
        const char* in_users;  // "" the file is as it was
    } cases[] = {
        {"", "carl@x.test", "subscribe", "User (carl@x.test) successfully joined",
         "u:carl@x.test\tf:Carl\tp:\tt:0\n"},
        {"", "carl@x.test", "subscribe news", "successfully joined", "u:carl@x.test\t"},
        {"", "carl@x.test", "subscribe Carl Smith",
         "Sorry, only the moderator can subscribe other users (Carl Smith)", ""},
        {"", "carl@x.test", "subscribe dan@x.test", "only the moderator can subscribe", ""},
        {"join_cookie true\n", "boss@x.test", "join dan@x.test Dan D",
         "User (dan@x.test) successfully joined", "u:dan@x.test\tf:Dan D\tp:\tt:0\n"},
        {"", "boss@x.test", "join a@x.test,b@x.test", "is not an address that can join", ""},
        {"max_users 1\n", "carl@x.test", "subscribe",
         "Sorry, the list is full.  It is limited to 1", ""},
        {"", "ann@x.test", "subscribe", "Sorry, (ann@x.test) is already a member", ""},
        {"access_join noone\n", "carl@x.test", "subscribe", "Sorry, you may not join this list",
         ""},
        {"access_join moderator\n", "carl@x.test", "subscribe",
         "Your subscription request has been forwarded to the moderator", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + c.text);
        list(c.options, "u:ann@x.test\tt:0\n");
        // Read after list() has written the file, so a refused command can be shown to leave it
        // exactly as it was.
        const std::string before = users();
        Msg m = from(c.sender);
        // Only the From line gets a display name; the address stays in h_user. The first case
        // shows where the name ends up: f:Carl.
        m.h_from = "Carl <carl@x.test>";
        const CommandLine cl = parse_command_line(c.text);
        c_subscribe(l_, m, cl.arg1, cl.arg2, cl.text);
        EXPECT_NE(reply().find(c.in_reply), std::string::npos) << reply();
        if (*c.in_users) {
            EXPECT_NE(users().find(c.in_users), std::string::npos) << users();
        } else {
            EXPECT_EQ(users(), before);
        }
    }
    // The forwarded request reached the moderator.
    const std::vector<std::string> msgs = srv_->messages();
    // The last case of the table is the one that forwards a request, so its mail is the newest
    // one.
    ASSERT_FALSE(msgs.empty());
    EXPECT_NE(msgs.back().find("Subject: QUARNCAST: Subscribe request for news"),
              std::string::npos);
}

TEST_F(HandlersTest, LeavingNeedsStanding) {
    struct Case {
        const char* options;
        const char* sender;
        const char* name;
        bool gone;  // bob left
        const char* in_reply;
    } cases[] = {
        {"", "bob@x.test", "", true, "User (bob@x.test) unsubscribed"},
        {"", "bob@x.test", "BOB@x.test", true, "unsubscribed"},
        {"", "ann@x.test", "bob@x.test", false, "Sorry, you cannot unsubscribe another user"},
        {"", "boss@x.test", "bob@x.test", true, "unsubscribed"},
        {"access_leave anyone\n", "ann@x.test", "bob@x.test", true, "unsubscribed"},
        {"access_leave moderator\n", "bob@x.test", "", false,
         "Only moderators can unsubscribe users"},
        {"access_leave moderator\n", "ann@x.test", "bob@x.test", false,
         "Sorry, you cannot unsubscribe another user"},
        {"", "eve@x.test", "", false, "User (eve@x.test) not found in list"},
    };
    put("lists/leave.tpl", "-Subject: goodbye\n\nbye %%list_member%%\n");
    // The server keeps its mails from case to case, so each case is measured against the count
    // before it: one more if bob left, otherwise the same.
    std::size_t mails = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + c.sender + " " + c.name);
        list(c.options, "u:ann@x.test\tt:0\nu:bob@x.test\tt:0\n");
        Msg m = from(c.sender);
        c_unsubscribe(l_, m, c.name, "");
        EXPECT_NE(reply().find(c.in_reply), std::string::npos) << reply();
        EXPECT_EQ(users().find("u:bob@x.test") == std::string::npos, c.gone);
        // ann must stay even where she is the one who removes bob: the named member goes, not the
        // sender.
        EXPECT_NE(users().find("u:ann@x.test"), std::string::npos);
        // The farewell goes to those who left, and to nobody else.
        const std::vector<std::string> msgs = srv_->messages();
        EXPECT_EQ(msgs.size(), mails + (c.gone ? 1 : 0));
        if (c.gone) {
            EXPECT_NE(msgs.back().find("To: bob@x.test"), std::string::npos);
        }
        mails = msgs.size();
    }
}

TEST_F(HandlersTest, ACookieAnswersOnceAndWrongTriesAreBounded) {
    list("", "u:carl@x.test\tp:12345\tt:2\n");
    Msg m = from("carl@x.test");
    // Uses up all the tries allowed, so that the right cookie on the next line is refused with the
    // same words as a wrong one, and the member stays at t:2.
    for (int i = 0; i < kCookieTries; ++i) c_activate(l_, m, "carl@x.test", "11111");
    c_activate(l_, m, "carl@x.test", "12345");  // right, but after too many wrong ones
    EXPECT_NE(reply().find("Could not activate user (carl@x.test) , wrong cookie (12345)"),
              std::string::npos);
    EXPECT_NE(users().find("t:2"), std::string::npos);
    // The window is in seconds and the clock moves in milliseconds. Once it has passed, the old
    // wrong tries no longer count.
    qn::clock_advance_for_test(kCookieWindow * 1000LL);
    rmsg_free();
    c_activate(l_, m, "Carl@x.test", "12345");
    EXPECT_NE(reply().find("Your account (carl@x.test) is now activated"), std::string::npos);
    // Activation empties p: and sets t: to 0, so the same cookie finds nothing to match when it is
    // sent again.
    EXPECT_EQ(users(), "u:carl@x.test\tf:\tp:\tt:0\n");
    rmsg_free();
    c_activate(l_, m, "carl@x.test", "12345");
    EXPECT_NE(reply().find("wrong cookie"), std::string::npos);
    rmsg_free();
    c_activate(l_, m, "nobody@x.test", "1");
    EXPECT_NE(reply().find("Could not activate as user (nobody@x.test) doesn't exist"),
              std::string::npos);
    // The reply may quote the cookie that was tried, but the log must not hold it.
    EXPECT_EQ(log().find("12345"), std::string::npos);
    // Cookies come from the random source, below 100000.
    for (int i = 0; i < 20; ++i) {
        // std::stoi throws if the text does not start with a number, which fails the test too.
        const int c = std::stoi(make_cookie());
        EXPECT_TRUE(c >= 0 && c < kCookieMod);
    }
}

TEST_F(HandlersTest, TheCommandRobotTakesTheListsName) {
    list("", "u:ann@x.test\tt:0\n");
    Msg m = from("carl@x.test");
    m.h_from = "Carl Smith <carl@x.test>";
    // With no list given, the first word names it. The sender is the one who joins, under the name
    // from the From line.
    CommandLine c = parse_command_line("subscribe news");
    c_subscribe(nullptr, m, c.arg1, c.arg2, c.text);
    EXPECT_NE(users().find("u:carl@x.test\tf:Carl Smith\tp:\tt:0\n"), std::string::npos) << users();
    c = parse_command_line("subscribe nolist");
    c_subscribe(nullptr, m, c.arg1, c.arg2, c.text);
    EXPECT_NE(reply().find("Could not find any list called (nolist)"), std::string::npos);
    // Moves past the time a member list is kept, so that c_who counts carl, who has just joined,
    // along with ann.
    qn::clock_advance_for_test(3000);
    c_who(nullptr, m, "news");
    EXPECT_NE(reply().find("Members of the list (news@lists.test)"), std::string::npos);
    EXPECT_NE(reply().find("Total of 2 users"), std::string::npos);
    rmsg_free();
    c_who(nullptr, m, "");
    EXPECT_NE(reply().find("No list name specified"), std::string::npos);
    c = parse_command_line("unsubscribe news ann@x.test");
    // Here the list's name comes first and the member second; carl has no standing to remove ann.
    c_unsubscribe(nullptr, m, c.arg1, c.arg2);
    EXPECT_NE(reply().find("Sorry, you cannot unsubscribe another user"), std::string::npos);
}

TEST_F(HandlersTest, DigestAndHolidaySwitches) {
    list("", "u:ann@x.test\tt:0\n");
    Msg m = from("ann@x.test");
    c_digest(l_, m, "");
    EXPECT_NE(users().find("t:1"), std::string::npos);
    c_holiday(l_, m, "yes");
    // The switches add up in t: 1 for digest and 4 for holiday give 5. Each is turned off without
    // touching the other, which leaves 0 after both.
    EXPECT_NE(users().find("t:5"), std::string::npos);
    c_digest(l_, m, "OFF");
    c_holiday(l_, m, "no");
    EXPECT_NE(users().find("t:0"), std::string::npos);
    EXPECT_NE(reply().find("Holiday set for list (news-request@lists.test)"), std::string::npos);
    Msg eve = from("eve@x.test");
    c_digest(l_, eve, "");
    EXPECT_NE(reply().find("User (eve@x.test) not found in list (news)"), std::string::npos);
    // At the command robot's address there is no list to change.
    c_holiday(nullptr, m, "");
    EXPECT_NE(reply().find("No list name specified"), std::string::npos);
}

TEST_F(HandlersTest, GetRefusesPathsAndBoundsRanges) {
    list("archive true\n", "u:ann@x.test\tt:0\n");
    // Set by hand, so the range checks see 300 archived posts without any being saved.
    l_->upto = 300;
    for (const char* name : {"../x", ".hidden", "a/b", "x\\y", "ok..txt"}) {
        // A fresh message for each name clears the reply, so an earlier refusal cannot pass for
        // this one.
        Msg m = from("ann@x.test");
        c_send(l_, m, name, "");
        EXPECT_NE(reply().find("Invalid file name ("), std::string::npos) << name;
    }
    EXPECT_TRUE(srv_->messages().empty());
    Msg m = from("ann@x.test");
    c_send(l_, m, "1-300", "");
    // A range is cut to its first hundred posts, and the reply says which ones follow.
    EXPECT_NE(reply().find("1-100 follow"), std::string::npos) << reply();
    rmsg_free();
    // Begins past upto, which is 300, so no post is left in the range.
    c_send(l_, m, "400-500", "");
    EXPECT_NE(reply().find("No archived messages in that range"), std::string::npos);
    lists("list news\naccess_get noone\n");
    // The name itself is a valid one, so the refusal comes from access_get.
    c_send(list_top(), m, "faq.txt", "");
    EXPECT_NE(reply().find("Sorry, access denied to that file for user (ann@x.test)"),
              std::string::npos);
}

}  // namespace
