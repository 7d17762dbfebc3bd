// alert.cpp - alert mails and the queue of those kept for later (see
// alert.h).
#include "quarnguard/alert.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "quarnguard/guardlog.h"
#include "shared/clock.h"
#include "shared/syncpool.h"

namespace guard {

namespace {

// Sends alert mails one at a time over a non-blocking SMTP connection and keeps on disk those that
// have to wait. AlertQueue moves its front alert into current_ and hands it to AlertMail;
// fill_poll() and serve() carry socket events to it, tick() its time limits. Once the outcome
// leaves Busy, done() forgets the alert or puts it back at the front and pauses the queue. A kept
// alert is written to a temporary file that synced() renames after the sync. setup() comes first,
// as it sets the server and the directory.
constexpr const char* kHeloName = "quarnguard";
constexpr std::size_t kReplyLinesMax = 100;
// setup() reads up to one byte more than this, so that a larger file is refused by
// alert_file_parse() instead of being taken cut short.
constexpr std::size_t kAlertFileMax = 8192;
constexpr std::size_t kFieldMax = 1000;

// Keeps a field on one line of a mail, a kept file or the log: "a\nb" becomes "a?b". The unsigned
// cast lets bytes from 0x80 up pass where char is signed.
std::string clean(std::string_view t) {
    std::string s(t.substr(0, kFieldMax));
    for (char& c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return s;
}

// A kept alert whose file is being made durable: the file is renamed into
// place once its data is on disk.
struct Pending {
    // Open from keep() until synced() closes it.
    int fd;
    std::string tmp, path;
};
// The sync callback carries only a number, so the descriptor and the names wait here under that
// number.
std::map<int, Pending>& pending() {
    static std::map<int, Pending> p;
    return p;
}
int g_pending_id = 0;

// Completion callback of the sync that keep() requests. The entry leaves the map first, so a
// second call with the same id finds nothing and returns.
void synced(int id, uint32_t, int err) {
    auto it = pending().find(id);
    if (it == pending().end()) return;
    Pending p = std::move(it->second);
    pending().erase(it);
    close(p.fd);
    // rename() runs only when the sync gave no error, so with err at 0 the message below takes its
    // reason from errno.
    if (err != 0 || rename(p.tmp.c_str(), p.path.c_str()) != 0) {
        log("*** Error *** Could not keep the alert in %s: %s", p.path.c_str(),
            std::strerror(err ? err : errno));
        unlink(p.tmp.c_str());
    }
}

}  // namespace

// The address is put as it stands between the angle brackets of "rcpt to:<...>", so a bracket,
// blank or line end in it would change the command.
bool alert_address_ok(std::string_view to) {
    if (to.empty() || to.size() > kAddressMax) return false;
    for (char c : to) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '<' || c == '>') return false;
    }
    return true;
}

std::string alert_message(const Alert& a, const std::string& host) {
    std::vector<std::string> lines = {
        "From: quarnguard",
        a.final ? "Subject: Process failed" : "Subject: Process terminated",
        "To: " + clean(a.to),
        "Date: " + clean(a.date),
        "",
        clean(a.cmdline) + " running on " + clean(host) + " terminated at time:" + clean(a.date) +
            ".",
    };
    if (a.final) {
        lines.push_back("It has already been restarted the maximum number");
        lines.push_back("of times, and will not be restarted again.");
    } else {
        lines.push_back("It will be restarted again.");
    }
    std::string m;
    // A leading dot is doubled, since a lone dot ends the mail: "./prog running on" goes out as
    // "../prog running on" and the server takes one dot off again. The closing dot is added after
    // the loop and so stays single.
    for (const std::string& l : lines) m += (l.rfind('.', 0) == 0 ? "." : "") + l + "\r\n";
    return m + ".\r\n";
}

// Each value stays on its own line because clean() leaves no line feed in it; alert_file_parse()
// depends on that.
std::string alert_file_text(const Alert& a) {
    return "to " + clean(a.to) + "\nfinal " + (a.final ? "1" : "0") + "\ndate " + clean(a.date) +
           "\ncmd " + clean(a.cmdline) + "\n";
}

// Takes the four lines in any order, skips unknown ones and lets the last of a repeated key win.
// On false, the alert may already be partly filled in.
bool alert_file_parse(std::string_view text, Alert& a) {
    if (text.size() > kAlertFileMax) return false;
    bool to = false, fin = false, date = false, cmd = false;
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        const std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
        auto value = [&](std::string_view key, std::string& into, bool& seen) {
            if (line.substr(0, key.size()) != key) return;
            into = clean(line.substr(key.size()));
            seen = true;
        };
        std::string f;
        value("to ", a.to, to);
        value("date ", a.date, date);
        value("cmd ", a.cmdline, cmd);
        value("final ", f, fin);
        // Only "1" means final; another value still counts as a line seen and gives false.
        if (line.substr(0, 6) == "final ") a.final = f == "1";
    }
    return to && fin && date && cmd && alert_address_ok(a.to);
}

// --- one mail ------------------------------------------------------------------------------

AlertMail::~AlertMail() {
    if (fd_ >= 0) close(fd_);
}

// Resets the whole conversation, so one object serves many alerts. It can fail at once, with the
// outcome already Retry on return, which the caller has to check.
void AlertMail::start(const Alert& a, const sockaddr_in& server, const std::string& host) {
    if (fd_ >= 0) close(fd_);
    alert_ = a;
    server_ = server;
    host_ = host;
    in_.clear();
    out_.clear();
    sent_.clear();
    why_.clear();
    outcome_ = Outcome::Busy;
    step_ = Step::Connect;
    deadline_ = qn::clock_ms() + kAlertStepMs;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A non-blocking connect normally reports EINPROGRESS; its real result is fetched in ready()
    // once the socket is writable.
    if (fd_ < 0 || (connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 &&
                    errno != EINPROGRESS)) {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &server.sin_addr, ip, sizeof ip);
        log("*** Error *** Couldn't open socket: %s:%d", ip, ntohs(server.sin_port));
        end(Outcome::Retry, std::strerror(errno));
    }
}

// Unsent output goes before reading, because the server's next reply depends on it.
short AlertMail::events() const {
    if (fd_ < 0) return 0;
    if (step_ == Step::Connect || !out_.empty()) return POLLOUT;
    return POLLIN;
}

// Every conversation finishes here. With the descriptor at -1, later calls of ready() and events()
// do nothing.
void AlertMail::end(Outcome o, std::string why) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    step_ = Step::Done;
    outcome_ = o;
    why_ = std::move(why);
}

// Only queues the command; ready() sends it when the socket can take it. The time limit starts
// anew with each command.
void AlertMail::say(const std::string& line) {
    out_ += line + "\r\n";
    sent_ += line + "\r\n";
    deadline_ = qn::clock_ms() + kAlertStepMs;
}

// Does one thing per call: finishes the connection, sends once or receives once. The loop polls
// again for the rest.
void AlertMail::ready(short revents) {
    if (fd_ < 0 || !revents) return;
    if (step_ == Step::Connect) {
        // SO_ERROR holds the result of the connect begun in start(), 0 for success.
        int e = 0;
        socklen_t len = sizeof e;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &e, &len);
        if (e != 0) {
            char ip[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &server_.sin_addr, ip, sizeof ip);
            log("*** Error *** Couldn't open socket: %s:%d", ip, ntohs(server_.sin_port));
            end(Outcome::Retry, std::strerror(e));
            return;
        }
        step_ = Step::Greeting;
        deadline_ = qn::clock_ms() + kAlertStepMs;
        return;
    }
    if (!out_.empty() && (revents & POLLOUT)) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which would by default end the process.
        const ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        // A send may take only part; the rest stays for the next POLLOUT.
        if (n > 0) out_.erase(0, static_cast<std::size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // By the Quit step the server has accepted the message, so a lost connection still
            // counts as Sent; a retry would deliver it twice.
            end(step_ == Step::Quit ? Outcome::Sent : Outcome::Retry, "connection lost");
        }
        return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[2048];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            end(step_ == Step::Quit ? Outcome::Sent : Outcome::Retry, "connection closed");
            return;
        }
        take(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

// Splits the received bytes into lines. A line cut off by the end of the buffer stays in in_ and
// goes on with the next call.
void AlertMail::take(std::string_view bytes) {
    std::size_t lines = 0;
    for (char c : bytes) {
        // A reply may have ended the conversation halfway through the buffer; what follows is
        // ignored.
        if (step_ == Step::Done) return;
        if (c != '\n') {
            // Bytes past the limit are dropped, which bounds memory and still keeps the code at
            // the start of the line.
            if (in_.size() < kReplyLineMax) in_ += c;
            continue;
        }
        std::string line = std::move(in_);
        in_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (++lines > kReplyLinesMax) {
            end(Outcome::Retry, "reply too long");
            return;
        }
        const bool digits = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                            std::isdigit(static_cast<unsigned char>(line[1])) &&
                            std::isdigit(static_cast<unsigned char>(line[2]));
        if (!digits) {
            end(Outcome::Retry, "not an SMTP reply: " + clean(line));
            return;
        }
        // "250-SIZE" announces another line, while "250 ok" or a bare "250" ends the reply.
        if (line.size() > 3 && line[3] == '-') continue;  // more lines of the same reply
        reply(std::atoi(line.substr(0, 3).c_str()), clean(line));
    }
}

// Takes one complete reply to the last command and sends the next, so step_ names the command
// whose answer is awaited.
void AlertMail::reply(int code, const std::string& text) {
    const int kind = code / 100;
    // Only "data" is answered with a 3xx code: 354 / 100 is 3. The other steps need 2xx.
    const int want = step_ == Step::Data ? 3 : 2;
    if (step_ == Step::Quit) {
        end(Outcome::Sent, "");
        return;
    }
    if (kind != want) {
        // A permanent refusal of the sender, the recipient or the message
        // will not change with another try; anything else may.
        const bool permanent = kind == 5 && step_ != Step::Greeting;
        // For example, 550 after "rcpt to" is Refused, while 451 there, or 554 as the greeting, is
        // Retry.
        end(permanent ? Outcome::Refused : Outcome::Retry, text);
        return;
    }
    switch (step_) {
        case Step::Greeting:
            say(std::string("helo ") + kHeloName);
            step_ = Step::Helo;
            break;
        case Step::Helo:
            // The empty sender is SMTP's form for notices, to which servers return no bounce.
            say("mail from:<>");
            step_ = Step::Mail;
            break;
        case Step::Mail:
            say("rcpt to:<" + alert_.to + ">");
            step_ = Step::Rcpt;
            break;
        case Step::Rcpt:
            say("data");
            step_ = Step::Data;
            break;
        case Step::Data: {
            const std::string m = alert_message(alert_, host_);
            // Added directly and not through say(), since the message already ends in CR LF after
            // its closing dot.
            out_ += m;
            sent_ += m;
            deadline_ = qn::clock_ms() + kAlertStepMs;
            step_ = Step::Dot;
            break;
        }
        case Step::Dot:
            say("quit");
            step_ = Step::Quit;
            break;
        default:
            break;
    }
}

// Received bytes do not move the deadline, so a server that trickles out a reply is still cut off.
void AlertMail::tick() {
    if (step_ == Step::Done || qn::clock_ms() < deadline_) return;
    end(step_ == Step::Quit ? Outcome::Sent : Outcome::Retry, "no answer");
}

// --- the queue ----------------------------------------------------------------------------

AlertQueue& alerts() {
    static AlertQueue q;
    return q;
}

// The directory is joined without a separator, so a non-empty one has to end in a slash.
std::string AlertQueue::file_of(int n) const {
    return dir_ + "alert_" + std::to_string(n) + ".pending";
}

void AlertQueue::setup(const std::string& dir, const sockaddr_in& server, const std::string& host) {
    dir_ = dir;
    server_ = server;
    host_ = host;
    queue_.clear();
    busy_ = false;
    retry_at_ = 0;
    next_file_ = 1;
    std::vector<int> found;
    if (DIR* d = opendir(dir.empty() ? "." : dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            int n = 0;
            char tail[32] = "";
            // "alert_7.pending" gives 7 and an empty tail; "alert_7.pending.tmp" gives 7 and
            // ".tmp", a file that never reached its rename.
            if (std::sscanf(e->d_name, "alert_%d.pending%31s", &n, tail) < 1 || n <= 0) continue;
            if (std::strcmp(tail, ".tmp") == 0) {
                unlink((dir_ + e->d_name).c_str());
            } else if (tail[0] == '\0' && found.size() < kAlertsKept) {
                found.push_back(n);
            }
        }
        closedir(d);
    }
    // Directory order is arbitrary; rising numbers restore the order in which the alerts were
    // kept.
    std::sort(found.begin(), found.end());
    for (int n : found) {
        std::FILE* f = std::fopen(file_of(n).c_str(), "re");
        if (!f) continue;
        char buf[kAlertFileMax + 1];
        const std::size_t len = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        Alert a;
        if (alert_file_parse(std::string_view(buf, len), a)) {
            a.file = n;
            queue_.push_back(a);
        } else {
            log("*** Warning *** %s is no kept alert: removed", file_of(n).c_str());
            unlink(file_of(n).c_str());
        }
        // New files are numbered above those read here, so keep() does not overwrite them.
        next_file_ = std::max(next_file_, n + 1);
    }
    if (!queue_.empty()) log("** %zu kept alerts to send", queue_.size());
}

// A number other than 0 means the alert already has its file, so repeated tries write it once. A
// failed write sets the number back to 0, and a later call can try again.
void AlertQueue::keep(Alert& a) {
    if (a.file != 0 || dir_.empty()) return;
    a.file = next_file_++;
    const std::string path = file_of(a.file);
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    const std::string text = alert_file_text(a);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        log("*** Error *** Could not keep the alert in %s: %s", path.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        unlink(tmp.c_str());
        a.file = 0;
        return;
    }
    const int id = ++g_pending_id;
    // Registered before the request, so that synced() finds the entry however soon it runs. From
    // here on the descriptor belongs to synced().
    pending()[id] = Pending{fd, tmp, path};
    qn::sync_request(fd, true, synced, id, 0);
}

void AlertQueue::unkeep(const Alert& a) {
    if (a.file != 0) unlink(file_of(a.file).c_str());
}

void AlertQueue::add(Alert a) {
    // The alert being sent counts but is not dropped: with one in progress and 19 queued, the
    // front of the queue goes.
    if (waiting() >= kAlertsKept && !queue_.empty()) {
        log("*** Warning *** Too many alerts waiting: the one to %s of %s is dropped",
            queue_.front().to.c_str(), queue_.front().date.c_str());
        unkeep(queue_.front());
        queue_.pop_front();
    }
    queue_.push_back(std::move(a));
    tick();
}

// Starts the next alert only when none is in progress and the pause after a failure is over.
void AlertQueue::begin() {
    if (busy_ || queue_.empty() || qn::clock_ms() < retry_at_) return;
    current_ = queue_.front();
    queue_.pop_front();
    busy_ = true;
    log("** Mailing alert");
    mail_.start(current_, server_, host_);
    // After a failure inside start() there is no descriptor to poll, so the result is handled
    // here.
    if (mail_.outcome() != AlertMail::Outcome::Busy) done();
}

void AlertQueue::done() {
    busy_ = false;
    switch (mail_.outcome()) {
        case AlertMail::Outcome::Sent:
            log("** Alert sent to %s", current_.to.c_str());
            unkeep(current_);
            break;
        case AlertMail::Outcome::Refused:
            log("*** Error *** The alert to %s was refused: %s", current_.to.c_str(),
                mail_.why().c_str());
            unkeep(current_);
            break;
        default:
            log("*** Warning *** The alert to %s could not be sent (%s): kept for a later try",
                current_.to.c_str(), mail_.why().c_str());
            // keep() has to come before the push: it sets the file number, and the copy in the
            // queue needs it for unkeep().
            keep(current_);
            queue_.push_front(current_);
            // The pause holds back the whole queue, as all alerts go to the same server. Returning
            // here also skips the begin() below.
            retry_at_ = qn::clock_ms() + kAlertRetryMs;
            return;
    }
    begin();
}

// The alert in progress goes back to the front first, so it is kept too. keep() only requests the
// sync; the final names appear once synced() has run.
void AlertQueue::keep_all() {
    if (busy_) {
        busy_ = false;
        queue_.push_front(current_);
    }
    for (Alert& a : queue_) keep(a);
}

// Remembers where the descriptor was put; serve() needs the same vector after the poll.
void AlertQueue::fill_poll(std::vector<pollfd>& fds) {
    poll_index_ = -1;
    if (busy_ && mail_.fd() >= 0) {
        poll_index_ = static_cast<int>(fds.size());
        fds.push_back({mail_.fd(), mail_.events(), 0});
    }
}

void AlertQueue::serve(const std::vector<pollfd>& fds) {
    if (busy_ && poll_index_ >= 0 && poll_index_ < static_cast<int>(fds.size()) &&
        fds[static_cast<std::size_t>(poll_index_)].fd == mail_.fd())
        mail_.ready(fds[static_cast<std::size_t>(poll_index_)].revents);
    poll_index_ = -1;
    if (busy_ && mail_.outcome() != AlertMail::Outcome::Busy) done();
}

void AlertQueue::tick() {
    if (busy_) {
        mail_.tick();
        if (mail_.outcome() != AlertMail::Outcome::Busy) done();
    } else {
        begin();
    }
}

// A waiting alert gives retry_at_, and 0 or a past time means that it is due now.
long long AlertQueue::next_ms() const {
    if (busy_) return mail_.deadline_ms();
    if (!queue_.empty()) return retry_at_;
    return qn::kWakeNever;
}

}  // namespace guard
