// notls.cpp - the TLS operations of a build without TLS: plain socket I/O,
// and every request to start TLS is refused.
#include <sys/socket.h>
#include <unistd.h>

#include "common/monitor.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/engine/tls.h"

namespace mta {

namespace {
struct TlsUnit {
    std::string keyfile, certfile;
};

TlsUnit& L() {
    static TlsUnit u;
    return u;
}
}  // namespace

int tcp_ssl_setkey(const char* keyfile, const char* certfile) {
    L().keyfile = std::string(keyfile ? keyfile : "").substr(0, kTlsFileMax);
    L().certfile = std::string(certfile ? certfile : "").substr(0, kTlsFileMax);
    return 1;
}

int tcp_ssl_init(int /*c*/, int /*is_server*/, std::string& reason) {
    reason = "SSL not supported by this binary";
    return 0;
}

int tcp_ssl_socket_write(int c, const char* data, int len) {
    // MSG_NOSIGNAL: a peer that has gone must not end the server by SIGPIPE.
    return static_cast<int>(::send(tcp_chan(c).sock, data, len, MSG_NOSIGNAL));
}

int tcp_ssl_socket_read(int c, char* buf, int size) {
    return static_cast<int>(::read(tcp_chan(c).sock, buf, size));
}

int tcp_ssl_pending(int /*c*/) { return 0; }

void tcp_ssl_socket_close(int c) {
    TcpChan& ch = tcp_chan(c);
    if (ch.sock >= 0) SOCKCLOSE_M(ch.sock);
    ch.sock = -1;
}

}  // namespace mta
