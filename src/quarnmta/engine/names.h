// names.h - the server's own addresses and the TLS operations.
//
// names_init learns the host's own IPv4 addresses at start-up and after each
// full reload and makes them local domains, so that mail to [own address] or
// through an exchanger that is this host stays here.  This build has no TLS:
// the TLS operations are plain socket I/O and refuse every TLS request.
#pragma once

#include <string>

namespace mta {

void names_init();
void autohost_store(const char* domain);
int autohost_find(const char* domain);
void autohost_ini(int reload, int scrub);

const char* tcp_hostname();
const char* tcp_get_tcpin(int c);

int tcp_ssl_setkey(const char* keyfile, const char* certfile);
int tcp_ssl_init(int c, int is_server, std::string& reason);
int tcp_ssl_socket_write(int c, const char* data, int len);
int tcp_ssl_socket_read(int c, char* buf, int size);
int tcp_ssl_pending(int c);
void tcp_ssl_socket_close(int c);

}  // namespace mta
