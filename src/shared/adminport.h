// adminport.h - a remote-administration port: the slot table, reading
// request lines without ever waiting, the one-use challenge of each client,
// the peer check and the per-peer count of wrong answers.
//
// The list server's port and the watchdog's port are both built on it; each
// keeps its own verbs and texts in its hooks, and its own limits.  A port
// never waits: the program puts its descriptors into the poll set of
// whatever wait it is in (fill_poll), lets it work on what poll reported
// (serve) and on its timers (expire, next_timer_ms), so a silent or
// trickling client never holds up the program's other work.
//
//     qn::AdminPort port(limits, hooks);
//     port.set_peers(qn::admin_peers_from_settings(), match_fn);
//     if (port.open_listener(7111, 25, false, err) != 0) ...
//     for (;;) {                                   // inside a wait
//         std::vector<pollfd> fds;
//         port.fill_poll(fds);
//         poll(fds.data(), fds.size(), port.wait_ms(1000));
//         port.serve(fds);
//         port.expire();
//     }
//
// A client's bytes are taken as they come and assembled into a line (a line
// feed ends it, a carriage return before it is dropped); a line longer than
// line_max characters is refused whole, so no part of it becomes a request.
// A client is closed when it stays silent inside a line for byte_wait_ms, or
// when it has not logged in and sent no complete line for idle_ms, so silent
// clients cannot keep the slots.  Output is queued and written as the socket
// takes it; a client that lets more than out_max bytes pile up is closed.
//
// Peers: only addresses that match one of the patterns (the program's
// wildcard matcher decides) or that are one of the host's own addresses are
// admitted; any other connection is closed before a byte is sent to it.
//
// Challenges come from the operating system's random source; a client's
// challenge is spent by the program (spend_challenge) when an answer to it
// has been checked, right or wrong, and a fresh one is drawn.
#pragma once

#include <poll.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

struct AdminPortLimits {
    int slots = 20;                 // the table: the listeners' slots first, then clients
    int listeners = 1;              // slots kept for listening sockets
    std::size_t line_max = 923;     // characters of one request line
    int byte_wait_ms = 10000;       // silence allowed inside a line
    int idle_ms = 30000;            // silence allowed to a client not logged in; 0: none
    std::size_t out_max = 1 << 18;  // output queued for one client
    int accepts_per_pass = 8;       // connections taken per listener and pass
};

class AdminPort;

struct AdminPortHooks {
    // A client was admitted to slot and has its challenge: greet it.
    std::function<void(AdminPort&, int slot)> connected;
    // One complete, non-empty request line of slot.
    std::function<void(AdminPort&, int slot, std::string_view line)> request;
    // The slot is about to be closed (whatever the reason).
    std::function<void(AdminPort&, int slot)> closing;
    // Lines of the port itself: refusals, errors.  error is true for
    // failures, false for information.
    std::function<void(bool error, const std::string& text)> log;
};

// Matches an address against one pattern of the peer list.
using AdminMatchFn = std::function<bool(std::string_view pattern, std::string_view ip)>;

class AdminPort {
  public:
    AdminPort(const AdminPortLimits& limits, AdminPortHooks hooks);
    ~AdminPort();
    AdminPort(const AdminPort&) = delete;
    AdminPort& operator=(const AdminPort&) = delete;

    // One attempt at a listening TCP socket on every local IPv4 address and
    // port, close-on-exec and non-blocking, in the next free listener slot.
    // 0, or -1 with err holding the reason.
    int open_listener(int port, int backlog, bool reuse, std::string& err);
    bool listening() const;
    // The port number the first listener is bound to (0 when none).
    int bound_port() const;

    // Takes a socket that is already connected as a client from ip (tests,
    // a socket handed over), as if it had been accepted: the slot, or -1
    // (and the socket closed) when no slot is free.
    int adopt(int fd, const std::string& ip);

    void set_peers(std::vector<std::string> patterns, AdminMatchFn match);
    // True when ip may speak to the port: a pattern matches, or it is one of
    // the host's own addresses.
    bool peer_allowed(const std::string& ip);

    // Adds the listeners and the clients to a poll set; serve() finds them
    // there again.
    void fill_poll(std::vector<pollfd>& fds);
    // The poll time-out to use: at most want_ms, less when a client's time
    // runs out sooner.
    int wait_ms(int want_ms) const;
    // Works on what poll reported for this port's entries in fds: reads,
    // hands out complete lines (in slot order), writes queued output, then
    // accepts new connections.
    void serve(const std::vector<pollfd>& fds);
    // Closes the clients whose time ran out (the suite's clock).
    void expire();
    // Closes every client and listener.
    void close_all();

    // --- one client ---------------------------------------------------------
    bool in_use(int slot) const;
    int fd(int slot) const;
    const std::string& peer(int slot) const;
    int challenge(int slot) const;
    // The challenge an answer was checked against is used up: a new one
    // replaces it.  The old one.
    int spend_challenge(int slot);
    bool authenticated(int slot) const;
    void set_authenticated(int slot, bool on);
    bool live(int slot) const;  // the program's mark: copies of its log go here
    void set_live(int slot, bool on);
    // Queues text for the client and writes what the socket takes now.
    void send(int slot, std::string_view text);
    void close_slot(int slot);

    int first_client_slot() const { return limits_.listeners; }
    int slots() const { return limits_.slots; }
    // The number of slots in use: the highest used plus one.
    int used_slots() const;
    int clients() const;

  private:
    struct Slot {
        int fd = -1;
        std::string ip;
        bool authenticated = false;
        bool live = false;
        int challenge = 0;
        std::string in;           // bytes of the line being read
        bool discarding = false;  // inside a line that is too long
        std::string out;          // queued output
        long long last_byte_ms = 0;
        long long last_line_ms = 0;
    };
    void read_client(int slot);
    void write_client(int slot);
    void accept_on(int slot);
    int admit(int fd, const std::string& ip);
    int free_client_slot() const;
    void say(bool error, const std::string& text) const;
    bool own_address(const std::string& ip);

    AdminPortLimits limits_;
    AdminPortHooks hooks_;
    std::vector<Slot> slot_;
    std::vector<std::string> patterns_;
    AdminMatchFn match_;
    std::vector<std::string> own_;  // the host's addresses, looked up when needed
    long long own_ms_ = -1;
    std::vector<int> poll_index_;  // where fill_poll put each slot, -1 when not
};

// The administration peers as the settings name them: every value of every
// manager_ip_address line, split at blanks, tabs and commas.
std::vector<std::string> admin_peers_from_settings();

// Wrong answers per peer address, forgotten when a peer's last one is more
// than window seconds old.  The table is bounded: the peer whose last wrong
// answer lies furthest back makes room.
class GuessBar {
  public:
    explicit GuessBar(int window_s = 3600, std::size_t capacity = 256);
    // The wrong answers counted for peer now.
    int count(const std::string& peer, time_t now);
    void wrong(const std::string& peer, time_t now);
    void clear();

  private:
    struct Entry {
        std::string peer;
        int count = 0;
        time_t last = 0;
    };
    int window_;
    std::size_t capacity_;
    std::vector<Entry> entries_;
};

}  // namespace qn
