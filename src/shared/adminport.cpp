// adminport.cpp - the remote-administration port's slots, line reading,
// challenges, peer check and wrong-answer counts (see adminport.h).
#include "shared/adminport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "conf/qnconf.h"
#include "shared/clock.h"
#include "shared/osrandom.h"

namespace qn {

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kReadPerPass = 16384;   // bytes taken from one client per pass
constexpr long long kOwnAddressesMs = 60000;  // how long a look-up of our addresses serves

// Gives the numeric text of an address, the form that peer_allowed and own_address compare as
// strings. An address family other than IPv4 or IPv6 gives an empty text, which peer_allowed
// refuses.
std::string ip_text(const sockaddr_storage& sa) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(sa).sin_addr, buf, sizeof buf);
    } else if (sa.ss_family == AF_INET6) {
        const auto& s6 = reinterpret_cast<const sockaddr_in6&>(sa);
        // An IPv4 address mapped into IPv6 keeps its four bytes at offset 12. Printing just those
        // gives the same text as a plain IPv4 socket would, so one pattern fits both.
        if (IN6_IS_ADDR_V4MAPPED(&s6.sin6_addr))
            inet_ntop(AF_INET, reinterpret_cast<const unsigned char*>(&s6.sin6_addr) + 12, buf,
                      sizeof buf);
        else
            inet_ntop(AF_INET6, &s6.sin6_addr, buf, sizeof buf);
    }
    return buf;
}

}  // namespace

// Slots 0 to listeners-1 hold listening sockets and the rest hold clients; the loops below rely on
// that split. The corrections leave at least one of each: 4 slots with 9 listeners become 3
// listeners and 1 client slot, and 0 with 0 become 2 slots and 1 listener.
AdminPort::AdminPort(const AdminPortLimits& limits, AdminPortHooks hooks)
    : limits_(limits), hooks_(std::move(hooks)) {
    if (limits_.slots < 2) limits_.slots = 2;
    if (limits_.listeners < 1) limits_.listeners = 1;
    if (limits_.listeners >= limits_.slots) limits_.listeners = limits_.slots - 1;
    slot_.resize(static_cast<std::size_t>(limits_.slots));
    poll_index_.assign(slot_.size(), -1);
}

// Closes the descriptors directly, so the closing hook does not run here; close_all is the way to
// end with the hook called for each client.
AdminPort::~AdminPort() {
    for (Slot& s : slot_)
        if (s.fd >= 0) ::close(s.fd);
}

void AdminPort::say(bool error, const std::string& text) const {
    if (hooks_.log) hooks_.log(error, text);
}

// Puts a listening socket into the first free listener slot. Returns 0, or -1 with the reason in
// err and no slot taken. The socket does not block, which accept_on needs to find the end of the
// queue.
int AdminPort::open_listener(int port, int backlog, bool reuse, std::string& err) {
    int at = -1;
    for (int i = 0; i < limits_.listeners; ++i)
        if (slot_[i].fd < 0) {
            at = i;
            break;
        }
    if (at < 0) {
        err = "no listener slot left";
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = std::strerror(errno);
        return -1;
    }
    if (reuse) {
        const int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
        // The reason is taken before the close, which may change errno.
        err = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    slot_[at] = Slot{};
    slot_[at].fd = fd;
    return 0;
}

bool AdminPort::listening() const {
    for (int i = 0; i < limits_.listeners; ++i)
        if (slot_[i].fd >= 0) return true;
    return false;
}

// Asks the kernel for the port of the first open listener, so it also gives the real number after
// a listener was opened on port 0. 0 means that no port could be found.
int AdminPort::bound_port() const {
    for (int i = 0; i < limits_.listeners; ++i) {
        if (slot_[i].fd < 0) continue;
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        if (getsockname(slot_[i].fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            return ntohs(sa.sin_port);
    }
    return 0;
}

void AdminPort::set_peers(std::vector<std::string> patterns, AdminMatchFn match) {
    patterns_ = std::move(patterns);
    match_ = std::move(match);
}

bool AdminPort::own_address(const std::string& ip) {
    const long long now = clock_ms();
    // The list is looked up afresh when there is none yet, when it is older than a minute, or when
    // the clock reads earlier than the last look-up. A failed look-up counts as well: the list
    // then stays empty until the next one is due.
    if (own_ms_ < 0 || now - own_ms_ > kOwnAddressesMs || now < own_ms_) {
        own_.clear();
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs* a = list; a; a = a->ifa_next) {
                if (!a->ifa_addr) continue;
                const int fam = a->ifa_addr->sa_family;
                if (fam != AF_INET && fam != AF_INET6) continue;
                sockaddr_storage ss{};
                std::memcpy(&ss, a->ifa_addr,
                            fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
                own_.push_back(ip_text(ss));
            }
            freeifaddrs(list);
        }
        own_ms_ = now;
    }
    return std::find(own_.begin(), own_.end(), ip) != own_.end();
}

// The configured patterns are tried first, then the addresses of this host, so a local connection
// is accepted whatever the patterns say. Without a match function the patterns have no effect.
bool AdminPort::peer_allowed(const std::string& ip) {
    if (ip.empty()) return false;
    if (match_)
        for (const std::string& p : patterns_)
            if (match_(p, ip)) return true;
    return own_address(ip);
}

// Appends to fds, which may already hold entries of the caller, and notes in poll_index_ where
// each slot's entry went. The entries must keep their places until serve has read them.
void AdminPort::fill_poll(std::vector<pollfd>& fds) {
    for (std::size_t i = 0; i < slot_.size(); ++i) {
        poll_index_[i] = -1;
        const Slot& s = slot_[i];
        if (s.fd < 0) continue;
        short ev = POLLIN;
        // POLLOUT is asked for only while output is waiting; a socket with room to write would
        // otherwise end every poll at once.
        if (static_cast<int>(i) >= limits_.listeners && !s.out.empty()) ev |= POLLOUT;
        poll_index_[i] = static_cast<int>(fds.size());
        fds.push_back(pollfd{s.fd, ev, 0});
    }
}

// Shortens the caller's wait to the nearest deadline that expire enforces. With want_ms 5000, a
// half-read line whose last byte came 800 ms ago and a byte_wait_ms of 1000, the result is 200. A
// deadline already past gives 0.
int AdminPort::wait_ms(int want_ms) const {
    long long best = want_ms;
    const long long now = clock_ms();
    for (int i = limits_.listeners; i < limits_.slots; ++i) {
        const Slot& s = slot_[i];
        if (s.fd < 0) continue;
        if (!s.in.empty() || s.discarding)
            best = std::min(best, s.last_byte_ms + limits_.byte_wait_ms - now);
        if (!s.authenticated && limits_.idle_ms > 0)
            best = std::min(best, s.last_line_ms + limits_.idle_ms - now);
    }
    return static_cast<int>(std::clamp<long long>(best, 0, INT_MAX));
}

void AdminPort::serve(const std::vector<pollfd>& fds) {
    auto ready = [&](int i, short& rev) {
        const int at = poll_index_[i];
        if (at < 0 || static_cast<std::size_t>(at) >= fds.size()) return false;
        // The slot may have been closed or filled again since fill_poll; the events count only if
        // it still holds the polled descriptor.
        if (fds[at].fd != slot_[i].fd || slot_[i].fd < 0) return false;
        rev = fds[at].revents;
        return rev != 0;
    };
    // Clients come before listeners: a slot freed here may be taken by accept_on, perhaps under
    // the same descriptor number, and the old events must not be applied to the newcomer.
    for (int i = limits_.listeners; i < limits_.slots; ++i) {
        short rev = 0;
        if (!ready(i, rev)) continue;
        // Hang-ups and errors go to the reader too, where recv reports the end or the error and
        // the slot is closed.
        if (rev & (POLLIN | POLLHUP | POLLERR)) read_client(i);
        if (slot_[i].fd >= 0 && (rev & POLLOUT)) write_client(i);
    }
    for (int i = 0; i < limits_.listeners; ++i) {
        short rev = 0;
        if (ready(i, rev) && (rev & POLLIN)) accept_on(i);
    }
    // The noted places serve one pass only; another call without fill_poll finds nothing ready.
    for (int& at : poll_index_) at = -1;
}

void AdminPort::read_client(int i) {
    Slot& s = slot_[i];
    const int fd = s.fd;
    std::size_t taken = 0;
    char buf[kReadChunk];
    // The limit keeps one busy client from holding up the others. What is left stays in the
    // socket, and the next poll reports it again. The descriptor is compared because a request
    // hook may close this slot.
    while (s.fd == fd && taken < kReadPerPass) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) {
            close_slot(i);
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            close_slot(i);
            return;
        }
        taken += static_cast<std::size_t>(n);
        s.last_byte_ms = clock_ms();
        for (ssize_t k = 0; k < n && s.fd == fd; ++k) {
            const char c = buf[k];
            if (c != '\n') {
                if (s.discarding) continue;
                // With a line_max of 100, 101 characters are held and the next one drops the line.
                // The rest up to the LF is then skipped, so the tail of a long line is not taken
                // for a request.
                if (s.in.size() >= limits_.line_max + 1) {  // one more for a CR before the LF
                    s.in.clear();
                    s.discarding = true;
                    say(true, "request line of client " + std::to_string(i) + " longer than " +
                                  std::to_string(limits_.line_max) + " characters, refused");
                    continue;
                }
                s.in += c;
                continue;
            }
            if (s.discarding) {
                s.discarding = false;
                continue;
            }
            std::string line = std::move(s.in);
            s.in.clear();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The spare character was not a CR, so the line is one too long: with a line_max of
            // 100, 101 characters are refused here, while 100 and a CR pass.
            if (line.size() > limits_.line_max) {
                say(true, "request line of client " + std::to_string(i) + " longer than " +
                              std::to_string(limits_.line_max) + " characters, refused");
                continue;
            }
            if (line.empty()) continue;
            // Only a line with content moves this time on, so empty or refused lines do not put
            // off the idle limit of a client that has not logged in.
            s.last_line_ms = s.last_byte_ms;
            if (hooks_.request) hooks_.request(*this, i, line);
        }
    }
}

void AdminPort::write_client(int i) {
    Slot& s = slot_[i];
    while (!s.out.empty()) {
        // One call may take only part of the text; the part sent is cut off and the rest waits for
        // POLLOUT. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
        // signal that would end the process.
        const ssize_t n = ::send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            s.out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close_slot(i);
        return;
    }
}

int AdminPort::free_client_slot() const {
    for (int i = limits_.listeners; i < limits_.slots; ++i)
        if (slot_[i].fd < 0) return i;
    return -1;
}

void AdminPort::accept_on(int li) {
    // Refused connections and interrupted calls count towards the limit as well, so a flood of
    // connections cannot keep the pass here.
    for (int k = 0; k < limits_.accepts_per_pass; ++k) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        const int fd = accept4(slot_[li].fd, reinterpret_cast<sockaddr*>(&sa), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                say(true, std::string("accept failed: ") + std::strerror(errno));
            return;
        }
        const std::string ip = ip_text(sa);
        if (!peer_allowed(ip)) {
            say(true, "Refused connection from " + ip + ": not an administration address");
            ::close(fd);
            continue;
        }
        admit(fd, ip);
    }
}

// Takes over fd: it ends up in a slot or is closed. Returns the slot, or -1 when refused.
int AdminPort::admit(int fd, const std::string& ip) {
    const int i = free_client_slot();
    if (i < 0) {
        say(true, "Refused connection from " + ip + ": every slot is in use");
        ::close(fd);
        return -1;
    }
    const int challenge = random_challenge();
    if (challenge < 0) {
        say(true, "Refused connection from " + ip + ": no random challenge to be had");
        ::close(fd);
        return -1;
    }
    Slot& s = slot_[i];
    s = Slot{};
    s.fd = fd;
    s.ip = ip;
    s.challenge = challenge;
    s.last_byte_ms = s.last_line_ms = clock_ms();
    // The slot is complete by now, so the hook can already send to it or read its challenge.
    if (hooks_.connected) hooks_.connected(*this, i);
    return i;
}

// For a connection accepted elsewhere. It is made non-blocking because read_client reads until
// nothing is left. peer_allowed is not asked here, so that decision rests with the caller.
int AdminPort::adopt(int fd, const std::string& ip) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return admit(fd, ip);
}

// Two limits apply: silence inside an unfinished line, for every client, and time without a
// complete line, only before login. An idle_ms of 0 or less turns the second off.
void AdminPort::expire() {
    const long long now = clock_ms();
    for (int i = limits_.listeners; i < limits_.slots; ++i) {
        Slot& s = slot_[i];
        if (s.fd < 0) continue;
        if ((!s.in.empty() || s.discarding) && now - s.last_byte_ms > limits_.byte_wait_ms) {
            say(false, "client " + std::to_string(i) + " silent inside a line, closed");
            close_slot(i);
        } else if (!s.authenticated && limits_.idle_ms > 0 &&
                   now - s.last_line_ms > limits_.idle_ms) {
            say(false, "client " + std::to_string(i) + " idle without logging in, closed");
            close_slot(i);
        }
    }
}

// Clients go through close_slot, so the closing hook sees each of them; listeners are closed
// without it.
void AdminPort::close_all() {
    for (int i = limits_.listeners; i < limits_.slots; ++i)
        if (slot_[i].fd >= 0) close_slot(i);
    for (int i = 0; i < limits_.listeners; ++i)
        if (slot_[i].fd >= 0) {
            ::close(slot_[i].fd);
            slot_[i] = Slot{};
        }
}

// True only for an open client slot. The accessors below rest on it, so a listener's index, one
// out of range or a closed slot gives a neutral value.
bool AdminPort::in_use(int slot) const {
    return slot >= limits_.listeners && slot < limits_.slots && slot_[slot].fd >= 0;
}

int AdminPort::fd(int slot) const { return in_use(slot) ? slot_[slot].fd : -1; }

// The reference points into the slot, whose text is replaced when it closes; copy it to keep it
// longer.
const std::string& AdminPort::peer(int slot) const {
    static const std::string none;
    return in_use(slot) ? slot_[slot].ip : none;
}

int AdminPort::challenge(int slot) const { return in_use(slot) ? slot_[slot].challenge : 0; }

// Hands out the current challenge and replaces it at once, so each one can serve for a single
// answer, right or wrong.
int AdminPort::spend_challenge(int slot) {
    if (!in_use(slot)) return 0;
    const int old = slot_[slot].challenge;
    // A source that fails leaves no challenge any answer can meet.
    const int fresh = random_challenge();
    slot_[slot].challenge = fresh < 0 ? 0 : fresh;
    return old;
}

bool AdminPort::authenticated(int slot) const { return in_use(slot) && slot_[slot].authenticated; }

void AdminPort::set_authenticated(int slot, bool on) {
    if (in_use(slot)) slot_[slot].authenticated = on;
}

bool AdminPort::live(int slot) const { return in_use(slot) && slot_[slot].live; }

void AdminPort::set_live(int slot, bool on) {
    if (in_use(slot)) slot_[slot].live = on;
}

// Queues the text and writes what the socket takes at once. The slot may be closed on return,
// through a full queue or a failed write, so callers must check in_use before going on with it.
void AdminPort::send(int slot, std::string_view text) {
    if (!in_use(slot)) return;
    Slot& s = slot_[slot];
    if (s.out.size() + text.size() > limits_.out_max) {
        say(true, "client " + std::to_string(slot) + " does not read its replies, closed");
        close_slot(slot);
        return;
    }
    s.out.append(text);
    write_client(slot);
}

void AdminPort::close_slot(int slot) {
    if (!in_use(slot)) return;
    // The hook runs while the slot still has its descriptor and peer. It may close the slot
    // itself, hence the second check: closing the same number twice could hit a descriptor opened
    // meanwhile.
    if (hooks_.closing) hooks_.closing(*this, slot);
    if (!in_use(slot)) return;
    ::close(slot_[slot].fd);
    slot_[slot] = Slot{};
}

// One more than the highest index in use, not a count: with only slots 0 and 5 open it gives 6.
int AdminPort::used_slots() const {
    int n = 0;
    for (int i = 0; i < limits_.slots; ++i)
        if (slot_[i].fd >= 0) n = i + 1;
    return n;
}

int AdminPort::clients() const {
    int n = 0;
    for (int i = limits_.listeners; i < limits_.slots; ++i)
        if (slot_[i].fd >= 0) ++n;
    return n;
}

namespace {

// Blanks, tabs and commas separate in any number, so "a, b,,c" gives three entries and no empty
// one.
void split_peers(std::string_view t, std::vector<std::string>& out) {
    std::size_t p = 0;
    while ((p = t.find_first_not_of(" \t,", p)) != std::string_view::npos) {
        std::size_t e = t.find_first_of(" \t,", p);
        if (e == std::string_view::npos) e = t.size();
        out.emplace_back(t.substr(p, e - p));
        p = e;
    }
}

}  // namespace

std::vector<std::string> admin_peers_from_settings() {
    std::vector<std::string> out;
    for (int n = 0;; ++n) {
        const char* v = qnc_getn(C_MANAGER_IP_ADDRESS, n);
        if (!v) break;
        split_peers(v, out);
    }
    // The default also steps in when the setting is present but holds nothing except separators.
    if (out.empty()) split_peers(qnc_default(C_MANAGER_IP_ADDRESS), out);
    return out;
}

GuessBar::GuessBar(int window_s, std::size_t capacity)
    : window_(window_s), capacity_(capacity < 1 ? 1 : capacity) {}

int GuessBar::count(const std::string& peer, time_t now) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->peer != peer) continue;
        // The window runs from the last wrong answer, not the first. With a window of 600, wrong
        // answers at 0 and 500 still count as 2 at 1000; from 1101 on the count is 0.
        if (now - it->last > window_) {
            entries_.erase(it);
            return 0;
        }
        return it->count;
    }
    return 0;
}

void GuessBar::wrong(const std::string& peer, time_t now) {
    for (Entry& e : entries_) {
        if (e.peer != peer) continue;
        // After the window has passed, the count starts again and this answer makes it 1.
        if (now - e.last > window_) e.count = 0;
        ++e.count;
        e.last = now;
        return;
    }
    // When full, the peer whose last wrong answer is oldest makes room, and its count is lost.
    if (entries_.size() >= capacity_) {
        auto oldest =
            std::min_element(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.last < b.last; });
        entries_.erase(oldest);
    }
    entries_.push_back(Entry{peer, 1, now});
}

void GuessBar::clear() { entries_.clear(); }

}  // namespace qn
