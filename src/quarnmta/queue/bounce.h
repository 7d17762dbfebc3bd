// bounce.h - the bookkeeping after an outbound transaction, and the
// delivery status reports to senders.
//
// Every transaction of a send slot ends in one send_bounce: the result is
// applied to the recipients of the transaction, attempts are counted and
// recipients failed at the attempt limit, each outcome is logged once, a
// report goes to the sender when one is due (failures, relays to a peer
// that cannot report delivery, and delays, as RFC 1894 multipart/report
// messages from the null sender), and the queue pair is rewritten without
// the recipients that are done, or removed when all are.
//
// Nothing of it waits.  The report is built in the message file of number
// 99999 and queued with que_add_async; the pair's new envelope or its
// removal waits until the report is on disk, so that a recipient leaves
// the queue file only once the sender's report of it is safe, and a report
// that cannot be queued is tried again a minute later.  The slot may be
// released as soon as send_bounce returns: what the bookkeeping needs of it
// has been taken.  The pair is held meanwhile (que_rewrite_hold), so it is
// not sent again before its results are on disk.
//
// Status texts and addresses are outside input (a peer's reply line, a
// client's ORCPT): a report carries them cut to kDsnFieldMax characters
// with every byte outside printable ASCII as '?'.
#pragma once

#include <string>
#include <string_view>

#include "quarnmta/fwddata.h"

namespace mta {

constexpr size_t kDsnFieldMax = 500;        // characters of one address or status in a report
constexpr long long kDsnCopyMax = 1 << 24;  // bounce_maxlen is held below this many bytes
constexpr int kReportRetry = 60;            // seconds before a report that failed is retried

// Results of an outbound transaction (and recipient states).  The numbers
// stand in the logs ("send_bounce called 3, ...").
enum SendResult : int { BOUNCE_FAILED = 2, BOUNCE_RETRY = 3, BOUNCE_SENT = 4 };

// Records result state (2 failed, 3 retry, 4 delivered) with the text
// reason for the transaction of slot n; 1, or 0 when the slot has no
// record.
int send_bounce(int n, SendResult state, const char* reason);
// Builds and queues a report for slot ch: dodelay selects a delay report,
// max is the common attempt count of the queue file's recipients.
void send_dsn(int ch, int dodelay, int max);
// Rewrites the queue file of slot n without its recipients that are done
// (kill: the common attempt count), or removes it when none is left to
// try: 1 when the pair is removed, 0 when it is rewritten.  Either waits
// for a report of the same file that is still being queued.
int send_rewrite(int n, int kill);
// Every loop pass (from que_background): reports whose queueing failed are
// tried again when their minute is up.
void send_bounce_background();

// What a report tells of a recipient.
enum class DsnClass { NONE, FAILED, DELAYED, RELAYED };
using enum DsnClass;
// The class of a recipient in a report (delay: a delay report is being
// written; gotdsn: the peer announced DSN, so it reports delivery itself).
DsnClass dsn_class(const fwddata& f, bool delay, int gotdsn);

// The input of a report.
struct DsnSource {
    std::string_view revpath;  // the sender, where the report goes
    std::string_view envid;    // empty: none
    int flags = 0;             // message flags (0x02 RET=FULL, 0x04 RET=HDRS)
    const fwdchain* fwds = nullptr;
    int gotdsn = 0;
    bool delay = false;
    std::string itm;  // the message file quoted in the report
};
// The report: false when nobody is to be told (a null sender, no recipient
// in any class).  msgid gets the report's message identifier.
bool send_dsn_text(const DsnSource& src, std::string& text, std::string& msgid);

// Whether the bookkeeping of an attempt on pair n is under way (a report
// on its way into the queue, or the pair's update waiting for it).
bool send_bounce_pending(int n);
// Reports and envelope updates still waiting for the disk.
int send_bounce_inflight();
// Tests: everything waiting forgotten.
void send_bounce_reset_for_test();

}  // namespace mta
