// ask.h - how qnsetup talks to its administrator: questions, messages, the
// log "qnsetup.log", and the commands it runs.
//
// Questions print "<text> [<default>] ? " and read one line of at most
// kAnswerMax characters from standard input (the rest of a longer line is
// dropped), cut at its first CR or LF; an empty answer takes the default.
// Each is logged as "Asked (<text>) answer (<answer>)" on one line, the
// text without the line ends around it; a secret's answer is logged as
// kMasked.  Answers that hold a control character are refused and the
// question asked again.  When standard input ends, the installer says so
// and ends with status 1 (Dialogue::end_on_eof; tests take the default
// instead).
//
// xpmsg prints a message and appends it to the log, xmsg only appends it,
// log_error prints "Error: " and the text (the store library's error lines
// come here too).  send_cmd runs a program with an argument vector, never
// through a shell, with /dev/null as its standard input (so that it cannot
// eat the answers meant for the installer), and waits for it.
//
//     std::string dir = user_path_ask("Where shall we install it", "/usr/local/quarn");
//     if (user_ok("Shall I start it now", 1)) send_cmd({"/bin/sh", script});
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qnsetup {

constexpr std::size_t kAnswerMax = 2998;
constexpr const char* kLogName = "qnsetup.log";
constexpr const char* kMasked = "********";
constexpr int kNoDefault = -99;   // user_ok without a default
constexpr int kExitNoAnswer = 1;  // standard input ended before the dialogue did

struct Dialogue {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    std::FILE* log = nullptr;
    bool end_on_eof = true;
    bool at_eof = false;
};
Dialogue& dialogue();

// Creates the log anew (mode 0600) and makes it the one written; false
// when it cannot be made (messages are then printed only).
bool log_open(const char* path);
void log_close();

void xpmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void xmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints "<what>: <system error text>" for the current errno, and logs it.
void sys_error(const std::string& what);

// The questions.  user_ask refuses the answers yes, YES, no, NO, y and n.
std::string user_ask(const std::string& text, const std::string& dflt);
// As user_ask, the answer logged masked.
std::string user_secret_ask(const std::string& text, const std::string& dflt);
// As user_ask; an answer with a blank or tab inside is refused.
std::string user_path_ask(const std::string& text, const std::string& dflt);
inline std::string muser_ask(const std::string& text, const std::string& dflt) {
    return user_path_ask(text, dflt);
}
// A number up to max; the yes/no words and larger values are refused.
int user_int_ask(const std::string& text, int dflt, int max);
// 1 yes, 0 no: an answer holding 'y' is yes; an answer holding
// "nodefault" gives kNoDefault; dflt is 1, 0 or kNoDefault.
int user_ok(const std::string& text, int dflt);
// Waits for one character (the end of the run).
void wait_key();

// Runs argv[0] with the arguments and waits; "Spawn (<words>)" is printed
// first.  The exit status, or -1 when the program could not be started.
int send_cmd(const std::vector<std::string>& argv);

// A question's text: fmt with its one or two "%s" filled in.
std::string question_text(const char* fmt, const std::string& a, const std::string& b = "");

// Text without the line ends and blanks at its ends, for the log.
std::string log_text(std::string_view text);
// True for an answer the user_ask family refuses as a yes or no word.
bool is_yes_no_word(std::string_view answer);
// True when text holds a blank or tab with more text after it (blanks at
// the ends do not count).
bool has_inner_blank(std::string_view text);

}  // namespace qnsetup
