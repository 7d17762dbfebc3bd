// quit.cpp - QUIT with the update of the mailbox, the quiet close of USER,
// and the release of a session record and its locks.
//
// Owns the updates on their way to the disk, one per channel at most.  An
// update is the batch of deferred commits the store wrote for the session
// (store/idxfile.h) and goes through three steps, each started by the
// completion of the one before: the disk-sync workers make every new file
// durable; the files are renamed into place in the order the store queued
// them and their directories are handed to the workers; once those are
// synced the client gets its reply.  A channel whose client left meanwhile
// has its update finished all the same (the client did send QUIT), and the
// session's locks stay with the update until then.
#include "quarnbox/quit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "quarnbox/burstjob.h"
#include "quarnbox/commitjob.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/drop.h"
#include "quarnbox/listing.h"
#include "quarnbox/log.h"
#include "quarnbox/login.h"
#include "quarnbox/stats.h"
#include "quarnbox/tcp.h"
#include "shared/clock.h"
#include "shared/syncpool.h"
#include "store/compact.h"
#include "store/idxfile.h"
#include "store/session.h"
#include "store/uinfo.h"
#include "store/vdomain.h"

namespace pop {

namespace {

using store::pop3chan;
using namespace store;  // S_ and I_ values

struct Update {
    int chan = -1;
    uint32_t serial = 0;
    uint32_t gen = 0;  // the channel's generation when QUIT came
    std::string user, shown, drop;
    int corruption = 0;
    bool orphan = false;  // the session record was released meanwhile
    // The quiet close of USER: no reply, and the channel goes on with
    // another login; the old session's locks are kept here until the end.
    bool quiet = false;
    SessionLocks locks;
};

// Quiet updates are kept under keys of their own: their channel may have
// an update of QUIT on its way as well.
constexpr int kQuietKey = MAX_CHANS;

struct QuitUnit {
    std::map<int, std::unique_ptr<Update>> jobs;  // by channel
    uint32_t serial = 0;
};

QuitUnit& Q() {
    static QuitUnit u;
    return u;
}

Update* job_of(int c) {
    auto it = Q().jobs.find(c);
    return it == Q().jobs.end() ? nullptr : it->second.get();
}

bool live(const Update& u) {
    return !u.orphan && tcp_isopen(u.chan) && tcp_chan_gen(u.chan) == u.gen;
}

int key_of(const Update& u) {
    return u.quiet ? kQuietKey + static_cast<int>(u.serial % 1000000) : u.chan;
}

// The last step: the client is told, the record and the locks let go.
void complete(int key, uint32_t serial, int err) {
    auto it = Q().jobs.find(key);
    if (it == Q().jobs.end() || it->second->serial != serial) return;
    Update& u = *it->second;
    const int c = u.chan;
    if (u.quiet) {
        if (err)
            log_error("quit2: update of %s failed: %s", u.user.c_str(), std::strerror(err));
        else
            log_info("quit2: update of %s done", u.user.c_str());
        login_release_taken(u.locks);
        Q().jobs.erase(key);
        return;
    }
    const bool ok = err == 0;
    bool handed = false;
    if (!ok) log_error("quit: update of %s failed: %s", u.user.c_str(), std::strerror(err));
    if (live(u)) {
        setchan(c);
        pop3chan& p = pchan(c);
        if (!ok)
            tcp_write_t(c, "-ERR error during quit");
        else if (u.corruption)
            tcp_write_t(c, "-ERR Fixing corruption - please try again soon");
        else
            tcp_write_t(c, "+OK bye %s", u.shown.c_str());
        const bool convert =
            ok && !std::string(qn::qnc_get_list(qn::C_DROP_USERS)).empty() && p.drop_user;
        const bool redrop = !convert && ok && u.corruption && p.msgs_loaded;
        if (convert) log_info("%s is a drop_user, converting msgs to drop file", p.user.c_str());
        if (redrop)
            log_error("corruption detected - user %s disconnected and re-dropped", p.user.c_str());
        // The conversion goes to a child of the server, which takes the
        // session's locks along; without one it waits for the next QUIT.
        if ((convert || redrop) && convert_start(c))
            handed = true;
        else if (convert || redrop)
            log_error("conversion of %s put off: no process for it", p.user.c_str());
        store::uinfo_free();
        pchan_close(c);
        tcp_close(c);
    }
    if (!handed) login_release_locks(c, u.drop);
    Q().jobs.erase(key);
}

// A new update of channel c's session for the batch, registered and on its
// way (store syncs, renames and directory syncs through commitjob.h).
void start(int c, std::vector<PendingCommit> batch, bool quiet, int corruption) {
    pop3chan& p = pchan(c);
    auto u = std::make_unique<Update>();
    u->chan = c;
    u->serial = ++Q().serial;
    u->gen = tcp_chan_gen(c);
    u->user = p.user;
    u->shown = store::vdm(p.user);
    u->drop = p.drop_dir;
    u->quiet = quiet;
    u->corruption = corruption;
    if (quiet) u->locks = login_take_locks(c, p.drop_dir);
    const int key = key_of(*u);
    const uint32_t serial = u->serial;
    Q().jobs[key] = std::move(u);
    if (!quiet) {
        tcp_set_state(c, T_INCMD);
        p.incmd = I_QUIT_UPDATE;
    }
    commit_start(p.user, std::move(batch), [key, serial](int err) { complete(key, serial, err); });
}

void close_files(pop3chan& p, const char* who) {
    if (p.midxf) {
        log_error("%s: midxf open", who);
        p.midxf.close();
    }
    if (p.bidxf) {
        log_debug("%s: bidxf open", who);
        p.bidxf.close();
    }
}

}  // namespace

void cmd_quit(int c) {
    pop3chan& p = pchan(c);
    if (p.state == S_TRANS) {
        p.state = S_UPDATE;
        close_files(p, "quit");
        const bool update = !p.clean && p.msgs_loaded;
        if (event_on("quit")) log_info("%s -> QUIT (%d)", p.user.c_str(), update ? 0 : 1);
        store::commit_defer_begin();
        bool ok = true;
        if (p.mhbna) {
            log_debug("writing to user.inf hbna for %s is now %d", p.user.c_str(), p.hbna);
            store::uinfo_set(inf_path(p), "hbna", std::to_string(p.hbna));
            store::uinfo_owner(p.uid, p.gid, inf_path(p));
        }
        if (!p.clean) {
            store::save_quota(p);
            if (!p.msgs_loaded || !p.bins_loaded) {
                log_debug("quit: msg or bin idx not loaded so must be clean");
            } else {
                int n = 0;
                ok = store::write_back(p, &n) && ok;
                if (n) log_info("%d bins compacted\n", n);
            }
        }
        std::vector<PendingCommit> batch = store::commit_defer_take();
        if (!ok) {
            store::commit_abandon(batch);
            store::uinfo_free();
            pchan_close(c);
            tcp_write_t(c, "-ERR error during quit");
            tcp_close(c);
            return;
        }
        start(c, std::move(batch), false, p.corruption);
        return;
    }
    if (p.corruption)
        tcp_write_t(c, "-ERR Fixing corruption - please try again soon");
    else
        tcp_write_t(c, "+OK bye");
    store::uinfo_free();
    pchan_close(c);
    tcp_close(c);
}

void cmd_quit2(int c) {
    pop3chan& p = pchan(c);
    p.hna = p.s_hna;
    bool moved = false;
    for (store::msgrec& m : p.msgs) {
        m.read = m.s_read;
        if (m.deleted == 1) m.deleted = m.s_deleted;
        if (m.deleted == -1) moved = true;
    }
    if (p.midxf) {
        log_debug("quit2: midxf open");
        p.midxf.close();
    }
    if (p.bidxf) {
        log_debug("quit2: bidxf open");
        p.bidxf.close();
    }
    // With every mark undone the indexes on disk already say what the
    // session leaves; only messages moved to a folder need a rewrite.  It
    // goes to the disk as QUIT's does, without holding up the loop; a drop
    // user's conversion goes to a child of the server, which writes the
    // rewrite first and takes the session's locks along.
    const bool convert = !std::string(qn::qnc_get_list(qn::C_DROP_USERS)).empty() && p.drop_user;
    if (!p.clean && moved && !(p.msgs_loaded && p.bins_loaded))
        log_debug("quit2: msg or bin idx not loaded so must be clean");
    bool handed = false;
    if (convert) {
        log_info("%s is a drop_user, converting msgs to drop file", p.user.c_str());
        handed = convert_start(c, true);
        if (!handed) log_error("conversion of %s put off: no process for it", p.user.c_str());
    }
    std::vector<PendingCommit> batch;
    if (!handed) {
        store::commit_defer_begin();
        if (!p.clean && moved && p.msgs_loaded && p.bins_loaded) {
            int n = 0;
            store::write_back(p, &n);
            if (n) log_info("%d bins compacted\n", n);
        }
        if (p.mhbna) {
            log_debug("writing to user.inf hbna for %s is now %d", p.user.c_str(), p.hbna);
            store::uinfo_set(inf_path(p), "hbna", std::to_string(p.hbna));
            store::uinfo_owner(p.uid, p.gid, inf_path(p));
        }
        batch = store::commit_defer_take();
    }
    if (p.fldrs_loaded) log_info("had fldrs");
    p.fldrs.clear();
    p.fldrs_loaded = false;
    if (!p.bins.empty()) log_info("had bins");
    p.bins.clear();
    p.bins_loaded = false;
    if (p.binf) log_info("had binf");
    p.binf.close();
    if (p.mf) log_info("had mf");
    p.mf.close();
    if (p.bidxf) log_info("had bidxf");
    p.bidxf.close();
    if (p.midxf) log_info("had midxf");
    p.midxf.close();
    if (!p.msgs.empty()) log_info("had msgs");
    p.msgs.clear();
    p.msgs_loaded = false;
    if (!batch.empty())
        start(c, std::move(batch), true, 0);
    else if (!handed)
        free_user_lock(c);
    listing_forget(c);
    store::uinfo_free();
}

void pchan_close(int c) {
    pop3chan& p = pchan(c);
    log_debug("Closing pchan [%d] %s", c, p.user.c_str());
    p.fldrs.clear();
    p.fldrs_loaded = false;
    p.msgs.clear();
    p.msgs_loaded = false;
    p.bins.clear();
    p.bins_loaded = false;
    p.binf.close();
    p.mf.close();
    p.bidxf.close();
    p.midxf.close();
    listing_forget(c);
    if (p.state == S_TRANS || p.state == S_UPDATE) {
        free_user_lock(c);
        log_stats(c);
    }
    if (Update* u = job_of(c)) u->orphan = true;
    if (p.state != S_IDLE) {
        p.state = S_IDLE;
        p.did = 0;
        qn::qnc_set_did(0);
        pchan_nbinf_reset();
    }
    // What the session waited for (a dot-lock retried pass by pass) is given up.
    if (p.droplock.phase != qn::DotlockTry::Phase::fresh) qn::dotlock_abandon(p.droplock);
}

void free_user_lock(int c) {
    // The locks of a session whose update is still on its way stay with it.
    if (job_of(c)) return;
    login_release_locks(c, pchan(c).drop_dir);
}

bool quit_pending(const std::string& user) {
    for (const auto& [c, u] : Q().jobs)
        if (u->user == user) return true;
    return false;
}

int quit_jobs() { return static_cast<int>(Q().jobs.size()); }

void quit_drain(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Q().jobs.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        // A batch with a compaction copy waits for its child first.
        if (burst_jobs() > 0) burst_drain(static_cast<int>(std::min<long long>(left, 50)));
        if (!qn::sync_drain(static_cast<int>(std::min<long long>(left, 50))) && burst_jobs() == 0)
            break;
    }
}

}  // namespace pop
