// badip.h - the list of refused peer addresses.
//
// The connection rules record every peer they refuse for the per-IP limit,
// for recent invalid recipients or for a banned address; the control
// subcommand "showbad" lists them, most refusals first, and writes the
// command file "badip.cmd" that blocks the worst of them in the system's
// packet filter.  The list holds at most kBadipMax addresses: when it is
// full the address refused longest ago makes room (logged once).  Only texts made of the
// characters of an IPv4 or IPv6 address are recorded, since they end up
// as words of a command line.
#pragma once

#include <string>
#include <vector>

namespace mta {

constexpr int kBadipBuckets = 1000;
constexpr int kBadipMax = 10000;      // addresses kept
constexpr int kBadipCmdMax = 400;     // addresses named in badip.cmd
constexpr size_t kBadipTextMax = 45;  // longest address text (IPv6 with IPv4 tail)
constexpr const char* kBadipCmdFile = "badip.cmd";
constexpr const char* kBadipCmdHead =
    "ipsecpol -w REG -p \"block worst\" -r \"worst mail\" -n BLOCK -f ";

// 1 when ip was already listed (its count grows by one), 0 when it was added
// (or refused as no address).
int badip_add(const char* ip);
// The listing on control channel c; writes badip.cmd unless the list is
// empty.
void badip_show(int c);

// The records, most refusals first (ties in the order they were added).
struct BadipRec {
    std::string ip;
    int n = 0;
};
std::vector<BadipRec> badip_sorted();
// Empties the list; for tests.
void badip_reset_for_test();

}  // namespace mta
