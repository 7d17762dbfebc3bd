// fwddata.h - the recipient records of a message.
//
// One fwddata per recipient: the command processor builds a message's chain
// at RCPT, the queue reader builds one from a queue file, local delivery and
// the outbound client walk it.  Chains are singly linked and grow at the
// head, so they run from the newest record to the oldest (std::forward_list
// with push_front).  Every text belongs to its record; an empty text stands
// for "none".  extrcpt holds the DSN parameters of the RCPT being processed.
#pragma once

#include <forward_list>
#include <string>

namespace mta {

constexpr size_t kUinfoMax = 511;  // characters of delivery information kept

// NOTIFY bits of an RCPT (fwddata::flags, extrcpt::flags); none set means
// the RCPT had no NOTIFY.
constexpr int NOTIFY_NEVER = 0x08;
constexpr int NOTIFY_SUCCESS = 0x10;
constexpr int NOTIFY_FAILURE = 0x20;
constexpr int NOTIFY_DELAY = 0x40;
constexpr int NOTIFY_ANY = NOTIFY_NEVER | NOTIFY_SUCCESS | NOTIFY_FAILURE | NOTIFY_DELAY;

// MAIL parameter bits of a transaction, kept in its queue files' flags word.
constexpr int MAIL_BODY8BIT = 0x01;   // BODY=8BITMIME
constexpr int MAIL_RETFULL = 0x02;    // RET=FULL
constexpr int MAIL_RETHDRS = 0x04;    // RET=HDRS
constexpr int MAIL_BODYGIVEN = 0x80;  // a BODY parameter was given
// Set in the flags word read back from a queue file when one of its
// recipients carries NOTIFY bits.
constexpr int MAIL_RCPTNOTIFY = 0x400;

// Recipient states.  CUR and BORK have names in the sender's listings but
// nothing sets them.
enum class FwdState { NONE = 0, CUR = 1, FAILED = 2, RETRY = 3, SENT = 4, BORK = 5 };

struct fwddata {
    std::string path;   // the target: "<...>" for remote, forwarded, program and
                        // file targets, the user's name for a local mailbox
    std::string uinfo;  // delivery information (at most kUinfoMax), or the refusal text
    std::string orcpt;  // ORCPT of the RCPT, lower case
    std::string rcpt;   // the RCPT address that made the record, in angle brackets
    int quota = 0;      // mailbox quota of a local user in bytes, 0 none
    int maxmsg = 0;     // largest message the local user takes, 0 no limit
    int archive = 0;    // incoming mail for the recipient is archived
    int flags = 0;      // NOTIFY bits (NOTIFY_NEVER ...); 0 when the RCPT had no
                        // NOTIFY
    int rty = 0;        // attempts
    int time = 0;       // last attempt (queue side)
    FwdState state = FwdState::NONE;
    int cur = 0;  // receiving side: 1 not to be delivered (refused, only reported);
                  // sending side: in the current SMTP transaction
    bool operator==(const fwddata&) const = default;
};

using fwdchain = std::forward_list<fwddata>;

// DSN parameters of the RCPT being processed.
struct extrcpt {
    int flags = 0;      // NOTIFY bits of this RCPT
    int orig = 0;       // 1 while no record has taken this RCPT's NOTIFY bits
    std::string orcpt;  // ORCPT value
    std::string crcpt;  // the address as given, in angle brackets
    bool operator==(const extrcpt&) const = default;
};

// Frees a recipient chain with its texts.
inline void cmd_clearfwds(fwdchain& chain) { chain.clear(); }

}  // namespace mta
