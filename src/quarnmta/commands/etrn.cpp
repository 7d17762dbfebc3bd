// etrn.cpp - ETRN and ETRNX, and the command packets that relay an ETRN.
//
// Owns the ETRN each channel waits for (by the generation of its
// connection, so that an answer never reaches a newer one), the throttle
// table of recent ETRNs by client address and domain, and the list of
// command packets under way.
#include "quarnmta/commands/etrn.h"

#include <strings.h>

#include <array>
#include <list>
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

struct EtrnUnit {
    std::array<EtrnWait, MAX_CHANS> waits;
    std::unordered_map<std::string, time_t> recent;  // "address domain" -> last ETRN
    std::list<cmd_packet> top_packet;                // newest first
};

EtrnUnit& E() {
    static EtrnUnit u;
    return u;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Whether the address asked for the domain too recently; otherwise the
// request is noted.
bool throttled(const std::string& key, time_t now, bool note) {
    auto& r = E().recent;
    auto it = r.find(key);
    if (it != r.end() && now - it->second < kEtrnThrottle) return true;
    if (!note) return false;
    if (r.size() >= kEtrnThrottleMax) {
        for (auto i = r.begin(); i != r.end();)
            i = now - i->second >= kEtrnThrottle ? r.erase(i) : std::next(i);
    }
    // Still full of requests within the minute: the oldest goes.
    if (r.size() >= kEtrnThrottleMax) {
        auto oldest = r.begin();
        for (auto i = r.begin(); i != r.end(); ++i)
            if (i->second < oldest->second) oldest = i;
        r.erase(oldest);
    }
    r[key] = now;
    return false;
}

void etrn_done(int c, uint32_t gen, int count) {
    if (c < 0 || c >= MAX_CHANS) return;
    EtrnWait& w = E().waits[static_cast<size_t>(c)];
    if (!w.pending || w.gen != gen || gen != tcp_chan_gen(c) || !tcp_isopen(c)) return;
    w.pending = false;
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
    const std::string key = std::string(tcp_chan_ipnum(c)) + " " + lower(dom);
    if (throttled(key, now, false)) {
        XMSG(2, " in=%02d: ETRN for %s refused: asked for less than %d seconds ago", c,
             qn::printable(dom).c_str(), kEtrnThrottle);
        qn::tcp_printf(c,
                       "458 Unable to queue messages for %s: ETRN for it was asked less than %d "
                       "seconds ago, try later\r\n",
                       shown.c_str(), kEtrnThrottle);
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
    throttled(key, now, true);
    E().waits[static_cast<size_t>(c)] = EtrnWait{true, gen, arg, dom};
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
    for (EtrnWait& w : E().waits) w = EtrnWait{};
}

}  // namespace mta
