// tcp.h - the POP3 server's channel table, its loop, and the door to it.
//
// Everything the server does happens in one loop, tcp_wait, over a fixed
// table of 1024 channels, one per client connection.  This layer owns the
// sockets: it accepts and admits connections (admit.cpp), frames input
// lines for the command dispatcher (do_cmd), buffers output, drives long
// answers pass by pass (tcp_incmd), applies idle time-outs, sleeps and
// wake-ups, runs a pending shutdown and the background work of the server.
//
// The loop waits in poll(2) until a descriptor is ready or the next timed
// piece of work is due: an idle deadline (kept in a heap, so silent
// connections cost nothing until their deadline comes), a sleeping or
// lock-waiting channel's wake-up, the once-a-second background work, the
// wake-up marks of shared/clock.h.  It never sleeps otherwise.  Output
// written while a pass handles a channel is held and leaves in one write at
// the end of the pass.  Reply lines (tcp_write_s) are always queued whole,
// so a multi-line answer is never cut when the socket backs up; the long
// answers (listings, retrieval) pace themselves by the pending output
// (tcp_write, tcp_paced_s) and are resumed once it has drained.
//
// Every channel has a generation, raised at every allocation: completions
// that arrive later (disk syncs) carry it and are dropped when the channel
// has meanwhile served another connection.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace pop {

constexpr int MAX_CHANS = 1024;
constexpr int IN_MAX = 2000;           // input bytes buffered without a line end
constexpr int OUT_PENDING = 9999;      // pending output a paced answer fills up to
constexpr int OUT_QUEUE_MAX = 65536;   // output tcp_write queues at the most
constexpr int OUT_HARD_MAX = 1 << 20;  // reply lines queued at the most; beyond: killed
constexpr int REPLY_MAX = 4999;        // characters of one reply line
constexpr int ACCEPTS_PER_PASS = 202;
constexpr int CLOSING_GRACE = 10;  // seconds a closing channel's output may take

enum class TcpState {
    T_CLOSED = 0,  // no connection
    T_WAITCMD,     // waiting for input: the only state in which the socket is read
    T_SLEEP,       // paused until its wake-up second
    T_NEXTCMD,     // may hold a further line; taken once output is flushed
    T_INCMD,       // a long answer or a wait of the session is in progress
    T_CLOSING,     // to be closed once its output is out (or the grace is over)
    T_EAGAIN,      // a read would block; reading resumes at the next second
    T_INAUTH,      // waiting for an external authentication answer; not read
};
using enum TcpState;

struct PopChan {
    int sock = -1;
    TcpState state = T_CLOSED;
    std::unique_ptr<char[]> in;  // IN_MAX + 2 bytes, allocated on first use
    int inlen = 0;
    bool skipping = false;  // discarding the rest of an overlong line
    bool overlong = false;  // an overlong line ended: its refusal comes next
    std::string out;        // pending output
    std::size_t outoff = 0;
    bool held = false;  // out was written during a pass and waits for its end
    bool kept = false;  // out waits until the command's disk work is done
    sockaddr_in peer{};
    std::string ipnum, ipname;
    time_t deadline = 0;     // idle deadline (second)
    time_t wakeup = 0;       // a sleeping channel resumes after this second
    long long retry_ms = 0;  // a waiting session is called again from then on
    long long timer_at = 0;  // its entry in the idle heap, 0 none
    bool abort = false;      // the socket failed and was closed
    uint32_t gen = 0;
    bool allocated = false;
};

// --- set-up and the loop -------------------------------------------------------
void tcp_startup();
void tcp_init_poptimeout();
int tcp_poptimeout();
[[noreturn]] void tcp_wait();
// One pass of the loop (the loop itself, and tests).  The number of ready
// descriptors, -1 after a failed poll.
int tcp_wait_pass();
// The longest wait of one pass in milliseconds (the background work runs
// every second).
constexpr int WAIT_MAX_MS = 1000;
int tcp_last_wait_ms();
void tcp_background();
void wreload(int on);

// --- channels --------------------------------------------------------------------
[[noreturn]] void tcp_badchan(int c);
PopChan& tcp_chan(int c);
int tcp_getchan();
TcpState tcp_state(int c);
void tcp_set_state(int c, TcpState s);
int tcp_isopen(int c);
int tcp_valid_chan(int c);
const char* tcp_ip_num(int c);
const char* tcp_ip_name(int c);
time_t tcp_get_timeout(int c);
uint32_t tcp_chan_gen(int c);
int tcp_busy_chans();
int tcp_active_chans();
int tcp_max_nchan();
int tcp_nchan();  // slots in use
void tcp_set_nchan(int n);

void tcp_close(int c);
void tcp_sleep(int c, int seconds);
void tcp_timeout(int c);
// The session is called again (tcp_incmd) once at_ms has come.
void tcp_retry_at(int c, long long at_ms);
void tcp_setblock(int c, int blocking);
void tcp_doclose(int c);

// --- output ----------------------------------------------------------------------
// Queues data: the length, 0 when the queue would grow past OUT_QUEUE_MAX
// (nothing taken), -1 when the channel is closed.
int tcp_write(int c, const char* data, int len);
// One reply line (CR LF added, control bytes shown as '?', at most
// REPLY_MAX characters); always queued.  1, or -1 when closed.
int tcp_write_s(int c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The reply translated (store::my_lang_get) and formatted.
int tcp_write_t(int c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// A line of a paced listing: queued only while the pending output stays
// within OUT_PENDING; 1 queued, 0 not, -1 closed.
int tcp_paced_s(int c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends when the total stays within OUT_PENDING: the length, else 0.
int tcp_buff(int c, const char* data, int len);
int tcp_pending(int c);  // bytes not yet written
// A command whose answer may only go once its disk work is done queues the
// answer as usual with its output kept back (on), and lets it go (off) from
// the completion, or drops it (tcp_drop_output) to answer otherwise.
void tcp_keep_output(int c, bool on);
void tcp_drop_output(int c);
// Writes pending output: bytes written, 0 when none could be, -1 on error.
int tcp_write_bf(int c);
void tcp_write_noerrors(int on);
// Writes everything held by the pass (the end of a pass; tests).
void tcp_flush_held();

// --- input -----------------------------------------------------------------------
void tcp_doread(int c);
void tcp_nextcmd(int c);
// Feeds bytes as if they were read from the socket (tests, fuzzing).
void tcp_feed(int c, const char* data, int len);

// --- the door (admit.cpp) -------------------------------------------------------
int mygetdtablesize();
// Opens the listener: 1, or 0 when it cannot be opened (the server then
// stops with a failure status).
[[nodiscard]] int tcp_init(int unused);
int tcp_listener();
void tcp_set_maxchans();
int tcp_get_maxchans();
int tcp_stop_listen();
void tcp_newchan_all(int lsock);
// Admits an accepted socket into a slot (the part of the accept after the
// accept call itself; tests hand it a socket of their own).
void tcp_admit(int sock, const sockaddr_in& peer);
int tcp_cantalk(int c);
int tcp_user_allowed(int c, const char* ip);
std::string tcp_to(int c);
std::string fmt_welcome(const char* tmpl, int c);
int tcp_getaddr(const char* name, in_addr& out);
int tcp_getname(std::string& name, const in_addr& addr);
std::string tcp_hostname();
void admit_reset_for_test();

}  // namespace pop
