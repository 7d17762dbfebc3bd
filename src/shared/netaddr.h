// netaddr.h - the two small address helpers that the suite's own SMTP
// clients share: the list server's sender, the watchdog's probes and alert
// mail, and the companion programs (auto-responder, submission command,
// re-injector).
//
//     if (qn::isip(host)) ...          // "1.2.3.4" or "[1.2.3.4]"
//     qn::tcp_saveerror(errno);        // after every socket call
//     fprintf(stderr, "%s\n", qn::tcperror());
//
// `isip` accepts four groups of digits joined by exactly three dots,
// optionally inside one pair of square brackets; ".." anywhere, a leading or
// trailing dot and any other character refuse.  `tcperror` is the text of
// the last socket error saved by `tcp_saveerror` (one per process; every
// program that uses it is single-threaded).
#pragma once

#include <string_view>

namespace qn {

bool isip(std::string_view text);

void tcp_saveerror(int err);
const char* tcperror();

}  // namespace qn
