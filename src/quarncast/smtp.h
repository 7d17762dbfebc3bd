// smtp.h - the list server's SMTP client: every mail it sends goes to one
// SMTP server (quarncast_smtp_host, by default 127.0.0.1 port 25).
//
// email_message sends one prepared message to a set of recipients: one
// transaction per recipient with a personal X-listMember header (and with
// the list's to_user a personal To header), or, with the list's
// send_faster, transactions of up to 100 recipients.  It reads every reply
// and acts on it:
//   - EHLO first, HELO when the server refuses EHLO with 5xx; the RCPT
//     commands of a transaction go out together only when the server
//     announced PIPELINING, else one at a time;
//   - a refused MAIL or DATA ends that transaction (no line of the message
//     is ever sent as a command); 5xx to MAIL gives the mail up;
//   - a recipient refused with 4xx, and the recipients of a transaction whose
//     DATA or end of data was refused with 4xx, are kept in a copy for a
//     retry (retry.h), as are all recipients not yet served when the server
//     cannot be reached or the connection is lost three times;
//   - 5xx to RCPT drops that recipient (550 also puts it on the refused list
//     that bounce handling reads), 5xx to DATA or the end of data is logged:
//     the copy was not sent.
// While sending it puts the list's footers before the MIME boundary that
// closes the plain-text or HTML part (or after the last line), replaces
// template variables with body_template, dot-stuffs every line that begins
// with '.', and every wait (connect, each reply, each write) has a limit and
// serves the administration port.  The exit request file is looked for every
// 5 seconds; a stop keeps what is not yet sent for the next start.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "quarncast/users.h"
#include "quarncast/util.h"

namespace cast {

struct LIST;

constexpr int kBatch = 100;                  // recipients of one batched transaction
constexpr std::size_t kOutBuf = 30000;       // bytes of message data gathered per write
constexpr std::size_t kDataLineMax = 15900;  // characters of one message line read
constexpr std::size_t kReplyLineMax = 999;   // characters kept of one reply line
constexpr int kReplyLinesMax = 200;          // lines of one reply
constexpr std::size_t kReplyBufMax = 65536;  // bytes of a reply line not yet ended
constexpr int kReplyWaitMs = 10000;          // silence allowed while a reply comes
constexpr int kDataEndWaitMs = 600000;       // for the reply to the end of the data
constexpr int kConnectWaitMs = 30000;
constexpr int kWriteWaitMs = 60000;  // a write that makes no progress
constexpr int kAttemptsPerSend = 3;  // connections tried in one run
constexpr int kStopCheckSeconds = 5;

// The SMTP host text: quarncast_smtp_host, else "127.0.0.1".
std::string smtp_host();
// Host and port of a host text ("host" or "host:port", cut to 100; port 25).
void split_host(std::string_view text, std::string& host, int& port);
// The value of the reply's first digit after blanks and tabs; 0 when none.
int response_code(std::string_view reply);
// The local address outgoing connections are bound to ("" none).
void tcp_set_bind(std::string_view address);
// The local host name for HELO (at most 190 characters).
std::string tcp_hostname();

// A text that must not reach the log (a cookie, a list password): the
// data lines logged while sending have it blanked out.  Forgotten by
// smtp_secrets_clear (the intake clears them for every message).
void smtp_secret(const std::string& secret);
void smtp_secrets_clear();

// What one run did.
struct SendOutcome {
    int result = 0;                 // 0 completed (kept recipients included), 1 given up
    int sent = 0;                   // recipients whose copy was taken
    std::vector<std::string> kept;  // recipients to retry
    bool unreachable = false;       // no connection could be made at all
    std::string error;              // why, when unreachable
    bool stopping = false;          // a stop was asked for during the run
    int accepted = 0;               // recipients the server took at RCPT
};

// Sends msg (from its current position to its end) to the recipients.
// With members (a list's post or digest to its members), refusals that
// leave no recipient taken - every recipient of a batched transaction, or
// of a whole run one by one - are a fault of the SMTP server or its
// relaying, not of the members: they are kept for a retry, and none of
// them goes on the refused list.
SendOutcome send_copy(FILE* msg, const std::vector<std::string>& rcpts, const std::string& from,
                      const std::string& host, LIST* list, bool members = false);
// send_copy, then the recipients kept go into a copy for a retry; at a stop
// the process ends once that copy is on disk (unless the stop is deferred,
// server.h's StopDefer: then the call returns and the caller finishes its
// message).  0, or 1 when the mail was given up.
int email_message(FILE* msg, const std::vector<std::string>& rcpts, const std::string& from,
                  const std::string& host, LIST* list, bool members = false);
int email_message(FILE* msg, const UserChain& rcpts, const std::string& from,
                  const std::string& host, LIST* list, bool members = false);

// The recipients the SMTP server refused with 550 (bounce handling reads it).
WordList& refused_list();
void refused_clear();

// Every 5 seconds at most (or when forced): serves the port a moment and
// looks for the exit request file.  True when a stop is asked for.
bool stop_check(bool force);

void smtp_reset_for_test();

}  // namespace cast
