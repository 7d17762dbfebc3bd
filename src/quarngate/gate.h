// gate.h - quarngate, the external authentication program.
//
// The SMTP and POP3 servers start quarngate as their authentication
// process and write one request line at a time on its standard input
// ("check user password ...", "lookup user ...", "search text", "help",
// "exit"); it answers each with one line ("+OK user config 0 attributes",
// "-ERR ...", "-DEAD ..."; a search or help first gives "+DATA" lines).
// The users and their passwords come from the users file "users.dat" of an
// outside news server: lines of user:pass:aux1:aux2:full_name:groups:attrs.
// The whole file is kept in a hash index in memory and built again when the
// file changes (looked at no more than once a second).
//
// Requests and the users file are outside input: a request line is at most
// kLineMax characters (a longer one is read to its end and refused as one
// request, so its tail can never pass for a request of its own), a users
// file line longer than kLineMax is skipped whole, and a user name or
// password holding a control byte is refused before any look-up.  Plain
// passwords are compared exactly, letter case included.  Passwords never
// reach the log; replies and log lines carry no control bytes.
//
//     gate::GateOptions o; o.path = dir;
//     gate::gate_start(o);
//     std::string out; gate::gate_request("check bob secret 127.0.0.1", out);
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gate {

constexpr std::size_t kLineMax = 998;      // characters of a request or users-file line
constexpr std::size_t kInfoMax = 999;      // characters of a user's reply attributes
constexpr int kBuckets = 2000;             // hash buckets of the index
constexpr std::size_t kPoolBlock = 10000;  // bytes of one string-pool block
constexpr int kOpenAttempts = 22;          // a second apart, before "-DEAD"
constexpr char kVersion[] = "1.0c";

// The salted hash's constants: a multiplier, a divisor and a modulus.
constexpr int kHashM = 1103;
constexpr int kHashD = 7;
constexpr int kHashK = 999983;

// One user of the users file; its texts live in the index's string pool.
struct USER {
    const char* user = "";  // lower-cased
    const char* pass = "";
    const char* aux1 = "";
    const char* aux2 = "";
    const char* full_name = "";
    const char* groups = "";
    const char* info = "";  // the reply attributes
    USER* next = nullptr;
};

// --- the index ---------------------------------------------------------------

// The bucket of a name: sum of code x 8 x position, modulo kBuckets, >= 0.
int str_hash(std::string_view name);
// The salted hash of a password (32-bit signed arithmetic that wraps).
int pass_hash(int salt, std::string_view password);
// "$1<salt>.<hash>" for a new stored password.
std::string pass_encrypt(std::string_view password, int salt);
// Whether the given password matches the stored value: exactly for a plain
// stored password, by pass_hash for "$1salt.hash"; an empty stored password
// matches nothing.
bool pass_test(std::string_view given, std::string_view stored);

// The reply attributes of a line's fields (the data model's rules).
std::string make_info(std::string_view attrs, std::string_view full_name, std::string_view groups);
// Parses one users-file line (line end already cut) into its fields; false
// for a comment, a line without colons or with fewer than five fields (the
// debug text in why).
struct UserFields {
    std::string user, pass, aux1, aux2, full_name, groups, info;
};
bool parse_user_line(std::string_view line, UserFields& out, const char** why);

// Builds the index from the users file (the reply "-DEAD Unable to open
// %s, %s" in dead when it cannot be opened after its attempts): 1 or 0.
int build_index(std::string* dead);
// Releases every record and the pool.
void free_index();
// Whether the users file changed since the index was built (looked at no
// more than once a second); the first call after the start only notes.
bool has_changed();
// The user's attributes into info; with password, the password must match
// too.  1 found (and matched), 0 not.
int db_check(std::string_view user, const char* password, std::string& info);
// "user attributes" of every match, in bucket order.
int auth_search(std::string_view text, std::vector<std::string>& found);
// Records in the index.
int index_size();

// --- the program ---------------------------------------------------------------

struct GateOptions {
    bool debug = false;
    std::string path;  // -path: directory of the users file and the log
};

// The users file and the log file of the options (settings files consulted
// as the data model says).
std::string users_path();
std::string log_path();
// Takes the options, notes the users file's time and builds the index: 1,
// or 0 after the "-DEAD" line went to out.
int gate_start(const GateOptions& o, std::string* out = nullptr);
// Answers one request line: its reply lines (each ended by LF) are
// appended to out.  false when the program is to end after them.
bool gate_request(std::string_view line, std::string& out);
// Serves the line protocol on fd in until its end or an ending request,
// writing replies to fd out.
int gate_serve(int in, int out);
// The whole program: options, one-shot commands, or serving.
int gate_main(int argc, char** argv);
// Writes one line to the log (the Part's form "%d %s %s").
void gate_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void gate_debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Forgets the index, the options and the change check; for tests.
void gate_reset_for_test();

}  // namespace gate
