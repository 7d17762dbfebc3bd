// hook.h - quarnhook, the re-injector.
//
// An alias or forward file names it as a delivery program with rewrite
// options ("|quarnhook -f<*@old><*@new>"); the SMTP server starts it with
// the message on standard input and the envelope in MAILFROM and RCPTTO.
// It rewrites the envelope sender (-f) and recipient (-r) by wildcard
// patterns and hands the message, unchanged, back to the SMTP server on
// this host (QUARNMTA_PORT of quarn.conf, default 25) as a new message,
// driving the SMTP dialogue as a small state machine.
//
// Its exit code tells the SMTP server what became of the message: kExitOk
// once the server took it, kExitTempFail when the server answered 4xx, was
// silent or could not be reached (the server keeps the message and tries
// again), kExitFail when it refused the message for good (the sender hears
// of it).  Every wait on the server has a limit.  The envelope carries no
// control byte into an SMTP command.
//
//     return hook::hook_main(argc, argv);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace hook {

constexpr const char* kVersion = "30/4/99";
constexpr std::size_t kEnvMax = 1023;    // characters of MAILFROM and RCPTTO
constexpr int kReplyWaitMs = 10 * 1000;  // a reply to a command
constexpr int kMaxStars = 9;

enum class State { S_WELCOME, S_HELO, S_MAIL, S_RCPT, S_DATA, S_BODY, S_DOT, S_QUIT, S_DONE };

// A rewrite option's two patterns: "<pattern1><pattern2>" (the text after
// "-f" or "-r").  False, with the reason in *why, when the option is to be
// ignored.  tmpl is pattern 2 with its stars numbered %1 to %9 and without
// the '>' that closes the option.
struct Rewrite {
    std::string pattern;
    std::string tmpl;
};
bool parse_rewrite(std::string_view option, Rewrite& out, std::string* why = nullptr);

// value rewritten by the option (the text after "-f" or "-r"): matched
// against pattern 1 without regard to case, rebuilt from pattern 2 with the
// text each star took.  A value in angle brackets is matched and rebuilt
// inside them and keeps them.  Unchanged without a match or for an option
// that is ignored.
std::string process(std::string_view value, std::string_view option);

struct HookArgs {
    bool debug = false;
    bool usage = false;  // "-h"
    // The rewrites in the order given: 'f' for the sender, 'r' for the
    // recipient, and the text after the flag.
    std::vector<std::pair<char, std::string>> rules;
};
HookArgs parse_args(int argc, const char* const* argv);

// One re-injection: the dialogue from the greeting to QUIT, with the
// message read from in_fd.  The exit code; what happened is in log.
struct Injection {
    std::string host = "127.0.0.1";
    int port = 25;
    std::string mailfrom;
    std::string rcptto;
    int in_fd = 0;
    int reply_wait_ms = kReplyWaitMs;
    int dot_wait_ms = 0;  // 0: the unit's default for the final dot
};
struct LogLine {
    bool error;
    std::string text;
};
int inject(const Injection& job, std::vector<LogLine>& log);

// The whole program; its exit code.
int hook_main(int argc, char** argv);

}  // namespace hook
