// tcpio.cpp - buffered line input and output of the channels.
//
// Output is appended to the channel's pending output and written at once as
// far as the non-blocking socket takes it; the loop writes the rest when the
// socket becomes writable.  While a pass of the loop handles its channels,
// output is only appended and leaves in one write at the end of the pass
// (tcp_hold), so the replies to pipelined commands travel together and
// never wait for the peer's acknowledgement of a first small segment.  Output is never dropped:
// what the socket cannot take yet waits, up to OUT_QUEUE_MAX bytes, and a peer that stops reading
// for longer than that loses its connection (with a log line).  Input is read
// in large blocks and split into lines of at most LINE_CUT characters, which
// go to the inbound handler (engine/loop.h, CE_LINE) or to the channel's
// line callback (outbound channels).  The idle timer restarts on every line
// handed out and on every write that makes progress, never on a mere byte:
// a peer that drips a line more slowly than the idle limit is timed out.
// While the command processor takes message data, a bare CR ends a line as a
// bare LF does, and the reader remembers how each line and the one before it
// ended (tcp_lineends): the data ends only at CR LF "." CR LF, so a "." that
// a bare line end brought in stays content here and at every later hop.  It
// also tells which lines are pieces of a cut line, so that the receiver can
// keep the line whole.
// Also the data logging of received and
// sent lines and the byte counters of the daily statistics.
#include <errno.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/log.h"
#include "common/sysutil.h"
#include "quarnmta/engine/loop.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/engine/tls.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_TCP;
constexpr long kCounterUnit = 1024000;

// The line being handed out; the receiver must not keep the pointer.
char g_line[LINE_CUT + 1];

void count(long& lo, long& hi, long n) {
    lo += n;
    while (lo >= kCounterUnit) {
        lo -= kCounterUnit;
        hi++;
    }
}

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS; }

// Where the next line of the avail bytes at s ends.  at is the index of the
// byte that ends it (the LF, or in message data a bare CR), -1 while no line
// end has arrived; len is the line's length without its end, skip the bytes
// it takes.  A CR that is the last byte buffered may still be the start of
// a CR LF, so it ends nothing until the next byte is known.
struct Found {
    int at = -1;
    int len = 0;
    int skip = 0;
    LineEnd end = LE_NONE;
};

Found find_end(const char* s, int avail, bool data) {
    Found f;
    const char* lf = static_cast<const char*>(memchr(s, '\n', avail));
    if (data) {
        const int upto = lf ? static_cast<int>(lf - s) : avail;
        const char* cr = static_cast<const char*>(memchr(s, '\r', upto));
        if (cr && !(lf && cr + 1 == lf)) {
            const int i = static_cast<int>(cr - s);
            if (i + 1 >= avail) return f;
            f.at = f.len = i;
            f.skip = i + 1;
            f.end = LE_CR;
            return f;
        }
    }
    if (!lf) return f;
    f.at = f.len = static_cast<int>(lf - s);
    f.skip = f.at + 1;
    if (f.len > 0 && s[f.len - 1] == '\r') {
        f.len--;
        f.end = LE_CRLF;
    } else {
        f.end = LE_LF;
    }
    return f;
}

// True while the command processor takes message data on channel c.
bool in_data(int c, const TcpChan& ch) {
    if (ch.fn || !ch.cmdgood) return false;
    const int s = inbound_chanstate(c);
    return s == CS_HEADER || s == CS_BODY;
}

// The length of a line cut at LINE_CUT bytes: in message data a CR that would
// end the piece stays for the next one, where it is judged with the byte
// after it, so that a CR LF is never split across two lines.
int cut_length(const char* s, bool data) {
    return data && s[LINE_CUT - 1] == '\r' ? LINE_CUT - 1 : LINE_CUT;
}

// Hands one line out; true when the rest of the input must arrive as a folded
// continuation (a cut line inside a message header).
bool deliver(int c, const char* data, int len, bool cut, LineEnd end) {
    TcpChan& ch = tcp_chan(c);
    ch.time = qn::clock_now();
    ch.linestart = 0;
    ch.prevend = ch.lineend;
    ch.lineend = cut ? LE_NONE : end;
    ch.prevcut = ch.cut;
    ch.cut = cut;
    memcpy(g_line, data, len);
    g_line[len] = 0;
    if (ch.fn) {
        XMSG(2, "tcp=%02d: Command: calling user fn with param %d", ch.sock, ch.p1);
        ch.fn(ch.p1, g_line);
        return false;
    }
    tcp_log_data(c, g_line);
    inbound_event(c, g_line, CE_LINE);
    return cut && inbound_chanstate(c) == CS_HEADER;
}

// An AUTH line, however the client spaces or spells it, carries
// credentials after its mechanism: for the data log it becomes the verb and
// the mechanism alone, in masked.  false for any other line.
bool mask_auth(const char* line, std::string& masked) {
    const char* p = line;
    while (*p == ' ') ++p;
    if (strncasecmp(p, "auth ", 5) != 0) return false;
    p += 5;
    while (*p == ' ') ++p;
    std::string mech;
    for (; *p && *p != ' ' && mech.size() < 20; ++p)
        mech += *p >= 'A' && *p <= 'Z' ? static_cast<char>(*p - 'A' + 'a') : *p;
    while (*p == ' ') ++p;
    if (!*p) return false;
    masked = "auth " + mech + " xxxx";
    return true;
}

// What is left in the buffer after lines were handed out is the start of
// the next line: its deadline runs from the first byte (an inbound line
// that trickles in does not hold its channel for longer than the limit).
void note_partial(int c, TcpChan& ch) {
    if (ch.inlen <= 0) {
        ch.linestart = 0;
        return;
    }
    if (ch.used != U_IN || ch.fn || ch.linestart) return;
    ch.linestart = qn::clock_now();
    tcp_rearm(c);
}

}  // namespace

TcpCounters& tcp_counters() {
    static TcpCounters counters;
    return counters;
}

int tcp_write(int c, const char* data, int len, int loud) {
    TcpChan& ch = tcp_chan(c);
    if (ch.sock < 0) return -1;
    if (len < 0) len = 0;
    if (ch.out.size() + static_cast<size_t>(len) > static_cast<size_t>(OUT_QUEUE_MAX)) {
        // The peer has stopped reading; holding more would only grow memory.
        if (!qn::lib_ismonitor(c))
            XMSG(1, "tcp=%02d: output queue of %d bytes full, peer is not reading: closing",
                 ch.sock, OUT_QUEUE_MAX);
        tcp_disable(c);
        return -1;
    }
    const bool was_empty = ch.out.empty();
    ch.out.append(data, len);
    if (tcp_hold(c, was_empty)) {
        if (loud && server().logdata == 2 && len > 0)
            XMSG(4, "tcp=%02d: >>> %.*s", ch.sock, len, data);
        return 0;
    }
    int n = tcp_ssl_socket_write(c, ch.out.data(), static_cast<int>(ch.out.size()));
    int err = errno;
    if (n > 0) {
        if (loud && server().logdata == 2) XMSG(4, "tcp=%02d: >>> %.*s", ch.sock, n, ch.out.data());
        ch.time = qn::clock_now();
        count(tcp_counters().totwritelo, tcp_counters().totwritehi, n);
        ch.out.erase(0, n);
        return n;
    }
    if (n == 0 || would_block(err)) return 0;
    errno = err;
    tcp_lasterror();
    tcp_perror("Error on channel");
    XMSG(4, "tcp=%02d: Can't write %s (%d chars)", ch.sock, ch.out.c_str(), (int)ch.out.size());
    tcp_disable(c);
    return -1;
}

int tcp_write_bf(int c) {
    TcpChan& ch = tcp_chan(c);
    if (ch.sock < 0) return -1;
    if (ch.out.empty()) return 0;
    int n = tcp_ssl_socket_write(c, ch.out.data(), static_cast<int>(ch.out.size()));
    int err = errno;
    if (n > 0) {
        ch.time = qn::clock_now();
        count(tcp_counters().totwritelo, tcp_counters().totwritehi, n);
        ch.out.erase(0, n);
        return ch.out.empty() ? n : 0;
    }
    if (n == 0 || would_block(err)) return 0;
    errno = err;
    tcp_lasterror();
    tcp_perror("Error on channel");
    tcp_disable(c);
    return -1;
}

void tcp_sending(int c, linefn fn, int p1) {
    TcpChan& ch = tcp_chan(c);
    if (ch.sock < 0) return;
    if (fn) {
        ch.sendfn = fn;
        ch.sendp1 = p1;
        ch.state = T_INCMD;
    } else {
        ch.sendfn = nullptr;
        ch.state = T_WAITCMD;
    }
}

int tcp_read(int c, char* buf, int size) {
    TcpChan& ch = tcp_chan(c);
    int n = tcp_ssl_socket_read(c, buf, size);
    if (n > 0) {
        // NUL bytes become blanks; a message body has none, so the search
        // for them runs at memchr's speed rather than byte by byte.
        char* const end = buf + n;
        for (char* p = buf; (p = static_cast<char*>(memchr(p, 0, static_cast<size_t>(end - p))));)
            *p++ = ' ';
        return n;
    }
    int err = errno;
    tcp_lasterror();
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || tcp_errbusy())) {
        XMSG(1, "tcp=%02d: Socket reported EAGAIN , trying to continue", ch.sock);
        ch.state = T_EAGAIN;
        return 0;
    }
    XMSG(1, "tcp=%02d: Socket closed by remote end", ch.sock);
    qn::fail_add("Connection closed:(in) by remote end");
    tcp_disable(c);
    return -1;
}

void tcp_doread(int c) {
    TcpChan& ch = tcp_chan(c);
    if (ch.inlen >= IN_BUFFER) {
        XMSG(2, "tcp=%02d: Input line buffer OVERFLOWED", ch.sock);
        ch.inlen = 0;
    }
    int n = tcp_read(c, ch.in + ch.inlen, IN_BUFFER - ch.inlen);
    if (n <= 0) return;
    count(tcp_counters().totreadlo, tcp_counters().totreadhi, n);
    ch.inlen += n;
    ch.state = T_NEXTCMD;
    tcp_do_block(c);
}

void tcp_do_block(int c) {
    TcpChan& ch = tcp_chan(c);
    ch.state = T_NEXTCMD;
    if (ch.inlen <= 0) {
        ch.state = T_WAITCMD;
        return;
    }
    ch.in[ch.inlen] = 0;
    int pos = 0;
    int lines = 0;
    while (ch.sock >= 0 && ch.state == T_NEXTCMD && !tcp_isblocked(c) && lines < LINES_PER_BLOCK) {
        int avail = ch.inlen - pos;
        if (avail <= 0) {
            ch.state = T_WAITCMD;
            break;
        }
        const char* start = ch.in + pos;
        const bool data = in_data(c, ch);
        const Found f = find_end(start, avail, data);
        int len, skip;
        bool cut = false;
        if (f.at < 0) {
            if (pos != 0 || avail < LINE_CUT) {
                ch.state = T_WAITCMD;
                break;
            }
            len = skip = cut_length(start, data);
            cut = true;
        } else if (f.at > LINE_CUT) {
            len = skip = cut_length(start, data);
            cut = true;
        } else {
            len = f.len;
            skip = f.skip;
        }
        lines++;
        bool fold = deliver(c, start, len, cut, f.end);
        if (ch.sock < 0) return;  // the receiver closed the channel
        pos += skip;
        if (fold && pos > 0) ch.in[--pos] = '\t';
    }
    if (ch.sock < 0) return;
    int rest = ch.inlen - pos;
    if (rest > 0 && pos > 0) memmove(ch.in, ch.in + pos, rest);
    ch.inlen = rest > 0 ? rest : 0;
    ch.in[ch.inlen] = 0;
    note_partial(c, ch);
}

void tcp_nextcmd(int c) {
    TcpChan& ch = tcp_chan(c);
    ch.state = T_NEXTCMD;
    if (ch.inlen <= 0) {
        ch.state = T_WAITCMD;
        return;
    }
    const bool data = in_data(c, ch);
    const Found f = find_end(ch.in, ch.inlen, data);
    int len, skip;
    bool cut = false;
    if (f.at >= 0 && f.at < LINE_CUT) {
        len = f.len;
        skip = f.skip;
    } else if (f.at >= 0 || ch.inlen >= LINE_CUT) {
        XMSG(2, "tcp=%02d: Longline received. Truncating and processing anyway", ch.sock);
        len = skip = cut_length(ch.in, data);
        cut = true;
    } else {
        ch.state = T_WAITCMD;
        return;
    }
    bool fold = deliver(c, ch.in, len, cut, f.end);
    if (ch.sock < 0) return;
    int pos = skip;
    if (fold) ch.in[--pos] = '\t';
    int rest = ch.inlen - pos;
    if (rest > 0) memmove(ch.in, ch.in + pos, rest);
    ch.inlen = rest > 0 ? rest : 0;
    ch.in[ch.inlen] = 0;
    note_partial(c, ch);
}

int tcp_lineends(int c) {
    const TcpChan& ch = tcp_chan(c);
    return (ch.lineend == LE_CRLF ? LE_THIS_CRLF : 0) | (ch.prevend == LE_CRLF ? LE_PREV_CRLF : 0) |
           (ch.cut ? LE_THIS_CUT : 0) | (ch.prevcut ? LE_PREV_CUT : 0);
}

void tcp_log_data(int c, const char* line) {
    TcpChan& ch = tcp_chan(c);
    // Answers to an authentication challenge are credentials: never written.
    if (inbound_awaiting_auth(c)) return;
    FILE* dump = server_datadump();
    const int mode = server().logdata;
    if (!dump && mode != 1 && mode != 2) return;
    std::string masked;
    const char* shown =
        mask_auth(line, masked) || inbound_maskcontrol(line, masked) ? masked.c_str() : line;
    if (dump) fprintf(dump, "%03d: %s\n", ch.sock, shown);
    if (mode == 1 && inbound_chanstate(c) == CS_BODY) {
        if (strcmp(line, ".") == 0 && tcp_lineends(c) == (LE_THIS_CRLF | LE_PREV_CRLF)) {
            XMSG(4, "tcp=%02d: <<< (didn't log message body)", ch.sock);
            XMSG(4, "tcp=%02d: <<< .", ch.sock);
        }
        return;
    }
    if (mode == 1 || mode == 2) XMSG(4, "tcp=%02d: <<< %s", ch.sock, shown);
}

}  // namespace mta
