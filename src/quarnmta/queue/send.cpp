// send.cpp - the send slots and the outbound driver.
//
// A fixed table of MAX_SEND_SLOTS slots, each allocated the first time its number
// is used and reused afterwards.  The driver runs from every loop pass but
// does most of its work once a second: it takes due entries from the queue
// index (que_next) while fewer transactions than max_send are in progress,
// gives each a slot and starts the slot's client (client.cpp); an entry
// whose destination has a connection waiting for more mail (S_IDLE) goes
// to that connection instead of a new one.  On every pass it hands the
// queue files written since the last one to such waiting connections, and
// lets those whose wait is over go; a pass after a file was queued also
// takes due entries, so that a new pair is on its way at once rather than
// at the next second while a transaction is free.  A slot whose route
// lookup found every resolver slot busy is stepped again each second until
// its lookup is queued, so that it never stays in S_RETRYMX.
//
// The slot also reads its queue file (send_readidx).  An envelope that
// cannot be opened is left as it is; one that is incomplete is moved aside
// with its message file for the administrator, never deleted, so that
// nothing of a message that was accepted is lost.
#include "quarnmta/queue/send.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/log.h"
#include "common/match.h"
#include "conf/qnconf.h"
#include "quarnmta/dns/mx.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/queue/queue.h"
#include "shared/clock.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_SEND;

struct SendUnit {
    std::array<std::unique_ptr<Out>, MAX_SEND_SLOTS> outs;
    int nbusy = 0;
    int max_busy = 20;
    int nibble = NIBBLE_LINES;
    std::array<int, SEND_RTY_MAX> rtysent{};
    time_t last_run = 0;
    std::vector<int> fresh;  // queue files written since the last pass
    bool queued = false;     // a file was queued since the last pass
    int idle = 0;            // slots in S_IDLE, as last counted
    long long idle_ms = SEND_IDLE_MS;
};

SendUnit& S() {
    static SendUnit u;
    return u;
}

constexpr const char* kStateNames[SEND_STATES] = {
    "S_FREE",       "S_INIT",      "S_MXLOOKUP_R",  "S_DNSLOOKUP", "S_DNSLOOKUP_R", "S_USRLOOKUP",
    "USR_LOOKUP_R", "S_OPEN",      "S_OPEN_R",      "S_PROXY",     "S_PROXY_R",     "S_HELO",
    "S_HELO_R",     "S_IFROM",     "S_FROM_R",      "S_ITO",       "S_TO_R",        "S_IDATA",
    "S_DATA_R",     "S_DATA_SEND", "S_DATA_SEND_R", "S_IQUIT",     "S_QUIT_R",      "S_RSET",
    "S_RSET_R",     "S_RETRYMX",   "S_AUTH_R",      "S_AUTH",      "S_TLS",         "S_TLS_R",
    "S_IDLE"};

constexpr const char* kFwdNames[6] = {"NONE", "CUR", "FAILED", "RETRY", "SENT", "BORK"};

int clamp_busy(int v) {
    if (v < SEND_BUSY_MIN) return SEND_BUSY_MIN;
    if (v > SEND_BUSY_MAX) return SEND_BUSY_MAX;
    return v;
}

std::string without_dot(const char* domain) {
    std::string d = domain ? domain : "";
    if (!d.empty() && d.back() == '.') d.pop_back();
    return d;
}

}  // namespace

const char* send_statename(SendState s) {
    int i = static_cast<int>(s);
    return i >= 0 && i < SEND_STATES ? kStateNames[i] : "S_UNKNOWN";
}

const char* send_fwdname(FwdState s) {
    int i = static_cast<int>(s);
    return i >= 0 && i < 6 ? kFwdNames[i] : "UNKNOWN";
}

Out* send_out(int n) {
    if (n < 0 || n >= MAX_SEND_SLOTS) return nullptr;
    return S().outs[n].get();
}

int send_nbusy() { return S().nbusy; }
int send_maxbusy() { return S().max_busy; }
int send_nibble() { return S().nibble; }

std::array<int, SEND_RTY_MAX>& send_rtysent() { return S().rtysent; }

// The client keeps nbusy in step with the transactions it runs.
void send_nbusy_add(int d) {
    S().nbusy += d;
    if (S().nbusy < 0) S().nbusy = 0;
}

void send_init() {
    SendUnit& u = S();
    std::string flag = std::string(qn::qnc_get(qn::M_QUARNMTA_PATH)) + "debug1.txt";
    struct stat st;
    u.nibble = stat(flag.c_str(), &st) == 0 ? NIBBLE_DEBUG : NIBBLE_LINES;
    u.nbusy = 0;
    u.rtysent.fill(0);
    u.max_busy = loops_share(clamp_busy(qn::qnc_bget(qn::M_MAX_SEND)));
}

void send_reset_for_test() {
    SendUnit& u = S();
    for (auto& o : u.outs) {
        if (o) mx_freechan(static_cast<int>(&o - &u.outs[0]));
        o.reset();
    }
    u.nbusy = 0;
    u.rtysent.fill(0);
    u.last_run = 0;
    u.nibble = NIBBLE_LINES;
    u.fresh.clear();
    u.queued = false;
    u.idle = 0;
}

namespace {

// A slot waiting for more mail to dst, or -1.
int idle_slot(const std::string& dst) {
    SendUnit& u = S();
    if (u.idle == 0) return -1;
    for (int i = 0; i < MAX_SEND_SLOTS; i++) {
        const Out* o = u.outs[i].get();
        if (o && o->state == S_IDLE && o->dst == dst) return i;
    }
    return -1;
}

// The waiting connections: each takes a new queue file of its destination,
// or gives up once its wait is over; the loop wakes for the next end.
void run_idle(SendUnit& u) {
    std::vector<int> fresh;
    fresh.swap(u.fresh);
    if (u.idle == 0) return;
    const long long now = qn::clock_ms();
    long long next = qn::kWakeNever;
    int idle = 0;
    for (int i = 0; i < MAX_SEND_SLOTS; i++) {
        Out* o = u.outs[i].get();
        if (!o || o->state != S_IDLE) continue;
        bool taken = false;
        for (int& n : fresh) {
            if (n <= 0 || !que_offers(n, o->dst.c_str())) continue;
            send_take(i, n);
            n = 0;
            taken = true;
            break;
        }
        if (taken) continue;
        if (now >= o->idle_until) {
            send_idle_end(i);
            continue;
        }
        idle++;
        next = std::min(next, o->idle_until);
    }
    u.idle = idle;
    if (next != qn::kWakeNever) qn::wake_at(next);
}

}  // namespace

void send_queued(int n) {
    SendUnit& u = S();
    if (u.idle > 0) u.fresh.push_back(n);
    // Taken on the next pass, from the loop rather than from inside the
    // queue writer's completion.
    if (!u.queued && u.nbusy < u.max_busy) {
        u.queued = true;
        qn::wake_now();
    }
}

void send_idle_count(int d) { S().idle = std::max(0, S().idle + d); }

void send_set_idle_for_test(long long ms) { S().idle_ms = ms; }
long long send_idle_ms() { return S().idle_ms; }

void send_background() {
    // A worker sends its new pairs' first attempts (queue_loops.cpp); the
    // queue is the first loop's.
    SendUnit& u = S();
    if (server().suspend) u.fresh.clear();
    run_idle(u);
    const time_t now = qn::clock_now();
    const bool second = now != u.last_run;
    const bool queued = u.queued;
    u.queued = false;
    if (!second && !queued) return;
    if (second) u.last_run = now;
    if (server().suspend) return;
    if (second) {
        u.max_busy = loops_share(clamp_busy(qn::qnc_bget(qn::M_MAX_SEND)));
        // Route lookups that found the resolver full try again.
        for (int i = 0; i < MAX_SEND_SLOTS; i++)
            if (u.outs[i] && u.outs[i]->state == S_RETRYMX) send_step(i, "");
    }
    // Each round takes one due entry; the bound keeps a scheduler that keeps
    // offering the same entry from holding the loop.
    for (int rounds = 0; u.nbusy < u.max_busy && rounds < MAX_SEND_SLOTS; rounds++) {
        std::string dst;
        int n = que_next(dst, 0);
        if (n < 0) break;
        const int waiting = idle_slot(dst);
        if (waiting >= 0) {
            send_take(waiting, n);
            continue;
        }
        int slot = send_new(n, dst.c_str(), 0);
        if (slot < 0) break;
        send_step(slot, "");
    }
}

int send_new(int n, const char* dst, int /*chan*/) {
    SendUnit& u = S();
    const char* d = dst ? dst : "";
    int slot = -1;
    for (int i = 0; i < MAX_SEND_SLOTS; i++) {
        if (!u.outs[i]) {
            u.outs[i] = std::make_unique<Out>();
            XMSG(1, "out=%02d: New channel to %s allocated", i, d);
            slot = i;
            break;
        }
        if (u.outs[i]->state == S_FREE) {
            XMSG(1, "out=%02d: New channel to %s found", i, d);
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        XMSG(4, "*** Error *** MAX_SEND exceeded. Couldn't open channel for %s", d);
        return -1;
    }
    XMSG(4, "out=%02d: New channel to %s", slot, d);
    Out& o = *u.outs[slot];
    o.time = qn::clock_now();
    o.state = S_INIT;
    o.out = -1;
    o.dstip = d;
    o.msg = n;
    o.port = 25;
    o.flags = 0;
    o.connections = 0;
    o.dst = without_dot(d);
    o.localname.clear();
    o.domain.clear();
    o.reuse_msg = 0;
    o.reusable = true;
    o.reply.reset();
    return slot;
}

void send_free(int n) {
    Out* p = send_out(n);
    if (!p) return;
    Out& o = *p;
    XMSG(4, "out=%02d: freeing channel", n);
    o.proxycmd.clear();
    o.failed = 0;
    o.revpath.clear();
    o.msgid.clear();
    o.localname.clear();
    o.domain.clear();
    o.mx.clear();
    o.envid.clear();
    o.fwdfirst.clear();
    o.fupto = nullptr;
    o.mxupto = -1;
    o.f.reset();
    o.envelope.clear();
    o.data = DataStream{};
    o.flags = 0;
    o.archive = 0;
    mx_freechan(n);
}

int send_isfree(int slot) {
    Out* o = send_out(slot);
    return !o || o->out < 0 ? 1 : 0;
}

int send_busy() {
    int n = 0;
    for (const auto& o : S().outs)
        if (o && o->state != S_FREE && o->state != S_IDLE) n++;
    return n;
}

int send_readidx(int n) {
    Out* p = send_out(n);
    if (!p) return -1;
    Out& o = *p;
    o.fwdfirst.clear();
    o.size = 0;
    const std::string path = file_qidx(o.msg);
    QueEnvelope env;
    const int ok = que_read_idx_text(path.c_str(), env, o.envelope);
    if (ok < 0) return -1;
    int age = static_cast<int>(qn::clock_now()) - env.lastdate;
    if (ok) {
        o.revpath = env.revpath;
        o.fwdfirst = std::move(env.paths);
        o.flags = env.flags;
        o.envid = env.envid;
        o.archive = env.archive;
        o.size = env.size;
        o.msgid = env.msgid;
        XMSG(2, "out=%02d: Read in %d second old qfile", n, age);
    } else {
        XMSG(3, "*** Warning *** Removing corrupt qfile (%s)", path.c_str());
        que_dead(o.msg);
    }
    stats_add(ST_FIRSTWAIT, age, 0);
    return ok ? 1 : 0;
}

void send_show(int chan) {
    if (chan == -20) return;
    const int level = -chan;
    time_t now = qn::clock_now();
    if (server().hideself)
        XMSG(level, "SMTP v%s", kVersion);
    else
        XMSG(level, "QUARNMTA v%s", kVersion);
    XMSG(level, "   ");
    XMSG(level, "Current seconds: %d, Current busy: %d, Max Busy: %d", (int)now, S().nbusy,
         S().max_busy);
    bool any = false;
    for (int i = 0; i < MAX_SEND_SLOTS; i++) {
        const Out* o = S().outs[i].get();
        if (!o || o->state == S_FREE) continue;
        any = true;
        XMSG(level, "Channel %2d, qfile %4d, state %12s, domain %20s, active for %d seconds", i,
             o->msg, send_statename(o->state), o->dst.c_str(), (int)(now - o->time));
    }
    if (!any) XMSG(level, "None found");
    XMSG(level, "   ");
}

void send_printrty(FILE* stats, int frag) {
    if (!stats) return;
    fprintf(stats, "\n");
    for (int n = 0; n < SEND_RTY_MAX; n++)
        fprintf(stats, "%5d messages were sent after %2d retries\n", S().rtysent[n], n);
    fprintf(stats, "\n");
    if (frag) S().rtysent.fill(0);
}

int send_attempts_on(int out, const std::string& path) {
    if (out < 0) return -1;
    for (int i = 0; i < MAX_SEND_SLOTS; i++) {
        const Out* o = S().outs[i].get();
        if (!o || o->state == S_FREE || o->out != out) continue;
        for (const fwddata& f : o->fwdfirst)
            if (strcasecmp(f.path.c_str(), path.c_str()) == 0) return f.rty;
        return -1;
    }
    return -1;
}

void send_status(int n) { XMSG(1, "out=%02d: Called dummy routine send_status", n); }

}  // namespace mta
