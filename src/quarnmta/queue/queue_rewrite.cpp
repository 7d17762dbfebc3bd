// queue_rewrite.cpp - a pair's envelope replaced after an attempt.
//
// After an attempt the bookkeeping holds the pair (que_rewrite_hold) while
// the report that goes with the results, if any, is queued, and then either
// removes the pair or hands its new envelope here.  The new envelope is
// written under a temporary name beside the old one ("q_%d.idx.tmp", which
// the start-up scan removes as an unfinished write should the process stop
// half-way), synced, renamed over the old one and the directory synced;
// the syncs go to the sync pool, so the loop never waits.  Only then are
// the file's lines loaded into the index again, which also ends the busy
// mark of the attempt.  While a pair is held or rewritten its lines are not
// loaded (que_readin asks), so it is not sent a second time meanwhile, and
// its number is not handed out again (que_next_free asks too) should the
// pair go away half-way, so that no new pair meets the temporary.
//
// A step that fails (the temporary cannot be made or written, a sync or
// the rename fails) is logged and tried again a minute later with the same
// text; the old envelope stays whole meanwhile.
//
// Owns the table of holds and rewrites, by queue number.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "common/log.h"
#include "common/monitor.h"
#include "common/sysutil.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "quarnmta/queue/sched_internal.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_QUEUE;
constexpr int kRetryAfter = 60;  // seconds before a failed rewrite is tried again

enum class Stage { HELD, FILE_SYNC, DIR_SYNC, WAIT_RETRY };

struct Rewrite {
    Stage stage = Stage::HELD;
    std::string text;
    bool have_text = false;
    std::string next;  // a newer text that came while a sync was out
    bool have_next = false;
    uint32_t serial = 0;  // of the sync out; a stale answer carries another
    qn::MonFile tmp;
    std::unique_ptr<char[]> buf;
    time_t retry_at = 0;
    bool cancelled = false;
};

struct Rewrites {
    std::map<int, Rewrite> table;
    uint32_t serial = 0;
};

Rewrites& R() {
    static Rewrites r;
    return r;
}

std::string tmp_name(int n) { return que_path(n, ".idx.tmp"); }

// The record of n is done with: its number free again, its lines loaded
// (from the text it wrote, when it wrote one).
void finish(int n, bool reload) {
    auto it = R().table.find(n);
    std::string text;
    const bool written = it != R().table.end() && it->second.stage == Stage::DIR_SYNC;
    if (written) text = std::move(it->second.text);
    if (it != R().table.end()) R().table.erase(it);
    if (!reload || !que_query(n)) return;
    if (written)
        que_reread_text(n, text);
    else
        que_reread(n, 1);
}

void fail(int n, Rewrite& w, const char* what, int err) {
    XMSG(4, "*** Error *** Can't rewrite qfile %d (%s): %s; trying again in %d seconds", n, what,
         strerror(err), kRetryAfter);
    w.tmp.reset();
    DUPREMOVE(tmp_name(n).c_str());
    w.stage = Stage::WAIT_RETRY;
    w.retry_at = qn::clock_now() + kRetryAfter;
    qn::wake_at(static_cast<long long>(w.retry_at) * 1000);
}

void on_sync(int id, uint32_t gen, int err);

void start(int n, Rewrite& w) {
    w.tmp = que_create(tmp_name(n), w.buf);
    if (!w.tmp) {
        fail(n, w, "create", errno);
        return;
    }
    const bool ok = fwrite(w.text.data(), 1, w.text.size(), w.tmp.get()) == w.text.size() &&
                    fflush(w.tmp.get()) == 0;
    if (!ok) {
        fail(n, w, "write", errno ? errno : EIO);
        return;
    }
    w.stage = Stage::FILE_SYNC;
    w.serial = ++R().serial;
    sync_request(fileno(w.tmp.get()), true, on_sync, n, w.serial);
}

void on_sync(int n, uint32_t serial, int err) {
    auto it = R().table.find(n);
    if (it == R().table.end() || it->second.serial != serial) return;
    Rewrite& w = it->second;
    if (w.cancelled) {
        w.tmp.reset();
        if (w.stage == Stage::FILE_SYNC) DUPREMOVE(tmp_name(n).c_str());
        finish(n, false);
        return;
    }
    if (w.stage == Stage::FILE_SYNC) {
        if (err) {
            fail(n, w, "sync", err);
            return;
        }
        if (w.tmp.reset() != 0) {
            fail(n, w, "close", errno);
            return;
        }
        que_files().idx_len.erase(n);
        if (rename(tmp_name(n).c_str(), que_path(n, ".idx").c_str()) != 0) {
            fail(n, w, "rename", errno);
            return;
        }
        que_files().idx_len[n] = static_cast<long>(w.text.size());
        w.stage = Stage::DIR_SYNC;
        // Kept open for the life of the process (que_dirfd logs a failure).
        const int dir = que_dirfd(n);
        if (dir >= 0) {
            w.serial = ++R().serial;
            que_dir_sync(dir, on_sync, n, w.serial);
            return;
        }
        // The new envelope is in place; only its directory entry may not
        // have reached the disk yet.
    } else if (w.stage == Stage::DIR_SYNC) {
        if (err)
            XMSG(4, "*** Warning *** Cannot sync the queue directory %s: %s", que_dir(n).c_str(),
                 strerror(err));
    }
    if (w.have_next) {
        w.text = std::move(w.next);
        w.have_next = false;
        start(n, w);
        return;
    }
    finish(n, true);
}

}  // namespace

void que_rewrite_hold(int n) {
    if (n < 1 || n >= QUE_RESERVED) return;
    R().table.try_emplace(n);
}

void que_rewrite(int n, std::string text) {
    if (n < 1 || n >= QUE_RESERVED) return;
    if (!que_query(n)) {
        XMSG(4, "*** Warning *** Not rewriting qfile %d, which is no longer queued", n);
        auto it = R().table.find(n);
        if (it != R().table.end() &&
            (it->second.stage == Stage::HELD || it->second.stage == Stage::WAIT_RETRY))
            finish(n, false);
        return;
    }
    Rewrite& w = R().table[n];
    if (w.stage == Stage::FILE_SYNC || w.stage == Stage::DIR_SYNC) {
        w.next = std::move(text);
        w.have_next = true;
        return;
    }
    w.text = std::move(text);
    w.have_text = true;
    start(n, w);
}

void que_rewrite_release(int n) {
    auto it = R().table.find(n);
    if (it == R().table.end()) {
        if (que_query(n)) que_reread(n, 1);
        return;
    }
    if (it->second.stage == Stage::HELD) finish(n, true);
}

int que_rewrite_pending(int n) { return R().table.count(n) ? 1 : 0; }

int que_rewrite_inflight() { return static_cast<int>(R().table.size()); }

void que_rewrite_cancel(int n) {
    auto it = R().table.find(n);
    if (it == R().table.end()) return;
    Rewrite& w = it->second;
    if (w.stage == Stage::FILE_SYNC || w.stage == Stage::DIR_SYNC) {
        // Its descriptor stays open until the sync comes back.
        w.cancelled = true;
        return;
    }
    finish(n, false);
}

void que_rewrite_background() {
    const time_t now = qn::clock_now();
    for (auto it = R().table.begin(); it != R().table.end();) {
        const int n = it->first;
        Rewrite& w = it->second;
        ++it;  // start may end the record
        if (w.stage != Stage::WAIT_RETRY) continue;
        if (now < w.retry_at) {
            qn::wake_at(static_cast<long long>(w.retry_at) * 1000);
            continue;
        }
        if (!que_query(n)) {
            finish(n, false);
            continue;
        }
        start(n, w);
    }
}

void que_rewrite_reset_for_test() { R().table.clear(); }

}  // namespace mta
