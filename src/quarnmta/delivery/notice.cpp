// notice.cpp - delivery status notices and the disk-full notice.
//
// Both are written and queued by the notice builder (queue/noticemail.h)
// into the scratch message file of number 99999; what is here is their
// text, the copy of the message a delivery notice carries, and their log
// lines.
//
// The status of each refused recipient is the real one (a full mailbox
// 5.2.2, a message over the user's limit 5.2.3, an unknown user 5.1.1, ...)
// and its Diagnostic-Code the reply text it was refused with.
#include "quarnmta/delivery/notice.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/delivery/deliver_internal.h"
#include "quarnmta/delivery/drop.h"
#include "quarnmta/delivery/lang.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/queue/noticemail.h"
#include "quarnmta/queue/queue.h"
#include "shared/lang.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_DELIVER;
// Job ids in process.cpp are 2000000 plus a serial of at most 999999, so 2999999 is the highest
// and this id cannot collide with a job's.
constexpr int kNoticeRequester = 3000000;  // the queue requester id of notices
constexpr int kNotifyNever = 0x08;
constexpr int kNotifySuccess = 0x10;
constexpr int kNotifyFailure = 0x20;
// Tells whether a recipient carried any NOTIFY value. With none of these bits set, a failure is
// still reported.
constexpr int kNotifyBits = 0x08 | 0x10 | 0x20 | 0x40;
constexpr int kRetFull = 0x02;
constexpr int kRetHdrs = 0x04;
constexpr const char* kRule = "--------------";

// The reply texts of refused local deliveries and the status each stands for.
struct StatusOf {
    const char* reply;
    const char* status;
};
// Searched as substrings, first match wins. The dropfile, quota and size texts must stay word for
// word those process.cpp refuses with, or the status falls back to 5.0.0.
constexpr StatusOf kStatuses[] = {
    {"Recipient exceeded dropfile size quota", "5.2.2"},
    {"Recipient exceeded email quota", "5.2.2"},
    {"Message exceeded recipient's max message size", "5.2.3"},
    {"Error while writing to dropfile", "5.2.0"},
    {"Unknown recipient", "5.1.1"},
};

// The queue calls this with the outcome of the write. A failure is only logged; the code that
// built the notice is not told.
void notice_queued(int, uint32_t, int result, const std::vector<int>&) {
    if (!notice_counted(result)) XMSG(4, "*** Error *** A notice could not be queued");
}

// The language of the domain of an address: the text after '@' up to any
// '>', the primary domain without '@'.
void lang_for(const std::string& addr) {
    std::string d = rcpt_domain(addr);
    lang_set(d.empty() ? qn::lib_domainname() : d.c_str());
}

// Queues the notice for target (written whole: out.close() held).
void queue_notice(NoticeFile& out, const std::string& target, const std::string& msgid) {
    if (out.queue({target, msgid, kNoticeRequester, notice_queued}) != NoticeOutcome::QUEUED)
        XMSG(4, "*** Error *** A notice to %s could not be queued", target.c_str());
}

// The copy of the message in the notice, within the copy limit.
void copy_message(NoticeFile& out, int msgfd, bool body, long long limit) {
    // Copies line by line until the limit is passed, the file ends or, without body, the headers
    // end. Without a descriptor the notice still goes out, with a line of text in place of the
    // copy.
    if (msgfd < 0) {
        out.raw("***Error*** Could not access original message\n");
        return;
    }
    std::string line;
    long long copied = 0;
    // Reading with pread at an offset of its own leaves the descriptor's file position alone,
    // which matters because the job lends the same descriptor to its other readers.
    off_t off = 0;
    std::vector<char> buf(65536);
    bool done = false;
    // The limit is tested after the write, so the copy may pass it by up to one piece. With a
    // limit of 20480 and one very long line, five pieces make 20470 and copying goes on; the sixth
    // makes 24564 and ends it.
    auto piece = [&](std::string_view p) {
        out.raw(p);
        copied += static_cast<long long>(p.size());
        if (copied > limit) {
            // Puts the truncation mark on a line of its own when a long line was cut in the
            // middle.
            if (p.empty() || p.back() != '\n') out.raw("\n");
            out.text(tr_format("%sCopy of message truncated at %d bytes%s\n", kRule,
                               static_cast<int>(std::min<long long>(limit, INT_MAX)), kRule));
            done = true;
        }
    };
    auto whole = [&](const std::string& l) {
        // An empty line is just its newline, size 1. It ends the headers and is not copied itself.
        if (!body && l.size() <= 1) {
            done = true;
            return;
        }
        // A line of 10000 bytes goes out as 4094, 4094 and 1812, so even a message without line
        // breaks is stopped near the limit.
        for (size_t i = 0; i < l.size() && !done; i += kCopyPiece)
            piece(std::string_view(l).substr(i, kCopyPiece));
    };
    while (!done) {
        ssize_t n = pread(msgfd, buf.data(), buf.size(), off);
        // Only an interrupted read is repeated. Any other error ends the copy like the end of the
        // file, and the notice keeps what was read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += n;
        for (ssize_t i = 0; i < n && !done; i++) {
            // The line is carried over from one buffer to the next, so one that straddles a
            // 65536-byte read is still handled whole.
            line += buf[static_cast<size_t>(i)];
            if (buf[static_cast<size_t>(i)] == '\n') {
                whole(line);
                line.clear();
            }
        }
    }
    // The last line of a file that does not end in a newline.
    if (!done && !line.empty()) whole(line);
}

// The name a notice gives a recipient.
const std::string& shown(const fwddata& f) {
    if (!f.orcpt.empty()) return f.orcpt;
    if (!f.rcpt.empty()) return f.rcpt;
    return f.path;
}

// A failure reported for good carries a permanent code, whatever the
// refusal's own text said ("450 Error while writing to dropfile").
std::string permanent_code(std::string reply) {
    // "450 Error while writing to dropfile" becomes "550 Error while writing to dropfile". A reply
    // that does not begin with 4 and two more digits is returned unchanged.
    if (reply.size() >= 3 && reply[0] == '4' && isdigit(static_cast<unsigned char>(reply[1])) &&
        isdigit(static_cast<unsigned char>(reply[2])))
        reply[0] = '5';
    return reply;
}

}  // namespace

// The English text is itself the key of the translation. The result is cut at 4095 bytes, so a
// long argument shortens the text instead of overrunning the buffer.
std::string tr_format(const char* text, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, text);
    // The translation takes the same arguments as the text (lang.h checks
    // it when the file is read).
    vsnprintf(buf, sizeof buf, qn::lang_get(text), ap);
    va_end(ap);
    return buf;
}

// Looks at the words, not the reply's number: "450 Error while writing to dropfile" gives 5.2.0,
// while "500 Delivery program failed with status 3" matches nothing and gives 5.0.0.
std::string dsn_status(const std::string& reply) {
    for (const StatusOf& s : kStatuses)
        if (reply.find(s.reply) != std::string::npos) return s.status;
    return "5.0.0";
}

// Picks the recipients to tell of first and opens the scratch file only when there are some, then
// builds the whole report as one string, appends the message copy and queues it. finish() in
// process.cpp calls it once the outcomes are settled.
void cmd_dsn(const DsnMessage& msg, const std::string& target, const fwdchain& chain) {
    const char* bb = qn::qnc_get(qn::M_BOUNCE_BODY);
    const bool always = strcasecmp(bb, "always") == 0;
    const bool yes = always || strcasecmp(bb, "true") == 0;
    // A message from the null reverse path is never answered with a notice, which keeps notices
    // from bouncing back and forth.
    if (target.empty() || target == "<>") return;
    if (qn::qnc_true(qn::M_DISABLE_INBOUNCE)) {
        XMSG(1, "Not bouncing message from (%.100s) as disable_inbounce is true\n", target.c_str());
        return;
    }
    const char* ml = qn::qnc_get(qn::M_BOUNCE_MAXLEN);
    // The setting counts in units of 1024 bytes: unset, 20 gives 20480. The product is widened
    // first so that a large value does not overflow an int.
    const long long limit =
        static_cast<long long>(ml[0] ? qn::qnc_kget(qn::M_BOUNCE_MAXLEN) : kBounceMaxlenDefaultK) *
        1024;

    // These point into chain, which must outlive them. The list all keeps both kinds in chain
    // order for the status part.
    std::vector<const fwddata*> failed, delivered, all;
    for (const fwddata& f : chain) {
        if (f.flags & kNotifyNever) continue;
        if (f.state == FwdState::RETRY) continue;
        // Flags of 0 report a failure; 0x10 alone does not, since the sender then asked for
        // successes only.
        if (f.rty == 1 && ((f.flags & kNotifyFailure) || !(f.flags & kNotifyBits))) {
            failed.push_back(&f);
            all.push_back(&f);
        } else if (f.rty == 0 && !f.uinfo.empty() && (f.flags & kNotifySuccess)) {
            delivered.push_back(&f);
            all.push_back(&f);
        }
    }
    if (failed.empty() && delivered.empty()) return;

    NoticeFile out(kNoticeScratch);
    if (!out.opened()) {
        XMSG(4, " in=%02d: Unable to open message file for DSN to %s", msg.chan, target.c_str());
        return;
    }
    std::string domain = qn::lib_domainname();
    std::string sender_domain = domain;
    // The postmaster of the first of our domains a recipient was sent to
    // (the last RCPT of an address counts).
    std::vector<const fwddata*> order;
    for (const fwddata& f : chain) order.push_back(&f);
    // An address is passed over while it occurs again further on, ignoring case. For a@x, b@y, a@x
    // the order tried is b@y, then the second a@x. If none is ours, the primary domain set above
    // stays.
    for (size_t i = 0; i < order.size(); i++) {
        const fwddata& f = *order[i];
        if (f.rcpt.empty()) continue;
        bool later = false;
        for (size_t j = i + 1; j < order.size() && !later; j++)
            later = strcasecmp(order[j]->rcpt.c_str(), f.rcpt.c_str()) == 0;
        if (later) continue;
        std::string d = rcpt_domain(f.rcpt);
        if (!d.empty() && qn::lib_isme(d) > 0) {
            sender_domain = d;
            domain = d;
            break;
        }
    }

    NoticeHead head;
    head.from_domain = sender_domain;
    head.to = target;
    head.msgid = qn::get_msgid();
    // Must come before the translated texts below, so that they are in the target's language.
    lang_for(target);
    // The whole line is the translation's, as the translation files have it.
    head.subject_line = qn::lang_get("Subject: Mail status report\n");
    const long long now = qn::lib_gmtime();
    // Channel 3 with a remainder of 100 gives 300 % 26 = 14, the letter O. Channel 0 always gives
    // A.
    const char letter =
        static_cast<char>('A' + (static_cast<long long>(msg.chan) * (now % 34237)) % 26);
    const std::string boundary = "POSTMASTER@" + sender_domain + "/" + letter;
    // The boundary holds '@' and '/', which MIME allows in a parameter only inside quotes.
    head.more =
        "MIME-Version: 1.0\nContent-Type: multipart/report; report-type=delivery-status; "
        "boundary=\"" +
        boundary + "\"\n";
    std::string s = notice_head(head);
    if (!msg.envid.empty())
        s += tr_format(
            "This is a multi-part MIME message alerting you to the delivery\nstatus of a "
            "message you sent, with ENVID %s.\n",
            msg.envid.c_str());
    else
        s += qn::lang_get(
            "This is a multi-part MIME message alerting you to the delivery\nstatus of a message "
            "you sent.\n");

    s += "--" + boundary + "\n";
    s += "Content-Type: text/plain; charset=us-ascii\n\n";
    if (!failed.empty()) {
        s += qn::lang_get(failed.size() == 1
                              ? "Your message could not be delivered to the following address"
                              : "Your message could not be delivered to the following addresses");
        s += ":\n";
        // The reader is spared the leading "500 "; the status part below gives the reply with its
        // code.
        for (const fwddata* f : failed)
            s += shown(*f) + ": " + (f->uinfo.size() > 4 ? f->uinfo.substr(4) : f->uinfo) + "\n";
        s += "\n";
    }
    if (!delivered.empty()) {
        s +=
            qn::lang_get(delivered.size() == 1
                             ? "Your message to the following address was successfully delivered.\n"
                             : "Your message to the following addresses was successfully "
                               "delivered.\n");
        for (const fwddata* f : delivered) s += shown(*f) + "\n";
        s += "\n";
    }

    s += "--" + boundary + "\n";
    s += "Content-Type: message/delivery-status\n\n";
    s += "Reporting-MTA: dns; " + domain + "\n";
    if (!msg.envid.empty()) s += "Original-Envelope-Id: " + msg.envid + "\n";
    // The empty line closes the fields about the message. Each recipient's group that follows ends
    // with one of its own, as the delivery-status format requires.
    s += "\n";
    for (const fwddata* f : all) {
        if (!f->orcpt.empty()) s += "Original-Recipient: rfc822;" + f->orcpt + "\n";
        s += "Final-Recipient: rfc822;" + f->path + "\n";
        if (f->rty == 1) {
            s += "Action: failed\n";
            s += "Status: " + dsn_status(f->uinfo) + "\n";
            s += "Diagnostic-Code: smtp; " + permanent_code(f->uinfo) + "\n";
        } else {
            s += "Action: delivered\n";
            s += "Status: 2.0.0\n";
            s += "Diagnostic-Code: smtp; 250 Delivered to the local mailbox\n";
        }
        s += std::string("Last-Attempt-Date: ") + qn::rcvd_date() + "\n";
        s += "\n";
    }
    s += "--" + boundary + "\n";
    s += "Content-Type: message/rfc822\n\n";
    out.text(s);
    // With "always" the body is copied whatever RET said, with "true" unless RET=HDRS, and with
    // any other setting only for RET=FULL.
    const bool body = always || (msg.bitflags & kRetFull) || (yes && !(msg.bitflags & kRetHdrs));
    copy_message(out, msg.msgfd, body, limit);
    // The leading newline belongs to the boundary, which must start a line even when the copy ends
    // without one.
    out.raw("\n--" + boundary + "--\n");
    if (!out.close()) {
        XMSG(4, " in=%02d: Unable to open message file for DSN to %s", msg.chan, target.c_str());
        return;
    }
    // The id is the one in the notice's head, so the queue's record and the message agree.
    queue_notice(out, target, head.msgid);
}

void nagadmin_dfull(const char* loc) {
    const NoticeAdmin admin = notice_admin();
    if (admin.addr.empty()) {
        XMSG(3, "*** Error *** Disk full, but no sysadmin to contact");
        return;
    }
    NoticeFile out(kNoticeScratch);
    if (!out.opened()) {
        XMSG(4, "*** Warning *** Unable to open message file for drivespace warning!");
        return;
    }
    lang_for(admin.addr);
    NoticeHead head;
    head.from_domain = qn::lib_domainname();
    head.to = admin.addr;
    head.msgid = qn::get_msgid();
    head.subject_line = notice_subject(qn::lang_get("Disk full crisis"));
    out.text(notice_head(head));
    // A null loc is printed as empty text, since passing null for %s is undefined.
    out.text(
        tr_format("The hardrive which %s was being written to has run out\nof free space. QUARNMTA "
                  "will not accept any further connections\nuntil more space has been freed up, "
                  "or min_space is lowered\n",
                  loc ? loc : ""));
    out.text("\n");
    if (!out.close()) {
        XMSG(4, "*** Warning *** Unable to open message file for drivespace warning!");
        return;
    }
    // Checked only once the file is written; an address that fails here leaves nothing in the
    // queue.
    if (!notice_addr_ok(admin.addr)) {
        XMSG(3, "*** Error *** Disk full, but invalid sysdamin (%s)", admin.value.c_str());
        return;  // the scratch file goes with out
    }
    XMSG(2, "** Sending dfull message to sysadmin %s", admin.addr.c_str());
    queue_notice(out, admin.addr, head.msgid);
}

}  // namespace mta
