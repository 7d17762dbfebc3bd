// queue_loops.cpp - the queue when the server runs as more than one loop.
//
// The first loop keeps the queue: its set of numbers, its index, its
// sending.  A worker writes and syncs its pairs itself, under numbers of
// its own class (number % loops == its index), and once they are on disk
// tells the first loop their numbers in one message; it then forgets them.
// The first loop adopts each number as if it had written the pair: into
// the set, its lines loaded, the sender told.  A number is adopted only
// when it is of the sender's class, not known already and its two files
// are on disk, so a late, repeated or stray message changes nothing.
//
// A worker that ends may have pairs on disk it never reported (it died
// between its directory sync and its message).  The first loop then walks
// that worker's class, a slice of numbers per pass, and adopts the pairs
// it does not know.  The walk looks each number up by name instead of
// listing the directory, so no pass reads more than a bounded number of
// names, however large the queue directory.
//
// The first loop sends most pairs, and the workers wrote them.  A sent
// pair's files become spares (queue_internal.h), which only a writer of
// that directory's numbers uses, so the files of worker k's pairs are
// renamed to spares by the first loop and handed to k in a message at the
// end of the pass: k writes its next pairs over them, and no loop makes or
// frees files per message.  Were they left to the first loop, every worker
// would make new files while the first loop freed as many, and the file
// system's search for a free inode among ones freed lately is costly.  The
// first loop keeps the names it handed each worker lately; when the worker
// ends, those that still exist are removed (a worker's stock dies with it).
//
// Each worker shows the queue's count as the first loop last published
// it: the first loop sends it to every worker when it has changed, at most
// once a second, and once every few seconds whatever happens so that a
// worker started again hears it too.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/monitor.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/queue/bounce.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "quarnmta/queue/send.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_QUEUE;
constexpr int kRescanPerPass = 2000;  // numbers of a dead worker's class looked up per pass
constexpr int kPublishEvery = 5;      // seconds: the count is sent again at least this often
constexpr char kReplyCount = 'Q';     // a Reply carrying the queue's count
constexpr char kReplyEtrn = 'E';      // a Reply answering an ETRN
constexpr char kReplySpares = 'S';    // a Reply handing spare files over
// The names handed to a worker that are kept to remove when it ends: as
// many as its stocks can hold (kSparesPerDir in each queue directory).
constexpr size_t kGivenKept = static_cast<size_t>(kSparesPerDir) * 100;

// One spare file handed over: "qspare_<pid>_<serial>" in the directory of
// pair n.
struct GivenSpare {
    int32_t n = 0;
    int32_t unused = 0;
    int64_t serial = 0;
    int64_t size = -1;
};
static_assert(sizeof(GivenSpare) == 24);
constexpr size_t kSparesPerMsg = (LOOPS_MSG_MAX - 1 - sizeof(int32_t)) / sizeof(GivenSpare);
constexpr size_t kNumbersPerMsg = (LOOPS_MSG_MAX / sizeof(int32_t));

struct Rescan {
    int loop = 0;
    int count = 1;  // the loops in force when it started
    int next = 0;   // the next number to look up
};

struct Later {
    int from = 0, n = 0, count = 1;
    bool operator==(const Later&) const = default;
};

struct LoopsQueue {
    std::vector<int> outgoing;  // a worker's pairs on disk, not yet reported
    std::deque<Rescan> rescans;
    std::vector<Later> later;  // numbers reported while an earlier pair's removal ran
    int published = 0;         // a worker: the count as the first loop sent it
    int sent = -1;             // the first loop: the count last sent
    long long sent_at = 0;
    que_etrn_replyfn etrn_reply = nullptr;
    // The first loop: spares to hand to each worker at the end of the pass,
    // and those handed lately (by worker index).
    std::vector<std::vector<GivenSpare>> give;
    std::vector<std::deque<GivenSpare>> given;
    // A worker: the pairs it sends first, each with when it joined and
    // whether a send slot has had it.
    struct Fresh {
        int n = 0;
        long long since = 0;
        bool tried = false;
    };
    std::vector<Fresh> fresh;
    bool sends = true;
    long long wait_ms = kFirstTryMs;
};

LoopsQueue& L() {
    static LoopsQueue u;
    return u;
}

bool on_disk(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_worker() { return loops_many() && !loops_first(); }

// Adopts one number; false when it is refused or known.
bool adopt_one(int n, int from, int count) {
    QueFiles& q = que_files();
    if (n < 1 || n >= QUE_RESERVED || count < 2 || from < 1 || n % count != from) {
        XMSG(4, "*** Warning *** Loop %d reported qfile %d, which is not of its numbers", from, n);
        return false;
    }
    if (q.inset[n] || q.busy[n] || q.held[n]) return false;
    if (q.going[n] || que_rewrite_pending(n)) {
        // The files of an earlier pair of the number are gone (or the
        // worker would not have taken it) but their removal has not been
        // heard of here yet: the new pair joins once it has.
        auto& later = L().later;
        const Later l{from, n, count};
        if (std::find(later.begin(), later.end(), l) == later.end()) later.push_back(l);
        return false;
    }
    if (!on_disk(que_path(n, ".idx")) || !on_disk(que_path(n, ".itm"))) {
        XMSG(4, "*** Warning *** Loop %d reported qfile %d, whose files are not there", from, n);
        return false;
    }
    q.absent[n] = false;
    if (que_readin(n, que_retry_seconds() + QUE_LOAD_SLACK, nullptr) < 0)
        XMSG(4, "*** Warning *** qfile %d is written but could not be loaded", n);
    que_remember(n);
    send_queued(n);
    return true;
}

void on_queue_msg(int from, const void* data, size_t len, int fd) {
    if (fd >= 0) close(fd);
    std::vector<int> nums(len / sizeof(int32_t));
    for (size_t i = 0; i < nums.size(); i++) {
        int32_t v;
        memcpy(&v, static_cast<const char*>(data) + i * sizeof v, sizeof v);
        nums[i] = v;
    }
    que_adopt_from(from, loops_count(), nums);
}

void on_spares(const char* p, size_t len);

void on_reply(int, const void* data, size_t len, int fd) {
    if (fd >= 0) close(fd);
    const char* p = static_cast<const char*>(data);
    if (len == 1 + sizeof(int32_t) && p[0] == kReplyCount) {
        int32_t v;
        memcpy(&v, p + 1, sizeof v);
        L().published = std::max(0, static_cast<int>(v));
        return;
    }
    if (len >= 1 && p[0] == kReplySpares) {
        on_spares(p + 1, len - 1);
        return;
    }
    if (len >= 1 && p[0] == kReplyEtrn && L().etrn_reply) {
        L().etrn_reply(p + 1, len - 1);
        return;
    }
    XMSG(4, "*** Warning *** A reply from the first loop of unknown kind (%zu bytes) dropped", len);
}

void on_spares(const char* p, size_t len) {
    std::vector<SpareGift> gifts;
    if (!que_spares_decode(p, len, loops_count(), loops_index(), gifts)) {
        XMSG(4, "*** Warning *** Spare files from the first loop of a bad length (%zu) dropped",
             len);
        return;
    }
    for (const SpareGift& g : gifts) que_add_spare(g.n, que_dir(g.n) + g.name, g.size);
}

void drop_spare(const GivenSpare& g) {
    const int fd = que_dirfd(g.n);
    if (fd < 0) return;
    sync_unlink(
        fd, que_spare_prefix() + std::to_string(g.serial), [](int, uint32_t, int) {}, 0, 0);
}

// The spares of the pass go to their workers; those that cannot be sent
// are removed.
void give_spares() {
    LoopsQueue& u = L();
    for (size_t k = 1; k < u.give.size(); k++) {
        std::vector<GivenSpare>& out = u.give[k];
        for (size_t at = 0; at < out.size(); at += kSparesPerMsg) {
            const size_t m = std::min(kSparesPerMsg, out.size() - at);
            std::string msg(1, kReplySpares);
            const int32_t pid = static_cast<int32_t>(getpid());
            msg.append(reinterpret_cast<const char*>(&pid), sizeof pid);
            msg.append(reinterpret_cast<const char*>(out.data() + at), m * sizeof(GivenSpare));
            const bool sent =
                loops_send(static_cast<int>(k), LoopMsg::Reply, msg.data(), msg.size());
            for (size_t i = at; i < at + m; i++) {
                if (!sent) {
                    drop_spare(out[i]);
                    continue;
                }
                std::deque<GivenSpare>& kept = u.given[k];
                kept.push_back(out[i]);
                if (kept.size() > kGivenKept) kept.pop_front();
            }
        }
        out.clear();
    }
}

// A worker's pairs whose first attempt is over, which have nothing due now
// (a domain held back for its ETRN) or which waited too long for a send
// slot, leave its queue for the first loop's: their files are final (no
// slot has them, no rewrite or report is on its way to disk).  Those the
// attempt sent have left the set already.
void pass_on_fresh() {
    std::vector<LoopsQueue::Fresh>& fresh = L().fresh;
    if (fresh.empty()) return;
    QueFiles& q = que_files();
    const long long now = qn::clock_ms();
    long long next = qn::kWakeNever;
    size_t kept = 0;
    for (LoopsQueue::Fresh& f : fresh) {
        if (!q.inset[f.n]) continue;
        const int lines = que_busy(f.n);  // 2: a slot has it; 0: nothing due (held back)
        const bool busy =
            lines == 2 || que_rewrite_pending(f.n) || send_bounce_pending(f.n) || q.going[f.n];
        f.tried = f.tried || busy;
        if (busy || (!f.tried && lines != 0 && now - f.since < L().wait_ms)) {
            if (!busy) next = std::min(next, f.since + L().wait_ms);
            fresh[kept++] = f;
            continue;
        }
        que_reread(f.n, 0);
        que_forget(f.n);
        que_handover_note(f.n);
    }
    fresh.resize(kept);
    que_handover_flush();
    if (next != qn::kWakeNever) qn::wake_at(next);
}

void on_worker_end(int k) {
    LoopsQueue& u = L();
    if (static_cast<size_t>(k) < u.given.size()) {
        for (const GivenSpare& g : u.given[static_cast<size_t>(k)]) drop_spare(g);
        u.given[static_cast<size_t>(k)].clear();
    }
    que_rescan_loop(k, loops_count());
}

void publish_count() {
    const int count = que_files().count;
    const long long now = qn::clock_now();
    if (count == L().sent ? now - L().sent_at < kPublishEvery : now == L().sent_at) return;
    char msg[1 + sizeof(int32_t)];
    msg[0] = kReplyCount;
    const int32_t v = count;
    memcpy(msg + 1, &v, sizeof v);
    for (int k = 1; k < loops_count(); k++) loops_send(k, LoopMsg::Reply, msg, sizeof msg);
    L().sent = count;
    L().sent_at = now;
}

}  // namespace

int que_scratch() { return is_worker() ? QUE_RESERVED + loops_index() : QUE_RESERVED; }

bool que_handover() { return is_worker(); }

void que_handover_note(int n) { L().outgoing.push_back(n); }

void que_handover_flush() {
    std::vector<int>& out = L().outgoing;
    if (out.empty()) return;
    for (size_t at = 0; at < out.size(); at += kNumbersPerMsg) {
        const size_t k = std::min(kNumbersPerMsg, out.size() - at);
        std::vector<int32_t> buf(out.begin() + static_cast<long>(at),
                                 out.begin() + static_cast<long>(at + k));
        if (!loops_send(0, LoopMsg::Queue, buf.data(), k * sizeof(int32_t))) {
            // On disk all the same: the first loop finds them when it
            // sees this loop end, or at its next start.
            for (int32_t n : buf)
                XMSG(4, "*** Error *** qfile %d is on disk but the first loop could not be told",
                     static_cast<int>(n));
        }
    }
    out.clear();
}

bool que_spares_decode(const void* data, size_t len, int count, int index,
                       std::vector<SpareGift>& out) {
    const char* p = static_cast<const char*>(data);
    int32_t pid;
    out.clear();
    if (!p || len < sizeof pid || (len - sizeof pid) % sizeof(GivenSpare) != 0) return false;
    memcpy(&pid, p, sizeof pid);
    if (pid <= 0 || count < 2) return true;
    const std::string prefix = "qspare_" + std::to_string(pid) + "_";
    for (size_t at = sizeof pid; at < len; at += sizeof(GivenSpare)) {
        GivenSpare g;
        memcpy(&g, p + at, sizeof g);
        if (g.n < 1 || g.n >= QUE_RESERVED || g.serial < 1 || g.n % count != index) continue;
        out.push_back(
            SpareGift{g.n, prefix + std::to_string(g.serial),
                      g.size < 0 || g.size > kSpareMaxBytes ? -1 : static_cast<long>(g.size)});
    }
    return true;
}

int que_spare_owner(int n) {
    if (!loops_many() || !loops_first()) return 0;
    const int k = n % loops_count();
    return k != 0 && loops_up(k) ? k : 0;
}

void que_give_spare(int k, int n, long long serial, long size) {
    LoopsQueue& u = L();
    if (k < 1 || k >= loops_count()) return;
    if (u.give.size() < static_cast<size_t>(loops_count())) {
        u.give.resize(static_cast<size_t>(loops_count()));
        u.given.resize(static_cast<size_t>(loops_count()));
    }
    u.give[static_cast<size_t>(k)].push_back(GivenSpare{n, 0, serial, size});
    qn::wake_now();
}

int que_adopt_from(int from, int count, const std::vector<int>& numbers) {
    int adopted = 0;
    for (int n : numbers) adopted += adopt_one(n, from, count) ? 1 : 0;
    if (adopted > 0) XMSG(2, "** Loop %d handed over %d qfiles", from, adopted);
    return adopted;
}

void que_rescan_loop(int k, int count) {
    if (k < 1 || count < 2 || k >= count) return;
    for (const Rescan& r : L().rescans)
        if (r.loop == k && r.next == k) return;  // one not yet begun covers it
    L().rescans.push_back(Rescan{k, count, k});
    qn::wake_now();
}

int que_rescan_step() {
    std::deque<Rescan>& rs = L().rescans;
    if (rs.empty()) return 0;
    Rescan& r = rs.front();
    QueFiles& q = que_files();
    int adopted = 0;
    for (int looked = 0; looked < kRescanPerPass && r.next < QUE_RESERVED; r.next += r.count) {
        const int n = r.next;
        if (q.inset[n] || q.busy[n] || q.held[n]) continue;
        looked++;
        if (!on_disk(que_path(n, ".idx"))) continue;
        if (adopt_one(n, r.loop, r.count)) {
            XMSG(4, "** qfile %d of loop %d, never reported, joins the queue", n, r.loop);
            adopted++;
        }
    }
    if (r.next >= QUE_RESERVED) rs.pop_front();
    if (!rs.empty()) qn::wake_now();
    return adopted;
}

int que_rescans_waiting() { return static_cast<int>(L().rescans.size()); }

bool que_rescanning(int k) {
    for (const Rescan& r : L().rescans)
        if (r.loop == k) return true;
    return false;
}

int que_adopt_later() {
    if (L().later.empty()) return 0;
    std::vector<Later> now;
    now.swap(L().later);
    int adopted = 0;
    for (const Later& l : now) adopted += adopt_one(l.n, l.from, l.count) ? 1 : 0;
    return adopted;
}

bool que_worker_sends() { return is_worker() && L().sends; }

void que_worker_keep(int n) {
    L().fresh.push_back(LoopsQueue::Fresh{n, qn::clock_ms(), false});
    qn::wake_at(qn::clock_ms() + L().wait_ms);
}

void que_set_worker_sends_for_test(bool on, long long wait_ms) {
    L().sends = on;
    L().wait_ms = wait_ms;
}

void que_loops_background() {
    if (!loops_many()) return;
    if (!loops_first()) {
        pass_on_fresh();
        return;
    }
    que_adopt_later();
    que_rescan_step();
    give_spares();
    publish_count();
}

int que_published_count() { return L().published; }

void que_on_etrn_reply(que_etrn_replyfn fn) { L().etrn_reply = fn; }

bool que_etrn_reply(int to, const void* data, size_t len) {
    std::string msg(1, kReplyEtrn);
    msg.append(static_cast<const char*>(data), len);
    return loops_send(to, LoopMsg::Reply, msg.data(), msg.size());
}

void que_loops_wire() {
    if (!loops_many()) return;
    if (loops_first()) {
        loops_on(LoopMsg::Queue, on_queue_msg);
        loops_on_end(on_worker_end);
    } else {
        loops_on(LoopMsg::Reply, on_reply);
    }
}

void que_loops_reset_for_test() { L() = LoopsQueue{}; }

}  // namespace mta
