// achan.cpp - the pool of external authentication processes, its request
// queue and its answer cache.
//
// Owns the process slots (pid, pipes, reply buffer, the channel and its
// generation, the second the request went out), the queue of channels
// waiting for a process, the cache of good answers and the key of its
// digests.  Slots are started on demand up to authent_number and never
// stopped for being idle; a process that fails, times out or loses step is
// stopped (SIGTERM, reaped later by spawn.cpp) and a fresh one is started
// for the next request.
#include "quarnbox/achan.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "quarnbox/childslot.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/log.h"
#include "quarnbox/login.h"
#include "quarnbox/paths.h"
#include "quarnbox/spawn.h"
#include "quarnbox/tcp.h"
#include "shared/clock.h"
#include "shared/codec.h"
#include "shared/hashdir.h"
#include "store/auth.h"
#include "store/strutil.h"
#include "store/vdomain.h"

namespace pop {

namespace {

using namespace store;  // S_ and I_ values

// A slot's user is the user as sent.
using AuthChan = PoolSlot<AuthSlotState>;

// Passes login checks to external processes over pipes and turns each answer line into a reply to
// the client. achan_que puts a channel in line, achan_spawn gives waiting requests to idle or new
// processes, and achan_poll handles answers, ended processes and timeouts. achan_lookup and
// achan_extra wait for their answer instead. A started slot is A_IDLE, then A_CHECK or A_LOOKUP
// while a request is out, and A_INVALID once achan_kill has stopped it. Everything lives in one
// AchanUnit, together with the ring of good answers that acache_check searches.
struct AuthRec {
    time_t added = 0;
    time_t entime = 0;
    int uid = -1;
    std::string name;
    qn::Md5Digest digest{};
    std::string drop_dir;
    std::string params;
};

// The state of the whole unit, reached through A(). The slots, the queue and the cache are used by
// the polling and the blocking functions alike, without any locking, so they are to be called from
// one thread.
struct AchanUnit {
    std::vector<AuthChan> slots;
    // One past the highest slot started so far, not a count of running processes: slots below it
    // may have been stopped, so loops must also look at status.
    int started = 0;
    ChanQueue queue{kAuthQueueMax};
    std::vector<AuthRec> cache;
    // Where acache_add writes next. It wraps to 0 at the end of the cache, so the entry written
    // longest ago is the one replaced.
    std::size_t next = 0;
    // Entries written so far, at most the cache size. Blanked entries still count, because they
    // keep their place in the ring.
    int filled = 0;
    bool cache_on = false;
    double lookups = 0, hits = 0;
    int timeout = 60;
    bool first_done = false;
    int builds = 0;
    std::array<unsigned char, 16> key{};
    bool keyed = false;
};

AchanUnit& A() {
    static AchanUnit u;
    return u;
}

bool external() { return store::auth_method_id() == 4; }

qn::Md5Digest digest_of(const std::string& password) {
    AchanUnit& u = A();
    // The key is made once, at the first digest, and must then stay as it is: with another key no
    // stored digest would match its password any more.
    if (!u.keyed) {
        if (getrandom(u.key.data(), u.key.size(), 0) != static_cast<ssize_t>(u.key.size())) {
            long long s = 0;
            long us = 0;
            qn::clock_read(s, us);
            for (std::size_t i = 0; i < u.key.size(); ++i)
                u.key[i] =
                    static_cast<unsigned char>((s >> (i % 8)) ^ (us >> (i % 4)) ^ std::rand());
        }
        u.keyed = true;
    }
    return qn::md5_keyed(
        password, std::string_view(reinterpret_cast<const char*>(u.key.data()), u.key.size()));
}

std::string lower_line(const std::string& s) { return store::lower(cut_eol(s)); }

int table_size() {
    // A setting that is not a number reads as 0 and gives no processes; one above kAuthMaxProcs is
    // cut to it.
    return std::clamp(std::atoi(qn::qnc_get(qn::M_AUTHENT_NUMBER)), 0, kAuthMaxProcs);
}

bool start_slot(int i, std::string& err) {
    AchanUnit& u = A();
    AuthChan& a = u.slots[static_cast<std::size_t>(i)];
    // Starting from an empty slot keeps the reply bytes, user and channel of an earlier process
    // from being taken for those of the new one.
    a = AuthChan{};
    if (!a.start(qn::qnc_get(qn::M_AUTHENT_PROCESS), spawn_environ({kAuthVersionEnv}), err))
        return false;
    a.status = A_IDLE;
    // Raised but never lowered here. Starting slot 2 while started is 1 makes it 3, and the loops
    // then pass over slot 1 by its status.
    u.started = std::max(u.started, i + 1);
    return true;
}

// A uid in an answer: a number, or a name from the password file.
bool answer_uid(const std::string& word, const std::string& user, int& uid, const char* where) {
    if (!word.empty() && store::xisnumber(word.c_str())) {
        uid = std::atoi(word.c_str());
        return true;
    }
    store::vpasswd pw;
    // An empty word is refused before the password file is asked. On failure uid is -1 and the
    // caller has to turn the login down.
    if (word.empty() || !store::vgetpwnam(word, pw)) {
        log_error("%s: user %s alpha uid %s not in pwd file\n", where, user.c_str(), word.c_str());
        uid = -1;
        return false;
    }
    uid = static_cast<int>(pw.pw_uid);
    log_debug("uid %s -> %d", word.c_str(), uid);
    return true;
}

void drop_cached(const std::string& user) {
    // The entry is only blanked and stays in the ring. It cannot be found again, since
    // acache_check turns an empty user name away before it searches.
    for (AuthRec& r : A().cache)
        if (r.name == user) r.name.clear();
}

std::string check_line(int c, const std::string& user, const std::string& password) {
    const store::pop3chan& p = pchan(c);
    // An answer is matched to its request by the user name alone, so the name sent here must be
    // the one kept in the slot's user.
    std::string line = "check " + user + " " + password + " " + tcp_ip_num(c);
    if (qn::qnc_true(qn::C_APOP_ENABLE)) line += " " + p.apop_stamp;
    return line + "\n";
}

// Hands the request at the head of the queue to slot i: 1 sent, 0 the
// write failed (the process is stopped), -1 the line may not be sent.
int send_check(int i, const char* how) {
    AchanUnit& u = A();
    AuthChan& a = u.slots[static_cast<std::size_t>(i)];
    // The request stays at the head of the queue until it has been written. After a result of 0 it
    // can go to another slot, and after -1 hand_out_one takes it off and refuses it.
    const ChanQueue::Entry q = u.queue.front();
    store::pop3chan& p = pchan(q.chan);
    a.chan = q.chan;
    a.gen = q.gen;
    a.user = store::get_vdn_name(p.user);
    // Anything the process wrote while idle has to go first, or achan_poll would read it as the
    // answer to this request.
    a.drain(kAuthBuf, "Unsolicited output from authent {%s}");
    log_debug("Auth request: %s %s xxxx %s %s\n", how, a.user.c_str(), tcp_ip_num(q.chan),
              qn::qnc_true(qn::C_APOP_ENABLE) ? p.apop_stamp.c_str() : "");
    const std::string line = check_line(q.chan, a.user, p.pswd);
    if (line.size() > static_cast<std::size_t>(kAuthLineMax)) {
        // The line is built a second time with "xxxx" in place of the password, so the password
        // does not reach the log. The slot has been sent nothing and remains A_IDLE.
        log_error("Unable to pass %d bytes to authent module (%s)", static_cast<int>(line.size()),
                  cut_eol(check_line(q.chan, a.user, "xxxx")).c_str());
        return -1;
    }
    if (!a.send(line)) {
        log_error("achan_spawn: Error writing to pipe for authent process achan=%d", i);
        // This leaves the slot A_INVALID, so the second loop of hand_out_one may start a fresh
        // process in it for the same request.
        achan_kill(i);
        return 0;
    }
    a.status = A_CHECK;
    p.authchan = i;
    u.queue.pop();
    return 1;
}

// One request handed out: true.
bool hand_out_one() {
    AchanUnit& u = A();
    // Requests of channels that went meanwhile are dropped first.
    if (!u.queue.prune()) return false;
    const int size = static_cast<int>(u.slots.size());
    // Running processes are tried before a new one is started, so the pool grows only when no idle
    // slot could take the request.
    for (int i = 0; i < u.started && i < size; ++i) {
        if (u.slots[static_cast<std::size_t>(i)].status != A_IDLE) continue;
        const int r = send_check(i, "check");
        if (r == 1) return true;
        if (r < 0) goto refuse;
    }
    for (int i = 0; i < size; ++i) {
        if (u.slots[static_cast<std::size_t>(i)].status != A_INVALID) continue;
        log_debug("Spawning an authent request");
        std::string err;
        if (!start_slot(i, err)) {
            log_error("achan_spawn: Error creating authent subprocess on achan %d error:%s", i,
                      err.c_str());
            // One slot failing to start does not end the search. If none works, the request keeps
            // its place and false tells achan_spawn to stop for now.
            continue;
        }
        const int r = send_check(i, "check2");
        if (r == 1) return true;
        if (r < 0) goto refuse;
    }
    return false;
refuse : {
    // A request that can never be sent would hold up every one behind it.
    const int c = u.queue.front().chan;
    u.queue.pop();
    store::pop3chan& p = pchan(c);
    p.pswd.clear();
    p.state = S_AUTH2;
    tcp_write_t(c, "-ERR authentication failed");
    tcp_set_state(c, T_NEXTCMD);
    // True although nothing was sent: the queue has moved on, and achan_spawn should go on with
    // the next request.
    return true;
}
}

void fail_login(int c, store::pop3chan& p) {
    // The password is still needed for this check, so it is erased only at the end. The user's
    // cached answer goes as well, since a rejection means that it may no longer hold.
    check_mixed_case(p.user.c_str(), p.pswd.c_str());
    p.isapop = 0;
    tcp_set_state(c, T_NEXTCMD);
    pass_fail_add(tcp_ip_num(c), p.user.c_str());
    drop_cached(p.user);
    p.pswd.clear();
}

// The answer to a check, for the channel it was asked for.
void answer(int i, AuthChan& a, const std::string& line) {
    const int c = a.chan;
    store::pop3chan& p = pchan(c);
    const std::vector<std::string> w = reply_words(line);
    if (w.empty()) {
        log_info("blank line from authent achan=%d - ignoring", i);
        return;
    }
    p.state = S_AUTH2;
    const std::string rest = reply_rest(line);
    // This answer speaks of a busy service and not of a wrong password, so fail_login is passed
    // by: no failed attempt is recorded and a cached answer stays.
    if (w[0] == "-DEAD") {
        tcp_write_t(c, "-ERR Busy: %s", rest.c_str());
        log_info("Dead response for  %s, authent said %s", p.user.c_str(), rest.c_str());
        p.isapop = 0;
        p.pswd.clear();
        tcp_set_state(c, T_NEXTCMD);
        return;
    }
    if (w[0] != "+OK") {
        // Only the first four characters are compared, so a longer word beginning with "-ERR" also
        // has its text passed on to the client.
        if (w[0].compare(0, 4, "-ERR") == 0) {
            tcp_write_t(c, "-ERR %s", rest.c_str());
        } else {
            // The client hears of a failure, never of the process's words.
            tcp_write_t(c, "-ERR Problem with database - try again later");
            log_debug("returned -DEAD response to user %s", p.user.c_str());
        }
        log_info("Rejected %s, authent said %s", p.user.c_str(), rest.c_str());
        fail_login(c, p);
        return;
    }
    log_debug("+OK received from auth process\n");
    const std::string got = w.size() > 1 ? w[1] : "";
    // The process repeats the user name it was asked about. A different name means that answers
    // and requests have fallen out of step, and later answers would reach the wrong sessions too,
    // so the process is stopped.
    if (got != a.user) {
        log_error("achan_poll: Rejected %s synch lost on achan=%d got user %s", a.user.c_str(), i,
                  got.c_str());
        tcp_write_t(c, "-ERR Sync lost. Please try connecting again");
        p.pswd.clear();
        tcp_set_state(c, T_NEXTCMD);
        achan_kill(i);
        return;
    }
    // Words by position: status, user, drop path, uid. "+OK ann /mail/ann 1001" gives the drop
    // path "/mail/ann" and uid 1001; a missing word reads as empty, and an empty uid is refused.
    const std::string drop = w.size() > 2 ? w[2] : "";
    int uid = -1;
    if (!answer_uid(w.size() > 3 ? w[3] : "", p.user, uid, "achan_poll")) {
        tcp_write_t(c, "-ERR external authenticator returned invalid uid=%s",
                    w.size() > 3 ? w[3].c_str() : "");
        p.pswd.clear();
        tcp_set_state(c, T_NEXTCMD);
        return;
    }
    // The whole line is put in lower case because check_authent_params looks for its keys that
    // way. The same text goes into the cache.
    const std::string params = lower_line(line);
    if (!check_authent_params(c, params)) {
        p.pswd.clear();
        tcp_set_state(c, T_NEXTCMD);
        achan_kill(i);
        return;
    }
    p.uid = uid;
    p.drop_dir.clear();
    // The cache keeps the path as set_drop_dir made it; the login encodes
    // its last part as it does here.
    const bool set = set_drop_dir(p, drop.c_str(), 0) != 0;
    // Copied before encode_last changes p.drop_dir in place.
    const std::string resolved = p.drop_dir;
    if (!set || !qn::encode_last(p.drop_dir, qn::qnc_get(qn::M_INVALID_CHARS)) ||
        p.drop_dir.empty()) {
        tcp_write_t(c, "-ERR problem determining drop path");
        p.pswd.clear();
        tcp_set_state(c, T_NEXTCMD);
        return;
    }
    // The session's password is erased before the further checks run; this copy lasts just long
    // enough to make the cache's digest.
    const std::string password = p.pswd;
    p.pswd.clear();
    const int r = other_checks(c, 1);
    // The password is good whatever the burst does next.  A digest is no
    // password: what a sniffer saw must not log in again.
    if ((r == 1 || r == -1) && !p.isapop) acache_add(p.user, password, resolved, uid, params);
    // When wait_after_checks returns true the channel's state is left alone; only otherwise does
    // the channel go on to its next command here.
    if (!wait_after_checks(c, r)) tcp_set_state(c, T_NEXTCMD);
}

}  // namespace

// --- settings ----------------------------------------------------------------------

void achan_init() {
    AchanUnit& u = A();
    const int n = table_size();
    // The table only grows. A setting lowered from 4 to 2 keeps four slots, because cutting it
    // would lose the pids and pipes of running processes. Growing may move the slots, so call this
    // before taking a reference to one.
    if (n > static_cast<int>(u.slots.size())) u.slots.resize(static_cast<std::size_t>(n));
}

void acache_init() {
    AchanUnit& u = A();
    u.timeout = std::atoi(qn::qnc_get(qn::C_AUTHENT_TIMEOUT));
    // A missing, unreadable or negative timeout becomes 60 seconds, as 0 would end nearly every
    // check early.
    if (u.timeout <= 0) u.timeout = 60;
    const int size = std::max(0, std::atoi(qn::qnc_get(qn::M_AUTHENT_CACHE)));
    u.cache_on = qn::strcmpnc(qn::qnc_get(qn::M_AUTHENT_METHOD), "external") == 0 && size > 0;
    // A changed size discards the cache here, and the resize below builds it anew. With the same
    // size the records are kept in memory but emptied, so no answer outlives a call of this
    // function while the cache is on.
    if (!u.cache.empty() && static_cast<int>(u.cache.size()) != size) {
        log_debug("Freeing authent cache");
        u.cache.clear();
    }
    ++u.builds;
    // With the cache off, leftover records do no harm: acache_check and acache_add both look at
    // cache_on first, and the records are emptied when it is turned on again.
    if (!u.cache_on) return;
    for (AuthRec& r : u.cache) r = AuthRec{};
    if (static_cast<int>(u.cache.size()) != size) {
        if (u.builds > 1)
            log_debug("Malloc for authent cache of %d bytes",
                      static_cast<int>(size * sizeof(AuthRec)));
        u.cache.resize(static_cast<std::size_t>(size));
    }
    u.next = 0;
    u.filled = 0;
    if (u.builds > 1) log_debug("Cacheing upto %d drop_dir lookups", size);
}

bool achan_words_ok(const std::string& user, const std::string& password) {
    // An empty user is refused but an empty password is not; achan_lookup relies on this when it
    // passes "" for the password it does not have.
    return !user.empty() && request_text_ok(user) && request_text_ok(password);
}

// --- the first process ---------------------------------------------------------------

int achan_first() {
    AchanUnit& u = A();
    // Both calls come before the early return, so calling this function again takes in changed
    // settings even when the first process was started long ago.
    achan_init();
    acache_init();
    if (!external() || u.first_done) return 1;
    // Set before the attempt, so a failed start is reported once and later calls return 1 without
    // trying again.
    u.first_done = true;
    if (u.slots.empty()) {
        log_error("achan_first: authent_number is 0, no authentication process can be started");
        return 0;
    }
    if (u.slots[0].status != A_INVALID) {
        log_error("achan_first: a[0] status no good");
        return 0;
    }
    log_error("Spawning first authent sub-process %s", qn::qnc_get(qn::M_AUTHENT_PROCESS));
    std::string err;
    if (!start_slot(0, err)) {
        log_error("achan_spawn: Error creating authent subprocess on achan 0 error:%s",
                  err.c_str());
        return 0;
    }
    // A greeting from the new process is read away so that it is not taken for its first answer.
    u.slots[0].drain(kAuthBuf, "Unsolicited output from authent {%s}");
    return 1;
}

// --- the queue -----------------------------------------------------------------------

int achan_que(int c) {
    AchanUnit& u = A();
    // 0 tells the caller that the channel was not queued, so no answer will come for it.
    if (!u.queue.push(c)) return 0;
    achan_init();
    return 1;
}

int achan_test() { return A().queue.size(); }
bool achan_queued() { return !A().queue.empty(); }

void achan_spawn() {
    achan_init();
    const int size = static_cast<int>(A().slots.size());
    // One call hands out at most as many requests as there are slots. With an empty table there is
    // still one pass, which lets hand_out_one drop the requests of channels that have gone.
    for (int n = 0; n < std::max(size, 1); ++n)
        if (!hand_out_one()) break;
}

// --- answers -------------------------------------------------------------------------

bool achan_poll() {
    AchanUnit& u = A();
    bool handled = false;
    const time_t now = qn::clock_now();
    for (int i = 0; i < u.started && i < static_cast<int>(u.slots.size()); ++i) {
        AuthChan& a = u.slots[static_cast<std::size_t>(i)];
        // Slots in A_LOOKUP are passed over because achan_lookup reads their answers itself.
        if (a.status != A_CHECK) continue;
        const int r = a.read_reply(kAuthBuf);
        // The reply is read even when the client has left; otherwise it would stay in the pipe and
        // be taken for the answer to the slot's next request.
        const bool gone = !a.client_here();
        if (r == 1) {
            const std::string line = a.take_reply();
            // The slot becomes idle before answer runs, because answer may stop the process. Set
            // afterwards, this would mark a stopped slot as ready for use.
            a.status = A_IDLE;
            handled = true;
            if (gone) {
                log_error("achan_poll: tcp chan we were working for has gone");
                continue;
            }
            setchan(a.chan);
            answer(i, a, line);
            setchan(-3);
            continue;
        }
        if (r < 0) {
            // The process ended without answering.
            log_error("achan_poll: authent process on achan %d has gone", i);
            if (!gone) {
                store::pop3chan& p = pchan(a.chan);
                p.state = S_AUTH2;
                tcp_write_t(a.chan, "-ERR Problem with database - try again later");
                fail_login(a.chan, p);
            }
            achan_kill(i);
            handled = true;
            continue;
        }
        // The limit itself is still allowed: with a timeout of 60 and a request sent at second
        // 100, the check goes on at 160 and ends at 161.
        if (now - a.req_time > u.timeout) {
            log_error("auth_poll: Timeout error for %s achan %d", a.user.c_str(), i);
            if (!gone) {
                store::pop3chan& p = pchan(a.chan);
                p.state = S_AUTH2;
                p.pswd.clear();
                tcp_write_t(a.chan,
                            "-ERR password check failed (authentication (external) timed out)");
                tcp_set_state(a.chan, T_NEXTCMD);
            }
            // The process is stopped as well, since its late answer could otherwise be read as the
            // reply to another user's check.
            achan_kill(i);
            handled = true;
        }
    }
    return handled;
}

int check_authent_params(int c, const std::string& params) {
    // The search is for exact lower-case text, so params must already be in lower case, as answer
    // passes it. On 0 the client has had its error reply and the caller must not send another.
    if (params.find("popdisabled=\"true\"") != std::string::npos) {
        log_info("User is disabled in authentication database.");
        tcp_write_t(c, "-ERR Your account has been disabled");
        return 0;
    }
    const std::size_t at = params.find("ip=\"");
    if (at != std::string::npos) {
        // Four characters are skipped to step over the key, the equals sign and the opening quote,
        // so the value runs from s up to the closing quote at e.
        const std::size_t s = at + 4;
        const std::size_t e = params.find('"', s);
        if (e != std::string::npos) {
            const std::string ip = params.substr(s, e - s);
            if (!tcp_user_allowed(c, ip.c_str())) {
                log_info("user has been prevented from connecting from IP %s", tcp_ip_num(c));
                tcp_write_t(c, "-ERR You may not connect from IP %s", tcp_ip_num(c));
                return 0;
            }
            log_debug("allowing user to connect from IP %s", ip.c_str());
        }
    }
    return 1;
}

// --- the cache -----------------------------------------------------------------------

int acache_check(const std::string& user, const std::string& password, std::string& drop_dir,
                 int& uid, std::string& params) {
    AchanUnit& u = A();
    if (!u.cache_on || user.empty()) return 0;
    // Counted before the search, so misses lower the rate acache_status reports, while calls made
    // with the cache off do not.
    u.lookups += 1;
    const time_t now = qn::clock_now();
    for (int i = 0; i < u.filled && i < static_cast<int>(u.cache.size()); ++i) {
        AuthRec& r = u.cache[static_cast<std::size_t>(i)];
        if (r.name != user) continue;
        // A wrong password or an entry past its age blanks the entry, and the next login of this
        // user has to go to a process. The caller's output values are left untouched when 0 is
        // returned.
        if (r.digest != digest_of(password) || now - r.added > kAcacheMaxAge) {
            r.name.clear();
            return 0;
        }
        // The age test uses added and not this time, so frequent logins do not prolong an entry's
        // life.
        r.entime = now;
        drop_dir = r.drop_dir;
        uid = r.uid;
        params = r.params;
        u.hits += 1;
        log_debug("Found cache entry %d for %s", i, user.c_str());
        return 1;
    }
    return 0;
}

void acache_add(const std::string& user, const std::string& password, const std::string& drop_dir,
                int uid, const std::string& params) {
    AchanUnit& u = A();
    if (!u.cache_on || u.cache.empty()) return;
    // The user's older entry is blanked first, so that a search cannot stop at an outdated answer
    // before it reaches the new one.
    drop_cached(user);
    AuthRec& r = u.cache[u.next];
    r.added = r.entime = qn::clock_now();
    r.uid = uid;
    r.name = user.substr(0, 79);
    r.digest = digest_of(password);
    r.drop_dir = drop_dir.substr(0, 127);
    r.params = params;
    log_debug("added cache entry %d for %s", static_cast<int>(u.next), user.c_str());
    // With a cache of three, the first three entries go to places 0, 1 and 2 and filled stops at
    // 3; the fourth overwrites place 0.
    if (u.filled < static_cast<int>(u.cache.size())) ++u.filled;
    if (++u.next >= u.cache.size()) {
        u.next = 0;
        log_debug("rotating authentication cache as reached maximum value of %d",
                  static_cast<int>(u.cache.size()));
    }
}

int acache_status() {
    const AchanUnit& u = A();
    // Before the first lookup there is nothing to divide by. After that the result is a whole
    // percentage: 3 hits in 4 lookups give 75.
    if (u.lookups <= 0) return 0;
    return static_cast<int>(u.hits * 100 / u.lookups);
}

int achan_stats(int& size, int& idle) {
    const AchanUnit& u = A();
    idle = pool_idle(u.slots, u.started, A_IDLE, size);
    return u.started;
}

// --- blocking exchanges -----------------------------------------------------------------

int achan_lookup(const std::string& user, std::string& drop_dir, int& uid) {
    AchanUnit& u = A();
    achan_init();
    const std::string name = store::get_vdn_name(user);
    if (!achan_words_ok(name, "")) return 0;
    // The loop comes round again only after a failed write. The process that could not be written
    // to is stopped and another slot is chosen, so one that ended while idle does not fail the
    // lookup.
    for (;;) {
        int i = -1;
        for (int k = 0; k < u.started && k < static_cast<int>(u.slots.size()); ++k)
            if (u.slots[static_cast<std::size_t>(k)].status == A_IDLE) {
                i = k;
                u.slots[static_cast<std::size_t>(k)].drain(
                    kAuthBuf, "achan_lookup: Unsolicited output from authent {%s}");
                break;
            }
        // A new process is started only when none is idle. If every slot is busy or no start
        // succeeds, the lookup gives 0 at once and does not wait for a slot.
        if (i < 0) {
            for (int k = 0; k < static_cast<int>(u.slots.size()); ++k) {
                if (u.slots[static_cast<std::size_t>(k)].status != A_INVALID) continue;
                std::string err;
                if (start_slot(k, err)) {
                    i = k;
                    break;
                }
                log_error("achan_lookup: Error creating authent subprocess on achan %d error:%s", k,
                          err.c_str());
            }
        }
        if (i < 0) return 0;
        AuthChan& a = u.slots[static_cast<std::size_t>(i)];
        log_debug("Auth request: lookup %s\n", name.c_str());
        if (lib_sp_write(a.pin, "lookup " + name + " \n") < 0) {
            log_error("achan_lookup: Error writing to pipe for authent process achan=%d", i);
            achan_kill(i);
            continue;
        }
        a.status = A_LOOKUP;
        std::string line;
        // No reply, or one without its line feed, is replaced by an error line, so the refusal
        // below serves for these cases too.
        if (lib_sp_read(a.pout, line, kAuthBuf) <= 0 || line.empty() || line.back() != '\n')
            line = "-ERR Authent process not talking";
        a.status = A_IDLE;
        a.abuf.clear();
        const std::vector<std::string> w = reply_words(line);
        if (w.empty() || w[0] != "+OK") {
            log_info("Rejected %s, authent said %s", name.c_str(), reply_rest(line).c_str());
            return 0;
        }
        // The same test as in answer: a reply about another user means the process is out of step,
        // and it is stopped before it can mislead a later request.
        if (w.size() < 2 || w[1] != name) {
            log_error("achan_lookup: Rejected %s synch lost on achan=%d got user %s", name.c_str(),
                      i, w.size() > 1 ? w[1].c_str() : "");
            achan_kill(i);
            return 0;
        }
        int id = -1;
        if (!answer_uid(w.size() > 3 ? w[3] : "", user, id, "achan_lookup")) {
            uid = -1;
            return 0;
        }
        // The path is handed over only after the uid has been accepted, so a failed lookup leaves
        // the caller's drop_dir as it was.
        drop_dir = w.size() > 2 ? w[2] : "";
        uid = id;
        return 1;
    }
}

void achan_extra(int c, const std::string& text) {
    // The process is started for this one command and kept outside the pool, so its replies of
    // several lines cannot upset a slot that logins use.
    ChildSlot x;
    std::string err;
    if (!x.start(qn::qnc_get(qn::M_AUTHENT_PROCESS), spawn_environ({kAuthVersionEnv}), err)) {
        log_error("-> '-ERR Failed to spawn authentication process' (%s)", err.c_str());
        tcp_write_t(c, "-ERR Failed to spawn authentication process");
        return;
    }
    // Outside text: one line of it, never more.
    lib_sp_write(x.pin, cut_eol(text) + "\n");
    for (;;) {
        std::string line;
        // The line put in here begins with "-ERR", which the test below takes as the last line.
        // The client is told of the failure and the loop ends.
        if (lib_sp_read(x.pout, line, kAuthBuf) <= 0 || line.empty() || line.back() != '\n')
            line = "-ERR authent process not responding";
        line = cut_eol(line);
        if (line.empty()) continue;
        tcp_write_s(c, "%s", line.c_str());
        // Lines are passed on until one begins with a final status, in upper or lower case. Five
        // characters are enough for the longest of them, "-dead".
        const std::string head = store::lower(line.substr(0, 5));
        if (head.compare(0, 3, "+ok") == 0 || head.compare(0, 4, "-err") == 0 ||
            head.compare(0, 5, "-dead") == 0)
            break;
    }
    lib_sp_write(x.pin, "exit\n");
    std::string last;
    // What the process still says on ending is read and dropped before the pipes are closed.
    lib_sp_bread(x.pout, last, kAuthBuf);
    x.close_pipes();
    spawn_stop(x.pid);
}

// --- stopping ------------------------------------------------------------------------

void achan_kill(int slot) {
    AchanUnit& u = A();
    if (slot < 0 || slot >= static_cast<int>(u.slots.size())) return;
    AuthChan& a = u.slots[static_cast<std::size_t>(slot)];
    // Only a slot with a running process is sent "exit"; the status is then set to A_INVALID,
    // which lets a later request start a new process here.
    if (a.status == A_IDLE || a.status == A_LOOKUP || a.status == A_CHECK) {
        lib_sp_write(a.pin, "exit\n");
        log_debug("Exit sent to external authentication process");
    }
    a.status = A_INVALID;
    a.abuf.clear();
    if (a.pid > 0) spawn_stop(a.pid);
    // With the pid back at 0, a second call for the same slot stops nothing.
    a.pid = 0;
    log_debug("closing pipe");
    a.close_pipes();
}

void achan_exit_all() {
    AchanUnit& u = A();
    for (int i = 0; i < u.started && i < static_cast<int>(u.slots.size()); ++i) {
        AuthChan& a = u.slots[static_cast<std::size_t>(i)];
        if (a.status == A_INVALID) continue;
        lib_sp_write(a.pin, "exit\n");
        // A process with a request still open owes that answer first, so it is read before the
        // closing reply; read together, the two would be mixed up in the log.
        if (a.status == A_CHECK || a.status == A_LOOKUP) {
            std::string line;
            lib_sp_read(a.pout, line, kAuthBuf);
            log_debug("Read pending reply from authchan %d got  (%s) \n", i, cut_eol(line).c_str());
        }
        std::string closing;
        if (lib_sp_bread(a.pout, closing, kAuthBuf) == 1)
            log_debug("Read closing reply from authchan %d  got (%s) \n", i,
                      cut_eol(closing).c_str());
        a.close_pipes();
        spawn_forget(a.pid);
        a.pid = 0;
        a.status = A_INVALID;
    }
    // The slots keep their place in the table but the loops no longer visit them, until start_slot
    // raises the mark again.
    u.started = 0;
}

AuthSlotState achan_slot_state(int slot) { return pool_state(A().slots, slot); }
pid_t achan_slot_pid(int slot) { return pool_pid(A().slots, slot); }

void achan_reset_for_test() {
    AchanUnit& u = A();
    // The processes are stopped before the unit is replaced, because the replacement forgets their
    // pids and pipes.
    for (int i = 0; i < static_cast<int>(u.slots.size()); ++i) achan_kill(i);
    u = AchanUnit{};
}

}  // namespace pop
