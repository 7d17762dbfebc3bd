// admit.cpp - connection admission and the connect-time checks.
//
// When a listener is readable the loop hands it here: a channel is allocated
// (keeping a reserve for outbound mail and for this host's own addresses),
// the connection accepted and admitted or refused (table limits, connections
// per peer address), the peer's name found by a reverse lookup with a small
// cache of its own, the peer address looked up in the configured DNS
// blocklist zones, and only then is the command processor told of the
// connection (CE_CONNECT).  Also the short-lived "sluggish" and "bad"
// address lists that the time-outs, the outbound client and the RCPT rules
// keep.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>

#include "common/log.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/dns/mx.h"
#include "quarnmta/engine/loop.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/sharedlimits.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_TCP;
constexpr int kNamesCache = 400;
constexpr size_t kNameMax = 99;
constexpr time_t kNameFresh = 604799;
constexpr time_t kSleepyWindow = 600;
constexpr time_t kBadWindow = 1800;
constexpr int kAddrLists = 256;
// Each connect-time lookup (the reverse name, each blocklist zone) gets this
// long before the client is greeted without its answer.  A name server that
// works answers in one or two round trips, well under a second; one that
// does not would otherwise hold every new client for dns_timeout (99 s by
// default) per lookup.  Whole seconds, so at least this long.
constexpr time_t kConnectLookupSecs = 5;

struct NameEntry {
    std::string addr, name;
    time_t stored = 0;
    bool ok = false;
};

struct AdmitUnit {
    std::array<NameEntry, kNamesCache> names;
    int ndns = 0;
    int dns_next = 0;
    std::array<datalist_head, kAddrLists> sleepy, bad;
    datalist_head rbllist;
    // With more than one loop: the address each admitted channel is counted
    // under in the shared table (empty: not counted).
    std::array<std::string, MAX_CHANS> counted;
};

AdmitUnit& A() {
    static AdmitUnit u;
    return u;
}

int max_chans_setting() {
    int max = atoi(qn::qnc_get(qn::M_TCP_MAX));
    return max < 20 ? 20 : max;
}

bool shared_counts() { return loops_many() && limits_shared_on(); }

bool own_host(const char* ip) { return qn::lib_isme(ip) || strncmp(ip, "127.0.0.", 8) == 0; }

// The connections from remote peers that one loop's table takes, with no
// outbound mail, before what is left is the reserve for outbound mail and
// the host's own channels (as tcp_getchan counts them): the most that all
// loops together take from remote peers.
int remote_max() {
    const int max = max_chans_setting();
    int reserve = atoi(qn::qnc_get(qn::M_MAX_SEND)) / 2;
    if (max / 3 < reserve) reserve = max / 3;
    return max - reserve - RESERVE_CHANS + 1;
}

bool chan_free(const TcpChan& ch) {
    return ch.used == U_FREE && (ch.sock < 0 || ch.state != T_CLOSING);
}

// The connections the table holds beside a refused one: what fits while the
// reserve for outbound mail and the host itself (or the descriptor limit)
// is in force, which may be well below tcp_max.
int chans_in_use(int except) {
    int n = 0;
    for (int c = 0; c < tcp_nchan(); c++)
        if (c != except && !chan_free(tcp_chan(c))) n++;
    return n;
}

datalist_head& addr_list(std::array<datalist_head, kAddrLists>& lists, const char* addr) {
    return lists[static_cast<unsigned char>(addr[0])];
}

void addr_add(std::array<datalist_head, kAddrLists>& lists, const char* addr) {
    if (!addr) return;
    datalist_head& l = addr_list(lists, addr);
    for (auto& d : l)
        if (d.string1 == addr) {
            d.num1 = static_cast<int>(qn::clock_now());
            return;
        }
    l.push_front(datalist{static_cast<int>(qn::clock_now()), 0, addr, {}});
}

int addr_check(std::array<datalist_head, kAddrLists>& lists, const char* addr, time_t window) {
    if (!addr) return 0;
    for (const auto& d : addr_list(lists, addr))
        if (d.string1 == addr) return qn::clock_now() - d.num1 < window ? 1 : 0;
    return 0;
}

// Splits a dotted IPv4 text into its four parts; false unless there are
// exactly four non-empty ones.
bool ip_parts(const char* ip, std::string parts[4]) {
    int n = 0;
    std::string cur;
    for (const char* p = ip;; p++) {
        if (*p == '.' || *p == 0) {
            if (cur.empty() || n >= 4) return false;
            parts[n++] = cur;
            cur.clear();
            if (*p == 0) break;
        } else {
            cur += *p;
        }
    }
    return n == 4;
}

bool is_dotted_ip(const char* s) {
    in_addr a{};
    return inet_pton(AF_INET, s, &a) == 1;
}

time_t lookup_deadline() { return qn::clock_now() + kConnectLookupSecs + 1; }

void dns_add(const std::string& addr, const std::string& name) {
    AdmitUnit& u = A();
    for (int i = 0; i < u.ndns; i++)
        if (u.names[i].name == name) {
            u.names[i] = NameEntry{addr, name, qn::clock_now(), true};
            return;
        }
    if (u.ndns < kNamesCache) {
        u.names[u.ndns++] = NameEntry{addr, name, qn::clock_now(), true};
        return;
    }
    u.names[u.dns_next] = NameEntry{addr, name, qn::clock_now(), true};
    u.dns_next = (u.dns_next + 1) % kNamesCache;
}

const NameEntry* dns_find(const char* addr) {
    AdmitUnit& u = A();
    for (int i = 0; i < u.ndns; i++)
        if (u.names[i].ok && strcasecmp(u.names[i].addr.c_str(), addr) == 0) return &u.names[i];
    return nullptr;
}

// Answers of the resolver for the layer's own lookups.  An answer for a
// channel that has since been given to a newer connection is dropped.
bool answer_is_current(int id, uint32_t gen) {
    int c = id - RESOLVER_ID_BASE;
    if (c < 0 || c >= MAX_CHANS) return false;
    return tcp_isopen(c) && gen == tcp_chan_gen(c);
}

void name_known(int c, const char* name, bool remember);

// Only an answer is remembered for the week: names, and "invalid_domain"
// (no PTR record, or no such name), which leaves the peer without a name.
// A failure ("": a time-out, a server failure, a reply that could not be
// read) is not, or one DNS hiccup would refuse a client under
// reject_no_reverse for seven days; the resolver's own memory cache already
// turns repeated failures into quick ones for a short while.
void tcp_gotname_cb(int id, uint32_t gen, const char* result) {
    if (!answer_is_current(id, gen)) return;
    const int c = id - RESOLVER_ID_BASE;
    if (!result || !result[0])
        name_known(c, "", false);
    else if (strcmp(result, "invalid_domain") == 0)
        name_known(c, "", true);
    else
        name_known(c, result, true);
}

void rbl_lookup_cb(int id, uint32_t gen, const char* result) {
    if (!answer_is_current(id, gen)) return;
    rbl_lookup(id - RESOLVER_ID_BASE, result ? result : "");
}

void rbl_add(TcpChan& ch, const datalist& zone) {
    for (const auto& h : ch.rblrules)
        if (h.string1 == zone.string1) return;
    ch.rblrules.push_front(zone);
}

// The most connections one address may hold beside a new one, or -1 when it
// is not limited.  Without a value one address may hold a quarter of the
// channels, so that a single client that opens connections without end
// cannot take them all from everyone else.  The host itself (the queue's
// own connections back to the server, local programs) is not limited by
// that default; a value of 4 or less switches every limit off.
int peraddr_limit(const char* addr) {
    const bool dflt = qn::qnc_n(qn::M_MAX_SIMULTANEOUS) == 0;
    if (dflt && (strcmp(addr, "127.0.0.1") == 0 || strcmp(addr, "::1") == 0 ||
                 qn::lib_isme(addr) != qn::DOM_REMOTE))
        return -1;
    const char* v = dflt ? MAX_SIMULTANEOUS_DEFAULT : qn::qnc_get(qn::M_MAX_SIMULTANEOUS);
    if (!v[0]) return -1;
    int limit = atoi(v);
    size_t len = strlen(v);
    if (len && v[len - 1] == '%') limit = limit * max_chans_setting() / 100;
    if (limit > max_chans_setting() || limit <= 4) return -1;
    if (qn::lib_matchipconf(qn::M_MAX_SIMULTANEOUS_EXEMPT, addr)) return -1;
    return limit;
}

// The channels of this loop open to addr, beside newchan.
int open_from(const char* addr, int newchan) {
    int others = 0;
    for (int c = 0; c < tcp_nchan(); c++) {
        if (c == newchan) continue;
        const TcpChan& ch = tcp_chan(c);
        if (ch.sock >= 0 && ch.ipnum == addr) others++;
    }
    return others;
}
}  // namespace

void admit_reset() {
    AdmitUnit& u = A();
    for (auto& l : u.sleepy) l.clear();
    for (auto& l : u.bad) l.clear();
    u.names.fill(NameEntry{});
    u.ndns = 0;
    u.dns_next = 0;
}

// --- sluggish and bad addresses -------------------------------------------

void tcp_addsleepy(const char* addr) { addr_add(A().sleepy, addr); }
void tcp_addbad(const char* addr) { addr_add(A().bad, addr); }
int tcp_checksleepy(const char* addr) { return addr_check(A().sleepy, addr, kSleepyWindow); }
int tcp_checkbad(const char* addr) { return addr_check(A().bad, addr, kBadWindow); }

void tcp_scrubbad() {
    time_t t = qn::clock_now();
    for (auto& l : A().bad)
        l.remove_if([t](const datalist& d) { return t - d.num1 > kBadWindow - 1; });
}

// --- blocklist zones --------------------------------------------------------

void rbl_build() {
    datalist_head& list = A().rbllist;
    list.clear();
    struct Src {
        int id;
        int action;
        bool arg;
    } srcs[] = {{qn::M_RBL_BAN, 1, false},
                {qn::M_RBL_VANISH, 2, false},
                {qn::M_RBL_REJECT, 3, false},
                {qn::M_RBL_FLAG, 4, true},
                {qn::M_RBL_REDIRECT, 5, true}};
    for (const Src& s : srcs) {
        int n = qn::qnc_n(s.id);
        for (int i = 0; i < n; i++) {
            std::string v = qn::qnc_sgetn(s.id, i);
            std::string zone = v, arg;
            if (s.arg) {
                size_t b = v.find(' ');
                if (b == std::string::npos) continue;
                zone = v.substr(0, b);
                arg = v.substr(b + 1);
                if (arg.empty() || arg[0] != '<') arg = "<" + arg;
                if (arg.back() != '>') arg += ">";
            }
            for (auto& ch : zone) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            if (zone.empty()) continue;
            bool dup = false;
            for (const auto& d : list) dup = dup || d.string1 == zone;
            if (dup) continue;
            list.push_front(datalist{s.action, 0, zone, arg});
        }
    }
}

std::forward_list<datalist>* tcp_getrules(int c) { return &tcp_chan(c).rblrules; }

// --- channel allocation -------------------------------------------------------

int tcp_max_chans() { return mygetdtablesize() - 2; }

int tcp_getchan(ChanUse use) {
    int max = max_chans_setting();
    int reserve = atoi(qn::qnc_get(qn::M_MAX_SEND)) / 2;
    if (max / 3 < reserve) reserve = max / 3;
    // A loop takes channels from its own range only; the reserved channels
    // are the first loop's (which keeps the range below the workers').
    const int first = loops_first() ? RESERVE_CHANS : loops_chan_lo();
    const int base = loops_first() ? 0 : first;
    const int end = loops_chan_hi();
    const int nchan = tcp_nchan();
    auto first_reserve = [&]() {
        for (int c = 0; c < RESERVE_CHANS && loops_first(); c++)
            if (chan_free(tcp_chan(c))) return c;
        return -1;
    };
    if (use != U_OUT && nchan - base + reserve > max) {
        int free = 0, outgoing = 0;
        for (int c = first; c < nchan; c++) {
            const TcpChan& ch = tcp_chan(c);
            if (chan_free(ch)) free++;
            if (ch.used == U_OUT) outgoing++;
        }
        free += max - (nchan - base) - 1;
        int need = reserve - outgoing;
        if (need < 0) need = 0;
        if (free <= need) {
            int c = first_reserve();
            if (c >= 0) tcp_chan_init(c, use);
            return c;
        }
    }
    for (int c = first; c < nchan; c++)
        if (chan_free(tcp_chan(c))) {
            tcp_chan_init(c, use);
            return c;
        }
    if (nchan + 4 > end || nchan - base > max) {
        XMSG(4, "*** Error *** %d TCP channels used up. Temporarily refusing connections", max);
        if (use == U_OUT) return -1;
        int c = first_reserve();
        if (c >= 0) tcp_chan_init(c, use);
        return c;
    }
    int c = nchan;
    tcp_chan_init(c, use);
    tcp_set_nchan(nchan + 1);
    return c;
}

// --- accepting ------------------------------------------------------------------

void tcp_newchan_all(int lsock) {
    if (lsock < 0) return;
    // The listener is non-blocking: accepting until it has no more asks the
    // kernel nothing else.
    int taken = 0;
    while (taken < ACCEPTS_PER_PASS && tcp_newchan(lsock)) taken++;
    if (taken >= 3)
        XMSG(1,
             "*** Warning *** Processed %d pending new channel requests on socket %d, maybe a "
             "reader is in a loop",
             taken, lsock);
}

bool tcp_newchan(int lsock) {
    sockaddr_in sa{};
    socklen_t salen = sizeof sa;
    // The connection is taken before a channel is: with none waiting there
    // is nothing to log and no channel to set up and free again.
    int s = accept4(lsock, reinterpret_cast<sockaddr*>(&sa), &salen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    tcp_lasterror();
    if (s < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    int c = tcp_getchan(U_IN);
    if (c < 0) {
        if (s < 0) return false;
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
        XMSG(1, "tcp=??: Connection on socket %d from %s refused: too busy", lsock, ip);
        static const char kBusy[] = "451 Sorry connections exceeded, try later\r\n";
        (void)!send(s, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        close(s);
        return true;
    }
    TcpChan& ch = tcp_chan(c);
    XMSG(1, "tcp=??: Initial request on socket %d (accepted on socket %d)", lsock, c);
    ch.ipnum = ch.ipus = ch.ipname = "xx.xx.xx.xx";
    if (s < 0) {
        tcp_perror("dupaccept failed:");
        tcp_doclose(c);
        return false;
    }
    dupaccept_note(s);
    ch.sock = s;
    ch.sin = sa;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
    XMSG(1, "tcp=%02d: Connection request on socket %d from %s", s, lsock, ip);
    int limit = mygetdtablesize();
    if (s >= limit) {
        XMSG(4, "*** FATAL *** Channel is > than dtablesize %d %d", s, limit);
        SOCKCLOSE_M(s);
        ch.sock = -1;
        qn::fail_add("Connection refused: accept() failed");
        tcp_perror("Socket newchan accept() call failed");
        XMSG(4, "%s", strerror(errno));
        tcp_doclose(c);
        return true;
    }
    XMSG(1, "tcp=%02d: Assigned socket to channel %d", s, c);
    // Accepted close-on-exec and non-blocking (dupaccept), and without
    // Nagle's algorithm when the listener had it off (tcp_listen): one pass
    // of the loop writes all it says on a channel at once.
    if (!tcp_listen_nodelay(lsock)) {
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // A listener bound to one address takes connections to that address
    // only; one bound to all of them asks which this one came to.
    sockaddr_in local{};
    local.sin_addr.s_addr = tcp_listen_addr(lsock);
    socklen_t llen = sizeof local;
    char us[INET_ADDRSTRLEN] = "xx.xx.xx.xx";
    if (local.sin_addr.s_addr != htonl(INADDR_ANY) ||
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &llen) == 0)
        inet_ntop(AF_INET, &local.sin_addr, us, sizeof us);
    ch.ipus = us;
    ch.ipnum = ip;
    ch.ipname = ip;

    enum { OK, TABLE, PERADDR, RESERVED } verdict = OK;
    if (c >= tcp_max_chans())
        verdict = TABLE;
    else if (tcp_toomany(ip, c))
        verdict = PERADDR;
    if (c < RESERVE_CHANS) {
        if (own_host(ip))
            verdict = OK;
        else
            verdict = RESERVED;
    }
    int permitted_all = -1;
    if (verdict == OK && shared_counts()) {
        // The limits hold over the connections of every loop; what this
        // loop holds it counts itself, as with one loop.  A reserve channel
        // is the host's own and passes, and so does the host's own address
        // where a full table would give it a reserve channel.
        const ConnAnswer a =
            limits_conn_admit(ip, open_from(ip, c), c < RESERVE_CHANS ? -1 : peraddr_limit(ip),
                              chans_in_use(c), own_host(ip) ? -1 : remote_max());
        if (a.verdict == ConnVerdict::OK) {
            if (a.counted) A().counted[c] = ip;
        } else if (a.verdict == ConnVerdict::TABLE) {
            verdict = RESERVED;
            permitted_all = a.total;
        } else {
            if (a.verdict == ConnVerdict::FULL)
                XMSG(4, "*** Error *** Shared limit table full, connection from %s not counted",
                     ip);
            verdict = PERADDR;
        }
    }
    if (verdict == OK) {
        if (FILE* dump = server_datadump()) fprintf(dump, "%03d: *** OPENED ***\n", s);
        ch.revcount = 0;
        tcp_getrevname(ip, c);
        return true;
    }
    qn::fail_add("Connection refused: too many simultaneous connections");
    const int permitted = verdict == PERADDR   ? atoi(qn::qnc_get(qn::M_TCP_MAX))
                          : permitted_all >= 0 ? permitted_all
                                               : chans_in_use(c);
    qn::tcp_printf(c, "435 Sorry only %d connections permited, try later\r\n", permitted);
    tcp_close(c);
    if (verdict == RESERVED)
        XMSG(1,
             "tcp=%02d: Connection rejected because there too many existing connections from "
             "remote servers",
             s);
    else if (verdict == PERADDR)
        XMSG(1, "tcp=%02d: Connection rejected because there too many existing connections from %s",
             s, ip);
    else
        XMSG(1, "tcp=%02d: Connection rejected because there too many existing connections", s);
    return true;
}

bool tcp_admit_adopted(int c, const char* ip) {
    if (!shared_counts() || c < 0 || c >= MAX_CHANS) return true;
    // The loop that hands the connection over counts it until it lets it
    // go: its place is allowed for.
    const int limit = peraddr_limit(ip);
    const ConnAnswer a =
        limits_conn_admit(ip, open_from(ip, c), limit < 0 ? -1 : limit + 1, chans_in_use(c), -1);
    if (a.verdict != ConnVerdict::OK) return false;
    if (a.counted) A().counted[c] = ip;
    return true;
}

void tcp_admit_released(int c) {
    if (c < 0 || c >= MAX_CHANS) return;
    std::string& ip = A().counted[c];
    if (ip.empty()) return;
    limits_conn_release(ip);
    ip.clear();
}

int tcp_toomany(const char* addr, int newchan) {
    const int limit = peraddr_limit(addr);
    if (limit < 0) return 0;
    return open_from(addr, newchan) > limit ? 1 : 0;
}

// --- reverse lookup and blocklists --------------------------------------------

void tcp_getrevname(const char* addr, int c) {
    // The address standing for a name is no lookup's answer: remembered, it
    // would pass for one once lookup_names is switched on.
    if (!qn::qnc_true(qn::M_LOOKUP_NAMES) || !is_dotted_ip(addr)) {
        name_known(c, addr, false);
        return;
    }
    if (const NameEntry* e = dns_find(addr)) {
        if (qn::clock_now() - e->stored <= kNameFresh) {
            tcp_gotname(c, e->name.c_str());
            return;
        }
    }
    XMSG(1, "** tcp: Doing reverse DNS lookup");
    std::string p[4];
    ip_parts(addr, p);
    std::string name = p[3] + "." + p[2] + "." + p[1] + "." + p[0] + ".in-addr.arpa";
    if (mx_lookup_que_gen(name.c_str(), tcp_gotname_cb, RESOLVER_ID_BASE + c, tcp_chan_gen(c),
                          server().disable_dns_cache, MX_KIND_PTR, lookup_deadline()) != 1)
        name_known(c, "", false);
}

void tcp_gotname(int c, const char* name) { name_known(c, name, true); }

namespace {
void name_known(int c, const char* name, bool remember) {
    TcpChan& ch = tcp_chan(c);
    std::string n = name ? std::string(name).substr(0, kNameMax) : std::string();
    if (n.empty()) n = ch.ipnum;
    if (!n.empty() && n.back() == ' ') n.pop_back();
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (n.empty()) n = ch.ipnum;
    ch.ipname = n;
    if (remember) dns_add(ch.ipnum, n);
    XMSG(1, "tcp=%02d: Connection from %s %s", ch.sock, n.c_str(), ch.ipnum.c_str());
    ch.rblserver = A().rbllist.empty() ? nullptr : &A().rbllist.front();
    ch.rblrules.clear();
    XMSG(1, "tcp=%02d: Checking rbl conditions for %s %s", ch.sock, n.c_str(), ch.ipnum.c_str());
    if (inbound_recentpop(c, ch.ipnum.c_str()) ||
        qn::lib_matchipconf(qn::M_FORWARD_FROM_IP, ch.ipnum.c_str()) || A().rbllist.empty()) {
        tcp_newconnection(c);
        return;
    }
    XMSG(1, "tcp=%02d: Doing rbl lookup for %s %s", ch.sock, n.c_str(), ch.ipnum.c_str());
    rbl_lookup(c, nullptr);
}

const datalist* next_zone(const datalist* z) {
    const datalist_head& l = A().rbllist;
    for (auto it = l.begin(); it != l.end(); ++it)
        if (&*it == z) {
            ++it;
            return it == l.end() ? nullptr : &*it;
        }
    return nullptr;
}
}  // namespace

void rbl_lookup(int c, const char* answer) {
    TcpChan& ch = tcp_chan(c);
    if (answer) {
        if (!ch.rblserver) {
            XMSG(4, "tcp=%02d: ERROR Got rbl lookup response %s when none expected!", ch.sock,
                 answer);
            return;
        }
        const datalist* zone = ch.rblserver;
        if (strncmp(answer, "127.0.0.", 8) == 0) {
            if (qn::lib_matchskipconf(qn::M_RBL_EXCEPT_IP, zone->string1, ch.ipnum, qn::SKIP_IP)) {
                XMSG(4,
                     "tcp=%02d: Connecting ip %s is on the %s RBL database, but has been allowed "
                     "in by rbl_except_ip command",
                     ch.sock, ch.ipnum.c_str(), zone->string1.c_str());
            } else {
                rbl_add(ch, *zone);
                XMSG(4, "tcp=%02d: Connecting ip %s is on the %s RBL database", ch.sock,
                     ch.ipnum.c_str(), zone->string1.c_str());
            }
        }
        const datalist* next = next_zone(zone);
        if (next)
            XMSG(2, "tcp=%02d: Done lookup for rbl server %s, proceeding to %s", ch.sock,
                 zone->string1.c_str(), next->string1.c_str());
        else
            XMSG(2, "tcp=%02d: Done lookup for rbl server %s. No more remaining.", ch.sock,
                 zone->string1.c_str());
        ch.rblserver = next;
    }
    if (ch.rblserver) {
        const datalist* zone = ch.rblserver;
        XMSG(2, "tcp=%02d: Doing rbl lookup for %s on %s", ch.sock, ch.ipnum.c_str(),
             zone->string1.c_str());
        std::string p[4];
        if (!ip_parts(ch.ipnum.c_str(), p)) {
            XMSG(2, "tcp=%02d: rbl lookup not done. %s doesn't seem to be an IP number", ch.sock,
                 ch.ipnum.c_str());
        } else {
            std::string q = p[3] + "." + p[2] + "." + p[1] + "." + p[0] + "." + zone->string1;
            int type = qn::qnc_true(qn::M_USE_ANAME_RBL) ? MX_KIND_PTR : MX_KIND_MX;
            if (mx_lookup_que_gen(q.c_str(), rbl_lookup_cb, RESOLVER_ID_BASE + c, tcp_chan_gen(c),
                                  1, type, lookup_deadline()) == 1)
                return;
        }
    }
    tcp_newconnection(c);
}

void tcp_newconnection(int c) {
    TcpChan& ch = tcp_chan(c);
    std::string text = ch.ipnum + " " + ch.ipname;
    ch.out.clear();
    inbound_event(c, text.c_str(), CE_CONNECT);
    ch.cmdgood = 1;
    qn::fail_add("Connection opened:(in)");
}

}  // namespace mta
