// mailid.h - the identity file /etc/mail_server.id.
//
// Tells every program the name of its settings file and how to name the
// product.  Read once per process.  The fixed directory /etc can be moved for
// tests with the environment variable QUARN_ETC (a directory); every fixed
// /etc path of the suite is built with mailid_root so that it follows.
//
// The other fixed system paths (/usr/local, /usr/sbin, /var/run ...) lie
// under one root prefix, the environment variable QUARN_ROOT (a directory;
// none when it is not set), and /etc moves with it unless QUARN_ETC names
// its place: an installation made under a root prefix never touches the
// machine's own files.
#pragma once

#include <string>
#include <string_view>

namespace qn {

constexpr int MID_CONFIG = 0;
constexpr int MID_NAME = 1;
constexpr int MID_NAME_LOWER = 2;
constexpr int MID_URL = 3;
constexpr int MID_SUPPORT_URL = 7;
constexpr int MID_SUPPORT_EMAIL = 8;
constexpr int MID_UPDATES_URL = 9;

int mailid_init();
const char* mailid_config();                // "/etc/" + config value
const char* mailid_get(int index);          // "" for a negative or unknown index
const char* mailid_root(const char* name);  // "/etc/" + name

// QUARN_ROOT without its trailing '/', "" when it is not set.
std::string sys_root();
// An absolute system path under the root prefix ("/usr/sbin" becomes
// "<root>/usr/sbin").
std::string sys_path(std::string_view abs);

// 1 when the identity file names the product itself ("Quarn", any case):
// programs then use their product wording, else neutral wording.
int mailid_is_product();

// Forgets what was read, so the next call reads the file again; for tests.
void mailid_reset_for_test();

}  // namespace qn
