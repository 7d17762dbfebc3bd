// tcp.h - the SMTP server's channel layer.
//
// Everything the server does happens inside one loop, tcp_wait, over a fixed
// table of 2000 channels.  A channel is one TCP connection, inbound (accepted
// on a listening port) or outbound.  This layer owns the sockets: it accepts
// and admits connections, reads them into lines for the inbound handler
// or an outbound line callback, buffers and writes output, applies idle
// time-outs, pauses channels that wait for an asynchronous answer, finishes
// closing channels and runs the background work of the other units once
// per pass.  What it does for the units above it they registered
// (engine/loop.h).
//
// The loop waits only for something to do: a descriptor event, or the next
// timed piece of work (an idle time-out, a closing channel's hold, a timer
// of the background work; shared/clock.h's wake-up marks), never longer
// than 0.5 s.  Idle time-outs sit in a heap of deadlines, so a silent
// connection costs nothing until its deadline comes.  Replies written while
// a pass handles a channel are held and leave in one write at the end of
// the pass.
//
// Asynchronous answers must never reach a newer connection that reuses a
// channel number: every allocation raises the channel's generation
// (tcp_chan_gen), requesters remember it and drop an answer whose generation
// no longer matches.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <forward_list>
#include <string>
#include <vector>

#include "quarnmta/datalist.h"

namespace mta {

constexpr int MAX_CHANS = 2000;
constexpr int MAX_LISTEN = 20;
constexpr int RESERVE_CHANS = 4;         // channels 0 to 3
constexpr int OUT_PENDING = 9999;        // output the channel buffer holds
constexpr int OUT_QUEUE_MAX = 1 << 20;   // output queued behind it at the most
constexpr int IN_BUFFER = 34000;         // received bytes buffered at the most
constexpr int LINE_CUT = 4088;           // longest line handed out whole
constexpr int LINES_PER_BLOCK = 5000;    // lines handed out by one read
constexpr int LINES_PER_PASS = 1000;     // buffered lines handed out per pass
constexpr int ACCEPTS_PER_PASS = 27;     // per listener
constexpr int RESOLVER_ID_BASE = 10000;  // requester id of the layer's own lookups
// max_simultaneous without a value: connections from one client address at
// the most, as a share of tcp_max (the host's own addresses are exempt).
constexpr const char* MAX_SIMULTANEOUS_DEFAULT = "25%";

// Channel states.
enum class TcpState {
    T_CLOSED = 0,  // free, no socket
    T_WAITCMD,     // waiting for input: read, idle time-out runs
    T_NEXTCMD,     // received lines are being handed out; not read
    T_INCMD,       // a writer callback is installed: written, not read
    T_CLOSING,     // no reads; pending output is still written
    T_EAGAIN,      // a read would block; not read until the next second
    T_PAUSED,      // waiting for an asynchronous answer
};
using enum TcpState;

// What a channel is used for.
enum class ChanUse { U_FREE = 0, U_OUT = 1, U_IN = 2 };
using enum ChanUse;

using linefn = void (*)(int p1, const char* line);

// How a line handed out ended.  In message data (the command processor
// reports a DATA state) a bare CR ends a line as a bare LF does; elsewhere
// only LF ends one and a CR not followed by LF stays in the line.
enum class LineEnd : unsigned char {
    LE_NONE = 0,  // a cut line (no line end), or no line yet
    LE_LF = 1,    // a bare LF
    LE_CRLF = 2,  // CR LF
    LE_CR = 3,    // a bare CR (message data only)
};
using enum LineEnd;

// One channel.  The buffers are allocated on the channel number's first use
// and kept for the life of the process.
struct TcpChan {
    int sock = -1;
    TcpState state = T_CLOSED;
    ChanUse used = U_FREE;
    time_t time = 0;         // last activity; the idle time-out measures from it
    time_t linestart = 0;    // an inbound line begun and not yet ended began then; 0 none
    long long timer_at = 0;  // deadline (ms) of its entry in the timer heap; 0 none
    int ep_fd = -1;          // the socket as registered with the loop's event set
    uint32_t ep_ev = 0;      // the events it is registered for; 0 not registered
    uint32_t ep_want = 0;    // the events the channel waits for (ep_ev may hold more)
    bool ep_strict = false;  // reported input it did not want: registered for ep_want alone
    time_t close_slow = 0;   // a closing channel keeps its socket until then
    std::string out;         // pending output (OUT_PENDING, then the queue)
    bool held = false;       // out was written during a pass and waits for its end
    char* in = nullptr;      // IN_BUFFER + 2 bytes
    int inlen = 0;
    std::string ipnum, ipus, ipname;
    sockaddr_in sin{};    // the peer's address
    sockaddr_in local{};  // an outbound channel's own end, once connecting (else zero)
    // connect-time blocklist checks
    const datalist* rblserver = nullptr;   // next zone to query
    std::forward_list<datalist> rblrules;  // the channel's hits
    int revcount = 0;
    linefn fn = nullptr;  // received lines go here instead of the inbound handler
    int p1 = 0;
    linefn sendfn = nullptr;  // called while the socket can take data
    int sendp1 = 0;
    int cmdgood = 0;            // the inbound handler was told of the connection
    LineEnd lineend = LE_NONE;  // how the line being handed out ended
    LineEnd prevend = LE_NONE;  // how the line before it ended
    bool cut = false;           // the line being handed out was cut: its rest follows
    bool prevcut = false;       // the line before it was cut: this one continues it
    std::string pauseinfo;
    TcpState oldstate = T_CLOSED;
    uint32_t gen = 0;  // raised at every allocation
    bool allocated = false;
};

// --- start-up and the loop -----------------------------------------------
void tcp_startup();
[[nodiscard]] int tcp_init();  // opens the listeners; 0 when one cannot be opened
// A worker's tcp_init: the listeners the first loop handed down.
[[nodiscard]] int tcp_init_handed(const std::vector<int>& fds);
[[noreturn]] void tcp_wait();
int tcp_wait_pass();  // one pass of the loop (tests and the loop itself)
// The longest wait of one pass, in milliseconds.
constexpr int WAIT_MAX_MS = 500;
// The wait in milliseconds that the last pass allowed itself before poll.
int tcp_last_wait_ms();
void tcp_background();
int mygetdtablesize();
void tcp_read_timeouts();  // idle limits, read when the loop starts
// Seconds within which an inbound line must be complete once its first
// byte has come (tcp_timeout_in, else tcp_timeout, as set: never raised
// for the authentication time-out, since a channel that is still receiving
// a line waits for nobody but its client).  A channel whose line is late
// is closed, however steadily its bytes trickle in.
int tcp_line_limit();
// The channel's deadline is due again (its line began, or it moved).
void tcp_rearm(int c);

// --- channel accessors ---------------------------------------------------
void assertchan_fail(int c, const char* unit, int line);
#define ASSERTCHAN(c)                                             \
    do {                                                          \
        if ((c) < 0 || (c) >= ::mta::MAX_CHANS)                   \
            ::mta::assertchan_fail((c), __FILE_NAME__, __LINE__); \
    } while (0)

TcpChan& tcp_chan(int c);
const char* tcp_chan_ipnum(int c);
const char* tcp_chan_ipus(int c);
const char* tcp_chan_ipname(int c);
const char* tcp_realname(int c);
int tcp_isopen(int c);
int tcp_isclosing(int c);
uint32_t tcp_chan_gen(int c);
int tcp_chan_init(int c, ChanUse use);
int tcp_nchan();
void tcp_set_nchan(int n);
// The outbound channel of this server whose own end is inbound channel c's
// peer (the queue handing mail for the server's own domains back to the
// server itself), or -1 when c comes from anywhere else.  No other process
// can hold that address and port while our channel does.
int tcp_selfpeer(int c);

// --- closing ---------------------------------------------------------------
void tcp_close(int c);
void tcp_close_slow(int c);
void tcp_closesend(int c);
void tcp_disable(int c);
void tcp_doclose(int c);
// For a process about to end: writes what channel c has pending, sends the
// end of the stream and discards what the peer has sent meanwhile, so that
// the exit's close does not reset a connection whose last reply is still
// on its way.
void tcp_finish_for_exit(int c);

// --- pausing ---------------------------------------------------------------
void tcp_pause(int c, const char* file, int line);
void tcp_unpause(int c);
#define TCP_PAUSE(c) ::mta::tcp_pause((c), __FILE_NAME__, __LINE__)

int tcp_chan_show(int out);

// --- holding the whole server ----------------------------------------------
// Holds every channel for that many seconds without sleeping in the loop:
// until the hold ends no connection is accepted, no channel is read or
// handed lines and no idle time-out runs; pending output is still written
// and the background work goes on.  At its end every open channel's
// silence is measured afresh, and fn(p1, "") runs once.  A hold replaces
// one in force (whose fn is then not called); seconds of 0 or less do
// nothing.
void tcp_hold_all(int seconds, linefn fn, int p1);
// When the hold in force ends (clock milliseconds), 0 when none.
long long tcp_held_until();
const char* tcp_statestring(TcpState state);

// --- a connection handed between loops --------------------------------------
// Takes an inbound connection another loop accepted (the socket fd, which
// is the caller's until this succeeds) as a channel of this loop's own: the
// peer, the texts of both addresses and the peer's name, and the input it
// had read and not yet handed out (at most IN_BUFFER bytes), which is handed
// out from the next pass on.  No greeting and no admission checks: the
// connection was admitted where it came in.  The channel number, or -1 (fd
// not taken) when no channel is free or fd is out of bounds.
int tcp_adopt(int fd, const sockaddr_in& peer, const char* ipnum, const char* ipus,
              const char* ipname, const char* input, int inlen);
// Lets inbound channel c go without a word to its peer: another loop holds
// the connection now.  Nothing is written, the socket leaves this loop's
// event set (the other loop's copy would keep its registration alive) and
// closes here only, and the channel is freed as at any close.
void tcp_handoff(int c);

// --- socket wrappers -------------------------------------------------------
[[nodiscard]] int dupsocket(int family, int type, int protocol);
// accept, the new socket close-on-exec and non-blocking, recorded in the
// descriptor monitor.
[[nodiscard]] int dupaccept(int lsock, sockaddr* addr, socklen_t* len);
// What dupaccept does for a socket accept4 already made close-on-exec and
// non-blocking: records and logs it.
void dupaccept_note(int s);
// The address listener lsock is bound to (network order); INADDR_ANY when
// it takes every address of the host or is no listener of the server.
in_addr_t tcp_listen_addr(int lsock);
// Whether listener lsock took TCP_NODELAY, so that its connections have it
// from the accept; false for a socket that is no listener of the server.
bool tcp_listen_nodelay(int lsock);
void tcp_setblock(int c, int blocking);
void tcp_setblockraw(int sock, int blocking);
int tcp_lasterror();
void tcp_perror(const char* text);
void wsock_error(const char* text);
int tcp_errbusy();

// --- buffered input and output ---------------------------------------------
int tcp_write(int c, const char* data, int len, int loud);
int tcp_write_bf(int c);
// 1 while output waits for the socket to take it (not while it is only held
// for the end of the pass).
int tcp_isblocked(int c);
// Whether a write to c now belongs to the pass's one write per channel:
// true when it was kept (the caller appends and returns); false when it
// must be written at once (outside a pass, or too much held).
bool tcp_hold(int c, bool was_empty);
void tcp_sending(int c, linefn fn, int p1);
int tcp_read(int c, char* buf, int size);
void tcp_doread(int c);
void tcp_do_block(int c);
void tcp_nextcmd(int c);
void tcp_log_data(int c, const char* line);
// Bits of tcp_lineends: the line being handed out ended in CR LF, and the
// line before it did.  Message data ends only at a "." line with both set
// (CR LF "." CR LF), whatever bare LF or CR came before.  A line longer
// than LINE_CUT is handed out in pieces: LE_THIS_CUT marks a piece whose
// line goes on in the next one, LE_PREV_CUT a piece that continues the line
// before it, which is the middle of a line and never a line start.
constexpr int LE_THIS_CRLF = 0x01;
constexpr int LE_PREV_CRLF = 0x02;
constexpr int LE_THIS_CUT = 0x04;
constexpr int LE_PREV_CUT = 0x08;
// How the line that channel c is handing out now, and the one before it,
// ended: LE_THIS_CRLF, LE_PREV_CRLF, LE_THIS_CUT and LE_PREV_CUT bits.
int tcp_lineends(int c);

// Byte counters of the daily statistics.
struct TcpCounters {
    long totreadlo = 0, totreadhi = 0, totwritelo = 0, totwritehi = 0;
};
TcpCounters& tcp_counters();

// --- outbound connections (outbound.cpp) -----------------------------------
// Opens a connection to target ("a.b.c.d" or "a.b.c.d:port"; a port of 0 or
// none means defport) on an outgoing channel whose received lines go to
// fn(p1, line): the channel number, or -1 when no channel is free, the
// target is not a dotted IPv4 address, or the socket or connect fails at
// once.  The connect goes on in the background: the peer's greeting comes
// as the first line; a failure comes as fn(p1, "") (a socket error) or as
// fn(p1, "Channel closed") when the channel is released while its send slot
// still owns it.  No name is resolved here.
int tcp_open(const char* target, linefn fn, int p1, int defport);
// 1 and the local address outbound connections bind to when bind_out is
// set and was resolved, else 0.  The address is the one tcp_bind_out_init
// found: a host name is never looked up per connection.
int tcp_bind_out(sockaddr_in* sa);
// Resolves bind_out (start-up and every full reload).
void tcp_bind_out_init();
// 1 and the first IPv4 address of name (a dotted address is taken as it is;
// a host name asks the system's resolver, which waits), else 0.
int tcp_getaddr(const char* name, sockaddr_in* sa);
// The address of a dotted text (no lookup) and the Internet family.
void tcp_setaddr(const char* text, sockaddr_in* sa);

// --- admission and connect-time checks --------------------------------------
// Takes the connections waiting on lsock, at most ACCEPTS_PER_PASS.
void tcp_newchan_all(int lsock);
// Takes one connection: false when none was waiting.
bool tcp_newchan(int lsock);
int tcp_getchan(ChanUse use);
int tcp_max_chans();
std::forward_list<datalist>* tcp_getrules(int c);
void tcp_addsleepy(const char* addr);
void tcp_addbad(const char* addr);
int tcp_checksleepy(const char* addr);
int tcp_checkbad(const char* addr);
void tcp_scrubbad();
int tcp_toomany(const char* addr, int newchan);
// Channel c's connection has ended: with more than one loop it leaves the
// shared count of live connections (nothing otherwise).
void tcp_admit_released(int c);
// A connection another loop handed over, adopted as channel c: counted in
// the limits shared by the loops as if accepted here (its release is
// tcp_admit_released's).  false when that would pass the per-address
// limit: the caller lets the channel go again (tcp_handoff).
bool tcp_admit_adopted(int c, const char* ip);
void tcp_getrevname(const char* addr, int c);
void tcp_gotname(int c, const char* name);
void rbl_lookup(int c, const char* answer);
void tcp_newconnection(int c);
void rbl_build();    // the zone list from the settings
void admit_reset();  // sluggish, bad and names cache; for tests and start-up

// Whether the last pass's wait found wake descriptor fd (loop_add_wake)
// readable: 1 or 0; -1 when not known (it is not in the event set, or the
// pass did not wait in one), when the caller must look for itself.
int tcp_wake_fired(int fd);

}  // namespace mta
