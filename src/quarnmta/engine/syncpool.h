// syncpool.h - the SMTP server's names for the disk-sync workers.
//
// The workers are the suite's one pool (shared/syncpool.h): a few threads
// that only call fsync or fdatasync on descriptors handed to them (or
// remove a name from a directory handed to them, or cut a file to nothing) and
// answer through an event descriptor in the loop's poll set, where tcp_wait
// runs the callbacks.  The server's units call them by these names;
// install_hooks gives the pool the server's log and descriptor monitor.
#pragma once

#include "shared/syncpool.h"

namespace mta {

using qn::kSyncWorkers;
using qn::sync_calls_made;
using qn::sync_collect;
using qn::sync_drain;
using qn::sync_pending;
using qn::sync_request;
using qn::sync_set_call_for_test;
using qn::sync_set_truncate_for_test;
using qn::sync_setfd;
using qn::sync_shutdown;
using qn::sync_submit;
using qn::sync_truncate;
using qn::sync_unlink;
using qn::syncfn;

}  // namespace mta
