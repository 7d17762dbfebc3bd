// chan.cpp - connection records and the event entry of the command processor.
//
// cmd_event receives every event of the channel layer: a new connection
// (after the reverse lookup and the blocklist checks), each received line of
// an inbound channel, the close of a connection, and the background tick on
// every loop pass.  chan_init prepares the record of an accepted connection,
// chan_clear resets it after a message or at the end of the connection; the
// reset also withdraws every asynchronous request of the channel, so that no
// answer can reach a record that was reset.
#include "quarnmta/commands/chan.h"

#include <array>
#include <cstring>
#include <memory>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/engine/pending.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/filter/filter.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;
constexpr size_t kCommandMax = 255;  // longest command line executed

struct ChanUnit {
    std::array<std::unique_ptr<CChan>, MAX_CHANS> chans;
};

ChanUnit& U() {
    static ChanUnit u;
    return u;
}

// The message file's side files: ".tmp" replaced by these.
constexpr const char* kSideExt[] = {".vir", ".dmn", ".rdy", ".dly"};

void remove_extracted(int c, const std::string& name) {
    char dir[1024] = "";
    if (mime_createpref(dir, name.c_str())) {
        char path[1300];
        snprintf(path, sizeof path, "%stmp%02d_%s", dir, c, name.c_str());
        DUPREMOVE(path);
    }
}

}  // namespace

void chan_drop_extracts(int c, bool log) {
    CChan& ch = chan_alloc(c);
    if (ch.mime) {
        mime_free(ch.mime);
        ch.mime = nullptr;
    }
    if (ch.mimefile) {
        FCLOSE_M(ch.mimefile);
        ch.mimefile = nullptr;
        if (!ch.mimename.empty()) remove_extracted(c, ch.mimename);
    }
    ch.mimename.clear();
    if (ch.attachedfiles.empty()) {
        if (log) XMSG(4, " in=%02d: No mime files to clean up", c);
    } else {
        for (const auto& d : ch.attachedfiles) {
            if (log) XMSG(4, " in=%02d: Cleaning up decoded file %s", c, d.string1.c_str());
            DUPREMOVE(d.string1.c_str());
        }
        ch.attachedfiles.clear();
    }
    if (ch.uufile) {
        FCLOSE_M(ch.uufile);
        ch.uufile = nullptr;
        if (!ch.uuname.empty()) remove_extracted(c, ch.uuname);
    }
    ch.uuname.clear();
    ch.mimebadattach = -1;
}

CChan* chan_get(int c) {
    ASSERTCHAN(c);
    return U().chans[c].get();
}

CChan& chan_alloc(int c) {
    ASSERTCHAN(c);
    auto& p = U().chans[c];
    if (!p) {
        p = std::make_unique<CChan>();
        p->mimebadattach = -1;
    }
    return *p;
}

void chans_reset_for_test() {
    for (auto& p : U().chans) p.reset();
}

void cmd_event(int c, const char* text, int kind) {
    ASSERTCHAN(c);
    if (!text) text = "";
    if (kind == CE_CONNECT || kind == CE_CLOSE) XMSG(2, " in=%02d: Event %d (%s)", c, kind, text);
    if (kind == CE_CONNECT) {
        qn::pf_start(qn::PF_CMD_CONNECT);
        cmd_newconnection(c, text, tcp_getrules(c));
        qn::pf_end(qn::PF_CMD_CONNECT);
        return;
    }
    if (kind == CE_BACKGROUND) {
        qn::pf_start(qn::PF_CMD_BACKGND);
        cmd_externcheck();
        process_checkall();
        cmd_tarpit();
        cmd_vrobot_background();
        qn::pf_end(qn::PF_CMD_BACKGND);
        return;
    }
    CChan* ch = chan_get(c);
    if (!ch) {
        if (kind == CE_CLOSE)
            XMSG(4, " in=%02d: This channel has not been initialised, and is not expecting a close",
                 c);
        else if (text[0])
            XMSG(4,
                 " in=%02d: ***PANIC*** This channel has not been initialised, and is not "
                 "expecting events (like %d %s)",
                 c, kind, text);
        else
            XMSG(4,
                 " in=%02d: ***PANIC*** This channel has not been initialised, and is not "
                 "expecting events (like %d)",
                 c, kind);
        return;
    }
    if (kind == CE_CLOSE) {
        qn::pf_start(qn::PF_CMD_CLOSE);
        chan_clear(c, 0, __LINE__);
        ch->state = C_CLOSED;
        qn::pf_end(qn::PF_CMD_CLOSE);
        return;
    }
    if (kind != CE_LINE) return;
    switch (ch->state) {
        case C_CLOSED:
            XMSG(4, " in=%02d: Data on closed line", c);
            return;
        case C_NORM:
            if (strlen(text) > kCommandMax) {
                XMSG(1, " in=%02d: Got invalid command line. Possible hacking attempt from %s", c,
                     tcp_chan_ipnum(c));
                qn::tcp_write_s(c, "501 Error: Line too long\r\n");
                return;
            }
            qn::pf_start(qn::PF_CMD_DO);
            cmd_do(c, text);
            qn::pf_end(qn::PF_CMD_DO);
            return;
        case C_DATA:
            qn::pf_start(qn::PF_CMD_DATA);
            cmd_dodata(c, text);
            qn::pf_end(qn::PF_CMD_DATA);
            return;
        default:
            return;
    }
}

void chan_init(int c) {
    CChan& ch = chan_alloc(c);
    chan_clear(c, 0, __LINE__);
    ch.domain.clear();
    ch.tarparam.clear();
    ch.badcoms = ch.istls = ch.seed = ch.rcptct = ch.badrcpts = 0;
    ch.notar = 0;
    ch.wakeup = 0;
    ch.recentpop = ch.processrelay = 0;
    ch.remotename = "remote.host.name";
    if (qn::lib_matchipconf(qn::M_TARPIT_EXCEPT, tcp_chan_ipnum(c))) ch.notar = 1;
    XMSG(1, " in=%02d: Allocated new channel", c);
}

void chan_clear(int c, int endofdata, int line) {
    CChan& ch = chan_alloc(c);
    lookup_flush(c);
    ch.domdrop.clear();
    ch.revpath.clear();
    ch.footer.clear();
    ch.hdr_from.clear();
    ch.hdr_date.clear();
    ch.hdr_retpath.clear();
    ch.hdr_subject.clear();
    ch.msgid.clear();
    ch.remotename.clear();
    cmd_clearfwds(ch.fwdfirst);
    cmd_freedata(ch.userfwds);
    chan_drop_extracts(c, server().logmime != 0);
    ch.filterusrs = ch.mimestate = ch.mimewhole64 = ch.mimewholedisp = 0;
    ch.mimewholename.clear();
    ch.uudecoding = ch.uubytes = 0;
    if (!endofdata) {
        ch.authstate = AUTH_NONE;
        ch.cramid.clear();
        ch.authuser.clear();
        ch.etrnrelay = 1;
    }
    ch.filterhit = 0;
    ch.failed = 0;
    if (ch.f) {
        FCLOSE_M(ch.f);
        ch.f = nullptr;
    }
    std::string tmp = qn::file_tmp(c);
    DUPREMOVE(tmp.c_str());
    std::string stem = tmp.size() > 4 ? tmp.substr(0, tmp.size() - 4) : tmp;
    for (const char* ext : kSideExt) {
        std::string side = stem + ext;
        DUPREMOVE(side.c_str());
    }
    std::string env = qn::file_env(c);
    DUPREMOVE(env.c_str());
    ch.state = C_NORM;
    ch.bitflags = 0;
    ch.fallback.clear();
    ch.curruser.clear();
    ch.envid.clear();
    ch.hackchan = ch.nusers = ch.upto = ch.ctstate = ch.rcptaction = ch.mailaction = 0;
    ch.goodusers = 0;
    ch.nomaxsize = 1;
    ch.takedata = 1;
    ch.e_rcpt.flags = 0;
    ch.e_rcpt.orig = 0;
    ch.e_rcpt.orcpt.clear();
    ch.e_rcpt.crcpt.clear();
    virus_scrub(c);
    cmd_vrobot_scrub(c);
    process_scrub(c);
    cmd_externscrub(c);
    XMSG(1, " in=%02d: Deallocated channel from %d", c, line);
}

int cmd_getchanstate(int c) {
    CChan* ch = chan_get(c);
    if (!ch) {
        XMSG(4, " in=%02d: ***PANIC*** This channel has not been initialised, and has no state", c);
        return 4;
    }
    switch (ch->state) {
        case C_NORM: return 1;
        case C_DATA: return ch->gothdr ? 2 : 3;
        case C_CLOSED: return 4;
        default: return 0;
    }
}

int cmd_awaiting_auth(int c) {
    CChan* ch = chan_get(c);
    if (!ch || ch->state != C_NORM) return 0;
    return ch->authstate == AUTH_REQNAME || ch->authstate == AUTH_REQPASS ||
                   ch->authstate == AUTH_REQCRAM
               ? 1
               : 0;
}

int cmd_doneuserfwd(int c, const char* name) {
    CChan* ch = chan_get(c);
    if (!ch || !name) return 0;
    for (const auto& d : ch->userfwds)
        if (d.string1 == name) return 1;
    return 0;
}

void lang_set(const char* domain) {
    qn::qnc_set_domain(domain);
    lang_read(qn::qnc_sgetn(qn::M_LANGUAGE_FILE_QUARNMTA, 0));
    qn::qnc_set_did(0);
}

}  // namespace mta
