// bomb.cpp - the mail-bomb detector: per-pair counts, their decay, the
// copies of bombs kept aside and the notice to the administrator.
//
// Owns the table of pairs (1024 buckets by a hash of the sender, at most
// bomb_entries records: a new pair in a full table evicts one of low count),
// the number of the newest copy and the time of the last notice.  Local
// delivery asks bomb_cacheadd for every recipient and calls bomb_hit for a
// bomb; housekeeping calls bomb_crunch.  Nothing here waits for the disk:
// the copy is synced by the pool and the notice is queued asynchronously.
// With more than one loop the pairs, the number of the newest copy and the
// time of the last notice are those of the shared table
// (engine/sharedlimits.h), so that a pair counts in all loops and two loops
// never store their copies under one name; only the first loop decays.
#include "quarnmta/delivery/bomb.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
#include "quarnmta/delivery/bomb_internal.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/privfile.h"
#include "quarnmta/engine/sharedlimits.h"
#include "quarnmta/queue/noticemail.h"
#include "shared/clock.h"
#include "shared/fdio.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_MISC;
constexpr size_t kCopyBuffer = 32768;

int bomb_max() { return qn::qnc_bget(qn::M_BOMB_MAX); }

// The table's capacity; below 1 the eviction walk would have nothing to
// take, so there is always room for one record.
int capacity() { return std::max(1, qn::qnc_bget(qn::M_BOMB_ENTRIES)); }

// An address counts from after its first ':' (the mailbox of a route).
std::string_view after_colon(const char* text) {
    std::string_view v = text ? text : "";
    const size_t colon = v.find(':');
    return colon == std::string_view::npos ? v : v.substr(colon + 1);
}

bool null_sender(std::string_view from) { return from.empty() || from == "<>"; }

// Frees one record of low count: below bomb_max / 10 (at least 3, 1 when
// bomb_max is not above that, 0 when it is 1), and when none is that low,
// one of the lowest count there is; the first such in the walk from a
// random bucket upwards.
void evict_one(BombUnit& u) {
    const int max = bomb_max();
    int t = max / 10;
    if (t < 3) t = 3;
    if (max <= t) t = 1;
    if (max == 1) t = 0;
    // The walk raises its threshold by one at every lap until a record is
    // below it: the same as taking the lowest count at once.
    int lowest = INT_MAX;
    for (const auto& bucket : u.bomb_table)
        for (const bomb_entry& e : bucket) lowest = std::min(lowest, e.count);
    if (lowest == INT_MAX) return;
    if (lowest >= t) t = lowest + 1;
    const int start = (u.random ? u.random() : rand()) % kBombBuckets;
    for (int i = 0; i < kBombBuckets; i++) {
        auto& bucket = u.bomb_table[static_cast<size_t>((start + i) % kBombBuckets)];
        for (auto prev = bucket.before_begin(), it = bucket.begin(); it != bucket.end();
             prev = it++) {
            if (it->count < t) {
                bucket.erase_after(prev);
                u.bomb_entries--;
                return;
            }
        }
    }
}

void rotate_copies(int max) {
    DUPREMOVE(bomb_copyname(1).c_str());
    for (int n = 2; n <= max; n++) rename(bomb_copyname(n).c_str(), bomb_copyname(n - 1).c_str());
}

// Stores the message of channel c (read through msgfd when it is given) as
// path, headed by the pair.
void store_copy(int c, int msgfd, const std::string& path, const char* from, const char* to) {
    qn::MonFile msg;
    if (msgfd < 0) {
        msg.reset(FOPEN_M(qn::file_tmp(c), "rb"));
        if (!msg) return;
    }
    ReplaceFile out(path);
    if (!out.open()) {
        if (errno != ENOENT) return;
        // The directory goes with the settings; it is made at the first bomb.
        std::string dir = qn::qnc_get(qn::M_BOMB_DIR);
        if (mkdir(dir.c_str(), 0700) != 0 || !out.open()) return;
    }
    FILE* f = out.get();
    fprintf(f, "From: %s\n", qn::printable(from).c_str());
    fprintf(f, "To: %s\n", qn::printable(to).c_str());
    std::vector<char> buf(kCopyBuffer);
    if (msgfd >= 0) {
        off_t off = 0;
        ssize_t got;
        while ((got = qn::pread_full(msgfd, buf.data(), buf.size(), off)) > 0) {
            fwrite(buf.data(), 1, static_cast<size_t>(got), f);
            off += got;
        }
    } else {
        size_t got;
        while ((got = fread(buf.data(), 1, buf.size(), msg.get())) > 0)
            fwrite(buf.data(), 1, got, f);
    }
    if (!out.commit(true))
        XMSG(4, "*** Warning *** Could not store mail-bomb copy %s: %s", path.c_str(),
             strerror(errno));
}

bool shared() { return loops_many() && limits_shared_on(); }

// With more than one loop two loops may store a bomb at once, and two
// rotations at once would drop a copy: the rotation and the copy are made
// under a flock of the copies' directory.  It is never waited for: a loop
// that finds it held keeps no copy of this bomb (and says so).
class CopiesLock {
  public:
    bool take() {
        const std::string dir = qn::qnc_get(qn::M_BOMB_DIR);
        fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0 && errno == ENOENT && mkdir(dir.c_str(), 0700) == 0)
            fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~CopiesLock() {
        if (fd_ >= 0) close(fd_);
    }

  private:
    int fd_ = -1;
};

constexpr LimitTable kTable = LimitTable::Bomb;
// The shared table's slots stay a quarter free, so that its probes stay short.
int shared_capacity() { return std::min(capacity(), limits_capacity(kTable) / 4 * 3); }

// The slots an eviction from the shared table looks at (a quarter free:
// about 190 records), from the table's clock hand on.
constexpr int kEvictWindow = 256;

// evict_one over the shared table, bounded: of the records in the next
// kEvictWindow slots from the clock hand, the first below the threshold,
// else the lowest count among them.  The lowest count of the whole table is
// not looked for: that would walk all its slots under the lock for every new
// pair.  Under the lock.
void evict_one_shared(LimitTx& tx, int max) {
    int t = max / 10;
    if (t < 3) t = 3;
    if (max <= t) t = 1;
    if (max == 1) t = 0;
    const LimitData* pick = nullptr;
    bool low = false;
    tx.sweep(kTable, kEvictWindow, [&](const LimitData& d) {
        if (low) return;
        if (d.v[0] < t) low = true;
        if (low || !pick || d.v[0] < pick->v[0]) pick = &d;
    });
    if (pick) tx.erase(kTable, pick);
}

int cacheadd_shared(std::string_view t, std::string_view f) {
    // The pair's key: the sender, a NUL (in no address) and the recipient.
    std::string key(f);
    key += '\0';
    key += t;
    const int max = bomb_max(), cap = shared_capacity(), bucket = bomb_hash(f);
    int result = 1;
    bool looked = false;
    limits_locked([&](LimitTx& tx) {
        if (LimitData* d = tx.find(kTable, key)) {
            if (d->v[0] < INT_MAX) d->v[0]++;
            result = d->v[0] > max ? 0 : 1;
            return;
        }
        if (tx.used(kTable) >= cap) {
            looked = true;
            while (tx.used(kTable) >= cap && tx.used(kTable) > 0) evict_one_shared(tx, max);
        }
        if (LimitData* d = tx.insert(kTable, key, bucket)) d->v[0] = 1;
    });
    if (looked) XMSG(2, "** Looking for vacant bomb_table entry");
    return result;
}

}  // namespace

BombUnit& bomb_unit() {
    static BombUnit u;
    return u;
}

int bomb_hash(std::string_view text) {
    unsigned h = 0;
    for (unsigned char b : text) h = (3 * h + b) % kBombBuckets;
    return static_cast<int>(h);
}

std::string bomb_copyname(int n) {
    char name[32];
    snprintf(name, sizeof name, "bomb%03d.ded", n);
    return std::string(qn::qnc_get(qn::M_BOMB_DIR)) + name;
}

void bomb_init() {
    BombUnit& u = bomb_unit();
    for (auto& bucket : u.bomb_table) bucket.clear();
    u.bomb_entries = 0;
    u.bomb_upto = 0;
    u.last_bnag = 0;
}

void bomb_crunch() {
    const int dec = std::max(0, qn::qnc_bget(qn::M_BOMB_DEC));
    if (shared()) {
        if (!loops_first()) return;
        limits_locked([dec](LimitTx& tx) {
            tx.each(kTable, [dec](LimitData& d) { d.v[0] = std::max(0, d.v[0] - dec); });
        });
        return;
    }
    for (auto& bucket : bomb_unit().bomb_table)
        for (bomb_entry& e : bucket) e.count = std::max(0, e.count - dec);
}

int bomb_cacheadd(const char* to, const char* from) {
    if (!from || null_sender(from)) return 1;
    const std::string_view f = after_colon(from), t = after_colon(to);
    // "<@relay:<>" is still the null sender.
    if (null_sender(f)) return 1;
    if (shared()) return cacheadd_shared(t, f);
    BombUnit& u = bomb_unit();
    auto& bucket = u.bomb_table[static_cast<size_t>(bomb_hash(f))];
    for (bomb_entry& e : bucket) {
        if (e.from == f && e.to == t) {
            if (e.count < INT_MAX) e.count++;
            return e.count > bomb_max() ? 0 : 1;
        }
    }
    const int cap = capacity();
    if (u.bomb_entries >= cap) {
        XMSG(2, "** Looking for vacant bomb_table entry");
        // A reload may have lowered the capacity below what is held.
        while (u.bomb_entries >= cap && u.bomb_entries > 0) evict_one(u);
    }
    bucket.push_front(bomb_entry{std::string(t), std::string(f), 1});
    u.bomb_entries++;
    return 1;
}

void bomb_hit(int c, const char* from, const char* to, int msgfd) {
    if (!from) from = "";
    if (!to) to = "";
    BombUnit& u = bomb_unit();
    // Copies are numbered from 1; at most bomb_max of them are kept, the
    // newest always the highest.
    const int max = std::max(1, bomb_max());
    const time_t now = qn::clock_now();
    const int remind = qn::qnc_bget(qn::M_REMIND_TIMEOUT);
    int upto = 0;
    bool rotate = false, nag = false;
    // state 0: the newest copy's number; 1: the last notice's time.
    if (!shared() || !limits_locked([&](LimitTx& tx) {
            int64_t& n = tx.state(kTable, 0);
            int64_t& last = tx.state(kTable, 1);
            n++;
            if (n > max) {
                n = max;
                rotate = true;
            }
            upto = static_cast<int>(n);
            if (now - last > remind) {
                last = now;
                nag = true;
            }
        })) {
        u.bomb_upto++;
        if (u.bomb_upto > max) {
            u.bomb_upto = max;
            rotate = true;
        }
        upto = u.bomb_upto;
        if (now - u.last_bnag > remind) {
            u.last_bnag = now;
            nag = true;
        }
    }
    const std::string path = bomb_copyname(upto);
    CopiesLock lock;
    const bool keep = !loops_many() || lock.take();
    if (!keep)
        XMSG(4, "*** Warning *** Mail-bomb copy %s not kept: another loop is storing one",
             path.c_str());
    if (keep && rotate) rotate_copies(max);
    if (nag) nagadmin_bomb(from, to, path.c_str());
    if (keep) store_copy(c, msgfd, path, from, to);
}

void nagadmin_bomb(const char* from, const char* to, const char* file) {
    const std::string shown_from = qn::printable(from ? from : "");
    const std::string shown_to = qn::printable(to ? to : "");
    const NoticeAdmin admin = notice_admin();
    if (admin.addr.empty()) {
        XMSG(3,
             "*** Warning *** Possible Mail-bomb found, but no sysadmin to contact, to %s, from %s",
             shown_to.c_str(), shown_from.c_str());
        return;
    }
    if (!notice_addr_ok(admin.addr)) {
        XMSG(3, "*** Error *** Possible mail-bomb, but invalid sysdamin (%s)", admin.value.c_str());
        return;
    }
    NoticeFile f(kBombChan);
    if (!f.opened()) {
        XMSG(4, "*** Warning *** Unable to open message file for mailbomb warning!");
        return;
    }
    NoticeHead head;
    head.from_domain = qn::lib_domainname();
    head.to = admin.addr;
    head.msgid = qn::get_msgid();
    head.subject_line = notice_subject("Possible mail bomb");
    f.text(notice_head(head));
    f.text("A possible mail bomb has been detected. The number of messages sent\n");
    f.text("from " + shown_from + " to " + shown_to + " has exceeded " +
           std::to_string(bomb_max()) + "\n");
    // The count is no hourly one: it falls by bomb_dec at every decay.
    f.text("(the count goes down by " + std::to_string(std::max(0, qn::qnc_bget(qn::M_BOMB_DEC))) +
           " every " + std::to_string(kBombDecaySeconds / 60) + " minutes).\n");
    f.text(std::string("The offending message has been dumped to the file ") + (file ? file : "") +
           ".\n");
    f.text("If this is the result of normal activity, increasing the config file\n");
    f.text("setting \"bomb_max\" will increase the server's tolerance.\n");
    f.text("\n");
    if (!f.close()) {
        XMSG(4, "*** Warning *** Unable to write message file for mailbomb warning!");
        return;
    }
    // The queue writer copies the file at once and syncs off the loop; the
    // counters move once the notice is in the queue.
    if (f.queue({admin.addr, head.msgid, kBombChan}) != NoticeOutcome::QUEUED)
        XMSG(4, "*** Warning *** Could not queue the mail-bomb warning");
}

}  // namespace mta
