// qnsvr.h - the list server's remote-administration port, and the waits
// that serve it.
//
// An outside administration tool connects to quarncast_port (7111), is
// greeted "hash <challenge>", answers with "password <lib_hash of the
// administration password and the challenge>" and may then stop the server
// ("shutdown") or take every log line live ("sendlog <answer>").  The port
// is built on the suite's shared port (shared/adminport.h): requests are
// read without waiting and assembled across passes, each challenge answers
// once, only administration addresses (manager_ip_address, every line of
// it, and the host's own addresses) are served, and wrong answers are
// counted per peer address.
//
// The port is served only while the list server waits: every wait of the
// process goes through this unit, which polls the port's sockets (and the
// sync workers' descriptor) beside whatever the wait is for.
//
//     cast::qnsvr_init(cast::admin_port());
//     cast::qnsvr_sleep(1);                      // between one and two seconds
//     if (cast::qnsvr_wait_fd(sock, POLLIN, 10000)) ...   // a reply has come
//     int err = cast::qnsvr_wait_sync(fd, true);  // fdatasync without stalling
#pragma once

#include <poll.h>

#include <string>
#include <string_view>

#include "shared/adminport.h"

namespace cast {

constexpr int kPortSlots = 20;            // the listener and 19 clients
constexpr std::size_t kRequestMax = 923;  // characters of one request line
constexpr int kByteWaitMs = 10000;        // silence allowed inside a line
constexpr int kListenAttempts = 30;
constexpr int kListenRetrySeconds = 5;
constexpr int kPortBacklog = 25;
constexpr int kPasswordGuesses = 10;  // wrong answers per peer and hour before refusal
constexpr int kSendlogGuesses = 20;
constexpr int kGuessWindow = 3600;
constexpr int kRequestWords = 10;  // token_split limit: five words

// Opens the listener: up to 30 attempts 5 seconds apart.  True on success.
bool qnsvr_init(int port);
bool qnsvr_listening();
void qnsvr_close();
// Serves the port until the clock's seconds have gone past the given count
// since the call began (a wait of one to two seconds for 1), or until a stop
// is asked for.  Without a listener it is a plain wait.
void qnsvr_sleep(int seconds);
// Serves what the port has ready now, without waiting.
void qnsvr_serve_now();
// Waits up to timeout_ms for events on fd, serving the port meanwhile: true
// when fd is ready (or in error), false when the time ran out or a stop was
// asked for (the exit request file is looked for every 5 seconds).
bool qnsvr_wait_fd(int fd, short events, int timeout_ms);
// Has the sync workers sync fd and waits for them, serving the port
// meanwhile: 0, or the error of the call.
int qnsvr_wait_sync(int fd, bool datasync);

// Copies a log line to every client that asked for the live log.
void svr_log(const std::string& line);
// One request line of slot.
void do_request(int slot, std::string_view line);
void do_close(int slot);

qn::AdminPort* qnsvr_port();
// Tests: what the listener's retries wait with (a real sleep by default).
void qnsvr_set_sleeper(void (*sleeper)(int seconds));
void qnsvr_reset_for_test();

}  // namespace cast
