// commitjob.h - a batch of the store's deferred commits made durable and put
// in place without the loop ever waiting for the disk.
//
// The store writes its rewrites under temporary names and queues them
// (store/idxfile.h: commit_defer_begin ... commit_defer_take).  A batch then
// goes through these steps, each started by the completion of the one
// before: the copies of compacted bins are made by a child of the server
// (burstjob.h); the disk-sync workers make every queued file durable; the
// files are renamed into place, frames marked and removals made, in the
// batch's order (store::commit_finish), and the directories touched are
// handed to the workers; once those are synced, done(0) runs in the loop.
// A failure at any step abandons what is not yet renamed (its temporary
// files removed) and done gets the first error.  The requester's session
// waits meanwhile (its channel paused) and is resumed by done.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "store/idxfile.h"

namespace pop {

using CommitDone = std::function<void(int err)>;

// Starts the batch on its way; user is the store's owner (while a copy is
// made for the batch, that user cannot log in).  An empty batch is done at
// once (done runs before the call returns).
void commit_start(const std::string& user, std::vector<store::PendingCommit> batch,
                  CommitDone done);
// Batches not yet done.
int commit_jobs();

}  // namespace pop
