// login.cpp - USER, PASS, the guess bar, the post-login checks and the
// recent-login record.
//
// Owns the guess list (100 pairs of client address and user), the count of
// logins, the mixed-case flag, and per channel the session locks that the
// login takes: the cross-server dot-lock on the drop path + ".x" (with
// lock_id) and the open, locked ".flk" file (with lock_user), both held
// until the session ends (quit.cpp releases them).  No lock is waited for:
// a lock that another holder has leaves the login waiting (S_LCKWAIT), and
// the dispatcher tries again from a later pass.
#include "quarnbox/login.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "conf/qnconf.h"
#include "quarnbox/achan.h"
#include "quarnbox/burstjob.h"
#include "quarnbox/dispatch.h"
#include "quarnbox/listing.h"
#include "quarnbox/log.h"
#include "quarnbox/manager.h"
#include "quarnbox/paths.h"
#include "quarnbox/quit.h"
#include "quarnbox/schan.h"
#include "quarnbox/stats.h"
#include "quarnbox/tcp.h"
#include "quarnbox/users.h"
#include "shared/clock.h"
#include "shared/codec.h"
#include "shared/fdio.h"
#include "shared/hashdir.h"
#include "shared/lang.h"
#include "shared/lock.h"
#include "shared/recent.h"
#include "shared/scope.h"
#include "store/auth.h"
#include "store/bull.h"
#include "store/burst.h"
#include "store/idxfile.h"
#include "store/mdrop.h"
#include "store/session.h"
#include "store/strutil.h"
#include "store/uinfo.h"
#include "store/vdomain.h"

namespace pop {

namespace {

using store::pop3chan;
using namespace store;  // S_ and I_ values

// Takes a connection from a user name to an open mailbox. cmd_user settles the name and its
// domain; cmd_pass checks the password, at once or through a queued lookup, and goes on to
// other_checks, which finds the user's record, takes the locks and starts the burst.
// wait_after_checks turns its waiting results into channel states, and a login held up by a lock
// runs other_checks again from the top. The LoginUnit behind G() is shared: failed guesses go by
// address and user, locks by channel. login_release_locks gives the locks back unless
// login_take_locks has moved them to another owner.
struct Guess {
    std::string key;
    time_t time = 0;
    int count = 0;
};

// xlock keeps the progress of a try over several passes, while xheld says whether that lock was
// won; a release looks at both. flk starts at -1 because 0 is a valid descriptor.
struct LoginUnit {
    std::deque<Guess> guesses;  // newest first
    int logins = 0;
    bool mixed = false;
    bool access_ready = false;
    std::array<qn::DotlockTry, MAX_CHANS> xlock;
    std::array<bool, MAX_CHANS> xheld{};  // the ".x" dot-lock is the session's
    std::array<int, MAX_CHANS> flk;
    LoginUnit() { flk.fill(-1); }
};

LoginUnit& G() {
    static LoginUnit u;
    return u;
}

// A null text gives an empty string, which the callers handle as an empty name or password.
// Cutting at the first CR or LF keeps line ends out of names, log lines and requests.
std::string upto_eol(const char* text) {
    std::string s = text ? text : "";
    const std::size_t e = s.find_first_of("\r\n");
    if (e != std::string::npos) s.resize(e);
    return s;
}

// One string per pair, so failures of the same user from another address are counted apart.
std::string guess_key(const char* ip, const char* user) {
    return std::string(ip ? ip : "") + " " + (user ? user : "");
}

bool pace_fail(int c, pop3chan& p) {
    const time_t now = qn::clock_now();
    // A pwtime of 0 means that no password was tried yet. A refused attempt leaves pwtime alone,
    // so trying again early does not lengthen the wait; an accepted one starts it anew, even if
    // the password then proves wrong.
    if (p.pwtime != 0 && now - p.pwtime <= kPassPace) {
        tcp_sleep(c, kPassSleep);
        tcp_write_t(c, "-ERR too soon for another password - try again later");
        return true;
    }
    p.pwtime = static_cast<int>(now);
    return false;
}

// pw arrives here after any lower-casing, so check_mixed_case relies on the flag that cmd_pass set
// beforehand. The entry made by pass_fail_add is what pass_fail_recent later judges.
void auth_failed(int c, pop3chan& p, const std::string& pw) {
    inc_bcons(BadCon::bad_login);
    tcp_write_t(c, "-ERR authentication failed");
    check_mixed_case(p.user.c_str(), pw.c_str());
    pass_fail_add(tcp_ip_num(c), p.user.c_str());
}

// The built-in word's check, also for an APOP digest (the digest of the
// stamp and the word).
bool brindle_ok(const pop3chan& p, const std::string& pw) {
    if (!p.isapop) return store::checkup(p.user.c_str(), pw.c_str());
    const std::string word = qn::qnc_get(qn::C_BUILTIN_AUTH_WORD);
    // The user name must begin with the word for this check to apply. An empty word is refused
    // first, since it would count as the beginning of whatever name was given.
    if (word.empty() || p.user.compare(0, word.size(), word) != 0) return false;
    std::array<char, qn::kMd5TextSize> hex{};
    qn::md5_print(qn::md5_digest("<" + p.apop_stamp + ">" + word), hex);
    if (pw.size() != 32) return false;
    unsigned char d = 0;
    // Differences are gathered with OR over the full length and judged at the end, so the work
    // does not depend on where the first one lies. Letter case is ignored, as hex digits may come
    // in either.
    for (std::size_t i = 0; i < 32; ++i)
        d |= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(hex[i])) ^
                                        std::tolower(static_cast<unsigned char>(pw[i])));
    return d == 0;
}

void release_xlock(int c, const std::string& drop) {
    LoginUnit& u = G();
    if (u.xlock[c].phase != qn::DotlockTry::Phase::fresh) qn::dotlock_abandon(u.xlock[c]);
    (void)drop;
}

}  // namespace

// The locks of the login are released here too (quit.cpp calls it).
void login_release_locks(int c, const std::string& drop) {
    LoginUnit& u = G();
    release_xlock(c, drop);
    // Only a lock the channel still holds: one an update or a conversion
    // took along is theirs to release.
    const bool held = u.xheld[c];
    // Cleared before the lock is freed, so that a second call for the channel finds nothing more
    // to free.
    u.xheld[c] = false;
    if (held && !drop.empty() && !std::string(qn::qnc_get(qn::M_LOCK_ID)).empty())
        qn::dotlock_free_nowrite((drop + ".x").c_str());
    // A failed unlock is logged and the descriptor closed all the same. Setting it to -1 keeps a
    // later call from closing a number that the system may have given out again.
    if (u.flk[c] >= 0) {
        if (qn::myflock(u.flk[c], qn::kLockUnlock) != 0)
            log_error("free_user_lock: can't unlock %s.flk", drop.c_str());
        close(u.flk[c]);
        u.flk[c] = -1;
        if (!drop.empty()) unlink((drop + ".flk").c_str());
    }
}

// Moves ownership to the caller. The channel's slots are set back, so a later login_release_locks
// for it leaves these locks alone, and the caller has to pass the result to login_release_taken or
// the descriptor stays open.
SessionLocks login_take_locks(int c, const std::string& drop) {
    LoginUnit& u = G();
    SessionLocks l;
    l.x = u.xlock[c];
    u.xlock[c] = qn::DotlockTry{};
    u.xheld[c] = false;
    l.flk = u.flk[c];
    u.flk[c] = -1;
    l.drop = drop;
    return l;
}

// Works from the moved copy and not from the channel, which may serve another session by then.
// With flk back at -1 a second call does not close it twice.
void login_release_taken(SessionLocks& l) {
    if (l.x.phase != qn::DotlockTry::Phase::fresh) qn::dotlock_abandon(l.x);
    if (!l.drop.empty() && !std::string(qn::qnc_get(qn::M_LOCK_ID)).empty())
        qn::dotlock_free_nowrite((l.drop + ".x").c_str());
    if (l.flk >= 0) {
        if (qn::myflock(l.flk, qn::kLockUnlock) != 0)
            log_error("free_user_lock: can't unlock %s.flk", l.drop.c_str());
        close(l.flk);
        l.flk = -1;
        if (!l.drop.empty()) unlink((l.drop + ".flk").c_str());
    }
}

// --- USER --------------------------------------------------------------------------

void cmd_user(int c, const char* text) {
    pop3chan& p = pchan(c);
    std::string name = upto_eol(text);
    if (name.empty()) {
        tcp_write_t(c, "-ERR Sorry invalid username length");
        inc_bcons(BadCon::name_length);
        log_info("Username length zero recieved");
        return;
    }
    if (event_on("user")) log_info("%s -> USER", name.substr(0, kUserNameMax).c_str());
    if (qn::qnc_true(qn::M_LOWERCASE_USERNAME)) name = store::lower(name);
    if (!test_online()) {
        tcp_write_t(c, "-ERR QUARNBOX %s", offline_msg());
        log_info("User %s rejected QUARNBOX offline", name.substr(0, kUserNameMax).c_str());
        return;
    }
    // A USER after a completed login starts over on the same connection: the mail file is closed
    // first, then the channel is reset with the values saved here put back.
    if (p.state == S_TRANS) {
        if (p.mf) {
            p.mf.close();
            log_debug("Mail file for %s closed", p.user.c_str());
        }
        // What belongs to the connection outlives the mailbox.
        const std::string stamp = p.apop_stamp;
        const int allow = p.allow_ssl, require = p.require_ssl, apop = p.isapop, pwtime = p.pwtime,
                  token = p.token;
        store::cmd_init_pchan(p);
        // The identifier cache notices just a change in the number of messages, so without this a
        // new mailbox of equal size would be given the identifiers of the old one.
        listing_forget(c);
        p.apop_stamp = stamp;
        p.allow_ssl = allow;
        p.require_ssl = require;
        p.isapop = apop;
        p.pwtime = pwtime;
        p.token = token;
    }
    if (name.size() > kUserNameMax) {
        tcp_write_t(c, "-ERR Sorry %s invalid username length", name.substr(0, 200).c_str());
        inc_bcons(BadCon::name_length);
        log_info("Username length invalid {%s}\n", name.substr(0, 200).c_str());
        return;
    }
    // The name reaches paths: checked as the delivery side checks its names,
    // whatever allow_dds says.
    if (!store::user_name_ok(name)) {
        tcp_write_t(c, "-ERR Sorry %s invalid username", name.c_str());
        log_info("* Possible hacking attempt username {%s}", name.c_str());
        inc_bcons(BadCon::hacking);
        return;
    }
    // From here on a refusal leaves the channel in S_AUTH1; S_AUTH2 is set further down, once the
    // name has passed the remaining tests.
    p.state = S_AUTH1;
    p.user = name;
    const std::string offered = name;

    bool forced = false;
    if (qn::qnc_true(qn::D_FORCE_USERNAME_CONVERSION)) {
        log_debug("forcing conversion of %s, trying check_vdsufix()", name.c_str());
        if (store::check_vdsufix(name)) {
            log_debug("username converted to %s", name.c_str());
        } else {
            log_info("no vdomain found, so trying basic conversion");
            const std::size_t at = name.find('@');
            if (at == std::string::npos) {
                log_info("no '@' found in username %s, so not converting", name.c_str());
            } else {
                name = (name.substr(at + 1) + "_" + name.substr(0, at)).substr(0, kUserNameMax);
            }
        }
        log_debug("username is now %s", name.c_str());
        forced = name != offered;
    } else {
        std::string conv = name;
        if (store::check_vdsufix(conv)) {
            log_debug("user %s -> {%s}", name.c_str(), conv.c_str());
            name = conv;
        } else {
            // A name that check_vdsufix does not convert gets the prefix that get_vdn returns for
            // this connection, and the two together are cut to kUserNameMax.
            name = (store::get_vdn(tcp_to(c)) + name).substr(0, kUserNameMax);
        }
    }
    // Tested a second time because the conversion and the cut may have made a new name. p.user
    // still holds the offered one at this point.
    if (!store::user_name_ok(name)) {
        tcp_write_t(c, "-ERR Sorry %s invalid username", offered.c_str());
        log_info("* Possible hacking attempt username {%s}", name.c_str());
        inc_bcons(BadCon::hacking);
        return;
    }
    p.user = name;

    const std::string shown = store::vdm(p.user);
    // Goes by the name the client gave, unless a forced conversion changed it; then the converted
    // name decides.
    if (disabled(forced ? name.c_str() : offered.c_str())) {
        tcp_write_t(c, "-ERR Sorry %s currently disabled", shown.c_str());
        inc_bcons(BadCon::user_disabled);
        log_info("User %s rejected  - disabled", shown.c_str());
    } else if (store::list_match(qn::qnc_get_list(qn::C_VALID_USERS), p.user.c_str())) {
        p.state = S_AUTH2;
        // An APOP client sends no PASS, so it gets no prompt here; its reply comes from the
        // password check.
        if (!p.isapop)
            tcp_write_t(c, "+OK %s nice to hear from you - password required", shown.c_str());
    } else {
        tcp_write_t(c, "-ERR Sorry %s doesnt get their mail here", shown.c_str());
        inc_bcons(BadCon::bad_login);
        log_info("User %s rejected  - doesnt match %s\n", shown.c_str(),
                 qn::qnc_get_list(qn::C_VALID_USERS));
    }
    std::string local;
    // Runs for a refused name too. A name without a domain gets the host's, and did is the number
    // by which other_checks switches to that domain's settings.
    p.domain = store::get_vdn_dom(p.user, local);
    if (p.domain.empty()) p.domain = qn::qnc_get(qn::M_HOST_DOMAIN);
    p.domain = p.domain.substr(0, store::kDomainMax);
    p.did = qn::qnc_find_did(qn::D_DOMAIN, p.domain.c_str());
    log_debug("set domain for user %s to %s (did = %d)", p.user.c_str(), p.domain.c_str(), p.did);
}

// --- PASS --------------------------------------------------------------------------

void cmd_pass(int c, const char* text) {
    pop3chan& p = pchan(c);
    if (event_on("pass")) log_info("%s -> PASS", p.user.c_str());
    std::string pw = upto_eol(text);
    if (pw.empty()) log_info("Zero length password for %s", p.user.c_str());
    LoginUnit& u = G();
    const bool lower = qn::qnc_true(qn::C_LOWERCASE_PASSWORD);
    if (lower) {
        // Noted before the lower-casing removes the evidence, for the hint that check_mixed_case
        // logs when the password fails.
        u.mixed = std::any_of(pw.begin(), pw.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
        pw = store::lower(pw);
    }
    if (qn::qnc_true(qn::M_LOG_PASSWORD))
        log_debug("password for %s: {%s}%s", p.user.c_str(), "xxxxxx",
                  lower ? " (password lower-cased)" : "");
    // Kept on the channel because the queued lookup of method 4 is still under way when this
    // method has returned; the other methods work from pw.
    p.pswd = pw.substr(0, store::kPswdMax);
    // The pace test comes before the guess bar, so a hurried attempt is refused without renewing
    // the bar's time.
    if (pace_fail(c, p)) return;
    if (pass_fail_recent(tcp_ip_num(c), p.user.c_str())) {
        tcp_write_t(c, "-ERR too many guesses - wait 10 minutes then try again");
        return;
    }

    // The methods differ in when they answer: 4 may queue a lookup and return with no reply yet,
    // while the others set ok at once and go on to the shared steps after the switch.
    const int method = store::auth_method_id();
    bool ok = false;
    switch (method) {
        case 4: {
            if (qn::qnc_true(qn::M_LOOKUP_HOMEDIR) && !get_user_homedir(p.user, p.pswd, p.home_dir))
                log_debug("cmd_pass(): unable to get_user_homedir()");
            // Neither word may break the request line it goes into.
            if (!achan_words_ok(store::get_vdn_name(p.user), p.pswd)) {
                inc_bcons(BadCon::bad_login);
                tcp_write_t(c, "-ERR invalid characters in user name or password");
                pass_fail_add(tcp_ip_num(c), p.user.c_str());
                p.pswd.clear();
                return;
            }
            std::string drop, params;
            int uid = -1;
            // An APOP digest holds only for the stamp of this connection:
            // it is checked every time and never matched against the cache.
            if (!p.isapop && acache_check(p.user, p.pswd, drop, uid, params)) {
                // A cache hit still has to pass the parameters stored with it; a refusal here is
                // counted in the statistics but not as a guess.
                if (!check_authent_params(c, params)) {
                    inc_bcons(BadCon::params_rejected);
                    return;
                }
                p.drop_dir = drop.substr(0, store::kPathMax);
                p.uid = uid;
                ok = true;
                break;
            }
            log_debug("Waiting for authentication database lookup..");
            // No reply is sent here: the channel waits in T_INAUTH with the password still in
            // p.pswd. When the request cannot be queued, the login fails below and counts towards
            // the guess bar.
            if (achan_que(c)) {
                tcp_set_state(c, T_INAUTH);
                return;
            }
            log_error("authentication process not available for %s", p.user.c_str());
            inc_bcons(BadCon::auth_module);
            tcp_write_t(c, "-ERR authentication failed");
            pass_fail_add(tcp_ip_num(c), p.user.c_str());
            p.pswd.clear();
            return;
        }
        case 0:
            ok = brindle_ok(p, pw);
            break;
        case 3:
            ok = store::auth_lookup(p.user.c_str(), pw.c_str());
            break;
        case 1:
            log_info("Kerberos authentication not available yet using Unix_User authentication\n");
            ok = store::auth_user(p.user.c_str(), pw.c_str(), p.home_dir, p.uid, p.gid);
            break;
        case 2:
            ok = store::auth_user(p.user.c_str(), pw.c_str(), p.home_dir, p.uid, p.gid);
            break;
        default:
            log_error("No default authentication method set using Unix user/password\n");
            ok = store::auth_user(p.user.c_str(), pw.c_str(), p.home_dir, p.uid, p.gid);
            break;
    }
    // The password is not kept once it has been checked.
    p.pswd.clear();
    if (!ok) {
        auth_failed(c, p, pw);
        return;
    }
    if (p.home_dir.size() > store::kPathMax) p.home_dir.resize(store::kPathMax);

    // The login needs a drop path even though the password was right: failing to work it out,
    // failing to encode it and an empty result are refused alike.
    if (!set_drop_dir(p, "", 0) || !qn::encode_last(p.drop_dir, qn::qnc_get(qn::M_INVALID_CHARS)) ||
        p.drop_dir.empty()) {
        inc_bcons(BadCon::drop_dir);
        tcp_write_t(c, "-ERR problem determining drop path");
        return;
    }
    // A result of 1 means that the login is done and 0 that other_checks has already sent a
    // refusal; -1 and -2 are the ones that change the channel's state.
    wait_after_checks(c, other_checks(c, 1));
}

void check_mixed_case(const char* user, const char*) {
    if (qn::qnc_true(qn::C_LOWERCASE_PASSWORD) && G().mixed)
        log_info(
            "User %s gave a password containing mixed case, but lowercase_password is set to "
            "'true' in quarn.conf, so any upper case characters were converted to lower case.  "
            "This may have cause the authentication failure.",
            user);
}

// --- the guess bar ------------------------------------------------------------------

int pass_fail_recent(const char* ip, const char* user) {
    if (qn::qnc_true(qn::M_GUESSING_ALLOW)) return 0;
    const std::string key = guess_key(ip, user);
    if (key.size() > kGuessKeyMax) return 0;
    const time_t now = qn::clock_now();
    for (Guess& g : G().guesses) {
        if (g.key != key) continue;
        // While the bar holds, an attempt renews g.time but not the count, so the wait starts over
        // with each try. Once a full window has passed without one, the same entry no longer bars
        // the user.
        if (g.count > kGuessLimit && now - g.time <= kGuessWindow - 1) {
            log_error("login: %d failed logins from (%s) in the last 10 minute\n", g.count,
                      key.c_str());
            g.time = now;
            return 1;
        }
        // pass_fail_add searches before it inserts, so a key occurs once in the list and the
        // search can end here.
        return 0;
    }
    return 0;
}

void pass_fail_add(const char* ip, const char* user) {
    const std::string key = guess_key(ip, user);
    if (key.size() > kGuessKeyMax) return;
    const time_t now = qn::clock_now();
    auto& list = G().guesses;
    for (Guess& g : list) {
        if (g.key != key) continue;
        // After a quiet spell longer than the window the counting restarts: a count of 8 becomes 0
        // and then 1. Within the window it goes from 8 to 9.
        if (now - g.time > kGuessWindow) g.count = 0;
        g.time = now;
        ++g.count;
        return;
    }
    // A full list drops the entry that was added longest ago. A repeated failure updates its entry
    // in place and does not move it to the front.
    if (list.size() >= static_cast<std::size_t>(kGuessEntries)) list.pop_back();
    list.push_front(Guess{key, now, 1});
}

// --- sessions of a user -------------------------------------------------------------

int dupl_user(int c) {
    const pop3chan& me = pchan(c);
    for (int i = 0; i < tcp_nchan(); ++i) {
        if (i == c) continue;
        const pop3chan& o = pchan(i);
        // States from before a checked password do not count, so a login begun elsewhere with the
        // same name cannot block this one.
        if (o.state != S_SLVWAIT && o.state != S_LCKWAIT && o.state != S_TRANS &&
            o.state != S_UPDATE)
            continue;
        // The channel number plus one, as 0 stands for none; other_checks subtracts it again for
        // its log line.
        if (o.user == me.user) return i + 1;
    }
    return 0;
}

int cur_user(const char* user) {
    for (int i = 0; i < tcp_nchan(); ++i) {
        const pop3chan& o = pchan(i);
        // Wider than dupl_user: a channel that has given the name but no password yet counts as
        // well.
        if (o.state != S_IDLE && o.user == user) return i + 1;
    }
    // A session whose client left after QUIT still owns the mailbox until
    // its update is on disk: nothing else may change the store meanwhile.
    if (user && (quit_pending(user) || burst_user_busy(user))) return MAX_CHANS + 1;
    return 0;
}

// --- the post-login checks ------------------------------------------------------------

bool wait_after_checks(int c, int r) {
    pop3chan& p = pchan(c);
    if (r == -1) {
        // A child process is at work on the mailbox, and the login stays open until it answers.
        tcp_set_state(c, T_INCMD);
        p.state = S_SLVWAIT;
        return true;
    }
    if (r == -2) {
        tcp_set_state(c, T_INCMD);
        p.state = S_LCKWAIT;
        // Records PASS as the command to take up again. The retry is set for a later time instead
        // of waiting here, so the other channels go on being served.
        p.incmd = I_PASS;
        tcp_retry_at(c, qn::clock_ms() + kLockRetrySeconds * 1000);
        return true;
    }
    return false;
}

// Returns 1 for a login done, 0 for a refusal already answered, -1 when a child finishes the job
// and -2 when the dot-lock is busy. The order matters: other sessions of the user are ruled out
// before a record is added or a lock taken, and the child is started last, when nothing else can
// refuse the login.
int other_checks(int c, int reply) {
    pop3chan& p = pchan(c);
    LoginUnit& u = G();
    const std::string shown = store::vdm(p.user);

    if (const int other = dupl_user(c)) {
        tcp_write_t(c, "-ERR you are already connected");
        log_error("Connection rejected. [%d] %s already connected on another channel", other - 1,
                  p.user.c_str());
        inc_bcons(BadCon::already_connected);
        return 0;
    }
    if (quit_pending(p.user) || burst_user_busy(p.user)) {
        // The last session's update (or burst) is still on its way to the disk.
        tcp_write_t(c, "-ERR you are already connected");
        log_error("Connection rejected. %s still being updated", p.user.c_str());
        inc_bcons(BadCon::already_connected);
        return 0;
    }

    usrrec* entry = find_user(p.user.c_str());
    const bool is_new = entry == nullptr;
    BurstPrep prep;
    if (is_new) {
        log_info("New  user %s", p.user.c_str());
        // A new user starts from bulletin number 0 or, with hide_old_bulls, from wherever p.hbna
        // stands after bull_next has run to its end. prep takes that number along to the child.
        p.hbna = 0;
        if (qn::qnc_true(qn::M_HIDE_OLD_BULLS)) {
            log_debug("reading uinfo for user %s to obtain hbna", p.user.c_str());
            log_debug("faking bulletin read for new user");
            while (store::bull_next(p)) {
            }
        }
        if (!add_user(c, p.user.c_str())) {
            tcp_write_t(c, "-ERR failed to add new user - see quarnbox.log");
            inc_bcons(BadCon::add_user);
            return 0;
        }
        entry = find_user(p.user.c_str());
        if (!entry) {
            tcp_write_t(c, "-ERR finding added new user");
            inc_bcons(BadCon::add_user);
            return 0;
        }
        // The new user's information file is written by the burst's child.
        prep.new_user = true;
        prep.hbna = std::max(p.hbna, 0);
    }

    store::set_user_store(p);
    log_debug("bindir for user %s is now {%s}", p.user.c_str(), p.bindir_dir.c_str());
    // The bin directory and its parents belong to the store: 0700.
    if (!p.bindir_dir.empty()) store::lib_checkdir(p.bindir_dir.c_str(), 0700, 0);

    // cmd_pass refuses a login whose path is empty, so this serves one that arrives here by
    // another way without a path.
    if (p.drop_dir.empty()) {
        if (!set_drop_dir(p, "", 0) ||
            !qn::encode_last(p.drop_dir, qn::qnc_get(qn::M_INVALID_CHARS)) || p.drop_dir.empty()) {
            tcp_write_t(c, "-ERR problem determining drop path");
            log_info("set_drop_dir() for user %s failed, so failing mdrop_check()", p.user.c_str());
            inc_bcons(BadCon::drop_dir);
            return 0;
        }
    }

    qn::qnc_set_did(p.did);
    // Every way out of here puts the default domain block back.
    const qn::ScopeExit default_did([] { qn::qnc_set_did(0); });
    if (const char* lf = qn::qnc_get(qn::M_LANGUAGE_FILE_QUARNBOX); lf && *lf) qn::lang_read(lf);

    const long long kb = store::lib_freespace(p.bindir_dir.empty() ? "." : p.bindir_dir.c_str());
    if (kb >= 0) {
        // min_space is scaled to millions and then to KB: 50000000 gives 50 * 1024 = 51200. With
        // less than that free the login is refused; with less than 1.2 times that, 61440, a
        // warning is logged and it goes on. A negative kb skips both tests.
        const double limit = qn::qnc_nget(qn::M_MIN_SPACE) / 1e6 * 1024.0;
        if (static_cast<double>(kb) < limit) {
            const char* msg =
                "-ERR problem with open or lock of your mail file - insufficient disk-space";
            tcp_write_s(c, "%s", store::lang_reply(msg).c_str());
            log_error(
                "** CRITICAL ** QUARNBOX is refusing to accept logins as critically low on disk "
                "space for bindirs, %lldB free",
                kb * 1024);
            log_info("Informed user: '%s'", store::lang_reply(msg).c_str());
            return 0;
        }
        if (static_cast<double>(kb) < 1.2 * limit)
            log_error(
                "** WARNING ** QUARNBOX is low on disk space for bindirs, currently %lldB free",
                kb * 1024);
    }

    std::string old;
    set_old_drop_dir(old, "", p.user, p.home_dir, &p.uid);
    // Compares the first 128 characters of both paths. Leaving out an equal path matters, because
    // the child would otherwise be told to append the drop file to itself.
    if (!old.empty() && old.substr(0, 128) != p.drop_dir.substr(0, 128)) {
        prep.old_drop = old;  // appended by the burst's child
    }

    {
        const std::string inf = inf_path(p);
        log_debug("reading uinfo for user %s to obtain hbna", p.user.c_str());
        log_debug("opening inf file: %s", inf.c_str());
        store::uinfo_read(inf);
        const std::string v = store::uinfo_get("hbna");
        // The larger number wins, and a missing one counts as -1: with nothing in the file and 12
        // in the record 12 is used, with 15 in the file 15. A new user's file is not written yet,
        // so prep.hbna stands in for it.
        const int file_hbna = is_new ? prep.hbna : v.empty() ? -1 : std::atoi(v.c_str());
        if (is_new || file_hbna >= entry->hbna) {
            p.hbna = file_hbna;
            log_debug("hbna not found in old .idx file, so using hbna %d from %s", p.hbna,
                      inf.c_str());
        } else {
            log_debug("hbna (%d) found in old .idx file and is higher than hbna (%d), using that",
                      entry->hbna, file_hbna);
            p.hbna = entry->hbna;
        }
        p.drop_user = entry->drop_user;
    }

    // A login that waits for the drop file comes here again: a lock it took
    // the last time is still its own.
    if (!std::string(qn::qnc_get(qn::M_LOCK_ID)).empty() && !u.xheld[c]) {
        log_debug("Checking for duplicate user on another server for %s", p.user.c_str());
        const std::string x = p.drop_dir + ".x";
        // The state in xlock[c] carries over to the next try. A busy lock therefore returns -2
        // without a reply and leaves the client waiting, while another failure ends the login.
        switch (qn::dotlock_try(x.c_str(), 1, 3000, u.xlock[c])) {
            case qn::DL_HELD:
                u.xheld[c] = true;
                break;
            case qn::DL_BUSY:
                return -2;
            default:
                tcp_write_t(c, "-ERR you are already connected on another server");
                log_error("Connection rejected. %s already connected on another server",
                          p.user.c_str());
                inc_bcons(BadCon::already_connected);
                return 0;
        }
    }

    if (qn::qnc_true(qn::M_LOCK_USER) && u.flk[c] < 0) {
        const std::string flk = p.drop_dir + ".flk";
        log_debug("Checking for duplicate user on another server for %s", p.user.c_str());
        // UniqueFd closes the file on the refusals below; release hands it to the channel once the
        // lock is held.
        qn::UniqueFd fd(open(flk.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            const char* msg =
                "-ERR problem with open or lock of your mail file - couldn't open or create";
            tcp_write_s(c, "%s", store::lang_reply(msg).c_str());
            log_error("Could not open / create lock file {%s}", flk.c_str());
            log_info("Informed user: '%s'", store::lang_reply(msg).c_str());
            inc_bcons(BadCon::maildrop);
            return 0;
        }
        // Unlike the dot-lock this one is not tried again: a holder elsewhere means a refusal at
        // once. A ".x" lock won just before stays recorded in xheld for login_release_locks.
        if (qn::myflock(fd.get(), qn::kLockExclusive | qn::kLockNonBlock) != 0) {
            log_error("Connection rejected. %s mylock already connected on another server %s",
                      p.user.c_str(), std::strerror(errno));
            tcp_write_t(c, "-ERR mylock you are already connected on another server");
            inc_bcons(BadCon::already_connected);
            return 0;
        }
        // Held for the whole session: released when the session closes.
        u.flk[c] = fd.release();
    }

    // With nothing to store or write the login ends here; otherwise the drop
    // check and the burst make the disk work: a child does it, and the login
    // ends when it answers (burstjob.cpp).
    if (burst_quick(c, prep)) {
        return 1;
    }
    // Without a child nothing would answer later, so the client has to be told now.
    if (!burst_start(c, BurstKind::login, prep)) {
        tcp_write_t(c, "-ERR error bursting mail file: %s", "no process for the burst");
        inc_bcons(BadCon::burst);
        return 0;
    }
    (void)reply;
    return -1;
}

// --- recent logins ------------------------------------------------------------------

std::string get_access_path() {
    std::string d = qn::ini_get(qn::M_RECENT_DIRECTORY);
    if (d.empty()) d = qn::ini_get(qn::M_WORK);
    return d;
}

void access_init() {
    LoginUnit& u = G();
    if (u.access_ready) return;
    // atoi gives 0 for an empty or unreadable setting, which becomes 3600. Other values below 120
    // are raised to it, so 60 gives 120 while 1800 stays.
    int window = std::atoi(qn::qnc_get(qn::M_FORWARD_WINDOW));
    if (window == 0) window = 3600;
    if (window < 120) window = 120;
    qn::recent_init(get_access_path().c_str(), std::atoi(qn::qnc_get(qn::M_RECENT_ID)), 1, window,
                    store::log_debug);
    u.access_ready = true;
}

void access_add(int c) {
    if (!qn::qnc_true(qn::M_FORWARD_USER)) return;
    access_init();
    // A failure is logged and no more, as the session does not depend on this record.
    if (!qn::recent_add_one(qn::clock_now(), tcp_ip_num(c), store::vdm(pchan(c).user).c_str(), 1))
        log_info("Unable to add user to recent data file %s\n", std::strerror(errno));
}

void access_rewrite() {
    if (!qn::qnc_true(qn::M_FORWARD_USER)) return;
    access_init();
    qn::recent_idle(1);
}

int gcons() { return G().logins; }
void inc_gcons() { ++G().logins; }

void login_reset_for_test() {
    LoginUnit& u = G();
    for (int c = 0; c < MAX_CHANS; ++c) {
        // Tries and descriptors are ended before the fills below overwrite the numbers they are
        // known by.
        if (u.xlock[c].phase != qn::DotlockTry::Phase::fresh) qn::dotlock_abandon(u.xlock[c]);
        if (u.flk[c] >= 0) close(u.flk[c]);
    }
    u.guesses.clear();
    u.xheld.fill(false);
    u.logins = 0;
    u.mixed = false;
    u.access_ready = false;
    u.flk.fill(-1);
}

}  // namespace pop
