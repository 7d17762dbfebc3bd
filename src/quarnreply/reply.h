// reply.h - quarnreply, the auto-responder.
//
// An alias or forward file names it as a delivery program ("|quarnreply
// reply-file options"); the SMTP server starts it once per delivered
// message with the message on standard input and the envelope in MAILFROM
// and RCPTTO.  It answers the envelope sender with the reply file, through
// the SMTP server, with an empty reverse path, unless the message is a
// bounce, comes from a list, is bulk or other automatic mail, or (with
// keep_history) the sender was answered within history_timeout days.
//
// It runs beside a delivered copy of the message, so a failure of its own
// never bounces the original: it ends with kExitOk and a log line where
// trying again cannot help (nobody to answer, a refused reply recipient, a
// missing reply file) and with kExitTempFail only where it can (the SMTP
// server cannot be reached, is silent or answers 4xx).  The history is
// written only once a reply was sent, so a retried run still answers; its
// files are named from RCPTTO alone, never from a header, and are rewritten
// through a new file and a rename.  Settings come from quarnreply.conf
// under /etc (QUARN_ETC); the message's header is outside input and is read
// in bounded lines.
//
//     return reply::reply_main(argc, argv);
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace reply {

constexpr const char* kVersion = "31Jan2002";
constexpr const char* kConfName = "quarnreply.conf";
constexpr std::size_t kValueMax = 499;     // characters of a setting or a header text
constexpr std::size_t kInLineMax = 1998;   // characters read of one message line
constexpr std::size_t kWordMax = 100;      // characters of an address taken as a word
constexpr std::size_t kHistPathMax = 499;  // characters of a history file name
constexpr std::size_t kHistLineMax = 498;  // characters read of one history line
constexpr const char* kDefaultSubject = "Auto-Responder";

struct ReplyConf {
    std::string smtphost = "127.0.0.1";
    int smtpport = 25;
    std::string bind_out;
    std::vector<std::string> ignore_if_from;
    std::vector<std::string> ignore_if_header;
    bool keep_history = false;
    long history_timeout = 0;  // days
    std::string history_path;
};
// The settings of a quarnreply.conf text: lines of a key (exact case) and
// its first word; other lines are passed over.
ReplyConf parse_conf(std::string_view text);

struct ReplyArgs {
    bool debug = false;
    bool hasheader = false;
    bool echo = false;
    std::string subject = kDefaultSubject;
    std::string from;  // empty: autoresponder@<this host>
    std::vector<std::string> files;
    bool usage = false;  // "-h": the usage text only
};
ReplyArgs parse_args(int argc, const char* const* argv);

// The address of a header value: the first "<...>" outside double quotes,
// else the first word (at most kWordMax characters) in angle brackets;
// "<>" for an empty value.
std::string fix_email(std::string_view value);
// The envelope form of an address for RCPT TO; "" with *error set when it
// cannot be made, "<>" when it has no at sign.
std::string fix_email_envelope(std::string_view text, std::string* error);

// What the header of the incoming message says.
struct MsgInfo {
    bool have_to = false, have_rcptto = false, have_from = false, have_sender = false,
         have_replyto = false, have_returnpath = false, have_subject = false;
    std::string to, xrcptto, from, sender, replyto, returnpath;  // addresses
    std::string from_text, subject_text;  // the texts after the colon, unchanged
    bool bounce = false;
    std::vector<std::string> reasons;  // why it is not to be answered
};

// Reads the message line by line: the header is looked at, the body only
// read.  Each line is given without its line end.
class HeaderReader {
  public:
    explicit HeaderReader(const ReplyConf& conf) : conf_(conf) {}
    // false once the message has ended (a line ".").
    bool line(std::string_view text);
    const MsgInfo& info() const { return info_; }

  private:
    void header(std::string_view text);
    const ReplyConf& conf_;
    MsgInfo info_;
    bool in_header_ = true;
};

// The decision for one message.
struct Decision {
    bool answer = false;
    std::string reply_to;             // the address answered, as found
    std::vector<std::string> errors;  // error lines to log
    std::vector<std::string> debug;   // debug lines to log
};
// mailfrom: MAILFROM, or null when the variable is not set.
Decision decide(const MsgInfo& m, const ReplyConf& conf, const char* mailfrom);

// The history file of user (RCPTTO) below dir, its directories made as
// needed (with make_dirs); "" with *why set when the name is refused.
std::string history_file(const std::string& dir, std::string_view user, bool make_dirs,
                         std::string* why);
// Whether addr was answered within days of now, by the file.
bool history_answered(const std::string& file, std::string_view addr, long days, time_t now);
// Records that addr was answered at now; lines older than days are dropped
// on the way.  The file is replaced through a new file and a rename.
bool history_add(const std::string& file, std::string_view addr, long days, time_t now,
                 std::string* why);

// The conversation that sends the reply: the reply file (reply_fd) as the
// body of a message to envelope, with the header the options ask for.
// kExitOk once the server took it (*sent set), kExitOk with log lines
// where trying again cannot help, kExitTempFail where it can.
struct SendJob {
    const ReplyConf* conf = nullptr;
    const ReplyArgs* args = nullptr;
    const MsgInfo* msg = nullptr;
    std::string reply_to;  // the answered address, for the To line
    std::string envelope;  // ... for RCPT TO
    int reply_fd = -1;
    int reply_wait_ms = 0;  // 0: the unit's defaults
    int dot_wait_ms = 0;
};
int send_reply(const SendJob& job, bool* sent, std::vector<std::string>& errors);

// The whole program; its exit code.
int reply_main(int argc, char** argv);

}  // namespace reply
