// loop.h - what the units above the channel layer give the loop.
//
// The loop (tcp_wait_pass, engine/tcp.cpp) names none of the units it
// drives: each registers what the loop must do for it, and
// engine/server.cpp (server_wire) is the one place that registers them, in
// the order the passes run them.
//   - descriptor sources: every pass adds their descriptors to its poll set
//     (after the listeners, before the channels' event set), in the order
//     registered; when poll itself fails each is asked to find its bad
//     descriptor;
//   - wake descriptors: a descriptor that stays open for the rest of the
//     process and wakes the loop when readable (the disk-sync pool's
//     completion descriptor) sits in the channels' event set, so that a
//     source handing it over each pass costs no poll of its own;
//   - background steps: run in order at the end of every pass, each under
//     its profiling slot;
//   - release callbacks: every close or disable of a channel tells them the
//     channel number, so that nothing still waits on its behalf;
//   - outbound close callbacks: an outbound channel whose line function is
//     the one registered hears "Channel closed" at its close while its
//     owner's slot is still in use;
//   - the inbound handler: the owner of inbound connections (the command
//     processor), which hears of a new connection, each line and the
//     close, and tells the line reader how to read a channel.
// Until something registers, the loop does nothing for it: a pass without
// sources waits for the channels alone, and an inbound channel's lines go
// nowhere.
#pragma once

#include <poll.h>

#include <string>
#include <vector>

#include "quarnmta/engine/tcp.h"

namespace mta {

// Event kinds of the inbound handler's event.
enum class ChanEvent {
    CE_LINE = 0,        // one received line, without CR and LF
    CE_CONNECT = 1,     // a new inbound connection: "peer-address peer-name"
    CE_CLOSE = 2,       // the connection has closed; no text
    CE_BACKGROUND = 3,  // channel 0, on every pass of the loop; no text
};
using enum ChanEvent;

// How the channel layer reads a channel, the answers of the handler's
// chanstate.
constexpr int CS_UNKNOWN = 0;  // a connection state outside the known ones
constexpr int CS_COMMAND = 1;  // command phase
constexpr int CS_BODY = 2;     // DATA, in the message body
constexpr int CS_HEADER = 3;   // DATA, in the header section
constexpr int CS_CLOSED = 4;   // no connection (or no record)

// The owner of inbound connections.  A member left unset answers as if no
// connection were known: no state (CS_CLOSED), no credential awaited, no
// recent POP3 login, nothing to mask, nothing to remove.
struct InboundHandler {
    void (*event)(int c, const char* text, ChanEvent kind) = nullptr;
    int (*chanstate)(int c) = nullptr;
    // 1 while the next line answers an authentication challenge.
    int (*awaiting_auth)(int c) = nullptr;
    // 1 when ip logged in to the POP3 server recently.
    int (*recentpop)(int c, const char* ip) = nullptr;
    // The work files of the channel's message, at its release: emptied and
    // kept for the channel's next connection, or removed.
    void (*removefiles)(int c) = nullptr;
    // The data log's form of a line; false when it needs no mask.
    bool (*maskcontrol)(const char* line, std::string& masked) = nullptr;
};

using fdsource_fn = void (*)(std::vector<pollfd>& fds);
using probe_fn = void (*)();
using step_fn = void (*)();
using release_fn = void (*)(int c);
using slotfree_fn = int (*)(int p1);

// No profiling slot for a background step.
constexpr int kNoProfileSlot = -1;

// Forgets every registration but the wake descriptors (server_wire starts
// with it).
void loop_reset();
void loop_add_source(fdsource_fn setfd, probe_fn probe_bad);
// fd must stay open until the process ends: the event set keeps it, and a
// number closed and reused would wake the loop for another descriptor.
void loop_add_wake(int fd);
void loop_add_background(step_fn step, int profile_slot);
void loop_add_release(release_fn released);
// An outbound channel with line function fn hears fn(p1, "Channel closed")
// at its close unless isfree(p1).
void loop_add_outbound_close(linefn fn, slotfree_fn isfree);
void loop_set_inbound(const InboundHandler& h);

// --- what the channel layer calls ----------------------------------------
void loop_setfds(std::vector<pollfd>& fds);
const std::vector<int>& loop_wakes();
void loop_probe_bad();
void loop_background();
void loop_released(int c);
// True when an outbound channel with line function fn and parameter p1
// must hear of its close.
bool loop_hears_close(linefn fn, int p1);
void inbound_event(int c, const char* text, ChanEvent kind);
int inbound_chanstate(int c);
int inbound_awaiting_auth(int c);
int inbound_recentpop(int c, const char* ip);
void inbound_removefiles(int c);
bool inbound_maskcontrol(const char* line, std::string& masked);

}  // namespace mta
