// wire.cpp - the octet count of a stored message as RETR sends it, kept in
// its index record.
#include "store/wire.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "store/binidx.h"

namespace store {

namespace {

constexpr std::size_t kMeasureRead = 32768;
constexpr long long kEncodeMax = (0x7fffffffLL >> 1) - 1;

long long wire_extra(const msgrec& m) { return (static_cast<long long>(m.hdrsize) >> 1) - 1; }

}  // namespace

std::int32_t wire_encode(long long extra, bool header_end) {
    if (extra < 0 || extra > kEncodeMax) return 0;
    return static_cast<std::int32_t>(((extra + 1) << 1) | (header_end ? 1 : 0));
}

bool wire_known(const msgrec& m) {
    if (m.hdrsize <= 1 || m.size < 0) return false;
    // Each stored byte can gain at most one carriage return, and the end of
    // the text a CR LF.
    const long long extra = wire_extra(m);
    return extra >= 0 && extra <= static_cast<long long>(m.size) + 2;
}

long long wire_size(const msgrec& m, bool add_status) {
    long long n = static_cast<long long>(m.size) + wire_extra(m);
    if (add_status && (m.hdrsize & 1)) n += m.s_read ? kStatusReadLen : kStatusUnreadLen;
    return n;
}

std::int32_t wire_measure(int fd, long offset, long size) {
    if (fd < 0 || offset < 0 || size < 0) return 0;
    WireState st;
    WireCount out;
    std::vector<char> buf(kMeasureRead);
    long long at = offset;
    long left = size;
    while (left > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(buf.size())));
        const ssize_t got = pread(fd, buf.data(), want, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;
        wire_convert(st, buf.data(), static_cast<std::size_t>(got), out, nullptr, false);
        at += got;
        left -= static_cast<long>(got);
    }
    long long extra = out.n - size;
    if (st.prev != '\n') extra += 2;  // retrieval ends the text with CR LF
    return wire_encode(extra, st.header_end);
}

int wire_fill(pop3chan& p) {
    int filled = 0;
    for (msgrec& m : p.msgs) {
        if (m.deleted != 0 || wire_known(m)) continue;
        if (!openbin(p, m.offset, m.bin)) continue;
        const std::int32_t v = wire_measure(fileno(p.binf.get()), m.offset, m.size);
        if (v == 0) continue;
        m.hdrsize = v;
        ++filled;
    }
    return filled;
}

int wire_unknown(const pop3chan& p) {
    int n = 0;
    for (const msgrec& m : p.msgs)
        if (m.deleted == 0 && !wire_known(m)) ++n;
    return n;
}

}  // namespace store
