// etrn.cpp - ETRN and ETRNX, and the command packets that relay an ETRN.
//
// Owns the ETRN each channel waits for (by the generation of its
// connection, so that an answer never reaches a newer one), the throttle
// table of recent ETRNs by client address, and the list of command packets
// under way.
#include "quarnmta/commands/etrn.h"

#include <poll.h>
#include <strings.h>

#include <array>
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
    const CChan* ch = chan_get(c);
    if (!ch || !ch->auth.etrnrelay) return;
    for (int i = 0, n = qn::qnc_n(qn::M_ETRN_RELAY); i < n; i++) {
        const char* host = qn::qnc_sgetn(qn::M_ETRN_RELAY, i);
        if (host[0]) cmd_addehlo_relay(host, arg.c_str());
    }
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

void cmd_etrn(int c, const char* domain) {
    std::string arg = domain ? domain : "";
    if (arg.size() > kEtrnArgMax) arg.resize(kEtrnArgMax);
    std::string dom = arg;
    if (!dom.empty() && dom[0] == '@') dom.erase(0, 1);
    const std::string shown = qn::printable(arg);
    if (dom.size() <= 2 || dom == "*") {
        qn::tcp_printf(
            c, "459 Command ETRN will have no effect: messages already being sent to %s\r\n",
            shown.c_str());
        return;
    }
    const time_t now = qn::clock_now();
    const std::string ip = tcp_chan_ipnum(c);
    const std::string key = qn::lower(dom);
    if (const int why = throttled(ip, key, now)) {
        if (why == 1) {
            XMSG(2, " in=%02d: ETRN for %s refused: asked for less than %d seconds ago", c,
                 qn::printable(dom).c_str(), kEtrnThrottle);
            qn::tcp_printf(c,
                           "458 Unable to queue messages for %s: ETRN for it was asked less than "
                           "%d seconds ago, try later\r\n",
                           shown.c_str(), kEtrnThrottle);
        } else {
            XMSG(2,
                 " in=%02d: ETRN for %s refused: %s asked for %d domains less than %d seconds "
                 "ago",
                 c, qn::printable(dom).c_str(), ip.c_str(), static_cast<int>(kEtrnDomainsMax),
                 kEtrnThrottle);
            qn::tcp_printf(c,
                           "458 Unable to queue messages for %s: too many ETRN requests from you, "
                           "try later\r\n",
                           shown.c_str());
        }
        return;
    }
    const uint32_t gen = tcp_chan_gen(c);
    const int r = que_forcedom_async(dom.c_str(), etrn_done, c, gen);
    if (r == -1) {
        qn::tcp_printf(
            c, "459 Command ETRN will have no effect: messages already being sent to %s\r\n",
            shown.c_str());
        return;
    }
    if (r < 0) {
        qn::tcp_printf(
            c, "458 Unable to queue messages for %s: too many ETRN requests waiting, try later\r\n",
            shown.c_str());
        return;
    }
    note_etrn(ip, key, now);
    E().waits[static_cast<size_t>(c)] = EtrnWait{true, gen, arg, dom};
    E().waiting.insert(c);
    TCP_PAUSE(c);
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
