// tls.h - the TLS operations of the channel layer.
//
// All channel I/O goes through these calls, so that a build with TLS can
// wrap a channel's socket after STARTTLS or before the outbound client's
// EHLO.  This build has no TLS: notls.cpp does plain socket I/O and refuses
// every request to start TLS, and a TLS implementation replaces that file.
#pragma once

#include <string>

namespace mta {

constexpr size_t kTlsFileMax = 200;  // characters kept of each file name

// Keeps the names of the key and certificate files; 1.
int tcp_ssl_setkey(const char* keyfile, const char* certfile);
// Starts TLS on channel c as server (is_server 1) or client; 1 started,
// 0 with the reason filled in (the caller goes on without TLS).
int tcp_ssl_init(int c, int is_server, std::string& reason);
// write(2) and read(2) on the channel's socket, through TLS once started.
int tcp_ssl_socket_write(int c, const char* data, int len);
int tcp_ssl_socket_read(int c, char* buf, int size);
// Bytes already decrypted and waiting to be read.
int tcp_ssl_pending(int c);
// Closes the channel's socket through the descriptor monitor.
void tcp_ssl_socket_close(int c);

}  // namespace mta
