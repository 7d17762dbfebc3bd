// qnsvr.cpp - the list server's administration port and its waits (see
// qnsvr.h).
//
// Owns the port (one shared AdminPort), the wrong-answer counts per peer
// and the sleeper of the listener's retries.  The verbs are a table of
// name, whether they need a login, and handler.
#include "quarncast/qnsvr.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "quarncast/log.h"
#include "quarncast/server.h"
#include "quarncast/settings.h"
#include "quarncast/tpl.h"
#include "quarncast/util.h"
#include "shared/clock.h"
#include "shared/ctlpass.h"
#include "shared/syncpool.h"
#include "shared/version.h"
#include "store/strutil.h"

namespace cast {

namespace {

constexpr long long kExitLookMs = 5000;  // the exit request file is looked for this often in a wait

void real_sleep(int seconds) { ::sleep(static_cast<unsigned>(seconds)); }

// The port is null before qnsvr_init, after its last failed try and after qnsvr_close, so code
// that can run then tests it first. The guess counts stand beside the port, not in it: closing and
// reopening the port does not give a peer new guesses.
struct PortState {
    std::unique_ptr<qn::AdminPort> port;
    qn::GuessBar guesses{kGuessWindow};
    void (*sleeper)(int) = real_sleep;
};

PortState& P() {
    static PortState s;
    return s;
}

// Without a port the text is dropped. The command handlers use the port untested because
// do_request has looked at it before it runs them.
void reply(int slot, const char* text) {
    if (P().port) P().port->send(slot, text);
}

// The expected answer for the slot's challenge, or -1 without a password.
long expected_answer(int slot) {
    // An empty password counts as none, so a hash made from an empty text can never log anyone in.
    std::string pw;
    if (qn::get_pass(pw, (ini_get(qn::M_WORK) + "/").c_str()) != qn::kPassOk || pw.empty())
        return -1;
    return qn::lib_hash(pw.c_str(), P().port->challenge(slot));
}

// The answer is the decimal number the client worked out from the challenge and the password. Ten
// characters hold the largest 32-bit int, 2147483647; "12x" fails because strtol stops at the x.
// errno is cleared first since strtol sets it only on failure.
bool answer_right(int slot, const std::string& answer) {
    if (answer.empty() || answer.size() > 10) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(answer.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0') return false;
    const long want = expected_answer(slot);
    // Without a password the wanted value is -1; the sign test keeps a client that sends "-1" from
    // matching it.
    return want >= 0 && v == want;
}

// Checks an answer to the slot's challenge, which it spends: 1 right, 0
// wrong (counted for the peer), -1 refused unchecked because the peer gave
// `limit` wrong answers within the hour.
int check_answer(int slot, const std::string& answer, int limit) {
    qn::AdminPort& port = *P().port;
    const std::string peer = port.peer(slot);
    const time_t now = qn::clock_now();
    // Both verbs share one count per peer and differ only in their limit. While the peer is locked
    // the answer is neither compared nor counted, so even the right password is refused.
    const bool locked = P().guesses.count(peer, now) >= limit;
    const bool right = !locked && answer_right(slot, answer);
    // Must follow the comparison, since expected_answer reads the same challenge. It is spent on
    // each path, right, wrong or locked.
    port.spend_challenge(slot);
    // A connection that had logged in earlier loses its login here too.
    if (locked) {
        port.set_authenticated(slot, false);
        reply(slot, "err Password wrong or too many guesses\r\n");
        return -1;
    }
    if (!right) P().guesses.wrong(peer, now);
    return right ? 1 : 0;
}

void cmd_password(int slot, const std::string& answer) {
    qn::AdminPort& port = *P().port;
    imsg("Password check for chan %d", slot);
    const int r = check_answer(slot, answer, kPasswordGuesses);
    // check_answer has already replied and taken the login away.
    if (r < 0) return;
    if (r > 0) {
        port.set_authenticated(slot, true);
        reply(slot, "ok Password correct\r\n");
        return;
    }
    port.set_authenticated(slot, false);
    reply(slot, "err Password wrong\r\n");
}

// Asks for an answer even from a connection that has logged in. A right one both logs the slot in
// and turns its live log on; a wrong one takes both away.
void cmd_sendlog(int slot, const std::string& answer) {
    qn::AdminPort& port = *P().port;
    const int r = check_answer(slot, answer, kSendlogGuesses);
    if (r < 0) return;
    if (r > 0) {
        port.set_authenticated(slot, true);
        port.set_live(slot, true);
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "ok Quarncast %s, loglevel %s, sending log to this channel\r\n", qn::kVersion,
                      log_getlvl());
        reply(slot, buf);
        return;
    }
    reply(slot, "err Password incorrect\r\n");
    emsg("sendlog wrong password, continuing");
    port.set_authenticated(slot, false);
    port.set_live(slot, false);
}

// Sends the slot's present challenge, the number the "hash" greeting also carries, so a client
// whose earlier answer was wrong can try again on the same connection.
void cmd_xtrauth(int slot) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "token %d\r\n", P().port->challenge(slot));
    reply(slot, buf);
}

// Only sets the flag: the process is not ended here. The waits below see it through
// shutdown_requested and return to their callers.
void cmd_shutdown(int slot) {
    reply(slot, "ok Shutting down quarncast\r\n");
    reply(slot, "ok clearing cache\r\n");
    cache_free();
    set_shutdown();
}

void cmd_help(int slot) {
    reply(slot, "password xxxx\tAuthenticate connection\r\n");
    reply(slot, "shutdown\tStart the specified service\r\n");
    reply(slot, "sendlog\tSend the log file to this channel\r\n");
}

// guest means only a connection that has not logged in, not one with fewer rights; member is one
// that has.
enum class Need { any, guest, member };

struct Verb {
    const char* name;
    Need need;
    void (*run)(int slot, const std::vector<std::string>& w);
};

const Verb kVerbs[] = {
    {"password", Need::any,
     [](int slot, const std::vector<std::string>& w) {
         // A bare "password" gets no reply and costs no guess.
         if (w.size() > 1) cmd_password(slot, w[1]);
     }},
    {"sendlog", Need::any,
     [](int slot, const std::vector<std::string>& w) {
         // A bare "sendlog" passes an empty answer, which is counted as a wrong one.
         cmd_sendlog(slot, w.size() > 1 ? w[1] : std::string());
     }},
    {"xtrauth", Need::guest, [](int slot, const std::vector<std::string>&) { cmd_xtrauth(slot); }},
    {"shutdown", Need::member,
     [](int slot, const std::vector<std::string>&) { cmd_shutdown(slot); }},
    {"help", Need::member, [](int slot, const std::vector<std::string>&) { cmd_help(slot); }},
};

void on_connected(qn::AdminPort& port, int slot) {
    imsg("Processing incoming connection");
    imsg("Got new connection [%d]", slot);
    char buf[64];
    std::snprintf(buf, sizeof buf, "hash %d\r\n", port.challenge(slot));
    port.send(slot, buf);
    imsg("Processing incoming connection - done");
}

void on_request(qn::AdminPort&, int slot, std::string_view line) {
    imsg("Process request on chan %d", slot);
    do_request(slot, line);
    imsg("Process request on chan %d - done", slot);
}

void on_closing(qn::AdminPort&, int slot) { imsg("Closing socket handle %d", slot); }

// The text goes through "%s" so that a percent sign in it is not taken for a format.
void on_log(bool error, const std::string& text) {
    if (error)
        emsg("%s", text.c_str());
    else
        imsg("%s", text.c_str());
}

// Run at the start and at each qnsvr_sleep, so changed peer settings take effect while the port
// stays open. The matcher copies both views because match_wild takes zero-ended strings and a view
// need not end in one.
void refresh_peers() {
    if (!P().port) return;
    P().port->set_peers(
        qn::admin_peers_from_settings(), [](std::string_view pattern, std::string_view ip) {
            return store::match_wild(std::string(pattern).c_str(), std::string(ip).c_str()) != 0;
        });
}

std::unique_ptr<qn::AdminPort> make_port() {
    qn::AdminPortLimits lim;
    lim.slots = kPortSlots;
    lim.listeners = 1;
    lim.line_max = kRequestMax;
    lim.byte_wait_ms = kByteWaitMs;
    // Read once, when the port is made: a changed idle time holds from the next qnsvr_init.
    lim.idle_ms = admin_idle_seconds() * 1000;
    qn::AdminPortHooks hooks;
    hooks.connected = on_connected;
    hooks.request = on_request;
    hooks.closing = on_closing;
    hooks.log = on_log;
    return std::make_unique<qn::AdminPort>(lim, std::move(hooks));
}

// One poll of the port, the sync workers and the caller's descriptor (fd
// -1: none).  The caller's revents, 0 when it had none.
short pump(int fd, short events, int timeout_ms) {
    std::vector<pollfd> fds;
    // The caller's descriptor has to be the first entry, because the return value is taken from
    // fds[0].
    if (fd >= 0) fds.push_back(pollfd{fd, events, 0});
    // This pointer is used again after serve has run the request handlers, so a handler must not
    // close or replace the port; cmd_shutdown keeps to that by setting a flag.
    qn::AdminPort* port = P().port.get();
    if (port) {
        port->fill_poll(fds);
        timeout_ms = port->wait_ms(timeout_ms);
    }
    qn::sync_setfd(fds);
    // poll takes a negative timeout as a wait without end, hence the 0.
    const int n = ::poll(fds.data(), fds.size(), timeout_ms < 0 ? 0 : timeout_ms);
    if (n < 0) {
        // A signal: its flag is looked at by the caller; nothing is ready.
        for (pollfd& p : fds) p.revents = 0;
    }
    if (port) {
        port->serve(fds);
        port->expire();
    }
    qn::sync_collect();
    return fd >= 0 ? fds[0].revents : 0;
}

struct SyncWait {
    bool done = false;
    int err = 0;
};

// An entry's index is the id given to sync_request. A null entry is free and is used again, so the
// table grows only when all its entries are waiting.
std::vector<SyncWait*>& sync_waits() {
    static std::vector<SyncWait*> w;
    return w;
}

void sync_done(int id, uint32_t, int err) {
    auto& w = sync_waits();
    if (id >= 0 && static_cast<std::size_t>(id) < w.size() && w[id]) {
        w[id]->done = true;
        w[id]->err = err;
        // The entry points into the stack frame of qnsvr_wait_sync, which returns once done is
        // set, so the pointer is dropped here.
        w[id] = nullptr;
    }
}

}  // namespace

// Tries up to kListenAttempts times and blocks in the sleeper between tries, without serving
// anything. The last failure is not followed by a sleep; the port is then dropped so that the
// other functions see none.
bool qnsvr_init(int port) {
    PortState& s = P();
    s.port = make_port();
    refresh_peers();
    imsg("Listening for qnadmin on port %d", port);
    for (int attempt = 1; attempt <= kListenAttempts; ++attempt) {
        std::string err;
        if (s.port->open_listener(port, kPortBacklog, false, err) == 0) return true;
        if (attempt < kListenAttempts) {
            emsg("Attempts %d of 30, could not listen on socket %s", attempt, err.c_str());
            s.sleeper(kListenRetrySeconds);
        }
    }
    s.port.reset();
    return false;
}

bool qnsvr_listening() { return P().port && P().port->listening(); }

void qnsvr_close() {
    if (P().port) P().port->close_all();
    P().port.reset();
}

void qnsvr_sleep(int seconds) {
    refresh_peers();
    const long long start = qn::clock_now();
    // clock_now counts whole seconds, so one more is added to never sleep too short. With start
    // 100 and seconds 5 the loop runs while the clock shows 105 or less and ends at 106000 ms,
    // between 5 and 6 seconds after the call.
    const long long end_ms = (start + seconds + 1) * 1000;
    while (qn::clock_now() - start <= seconds && !shutdown_requested()) {
        const long long left = end_ms - qn::clock_ms();
        // Polls of at most a second let the loop look at the stop flag and the clock again even
        // when nothing arrives.
        pump(-1, 0, static_cast<int>(left < 0 ? 0 : (left > 1000 ? 1000 : left)));
    }
}

void qnsvr_serve_now() { pump(-1, 0, 0); }

// False means the time ran out or a stop was asked for, without telling which. True may also mean
// an error or hangup, which poll reports unasked, so the caller's next read or write has to be
// ready to fail.
bool qnsvr_wait_fd(int fd, short events, int timeout_ms) {
    const long long end = qn::clock_ms() + timeout_ms;
    long long next_look = qn::clock_ms() + kExitLookMs;
    for (;;) {
        const long long now = qn::clock_ms();
        // A stop asked for meanwhile ends the wait: the caller keeps what it
        // has not done yet and the process can go.
        if (now >= next_look) {
            next_look = now + kExitLookMs;
            check_exit_file();
        }
        if (shutdown_requested()) return false;
        const long long left = end - now;
        // Only a negative rest ends the wait, so a timeout of 0 still gets its poll. 2500 ms is
        // split into polls of about 1000, 1000 and 500.
        if (left < 0) return false;
        const short rev = pump(fd, events, static_cast<int>(left > 1000 ? 1000 : left));
        if (rev & (events | POLLERR | POLLHUP | POLLNVAL)) return true;
    }
}

// Waits for the sync worker while the port goes on being served. There is no timeout and a stop
// does not end it: w lives in this frame and sync_done writes to it, so returning earlier would
// leave a dangling pointer.
int qnsvr_wait_sync(int fd, bool datasync) {
    SyncWait w;
    auto& all = sync_waits();
    int id = -1;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (!all[i]) {
            id = static_cast<int>(i);
            break;
        }
    if (id < 0) {
        id = static_cast<int>(all.size());
        all.push_back(nullptr);
    }
    // Filled in before the request is made, so that sync_done finds the entry however soon it is
    // called.
    all[id] = &w;
    qn::sync_request(fd, datasync, sync_done, id, 0);
    while (!w.done) pump(-1, 0, 1000);
    return w.err;
}

// Called by do_log for lines other than data lines. If sending logs something itself, do_log's
// in_live flag keeps that line from coming back here.
void svr_log(const std::string& line) {
    qn::AdminPort* port = P().port.get();
    if (!port) return;
    for (int i = port->first_client_slot(); i < port->slots(); ++i) {
        if (!port->live(i)) continue;
        port->send(i, "log " + line.substr(0, 200) + "\r\n");
    }
}

void do_request(int slot, std::string_view line) {
    if (!P().port) return;
    const std::vector<std::string> w = token_split(line, " ", kRequestWords);
    if (w.empty()) return;
    const bool member = P().port->authenticated(slot);
    for (const Verb& v : kVerbs) {
        // Verbs are compared exactly, case included.
        if (w[0] != v.name) continue;
        if (v.need == Need::any || (v.need == Need::guest && !member) ||
            (v.need == Need::member && member)) {
            v.run(slot, w);
            return;
        }
        // A verb that exists but is not open to this caller gets the same reply as an unknown one:
        // "xtrauth" after login is an unknown command, and "help" before login is not authorized.
        break;
    }
    reply(slot, member ? "error unknown command, try help\r\n" : "error NOT AUTHORIZED YET\r\n");
}

void do_close(int slot) {
    if (P().port) P().port->close_slot(slot);
}

// Null without a port. The pointer is good only until the next qnsvr_init, qnsvr_close or test
// reset, each of which destroys the port.
qn::AdminPort* qnsvr_port() { return P().port.get(); }

void qnsvr_set_sleeper(void (*sleeper)(int seconds)) {
    P().sleeper = sleeper ? sleeper : real_sleep;
}

void qnsvr_reset_for_test() {
    PortState& s = P();
    s.port.reset();
    s.guesses.clear();
    s.sleeper = real_sleep;
}

}  // namespace cast
