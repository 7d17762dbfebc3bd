// sharedlimits.cpp - the mapped table of shared limit counts and its lock.
//
// Owns this process's mapping of the table (its header, the robust mutex
// and the four slot arrays after it), the loop the process counts as, and
// the pid that mapped it: a child forked without exec inherits the mapping
// but must not count, so the lock is refused in any other process.
// Slots are found by linear probing from the key's hash; a removal moves the
// later slots of the run back (no tombstones), marking a slot free before
// it is overwritten and used after, so that a process killed in the middle
// leaves at worst a slot that a lookup cannot reach or a duplicate, both of
// which the repair after EOWNERDEAD mends.
#include "quarnmta/engine/sharedlimits.h"

#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "quarnmta/engine/tcp.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_TCP;
constexpr uint64_t kMagic = 0x51524e4c494d5453ULL;  // "QRNLIMTS"
constexpr uint32_t kVersion = 2;
constexpr int kFixedSlots[LIMITS_TABLES] = {0, 8192, 16384, 8192};

struct Slot {
    uint64_t hash;
    uint32_t keylen;
    uint8_t used;
    char key[LIMITS_KEY_ROOM];
    LimitData d;
};

struct TableHead {
    int64_t state[LOOPS_MAX];
    int32_t used;
    int32_t cap;  // a power of two
    uint64_t offset;
    int32_t hand;  // the eviction sweep's clock hand
    int32_t pad;
};

struct Header {
    uint64_t magic;
    uint32_t version;
    int32_t loops;
    uint64_t size;
    pthread_mutex_t mu;
    TableHead t[LIMITS_TABLES];
};

struct Mapping {
    Header* h = nullptr;
    size_t size = 0;
    int loop = 0;
    pid_t pid = 0;
    bool lock_failed = false;  // said once
};

Mapping& M() {
    static Mapping m;
    return m;
}

int conn_slots(int loops) {
    int need = 2 * loops * MAX_CHANS, n = 1;
    while (n < need) n <<= 1;
    return n;
}

size_t layout(int loops, TableHead* heads) {
    size_t off = (sizeof(Header) + 63) & ~size_t{63};
    for (int t = 0; t < LIMITS_TABLES; t++) {
        const int cap = t == 0 ? conn_slots(loops) : kFixedSlots[t];
        if (heads) {
            heads[t].cap = cap;
            heads[t].offset = off;
            heads[t].used = 0;
        }
        off += static_cast<size_t>(cap) * sizeof(Slot);
    }
    return off;
}

Slot* slots(LimitTable t) {
    Header* h = M().h;
    return reinterpret_cast<Slot*>(reinterpret_cast<char*>(h) + h->t[int(t)].offset);
}

TableHead& head(LimitTable t) { return M().h->t[static_cast<int>(t)]; }

uint64_t hash_of(std::string_view key) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char b : key) h = (h ^ b) * 1099511628211ULL;
    return h;
}

bool matches(const Slot& s, uint64_t h, std::string_view key) {
    if (s.hash != h || s.keylen != key.size()) return false;
    const size_t n = std::min(key.size(), LIMITS_KEY_ROOM);
    return memcmp(s.key, key.data(), n) == 0;
}

// The slot of the key, or of the free slot that ends its run (-1 - index).
int probe(LimitTable t, uint64_t h, std::string_view key) {
    const Slot* s = slots(t);
    const int mask = head(t).cap - 1;
    int i = static_cast<int>(h & static_cast<uint64_t>(mask));
    for (int steps = 0; steps <= mask; steps++, i = (i + 1) & mask) {
        if (!s[i].used) return -1 - i;
        if (matches(s[i], h, key)) return i;
    }
    return -1 - head(t).cap;  // no free slot at all (never: one is always kept)
}

void fill(Slot& s, uint64_t h, std::string_view key, const LimitData& d) {
    __atomic_store_n(&s.used, 0, __ATOMIC_RELEASE);
    s.hash = h;
    s.keylen = static_cast<uint32_t>(key.size());
    memset(s.key, 0, sizeof s.key);
    memcpy(s.key, key.data(), std::min(key.size(), LIMITS_KEY_ROOM));
    s.d = d;
    __atomic_store_n(&s.used, 1, __ATOMIC_RELEASE);
}

// Puts every slot of the table where a lookup finds it, once.  Only after
// a process died holding the lock, so the copy it takes is no cost that
// matters.
void repair(LimitTable t) {
    Slot* s = slots(t);
    const int cap = head(t).cap;
    std::vector<Slot> kept;
    for (int i = 0; i < cap; i++) {
        if (!s[i].used) continue;
        // A short key carries all it is hashed from: a torn slot shows.
        if (s[i].keylen <= LIMITS_KEY_ROOM &&
            hash_of(std::string_view(s[i].key, s[i].keylen)) != s[i].hash)
            continue;
        kept.push_back(s[i]);
    }
    for (int i = 0; i < cap; i++) s[i].used = 0;
    head(t).used = 0;
    for (const Slot& k : kept) {
        const std::string_view key(k.key, std::min<size_t>(k.keylen, LIMITS_KEY_ROOM));
        const int mask = cap - 1;
        int at = static_cast<int>(k.hash & static_cast<uint64_t>(mask));
        bool dup = false;
        for (; s[at].used; at = (at + 1) & mask)
            if (s[at].hash == k.hash && s[at].keylen == k.keylen &&
                memcmp(s[at].key, key.data(), key.size()) == 0)
                dup = true;
        // Of a duplicate the first stays.
        if (dup || head(t).used >= cap - 1) continue;
        s[at] = k;
        head(t).used++;
    }
}

void unmap() {
    Mapping& m = M();
    if (m.h) munmap(m.h, m.size);
    m = Mapping{};
}

bool map_fd(int fd, size_t size, int loop) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    unmap();
    Mapping& m = M();
    m.h = static_cast<Header*>(p);
    m.size = size;
    m.loop = loop;
    m.pid = getpid();
    return true;
}

}  // namespace

int limits_capacity(LimitTable t) { return M().h ? head(t).cap : 0; }

int limits_shared_create(int loops) {
    if (loops < 1 || loops > LOOPS_MAX) {
        errno = EINVAL;
        return -1;
    }
    TableHead heads[LIMITS_TABLES] = {};
    const size_t size = layout(loops, heads);
    int fd = memfd_create("quarnmta-limits", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 || !map_fd(fd, size, 0)) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // The file is zeros: every slot free, every count 0.
    Header* h = M().h;
    h->loops = loops;
    h->size = size;
    h->version = kVersion;
    memcpy(h->t, heads, sizeof heads);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    const int rc = pthread_mutex_init(&h->mu, &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0) {
        unmap();
        close(fd);
        errno = rc;
        return -1;
    }
    __atomic_store_n(&h->magic, kMagic, __ATOMIC_RELEASE);
    return fd;
}

bool limits_shared_attach(int fd, int loop) {
    struct stat st {};
    if (loop < 0 || loop >= LOOPS_MAX || fstat(fd, &st) != 0 ||
        st.st_size < static_cast<off_t>(sizeof(Header)))
        return false;
    const size_t size = static_cast<size_t>(st.st_size);
    Mapping old = M();
    M() = Mapping{};
    if (!map_fd(fd, size, loop)) {
        M() = old;
        return false;
    }
    const Header* h = M().h;
    const bool ok = h->magic == kMagic && h->version == kVersion && h->loops >= 1 &&
                    h->loops <= LOOPS_MAX && loop < h->loops && h->size == size &&
                    layout(h->loops, nullptr) == size;
    if (!ok) {
        unmap();
        M() = old;
        return false;
    }
    if (old.h) munmap(old.h, old.size);
    return true;
}

void limits_shared_detach() { unmap(); }

bool limits_shared_on() { return M().h != nullptr && M().pid == getpid(); }

bool limits_locked_raw(limits_txfn fn, void* ctx) {
    Mapping& m = M();
    if (!m.h || m.pid != getpid()) return false;
    int rc = pthread_mutex_lock(&m.h->mu);
    bool repaired = false;
    if (rc == EOWNERDEAD) {
        for (int t = 0; t < LIMITS_TABLES; t++) repair(static_cast<LimitTable>(t));
        pthread_mutex_consistent(&m.h->mu);
        repaired = true;
    } else if (rc != 0) {
        // Such a lock stays broken (ENOTRECOVERABLE: a repair was not
        // finished): every later call fails alike, so it is said once.
        if (!m.lock_failed) {
            m.lock_failed = true;
            XMSG(4,
                 "*** Error *** Shared limit table cannot be locked: %s; the limits shared by "
                 "all loops are off for this run, each loop checks its own clients only",
                 strerror(rc));
        }
        return false;
    }
    LimitTx tx;
    fn(ctx, tx);
    pthread_mutex_unlock(&m.h->mu);
    if (repaired) XMSG(4, "** Shared limit table repaired: a loop ended holding its lock");
    return true;
}

void limits_loop_ended(int k) {
    if (k < 0 || k >= LOOPS_MAX) return;
    limits_locked([k](LimitTx& tx) {
        tx.state(LimitTable::Conn, k) = 0;
        tx.each(LimitTable::Conn, [k](LimitData& d) { d.v[k] = 0; });
        tx.erase_if(LimitTable::Conn, [](const LimitData& d) {
            for (int32_t n : d.v)
                if (n) return false;
            return true;
        });
    });
}

// --- the transaction ---------------------------------------------------------

LimitData* LimitTx::find(LimitTable t, std::string_view key) {
    const int i = probe(t, hash_of(key), key);
    return i >= 0 ? &slots(t)[i].d : nullptr;
}

LimitData* LimitTx::insert(LimitTable t, std::string_view key, int32_t tag, bool* created) {
    const uint64_t h = hash_of(key);
    const int i = probe(t, h, key);
    if (created) *created = false;
    if (i >= 0) return &slots(t)[i].d;
    // One slot stays free, so that every probe ends.
    if (head(t).used >= head(t).cap - 1 || -1 - i >= head(t).cap) return nullptr;
    Slot& s = slots(t)[-1 - i];
    LimitData d;
    d.tag = tag;
    fill(s, h, key, d);
    head(t).used++;
    if (created) *created = true;
    return &s.d;
}

bool LimitTx::erase(LimitTable t, std::string_view key) {
    const int i = probe(t, hash_of(key), key);
    if (i < 0) return false;
    erase_at(t, i);
    return true;
}

void LimitTx::erase_at(LimitTable t, int i) {
    Slot* s = slots(t);
    const int mask = head(t).cap - 1;
    // The later slots of the run move back over the hole unless their own
    // home lies (cyclically) after the hole and up to where they are.
    for (int j = (i + 1) & mask; s[j].used; j = (j + 1) & mask) {
        const int k = static_cast<int>(s[j].hash & static_cast<uint64_t>(mask));
        const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (stays) continue;
        Slot& to = s[i];
        __atomic_store_n(&to.used, 0, __ATOMIC_RELEASE);
        to.hash = s[j].hash;
        to.keylen = s[j].keylen;
        memcpy(to.key, s[j].key, sizeof to.key);
        to.d = s[j].d;
        __atomic_store_n(&to.used, 1, __ATOMIC_RELEASE);
        i = j;
    }
    __atomic_store_n(&s[i].used, 0, __ATOMIC_RELEASE);
    head(t).used--;
}

void LimitTx::erase(LimitTable t, const LimitData* d) {
    const Slot* s = slots(t);
    const auto i = (reinterpret_cast<const char*>(d) - reinterpret_cast<const char*>(s)) /
                   static_cast<ptrdiff_t>(sizeof(Slot));
    if (i >= 0 && i < head(t).cap && &s[i].d == d && s[i].used) erase_at(t, static_cast<int>(i));
}

int& LimitTx::hand(LimitTable t) { return head(t).hand; }

LimitData* LimitTx::at(LimitTable t, int i) {
    Slot& s = slots(t)[i];
    return s.used ? &s.d : nullptr;
}

int LimitTx::used(LimitTable t) const { return head(t).used; }
int64_t& LimitTx::state(LimitTable t, int i) { return head(t).state[i]; }
int LimitTx::loops() const { return M().h->loops; }
int LimitTx::self() const { return M().loop; }

// --- live connections ----------------------------------------------------------

ConnAnswer limits_conn_admit(std::string_view ip, int others, int peraddr, int local_total,
                             int total_max) {
    ConnAnswer a;
    const bool locked = limits_locked([&](LimitTx& tx) {
        const int me = tx.self();
        LimitData* d = tx.find(LimitTable::Conn, ip);
        int total = local_total;
        for (int k = 0; k < tx.loops(); k++) {
            if (k == me) continue;
            total += static_cast<int>(tx.state(LimitTable::Conn, k));
            if (d) others += d->v[k];
        }
        a.total = total;
        if (peraddr >= 0 && others > peraddr) {
            a.verdict = ConnVerdict::PERADDR;
            return;
        }
        if (total_max >= 0 && total >= total_max) {
            a.verdict = ConnVerdict::TABLE;
            return;
        }
        if (!d) d = tx.insert(LimitTable::Conn, ip, 0);
        if (!d) {
            a.verdict = ConnVerdict::FULL;
            return;
        }
        d->v[me]++;
        tx.state(LimitTable::Conn, me)++;
        a.counted = true;
    });
    // A lock that cannot be had (no table here) leaves the loop's own check,
    // made before, to decide: it must not refuse everyone.
    if (!locked) a.verdict = ConnVerdict::OK;
    return a;
}

void limits_conn_release(std::string_view ip) {
    limits_locked([ip](LimitTx& tx) {
        const int me = tx.self();
        int64_t& total = tx.state(LimitTable::Conn, me);
        if (total > 0) total--;
        LimitData* d = tx.find(LimitTable::Conn, ip);
        if (!d) return;
        if (d->v[me] > 0) d->v[me]--;
        for (int32_t n : d->v)
            if (n) return;
        tx.erase(LimitTable::Conn, ip);
    });
}

}  // namespace mta
