// sched.cpp - the queue index: which recipient lines wait for an attempt,
// which one goes next, held domains, ETRN and the control listings.
//
// Owns the index (QUE_BUCKETS chains of q_entry, hashed by queue number so
// that every entry of one file sits in one chain, new entries at the head,
// with the chains that hold entries and, per domain, the chains that hold
// its entries, so that a choice walks entries rather than empty chains),
// the positions kept between calls (the last number scanned, the bucket
// where the next choice starts, the time of the last periodic scan) and the
// scans under way: at most one periodic scan and a queue of ETRN scans,
// each walked one slice per loop pass from que_background.  The queue files
// call in when a pair is queued (que_readin) and removed (que_reread); the
// outbound driver and client ask for work (que_next, que_nextdom) and mark
// a file busy while they send it (que_removenum); the bookkeeping after an
// attempt has the file's lines loaded again once its new envelope is on
// disk.
//
// Times are the suite's clock in whole seconds, so that tests move it on
// rather than wait.
#include <strings.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <deque>
#include <forward_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/queue/bounce.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "quarnmta/queue/sched_internal.h"
#include "quarnmta/queue/send.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_QUEUE;
constexpr size_t kScanTagMax = 100;   // characters of a scan's domain in its log line
constexpr int kForceWaitMax = 64;     // ETRN scans waiting at once
constexpr int kPruneWindowMin = 450;  // the last window a prune tries
constexpr int kDashes = 49;

struct Scan {
    std::string domain;  // empty: the periodic scan
    std::string tag;     // the domain as the log shows it, or "none"
    int count = 0;
    int steps = 0;
    int cursor = 0;  // an ETRN scan's own position
    time_t start = 0;
    que_forcefn fn = nullptr;
    int id = 0;
    uint32_t gen = 0;
};

struct Sched {
    std::array<std::forward_list<q_entry>, QUE_BUCKETS> firstqs;
    std::array<int, QUE_BUCKETS> sizes{};  // entries per chain
    std::set<int> filled;                  // chains with entries, in order
    // Per domain: the chains holding its entries, with how many each.
    std::unordered_map<std::string, std::map<int, int>> bydom;
    int numint = 0;
    int lastscan = 0;    // the periodic scan's position
    int nextbucket = 0;  // where the next que_next starts
    time_t lastperiodic = 0;
    bool periodic_on = false;
    Scan periodic;
    std::deque<Scan> force;
};

Sched& Q() {
    static Sched q;
    return q;
}

int bucket_of(int n) { return ((n % QUE_BUCKETS) + QUE_BUCKETS) % QUE_BUCKETS; }

std::forward_list<q_entry>& chain_of(int n) {
    return Q().firstqs[static_cast<size_t>(bucket_of(n))];
}

void note_added(Sched& q, int b, const std::string& dom) {
    if (q.sizes[static_cast<size_t>(b)]++ == 0) q.filled.insert(b);
    q.bydom[dom][b]++;
    q.numint++;
}

void note_removed(Sched& q, int b, const std::string& dom) {
    if (--q.sizes[static_cast<size_t>(b)] == 0) q.filled.erase(b);
    auto d = q.bydom.find(dom);
    if (d != q.bydom.end()) {
        auto c = d->second.find(b);
        if (c != d->second.end() && --c->second == 0) d->second.erase(c);
        if (d->second.empty()) q.bydom.erase(d);
    }
    q.numint--;
}

void clear_index(Sched& q) {
    for (int b : q.filled) q.firstqs[static_cast<size_t>(b)].clear();
    q.sizes.fill(0);
    q.filled.clear();
    q.bydom.clear();
    q.numint = 0;
}

// A decimal number of an envelope line: blanks, a sign and digits; an
// overflow is held at the limits, no digits read as 0.
int to_int(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        v = v * 10 + (s[i] - '0');
        if (v > INT_MAX) {
            v = static_cast<long long>(INT_MAX) + 1;
            break;
        }
    }
    if (neg) v = -v;
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// The domain an entry is filed under: the next hop of the path, lower
// case, without a trailing '.' (as the client compares it).
std::string next_hop(const std::string& path) {
    std::string d = lower(qn::path_next(path.c_str()));
    if (!d.empty() && d.back() == '.') d.pop_back();
    return d;
}

// Whether a domain's mail is held back until it asks for it (ETRN).
bool held(const std::string& domain) {
    for (int i = 0, n = qn::qnc_n(qn::M_SUSPEND_DOMAIN); i < n; i++) {
        const char* v = qn::qnc_sgetn(qn::M_SUSPEND_DOMAIN, i);
        if (v[0] && qn::lib_matchdom(v, domain)) return true;
    }
    return false;
}

// The next field of a recipient line: s begins with a blank, the field
// runs to the next blank.
bool field(std::string_view& s, std::string_view& out) {
    if (s.empty() || s[0] != ' ') return false;
    s.remove_prefix(1);
    size_t b = s.find(' ');
    if (b == std::string_view::npos) return false;
    out = s.substr(0, b);
    s.remove_prefix(b);
    return true;
}

// One recipient line as the index sees it.
struct Line {
    std::string dom;
    int rty = 0;
    int last = 0;
    int itmsize = 0;
};

// The value of a "fwd: " line, read as the envelope reader reads it (a line
// it would drop is dropped here too, so that the index never names a
// recipient the sender will not find).  false for such a line and for a
// recipient that is done: its status begins '2' (delivered) or '5'
// (failed), which no attempt may change.
bool parse_line(std::string_view v, Line& l) {
    size_t gt = v.find('>');
    if (gt == std::string_view::npos) return false;
    std::string path(v.substr(0, gt + 1));
    std::string_view rest = v.substr(gt + 1), rty, last, orcpt, notify;
    if (!field(rest, rty) || !field(rest, last) || !field(rest, orcpt) || !field(rest, notify))
        return false;
    if (rest.size() < 2 || rest[0] != ' ') return false;
    if (rest[1] == '2' || rest[1] == '5') return false;
    l.rty = to_int(rty);
    l.last = to_int(last);
    l.dom = next_hop(path);
    return true;
}

enum class Load { DUE, DOMAIN, EITHER };

void add_entry(const std::string& dom, int n, int rty, int last, int itmsize) {
    q_entry e;
    e.qfile = n;
    e.qdst = lower(dom);
    e.qrty = rty;
    e.busy = 0;
    e.itmsize = itmsize;
    e.time = last;
    Sched& q = Q();
    const int b = bucket_of(n);
    note_added(q, b, e.qdst);
    q.firstqs[static_cast<size_t>(b)].push_front(std::move(e));
}

int drop_entries(int n) {
    Sched& q = Q();
    const int b = bucket_of(n);
    int gone = 0;
    q.firstqs[static_cast<size_t>(b)].remove_if([&](const q_entry& e) {
        if (e.qfile != n) return false;
        note_removed(q, b, e.qdst);
        gone++;
        return true;
    });
    return gone;
}

// What an envelope says that loading needs, line by line.
struct Envelope {
    std::vector<Line> lines;
    int itmsize = 0, arrived = 0;
    void take(std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("itmsize: ")) {
            itmsize = to_int(line.substr(9));
        } else if (line.starts_with("arrived: ")) {
            arrived = to_int(line.substr(9));
        } else if (line.starts_with("fwd: ")) {
            Line l;
            if (!parse_line(line.substr(5), l)) return;
            l.itmsize = itmsize;
            lines.push_back(std::move(l));
        }
    }
};

int load_lines(int n, const Envelope& env, int tolerance, const std::string& domain, Load how);

// Reads the recipient lines of queue file n and loads those the rule
// allows: the entries loaded, -1 when the envelope cannot be opened.
int load_file(int n, int tolerance, const std::string& domain, Load how) {
    if (que_rewrite_pending(n)) return 0;
    qn::MonFile f(FOPEN_M(file_qidx(n), "re"));
    if (!f) return -1;
    Envelope env;
    std::vector<char> buf(QUE_LINE_MAX + 1);
    while (fgets(buf.data(), static_cast<int>(buf.size()), f.get())) {
        std::string_view line(buf.data(), strlen(buf.data()));
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
        } else if (!feof(f.get())) {
            int c;
            while ((c = fgetc(f.get())) != EOF && c != '\n') {
            }
        }
        env.take(line);
    }
    return load_lines(n, env, tolerance, domain, how);
}

int load_lines(int n, const Envelope& env, int tolerance, const std::string& domain, Load how) {
    const int S = que_retry_seconds(), L = que_attempt_limit(), T = que_hold_seconds();
    const long long now = qn::clock_now();
    const std::vector<Line>& lines = env.lines;
    const int arrived = env.arrived;
    int loaded = 0;
    for (const Line& l : lines) {
        bool take = false;
        int qrty = l.rty;
        if (how != Load::DUE && qn::match_wild_s(domain, l.dom)) take = true;
        if (!take && how != Load::DOMAIN) {
            take = static_cast<long long>(l.last) + S - now <= tolerance && l.rty >= 0;
            if (take && held(l.dom)) {
                // A line never tried is held from its arrival, not from the
                // epoch its empty last attempt would give.
                const long long since = l.last ? l.last : arrived;
                take = T != 0 && now - since >= T;
                qrty = L - 1;
            }
        }
        if (!take) continue;
        add_entry(l.dom, n, qrty, l.last, l.itmsize);
        loaded++;
    }
    return loaded;
}

// A file an ETRN scan finds loaded already gets its lines for the domain
// loaded too when none of its entries is for the domain (those lines may be
// held or not yet due) and none is being sent.
bool wants_reload(int n, const std::string& domain) {
    if (que_rewrite_pending(n)) return false;
    for (const q_entry& e : chain_of(n)) {
        if (e.qfile != n) continue;
        if (e.busy || qn::match_wild_s(domain, e.qdst)) return false;
    }
    return true;
}

Scan make_scan(const std::string& domain, int count) {
    Scan s;
    s.domain = domain;
    s.tag = domain.empty() ? "none" : qn::printable(domain.substr(0, kScanTagMax));
    s.count = count;
    s.start = qn::clock_now();
    return s;
}

// Walks one scan on: bounded, at most one pass's share.  true when the
// scan is over.
bool slice(Scan& s, bool bounded) {
    Sched& q = Q();
    int& cursor = s.domain.empty() ? q.lastscan : s.cursor;
    const int tolerance = que_retry_seconds() + QUE_LOAD_SLACK;
    const int M = que_max_queue();
    const long long t0 = qn::clock_ms();
    int loads = 0;
    while (s.steps < QUE_SCAN_STEPS) {
        if (qn::clock_now() - s.start > QUE_SCAN_SECONDS) {
            XMSG(4, "que_scan(%s) aborted as took too long \n", s.tag.c_str());
            return true;
        }
        if (bounded && (loads >= QUE_LOADS_PER_PASS || qn::clock_ms() - t0 > QUE_SLICE_MS))
            return false;
        cursor = cursor >= QUE_RESERVED || cursor < 1 ? 1 : cursor + 1;
        s.steps++;
        const int n = cursor;
        if (!que_query(n)) continue;
        int got = 0;
        if (!que_havegot(n)) {
            loads++;
            got = load_file(n, tolerance, s.domain, s.domain.empty() ? Load::DUE : Load::DOMAIN);
        } else if (!s.domain.empty() && wants_reload(n, s.domain)) {
            // Only the domain's lines are added: the entries already there
            // keep what they were given, such as another ETRN's due mark.
            loads++;
            got = load_file(n, tolerance, s.domain, Load::DOMAIN);
        } else {
            continue;
        }
        if (got > 0) s.count += got;
        if (s.count >= M) return true;
    }
    return true;
}

bool refused_domain(const std::string& d) { return d.size() <= 2 || d == "*"; }

int make_due(const std::string& domain) {
    Sched& q = Q();
    auto d = q.bydom.find(domain);
    if (d == q.bydom.end()) return 0;
    int n = 0;
    for (const auto& [b, count] : d->second)
        for (q_entry& e : q.firstqs[static_cast<size_t>(b)])
            if (e.qdst == domain) {
                e.time = 0;
                n++;
            }
    return n;
}

void row(int c, const q_entry& e, const char* state, int S, long long now) {
    long long next = static_cast<long long>(e.time) + S - now;
    if (next < 0) next = 0;
    XMSG(-c, "%05d %8d %10d %s %8d %s", e.qfile, e.qrty, static_cast<int>(next), state, e.itmsize,
         qn::printable(e.qdst).c_str());
}

void heading(int c) {
    XMSG(-c, "QFile Attempts TimeToNext Status  Size(k)  Domain");
    XMSG(-c, "%s", std::string(kDashes, '-').c_str());
}
}  // namespace

// --- parameters -----------------------------------------------------------------

int que_attempt_limit() {
    const int minutes = que_retry_seconds() / 60;
    long long limit;
    if (!qn::qnc_get(qn::M_MAX_RETRYTIME)[0]) {
        limit = 2880 / minutes;
    } else {
        const long long hours = std::clamp(qn::qnc_bget(qn::M_MAX_RETRYTIME), 0, 1000000);
        limit = hours * 60 / minutes + 1;
    }
    return static_cast<int>(std::clamp<long long>(limit, 1, INT_MAX));
}

int que_hold_seconds() {
    if (qn::qnc_n(qn::M_SUSPEND_DOMAIN) < 1) return 0;
    const int minutes = que_retry_seconds() / 60;
    long long t = qn::qnc_get(qn::M_SUSPEND_DOMAIN_TIMEOUT)[0]
                      ? qn::qnc_bget(qn::M_SUSPEND_DOMAIN_TIMEOUT)
                      : 2880;
    if (t < 1) return 0;
    if (t < minutes) t = minutes;
    return static_cast<int>(std::min<long long>(t * 60, INT_MAX));
}

int que_max_queue() { return std::clamp(qn::qnc_bget(qn::M_MAX_QUEUE), 100, QUE_RESERVED); }

int que_max_send_domain() {
    int d = qn::qnc_bget(qn::M_MAX_SEND_DOMAIN);
    // Every loop sends: each keeps to its share.
    return loops_share(d <= 0 ? 10 : d);
}

// --- loading and dropping ---------------------------------------------------------

void que_init(int reload) {
    Sched& q = Q();
    (void)reload;  // the entries own nothing beyond themselves
    clear_index(q);
    que_clearnums();
    q.lastscan = 0;
    q.periodic_on = false;
}

int que_readin(int n, int tolerance, const char* domain) {
    return load_file(n, tolerance, domain ? lower(domain) : std::string(),
                     domain ? Load::DOMAIN : Load::DUE);
}

int que_readin_text(int n, std::string_view envelope, int tolerance) {
    if (que_rewrite_pending(n)) return 0;
    Envelope env;
    while (!envelope.empty()) {
        const size_t lf = envelope.find('\n');
        std::string_view line = envelope.substr(0, lf);
        // Bounded as a line read from the file is.
        if (line.size() > QUE_LINE_MAX - 1) line = line.substr(0, QUE_LINE_MAX - 1);
        env.take(line);
        if (lf == std::string_view::npos) break;
        envelope.remove_prefix(lf + 1);
    }
    return load_lines(n, env, tolerance, std::string(), Load::DUE);
}

void que_reread_text(int n, std::string_view envelope) {
    drop_entries(n);
    que_readin_text(n, envelope, que_retry_seconds() + QUE_LOAD_SLACK);
}

void que_reread(int n, int nokill) {
    drop_entries(n);
    if (nokill == 1) que_readin(n, que_retry_seconds() + QUE_LOAD_SLACK, nullptr);
}

int que_scan(const char* domain) {
    Sched& q = Q();
    if (domain) {
        Scan s = make_scan(lower(domain), q.numint / 2);
        while (!slice(s, false)) {
        }
        return s.count;
    }
    // A worker's pairs are in the first loop's queue, which scans them.
    if (loops_many() && !loops_first()) return 0;
    if (q.periodic_on) {
        if (slice(q.periodic, true)) q.periodic_on = false;
        return q.periodic.count;
    }
    const time_t now = qn::clock_now();
    if (now - q.lastperiodic < QUE_SCAN_EVERY) return 0;
    q.lastperiodic = now;
    const int count = q.numint;
    const long long M = que_max_queue();
    if (2LL * count > 3 * M) {
        const int drop = static_cast<int>(count - 3 * M / 4);
        XMSG(2, "*** attempting prune of %d q entries", drop);
        que_prune(drop);
    }
    // Above the bound nothing is loaded until attempts and pruning bring
    // the entries down.
    if (4LL * count > 3 * M) return 0;
    q.periodic = make_scan("", count);
    q.periodic_on = !slice(q.periodic, true);
    if (q.periodic_on) qn::wake_now();
    return q.periodic.count;
}

int que_prune(int num) {
    Sched& q = Q();
    const int S = que_retry_seconds();
    const long long now = qn::clock_now();
    int W = QUE_PRUNE_WINDOW;
    for (;;) {
        for (auto it = q.filled.begin(); it != q.filled.end() && num > 0;) {
            const int b = *it++;  // the chain may leave the set
            q.firstqs[static_cast<size_t>(b)].remove_if([&](const q_entry& e) {
                if (num <= 0 || now - e.time > S - W) return false;
                num--;
                note_removed(q, b, e.qdst);
                return true;
            });
        }
        if (num <= 0 || W <= kPruneWindowMin) break;
        W /= 2;
    }
    return W;
}

// --- choosing ---------------------------------------------------------------------

int send_checktoomany(const char* domain) {
    if (!domain || !domain[0] || qn::lib_isme(domain)) return 0;
    const int D = que_max_send_domain();
    int count = 0;
    for (int i = 0; i < MAX_SEND_SLOTS; i++) {
        const Out* o = send_out(i);
        // A connection waiting for more mail is there to take it, not one more.
        if (o && o->state != S_FREE && o->state != S_IDLE &&
            qn::strcmpnc(o->dst.c_str(), domain) == 0)
            count++;
    }
    return count >= D ? 1 : 0;
}

int que_next(std::string& dst, int) {
    Sched& q = Q();
    const int S = que_retry_seconds();
    const long long now = qn::clock_now();
    int best = QUE_FIRST_BEST;
    const q_entry* choice = nullptr;
    int at = 0;
    // The per-domain limit reads every slot; ask once per domain and call.
    std::unordered_map<std::string, bool> limited;
    // The chains with entries, from nextbucket round to the one before it.
    const auto from = q.filled.lower_bound(q.nextbucket);
    auto it = from;
    for (bool wrapped = false; !(choice && best == 0);) {
        if (it == q.filled.end()) {
            if (wrapped || from == q.filled.begin()) break;
            it = q.filled.begin();
            wrapped = true;
        }
        if (wrapped && it == from) break;
        const int b = *it++;
        for (const q_entry& e : q.firstqs[static_cast<size_t>(b)]) {
            if (e.qrty >= best || e.busy || now - e.time < S) continue;
            auto it = limited.find(e.qdst);
            if (it == limited.end())
                it = limited.emplace(e.qdst, send_checktoomany(e.qdst.c_str()) != 0).first;
            if (it->second) continue;
            choice = &e;
            best = e.qrty;
            at = b;
            if (best == 0) break;
        }
    }
    if (!choice) return -1;
    q.nextbucket = (at + 1) % QUE_BUCKETS;
    dst = choice->qdst;
    return choice->qfile;
}

int que_shouldgo(const q_entry& e) {
    for (const q_entry& o : chain_of(e.qfile))
        if (o.qfile == e.qfile && o.qrty < e.qrty) return 0;
    return 1;
}

int que_nextdom(const char* dst, int ig) {
    if (!dst) return -1;
    const int S = que_retry_seconds();
    const long long now = qn::clock_now();
    int best = QUE_NEXTDOM_BEST;
    const q_entry* choice = nullptr;
    Sched& q = Q();
    auto d = q.bydom.find(dst);
    if (d == q.bydom.end()) return -1;
    // Called after every message of a reused connection: a first attempt
    // cannot be bettered, so the walk of a large queue ends there.
    for (auto it = d->second.begin(); it != d->second.end() && !(choice && best == 0); ++it)
        for (const q_entry& e : q.firstqs[static_cast<size_t>(it->first)]) {
            // An open connection is no reason to try a recipient before its
            // interval: a 4xx asked for a later attempt.
            if (e.qfile == ig || e.busy || e.qrty >= best || now - e.time < S || e.qdst != dst)
                continue;
            if (!que_shouldgo(e)) continue;
            choice = &e;
            best = e.qrty;
            if (best == 0) break;
        }
    return choice ? choice->qfile : -1;
}

int que_offers(int n, const char* dst) {
    if (!dst) return 0;
    const int S = que_retry_seconds();
    const long long now = qn::clock_now();
    for (const q_entry& e : chain_of(n))
        if (e.qfile == n && !e.busy && now - e.time >= S && e.qdst == dst && que_shouldgo(e))
            return 1;
    return 0;
}

void que_removenum(int n) {
    for (q_entry& e : chain_of(n))
        if (e.qfile == n) e.busy = 1;
}

int que_havegot(int n) {
    for (const q_entry& e : chain_of(n))
        if (e.qfile == n) return 1;
    return 0;
}

int que_numint() { return Q().numint; }

int que_busy(int n) {
    int r = 0;
    for (const q_entry& e : chain_of(n)) {
        if (e.qfile != n) continue;
        if (e.busy) return 2;
        r = 1;
    }
    return r;
}

int que_tryall() {
    Sched& q = Q();
    int n = 0;
    for (int b : q.filled)
        for (q_entry& e : q.firstqs[static_cast<size_t>(b)]) {
            if (e.qrty >= 1 && e.time != 0) e.qrty--;
            e.time = 0;
            n++;
        }
    return n;
}

// --- ETRN ---------------------------------------------------------------------------

int que_forcedom(const char* domain) {
    const std::string d = lower(domain ? domain : "");
    if (refused_domain(d)) return -1;
    que_scan(d.c_str());
    return make_due(d);
}

int que_forcedom_async(const char* domain, que_forcefn fn, int id, uint32_t gen) {
    Sched& q = Q();
    const std::string d = lower(domain ? domain : "");
    if (refused_domain(d)) return -1;
    if (static_cast<int>(q.force.size()) >= kForceWaitMax) {
        XMSG(4, "** Too many ETRN scans waiting; refused one for %s", qn::printable(d).c_str());
        return -2;
    }
    Scan s = make_scan(d, q.numint / 2);
    s.fn = fn;
    s.id = id;
    s.gen = gen;
    q.force.push_back(std::move(s));
    qn::wake_now();
    return 0;
}

void que_forcedom_withdraw(int id, uint32_t gen) {
    auto& f = Q().force;
    for (auto it = f.begin(); it != f.end();)
        it = it->id == id && it->gen == gen ? f.erase(it) : std::next(it);
}

int que_forcedom_waiting() { return static_cast<int>(Q().force.size()); }

// --- the loop -----------------------------------------------------------------------

void que_background() {
    Sched& q = Q();
    if (q.periodic_on && slice(q.periodic, true)) q.periodic_on = false;
    if (!q.force.empty()) {
        Scan& s = q.force.front();
        // The scan's clock starts when its turn comes, not when it queued.
        if (s.steps == 0) s.start = qn::clock_now();
        if (slice(s, true)) {
            Scan done = std::move(s);
            q.force.pop_front();
            const int count = make_due(done.domain);
            if (done.fn) done.fn(done.id, done.gen, count);
        }
    }
    que_rewrite_background();
    send_bounce_background();
    que_loops_background();
    if (q.periodic_on || !q.force.empty()) qn::wake_now();
}

// --- listings -----------------------------------------------------------------------

void que_show(int c) {
    if (c == -20) return;
    const int S = que_retry_seconds();
    const long long now = qn::clock_now();
    XMSG(-c, "%s", "");
    heading(c);
    bool any = false;
    const Sched& q = Q();
    for (int b : q.filled)
        for (const q_entry& e : q.firstqs[static_cast<size_t>(b)]) {
            row(c, e, e.busy ? "Busy" : "Waiting", S, now);
            any = true;
        }
    if (!any) XMSG(-c, "None");
    XMSG(-c, "%s", std::string(kDashes, '-').c_str());
    XMSG(-c, "%s", "");
}

void que_check(int c, int n) {
    if (c == -20) return;
    const int S = que_retry_seconds();
    const long long now = qn::clock_now();
    bool any = false;
    for (const q_entry& e : chain_of(n)) {
        if (e.qfile != n) continue;
        if (!any) heading(c);
        any = true;
        row(c, e, e.busy ? "Busy   " : "Waiting", S, now);
    }
    if (!any) XMSG(-c, "qfile %d not found", n);
}

// --- tests --------------------------------------------------------------------------

std::vector<q_entry> que_entries(int n) {
    std::vector<q_entry> out;
    for (const q_entry& e : chain_of(n))
        if (e.qfile == n) out.push_back(e);
    return out;
}

int que_scan_running() { return Q().periodic_on ? 1 : 0; }

void que_sched_reset_for_test() {
    Sched& q = Q();
    clear_index(q);
    q.lastscan = 0;
    q.nextbucket = 0;
    q.lastperiodic = 0;
    q.periodic_on = false;
    q.periodic = Scan{};
    q.force.clear();
}

}  // namespace mta
