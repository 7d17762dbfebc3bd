// mx.cpp - the SMTP server's asynchronous DNS resolver.
//
// Owns the 200 lookup slots, their TCP connections to the name servers, the
// list of name servers with the one current index that all slots share, and
// the counters of the status line.  A lookup is queued by mx_lookup_que and
// then advanced by mx_bkgnd, once per loop pass: the memory cache is asked
// first, then queries go out over the slot's own non-blocking connection and
// replies are read as far as they have arrived (never waiting inside a pass);
// a reply is decoded by mx_wire.cpp and folded into the slot's exchangers,
// which decide the next query or the end of the lookup.  Every lookup ends
// with exactly one callback unless its requester withdrew it with mx_freechan.
//
// Reply codes: a name that does not exist ends the lookup at once with
// "invalid_domain" (so does a reverse lookup whose answer holds no PTR
// record); a server failure or refusal is temporary: the lookup moves to the
// next name server and, once every server was tried, fails with "" (never
// "invalid_domain").  A malformed reply is treated like a server failure: the
// server that sent it is left at once, the lookup starts again on the next.
#include "quarnmta/dns/mx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/monitor.h"
#include "common/profile.h"
#include "conf/mailid.h"
#include "conf/qnconf.h"
#include "quarnmta/dns/mx_wire.h"
#include "quarnmta/dns/mxcache.h"
#include "shared/clock.h"

namespace mta {

namespace {

constexpr int kLogModule = qn::LM_DNS;
constexpr int kResolvLineMax = 98;
constexpr int kNfailsDefault = 7;
constexpr int kSwitchAnyway = 100;  // time-outs after which even a single server is "switched"
constexpr int kMinRetries = 3;

MxState& S() { return mx_state(); }

// Apart from the state, which mx_reset empties.
mx_counter& counter() {
    static mx_counter fn = nullptr;
    return fn;
}

void stats(int kind) { mx_count(kind); }

void sock_error(const char* text, int err) {
    XMSG(4, "*** Warning *** sock: (%s) socket error %d", text, err);
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }

int nservers() { return static_cast<int>(S().bkhosts.size()); }

std::string lname(const std::string& s, size_t max = 200) { return mx_logname(s, max); }
// A result text for the log: names and addresses with their blanks.
std::string lres(const std::string& s, size_t max = 400) { return mx_logname(s, max, true); }

// --- per-lookup bookkeeping ---------------------------------------------------

int done_mask(const Mxchan& m, const std::string& s) {
    for (const Done& d : m.done)
        if (d.s == s) return d.mask;
    return 0;
}

void done_mark(Mxchan& m, const std::string& s, int mask) {
    for (Done& d : m.done)
        if (d.s == s) {
            d.mask |= mask;
            return;
        }
    m.done.push_back(Done{s, mask});
}

void reset_lookup(Mxchan& m) {
    m.loop = 0;
    m.nask = 0;
    m.twice = 0;
    m.done.clear();
    m.mx.clear();
    m.cname.clear();
}

// An exchanger of that name (case-insensitive), or nullptr.
MXREC* find_mx(std::vector<MXREC>& v, const std::string& name) {
    for (MXREC& r : v)
        if (qn::strcmpnc(r.name.c_str(), name.c_str()) == 0) return &r;
    return nullptr;
}

bool digits_and_dots(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(c == '.' || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Adds an exchanger or lowers the preference of one already held.  Returns 1
// when a new one was added, 0 when one was already held, -1 when refused.
int add_mx(std::vector<MXREC>& v, const std::string& name, int pri) {
    if (MXREC* r = find_mx(v, name)) {
        r->pri = std::min(r->pri, pri);
        return 0;
    }
    if (static_cast<int>(v.size()) >= MX_MAX_EXCHANGERS) {
        XMSG(4, "Too many MX entries for host %s", lname(name).c_str());
        return -1;
    }
    MXREC r;
    r.name = name;
    r.pri = pri;
    if (digits_and_dots(name)) {
        r.xaddr = name;
        if (r.xaddr.back() == '.') r.xaddr.pop_back();
    }
    v.push_back(std::move(r));
    return 1;
}

void add_addr(MXREC& r, const std::string& addr) {
    size_t i = 0;
    while (i < r.xaddr.size()) {
        size_t e = r.xaddr.find(' ', i);
        if (e == std::string::npos) e = r.xaddr.size();
        if (r.xaddr.compare(i, e - i, addr) == 0) return;
        i = e + 1;
    }
    if (!r.xaddr.empty()) r.xaddr += ' ';
    r.xaddr += addr;
}

// Appends piece unless the result would grow beyond its limit; results are
// cut at whole entries so that no address or name is left half.
void append_limited(std::string& result, const std::string& piece) {
    if (result.size() + piece.size() + 1 > size_t(MX_RESULT_MAX)) return;
    result += piece;
    result += ' ';
}

// The addresses of the exchangers in preference order, each address list
// followed by one blank; exchangers without an address add nothing.
std::string addresses_of(std::vector<MXREC> v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const MXREC& a, const MXREC& b) { return a.pri < b.pri; });
    std::string result;
    for (const MXREC& r : v)
        if (!r.xaddr.empty()) append_limited(result, r.xaddr);
    return result;
}

// --- finishing --------------------------------------------------------------------

void free_slot(int slot) {
    Mxchan& m = S().mx[slot];
    bk_close(slot);
    m.n = -1;
    m.state = BK_IDLE;
    m.fn = nullptr;
    m.fng = nullptr;
    m.gen = 0;
    m.mx.clear();
    m.done.clear();
    m.cname.clear();
    m.finishing = false;
    m.deadline = 0;
    m.rgot = 0;
    m.rwant = 0;
}

// Calls the requester.  The slot stays taken while its callback runs, so a
// lookup queued from the callback gets another slot, and a withdrawal from
// inside the callback only marks it.
void call_back(int slot, const std::string& text) {
    Mxchan& m = S().mx[slot];
    m.finishing = true;
    qn::pf_start(qn::PF_MX_CALLBACK);
    if (m.n >= 0) {
        if (m.fng)
            m.fng(m.n, m.gen, text.c_str());
        else if (m.fn)
            m.fn(m.n, text.c_str());
    }
    qn::pf_end(qn::PF_MX_CALLBACK);
    m.finishing = false;
}

void mx_success(int slot, const std::string& result, bool store) {
    qn::pf_start(qn::PF_MX_SUCCESS);
    Mxchan& m = S().mx[slot];
    S().mx_nok++;
    if (store) {
        S().ngood++;
        S().dns_fails = 0;
        mxc_addok(m.oname.c_str(), result.c_str());
        dns_disk_add(m.oname.c_str(), result.c_str(), 1);
    }
    stats(store ? MX_STAT_SERVER : MX_STAT_CACHED);
    XMSG(1, "** mx lookup success for channel %d (%s)\n", m.n, lres(result).c_str());
    std::string text = result.substr(0, MX_RESULT_MAX);
    call_back(slot, text);
    free_slot(slot);
    qn::pf_end(qn::PF_MX_SUCCESS);
}

void mx_failed(int slot, const char* reason) {
    qn::pf_start(qn::PF_MX_FAILED);
    Mxchan& m = S().mx[slot];
    S().mx_nfail++;
    XMSG(1, "** DNS (%s) mx lookup (%s) failed %s\n", S().current_dns.c_str(),
         lname(m.oname, 100).c_str(), reason);
    bool safe = mx_name_ok(m.oname);
    if (!qn::qnc_true(qn::M_DNS_DISK_DISABLE) && !m.nocache && safe) {
        if (strcmp(reason, "Cached failure") == 0) {
            XMSG(4, "DNS cached failure\n");
        } else {
            std::string r;
            if (dns_disk_lookup(m.oname.c_str(), r)) {
                XMSG(4, "DNS Using disk cache %.90s %.90s\n", m.oname.c_str(), r.c_str());
                qn::pf_end(qn::PF_MX_FAILED);
                mx_success(slot, r, false);
                return;
            }
            std::string failed = "FAILED " + m.oname;
            XMSG(4, "DNS disk cache couldn't find address (%.90s) %.90s\n", m.oname.c_str(),
                 failed.c_str());
        }
    }
    const bool invalid = m.invalid != 0;
    if (safe) mxc_addfail(m.oname.c_str(), invalid);
    if (m.n < 0)
        XMSG(4, "** Tried to call mx_failed when 'n' was invalid\n");
    else
        call_back(slot, invalid ? "invalid_domain" : "");
    stats(MX_STAT_FAILED);
    free_slot(slot);
    qn::pf_end(qn::PF_MX_FAILED);
}

// --- connections ------------------------------------------------------------------

void sock_close(Mxchan& m) {
    if (m.bksk >= 0) {
        SOCKCLOSE_M(m.bksk);
        m.bksk = -1;
        S().nopen--;
    }
    m.rgot = 0;
    m.rwant = 0;
}

void bk_nextns(int slot, const char* reason);

// 1 the slot has a socket; 0 none now (the slot stays as it is); -1 the
// lookup was moved to the next server (the caller must leave the slot alone).
int bk_open(int slot) {
    Mxchan& m = S().mx[slot];
    if (m.bksk >= 0) return 1;
    if (S().bkns >= nservers()) return 0;
    std::string host = S().bkhosts[S().bkns];
    XMSG(1, "DNS: ** DNS Connect to (%s)", host.c_str());
    S().current_dns = host.substr(0, 100);
    m.bksk_name = host;

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(MX_PORT);
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
            XMSG(4, "** DNS host lookup of dns server (%s) failed", host.c_str());
            // Trying the same unknown name again on every pass would only
            // block the loop and flood the log; the next server may answer.
            bk_nextns(slot, "dns host lookup");
            return -1;
        }
        sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        XMSG(4, "*** Error *** DNS Can't open socket to {%s} ", host.c_str());
        return 0;
    }
    SOCKOPEN_M(fd);
    m.bksk = fd;
    S().nopen++;
    int on = 1;
    if (ioctl(fd, FIONBIO, &on) != 0) {
        XMSG(4, "*** Error *** DNS Can't set socket as non blocking");
        sock_close(m);
        return 0;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
        XMSG(4, "*** Error *** DNS Can't connect to (%s)", host.c_str());
        sock_close(m);
        bk_nextns(slot, "connect");
        return -1;
    }
    return 1;
}

void bk_nextns(int slot, const char* reason) {
    MxState& s = S();
    Mxchan& m = s.mx[slot];
    s.bkns++;
    XMSG(4, "**DNS Trying next name server due to (%s) from %s", reason, s.current_dns.c_str());
    bk_close(slot);
    if (s.bkns >= nservers()) s.bkns = 0;
    if (m.state == BK_IDLE || m.finishing) return;
    // Start the lookup again from its name, memory cache first.
    m.state = BK_START;
    s.mxnew = 1;
    reset_lookup(m);
    m.retry++;
    if (m.retry > nservers() && m.retry > kMinRetries) mx_failed(slot, "Tried all name servers");
}

void bk_send(int slot) {
    Mxchan& m = S().mx[slot];
    m.state = BK_SEND;
    m.reqid = m.reqid >= 99 ? 2 : m.reqid + 1;
    std::vector<unsigned char> q;
    if (mx_mkquery(m.name, m.type, slot * 100 + m.reqid, q) != 0) {
        mx_failed(slot, "mkquery failed");
        return;
    }
    if (bk_open(slot) <= 0) return;
    // The length prefix and the query go out in one write, so a query is
    // either written whole or not at all as long as the socket has room.
    ssize_t w = send(m.bksk, q.data(), q.size(), MSG_NOSIGNAL);
    if (w == static_cast<ssize_t>(q.size())) {
        m.at = qn::clock_now();
        m.state = BK_READ;
        m.rgot = 0;
        m.rwant = 0;
        return;
    }
    if (w < 0) {
        int e = errno;
        if (would_block(e)) {
            time_t t = qn::clock_now();
            if (t - S().last_waitlog > 5) {
                S().last_waitlog = t;
                XMSG(2, "** DNS Waiting to send lookup [%d] %s to %s", slot, lname(m.name).c_str(),
                     m.bksk_name.c_str());
            }
            return;
        }
        if (e == ENOTCONN) return;
        XMSG(4, "*** Error *** DNS socket_write failed %d\n", e);
        bk_nextns(slot, "socket_write");
        return;
    }
    XMSG(4, "** Partial socket write to DNS failure\n");
    bk_nextns(slot, "socket_write");
}

void bk_start(int slot, const std::string& name, int type) {
    Mxchan& m = S().mx[slot];
    m.nask++;
    m.name = name;
    m.at = qn::clock_now();
    m.state = BK_SEND;
    if (m.type_want == MX_KIND_PTR) type = MX_TYPE_PTR;
    m.last_type = m.type = type;
    bk_send(slot);
}

// --- replies ------------------------------------------------------------------------

// The lookup's own name: the name it was queued with, or the canonical name
// that a CNAME gave for it.
bool own_name(const Mxchan& m, const std::string& name) {
    if (qn::strcmpnc(name.c_str(), m.oname.c_str()) == 0) return true;
    return !m.cname.empty() && qn::strcmpnc(name.c_str(), m.cname.c_str()) == 0;
}

void show_query(int slot, const unsigned char* p, size_t len) {
    MxState& s = S();
    Mxchan& m = s.mx[slot];
    if (len < 2) {
        XMSG(1, "** Gone past end of packet\n");
        bk_nextns(slot, "bad reply");
        return;
    }
    int id = (p[0] << 8) | p[1];
    int x = id / 100;
    // A reply read from this slot's connection answers this slot or nobody.
    if (x != slot || x >= s.nchan || id % 100 != m.reqid) {
        XMSG(2, "*** Warning *** Discarding old dns packet id=%d x=%d", id, x);
        return;
    }
    if (m.state != BK_READ) {
        XMSG(2, "*** Warning *** Discarding old dns packet id=%d in state %d", id,
             static_cast<int>(m.state));
        return;
    }
    m.nask--;

    // A server that sends garbage will not answer this lookup: waiting for
    // the time-out would hold the requester (a client's greeting) for
    // dns_timeout, so the next server is asked at once.
    DnsReply rep;
    switch (mx_parse_reply(p, len, rep)) {
        case DNS_OK:
            break;
        case DNS_BAD_COUNTS:
            XMSG(1, "** show_q Bad data qdcount, discarding packet\n");
            bk_nextns(slot, "bad reply");
            return;
        case DNS_BAD_QUESTION:
            XMSG(1, "** show_q Bad data, discarding packet\n");
            bk_nextns(slot, "bad reply");
            return;
        case DNS_BAD_RR:
            XMSG(1, "** show_rr Bad data, discarding packet\n");
            bk_nextns(slot, "bad reply");
            return;
        default:
            XMSG(1, "** Gone past end of packet\n");
            bk_nextns(slot, "bad reply");
            return;
    }

    if (rep.rcode != DNS_RCODE_OK && rep.rcode != DNS_RCODE_NXDOMAIN) {
        XMSG(4, "** DNS server %s answered (%s) with reply code %d", m.bksk_name.c_str(),
             lname(m.name).c_str(), rep.rcode);
        bk_nextns(slot, "server failure");
        return;
    }
    if (rep.rcode == DNS_RCODE_NXDOMAIN && own_name(m, m.name)) {
        XMSG(1, "** DNS (%s) does not exist", lname(m.name).c_str());
        m.invalid = 1;
        mx_failed(slot, "No such domain");
        return;
    }
    // A name that does not exist further down (an exchanger's) reads as an
    // answer without records.

    std::vector<MXREC> work;
    for (const MXREC& r : m.mx) {
        if (static_cast<int>(work.size()) >= MX_CARRY_MAX) {
            XMSG(4, "Too many MX entries for host %.80s", lname(r.name).c_str());
            continue;
        }
        work.push_back(r);
    }
    bool mxreply = false;
    for (const DnsQuestion& q : rep.questions)
        if (q.qtype == MX_TYPE_MX) mxreply = true;
    const bool reverse = m.type_want == MX_KIND_PTR;

    int added = 0;
    for (const DnsRR& rr : rep.records) {
        if (!rr.usable) continue;
        switch (rr.type) {
            case MX_TYPE_A: {
                for (MXREC& r : work)
                    if (qn::strcmpnc(r.name.c_str(), rr.owner.c_str()) == 0) add_addr(r, rr.addr);
                if (qn::strcmpnc(rr.owner.c_str(), m.name.c_str()) == 0) {
                    int a = add_mx(work, m.name, 120);
                    if (a > 0) added++;
                    if (MXREC* r = find_mx(work, m.name)) add_addr(*r, rr.addr);
                }
                break;
            }
            case MX_TYPE_CNAME:
                if (qn::strcmpnc(rr.owner.c_str(), m.name.c_str()) == 0) {
                    if (!mx_name_ok(rr.target)) {
                        XMSG(2, "** DNS skipping CNAME of (%s) with an unusable target",
                             lname(m.name).c_str());
                        break;
                    }
                    m.cname = rr.target;
                    for (MXREC& r : work)
                        if (qn::strcmpnc(r.name.c_str(), m.name.c_str()) == 0) r.name = m.cname;
                } else {
                    XMSG(1, "*** Warning *** Dont match (%s) (%s) ", lname(rr.owner).c_str(),
                         lname(m.name).c_str());
                }
                break;
            case MX_TYPE_PTR:
                if (!mx_name_ok(rr.target)) {
                    XMSG(2, "** DNS skipping PTR record of (%s) with an unusable name",
                         lname(rr.owner).c_str());
                    break;
                }
                if (add_mx(work, rr.target, 0) > 0) added++;
                break;
            case MX_TYPE_MX:
                if (!mx_name_ok(rr.target)) {
                    XMSG(2, "** DNS skipping MX record of (%s) with an unusable name",
                         lname(rr.owner).c_str());
                    break;
                }
                if (add_mx(work, rr.target, rr.pref) > 0) added++;
                break;
            default:
                break;
        }
    }

    time_t t = qn::clock_now();
    if (added == 0 && mxreply) {
        XMSG(1, "** Got no mx records back from mx lookup took %d seconds\n", int(t - m.at));
        if (t - m.at > MX_SECOND_MX_AFTER && !m.twice) {
            XMSG(1, "** DNS Doing SECOND MX query for MX host %s", lname(m.name).c_str());
            m.twice = 1;
            bk_start(slot, m.name.substr(0, 200), MX_TYPE_MX);
            return;
        }
    }

    std::stable_sort(work.begin(), work.end(),
                     [](const MXREC& a, const MXREC& b) { return a.pri < b.pri; });
    std::string result;
    int marked = -1;
    for (size_t i = 0; i < work.size(); i++) {
        const MXREC& r = work[i];
        if (reverse) {
            append_limited(result, r.name);
        } else if (!r.xaddr.empty()) {
            append_limited(result, r.xaddr);
        } else if (!(done_mask(m, r.name) & 1) && marked < 0) {
            marked = static_cast<int>(i);
        }
    }

    if (marked < 0 && !result.empty()) {
        mx_success(slot, result, true);
        return;
    }
    if (++m.loop >= MX_LOOP_LIMIT) {
        if (!result.empty()) {
            XMSG(1, "** DNS mx lookup loop locked (%s), but se seem to have an answer",
                 lname(m.oname).c_str());
            mx_success(slot, result, true);
        } else {
            XMSG(1, "** DNS mx lookup loop locked (%s), and no answer", lname(m.oname).c_str());
            mx_failed(slot, "DNS loop");
        }
        return;
    }
    if (marked >= 0) {
        std::string host = work[marked].name;
        XMSG(1, "** DNS Doing A query for MX host %s", lname(host).c_str());
        done_mark(m, host, 1);
        m.mx = std::move(work);
        bk_start(slot, host, MX_TYPE_A);
        return;
    }
    if (!m.cname.empty() && !(done_mask(m, m.cname) & 2)) {
        std::string cn = m.cname;
        // For a reverse lookup the canonical name is only asked, never
        // listed among the names found.
        if (!reverse) add_mx(work, cn, 120);
        done_mark(m, cn, 2);
        XMSG(1, "** DNS Doing mx query with cname %s", lname(cn).c_str());
        m.mx = std::move(work);
        bk_start(slot, cn, MX_TYPE_MX);
        return;
    }
    switch (m.type) {
        case MX_TYPE_A:
            if (m.nask <= 0) {
                for (const MXREC& r : work)
                    if (!(done_mask(m, r.name) & 2)) {
                        std::string host = r.name;
                        XMSG(2, "** DNS Doing MX query for MX host %s", lname(host).c_str());
                        done_mark(m, host, 2);
                        m.mx = std::move(work);
                        bk_start(slot, host, MX_TYPE_MX);
                        return;
                    }
                m.invalid = 1;
                mx_failed(slot, "Nothing outstanding so finished");
            } else {
                XMSG(1, "** DNS no address found for (%s)", lname(m.name).c_str());
                m.mx = std::move(work);
            }
            return;
        case MX_TYPE_PTR:
            // No PTR record in the answer: nothing more will come, and the
            // requester may take this as the name's lasting answer.
            XMSG(1, "** DNS no name found for (%s)", lname(m.name).c_str());
            m.invalid = 1;
            mx_failed(slot, "No PTR record");
            return;
        default: {
            std::string qname = rep.questions.empty() ? std::string() : rep.questions[0].name;
            XMSG(1, "** DNS Doing A query with original name %s ID was %d:%d, qdcount=%d (%s)",
                 lname(m.name).c_str(), slot, id, rep.qdcount, lname(qname, 90).c_str());
            m.mx = std::move(work);
            std::string nm = m.name;
            bk_start(slot, nm, MX_TYPE_A);
            return;
        }
    }
}

void bk_read(int slot) {
    Mxchan& m = S().mx[slot];
    if (bk_open(slot) <= 0)
        return;  // a fresh socket after a bad reply: the query is not sent again
    if (m.rbuf.size() < 2) m.rbuf.resize(2);
    if (m.rgot < 2) {
        ssize_t r = recv(m.bksk, m.rbuf.data() + m.rgot, 2 - m.rgot, 0);
        int e = errno;
        if (r > 0) m.rgot += size_t(r);
        if (m.rgot < 2) {
            if (r > 0 || (r < 0 && would_block(e))) return;
            sock_error("*** Error *** DNS socket_read failed ", r < 0 ? e : 0);
            XMSG(4, "** Socket read got only %d of %d bytes wanted \n", int(m.rgot), 2);
            bk_nextns(slot, "bk_read");
            return;
        }
        m.rwant = (size_t(m.rbuf[0]) << 8) | m.rbuf[1];
        if (m.rwant >= 0x8000) {
            XMSG(4, "** DNS Lookup got packet length %d %d", int(m.rwant), MX_REPLY_MAX);
            sock_error("Received bad packet length", 0);
            bk_nextns(slot, "packet size");
            return;
        }
        m.rstart_ms = qn::clock_ms();
        m.rbuf.resize(2 + m.rwant);
    }
    size_t total = 2 + m.rwant;
    while (m.rgot < total) {
        ssize_t r = recv(m.bksk, m.rbuf.data() + m.rgot, total - m.rgot, 0);
        int e = errno;
        if (r > 0) {
            m.rgot += size_t(r);
            continue;
        }
        if (r < 0 && would_block(e)) break;
        int got = int(m.rgot) - 2, want = int(m.rwant);
        sock_error("*** Error *** DNS socket_read error ", r < 0 ? e : 0);
        bk_nextns(slot, "socket_read");
        XMSG(4, "** Socket read failed, trying next name server %d/%d %d/%d", int(r), want - got,
             got, want);
        return;
    }
    long waited = qn::clock_ms() - m.rstart_ms;
    if (m.rgot < total) {
        // The rest is read on later passes; a server that stops halfway
        // through its reply is left for the next one.
        if (waited > MX_READ_PATIENCE_MS) {
            int got = int(m.rgot) - 2, want = int(m.rwant);
            bk_nextns(slot, "got_rubish_from_dns_timeout");
            XMSG(4, "** Socket read dns returned garbage, trying next name server %d/%d %d/%d", 0,
                 want - got, got, want);
        }
        return;
    }
    if (waited >= 10)
        XMSG(4, "** DNS waited %d/100ths of a second for the packet to arrive\n", int(waited / 10));
    std::vector<unsigned char> reply(m.rbuf.begin() + 2, m.rbuf.begin() + total);
    m.rgot = 0;
    m.rwant = 0;
    show_query(slot, reply.data(), reply.size());
}

void bk_timeout(int slot) {
    MxState& s = S();
    Mxchan& m = s.mx[slot];
    time_t t = qn::clock_now();
    if (t - m.at <= s.timeout) return;
    char reason[64];
    snprintf(reason, sizeof reason, "timedout %d", int(t - m.at));
    m.at = t;
    if (m.type_want != MX_KIND_PTR) {
        std::string got = addresses_of(m.mx);
        if (!got.empty()) {
            XMSG(2, "** gotsome (%s)", lres(got).c_str());
            mx_success(slot, got, true);
            return;
        }
    }
    int nf = atoi(qn::qnc_get(qn::M_DNS_SWITCH_NFAILS));
    if (nf == 0) nf = kNfailsDefault;
    if (nf > 0) mx_failed(slot, reason);
    bool switched = false;
    if (t - s.last_switch < MX_SWITCH_HOLD) {
        XMSG(1, "DNS: Not switching to next server yet as did that %d seconds ago\n",
             int(t - s.last_switch));
    } else if (s.dns_fails > nf) {
        if (nservers() > 1 || s.dns_fails > kSwitchAnyway) {
            s.dns_fails = 0;
            s.last_switch = t;
            bk_nextns(slot, "timeout");
            switched = true;
        } else {
            XMSG(1, "DNS: Not switching to next DNS server as we only have the one\n");
        }
    } else {
        XMSG(1, "DNS: Not switching as only had %d/%d fails see dns_switch_nfails\n", s.dns_fails,
             nf);
    }
    if (!switched) s.dns_fails++;
}

int queue(const char* xname, mx_callback fn, mx_callback_gen fng, int n, uint32_t gen, int nocache,
          int type, time_t deadline) {
    MxState& s = S();
    std::string nm = xname ? xname : "";
    while (!nm.empty() && (nm.back() == '\n' || nm.back() == '\r')) nm.pop_back();
    if (nm.size() > size_t(MXD_LOOKUP_MAX - 1)) nm.resize(MXD_LOOKUP_MAX - 1);
    if (nm.empty() || nm.back() != '.') nm += '.';
    int slot = -1;
    for (int i = 0; i < MX_SLOTS; i++)
        if (s.mx[i].state == BK_IDLE && !s.mx[i].finishing) {
            slot = i;
            break;
        }
    if (slot < 0) {
        XMSG(4, "** Could not lookup MX records as limit exceeded\n");
        return 2;
    }
    XMSG(1, "** mx lookup que %d: %s\n", slot, lname(nm).c_str());
    Mxchan& m = s.mx[slot];
    m.n = n;
    m.name = nm;
    m.oname = nm;
    m.fn = fn;
    m.fng = fng;
    m.gen = gen;
    m.retry = 0;
    m.at = 0;
    m.type_want = type == MX_KIND_PTR ? MX_KIND_PTR : MX_KIND_MX;
    m.nocache = nocache;
    m.invalid = 0;
    m.deadline = deadline;
    m.state = BK_START;
    reset_lookup(m);
    s.mxnew = 1;
    if (s.nchan < slot + 1) s.nchan = slot + 1;
    qn::wake_now();  // the next background step starts it
    return 1;
}

// Tells the loop when the resolver next has timed work: a lookup's time-out
// and its requester's deadline, the patience with a reply that stopped
// halfway, the status line, and a lookup that waits to start while there is
// room for its connection.  Sockets
// are in the poll set; their events wake the loop on their own.
void wake_marks() {
    MxState& s = S();
    qn::wake_at((static_cast<long long>(s.last_status) + MX_STATUS_EVERY + 1) * 1000);
    for (int i = 0; i < s.nchan; i++) {
        const Mxchan& m = s.mx[i];
        if (m.state == BK_IDLE || m.finishing) continue;
        if (m.state == BK_START && s.nopen <= MX_START_MAX_OPEN) qn::wake_now();
        if (m.deadline) qn::wake_at(static_cast<long long>(m.deadline) * 1000);
        if (m.state != BK_READY && m.state != BK_FAILED && m.at != 0)
            qn::wake_at((static_cast<long long>(m.at) + s.timeout + 1) * 1000);
        if (m.state == BK_READ && m.rwant > 0) qn::wake_at(m.rstart_ms + MX_READ_PATIENCE_MS + 1);
    }
}

}  // namespace

void mx_set_counter(mx_counter fn) { counter() = fn; }

void mx_count(int kind) {
    if (counter()) counter()(kind);
}

MxState& mx_state() {
    static MxState s;
    return s;
}

int mx_lookup_que(const char* xname, mx_callback fn, int n, int nocache, int type) {
    return queue(xname, fn, nullptr, n, 0, nocache, type, 0);
}

int mx_lookup_que_gen(const char* xname, mx_callback_gen fn, int n, uint32_t gen, int nocache,
                      int type, time_t deadline) {
    return queue(xname, nullptr, fn, n, gen, nocache, type, deadline);
}

int mx_freechan(int x) {
    MxState& s = S();
    int k = 0;
    for (int i = 0; i < s.nchan; i++) {
        Mxchan& m = s.mx[i];
        if (m.state == BK_IDLE || m.n != x) continue;
        k++;
        if (m.finishing) {
            m.n = -1;
            m.fn = nullptr;
            m.fng = nullptr;
        } else {
            free_slot(i);
        }
    }
    return k;
}

void mx_bkgnd() {
    MxState& s = S();
    time_t t = qn::clock_now();
    if (t - s.last_status > MX_STATUS_EVERY) {
        s.last_status = t;
        XMSG(1, "mx: %s\n", mx_status());
    }
    if (s.mxnew) {
        s.mxnew = 0;
        for (int i = 0; i < s.nchan; i++) {
            Mxchan& m = s.mx[i];
            if (m.state != BK_START || m.finishing) continue;
            if (!mx_name_ok(m.oname)) {
                // Not a name that can be asked; it never reaches a cache.
                m.invalid = 1;
                mx_failed(i, "bad name");
                continue;
            }
            int ci = mxc_find(m.oname.c_str());
            if (ci >= 0) {
                s.mx_ncached++;
                std::string r = mxc_result(ci);
                if (!r.empty()) {
                    XMSG(1, "** mx got cached response ch=%d c=%d (%s)", i, ci, lres(r).c_str());
                    mx_success(i, r, false);
                } else {
                    s.mx_ncached_fails++;
                    XMSG(1, "** mx got cached response OF FAILURE ch=%d c=%d (%s)", i, ci,
                         lname(m.oname).c_str());
                    m.invalid = mxc_invalid(ci);
                    mx_failed(i, "Cached failure");
                }
                continue;
            }
            if (s.nopen <= MX_START_MAX_OPEN) {
                m.mx.clear();
                std::string nm = m.oname;
                bk_start(i, nm, MX_TYPE_MX);
            }
        }
        // Lookups left waiting (too many sockets open, or queued by a
        // callback during the scan) keep the mark, so they start as soon as
        // they can.
        for (int i = 0; i < s.nchan; i++)
            if (s.mx[i].state == BK_START) s.mxnew = 1;
    }
    for (int i = 0; i < s.nchan; i++) {
        Mxchan& m = s.mx[i];
        if (m.state == BK_IDLE || m.finishing) continue;
        if (m.deadline && t >= m.deadline) {
            mx_failed(i, "requester's deadline");
            continue;
        }
        if (m.state != BK_READY && m.state != BK_FAILED && m.at != 0) bk_timeout(i);
        if (m.state == BK_SEND)
            bk_send(i);
        else if (m.state == BK_READ)
            bk_read(i);
    }
    mxc_age(0);
    wake_marks();
}

void mx_setfd(std::vector<pollfd>& fds) {
    MxState& s = S();
    for (int i = 0; i < s.nchan; i++) {
        const Mxchan& m = s.mx[i];
        if (m.bksk <= 0) continue;
        short ev = POLLIN;
        if (m.state == BK_SEND) ev |= POLLOUT;
        fds.push_back(pollfd{m.bksk, ev, 0});
    }
}

void mx_probe_bad() {
    MxState& s = S();
    for (int i = 0; i < s.nchan; i++) {
        Mxchan& m = s.mx[i];
        if (m.bksk < 0) continue;
        pollfd one{m.bksk, POLLIN, 0};
        int r = poll(&one, 1, 0);
        if (r < 0 || (one.revents & POLLNVAL)) {
            XMSG(4, "mx=%02d: bad status %d %s", m.bksk, r, strerror(errno));
            bk_close(i);
        }
    }
}

int mx_get_nhandle() { return MX_SLOTS; }

int mx_get_handle(int slot) {
    if (slot < 0 || slot >= MX_SLOTS) return -1;
    return S().mx[slot].bksk;
}

void bk_close(int slot) {
    if (slot < 0 || slot >= MX_SLOTS) return;
    Mxchan& m = S().mx[slot];
    m.bksk_name.clear();
    sock_close(m);
}

int bk_init() {
    MxState& s = S();
    s.mx_start = qn::clock_now();
    s.last_status = s.mx_start;
    s.bkhosts.clear();
    s.bkns = 0;
    for (Mxchan& m : s.mx)
        if (m.bksk >= 0) sock_close(m);

    int v = atoi(qn::qnc_get(qn::M_DNS_TIMEOUT));
    if (v < MX_TIMEOUT_MIN) {
        XMSG(1, "DNS: Adjusting timeout to %d seconds, as %d is too low\n", MX_TIMEOUT_MIN, v);
        v = MX_TIMEOUT_MIN;
    }
    s.timeout = v;

    dns_disk_init();

    int n = qn::qnc_n(qn::M_DNS_HOST);
    for (int i = 0; i < n && nservers() < MX_MAX_SERVERS; i++) {
        const char* h = qn::qnc_sgetn(qn::M_DNS_HOST, i);
        if (h && *h) s.bkhosts.emplace_back(std::string(h).substr(0, MX_SERVER_TEXT));
    }
    if (n == 0) {
        const char* path = qn::mailid_root("resolv.conf");
        FILE* f = FOPEN_M(path, "r");
        if (!f) {
            s.gotdns = 0;
            return 0;
        }
        char* line = nullptr;
        size_t cap = 0;
        ssize_t got;
        while ((got = getline(&line, &cap, f)) >= 0 && nservers() < MX_MAX_SERVERS) {
            if (got > kResolvLineMax + 1) continue;
            std::string l(line, size_t(got));
            const char* sep = " \t\r\n";
            size_t b = l.find_first_not_of(sep);
            if (b == std::string::npos) continue;
            size_t e = l.find_first_of(sep, b);
            if (l.compare(b, e == std::string::npos ? std::string::npos : e - b, "nameserver") != 0)
                continue;
            if (e == std::string::npos) continue;
            size_t b2 = l.find_first_not_of(sep, e);
            if (b2 == std::string::npos) continue;
            size_t e2 = l.find_first_of(sep, b2);
            s.bkhosts.emplace_back(
                l.substr(b2, e2 == std::string::npos ? std::string::npos : e2 - b2));
        }
        free(line);
        FCLOSE_M(f);
    }
    s.gotdns = nservers() > 0;
    return s.gotdns;
}

int mx_gotdns() { return S().gotdns; }

const char* mx_status() {
    static std::string line;
    MxState& s = S();
    double secs = double(std::max<time_t>(1, qn::clock_now() - s.mx_start));
    long nlookups = s.mx_nok + s.mx_nfail - s.mx_ncached;
    char buf[256];
    snprintf(buf, sizeof buf,
             "DNS nopen=%d nok=%ld nlookups=%ld nfailed_real=%ld nfailed=%ld Total speed=%4.2f "
             "DNS speed=%4.2f",
             s.nopen, s.mx_nok, nlookups, s.mx_nfail - s.mx_ncached_fails, s.mx_nfail,
             double(s.mx_nok + s.mx_nfail) / secs, double(nlookups) / secs);
    line = buf;
    return line.c_str();
}

void mx_reset() {
    MxState& s = S();
    for (Mxchan& m : s.mx) {
        if (m.bksk >= 0) sock_close(m);
        m = Mxchan{};
    }
    s.nchan = 0;
    s.nopen = 0;
    s.mxnew = 0;
    s.bkhosts.clear();
    s.bkns = 0;
    s.current_dns.clear();
    s.timeout = 99;
    s.gotdns = 0;
    s.mx_nok = s.mx_nfail = s.mx_ncached = s.mx_ncached_fails = s.ngood = 0;
    s.dns_fails = 0;
    s.mx_start = 0;
    s.last_status = 0;
    s.last_switch = 0;
    s.last_waitlog = 0;
}

}  // namespace mta
