// enddata.cpp - the end of a message's data.
//
// When the "." line has come, cmd_enddata closes the message file (footer
// and copied header lines appended first) and decides: a close or write
// failure, a mail loop (self-hop limit, too many Received lines), a message
// over its size limit, an invalid header line, a banned attachment or a
// rejecting filter rule refuse the message with its reply at once; the
// message file goes (a looping one is kept as loop01.ded, refused content
// may be appended to the spam dumps) and the transaction ends, so the
// client can send its next MAIL.  An accepted message is counted for the
// per-address and per-sender limits, gets its envelope file, and its
// channel is paused while the content pipeline and delivery run.
//
// The channel stays paused until delivery completes: the pipeline's last
// step (cmd_msgdeliver) calls cmd_process, whose completion
// (cmd_process_done, at once or later) writes the final reply, ends the
// transaction and resumes the channel.  "250" is sent only from there, so
// it never comes before delivery says the message is safe.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/data.h"
#include "quarnmta/commands/data_internal.h"
#include "quarnmta/delivery/deliver.h"
#include "quarnmta/engine/fromip.h"
#include "quarnmta/engine/oneline.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/filter/filter.h"
#include "shared/fdio.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;
constexpr int kMaxRcvdLow = 4;    // max_rcvd values up to 3 count as this
constexpr int kMaxRcvdHigh = 64;  // and values above this as this

ProcessFn g_process = nullptr;

// Counts a refused message once in a message counter.
void count(CChan& ch, int& counter) {
    if (ch.txn.ctstate > 0) {
        counter++;
        ch.txn.ctstate = 0;
    }
}

// Answers a refusal: the work files go first, then the reply, and the
// transaction ends.
void refuse(int c, const char* reason, const std::string& reply) {
    chan_removefiles(c);
    qn::fail_add(reason);
    qn::tcp_write_s(c, reply);
    chan_clear(c, 1, __LINE__);
}

int max_rcvd() {
    const int n = atoi(qn::qnc_get(qn::M_MAX_RCVD));
    if (n <= 3) return kMaxRcvdLow;
    return n > kMaxRcvdHigh ? kMaxRcvdHigh : n;
}

void spam_dumps(int c) {
    const std::string sep = std::string("From SpamDump  ") + qn::from_date() + "\n";
    const int n = qn::qnc_n(qn::M_SPAM_DUMP);
    if (n == 0) return;
    const std::string msg = chan_msgpath(c);
    for (int i = 0; i < n; i++)
        qn::lib_concat(msg.c_str(), qn::qnc_sgetn(qn::M_SPAM_DUMP, i), sep.c_str());
}

// One "filtered" record per recipient.
void filtered_records(int c, const CChan& ch, OnelineKind kind, int rule, const char* text) {
    OnelineMsg r;
    r.revpath = ch.txn.revpath;
    r.size = ch.content.msgsize;
    r.msgid = ch.content.msgid;
    r.ipnum = tcp_chan_ipnum(c);
    r.auth = ch.auth.authuser;
    r.rule = rule;
    r.ruletext = text;
    oneline_chain(kind, r, ch.txn.fwdfirst);
}

}  // namespace

void data_set_process_for_test(ProcessFn fn) { g_process = fn; }

int cmd_enddata(int c) {
    CChan& ch = chan_alloc(c);
    ChanContent& m = ch.content;
    const int selfrcvd = cmd_selfrcvd();
    MsgCounters& mc = msg_counters();
    ch.state = C_NORM;

    int closed = 0;
    if (ch.txn.f || ch.work.writing) {
        if (m.rcvd == 0 && !m.mime.mimeinfo) cmd_addfooter(c, 0);
        if (FILE* f = ch.txn.f.get())
            for (const datalist& d : m.shunthdrs) fprintf(f, "%s\n", d.string1.c_str());
        else
            for (const datalist& d : m.shunthdrs) cmd_putdata(c, d.string1 + "\n");
        cmd_freedata(m.shunthdrs);
        m.nshunt = 0;
        m.shuntbytes = 0;
        // A stream put in place of the channel's file (tests) took the
        // text instead of it.
        if (ch.txn.f) {
            closed = cmd_closeover(ch.txn.f);
            ch.work.writing = false;
        } else {
            closed = cmd_endmsgfile(c);
        }
    }
    mime_enddata(c);

    // A copy: the loop alert's notice names its own file through the same buffer.
    const std::string file = qn::file_tmp(c);
    if (closed != 0) {
        count(ch, mc.totinc);
        XMSG(4, " in=%02d: DATA couldn't close file:%s", c, qn::filemsg());
        refuse(c, "Command delayed: DATA couldn't close file",
               std::string("451 Command DATA Cannot close (") + file + ")\r\n");
        return 0;
    }
    if (m.takedata == selfrcvd) {
        count(ch, mc.totrej);
        XMSG(1, " in=%02d: Possible loop message", c);
        refuse(c, "Command rejected: Found self->self loop",
               "501 Command DATA found looping message\r\n");
        return 0;
    }
    if (m.rcvd > max_rcvd()) {
        cmd_alertloop(c);
        count(ch, mc.totrej);
        XMSG(1, " in=%02d: Possible MX loop message", c);
        cmd_storeloop(chan_msgpath(c).c_str());
        refuse(c, "Command rejected: Found possible MX loop",
               "501 Command DATA found possible MX loop\r\n");
        return 0;
    }
    if (m.toobig) {
        count(ch, mc.totrej);
        XMSG(1, " in=%02d: Rejected message from %s: larger than max_msgsize", c,
             qn::printable(ch.txn.revpath).c_str());
        refuse(c, "Command rejected: DATA message too big",
               "552 Message size exceeds fixed maximum message size\r\n");
        return 0;
    }
    if (m.failed == 1) {
        count(ch, mc.totinc);
        refuse(c, "Command delayed: DATA couldn't write all data",
               std::string("452 Command DATA Cannot write all data to (") + file + ")\r\n");
        return 0;
    }
    if (m.failed == 2 && qn::qnc_true(qn::M_REJECT_BAD_HEADER)) {
        count(ch, mc.totrej);
        refuse(c, "Command rejected: DATA found invalid header line",
               "570 This message appears to have an invalid header line\r\n");
        return 0;
    }

    // Recipients exempt from the filter lift its rejection.
    const int fu = ch.txn.filterusrs;
    if (m.filterhit < 0 && !(fu == 0 || fu == 1 || fu == 5)) m.filterhit = 0;

    const bool oneline = qn::qnc_true(qn::M_ONELINE_STATS);
    if (m.mime.mimebadattach >= 0 && (m.filterhit <= 0 || m.mime.mimebadattach > m.filterhit)) {
        count(ch, mc.totrej);
        const int rule = m.mime.mimebadattach;
        const std::string text = cmd_attrulestring(rule);
        if (oneline)
            filtered_records(c, ch, OL_FILTERED_ATTACHMENT, rule, text.c_str());
        else
            XMSG(5, " in=%02d: Rejected message from %s due to attachment rule %d (%s)", c,
                 qn::printable(ch.txn.revpath).c_str(), rule, text.c_str());
        spam_dumps(c);
        refuse(c, "Command rejected: DATA failed attachment restrictions",
               "570 Command DATA Message rejected due to presence of banned attachment\r\n");
        return 0;
    }
    if (m.filterhit < 0) {
        count(ch, mc.totrej);
        const int rule = -m.filterhit;
        if (oneline)
            filtered_records(c, ch, OL_FILTERED_RULE, rule, m.filterdat);
        else
            XMSG(5, " in=%02d: Rejected message from %s due to rule %d (%s)", c,
                 qn::printable(ch.txn.revpath).c_str(), rule, m.filterdat);
        spam_dumps(c);
        refuse(c, "Command rejected: DATA failed message filters",
               "570 Command DATA Message rejected due to content\r\n");
        return 0;
    }

    fromip_add(tcp_realname(c), tcp_chan_ipnum(c), ch.txn.rcpts, 0);
    fromip_add(tcp_realname(c), tcp_chan_ipnum(c), ch.txn.remrcpts, 1);
    cmd_fromcount_add(ch.txn.revpath.c_str(), ch.txn.rcpts + ch.txn.remrcpts);
    XMSG(4, " in=%02d: End of data from domain %s (%s) (chan %d) (%d rcvd)", c,
         qn::printable(ch.sess.domain).c_str(), tcp_chan_ipnum(c), c, m.rcvd);
    cmd_createenv(c);
    TCP_PAUSE(c);
    ch.txn.processing = 1;
    ch.txn.procgen = tcp_chan_gen(c);
    const int r = cmd_msgprocess_throw(c);
    // A message that did not reach delivery within the call waits for
    // outside programs, which have the work files' names and may change or
    // replace them: delivery reads it by its name, and the channel gives
    // its descriptors up with the message.
    if (CChan* p = chan_get(c)) {
        if (p->txn.processing && !p->work.lent) p->work.named = true;
        p->work.intact = false;
    }
    return r;
}

void cmd_createenv(int c) {
    CChan& ch = chan_alloc(c);
    const char* path = qn::file_env(c);
    std::string text;
    if (!ch.txn.revpath.empty()) text += "From: " + qn::printable(ch.txn.revpath) + "\n";
    for (const fwddata& r : ch.txn.fwdfirst)
        if (!r.rcpt.empty()) text += "To: " + qn::printable(r.rcpt) + "\n";
    // The connection's last envelope is written over, as its message file
    // is, through the descriptor the channel keeps.
    WorkFile& w = ch.work.env;
    if (w.fd < 0 && !((ch.workfiles & WF_ENV) && cmd_reopenwork(path, w)) &&
        !cmd_openwork(path, w)) {
        XMSG(4, " in=%02d: Couldn't open %s to write: %s", c, path, qn::filemsg());
        return;
    }
    chan_madefile(c, WF_ENV);
    off_t at = 0;
    const long long len = static_cast<long long>(text.size());
    bool ok = qn::pwrite_all(w.fd, text, at);
    if (ok && w.len > len) ok = ftruncate(w.fd, static_cast<off_t>(len)) == 0;
    if (!ok) {
        XMSG(4, " in=%02d: Couldn't open %s to write: %s", c, path, qn::filemsg());
        DUPREMOVE(path);
        PIPECLOSE_M(w.fd);
        w = WorkFile{};
        ch.workfiles &= ~WF_ENV;
        return;
    }
    w.len = len;
}

int cmd_msgdeliver(int c) {
    CChan* ch = chan_get(c);
    if (!ch || !ch->txn.processing) {
        XMSG(4, " in=%02d: Message handed to delivery, but the channel has none waiting", c);
        return 0;
    }
    const uint32_t gen = ch->txn.procgen;
    const int result = g_process ? g_process(c) : cmd_process(c);
    if (result != CP_PENDING) cmd_process_done(c, gen, result);
    return 1;
}

void cmd_process_done(int c, uint32_t gen, int result) {
    if (c < 0 || c >= MAX_CHANS) return;
    CChan* ch = chan_get(c);
    if (!ch || !ch->txn.processing || ch->txn.procgen != gen || tcp_chan_gen(c) != gen) {
        XMSG(2, " in=%02d: Delivery finished for a message the channel no longer waits for", c);
        return;
    }
    if (result == 0)
        qn::tcp_write_s(c, "450 Command DATA Delivery failed. Please try again\r\n");
    else if (result == CP_RETRY)
        qn::tcp_write_s(c, "451 Command DATA Local delivery failed for now. Try again later\r\n");
    else
        qn::tcp_write_s(c, "250 Command DATA Processed mail data Ok\r\n");
    chan_clear(c, 1, __LINE__);
    tcp_unpause(c);
}

}  // namespace mta
