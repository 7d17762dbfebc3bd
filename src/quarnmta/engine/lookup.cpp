// lookup.cpp - the pool of authentication processes, the request queue in
// front of it, the answer cache and the line protocol.
//
// Owns the unit's one state (LookupUnit): the method, the process table, the
// queue, the cache with its random key, chandoms and the counters.
//
// Nothing here waits.  A request is written with non-blocking writes (the
// rest, when the pipe is full, from a later pass); answers are read as they
// come and assembled into lines across passes (LineReader), so a process
// that writes half a line only delays its own request, which times out.
// Processes are stopped with SIGTERM and SIGKILL from later passes
// (common/child.h).  Time-outs are wake-up marks, so the loop wakes for them.
//
// A process answers its requests in order.  When a request times out it
// becomes stale: its answer may still come and must not be taken for the
// next request.  While stale requests are outstanding, an answer is matched
// to the oldest one first (by its user for a positive answer, in order for
// any other), and only the rest reaches the current requester.
#include "quarnmta/engine/lookup.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/child.h"
#include "common/log.h"
#include "common/maillib.h"
#include "common/monitor.h"
#include "common/profile.h"
#include "conf/qnconf.h"
#include "quarnmta/engine/lookup_internal.h"
#include "quarnmta/engine/robot.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"
#include "shared/codec.h"

namespace mta {

namespace {

constexpr int kLogModule = qn::LM_AUTH;
constexpr int kNextRounds = 30;      // dispatches per call of lookup_next
constexpr int kRetryStartMs = 1000;  // between attempts to start a failed process
constexpr size_t kKeyBytes = 16;

// The state is a function-local static, so it is built at its first use and other start-up code
// can call in without depending on the order of initialisation.
LookupUnit& L() {
    static LookupUnit u;
    return u;
}

// Writes the text both to stdout and to the log, then ends the server. Being noreturn, it lets
// lookup_init go on after a failed check without a return of its own.
[[noreturn]] void fatal(const std::string& text) {
    fputs(text.c_str(), stdout);
    fflush(stdout);
    XMSG(4, "%s", text.c_str());
    do_die();
}

// A setting of zero or less counts as 60 seconds. Otherwise the strict comparisons with this value
// would time requests out almost at once.
int authent_timeout() {
    int t = qn::qnc_bget(qn::C_AUTHENT_TIMEOUT);
    return t > 0 ? t : 60;
}

// Clearing a string leaves its bytes in memory, so they are overwritten first. explicit_bzero is
// used because a plain memset before the clear may be optimised away. Request texts can hold
// passwords.
void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

// Makes the key at the first call and then returns the same one. Cached entries are found by a
// digest made with this key, so changing it would orphan them.
const std::string& cache_key() {
    LookupUnit& u = L();
    if (u.key.empty()) {
        std::string k(kKeyBytes, '\0');
        size_t got = 0;
        while (got < k.size()) {
            ssize_t n = getrandom(k.data() + got, k.size() - got, 0);
            // getrandom may return fewer bytes than asked for, hence the loop. A failure leaves
            // got short of the full size, which selects the fallback below.
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < k.size()) {
            // No random source at all: still unique to this process.
            long long sec = 0;
            long usec = 0;
            qn::clock_read(sec, usec);
            std::string seed = std::to_string(getpid()) + ":" + std::to_string(sec) + ":" +
                               std::to_string(usec) + ":" +
                               std::to_string(reinterpret_cast<uintptr_t>(&u));
            qn::Md5Digest d = qn::md5_digest(seed);
            k.assign(reinterpret_cast<const char*>(d.data()), d.size());
        }
        u.key = std::move(k);
    }
    return u.key;
}

// The cache keeps this keyed digest in place of the request, so no password is stored in it. The
// line includes the verb and all arguments, so "check bob pw" and "lookup bob" have separate
// entries, and so does bob with another password.
qn::Md5Digest request_key(const std::string& line) { return qn::md5_keyed(line, cache_key()); }

// Compares the two generation numbers noted when the request was made with the present ones: the
// connection's own, and flushgen, which lookup_flush raises. A difference means the channel number
// now stands for something else. Numbers outside the channel range have no generation and count as
// fresh.
bool fresh(const Requester& r) {
    if (r.n < 0 || r.n >= MAX_CHANS) return true;
    return tcp_chan_gen(r.n) == r.gen && L().flushgen[static_cast<size_t>(r.n)] == r.fgen;
}

// Hands an answer to its requester, unless the requester was reset or
// closed since it asked.
void call_back(const Requester& r, const char* answer, qn::PfSlot slot) {
    if (!r.fn) return;
    if (!fresh(r)) {
        XMSG(2, " in=%02d: Dropping answer (%s) of a withdrawn request", r.n, answer);
        return;
    }
    // The channel's domain is set back to the one this request was made for, before the callback
    // runs, since it may have changed while the request waited.
    chandoms(r.n) = r.dom;
    qn::pf_start(slot);
    r.fn(r.n, answer);
    qn::pf_end(slot);
}

// Records who asks and the channel's generations at this moment; fresh() compares them when the
// answer arrives. For a number outside the channel range the generations keep their defaults.
Requester requester(lookup_fn fn, int n, const std::string& dom) {
    Requester r;
    r.n = n;
    r.fn = fn;
    r.dom = dom;
    if (n >= 0 && n < MAX_CHANS) {
        r.gen = tcp_chan_gen(n);
        r.fgen = L().flushgen[static_cast<size_t>(n)];
    }
    return r;
}

// --- the cache --------------------------------------------------------------------

int cache_size() {
    if (qn::qnc_true(qn::M_AUTH_NOCACHE)) return 0;
    return std::max(0, qn::qnc_bget(qn::M_AUTHENT_CACHE));
}

// Linear search of the filled slots. An expired entry is passed over, not removed; cacheadd
// refreshes it in place when the same request is answered again. The pointer refers into the cache
// vector, so a caller must copy the answer before anything can add to or clear the cache.
const CacheSlot* cacheget(const qn::Md5Digest& key, const std::string& user, time_t now) {
    LookupUnit& u = L();
    if (cache_size() == 0) return nullptr;
    for (int i = 0; i < u.ncache && i < static_cast<int>(u.cache.size()); i++) {
        const CacheSlot& s = u.cache[static_cast<size_t>(i)];
        if (s.ask != key || now - s.time > LOOKUP_CACHE_SECS) continue;
        if (s.ans.find(' ') == std::string::npos) {
            XMSG(4, "** Cache: bad entry (%s)", s.ans.c_str());
            return nullptr;
        }
        // The stored answer must name the user who is asked about. On a mismatch the request goes
        // to a process instead of being answered with another user's data.
        std::string who = lookup_answer_user(s.ans);
        if (who != user) {
            XMSG(4, "*** Error *** out of sync cache hit: (%s) isn't (%s)", who.c_str(),
                 user.c_str());
            return nullptr;
        }
        return &s;
    }
    return nullptr;
}

void cacheadd(const qn::Md5Digest& key, const std::string& ans, time_t now) {
    LookupUnit& u = L();
    int size = cache_size();
    if (size == 0) return;
    // A small positive setting is raised to the minimum and a large one cut to the maximum. The
    // size is read at each call, so a changed setting takes effect here: the vector grows when
    // needed, while a smaller size just lowers ncache and brings upto back to 0.
    size = std::clamp(size, LOOKUP_CACHE_MIN, LOOKUP_CACHE_MAX);
    if (u.cache.size() < static_cast<size_t>(size)) u.cache.resize(static_cast<size_t>(size));
    u.ncache = std::min(u.ncache, size);
    if (u.upto >= size) u.upto = 0;
    // The same request may be in the cache already, for example expired. Renewing that slot keeps
    // one entry per key; a second one would be hidden behind the old one in cacheget's search.
    for (int i = 0; i < u.ncache; i++) {
        CacheSlot& s = u.cache[static_cast<size_t>(i)];
        if (s.ask == key) {
            s.ans = ans;
            s.time = now;
            return;
        }
    }
    // The slots form a ring: upto is the next one to write, and once the ring is full it
    // overwrites what was there. With size slots the index runs from 0 to size - 1 and then starts
    // again.
    CacheSlot& s = u.cache[static_cast<size_t>(u.upto)];
    s.ask = key;
    s.ans = ans;
    s.time = now;
    if (u.ncache < size) u.ncache++;
    if (++u.upto >= size) {
        u.upto = 0;
        XMSG(1, "** Authent cache index reset");
    }
}

// --- processes --------------------------------------------------------------------

void closepipes(Spawn& s) {
    if (s.read >= 0) PIPECLOSE_M(s.read);
    if (s.writeh >= 0) PIPECLOSE_M(s.writeh);
    s.read = s.writeh = -1;
    s.in.clear();
}

// Ends the current request without telling its requester. A time of 0 is what marks a process as
// idle, and s.who is lost here, so callers that still owe an answer copy it first. The stale list
// stays, because late answers may still come from the same process.
void make_idle(Spawn& s) {
    s.time = 0;
    s.who = Requester{};
    wipe(s.out);
    s.shown.clear();
    s.user.clear();
    s.key = qn::Md5Digest{};
    s.t1 = 0;
}

// Starts process i with the pool's command; its pid, 0 when it did not start.
int spawn_start(int i) {
    Spawn& s = L().spawns[static_cast<size_t>(i)];
    int w = -1, r = -1;
    int pid = robot_spawn(L().command.c_str(), &w, &r, 0, "", 0, 0, "", "", "", "", "");
    closepipes(s);
    make_idle(s);
    s.pid = pid;
    s.read = r;
    s.writeh = w;
    s.lookups = 0;
    s.timeouts = 0;
    s.stale.clear();
    s.murder = false;
    if (!pid) s.retry_at = qn::clock_ms() + kRetryStartMs;
    return pid;
}

// Stops a process that is still running, without waiting for it.
void spawn_stop(Spawn& s) {
    if (s.pid > 0 && qn::child_alive(s.pid)) qn::child_stop(s.pid);
    s.pid = 0;
}

// Declared early because the functions below finish a request and then pass the next one on, while
// the dispatcher in turn calls spawn_died.
void lookup_next();

// The process is gone or its pipe is unusable. The slot is emptied completely before the callback,
// so code run by the requester finds it in a consistent state; the copy of who survives make_idle.
// The requester gets LOOKUP_DIED and is not tried again on another process.
void spawn_died(int i) {
    LookupUnit& u = L();
    Spawn& s = u.spawns[static_cast<size_t>(i)];
    const Requester who = s.who;
    XMSG(4, " in=%02d: Authent died on request (%s)\n", who.n, s.shown.c_str());
    closepipes(s);
    s.tdead++;
    u.totauthf++;
    spawn_stop(s);
    make_idle(s);
    s.stale.clear();
    s.timeouts = 0;
    call_back(who, LOOKUP_DIED, qn::PF_READ_CALLBACK);
    lookup_next();
}

// Stops a process that misbehaves or is due for replacement, busy or not. Whether it was busy must
// be noted before make_idle sets the time to 0. Just a busy one has a requester to tell.
void spawn_kill(int i) {
    LookupUnit& u = L();
    Spawn& s = u.spawns[static_cast<size_t>(i)];
    s.murder = false;
    const bool busy = s.time != 0;
    XMSG(4, " in=%02d: Spawn kill [%d] requested while (%s)\n", busy ? s.who.n : -1, i,
         busy ? s.shown.c_str() : "doing nothing");
    u.totauthf++;
    const Requester who = busy ? s.who : Requester{};
    make_idle(s);
    closepipes(s);
    s.lookups = 0;
    s.tkills++;
    spawn_stop(s);
    s.stale.clear();
    s.timeouts = 0;
    if (busy) call_back(who, LOOKUP_KILLED, qn::PF_READ_CALLBACK);
    lookup_next();
}

// Gives up on the request but keeps the process, which may merely be slow. The user is put on the
// stale list so that lookup_judge can recognise the late answer. lookup_read resets timeouts
// whenever a line arrives, so LOOKUP_TIMEOUTS_KILL counts time-outs with no line in between;
// reaching it stops the process.
void spawn_timeout(int i, time_t now) {
    LookupUnit& u = L();
    Spawn& s = u.spawns[static_cast<size_t>(i)];
    const Requester who = s.who;
    s.stale.push_back(s.user);
    XMSG(4, " in=%02d: Authent timeout on request (%s) after %d seconds\n", who.n, s.shown.c_str(),
         static_cast<int>(now - s.time));
    u.totauthf++;
    s.timeouts++;
    make_idle(s);
    if (s.timeouts >= LOOKUP_TIMEOUTS_KILL) {
        closepipes(s);
        s.tkills++;
        spawn_stop(s);
        s.stale.clear();
        s.timeouts = 0;
        s.lookups = 0;
    }
    call_back(who, LOOKUP_TIMEOUT, qn::PF_READ_CALLBACK);
    lookup_next();
}

// Writes what the pipe takes of the current request; false when the process
// can take nothing any more.
bool flush_request(Spawn& s) {
    while (!s.out.empty()) {
        ssize_t n = write(s.writeh, s.out.data(), s.out.size());
        if (n > 0) {
            // The rest is copied out and the old buffer wiped before it is replaced, so that the
            // part already sent, perhaps with a password, does not linger in freed memory.
            std::string rest = s.out.substr(static_cast<size_t>(n));
            wipe(s.out);
            s.out = std::move(rest);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        return false;
    }
    return true;
}

// --- dispatching ------------------------------------------------------------------

// Starts process i again: its pid, 0 when it did not start.
int resurrect(int i) {
    LookupUnit& u = L();
    Spawn& s = u.spawns[static_cast<size_t>(i)];
    XMSG(4, "*** Attempting to resurrect authent process");
    const int pid = spawn_start(i);
    if (pid) {
        s.resur++;
        XMSG(4, "Sucessfully respawned (%s) pid=%d", u.command.c_str(), pid);
    } else {
        s.stilld++;
        XMSG(4, "*** Warning *** Spawn failed (%s)", u.command.c_str());
    }
    return pid;
}

// Tries the empty slots whose waiting time is over. It is reached from a dispatch that found
// neither a refusal nor a cached answer, so an unused pool is not refilled until a request needs
// it.
void restart_dead(time_t) {
    LookupUnit& u = L();
    const long long now_ms = qn::clock_ms();
    for (int i = 0; i < u.nspawn; i++) {
        const Spawn& s = u.spawns[static_cast<size_t>(i)];
        if (s.pid || now_ms < s.retry_at) continue;
        resurrect(i);
    }
}

// Whether idle process i can take a request.  Nothing reads an idle
// process, so one that died meanwhile is only found here: it is replaced at
// once, before the request that would otherwise be written into its dead
// pipe and answered as a failure.
bool idle_ready(int i) {
    Spawn& s = L().spawns[static_cast<size_t>(i)];
    if (qn::child_alive(s.pid)) return true;
    XMSG(4, "*** Authent process %d (pid=%d) died while idle", i, static_cast<int>(s.pid));
    closepipes(s);
    s.tdead++;
    spawn_stop(s);
    s.stale.clear();
    s.timeouts = 0;
    return resurrect(i) != 0;
}

// One dispatch: 1 when more requests are queued behind the one handled.
int lookup_next_real() {
    LookupUnit& u = L();
    if (u.que.empty()) return 0;
    const time_t now = qn::clock_now();
    LookupReq& head = u.que.front();
    // The request leaves the queue before its callback runs, because the callback may queue or
    // flush requests itself. After take() the reference head is no longer valid, which is why
    // line, verb, user and key are worked out beforehand.
    auto take = [&u]() {
        LookupReq r = std::move(u.que.front());
        u.que.pop_front();
        return r;
    };

    if (head.refused) {
        LookupReq r = take();
        u.totauth++;
        u.totauthf++;
        wipe(r.name);
        call_back(r.who, LOOKUP_REFUSED, qn::PF_CACHE_CALLBACK);
        return u.que.empty() ? 0 : 1;
    }

    const std::string line = head.name + "\n";
    const ReqVerb verb = lookup_verb(head.name);
    const std::string user = lookup_request_user(head.name);
    const qn::Md5Digest key = request_key(line);
    // Data requests go to a process every time; neither their answers nor their listings are
    // cached.
    if (verb != ReqVerb::data) {
        if (const CacheSlot* hit = cacheget(key, user, now)) {
            LookupReq r = take();
            wipe(r.name);
            u.totauth++;
            u.totauthc++;
            // Index 1 counts lookups answered from the cache and 3 the checks; lookup_read uses 0
            // and 2 for answers from a process.
            stats_add(ST_AUTH, verb == ReqVerb::lookup ? 1 : 3, 0);
            // Copied because hit points into the cache, which the callback could change while it
            // still reads the text.
            const std::string ans = hit->ans;
            XMSG(4, " in=%02d: Cache lookup succeded ans=%s", r.who.n, ans.c_str());
            call_back(r.who, ans.c_str(), qn::PF_CACHE_CALLBACK);
            return u.que.empty() ? 0 : 1;
        }
    }

    restart_dead(now);
    int pick = -1;
    for (int i = 0; i < u.nspawn; i++) {
        const Spawn& s = u.spawns[static_cast<size_t>(i)];
        // A process must be running, idle, without unwritten bytes and within its cycle count.
        // idle_ready comes last because it may restart the process, which should not happen to one
        // that is unsuitable anyway.
        if (s.pid && !s.time && s.out.empty() && (u.authcycle == 0 || s.lookups <= u.authcycle) &&
            idle_ready(i)) {
            pick = i;
            break;
        }
    }
    if (pick < 0) {
        LookupReq& h = u.que.front();
        if (now - h.t1 > authent_timeout()) {
            // Nothing could take it in time: the requester must not wait on.
            LookupReq r = take();
            XMSG(4, " in=%02d: Authent timeout on queued request (%s) after %d seconds\n", r.who.n,
                 lookup_shown(r.name).c_str(), static_cast<int>(now - r.t1));
            wipe(r.name);
            u.totauth++;
            u.totauthf++;
            call_back(r.who, LOOKUP_TIMEOUT, qn::PF_READ_CALLBACK);
            return u.que.empty() ? 0 : 1;
        }
        if (!h.nospare_logged) {
            XMSG(2, " in=%02d: Spare spawn needed, but not found... trying later", h.who.n);
            h.nospare_logged = true;
        }
        return 0;
    }

    // From here the request belongs to the process. s.time, the moment of dispatch, marks it busy
    // and starts its time-out; s.t1 keeps the time of queueing for the log. The two waits are
    // separate: with a time-out of 60, a request may spend 50 seconds in the queue and still get
    // 60 with the process.
    LookupReq r = take();
    Spawn& s = u.spawns[static_cast<size_t>(pick)];
    s.out = line;
    s.time = now;
    s.t1 = r.t1;
    s.who = r.who;
    s.verb = verb;
    s.user = user;
    s.key = key;
    s.shown = lookup_shown(r.name);
    // While older answers are outstanding the current user is listed last. After alice's request
    // timed out the list is [alice]; sending bob's makes it [alice, bob]. Two or more entries
    // therefore tell lookup_judge that something older than the current request is still owed.
    if (!s.stale.empty()) s.stale.push_back(user);
    wipe(r.name);
    u.totauth++;
    XMSG(4, " in=%02d:Doing Queued lookup function spawn=%d\n", s.who.n, pick);
    XMSG(4, " in=%02d: Spawn write [%d] h=%d (%s)", s.who.n, pick, s.writeh, s.shown.c_str());
    // The first write is tried at once. If the process cannot take it, spawn_died answers the
    // requester; its own call of lookup_next returns immediately, since this dispatch is already
    // inside one.
    if (!flush_request(s)) spawn_died(pick);
    return u.que.empty() ? 0 : 1;
}

// Dispatches until the queue is empty, the head has to wait, or kNextRounds requests are handled,
// so a long queue cannot hold up the loop. What remains is taken up by the next call. The in_next
// flag keeps callbacks and spawn_died from nesting dispatches ever deeper.
void lookup_next() {
    LookupUnit& u = L();
    if (u.in_next) return;  // a callback inside a dispatch: the outer one goes on
    u.in_next = true;
    qn::pf_start(qn::PF_LOOKUP_NEXT);
    for (int k = 0; k < kNextRounds; k++)
        if (!lookup_next_real()) break;
    qn::pf_end(qn::PF_LOOKUP_NEXT);
    u.in_next = false;
}

// --- answers ----------------------------------------------------------------------

void lookup_read(int i) {
    LookupUnit& u = L();
    Spawn& s = u.spawns[static_cast<size_t>(i)];
    std::string line;
    if (!s.in.next(line)) return;
    const time_t now = qn::clock_now();
    const int n = s.who.n;
    XMSG(4, " in=%02d: Spawn read [%d]:after %ds (%ds since request), query (%s) gives (%s)", n, i,
         static_cast<int>(now - s.time), static_cast<int>(now - s.t1), s.shown.c_str(),
         line.c_str());
    s.timeouts = 0;
    Judgement j = lookup_judge(line, s.verb, s.user, s.stale);
    switch (j.v) {
        case Verdict::bad:
            XMSG(4, " in=%02d: Ignoring bad line from authent process (%s)", n, line.c_str());
            return;
        case Verdict::data_ignored:
            XMSG(2, " in=%02d: Ignoring +DATA on user lookup\n", n);
            return;
        case Verdict::data_line:
            // A long listing keeps its request alive line by line.
            s.time = now;
            call_back(s.who, line.c_str(), qn::PF_READ_CALLBACK);
            return;
        case Verdict::lag:
            XMSG(4,
                 " in=%02d: Spawn lag [%d] Ignoring out of sync reply, appears to be a lagged "
                 "reply for (%s)",
                 n, i, j.oldest.c_str());
            // Just marks the process; lookup_idle does the kill on a later pass, and the requester
            // then gets LOOKUP_KILLED if it is still waiting.
            if (line[0] == '+' && qn::qnc_true(qn::M_KILL_AUTHENT_NOSYNC)) s.murder = true;
            return;
        case Verdict::lag_more:
            XMSG(
                4,
                " in=%02d: Ignoring lagged reply for (%s), there appear to be more replies pending",
                n, j.oldest.c_str());
            return;
        case Verdict::sync:
            XMSG(4,
                 " in=%02d: Spawn sync [%d] Out of sync reply from external auth (%s) isn't (%s). "
                 "Waiting for next reply.",
                 n, i, s.user.c_str(), j.user.c_str());
            if (qn::qnc_true(qn::M_KILL_AUTHENT_NOSYNC)) s.murder = true;
            return;
        case Verdict::deliver_top:
            XMSG(4, " in=%02d: Current reply matches current ask, but it isn't the top stale entry",
                 n);
            break;
        case Verdict::deliver:
            if (j.cleared_stale)
                XMSG(2, " in=%02d: Clearing stale cache. Current entry matches current reply", n);
            break;
        case Verdict::confused:
            break;
    }
    // A positive answer with too few words names no usable result, so the requester gets the fixed
    // confused text instead of the line.
    const char* answer = j.v == Verdict::confused ? LOOKUP_CONFUSED : line.c_str();
    if (answer[0] == '-') u.totauthf++;
    // The key must be used before make_idle resets it. Only answers that lookup_judge matched to
    // the user, with nothing older outstanding, carry the cache flag.
    if (j.cache) cacheadd(s.key, line, now);
    stats_add(ST_AUTH, s.verb == ReqVerb::lookup ? 0 : 2, 0);
    // The process is made idle before the callback, so whatever the requester does sees it free;
    // the copy keeps the requester past make_idle.
    const Requester who = s.who;
    make_idle(s);
    if (who.fn) {
        s.lookups++;
        XMSG(4, " in=%02d: Got data from spawn (%s) (%d), calling callback function", who.n, answer,
             i);
        call_back(who, answer, qn::PF_READ_CALLBACK);
    } else {
        XMSG(4, " in=%02d: Got data from spawn (%s) but no FN defined", who.n, answer);
    }
    lookup_next();
}

}  // namespace

// --- the protocol's pure parts ---------------------------------------------------------

ReqVerb lookup_verb(std::string_view req) {
    std::string_view verb = req.substr(0, req.find(' '));
    if (verb == "check") return ReqVerb::check;
    if (verb == "lookup") return ReqVerb::lookup;
    return ReqVerb::data;
}

namespace {
std::string_view without_end(std::string_view s) {
    size_t e = s.find_first_of("\r\n");
    return e == std::string_view::npos ? s : s.substr(0, e);
}
// Fields are separated by single blanks, counted from 0, and end at the first CR or LF. In "check
// bob pw" field 1 is "bob"; in "check  bob" it is empty, because two blanks enclose an empty
// field. A missing field is empty as well.
std::string_view field(std::string_view s, int k) {
    s = without_end(s);
    for (int i = 0; i < k; i++) {
        size_t b = s.find(' ');
        if (b == std::string_view::npos) return {};
        s = s.substr(b + 1);
    }
    return s.substr(0, s.find(' '));
}
}  // namespace

std::string lookup_request_user(std::string_view req) { return std::string(field(req, 1)); }
std::string lookup_answer_user(std::string_view ans) { return std::string(field(ans, 1)); }

// Counts words with runs of blanks taken as one separator, unlike field(). "+OK bob" has 2 words,
// one short of the 3 that lookup_judge wants before it matches an answer by its user.
int lookup_words(std::string_view ans) {
    ans = without_end(ans);
    int n = 0;
    size_t i = 0;
    while (i < ans.size()) {
        while (i < ans.size() && ans[i] == ' ') i++;
        if (i >= ans.size()) break;
        n++;
        while (i < ans.size() && ans[i] != ' ') i++;
    }
    return n;
}

// The form of a request fit for the log, without the password: "check bob pw" becomes "check bob".
// It must be made before the request text is wiped.
std::string lookup_shown(std::string_view req) {
    if (lookup_verb(req) == ReqVerb::lookup) return std::string(req);
    // A check ends after its user; so does a data request, whose arguments
    // the server does not know.
    size_t b = req.find(' ');
    if (b == std::string_view::npos) return std::string(req);
    size_t e = req.find(' ', b + 1);
    return std::string(req.substr(0, e));
}

// Returns the reason a request must not be sent, or null when it may be. The texts are literals,
// so the queue entry can keep the pointer.
const char* lookup_badtext(std::string_view req) {
    for (char c : req) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Requests are lines, so a newline inside one would reach the process as a second request,
        // and its extra answer would shift all later ones.
        if (u < 0x20 || u == 0x7f) return "it holds a control byte";
    }
    const ReqVerb verb = lookup_verb(req);
    if (verb == ReqVerb::data) return nullptr;
    // Split at single blanks with empty fields kept, so an empty password is accepted ("check bob
    // " has three fields) while a blank inside one is not ("check bob my pw" has four). The
    // protocol has no quoting, so the process could not tell where such a password begins or ends.
    std::vector<std::string_view> f;
    size_t start = 0;
    for (;;) {
        size_t b = req.find(' ', start);
        f.push_back(req.substr(start, b == std::string_view::npos ? req.npos : b - start));
        if (b == std::string_view::npos) break;
        start = b + 1;
    }
    if (f.size() < 2 || f[1].empty()) return "it names no user";
    if (verb == ReqVerb::check) {
        if (f.size() != 3) return "the user or the password holds a blank";
        return nullptr;
    }
    if (f.size() == 2) return nullptr;
    if (f.size() == 3 && f[2].starts_with("mailfrom=")) return nullptr;
    return "the user or the sender holds a blank";
}

// Decides whom a line answers and removes from stale what it settles; it does no input or output.
// Positive check and lookup answers with at least three words are matched by user, the others by
// order. With stale [alice, bob] and bob current, "+OK alice 1" is a lag and leaves [bob]; "+OK
// bob 1" is then delivered and cached.
Judgement lookup_judge(const std::string& line, ReqVerb verb, const std::string& user,
                       std::deque<std::string>& stale) {
    Judgement j;
    j.user = lookup_answer_user(line);
    if (line.empty() || (line[0] != '+' && line[0] != '-')) {
        j.v = Verdict::bad;
        return j;
    }
    const bool plus = line[0] == '+';
    // Listing lines are handled before the matching and leave the stale list untouched, because
    // they do not finish a request.
    if (plus && line.starts_with("+DA")) {
        j.v = verb == ReqVerb::data ? Verdict::data_line : Verdict::data_ignored;
        return j;
    }
    const bool older = stale.size() >= 2;  // requests before the current one are outstanding
    const bool short_plus = plus && lookup_words(line) < 3;
    if (!plus || verb == ReqVerb::data || short_plus) {
        // Nothing to match by: the line answers the oldest outstanding request.
        if (older) {
            j.oldest = stale.front();
            stale.pop_front();
            j.v = Verdict::lag;
            return j;
        }
        // At most the current request's own entry is left in the list, so the line is its answer
        // and nothing older remains to wait for.
        j.cleared_stale = !stale.empty();
        stale.clear();
        j.v = short_plus && verb != ReqVerb::data ? Verdict::confused : Verdict::deliver;
        return j;
    }
    // A wrong name is either the late answer to the oldest request, which is then struck off, or a
    // name not expected next. In the second case the order is lost: the list is emptied and the
    // current request goes on waiting.
    if (j.user != user) {
        if (!stale.empty() && stale.front() == j.user) {
            j.oldest = stale.front();
            stale.pop_front();
            j.v = Verdict::lag;
            return j;
        }
        stale.clear();
        j.v = Verdict::sync;
        return j;
    }
    if (!older) {
        j.cleared_stale = !stale.empty();
        stale.clear();
        j.v = Verdict::deliver;
        j.cache = true;
        return j;
    }
    // The oldest request was for the same user, as with [bob, bob], so the line is taken as that
    // one's answer. The next line for bob then finds a single entry and is delivered.
    if (stale.front() == j.user) {
        j.oldest = stale.front();
        stale.pop_front();
        j.v = Verdict::lag_more;
        return j;
    }
    // The answer is for the current user although an older request is still listed, as with
    // [alice, bob] and an answer for bob. Answers come in order, so alice's is no longer expected.
    // The line is delivered but not cached.
    stale.clear();
    j.v = Verdict::deliver_top;
    return j;
}

// --- the interface ------------------------------------------------------------------

LookupUnit& lookup_state() { return L(); }

void lookup_reset_for_test() {
    LookupUnit& u = L();
    for (Spawn& s : u.spawns) {
        closepipes(s);
        spawn_stop(s);
        s = Spawn{};
    }
    for (LookupReq& r : u.que) wipe(r.name);
    u.que.clear();
    u.cache.clear();
    u.ncache = u.upto = 0;
    u.nspawn = 0;
    u.method = 2;
    u.command.clear();
    for (std::string& d : u.chandoms) d.clear();
    u.spare.clear();
    u.totauth = u.totauthc = u.totauthf = 0;
    u.authcycle = 0;
    u.allfailed = false;
    u.last_idle = 0;
    u.in_next = false;
}

int lookup_method() { return L().method; }

void lookup_set_method_for_test(int method) { L().method = method; }

// A number outside the channel range gets a common spare string, so callers can read and assign
// without testing the number.
std::string& chandoms(int n) {
    if (n < 0 || n >= MAX_CHANS) return L().spare;
    return L().chandoms[static_cast<size_t>(n)];
}

// Stops what runs, reads the settings again and, for the external method, starts the pool.
// Unusable settings end the server through fatal().
void lookup_init() {
    LookupUnit& u = L();
    for (Spawn& s : u.spawns) {
        closepipes(s);
        spawn_stop(s);
        s = Spawn{};
    }
    u.nspawn = 0;
    const char* cycle = qn::qnc_get(qn::M_CYCLE_AUTH);
    // A positive number is the count of lookups after which a process is replaced; "true" selects
    // LOOKUP_CYCLE_TRUE. Other values, "0" among them, turn the replacement off.
    if (cycle[0] >= '0' && cycle[0] <= '9' && atoi(cycle) > 0)
        u.authcycle = atoi(cycle);
    else if (strcasecmp(cycle, "true") == 0)
        u.authcycle = LOOKUP_CYCLE_TRUE;
    else
        u.authcycle = 0;

    const char* how = qn::qnc_get(qn::M_AUTHENT_METHOD);
    if (strcasecmp(how, "brindle") == 0) {
        u.method = 1;
    } else if (strcasecmp(how, "unix_user") == 0) {
        u.method = 2;
    } else if (strcasecmp(how, "nt_user") == 0) {
        fatal("*** FATAL *** nt_user lookups only work on NT platforms\n");
    } else if (strcasecmp(how, "external") == 0) {
        std::string cmd = qn::qnc_get(qn::M_AUTHENT_PROCESS_SMTP);
        if (cmd.empty()) cmd = qn::qnc_get(qn::M_AUTHENT_PROCESS);
        if (cmd.empty())
            fatal(
                "*** FATAL *** External user_method required, but authent_process has no "
                "parameter\n");
        // Must be set before the loop below, as spawn_start takes the command from the unit.
        u.command = cmd;
        u.nspawn = std::clamp(qn::qnc_bget(qn::M_AUTHENT_NUMBER), 0, LOOKUP_SPAWN_MAX);
        int started = 0;
        for (int i = 0; i < u.nspawn; i++) {
            int pid = spawn_start(i);
            if (!pid) {
                XMSG(4, "*** Warning *** Spawn (%s) failed (%s)", cmd.c_str(), "");
            } else {
                XMSG(4, "** spawning %s number %d (pid=%d)", cmd.c_str(), i, pid);
                started++;
            }
        }
        // One started process is enough to go on; the slots that failed are tried again by
        // restart_dead. An authent_number of 0 also ends here, since nothing was started.
        if (!started) fatal("*** FATAL *** Could not spawn ANY " + cmd + " processes\n");
        u.method = 4;
    } else {
        fatal("*** FATAL *** Unknown user lookup method\n");
    }
    XMSG(4, "** nspawn is %d", u.nspawn);
}

// Empties the cache and makes the key now, so that the random source is read here and not during
// the first request.
void lookup_cacheinit() {
    LookupUnit& u = L();
    u.cache.clear();
    u.ncache = u.upto = 0;
    cache_key();
}

// The answers are dropped but the slots stay allocated and the key stays the same.
void lookup_cacheclear() {
    LookupUnit& u = L();
    for (CacheSlot& s : u.cache) s = CacheSlot{};
    u.ncache = u.upto = 0;
    XMSG(1, "** Authentication cache cleared");
}

// Requests in progress are dropped without a callback, because make_idle clears their requester.
void lookup_killall() {
    if (server().schizo) return;
    LookupUnit& u = L();
    XMSG(4, "** Killing all spawns");
    for (int i = 0; i < u.nspawn; i++) {
        Spawn& s = u.spawns[static_cast<size_t>(i)];
        if (!s.pid) continue;
        // Best effort: the pipe may be full or the process gone, and the signals follow in either
        // case.
        if (s.writeh >= 0) (void)!write(s.writeh, "exit\n", 5);
        closepipes(s);
        make_idle(s);
        // Time for an orderly end, then the signals.
        qn::child_stop(s.pid, LOOKUP_EXIT_GRACE_MS, LOOKUP_EXIT_GRACE_MS + qn::kChildGraceMs);
        s.pid = 0;
    }
}

void lookup_killall_now() { qn::child_kill_now(qn::CHILD_AUTHENT); }

void lookup_setfd(std::vector<pollfd>& fds) {
    LookupUnit& u = L();
    for (int i = 0; i < u.nspawn; i++) {
        const Spawn& s = u.spawns[static_cast<size_t>(i)];
        if (!s.pid || s.read < 0 || s.writeh < 0) continue;
        // An idle process has nothing to say: a late answer waits in its
        // pipe for the next request.
        if (s.time) fds.push_back({s.read, POLLIN, 0});
        // POLLOUT is asked for just while something is left to write. An empty pipe is writable at
        // all times, and poll would return at once on every pass.
        if (!s.out.empty()) fds.push_back({s.writeh, POLLOUT, 0});
    }
}

int lookup_get_nspawn() { return L().nspawn; }

int lookup_get_handle(int i) {
    if (i < 0 || i >= L().nspawn) return -1;
    return L().spawns[static_cast<size_t>(i)].read;
}

// Finds read handles that poll itself rejects. The time-out of 0 makes each test immediate, and
// such a process is replaced like one marked for a kill.
void lookup_probe_bad() {
    LookupUnit& u = L();
    for (int i = 0; i < u.nspawn; i++) {
        Spawn& s = u.spawns[static_cast<size_t>(i)];
        if (!s.pid || s.read < 0) continue;
        pollfd one{s.read, POLLIN, 0};
        int r = poll(&one, 1, 0);
        if (r < 0 || (one.revents & POLLNVAL)) {
            XMSG(4, "spawn=%02d: bad status %d %s", s.read, r, strerror(errno));
            spawn_kill(i);
        }
    }
}

// One pass over the pool: dispatch, then for each process kill, write, read, time out or bury it.
// Returns 1 when a line was read. Before leaving, it sets the wake-up marks for whatever is still
// waiting, without which a time-out would not be noticed until some other event.
int lookup_idle() {
    LookupUnit& u = L();
    if (u.nspawn == 0 && u.que.empty()) return 0;
    lookup_next();
    const time_t now = qn::clock_now();
    const int timeout = authent_timeout();
    int got = 0;
    bool working = false;
    for (int i = 0; i < u.nspawn; i++) {
        Spawn& s = u.spawns[static_cast<size_t>(i)];
        // With authcycle at 100, an idle process is marked after 100 answered lookups and killed
        // just below. A busy one may finish first and is looked at again on the next pass.
        if (u.authcycle > 0 && s.pid && s.lookups >= u.authcycle) {
            if (s.time) {
                XMSG(4, "*** Authent process %d is due for a cycle, but is still busy, pid=%d", i,
                     static_cast<int>(s.pid));
            } else {
                XMSG(4, "*** Cycling authent process %d, pid=%d", i, static_cast<int>(s.pid));
                s.murder = true;
            }
        }
        if (s.murder) {
            spawn_kill(i);
            continue;
        }
        if (!s.pid) continue;
        if (!s.time) {
            working = true;
            continue;
        }
        if (!s.out.empty() && !flush_request(s)) {
            spawn_died(i);
            continue;
        }
        // Reading comes before the time-out and the death test, so an answer that has already
        // arrived is used even if it is late or its process has just exited. A buffered line is
        // used before the pipe is read again.
        if (!s.in.has_line()) s.in.fill(s.read);
        if (s.in.has_line()) {
            lookup_read(i);
            got = 1;
            working = true;
            // Further lines already in the buffer would not make poll return, as the pipe itself
            // may be empty, so the loop is told to come back at once. An idle process is left
            // alone until its next request.
            if (s.in.has_line() && s.time) qn::wake_now();
            continue;
        }
        if (now - s.time > timeout) {
            spawn_timeout(i, now);
            continue;
        }
        if (s.in.eof() || !qn::child_alive(s.pid)) {
            spawn_died(i);
            continue;
        }
        working = true;
        // The second added matches the strict test above: a request sent at 100 with a time-out of
        // 60 fails first at 161. The multiplication is done in long long because the mark is in
        // milliseconds.
        qn::wake_at((static_cast<long long>(s.time) + timeout + 1) * 1000);
    }
    const bool failed = u.nspawn > 0 && !working;
    // Logged when the state changes, not on each pass. user_lookup_que resets the flag, so a new
    // request lets the warning appear again.
    if (failed && !u.allfailed)
        XMSG(4, "*** Warning *** All authent processes appear to have failed");
    u.allfailed = failed;
    // The head has waited longest, so its time-out comes first. Empty slots add the time of their
    // next start attempt, which may free the queue earlier.
    if (!u.que.empty()) {
        qn::wake_at((static_cast<long long>(u.que.front().t1) + timeout + 1) * 1000);
        for (int i = 0; i < u.nspawn; i++)
            if (!u.spawns[static_cast<size_t>(i)].pid)
                qn::wake_at(u.spawns[static_cast<size_t>(i)].retry_at);
    }
    if (u.last_idle && now - u.last_idle > 1)
        XMSG(1, "** Time between lookup idle calls was %d seconds",
             static_cast<int>(now - u.last_idle));
    u.last_idle = now;
    return got;
}

// Returns 0 when the queue is full, and fn is then not called. With 1 the answer comes through fn
// from a later pass and not from inside this call, unless the request is withdrawn first. This
// holds for refused texts too: they are queued with their reason and answered in turn with
// LOOKUP_REFUSED.
int user_lookup_que(const char* name, lookup_fn fn, int n, const char* dom) {
    LookupUnit& u = L();
    if (u.que.size() >= static_cast<size_t>(LOOKUP_QUEUE_MAX)) return 0;
    std::string text = name ? name : "";
    if (text.size() > static_cast<size_t>(LOOKUP_REQUEST_CUT)) text.resize(LOOKUP_REQUEST_CUT);
    const std::string d = dom && dom[0] ? dom : qn::lib_domainname();
    LookupReq r;
    r.who = requester(fn, n, d);
    r.t1 = qn::clock_now();
    r.refused = lookup_badtext(text);
    const std::string shown = lookup_shown(text);
    XMSG(4, " in=%02d: Queued lookup %s for domain %s", n, shown.c_str(), d.c_str());
    if (r.refused) XMSG(4, " in=%02d: Refusing request (%s): %s", n, shown.c_str(), r.refused);
    r.name = std::move(text);
    u.que.push_back(std::move(r));
    u.allfailed = false;
    qn::wake_now();
    return 1;
}

// Like user_lookup_que, but the channel is paused until the answer is complete. A full queue
// undoes the pause here, since no answer will come to do it; otherwise user_data_ret lifts it when
// it serves as the callback.
int user_data_que(const char* name, lookup_fn fn, int n) {
    LookupUnit& u = L();
    const bool chan = n >= 0 && n < MAX_CHANS;
    if (chan) TCP_PAUSE(n);
    if (u.que.size() >= static_cast<size_t>(LOOKUP_QUEUE_MAX)) {
        if (chan) tcp_unpause(n);
        return 0;
    }
    std::string text = name ? name : "";
    LookupReq r;
    r.who = requester(fn, n, qn::lib_domainname());
    r.t1 = qn::clock_now();
    r.refused = lookup_badtext(text);
    const std::string shown = lookup_shown(text);
    XMSG(1, " in=%02d: Queued database action %s\n", n, shown.c_str());
    if (r.refused) XMSG(4, " in=%02d: Refusing request (%s): %s", n, shown.c_str(), r.refused);
    r.name = std::move(text);
    u.que.push_back(std::move(r));
    qn::wake_now();
    return 1;
}

void user_data_ret(int n, const char* s) {
    if (n == -20 || n < 0 || n >= MAX_CHANS) return;
    std::string line = s ? s : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    XMSG(-n, "%s", line.c_str());
    // Lines starting with "+DA" are parts of a listing with more to follow. The first other line
    // ends the answer and lets the channel go on.
    if (!line.starts_with("+DA")) tcp_unpause(n);
}

// Withdraws channel c's requests. Queued ones are removed; one already with a process cannot be
// recalled, so raising flushgen makes fresh() fail and its answer is read but dropped. The process
// thus stays in step with its answers.
void lookup_flush(int c) {
    LookupUnit& u = L();
    for (auto it = u.que.begin(); it != u.que.end();) {
        if (it->who.n == c) {
            wipe(it->name);
            it = u.que.erase(it);
        } else {
            ++it;
        }
    }
    if (c >= 0 && c < MAX_CHANS) u.flushgen[static_cast<size_t>(c)]++;
}

LookupTotals lookup_totals() {
    const LookupUnit& u = lookup_state();
    return LookupTotals{u.totauth, u.totauthf, u.totauthc};
}

void lookup_show(int c) {
    if (c == -20) return;
    LookupUnit& u = L();
    switch (u.method) {
        case 1:
            XMSG(-c, "authent method is brindle");
            return;
        case 2:
            XMSG(-c, "authent method is unix");
            return;
        case 3:
            XMSG(-c, "authent method is nt");
            return;
        case 4:
            break;
        default:
            XMSG(-c, "authent method is UNKNOWN!!");
            return;
    }
    XMSG(-c, "%d processes have been requested", u.nspawn);
    // Asked without the default to tell whether the time-out was set at all; the value shown comes
    // from the normal call in both cases.
    const char* set = qn::qnc_get_nodefault(qn::C_AUTHENT_TIMEOUT);
    if (set && set[0])
        XMSG(-c, "timeout is %s", qn::qnc_get(qn::C_AUTHENT_TIMEOUT));
    else
        XMSG(-c, "timeout defaults to %s", qn::qnc_get(qn::C_AUTHENT_TIMEOUT));
    for (int i = 0; i < u.nspawn; i++) {
        const Spawn& s = u.spawns[static_cast<size_t>(i)];
        XMSG(-c, "pid %4d, time %d, timeouts %d, ask %s", static_cast<int>(s.pid),
             static_cast<int>(s.time), s.timeouts, s.shown.c_str());
        XMSG(-c, "    killed %d, dead %d, resur %d, still dead %d", s.tkills, s.tdead, s.resur,
             s.stilld);
    }
}

// The decoded text has three parts separated by zero bytes; the first is skipped. "\0bob\0pw"
// gives user "bob" and password "pw". Only bad base64 gives 0: a text without a zero byte still
// returns 1 with both strings empty, so callers must test the user.
int auth_plain_decode(const char* from, std::string& user, std::string& pass) {
    user.clear();
    pass.clear();
    char buf[AUTH_PLAIN_DECODED_MAX];
    int n = qn::decode_base64(from ? from : "", buf);
    if (n < 0) return 0;
    std::string_view text(buf, static_cast<size_t>(n));
    size_t a = text.find('\0');
    if (a != std::string_view::npos) {
        std::string_view rest = text.substr(a + 1);
        size_t b = rest.find('\0');
        user = std::string(rest.substr(0, b));
        if (b != std::string_view::npos) pass = std::string(rest.substr(b + 1));
    }
    // The buffer held the password in the clear and is on the stack, where it would otherwise
    // remain after the return.
    explicit_bzero(buf, sizeof buf);
    return 1;
}

// The reverse of auth_plain_decode, with an empty first part: "bob" and "pw" make 7 bytes, two of
// them zero, before the encoding. Null pointers count as empty strings. When user and password
// together are too long the result is 0 and out is empty.
int auth_plain_encode(const char* user, const char* pass, std::string& out) {
    out.clear();
    const std::string_view u = user ? user : "", p = pass ? pass : "";
    if (u.size() + p.size() > static_cast<size_t>(AUTH_PLAIN_TEXT_MAX)) return 0;
    std::string text;
    text += '\0';
    text += u;
    text += '\0';
    text += p;
    std::vector<char> buf(qn::encode_base64_size(text.size()));
    int n = qn::encode_base64(text, buf);
    wipe(text);
    if (n < 0) return 0;
    out.assign(buf.data(), static_cast<size_t>(n));
    explicit_bzero(buf.data(), buf.size());
    return 1;
}

}  // namespace mta
