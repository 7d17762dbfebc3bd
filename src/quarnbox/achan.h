// achan.h - the pool of external authentication processes.
//
// With authent_method external, PASS (and APOP) hands the user and
// password to one of up to authent_number authentication processes (for
// example quarngate) through a queue, and the channel waits in T_INAUTH
// until the answer comes.  The loop hands queued requests out (achan_spawn)
// and polls the processes' pipes (achan_poll) on every pass; nothing here
// waits but the synchronous lookup and the manager's pass-through, which
// use the bounded reader of spawn.h.
//
// A user name or password with a blank or a control byte never reaches a
// request line (achan_words_ok).  Good answers are cached for at most an
// hour under a keyed digest of the password (the key is drawn at start-up
// and never leaves the process), never the password itself.  Each process
// slot remembers the generation of the channel it works for, so an answer
// that comes after the client went is dropped.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

namespace pop {

constexpr int kAuthMaxProcs = 10;    // max_auth
constexpr int kAuthQueueMax = 1024;  // checks waiting for a process
constexpr int kAuthBuf = 1000;       // bytes of a process's reply buffer
constexpr int kAuthLineMax = 1000;   // characters of a request line
constexpr int kAcacheMaxAge = 3600;  // seconds a cached answer is good for
constexpr char kAuthVersionEnv[] = "QUARNBOX_VERSION=3.1a";

enum class AuthSlotState { A_INVALID = 0, A_IDLE, A_LOOKUP, A_CHECK, A_EXIT };
using enum AuthSlotState;

// Starts the first process at start-up: 1, or 0 when it cannot be started
// (the server then does not start).  Nothing to do unless the method is
// external.
int achan_first();
// Settings (start-up and every reload): the table grows to authent_number
// slots (at most kAuthMaxProcs), the time-out and the cache are set anew.
void achan_init();
void acache_init();
// Whether a user name and password may go into a request line.
bool achan_words_ok(const std::string& user, const std::string& password);
// Queues a check of the session's user and password: 1 queued, 0 not (the
// login then fails as an authentication-module failure).
int achan_que(int c);
int achan_test();
bool achan_queued();
void achan_spawn();
// Reads replies and time-outs; true when a reply was handled.
bool achan_poll();
void achan_kill(int slot);
void achan_exit_all();
// A cached answer for the user and password: 1 with drop_dir, uid and the
// answer's parameter text filled in, 0 none.
int acache_check(const std::string& user, const std::string& password, std::string& drop_dir,
                 int& uid, std::string& params);
void acache_add(const std::string& user, const std::string& password, const std::string& drop_dir,
                int uid, const std::string& params);
// The cache's hit rate in per cent.
int acache_status();
// Slots started; the table size and the idle processes.
int achan_stats(int& size, int& idle);
// Whether the parameters of an answer allow the session (replies itself
// when not).
int check_authent_params(int c, const std::string& params);
// A blocking lookup of the user's drop path (manager commands, expiry): 1
// with drop_dir and uid filled in.
int achan_lookup(const std::string& user, std::string& drop_dir, int& uid);
// The manager's pass-through: a fresh process gets the line, its answer
// lines go to the channel.
void achan_extra(int c, const std::string& text);

// Tests.
AuthSlotState achan_slot_state(int slot);
pid_t achan_slot_pid(int slot);
void achan_reset_for_test();

}  // namespace pop
