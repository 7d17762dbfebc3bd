// pipeline.cpp - the checks of an accepted message after its end of data.
//
// In order: the message processor (judged by its exit code through
// message_process_action), the rule engine (varaviz_reject), the spam-checker
// wrapper, the virus robot (vrobot.cpp), the external checker or processor
// (external.cpp), then delivery.  A stage that is not configured passes the
// message on at once; a stage that waits leaves the channel paused, and its
// completion, called from the loop's background pass, goes on with the next
// stage.  A stage that ends the message answers the client itself
// (cmd_msgfinish); the message that passes every stage goes to delivery,
// whose completion gives the "250" once the message is on disk.
//
// Every completion first checks that its channel still waits for the message
// it was started for (cmd_msgwaiting): a connection that went away was reset,
// which withdrew its children, robot jobs and external checks.
//
// The checks fail closed: a processor that cannot be run or dies by a signal
// gives a temporary failure, never a pass.  Only the spam-checker wrapper,
// which decides nothing, is skipped when it cannot run.
#include <strings.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/data.h"
#include "quarnmta/engine/process.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/filter/filter.h"
#include "quarnmta/filter/filter_internal.h"
#include "quarnmta/rules/rules.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_FILTER;
constexpr size_t kRcpttoMax = 1021;
constexpr size_t kSpamCmdMax = 255;
constexpr size_t kReplyTextMax = 200;

struct PipelineUnit {
    int starting = -1;  // the channel whose child is being started
};

PipelineUnit& PL() {
    static PipelineUnit u;
    return u;
}

bool istarts(std::string_view s, std::string_view head) {
    return s.size() >= head.size() && strncasecmp(s.data(), head.data(), head.size()) == 0;
}

std::string reply_text(std::string_view t) { return qn::printable(t.substr(0, kReplyTextMax)); }

void processor_done(int c, int code) {
    // A child that cannot start calls back at once, inside process_start.
    if (PL().starting == c) return;
    if (!cmd_msgwaiting(c)) return;
    const int status = process_last_status();
    if (status >= 0 && !WIFEXITED(status)) {
        XMSG(4, " in=%02d: Message process ended by signal %d", c, WTERMSIG(status));
        cmd_msgfinish(c, kTempProcessor, "Command delayed: DATA Message processor failed", false);
        return;
    }
    cmd_msgprocess_catch(c, code);
}

void spam_done(int c, int code) {
    if (PL().starting == c) return;
    if (!cmd_msgwaiting(c)) return;
    cmd_spamassassin_catch(c, code);
}

// The rule stage.
void rules_stage(int c) {
    CChan* ch = chan_get(c);
    if (!ch) return;
    std::string reason;
    // The rules may rewrite the message under its name.
    const std::string file = varaviz_active() ? chan_msgpath(c) : qn::file_tmp(c);
    const std::string revpath = ch->txn.revpath;
    const int r = varaviz_reject(c, file.c_str(), ch->txn.fwdfirst, reason, tcp_chan_ipnum(c),
                                 revpath.c_str());
    if (!cmd_msgwaiting(c)) return;
    if (r == 0) {
        cmd_spamassassin_throw(c);
        return;
    }
    const char* why = "Command rejected: VAraviz rejected message";
    if (reason.starts_with("999 ")) {
        XMSG(4, " in=%02d: Message filter hit. Bitbucketing message (%.100s)", c,
             qn::printable(reason).c_str());
        cmd_msgfinish(c, "250 Message delivered OK\r\n", why, true);
        return;
    }
    std::string_view text = reason;
    if (istarts(text, "Line ")) {
        const size_t colon = text.find(':');
        text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
    }
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::string shown =
        text.empty() ? std::string("Message rejected due to content") : reply_text(text);
    XMSG(4, " in=%02d: Message filter hit. Rejecting message (%.100s)", c,
         qn::printable(reason).c_str());
    cmd_msgfinish(c, "570 " + shown + "\r\n", why, true);
}

}  // namespace

void pipeline_reset_for_test() { PL() = PipelineUnit{}; }

int cmd_msgwaiting(int c) {
    if (c < 0 || c >= MAX_CHANS) return 0;
    CChan* ch = chan_get(c);
    return ch && ch->txn.processing && ch->txn.procgen == tcp_chan_gen(c) ? 1 : 0;
}

void cmd_msgfinish(int c, const std::string& reply, const char* reason, bool refused) {
    CChan* ch = chan_get(c);
    if (!ch) return;
    if (refused && ch->txn.ctstate > 0) {
        msg_counters().totrej++;
        ch->txn.ctstate = 0;
    }
    chan_removefiles(c);
    if (reason) qn::fail_add(reason);
    qn::tcp_write_s(c, reply);
    chan_clear(c, 1, __LINE__);
    tcp_unpause(c);
}

void cmd_msgpass(int c) { cmd_msgdeliver(c); }

int cmd_msgprocess_throw(int c) {
    CChan* ch = chan_get(c);
    if (!ch) return 0;
    if (mime_unnamed(c) && filter_attachrules()) {
        // A part whose names the scanner could not read whole may carry a
        // banned one.
        XMSG(4, " in=%02d: Message structure could not be read whole for the attachment rules", c);
        cmd_msgfinish(c, kTempUnscanned, "Command delayed: DATA Message could not be scanned",
                      false);
        return 1;
    }
    const std::string proc = qn::qnc_sgetn(qn::M_MESSAGE_PROCESS, 0);
    if (proc.empty() || qn::qnc_n(qn::M_MESSAGE_PROCESS_ACTION) == 0 ||
        !qn::qnc_sgetn(qn::M_MESSAGE_PROCESS_ACTION, 0)[0]) {
        cmd_msgprocess_catch(c, -1);
        return 1;
    }
    const std::string file = qn::file_tmp(c);
    std::string cmd;
    for (size_t i = 0; i < proc.size();) {
        if (proc.compare(i, 5, "$FILE") == 0) {
            cmd += file;
            i += 5;
            if (i < proc.size() && proc[i] == '$') i++;
            continue;
        }
        cmd += proc[i++];
    }
    std::string rcptto;
    for (const fwddata& f : ch->txn.fwdfirst) {
        if (f.rcpt.empty()) continue;
        const std::string next = rcptto.empty() ? f.rcpt : rcptto + ", " + f.rcpt;
        if (next.size() > kRcpttoMax) break;
        rcptto = next;
    }
    datalist_head env;
    env.push_front(datalist{0, 0, "RCPTTO", rcptto});
    env.push_front(datalist{0, 0, "MAILFROM", ch->txn.revpath});
    PL().starting = c;
    const int started = process_start(c, 0, cmd.c_str(), processor_done, &env);
    PL().starting = -1;
    if (!started) {
        XMSG(4, " in=%02d: Message process could not be started: %s", c,
             qn::printable(cmd).c_str());
        cmd_msgfinish(c, kTempProcessor, "Command delayed: DATA Message processor failed", false);
    }
    return 1;
}

void cmd_msgprocess_catch(int c, int code) {
    if (!cmd_msgwaiting(c)) return;
    XMSG(2, " in=%02d: Got exit code from message process: %d", c, code);
    std::string action = "accept";
    for (int i = 0, n = qn::qnc_n(qn::M_MESSAGE_PROCESS_ACTION); i < n; i++) {
        const std::string_view v = qn::qnc_sgetn(qn::M_MESSAGE_PROCESS_ACTION, i);
        const size_t blank = v.find(' ');
        if (blank == std::string_view::npos) continue;
        if (v[0] == '*') {
            action = std::string(v.substr(blank + 1));
            continue;
        }
        if (atoi(std::string(v.substr(0, blank)).c_str()) == code) {
            action = std::string(v.substr(blank + 1));
            break;
        }
    }
    if (strcasecmp(action.c_str(), "vanish") == 0) {
        cmd_msgfinish(c, "250 Message accepted\r\n",
                      "Command rejected: DATA Message processor vanished message", true);
        return;
    }
    if (istarts(action, "reject")) {
        const size_t blank = action.find(' ');
        std::string text = blank == std::string::npos ? std::string() : action.substr(blank + 1);
        while (!text.empty() && text.front() == ' ') text.erase(0, 1);
        const std::string reply = text.empty()
                                      ? std::string("570 Message rejected due to system policy")
                                      : "570 " + reply_text(text);
        cmd_msgfinish(c, reply + "\r\n",
                      "Command rejected: DATA Message processor rejected message", true);
        return;
    }
    rules_stage(c);
}

void cmd_spamassassin_throw(int c) {
    CChan* ch = chan_get(c);
    if (!ch) return;
    const long long max = qn::qnc_bget(qn::M_SPAMASSASSIN_MAXSIZE);
    const char* ip = tcp_chan_ipnum(c);
    if (!qn::qnc_true(qn::M_SPAMASSASSIN_PROCESS) || ch->content.msgsize > max ||
        qn::lib_matchipconf(qn::M_SPAMASSASSIN_EXEMPT_IP, ip ? ip : "")) {
        cmd_vrobot_throw(c);
        return;
    }
    std::string base = qn::qnc_get(qn::M_QUARNMTA_PATH);
    if (!base.empty() && base.back() != '/') base += '/';
    const std::string file = qn::file_tmp(c);
    std::string cmd = base + "spamwrap.sh " + file;
    if (cmd.size() > kSpamCmdMax) cmd.resize(kSpamCmdMax);
    XMSG(1, " in=%02d: Starting spamassassin on %s", c, file.c_str());
    PL().starting = c;
    const int started = process_start(c, 0, cmd.c_str(), spam_done, nullptr);
    PL().starting = -1;
    // The wrapper decides nothing: one that cannot run is passed over.
    if (!started) cmd_spamassassin_catch(c, 0);
}

void cmd_spamassassin_catch(int c, int) {
    if (!cmd_msgwaiting(c)) return;
    XMSG(1, " in=%02d: spamassassin finished", c);
    cmd_vrobot_throw(c);
}

void cmd_afterrobot(int c) {
    CChan* ch = chan_get(c);
    if (!ch || !cmd_msgwaiting(c)) return;
    const std::string ev = qn::qnc_sgetn(qn::M_EXTERNAL_VIRUSCHECKER, 0);
    // A part that could not be extracted counts as a file to scan: the
    // check must not pass a message because its attachment never reached it.
    const bool unextracted = mime_unextracted(c) != 0;
    bool allowed = !ev.empty() && (!ch->content.mime.attachedfiles.empty() || unextracted);
    if (allowed) XMSG(2, " in=%02d: Virus checking allowed: settings and files found", c);
    if (allowed && qn::qnc_true(qn::M_REQUIRE_USER_VSCAN) && !ch->txn.gotvscan) {
        XMSG(2, " in=%02d: Virus checking disallowed: require_user_vscan set, but no vscan found",
             c);
        allowed = false;
    }
    if (allowed && ch->txn.domvscanskip) {
        XMSG(2, " in=%02d: Virus checking disallowed: not for this domain", c);
        allowed = false;
    }
    if (allowed && unextracted) {
        XMSG(4, " in=%02d: A part of the message could not be extracted for the virus checker", c);
        cmd_msgfinish(c, kTempUnscanned, "Command delayed: DATA Message could not be scanned",
                      false);
        return;
    }
    if (allowed) {
        int ok;
        if (istarts(ev, "delay ")) {
            int secs = atoi(ev.c_str() + 6);
            if (secs < 4) secs = 10;
            ok = cmd_externalise(c, ".dly", qn::clock_now() + secs);
        } else {
            ok = cmd_externalise(c, ".vir", 0);
        }
        if (ok) {
            XMSG(2, " in=%02d: Successfully externalised channel for virus checker", c);
            return;
        }
        XMSG(4, " in=%02d: Couldn't externalise channel for virus checker: %s", c, qn::filemsg());
        cmd_msgfinish(c, kTempExternal, "Command delayed: DATA Couldn't externalise channel",
                      false);
        return;
    }
    if (qn::qnc_true(qn::M_EXTERNAL_PROCESSOR)) {
        if (cmd_externalise(c, ".dmn", 0)) {
            XMSG(2, " in=%02d: Successfully externalised channel", c);
            return;
        }
        XMSG(4, " in=%02d: Couldn't externalise channel: %s", c, qn::filemsg());
        cmd_msgfinish(c, kTempExternal, "Command delayed: DATA Couldn't externalise channel",
                      false);
        return;
    }
    cmd_msgpass(c);
}

}  // namespace mta
