// stats.cpp - the message and performance counters, the daily statistics
// file "qn%s.sta" and the statistics dump "qn%s.dmp".
//
// Owns the counters (totals since start-up), the last ten bad user names
// and the time of the last dump.  The units doing the work raise the
// counters; the log core writes the day's block at a day change, the exit
// paths a snapshot, housekeeping the dump.  The names that clients asked
// for are printed with their control bytes replaced, so that none can add a
// line of its own to a report that the administration tool reads.
#include "quarnmta/engine/stats.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/loopwire.h"
#include "quarnmta/engine/privfile.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_STATS;
constexpr long kUnitKb = 1000;  // a high counter unit is 1,024,000 bytes

constexpr long kByteUnit = kUnitKb * 1024;  // bytes of one high counter unit

struct StatsUnit {
    StatsCounters c;
    BadName badnames[kBadNames];
    // A worker: the counters as last sent, and the names asked for since.
    MsgCounters sentmsg;
    StatsCounters sentperf;
    long long sentread = 0, sentwrite = 0;
    std::array<int, kStatsRetries> sentrty{};
    std::vector<qn::FailCount> sentfails;
    BadName newnames[kBadNames];
    time_t lastsend = 0;
    pid_t pid = 0;  // the worker's own process (a forked child is not it)
};

// Apart from the counters, which a reset empties.
StatsQueue& Q() {
    static StatsQueue q;
    return q;
}

StatsUnit& S() {
    static StatsUnit u;
    return u;
}

// A byte counter pair as one number of kilobytes.
long long kbytes(long hi, long lo) { return static_cast<long long>(hi) * kUnitKb + lo / 1024; }

std::string stats_dir() { return qn::qnc_get(qn::M_LOG_PATH); }

// The four characters of a date text DDMM ("0000" for anything shorter).
std::string ddmm_text(const char* ddmm) {
    std::string d = ddmm ? ddmm : "";
    if (d.size() < 4) return "0000";
    return d.substr(0, 4);
}

bool in_range(int v, int n) { return v >= 0 && v < n; }

// Every counter of the two sets, in the one order the deltas use.
template <class M, class P, class F>
void each_counter(M& m, P& p, F f) {
    for (auto* v : {&m.totrcv, &m.totdbl, &m.totdlv, &m.totfail, &m.totsend, &m.tottrash, &m.totque,
                    &m.totunk, &m.totinc, &m.totrej, &m.totgen})
        f(*v);
    for (auto& v : p.dns) f(v);
    for (auto& v : p.auth) f(v);
    for (auto& v : p.qfirst) f(v);
    for (auto* v : {&p.totq, &p.totqnolook, &p.totqnodom, &p.totqbadenv, &p.totqdisco, &p.totqdone})
        f(*v);
    for (auto& v : p.totqtime) f(v);
    f(p.totqwrite);
    f(p.totqkill);
}

long long bytes_of(long hi, long lo) { return static_cast<long long>(hi) * kByteUnit + lo; }

void add_bytes(long& lo, long& hi, long long n) {
    if (n <= 0) return;
    hi += static_cast<long>(n / kByteUnit);
    lo += static_cast<long>(n % kByteUnit);
    if (lo >= kByteUnit) {
        lo -= kByteUnit;
        hi++;
    }
}

// n more of a name in a table of kBadNames: a new name takes the first
// free slot, or pushes out the oldest.
void add_badname(BadName* b, const std::string& n, int count) {
    for (int i = 0; i < kBadNames && !b[i].name.empty(); i++) {
        if (b[i].name == n) {
            b[i].count += count;
            return;
        }
    }
    if (n.empty()) return;
    for (int i = 0; i < kBadNames; i++) {
        if (b[i].name.empty()) {
            b[i] = BadName{n, count};
            return;
        }
    }
    std::move(b + 1, b + kBadNames, b);
    b[kBadNames - 1] = BadName{n, count};
}

// A counter stays an int: a delta that would carry it past the ends
// stops there.
int clamp_int(long long v) {
    return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

void take_delta(int from, const void* data, size_t len, int fd) {
    if (fd >= 0) close(fd);
    StatsDelta d;
    if (!stats_delta_decode(data, len, d)) {
        XMSG(4, "*** Error *** Statistics from loop %d refused: bad payload (%zu bytes)", from,
             len);
        return;
    }
    stats_merge(d);
}

}  // namespace

MsgCounters& msg_counters() {
    static MsgCounters counters;
    return counters;
}

StatsCounters& stats_counters() { return S().c; }

const BadName* stats_badnames() { return S().badnames; }

void stats_set_queue(const StatsQueue& q) { Q() = q; }

void stats_reset_for_test() {
    S() = StatsUnit{};
    msg_counters() = MsgCounters{};
}

int stats_timeblock(int seconds) {
    if (seconds < 5) return 0;
    if (seconds < 15) return 1;
    if (seconds < 30) return 2;
    if (seconds < 60) return 3;
    if (seconds < 300) return 4;
    if (seconds < 600) return 5;
    return 6;
}

void stats_add(int type, int value1, int value2) {
    StatsCounters& c = S().c;
    switch (type) {
        case ST_FIRSTWAIT:
            c.qfirst[stats_timeblock(value1)]++;
            break;
        case ST_DNS:
            if (in_range(value1, 4)) c.dns[value1]++;
            break;
        case ST_OUTBOUND:
            switch (value1) {
                case Q_START:
                    c.totq++;
                    break;
                case Q_NODNS:
                    c.totqnolook++;
                    break;
                case Q_NOCONNECT:
                    c.totqnodom++;
                    break;
                case Q_PROTOCOL:
                    c.totqbadenv++;
                    break;
                case Q_DISCONNECT:
                    c.totqdisco++;
                    break;
                case Q_DONE:
                    c.totqdone++;
                    break;
                case Q_TIME:
                    c.totqtime[stats_timeblock(value2)]++;
                    break;
                default:
                    break;
            }
            break;
        case ST_QUEUEFILE:
            if (value1 == 0)
                c.totqwrite += value2;
            else if (value1 == 1)
                c.totqkill += value2;
            break;
        case ST_AUTH:
            if (in_range(value1, 4)) c.auth[value1]++;
            break;
        default:
            break;
    }
}

void baduser_add(const char* name) {
    if (!name) return;
    std::string n(name, strnlen(name, kBadNameMax));
    add_badname(S().badnames, n, 1);
    if (loops_many() && !loops_first()) add_badname(S().newnames, n, 1);
}

// --- more than one loop -----------------------------------------------------------

bool stats_delta_empty(const StatsDelta& d) {
    bool any = d.readbytes != 0 || d.writebytes != 0 || !d.badnames.empty();
    for (int v : d.rtysent) any = any || v != 0;
    any = any || !d.fails.empty();
    each_counter(d.msg, d.perf, [&](const int& v) { any = any || v != 0; });
    return !any;
}

std::string stats_delta_encode(const StatsDelta& d) {
    WireOut w;
    each_counter(d.msg, d.perf, [&](const int& v) { w.num(v); });
    w.num(d.readbytes);
    w.num(d.writebytes);
    w.num(static_cast<int64_t>(d.badnames.size()));
    for (const BadName& b : d.badnames) {
        w.text(b.name);
        w.num(b.count);
    }
    for (int v : d.rtysent) w.num(v);
    w.num(static_cast<int64_t>(d.fails.size()));
    for (const qn::FailCount& f : d.fails) {
        w.text(f.text);
        w.num(f.count);
    }
    return w.bytes();
}

bool stats_delta_decode(const void* data, size_t len, StatsDelta& d) {
    WireIn r(data, len);
    StatsDelta out;
    each_counter(out.msg, out.perf,
                 [&](int& v) { v = static_cast<int>(r.num(INT32_MIN, INT32_MAX)); });
    out.readbytes = r.num(0, INT64_MAX);
    out.writebytes = r.num(0, INT64_MAX);
    const int64_t names = r.num(0, kBadNames);
    for (int64_t i = 0; i < names; i++) {
        BadName b;
        b.name = r.text(kBadNameMax);
        b.count = static_cast<int>(r.num(1, INT32_MAX));
        if (b.name.empty()) return false;
        out.badnames.push_back(std::move(b));
    }
    for (int& v : out.rtysent) v = static_cast<int>(r.num(0, INT32_MAX));
    const int64_t fails = r.num(0, qn::kFailTypes);
    for (int64_t i = 0; i < fails; i++) {
        qn::FailCount f;
        f.text = r.text(kStatsFailTextMax);
        f.count = static_cast<int>(r.num(1, INT32_MAX));
        if (f.text.empty()) return false;
        out.fails.push_back(std::move(f));
    }
    if (!r.ok()) return false;
    d = std::move(out);
    return true;
}

StatsDelta stats_delta_now() {
    StatsUnit& u = S();
    StatsDelta d;
    d.msg = msg_counters();
    d.perf = u.c;
    d.perf.lastdump = 0;
    // The differences, field by field, in the order of each_counter.
    std::vector<int> sent;
    each_counter(u.sentmsg, u.sentperf, [&](const int& v) { sent.push_back(v); });
    size_t i = 0;
    each_counter(d.msg, d.perf,
                 [&](int& v) { v = clamp_int(static_cast<long long>(v) - sent[i++]); });
    const TcpCounters& t = tcp_counters();
    d.readbytes = std::max(0LL, bytes_of(t.totreadhi, t.totreadlo) - u.sentread);
    d.writebytes = std::max(0LL, bytes_of(t.totwritehi, t.totwritelo) - u.sentwrite);
    for (const BadName& b : u.newnames)
        if (!b.name.empty() && b.count > 0) d.badnames.push_back(b);
    if (Q().rtysent) {
        // A table emptied since (a report of this loop's day) counts from 0.
        const int* now = Q().rtysent();
        for (size_t n = 0; n < d.rtysent.size(); n++)
            d.rtysent[n] = now[n] >= u.sentrty[n] ? now[n] - u.sentrty[n] : now[n];
    }
    // The failure history gained since (a kind counted lower than sent was
    // emptied by a report: all of it is new).
    for (qn::FailCount& f : qn::fail_counts()) {
        if (f.text.size() > kStatsFailTextMax) continue;
        int before = 0;
        for (const qn::FailCount& s : u.sentfails)
            if (s.text == f.text) before = s.count;
        const int gained = f.count >= before ? f.count - before : f.count;
        if (gained > 0) d.fails.push_back(qn::FailCount{std::move(f.text), gained});
    }
    return d;
}

void stats_delta_sent() {
    StatsUnit& u = S();
    u.sentmsg = msg_counters();
    u.sentperf = u.c;
    const TcpCounters& t = tcp_counters();
    u.sentread = bytes_of(t.totreadhi, t.totreadlo);
    u.sentwrite = bytes_of(t.totwritehi, t.totwritelo);
    for (BadName& b : u.newnames) b = BadName{};
    if (Q().rtysent) std::copy_n(Q().rtysent(), kStatsRetries, u.sentrty.begin());
    u.sentfails = qn::fail_counts();
}

void stats_merge(const StatsDelta& d) {
    StatsUnit& u = S();
    std::vector<int> add;
    each_counter(d.msg, d.perf, [&](const int& v) { add.push_back(v); });
    size_t i = 0;
    each_counter(msg_counters(), u.c,
                 [&](int& v) { v = clamp_int(static_cast<long long>(v) + add[i++]); });
    TcpCounters& t = tcp_counters();
    add_bytes(t.totreadlo, t.totreadhi, d.readbytes);
    add_bytes(t.totwritelo, t.totwritehi, d.writebytes);
    for (const BadName& b : d.badnames)
        add_badname(u.badnames, b.name.substr(0, kBadNameMax), std::max(1, b.count));
    for (const qn::FailCount& f : d.fails)
        qn::fail_add_count(f.text.substr(0, kStatsFailTextMax), std::max(1, f.count));
    if (Q().rtysent) {
        int* table = Q().rtysent();
        for (size_t n = 0; n < d.rtysent.size(); n++)
            table[n] = clamp_int(static_cast<long long>(table[n]) + d.rtysent[n]);
    }
}

void stats_loops_init() {
    static bool done = false;
    if (!loops_many() || done) return;
    done = true;
    if (loops_first()) {
        loops_on(LoopMsg::Stats, take_delta);
        return;
    }
    // What the worker's own start-up counted is not traffic.
    stats_delta_sent();
    S().lastsend = qn::clock_now();
    S().pid = getpid();
    // Every way a worker ends goes through exit (a stop signal, the first
    // loop gone): what it counted last leaves then, if the first loop is
    // still there to take it.
    atexit(stats_loops_end);
}

namespace {
void send_delta() {
    const StatsDelta d = stats_delta_now();
    if (stats_delta_empty(d)) return;
    const std::string p = stats_delta_encode(d);
    // Not sent, it stays in the counters and goes with the next delta.
    if (loops_send(0, LoopMsg::Stats, p.data(), p.size())) stats_delta_sent();
}
}  // namespace

void stats_loops_tick() {
    if (!loops_many()) return;
    stats_loops_init();
    if (loops_first()) return;
    const time_t now = qn::clock_now();
    if (now - S().lastsend < kStatsSendSecs && now >= S().lastsend) return;
    S().lastsend = now;
    send_delta();
}

void stats_loops_end() {
    // A child forked from the worker that ends through exit holds a copy
    // of the counters, which are the worker's to send.
    if (!loops_many() || loops_first() || getpid() != S().pid) return;
    send_delta();
}

void write_stats(const char* ddmm, int frag) {
    const std::string file = stats_dir() + "qn" + ddmm_text(ddmm) + ".sta";
    // A snapshot is headed with today, whichever file it goes to.
    const std::string day = frag ? ddmm_text(ddmm) : ddmm_text(qn::dlog_date());
    qn::MonFile out(priv_open(file.c_str(), "a"));
    if (!out) return;
    FILE* f = out.get();
    const MsgCounters& m = msg_counters();
    fprintf(f, "Message Statistics for day %c%c of month %c%c\n", day[0], day[1], day[2], day[3]);
    fprintf(f, "Messages     received: %d\n", m.totrcv);
    fprintf(f, "Messages local/remote: %d\n", m.totdbl);
    fprintf(f, "Messages    delivered: %d\n", m.totdlv);
    fprintf(f, "Messages      sent on: %d\n", m.totsend);
    fprintf(f, "Messages      gave up: %d\n", m.tottrash);
    fprintf(f, "Messages      pending: %d\n", m.totque);
    fprintf(f, "Messages   to unknown: %d\n", m.totunk);
    fprintf(f, "Messages   incomplete: %d\n", m.totinc);
    fprintf(f, "Messages     rejected: %d\n", m.totrej);
    const TcpCounters& t = tcp_counters();
    fprintf(f, "\nTotal kbytes read: %lld", kbytes(t.totreadhi, t.totreadlo));
    fprintf(f, "   Total kbytes written %lld\n", kbytes(t.totwritehi, t.totwritelo));
    qn::lib_printfails(f, frag ? 1 : 0);
    if (Q().printrty) Q().printrty(f, frag ? 1 : 0);
    BadName* b = S().badnames;
    int names = 0;
    while (names < kBadNames && !b[names].name.empty()) names++;
    if (names == 1)
        fputs("\nLast bad username\n", f);
    else if (names > 1)
        fprintf(f, "\nLast %d bad usernames\n", names);
    for (int i = 0; i < names; i++) {
        fprintf(f, "%20s: %d times\n", qn::printable(b[i].name).c_str(), b[i].count);
        if (frag) b[i] = BadName{};
    }
    fputs("\n", f);
}

void stats_ping() {
    StatsCounters& c = S().c;
    int minutes = kDumpMinutesDefault;
    if (qn::qnc_get(qn::M_DUMP_STATS)[0]) minutes = qn::qnc_bget(qn::M_DUMP_STATS);
    minutes = std::clamp(minutes, kDumpMinutesMin, kDumpMinutesMax);
    const time_t now = qn::clock_now();
    if (now - c.lastdump < static_cast<time_t>(minutes) * 60) return;
    stats_dump();
    c.lastdump = now;
}

void stats_dump() {
    StatsCounters& c = S().c;
    const std::string file = stats_dir() + "qn" + ddmm_text(qn::dlog_date()) + ".dmp";
    qn::MonFile out(priv_open(file.c_str(), "a"));
    if (!out) {
        XMSG(4, "*** Eeep! Can't open stats dump file: %s", strerror(errno));
        return;
    }
    FILE* f = out.get();
    const time_t now = qn::clock_now();
    if (c.lastdump == 0) {
        fprintf(
            f,
            "----------- Stats dump at %s (%lld seconds) ----------- (first one since startup)\n",
            qn::log_date(), static_cast<long long>(now));
    } else {
        const long long since = std::max<long long>(0, now - c.lastdump);
        fprintf(
            f,
            "----------- Stats dump at %s (%lld seconds) ----------- for the last %02lld hours, "
            "%02lld mins, %02lld seconds\n",
            qn::log_date(), static_cast<long long>(now), since / 3600, since / 60 % 60, since % 60);
    }
    const long long up = std::max<long long>(0, now - server().ontime);
    fprintf(f, "Uptime: %lld days, %02lld hours, %02lld minutes\n\n", up / 86400, up / 3600 % 24,
            up / 60 % 60);
    fprintf(f, "DNS: %d lookups, %d cache hits, %d successes, %d fails\n", c.dns[0], c.dns[1],
            c.dns[2], c.dns[3]);
    fprintf(f, "Auth: %d lookups, %d lookup cache hits, %d AUTH checks, %d AUTH check cache hits\n",
            c.auth[0], c.auth[1], c.auth[2], c.auth[3]);
    fprintf(f,
            "Process times (seconds): %d < 5, %d < 15, %d < 30, %d < 60,  %d < 300, %d < 600, %d "
            ">600\n",
            c.totqtime[0], c.totqtime[1], c.totqtime[2], c.totqtime[3], c.totqtime[4],
            c.totqtime[5], c.totqtime[6]);
    fprintf(
        f,
        "Processing: %d total, %d failed DNS lookup, %d unresponsive remote server, %d rejected "
        "envelopes, %d disconnects, %d done\n",
        c.totq, c.totqnolook, c.totqnodom, c.totqbadenv, c.totqdisco, c.totqdone);
    fprintf(f,
            "First-time wait (seconds): %d < 5, %d < 15, %d < 30, %d < 60, %d < 300, %d < 600, %d "
            ">600\n",
            c.qfirst[0], c.qfirst[1], c.qfirst[2], c.qfirst[3], c.qfirst[4], c.qfirst[5],
            c.qfirst[6]);
    fprintf(f, "Q file throughput: %d written, %d deleted\n", c.totqwrite, c.totqkill);
    const MsgCounters& m = msg_counters();
    const TcpCounters& t = tcp_counters();
    fprintf(f,
            "Messages: Total in %d, local %d, remote %d, failed %d, and %d qfiles remain. Received "
            "%lld kb, Sent %lld kb\n",
            m.totrcv, m.totdlv, m.totsend, m.tottrash + m.totfail,
            Q().filecount ? Q().filecount() : 0, kbytes(t.totreadhi, t.totreadlo),
            kbytes(t.totwritehi, t.totwritelo));
    fputs("\n", f);
}

}  // namespace mta
