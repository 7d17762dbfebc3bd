// listing.cpp - STAT, LIST, UIDL, DELE, RSET, LAST; message sizes and
// identifiers; short reads from the bins; the corruption check.
//
// The size of a message as RETR sends it is the count its record keeps
// (store/wire.h), made from the stored bytes by the same conversion as
// retrieval, so both always agree; a record of an older store without one
// gets it from its bin on first use.  Owns, per channel, the identifiers
// made for messages without a usable X-UIDL value, forgotten when a new
// mailbox is opened on the channel.
#include "quarnbox/listing.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/log.h"
#include "quarnbox/retr.h"
#include "quarnbox/tcp.h"
#include "shared/codec.h"
#include "store/binidx.h"
#include "store/qbtypes.h"
#include "store/strutil.h"
#include "store/wire.h"

namespace pop {

namespace {

using store::msgrec;
using store::pop3chan;
using namespace store;  // I_ values

// Answers the listing verbs from the message records of a channel, going to the bin for what a
// record lacks. LIST and UIDL without an argument send a total and then lines through list_pass,
// which notes its place in p.inmid when it must stop; the _cont methods resume from there. K()
// holds the identifiers worked out so far, one slot per channel, and uidl_of fills it on demand.
// Indexes count from 0 inside, message numbers from 1 towards the client. DELE and RSET change
// flags in memory, and a flagged message drops out of STAT and the listings.
struct Known {
    std::vector<std::string> uid;  // "" not worked out yet
};

std::array<Known, MAX_CHANS>& K() {
    static std::array<Known, MAX_CHANS> k;
    return k;
}

// The slots go by index, so a count that differs from the cached one empties the whole list. An
// equal count keeps it, so a new mailbox with as many messages needs listing_forget first.
Known& known(int c, int n) {
    Known& k = K()[static_cast<std::size_t>(c)];
    if (static_cast<int>(k.uid.size()) != n) k.uid.assign(static_cast<std::size_t>(n), "");
    return k;
}

// Tests both nmsgs and the vector's size, because the count can be set while the records are not
// loaded, the case cmd_stat reports. A deleted or moved message has a nonzero flag and counts as
// absent.
bool present(const pop3chan& p, int i) {
    return i >= 0 && i < p.nmsgs && i < static_cast<int>(p.msgs.size()) &&
           p.msgs[static_cast<std::size_t>(i)].deleted == 0;
}

// Reads the message's bytes and hands them to fn piece by piece; false when
// the bin cannot be read to the message's end.
template <class Fn>
bool read_message(pop3chan& p, const msgrec& m, Fn fn) {
    if (m.size < 0 || !store::openbin(p, m.offset, m.bin)) return false;
    std::vector<char> buf(kRetrRead);
    long left = m.size;
    while (left > 0) {
        // Capped at what is left, so the last read ends at this message's last byte and does not
        // run on into what follows it in the bin.
        const std::size_t want = static_cast<std::size_t>(std::min<long>(left, kRetrRead));
        const std::size_t got = std::fread(buf.data(), 1, want, p.binf.get());
        if (got == 0) return false;
        fn(buf.data(), got);
        left -= static_cast<long>(got);
    }
    return true;
}

// Works from the record's counts when the bin gives none. A store without CR gains one octet per
// line, and the Status line adds its text plus CR LF: 10 + 2 for read, 9 + 2 for unread. With size
// 1000, nlines 20, hdrlines 8, unread and add_status on, that is 1000 + 28 + 11 = 1039.
int formula_len(const pop3chan& p, const msgrec& m) {
    long long n = m.size;
    if (!p.crlf_stored) n += m.nlines + m.hdrlines;
    if (qn::qnc_true(qn::M_ADD_STATUS)) n += m.s_read ? 12 : 11;
    return static_cast<int>(std::min<long long>(n, 0x7fffffff));
}

}  // namespace

const char* status_text(const msgrec& m) {
    if (!qn::qnc_true(qn::M_ADD_STATUS)) return nullptr;
    return m.s_read ? "Status: RO" : "Status: U";
}

// A plain substring search: a list that holds "listn" also answers for "list", while "list" alone
// does not answer for "listn".
bool event_on(const char* word) {
    const char* list = qn::qnc_get_list(qn::M_POP_EVENT_LOG);
    return list && std::strstr(list, word) != nullptr;
}

void listing_forget(int c) {
    if (c < 0 || c >= MAX_CHANS) return;
    K()[static_cast<std::size_t>(c)] = Known{};
}

int db_getlen(int c, int i) {
    pop3chan& p = pchan(c);
    if (i < 0 || i >= p.nmsgs || i >= static_cast<int>(p.msgs.size())) return 0;
    msgrec& m = p.msgs[static_cast<std::size_t>(i)];
    const bool status = qn::qnc_true(qn::M_ADD_STATUS);
    if (!store::wire_known(m)) {
        // A store written before the counts were kept: counted from the bin
        // once, and kept with the record (a rewrite of the index keeps it).
        const std::int32_t v = store::openbin(p, m.offset, m.bin)
                                   ? store::wire_measure(fileno(p.binf.get()), m.offset, m.size)
                                   : 0;
        // What the bin cannot show is counted as the burst recorded it.
        if (v == 0) return formula_len(p, m);
        m.hdrsize = v;
    }
    return static_cast<int>(std::min<long long>(store::wire_size(m, status), 0x7fffffff));
}

int db_get(int c, int i, char* buf, int pos, int size) {
    pop3chan& p = pchan(c);
    if (size <= 0) return 0;
    buf[0] = 0;
    if (i < 0 || i >= static_cast<int>(p.msgs.size())) return 0;
    const msgrec& m = p.msgs[static_cast<std::size_t>(i)];
    if (pos >= m.size || pos < 0) return 0;
    if (!store::openbin(p, static_cast<long>(m.offset) + pos, m.bin)) {
        log_error("db_get: openbin failed\n");
        return 0;
    }
    // fgets stores at most want - 1 characters, hence the + 1: with m.size 500, pos 480 and a
    // buffer of 100, want is 21 and at most the last 20 bytes are read. It also stops after a line
    // feed, so one call gives one line or part of one.
    const int want = std::min(size, m.size - pos + 1);
    if (!std::fgets(buf, want, p.binf.get())) {
        log_error("db_get; fgets failed\n");
        buf[0] = 0;
        return 0;
    }
    return static_cast<int>(std::strlen(buf));
}

// Checks that expect stands directly before pos, then reads the text at pos into buf whether or
// not it matched. For "X-UIDL: ", 8 characters, and pos 408 the first read starts at 400. A pos
// below that length returns 0 and leaves buf untouched.
int db_get_expect(int c, int i, char* buf, int pos, int size, const char* expect) {
    const int elen = static_cast<int>(std::strlen(expect));
    if (pos < elen) return 0;
    char before[128];
    const int n = db_get(c, i, before, pos - elen, static_cast<int>(sizeof before));
    const bool match =
        n >= elen && std::strncmp(before, expect, static_cast<std::size_t>(elen)) == 0;
    db_get(c, i, buf, pos, size);
    return match ? 1 : 0;
}

// With the check on, a record without an X-UIDL offset counts as corrupt too, while a deleted
// message or records not loaded give 0. The callers note a 1 in p.corruption and still send the
// listing.
int check_corruption(int c, int i) {
    if (!qn::qnc_true(qn::M_CHECK_CORRUPTION)) {
        log_debug("Not checking bin files for corruption for user");
        return 0;
    }
    pop3chan& p = pchan(c);
    if (!p.msgs_loaded || !present(p, i)) return 0;
    log_debug("Checking message %d for UIDL...", i);
    const msgrec& m = p.msgs[static_cast<std::size_t>(i)];
    char buf[100];
    if (m.uidl == 0 || !db_get_expect(c, i, buf, m.uidl, sizeof buf, "X-UIDL: ")) {
        log_error("ERROR: Bad UIDL retrieved, corruption found in records");
        return 1;
    }
    return 0;
}

std::string uidl_of(int c, int i) {
    pop3chan& p = pchan(c);
    if (i < 0 || i >= p.nmsgs || i >= static_cast<int>(p.msgs.size())) return "0";
    Known& k = known(c, p.nmsgs);
    std::string& id = k.uid[static_cast<std::size_t>(i)];
    if (!id.empty()) return id;
    const msgrec& m = p.msgs[static_cast<std::size_t>(i)];
    if (m.uidl != 0) {
        char buf[100];
        if (db_get(c, i, buf, m.uidl, sizeof buf) > 0) {
            std::string v(buf);
            const std::size_t e = v.find_first_of("\r\n");
            if (e != std::string::npos) v.resize(e);
            bool clean = !v.empty();
            // An identifier must be one word on the reply line, so the value may hold just 0x21 to
            // 0x7e. One other byte rejects it whole, and the digest below is used.
            for (char ch : v)
                if (static_cast<unsigned char>(ch) < 0x21 || static_cast<unsigned char>(ch) > 0x7e)
                    clean = false;
            if (clean) {
                id = v;
                return id;
            }
        }
    }
    // No usable X-UIDL: an identifier from the message's own bytes, the same
    // in every session; a copy of an earlier message gets a count after it.
    auto digest_of = [&](const msgrec& r) {
        qn::md5_state st;
        qn::md5_init(st);
        read_message(p, r, [&](const char* d, std::size_t n) { qn::md5_update(st, {d, n}); });
        std::array<char, qn::kMd5TextSize> hex{};
        qn::md5_print(qn::md5_final(st), hex);
        return std::string(hex.data());
    };
    const std::string mine = digest_of(m);
    int dups = 0;
    // Looks at earlier messages alone, so the first copy keeps the bare digest, the second gets -1
    // and the third -2. Deleted ones take part, which keeps the numbers steady after a DELE. The
    // size is compared first to spare reading the bin for messages that cannot be copies.
    for (int j = 0; j < i; ++j) {
        const msgrec& o = p.msgs[static_cast<std::size_t>(j)];
        if (o.uidl == 0 && o.size == m.size && digest_of(o) == mine) ++dups;
    }
    id = dups ? mine + "-" + std::to_string(dups) : mine;
    return id;
}

// --- the verbs ---------------------------------------------------------------------

void cmd_stat(int c) {
    pop3chan& p = pchan(c);
    if (p.nmsgs > 1000) log_debug("stat: nmsgs=%d", p.nmsgs);
    // A count without records means that no sizes can be given; an error is sent so that the
    // client does not take the mailbox for empty.
    if (p.nmsgs > 0 && p.msgs.empty()) {
        log_error("mrec=0");
        tcp_write_t(c, "-ERR internal QUARNBOX error 1 please report");
        return;
    }
    int count = 0;
    long long total = 0;
    for (int i = 0; i < p.nmsgs; ++i)
        if (present(p, i)) {
            ++count;
            total += db_getlen(c, i);
        }
    tcp_write_s(c, "+OK %d %lld", count, total);
    if (event_on("stat")) log_info("%s -> STAT (%d msgs)", p.user.c_str(), count);
}

namespace {

// One pass of a listing from index from: 1 when it is complete (the "."
// queued), 0 when it goes on at p.inmid.
int list_pass(int c, int from, bool uidl, bool first) {
    pop3chan& p = pchan(c);
    int covered = 0;
    for (int i = from; i < p.nmsgs; ++i) {
        if (present(p, i)) {
            if (uidl && !first && check_corruption(c, i)) p.corruption = 1;
            const int r = uidl ? tcp_paced_s(c, "%d %s", i + 1, uidl_of(c, i).c_str())
                               : tcp_paced_s(c, "%d %d", i + 1, db_getlen(c, i));
            if (r < 0) return 1;
            // The line was not taken by the channel, so inmid stays at this index and the next
            // pass sends it again. A negative result, above, ends the listing instead.
            if (r == 0) {
                p.inmid = i;
                tcp_set_state(c, T_INCMD);
                p.incmd = uidl ? I_UIDL : I_LIST;
                return 0;
            }
        }
        // Either way a pass covers 101 indexes, deleted ones included: the first runs from 0 to
        // 100 and resumes at 101, and a later one stops when covered was already 100. At the last
        // index there is no stop, so the "." follows at once.
        const bool stop = first ? i > kListPass : covered++ > kListPass;
        if (stop && i + 1 < p.nmsgs) {
            p.inmid = i + 1;
            tcp_set_state(c, T_INCMD);
            p.incmd = uidl ? I_UIDL : I_LIST;
            return 0;
        }
    }
    if (tcp_paced_s(c, ".") == 0) {
        // Past the last index, so the next pass skips the loop and tries the "." alone.
        p.inmid = p.nmsgs;
        tcp_set_state(c, T_INCMD);
        p.incmd = uidl ? I_UIDL : I_LIST;
        return 0;
    }
    // A first pass that completes has not touched the channel's state. A continued one has to
    // leave T_INCMD and clear incmd, or the channel would stay in the listing.
    if (!first) {
        tcp_set_state(c, T_NEXTCMD);
        p.incmd = I_IDLE;
    }
    return 1;
}

void list_all(int c, bool uidl) {
    pop3chan& p = pchan(c);
    int count = 0;
    long long total = 0;
    for (int i = 0; i < p.nmsgs; ++i)
        if (present(p, i)) {
            ++count;
            total += db_getlen(c, i);
        }
    if (p.nmsgs == 0) {
        tcp_write_s(c, "+OK 0 (0)");
        tcp_write_s(c, ".");
        return;
    }
    tcp_write_s(c, "+OK %d (%lld)", count, total);
    list_pass(c, 0, uidl, true);
}

}  // namespace

void cmd_list(int c, const char* arg) {
    pop3chan& p = pchan(c);
    const std::string a = arg ? arg : "";
    if (!a.empty()) {
        const int n = store::parse_count(a);
        const int i = db_lookup(n);
        if (n < 1 || n > p.nmsgs || !present(p, i))
            tcp_write_t(c, "-ERR invalid message number");
        else
            tcp_write_s(c, "+OK %d %d", n, db_getlen(c, i));
        if (event_on("listn")) log_info("%s -> LIST %s (%d msgs)", p.user.c_str(), arg, p.nmsgs);
        return;
    }
    if (event_on("list")) log_info("%s -> LIST (%d msgs)", p.user.c_str(), p.nmsgs);
    list_all(c, false);
}

void cmd_list_cont(int c) {
    pop3chan& p = pchan(c);
    log_debug("cmd_list_cont %d/%d", p.inmid, p.nmsgs);
    list_pass(c, p.inmid, false, false);
}

void cmd_uidl(int c, const char* arg) {
    pop3chan& p = pchan(c);
    if (event_on("uidl")) log_info("%s -> UIDL %s", p.user.c_str(), arg);
    const std::string a = arg ? arg : "";
    if (!a.empty()) {
        const int n = store::parse_count(a);
        const int i = db_lookup(n);
        if (n < 1 || n > p.nmsgs || !present(p, i)) {
            tcp_write_t(c, "-ERR invalid message number");
            return;
        }
        if (check_corruption(c, i)) p.corruption = 1;
        tcp_write_s(c, "+OK %d %s", n, uidl_of(c, i).c_str());
        return;
    }
    // The mailbox is checked before the first line goes out; the first list_pass therefore skips
    // the check, and later passes repeat it for the messages they reach.
    for (int i = 0; i < p.nmsgs; ++i)
        if (check_corruption(c, i)) p.corruption = 1;
    list_all(c, true);
}

void cmd_uidl_cont(int c) {
    pop3chan& p = pchan(c);
    log_debug("cmd_uidl_cont %d/%d", p.inmid, p.nmsgs);
    list_pass(c, p.inmid, true, false);
}

void cmd_dele(int c, const char* arg) {
    pop3chan& p = pchan(c);
    const std::string a = arg ? arg : "";
    if (a == "all") {
        log(SEP_MSG, "deleting all messages for user '%s'", p.user.c_str());
        int n = 0;
        // Messages with a nonzero flag are passed over, so a moved one keeps its own value and n
        // counts new deletions.
        for (msgrec& m : p.msgs)
            if (m.deleted == 0) {
                m.deleted = 1;
                ++n;
            }
        tcp_write_t(c, "+OK %d messages deleted", n);
        return;
    }
    const int n = store::parse_count(a);
    if (n < 1 || n > p.nmsgs || n > static_cast<int>(p.msgs.size())) {
        tcp_write_t(c, "-ERR invalid message number");
    } else if (p.msgs[static_cast<std::size_t>(n - 1)].deleted != 0) {
        tcp_write_t(c, "-ERR message %d already deleted or moved", n);
    } else {
        log(SEP_MSG, "deleting message %d for user '%s'", n - 1, p.user.c_str());
        p.msgs[static_cast<std::size_t>(n - 1)].deleted = 1;
        tcp_write_s(c, "+OK ");
    }
    if (event_on("dele")) log_info("%s -> DELE %s", p.user.c_str(), a.c_str());
}

void cmd_rset(int c) {
    pop3chan& p = pchan(c);
    bool changed = p.hna != p.s_hna;
    p.hna = p.s_hna;
    for (msgrec& m : p.msgs) {
        if (m.read != m.s_read) changed = true;
        m.read = m.s_read;
        // The value 1, set by DELE, is taken back; another nonzero value stays as it is. changed
        // serves the log line and does not affect the reply.
        if (m.deleted == 1) {
            m.deleted = m.s_deleted;
            changed = true;
        }
    }
    if (event_on("rset")) log_info("%s -> RSET (%d)", p.user.c_str(), changed ? 1 : 0);
    tcp_write_s(c, "+OK ");
}

void cmd_last(int c) {
    pop3chan& p = pchan(c);
    if (p.hna > p.nmsgs) {
        log_error("cmd_last: hna for %s too high setting to 0", p.user.c_str());
        p.hna = 0;
    }
    tcp_write_s(c, "+OK %d", p.hna);
    if (event_on("last")) log_info("%s -> LAST", p.user.c_str());
}

}  // namespace pop
