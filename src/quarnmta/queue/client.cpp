// client.cpp - the outbound SMTP client: one state machine per send slot.
//
// send_step takes one event (a resolver answer, a reply line, the channel
// becoming writable during DATA, "Channel closed") and runs the handler of
// the slot's state; a handler either waits for the next event or moves to
// another state whose handler runs at once with the same text.  Nothing
// here waits: lookups go to the resolver, connects and writes to the
// channel layer, and DATA is streamed from the message file a step at a
// time while the socket takes it.
//
// The route of a queue file decides which addresses may be tried:
//   - mail for the server's own domains goes to the server itself, on its
//     first bind_in address (or 127.0.0.1) and its first smtp_port, so that
//     notices and retried local deliveries reach their mailboxes;
//   - an address literal and the exchangers of an MX lookup are outside
//     input: addresses in 127.0.0.* and 0.0.0.* are passed over for a
//     foreign domain, and the server's own addresses are never sent a
//     foreign domain ("no better host than self"), unless the server is the
//     domain's first exchanger and no_autohost allows the domain to become
//     local;
//   - a gateway line is the administrator's route and may name a loopback
//     address, but never the server's own listening port for a foreign
//     domain.
//
// Every attempt ends in one result for the recipients of the transaction
// (send_bounce: 2 failed, 3 retry, 4 delivered) before the slot lets the
// queue file go, and each reply class keeps its meaning: 5xx is final, 4xx
// and anything that is not a reply is temporary.  A connection is used for
// a further queue file of the same destination (RSET) only while it is in
// step with the peer; after a broken DATA, a refused TLS or a reply that
// overran its bounds it is closed without another command.
//
// require_ssl_out means what it says: a peer that must be reached over TLS
// and cannot be (this build has no TLS) gets no mail in the clear; the
// attempt fails as a temporary error.
#include <errno.h>
#include <stdarg.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/dns/mx.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/names.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/engine/tls.h"
#include "quarnmta/queue/bounce.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/reply.h"
#include "quarnmta/queue/send.h"
#include "shared/clock.h"
#include "shared/wildrep.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_SEND;
constexpr int kProxyPort = 23;    // a proxy host without a port
constexpr int kDispatchMax = 64;  // state changes within one event

constexpr const char* kClosedText = "Channel closed";
// The reply the client makes itself when the message file fails during DATA.
constexpr const char* kLocalFileError = "450 Local file error";

enum class Go { WAIT, NEXT };
using enum Go;

struct Step {
    int n;
    Out& o;
    std::string text;
};

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// --- settings and own addresses ---------------------------------------------------

const char* primary() { return qn::lib_domainname(); }

// Where mail for the server's own domains goes.
std::string local_address() {
    const char* b = qn::qnc_sgetn(qn::M_BIND_IN, 0);
    if (b && qn::lib_isip(b) && strcmp(b, "0.0.0.0") != 0) {
        std::string a(b);
        if (a.front() == '[') a = a.substr(1, a.size() - 2);
        return a;
    }
    return "127.0.0.1";
}

int first_smtp_port() {
    for (int i = 0; i < qn::qnc_n(qn::M_SMTP_PORT); i++) {
        int p = atoi(qn::qnc_sgetn(qn::M_SMTP_PORT, i));
        if (p > 0 && p <= 65535) return p;
    }
    return 25;
}

bool listens_on(int port) {
    int n = qn::qnc_n(qn::M_SMTP_PORT);
    if (n == 0) return port == 25;
    for (int i = 0; i < n; i++)
        if (atoi(qn::qnc_sgetn(qn::M_SMTP_PORT, i)) == port) return true;
    return false;
}

bool own_address(const std::string& addr) {
    int c = qn::lib_isme(addr);
    return c == qn::DOM_PRIMARY || c == qn::DOM_LOCAL;
}

// An address and port where this server itself answers.
bool is_self(const std::string& addr, int port) {
    if (!listens_on(port)) return false;
    return own_address(addr) || starts(addr, "127.") || addr == "0.0.0.0";
}

// A value that may stand as an ESMTP parameter: printable, no blank.
bool xtext_safe(const std::string& v) {
    for (unsigned char c : v)
        if (c <= ' ' || c >= 127) return false;
    return !v.empty();
}

// Blank-separated words, brackets of address literals dropped.
std::string address_list(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') j++;
        if (j > i) {
            std::string w(text.substr(i, j - i));
            if (w.front() == '[') w.erase(0, 1);
            if (!w.empty() && w.back() == ']') w.pop_back();
            if (!w.empty()) out += w + " ";
        }
        i = j;
    }
    return out;
}

std::string word(std::string_view text, int n) {
    size_t i = 0;
    for (int k = 0;; k++) {
        while (i < text.size() && text[i] == ' ') i++;
        size_t j = i;
        while (j < text.size() && text[j] != ' ') j++;
        if (k == n) return std::string(text.substr(i, j - i));
        if (j >= text.size()) return "";
        i = j;
    }
}

// --- connection and results -------------------------------------------------------

void send_cmd(Out& o, const std::string& cmd, bool loud = true) {
    std::string line = cmd + "\r\n";
    tcp_write(o.out, line.data(), static_cast<int>(line.size()), loud ? 1 : 0);
}

void drop_connection(Out& o) {
    if (o.out >= 0) tcp_closesend(o.out);
    o.out = -1;
}

bool closing(const Step& s) {
    return s.o.out < 0 || tcp_isclosing(s.o.out) || s.text == kClosedText;
}

// The result of the transaction for its recipients.
void record(Step& s, SendResult state, const std::string& reason) {
    std::string r = reason.substr(0, REASON_MAX);
    s.o.reported = true;
    send_bounce(s.n, state, r.c_str());
}

std::string peer_said(const Out& o) {
    return fmt("%s (from %s:%s)", o.reply.last().c_str(), o.dst.c_str(), o.dstip.c_str());
}

enum class Got { PARTIAL, WHOLE, BROKEN };

// Feeds the event's line to the reply being assembled.
Got take_reply(Step& s) {
    switch (s.o.reply.add(s.text)) {
        case REPLY_MORE:
            return Got::PARTIAL;
        case REPLY_DONE:
            return Got::WHOLE;
        case REPLY_OVER:
            break;
    }
    XMSG(4, "out=%02d: reply from %s is longer than %d lines or %d bytes, giving up the connection",
         s.n, s.o.dstip.c_str(), REPLY_LINES_MAX, static_cast<int>(REPLY_BYTES_MAX));
    s.o.reusable = false;
    return Got::BROKEN;
}

// The states that wait for a reply share how a line meets them: the
// connection may have gone away, the reply may need more lines or overrun its
// bounds; only a finished reply reaches the state's own handler, with its
// code.  lost ends the state when the connection is gone or out of step.
using Lost = Go (*)(Step&);
using OnReply = Go (*)(Step&, int code);

Go finished_reply(Step& s, Lost lost, OnReply handle) {
    switch (take_reply(s)) {
        case Got::PARTIAL:
            return WAIT;
        case Got::BROKEN:
            return lost(s);
        case Got::WHOLE:
            break;
    }
    return handle(s, s.o.reply.code());
}

// each_line, when given, sees every line of the reply as it comes.
Go on_reply(Step& s, Lost lost, OnReply handle,
            void (*each_line)(Out&, std::string_view) = nullptr) {
    if (closing(s)) return lost(s);
    if (each_line) each_line(s.o, s.text);
    return finished_reply(s, lost, handle);
}

// The connection went away (or can no longer be trusted) before MAIL: the
// next address of the list is tried.
Go lost_early(Step& s, bool greeted) {
    Out& o = s.o;
    qn::fail_add("Connection closed:(out) unexpected isclosing()");
    XMSG(2, "out=%02d: tcp_isclosing %d", s.n, o.out);
    drop_connection(o);
    if (greeted && o.connections > 0) o.connections--;
    o.state = S_DNSLOOKUP;
    return NEXT;
}

Go lost_before_greeting(Step& s) { return lost_early(s, false); }
Go lost_after_greeting(Step& s) { return lost_early(s, true); }

// The connection went away during the transaction.
Go lost_late(Step& s) {
    Out& o = s.o;
    qn::fail_add("Connection closed:(out) unexpected isclosing()");
    drop_connection(o);
    o.f.reset();
    record(s, BOUNCE_RETRY,
           fmt("442 Remote end unexpectedly disconnected (from %s:%s)", o.dst.c_str(),
               o.dstip.c_str()));
    stats_add(ST_OUTBOUND, Q_DISCONNECT, 0);
    o.state = S_IQUIT;
    return NEXT;
}

Go fail_protocol(Step& s, SendResult state, const std::string& reason) {
    record(s, state, reason);
    stats_add(ST_OUTBOUND, Q_PROTOCOL, 0);
    s.o.state = S_IQUIT;
    return NEXT;
}

// A reply that ends the transaction: 5xx final, anything else but success
// temporary.
Go fail_reply(Step& s, int code) {
    return fail_protocol(s, code >= 500 ? BOUNCE_FAILED : BOUNCE_RETRY, peer_said(s.o));
}

// An 8-bit message for a peer whose EHLO did not announce 8BITMIME.
bool refuses_8bit(const Out& o) { return o.esmtp == 1 && (o.flags & MAIL_BODY8BIT) && !o.got8bit; }

Go refuse_8bit(Step& s) {
    return fail_protocol(s, BOUNCE_FAILED,
                         fmt("533 Destination cannot receive 8BITMIME messages (from %s:%s)",
                             s.o.dst.c_str(), s.o.dstip.c_str()));
}

// --- the start of a queue file and its route -------------------------------------

Go h_init(Step& s) {
    Out& o = s.o;
    send_nbusy_add(1);
    o.tottime = 0;
    o.reported = false;
    o.data = DataStream{};
    que_removenum(o.msg);
    int r = send_readidx(s.n);
    if (r != 1) {
        XMSG(4, "out=%02d: Couldn't read %d idx file", s.n, o.msg);
        // An envelope that could not be opened stays queued: its entries are
        // read again so that the slot's busy mark goes.
        if (r < 0) que_reread(o.msg, 1);
        o.reported = true;  // no recipient to tell
        if (o.out < 0) {
            send_nbusy_add(-1);
            send_free(s.n);
            o.state = S_FREE;
            o.dst.clear();
            o.dstip.clear();
            return WAIT;
        }
        o.state = S_IQUIT;
        return NEXT;
    }
    o.tottime = static_cast<int>(qn::clock_now());
    o.connections = 0;
    stats_add(ST_OUTBOUND, Q_START, 0);
    for (fwddata& f : o.fwdfirst) {
        std::string dom = lower(qn::path_next(f.path.c_str()));
        if (!dom.empty() && dom.back() == '.') dom.pop_back();
        std::string host = o.dst;
        f.cur = qn::lib_gateget(host, dom.c_str()) ? 1 : 0;
        switch (f.uinfo.empty() ? 0 : f.uinfo[0]) {
            case '2':
                f.state = FwdState::SENT;
                f.cur = 0;
                break;
            case '4':
                f.state = FwdState::RETRY;
                break;
            case '5':
                // A permanent failure is final: it is not tried again.
                f.state = FwdState::FAILED;
                f.cur = 0;
                break;
            default:
                f.state = FwdState::NONE;
        }
    }
    if (o.out >= 0) {
        o.triedbarefrom = qn::qnc_true(qn::M_ROUTE_FROM) ? 0 : 1;
        // The peer is the one whose EHLO was read at the connection's start.
        if (refuses_8bit(o)) return refuse_8bit(s);
        o.state = S_IFROM;
        return NEXT;
    }
    XMSG(1, "out=%02d: New dest %s", s.n, o.dst.c_str());
    o.state = S_MXLOOKUP_R;
    if (qn::lib_isme(o.dst)) {
        XMSG(2, "out=%02d: local delivery from queue file", s.n);
        o.route = R_LOCAL;
        o.port = first_smtp_port();
        rev_add(o.revpath, primary());
        s.text = local_address();
        return NEXT;
    }
    if (qn::lib_isip(o.dst)) {
        XMSG(1, "out=%02d: dest is already ip (%s)", s.n, o.dst.c_str());
        o.route = R_LITERAL;
        rev_add(o.revpath, primary());
        s.text = address_list(o.dst);
        return NEXT;
    }
    o.state = S_RETRYMX;
    return NEXT;
}

Go h_retrymx(Step& s) {
    Out& o = s.o;
    o.state = S_MXLOOKUP_R;
    o.port = 25;
    std::string gw;
    qn::lib_gateget(gw, o.dst.c_str());
    if (size_t colon = gw.find(':'); colon != std::string::npos) {
        int p = atoi(gw.c_str() + colon + 1);
        o.port = p < 1 || p > 65535 ? 25 : p;
        size_t blank = gw.find(' ', colon);
        gw = gw.substr(0, colon) + (blank == std::string::npos ? "" : gw.substr(blank));
    }
    const std::string first = word(gw, 0);
    // A list in parentheses counts as literal when its first address is one.
    const std::string probe = first.empty() || first[0] != '(' ? first : first.substr(1);
    if (gw.empty() || !qn::lib_isip(probe)) {
        if (!mx_gotdns()) {
            XMSG(1, "out=%02d: No dns_host, no gateway. Failing message for %s", s.n,
                 o.dst.c_str());
            record(s, BOUNCE_FAILED,
                   fmt("512X could not look up destination domain (%s)", o.dst.c_str()));
            stats_add(ST_OUTBOUND, Q_NODNS, 0);
            o.state = S_IQUIT;
            return NEXT;
        }
        const std::string name = gw.empty() ? o.dst : first;
        XMSG(1, "out=%02d: Call%s mx lookup for (%s)", s.n, gw.empty() ? "" : " gatewayed",
             name.c_str());
        o.route = gw.empty() ? R_MX : R_GATEWAY;
        if (mx_lookup_que(name.c_str(), send_step, s.n, server().disable_dns_cache, MX_KIND_MX) ==
            2) {
            // Every resolver slot is taken: the driver steps the slot again.
            o.state = S_RETRYMX;
            return WAIT;
        }
        rev_add(o.revpath, primary());
        stats_add(ST_DNS, MX_STAT_STARTED, 0);
        return WAIT;
    }
    XMSG(1, "out=%02d: gateway lookup of %s returns %s", s.n, o.dst.c_str(), gw.c_str());
    std::string list, via;
    size_t open = gw.find('(');
    if (open != std::string::npos) {
        size_t close = gw.find(')', open);
        list =
            gw.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        if (close != std::string::npos) via = word(gw.substr(close + 1), 0);
    } else {
        list = first;
        via = word(gw, 1);
    }
    rev_add(o.revpath, via.empty() ? primary() : via.c_str());
    o.route = R_GATEWAY;
    s.text = address_list(list);
    return NEXT;
}

Go h_mxlookup_r(Step& s) {
    Out& o = s.o;
    o.mx = s.text;
    XMSG(2, "out=%02d: lookup mx got (%s) ", s.n, o.mx.c_str());
    o.mxupto = 0;
    o.state = S_DNSLOOKUP;
    return NEXT;
}

// The proxy for the destination, if one applies: the request into
// o.proxycmd, the proxy host into o.dstip.  false when the request is too
// long to be sent.
bool apply_proxy(Step& s, const std::string& addr) {
    Out& o = s.o;
    o.proxycmd.clear();
    o.proxymode = 0;
    for (int i = 0; i < qn::qnc_n(qn::M_PROXY_DOMAIN); i++) {
        std::string v = qn::qnc_sgetn(qn::M_PROXY_DOMAIN, i);
        std::string pattern = word(v, 0), host = word(v, 1);
        size_t at = v.find(' ');
        at =
            at == std::string::npos ? std::string::npos : v.find(' ', v.find_first_not_of(' ', at));
        std::string request;
        if (at != std::string::npos) {
            size_t b = v.find_first_not_of(' ', at);
            if (b != std::string::npos) request = v.substr(b);
        }
        if (pattern.empty() || host.empty() || request.empty()) continue;
        if (!qn::lib_matchdom(pattern, o.dst)) continue;
        if (starts(request, "waitline ")) {
            o.proxymode = 1;
            request.erase(0, 9);
        }
        if (starts(request, "immediate ")) {
            o.proxymode = 0;
            request.erase(0, 10);
        }
        if (size_t ip = request.find("$IP"); ip != std::string::npos) request.replace(ip, 3, addr);
        if (request.size() > kProxyCmdMax) {
            XMSG(4, "out=%02d: *** Error *** proxy request for %s is longer than %d characters",
                 s.n, o.dst.c_str(), static_cast<int>(kProxyCmdMax));
            return false;
        }
        o.proxycmd = request;
        XMSG(1, "out=%02d: Proxying domain %s through %s, request will be (%s)", s.n, o.dst.c_str(),
             host.c_str(), request.c_str());
        if (size_t colon = host.find(':'); colon != std::string::npos) {
            int p = atoi(host.c_str() + colon + 1);
            o.port = p <= 0 || p > 65535 ? kProxyPort : p;
            host.resize(colon);
        }
        o.dstip = host;
        return true;
    }
    return true;
}

Go h_dnslookup(Step& s) {
    Out& o = s.o;
    const bool foreign = !qn::lib_isme(o.dst);
    for (;;) {
        o.mxupto++;
        const std::string addr = qn::mx_get(o.mx.c_str(), o.mxupto);
        if (addr.empty()) {
            if (o.mxupto == 1) {
                record(s, BOUNCE_RETRY,
                       fmt("412X could not look up destination domain (%s), DNS server not "
                           "responding",
                           o.dst.c_str()));
                stats_add(ST_OUTBOUND, Q_NODNS, 0);
            } else {
                if (o.connections == 0) {
                    record(s, BOUNCE_RETRY,
                           fmt("441X could not connect to destination domain (%s), destination "
                               "server not responding",
                               o.dst.c_str()));
                    tcp_addsleepy(qn::mx_get(o.mx.c_str(), o.mxupto - 1));
                } else {
                    record(s, BOUNCE_RETRY,
                           fmt("441X could not connect to destination domain (%s), destination "
                               "server denied connection",
                               o.dst.c_str()));
                }
                stats_add(ST_OUTBOUND, Q_NOCONNECT, 0);
            }
            o.connections = 0;
            o.state = S_IQUIT;
            return NEXT;
        }
        const bool outside = o.route == R_MX || o.route == R_LITERAL;
        if (outside && foreign && (starts(addr, "127.0.0.") || starts(addr, "0.0.0."))) {
            XMSG(4, "out=%02d: MX lookup for %s resolved to a 127.0.0.* address, which is invalid.",
                 s.n, o.dst.c_str());
            continue;
        }
        if (addr == "invalid_domain") {
            if (!qn::qnc_true(qn::M_RETRY_INVALID_DOMAIN))
                record(s, BOUNCE_FAILED,
                       fmt("512X could not look up destination domain (%s), invalid domain name",
                           o.dst.c_str()));
            else
                record(s, BOUNCE_RETRY,
                       fmt("412X could not look up destination domain (%s), invalid domain name",
                           o.dst.c_str()));
            stats_add(ST_OUTBOUND, Q_NODNS, 0);
            o.state = S_IQUIT;
            return NEXT;
        }
        XMSG(1, "out=%02d: Attempting send to %s, (%d in %s)", s.n, addr.c_str(), o.mxupto,
             o.mx.c_str());
        std::string target = addr;
        const bool self = outside ? own_address(addr) || is_self(addr, o.port)
                                  : o.route == R_GATEWAY && is_self(addr, o.port);
        if (foreign && self) {
            // The server itself is the domain's first exchanger: the domain
            // may become one of its own.  Anywhere else it must never be
            // sent a foreign domain.
            if (o.route == R_GATEWAY || o.mxupto != 1 || qn::qnc_true(qn::M_NO_AUTOHOST)) {
                record(s, BOUNCE_RETRY,
                       fmt("441X could not connect to destination domain (%s) no better host "
                           "than self",
                           o.dst.c_str()));
                stats_add(ST_OUTBOUND, Q_NODNS, 0);
                o.state = S_IQUIT;
                return NEXT;
            }
            autohost_store(o.dst.c_str());
            XMSG(1, "out=%02d: Adding %s to host_domain list (acquired via mx lookup)", s.n,
                 o.dst.c_str());
            qn::qnc_putn(qn::M_HOST_DOMAIN, o.dst.c_str());
            qn::lib_adddomtable(o.dst, 0);
            o.route = R_LOCAL;
            o.port = first_smtp_port();
            target = local_address();
        }
        o.dstip = target;
        if (!apply_proxy(s, target)) continue;
        if (qn::qnc_true(qn::M_CHECK_SLOW) && tcp_checksleepy(o.dstip.c_str())) {
            XMSG(4, "out=%02d: Destination ip %s has been too sluggish lately... skipping it", s.n,
                 o.dstip.c_str());
            continue;
        }
        int c = tcp_open(o.dstip.c_str(), send_step, s.n, o.port);
        if (c < 0) continue;
        o.out = c;
        o.reply.reset();
        o.reusable = true;
        o.tls_on = false;
        o.state = S_HELO;
        if (!o.proxycmd.empty()) {
            if (o.proxymode == 0) {
                send_cmd(o, o.proxycmd);
                o.state = S_PROXY_R;
            } else {
                o.state = S_PROXY;
            }
        }
        qn::fail_add("Connection opened:(out) processing qfile");
        return WAIT;
    }
}

// --- the dialogue up to MAIL -------------------------------------------------------

Go h_proxy(Step& s) {
    if (closing(s)) return lost_early(s, false);
    send_cmd(s.o, s.o.proxycmd);
    s.o.state = S_PROXY_R;
    return WAIT;
}

Go h_proxy_r(Step& s) {
    if (closing(s)) return lost_early(s, false);
    size_t at = proxy_find_reply(s.text, s.o.proxycmd);
    if (at == std::string_view::npos) return WAIT;
    s.text.erase(0, at);
    s.o.state = S_HELO;
    return NEXT;
}

void send_ehlo(Out& o) {
    o.got8bit = o.gotdsn = o.gotauthplain = o.gottls = 0;
    send_cmd(o, "EHLO " + o.localname);
    o.esmtp = 1;
    o.state = S_HELO_R;
}

Go h_helo(Step& s, int code) {
    Out& o = s.o;
    o.connections++;
    if (code >= 1 && code <= 399) {
        o.triedbarefrom = qn::qnc_true(qn::M_ROUTE_FROM) ? 0 : 1;
        std::string name = primary();
        if (size_t at = o.revpath.find('@'); at != std::string::npos) {
            std::string d = o.revpath.substr(at + 1);
            if (!d.empty() && d.back() == '>') d.pop_back();
            if (!d.empty() && qn::lib_isme(d)) name = d;
        }
        o.localname = name;
        send_ehlo(o);
        return WAIT;
    }
    qn::fail_add("Connection closed:(out) remote server rejected connection attempt");
    XMSG(2, "out=%02d: Connection refused (%s)", s.n, o.reply.last().c_str());
    drop_connection(o);
    o.state = S_DNSLOOKUP;
    return NEXT;
}

void read_capability(Out& o, std::string_view line) {
    if (line.size() <= 3) return;
    std::string cap(line.substr(4));
    while (!cap.empty() && (cap.back() == ' ' || cap.back() == '\t')) cap.pop_back();
    if (strcasecmp(cap.c_str(), "8BITMIME") == 0) o.got8bit = 1;
    if (strcasecmp(cap.c_str(), "DSN") == 0) o.gotdsn = 1;
    if (strcasecmp(cap.c_str(), "STARTTLS") == 0) o.gottls = 1;
    if (strncasecmp(cap.c_str(), "AUTH ", 5) == 0 && cap.find("PLAIN") != std::string::npos)
        o.gotauthplain = 1;
}

Go h_helo_r(Step& s, int code) {
    Out& o = s.o;
    if (code >= 200 && code <= 299 && refuses_8bit(o)) return refuse_8bit(s);
    if (code >= 1 && code <= 399) {
        o.state = S_AUTH;
        if (!o.tls_on && qn::lib_matchipconf(qn::M_REQUIRE_SSL_OUT, o.dstip)) {
            if (!o.gottls) {
                XMSG(4, "out=%02d: SSL required for ip %s (%s), but STARTTLS not found", s.n,
                     o.dstip.c_str(), o.dst.c_str());
                // Nothing goes to this peer in the clear, this file nor the next.
                o.reusable = false;
                return fail_protocol(s, BOUNCE_RETRY,
                                     fmt("450X STARTTLS not found for domain %s:%s", o.dst.c_str(),
                                         o.dstip.c_str()));
            }
            o.state = S_TLS;
        }
        return NEXT;
    }
    if (o.esmtp == 1) {
        o.esmtp = 0;
        send_cmd(o, "HELO " + (o.localname.empty() ? std::string(primary()) : o.localname));
        return WAIT;
    }
    return fail_reply(s, code);
}

Go h_tls(Step& s) {
    XMSG(4, "out=%02d: Initiating SSL connection", s.n);
    send_cmd(s.o, "STARTTLS");
    s.o.state = S_TLS_R;
    return WAIT;
}

Go h_tls_r(Step& s, int code) {
    Out& o = s.o;
    o.reusable = false;  // whatever follows, the connection is out of step for plain text
    if (code >= 1 && code <= 399) {
        std::string why;
        if (!tcp_ssl_init(o.out, 0, why)) {
            XMSG(4, "out=%02d: STARTTLS failed for domain %s:%s", s.n, o.dst.c_str(), why.c_str());
            return fail_protocol(
                s, BOUNCE_RETRY,
                fmt("450X STARTTLS failed for domain %s:%s", o.dst.c_str(), why.c_str()));
        }
        // The session starts again over TLS, as the standard asks.
        o.tls_on = true;
        o.reusable = true;
        send_ehlo(o);
        return WAIT;
    }
    XMSG(4, "out=%02d: STARTTLS denied for domain %s:%s", s.n, o.dst.c_str(), o.dstip.c_str());
    return fail_protocol(
        s, BOUNCE_RETRY,
        fmt("450X STARTTLS denied for domain %s:%s", o.dst.c_str(), o.dstip.c_str()));
}

Go h_auth(Step& s) {
    Out& o = s.o;
    if (qn::qnc_n(qn::M_SMTP_AUTH_OUT) > 0 && o.gotauthplain) {
        for (int i = 0; i < qn::qnc_n(qn::M_SMTP_AUTH_OUT); i++) {
            std::string v = qn::qnc_sgetn(qn::M_SMTP_AUTH_OUT, i);
            std::string pattern = word(v, 0), user = word(v, 1), pass = word(v, 2);
            if (pattern.empty() || user.empty() || pass.empty()) continue;
            if (!qn::lib_matchdom(pattern, o.dst)) continue;
            std::string enc;
            if (!auth_plain_encode(user.c_str(), pass.c_str(), enc)) break;
            // Credentials never reach the data log.
            send_cmd(o, "AUTH PLAIN " + enc, false);
            o.state = S_AUTH_R;
            return WAIT;
        }
    }
    o.state = S_IFROM;
    return NEXT;
}

Go h_auth_r(Step& s, int code) {
    Out& o = s.o;
    if (code < 1 || code > 399)
        XMSG(4, "out=%02d: Authentication failed for domain %s:%s", s.n, o.dst.c_str(),
             o.dstip.c_str());
    o.state = S_IFROM;
    return NEXT;
}

// --- the transaction ---------------------------------------------------------------

Go h_ifrom(Step& s) {
    Out& o = s.o;
    o.state = S_FROM_R;
    std::string cmd = "MAIL FROM:" + o.revpath;
    if (o.triedbarefrom) {
        if (size_t colon = o.revpath.find(':'); colon != std::string::npos)
            cmd = "MAIL FROM:<" + o.revpath.substr(colon + 1);
    }
    if ((o.flags & MAIL_BODY8BIT) && o.got8bit && o.esmtp == 1) cmd += " BODY=8BITMIME";
    if (o.gotdsn && o.esmtp == 1) {
        if (o.flags & MAIL_RETFULL)
            cmd += " RET=FULL";
        else if (o.flags & MAIL_RETHDRS)
            cmd += " RET=HDRS";
        if (xtext_safe(o.envid)) cmd += " ENVID=" + o.envid;
    }
    if (o.esmtp == 1 && qn::qnc_true(qn::M_USE_FROMSIZE) && o.size > 0)
        cmd += " SIZE=" + std::to_string(o.size);
    send_cmd(o, cmd);
    return WAIT;
}

Go h_from_r(Step& s, int code) {
    Out& o = s.o;
    if (code >= 400 && o.triedbarefrom == 0) {
        o.triedbarefrom = 1;
        if (o.revpath.find(':') != std::string::npos) {
            o.state = S_IFROM;
            return NEXT;
        }
    }
    if (code >= 1 && code <= 399) {
        o.fupto = nullptr;
        o.nsent = 0;
        o.state = S_ITO;
        return NEXT;
    }
    return fail_reply(s, code);
}

Go h_ito(Step& s) {
    Out& o = s.o;
    fwddata* next = nullptr;
    bool past = o.fupto == nullptr;
    for (fwddata& f : o.fwdfirst) {
        if (!past) {
            past = &f == o.fupto;
            continue;
        }
        if (f.cur == 1) {
            next = &f;
            break;
        }
    }
    if (!next) {
        o.state = S_IDATA;
        return NEXT;
    }
    o.fupto = next;
    o.state = S_TO_R;
    std::string cmd = "RCPT TO:" + next->path;
    if (o.gotdsn && o.esmtp == 1) {
        if (next->flags & NOTIFY_ANY) {
            cmd += " NOTIFY=";
            if (next->flags & NOTIFY_NEVER) {
                cmd += "NEVER";
            } else {
                std::string words;
                if (next->flags & NOTIFY_SUCCESS) words += "SUCCESS";
                if (next->flags & NOTIFY_DELAY)
                    words += std::string(words.empty() ? "" : ",") + "DELAY";
                if (next->flags & NOTIFY_FAILURE)
                    words += std::string(words.empty() ? "" : ",") + "FAILURE";
                cmd += words;
            }
        }
        if (xtext_safe(next->orcpt)) cmd += " ORCPT=" + next->orcpt;
    }
    send_cmd(o, cmd);
    return WAIT;
}

Go h_to_r(Step& s, int code) {
    Out& o = s.o;
    fwddata* f = o.fupto;
    if (f && code >= 1 && code <= 399) {
        o.nsent++;
        int n = qn::qnc_n(qn::M_ARCHIVE_OUTGOING_TO);
        if (n == 0) o.archive = 1;
        for (int i = 0; i < n && !o.archive; i++) {
            std::string pattern =
                std::string("<") + qn::qnc_sgetn(qn::M_ARCHIVE_OUTGOING_TO, i) + ">";
            if (qn::lib_matchaddr(pattern, f->path)) o.archive = 1;
        }
    } else if (f) {
        f->state = code >= 500 ? FwdState::FAILED : FwdState::RETRY;
        f->cur = 0;
        f->uinfo = peer_said(o).substr(0, kUinfoMax);
        f->time = static_cast<int>(qn::clock_now());
        f->rty++;
    }
    o.state = S_ITO;
    return NEXT;
}

Go h_idata(Step& s) {
    Out& o = s.o;
    if (closing(s)) return lost_late(s);
    if (o.nsent > 0) {
        send_cmd(o, "DATA");
        o.state = S_DATA_R;
        return WAIT;
    }
    return fail_protocol(
        s, BOUNCE_FAILED,
        fmt("510 No addresses accepted (from %s:%s)", o.dst.c_str(), o.dstip.c_str()));
}

Go h_data_r(Step& s, int code) {
    Out& o = s.o;
    if (code >= 1 && code <= 299) {
        XMSG(2, "out=%02d: DATA response unexpected: %s", s.n, o.reply.last().c_str());
        return WAIT;
    }
    if (code >= 300 && code <= 399) {
        const std::string path = file_qitm(o.msg);
        FILE* f = FOPEN_M(path.c_str(), "rb");
        if (!f) {
            XMSG(4, "out=%02d: Can't read que item (%s):%s", s.n, path.c_str(), strerror(errno));
            // The peer waits for the message now: nothing more may be said.
            o.reusable = false;
            return fail_protocol(
                s, BOUNCE_FAILED,
                fmt("577 can't read que file (from %s:%s)", o.dst.c_str(), o.dstip.c_str()));
        }
        // Read in pieces of its own size: no stream buffer between.
        setvbuf(f, nullptr, _IONBF, 0);
        o.f.reset(f);
        o.state = S_DATA_SEND;
        o.datahack = 0;
        o.f_seek = 0;
        o.gotbody = 0;
        o.data = DataStream{};
        tcp_sending(o.out, send_step, s.n);
        if (strcmp(qn::qnc_get(qn::M_LOG_DATA), "some") == 0)
            XMSG(1, "out=%02d: Sending data to %s.", s.n, o.dstip.c_str());
        s.text.clear();
        return NEXT;
    }
    return fail_reply(s, code);
}

// --- DATA ----------------------------------------------------------------------------

// One line of the message as it goes on the wire (without its line end).
void emit_line(Step& s, std::string& chunk, const std::string& text, bool real_start, bool whole) {
    Out& o = s.o;
    if (whole && text == ".") {
        // Never a lone dot: it would end the message early.
        chunk += "..";
    } else if (!real_start && !text.empty() && text[0] == '.') {
        // A line that a stray CR began was never stuffed.
        chunk += ".";
        chunk += text;
    } else if (whole && !o.localname.empty() && starts(text, "Received: from") &&
               qn::qnc_true(qn::M_VDOMAIN_SUBSTITUTE)) {
        std::string res;
        std::string pattern = std::string("* ") + primary() + " *";
        std::string tmpl = "%1 " + o.localname + " %2";
        if (qn::wildrep(text, pattern, tmpl, res) && res != text) {
            XMSG(1, "out=%02d: turned %s into %s", s.n, text.c_str(), res.c_str());
            chunk += res;
        } else {
            chunk += text;
        }
    } else {
        chunk += text;
    }
    if (whole && strcmp(qn::qnc_get(qn::M_LOG_DATA), "true") == 0)
        XMSG(1, "out=%02d: Data %s", s.n, text.c_str());
}

void end_line(Step& s, std::string& chunk) {
    DataStream& d = s.o.data;
    if (!d.passthrough) emit_line(s, chunk, d.line, d.real_start, true);
    chunk += "\r\n";
    d.line.clear();
    d.passthrough = false;
}

// Makes the next piece of DATA from the message file: at most nibble lines
// and about DATA_STEP bytes.  1 more to come, 0 the message is complete
// (the final "." included), -1 the file could not be read.
int gather(Step& s, std::string& chunk) {
    Out& o = s.o;
    DataStream& d = o.data;
    int lines = 0;
    const int nibble = send_nibble();
    while (lines < nibble && chunk.size() < DATA_STEP) {
        if (d.pos >= d.buf.size()) {
            // The envelope's size (without the Message-ID line a message
            // may have got) fits most messages into one read.
            const long long left = static_cast<long long>(o.size) + DATA_READ - d.read;
            const size_t want = static_cast<size_t>(std::clamp<long long>(
                left, static_cast<long long>(DATA_READ), static_cast<long long>(DATA_READ_MAX)));
            d.buf.resize(want);
            // A short read was the end: no further call to be told so.
            size_t got = feof(o.f.get()) ? 0 : fread(d.buf.data(), 1, want, o.f.get());
            d.buf.resize(got);
            d.pos = 0;
            d.read += static_cast<long>(got);
            if (got == 0) {
                if (ferror(o.f.get())) return -1;
                // A file that does not end with a line end still ends its last line.
                if (d.passthrough || !d.line.empty()) end_line(s, chunk);
                chunk += ".\r\n";
                return 0;
            }
        }
        while (d.pos < d.buf.size() && lines < nibble && chunk.size() < DATA_STEP) {
            const char b = d.buf[d.pos++];
            if (d.after_cr) {
                d.after_cr = false;
                if (b == '\n') {
                    d.real_start = true;
                    continue;
                }
                d.real_start = false;
            }
            if (b == '\r' || b == '\n') {
                end_line(s, chunk);
                lines++;
                if (b == '\r')
                    d.after_cr = true;
                else
                    d.real_start = true;
                continue;
            }
            // The bytes up to the next line end go together, as far as the
            // step or the line's head takes them.
            const size_t from = d.pos - 1, size = d.buf.size();
            const char* text = d.buf.data();
            size_t to = d.pos;
            while (to < size && text[to] != '\r' && text[to] != '\n') to++;
            if (d.passthrough) {
                const size_t n = std::min(to - from, DATA_STEP - chunk.size());
                chunk.append(text + from, n);
                d.pos = from + n;
                continue;
            }
            const size_t n = std::min(to - from, DATA_LINE_HEAD + 1 - d.line.size());
            d.line.append(text + from, n);
            d.pos = from + n;
            if (d.line.size() > DATA_LINE_HEAD) {
                // Too long to hold: its start decides, the rest goes as it comes.
                emit_line(s, chunk, d.line, d.real_start, false);
                d.line.clear();
                d.passthrough = true;
            }
        }
    }
    return 1;
}

Go h_data_send(Step& s) {
    Out& o = s.o;
    if (closing(s)) return lost_late(s);
    if (!o.f) {
        s.text = kLocalFileError;
        o.state = S_DATA_SEND_R;
        return NEXT;
    }
    std::string chunk;
    int r = gather(s, chunk);
    if (r < 0) {
        XMSG(4, "out=%02d: *** Warning *** ftell returned %d: %s", s.n, -1, strerror(errno));
        o.f.reset();
        o.f_seek = 0;
        tcp_sending(o.out, nullptr, 0);
        // The message is incomplete: the peer must never see its end.
        o.reusable = false;
        s.text = kLocalFileError;
        o.state = S_DATA_SEND_R;
        return NEXT;
    }
    int w = tcp_write(o.out, chunk.data(), static_cast<int>(chunk.size()), 0);
    if (r == 0) {
        o.state = S_DATA_SEND_R;
        tcp_sending(o.out, nullptr, 0);
        o.f.reset();
        XMSG(1, "out=%02d: DATA: Finished, waiting for response from %s.", s.n, o.dstip.c_str());
        return WAIT;
    }
    o.datahack++;
    o.f_seek = o.data.read - static_cast<long>(o.data.buf.size() - o.data.pos);
    if (w < 1 && o.datahack % 10 == 0)
        XMSG(2, "out=%02d: DATA Waiting for unblocked state %d", s.n, o.datahack);
    return WAIT;
}

Go h_data_send_r(Step& s, int code) {
    Out& o = s.o;
    if (code >= 300 && code <= 399) {
        XMSG(4, "out=%02d: Possible sync problem after data: %s", s.n, o.reply.last().c_str());
        return WAIT;
    }
    const SendResult r = code >= 1 && code <= 299 ? BOUNCE_SENT
                         : code >= 500            ? BOUNCE_FAILED
                                                  : BOUNCE_RETRY;
    record(s, r, peer_said(o));
    stats_add(ST_OUTBOUND, Q_DONE, 0);
    o.state = S_IQUIT;
    return NEXT;
}

// --- the end of a queue file ----------------------------------------------------------

void end_connection(Step& s, bool say_quit) {
    Out& o = s.o;
    if (say_quit && o.out >= 0 && tcp_isopen(o.out)) send_cmd(o, "QUIT");
    o.state = S_FREE;
    o.dst.clear();
    o.dstip.clear();
    if (o.out >= 0) {
        qn::fail_add("Connection closed:(out) server told it to");
        tcp_closesend(o.out);
        o.out = -1;
    }
}

Go h_iquit(Step& s) {
    Out& o = s.o;
    if (!o.reported)
        record(s, BOUNCE_RETRY,
               fmt("451X transaction ended without a result (from %s:%s)", o.dst.c_str(),
                   o.dstip.c_str()));
    send_free(s.n);
    if (o.tottime > 0)
        stats_add(ST_OUTBOUND, Q_TIME, static_cast<int>(qn::clock_now()) - o.tottime);
    send_nbusy_add(-1);
    const bool open = o.out >= 0 && tcp_isopen(o.out) && o.reusable;
    if (open) {
        int next = que_nextdom(o.dst.c_str(), o.msg);
        if (next >= 0) {
            que_removenum(next);
            o.msg = next;
            o.reuse_msg = next;
            o.state = S_RSET;
            return NEXT;
        }
    }
    if (open && send_idle_ms() > 0) {
        // More mail for the destination may be on its way: the connection
        // waits a short while for it rather than being made again for it.
        o.state = S_IDLE;
        o.reuse_msg = 0;
        o.idle_until = qn::clock_ms() + send_idle_ms();
        send_idle_count(1);
        qn::wake_at(o.idle_until);
        XMSG(2, "out=%02d: Keeping the connection to %s for more mail", s.n, o.dstip.c_str());
        return WAIT;
    }
    end_connection(s, open);
    return WAIT;
}

// Anything the peer says or does while the connection waits (a line, an
// error, the close) ends it: it is no longer in step for another message.
Go h_idle(Step& s) {
    Out& o = s.o;
    XMSG(2, "out=%02d: The waiting connection to %s ended (%s)", s.n, o.dstip.c_str(),
         s.text.empty() ? "error" : qn::printable(s.text).c_str());
    send_idle_count(-1);
    end_connection(s, false);
    return WAIT;
}

Go h_rset(Step& s) {
    s.o.state = S_RSET_R;
    send_cmd(s.o, "RSET");
    return WAIT;
}

// The connection cannot take the next queue file after all: that file has
// not been read and stays queued as it is.
Go reuse_failed(Step& s) {
    Out& o = s.o;
    XMSG(2, "out=%02d: RSET not taken by %s, qfile %d stays queued", s.n, o.dstip.c_str(), o.msg);
    que_reread(o.msg, 1);
    o.reuse_msg = 0;
    end_connection(s, false);
    return WAIT;
}

Go h_rset_r(Step& s, int code) {
    Out& o = s.o;
    if (code < 1 || code > 399) return reuse_failed(s);
    // Nothing of the file sent before reaches this one; the connection and
    // what the peer announced stay.
    const int next = o.reuse_msg;
    o.file() = OutFile{};
    o.msg = next;
    o.reuse_msg = 0;
    o.state = S_INIT;
    return NEXT;
}

[[noreturn]] void panic(int n, SendState state) {
    printf("***PANIC*** Heinous error, unknown ch->state=%2d\n", static_cast<int>(state));
    fflush(stdout);
    XMSG(4, "out=%02d: ***PANIC*** Heinous error, unknown ch->state=%2d", n,
         static_cast<int>(state));
    abort();
}

Go run(Step& s) {
    switch (s.o.state) {
        case S_INIT:
            return h_init(s);
        case S_RETRYMX:
            return h_retrymx(s);
        case S_MXLOOKUP_R:
            return h_mxlookup_r(s);
        case S_DNSLOOKUP:
            return h_dnslookup(s);
        case S_PROXY:
            return h_proxy(s);
        case S_PROXY_R:
            return h_proxy_r(s);
        case S_HELO:
            return on_reply(s, lost_before_greeting, h_helo);
        case S_HELO_R:
            return on_reply(s, lost_after_greeting, h_helo_r, read_capability);
        case S_TLS:
            return h_tls(s);
        case S_TLS_R:
            return on_reply(s, lost_after_greeting, h_tls_r);
        case S_AUTH:
            return h_auth(s);
        case S_AUTH_R:
            return on_reply(s, lost_after_greeting, h_auth_r);
        case S_IFROM:
            return h_ifrom(s);
        case S_FROM_R:
            return on_reply(s, lost_late, h_from_r);
        case S_ITO:
            return h_ito(s);
        case S_TO_R:
            return on_reply(s, lost_late, h_to_r);
        case S_IDATA:
            return h_idata(s);
        case S_DATA_R:
            return on_reply(s, lost_late, h_data_r);
        case S_DATA_SEND:
            return h_data_send(s);
        case S_DATA_SEND_R:
            // The reply the client made itself is taken whatever the channel's state.
            return s.text == kLocalFileError ? finished_reply(s, lost_late, h_data_send_r)
                                             : on_reply(s, lost_late, h_data_send_r);
        case S_IQUIT:
            return h_iquit(s);
        case S_RSET:
            return h_rset(s);
        case S_RSET_R:
            return on_reply(s, reuse_failed, h_rset_r);
        case S_IDLE:
            return h_idle(s);
        case S_FREE:
        case S_DNSLOOKUP_R:
        case S_USRLOOKUP:
        case S_USRLOOKUP_R:
        case S_OPEN:
        case S_OPEN_R:
        case S_QUIT_R:
            break;
    }
    panic(s.n, s.o.state);
}

}  // namespace

void rev_add(std::string& revpath, const char* path) {
    if (revpath == "<>" || qn::qnc_true(qn::M_NO_ROUTE)) return;
    const std::string host = path ? path : "";
    if (revpath.find(',') != std::string::npos || revpath.find(':') != std::string::npos)
        revpath = "<@" + host + "," + revpath.substr(1);
    else if (revpath.find('>') != std::string::npos)
        revpath = "<@" + host + ":" + revpath.substr(1);
    else
        XMSG(4, "*** Error *** bad revpath (%s)", revpath.c_str());
}

void send_take(int n, int qfile) {
    Out* p = send_out(n);
    if (!p || p->state != S_IDLE) return;
    XMSG(2, "out=%02d: The waiting connection to %s takes qfile %d", n, p->dstip.c_str(), qfile);
    send_idle_count(-1);
    que_removenum(qfile);
    p->msg = qfile;
    p->reuse_msg = qfile;
    p->time = qn::clock_now();
    p->state = S_RSET;
    send_step(n, "");
}

void send_idle_end(int n) {
    Out* p = send_out(n);
    if (!p || p->state != S_IDLE) return;
    XMSG(2, "out=%02d: No more mail for %s: closing the connection", n, p->dst.c_str());
    send_idle_count(-1);
    Step s{n, *p, ""};
    end_connection(s, true);
}

void send_step(int n, const char* line) {
    Out* p = send_out(n);
    if (n < 0 || !p) {
        XMSG(4, "*** Error *** got send_step for invalid channel");
        return;
    }
    Step s{n, *p, line ? line : ""};
    if (p->state == S_DATA_SEND) {
        if (p->datahack % 10 == 0) XMSG(2, "out=%02d: SEND_STEP status=S_DATA_SEND", n);
    } else {
        XMSG(2, "out=%02d: SEND_STEP line=%s, status=%d, state=%s", n, s.text.c_str(),
             reply_code(s.text), send_statename(p->state));
    }
    p->blocktime = 0;
    for (int i = 0; i < kDispatchMax; i++)
        if (run(s) == WAIT) return;
    XMSG(4, "out=%02d: *** Error *** state machine did not settle in state %s", n,
         send_statename(p->state));
}

}  // namespace mta
