// mgrclient.h - quarnboxctl's client of the POP3 server's manager commands.
//
// A command word that is no local command goes to the POP3 server as one
// manager command on an ordinary POP3 connection: the greeting must be the
// suite's, "xtrauth" fetches a challenge ("token n"), and one line
// "zodirovuzudu <lib_hash(password, n)> <command> <arguments>" carries the
// command; whatever the server answers is printed as it comes until it
// closes the connection, a wait runs out or a read fails.  The password
// never crosses the network: a server that gives no token gets no command.
// The same connection code serves the test commands (slow, blocktest,
// xusers, xtest).
//
// Waits are bounded: the connect and the greeting by the reply wait, each
// of three tries for the token by 10 seconds, each read of the answers by
// 30 seconds (none for sleep, sendlog, drop and shutdown, which answer
// late).  The environment variable QUARNBOXCTL_WAIT (seconds) shortens the
// reply wait, and the token wait with it, for tests.
//
//     MgrTarget t = ...;                    // host, port, password
//     int status = manager_command(t, {"status"}, stdout);
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace boxctl {

constexpr int kGreetingMax = 999;
constexpr int kReplyChunk = 1000;
constexpr int kReplyWait = 30;
constexpr int kTokenWait = 10;
constexpr int kTokenTries = 3;
constexpr int kShutdownNoQuitMax = 59;
constexpr std::size_t kCommandLineMax = 1998;  // what the server reads as one line

// Results of the connection steps.
constexpr int kReadWaitFailed = -2;
constexpr int kReadTimedOut = -3;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitForeign = 255;

struct MgrTarget {
    std::string host;       // -dom, else quarnboxctl_host, else 127.0.0.1
    std::string port;       // -port, else pop_port
    std::string password;   // -passwd, else the stored manager password
    std::string welcome;    // pop_welcome
    std::string product;    // the identity file's product name
    std::string test_word;  // builtin_auth_word, for slow and blocktest
    int reply_wait = kReplyWait;
    int token_wait = kTokenWait;
};

// The reply and token waits, shortened by QUARNBOXCTL_WAIT when it is set.
void apply_wait_override(MgrTarget& t);

// A connected socket, or -1 (the reason printed).
int tcp_open(const MgrTarget& t, std::FILE* out);
// With wait above 0, first waits up to wait seconds (kReadWaitFailed,
// kReadTimedOut); then reads at most size bytes into buf (which holds
// size + 1, the data is terminated): the count, 0 at the end, -1 on a read
// error.
int tsocket_read(int sock, char* buf, int size, int wait);
// Reads the greeting: 1 when it is the suite's server's, 0 when not (the
// four lines printed), kReadTimedOut when none came.
int check_response(int sock, const MgrTarget& t, std::FILE* out);
// Sends "xtrauth" and reads the token line; true with the challenge.
bool get_token(int sock, const MgrTarget& t, std::FILE* out, int& challenge);
// The whole manager command: its exit status.
int manager_command(const MgrTarget& t, const std::vector<std::string>& words, std::FILE* out);

// The test commands.
int test_slow(const MgrTarget& t, int seconds, std::FILE* in, std::FILE* out);
int test_blocktest(const MgrTarget& t, int seconds, std::FILE* out);
// n users with random names (named false) or test0 ... test<n-1>.
int test_xusers(const MgrTarget& t, int n, bool named, std::FILE* out);

}  // namespace boxctl
