// retr.h - message retrieval: RETR and TOP.
//
// The text comes from the message's bin and leaves in chunks: each call of
// cmd_retr_chunk converts and queues up to retr_chunk bytes and returns to
// the loop, which calls it again (tcp_incmd) once the channel's output has
// drained, so a large message never holds up the loop.  On the way bare
// line feeds get a carriage return, lines beginning with a dot get a second
// one, a "Status:" line is added at the end of the header, and the answer
// ends with ".".  A read error closes the connection without the final
// ".", so a client never takes a cut message for a whole one.
#pragma once

#include <cstddef>
#include <string>

#include "store/wire.h"

namespace pop {

constexpr std::size_t kRetrRead = 16384;  // bin bytes read at a time

void cmd_retr(int c, const char* arg);
void cmd_top(int c, const char* arg);
void cmd_retr_chunk(int c);

// The conversion of one message's bytes (store/wire.h), also used to size it.
using RetrConv = store::WireState;

// Converts data into out; returns the bytes of data consumed (all, unless
// the line budget ran out).  status: the Status line's text or nullptr.
inline std::size_t retr_convert(RetrConv& st, const char* data, std::size_t len, std::string& out,
                                const char* status, bool dotstuff) {
    return store::wire_convert(st, data, len, out, status, dotstuff);
}

}  // namespace pop
