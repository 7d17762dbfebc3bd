// alert.h - the alert mails the watchdog sends when a program dies.
//
// An alert is one short mail through the local SMTP server: "Subject:
// Process terminated" when the program has been restarted, "Subject:
// Process failed" when the watchdog has given up on it.  The client checks
// every reply; a mail the server refuses for good (5xx) is logged and
// dropped, one that could not be delivered now (no connection, a 4xx, a
// silent server) is logged and kept, as a file in the watchdog directory,
// for a later try, so that the alert about the SMTP server's own death
// goes out once it is back.  At most kAlertsKept alerts wait; a further one
// pushes the oldest out, with a log line.  Every step has a time limit, and
// nothing waits: the loop polls the client's descriptor.
//
//     guard::AlertQueue& q = guard::alerts();
//     q.setup(dir, "127.0.0.1", 25, "");
//     q.add({"root@example.org", guard::rcvd_date(tz), "quarnmta", false});
//     ... q.fill_poll(fds); poll; q.serve(fds); q.tick();
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace guard {

constexpr std::size_t kAlertsKept = 20;
constexpr int kAlertStepMs = 30000;   // a connection or one reply
constexpr int kAlertRetryMs = 60000;  // between tries of a kept alert
constexpr std::size_t kAddressMax = 254;
constexpr std::size_t kReplyLineMax = 1000;

struct Alert {
    std::string to;
    std::string date;  // the mail date when it died
    std::string cmdline;
    bool final = false;
    int file = 0;  // its number in the watchdog directory once kept (0: not kept)
};

// An address an alert may go to: printable, no blanks or angle brackets.
bool alert_address_ok(std::string_view to);
// The header and body of the mail, CR LF lines, dot-stuffed, ending with
// the "." line.
std::string alert_message(const Alert& a, const std::string& host);
// A kept alert's file text, and back; false for a file that is not one.
std::string alert_file_text(const Alert& a);
bool alert_file_parse(std::string_view text, Alert& a);

// The SMTP conversation of one alert.
class AlertMail {
  public:
    enum class Outcome { Busy, Sent, Retry, Refused };
    ~AlertMail();
    void start(const Alert& a, const sockaddr_in& server, const std::string& host);
    Outcome outcome() const { return outcome_; }
    const std::string& why() const { return why_; }
    int fd() const { return fd_; }
    short events() const;
    void ready(short revents);
    void tick();
    long long deadline_ms() const { return deadline_; }
    // Feeds server bytes without a socket (tests).
    void feed_for_test(std::string_view bytes) { take(bytes); }
    const std::string& sent_for_test() const { return sent_; }

  private:
    enum class Step { Connect, Greeting, Helo, Mail, Rcpt, Data, Dot, Quit, Done };
    void take(std::string_view bytes);
    void reply(int code, const std::string& text);
    void say(const std::string& line);
    void end(Outcome o, std::string why);

    int fd_ = -1;
    Step step_ = Step::Done;
    Outcome outcome_ = Outcome::Busy;
    std::string why_;
    Alert alert_;
    sockaddr_in server_{};
    std::string host_;
    std::string in_;
    std::string out_;
    std::string sent_;
    long long deadline_ = 0;
};

class AlertQueue {
  public:
    // Where kept alerts live and which server takes them; the kept ones of
    // an earlier run are read back (and nothing else waits).
    void setup(const std::string& dir, const sockaddr_in& server, const std::string& host);
    // One more alert to send.
    void add(Alert a);
    void fill_poll(std::vector<pollfd>& fds);
    void serve(const std::vector<pollfd>& fds);
    void tick();
    // The next moment the queue has timed work (kWakeNever when none).
    long long next_ms() const;
    // At the watchdog's end: every alert not yet sent is kept on disk.
    void keep_all();
    std::size_t waiting() const { return queue_.size() + (busy_ ? 1 : 0); }
    bool busy() const { return busy_; }

  private:
    void begin();
    void done();
    void keep(Alert& a);
    void unkeep(const Alert& a);
    std::string file_of(int n) const;

    std::string dir_;
    sockaddr_in server_{};
    std::string host_;
    std::deque<Alert> queue_;
    bool busy_ = false;
    Alert current_;
    AlertMail mail_;
    long long retry_at_ = 0;
    int next_file_ = 1;
    int poll_index_ = -1;
};

AlertQueue& alerts();

}  // namespace guard
