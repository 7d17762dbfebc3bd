// command.h - the mail command parser, the access rules and the moderation
// forwards.
//
// A message to a list's -request address or to the command robot is a
// command mail: each line is a command until a blank line (once a command
// ran), "end", or a word that is no command.  A post to the list address
// is looked at only in its first line with words, which may approve it
// with the list password ("approve <password>"), or join or leave its
// sender instead of being posted.  An "approve <password>" in front of a
// command line approves the command mail: every access test then passes.
//
// The parser (read_commands) reads the lines, keeps the reply lines and
// the message's flags, and hands each command of the table to a runner;
// process_body runs the commands with their handlers (handlers.h) and then
// mails the reply.  The list password and activation cookies never reach
// the log: the lines that carry them are logged with them blanked out.
//
// Access kinds and their rules (lists.dat options): A_POST access_post
// (default "member"), A_JOIN access_join ("anyone"), A_WHO access_who
// ("anyone"), A_GET access_get ("anyone").  A rule is "anyone", "noone",
// "member...", "moderator...", "password..." (nobody passes; the action is
// forwarded to the moderator), or a comma list of address patterns.
// access_block refuses its senders everything.
//
//     cast::process_body(list, f, cast::M_REQUEST, m);
//     std::string why;
//     if (!cast::access_test(list, m, m.h_user, cast::A_POST, why)) ...
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "quarncast/lists.h"
#include "quarncast/message.h"

namespace cast {

constexpr std::size_t kBodyLineMax = 999;    // characters of a body line looked at
constexpr std::size_t kCommandText = 100;    // characters of a line's text
constexpr std::size_t kCommandArgMax = 100;  // characters of an argument
constexpr int kCommandTokens = 100;          // token_split limit: 95 words

enum class Access { A_POST = 0, A_JOIN, A_WHO, A_GET };
using enum Access;

// The commands of the table.
enum class Cmd {
    C_SUBSCRIBE,
    C_UNSUBSCRIBE,
    C_PASSWORD,
    C_HELP,
    C_DIGEST,
    C_HOLIDAY,
    C_WHO,
    C_INDEX,
    C_ACTIVATE,
    C_SEND,
    C_LISTS,
    C_STATUS,
    C_TEST_DIGEST,
    C_TEST_REMOVED,
};
using enum Cmd;

// One command line as the handlers see it.
struct CommandLine {
    std::string text;                // the first 100 characters of the line
    std::vector<std::string> words;  // the first one in lower case
    std::string arg1, arg2;          // the second and third words, cut to 100
};

// The text of washed after its first n words, without the blanks before it.
std::string after_words(std::string_view washed, int n);
// Splits a body line (HTML tags already removed) into a command line.
CommandLine parse_command_line(std::string_view washed);
// The line as it may stand in the log: an approval password or an
// activation cookie among its words is blanked out.
std::string loggable_line(const CommandLine& c);
// The subject as it may stand in the log (the cookie of an activation
// subject blanked out).
std::string loggable_subject(std::string_view subject);

// What one reading of a body did.
struct ReadResult {
    int commands = 0;       // commands of the table run
    bool stopped = false;   // reading stopped before the end of the body
    std::string last_word;  // first word of the last line with words
};
using CommandRunner = std::function<void(Cmd, const CommandLine&)>;

// Reads the commands of the body (f at its first line) for a message sent
// in mode; password is the list's ("" never approves).  Sets m's flags and
// the reply lines, and calls run for every command of the table.
ReadResult read_commands(FILE* f, ScanMode mode, const std::string& password, Msg& m,
                         const CommandRunner& run);
// read_commands with the handlers, then the reply mail.  Always true.
bool process_body(LIST* list, FILE* f, ScanMode mode, Msg& m);

// The unrecognised-command flag, kept across messages.
bool reply_bounce();
void set_reply_bounce(bool on);

// --- access ---------------------------------------------------------------------------
// True when address may do the action; otherwise false with the reason.
bool access_test(LIST* list, const Msg& m, const std::string& address, Access kind,
                 std::string& reason);
// True when the action must go to the moderator instead.
bool access_forward(const LIST* list, const Msg& m, const std::string& sender, Access kind);
// Mails the post (f from m.start) to the moderator for approval.
bool forward_post(LIST* list, const Msg& m, FILE* post);
// Mails a prepared join request for address to the moderator.
bool forward_subscribe(LIST* list, const std::string& sender, const std::string& name,
                       const std::string& address);

void command_reset_for_test();

}  // namespace cast
