// send.h - send slots, the outbound driver and the outbound SMTP client.
//
// Up to 500 send slots each take one queue file to one destination domain.
// send_background, run on every loop pass, fills free slots from the queue;
// send_step advances a slot's SMTP client by one event: a resolver answer, a
// reply line of its outbound channel, the channel becoming writable during
// DATA, or "Channel closed".
//
// Not built yet, each with its own stand-in: nosend.cpp (the slots and the
// driver: no slot is ever busy) and noclient.cpp (the client: no slot is
// ever stepped).
#pragma once

namespace mta {

// --- send slots and the driver -------------------------------------------------
void send_init();        // start-up
void send_background();  // every loop pass
// 1 when the slot owns no outbound channel.  The channel layer asks before it
// tells the client of a closed channel.
int send_isfree(int slot);

// --- the outbound client ---------------------------------------------------------
// Advances slot n by one event; it is also the line callback of the slot's
// outbound channel.
void send_step(int n, const char* line);

}  // namespace mta
