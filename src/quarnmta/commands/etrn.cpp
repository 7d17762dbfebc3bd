// etrn.cpp - ETRN and ETRNX, and the command packets that relay an ETRN.
//
// Owns the ETRN each channel waits for (by the generation of its
// connection, so that an answer never reaches a newer one), the throttle
// table of recent ETRNs by client address, and the list of command packets
// under way.
#include "quarnmta/commands/etrn.h"

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <deque>
#include <list>
#include <set>
#include <string>
#include <unordered_map>

#include "common/log.h"
#include "common/maillib.h"
#include "common/strings.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/send.h"
#include "shared/clock.h"
#include "shared/text.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;

struct EtrnWait {
    bool pending = false;
    uint32_t gen = 0;
    std::string arg;     // as the client sent it, for the reply
    std::string domain;  // without its leading '@'
};

struct cmd_packet {
    std::string packet;  // the commands still to send, each ended by CR LF
    int chan = -1;
    uint32_t gen = 0;  // of the channel when it was opened
    int id = 0;
};

// An ETRN an address was answered for: its domain and when.
struct Asked {
    std::string domain;  // lower case
    time_t when = 0;
};

struct EtrnUnit {
    std::array<EtrnWait, MAX_CHANS> waits;
    std::set<int> waiting;  // channels with an ETRN scan out
    // By client address, its ETRNs of the last kEtrnThrottle seconds,
    // oldest first.
    std::unordered_map<std::string, std::deque<Asked>> recent;
    std::list<cmd_packet> top_packet;  // newest first
};

EtrnUnit& E() {
    static EtrnUnit u;
    return u;
}

// Why an ETRN from the address for the domain is refused for now (0 when
// it is not): 1 the domain was asked for within the throttle, 2 the
// address asked for as many domains as it may within it.
int throttled(const std::string& ip, const std::string& domain, time_t now) {
    auto it = E().recent.find(ip);
    if (it == E().recent.end()) return 0;
    std::deque<Asked>& q = it->second;
    while (!q.empty() && now - q.front().when >= kEtrnThrottle) q.pop_front();
    for (const Asked& a : q)
        if (a.domain == domain) return 1;
    return q.size() >= kEtrnDomainsMax ? 2 : 0;
}

// Notes an ETRN taken.  A full table first forgets the addresses whose
// ETRNs are all older than the throttle, then the one that asked longest
// ago.
void note_etrn(const std::string& ip, const std::string& domain, time_t now) {
    auto& r = E().recent;
    if (!r.count(ip) && r.size() >= kEtrnThrottleMax) {
        for (auto i = r.begin(); i != r.end();)
            i = i->second.empty() || now - i->second.back().when >= kEtrnThrottle ? r.erase(i)
                                                                                  : std::next(i);
        if (r.size() >= kEtrnThrottleMax) {
            auto oldest = r.begin();
            for (auto i = r.begin(); i != r.end(); ++i)
                if (i->second.back().when < oldest->second.back().when) oldest = i;
            r.erase(oldest);
        }
    }
    std::deque<Asked>& q = r[ip];
    q.push_back({domain, now});
    while (q.size() > kEtrnDomainsMax) q.pop_front();
}

// Each etrn_relay host gets the ETRN as a command packet.
void relay_on(const std::string& domain) {
    for (int i = 0, n = qn::qnc_n(qn::M_ETRN_RELAY); i < n; i++) {
        const char* host = qn::qnc_sgetn(qn::M_ETRN_RELAY, i);
        if (host[0]) cmd_addehlo_relay(host, domain.c_str());
    }
}

void etrn_done(int c, uint32_t gen, int count) {
    if (c < 0 || c >= MAX_CHANS) return;
    EtrnWait& w = E().waits[static_cast<size_t>(c)];
    if (!w.pending || w.gen != gen || gen != tcp_chan_gen(c) || !tcp_isopen(c)) return;
    w.pending = false;
    E().waiting.erase(c);
    tcp_unpause(c);
    const std::string arg = qn::printable(w.arg), dom = qn::printable(w.domain);
    XMSG(4, "** %d messages ETRNed for domain %s", count, dom.c_str());
    if (count > 0)
        qn::tcp_printf(c, "250 Command ETRN OK. %d messages queued for %s\r\n", count, arg.c_str());
    else
        qn::tcp_printf(c, "251 Command ETRN OK. No messages for %s\r\n", arg.c_str());
    // A worker's ETRN is passed on by the first loop, which ran it.
    if (loops_many() && !loops_first()) return;
    const CChan* ch = chan_get(c);
    if (ch && ch->auth.etrnrelay) relay_on(arg);
}

std::list<cmd_packet>::iterator find_packet(int id) {
    auto& l = E().top_packet;
    for (auto it = l.begin(); it != l.end(); ++it)
        if (it->id == id) return it;
    return l.end();
}

bool packet_owns(const cmd_packet& p) {
    if (p.chan < 0 || p.chan >= MAX_CHANS || !tcp_isopen(p.chan)) return false;
    return tcp_chan_gen(p.chan) == p.gen && tcp_chan(p.chan).fn == packet_send &&
           tcp_chan(p.chan).p1 == p.id;
}

// Whether the client of a channel waiting for its ETRN has hung up.  The
// channel is paused, so the loop does not read it and would see its end
// only when the answer comes: the socket is asked directly, without
// reading from it.
bool client_gone(int c) {
    const int fd = tcp_chan(c).sock;
    if (fd < 0) return true;
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void drop_packet(std::list<cmd_packet>::iterator it, const char* why) {
    if (packet_owns(*it)) tcp_closesend(it->chan);
    XMSG(1, "packet=%02d: %s", it->id, why);
    E().top_packet.erase(it);
}
}  // namespace

void cmd_etrnx(int c) {
    chan_alloc(c).auth.etrnrelay = 0;
    qn::tcp_write_s(c, "250 OK\r\n");
}

namespace {

// What became of an ETRN begun: 0 its scan is under way (the answer
// follows), else one of these.
constexpr int kEtrnRefused = -1;    // the domain is refused (459)
constexpr int kEtrnCrowded = -2;    // too many scans waiting (458)
constexpr int kEtrnAskedDom = -3;   // the domain was asked for within the throttle
constexpr int kEtrnAskedMany = -4;  // the address asked for too many domains

// The throttle and the queue's scan for one ETRN (c names the channel in
// the log lines; fn(id, gen, count) follows the scan).
int etrn_begin(int c, const std::string& ip, const std::string& dom, que_forcefn fn, int id,
               uint32_t gen) {
    const time_t now = qn::clock_now();
    const std::string key = qn::lower(dom);
    if (const int why = throttled(ip, key, now)) {
        if (why == 1)
            XMSG(2, " in=%02d: ETRN for %s refused: asked for less than %d seconds ago", c,
                 qn::printable(dom).c_str(), kEtrnThrottle);
        else
            XMSG(2,
                 " in=%02d: ETRN for %s refused: %s asked for %d domains less than %d seconds "
                 "ago",
                 c, qn::printable(dom).c_str(), ip.c_str(), static_cast<int>(kEtrnDomainsMax),
                 kEtrnThrottle);
        return why == 1 ? kEtrnAskedDom : kEtrnAskedMany;
    }
    const int r = que_forcedom_async(dom.c_str(), fn, id, gen);
    if (r == -1) return kEtrnRefused;
    if (r < 0) return kEtrnCrowded;
    note_etrn(ip, key, now);
    return 0;
}

// The reply of an ETRN that was not begun.
void etrn_refusal(int c, int why, const std::string& shown) {
    switch (why) {
        case kEtrnRefused:
            qn::tcp_printf(
                c, "459 Command ETRN will have no effect: messages already being sent to %s\r\n",
                shown.c_str());
            break;
        case kEtrnAskedDom:
            qn::tcp_printf(c,
                           "458 Unable to queue messages for %s: ETRN for it was asked less than "
                           "%d seconds ago, try later\r\n",
                           shown.c_str(), kEtrnThrottle);
            break;
        case kEtrnAskedMany:
            qn::tcp_printf(c,
                           "458 Unable to queue messages for %s: too many ETRN requests from you, "
                           "try later\r\n",
                           shown.c_str());
            break;
        default:
            qn::tcp_printf(c,
                           "458 Unable to queue messages for %s: too many ETRN requests waiting, "
                           "try later\r\n",
                           shown.c_str());
            break;
    }
}

void etrn_wait(int c, uint32_t gen, const std::string& arg, const std::string& dom) {
    E().waits[static_cast<size_t>(c)] = EtrnWait{true, gen, arg, dom};
    E().waiting.insert(c);
    TCP_PAUSE(c);
}

// --- a worker's ETRN, run by the first loop ----------------------------------------
// The request: the channel, its generation, the relay mark, then the
// client's address and the domain, each ended by a NUL.  The answer (a
// Reply of the queue's, que_etrn_reply): the channel, its generation and
// the result (the count, or one of the refusals above).
struct EtrnHead {
    int32_t chan;
    uint32_t gen;
    int32_t relay;
};
struct EtrnAnswer {
    int32_t chan;
    uint32_t gen;
    int32_t result;
};
constexpr int kRemoteIdBase = MAX_CHANS;  // scan ids of workers' ETRNs: never a channel

struct Remote {
    int from = 0;
    EtrnHead head{};
    std::string domain;
};
std::unordered_map<int, Remote>& remotes() {
    static std::unordered_map<int, Remote> r;
    return r;
}

void answer_remote(int from, const EtrnHead& h, int result) {
    const EtrnAnswer a{h.chan, h.gen, result};
    if (!que_etrn_reply(from, &a, sizeof a))
        XMSG(4, "** The answer to loop %d's ETRN could not be sent", from);
}

void remote_done(int id, uint32_t, int count) {
    auto it = remotes().find(id);
    if (it == remotes().end()) return;
    const Remote r = std::move(it->second);
    remotes().erase(it);
    answer_remote(r.from, r.head, count);
    if (r.head.relay) relay_on(qn::printable(r.domain));
}

void on_etrn_msg(int from, const void* data, size_t len, int fd) {
    if (fd >= 0) close(fd);
    EtrnHead h;
    if (len < sizeof h + 2) return;
    memcpy(&h, data, sizeof h);
    const char* p = static_cast<const char*>(data) + sizeof h;
    const char* end = static_cast<const char*>(data) + len;
    const char* ipend = static_cast<const char*>(memchr(p, 0, static_cast<size_t>(end - p)));
    if (!ipend || end[-1] != 0) return;
    const std::string ip(p, ipend), arg(ipend + 1, end - 1);
    std::string dom = arg.substr(0, kEtrnArgMax);
    if (!dom.empty() && dom[0] == '@') dom.erase(0, 1);
    static int serial = 0;
    int id;
    do {
        serial = serial >= INT32_MAX - kRemoteIdBase ? 1 : serial + 1;
        id = kRemoteIdBase + serial;
    } while (remotes().count(id));
    const int r = etrn_begin(h.chan, ip, dom, remote_done, id, 0);
    if (r < 0) {
        answer_remote(from, h, r);
        return;
    }
    remotes()[id] = Remote{from, h, arg};
}

void on_etrn_answer(const void* data, size_t len) {
    EtrnAnswer a;
    if (len != sizeof a) return;
    memcpy(&a, data, sizeof a);
    const int c = a.chan;
    if (c < 0 || c >= MAX_CHANS) return;
    EtrnWait& w = E().waits[static_cast<size_t>(c)];
    if (!w.pending || w.gen != a.gen || a.gen != tcp_chan_gen(c) || !tcp_isopen(c)) return;
    if (a.result >= 0) {
        etrn_done(c, a.gen, a.result);
        return;
    }
    w.pending = false;
    E().waiting.erase(c);
    tcp_unpause(c);
    etrn_refusal(c, a.result, qn::printable(w.arg));
}

}  // namespace

void cmd_etrn(int c, const char* domain) {
    std::string arg = domain ? domain : "";
    if (arg.size() > kEtrnArgMax) arg.resize(kEtrnArgMax);
    std::string dom = arg;
    if (!dom.empty() && dom[0] == '@') dom.erase(0, 1);
    const std::string shown = qn::printable(arg);
    if (dom.size() <= 2 || dom == "*") {
        etrn_refusal(c, kEtrnRefused, shown);
        return;
    }
    const std::string ip = tcp_chan_ipnum(c);
    const uint32_t gen = tcp_chan_gen(c);
    if (loops_many() && !loops_first()) {
        // The queue is the first loop's: it runs the ETRN, throttle and
        // relay included, and sends the answer back.
        const CChan* ch = chan_get(c);
        const EtrnHead h{c, gen, ch && ch->auth.etrnrelay ? 1 : 0};
        std::string msg(reinterpret_cast<const char*>(&h), sizeof h);
        msg += ip;
        msg += '\0';
        msg += arg;
        msg += '\0';
        if (!loops_send(0, LoopMsg::Etrn, msg.data(), msg.size())) {
            etrn_refusal(c, kEtrnCrowded, shown);
            return;
        }
        etrn_wait(c, gen, arg, dom);
        return;
    }
    const int r = etrn_begin(c, ip, dom, etrn_done, c, gen);
    if (r < 0) {
        etrn_refusal(c, r, shown);
        return;
    }
    etrn_wait(c, gen, arg, dom);
}

void etrn_loops_wire() {
    if (!loops_many()) return;
    if (loops_first())
        loops_on(LoopMsg::Etrn, on_etrn_msg);
    else
        que_on_etrn_reply(on_etrn_answer);
}

void cmd_addehlo_relay(const char* host, const char* domain) {
    const std::string d = qn::printable(domain ? domain : "");
    const std::string text =
        std::string("EHLO ") + qn::lib_domainname() + "\r\nETRNX\r\nETRN " + d + "\r\nQUIT\r\n";
    if (text.size() > kPacketTextMax) {
        XMSG(4, "** Command packet too long. Unable to relay EHLO %s", d.c_str());
        return;
    }
    int id = -1;
    for (int i = 0; i < kPacketMax && id < 0; i++)
        if (find_packet(i) == E().top_packet.end()) id = i;
    if (id < 0) {
        XMSG(4, "** Command packet queue is too full. Unable to relay EHLO %s", d.c_str());
        return;
    }
    const int ch = tcp_open(host ? host : "", packet_send, id, 25);
    if (ch < 0) {
        XMSG(4, "** Couldn't open connection to relay EHLO %s", d.c_str());
        return;
    }
    E().top_packet.push_front(cmd_packet{text, ch, tcp_chan_gen(ch), id});
    XMSG(1, "** Initialised command packet %d, EHLO %s", id, d.c_str());
}

void packet_send(int id, const char* line_in) {
    const std::string line = line_in ? line_in : "";
    auto it = find_packet(id);
    if (it == E().top_packet.end()) {
        XMSG(4, "packet=%02d: Message for non-existant command packet", id);
        return;
    }
    XMSG(2, "packet=%02d: %s", id, line.c_str());
    if (line.empty()) {
        // The channel layer's sign of a socket error: nothing more will
        // come, and the number goes back to the free ones.
        drop_packet(it, "Connection failed, dropping command packet");
        return;
    }
    if (line.size() >= 4 && line[3] == '-') return;
    cmd_packet& p = *it;
    if (!p.packet.empty()) {
        size_t e = p.packet.find("\r\n");
        std::string cmd = p.packet.substr(0, e);
        p.packet = e == std::string::npos ? "" : p.packet.substr(e + 2);
        qn::tcp_write_s(p.chan, cmd + "\r\n");
        return;
    }
    XMSG(1, "packet=%02d: Dispatched command packet", id);
    if (packet_owns(p)) tcp_closesend(p.chan);
    E().top_packet.erase(it);
}

void packet_ini(int reload) {
    auto& l = E().top_packet;
    if (reload)
        for (const cmd_packet& p : l)
            if (packet_owns(p)) tcp_closesend(p.chan);
    l.clear();
}

void packet_check() {
    // A scan nobody waits for any more is not worth its passes.
    for (auto it = E().waiting.begin(); it != E().waiting.end();) {
        const int c = *it;
        EtrnWait& w = E().waits[static_cast<size_t>(c)];
        if (w.pending && w.gen == tcp_chan_gen(c) && tcp_isopen(c) && !client_gone(c)) {
            ++it;
            continue;
        }
        if (w.pending) {
            que_forcedom_withdraw(c, w.gen);
            XMSG(2, " in=%02d: ETRN for %s withdrawn: the client went", c,
                 qn::printable(w.domain).c_str());
        }
        w = EtrnWait{};
        it = E().waiting.erase(it);
    }
    auto& l = E().top_packet;
    for (auto it = l.begin(); it != l.end();) {
        auto cur = it++;
        if (!packet_owns(*cur)) drop_packet(cur, "Connection lost, dropping command packet");
    }
}

void packet_add_for_test(int id, int chan, const std::string& text) {
    E().top_packet.push_front(cmd_packet{text, chan, tcp_chan_gen(chan), id});
}

int packet_count() { return static_cast<int>(E().top_packet.size()); }

void etrn_reset_for_test() {
    E().top_packet.clear();
    E().recent.clear();
    E().waiting.clear();
    for (EtrnWait& w : E().waits) w = EtrnWait{};
}

}  // namespace mta
