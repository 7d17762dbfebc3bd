// wire.h - a stored message as a POP3 client receives it, and the size of
// that form kept in the message's index record.
//
// What RETR sends of the stored bytes: every line feed leaves with one
// carriage return before it, a line that begins with a dot gets a second one
// (the answer's dot-stuffing), the server's Status line goes in just before
// the empty line that ends the header, and a text that does not end in a line
// feed gets a final CR LF.  wire_convert is that conversion, one piece at a
// time (a state carried between pieces, so any division of the text gives
// the same output); the retrieval verbs send what it gives and the listing
// verbs count with it, so the octets a listing announces are the octets
// RETR sends (before dot-stuffing, as RFC 1939 counts them).
//
// The count is made once, when a message is stored (finish_frame reads back
// the bytes it wrote), and kept in the record's hdrsize field, which the
// index format leaves unused (older writers put 0 there, and readers that
// predate it ignore it): 0 means not known (a store written before, or a
// message too large for the field); any other value v holds the bytes the
// conversion adds to the stored size, without the Status line, as v >> 1
// minus 1, and in bit 0 whether the text has an end of header for the Status
// line to go before.  The Status line's own length depends on the session
// (add_status, the read mark as the session found it), so it is added when
// the size is asked for.  A value that cannot describe the record's bytes
// (negative, or more added bytes than the text could give) counts as not
// known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "store/qbtypes.h"

namespace store {

// The state of one message's conversion.
struct WireState {
    int prev = -1;            // the byte before (in the message), -1 at the start
    bool inhdrs = true;       // the end of the header not yet passed
    bool check_hdr = false;   // a line feed of the header was the last byte
    long long lines = -1;     // line feeds still to send (-1: no limit)
    bool done = false;        // the line budget ran out
    bool header_end = false;  // the end of the header was found (the Status line's place)
};

// Converts data into out; returns the bytes of data consumed (all, unless
// the line budget ran out).  status: the Status line's text (without its
// line end) or nullptr; dotstuff: double the dots that begin lines.  Out
// takes += of a text and of a character (std::string, WireCount).
template <class Out>
std::size_t wire_convert(WireState& st, const char* data, std::size_t len, Out& out,
                         const char* status, bool dotstuff) {
    if (st.done) return 0;
    for (std::size_t i = 0; i < len; ++i) {
        const int b = static_cast<unsigned char>(data[i]);
        if (st.check_hdr) {
            st.check_hdr = false;
            if (b == '\r' || b == '\n') {
                // The empty line that ends the header follows.
                if (status) {
                    out += status;
                    out += "\r\n";
                }
                st.inhdrs = false;
                st.header_end = true;
            }
        }
        if (b == '\n') {
            if (st.prev != '\r') out += '\r';
            out += '\n';
            st.prev = b;
            if (st.lines > 0 && --st.lines == 0) {
                st.done = true;
                return i + 1;
            }
            if (st.inhdrs) st.check_hdr = true;
            continue;
        }
        if (b == '.' && dotstuff && (st.prev == '\n' || st.prev < 0)) out += '.';
        out += static_cast<char>(b);
        st.prev = b;
    }
    return len;
}

// A sink for wire_convert that only counts.
struct WireCount {
    long long n = 0;
    WireCount& operator+=(char) {
        ++n;
        return *this;
    }
    WireCount& operator+=(const char* s) {
        n += static_cast<long long>(std::strlen(s));
        return *this;
    }
};

// The Status line's length on the wire (CR LF included) for a read and an
// unread message.
constexpr int kStatusReadLen = 12;    // "Status: RO"
constexpr int kStatusUnreadLen = 11;  // "Status: U"

// The record value for a message whose conversion added extra bytes, with or
// without an end of header; 0 when it does not fit.
std::int32_t wire_encode(long long extra, bool header_end);
// Whether the record holds a count that can describe its message.
bool wire_known(const msgrec& m);
// The octets RETR sends of the message (its count must be known): with
// add_status the Status line, as the session found the message (s_read).
long long wire_size(const msgrec& m, bool add_status);
// Reads size bytes at offset of the open file fd (a bin) and returns the
// record value of their count, or 0 when they cannot be read.
std::int32_t wire_measure(int fd, long offset, long size);
// Fills in the count of every present record of the loaded index that has
// none, from the bins: the number of records filled (those whose bytes could
// be read).
int wire_fill(pop3chan& p);
// Present records of the loaded index whose count is not known.
int wire_unknown(const pop3chan& p);

}  // namespace store
