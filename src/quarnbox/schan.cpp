// schan.cpp - the pool of mailbox slaves, its burst queue, the expiry run
// and the slave channel log.
//
// Owns the slave slots (pid, pipes, reply buffer, the channel and its
// generation, the user being expired, the second the request went out),
// the queue of login bursts, the state and totals of the expiry run and the
// open slavelog.log.  Slaves are started on demand up to slave_number and
// never stopped for being idle; one that fails, times out or loses step is
// stopped (SIGTERM, reaped later by spawn.cpp).
#include "quarnbox/schan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "quarnbox/burstjob.h"
#include "quarnbox/childslot.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/listing.h"
#include "quarnbox/log.h"
#include "quarnbox/login.h"
#include "quarnbox/manager.h"
#include "quarnbox/paths.h"
#include "quarnbox/server.h"
#include "quarnbox/spawn.h"
#include "quarnbox/stats.h"
#include "quarnbox/tcp.h"
#include "quarnbox/users.h"
#include "shared/clock.h"
#include "store/bull.h"
#include "store/burst.h"
#include "store/mdrop.h"
#include "store/strutil.h"
#include "store/vdomain.h"

namespace pop {

namespace {

using namespace store;  // S_ and I_ values

// Both halves of an expiry run under the one status SLV_EXPIRE, so the status cannot say which
// request an answer belongs to; the step does. It goes from burst to expire and back to none, and
// expiry_answer() reads it to decide what an incoming "+OK" means.
enum class ExpireStep { none, burst, expire };

struct SlaveChan : PoolSlot<SlaveSlotState> {
    ExpireStep step = ExpireStep::none;
    std::string drop;  // the drop path of an expiry
};

struct SchanUnit {
    std::vector<SlaveChan> slots;
    // One past the highest slot ever started. It only grows: with slots 0 to 2 started and slot 1
    // killed it stays 3, so loops bounded by it must still look at each slot's status. The number
    // of running slaves is in live.
    int started = 0;
    int live = 0;
    int timeout = 100;
    int size = 1000;
    int age = 366;
    ChanQueue queue{kSlaveQueueMax};
    // Set when schan_first() makes its one attempt, whether or not the slave started.
    bool first_done = false;
    // The expiry run.
    bool running = false;
    // The next user to hand out, counting down; below 0 no user is left, though answers may still
    // be outstanding while running is true.
    int index = -1;
    int users = 0;
    // The limits schan_expire() was called with. They are kept apart from the configured size and
    // age, which schan_init() may rewrite while a run is under way.
    int run_size = 0, run_age = 0;
    ExpireTotals totals;
    // The slave channel log.
    std::FILE* log = nullptr;
};

SchanUnit& S() {
    static SchanUnit u;
    return u;
}

// Words that go into a request line: no blank, no control byte.
bool word_ok(const std::string& s) { return !s.empty() && request_text_ok(s); }

std::string slave_command() {
    // Slaves have no environment to find the settings file through.
    return std::string(qn::qnc_get(qn::C_SLAVE_PROCESS)) + " -i " + settings_path();
}

// Starts a slave in slot i, wiping what the slot held, so the caller must pass one without a
// process. On failure neither live nor started changes; on success the slot is idle and can take a
// request at once.
bool start_slot(int i, std::string& err) {
    SchanUnit& u = S();
    SlaveChan& s = u.slots[static_cast<std::size_t>(i)];
    s = SlaveChan{};
    if (!s.start(slave_command(), {}, err)) return false;
    s.status = SLV_IDLE;
    ++u.live;
    u.started = std::max(u.started, i + 1);
    return true;
}

// The burst at the head of the queue to slot i: 1 sent, 0 the write failed
// (the slave is stopped), -1 the request may not be sent.
int send_burst(int i, bool fresh) {
    SchanUnit& u = S();
    SlaveChan& s = u.slots[static_cast<std::size_t>(i)];
    // A copy, since the entry leaves the queue further down. It is popped only after the write has
    // succeeded, so when 0 is returned the login is still at the head and the next slot can be
    // tried with it.
    const ChanQueue::Entry q = u.queue.front();
    pop3chan& p = pchan(q.chan);
    if (!word_ok(p.user) || !word_ok(p.drop_dir)) return -1;
    const std::string line = "burst " + p.drop_dir + " " + p.user + "\n";
    log_debug("calling slave burst: {%s}", cut_eol(line).c_str());
    slavelog("schan_spawn(): slave request '%s'", cut_eol(line).c_str());
    if (event_on("burst")) log_info("%s -> SLAVE BURST", p.user.c_str());
    log_debug(fresh ? "slave request: %s" : "slave burst request: %s", cut_eol(line).c_str());
    // Noted before the write so that schan_poll() can match the answer to its client. The
    // generation goes in with the channel number because the number alone does not tell one
    // connection from a later one.
    s.chan = q.chan;
    s.gen = q.gen;
    s.user = p.user;
    s.step = ExpireStep::none;
    if (!s.send(line)) {
        log_error(fresh ? "schan_spawn: Error writing to pipe for slave process schan=%d"
                        : "schan_spawn: Error writing to pipe for slavent process schan=%d",
                  i);
        slavelog("schan_spawn(): error writing to pipe for slave channel %d", i);
        // The slot still counts as idle here, so schan_kill() says "exit" to it and enables no
        // user.
        schan_kill(i);
        return 0;
    }
    s.status = SLV_BURST;
    p.slavechan = i;
    if (fresh) p.state = S_SLVWAIT;
    u.queue.pop();
    return 1;
}

// The next user of the run to slot i: true when a request went out (or
// the user was passed over and the run moved on: then false with moved).
bool send_expiry(int i, bool& moved) {
    SchanUnit& u = S();
    SlaveChan& s = u.slots[static_cast<std::size_t>(i)];
    moved = true;
    // Moved on before anything can fail: a user without a name or a usable drop path, or whose
    // request cannot be written, is passed over for this run and not tried again.
    const int idx = u.index--;
    const char* name = user_name(idx);
    if (!name) {
        log_debug("schan_spawn: no user_name() for userf index %d", idx);
        return false;
    }
    const std::string user = name;
    const std::string drop = user_drop(idx, qn::qnc_true(qn::M_EXPIRE_NO_AUTHENT));
    if (drop.empty() || !word_ok(user) || !word_ok(drop)) {
        log_debug("schan_spawn:no user_drop() for user %s index %d", user.c_str(), idx);
        return false;
    }
    // The drop file first, by the same slave, so the run never bursts in
    // the loop; the expiry request follows its answer.
    const std::string line = "burst " + drop + " " + user + "\n";
    log_debug("slave expire request '%s' to channel %d", cut_eol(line).c_str(), i);
    slavelog("schan_spawn(): slave request '%s' to channel %d", cut_eol(line).c_str(), i);
    // No client waits for an expiry, so the slot names no channel.
    s.chan = -1;
    s.user = user;
    // Kept for the second request: by the time the burst is answered, index has moved on to other
    // users.
    s.drop = drop;
    s.step = ExpireStep::burst;
    if (!s.send(line)) {
        log_error("schan_spawn: Error writing to pipe for slavent process schan=%d", i);
        slavelog("schan_spawn(): error writing to pipe for slave channel %d", i);
        // This comes before the user is disabled and before the slot is marked SLV_EXPIRE, so
        // there is no login to enable again.
        schan_kill(i);
        return false;
    }
    s.status = SLV_EXPIRE;
    single_disable(user.c_str());
    moved = false;
    return true;
}

// Takes one reply of an expiry. An accepted burst leads to the expire request on the same slave,
// with the status left at SLV_EXPIRE so that the user stays disabled in between. Each way out that
// ends the user's turn enables the user again, here or through schan_kill(). A blank line changes
// nothing and the wait goes on.
void expiry_answer(int i, SlaveChan& s, const std::string& line) {
    SchanUnit& u = S();
    const std::vector<std::string> w = reply_words(line);
    if (w.empty()) {
        log_info("blank line from slave process schan=%d - ignoring", i);
        return;
    }
    if (s.step == ExpireStep::burst) {
        if (w[0] != "+OK") {
            log_error("couldn't burst user %s, so aborting expire for that user", s.user.c_str());
            // A failed burst costs only this user's expiry; the slave stays in the pool for the
            // next request.
            s.status = SLV_IDLE;
            s.step = ExpireStep::none;
            single_enable(s.user.c_str());
            return;
        }
        log_error("successfully burst user %s", s.user.c_str());
        char req[600];
        std::snprintf(req, sizeof req, "expire %s %s size %d age %d\n", s.drop.c_str(),
                      s.user.c_str(), u.run_size, u.run_age);
        log_debug("slave expire request '%s' to channel %d", cut_eol(req).c_str(), i);
        slavelog("schan_spawn(): slave request '%s' to channel %d", cut_eol(req).c_str(), i);
        s.step = ExpireStep::expire;
        if (!s.send(req)) {
            log_error("schan_spawn: Error writing to pipe for slavent process schan=%d", i);
            // The status is still SLV_EXPIRE, so schan_kill() enables the user's logins; doing it
            // here as well would be a second time.
            schan_kill(i);
        }
        return;
    }
    s.status = SLV_IDLE;
    s.step = ExpireStep::none;
    single_enable(s.user.c_str());
    if (w[0] != "+OK") {
        log_info("Expire error, slave said: %s", reply_rest(line).c_str());
        return;
    }
    // The reply carries two counts after the "+OK": "+OK 12 340" adds 12 messages and 340 kbytes
    // and counts the user in both user totals, while "+OK 0 0" counts only in users. A missing
    // word is taken as 0.
    const int msgs = w.size() > 1 ? std::atoi(w[1].c_str()) : 0;
    const int kb = w.size() > 2 ? std::atoi(w[2].c_str()) : 0;
    u.totals.msgs += msgs;
    u.totals.kbytes += kb;
    ++u.totals.users;
    if (kb != 0) ++u.totals.deleted_users;
    log_debug("Expire OK: Deleted %d msgs, %d kbytes", msgs, kb);
}

// No slave could be had at all: the login's burst is made by a child of the
// server rather than left waiting.
bool burst_here() {
    SchanUnit& u = S();
    const int c = u.queue.front().chan;
    // Taken off the queue before the attempt, because the login is settled either way: the child
    // makes its burst or the client gets the error.
    u.queue.pop();
    pop3chan& p = pchan(c);
    log_error("no slave for the burst of %s, bursting in the server", p.user.c_str());
    setchan(c);
    if (!burst_start(c, BurstKind::login_here)) {
        p.state = S_AUTH2;
        p.incmd = I_NONE;
        tcp_set_state(c, T_NEXTCMD);
        tcp_write_t(c, "-ERR error bursting mail file: %s", "no process for the burst");
        inc_bcons(BadCon::burst);
    }
    setchan(-1);
    return true;
}

// Called by schan_poll() with the slot already idle and the client known to be there. Apart from a
// blank line, an answer ends in an error to the client or in burst_start(), which carries the
// login on.
void burst_answer(int i, SlaveChan& s, const std::string& line) {
    // Copied, because schan_kill() below clears the slot that s refers to.
    const int c = s.chan;
    pop3chan& p = pchan(c);
    const std::vector<std::string> w = reply_words(line);
    if (w.empty()) {
        log_info("blank line from slave process schan=%d - ignoring", i);
        return;
    }
    p.state = S_AUTH2;
    p.incmd = I_NONE;
    if (w[0] != "+OK") {
        tcp_write_t(c, "-ERR %s", reply_rest(line).c_str());
        log_info("Burst error %s, slave said %s", p.user.c_str(), reply_rest(line).c_str());
        tcp_set_state(c, T_NEXTCMD);
        return;
    }
    const std::string got = w.size() > 1 ? w[1] : "";
    // The slave repeats the user it worked for. If "bob" was asked for and "+OK alice" comes back,
    // request and answer no longer pair up, and later answers from this slave could not be trusted
    // to either; so it is stopped rather than returned to the pool.
    if (got != p.user) {
        log_error("schan_poll: %s synch lost on schan=%d got user {%s} wanted {%s}", p.user.c_str(),
                  i, got.c_str(), p.user.c_str());
        tcp_write_t(c, "-ERR Synchronisation with external slave lost");
        tcp_set_state(c, T_NEXTCMD);
        schan_kill(i);
        return;
    }
    // The rest (the indexes the slave wrote, a new bulletin) is taken in by
    // a child of the server, so the loop does not wait for the disk.
    if (!burst_start(c, BurstKind::after_slave)) {
        tcp_set_state(c, T_NEXTCMD);
        tcp_write_t(c, "-ERR external burst error: %s", "no process for the burst");
        schan_kill(i);
        inc_bcons(BadCon::burst);
    }
}

}  // namespace

// --- settings ----------------------------------------------------------------------

void schan_init() {
    // Runs again from schan_que() and schan_spawn(), so changed settings take effect without a
    // restart. The table grows but never shrinks: lowering slave_number from 8 to 4 leaves 8
    // slots. Growing may move the slots in memory, so no reference to one may be held across this
    // call.
    SchanUnit& u = S();
    u.size = std::atoi(qn::qnc_get(qn::C_EXPIRE_SIZE));
    u.age = std::atoi(qn::qnc_get(qn::C_EXPIRE_AGE));
    u.timeout = std::atoi(qn::qnc_get(qn::C_SLAVE_TIMEOUT));
    // Zero, a negative number or text that is no number gives 100 seconds.
    if (u.timeout <= 0) u.timeout = 100;
    const int n = std::clamp(std::atoi(qn::qnc_get(qn::C_SLAVE_NUMBER)), 0, MAX_CHANS);
    if (n > static_cast<int>(u.slots.size())) u.slots.resize(static_cast<std::size_t>(n));
}

// False also when the slave program is not an executable file, so the answer depends on the file
// system as well as on the setting.
bool schan_enabled() {
    if (std::atoi(qn::qnc_get(qn::C_SLAVE_NUMBER)) <= 0) return false;
    // A slave that cannot be run would leave the login waiting for nothing.
    const std::vector<std::string> args = spawn_args(slave_command());
    return !args.empty() && access(args[0].c_str(), X_OK) == 0;
}

// Starts slot 0 ahead of the first request, once. Later calls, and a table without slots, give 1
// and do nothing. After a failure the slot stays free, and schan_spawn() may start it when work
// comes.
int schan_first() {
    SchanUnit& u = S();
    schan_init();
    if (u.first_done || u.slots.empty()) return 1;
    u.first_done = true;
    if (u.slots[0].status != SLV_INVALID) {
        log_error("schan_first: a[0] status no good");
        return 0;
    }
    const char* prog = qn::qnc_get(qn::C_SLAVE_PROCESS);
    log_error("Spawning first slave sub-process %s", prog);
    slavelog("schan_first(): spawning first slave sub-process %s", prog);
    std::string err;
    if (!start_slot(0, err)) {
        log_error("schan_spawn: Error creating slave subprocess %s on schan 0 error:%s", prog,
                  err.c_str());
        slavelog("schan_first(): error creating slave subprocess %s on schan 0 error:%s", prog,
                 err.c_str());
        return 0;
    }
    // Whatever the slave prints on starting is read off and logged, or it would be taken for the
    // answer to the first request.
    u.slots[0].drain(kSlaveBuf, "Unsolicited output from slave {%s}");
    return 1;
}

// --- work ---------------------------------------------------------------------------

int schan_que(int c) {
    SchanUnit& u = S();
    // A full queue is reported before the session is touched, so the caller can still handle the
    // login another way.
    if (!u.queue.push(c)) return 0;
    schan_init();
    pchan(c).incmd = I_BURST;
    return 1;
}

// Besides reporting work, this is where a run ends: with no burst queued, no user left and no slot
// in SLV_EXPIRE, it logs the totals and clears running. While bursts are queued it returns before
// that, so the end of a run may be noticed some passes late.
int schan_test() {
    SchanUnit& u = S();
    if (!u.queue.empty()) return u.queue.size();
    if (!u.running) return 0;
    if (u.index >= 0) return 1;
    // The run is complete once the last user's answer is in, not when the
    // last request has gone out: the totals come with the answers.
    for (const SlaveChan& s : u.slots)
        if (s.status == SLV_EXPIRE) return 1;
    log_error("Expire complete: removed %.0f messages %.0f bytes from %d/%d users", u.totals.msgs,
              u.totals.kbytes, u.totals.deleted_users, u.totals.users);
    u.running = false;
    return 0;
}

// Asks through schan_test(), so this call can itself end a finished run.
bool schan_queued() { return schan_test() != 0; }
bool schan_expiring() { return S().running; }

// Hands out work for one pass, login bursts before expiry. Idle slaves are tried first, then a new
// one is started in a free slot; the pass ends with the first request sent. With slots 0 and 1
// busy and slot 2 never started, slot 2 gets a slave. If every slot is busy nothing goes out, and
// the work waits for a later pass.
void schan_spawn() {
    SchanUnit& u = S();
    schan_init();
    const bool burst_mode = u.queue.prune();
    if (!burst_mode && !(u.running && u.index >= 0)) return;
    const int size = static_cast<int>(u.slots.size());
    // The entry must leave the queue: a name that cannot be sent would otherwise stay at the head
    // and block the logins behind it.
    auto refuse_head = [&]() {
        const int c = u.queue.front().chan;
        u.queue.pop();
        pop3chan& p = pchan(c);
        p.state = S_AUTH2;
        p.incmd = I_NONE;
        tcp_write_t(c, "-ERR external burst error: %s", "invalid user name or drop path");
        tcp_set_state(c, T_NEXTCMD);
    };
    // The burst at the head to slot i: true when it went out or was refused.
    auto burst_to = [&](int i, bool fresh) {
        const int r = send_burst(i, fresh);
        if (r < 0) refuse_head();
        // Only a failed write gives false; the login is then still at the head and the caller goes
        // on to another slot.
        return r != 0;
    };
    for (int i = 0; i < u.started && i < size; ++i) {
        SlaveChan& s = u.slots[static_cast<std::size_t>(i)];
        if (s.status != SLV_IDLE) continue;
        // Leftover output would be read as the reply to the request about to be sent.
        s.drain(kSlaveBuf, "Unsolicited output from slavent {%s}");
        if (burst_mode) {
            if (burst_to(i, false)) return;
        } else {
            bool moved = false;
            if (send_expiry(i, moved)) return;
            // A user passed over may have been the last one; going on would ask for the user at
            // index -1.
            if (u.index < 0) return;
        }
    }
    for (int i = 0; i < size; ++i) {
        if (u.slots[static_cast<std::size_t>(i)].status != SLV_INVALID) continue;
        log_debug("Spawning a slave process for request");
        slavelog("schan_spawn(): spawning a slave process for request");
        std::string err;
        if (!start_slot(i, err)) {
            log_error("schan_spawn: Error creating slave subprocess on schan %d error:%s", i,
                      err.c_str());
            continue;
        }
        u.slots[static_cast<std::size_t>(i)].drain(kSlaveBuf, "Unsolicited output from slave {%s}");
        if (burst_mode) {
            if (burst_to(i, true)) return;
        } else {
            bool moved = false;
            send_expiry(i, moved);
            // A user passed over leaves the new slave idle in the pool.
            return;
        }
    }
    // The head entry is still there: a sent or refused burst has returned above. With at least one
    // live slave the login waits instead, since that slave will become free or be stopped.
    if (burst_mode && u.live == 0) burst_here();
}

// Goes once over the slots that owe an answer. read_reply() gives 1 for a whole line, 0 for
// nothing complete yet and a negative number when the slave has gone. A complete line is handled
// before the time is looked at, so a late answer found in this pass still counts.
void schan_poll() {
    SchanUnit& u = S();
    const time_t now = qn::clock_now();
    for (int i = 0; i < u.started && i < static_cast<int>(u.slots.size()); ++i) {
        SlaveChan& s = u.slots[static_cast<std::size_t>(i)];
        if (s.status != SLV_EXPIRE && s.status != SLV_BURST) continue;
        const int r = s.read_reply(kSlaveBuf);
        if (r == 1) {
            const std::string line = s.take_reply();
            slavelog("schan_poll(): slave channel %d said '%s'", i, cut_eol(line).c_str());
            if (s.status == SLV_EXPIRE) {
                expiry_answer(i, s, line);
                continue;
            }
            // Set before burst_answer(), which may kill the slot; set afterwards, it would mark a
            // slot without a process as idle. If the client has left, the slave itself is still
            // good and stays in the pool.
            s.status = SLV_IDLE;
            if (!s.client_here()) {
                log_error("schan_poll: tcp chan we were working for has gone");
                continue;
            }
            setchan(s.chan);
            burst_answer(i, s, line);
            setchan(-3);
            continue;
        }
        // The comparison is strict: with a timeout of 100, a request sent at second 1000 is late
        // from second 1101.
        const bool late = now - s.req_time > u.timeout;
        if (r == 0 && !late) continue;
        const bool ended = r < 0;
        if (s.status == SLV_EXPIRE) {
            log_error(ended ? "slave_poll: slave of schan %d has gone"
                            : "slave_poll: Timeout error for schan %d",
                      i);
            slavelog("slave_poll(): %s for slave channel %d, so killing it",
                     ended ? "end of pipe" : "timeout error", i);
            // The user goes back to normal logins through schan_kill(), and the run continues with
            // the next one.
            schan_kill(i);
            continue;
        }
        const bool here = s.client_here();
        log_error(ended ? "slave_poll: slave of %s on schan %d has gone"
                        : "slave_poll: Timeout error for %s schan %d",
                  s.user.c_str(), i);
        // The client is answered before schan_kill(), which wipes the channel number from the
        // slot.
        if (here) {
            pop3chan& p = pchan(s.chan);
            if (ended)
                tcp_write_t(s.chan, "-ERR external burst error: %s", "slave ended");
            else
                tcp_write_t(s.chan, "-ERR external burst timed out");
            tcp_set_state(s.chan, T_NEXTCMD);
            p.state = S_AUTH2;
            p.incmd = I_NONE;
        }
        schan_kill(i);
    }
}

// Only sets the run up; schan_spawn() sends the requests. With 5 users index goes 4, 3, 2, 1, 0
// and then -1. With none it starts at -1, and schan_test() ends the run once no burst is queued.
int schan_expire(int size, int age) {
    SchanUnit& u = S();
    if (u.running) {
        log_error("Expire start ignored, still running. Up to %d of %d", u.users - u.index,
                  u.users);
        return 0;
    }
    u.run_size = size;
    u.run_age = age;
    u.users = users_count();
    log_error("Expire of %d users size>%d age>%d started", u.users, size, age);
    u.running = true;
    u.index = u.users - 1;
    u.totals = ExpireTotals{};
    return 1;
}

// --- stopping ------------------------------------------------------------------------

void schan_kill(int slot) {
    SchanUnit& u = S();
    if (slot < 0 || slot >= static_cast<int>(u.slots.size())) return;
    SlaveChan& s = u.slots[static_cast<std::size_t>(slot)];
    // Has to come before the slot is cleared, which loses the user's name; the user would stay
    // disabled.
    if (s.status == SLV_EXPIRE) single_enable(s.user.c_str());
    slavelog("schan_kill(): killing channel %d", slot);
    if (s.status == SLV_IDLE || s.status == SLV_BURST) {
        lib_sp_write(s.pin, "exit\n");
        log_debug("schan_kill: Exit sent to slave process");
    }
    log_debug("closing pipe");
    s.close_pipes();
    // Status and pid are saved because the assignment below erases both. An empty slot gives false
    // here, so killing a slot twice lowers live only once.
    const bool had = s.status != SLV_INVALID;
    const pid_t pid = s.pid;
    s = SlaveChan{};
    if (pid > 0) {
        log_debug("killing slave process %d", static_cast<int>(pid));
        spawn_stop(pid);
    }
    if (had && u.live > 0) --u.live;
}

// Lets the slaves go with "exit" and closed pipes, without the stop signal that schan_kill()
// sends. A reply still due is read for the log only: it adds nothing to the totals and no waiting
// login is answered. Queued bursts and the state of a run are left as they are.
void schan_exit_all() {
    SchanUnit& u = S();
    slavelog("schan_exit_all(): all slave channels to be closed");
    for (int i = 0; i < u.started && i < static_cast<int>(u.slots.size()); ++i) {
        SlaveChan& s = u.slots[static_cast<std::size_t>(i)];
        if (s.status == SLV_INVALID) continue;
        lib_sp_write(s.pin, "exit\n");
        if (s.status == SLV_BURST || s.status == SLV_EXPIRE) {
            std::string line = s.abuf;
            // Read only if the buffer does not already hold a whole line.
            if (line.empty() || line.back() != '\n') lib_sp_read(s.pout, line, kSlaveBuf);
            log_debug("Read pending reply from slavechan %d  got (%s) \n", i,
                      cut_eol(line).c_str());
            slavelog("schan_exit_all(): read pending reply from slavechan %d, got '%s'", i,
                     cut_eol(line).c_str());
            if (s.status == SLV_EXPIRE) single_enable(s.user.c_str());
        }
        s.close_pipes();
        spawn_forget(s.pid);
        s = SlaveChan{};
    }
    u.live = 0;
    slavelog("schan_exit_all(): finished killing slave channels");
}

int schan_stats(int& size, int& idle) {
    const SchanUnit& u = S();
    idle = pool_idle(u.slots, u.started, SLV_IDLE, size);
    // The highest slot count reached, so after a kill it can be larger than get_chan_num().
    return u.started;
}

int get_chan_num() { return S().live; }

// --- the slave channel log ----------------------------------------------------------

void slavelog(const char* fmt, ...) {
    // Checked on each call, so logging can be switched at run time; a file once opened stays open.
    // If opening fails the line is dropped and the next call tries again.
    if (!qn::qnc_true(qn::M_LOG_SLAVES)) return;
    SchanUnit& u = S();
    if (!u.log) {
        const std::string path = std::string(qn::ini_get(qn::M_LOG_PATH)) + "/slavelog.log";
        u.log = open_private(path, true);
        if (!u.log) {
            log_error("failed to initialise '%s' - %s", path.c_str(), std::strerror(errno));
            return;
        }
        std::fprintf(u.log, "QUARNBOX %s (%s, build date %s) slave channel logging\n", kVersion,
                     kPlatform, build_date());
    }
    // Longer messages are cut to 511 characters.
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::string text(msg);
    // Line feeds are taken out so that each call makes exactly one line.
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    const time_t now = qn::clock_now();
    struct tm t {};
    localtime_r(&now, &t);
    // The day of the month follows the time, then the count of started slots: "14:05:09 03 [2]:
    // text".
    std::fprintf(u.log, "%02d:%02d:%02d %02d [%d]: %s\n", t.tm_hour, t.tm_min, t.tm_sec, t.tm_mday,
                 u.started, text.c_str());
    std::fflush(u.log);
}

ExpireTotals schan_totals() { return S().totals; }

SlaveSlotState schan_slot_state(int slot) { return pool_state(S().slots, slot); }
pid_t schan_slot_pid(int slot) { return pool_pid(S().slots, slot); }

void schan_reset_for_test() {
    SchanUnit& u = S();
    // The slaves go first, while their pids are still known. schan_kill() writes to the slave log
    // and may open it, so the file is closed only after this loop.
    for (int i = 0; i < static_cast<int>(u.slots.size()); ++i) schan_kill(i);
    if (u.log) std::fclose(u.log);
    u = SchanUnit{};
}

}  // namespace pop
