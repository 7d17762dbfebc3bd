// tcpclient.h - the small blocking TCP client of the companion programs.
//
// The auto-responder (quarnreply), the submission command (quarnsubmit) and
// the re-injector (quarnhook) each hold one SMTP conversation with the
// SMTP server and then end.  They share this unit: open a connection, write
// a formatted command, read the server's replies, fix line ends, keep a
// debug trace, and relay standard input and output to the SMTP port (the
// submission command's "-bs").
//
//     std::string host = "127.0.0.1";
//     int s = tcpc::tcp_openx(host, 25, nullptr);
//     if (s < 0) fprintf(stderr, "%s\n", qn::tcperror());
//     tcpc::ReplyReader in(s);
//     std::string line;
//     int code = in.reply(line, tcpc::kReplyWaitMs);   // 220, or a kR* status
//     tcpc::tcp_printf(s, "HELO %s\r\n", tcpc::tcp_hostname());
//
// Every wait on the network has a limit: the connect (kConnectWaitMs), each
// write (kSendWaitMs, through the socket's send time-out) and each reply
// (the caller's limit), so a silent server ends a conversation, never hangs
// it.  Time-outs are measured on the suite's clock.  Writes never raise
// SIGPIPE.  Server replies are bounded where they enter: a reply line keeps
// at most kReplyLineMax characters and at most kReplyBufMax bytes wait
// unframed.  Blocking calls only: every program that uses the unit runs one
// conversation at a time and has no loop to hold up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tcpc {

constexpr std::size_t kHostMax = 190;        // characters of this host's name asked for
constexpr std::size_t kReplyLineMax = 1023;  // characters kept of one reply line
constexpr std::size_t kReplyBufMax = 10240;  // bytes waiting for a line end
constexpr std::size_t kReadChunk = 1000;     // bytes asked of one read of a reply
constexpr std::size_t kRelayChunk = 999;     // bytes relayed by one read
constexpr int kConnectWaitMs = 30 * 1000;    // a connect gives up after this
constexpr int kSendWaitMs = 60 * 1000;       // a write the server does not take
constexpr int kReplyWaitMs = 60 * 1000;      // a reply to a command
constexpr int kDotWaitMs = 10 * 60 * 1000;   // the reply to the final dot (RFC 5321)
constexpr int kRelayWaitMs = 300 * 1000;     // one wait of the relay
constexpr const char* kTraceFile = "quarnsubmit.debug";
constexpr const char* kSaveFile = "x.log";

// The program's debug flag (its "-debug" option); the unit traces commands
// when it is on.
void set_debug(bool on);
bool isdebug();

// Connects to host (a name or dotted quad, lower-cased in place) at port,
// bound to bind_to when that is a non-empty address, within wait_ms.  The
// connected, blocking stream socket, or -1 with the reason for tcperror().
// A name that does not resolve gives -1 without making a socket.
int tcp_openx(std::string& host, int port, const char* bind_to, int wait_ms = kConnectWaitMs);

// Writes the text made from fmt to the socket, all of it (false when the
// socket does not take it all within its send time-out).  In debug mode the
// text is also traced after "--> ".
bool tcp_printf(int sock, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes data, all of it; false as tcp_printf.  Nothing is traced.
bool tcp_write(int sock, std::string_view data);

// Appends the text made from fmt to the trace file in the current
// directory; nothing happens when it cannot be opened.
void xlogit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Appends text to kSaveFile in the current directory.
void debug_save(std::string_view text);

// This host's name (at most kHostMax characters).  When the system cannot
// tell it, prints "tcp: Can't get host name" on standard output and gives
// what the buffer holds.
const char* tcp_hostname();
void tcp_startup();

// A copy of text in which every CR LF pair stays and every other CR or LF
// becomes CR LF.
std::string fix_crlf(std::string_view text);

// The same for text that arrives in pieces: a CR at the end of one piece
// and an LF at the start of the next are one pair.
class CrlfFixer {
  public:
    std::string feed(std::string_view piece);
    // What a CR held back at the very end still owes (CR LF), once.
    std::string finish();

  private:
    bool cr_held_ = false;
};

std::string& mystrlwr(std::string& text);
std::string& mystrupr(std::string& text);

// --- replies ----------------------------------------------------------------

// Results of ReplyReader besides a reply code.
constexpr int kRClosed = -1;   // the server closed the connection
constexpr int kRError = -2;    // the socket failed (errno saved for tcperror)
constexpr int kRTimeout = -3;  // nothing complete within the limit
constexpr int kRGarbled = -4;  // a reply without a three-digit code

// The number at the start of a reply line ("250 ok" gives 250); 0 when the
// line does not begin with three digits followed by the end, a blank or '-'.
int reply_code(std::string_view line);
// Whether the reply line continues on the next ("250-...").
bool reply_continues(std::string_view line);

class ReplyReader {
  public:
    explicit ReplyReader(int fd) : fd_(fd) {}
    // One line without its line end: 1, or kRClosed, kRError, kRTimeout.
    int line(std::string& out, int wait_ms);
    // One whole reply: continuation lines are read and passed over, the
    // last line is put in out and its code returned (200 to 599), or a
    // kR* status.  The limit counts for the whole reply.
    int reply(std::string& out, int wait_ms);

  private:
    int line_until(std::string& out, long long deadline);
    int fd_;
    std::string buf_;
    bool skipping_ = false;  // the rest of an over-long line is dropped
};

// --- data -------------------------------------------------------------------

// The text of a message as SMTP carries it: each line is given without its
// line end and goes out with CR LF, a leading '.' doubled, and end() sends
// the final dot; writes are gathered and go out whole.  After a failed write everything is refused.
class DataOut {
  public:
    explicit DataOut(int sock) : sock_(sock) {}
    bool line(std::string_view text);
    // The final dot, and everything gathered goes out.
    bool end();
    bool flush();
    bool ok() const { return ok_; }

  private:
    int sock_;
    std::string buf_;
    bool ok_ = true;
};

// --- relay ------------------------------------------------------------------

// Relays in_fd to a connection to host:port and the connection's output to
// out_fd, converting the line ends of the input (fix_crlf), until the
// server closes.  When the input ends, the connection is shut for writing
// and the server's last replies are still relayed.  Each wait lasts at most
// wait_ms; a wait that passes while the server owes an answer to input it
// was sent ends the relay, any other only begins the next wait.  0 when the
// relay ran; kRClosed when no connection could be made (reported on
// standard error), kRTimeout for a silent server.  Debug lines go to out_fd.
int do_pipe(std::string host, int port, int in_fd = 0, int out_fd = 1, int wait_ms = kRelayWaitMs);

// Forgets the debug flag and the host name; for tests.
void tcpclient_reset_for_test();

}  // namespace tcpc
