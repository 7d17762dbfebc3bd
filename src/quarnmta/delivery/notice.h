// notice.h - the notices local delivery and the free-space check send.
//
// Delivery status notices tell a sender which local recipients failed (and,
// where asked for, which were delivered); the disk-full notice tells the
// administrator that a file system the server writes to is nearly full.
// Both are built as messages of the server's own and queued.
//
// Not built yet: nonotice.cpp stands in (no notice is sent).
#pragma once

namespace mta {

// The disk-full notice for the file system holding loc.  The free-space
// check calls it at most once per remind_timeout.
void nagadmin_dfull(const char* loc);

}  // namespace mta
