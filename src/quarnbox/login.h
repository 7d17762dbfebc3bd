// login.h - the POP3 login: USER, PASS (and the password step of APOP),
// the guess bar, the post-login checks and the recent-login record.
//
// USER checks and converts the name (virtual domains), PASS paces the
// attempts, consults the guess bar and checks the password by the
// configured method; other_checks then refuses a second login of the same
// user, registers new users in the user index, resolves the bin and drop
// paths, checks the disk space, takes the session locks and bursts the drop
// file into the store.  A drop file that is locked by someone else leaves
// the session waiting (S_LCKWAIT); the dispatcher calls other_checks again
// from later passes until the lock is taken.
//
// A user name reaches paths (drop file, bin directory, lock files), so every
// name is checked as the delivery side checks it (store::user_name_ok: no
// '/', no "..", no leading '.', no NUL or control byte), whatever
// allow_dds says.  Every password method counts its failures in the guess
// bar.  Passwords are never logged.
#pragma once

#include <string>

#include "shared/lock.h"

namespace pop {

constexpr int kGuessEntries = 100;
constexpr std::size_t kGuessKeyMax = 100;
constexpr int kGuessLimit = 9;    // more failures than this bar the pair
constexpr int kGuessWindow = 60;  // seconds between failures of one series
constexpr int kPassPace = 4;      // a PASS this soon after the last ...
constexpr int kPassSleep = 10;    // ... waits this long
constexpr int kLockRetrySeconds = 1;

void cmd_user(int c, const char* text);
void cmd_pass(int c, const char* text);
// 1 ready (S_TRANS), 0 refused (replied), -1 handed to a slave, -2 locked.
int other_checks(int c, int reply);
// Puts the channel to wait after other_checks gave -1 (for the slave's
// burst) or -2 (for the drop file's lock, tried again in a second): true
// then, false for any other result (nothing changed).
bool wait_after_checks(int c, int r);

int pass_fail_recent(const char* ip, const char* user);
void pass_fail_add(const char* ip, const char* user);
// 0, or 1 + the channel of another session holding the same user.
int dupl_user(int c);
// 0, or non-zero while the user has a session or an update of QUIT still
// on its way to the disk (1 + the channel of the session).
int cur_user(const char* user);
void check_mixed_case(const char* user, const char* password);

// Releases the session locks of channel c on the drop path drop.
void login_release_locks(int c, const std::string& drop);
// The session locks of channel c, taken away from the channel (which may
// then serve another login) by an update that still needs them.
struct SessionLocks {
    qn::DotlockTry x;
    int flk = -1;
    std::string drop;
};
SessionLocks login_take_locks(int c, const std::string& drop);
void login_release_taken(SessionLocks& l);

void access_init();
void access_add(int c);
void access_rewrite();
std::string get_access_path();

int gcons();
void inc_gcons();

void login_reset_for_test();

}  // namespace pop
