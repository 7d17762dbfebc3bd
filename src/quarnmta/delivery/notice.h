// notice.h - the notices local delivery and the free-space check send.
//
// Delivery status notices tell a sender which local recipients were
// refused for good (and, where asked for with NOTIFY=SUCCESS, which were
// delivered), as a multipart/report after RFC 3464: a text part, a
// message/delivery-status part with each recipient's status and the reply
// that gave it, and a copy of the message.  The disk-full notice tells the
// administrator that a file system the server writes to is nearly full.
// Both are written by the notice builder (queue/noticemail.h) into the
// scratch message file of number 99999, queued from the null reverse path
// without waiting for the disk (a notice is never what a reply promises),
// and counted in totgen and totque once they are in the queue.
#pragma once

#include <string>

#include "quarnmta/fwddata.h"

namespace mta {

constexpr int kNoticeScratch = 99999;  // the scratch message file's number
constexpr int kBounceMaxlenDefaultK = 20;
constexpr size_t kCopyPiece = 4094;  // copy lines are counted in pieces this long

// What a delivery notice tells of the message.
struct DsnMessage {
    int chan = 0;       // the channel (the boundary's letter)
    std::string envid;  // ENVID of MAIL, "" none
    int bitflags = 0;   // MAIL parameters (RET=FULL 0x02, RET=HDRS 0x04)
    int msgfd = -1;     // the message file, open for reading; -1 none
};

// The notice to target about the recipients of chain (in chain order):
// those without NOTIFY=NEVER that failed (rty 1 and uinfo their reply; the
// NOTIFY bits FAILURE or none) or were delivered locally (rty 0, delivery
// information, NOTIFY=SUCCESS).  A recipient whose state is RETRY was
// queued again and is neither.  Nothing for an empty or null target, with
// disable_inbounce, or when nobody is to be told.
void cmd_dsn(const DsnMessage& msg, const std::string& target, const fwdchain& chain);

// The status a notice gives a refused recipient, from its reply text
// ("5.2.2" for a full mailbox, ...).
std::string dsn_status(const std::string& reply);

// The disk-full notice for the file system holding loc.  The free-space
// check calls it at most once per remind_timeout.
void nagadmin_dfull(const char* loc);

}  // namespace mta
