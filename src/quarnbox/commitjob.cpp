// commitjob.cpp - the steps of a batch of deferred commits: the copies in a
// child, the syncs by the pool, the renames in the loop, the directory
// syncs by the pool, then the requester's completion.
//
// Owns the batches on their way, each under a number of its own that the
// sync callbacks carry.
#include "quarnbox/commitjob.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

#include "quarnbox/burstjob.h"
#include "quarnbox/log.h"
#include "shared/syncpool.h"

namespace pop {

namespace {

struct Batch {
    int id = 0;
    std::vector<store::PendingCommit> commits;
    std::vector<int> dirfds;
    int waiting = 0;  // syncs not yet answered
    int err = 0;
    bool renamed = false;
    CommitDone done;
};

struct CommitUnit {
    std::map<int, std::unique_ptr<Batch>> batches;
    int serial = 0;
};

CommitUnit& U() {
    static CommitUnit u;
    return u;
}

Batch* batch_of(int id) {
    auto it = U().batches.find(id);
    return it == U().batches.end() ? nullptr : it->second.get();
}

void finish(Batch& b) {
    for (int fd : b.dirfds) close(fd);
    b.dirfds.clear();
    if (!b.renamed) store::commit_abandon(b.commits);
    // The batch goes before its completion runs: done may start another.
    CommitDone done = std::move(b.done);
    const int err = b.err;
    U().batches.erase(b.id);
    if (done) done(err);
}

void synced(int id, uint32_t, int err);

void start_dir_syncs(Batch& b) {
    std::vector<std::string> dirs;
    errno = 0;
    if (!store::commit_finish(b.commits, dirs)) b.err = errno ? errno : EIO;
    b.renamed = true;
    for (const std::string& d : dirs) {
        // Directories renamed into, and bins whose frames were marked.
        const int fd = open(d.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) b.dirfds.push_back(fd);
    }
    if (b.err || b.dirfds.empty()) {
        finish(b);
        return;
    }
    b.waiting = static_cast<int>(b.dirfds.size());
    for (int fd : b.dirfds) qn::sync_request(fd, false, synced, b.id, 0);
}

void synced(int id, uint32_t, int err) {
    Batch* b = batch_of(id);
    if (!b) return;
    if (err && !b->err) b->err = err;
    if (--b->waiting > 0) return;
    if (b->renamed || b->err)
        finish(*b);
    else
        start_dir_syncs(*b);
}

void start_syncs(Batch& b) {
    for (const store::PendingCommit& pc : b.commits)
        if (pc.fd >= 0) ++b.waiting;
    if (b.waiting == 0) {
        start_dir_syncs(b);
        return;
    }
    for (const store::PendingCommit& pc : b.commits)
        if (pc.fd >= 0) qn::sync_request(pc.fd, false, synced, b.id, 0);
}

}  // namespace

void commit_start(const std::string& user, std::vector<store::PendingCommit> commits,
                  CommitDone done) {
    CommitUnit& u = U();
    auto b = std::make_unique<Batch>();
    u.serial = u.serial % 1000000000 + 1;
    b->id = u.serial;
    b->commits = std::move(commits);
    b->done = std::move(done);
    Batch& ref = *b;
    const int id = ref.id;
    u.batches[id] = std::move(b);
    if (!store::commit_has_copies(ref.commits)) {
        start_syncs(ref);
        return;
    }
    // The copies of compacted bins: a child writes them through the
    // descriptors it inherits, the loop goes on meanwhile.
    ChildWork w;
    w.user = user;
    w.work = [id]() -> std::string {
        Batch* mine = batch_of(id);
        return mine && store::commit_copies(mine->commits) ? "ok" : "fail";
    };
    w.done = [id](const std::string& answer) {
        Batch* b = batch_of(id);
        if (!b) return;
        if (answer != "ok") {
            log_error("compaction copy for the update failed");
            b->err = EIO;
            finish(*b);
            return;
        }
        for (store::PendingCommit& pc : b->commits) pc.copy.clear();
        start_syncs(*b);
    };
    if (!child_start(std::move(w))) {
        log_error("no process for the compaction copy of %s", user.c_str());
        Batch* b = batch_of(id);
        if (!b) return;
        b->err = EAGAIN;
        finish(*b);
    }
}

int commit_jobs() { return static_cast<int>(U().batches.size()); }

}  // namespace pop
