// mtactl.h - quarnmtactl, the SMTP server's control client.
//
// One short run per command: connect to the SMTP port, ask for a challenge
// with XTRAUTH after the greeting, send one control line "xquarnctl <answer>
// <command> ..." whose answer is lib_hash of the administration password
// and the challenge, send "quit", and print whatever the server says until
// it closes the connection.  The tool can also play an SMTP script file
// (".msc"), send a file's bytes as one message (".bin"), test a recipient
// (testrcpt) and pass a raw line (smtp).
//
// Settings come from a scan of the settings file for three keys
// (smtp_port, work_path, quarnmtactl_host); the password from ctlpass.dat
// in the work directory, asked for (without echo on a terminal) and stored
// when there is none, unless -passwd gives it.
//
// Every wait on the server is bounded: a connection attempt, every reply
// and the listing after the command end when the server has been silent for
// the idle limit (a log session, "sendlog", reads on until the server closes
// or the program is interrupted).  Control bytes the server sends are not
// passed to the terminal.
//
//     return mtactl::mtactl_main(argc, argv);
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace mtactl {

constexpr std::size_t kHostMax = 199;   // characters of a host name
constexpr std::size_t kPassMax = 199;   // characters of a password
constexpr std::size_t kPathMax = 199;   // characters of work_path
constexpr std::size_t kReadMax = 1000;  // bytes of one read
constexpr std::size_t kLineMax = 4096;  // bytes kept of a settings or reply line
constexpr int kIdleLimitMs = 15000;     // silence that ends a wait on the server
constexpr int kConnectLimitMs = 20000;  // a connection attempt
constexpr int kDefaultPort = 25;

// Exit statuses: a completed command (whatever the server answered), the
// settings or the server out of reach, the challenge answer refused.
constexpr int kExitOk = 0;
constexpr int kExitUnreachable = 1;
constexpr int kExitRefused = 2;

struct Options {
    int port = kDefaultPort;
    bool port_given = false;
    std::string host;  // empty: not given
    std::string bind;  // local address of the connection; empty: none
    std::string conf;  // -i file; empty: the identity file's
    std::string passwd;
    bool passwd_given = false;
    bool help = false;
    std::vector<std::string> words;  // the command word and its arguments
};

// The options and the command of the arguments (without the program name,
// the first one already lower-cased).  Options are taken while an argument
// starts with '-' and at least one more follows it; an unknown option word
// is skipped.
Options parse_args(const std::vector<std::string>& args);

// What the settings scan found: only keys at the start of a line, followed
// by a blank or a tab.
struct ConfValues {
    int port = -1;          // -1: no smtp_port line
    std::string work_path;  // the last work_path line's value
    bool has_work = false;
    std::string host;  // the first quarnmtactl_host line's value
};
void scan_settings_line(std::string_view line, ConfValues& v);
ConfValues scan_settings_text(std::string_view text);

// Command words.
bool is_script(std::string_view word);  // longer than 4 and ending ".msc"
bool is_binary(std::string_view word);  // longer than 4 and ending ".bin"
bool is_help(std::string_view word);    // help, or '?' as its first or second character
// The control line: "xquarnctl <answer> " and the words joined by single
// blanks; for "smtp" the following words only.
std::string control_line(int answer, const std::vector<std::string>& words);
// "sendlog" among the words: the server keeps streaming.
bool is_log_session(const std::vector<std::string>& words);

// The wait for the challenge, fed with the server's bytes as they come.
class ChallengeReader {
  public:
    enum class Step { More, SendXtrauth, Token, Refused };
    // Takes bytes; the step they lead to.  SendXtrauth is given once, at the
    // first line beginning with '2'; Token and Refused end the wait.
    Step feed(std::string_view bytes);
    // The end of the connection ends the wait with challenge 0.
    int token() const { return token_; }

  private:
    std::string line_;
    bool asked_ = false;
    int token_ = 0;
    bool done_ = false;
    Step finished_ = Step::More;
};

// True for the line the server refuses a control line's answer with (wrong
// or missing password, or the lock-out of an address).
bool is_refusal(std::string_view line);

// Bytes of the server as the terminal may show them: control bytes other
// than CR, LF and tab are left out.
std::string shown(std::string_view bytes);

// The whole program.
int mtactl_main(int argc, char** argv);

// The help text and the short usage.
void dohelp(std::FILE* out);
void usage(std::FILE* out);

}  // namespace mtactl
