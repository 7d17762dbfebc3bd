// etrn.h - ETRN and ETRNX, and the command packets that pass an ETRN on to
// other servers.
//
// ETRN asks the queue to send now what waits for a domain.  The queue's
// scan for it runs from the loop a slice at a time (que_forcedom_async), so
// the connection is paused until the scan is done and then answered with
// the number of entries made due; a connection that goes before its answer
// has its scan withdrawn (packet_check notices it), so that a client cannot
// leave scans behind by hanging up.  A client address may ask for each
// domain once in kEtrnThrottle seconds, and for at most kEtrnDomainsMax
// domains within that time; a further ETRN within it is refused with "458"
// and does nothing.  Once answered, an ETRN is
// passed on to every etrn_relay host as a command packet (EHLO, ETRNX,
// ETRN, QUIT, one command per reply) unless the connection gave ETRNX,
// which marks it as such a relay itself.
//
// A packet whose connection fails or goes away before the reply to its QUIT
// is dropped (packet_check, every loop pass), so that its number is free
// again; at most kPacketMax packets are under way.
#pragma once

#include <cstdint>
#include <string>

namespace mta {

constexpr int kEtrnThrottle = 60;          // seconds between ETRNs of one address for one domain
constexpr size_t kEtrnDomainsMax = 3;      // domains one address may ask for within that time
constexpr size_t kEtrnThrottleMax = 4096;  // addresses remembered for the throttle
constexpr size_t kEtrnArgMax = 250;        // characters of the argument used
constexpr int kPacketMax = 256;            // packets under way (numbers 0 to 255)
constexpr size_t kPacketTextMax = 2000;    // characters of one packet's commands

void cmd_etrn(int c, const char* domain);
void cmd_etrnx(int c);
// With more than one loop the queue is the first loop's: a worker sends
// the ETRN there (LoopMsg::Etrn), which runs it as its own (the throttle,
// the scan, the relay packets) and answers with the count or the refusal,
// and the worker replies to its client as it would alone.  Registers the
// handlers (nothing with one loop).
void etrn_loops_wire();

// Queues one ETRN relay packet to host (an address with an optional
// ":port") for domain.
void cmd_addehlo_relay(const char* host, const char* domain);
// The line callback of a packet's connection.
void packet_send(int id, const char* line);
// Start-up (reload 0) empties the packet list; a reload (1) closes the
// connection of every packet under way and drops them all.
void packet_ini(int reload);
// Every loop pass: drops the packets whose connection is gone, and
// withdraws the ETRN scans of connections that went before their answer.
void packet_check();

// --- for tests -------------------------------------------------------------------
// A packet under way on channel chan with the commands text still to send,
// as cmd_addehlo_relay leaves it once its connection is open.
void packet_add_for_test(int id, int chan, const std::string& text);
int packet_count();
// The throttle and the packets forgotten.
void etrn_reset_for_test();

}  // namespace mta
