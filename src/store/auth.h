// auth.h - password checks of the POP side and the method table.
//
// The method is the authent_method setting: 0 "brindle" (the built-in word
// check, checkup), 1 "kerberos" (checked as unix_user by the login), 2
// "unix_user" (auth_user), 3 "nt_user" (always fails), 4 "external"
// (authentication processes, in the POP3 server).
//
// auth_user checks a user against his virtual domain's password file when
// his domain has one (vdomain_passwd), else against the system's password
// database, with the system's one-way crypt; accounts without a password
// are always refused.  Accepted logins are cached (1000 buckets, at most
// 3000 entries): the cache keeps a keyed digest of the password (HMAC-MD5
// under a random key of the process), never the password, and forgets a
// user whose real check has just failed, so an old password stops working
// once a wrong one has been tried.
#pragma once

#include <string>

namespace store {

constexpr int kAuthMethods = 5;
constexpr int kAuthBuckets = 1000;
constexpr int kAuthCacheMax = 3000;
constexpr int kAuthMax = 10;  // authentication processes at most
constexpr std::size_t kHomeMax = 511;

// Lower-cases name in place; its id in the table, or -1.
int get_auth_id(std::string& name);
const char* get_auth_name(int id);
// The id of the authent_method setting (-1 for an unknown name).
int auth_method_id();
// authent_number, at most 10.
int max_auth();

// Method 0: the user name begins with builtin_auth_word and the password is
// that word.  Nobody while the setting is empty.
int checkup(const char* user, const char* password);
// Method 2: 1 when the password is right, with home, uid and gid filled in.
int auth_user(const char* user, const char* password, std::string& home, int& uid, int& gid);
// The real check without the cache.
int auth_user_apop(const char* user, const char* password, std::string& home, int& uid, int& gid);
// Method 3: always 0.
int auth_lookup(const char* user, const char* password);

struct vpasswd {
    std::string pw_name, pw_passwd, pw_gecos, pw_dir, pw_shell;
    int pw_uid = -1;
    int pw_gid = -1;
};
// The password entry of a user: from his domain's password file (uid and
// gid the file's owner and group, or force_uid/force_gid), else from the
// system.  False when there is no such user.
bool vgetpwnam(const std::string& user, vpasswd& out);

// Empties the cache (the POP3 server calls it once a day).
void auth_user_cache_free();
// Entries in the cache, for reports and tests.
int auth_cache_count();
// Whether user has an entry, for tests.
bool auth_cache_has(const std::string& user);
// Forgets the cache and draws a new key.
void auth_reset_for_test();

}  // namespace store
