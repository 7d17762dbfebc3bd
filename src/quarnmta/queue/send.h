// send.h - send slots, the outbound driver and the outbound SMTP client.
//
// Up to 500 send slots each take one queue file to one destination domain.
// send_background, run on every loop pass, fills free slots from the queue;
// send_step advances a slot's SMTP client by one event: a resolver answer, a
// reply line of its outbound channel, the channel becoming writable during
// DATA, or "Channel closed".
//
// How a slot meets the queue: the driver asks the scheduler for the next
// entry (que_next, queue.h) and takes a slot for it (send_new); the client
// marks the file's index entries busy (que_removenum), reads the file into
// the slot, and at the end of every transaction hands its result to the
// bookkeeping (send_bounce, bounce.h), which works on the slot record below
// and has taken everything it needs from it when it returns, so that the
// client may release the slot (send_free) at once.
//
// Not built yet, each with its own stand-in: nosend.cpp (the slots and the
// driver: the table exists and slots can be taken and released, but the
// driver takes none, so in the running server no slot is ever busy) and
// noclient.cpp (the client: no slot is ever stepped; no outbound
// connection can be opened).
#pragma once

#include <array>
#include <string>

#include "common/monitor.h"
#include "quarnmta/fwddata.h"

namespace mta {

constexpr int MAX_SEND_SLOTS = 500;  // the table of slots
constexpr int SEND_RTY_MAX = 20;     // the retry table counts attempts 0 to 19
constexpr size_t kProxyCmdMax = 255;

// Slot states, in this order (0 to 29).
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
};
using enum SendState;

// One send slot.  Allocated the first time its number is used and reused
// afterwards.
struct Out {
    int size = 0;     // the envelope's itmsize, for SIZE
    int archive = 0;  // an archive copy is made when the queue file is done
    int tottime = 0;  // when the current file's attempt began (0 before)
    int msg = 0;      // queue number being sent
    SendState state = S_FREE;
    int failed = 0;
    int port = 25;
    std::string localname;  // the name sent with EHLO or HELO
    std::string domain;
    std::string proxycmd;  // request line for a proxy (kProxyCmdMax); empty: none
    int proxymode = 0;     // 1: wait for the proxy's first line before the request
    std::string revpath;   // reverse path of the queue file (a route may be added)
    std::string msgid;
    std::string envid;         // DSN envelope identifier; empty: none
    fwdchain fwdfirst;         // the queue file's recipients
    fwddata* fupto = nullptr;  // the recipient whose RCPT is outstanding
    qn::MonFile f;             // the message file while DATA is streamed
    std::string dst;           // destination domain, without a trailing '.'
    std::string dstip;         // the address (or gateway or proxy host) tried
    std::string mx;            // the address list of the current lookup
    int mxupto = -1;           // position (from 1) in mx; -1 after release
    int out = -1;              // TCP channel of the connection, -1 none
    int nsent = 0;             // recipients accepted in this transaction
    long f_seek = 0;           // where the next DATA step continues
    int gotbody = 0;
    int flags = 0;        // message flags of the queue file
    int time = 0;         // when the slot was taken for its destination
    int datahack = 0;     // DATA steps so far
    int connections = 0;  // servers of the current list that greeted
    int blocktime = 0;
    int got8bit = 0;
    int gotdsn = 0;  // the peer announced DSN
    int gotauthplain = 0;
    int gottls = 0;
    int esmtp = 0;
    int triedbarefrom = 0;
};

// --- send slots and the driver -------------------------------------------------
void send_init();        // start-up
void send_background();  // every loop pass
// 1 when the slot owns no outbound channel.  The channel layer asks before it
// tells the client of a closed channel.
int send_isfree(int slot);
// Takes the lowest free slot for queue file n to domain dst (chan has no
// effect): the slot number, -1 when all are busy.
int send_new(int n, const char* dst, int chan);
// Releases the per-file contents of slot n (the channel, dst, dstip and the
// state are the client's to handle).
void send_free(int n);
// The record of slot n, nullptr when it was never allocated (or n is out of
// range).
Out* send_out(int n);
// The retry table: index n counts recipients delivered at attempt n.
std::array<int, SEND_RTY_MAX>& send_rtysent();

// --- the outbound client ---------------------------------------------------------
// Advances slot n by one event; it is also the line callback of the slot's
// outbound channel.
void send_step(int n, const char* line);

// --- outbound connections (the channel layer) --------------------------------
// Opens a connection to target (a dotted IPv4 address, optionally ":port";
// port is the default) whose received lines go to fn(p1, line): the
// channel, or -1 when none can be opened.
int tcp_open(const char* target, void (*fn)(int p1, const char* line), int p1, int port);

}  // namespace mta
