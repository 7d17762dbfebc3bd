// retr.cpp - RETR and TOP: the message text from its bin, made POP3-safe,
// sent a chunk per loop pass.
//
// Owns, per channel, the conversion state of the answer in progress (the
// byte before the next one, whether the header has ended, the line budget
// of TOP), so an answer spread over many passes is converted exactly as if
// it were sent in one: every line feed leaves with one carriage return
// before it, every dot that begins a line is doubled, the Status line stands
// last in the header, wherever the passes divide the text.
#include "quarnbox/retr.h"

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/listing.h"
#include "quarnbox/log.h"
#include "quarnbox/tcp.h"
#include "store/binidx.h"
#include "store/strutil.h"

namespace pop {

namespace {

using store::msgrec;
using store::pop3chan;
using namespace store;  // I_ values

std::array<RetrConv, MAX_CHANS>& conv() {
    static std::array<RetrConv, MAX_CHANS> v;
    return v;
}

int chunk_limit() {
    const int n = std::atoi(qn::qnc_get(qn::C_RETR_CHUNK));
    return n > 0 ? n : 10000;
}

// The first two words of the argument as numbers: 0 for a missing word, -1
// for one that is not a plain number.
int count_word(const char* w) { return *w ? store::parse_count(w) : 0; }

void two_numbers(const char* arg, int& a, int& b) {
    std::string s = arg ? std::string(arg).substr(0, 200) : "";
    char* rest = nullptr;
    a = count_word(store::get_nextword(s.data(), &rest));
    std::string tail = rest ? rest : "";
    b = count_word(store::get_nextword(tail.data(), &rest));
}

void finish(int c) {
    pop3chan& p = pchan(c);
    RetrConv& st = conv()[static_cast<std::size_t>(c)];
    if (st.prev != '\n') tcp_write(c, "\r\n", 2);
    p.sndlines = static_cast<int>(st.lines);
    tcp_write_s(c, ".");
    tcp_set_state(c, T_NEXTCMD);
    p.incmd = I_IDLE;
    p.intop = 0;
}

// A message that cannot be read to its end: the client must not take what
// it got for the whole message, so the connection ends without the ".".
void cut_short(int c, const msgrec& m) {
    pop3chan& p = pchan(c);
    log_error("retr_chunk: msg=%d bin=%d for %s size=%d upto=%d", p.inmid, p.cbin, p.user.c_str(),
              m.size, p.upto);
    p.incmd = I_IDLE;
    p.intop = 0;
    tcp_close(c);
}

}  // namespace

void cmd_retr(int c, const char* arg) {
    pop3chan& p = pchan(c);
    int n = 0, unused = 0;
    two_numbers(arg, n, unused);
    const int i = db_lookup(n);
    if (check_corruption(c, i)) p.corruption = 1;
    log(SEP_MSG, "retrieving message %d for user '%s'", n, p.user.c_str());
    if (event_on("retr")) log_info("%s -> RETR %s", p.user.c_str(), arg);
    if (i < 0 || i >= p.nmsgs || i >= static_cast<int>(p.msgs.size())) {
        tcp_write_t(c, "-ERR invalid message number %d", n);
        return;
    }
    if (p.msgs[static_cast<std::size_t>(i)].deleted != 0) {
        tcp_write_t(c, "-ERR message %d is marked as deleted or moved", n);
        return;
    }
    const int len = db_getlen(c, i);
    tcp_write_s(c, "+OK %d octets", len);
    ++p.msgs_sent;
    p.bytes_sent += len;
    if (p.hna < n) p.hna = n;
    tcp_set_state(c, T_INCMD);
    p.sndlines = -1;
    p.incmd = I_RETR;
    p.inmid = i;
    p.upto = 0;
    p.inhdrs = 1;
    p.intop = 0;
    RetrConv& st = conv()[static_cast<std::size_t>(c)];
    st = RetrConv{};
    st.lines = -1;
    cmd_retr_chunk(c);
    p.msgs[static_cast<std::size_t>(i)].read = 1;
}

void cmd_top(int c, const char* arg) {
    pop3chan& p = pchan(c);
    int n = 0, l = 0;
    two_numbers(arg, n, l);
    log_debug("nlines = %d\n", l);
    const int i = db_lookup(n);
    if (check_corruption(c, i)) p.corruption = 1;
    log(SEP_MSG, "retrieving message %d for user '%s'", n, p.user.c_str());
    if (i < 0 || i >= p.nmsgs || i >= static_cast<int>(p.msgs.size()) || l < 0) {
        tcp_write_t(c, "-ERR no such message %d", n);
        return;
    }
    msgrec& m = p.msgs[static_cast<std::size_t>(i)];
    if (m.deleted != 0) {
        tcp_write_t(c, "-ERR message %d is marked as deleted or moved", n);
        return;
    }
    tcp_write_s(c, "+OK %d octets", db_getlen(c, i));
    tcp_set_state(c, T_INCMD);
    p.sndlines = l + m.hdrlines;
    p.incmd = I_RETR;
    p.inmid = i;
    p.upto = 0;
    p.inhdrs = 1;
    p.intop = 1;
    RetrConv& st = conv()[static_cast<std::size_t>(c)];
    st = RetrConv{};
    st.lines = p.sndlines;
    // A budget used up before the first line: nothing of the text is sent.
    if (st.lines == 0) st.done = true;
    cmd_retr_chunk(c);
    if (qn::qnc_true(qn::M_TOP_STATUS)) m.read = 1;
}

void cmd_retr_chunk(int c) {
    pop3chan& p = pchan(c);
    if (p.inmid < 0 || p.inmid >= static_cast<int>(p.msgs.size())) {
        tcp_set_state(c, T_NEXTCMD);
        p.incmd = I_IDLE;
        return;
    }
    const msgrec& m = p.msgs[static_cast<std::size_t>(p.inmid)];
    RetrConv& st = conv()[static_cast<std::size_t>(c)];
    const char* status = status_text(m);
    if (st.done || p.upto >= m.size) {
        finish(c);
        return;
    }
    if (!store::openbin(p, static_cast<long>(m.offset) + p.upto, m.bin)) {
        log_error("db_get: openbin failed\n");
        cut_short(c, m);
        return;
    }
    const int limit = chunk_limit();
    std::vector<char> buf(kRetrRead);
    std::string out;
    int sent = 0;
    while (sent < limit && !st.done && p.upto < m.size) {
        // The conversion at most doubles a piece; it must fit the queue whole.
        std::size_t want = static_cast<std::size_t>(std::min<long>(m.size - p.upto, kRetrRead));
        want = std::min<std::size_t>(want, static_cast<std::size_t>(std::max(limit - sent, 512)));
        if (static_cast<std::size_t>(tcp_pending(c)) + 2 * want + 16 > OUT_QUEUE_MAX) break;
        const std::size_t got = std::fread(buf.data(), 1, want, p.binf.get());
        if (got == 0) {
            if (std::feof(p.binf.get()))
                log_error("retr_chunk: unexpected eof reached wanted %d bytes",
                          static_cast<int>(want));
            else
                log_error("retr chunk: fread failed wanted %d bytes", static_cast<int>(want));
            cut_short(c, m);
            return;
        }
        out.clear();
        const std::size_t used = retr_convert(st, buf.data(), got, out, status, true);
        if (tcp_write(c, out.data(), static_cast<int>(out.size())) <= 0 && !out.empty()) {
            // Cannot happen with the room checked above; the answer would be
            // corrupt if it did.
            log_error("cmd_retr_chunk: sent a partial line");
            cut_short(c, m);
            return;
        }
        p.upto += static_cast<int>(used);
        sent += static_cast<int>(out.size());
        tcp_timeout(c);
        if (used < got) break;  // the line budget ran out
    }
    if (st.done || p.upto >= m.size) finish(c);
}

}  // namespace pop
