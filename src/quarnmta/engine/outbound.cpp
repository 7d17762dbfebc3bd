// outbound.cpp - outbound connections of the channel layer.
//
// The outbound client (queue/client.cpp, one connection per busy send slot)
// opens its connections here.  Such a connection lives on an ordinary
// channel marked outgoing; the command processor never sees it: its
// received lines go to the opener's line callback, and the opener writes
// with tcp_write.  The connect never waits: the socket is non-blocking, and
// whether the connect worked shows in the loop, as the peer's greeting (the
// first line), as a socket error (the callback with an empty text) or as
// the peer closing (the callback with "Channel closed").
//
// The local address of outbound connections (bind_out) is resolved when the
// settings are read, at start-up and at every full reload, never per
// connection: a host name there would otherwise stop the loop in the
// system's resolver for every connection made.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/match.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"
#include "shared/text.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_TCP;
constexpr size_t kBindOutMax = 4095;  // characters of bind_out looked at
constexpr size_t kIpnumMax = 20;      // characters of the peer address kept

struct OutboundUnit {
    bool bind_ok = false;
    sockaddr_in bind_addr{};
};

OutboundUnit& O() {
    static OutboundUnit u;
    return u;
}

// The port text of a target: digits only, 0 or none for the default.
bool parse_port(const std::string& text, int defport, int& port) {
    if (text.empty()) {
        port = defport;
        return true;
    }
    if (text.size() > 5) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    int p = atoi(text.c_str());
    if (p > 65535) return false;
    port = p == 0 ? defport : p;
    return port > 0 && port <= 65535;
}

}  // namespace

void tcp_setaddr(const char* text, sockaddr_in* sa) {
    *sa = sockaddr_in{};
    sa->sin_family = AF_INET;
    if (!text || inet_pton(AF_INET, text, &sa->sin_addr) != 1) sa->sin_addr.s_addr = INADDR_NONE;
}

int tcp_getaddr(const char* name, sockaddr_in* sa) {
    if (!name) {
        XMSG(1, "*** Warning *** tcp_getaddr: Can't lookup NULL string");
        return 0;
    }
    if (!*name) {
        XMSG(1, "*** Warning *** tcp_getaddr: Can't lookup empty string");
        return 0;
    }
    if (qn::lib_isip(name)) {
        std::string bare(name);
        if (bare.front() == '[') bare.erase(0, 1);
        if (!bare.empty() && bare.back() == ']') bare.pop_back();
        tcp_setaddr(bare.c_str(), sa);
        return sa->sin_addr.s_addr != INADDR_NONE ? 1 : 0;
    }
    XMSG(1, "** tcp: Doing forward DNS lookup");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int r = getaddrinfo(name, nullptr, &hints, &res);
    XMSG(1, "** tcp: forward DNS completed");
    if (r != 0 || !res) return 0;
    *sa = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    sa->sin_port = 0;
    freeaddrinfo(res);
    return 1;
}

void tcp_bind_out_init() {
    OutboundUnit& u = O();
    u.bind_ok = false;
    u.bind_addr = sockaddr_in{};
    if (qn::qnc_n(qn::M_BIND_OUT) == 0) return;
    std::string value = qn::qnc_get(qn::M_BIND_OUT);
    if (value.empty()) return;
    if (value.size() > kBindOutMax) value.resize(kBindOutMax);
    sockaddr_in sa{};
    if (!tcp_getaddr(value.c_str(), &sa)) {
        XMSG(4, "** Host lookup failed for (%s) use a number\n", value.c_str());
        return;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    XMSG(4, "** bind_out to address (%s)\n", text);
    u.bind_addr = sa;
    u.bind_ok = true;
}

int tcp_bind_out(sockaddr_in* sa) {
    if (!O().bind_ok) return 0;
    *sa = O().bind_addr;
    sa->sin_port = 0;
    return 1;
}

int tcp_open(const char* target, linefn fn, int p1, int defport) {
    int c = tcp_getchan(U_OUT);
    if (c < 0) return -1;
    XMSG(1, "out=%02d: Allocated new channel %d", p1, c);
    std::string host = target ? target : "";
    std::string port_text;
    if (size_t colon = host.find(':'); colon != std::string::npos) {
        port_text = host.substr(colon + 1);
        host.resize(colon);
    }
    qn::lower_in_place(host);
    int port = 0;
    sockaddr_in sa{};
    tcp_setaddr(host.c_str(), &sa);
    if (!parse_port(port_text, defport, port) || sa.sin_addr.s_addr == INADDR_NONE ||
        !qn::lib_isip(host)) {
        XMSG(4, "*** Error *** Cannot interpret address %s", target ? target : "");
        tcp_doclose(c);
        return -1;
    }
    sa.sin_port = htons(static_cast<uint16_t>(port));

    TcpChan& ch = tcp_chan(c);
    // Non-blocking from the start: the connect below only begins.
    int s = dupsocket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s < 0) {
        tcp_perror("Open Socket");
        XMSG(4, "*** Error *** Can't connect to %s", host.c_str());
        tcp_doclose(c);
        return -1;
    }
    ch.sock = s;
    XMSG(1, "tcp=%02d: Assigned socket to channel %d", s, c);
    sockaddr_in local{};
    if (tcp_bind_out(&local) && bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        tcp_lasterror();
        tcp_perror("bind");
        XMSG(1, "tcp=%02d: Can't bind socket to local address BIND_OUT", s);
    }
    if (strcmp(qn::qnc_get(qn::M_TCP_NODELAY), "true") == 0) {
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        XMSG(1, "tcp=%02d: Setting TCP_NODELAY", s);
    }
    int r = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    tcp_lasterror();
    if (r != 0 && !tcp_errbusy()) {
        tcp_perror(host.c_str());
        tcp_doclose(c);
        return -1;
    }
    ch.ipnum = host.substr(0, kIpnumMax);
    ch.ipus = ch.ipname = ch.ipnum;
    ch.sin = sa;
    // The own end is bound by the connect: asked once here, so that the
    // server knows its own connections from their peer address alone.
    socklen_t len = sizeof ch.local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&ch.local), &len) != 0 ||
        ch.local.sin_family != AF_INET)
        ch.local = sockaddr_in{};
    ch.state = T_NEXTCMD;
    ch.fn = fn;
    ch.p1 = p1;
    ch.out.clear();
    XMSG(1, "tcp=%02d: Connection opened to %s:%d for step %d", s, host.c_str(), port, p1);
    if (FILE* dump = server_datadump()) fprintf(dump, "%03d: *** OPENED ***\n", s);
    return c;
}

}  // namespace mta
