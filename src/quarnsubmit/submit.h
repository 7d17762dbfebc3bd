// submit.h - quarnsubmit, the suite's mail-submission command.
//
// Installed in place of the system's submission command, so that local
// programs that call it with its usual options hand their mail to the SMTP
// server.  One run reads a message on standard input, completes its header
// (a From line when it has none, a To line of the command-line recipients
// when it has none, Bcc lines dropped), spools it to a private file and
// sends it by SMTP to QUARNMTA_PORT of the -host host or this host.  It
// also answers the queue and alias commands and the daemon mode of the
// command it replaces with fixed behaviour, and relays standard input and
// output to the SMTP port ("-bs").
//
// Nothing is reported as success that was not: every reply is checked, a
// failure says why on standard error and exits non-zero (kExitTempFail when
// trying again later may help), and a message that was not handed over to
// every recipient stays in its spool file, whose path is printed; it
// belongs to the caller and nothing retries it.  Lines are kept whole.
// Addresses carry no control byte into an SMTP command.
//
//     return submit::submit_main(argc, argv);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace submit {

constexpr const char* kVersion = "2.9e";
constexpr std::size_t kMaxRcpts = 1000;   // recipients of one message
constexpr std::size_t kHostArgMax = 100;  // characters of a -host value
constexpr const char* kPidFile = "/var/run/quarnsubmit.pid";
constexpr const char* kCallLog = "quarnsubmit.log";  // in the installation directory
constexpr const char* kNoBody = "[message did not contain a body]";

// What a run does, decided by its name and the first argument that acts.
enum class Mode { send, daemon, help, queue, aliases, relay };

struct Args {
    Mode mode = Mode::send;
    std::string host;  // "-host"; empty: this host
    bool debug = false;
    bool take_headers = false;  // "-t"
    bool dots_end = true;       // no "-i" / "-oi"
    bool have_sender = false;   // "-f"
    std::string sender;
    bool have_mailfrom = false;  // "-mailfrom"
    std::string mailfrom;
    std::vector<std::string> rcpts;  // arguments as given
};

// Reads the arguments from left to right (argv[0] is the program's name);
// the first that acts ("-bd", "-help", "-bq", "-bi", "-bs") ends the scan.
Args parse_args(int argc, const char* const* argv);

// The address of a text: the first blank-separated word that contains an
// at sign (from '<' to '>' when it begins with '<'), in angle brackets;
// without such a word the whole text in angle brackets unless it begins
// with '<'; "<>" for an empty text.
std::string fix_email(std::string_view text);

// The addresses of one To, Cc or Bcc line (skip_name: the text up to the
// first ':' is the header's name) or of a continuation line, appended to
// out in angle brackets: comments and quoted display names are passed over,
// an angle address stands for its display name, group names are dropped;
// a word counts when it holds an at sign, or, when the line holds none,
// every word counts.
void add_addr(std::string_view line, bool skip_name, std::vector<std::string>& out);

// The header scan: takes the message line by line and gives the text to
// spool, each line ended by LF.
class Spooler {
  public:
    // take_headers: the To, Cc and Bcc addresses are recipients; dots_end: a
    // line "." ends the message; sender: the From address in angle brackets;
    // cmdline: the command-line recipients for an added To line.
    Spooler(bool take_headers, bool dots_end, std::string sender, std::vector<std::string> cmdline);
    // Appends what the line gives to out; false when it ended the message.
    bool feed(std::string_view line, std::string& out);
    // Appends what the end of the message gives.
    void finish(std::string& out);
    const std::vector<std::string>& header_rcpts() const { return rcpts_; }

  private:
    void end_header(std::string& out);

    bool take_headers_;
    bool dots_end_;
    std::string sender_;
    std::vector<std::string> cmdline_;
    std::vector<std::string> rcpts_;
    bool in_header_ = true;
    bool had_from_ = false;
    bool had_to_ = false;
    bool body_text_ = false;
    bool in_bcc_ = false;      // the current header is a Bcc line
    bool in_address_ = false;  // ... a To, Cc or Bcc line
};

// The conversation with the SMTP server, from the greeting to QUIT.
struct SendJob {
    std::string host;
    int port = 25;
    std::string helo;      // the HELO name
    std::string mailfrom;  // envelope sender, in angle brackets
    std::vector<std::string> rcpts;
    int spool_fd = -1;      // the spooled message, read from its start
    int reply_wait_ms = 0;  // 0: the unit's defaults
    int dot_wait_ms = 0;
};
struct SendResult {
    int status = 0;  // exit code: 0, kExitFail or kExitTempFail
    std::size_t accepted = 0;
    std::vector<std::string> why;  // lines for standard error
};
SendResult send_message(const SendJob& job);

// The sender of a run: the caller's login name (or "UID_%04d") or the -f
// text, with "@" and a domain added when it has none (this host's name when
// it holds a dot, else host_domain when set, else this host's name).
std::string make_sender(const Args& a, unsigned uid, std::string_view hostname,
                        std::string_view host_domain);
// The domain of the sender for HELO, or hostname when it has none.
std::string helo_name(std::string_view sender, std::string_view hostname);

// Writes the pid file through a new file and a rename; false on failure.
bool write_pidfile(const std::string& path, int pid);

// The whole program; its exit code.
int submit_main(int argc, char** argv);

}  // namespace submit
