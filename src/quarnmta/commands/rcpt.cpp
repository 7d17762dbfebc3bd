// rcpt.cpp - the RCPT verb: the session limits and the tarpit, the checks of
// the address and its parameters, the recipient bans and blocklist
// actions, the hand-over to the configured forwards and the local
// resolution (resolve.cpp), and the relay rules for remote recipients.
//
// A tarpitted RCPT waits without holding up anyone: its words are saved,
// its channel is paused, and the background pass (cmd_tarpit) releases it
// when its time has come, marking the loop's wake-up for it meanwhile.  A
// release only ever reaches the connection that was tarpitted.
//
// The relay rules judge an address by the mailbox it finally names
// (rcpt_final): a source route is gone before any rule looks at the
// address, and a local address hiding a remote domain in its local part
// needs a relay grant like any remote one.
//
// The steps of one RCPT's resolution report here (rcpt_step, rcpt_done),
// and the answer is written once the last of them is in (settle): the
// unit keeps per channel the best outcome of each kind and what the chain
// and the counters were before the RCPT, so that a temporary failure can
// take back every record the RCPT made.
#include "quarnmta/commands/rcpt.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/rcpt_internal.h"
#include "quarnmta/commands/userlookup.h"
#include "quarnmta/commands/virt.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"
#include "shared/text.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;
constexpr int kFinalHopsMax = 16;  // local parts followed at the most

// An outcome of the current RCPT and the step it came from.
struct Took {
    int step = -1;
    StepOutcome o;
};

// Per channel: the connection a tarpitted RCPT belongs to, and the answer
// of the current RCPT being gathered.
struct RcptChan {
    int lost = 0;  // records of the current RCPT that could not be made
    uint32_t tarpit_gen = 0;
    bool open = false;   // steps were started and the RCPT is not answered yet
    int holds = 0;       // resolutions running that may start further steps
    int answering = -1;  // the step of the lookup reply being handled
    // What the chain and the counters were before the RCPT's first step:
    // the record at the head of the chain then (nullptr for an empty one).
    const fwddata* head_before = nullptr;
    int rcpts_before = 0;
    int remrcpts_before = 0;
    // The first step (in the order they started) of each kind.
    Took ok, refused, temp;
};

struct RcptUnit {
    std::array<RcptChan, MAX_CHANS> chans;
    std::set<int> tarpitted;
};
RcptUnit& U() {
    static RcptUnit u;
    return u;
}

bool any_value(int id, const char* word) {
    for (int i = 0; const char* v = qn::qnc_getn(id, i); ++i)
        if (strcasecmp(v, word) == 0) return true;
    return false;
}

bool any_matchaddr(int id, const std::string& addr) {
    for (int i = 0; const char* v = qn::qnc_getn(id, i); ++i)
        if (*v && qn::lib_matchaddr(v, addr)) return true;
    return false;
}

bool any_matchdom(int id, const std::string& domain) {
    for (int i = 0; const char* v = qn::qnc_getn(id, i); ++i)
        if (*v && qn::lib_matchdom(v, domain)) return true;
    return false;
}

const char* ipnum(int c) { return tcp_chan_ipnum(c); }

// The log line of a refusal without one of its own: the reply text without
// its code and line end.
void log_reply(int c, const std::string& reply) {
    std::string t = reply.size() > 4 ? reply.substr(4) : reply;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    XMSG(1, " in=%02d: %s", c, t.c_str());
}

// A refusal: the failure type counted, the reply written and logged.
void refuse(int c, const char* fail, const std::string& reply, const char* logtext = nullptr) {
    qn::fail_add(fail);
    qn::tcp_write_s(c, reply);
    if (logtext)
        XMSG(1, " in=%02d: %s", c, logtext);
    else
        log_reply(c, reply);
}

// The RCPT is accepted, and the refusal reported later by a notice (once
// its record is made).
void delayed(int c, const std::string& path, const char* text) {
    const CChan& ch = chan_alloc(c);
    add_fwd_u(c, path.c_str(), text, 0, 0, 1);
    rcpt_answer(c, "250 Command RCPT accepted\r\n");
    XMSG(1, " in=%02d: delayed DSN for %s/%s", c, path.c_str(), ch.txn.revpath.c_str());
}

// A refusal that delay_badrcpt turns into an accepted, reported recipient.
void refuse_or_delay(int c, bool delay, const char* fail, const std::string& reply,
                     const char* logtext, const std::string& path, const char* text) {
    if (!delay) {
        refuse(c, fail, reply, logtext);
        return;
    }
    qn::fail_add(fail);
    if (logtext)
        XMSG(1, " in=%02d: %s", c, logtext);
    else
        log_reply(c, reply);
    delayed(c, path, text);
}

std::string fmt(const char* f, const std::string& a) {
    std::vector<char> buf(strlen(f) + a.size() + 1);
    snprintf(buf.data(), buf.size(), f, a.c_str());
    return buf.data();
}

// The last '@' of an address that is not inside double quotes.
size_t last_at(std::string_view s) { return qn::addr_scan(s).last_at; }

// --- the tarpit ----------------------------------------------------------------

void save_words(std::string& to, const char* p1, const char* p2, const char* p3, const char* p4) {
    to.clear();
    for (const char* p : {p1, p2, p3, p4}) {
        to += p ? p : "";
        to += '\0';
    }
    if (to.size() > kTarparamMax) to.resize(kTarparamMax);
}

std::array<std::string, 4> take_words(std::string& from) {
    std::array<std::string, 4> w;
    size_t pos = 0;
    for (std::string& s : w) {
        if (pos >= from.size()) break;
        const size_t end = from.find('\0', pos);
        s = from.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? from.size() : end + 1;
    }
    from.clear();
    return w;
}

// 1 when the RCPT was tarpitted (no reply now).
bool tarpit(int c, CChan& ch, const char* p1, const char* p2, const char* p3, const char* p4) {
    if (ch.sess.notar || !ch.sess.tarparam.empty()) return false;
    const char* v = qn::qnc_getn(qn::M_TARPIT_START, 0);
    if (!v || !*v) return false;
    const int threshold = std::max(atoi(v), kTarpitMin);
    if (ch.sess.rcptct <= threshold) return false;
    const int delay = std::min((ch.sess.rcptct - threshold) / 2 + 1, kTarpitMaxDelay);
    TCP_PAUSE(c);
    const long long now = qn::clock_ms();
    ch.sess.wakeup = now + delay * 1000LL;
    save_words(ch.sess.tarparam, p1, p2, p3, p4);
    U().chans[static_cast<size_t>(c)].tarpit_gen = tcp_chan_gen(c);
    U().tarpitted.insert(c);
    qn::wake_at(ch.sess.wakeup);
    XMSG(1, " in=%02d: At %d a message from %s got stuck in the tarpit until %d seconds", c,
         static_cast<int>(now / 1000), ipnum(c), static_cast<int>(ch.sess.wakeup / 1000));
    return true;
}

// --- the relay rules --------------------------------------------------------------

const char* auth_user(const CChan& ch) {
    return ch.auth.authuser.empty() ? "unknown" : ch.auth.authuser.c_str();
}

// The reply of the relay rules (0 when relaying is not permitted) and whether
// the grant counts as a good user.
struct Grant {
    const char* reply = nullptr;
    const char* log = nullptr;
    bool good = false;
};

Grant relay_grant(int c, const CChan& ch, const std::string& domain) {
    const AuthState a = ch.auth.authstate;
    if (a == AUTH_SUCCESS || a == AUTH_RLYSUCCESS) {
        if (any_value(qn::M_AUTH_ALLOW, "relayparam")) {
            if (a == AUTH_RLYSUCCESS) {
                XMSG(1, " in=%02d: Command RCPT OK (authenticated user. User %s)", c,
                     auth_user(ch));
                return {"250 Command RCPT OK (authenticated user)\r\n", nullptr, false};
            }
        } else if (any_value(qn::M_AUTH_ALLOW, "relay") || any_value(qn::M_AUTH_ALLOW, "true")) {
            XMSG(1, " in=%02d: Command RCPT OK (authenticated channel. User %s)", c, auth_user(ch));
            return {"250 Command RCPT OK (authenticated channel)\r\n", nullptr, false};
        }
    }
    std::string gate;
    if (any_matchdom(qn::M_RELAY_TO, domain) || any_matchdom(qn::M_SUSPEND_DOMAIN, domain) ||
        (qn::qnc_true(qn::M_RELAY_TO_GATEWAY) && qn::lib_gateget(gate, domain.c_str()) == 1))
        return {"250 Command RCPT (remote) OK\r\n", "Command RCPT OK (relay_to allowed)", false};

    if (qn::qnc_n(qn::M_FORWARD_FROM) > 0 || qn::qnc_n(qn::M_FORWARD_FROM_AND_IP) > 0) {
        const std::string& sender = ch.txn.revpath;
        std::string bare = sender;
        if (!bare.empty() && bare.front() == '<') bare.erase(0, 1);
        if (!bare.empty() && bare.back() == '>') bare.pop_back();
        std::string sdom;
        const size_t at = sender.rfind('@');
        if (at == std::string::npos) {
            sdom = ch.sess.domain;
        } else {
            sdom = sender.substr(at + 1);
            if (!sdom.empty() && sdom.back() == '>') sdom.pop_back();
        }
        sdom = qn::lower(sdom);
        bool ok = false;
        for (int i = 0; !ok && qn::qnc_getn(qn::M_FORWARD_FROM, i); ++i) {
            const char* v = qn::qnc_getn(qn::M_FORWARD_FROM, i);
            ok = *v && (qn::lib_matchdom(v, sdom) || qn::lib_matchaddr(v, sender));
        }
        for (int i = 0; !ok && qn::qnc_getn(qn::M_FORWARD_FROM_AND_IP, i); ++i) {
            const std::string v = qn::qnc_getn(qn::M_FORWARD_FROM_AND_IP, i);
            const size_t b = v.find(' ');
            if (b == std::string::npos) continue;
            const std::string wild = v.substr(0, b), ipwild = v.substr(b + 1);
            const bool who = wild.find('@') != std::string::npos ? qn::lib_matchaddr(wild, bare)
                                                                 : qn::lib_matchdom(wild, sdom);
            ok = who && qn::lib_matchip(ipwild, ipnum(c));
        }
        if (ok)
            return {"250 Command RCPT (non-local) OK\r\n", "Command RCPT OK (forward_from allowed)",
                    false};
    }

    bool client = false;
    if (qn::lib_matchipconf(qn::M_FORWARD_FROM_IP, ipnum(c))) {
        XMSG(2, " in=%02d: Relaying permitted by forward_from_ip", c);
        client = true;
    } else if (ch.sess.recentpop) {
        XMSG(2, " in=%02d: Relaying permitted by recentpop", c);
        client = true;
    } else if (ch.sess.processrelay) {
        XMSG(2, " in=%02d: Relaying permitted by external process", c);
        client = true;
    }
    if (client) return {"250 Command RCPT OK\r\n", "Command RCPT OK (relaying allowed)", true};
    return {};
}

}  // namespace

// --- per-RCPT state ---------------------------------------------------------------------

int rcpt_lost(int c) {
    ASSERTCHAN(c);
    return U().chans[static_cast<size_t>(c)].lost;
}

void rcpt_lose(int c, const char* target, const char* why) {
    ASSERTCHAN(c);
    ++U().chans[static_cast<size_t>(c)].lost;
    qn::fail_add("Command failed: RCPT could not record a recipient");
    XMSG(4, " in=%02d: *** Error *** recipient %s not recorded: %s", c, target ? target : "",
         why ? why : "");
}

void rcpt_answer(int c, const char* reply) {
    if (rcpt_lost(c)) {
        qn::tcp_write_s(c, kRcptNotRecorded);
        XMSG(1, " in=%02d: Command RCPT NOT OK (a recipient could not be recorded)", c);
        return;
    }
    qn::tcp_write_s(c, reply);
}

namespace {

// Removes the records the current RCPT made: they are the newest, at the
// head of the chain.
void take_back(CChan& ch, const RcptChan& r) {
    fwdchain& chain = ch.txn.fwdfirst;
    while (!chain.empty() && &chain.front() != r.head_before) chain.pop_front();
    ch.txn.rcpts = r.rcpts_before;
    ch.txn.remrcpts = r.remrcpts_before;
}

void log_outcome(int c, const StepOutcome& o) {
    if (!o.log.empty()) XMSG(1, " in=%02d: %s", c, o.log.c_str());
}

// Every step is in: the one answer of the RCPT.
void settle(int c) {
    RcptChan& r = U().chans[static_cast<size_t>(c)];
    r.open = false;
    CChan& ch = chan_alloc(c);
    if (r.temp.step >= 0 || r.lost) {
        take_back(ch, r);
        if (r.temp.step >= 0) {
            if (!r.temp.o.fail.empty()) qn::fail_add(r.temp.o.fail.c_str());
            qn::tcp_write_s(c, r.temp.o.reply);
            log_outcome(c, r.temp.o);
        } else {
            qn::tcp_write_s(c, kRcptNotRecorded);
            XMSG(1, " in=%02d: Command RCPT NOT OK (a recipient could not be recorded)", c);
        }
        if (r.ok.step >= 0 || r.lost)
            XMSG(1, " in=%02d: RCPT %s: the records it made are taken back", c,
                 ch.txn.e_rcpt.crcpt.c_str());
    } else {
        const StepOutcome& o = r.ok.step >= 0 ? r.ok.o : r.refused.o;
        if (!o.fail.empty()) qn::fail_add(o.fail.c_str());
        if (o.rcptaction) ch.txn.rcptaction = o.rcptaction;
        if (o.hackchan) ch.txn.hackchan = 1;
        log_outcome(c, o);
        if (!o.delayed.empty()) {
            const std::string who = o.delaypath.empty() ? ch.txn.e_rcpt.crcpt : o.delaypath;
            add_fwd_u(c, who.c_str(), o.delayed.c_str(), 0, 0, 1);
            rcpt_answer(c, "250 Command RCPT accepted\r\n");
            XMSG(1, " in=%02d: delayed DSN for %s/%s", c, who.c_str(), ch.txn.revpath.c_str());
        } else {
            if (o.badrcpt) ++ch.sess.badrcpts;
            qn::tcp_write_s(c, o.reply);
        }
    }
    r.ok = r.refused = r.temp = Took{};
    if (tcp_chan(c).state == T_PAUSED) tcp_unpause(c);
}

void maybe_settle(int c) {
    const RcptChan& r = U().chans[static_cast<size_t>(c)];
    const CChan& ch = chan_alloc(c);
    if (r.open && r.holds == 0 && ch.txn.upto >= ch.txn.nusers) settle(c);
}

}  // namespace

int rcpt_step(int c) {
    ASSERTCHAN(c);
    CChan& ch = chan_alloc(c);
    RcptChan& r = U().chans[static_cast<size_t>(c)];
    if (ch.txn.nusers == 0) {
        // The RCPT's first step: what its answer may have to take back.
        r.open = true;
        r.lost = 0;
        r.ok = r.refused = r.temp = Took{};
        r.head_before = ch.txn.fwdfirst.empty() ? nullptr : &ch.txn.fwdfirst.front();
        r.rcpts_before = ch.txn.rcpts;
        r.remrcpts_before = ch.txn.remrcpts;
    }
    return ch.txn.nusers++;
}

void rcpt_done(int c, int step, StepOutcome o) {
    ASSERTCHAN(c);
    CChan& ch = chan_alloc(c);
    RcptChan& r = U().chans[static_cast<size_t>(c)];
    ++ch.txn.upto;
    if (o.kind == StepKind::ok) ++ch.txn.goodusers;
    Took& t = o.kind == StepKind::ok ? r.ok : o.kind == StepKind::refused ? r.refused : r.temp;
    if (t.step < 0 || step < t.step) t = Took{step, std::move(o)};
    maybe_settle(c);
}

void rcpt_step_done(int c, StepOutcome o) { rcpt_done(c, rcpt_step(c), std::move(o)); }

int rcpt_answering(int c) {
    ASSERTCHAN(c);
    return U().chans[static_cast<size_t>(c)].answering;
}

void rcpt_set_answering(int c, int step) {
    ASSERTCHAN(c);
    U().chans[static_cast<size_t>(c)].answering = step;
}

void rcpt_hold(int c) {
    ASSERTCHAN(c);
    ++U().chans[static_cast<size_t>(c)].holds;
}

void rcpt_release(int c) {
    ASSERTCHAN(c);
    RcptChan& r = U().chans[static_cast<size_t>(c)];
    if (r.holds > 0) --r.holds;
    maybe_settle(c);
}

void rcpt_reset_for_test() {
    U().tarpitted.clear();
    for (RcptChan& r : U().chans) r = RcptChan{};
    donealiases_clear();
}

// --- addresses ----------------------------------------------------------------------------

void remove_route(std::string& address) {
    if (address.compare(0, 2, "<@") != 0) return;
    const size_t colon = address.find(':');
    if (colon == std::string::npos || colon + 1 >= address.size() || address[colon + 1] == '>')
        return;
    address = "<" + address.substr(colon + 1);
}

FinalAddr rcpt_final(std::string_view bare) {
    std::string s(bare);
    if (!s.empty() && s[0] == '@') {
        const size_t colon = qn::addr_find(s, ':');
        if (colon != std::string::npos) s.erase(0, colon + 1);
    }
    FinalAddr f;
    for (int hop = 0; hop < kFinalHopsMax; ++hop) {
        const qn::AddrScan sc = qn::addr_scan(s);
        const size_t at = sc.last_at;
        std::string local = at == std::string::npos ? s : s.substr(0, at);
        std::string domain = at == std::string::npos ? "" : qn::lower(s.substr(at + 1));
        f.address = s;
        f.domain = domain;
        // What a local part hid must be a mailbox itself.
        if (f.hidden && (!sc.sound() || local.empty() || domain.empty())) {
            f.broken = true;
            return f;
        }
        if (!domain.empty() && qn::lib_isme(domain) == qn::DOM_REMOTE) return f;
        std::string inner = local;
        if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"')
            inner = inner.substr(1, inner.size() - 2);
        size_t p;
        if (last_at(inner) != std::string::npos) {
            s = inner;
        } else if ((p = inner.rfind('%')) != std::string::npos) {
            s = inner.substr(0, p) + "@" + inner.substr(p + 1);
        } else if ((p = inner.find('!')) != std::string::npos) {
            s = inner.substr(p + 1) + "@" + inner.substr(0, p);
        } else {
            return f;
        }
        f.hidden = true;
    }
    // Routes that deep are nobody's mailbox here: judged as remote.
    f.domain = "?";
    return f;
}

const char* rcpt_local_refusal(std::string_view local, std::string_view domain) {
    if (local.empty()) return "no local part";
    if (local[0] == '@') return "a local part that begins with '@'";
    if (local.find_first_of("/\\|") != std::string_view::npos)
        return "'/', '\\' or '|' in the name";
    if (local.find("..") != std::string_view::npos) return "\"..\" in the name";
    // Left after the quotes of a quoted local part are taken off, a quote
    // would make the resolution split the address elsewhere.
    if (local.find('"') != std::string_view::npos) return "a quote inside the local part";
    for (char ch : local) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) return "a control byte in the name";
    }
    if (domain.empty()) return "no domain";
    if (domain.front() == '[') {
        if (domain.size() < 3 || domain.back() != ']' ||
            domain.find("..") != std::string_view::npos)
            return "a broken address literal";
        for (char ch : domain.substr(1, domain.size() - 2))
            if (!isxdigit(static_cast<unsigned char>(ch)) && ch != '.' && ch != ':' &&
                !((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '-'))
                return "a broken address literal";
        return nullptr;
    }
    bool label = false;
    for (char ch : domain) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (ch == '.') {
            if (!label) return "an empty label in the domain";
            label = false;
        } else if (isalnum(u) || ch == '-' || ch == '_') {
            label = true;
        } else {
            return "a domain that is not a host name";
        }
    }
    return nullptr;
}

void cmd_rcpt_checkspaces(std::string& address) {
    const size_t at = last_at(address);
    if (at == std::string::npos) return;
    const size_t start = !address.empty() && address[0] == '<' ? 1 : 0;
    if (at < start) return;
    const std::string local = address.substr(start, at - start);
    if (local.find(' ') == std::string::npos) return;
    if (local.size() >= 2 && local.front() == '"' && local.back() == '"') return;
    address = address.substr(0, start) + "\"" + local + "\"" + address.substr(at);
}

int cmd_rcpt_param(int c, const char* param) {
    std::string reply;
    if (rcpt_param_parse(param ? param : "", chan_alloc(c).txn.e_rcpt, reply)) return 1;
    qn::tcp_write_s(c, reply);
    log_reply(c, reply);
    return 0;
}

int cmd_badrcptaction(int c) {
    const CChan& ch = chan_alloc(c);
    if (ch.sess.badrcpts == 0) return 0;
    int result = 0;
    int highest = 0;
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_BADRCPTS_ACTION, i); ++i) {
        const std::string s = v;
        const size_t b = s.find(' ');
        if (b == std::string::npos) continue;
        const int count = atoi(s.substr(0, b).c_str());
        if (count > ch.sess.badrcpts || count < highest) continue;
        highest = count;
        std::string word = s.substr(b + 1);
        while (!word.empty() && word.front() == ' ') word.erase(0, 1);
        if (strcasecmp(word.c_str(), "drop") == 0)
            result = 2;
        else if (strcasecmp(word.c_str(), "reject") == 0)
            result = 1;
    }
    return result;
}

void cmd_rcpt_remote(int c, const char* address, const char* domain, int fromlookup) {
    // A failed lookup hands on the step it answers for.
    const int step = fromlookup && rcpt_answering(c) >= 0 ? rcpt_answering(c) : rcpt_step(c);
    rcpt_remote_at(c, address, domain, step);
}

void rcpt_remote_at(int c, const char* address_in, const char* domain_in, int step) {
    CChan& ch = chan_alloc(c);
    std::string address = address_in ? address_in : "";
    const std::string domain = qn::lower(domain_in ? domain_in : "");
    if (address.empty() || address.front() != '<') address = "<" + address + ">";
    cmd_rcpt_checkspaces(address);
    const Grant g = relay_grant(c, ch, domain);
    StepOutcome o;
    if (!g.reply) {
        o.kind = StepKind::refused;
        o.fail = "Command rejected: remote domain, no relaying";
        o.reply =
            fmt("551 Command RCPT User not local and relaying not permitted from you (%s)\r\n",
                ipnum(c));
        o.log = "Command RCPT NOT OK (no relaying permission)";
        if (qn::qnc_true(qn::M_DELAY_BADRCPT)) {
            o.delayed = "501 Recipient is not local, and you do not have relay permission";
            o.delaypath = address;
        }
        rcpt_done(c, step, std::move(o));
        return;
    }
    add_fwd(c, address.c_str());
    ++ch.txn.rcpts;
    ++ch.txn.remrcpts;
    o.reply = g.reply;
    if (g.log) o.log = g.log;
    rcpt_done(c, step, std::move(o));
}

// --- the resolution of one RCPT ----------------------------------------------------------

namespace {

// A refusal of the RCPT as one step of its resolution: copy rules may have
// taken it already, and the answer waits for them.
void refuse_step(int c, const char* fail, std::string reply, const char* log,
                 const char* delayed = nullptr) {
    StepOutcome o;
    o.kind = StepKind::refused;
    o.fail = fail;
    o.reply = std::move(reply);
    if (log) {
        o.log = log;
    } else {
        std::string t = o.reply.size() > 4 ? o.reply.substr(4) : o.reply;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        o.log = t;
    }
    if (delayed && qn::qnc_true(qn::M_DELAY_BADRCPT)) o.delayed = delayed;
    rcpt_step_done(c, std::move(o));
}

// Steps 29 to 33: copies and forwards, domain users, the relay rules and
// the local resolution.  When no step was started, what the RCPT came to.
const char* resolve_rcpt(int c, CChan& ch, const std::string& bracketed, const std::string& local,
                         const std::string& domain) {
    static constexpr const char* kNothing = "the address resolved to nothing";
    static constexpr const char* kWeird = "Command rejected: wierd RCPT";
    const std::string& revpath = ch.txn.revpath;

    // 29. Configured copies, then forwards.
    do_conf_ccs(bracketed.c_str(), revpath.c_str(), c);
    if (do_conf_fwds(bracketed.c_str(), revpath.c_str(), c) != 0)
        return "the forward rules named no target";

    // 30. Domain users.
    if (const char* du = qn::qnc_get(qn::M_DOMUSERS); *du) {
        const std::string who = local + "@" + domain;
        std::string real, drop;
        if (domuser_find(who, real, drop, kDomuserAddrMax + 1)) {
            XMSG(1, " in=%02d: User %s is really domainuser %s (dropping as %s)", c, who.c_str(),
                 real.c_str(), drop.c_str());
            ++ch.txn.rcpts;
            cmd_freedata(ch.txn.userfwds);
            ch.txn.domdrop = drop;
            user_lookup(real.c_str(), cmd_user_lookup_dom, c, 0);
            return kNothing;
        }
    }

    // 31, 32. Remote recipients go to the relay rules, judged by the domain
    // their mailbox finally lies in.
    ch.txn.authauto = qn::qnc_true(qn::M_AUTHENT_AUTOHOST) ? 1 : 0;
    const FinalAddr fin = rcpt_final(bracketed.substr(1, bracketed.size() - 2));
    if (fin.broken) {
        refuse_step(c, "Command rejected: non-rfc822 RCPT",
                    fmt("501 Command RCPT invalid TO address %s\r\n", qn::printable(bracketed)),
                    "Command RCPT invalid TO address (the mailbox it hides has no local part or "
                    "domain)");
        return kNothing;
    }
    const bool remote = !fin.domain.empty() && qn::lib_isme(fin.domain) == qn::DOM_REMOTE;
    if (remote && (fin.hidden || ch.txn.authauto == 0)) {
        if (fin.hidden)
            XMSG(1, " in=%02d: %s is a mailbox at %s", c, bracketed.c_str(), fin.domain.c_str());
        cmd_rcpt_remote(c, ("<" + fin.address + ">").c_str(), fin.domain.c_str(), 0);
        return kNothing;
    }

    // 33. Local recipients.
    if (bracketed.find('|') != std::string::npos) {
        refuse_step(c, kWeird, "501 Command RCPT pipe not expected\r\n", nullptr);
        return kNothing;
    }
    if (revpath != "<>") {
        const size_t at = revpath.find('@');
        if (at == std::string::npos) {
            refuse_step(c, "Command rejected: wierd FROM",
                        fmt("551 Invalid FROM address (%s)\r\n", ipnum(c)),
                        "Command RCPT NOT OK (wierd from)");
            return kNothing;
        }
        std::string sdom = revpath.substr(at + 1);
        if (!sdom.empty() && sdom.back() == '>') sdom.pop_back();
        for (int i = 0; i < qn::qnc_n(qn::M_DOMAIN_BLOCK); ++i) {
            const std::string v = qn::qnc_sgetn(qn::M_DOMAIN_BLOCK, i);
            const size_t b = v.find(' ');
            if (b == std::string::npos) continue;
            if (!qn::lib_matchdom(v.substr(0, b), domain) ||
                !qn::lib_matchdom(v.substr(b + 1), sdom))
                continue;
            refuse_step(
                c, "Command rejected: domain blocked",
                fmt("551 The destination domain is rejecting mail from you (%s)\r\n", ipnum(c)),
                "Command RCPT NOT OK (blocked domain)");
            return kNothing;
        }
    }
    // A client's address is never a program or a file, nor a path: the
    // local part and the domain become parts of drop paths and targets.
    if (const char* why = rcpt_local_refusal(local, domain)) {
        XMSG(1, " in=%02d: %s names no mailbox here: %s", c, qn::printable(bracketed).c_str(), why);
        const bool stonewalled = local.find_first_of("/\\|") != std::string::npos ||
                                 local.find("..") != std::string::npos;
        if (!stonewalled)
            refuse_step(c, "Command rejected: non-rfc822 RCPT",
                        fmt("501 Command RCPT invalid TO address %s\r\n", qn::printable(bracketed)),
                        "Command RCPT invalid TO address");
        else
            refuse_step(c, kWeird, "550 Unknown local user\r\n",
                        "Command RCPT NOT OK (stonewalled local user with \\ or / in the name)",
                        "501 The recipient's name has an invalid character in it");
        return kNothing;
    }
    const std::string address = local + "@" + domain;
    // What is resolved as local must be local the way the resolution reads
    // it too.
    const std::string rdom = address_domain(address);
    if (!rdom.empty() && qn::lib_isme(rdom) == qn::DOM_REMOTE && ch.txn.authauto == 0) {
        cmd_rcpt_remote(c, ("<" + address + ">").c_str(), rdom.c_str(), 0);
        return kNothing;
    }
    cmd_rcpt_getfallback(c, address.c_str());
    XMSG(2, " in=%02d: processing %s addr\n", c, address.c_str());
    ++ch.txn.rcpts;
    cmd_freedata(ch.txn.userfwds);
    process_address(address.c_str(), c, 0, 0, address.c_str(), PA_CLIENT);
    return kNothing;
}

}  // namespace

// --- the verb -------------------------------------------------------------------------------

void cmd_tarpit() {
    RcptUnit& u = U();
    if (u.tarpitted.empty()) return;
    const long long now = qn::clock_ms();
    const std::vector<int> due(u.tarpitted.begin(), u.tarpitted.end());
    for (const int c : due) {
        CChan* ch = chan_get(c);
        if (!ch || ch->sess.tarparam.empty()) {
            u.tarpitted.erase(c);
            continue;
        }
        // The connection went while it waited: nothing is left to answer.
        if (tcp_chan_gen(c) != u.chans[static_cast<size_t>(c)].tarpit_gen || !tcp_isopen(c) ||
            tcp_chan(c).state == T_CLOSING || ch->state == C_CLOSED) {
            ch->sess.tarparam.clear();
            u.tarpitted.erase(c);
            continue;
        }
        if (now < ch->sess.wakeup) {
            qn::wake_at(ch->sess.wakeup);
            continue;
        }
        u.tarpitted.erase(c);
        XMSG(1, " in=%02d: At %d, a message from %s got freed from the tarpit at %d seconds", c,
             static_cast<int>(now / 1000), ipnum(c), static_cast<int>(now / 1000));
        tcp_unpause(c);
        cmd_rcpt(c, "", "", "", "");
    }
}

void cmd_rcpt(int c, const char* p1_in, const char* p2_in, const char* p3_in, const char* p4_in) {
    ASSERTCHAN(c);
    CChan& ch = chan_alloc(c);
    const bool delay = qn::qnc_true(qn::M_DELAY_BADRCPT);
    ++ch.sess.rcptct;
    if (tarpit(c, ch, p1_in, p2_in, p3_in, p4_in)) return;
    std::array<std::string, 4> w = {p1_in ? p1_in : "", p2_in ? p2_in : "", p3_in ? p3_in : "",
                                    p4_in ? p4_in : ""};
    if (!ch.sess.tarparam.empty()) {
        w = take_words(ch.sess.tarparam);
        XMSG(2, " in=%02d: RCPT extracted (%s) (%s) (%s) (%s) from tarparam", c,
             qn::printable(w[0]).c_str(), qn::printable(w[1]).c_str(), qn::printable(w[2]).c_str(),
             qn::printable(w[3]).c_str());
    }
    ch.txn.fallback.clear();

    // 5. The command's text taken apart; its refusals come at their places
    // among the checks below.
    RcptSyntax syntax;
    syntax.fix_brackets = qn::qnc_true(qn::M_FIX_BRACKETS);
    syntax.primary_domain = qn::lib_domainname();
    const RcptParse parsed = rcpt_parse(w, syntax);
    auto refuse_parsed = [&] { refuse(c, parsed.fail, parsed.reply, parsed.log); };

    // 6. What the connection's bad recipients have earned.
    switch (cmd_badrcptaction(c)) {
        case 1:
            refuse(c, "Command rejected: Too many bad RCPTs this session",
                   "503 Command RCPT rejected: Too many bad RCPTs from you this session\r\n",
                   "Command RCPT rejected: Too many bad RCPTs this session");
            return;
        case 2:
            // Nothing more runs for a connection that is being dropped.
            XMSG(1, " in=%02d: Command RCPT dropping %s: too many bad RCPTs this session", c,
                 ipnum(c));
            tcp_addbad(ipnum(c));
            tcp_close(c);
            return;
        default:
            break;
    }

    // 7. The session's limit.
    const char* ms = qn::qnc_getn(qn::M_MAX_RCPTS_SESSION, 0);
    if (ms && atoi(ms) > 0 && !qn::lib_matchipconf(qn::M_FROMIP_NOLIMIT, ipnum(c)) &&
        ch.sess.rcptct > atoi(ms)) {
        refuse(c, "Command rejected: Too many RCPTs this session",
               "503 Command RCPT rejected: Too many RCPTs from you this session\r\n",
               "Command RCPT rejected: Too many RCPTs this session");
        return;
    }

    // 8, 9. The sender.
    const std::string& revpath = ch.txn.revpath;
    if (revpath.empty()) {
        refuse(c, "Command rejected: untimely RCPT",
               "503 Command RCPT rejected: no vaild FROM:<sender> received\r\n",
               "Command RCPT rejected: no vaild FROM:<sender> received");
        cmd_addbadcom(c);
        return;
    }
    if (revpath == "<>" && !ch.txn.fwdfirst.empty() &&
        !qn::qnc_true(qn::M_ALLOW_BOUNCE_TO_MULTIPLE)) {
        refuse(c, "Command rejected: bounce has multiple RCPTs",
               "550 Command RCPT rejected: multiple RCPTs not allowed for bounces\r\n");
        cmd_addbadcom(c);
        return;
    }

    // 10 to 12. Presence, length, brackets and control bytes.
    if (parsed.stage == RcptStage::FORM) {
        refuse_parsed();
        return;
    }

    // 13. The forms of the address; the DSN state of this RCPT starts here,
    // so that a refusal reported later names this RCPT.
    const std::string& bare = parsed.bare;
    std::string bracketed = parsed.bracketed;
    const std::string& plain = parsed.plain;
    ch.txn.e_rcpt = extrcpt{0, 1, "", bracketed};
    U().chans[static_cast<size_t>(c)].lost = 0;

    // 14. Exempt from the size limit only while every recipient is.
    if (!any_matchaddr(qn::M_NO_MAX_MSGSIZE, plain)) ch.txn.nomaxsize = 0;

    // 15. Banned recipients.
    if (any_matchaddr(qn::M_BAN_RCPTTO, plain)) {
        const std::string why = "Command RCPT rejected: " + plain + " is banned";
        refuse_or_delay(c, delay, "Command rejected: banned RCPT",
                        fmt("501 Command RCPT rejected: the sysadmin here has banned (%s)\r\n",
                            qn::printable(plain)),
                        why.c_str(), plain, "501 The sysadmin here has banned this address");
        return;
    }

    // 16, 17. Shape and quoting.
    if (parsed.stage == RcptStage::SHAPE) {
        refuse_parsed();
        return;
    }

    // 18. Addresses that take no bounces.
    if (revpath == "<>") {
        for (int i = 0; const char* v = qn::qnc_getn(qn::M_FAIL_BOUNCE, i); ++i) {
            if (!*v || !qn::match_wild_s(v, bare)) continue;
            refuse(c, "Command rejected: RCPT specific bounce rejected",
                   fmt("501 Command RCPT address %s is not accepting bounces\r\n",
                       qn::printable(bracketed)));
            return;
        }
    }

    // 19. The message's limit.
    const char* mr = qn::qnc_getn(qn::M_MAX_RCPTS, 0);
    if (mr && *mr && ch.txn.rcpts >= atoi(mr) &&
        !qn::lib_matchipconf(qn::M_MAX_RCPT_EXCEPT_IP, ipnum(c)) &&
        !qn::lib_matchipconf(qn::M_FROMIP_NOLIMIT, ipnum(c))) {
        refuse_or_delay(c, delay, "Command rejected: too many RCPTs",
                        "551 Too many RCPTs from you\r\n", "Command RCPT rejected too many RCPTs",
                        bracketed, "501 Too many recipients for this message");
        return;
    }

    // 20. Blocklist actions, with this recipient's exceptions.
    if (ch.sess.rblrules && !ch.sess.rblrules->empty()) {
        for (datalist& e : *ch.sess.rblrules) {
            if (e.num1 <= 0) continue;
            if (qn::lib_matchskipconf(qn::M_RBL_EXCEPT_ENVELOPE, e.string1, plain, qn::SKIP_ADDR) ||
                qn::lib_matchskipconf(qn::M_RBL_EXCEPT_RCPT, e.string1, plain, qn::SKIP_ADDR))
                e.num1 = -e.num1;
        }
        ch.sess.rblaction = cmd_rblaction(c);
        if (ch.sess.rblaction == 2) {
            qn::fail_add("Command rejected: RBL vanish requested");
            XMSG(1, " in=%02d: Command RCPT swallowed, RBL server sent it", c);
            qn::tcp_write_s(c, "250 Command RCPT accepted\r\n");
            return;
        }
        if (ch.sess.rblaction == 5) {
            qn::fail_add("Command rejected: RBL forward requested");
            XMSG(1, " in=%02d: Command RCPT forwarding to %s, sending server was on a RBL", c,
                 ch.sess.rblrule.c_str());
            add_fwd(c, ch.sess.rblrule.c_str());
            rcpt_answer(c, "250 Command RCPT accepted\r\n");
            return;
        }
    }

    // 22. DSN parameters.
    ch.txn.e_rcpt = parsed.dsn;
    if (parsed.stage == RcptStage::PARAMS) {
        qn::tcp_write_s(c, parsed.reply);
        log_reply(c, parsed.reply);
        return;
    }

    // 23. A source route never decides where the mail goes: the route is
    // dropped whatever no_route says, leaving the mailbox it ends in.
    if (parsed.stage == RcptStage::ROUTE) {
        refuse_parsed();
        return;
    }
    bracketed = parsed.final;

    // 24. The administrator's bad recipients.
    std::vector<std::string> path;
    qn::split_path(bracketed.c_str(), path);
    const std::string key = path.empty() ? bracketed : path[0];
    if (qn::lib_matchskipconf(qn::M_BAD_RCPT, "reject", key, qn::SKIP_ADDR)) ch.txn.rcptaction = 1;
    if (qn::lib_matchskipconf(qn::M_BAD_RCPT, "vanish", key, qn::SKIP_ADDR)) ch.txn.rcptaction = 2;

    // 25. The "pre" virtual-user tables.
    if (qn::qnc_n(qn::M_VIRTUAL_USER_PRE) > 0) {
        std::string out;
        if (virt_search(key.c_str(), out, 1) && !out.empty()) {
            bracketed = out.front() == '<' ? out : "<" + out + ">";
        }
    }

    // 26, 27. Local part and domain; the domain's virus-scan rule.
    std::string local, domain;
    qn::split_domain(bracketed, local, domain);
    domain = qn::lower(domain);
    if (ch.txn.domvscanskip != 2) {
        if (any_matchdom(qn::M_DOMAIN_VSCAN_DO, domain)) {
            ch.txn.domvscanskip = 2;
        } else {
            const int m = any_matchdom(qn::M_DOMAIN_VSCAN_SKIP, domain) ? 1 : 0;
            const char* how = qn::qnc_getn(qn::M_DOMAIN_VSCAN_COMBINE, 0);
            if (how && strcasecmp(how, "or") == 0)
                ch.txn.domvscanskip |= m;
            else
                ch.txn.domvscanskip &= m;
        }
    }

    // 28. The resolution starts.  Its answer waits until the last of its
    // steps is in.
    if (qn::qnc_true(qn::M_LOG_CHAIN))
        XMSG(1, " in=%02d: Starting rcpt chain with %s (from %s)", c, local.c_str(),
             domain.c_str());
    ch.txn.nusers = ch.txn.goodusers = ch.txn.upto = 0;
    ch.txn.curruser = local;
    donealiases_clear();
    const RcptHold hold(c);
    const char* nothing = resolve_rcpt(c, ch, bracketed, local, domain);
    if (ch.txn.nusers == 0) {
        qn::tcp_write_s(c, kRcptNotRecorded);
        XMSG(1, " in=%02d: Command RCPT NOT OK (%s)", c, nothing);
    }
}

}  // namespace mta
