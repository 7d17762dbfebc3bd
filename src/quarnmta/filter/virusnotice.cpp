// virusnotice.cpp - the notice to a sender whose attachment an outside
// checker removed during a hold: the message was dropped with a success
// reply, so the sender is told by mail.
//
// The notice builder (queue/noticemail.h) writes and queues it, from the
// scratch message file of number 99999.  It goes to the Return-Path of the
// message (with bounce_to_returnpath) or the reverse path, never to "<>",
// and its header lines carry no line break taken from the message.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/data.h"
#include "quarnmta/commands/rcpt.h"
#include "quarnmta/delivery/deliver.h"
#include "quarnmta/delivery/lang.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/queue/noticemail.h"
#include "shared/lang.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_FILTER;
constexpr int kNoticeRequester = 3000001;  // the queue requester id of these notices

// Callback handed to the queue call at the end of this file. It looks only at the result, and logs
// only when notice_counted turns it down.
void queued(int, uint32_t, int result, const std::vector<int>&) {
    if (!notice_counted(result)) XMSG(4, "*** Error *** A virus warning could not be queued");
}

// The domain of an address: after '@', up to '>'.
std::string domain_of(const std::string& addr) {
    const size_t at = addr.find('@');
    if (at == std::string::npos) return "";
    std::string d = addr.substr(at + 1);
    const size_t gt = d.find('>');
    if (gt != std::string::npos) d.resize(gt);
    return d;
}

// Folds ASCII letters only, so the result does not depend on the locale and bytes above 127 stay
// as they are.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string tr(const char* text) { return qn::lang_get(text); }

}  // namespace

int cmd_virus_bounce(int c, const char* attachment) {
    CChan* ch = chan_get(c);
    if (!ch) return 0;
    // The Return-Path header counts only when the setting is on and the header is not empty;
    // otherwise the envelope's reverse path is used.
    std::string dest = qn::qnc_true(qn::M_BOUNCE_TO_RETURNPATH) && !ch->content.hdr_retpath.empty()
                           ? ch->content.hdr_retpath
                           : ch->txn.revpath;
    dest = qn::printable(dest);
    // Mail with a null reverse path is itself a bounce or notice, and answering it could start a
    // mail loop.
    if (dest.empty() || dest == "<>" || ch->txn.fwdfirst.empty()) return 0;
    if (dest.starts_with("<@") && qn::qnc_true(qn::M_NO_ROUTE)) remove_route(dest);
    // Drops leading route hops for as long as they name this host. The loop stops at the first
    // foreign or empty hop, and also when path_remove leaves the path unchanged, since it would
    // otherwise never end.
    while (dest.starts_with("<@")) {
        const std::string hop = qn::path_next(dest.c_str());
        if (hop.empty() || !qn::lib_isme(hop)) break;
        const std::string before = dest;
        path_remove(dest);
        if (dest == before) break;
    }
    // Tested again because removing the route may have changed the path since the first test.
    if (dest == "<>") return 0;
    return cmd_virus_bounce_notpl(c, attachment, dest);
}

// Writes dest into the notice as it comes, so the caller must already have made it printable.
// Every path returns 0, so the result does not tell whether a notice was queued.
int cmd_virus_bounce_notpl(int c, const char* attachment, const std::string& dest) {
    CChan* ch = chan_get(c);
    if (!ch) return 0;
    // The sender's domain: the first recipient at a domain of ours.
    std::string from = qn::lib_domainname();
    std::vector<std::string> addrs;
    for (const fwddata& f : ch->txn.fwdfirst) {
        std::string a = !f.rcpt.empty() ? f.rcpt : f.path;
        if (!a.empty() && a[0] == '<') a.erase(0, 1);
        const size_t gt = a.find('>');
        if (gt != std::string::npos) a.resize(gt);
        addrs.push_back(a);
    }
    // An address that occurs again later is skipped here, ignoring case, so its last place counts:
    // with a@x, b@y, A@x the order tried is b@y, then A@x. If no domain is ours, from keeps the
    // server's own name.
    for (size_t i = 0; i < addrs.size(); i++) {
        bool later = false;
        for (size_t j = i + 1; j < addrs.size(); j++)
            if (lower(addrs[j]) == lower(addrs[i])) later = true;
        if (later) continue;
        const std::string d = domain_of(addrs[i]);
        if (!d.empty() && qn::lib_isme(d)) {
            from = qn::printable(d);
            break;
        }
    }
    const std::string ddom = domain_of(dest);
    // Must come before the first tr call, so that the texts are looked up in the language set for
    // the recipient's domain.
    lang_set(ddom.empty() ? qn::lib_domainname() : ddom.c_str());

    NoticeFile out(kNoticeChan);
    if (!out.opened()) {
        XMSG(4, " in=%02d: Unable to open message file for virus warning: %s", c, qn::filemsg());
        return 0;
    }
    NoticeHead head;
    head.from_domain = from;
    head.to = dest;
    // The same id goes into the header and, further down, into the queue request.
    head.msgid = qn::get_msgid();
    head.subject_line = notice_subject(tr("Failed delivery (virus warning)"));
    const std::string subject = ch->content.hdr_subject.empty()
                                    ? std::string("<blank>")
                                    : qn::printable(ch->content.hdr_subject);
    std::string s = notice_head(head);
    // Translations serve as format strings, so each must keep the number and order of the %s in
    // its English text. A long subject or attachment name is cut at 2047 characters and cannot
    // overflow the buffer.
    char buf[2048];
    if (ch->content.hdr_date.empty())
        snprintf(
            buf, sizeof buf,
            tr("On %s, this mail server received a message from you\nWith the subject %s.").c_str(),
            qn::rcvd_date(), subject.c_str());
    else
        snprintf(buf, sizeof buf, tr("On %s, you sent a message with the subject %s.\n").c_str(),
                 qn::printable(ch->content.hdr_date).c_str(), subject.c_str());
    s += buf;
    s += "\n";
    int n = 0;
    std::vector<std::string> listed;
    // Lists each recipient once, in order of first appearance. Unlike the search for the sender's
    // domain, this comparison is exact, so Bob@x and bob@x both appear.
    for (const fwddata& f : ch->txn.fwdfirst) {
        const std::string a = !f.rcpt.empty() ? f.rcpt : !f.orcpt.empty() ? f.orcpt : f.path;
        bool dup = false;
        for (const std::string& l : listed) dup = dup || l == a;
        if (!dup) listed.push_back(a);
        n++;
    }
    s += tr(n < 2 ? "It was to the following address:\n" : "It was to the following addresses:\n");
    for (const std::string& a : listed) s += qn::printable(a) + "\n";
    // buf can be reused because its earlier text has already been appended to s. A null attachment
    // prints as an empty name.
    snprintf(buf, sizeof buf,
             tr("The message contained an attachment called %s\nwhich was rejected by our virus "
                "scanner.\n")
                 .c_str(),
             qn::printable(attachment ? attachment : "").c_str());
    s += buf;
    s +=
        tr("We recommend you install a virus scanner with the latest updates and check your "
           "system.\n");
    s += "\n";
    out.text(s);
    // The file has to be closed successfully before it is queued; a failure here ends the notice.
    if (!out.close()) {
        XMSG(4, " in=%02d: Unable to open message file for virus warning: %s", c, qn::filemsg());
        return 0;
    }
    if (out.queue({dest, head.msgid, kNoticeRequester, queued}) != NoticeOutcome::QUEUED)
        XMSG(4, "*** Error *** A virus warning to %s could not be queued", dest.c_str());
    return 0;
}

}  // namespace mta
