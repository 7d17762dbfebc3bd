// names.cpp - own addresses, host name and the local address of a channel.
#include "quarnmta/engine/names.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <forward_list>
#include <string>

#include "common/log.h"
#include "common/match.h"
#include "common/monitor.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/tcp.h"

namespace mta {

namespace {
// Finds the host's own IPv4 addresses by resolving its host name and enters the ones not yet known
// in the domain table, the host_domain setting and a list of learnt domains that autohost_find
// searches. autohost_ini empties that list; names_init only adds to it. The two tcp_ functions
// return text held in the shared NamesUnit, so a later call of the same function overwrites it.
constexpr int kLogModule = qn::LM_TCP;
constexpr size_t kHostNameMax = 190;

struct NamesUnit {
    std::forward_list<std::string> autohosts;  // learnt local domains, newest first
    char hostname[kHostNameMax + 10] = "";
    char tcpin[32] = "";
};

NamesUnit& N() {
    static NamesUnit u;
    return u;
}
}  // namespace

// Duplicates are not looked for here; names_init filters its own. A null domain is stored as an
// empty text.
void autohost_store(const char* domain) { N().autohosts.push_front(domain ? domain : ""); }

int autohost_find(const char* domain) {
    if (!domain) return 0;
    for (const auto& d : N().autohosts)
        if (strcasecmp(d.c_str(), domain) == 0) return 1;
    return 0;
}

void autohost_ini(int /*reload*/, int scrub) {
    // Forgetting the head and freeing the entries come to the same here.
    (void)scrub;
    N().autohosts.clear();
}

void names_init() {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    XMSG(4, "** gethostname returns %s", name);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One socket type, so that an address is not listed once for each type; the check below drops
    // repeats that remain.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) {
        XMSG(4, "*** ERROR *** Cannot get IP numbers for this machine");
        return;
    }
    std::forward_list<std::string> seen;
    for (addrinfo* a = res; a; a = a->ai_next) {
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        bool dup = false;
        for (const auto& s : seen) dup = dup || s == text;
        if (dup) continue;
        seen.push_front(text);
        if (qn::lib_isme(text) == 0) {
            XMSG(4, "** Adding %s to domain list", text);
            autohost_store(text);
            qn::lib_adddomtable(text, 0);
            XMSG(4, "** Adding %s to host_domain", text);
            qn::qnc_putn(qn::M_HOST_DOMAIN, text);
            XMSG(4, "** Done");
        }
    }
    freeaddrinfo(res);
    // Loopback is added without asking lib_isme and is not put on the learnt list, so
    // autohost_find does not report it from here.
    qn::qnc_putn(qn::M_HOST_DOMAIN, "127.0.0.1");
    qn::lib_adddomtable("127.0.0.1", 0);
}

const char* tcp_hostname() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) {
        XMSG(4, "*** Error *** tcp: Can't get host name");
        // The name from the last successful call, or an empty text if there was none.
        return N().hostname;
    }
    // gethostname need not terminate a name it had to cut.
    buf[sizeof buf - 1] = 0;
    qn::ncpy(N().hostname, buf, kHostNameMax);
    return N().hostname;
}

const char* tcp_get_tcpin(int c) {
    TcpChan& ch = tcp_chan(c);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (ch.sock < 0 || getsockname(ch.sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        XMSG(4, " in=%02d: get_tcpin failed", c);
        // A fixed placeholder rather than null, so callers can print the result directly.
        return "xx.xx.xx.xx";
    }
    inet_ntop(AF_INET, &sa.sin_addr, N().tcpin, sizeof N().tcpin);
    return N().tcpin;
}

}  // namespace mta
