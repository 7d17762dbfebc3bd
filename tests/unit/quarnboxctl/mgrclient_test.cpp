// mgrclient_test.cpp - the manager client's reading of the server's side:
// which greetings are the suite's, and how the token line is found among
// further greeting text, partial lines and refusals.  The server's half is
// a socket pair whose other end the test has written (and closed).
#include "quarnboxctl/mgrclient.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ctltest.h"

namespace {

using namespace boxctl;

class MgrClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        out = std::tmpfile();
        t.welcome = "QUARNBOX Version number supressed.";
        t.product = "Quarn";
    }
    void TearDown() override {
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        std::fclose(out);
    }
    // The server says text, in separate writes, and hangs up.
    void server(std::initializer_list<std::string> chunks) {
        for (const std::string& c : chunks) {
            ASSERT_EQ(write(fds[1], c.data(), c.size()), static_cast<ssize_t>(c.size()));
        }
        shutdown(fds[1], SHUT_WR);
    }
    std::string said() { return ctltest::text_of(out); }
    std::string sent() {
        char buf[256];
        const ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }
    int fds[2] = {-1, -1};
    std::FILE* out = nullptr;
    MgrTarget t;
};

TEST_F(MgrClientTest, GreetingsOfTheSuiteAndOfOthers) {
    struct Case {
        const char* greeting;
        const char* welcome;
        int result;
    };
    const Case cases[] = {
        {"+OK QUARNBOX Version number supressed.\r\n", nullptr, 1},
        // Only the welcome's first characters count (its end may be a macro).
        {"+OK QUARNBOX Version number sup 4.2\r\n", nullptr, 1},
        {"+OK Mail here <1.2@x>\r\n", "Mail here %v", 1},
        {"+OK Quarn-based POP3 ready\r\n", "Something else entirely", 1},
        {"+OK Dovecot ready.\r\n", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.greeting);
        TearDown();
        SetUp();
        if (c.welcome) t.welcome = c.welcome;
        server({c.greeting});
        EXPECT_EQ(check_response(fds[0], t, out), c.result);
    }
    EXPECT_NE(said().find("\nYou have tried to connect quarnboxctl to a non-Quarn server.\n\n"
                          "Quarnboxctl received the response: \n"),
              std::string::npos);
    TearDown();
    SetUp();
    server({"+OK Dovecot ready.\r\n"});
    check_response(fds[0], t, out);
    EXPECT_EQ(said(),
              "\nYou have tried to connect quarnboxctl to a non-Quarn server.\n\n"
              "Quarnboxctl received the response: Dovecot ready.\n"
              "Quarnboxctl expected the response: QUARNBOX Version number supressed.\n"
              "\nQuarnboxctl will now exit.  Please ensure that you are running Quarn on the\n"
              "specified server.\n");
}

TEST_F(MgrClientTest, TheTokenLineAmongOtherText) {
    struct Case {
        std::vector<std::string> chunks;
        bool found;
        int token;
        const char* printed;
    };
    const Case cases[] = {
        {{"token 4711\r\n"}, true, 4711, ""},
        {{"+OK more of the greeting\r\ntoken 99\r\n"}, true, 99, "+OK more of the greeting\r\n"},
        {{"+OK continued\r\n", "token 12\r\n"}, true, 12, "+OK continued\r\n"},
        {{"tok", "token 5\r\n"}, true, 5, "waiting for rest of line\n"},
        {{"-ERR unknown command\r\n"},
         false,
         0,
         "-ERR unknown command\r\nError: No valid token returned\n"},
        {{"token abc\r\n"}, false, 0, "Error: No valid token returned\n"},
        {{"token 99999999999\r\n"}, false, 0, "Error: No valid token returned\n"},
        {{"a\n", "b\n", "c\n", "token 1\r\n"},
         false,
         0,
         "a\nb\nc\nError: No valid token returned\n"},
        {{}, false, 0, "Error: No valid token returned\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        TearDown();
        SetUp();
        // The server writes each chunk once the client has read the last,
        // so that every chunk is one read of the client's; then hangs up.
        // No deadline of its own: however slow the client is, the next
        // chunk must not join the last, and a client that stops reading
        // ends its own waits and sets done.
        const int client = fds[0], server_fd = fds[1];
        std::atomic<bool> done{false};
        std::thread server_side([&c, &done, client, server_fd] {
            for (const std::string& chunk : c.chunks) {
                if (write(server_fd, chunk.data(), chunk.size()) !=
                    static_cast<ssize_t>(chunk.size()))
                    return;
                int pending = 1;
                while (pending > 0 && !done) {
                    if (ioctl(client, FIONREAD, &pending) != 0) return;
                    if (pending > 0) usleep(200);
                }
            }
            shutdown(server_fd, SHUT_WR);
        });
        int challenge = -1;
        const bool found = get_token(fds[0], t, out, challenge);
        done = true;
        server_side.join();
        EXPECT_EQ(found, c.found);
        if (c.found) {
            EXPECT_EQ(challenge, c.token);
        }
        EXPECT_EQ(said(), c.printed);
        EXPECT_EQ(sent(), "xtrauth\r\n");
    }
}

}  // namespace
