// mx.h - the SMTP server's own asynchronous DNS resolver.
//
// The server does not use the system's resolver library for mail routing,
// reverse names or DNS blocklists.  It runs its own resolver inside the one
// loop: up to MX_SLOTS lookups at a time, each over its own non-blocking TCP
// connection to port 53 of a configured name server, advanced one step per
// loop pass by mx_bkgnd.  A lookup is either a mail-exchanger lookup (the
// addresses of a domain's exchangers in preference order, falling back to the
// domain's own address records and following CNAMEs) or a reverse lookup (the
// PTR names of a name).  Finished lookups are remembered in the memory cache
// and the disk cache (mxcache.h); a lookup that fails may be answered from the
// disk cache.
//
// Use:
//   - start-up calls bk_init() once (name servers, time-out, disk cache);
//   - a requester calls mx_lookup_que(name, fn, id, nocache, type) (or
//     mx_lookup_que_gen, which can also set a deadline); unless it
//     answered 2 (every slot busy), fn(id, result) is called exactly once
//     later from mx_bkgnd, unless the requester withdrew first with
//     mx_freechan(id);
//   - the loop adds the resolver's sockets to its poll set (mx_setfd), calls
//     mx_bkgnd() once per pass, and mx_probe_bad() when poll itself failed.
//
// Results given to fn:
//   - mail-exchanger lookup: the addresses in ascending preference, each
//     followed by one blank ("10.0.0.1 10.0.0.2 ");
//   - reverse lookup: the PTR names, each ending with "." and followed by one
//     blank ("host.example.org. ");
//   - failure: "" (temporary: time-outs, server failures, refusals, replies
//     that cannot be read, the requester's deadline) or "invalid_domain"
//     (the name does not exist, or has neither exchangers nor addresses; for
//     a reverse lookup, no PTR record).  Only "invalid_domain" is an answer
//     a requester may remember for long.
// Names that come from answers reach results only when they consist of
// letters, digits, '-', '.' and '_'.
//
// Withdrawal is complete and synchronous: after mx_freechan(id) returns no
// callback for any lookup queued with that id will ever run, even when the
// withdrawal happens inside one of that id's callbacks.  Requesters that reuse
// an id for a newer connection may in addition pass a generation cookie with
// mx_lookup_que_gen and get it back in the callback.
#pragma once

#include <poll.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace mta {

constexpr int MX_SLOTS = 200;              // lookups at a time
constexpr int MX_MAX_SERVERS = 10;         // name servers known
constexpr int MX_SERVER_TEXT = 99;         // characters of one name-server text
constexpr int MX_START_MAX_OPEN = 9;       // new lookups start while at most this many are open
constexpr int MX_REPLY_MAX = 32768;        // reply buffer; longer replies are refused
constexpr int MX_QUERY_MAX = 8192;         // query buffer
constexpr int MX_RESULT_MAX = 4086;        // result text given to a callback
constexpr int MX_NAME_MAX = 1023;          // decoded name
constexpr int MX_MAX_EXCHANGERS = 99;      // exchangers gathered by one lookup
constexpr int MX_CARRY_MAX = 97;           // exchangers carried into the next reply
constexpr int MX_LOOP_LIMIT = 16;          // replies that did not finish a lookup
constexpr int MX_TIMEOUT_MIN = 35;         // dns_timeout below this is raised
constexpr int MX_STATUS_EVERY = 600;       // seconds between status lines
constexpr int MX_SECOND_MX_AFTER = 20;     // an empty MX reply this late asks again
constexpr int MX_SWITCH_HOLD = 301;        // seconds between time-out server switches
constexpr int MX_READ_PATIENCE_MS = 1020;  // rest of a reply whose length has arrived
constexpr int MX_PORT = 53;

// Lookup kinds of mx_lookup_que and query types.
constexpr int MX_KIND_MX = 0;
constexpr int MX_KIND_PTR = 12;
constexpr int MX_TYPE_A = 1;
constexpr int MX_TYPE_CNAME = 5;
constexpr int MX_TYPE_PTR = 12;
constexpr int MX_TYPE_MX = 15;

// States of a lookup slot.
enum class BkState {
    BK_IDLE = 0,
    BK_START = 1,
    BK_SEND = 2,
    BK_READ = 3,
    BK_READY = 4,
    BK_FAILED = 5
};
using enum BkState;

using mx_callback = void (*)(int n, const char* result);
using mx_callback_gen = void (*)(int n, uint32_t gen, const char* result);

// One mail exchanger (or, for a reverse lookup, one PTR name).
struct MXREC {
    std::string name;   // as decoded, ending with "."
    std::string xaddr;  // its IPv4 addresses, dotted, separated by single blanks
    int pri = 0;        // preference
};
using MXREC_S = MXREC;

// A name already queried in this lookup; mask 1 address query, 2 MX query.
struct Done {
    std::string s;
    int mask = 0;
};
using DONE = Done;

// One lookup slot.
struct Mxchan {
    int nocache = 0;    // a failure must not be answered from the disk cache
    int retry = 0;      // restarts after a name-server switch
    std::string oname;  // the name as queued, ending with "."; the cache key
    int nask = 0;       // queries sent and not yet answered
    int loop = 0;       // replies that did not finish the lookup
    time_t at = 0;      // when the current query was started or last written
    BkState state = BK_IDLE;
    int invalid = 0;  // the failure means the name has neither exchangers nor addresses
    std::vector<Done> done;
    std::vector<MXREC> mx;  // exchangers carried from one reply to the next
    int n = -1;             // requester id; -1 while free
    std::string name;       // the name of the query in progress
    mx_callback fn = nullptr;
    mx_callback_gen fng = nullptr;
    uint32_t gen = 0;
    int last_type = 0, type = 0;
    int type_want = 0;       // MX_KIND_MX or MX_KIND_PTR
    int twice = 0;           // the second MX query was made
    time_t deadline = 0;     // 0 none; else the lookup fails ("") once it is reached
    std::string cname;       // canonical name found by a CNAME in this lookup
    bool finishing = false;  // its callback is running; not reusable yet

    // connection
    int bksk = -1;
    std::string bksk_name;  // server the socket is connected to
    int reqid = 0;          // query sequence number, 1..99
    // reply being received (non-blocking, resumed on the next pass)
    std::vector<unsigned char> rbuf;
    size_t rgot = 0;   // bytes of length prefix and reply held
    size_t rwant = 0;  // reply length once the prefix is in, else 0
    long rstart_ms = 0;
};
using MXCHAN = Mxchan;

// DNS statistics kinds: what the resolver's counter hears.
constexpr int MX_STAT_STARTED = 0;
constexpr int MX_STAT_CACHED = 1;
constexpr int MX_STAT_SERVER = 2;
constexpr int MX_STAT_FAILED = 3;
// The resolver counts each answer (MX_STAT_CACHED, MX_STAT_SERVER,
// MX_STAT_FAILED) through the counter it is given (mx_count), which the
// server points at its daily statistics.  Until one is set nothing is
// counted; mx_reset keeps it.
using mx_counter = void (*)(int kind);
void mx_set_counter(mx_counter fn);
void mx_count(int kind);

// The resolver's state, one per process.
struct MxState {
    std::array<Mxchan, MX_SLOTS> mx;
    int nchan = 0;  // one above the highest slot ever used
    int nopen = 0;  // resolver sockets open
    int mxnew = 0;  // a lookup is waiting in BK_START
    std::vector<std::string> bkhosts;
    int bkns = 0;  // current server index, shared by all slots
    std::string current_dns;
    int timeout = 99;
    int gotdns = 0;
    // counters of the status line
    long mx_nok = 0, mx_nfail = 0, mx_ncached = 0, mx_ncached_fails = 0, ngood = 0;
    int dns_fails = 0;
    time_t mx_start = 0;
    time_t last_status = 0;
    time_t last_switch = 0;
    time_t last_waitlog = 0;
};
MxState& mx_state();

// --- requests ---------------------------------------------------------------
// 1 queued, 2 every slot busy (no callback will come).  type MX_KIND_MX or
// MX_KIND_PTR.
[[nodiscard]] int mx_lookup_que(const char* xname, mx_callback fn, int n, int nocache, int type);
// deadline (seconds, 0 for none): the lookup fails with "" once it is
// reached, whatever state it is in (also while it waits to start), however
// long dns_timeout is.  For requesters that hold someone up, such as the
// connect-time checks before a client's greeting.
[[nodiscard]] int mx_lookup_que_gen(const char* xname, mx_callback_gen fn, int n, uint32_t gen,
                                    int nocache, int type, time_t deadline = 0);
// Withdraws every lookup of requester x at once, without callback; returns how
// many were withdrawn.
int mx_freechan(int x);

// --- the loop ---------------------------------------------------------------
void mx_bkgnd();
// Adds every open resolver socket to the poll set (POLLIN; also POLLOUT while
// its query waits to be written).
void mx_setfd(std::vector<pollfd>& fds);
// After a failed poll: tests each resolver socket alone and closes bad ones.
void mx_probe_bad();
int mx_get_nhandle();
int mx_get_handle(int slot);  // the slot's socket or -1
void bk_close(int slot);      // forgets the slot's server and closes its socket

// --- start-up and status ----------------------------------------------------
// Reads dns_timeout and the name servers (dns_host, else the nameserver lines
// of /etc/resolv.conf under QUARN_ETC when set) and loads the disk cache.
// 1 when at least one name server is known.
int bk_init();
int mx_gotdns();  // bk_init's answer
const char* mx_status();

// Frees every slot without callback, closes the sockets, forgets the servers
// and the counters; the caches are not touched (mxc_reset does that).  For
// tests and a fresh start.
void mx_reset();

}  // namespace mta
