// syncpool.h - disk syncs off the loop: a few worker threads that only call
// fsync or fdatasync, remove a name from a directory whose descriptor they
// are handed (unlinkat), or cut a file handed to them to nothing.  Any
// program of the suite with a loop may use it (the SMTP and POP3 servers
// do); messages go to the program's hooks.
//
// A success reply that promises data must wait until the data is on disk,
// and the loop must never wait for a disk itself.  So the loop hands the
// descriptor to sync to this pool and goes on; a worker thread makes the
// call and reports back through an event descriptor that sits in the
// loop's poll set, and the loop runs the requester's callback with the
// requester id, the generation it gave and the error (0 or an errno value).
// The workers touch nothing but the descriptors handed to them and the
// pool's own queues; every callback runs in the loop thread.  These threads
// are the server's one exception to being single-threaded.
//
// Requests gather during a pass and go to the workers when the next poll set
// is built (sync_setfd), so requests of one pass for the same file (the same
// device and inode, whatever descriptor names it) share one call: one
// fsync of the work directory serves every queue file renamed into it in
// that pass.  A request also joins a call for its file that a worker has not
// yet started; never one already under way, which might not cover it.
//
// Calls of different files are made in batches: each worker takes its share
// of what is queued (every idle worker gets some), starts the writes of all
// the files of its share at once and then makes their calls one by one, so
// that one journal commit carries the data of many files (of many messages)
// and each call has little left to wait for.  Every call is still made, and
// each requester hears only once its own file's call has returned.
//
// The requester keeps its descriptor open until its callback has run.  A
// requester that goes away checks the generation in its callback (a newer
// connection on the same channel has another one) rather than withdrawing.
//
// The pool starts its workers at the first request and belongs to the
// process that started it: a forked child that asks for a sync gets a pool
// of its own.
#pragma once

#include <poll.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qn {

constexpr int kSyncWorkers = 4;

using syncfn = void (*)(int id, uint32_t gen, int err);
// What the pool asks of its program, installed at start-up: where its own
// error lines go (printf-style; nowhere by default) and the note that its
// event descriptor was opened (for a program that records its descriptors).
struct SyncHooks {
    int (*msg)(const char* fmt, ...) = nullptr;
    void (*opened)(int fd) = nullptr;
    bool complete() const { return msg && opened; }
};
void sync_set_hooks(const SyncHooks& h);
const SyncHooks& sync_hooks();

// Asks for the descriptor's data on disk: fdatasync with datasync (data and
// what is needed to read it back, enough for a new file's contents), fsync
// otherwise (also the metadata; what a directory needs after a rename).
// fn(id, gen, err) follows in the loop thread once the call is made.
void sync_request(int fd, bool datasync, syncfn fn, int id, uint32_t gen);
// The same for a descriptor the caller has just fstat'ed itself: st, the
// result of fstat of this descriptor, gives the file's identity (device,
// inode, kind), which the pool trusts instead of asking again.
void sync_request(int fd, const struct stat& st, bool datasync, syncfn fn, int id, uint32_t gen);
// Removes name (one name of the directory, never a path) from the directory
// open as dirfd: unlinkat by a worker, so that the loop never waits while
// the file system frees a file.  fn(id, gen, err) follows as for a sync (err
// 0, or the errno of the removal; EINVAL for a name with a '/'); the
// requester keeps dirfd open until then.  Removals are never shared and
// may be made in any order: a requester that needs one name gone before
// another asks for the second in the first's callback.
void sync_unlink(int dirfd, const std::string& name, syncfn fn, int id, uint32_t gen);
// Cuts the file open as fd to nothing (ftruncate to length 0), so that the
// loop never waits while the file system frees its blocks; then, when path
// is not empty, opens the file by that name and closes it at once (never
// through a symbolic link): the close of a descriptor of its own, while the
// file holds nothing, ends what ext4 keeps for a file cut to nothing (it
// would write the file out at the close after its next writing).  fn(id,
// gen, err) follows as for a sync, err the errno of the cut (a failure to
// open path is no error).  Cuts are never shared; the requester keeps fd
// open, and writes nothing to the file, until then.
void sync_truncate(int fd, const std::string& path, syncfn fn, int id, uint32_t gen);

// The loop, before it waits: hands the pass's requests to the workers and
// puts the completion descriptor into the poll set (nothing while the pool
// has never been used).
void sync_setfd(std::vector<pollfd>& fds);
// Hands the requests gathered so far to the workers (sync_setfd does this).
void sync_submit();
// The loop, after its wait: runs the callbacks of the calls that have
// finished; the number of callbacks run.  Costs one memory read while no
// call has finished.
int sync_collect();
// Requests not yet called back.
int sync_pending();

// Outside a loop: submits and waits, at most timeout_ms (-1: for as long as
// it takes), until every request has been called back.  The callbacks run
// here.  1 when none is left, 0 when the time ran out.
int sync_drain(int timeout_ms);

// Tests: the call the workers make instead of fsync/fdatasync (nullptr: the
// real ones), to simulate a disk error; set it while no request is pending.
void sync_set_call_for_test(int (*call)(int fd, bool datasync));
// Tests: the call the workers make instead of ftruncate(fd, 0) for a cut
// (nullptr: the real one), to hold a cut or make it fail; 0 or -1 with errno.
void sync_set_truncate_for_test(int (*call)(int fd));
// Tests and the orderly stop: stops the workers once the calls under way
// are finished; the requests that never reached one are called back with
// ECANCELED, so no requester waits for ever.  The next request starts the
// workers again.
void sync_shutdown();
// The calls the workers have made since the pool started.
long sync_calls_made();

}  // namespace qn
