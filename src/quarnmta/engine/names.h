// names.h - the server's own addresses.
//
// names_init learns the host's own IPv4 addresses at start-up and after each
// full reload and makes them local domains, so that mail to [own address] or
// through an exchanger that is this host stays here.  Also the host name and
// the local address of a channel.  The TLS operations are in tls.h.
#pragma once

namespace mta {

void names_init();
void autohost_store(const char* domain);
int autohost_find(const char* domain);
void autohost_ini(int reload, int scrub);

const char* tcp_hostname();
const char* tcp_get_tcpin(int c);

}  // namespace mta
