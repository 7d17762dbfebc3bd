// svrport.h - the watchdog's remote-administration port (qnsvr_port,
// default 7110) for the outside administration tool qnadmin.
//
// Only peers whose address matches one of the manager_ip_address wildcards
// (default 127.0.0.1) are served; any other is told "Sorry. You're not
// allowed to connect here." and closed.  A client is greeted with a
// one-use challenge, "hash <n>", and logs in with "password <answer>"
// (lib_hash of the administration password of ctlpass.dat and the
// challenge); nothing else is answered before that.  A wrong answer is
// answered only after a delay of that client's own (the loop goes on), and
// a peer that gave kSvrGuesses wrong answers gets the wrong-password reply,
// unchecked, until kSvrGuessWindow seconds after its last counted one.
// Then the client may start and stop the watched servers, fetch ("send")
// and replace ("save") the settings file, lists.dat and the watch files,
// ask for a file's modification time ("date"), read the end of the
// watchdog's own log ("tail quarn.log n") and follow it live ("sendlog").
//
// Request lines are at most kSvrLineMax characters and kSvrWords words; a
// client silent inside a line, or silent before its login, for
// kSvrReadLimitMs loses its slot.  A saved file is written under a new
// name ("<file>_new"), synced by the disk-sync workers and renamed over the
// old one, and only then answered "ok file saved"; the settings file is
// not replaced by one of fewer than 10 lines.  The port lives in the watch
// loop's poll set (minion.h) and never waits.
//
//     guard::qnsvr_init(port, nolisten);   // once the start-up is over
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qn {
class AdminPort;
}

namespace guard {

constexpr int kSvrSlots = 20;             // the listener's and 19 clients
constexpr std::size_t kSvrLineMax = 998;  // characters of a request line
constexpr std::size_t kSvrWords = 5;      // words of a request taken
constexpr int kSvrReadLimitMs = 60000;    // silence inside a line, or before the login
constexpr int kSvrBacklog = 25;
constexpr int kSvrListenersMax = 64;                  // sendlog clients
constexpr std::size_t kSvrReplyMax = 1000;            // characters of a reply line
constexpr std::size_t kSvrDataMax = 998;              // characters of a data line's text
constexpr std::size_t kSvrFileMax = 4 * 1024 * 1024;  // bytes of a file sent or saved
constexpr int kSvrConfLinesMin = 10;                  // lines of a settings file that may be saved
constexpr int kSvrGuesses = 5;                        // wrong answers of a peer before its lock-out
constexpr int kSvrGuessWindow = 600;                  // seconds a lock-out lasts
constexpr int kSvrPenaltyMs = 2000;                   // the delay of a wrong answer's reply
constexpr std::size_t kSvrHeldLines = 32;             // lines kept while a client's reply waits

// A request line taken apart: at most kSvrWords words (separated by blanks
// and tabs); too_many when there were more.
struct SvrRequest {
    std::vector<std::string> words;
    bool too_many = false;
};
SvrRequest parse_request(std::string_view line);
// The text a request is logged with: a password is never shown, a line
// naming the settings file is shown up to that name.
std::string request_log_text(std::string_view line);
// The file a name of the table stands for ("" for a name not in it).
std::string svr_file_of(const std::string& name);

// Opens the listener and joins the port to the watch loop: 1 when
// listening.
int qnsvr_init(int port, bool nolisten);

// The port itself, and the moment the held replies are due; for tests.
qn::AdminPort* svr_port();
void svr_tick();
void svr_reset_for_test();
// Makes a port without a listener (tests drive it with adopted sockets).
void svr_make_for_test();

}  // namespace guard
