// tcp.cpp - the channel table and the loop of the POP3 server.
//
// Owns the 1024 channels, their states, buffers and deadlines, the loop
// tcp_wait with its passes, and the background work that runs at the end of
// every pass.  The listener and the admission of new connections are in
// admit.cpp.
//
// A pass: closing and failed channels are finished first; the poll set is
// built from the listener, the disk-sync workers' completion descriptor and
// every open channel (read while it waits for a command, written while it
// has output or a long answer to go on with); the wait lasts until a
// descriptor is ready or the earliest timer is due (an idle deadline from
// the heap, a sleeping, would-block, closing or lock-waiting channel's
// second, the next second of the background work, a wake-up mark of
// shared/clock.h), and not at all while a channel has a line waiting.
// Then new connections are accepted, each ready channel is served (one
// command per channel and pass, and only once its previous answer is out),
// timers run, a pending shutdown is carried out, and the background work
// runs.  Output written during the pass leaves in one write per channel at
// its end.
#include "quarnbox/tcp.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <vector>

#include "conf/qnconf.h"
#include "quarnbox/achan.h"
#include "quarnbox/burstjob.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/log.h"
#include "quarnbox/login.h"
#include "quarnbox/manager.h"
#include "quarnbox/quit.h"
#include "quarnbox/regular.h"
#include "quarnbox/schan.h"
#include "quarnbox/server.h"
#include "quarnbox/spawn.h"
#include "quarnbox/users.h"
#include "shared/clock.h"
#include "shared/lock.h"
#include "shared/syncpool.h"
#include "store/auth.h"
#include "store/bull.h"
#include "store/popini.h"
#include "store/strutil.h"

namespace pop {

namespace {

using Timer = std::pair<long long, int>;  // (milliseconds, channel)

struct Background {
    bool first = true;
    time_t second = 0;      // the last second the per-second work ran
    time_t chanstatus = 0;  // last channel status records
    time_t tick = 0;        // last minute tick
    time_t status = 0;      // last status report
    time_t expire = 0;      // the expiry clock
    time_t save = 0;        // last save of the user index
    long long day = -1;     // day number of the last tick
    bool tick_first = true;
};

struct TcpUnit {
    std::array<PopChan, MAX_CHANS> chans;
    int nchan = 0;     // slots in use: every slot below has been used
    int maxused = -1;  // highest slot number ever used
    int poptimeout = 600;
    time_t last_second = 0;
    bool reload = false;
    bool noerrors = false;
    bool batching = false;
    std::vector<int> held;
    std::vector<pollfd> fds;
    std::vector<int> fdchan;  // the channel of each poll entry, -1 for others
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
    std::array<short, MAX_CHANS> revents{};
    int last_wait = 0;
    Background bg;
};

TcpUnit& T() {
    static TcpUnit u;
    return u;
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }

void log_would_block(int e, int c) {
    if (T().noerrors) return;
    if (e == EINPROGRESS)
        log_debug("socket: EINPROGRESS The open is pending \n");
    else
        log_debug(
            "socket: EAGAIN, The socket [%d:%d] is marked as non-blocking and the requested "
            "operation would block.",
            c, T().chans[c].sock);
}

std::size_t pending(const PopChan& ch) { return ch.out.size() - ch.outoff; }

// Output written during a pass waits for the pass's end; outside a pass it
// goes at once.
void hold(int c) {
    TcpUnit& u = T();
    PopChan& ch = u.chans[c];
    if (ch.kept) return;
    if (!u.batching) {
        tcp_write_bf(c);
        return;
    }
    if (!ch.held) {
        ch.held = true;
        u.held.push_back(c);
    }
}

void append(int c, const char* data, std::size_t len) {
    PopChan& ch = T().chans[c];
    if (ch.outoff > 0 && ch.outoff >= ch.out.size() / 2) {
        ch.out.erase(0, ch.outoff);
        ch.outoff = 0;
    }
    ch.out.append(data, len);
    hold(c);
}

// The socket is gone: the session record follows at the next pass.
void abort_chan(int c) {
    PopChan& ch = T().chans[c];
    logging_off(c);
    if (ch.sock >= 0) close(ch.sock);
    ch.sock = -1;
    ch.abort = true;
    ch.out.clear();
    ch.outoff = 0;
    ch.inlen = 0;
}

// Formats one reply line into buf: control bytes of any text it repeats are
// shown as '?', and it is cut at REPLY_MAX characters.  The length.
int format_line(char (&buf)[REPLY_MAX + 3], const char* fmt, va_list ap) {
    int n = std::vsnprintf(buf, REPLY_MAX + 1, fmt, ap);
    if (n < 0) n = 0;
    std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), REPLY_MAX);
    // A translation or a caller may end the text with its own line end.
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) --len;
    for (std::size_t i = 0; i < len; ++i) {
        const auto b = static_cast<unsigned char>(buf[i]);
        if (b < 0x20 || b == 0x7f) buf[i] = '?';
    }
    buf[len] = 0;
    return static_cast<int>(len);
}

void log_reply(int c, const char* line) {
    if (log_data(D_TRUE) && !logging(c)) log_info("%s <- %s", pchan(c).user.c_str(), line);
}

// Whether a channel in T_INCMD goes on when its socket can take data (the
// long answers), rather than at a time of its own (waits).
bool writes_on(const PopChan& ch, int c) {
    if (ch.state != T_INCMD) return false;
    const store::Incmd i = pchan(c).incmd;
    return i == store::I_RETR || i == store::I_LIST || i == store::I_UIDL;
}

bool timed(const PopChan& ch) {
    return ch.sock >= 0 && ch.state != T_CLOSED && ch.state != T_CLOSING;
}

void arm(int c, long long at) {
    TcpUnit& u = T();
    PopChan& ch = u.chans[c];
    if (ch.timer_at != 0 && ch.timer_at <= at) return;
    ch.timer_at = at;
    u.timers.push({at, c});
}

// The idle time-out takes a channel whose deadline lies before the current
// second.
long long idle_due(const PopChan& ch) { return (static_cast<long long>(ch.deadline) + 1) * 1000; }

void run_timers(long long now_ms) {
    TcpUnit& u = T();
    const time_t t = static_cast<time_t>(now_ms / 1000);
    while (!u.timers.empty() && u.timers.top().first <= now_ms) {
        auto [at, c] = u.timers.top();
        u.timers.pop();
        PopChan& ch = u.chans[c];
        if (ch.timer_at != at) continue;
        ch.timer_at = 0;
        if (!timed(ch)) continue;
        if (logging(c)) {
            // A channel that receives the log is never timed out.
            arm(c, (static_cast<long long>(t) + u.poptimeout + 1) * 1000);
            continue;
        }
        if (ch.deadline >= t) {
            arm(c, idle_due(ch));
            continue;
        }
        setchan(c);
        tcp_write_t(c, "-ERR Connection [%d:%d] timed out closing...", c, ch.sock);
        log_info("Chan [%d:%d] %s timed out closing", c, ch.sock, pchan(c).user.c_str());
        tcp_close(c);
    }
}

void close_now(int c) {
    setchan(c);
    pchan_close(c);
    tcp_doclose(c);
    TcpUnit& u = T();
    if (c == u.nchan - 1) --u.nchan;
}

void exception_close(int c) {
    PopChan& ch = T().chans[c];
    log_error("tcp: Channel closed or didn't open [%d] %d {%s}\n", c, ch.sock, ch.ipname.c_str());
    close_now(c);
}

}  // namespace

// --- set-up ----------------------------------------------------------------------

void tcp_startup() {
    TcpUnit& u = T();
    for (PopChan& ch : u.chans) {
        if (ch.sock >= 0) close(ch.sock);
        ch.sock = -1;
        ch.state = T_CLOSED;
        ch.abort = false;
        ch.out.clear();
        ch.outoff = 0;
        ch.inlen = 0;
        ch.held = false;
        ch.kept = false;
        ch.timer_at = 0;
        ch.retry_ms = 0;
    }
    u.nchan = 0;
    u.maxused = -1;
    u.held.clear();
    u.timers = {};
    u.reload = false;
    u.bg = Background{};
    tcp_init_poptimeout();
}

void tcp_init_poptimeout() {
    int t = std::atoi(qn::qnc_get(qn::C_POP_TIMEOUT));
    const int a = std::atoi(qn::qnc_get(qn::C_AUTHENT_TIMEOUT));
    if (a >= t) t = a + 20;
    if (t <= 0) t = 600;
    T().poptimeout = t;
}

int tcp_poptimeout() { return T().poptimeout; }
void wreload(int on) { T().reload = on != 0; }
int tcp_last_wait_ms() { return T().last_wait; }

// --- channels --------------------------------------------------------------------

void tcp_badchan(int c) {
    log_error("Invalid channel number %d", c);
    quarnbox_exit("Invalid channel number", __FILE__, __LINE__, kExitFailure);
    std::exit(kExitFailure);
}

PopChan& tcp_chan(int c) {
    if (c < 0 || c >= MAX_CHANS) tcp_badchan(c);
    return T().chans[c];
}

int tcp_getchan() {
    TcpUnit& u = T();
    int c = -1;
    for (int i = 0; i < u.nchan; ++i) {
        const PopChan& ch = u.chans[i];
        if (ch.sock < 0 && !ch.abort && ch.state == T_CLOSED) {
            c = i;
            break;
        }
    }
    if (c < 0) {
        if (u.nchan >= MAX_CHANS) return -1;
        c = u.nchan++;
        if (c >= MAX_CHANS - 3) log_error("Channels exhausted, panic %d \n", c);
    }
    if (c > u.maxused) u.maxused = c;
    PopChan& ch = u.chans[c];
    init_pchan(c);
    if (!ch.allocated) {
        ch.in = std::make_unique<char[]>(IN_MAX + 2);
        ch.allocated = true;
    }
    ch.inlen = 0;
    ch.skipping = false;
    ch.overlong = false;
    ch.out.clear();
    ch.outoff = 0;
    ch.held = false;
    ch.kept = false;
    ch.abort = false;
    ch.deadline = qn::clock_now() + u.poptimeout;
    ch.wakeup = 0;
    ch.retry_ms = 0;
    ch.timer_at = 0;
    ch.state = T_WAITCMD;
    ++ch.gen;
    return c;
}

TcpState tcp_state(int c) { return tcp_chan(c).state; }
void tcp_set_state(int c, TcpState s) { tcp_chan(c).state = s; }
int tcp_isopen(int c) { return c >= 0 && c < MAX_CHANS && T().chans[c].sock >= 0 ? 1 : 0; }
int tcp_valid_chan(int c) { return tcp_isopen(c); }
const char* tcp_ip_num(int c) { return c >= 0 && c < T().nchan ? T().chans[c].ipnum.c_str() : ""; }
const char* tcp_ip_name(int c) {
    return c >= 0 && c < T().nchan ? T().chans[c].ipname.c_str() : "";
}
time_t tcp_get_timeout(int c) { return tcp_chan(c).deadline; }
uint32_t tcp_chan_gen(int c) { return tcp_chan(c).gen; }
int tcp_nchan() { return T().nchan; }
void tcp_set_nchan(int n) { T().nchan = std::clamp(n, 0, MAX_CHANS); }
int tcp_max_nchan() { return T().maxused + 1; }

int tcp_busy_chans() {
    int n = 0;
    for (int c = 0; c < T().nchan; ++c) n += T().chans[c].sock >= 0;
    return n;
}

int tcp_active_chans() {
    int n = 0;
    for (int c = 0; c < T().nchan; ++c) {
        const PopChan& ch = T().chans[c];
        if (ch.sock < 0) continue;
        switch (ch.state) {
            case T_WAITCMD:
            case T_SLEEP:
            case T_INCMD:
            case T_CLOSING:
            case T_EAGAIN:
                ++n;
                break;
            default:
                break;
        }
    }
    return n;
}

void tcp_close(int c) {
    PopChan& ch = tcp_chan(c);
    if (ch.sock < 0) return;
    ch.state = T_CLOSING;
}

void tcp_sleep(int c, int seconds) {
    PopChan& ch = tcp_chan(c);
    ch.wakeup = qn::clock_now() + seconds;
    ch.state = T_SLEEP;
    log_debug("Sleeping chan %d for %d seconds", c, seconds);
}

void tcp_timeout(int c) { tcp_chan(c).deadline = qn::clock_now() + T().poptimeout; }

void tcp_retry_at(int c, long long at_ms) {
    PopChan& ch = tcp_chan(c);
    ch.retry_ms = at_ms > 0 ? at_ms : 1;
}

void tcp_setblock(int c, int blocking) {
    PopChan& ch = tcp_chan(c);
    int on = blocking ? 0 : 1;
    if (ch.sock >= 0 && ioctl(ch.sock, FIONBIO, &on) != 0) log_error("setblock failed\n");
}

void tcp_doclose(int c) {
    PopChan& ch = tcp_chan(c);
    logging_off(c);
    if (ch.sock < 0) {
        log_debug("tcp: Channel is not open, %d %d \n", c, ch.sock);
    } else {
        free_user_lock(c);
        if (close(ch.sock) != 0) log_error("tcp: Channel close failed\n");
    }
    ch.sock = -1;
    ch.state = T_CLOSED;
    ch.out.clear();
    ch.outoff = 0;
    ch.kept = false;
    ch.inlen = 0;
    ch.timer_at = 0;
    ch.retry_ms = 0;
}

// --- output ----------------------------------------------------------------------

int tcp_pending(int c) { return static_cast<int>(pending(tcp_chan(c))); }

void tcp_keep_output(int c, bool on) {
    PopChan& ch = tcp_chan(c);
    if (ch.kept == on) return;
    ch.kept = on;
    if (!on && ch.sock >= 0 && pending(ch) > 0) hold(c);
}

void tcp_drop_output(int c) {
    PopChan& ch = tcp_chan(c);
    ch.out.clear();
    ch.outoff = 0;
}
void tcp_write_noerrors(int on) { T().noerrors = on != 0; }

int tcp_write(int c, const char* data, int len) {
    PopChan& ch = tcp_chan(c);
    if (ch.sock < 0) return -1;
    if (len <= 0) return 0;
    if (pending(ch) + static_cast<std::size_t>(len) > OUT_QUEUE_MAX) return 0;
    append(c, data, static_cast<std::size_t>(len));
    return len;
}

int tcp_buff(int c, const char* data, int len) {
    PopChan& ch = tcp_chan(c);
    if (ch.sock < 0) return -1;
    if (pending(ch) + static_cast<std::size_t>(len) > OUT_PENDING) return 0;
    append(c, data, static_cast<std::size_t>(len));
    return len;
}

namespace {

int write_line(int c, bool paced, const char* fmt, va_list ap) {
    PopChan& ch = tcp_chan(c);
    if (ch.sock < 0) return -1;
    char buf[REPLY_MAX + 3];
    int n = format_line(buf, fmt, ap);
    log_reply(c, buf);
    buf[n] = '\r';
    buf[n + 1] = '\n';
    const std::size_t len = static_cast<std::size_t>(n) + 2;
    if (paced && pending(ch) + len > OUT_PENDING) return 0;
    if (pending(ch) + len > OUT_HARD_MAX) {
        log_error("tcp_write: Error on channel [%d:%d] user={%s} killing chan...", c, ch.sock,
                  pchan(c).user.c_str());
        abort_chan(c);
        return -1;
    }
    append(c, buf, len);
    return 1;
}

}  // namespace

int tcp_write_s(int c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = write_line(c, false, fmt, ap);
    va_end(ap);
    return r;
}

int tcp_write_t(int c, const char* fmt, ...) {
    // The translation takes the same arguments as the text (shared/lang.h).
    // Its own copy: an argument may be a text translated by my_lang_get.
    const std::string t = store::lang_reply(fmt);
    va_list ap;
    va_start(ap, fmt);
    const int r = write_line(c, false, t.c_str(), ap);
    va_end(ap);
    return r;
}

int tcp_paced_s(int c, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = write_line(c, true, fmt, ap);
    va_end(ap);
    return r;
}

int tcp_write_bf(int c) {
    PopChan& ch = tcp_chan(c);
    if (ch.sock < 0) return -1;
    const std::size_t n = pending(ch);
    if (n == 0) return 0;
    const ssize_t w = send(ch.sock, ch.out.data() + ch.outoff, n, MSG_NOSIGNAL);
    if (w > 0) {
        ch.outoff += static_cast<std::size_t>(w);
        if (ch.outoff >= ch.out.size()) {
            ch.out.clear();
            ch.outoff = 0;
        }
        return static_cast<int>(w);
    }
    if (w < 0 && would_block(errno)) {
        log_would_block(errno, c);
        return 0;
    }
    if (!qn::qnc_true(qn::M_DISABLE_VCIRCUIT))
        log_error("tcp_write_bf: Error on channel [%d:%d] user={%s} closing chan...", c, ch.sock,
                  pchan(c).user.c_str());
    abort_chan(c);
    return -1;
}

void tcp_flush_held() {
    TcpUnit& u = T();
    std::vector<int> held;
    held.swap(u.held);
    for (int c : held) {
        PopChan& ch = u.chans[c];
        if (!ch.held) continue;
        ch.held = false;
        if (ch.sock >= 0 && pending(ch) > 0) tcp_write_bf(c);
    }
}

// --- input -----------------------------------------------------------------------

void tcp_feed(int c, const char* data, int len) {
    PopChan& ch = tcp_chan(c);
    if (!ch.allocated) {
        ch.in = std::make_unique<char[]>(IN_MAX + 2);
        ch.allocated = true;
    }
    while (len > 0) {
        if (ch.skipping) {
            const char* lf = static_cast<const char*>(std::memchr(data, '\n', len));
            if (!lf) return;
            len -= static_cast<int>(lf + 1 - data);
            data = lf + 1;
            ch.skipping = false;
            // The line is refused in its place: nothing came before it.
            ch.overlong = true;
            continue;
        }
        const int room = IN_MAX - ch.inlen;
        const int take = std::min(room, len);
        std::memcpy(ch.in.get() + ch.inlen, data, static_cast<std::size_t>(take));
        ch.inlen += take;
        data += take;
        len -= take;
        if (ch.inlen >= IN_MAX && !std::memchr(ch.in.get(), '\n', IN_MAX)) {
            // A line longer than the buffer: dropped whole, up to its end.
            ch.inlen = 0;
            ch.skipping = true;
        } else if (len > 0) {
            // The buffer is full of lines; the rest waits in the socket.
            break;
        }
    }
}

void tcp_doread(int c) {
    PopChan& ch = tcp_chan(c);
    if (!ch.allocated) {
        ch.in = std::make_unique<char[]>(IN_MAX + 2);
        ch.allocated = true;
    }
    char buf[IN_MAX];
    const int room = ch.skipping ? IN_MAX : IN_MAX - ch.inlen;
    if (room <= 0) {
        // Full of complete lines: take the next one first.
        ch.state = T_NEXTCMD;
        return;
    }
    const ssize_t n = recv(ch.sock, buf, static_cast<std::size_t>(room), 0);
    if (n > 0) {
        tcp_feed(c, buf, static_cast<int>(n));
        if (pending(ch) == 0)
            tcp_nextcmd(c);
        else
            ch.state = T_NEXTCMD;
        return;
    }
    if (n < 0 && would_block(errno)) {
        log_error("tcp: Socket [%d:%d] reported EAGAIN , trying to continue", c, ch.sock);
        ch.state = T_EAGAIN;
        return;
    }
    log_info("tcp: Socket closed by remote end [%d] %d\n", c, ch.sock);
    close_now(c);
}

void tcp_nextcmd(int c) {
    PopChan& ch = tcp_chan(c);
    ch.state = T_NEXTCMD;
    if (ch.overlong) {
        // One refusal for the whole line, and the session goes on.
        ch.overlong = false;
        ch.deadline = qn::clock_now() + T().poptimeout;
        log_info("Command line longer than %d bytes refused", IN_MAX);
        tcp_write_t(c, "-ERR line too long");
        if (ch.sock >= 0 && ch.inlen == 0) {
            ch.state = T_WAITCMD;
            qn::qnc_set_did(0);
        }
        return;
    }
    char* lf =
        ch.inlen > 0 ? static_cast<char*>(std::memchr(ch.in.get(), '\n', ch.inlen)) : nullptr;
    if (!lf) {
        ch.state = T_WAITCMD;
        qn::qnc_set_did(0);
        return;
    }
    ch.deadline = qn::clock_now() + T().poptimeout;
    std::size_t len = static_cast<std::size_t>(lf - ch.in.get());
    std::string line(ch.in.get(), len);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A NUL would end the line early for every routine after this one.
    for (char& b : line)
        if (b == 0) b = ' ';
    const int rest = ch.inlen - static_cast<int>(len) - 1;
    std::memmove(ch.in.get(), lf + 1, static_cast<std::size_t>(rest));
    ch.inlen = rest;
    do_cmd(c, line.c_str());
    if (ch.sock >= 0 && ch.state == T_NEXTCMD && ch.inlen == 0) {
        ch.state = T_WAITCMD;
        qn::qnc_set_did(0);
    }
}

// --- the loop --------------------------------------------------------------------

void tcp_background() {
    TcpUnit& u = T();
    Background& bg = u.bg;
    // Disk syncs that finished let the updates of QUIT go on first, so the
    // replies they allow leave with this pass.
    qn::sync_collect();
    achan_poll();
    schan_poll();
    burst_poll();
    spawn_reap();
    while (u.reload) {
        const int r = qn::qnc_combine(nullptr, nullptr, 1);
        if (r == 0) break;
        do_reload(r);
        u.reload = false;
    }
    const time_t now = qn::clock_now();
    if (now != bg.second) {
        bg.second = now;
        if (qn::qnc_true(qn::M_AUTH_NOCACHE)) store::auth_user_cache_free();
        const std::string exitf = store::file_quarnguard("quarnbox.exit");
        if (access(exitf.c_str(), F_OK) == 0) {
            log_error("Found %s, so shutting down\n", exitf.c_str());
            std::remove(exitf.c_str());
            set_shutdown_time(now + 1);
        }
        if (now & 1) qn::dotlock_idle();
        flush_log();
    }
    const int every = std::max(1, std::atoi(qn::qnc_get(qn::M_LOG_CHANNEL_STATUS)));
    if (bg.first || now - bg.chanstatus >= every) {
        bg.chanstatus = now;
        for (int c = 0; c < u.nchan; ++c)
            if (!log_channel_status(c)) log_error("failed to log status for channel %d", c);
    }
    bg.first = false;
    if (bg.tick_first || now - bg.tick >= 60) {
        const bool first = bg.tick_first;
        bg.tick_first = false;
        bg.tick = now;
        if (check_logfile()) log_error("found that logfile had been deleted - created new logfile");
        regular_execute();
        store::bull_find();
        access_rewrite();
        const int status_mins = std::atoi(qn::qnc_get(qn::C_LOG_STATUS));
        if (first || now - bg.status > static_cast<time_t>(status_mins) * 60) {
            bg.status = now;
            cmd_status(-1);
        }
        const int expire_mins = std::atoi(qn::qnc_get(qn::C_EXPIRE_MINS));
        if (first) {
            bg.expire = now;
        } else if (expire_mins > 0 && now - bg.expire > static_cast<time_t>(expire_mins) * 60) {
            schan_expire(std::atoi(qn::qnc_get(qn::C_EXPIRE_SIZE)),
                         std::atoi(qn::qnc_get(qn::C_EXPIRE_AGE)));
            bg.expire = now;
        }
        if (first || now - bg.save >= 3600) {
            bg.save = now;
            save_userf_async();
        }
        const long long day = static_cast<long long>(now) / 86400;
        if (day != bg.day) {
            log_error("Clearing user authentication cache %lld!=%lld\n", day, bg.day);
            store::auth_user_cache_free();
            log_debug("Finished clearing user auth cache\n");
            bg.day = day;
        }
    }
}

int tcp_wait_pass() {
    TcpUnit& u = T();
    setchan(-1);
    signal_work();
    if (achan_queued()) achan_spawn();
    if (schan_queued()) schan_spawn();
    long long now_ms = qn::clock_ms();
    time_t t = static_cast<time_t>(now_ms / 1000);
    const bool new_second = t != u.last_second;
    u.last_second = t;
    if (new_second)
        for (int c = 0; c < u.nchan; ++c)
            if (u.chans[c].sock >= 0 && u.chans[c].state == T_EAGAIN) u.chans[c].state = T_WAITCMD;

    // Failed sockets, then channels that are done.
    for (int c = 0; c < u.nchan; ++c) {
        PopChan& ch = u.chans[c];
        if (!ch.abort) continue;
        ch.abort = false;
        setchan(c);
        log_debug("pchan_abort set doing pchan_close");
        pchan_close(c);
        ch.state = T_CLOSED;
        if (c == u.nchan - 1) --u.nchan;
    }
    for (int c = 0; c < u.nchan; ++c) {
        PopChan& ch = u.chans[c];
        if (ch.state != T_CLOSING) continue;
        if (ch.sock < 0 || pending(ch) == 0 || t >= ch.deadline + CLOSING_GRACE) close_now(c);
    }

    // The poll set and the wait.
    std::vector<pollfd>& fds = u.fds;
    fds.clear();
    u.fdchan.clear();
    const int lsock = tcp_listener();
    if (lsock >= 0) {
        fds.push_back({lsock, POLLIN, 0});
        u.fdchan.push_back(-1);
    }
    qn::sync_setfd(fds);
    // A child's answer wakes the loop (its pipe is read in the background).
    spawn_setfd(fds);
    while (u.fdchan.size() < fds.size()) u.fdchan.push_back(-1);
    bool work = false;
    long long due = (static_cast<long long>(t) + 1) * 1000;  // the background's next second
    for (int c = 0; c < u.nchan; ++c) {
        PopChan& ch = u.chans[c];
        if (ch.sock < 0) continue;
        short ev = 0;
        if (ch.state == T_WAITCMD) ev |= POLLIN;
        if ((pending(ch) > 0 && !ch.kept) || writes_on(ch, c)) ev |= POLLOUT;
        if (ch.state == T_NEXTCMD && pending(ch) == 0) work = true;
        if (ch.state == T_SLEEP)
            due = std::min(due, (static_cast<long long>(ch.wakeup) + 1) * 1000);
        if (ch.state == T_CLOSING)
            due = std::min(due, (static_cast<long long>(ch.deadline) + CLOSING_GRACE) * 1000);
        if (ch.retry_ms) due = std::min(due, ch.retry_ms);
        if (ch.timer_at == 0 && timed(ch)) arm(c, idle_due(ch));
        fds.push_back({ch.sock, ev, 0});
        u.fdchan.push_back(c);
    }
    due = std::min(due, qn::wake_take());
    while (!u.timers.empty() && u.chans[u.timers.top().second].timer_at != u.timers.top().first)
        u.timers.pop();
    if (!u.timers.empty()) due = std::min(due, u.timers.top().first);
    int timeout = 0;
    if (!work) timeout = static_cast<int>(std::clamp<long long>(due - now_ms, 0, WAIT_MAX_MS));
    u.last_wait = timeout;
    const int n = poll(fds.data(), fds.size(), timeout);
    const int perr = errno;

    if (n < 0) {
        if (perr == EINTR) return 0;
        log_error("tcp_perror: %s %s\n", "Select call failed", std::strerror(perr));
        for (int c = 0; c < u.nchan; ++c) {
            PopChan& ch = u.chans[c];
            if (ch.sock < 0) continue;
            pollfd one{ch.sock, POLLIN, 0};
            const int r = poll(&one, 1, 0);
            if (r < 0 || (one.revents & POLLNVAL)) {
                log_error("tcp: which bad Status [%d] %d =%d \n", c, ch.sock, r);
                close_now(c);
            }
        }
        if (!get_shutdown_time()) return -1;
    }

    u.batching = true;
    u.revents.fill(0);
    bool accept_ready = false;
    if (n > 0)
        for (std::size_t i = 0; i < fds.size(); ++i) {
            const int c = u.fdchan[i];
            if (c >= 0) {
                if (u.chans[c].sock == fds[i].fd) u.revents[c] = fds[i].revents;
            } else if (fds[i].fd == lsock && (fds[i].revents & POLLIN)) {
                accept_ready = true;
            }
        }
    if (accept_ready) tcp_newchan_all(lsock);

    for (int c = 0; c < u.nchan; ++c) {
        PopChan& ch = u.chans[c];
        if (ch.sock < 0) continue;
        const short rev = u.revents[c];
        if (rev == 0 && ch.state != T_NEXTCMD) continue;
        setchan(c);
        if ((rev & (POLLERR | POLLNVAL)) || ((rev & POLLHUP) && ch.state != T_WAITCMD)) {
            exception_close(c);
            continue;
        }
        if (ch.state == T_NEXTCMD && pending(ch) == 0) tcp_nextcmd(c);
        if (ch.sock >= 0 && (rev & (POLLIN | POLLHUP)) && ch.state == T_WAITCMD) tcp_doread(c);
        if (ch.sock >= 0 && (rev & POLLOUT)) {
            const int w = ch.held ? 0 : tcp_write_bf(c);
            if (ch.sock >= 0 && (w > 0 || pending(ch) == 0) && writes_on(ch, c) && pending(ch) == 0)
                tcp_incmd(c);
        }
    }

    // Timers: waits that are over, sleepers that wake, idle channels.
    now_ms = qn::clock_ms();
    t = static_cast<time_t>(now_ms / 1000);
    for (int c = 0; c < u.nchan; ++c) {
        PopChan& ch = u.chans[c];
        if (ch.sock < 0) continue;
        if (ch.retry_ms && ch.retry_ms <= now_ms) {
            ch.retry_ms = 0;
            if (ch.state == T_INCMD) {
                setchan(c);
                tcp_incmd(c);
            }
        }
        if (ch.state == T_SLEEP && ch.wakeup < t) ch.state = T_NEXTCMD;
    }
    run_timers(now_ms);

    if (const time_t st = get_shutdown_time(); st != 0) {
        setchan(-2);
        t = qn::clock_now();
        if (tcp_active_chans() == 0 || t > st) do_shutdown();
        if (t >= st)
            for (int c = 0; c < u.nchan; ++c) {
                PopChan& ch = u.chans[c];
                if (ch.sock < 0) continue;
                if (ch.state != T_WAITCMD && ch.state != T_NEXTCMD && ch.state != T_SLEEP) continue;
                tcp_write_t(c, "-ERR QUARNBOX Shutting down");
                log_info("Chan %d shutdown timeout closing", c);
                tcp_close(c);
            }
    }

    setchan(-3);
    tcp_background();
    u.batching = false;
    tcp_flush_held();
    return n;
}

void tcp_wait() {
    for (;;) tcp_wait_pass();
}

}  // namespace pop
