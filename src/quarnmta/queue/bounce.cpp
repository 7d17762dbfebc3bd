// bounce.cpp - the bookkeeping after an outbound transaction, and the
// delivery status reports (RFC 1894) to senders.
//
// send_bounce applies a transaction's result to the recipients of the slot
// (bounce.h), send_dsn builds and queues the report, send_rewrite decides
// what becomes of the pair.  Two rules of the bookkeeping keep every result
// in force: a recipient that was done (delivered or failed) when the
// attempt began stays done, and a failure is logged once, when it happens.
// A queue file whose recipients failed at different attempts reports them
// all when the file is removed, so that none goes unreported.
//
// Owns the table of what waits for the disk, by queue number: a report on
// its way into the queue and the new envelope or removal that follows it.
#include "quarnmta/queue/bounce.h"

#include <errno.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/oneline.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/queue/archive.h"
#include "quarnmta/queue/noticemail.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "quarnmta/queue/send.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_SEND;
constexpr int kReportIdBase = 200000;  // requester ids of reports: above every channel's
constexpr size_t kCopyPiece = 4096;    // the message is quoted in pieces of this size

// NONE is the state while a report alone is recorded: run_update then erases the record and leaves
// the queue pair as it is.
enum class Update { NONE, REMOVE, REWRITE };

// One record per queue number, shared by the report and the envelope update. send_dsn and
// send_rewrite fill their own halves, and run_update erases the record once report is false.
struct Pending {
    bool report = false;  // a report is on its way into the queue
    // Set between a failed try and the next one. send_bounce_background picks up only records with
    // this set, so a report already handed to the queue is not queued twice.
    bool retry_wait = false;
    time_t retry_at = 0;
    // The number of the latest try. report_done compares it with the number it is called with and
    // ignores an answer to an earlier try.
    uint32_t serial = 0;
    // The text stays here until report_done sees success, because each retry writes the scratch
    // file again from it.
    std::string text, msgid, to;
    Update update = Update::NONE;
    std::string envelope;
    // Copied from the slot, which may be released or reused before the pair is removed.
    int archive = 0;
};

struct Bounces {
    std::map<int, Pending> pending;
    // One counter for all records, not one per record: a new record for the same queue number gets
    // a fresh number, so a late answer to the old one does not match it.
    uint32_t serial = 0;
};

Bounces& B() {
    static Bounces b;
    return b;
}

// Outside text as a report carries it.
std::string field(std::string_view s) { return qn::printable(s.substr(0, kDsnFieldMax)); }

// Outside text as an envelope line carries it: no byte that would end the
// line or cut it short.
std::string one_line(std::string_view s, size_t max) {
    std::string t(s.substr(0, max));
    // Each byte is replaced one for one, so the length stays within max. A NUL matters because
    // new_envelope measures the lines it reads back with strlen.
    for (char& c : t)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return t;
}

// The ORCPT field stays one word (xtext spells a blank "+20").
std::string orcpt_word(const std::string& s) {
    // An empty field would shift the flags and the status of the fwd line one word to the left, so
    // a placeholder holds its place.
    if (s.empty()) return "?";
    std::string t;
    // The cut comes before the blanks grow, so the result can be longer than kUinfoMax. A line
    // feed has become a blank by now: "a", line feed, "b" gives "a+20b".
    for (char c : one_line(s, kUinfoMax)) {
        if (c == ' ')
            t += "+20";
        else
            t += c;
    }
    return t;
}

FwdState state_of(SendResult result) {
    switch (result) {
        case BOUNCE_FAILED:
            return FwdState::FAILED;
        case BOUNCE_SENT:
            return FwdState::SENT;
        default:
            // Anything else is temporary, as a reply without a code is.
            return FwdState::RETRY;
    }
}

bool digit(char c) { return c >= '0' && c <= '9'; }
// Only the three digits count, not what follows them, so both "550 no user" and "441X could not
// connect" are coded.
bool coded(const std::string& s) {
    return s.size() >= 3 && digit(s[0]) && digit(s[1]) && digit(s[2]);
}

// The status a line is written back with: its first digit must give the
// recipient's state when the file is read again (a recipient failed at the
// attempt limit with a 4xx reads back failed, not to be retried).
std::string stored_status(const fwddata& f) {
    std::string s = one_line(f.uinfo, kUinfoMax);
    char want = 0;
    const char* mark = "";
    switch (f.state) {
        case FwdState::FAILED:
            want = '5';
            mark = "550X ";
            break;
        case FwdState::RETRY:
            want = '4';
            mark = "451X ";
            break;
        case FwdState::SENT:
            want = '2';
            mark = "250X ";
            break;
        default:
            break;
    }
    // A recipient not tried yet has no digit to match. "None" fills the field, and h_init in the
    // client reads its 'N' as FwdState::NONE.
    if (!want) return s.empty() ? "None" : s;
    if (!s.empty() && s[0] == want) return s;
    // Only the first digit changes, so the peer's own code stays recognisable: a failed recipient
    // with "451 busy" is stored as "551 busy".
    if (want == '5' && coded(s) && s[0] == '4') {
        s[0] = '5';
        return s;
    }
    // Any other mismatch gets a whole code in front: a failed "no route" becomes "550X no route".
    // The mark adds five characters, so the text is cut again and loses its tail, not its code.
    s.insert(0, mark);
    if (s.size() > kUinfoMax) s.resize(kUinfoMax);
    return s;
}

// The sender without a source route, in angle brackets.
std::string bare_sender(std::string_view rp) {
    // "<@a,@b:joe@c>" becomes "<joe@c>" and "joe@c" becomes "<joe@c>". An empty path becomes "<>",
    // which send_dsn_text tests for.
    std::string s(rp);
    if (s.size() >= 2 && s[0] == '<' && s[1] == '@') {
        size_t c = s.find(':');
        if (c != std::string::npos) s = "<" + s.substr(c + 1);
    }
    if (s.empty() || s.front() != '<') s.insert(0, "<");
    if (s.back() != '>') s += '>';
    return s;
}

// The domain of an address: without '<', cut at '>' and '/', after '@'.
std::string domain_of(std::string_view path) {
    std::string p(path);
    if (!p.empty() && p[0] == '<') p.erase(0, 1);
    // When neither character occurs, find_first_of gives npos and substr keeps the whole string.
    // "<joe@host/x>" gives "host"; a path without '@' gives an empty domain.
    p = p.substr(0, p.find_first_of(">/"));
    size_t at = p.find('@');
    return at == std::string::npos ? "" : p.substr(at + 1);
}

std::string ess(int n) { return n > 1 ? "es" : ""; }

// "Status: " and "Diagnostic-Code: " of a recipient.
void status_lines(std::string& t, const fwddata& f, DsnClass cls) {
    const std::string s = field(f.uinfo);
    char buf[64];
    // Text without a reply code gives no digits to build a status from, so the class supplies a
    // general one.
    if (!coded(s)) {
        const char* code = cls == FAILED ? "5.0.0" : cls == DELAYED ? "4.0.0" : "2.0.0";
        t += std::string("Status: ") + code + "\n";
        t += "Diagnostic-Code: smtp; " + s + "\n";
        return;
    }
    // The digits are kept behind a new first digit: "451 busy" gives status 5.5.1 and the
    // diagnostic "551 busy", which agrees with what stored_status writes to the envelope.
    if (cls == FAILED && s[0] == '4') {
        // Failed at the attempt limit: the temporary code becomes a
        // permanent one.
        snprintf(buf, sizeof buf, "Status: 5.%c.%c\n", s[1], s[2]);
        t += buf;
        t += "Diagnostic-Code: smtp; 5" + s.substr(1) + "\n";
        return;
    }
    // The three digits of the reply are spread over the three parts of the status: "550 no user"
    // gives 5.5.0.
    snprintf(buf, sizeof buf, "Status: %c.%c.%c\n", s[0], s[1], s[2]);
    t += buf;
    t += "Diagnostic-Code: smtp; " + s + "\n";
}

// What the sender's server said, as the text part quotes it.
std::string said(const fwddata& f, const char* intro) {
    // An 'X' after the code marks a text the client made itself, such as "441X could not connect",
    // so the words that credit the destination server are left out. The code and its separator are
    // cut off; the size test keeps substr(4) within the string.
    const bool own = f.uinfo.size() > 3 && f.uinfo[3] == 'X';
    return std::string(own ? "" : intro) + field(f.uinfo.size() > 4 ? f.uinfo.substr(4) : "");
}

// The address the sender originally gave is preferred, since after forwarding the sender may not
// know the path that was tried.
std::string who(const fwddata& f) { return field(f.orcpt.empty() ? f.path : f.orcpt); }

// Quotes the message file: its header only unless RET and bounce_body ask
// for more, and never more than the limit.
void quote_message(std::string& t, const std::string& itm, int flags) {
    qn::MonFile f(FOPEN_M(itm.c_str(), "rbe"));
    if (!f) {
        // The report still goes out without the quoted message, so the sender learns of the result
        // even when the file cannot be read.
        t += "***Error*** Could not access original message\n";
        return;
    }
    const std::string body = qn::qnc_get(qn::M_BOUNCE_BODY);
    const bool always = body == "always", yes = body == "true";
    // RET=HDRS limits the quote unless bounce_body is "always". Without RET, "true" or "always"
    // quotes the whole message. With RET=FULL the whole message is quoted whatever the setting.
    const bool header_only =
        ((flags & MAIL_RETHDRS) && !always) || (!(flags & MAIL_RETFULL) && !yes && !always);
    // The setting counts units of 1024 bytes: 64 gives 65536. It is widened before the
    // multiplication so that a large value cannot overflow an int. Zero or less means a limit of
    // 0, not no limit.
    const long long limit = std::clamp<long long>(
        static_cast<long long>(qn::qnc_kget(qn::M_BOUNCE_MAXLEN)) * 1024, 0, kDsnCopyMax);
    std::vector<char> buf(kCopyPiece);
    long long written = 0;
    // fgets returns a long line in pieces. Without this flag the lone line feed that ends a line
    // of 4095 characters would pass for the blank line after the header.
    bool line_start = true;
    while (fgets(buf.data(), static_cast<int>(buf.size()), f.get())) {
        const size_t len = strlen(buf.data());
        if (line_start && len <= 1 && header_only) break;
        t.append(buf.data(), len);
        written += static_cast<long long>(len);
        line_start = len > 0 && buf[len - 1] == '\n';
        // Tested after the piece is added, so the quote can pass the limit by up to one piece, and
        // a message of exactly limit bytes is not marked as cut.
        if (written > limit) {
            // The cut may fall inside a long line; the notice must still start on a line of its
            // own.
            if (!line_start) t += "\n";
            char tr[128];
            snprintf(tr, sizeof tr,
                     "--------------Copy of message truncated at %lld bytes--------------\n",
                     limit);
            t += tr;
            break;
        }
    }
}

void log_failed(int n, const Out& o, const fwddata& f, bool limit) {
    OnelineMsg m;
    m.revpath = o.revpath;
    m.size = o.size;
    m.msgid = o.msgid;
    m.ipnum = o.dstip;
    // When oneline_write returns true the entry is written in that form and the longer line below
    // is skipped, so each failure gives one entry.
    if (oneline_write(OL_FAILED, m, f.path, f.rcpt)) return;
    if (limit)
        XMSG(5, "out=%02d: Could not deliver message from %s to %s (no more retries)", n,
             o.revpath.c_str(), f.path.c_str());
    else
        XMSG(5, "out=%02d: Could not deliver message from %s to %s (%s)", n, o.revpath.c_str(),
             f.path.c_str(), f.uinfo.empty() ? "(failed)" : f.uinfo.c_str());
}

void log_sent(int n, const Out& o, const fwddata& f) {
    OnelineMsg m;
    m.revpath = o.revpath;
    m.size = o.size;
    m.msgid = o.msgid;
    m.ipnum = o.dstip;
    if (!oneline_write(OL_SENT, m, f.path, f.rcpt))
        XMSG(5, "out=%02d: Sent message from %s to %s", n, o.revpath.c_str(), f.path.c_str());
}

void run_update(int n);
void queue_report(int n, Pending& p);

// Leaves report set, so run_update keeps the pair's update waiting and the old envelope stays in
// force. The tries are not counted: they go on until one succeeds.
void report_failed(int n, Pending& p) {
    XMSG(4, "*** Error *** Can't queue the report for qfile %d; trying again in %d seconds", n,
         kReportRetry);
    p.retry_wait = true;
    p.retry_at = qn::clock_now() + kReportRetry;
    // retry_at is in seconds and wake_at takes milliseconds.
    qn::wake_at(static_cast<long long>(p.retry_at) * 1000);
}

// The queue's answer for a report. It finds the record from the requester id and drops the answer
// when the record is gone, no report is due or the number belongs to an earlier try.
void report_done(int id, uint32_t gen, int result, const std::vector<int>&) {
    const int n = id - kReportIdBase;
    auto it = B().pending.find(n);
    if (it == B().pending.end() || !it->second.report || it->second.serial != gen) return;
    Pending& p = it->second;
    if (result <= 0) {
        report_failed(n, p);
        return;
    }
    msg_counters().totgen += result;
    msg_counters().totque += result;
    p.report = false;
    p.text.clear();
    // Must come last: run_update erases the record that p refers to.
    run_update(n);
}

// Writes the text to the scratch file and hands it to the queue. On QUEUED the record waits for
// report_done; on NOWHERE there is nothing to wait for; any other outcome sets up a retry. The
// record may be gone on return, so callers must not use p afterwards.
void queue_report(int n, Pending& p) {
    p.retry_wait = false;
    // The text is whole already: dot-stuffed, the message quoted as stored.
    NoticeFile f(que_scratch());
    if (!f.opened()) {
        XMSG(4, "*** Error *** Can't write the report file %s: %s", qn::file_tmp(que_scratch()),
             strerror(errno));
        report_failed(n, p);
        return;
    }
    f.raw(p.text);
    if (!f.close()) {
        f.discard();
        report_failed(n, p);
        return;
    }
    // Numbered before the hand-over, so that from here on only the answer to this try is accepted.
    p.serial = ++B().serial;
    // The queue number travels in the requester id: file 12 goes out as 200012, and report_done
    // subtracts the base again.
    const NoticeOutcome k = f.queue({p.to, p.msgid, kReportIdBase + n, report_done, p.serial});
    if (k == NoticeOutcome::NOWHERE) {
        XMSG(4, "** The report for qfile %d goes nowhere: its sender is at the null domain", n);
        // With report cleared run_update goes ahead. During send_dsn the update is still NONE, so
        // the record just ends and send_rewrite starts a new one.
        p.report = false;
        run_update(n);
    } else if (k != NoticeOutcome::QUEUED) {
        report_failed(n, p);
    }
}

// Carries out what the attempt decided for pair n, once its report (if
// any) is on disk.
void run_update(int n) {
    auto it = B().pending.find(n);
    if (it == B().pending.end()) return;
    Pending& p = it->second;
    // send_rewrite and report_done both call here. While the report is outstanding the call does
    // nothing, and the later call from report_done does the work.
    if (p.report) return;
    const Update u = p.update;
    // Everything needed is taken out before the erase, after which p no longer refers to a record.
    std::string env = std::move(p.envelope);
    const int archive = p.archive;
    B().pending.erase(it);
    switch (u) {
        case Update::REMOVE:
            if (!que_query(n)) {
                que_rewrite_release(n);
                break;
            }
            // The archive copy has to be made while the pair still exists.
            if (archive) archive_out(n);
            que_remove(n);
            break;
        case Update::REWRITE:
            que_rewrite(n, std::move(env));
            break;
        case Update::NONE:
            break;
    }
}

// The envelope of slot o's queue file with the recipients that stay.
std::string new_envelope(int n, const Out& o, int kill) {
    std::string t;
    // The text the slot read for the attempt, else the file.
    qn::MonFile file;
    // One of the two owners holds the stream and f only borrows it, so it is closed on every path
    // out of the function.
    std::unique_ptr<FILE, int (*)(FILE*)> mem(nullptr, fclose);
    if (!o.envelope.empty())
        mem.reset(que_text_stream(o.envelope));
    else
        file.reset(FOPEN_M(file_qidx(o.msg), "re"));
    FILE* f = mem ? mem.get() : file.get();
    if (!f) {
        // The results are not dropped for want of the old lines: the slot
        // holds everything the envelope needs but its arrival time.
        XMSG(4, "*** Error *** Can't read msg %d:%s", o.msg, strerror(errno));
        const long long now = qn::clock_now();
        t += std::string(server().hideself ? "comment: SMTP v" : "comment: QUARNMTA v") + kVersion +
             " que entry\nformat: 1.0\n";
        t += "itmsize: " + std::to_string(o.size) + "\n";
        // Outside text goes through one_line, so that a line feed in it cannot start an envelope
        // line of its own.
        t += "msgid: " + one_line(o.msgid.empty() ? "(unknown)" : o.msgid, QUE_LINE_MAX) + "\n";
        t += std::string("domain: ") + qn::lib_domainname() + "\n";
        t += "arrived: " + std::to_string(now) + "\n";
        t += "revpath: " + one_line(o.revpath, QUE_LINE_MAX) + "\n";
        t += "flags: " + std::to_string(o.flags) + "\n";
        t += "envid: " + (o.envid.empty() ? std::string("?") : one_line(o.envid, QUE_LINE_MAX)) +
             "\n";
    } else {
        std::vector<char> buf(QUE_LINE_MAX + 1);
        while (fgets(buf.data(), static_cast<int>(buf.size()), f)) {
            std::string_view line(buf.data(), strlen(buf.data()));
            if (!line.empty() && line.back() == '\n') {
                line.remove_suffix(1);
            } else if (!feof(f)) {
                // The rest of an overlong line is read and dropped. Otherwise its tail would come
                // back from the next fgets as a line of its own and could be taken for a key and
                // value.
                int c;
                while ((c = fgetc(f)) != EOF && c != '\n') {
                }
            }
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            size_t b = line.find(' ');
            if (b == std::string_view::npos) continue;
            std::string_view key = line.substr(0, b), value = line.substr(b + 1);
            // These lines are written afresh below; copying the old ones would give the file two
            // sets. The key keeps its colon, hence the colons here.
            if (key == "lasttime:" || key == "fwd:" || key == "lastdate:" || key == "archive:")
                continue;
            t += std::string(key) + " " + one_line(value, QUE_LINE_MAX) + "\n";
        }
    }
    XMSG(2, "out=%02d: rewriting qfile %d, skipping %d", n, o.msg, kill);
    // The flag may have been set during this attempt, when h_to_r saw a recipient accepted, and
    // has to outlast the slot.
    t += "archive: " + std::to_string(o.archive) + "\n";
    t += "lastdate: " + std::to_string(qn::clock_now()) + "\n";
    t += std::string("lasttime: ") + qn::log_date() + "\n";
    for (const fwddata& r : o.fwdfirst) {
        const bool done = r.state == FwdState::FAILED || r.state == FwdState::SENT;
        // Only done recipients with the common count are dropped, since send_bounce has just
        // offered those to send_dsn. With kill -1 the counts differ, so done recipients stay with
        // their status and are reported when the file goes.
        if (done && r.rty == kill) continue;
        char nums[64];
        snprintf(nums, sizeof nums, " %d %d ", r.rty, r.time);
        // The order is path, attempts, time, ORCPT, flags, status, as in "fwd: <a@b> 2 1000 ? 0
        // 451 busy". The status comes last because it may contain blanks.
        t += "fwd: " + one_line(r.path, QUE_LINE_MAX) + nums + orcpt_word(r.orcpt) + " " +
             std::to_string(r.flags) + " " + stored_status(r) + "\n";
    }
    return t;
}

}  // namespace

// The tests run in order, so NOTIFY_NEVER overrides the rest. Flags of 0, no NOTIFY given, still
// bring a failure report but no delay report, which must be asked for. A recipient with
// NOTIFY_SUCCESS alone that fails is in no class.
DsnClass dsn_class(const fwddata& f, bool delay, int gotdsn) {
    if (f.flags & NOTIFY_NEVER) return NONE;
    if (f.state == FwdState::FAILED && ((f.flags & NOTIFY_FAILURE) || f.flags == 0)) return FAILED;
    if (f.state == FwdState::SENT && (f.flags & NOTIFY_SUCCESS) && !gotdsn) return RELAYED;
    if (delay && f.state != FwdState::FAILED && f.state != FwdState::SENT &&
        (f.flags & NOTIFY_DELAY))
        return DELAYED;
    return NONE;
}

bool send_dsn_text(const DsnSource& src, std::string& t, std::string& msgid) {
    t.clear();
    msgid.clear();
    // A report has the null sender itself, so answering one could make two servers send reports
    // back and forth without end.
    if (src.revpath.empty() || src.revpath == "<>" || !src.fwds) return false;
    const std::string to = bare_sender(src.revpath);
    // Tested again after the route is removed, since a path such as "<@host:>" is null only then.
    if (to == "<>") return false;
    int nf = 0, nd = 0, nr = 0;
    // Counted before anything is written: a total of zero ends the call with text and msgid empty,
    // and the counts choose the sections and plurals below.
    for (const fwddata& f : *src.fwds) switch (dsn_class(f, src.delay, src.gotdsn)) {
            case FAILED:
                nf++;
                break;
            case DELAYED:
                nd++;
                break;
            case RELAYED:
                nr++;
                break;
            case NONE:
                break;
        }
    if (nf + nd + nr == 0) return false;

    const std::string primary = qn::lib_domainname();
    std::string rd;
    // The report speaks for the first recipient domain that is the server's own, else for the
    // sender's domain if that is, else for the primary name.
    for (const fwddata& f : *src.fwds) {
        std::string d = domain_of(f.path);
        if (!d.empty() && qn::lib_isme(d)) {
            rd = d;
            break;
        }
    }
    if (rd.empty()) {
        std::string d = domain_of(to);
        rd = !d.empty() && qn::lib_isme(d) ? d : primary;
    }
    rd = field(rd);

    msgid = qn::get_msgid();
    const long long now = qn::clock_now();
    // The message identifier makes the boundary differ from report to report. The letter comes
    // from the clock: a time of 1000 leaves 12 after division by 26 and gives 'M'.
    const std::string boundary = msgid + "/" + static_cast<char>('A' + now % 26);
    const std::string date = qn::rcvd_date();
    const std::string envid = field(src.envid);

    NoticeHead head;
    head.from_domain = rd;
    head.to = field(to);
    head.msgid = msgid;
    head.subject_line = notice_subject("Mail status report");
    head.more =
        "MIME-Version: 1.0\nContent-Type: multipart/report; report-type=delivery-status; "
        "boundary=\"" +
        boundary + "\"\n";
    t += notice_head(head);
    t += "This is a multi-part MIME message alerting you to the delivery\n";
    t += envid.empty() ? "status of a message you sent.\n"
                       : "status of a message you sent, with ENVID " + envid + ".\n";

    t += "--" + boundary + "\n";
    t += "Content-Type: text/plain; charset=us-ascii\n\n";
    if (nf) {
        t += "When trying to deliver your message, the mail server at " + rd + " encountered\n";
        t += "permanent problems with the following address" + ess(nf) + ":\n";
        for (const fwddata& f : *src.fwds)
            if (dsn_class(f, src.delay, src.gotdsn) == FAILED)
                t += "For " + who(f) + "," + said(f, " the destination server said: ") + "\n";
        t += "\n";
    }
    if (nd) {
        t += "Your message to the following address" + ess(nd) +
             " experienced a delay in delivery.\n";
        t += "You will be notified if further attempts are unsuccessful.\n";
        for (const fwddata& f : *src.fwds)
            if (dsn_class(f, src.delay, src.gotdsn) == DELAYED)
                t += "For " + who(f) + ", " + said(f, "the destination server said: ") + "\n";
        t += "\n";
    }
    if (nr) {
        t += "Your message to following address" + ess(nr) + " got as far as " + field(primary) +
             ".\n";
        t += nr > 1 ? "The mail server running on the machines these addresses were intended for "
                      "cannot\n"
                    : "The mail server running on the machine this address was intended for "
                      "cannot\n";
        t += "inform you if the message was successfully delivered.\n";
        for (const fwddata& f : *src.fwds)
            if (dsn_class(f, src.delay, src.gotdsn) == RELAYED)
                t += "For " + who(f) + ", " + said(f, "the destination server said: ") + "\n";
        t += "\n";
    }

    t += "--" + boundary + "\n";
    t += "Content-Type: message/delivery-status\n\n";
    t += "Reporting-MTA: dns; " + rd + "\n";
    if (!envid.empty()) t += "Original-Envelope-ID: " + envid + "\n";
    // The blank line ends the fields about the whole message; each recipient block below ends with
    // one too, which is how a reader tells the blocks apart.
    t += "\n";
    for (const fwddata& f : *src.fwds) {
        const DsnClass cls = dsn_class(f, src.delay, src.gotdsn);
        if (cls == NONE) continue;
        if (!f.orcpt.empty()) {
            // The value carries its address type already as a rule.
            std::string v = field(f.orcpt);
            // Dropped in any case of letters so that the type is not written twice: "RFC822;joe@x"
            // comes out as "rfc822;joe@x".
            if (strncasecmp(v.c_str(), "rfc822;", 7) == 0) v.erase(0, 7);
            t += "Original-Recipient: rfc822;" + v + "\n";
        }
        t += "Final-Recipient: rfc822;" + field(f.path) + "\n";
        t += cls == FAILED    ? "Action: failed\n"
             : cls == RELAYED ? "Action: relayed\n"
                              : "Action: delayed\n";
        status_lines(t, f, cls);
        t += "Last-Attempt-Date: " + date + "\n";
        t += "\n";
    }

    t += "--" + boundary + "\n";
    t += "Content-Type: message/rfc822\n\n";
    // Must come before quote_message: the stored message is dot-stuffed already, and stuffing it
    // again would turn its ".." into "...". The lines added after it do not begin with a dot.
    t = dot_stuff(t);
    quote_message(t, src.itm, src.flags);
    // Puts the closing boundary at the start of a line even when the quoted file does not end in a
    // line feed.
    t += "\n";
    t += "--" + boundary + "--\n";
    return true;
}

void send_dsn(int ch, int dodelay, int) {
    Out* o = send_out(ch);
    if (!o) return;
    // The source only points into the slot, so it must not outlive this call. What the retries
    // need is copied into the record below.
    DsnSource src;
    src.revpath = o->revpath;
    src.envid = o->envid;
    src.flags = o->flags;
    src.fwds = &o->fwdfirst;
    src.gotdsn = o->gotdsn;
    src.delay = dodelay != 0;
    src.itm = file_qitm(o->msg);
    std::string text, msgid;
    // Returning without a record means that nothing holds back the update, and send_rewrite
    // carries it out at once.
    if (!send_dsn_text(src, text, msgid)) return;
    Pending& p = B().pending[o->msg];
    // Set before queue_report so that a failed try leaves the update blocked until the retry
    // succeeds.
    p.report = true;
    p.text = std::move(text);
    p.msgid = std::move(msgid);
    p.to = bare_sender(o->revpath);
    queue_report(o->msg, p);
}

int send_rewrite(int n, int kill) {
    Out* o = send_out(n);
    if (!o) return 0;
    // An envelope without recipients also counts as done, so its pair is removed.
    bool all_done = true;
    for (const fwddata& f : o->fwdfirst)
        if (f.state != FwdState::FAILED && f.state != FwdState::SENT) all_done = false;
    if (all_done) {
        XMSG(2, "out=%02d: Removing qfile %d, all recipients actioned", n, o->msg);
        Pending& p = B().pending[o->msg];
        p.update = Update::REMOVE;
        p.archive = o->archive;
        // Counted down when the removal is decided, even if the files stay until the report is
        // queued.
        msg_counters().totque--;
        run_update(o->msg);
        return 1;
    }
    // Built now, from the results in the slot, because the slot may carry another queue file by
    // the time run_update writes it.
    std::string env = new_envelope(n, *o, kill);
    Pending& p = B().pending[o->msg];
    p.update = Update::REWRITE;
    p.envelope = std::move(env);
    run_update(o->msg);
    return 0;
}

int send_bounce(int n, SendResult state, const char* reason) {
    Out* o = send_out(n);
    if (!o) {
        XMSG(4, "*** Error *** send_bounce for slot %d, which has no record", n);
        return 0;
    }
    std::string why = reason ? reason : "";
    if (why.size() > kUinfoMax) why.resize(kUinfoMax);
    XMSG(1, "out=%02d: send_bounce called %d, %s\n", n, static_cast<int>(state), why.c_str());
    // Held before any result is applied; run_update lets the pair go through que_remove,
    // que_rewrite or que_rewrite_release.
    que_rewrite_hold(o->msg);
    const int L = que_attempt_limit();
    const int W = qn::qnc_bget(qn::M_WARN_USER);
    const int now = static_cast<int>(qn::clock_now());

    // The recipients as the attempt found them, in the slot's order: the
    // slot read the same file.
    QueEnvelope before;
    std::vector<fwddata> prior;
    if ((o->envelope.empty() ? que_read_idx(file_qidx(o->msg), before)
                             : que_parse_idx_text(o->envelope, before)) == 1)
        prior.assign(before.paths.begin(), before.paths.end());
    // The lists are matched by position, so they are used only when their lengths agree. Otherwise
    // no recipient is treated as done earlier.
    const bool know_prior =
        prior.size() == static_cast<size_t>(std::distance(o->fwdfirst.begin(), o->fwdfirst.end()));

    int found = 0, sent = 0, failed = 0, retry = 0, thru = 0;
    size_t i = 0;
    for (fwddata& f : o->fwdfirst) {
        found++;
        // The index moves with every recipient, before the continue below, to keep the two lists
        // in step.
        const fwddata* was = know_prior ? &prior[i++] : nullptr;
        if (was && !was->uinfo.empty() && (was->uinfo[0] == '2' || was->uinfo[0] == '5')) {
            // Done before this attempt, and logged then: it stays as it was.
            const bool ok = was->uinfo[0] == '2';
            f.state = ok ? FwdState::SENT : FwdState::FAILED;
            f.uinfo = was->uinfo;
            // Keeping the old count is what makes counts differ: one recipient delivered at
            // attempt 1 and another retried at attempt 2 give a common count of -1 below.
            f.rty = was->rty;
            f.time = was->time;
            f.cur = 0;
            if (ok)
                thru++;
            else
                failed++;
            continue;
        }
        // Recipients refused at RCPT have cur 0 and already carry their own reply and count from
        // h_to_r, so they are not counted twice here.
        if (f.cur == 1) {
            f.state = state_of(state);
            f.uinfo = why;
            f.time = now;
            f.rty++;
        }
        bool limit = false;
        // Tested after the attempt is counted: with a limit of 5 the fifth temporary failure
        // becomes final. The 4xx text stays in uinfo and is turned into 5xx where it is written
        // out.
        if (f.state == FwdState::RETRY && f.rty >= L) {
            f.state = FwdState::FAILED;
            limit = true;
        }
        if (f.state == FwdState::RETRY) {
            retry++;
        } else if (f.state == FwdState::FAILED) {
            failed++;
            log_failed(n, *o, f, limit);
        } else if (f.cur != 1) {
            // Neither failed nor waiting for a retry, and not part of this transaction: passed
            // through unchanged.
            thru++;
        } else if (f.state == FwdState::SENT) {
            sent++;
            log_sent(n, *o, f);
            // The range test guards the array index; the table counts deliveries by the number of
            // attempts they took.
            if (f.rty >= 0 && f.rty < SEND_RTY_MAX) send_rtysent()[static_cast<size_t>(f.rty)]++;
        }
    }

    int common = -1;
    if (!o->fwdfirst.empty()) {
        common = o->fwdfirst.front().rty;
        // Once a count differs, common stays -1: counts of 2, 3, 2 give -1 as well as 2, 2, 3.
        for (const fwddata& f : o->fwdfirst)
            if (f.rty != common) common = -1;
    }
    XMSG(2,
         "out=%02d: Outgoing transaction %d completed: %d found, %d sent, %d failed, %d retry, %d "
         "thru",
         n, common, found, sent, failed, retry, thru);

    bool all_done = true;
    for (const fwddata& f : o->fwdfirst)
        if (f.state != FwdState::FAILED && f.state != FwdState::SENT) all_done = false;
    // The delay report goes out at one attempt only: with a limit of 10 and a warning at 3, the
    // third. At other attempts send_dsn may still find failures or relays to report, or nothing at
    // all.
    if (common > 0)
        send_dsn(n, W > 0 && W < L && W == common ? 1 : 0, common);
    else if (all_done && failed > 0)
        // Failures at different attempts were never reported: the file
        // goes, so they are now.
        send_dsn(n, 0, common);

    // Runs after send_dsn, whose record holds the update back. The other way round the message
    // file could be gone before the report quotes it. The same common count decides what was
    // reported and what is dropped.
    if (send_rewrite(n, common)) {
        // sent covers this attempt alone, while failed includes failures from earlier ones.
        if (sent == 0 && failed > 0) {
            XMSG(1, "out=%02d: Outgoing transaction %d completed: FAILED %s", n, o->msg,
                 why.c_str());
            msg_counters().tottrash++;
        } else {
            XMSG(1, "out=%02d: Outgoing transaction %d completed: OK %s", n, o->msg, why.c_str());
            msg_counters().totsend++;
        }
    }
    XMSG(1, "out=%02d: exiting send_bounce normally\n", n);
    return 1;
}

void send_bounce_background() {
    const time_t now = qn::clock_now();
    for (auto it = B().pending.begin(); it != B().pending.end();) {
        const int n = it->first;
        Pending& p = it->second;
        ++it;  // queueing may end the record
        if (!p.report || !p.retry_wait) continue;
        if (now < p.retry_at) {
            // Asks for the wake-up again, so that the loop does not sleep past a retry that is
            // still to come.
            qn::wake_at(static_cast<long long>(p.retry_at) * 1000);
            continue;
        }
        queue_report(n, p);
    }
}

bool send_bounce_pending(int n) { return B().pending.count(n) != 0; }

// Counts records, so a file waiting for both its report and its update counts once.
int send_bounce_inflight() { return static_cast<int>(B().pending.size()); }

// The serial counter is kept, so an answer to a forgotten report cannot match a record made later.
void send_bounce_reset_for_test() { B().pending.clear(); }

}  // namespace mta
