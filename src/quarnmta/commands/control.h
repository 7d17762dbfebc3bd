// control.h - the control extension.
//
// Administrators drive the running server over its own SMTP port, before
// or without HELO: XTRAUTH hands out a challenge token, and XQUARNCTL
// carries the challenge answer (lib_hash of the administration password of
// ctlpass.dat and the token) with one control subcommand of the control
// client quarnmtactl: status, queue and channel listings, reloads, log
// levels, stops.  Replies are control-channel lines of the log core
// ("+OK", "-ERR", "+DATA" and listings).
//
// The password guards the whole server, so it is taken carefully:
//   - every token comes from the system's random source (1 to
//     kCtlSeedMax, all that lib_hash and the client's "token %d" carry)
//     and is good for one answer: each XQUARNCTL uses the token up, right
//     or wrong, and an answer without a fresh token is refused;
//   - a token counts as a wrong answer from the moment it is handed out
//     until it is answered right, so that asking for token after token
//     (to wait for one whose answer was overheard) runs into the lock-out
//     as fast as guessing does;
//   - the password itself is taken in clear only from a loopback peer;
//   - wrong answers count per client address, and an address with more
//     than kCtlFailMax of them within kCtlFailWindow seconds of its last
//     one is refused outright, so that no outsider can lock the
//     administrator out from another address;
//   - the password, the "authencode" password and the arguments of the
//     "user_" pass-throughs are masked in the command log and the data
//     log (ctl_hidden_args);
//   - "killq" removes only the queue pair whose decimal number it is given
//     ("killq abc" is refused, not taken for pair 0);
//   - arguments that name files are confined: "dumpstats" takes a day
//     (DDMM), "readraw" a name pattern inside the spool directories,
//     "varaviz_test" names below the work directory.
#pragma once

#include <string>

namespace mta {

constexpr int kCtlSeedMax = 2147483647;  // tokens are 1 to this
constexpr int kCtlFailMax = 10;          // more wrong answers than this lock an address out
constexpr long kCtlFailWindow = 3600;    // ... until this long after its last one
constexpr int kCtlFailAddrs = 1000;      // addresses whose failures are remembered
constexpr int kCtlHoldMax = 600;         // seconds of "sleep" and "pause" at the most
constexpr int kCtlListMax = 500;         // values "config" shows
constexpr size_t kCtlPatternMax = 250;   // characters of a "config" pattern
constexpr size_t kCtlRulesMax = 99;      // characters of a "varaviz_test" rules name
constexpr size_t kCtlCodecMax = 1000;    // bytes "decode" and "loopcode" decode into
constexpr size_t kCtlNameMax = 255;      // characters of a file-name argument

void cmd_xtrauth(int c);
// p1 the password or challenge answer, p2 the subcommand, p3 and p4 its
// arguments (p4 also holds any further words, joined by blanks).
void cmd_quarnctl(int c, const char* p1, const char* p2, const char* p3, const char* p4);

// The subcommand "rcpt" for a local user without aliases: asks the
// user-lookup method where the mail of user@domain would go; the answer
// comes to cmd_tellrcpt_ret, at once or (authentication processes) later
// with the channel paused meanwhile.
void cmd_tellrcpt(int c, const char* user, const char* domain);
void cmd_tellrcpt_ret(int c, const char* answer);

// Which arguments of a subcommand carry a secret and are masked in the
// logs: CTL_HIDE_P3 and CTL_HIDE_P4 bits.
constexpr int CTL_HIDE_P3 = 0x01;
constexpr int CTL_HIDE_P4 = 0x02;
int ctl_hidden_args(const std::string& sub);

// With more than one loop the subcommands work on the first loop's state
// (the queue, the send slots, the channels, the settings, the statistics),
// so a worker that receives XTRAUTH or XQUARNCTL hands the whole
// connection to the first loop, which takes it as a channel of its own in
// the state the worker had it and runs the command line there.  The worker
// pauses the channel, waits for the replies it owes to leave, and sends
// the socket with the session (LoopMsg::Control); the first loop answers
// whether it took it.  Taken, the worker lets the channel go without a
// word; refused (or unsent), it answers the command with a temporary error
// and goes on.  Bounded against a flood: kCtlHandPending hand-overs wait
// per worker, kCtlAdoptMax sessions live in the first loop at once, and a
// session with a mail transaction open stays where it is.
constexpr int kCtlHandPending = 32;
constexpr int kCtlAdoptMax = 100;
constexpr int kCtlHandWaitSecs = 10;  // for the replies to leave, and for the answer
// Every loop's start-up: registers the handler of LoopMsg::Control (once;
// the first pass's background step does it when start-up did not).
void control_loops_init();
// Every pass (the command processor's background): sends the hand-overs
// whose channels are ready.
void control_background();

}  // namespace mta
