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

void on_reply(int, const void* data, size_t len, int fd) {
    if (fd >= 0) close(fd);
    const char* p = static_cast<const char*>(data);
    if (len == 1 + sizeof(int32_t) && p[0] == kReplyCount) {
        int32_t v;
        memcpy(&v, p + 1, sizeof v);
        L().published = std::max(0, static_cast<int>(v));
        return;
    }
    if (len >= 1 && p[0] == kReplyEtrn && L().etrn_reply) {
        L().etrn_reply(p + 1, len - 1);
        return;
    }
    XMSG(4, "*** Warning *** A reply from the first loop of unknown kind (%zu bytes) dropped", len);
}

void on_worker_end(int k) { que_rescan_loop(k, loops_count()); }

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

void que_loops_background() {
    if (!loops_many() || !loops_first()) return;
    que_adopt_later();
    que_rescan_step();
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
