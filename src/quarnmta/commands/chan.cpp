// chan.cpp - connection records and the event entry of the command processor.
//
// cmd_event receives every event of the channel layer: a new connection
// (after the reverse lookup and the blocklist checks), each received line of
// an inbound channel, the close of a connection, and the background tick on
// every loop pass.  chan_init prepares the record of an accepted connection,
// chan_clear resets it after a message or at the end of the connection, and
// chan_rset ends a transaction for RSET.  The end of a connection keeps
// the work files of a finished message, emptied, for the channel's next
// connection (chan_poolfiles): the disk workers cut them to nothing, and
// the channel's next DATA waits for that if it comes first (chan_waitcut).
// Every reset assigns fresh parts
// of the record (chan.h) after releasing what must leave the disk, and also
// withdraws every asynchronous request of the channel, so that no answer
// can reach a record that was reset.
#include "quarnmta/commands/chan.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/profile.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/control.h"
#include "quarnmta/commands/data.h"
#include "quarnmta/commands/etrn.h"
#include "quarnmta/commands/rcpt.h"
#include "quarnmta/delivery/deliver.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/process.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/syncpool.h"
#include "quarnmta/engine/tcp.h"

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

// The message file's side files: ".tmp" replaced by these, in this order.
struct SideFile {
    unsigned bit;
    const char* ext;
};
constexpr SideFile kSideFiles[] = {
    {WF_VIR, ".vir"}, {WF_DMN, ".dmn"}, {WF_RDY, ".rdy"}, {WF_DLY, ".dly"}, {WF_VI2, ".vi2"}};

// Frees the MIME tree and removes every file extracted from the message
// (the attachment and uudecode files being written, the decoded files),
// logging the decoded ones when log is set.  The content part is assigned
// afresh afterwards.
void release_content(int c, ChanContent& m, bool log) {
    m.mime.mimeinfo.reset();
    if (m.mime.mimefile) {
        m.mime.mimefile.reset();
        if (!m.mime.mimepath.empty()) DUPREMOVE(m.mime.mimepath.c_str());
    }
    if (m.mime.attachedfiles.empty()) {
        if (log) XMSG(4, " in=%02d: No mime files to clean up", c);
    } else {
        for (const auto& d : m.mime.attachedfiles) {
            if (log) XMSG(4, " in=%02d: Cleaning up decoded file %s", c, d.string1.c_str());
            DUPREMOVE(d.string1.c_str());
        }
    }
    if (m.mime.uufile) {
        m.mime.uufile.reset();
        if (!m.mime.uupath.empty()) DUPREMOVE(m.mime.uupath.c_str());
    }
}

// Closes a kept work file's descriptor: its name has gone, or an outside
// program may have replaced the file behind it.
void drop_kept(WorkFile& w) {
    if (w.fd >= 0) PIPECLOSE_M(w.fd);
    w = WorkFile{};
}

// Removes the work files of the bits in which that the channel made: the
// message file, then its side files, then the envelope file.  A kept
// descriptor goes with its file's name.
void remove_workfiles(int c, CChan& ch, unsigned which) {
    const unsigned made = ch.workfiles & which;
    ch.workfiles &= ~which;
    if (made & (WF_TMP | WF_OLD)) {
        drop_kept(ch.work.msg);
        ch.work.inuse = false;
    }
    if (made & WF_ENV) drop_kept(ch.work.env);
    if (!made) return;
    const std::string tmp = qn::file_tmp(c);
    if (made & WF_TMP) DUPREMOVE(tmp.c_str());
    if (made & WF_SIDE) {
        const std::string stem = tmp.size() > 4 ? tmp.substr(0, tmp.size() - 4) : tmp;
        for (const SideFile& s : kSideFiles)
            if (made & s.bit) DUPREMOVE((stem + s.ext).c_str());
    }
    if (made & WF_ENV) DUPREMOVE(qn::file_env(c));
    if (made & WF_OLD) DUPREMOVE(chan_oldfile(c).c_str());
}

// The kept files are being cut by the disk workers.
bool cutting(const ChanWork& w) { return w.cutmsg >= 0 || w.cutenv >= 0; }

// For tests of the whole server: QUARNMTA_TEST_CUT_GATE names a FIFO that
// the first cut reads to its end (in a disk worker) before any cut is made,
// so that a test decides when the files of a connection that ended are
// emptied.  Every later cut passes at once.
struct CutGate {
    std::mutex m;
    std::condition_variable cv;
    bool reading = false;
    bool opened = false;
    std::string fifo;
};

CutGate& gate() {
    static CutGate g;
    return g;
}

int gated_cut(int fd) {
    CutGate& g = gate();
    std::unique_lock<std::mutex> lk(g.m);
    if (!g.opened && !g.reading) {
        g.reading = true;
        lk.unlock();
        const int f = open(g.fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (f >= 0) {
            char b[64];
            while (read(f, b, sizeof b) > 0 || errno == EINTR) {
            }
            close(f);
        }
        lk.lock();
        g.opened = true;
        g.cv.notify_all();
    }
    g.cv.wait(lk, [&g] { return g.opened; });
    lk.unlock();
    return ftruncate(fd, 0);
}

void gate_from_environment() {
    static const bool once = [] {
        const char* fifo = std::getenv("QUARNMTA_TEST_CUT_GATE");
        if (fifo && fifo[0]) {
            gate().fifo = fifo;
            sync_set_truncate_for_test(gated_cut);
        }
        return true;
    }();
    (void)once;
}

void cut_done(int id, uint32_t gen, int err);

// Has a kept work file emptied in place for the channel's next connection;
// false when it is gone.  A file with a kept descriptor that holds
// something is cut by the disk workers (the message file's name is opened
// and closed after the cut, see sync_truncate: the queue writer and the
// programs open the file anew by its /proc name, and the guard acts at the
// close of any descriptor of the file); its descriptor is theirs until
// cut_done.  A file with no kept descriptor (outside programs had the
// names) is emptied here through a descriptor of its own rather than by
// name: a file cut to nothing by name is flushed to the disk at the close
// after its next writing (the file system's guard for files replaced by
// truncation), which would hold the loop; the close of this descriptor
// ends that guard while nothing is written yet.  A symbolic link put in
// its place is not followed.
bool empty_file(int c, CChan& ch, bool env) {
    WorkFile& w = env ? ch.work.env : ch.work.msg;
    const std::string path = env ? std::string(qn::file_env(c)) : chan_oldfile(c);
    if (w.fd >= 0) {
        if (w.len == 0) return true;
        gate_from_environment();
        int& cut = env ? ch.work.cutenv : ch.work.cutmsg;
        cut = w.fd;
        w = WorkFile{};
        sync_truncate(cut, env ? std::string() : path, cut_done, 2 * c + (env ? 1 : 0), 0);
        return true;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ftruncate(fd, 0) == 0;
    close(fd);
    return ok;
}

void end_writing(ChanWork& w) {
    w.writing = false;
    w.out.clear();
    w.off = 0;
    w.intact = false;
    w.lent = false;
}

// The channels whose files are kept: the first kWorkPoolChans of the
// table, or of this loop's range when there is more than one loop.
bool in_work_pool(int c) {
    const int first = loops_many() ? loops_chan_lo() : 0;
    return c >= first && c < first + kWorkPoolChans;
}

void pool_workfiles(int c, CChan& ch) {
    if ((ch.workfiles & (WF_TMP | WF_SIDE)) || ch.work.inuse || !in_work_pool(c)) {
        remove_workfiles(c, ch, WF_ALL);
        ch.workfiles &= ~WF_EMPTY;
        return;
    }
    if ((ch.workfiles & WF_EMPTY) || cutting(ch.work)) return;
    // Nothing of this connection's mail may reach the next one.
    if ((ch.workfiles & WF_OLD) && !empty_file(c, ch, false)) remove_workfiles(c, ch, WF_OLD);
    if ((ch.workfiles & WF_ENV) && !empty_file(c, ch, true)) remove_workfiles(c, ch, WF_ENV);
    if ((ch.workfiles & (WF_OLD | WF_ENV)) && !cutting(ch.work)) ch.workfiles |= WF_EMPTY;
}

// A cut is back (loop thread).  The file takes its descriptor back, or,
// when the cut failed, goes as a file that could not be emptied does (the
// next message makes it anew).  A file removed meanwhile (RSET) leaves
// the descriptor to be closed.  Once both cuts are back the files count as
// empty, and a DATA that waited for them is run.
void cut_done(int id, uint32_t, int err) {
    const int c = id / 2;
    const bool env = id % 2 != 0;
    CChan* ch = chan_get(c);
    if (!ch) return;
    int& cut = env ? ch->work.cutenv : ch->work.cutmsg;
    if (cut < 0) return;
    WorkFile& w = env ? ch->work.env : ch->work.msg;
    const unsigned bit = env ? WF_ENV : WF_OLD;
    if (err == 0 && (ch->workfiles & bit) && w.fd < 0) {
        w = WorkFile{cut, 0};
    } else {
        PIPECLOSE_M(cut);
        if (err != 0) remove_workfiles(c, *ch, bit);
    }
    cut = -1;
    if (cutting(ch->work)) return;
    if (ch->workfiles & (WF_OLD | WF_ENV)) ch->workfiles |= WF_EMPTY;
    if (!ch->work.cutwait) return;
    ch->work.cutwait = false;
    if (tcp_chan(c).state != T_PAUSED) return;
    tcp_unpause(c);
    cmd_data(c);
}

void retire_workfiles(int c, CChan& ch) {
    remove_workfiles(c, ch, WF_SIDE);
    // Outside programs had the names: what they did to the files is not
    // known.  The message file the channel keeps under its resting name is
    // cut whole next time; the envelope's descriptor is given up (another
    // file may stand under its name now).
    if (ch.work.named) {
        ch.work.msg.len = kLenUnknown;
        drop_kept(ch.work.env);
        ch.work.named = false;
    }
    ch.work.inuse = false;
    if (!(ch.workfiles & WF_TMP)) return;
    ch.workfiles &= ~WF_TMP;
    const std::string tmp = qn::file_tmp(c);
    // The message's own name goes; the file stays under its resting name.
    if (ch.workfiles & WF_OLD) {
        if (unlink(tmp.c_str()) != 0 && errno != ENOENT) DUPREMOVE(tmp.c_str());
        return;
    }
    // A message file made under its own name alone waits under the
    // resting one.
    if (rename(tmp.c_str(), chan_oldfile(c).c_str()) == 0) {
        ch.workfiles |= WF_OLD;
        return;
    }
    if (errno != ENOENT) DUPREMOVE(tmp.c_str());
    drop_kept(ch.work.msg);
}

}  // namespace

CChan* chan_get(int c) {
    ASSERTCHAN(c);
    return U().chans[c].get();
}

CChan& chan_alloc(int c) {
    ASSERTCHAN(c);
    auto& p = U().chans[c];
    if (!p) p = std::make_unique<CChan>();
    return *p;
}

void chans_reset_for_test() {
    // The cuts under way come back to the records they were made for.
    for (auto& p : U().chans)
        if (p && cutting(p->work)) {
            sync_drain(5000);
            break;
        }
    for (auto& p : U().chans) {
        if (p) {
            drop_kept(p->work.msg);
            drop_kept(p->work.env);
        }
        p.reset();
    }
}

void cmd_event(int c, const char* text, ChanEvent kind) {
    ASSERTCHAN(c);
    if (!text) text = "";
    const int k = static_cast<int>(kind);
    if (kind == CE_CONNECT || kind == CE_CLOSE) XMSG(2, " in=%02d: Event %d (%s)", c, k, text);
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
        packet_check();
        cmd_process_background();
        control_background();
        stats_loops_tick();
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
                 c, k, text);
        else
            XMSG(4,
                 " in=%02d: ***PANIC*** This channel has not been initialised, and is not "
                 "expecting events (like %d)",
                 c, k);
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
            // A command line longer than the read cut comes in pieces: the
            // first one is answered, the rest of the line is dropped unseen,
            // so that a pipelining client's replies stay in step and no
            // piece is ever run as a command of its own.
            if (tcp_lineends(c) & LE_PREV_CUT) return;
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
    }
}

void chan_init(int c) {
    CChan& ch = chan_alloc(c);
    chan_clear(c, 0, __LINE__);
    ch.sess = ChanSession{};
    if (qn::lib_matchipconf(qn::M_TARPIT_EXCEPT, tcp_chan_ipnum(c))) ch.sess.notar = 1;
    XMSG(1, " in=%02d: Allocated new channel", c);
}

void chan_clear(int c, int endofdata, int line) {
    CChan& ch = chan_alloc(c);
    lookup_flush(c);
    // A message still in delivery is finished without this record: nobody
    // is told, and its files are the record's to remove (below).
    cmd_process_withdraw(c);
    release_content(c, ch.content, server().logmime != 0);
    if (!endofdata) ch.auth = ChanAuth{};
    ch.txn.f.reset();
    end_writing(ch.work);
    ch.work.cutwait = false;
    if (endofdata)
        retire_workfiles(c, ch);
    else
        pool_workfiles(c, ch);
    ch.txn = ChanTxn{};
    ch.content = ChanContent{};
    ch.state = C_NORM;
    virus_scrub(c);
    cmd_vrobot_scrub(c);
    process_scrub(c);
    cmd_externscrub(c);
    XMSG(1, " in=%02d: Deallocated channel from %d", c, line);
}

void chan_rset(int c) {
    CChan& ch = chan_alloc(c);
    ch.txn.f.reset();
    end_writing(ch.work);
    remove_workfiles(c, ch, WF_TMP | WF_ENV | (ch.work.inuse ? WF_OLD : 0u));
    release_content(c, ch.content, false);
    ch.txn = ChanTxn{};
    ch.content = ChanContent{};
}

bool chan_waitcut(int c) {
    CChan* ch = chan_get(c);
    if (!ch || !cutting(ch->work)) return false;
    ch->work.cutwait = true;
    TCP_PAUSE(c);
    return true;
}

void chan_madefile(int c, unsigned which) {
    CChan& ch = chan_alloc(c);
    ch.workfiles = (ch.workfiles | (which & WF_ALL)) & ~WF_EMPTY;
}

std::string chan_oldfile(int c) {
    std::string name = qn::file_tmp(c);
    if (name.size() > 4) name.replace(name.size() - 4, 4, ".old");
    return name;
}

std::string chan_msgpath(int c) {
    std::string tmp = qn::file_tmp(c);
    CChan* ch = chan_get(c);
    if (!ch || !ch->work.inuse) return tmp;
    // Whoever has the name may change the file or put another in its place
    // (the rules' rewrite does): from now on it is read by its name.
    ch->work.intact = false;
    ch->work.named = true;
    return tmp;
}

WorkFile chan_msgfile(int c) {
    CChan* ch = chan_get(c);
    if (!ch || !ch->work.intact || ch->work.msg.fd < 0 || !ch->work.inuse) return WorkFile{};
    ch->work.lent = true;
    return ch->work.msg;
}

bool chan_takemsgfd(int c, int fd) {
    CChan* ch = chan_get(c);
    if (!ch || fd < 0 || ch->work.msg.fd != fd) return false;
    ch->work.msg = WorkFile{};
    ch->work.intact = ch->work.lent = false;
    return true;
}

void chan_retirefiles(int c) {
    if (CChan* ch = chan_get(c)) retire_workfiles(c, *ch);
}

void chan_removefiles(int c) {
    if (CChan* ch = chan_get(c)) {
        remove_workfiles(c, *ch, WF_ALL);
        drop_kept(ch->work.msg);
        drop_kept(ch->work.env);
        ch->workfiles &= ~WF_EMPTY;
    }
}

void chan_poolfiles(int c) {
    if (CChan* ch = chan_get(c)) pool_workfiles(c, *ch);
}

int cmd_getchanstate(int c) {
    CChan* ch = chan_get(c);
    if (!ch) {
        XMSG(4, " in=%02d: ***PANIC*** This channel has not been initialised, and has no state", c);
        return CS_CLOSED;
    }
    switch (ch->state) {
        case C_NORM:
            return CS_COMMAND;
        case C_DATA:
            return ch->content.gothdr ? CS_BODY : CS_HEADER;
        case C_CLOSED:
            return CS_CLOSED;
    }
    return CS_UNKNOWN;
}

int cmd_awaiting_auth(int c) {
    CChan* ch = chan_get(c);
    if (!ch || ch->state != C_NORM) return 0;
    const AuthState a = ch->auth.authstate;
    return a == AUTH_REQNAME || a == AUTH_REQPASS || a == AUTH_REQCRAM ? 1 : 0;
}

int cmd_doneuserfwd(int c, const char* name) {
    CChan* ch = chan_get(c);
    if (!ch || !name) return 0;
    for (const auto& d : ch->txn.userfwds)
        if (d.string1 == name) return 1;
    return 0;
}

}  // namespace mta
