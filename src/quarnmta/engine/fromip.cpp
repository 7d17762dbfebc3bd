// fromip.cpp - per-client hourly recipient counts and their limits.
//
// Owns the table of clients (100 hash buckets of entries keyed by the
// client's name or IP text), the limits taken from the settings, the pruning
// position and the time of the last ageing.  The end of data adds a message's
// recipients, the connection rules and DATA test the client against its
// limits, and the housekeeping ages the counts every hour; the table lives
// for the process and a reload does not clear it.  With more than one loop
// the counts are those of the shared table (engine/sharedlimits.h), one per
// client for all loops, pruned by the same buckets; each loop keeps its own
// limits from the settings, and only the first loop ages the counts.
#include "quarnmta/engine/fromip.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/match.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/sharedlimits.h"
#include "shared/clock.h"

namespace mta {

namespace {

constexpr int kLogModule = qn::LM_FROMIP;
constexpr int kCountCap = INT_MAX / 2;  // counts stop growing here

void init_guard(char* g) {
    memset(g, 1, FROMIP_GUARD - 1);
    g[FROMIP_GUARD - 1] = 0;
}

FromipState& S() { return fromip_state(); }

// Notices a write over a guard area and logs what was written there.
void check_guard(char* g) {
    if (g[0] == 1) return;
    for (int i = 0; i < FROMIP_GUARD; i++)
        if (g[i] == 1) {
            g[i] = 0;
            break;
        }
    std::string text(g, strnlen(g, FROMIP_GUARD - 1));
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
    XMSG(4, "** ERROR ** fromip data has been overwritten by %s", text.c_str());
}

const char* key_of(const char* address, const char* ip) {
    if (address && *address) return address;
    return ip ? ip : "";
}

Entry* find(const char* key) {
    for (Entry& e : S().fromtable[fromip_bucket(key)])
        if (e.address == key) return &e;
    return nullptr;
}

// The limit of a client: the first value "N pattern" whose pattern matches
// its IP, else the global limit.
int limit_for(int id, int global, const char* ip) {
    int n = qn::qnc_n(id);
    for (int i = 0; i < n; i++) {
        const char* v = qn::qnc_sgetn(id, i);
        const char* p = v;
        while (*p >= '0' && *p <= '9') p++;
        if (p == v || *p != ' ') continue;
        while (*p == ' ') p++;
        if (!*p) continue;
        if (qn::lib_matchip(p, ip)) return atoi(v);
    }
    return global;
}

bool exempt(int id, const char* name, const char* ip) {
    int n = qn::qnc_n(id);
    for (int i = 0; i < n; i++) {
        const char* v = qn::qnc_sgetn(id, i);
        if (!*v) continue;
        if (qn::match_wild_s(v, name)) return true;
        if (strcmp(name, ip) != 0 && qn::match_wild_s(v, ip)) return true;
    }
    return false;
}

// The number at the start of the first value; 0 (or less, which would turn
// the hourly ageing into growth) means the default.
int setting_limit(int id) {
    int v = atoi(qn::qnc_get(id));
    return v > 0 ? v : FROMIP_DEFAULT_MAX;
}

bool shared() { return loops_many() && limits_shared_on(); }

constexpr LimitTable kTable = LimitTable::Fromip;

// The shared table's pruning: whole buckets, as below, from the shared
// position.  Under the lock.
void prune_shared(LimitTx& tx) {
    int64_t& pos = tx.state(kTable, 0);
    for (int steps = 0; tx.used(kTable) >= FROMIP_PRUNE_TO && steps < 2 * FROMIP_BUCKETS; steps++) {
        const int32_t b = static_cast<int32_t>(pos);
        tx.erase_if(kTable, [b](const LimitData& d) { return d.tag == b; });
        pos = (pos + 1) % FROMIP_BUCKETS;
    }
}

int add_shared(const char* key, int n, int remote) {
    const int bucket = fromip_bucket(key);
    int pruned = -1;
    limits_locked([&](LimitTx& tx) {
        LimitData* d = tx.find(kTable, key);
        if (!d) {
            if (tx.used(kTable) + 1 > FROMIP_PRUNE_ABOVE) {
                prune_shared(tx);
                pruned = tx.used(kTable) + 1;
            }
            d = tx.insert(kTable, key, bucket);
            if (!d) return;
        }
        int32_t& count = d->v[remote ? 1 : 0];
        count = n > kCountCap - count ? kCountCap : count + n;
    });
    if (pruned >= 0) XMSG(2, "** Pruning fromip table %d\n", pruned);
    return 0;
}

// The counts of key, or false when it has none.
bool get_shared(const char* key, Entry& out) {
    bool found = false;
    limits_locked([&](LimitTx& tx) {
        if (const LimitData* d = tx.find(kTable, key)) {
            out.n = d->v[0];
            out.nrem = d->v[1];
            found = true;
        }
    });
    if (found) out.address = key;
    return found;
}

}  // namespace

FromipState& fromip_state() {
    static FromipState s;
    static bool ready = [] {
        init_guard(s.guard1);
        init_guard(s.guard2);
        return true;
    }();
    (void)ready;
    return s;
}

int fromip_bucket(const char* key) {
    int sum = 0;
    for (const char* p = key ? key : ""; *p; p++) sum += static_cast<signed char>(*p);
    return abs(sum % FROMIP_BUCKETS);
}

void fromip_init() {
    FromipState& s = S();
    for (auto& b : s.fromtable) b.clear();
    init_guard(s.guard1);
    init_guard(s.guard2);
    s.fromtot = 0;
    s.maxip = FROMIP_START_MAX;
    s.maxiprem = FROMIP_START_MAX;
    s.prune_pos = 0;
    s.last_age = 0;
}

int fromip_check(const char* address, const char* ip, int loc, int rem) {
    const char* name = key_of(address, ip);
    const char* addr = ip ? ip : "";
    FromipState& s = S();
    int lmax = limit_for(qn::M_FROMIP_MAX, s.maxip, addr);
    int rmax = limit_for(qn::M_FROMIP_MAX_REMOTE, s.maxiprem, addr);
    if (!exempt(qn::M_FROMIP_NOLIMIT, name, addr) && loc > lmax) return FROMIP_OVER_LOCAL;
    if (!exempt(qn::M_FROMIP_NOLIMIT_REMOTE, name, addr) && rem > rmax) return FROMIP_OVER_REMOTE;
    return FROMIP_WITHIN;
}

int fromip_add(const char* address, const char* ip, int n, int remote) {
    FromipState& s = S();
    check_guard(s.guard1);
    check_guard(s.guard2);
    const char* key = key_of(address, ip);
    if (!*key) return 0;
    if (shared()) {
        if (n > 0) return add_shared(key, n, remote);
        Entry e;
        if (n < 0 || !get_shared(key, e)) return n < 0 ? 0 : FROMIP_WITHIN;
        return fromip_check(key, ip, e.n, e.nrem);
    }
    if (n == 0) {
        const Entry* e = find(key);
        if (!e) return FROMIP_WITHIN;
        return fromip_check(key, ip, e->n, e->nrem);
    }
    if (n < 0) return 0;
    Entry* e = find(key);
    if (!e) {
        s.fromtot++;
        if (s.fromtot > FROMIP_PRUNE_ABOVE) {
            fromip_prune();
            XMSG(2, "** Pruning fromip table %d\n", s.fromtot);
        }
        auto& b = s.fromtable[fromip_bucket(key)];
        b.push_front(Entry{key, 0, 0});
        e = &b.front();
    }
    int& count = remote ? e->nrem : e->n;
    count = n > kCountCap - count ? kCountCap : count + n;
    return 0;
}

void fromip_prune() {
    if (shared()) {
        limits_locked([](LimitTx& tx) { prune_shared(tx); });
        return;
    }
    FromipState& s = S();
    // Whole buckets go, one after the other from where the last pruning
    // stopped; at most two rounds, although one always suffices.
    for (int steps = 0; s.fromtot >= FROMIP_PRUNE_TO && steps < 2 * FROMIP_BUCKETS; steps++) {
        auto& b = s.fromtable[s.prune_pos];
        int k = 0;
        for (auto it = b.begin(); it != b.end(); ++it) k++;
        b.clear();
        s.fromtot -= k;
        s.prune_pos = (s.prune_pos + 1) % FROMIP_BUCKETS;
    }
}

void fromip_age() {
    FromipState& s = S();
    s.maxip = setting_limit(qn::M_FROMIP_MAX);
    s.maxiprem = setting_limit(qn::M_FROMIP_MAX_REMOTE);
    if (shared() && !loops_first()) return;
    time_t t = qn::clock_now();
    if (t - s.last_age < FROMIP_AGE_EVERY) return;
    s.last_age = t;
    XMSG(2, "** Aging fromip data\n");
    if (shared()) {
        const int lmax = s.maxip, rmax = s.maxiprem;
        limits_locked([lmax, rmax](LimitTx& tx) {
            tx.each(kTable, [lmax, rmax](LimitData& d) {
                d.v[0] = d.v[0] > lmax ? d.v[0] - lmax : 0;
                d.v[1] = d.v[1] > rmax ? d.v[1] - rmax : 0;
            });
        });
        return;
    }
    for (auto& b : s.fromtable)
        for (Entry& e : b) {
            e.n = e.n > s.maxip ? e.n - s.maxip : 0;
            e.nrem = e.nrem > s.maxiprem ? e.nrem - s.maxiprem : 0;
        }
}

const Entry* fromip_find(const char* address) {
    if (address && shared()) {
        // A copy: the shared counts move under other loops.
        static Entry copy;
        return get_shared(address, copy) ? &copy : nullptr;
    }
    return address ? find(address) : nullptr;
}

}  // namespace mta
