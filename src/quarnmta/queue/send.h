// send.h - send slots, the outbound driver and the outbound SMTP client.
//
// Up to MAX_SEND_SLOTS send slots each take one queue file to one
// destination domain.  send_background, run on every loop pass, fills free
// slots from the queue index once a second (que_next) and steps again every
// slot that waits for a free resolver slot; send_step advances a slot's SMTP
// client by one event: a resolver answer, a reply line of its outbound
// channel, the channel becoming writable during DATA, or "Channel closed".
//
// How a slot meets the queue: the driver asks the scheduler for the next
// entry (que_next, queue.h) and takes a slot for it (send_new); the client
// marks the file's index entries busy (que_removenum), reads the file into
// the slot, and at the end of every transaction hands its result to the
// bookkeeping (send_bounce, bounce.h), which works on the slot record below
// and has taken everything it needs from it when it returns, so that the
// client may release the slot (send_free) at once.  With the connection
// still open, a further due file of the same destination follows after RSET
// (que_nextdom); when there is none yet, the connection waits a short while
// (S_IDLE, SEND_IDLE_MS) and takes the next file of its destination that is
// queued or comes due meanwhile (send_queued, and the driver's choice)
// before it says QUIT.
//
// The slot number is the requester id of the slot's DNS lookups and the
// parameter of its channel's callbacks; releasing a slot withdraws both, so
// that nothing meant for one transaction reaches the next.
//
// send.cpp holds the slots and the driver, client.cpp the client.
#pragma once

#include <array>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/monitor.h"
#include "quarnmta/fwddata.h"
#include "quarnmta/queue/reply.h"

namespace mta {

constexpr int MAX_SEND_SLOTS = 500;   // slots in the table
constexpr int SEND_RTY_MAX = 20;      // the retry table counts attempts 0 to 19
constexpr size_t kProxyCmdMax = 255;  // characters of a proxy request
constexpr int SEND_BUSY_MIN = 4;      // max_send is held between these
constexpr int SEND_BUSY_MAX = 450;
constexpr int NIBBLE_LINES = 100;   // message lines per DATA step
constexpr int NIBBLE_DEBUG = 10;    // with debug1.txt in quarnmta_path
constexpr size_t REASON_MAX = 199;  // characters of a result's reason

// Slot states, in this order (values 0 to 30).
enum class SendState {
    S_FREE = 0,
    S_INIT,
    S_MXLOOKUP_R,
    S_DNSLOOKUP,
    S_DNSLOOKUP_R,
    S_USRLOOKUP,
    S_USRLOOKUP_R,
    S_OPEN,
    S_OPEN_R,
    S_PROXY,
    S_PROXY_R,
    S_HELO,
    S_HELO_R,
    S_IFROM,
    S_FROM_R,
    S_ITO,
    S_TO_R,
    S_IDATA,
    S_DATA_R,
    S_DATA_SEND,
    S_DATA_SEND_R,
    S_IQUIT,
    S_QUIT_R,
    S_RSET,
    S_RSET_R,
    S_RETRYMX,
    S_AUTH_R,
    S_AUTH,
    S_TLS,
    S_TLS_R,
    S_IDLE,  // the connection waits a short while for more mail to its destination
};
using enum SendState;
constexpr int SEND_STATES = 31;
// How long a connection waits in S_IDLE for another queue file of its
// destination before it says QUIT.
constexpr long long SEND_IDLE_MS = 2000;

// Display name of a state (slot 6 reads "USR_LOOKUP_R").
const char* send_statename(SendState s);
// Display name of a recipient state ("NONE", "CUR", "FAILED", ...).
const char* send_fwdname(FwdState s);

// Where the address list of a transaction came from; it decides which
// addresses may be tried (see client.cpp).
enum class RouteKind { R_NONE = 0, R_LOCAL, R_LITERAL, R_GATEWAY, R_MX };
using enum RouteKind;

// How a message file becomes DATA on the wire, kept between DATA steps.
constexpr size_t DATA_READ = 8192;        // bytes read from the message file at a time, at least
constexpr size_t DATA_READ_MAX = 262144;  // and at most
constexpr size_t DATA_STEP = 16384;       // bytes made ready per DATA step (about)
constexpr size_t DATA_LINE_HEAD = 1023;   // characters of a line held to look at its start
struct DataStream {
    std::string buf;  // bytes read and not yet looked at (from pos)
    size_t pos = 0;
    long read = 0;             // bytes read from the message file so far
    std::string line;          // the line being gathered (at most its head)
    bool passthrough = false;  // a long line: the rest is copied as it comes
    bool after_cr = false;     // the last byte was a CR: an LF now belongs to it
    bool real_start = true;    // the line began after LF or CR LF (or the file's start)
};

// What a slot holds for its connection: the destination and the route to
// it, the peer, what its EHLO announced, and whether the connection may
// carry a further queue file.  It outlives the queue files sent over it.
struct OutConn {
    SendState state = S_FREE;
    time_t time = 0;  // when the slot took its current work
    int port = 25;
    std::string localname;  // the name announced with EHLO or HELO
    std::string domain;
    std::string proxycmd;  // request line for a proxy; empty when none
    int proxymode = 0;     // 1: wait for the proxy's first line before the request
    std::string dst;       // destination domain, without a trailing '.'
    std::string dstip;     // the address (or gateway or proxy host) being tried
    std::string mx;        // the address list of the current route, blank-separated
    int mxupto = -1;       // position (from 1) in mx; -1 after release
    int out = -1;          // TCP channel, -1 when none
    int connections = 0;   // servers of the current list that greeted
    int blocktime = 0;
    int got8bit = 0, gotdsn = 0, gotauthplain = 0, gottls = 0;
    int esmtp = 0;
    ReplyReader reply;         // the reply being assembled
    RouteKind route = R_NONE;  // where mx came from
    bool reusable = true;      // the connection may carry another command
    bool tls_on = false;       // TLS runs on the connection
    int reuse_msg = 0;         // the queue file taken for reuse (0 none)
    long long idle_until = 0;  // S_IDLE: when the connection gives up waiting (clock_ms)
};

// What a slot holds for the queue file it sends: the envelope, the
// recipients with their results, and where DATA stands.  A further file
// over the same connection starts from a fresh one.
struct OutFile {
    int msg = 0;      // queue number being sent
    int size = 0;     // message size (the envelope's itmsize), for SIZE
    int archive = 0;  // an archive copy is made when the queue file is done
    int tottime = 0;  // when the current queue file's attempt began (0 before)
    int failed = 0;
    std::string revpath;
    std::string msgid;
    std::string envid;         // empty: none
    int flags = 0;             // message flags of the queue file
    fwdchain fwdfirst;         // the queue file's recipients
    fwddata* fupto = nullptr;  // the recipient whose RCPT is outstanding
    int nsent = 0;             // recipients accepted in the current transaction
    int triedbarefrom = 0;
    qn::MonFile f;    // the message file while DATA is streamed
    long f_seek = 0;  // offset of the message file where DATA goes on
    int gotbody = 0;
    int datahack = 0;       // DATA steps so far
    DataStream data;        // DATA conversion state
    bool reported = false;  // the attempt's result has been recorded
    // The envelope's text as read for the attempt (empty: read the file),
    // the same file until the attempt's results are applied.
    std::string envelope;
};

// One send slot: its connection and the queue file it sends.
struct Out : OutConn, OutFile {
    OutConn& conn() { return *this; }
    OutFile& file() { return *this; }
};

// --- send slots and the driver -------------------------------------------------
void send_init();        // start-up
void send_background();  // every loop pass
// The slot for queue file n towards domain dst, or -1 when every slot is
// busy.  chan has no effect.
int send_new(int n, const char* dst, int chan);
// Releases the per-file contents of slot n (not its channel, state, dst).
void send_free(int n);
// 1 when the slot owns no outbound channel.  The channel layer asks before it
// tells the client of a closed channel.
int send_isfree(int slot);
// Allocated slots that work on a queue file (neither S_FREE nor S_IDLE).
int send_busy();
// Queue file n was just written into the queue: a connection waiting for
// more mail to its destination takes it on the next pass.
void send_queued(int n);
// The record of slot n, nullptr when it was never allocated (or n is out of
// range).
Out* send_out(int n);
// Reads slot n's queue file into it: 1 read, 0 corrupt (moved aside), -1
// the envelope could not be opened (left as it is).
int send_readidx(int n);
// Control listing of the busy slots; chan -20 writes nothing.
void send_show(int chan);
// The retry table into an open statistics file; frag clears it afterwards.
void send_printrty(FILE* stats, int frag);
void send_status(int n);
// Transactions in progress, and the limit in force.
int send_nbusy();
int send_maxbusy();
// The retry table: index n counts recipients delivered at attempt n.
std::array<int, SEND_RTY_MAX>& send_rtysent();
// Lines per DATA step.
int send_nibble();
// The attempts the queue had made for the recipient path (compared without
// regard to case) of the queue file that a slot sends over the outbound
// channel out: what a delivery the server makes of its own queue's
// connection (tcp_selfpeer) counts on from.  -1 when no slot sends over
// that channel or the path is not among its recipients.
int send_attempts_on(int out, const std::string& path);
// The client raises the count when a transaction begins and lowers it when
// the transaction ends (never below 0).
void send_nbusy_add(int d);

// --- the outbound client ---------------------------------------------------------
// Advances slot n by one event; it is also the line callback of the slot's
// outbound channel and the resolver's callback of its lookups.
void send_step(int n, const char* line);
// Slot n, waiting in S_IDLE, takes queue file qfile over its connection
// (RSET first).
void send_take(int n, int qfile);
// Slot n, waiting in S_IDLE, gives up: QUIT, and the slot is free.
void send_idle_end(int n);
// The client counts the slots that enter (+1) and leave (-1) S_IDLE.
void send_idle_count(int d);
// Adds a source route through path to the reverse path revpath.
void rev_add(std::string& revpath, const char* path);

// For tests: every slot back to unallocated, counters cleared.
void send_reset_for_test();
// For tests: how long a connection waits in S_IDLE (SEND_IDLE_MS until set;
// 0 says QUIT at once, as when no more mail could come).
void send_set_idle_for_test(long long ms);
long long send_idle_ms();

}  // namespace mta
