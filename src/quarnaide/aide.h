// aide.h - quarnaide, the mailbox maintenance slave.
//
// The POP3 server starts quarnaide as a pooled child with a pipe on each of
// its standard input and output, and hands it the two slow jobs of the
// mailbox store so that its loop never waits on them:
//
//   "burst <drop path> <user>"   the drop file is taken over and stored in
//                                the user's bins and message index;
//                                "+OK <user> Burst done" / "-ERR Burst error: <why>"
//   "expire <drop path> <user> size <bytes> age <days>"
//                                messages at least that large and older
//                                than that (by their Date header) are
//                                removed, the store rewritten and compacted,
//                                and a notice appended to the drop file;
//                                "+OK <msgs> <kbytes> <user> Expire done" /
//                                "-ERR Expire error: <why>"
//   "exit"                       ends the program (no reply).
//
// Anything else is answered "-ERR <user> Invalid command: <word>".  Every
// request gets exactly one reply line, ended by LF and flushed at once.
//
// Each request builds its own session record and lets it go again; the
// drop file is taken over under the delivery side's locks by the store
// (mdrop_check), and the expiry notice is appended to the drop file under
// the same two locks, as a message of its own after its "From " line, so
// the next burst takes it in.  User names and drop paths come from the
// server, but are still checked before they reach a path: a user name the
// store refuses, a path with a control byte or too long a word, is refused
// with its "-ERR" reply.
#pragma once

#include <ctime>
#include <list>
#include <string>
#include <string_view>

#include "store/idxfile.h"
#include "store/qbtypes.h"

namespace aide {

constexpr char kAideVersion[] = "3.1a";
constexpr char kAidePlatform[] = "Linux";
constexpr char kAideBuildDate[] = __DATE__;

constexpr std::size_t kRequestMax = 1023;   // characters of a request line
constexpr std::size_t kReasonMax = 200;     // characters of a failure reason
constexpr std::size_t kSummaryMax = 19999;  // characters of one message's summary
constexpr std::size_t kSummaryLineMax = 5000;
constexpr std::size_t kHeaderLineMax = 4999;  // characters of a header line looked at
constexpr std::size_t kTemplateLineMax = 4999;

// The summaries of the expired messages, the last expired first.
using str_node = std::list<std::string>;

// 1 done; 0 failed with the reason in reason.
int burst(const std::string& user, const std::string& drop, std::string& reason);
// The counts of a finished expiry.
struct ExpireResult {
    int msgs = 0;         // messages expired
    long long bytes = 0;  // their sizes
    int kbytes() const { return static_cast<int>((bytes + 1023) / 1024); }
};
int expire(const std::string& user, const std::string& drop, const std::string& params,
           std::string& reason, ExpireResult& result);

// Loads the session's current message index (msg.idx): 1, or 0.
using store::get_msgidx;
// Appends the expiry notice to the session's drop file under its locks.
void log_to_drop(store::pop3chan& p, const str_node& summaries, int count);
// The notice's date text, "Sun, 05 Jan 2004 10:00:00 GMT".
std::string makeRFCdate(const struct tm& t);
// Appends one header line (cut at its LF, then its CR, at most 5000
// characters) and a blank to the summary, never past kSummaryMax.
void merge_nolfcr(std::string& summary, std::string_view line);

// Fills a fresh session record for a request: user, drop path, the bin
// directory and the encoded user name as the POP3 server's login makes
// them.  false when the user name or the drop path may not be used.
bool slave_session(store::pop3chan& p, const std::string& user, const std::string& drop);

// Answers one request line into reply (ended by LF; empty for "exit"):
// false when the program is to end.
bool aide_request(std::string_view line, std::string& reply);
// Start-up: settings (settings file, or the identity file's when empty),
// logs, bulletins and the mail group.  0, or the exit status of a failed
// start.
int aide_start(const char* settings_file);
// The request loop on the two descriptors; the exit status.
int aide_serve(int in, int out);
int aide_main(int argc, char** argv);

}  // namespace aide
