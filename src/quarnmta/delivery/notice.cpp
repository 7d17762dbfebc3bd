// notice.cpp - delivery status notices and the disk-full notice.
//
// A notice is written into the scratch message file of number 99999 as the
// queue stores messages (lines ending in LF, a line of our own that begins
// with '.' doubled as SMTP's dot-stuffing wants, the copy of the message
// taken as its file holds it), handed to the queue writer, which reads it
// at once, and the scratch file is removed.  The queue's sync comes back
// later; nothing waits for it, since no reply promises a notice.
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
#include "quarnmta/queue/queue.h"
#include "shared/lang.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_DELIVER;
constexpr int kNoticeRequester = 3000000;  // the queue requester id of notices
constexpr int kNotifyNever = 0x08;
constexpr int kNotifySuccess = 0x10;
constexpr int kNotifyFailure = 0x20;
constexpr int kNotifyBits = 0x08 | 0x10 | 0x20 | 0x40;
constexpr int kRetFull = 0x02;
constexpr int kRetHdrs = 0x04;
constexpr const char* kRule = "--------------";

// The reply texts of refused local deliveries and the status each stands for.
struct StatusOf {
    const char* reply;
    const char* status;
};
constexpr StatusOf kStatuses[] = {
    {"Recipient exceeded dropfile size quota", "5.2.2"},
    {"Recipient exceeded email quota", "5.2.2"},
    {"Message exceeded recipient's max message size", "5.2.3"},
    {"Error while writing to dropfile", "5.2.0"},
    {"Unknown recipient", "5.1.1"},
};

void notice_queued(int, uint32_t, int result, const std::vector<int>&) {
    if (result > 0) {
        msg_counters().totgen += result;
        msg_counters().totque += result;
    } else {
        XMSG(4, "*** Error *** A notice could not be queued");
    }
}

// The language of the domain of an address: the text after '@' up to any
// '>', the primary domain without '@'.
void lang_for(const std::string& addr) {
    std::string d = rcpt_domain(addr);
    lang_set(d.empty() ? qn::lib_domainname() : d.c_str());
}

// Queues the scratch file for target and removes it.
void queue_notice(const std::string& target, const std::string& msgid) {
    std::string scratch = qn::file_tmp(kNoticeScratch);
    fwdchain one;
    fwddata f;
    f.path = target;
    f.uinfo = "None";
    one.push_front(f);
    QueAddRequest r;
    r.tmpfile = scratch.c_str();
    r.domain = qn::lib_domainname();
    r.revpath = "<>";
    r.xmsgid = msgid.c_str();
    r.fn = notice_queued;
    r.id = kNoticeRequester;
    int n = que_add_async(r, one);
    if (n < 0) XMSG(4, "*** Error *** A notice to %s could not be queued", target.c_str());
    DUPREMOVE(scratch.c_str());
}

// The scratch file, made afresh; an empty handle (logged by the caller)
// when it cannot be.
qn::MonFile scratch_file() {
    std::string scratch = qn::file_tmp(kNoticeScratch);
    unlink(scratch.c_str());
    qn::MonFile f(FOPEN_M(scratch.c_str(), "wxe"));
    return f;
}

bool put(FILE* f, const std::string& s) { return fwrite(s.data(), 1, s.size(), f) == s.size(); }

// The copy of the message in the notice, within the copy limit.
void copy_message(FILE* out, int msgfd, bool body, long long limit) {
    if (msgfd < 0) {
        put(out, "***Error*** Could not access original message\n");
        return;
    }
    std::string line;
    long long copied = 0;
    off_t off = 0;
    std::vector<char> buf(65536);
    bool done = false;
    auto piece = [&](std::string_view p) {
        put(out, std::string(p));
        copied += static_cast<long long>(p.size());
        if (copied > limit) {
            if (p.empty() || p.back() != '\n') put(out, "\n");
            put(out,
                dot_stuff(tr_format("%sCopy of message truncated at %d bytes%s\n", kRule,
                                    static_cast<int>(std::min<long long>(limit, INT_MAX)), kRule)));
            done = true;
        }
    };
    auto whole = [&](const std::string& l) {
        if (!body && l.size() <= 1) {
            done = true;
            return;
        }
        for (size_t i = 0; i < l.size() && !done; i += kCopyPiece)
            piece(std::string_view(l).substr(i, kCopyPiece));
    };
    while (!done) {
        ssize_t n = pread(msgfd, buf.data(), buf.size(), off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += n;
        for (ssize_t i = 0; i < n && !done; i++) {
            line += buf[static_cast<size_t>(i)];
            if (buf[static_cast<size_t>(i)] == '\n') {
                whole(line);
                line.clear();
            }
        }
    }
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
    if (reply.size() >= 3 && reply[0] == '4' && isdigit(static_cast<unsigned char>(reply[1])) &&
        isdigit(static_cast<unsigned char>(reply[2])))
        reply[0] = '5';
    return reply;
}

}  // namespace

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

std::string dot_stuff(std::string_view text) {
    std::string out;
    bool start = true;
    for (char c : text) {
        if (start && c == '.') out += '.';
        out += c;
        start = c == '\n';
    }
    return out;
}

std::string dsn_status(const std::string& reply) {
    for (const StatusOf& s : kStatuses)
        if (reply.find(s.reply) != std::string::npos) return s.status;
    return "5.0.0";
}

void cmd_dsn(const DsnMessage& msg, const std::string& target, const fwdchain& chain) {
    const char* bb = qn::qnc_get(qn::M_BOUNCE_BODY);
    const bool always = strcasecmp(bb, "always") == 0;
    const bool yes = always || strcasecmp(bb, "true") == 0;
    if (target.empty() || target == "<>") return;
    if (qn::qnc_true(qn::M_DISABLE_INBOUNCE)) {
        XMSG(1, "Not bouncing message from (%.100s) as disable_inbounce is true\n", target.c_str());
        return;
    }
    const char* ml = qn::qnc_get(qn::M_BOUNCE_MAXLEN);
    const long long limit =
        static_cast<long long>(ml[0] ? qn::qnc_kget(qn::M_BOUNCE_MAXLEN) : kBounceMaxlenDefaultK) *
        1024;

    std::vector<const fwddata*> failed, delivered, all;
    for (const fwddata& f : chain) {
        if (f.flags & kNotifyNever) continue;
        if (f.state == FwdState::RETRY) continue;
        if (f.rty == 1 && ((f.flags & kNotifyFailure) || !(f.flags & kNotifyBits))) {
            failed.push_back(&f);
            all.push_back(&f);
        } else if (f.rty == 0 && !f.uinfo.empty() && (f.flags & kNotifySuccess)) {
            delivered.push_back(&f);
            all.push_back(&f);
        }
    }
    if (failed.empty() && delivered.empty()) return;

    qn::MonFile out = scratch_file();
    if (!out) {
        XMSG(4, " in=%02d: Unable to open message file for DSN to %s", msg.chan, target.c_str());
        return;
    }
    FILE* o = out.get();
    std::string domain = qn::lib_domainname();
    std::string sender = "POSTMASTER@" + domain;
    // The postmaster of the first of our domains a recipient was sent to
    // (the last RCPT of an address counts).
    std::vector<const fwddata*> order;
    for (const fwddata& f : chain) order.push_back(&f);
    for (size_t i = 0; i < order.size(); i++) {
        const fwddata& f = *order[i];
        if (f.rcpt.empty()) continue;
        bool later = false;
        for (size_t j = i + 1; j < order.size() && !later; j++)
            later = strcasecmp(order[j]->rcpt.c_str(), f.rcpt.c_str()) == 0;
        if (later) continue;
        std::string d = rcpt_domain(f.rcpt);
        if (!d.empty() && qn::lib_isme(d) > 0) {
            sender = "POSTMASTER@" + d;
            domain = d;
            break;
        }
    }

    const std::string msgid = qn::get_msgid();
    std::string s;
    s += "From: " + sender + "\n";
    s += "To: " + target + "\n";
    s += std::string("Date: ") + qn::rcvd_date() + "\n";
    s += "Message-ID: <" + msgid + ">\n";
    s += "X-AutoResponder: mailer-daemon\n";
    lang_for(target);
    s += qn::lang_get("Subject: Mail status report\n");
    s += "MIME-Version: 1.0\n";
    const long long now = qn::lib_gmtime();
    const char letter =
        static_cast<char>('A' + (static_cast<long long>(msg.chan) * (now % 34237)) % 26);
    const std::string boundary = sender + "/" + letter;
    s += "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" + boundary +
         "\"\n\n";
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
    bool ok = put(o, dot_stuff(s));
    const bool body = always || (msg.bitflags & kRetFull) || (yes && !(msg.bitflags & kRetHdrs));
    copy_message(o, msg.msgfd, body, limit);
    ok = put(o, "\n--" + boundary + "--\n") && ok;
    ok = fflush(o) == 0 && !ferror(o) && ok;
    if (out.reset() != 0 || !ok) {
        XMSG(4, " in=%02d: Unable to open message file for DSN to %s", msg.chan, target.c_str());
        DUPREMOVE(qn::file_tmp(kNoticeScratch));
        return;
    }
    queue_notice(target, msgid);
}

void nagadmin_dfull(const char* loc) {
    if (qn::qnc_n(qn::M_SYSADMIN) == 0 || !qn::qnc_sgetn(qn::M_SYSADMIN, 0)[0]) {
        XMSG(3, "*** Error *** Disk full, but no sysadmin to contact");
        return;
    }
    const std::string value = qn::qnc_sgetn(qn::M_SYSADMIN, 0);
    std::string addr = value;
    if (addr.front() != '<') addr.insert(0, "<");
    if (addr.back() != '>') addr += '>';
    qn::MonFile out = scratch_file();
    if (!out) {
        XMSG(4, "*** Warning *** Unable to open message file for drivespace warning!");
        return;
    }
    lang_for(addr);
    const std::string msgid = qn::get_msgid();
    std::string s;
    s += std::string("From: POSTMASTER@") + qn::lib_domainname() + "\n";
    s += "To: " + addr + "\n";
    s += std::string("Date: ") + qn::rcvd_date() + "\n";
    s += "Message-ID: <" + msgid + ">\n";
    s += "X-AutoResponder: mailer-daemon\n";
    s += std::string("Subject: ") + qn::lang_get("Disk full crisis") + "\n";
    s += "\n";
    s += tr_format(
        "The hardrive which %s was being written to has run out\nof free space. QUARNMTA "
        "will not accept any further connections\nuntil more space has been freed up, "
        "or min_space is lowered\n",
        loc ? loc : "");
    s += "\n";
    bool ok = put(out.get(), dot_stuff(s));
    if (out.reset() != 0 || !ok) {
        XMSG(4, "*** Warning *** Unable to open message file for drivespace warning!");
        DUPREMOVE(qn::file_tmp(kNoticeScratch));
        return;
    }
    std::string local, domain;
    qn::split_domain(addr, local, domain);
    if (local.empty()) {
        XMSG(3, "*** Error *** Disk full, but invalid sysdamin (%s)", value.c_str());
        DUPREMOVE(qn::file_tmp(kNoticeScratch));
        return;
    }
    XMSG(2, "** Sending dfull message to sysadmin %s", addr.c_str());
    queue_notice(addr, msgid);
}

}  // namespace mta
