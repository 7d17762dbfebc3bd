// mail.cpp - MAIL FROM and the checks behind it.
//
// MAIL (and its synonyms SOML and SAML) opens a message transaction: it
// refuses everything while the disk is nearly full, checks the reverse path
// and the sender rules (bounce refusal, banned senders, the per-sender
// message limit, blocklist exceptions, sender actions), takes the ESMTP
// parameters BODY, RET, ENVID and SIZE, and only then stores the reverse
// path.  A refused MAIL leaves the connection as it was, so the client may
// try again.
//
// The unit owns the per-sender counter table behind max_from (fed at the
// end of every accepted message, decayed by its checks), the free-space
// check that local delivery shares, and the POP-before-SMTP test that the
// connection rules, HELO and EHLO use.  Start-up calls cmd_mail_init(0).
// With more than one loop the sender counts are those of the shared table
// (engine/sharedlimits.h), one per sender (lower-cased) for all loops, and
// the decay is due by the table's own time, so that one loop does it once
// per period for all.
#include <strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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
#include "quarnmta/commands/data.h"
#include "quarnmta/delivery/notice.h"
#include "quarnmta/engine/loops.h"
#include "quarnmta/engine/sharedlimits.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"
#include "shared/recent.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;

constexpr const char* kWierd = "Command rejected: wierd FROM";

struct MailUnit {
    std::array<datalist_head, kFromBuckets> fromcount;
    time_t last_fromflush = 0;
    bool recent_started = false;
    time_t last_recent_idle = 0;
};

MailUnit& M() {
    static MailUnit u;
    return u;
}

void refuse(int c, const char* failure, const std::string& reply) {
    if (failure) qn::fail_add(failure);
    qn::tcp_write_s(c, reply);
}

// Senders are told apart ignoring case, so the bucket is chosen by the
// lower-cased character: "<A@x>" and "<a@x>" share one counter.
datalist_head& bucket(const std::string& sender) {
    unsigned char b = sender.empty() ? 0 : static_cast<unsigned char>(sender[0]);
    if (b == '<' && sender.size() > 1) b = static_cast<unsigned char>(sender[1]);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    return M().fromcount[b];
}

datalist* find_sender(const std::string& sender) {
    for (auto& d : bucket(sender))
        if (strcasecmp(d.string1.c_str(), sender.c_str()) == 0) return &d;
    return nullptr;
}

int from_limit() {
    int limit = atoi(qn::qnc_get(qn::M_MAX_FROM));
    return limit < 0 ? 0 : limit;
}

bool shared() { return loops_many() && limits_shared_on(); }

constexpr LimitTable kTable = LimitTable::Sender;

// Senders are told apart ignoring case: the shared key is lower-cased.
std::string shared_key(const std::string& sender) {
    std::string k = sender;
    for (char& ch : k)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return k;
}

// cmd_fromcount_update over the shared table, under the lock.
void update_shared(LimitTx& tx, int limit, time_t t) {
    if (limit == 0) {
        tx.erase_if(kTable, [](const LimitData&) { return true; });
    } else {
        const int step = std::max(limit / 6, 1);
        tx.each(kTable, [step](LimitData& d) {
            if (d.v[0] > 0) d.v[0] = std::max(d.v[0] - step, 0);
        });
        tx.erase_if(kTable, [t](const LimitData& d) { return t - d.t > kFromForget; });
    }
    tx.state(kTable, 0) = t;
}

// The slots a new sender's eviction looks at, from the table's clock hand.
constexpr int kEvictWindow = 256;

// A sender met when the table is full takes the place of the one counted
// longest ago among the records of the next kEvictWindow slots (bounded, so
// that the lock is not held for a walk of the whole table per new sender),
// as one idle long enough would be forgotten anyway.
LimitData* insert_shared(LimitTx& tx, const std::string& key) {
    if (LimitData* d = tx.find(kTable, key)) return d;
    const int cap = limits_capacity(kTable) / 4 * 3;
    if (tx.used(kTable) >= cap) {
        const LimitData* oldest = nullptr;
        tx.sweep(kTable, kEvictWindow, [&oldest](const LimitData& d) {
            if (!oldest || d.t < oldest->t) oldest = &d;
        });
        if (oldest) tx.erase(kTable, oldest);
    }
    return tx.insert(kTable, key, 0);
}

void reset_state() {
    for (auto& b : M().fromcount) b.clear();
    M().last_fromflush = 0;
    space_reset();
    M().recent_started = false;
    M().last_recent_idle = 0;
}

void start_recent() {
    const char* dir = qn::qnc_get(qn::M_RECENT_DIRECTORY);
    if (!dir[0]) dir = qn::qnc_get(qn::M_WORK);
    const char* fw = qn::qnc_get(qn::M_FORWARD_WINDOW);
    int window = fw[0] ? atoi(fw) : kRecentWindowDefault;
    if (window <= 4) window = kRecentWindowDefault;
    qn::recent_init(dir, atoi(qn::qnc_get(qn::M_RECENT_ID)), 0, window, qn::msgwrap);
    M().recent_started = true;
    M().last_recent_idle = qn::clock_now();
}

// The recent-login answer for ip, with the list started or kept up first;
// -1 when POP-before-SMTP is off.
int recent_test(const char* ip) {
    if (!qn::qnc_true(qn::M_FORWARD_USER)) return -1;
    if (!M().recent_started) {
        start_recent();
    } else if (qn::clock_now() - M().last_recent_idle > kRecentIdleEvery) {
        qn::recent_idle(0);
        M().last_recent_idle = qn::clock_now();
    }
    return qn::recent_ok(ip ? ip : "") ? 1 : 0;
}

// The blank-separated words of a parameter text.
std::vector<std::string> words_of(const char* text) {
    std::vector<std::string> out;
    std::string w;
    for (const char* p = text ? text : ""; *p; p++) {
        if (*p == ' ') {
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w += *p;
        }
    }
    if (!w.empty()) out.push_back(w);
    return out;
}

// Steps of the sender check that refuse; "" when the sender passes them.
struct Refusal {
    const char* failure;
    std::string reply;
};

bool check_sender(int c, std::string& text, Refusal& r) {
    r.failure = kWierd;
    if (text.empty()) {
        r.reply = "501 Command MAIL expecting FROM:<revpath>\r\n";
        return false;
    }
    if (qn::qnc_true(qn::M_FIX_BRACKETS)) cmd_fixbrackets(text);
    if (text[0] != '<') {
        r.reply = "501 Command MAIL missing brackets\r\n";
        return false;
    }
    if (text.back() != '>' || text.find('<', 1) != std::string::npos ||
        text.find('>') != text.size() - 1) {
        r.reply = "501 Command MAIL unbalanced brackets\r\n";
        return false;
    }
    if (text.find('@') == std::string::npos) {
        r.reply = "501 Command MAIL no '@' found\r\n";
        return false;
    }
    const std::string& sender = text;
    const std::string bare = text.substr(1, text.size() - 2);
    int n = qn::qnc_n(qn::M_BAN_MAILFROM);
    for (int i = 0; i < n; i++) {
        if (qn::lib_matchaddr(qn::qnc_sgetn(qn::M_BAN_MAILFROM, i), bare)) {
            r.failure = "Command rejected: banned FROM";
            r.reply = "501 Command MAIL rejected: the sysadmin here has banned (" +
                      qn::printable(sender) + ")\r\n";
            return false;
        }
    }
    // The one quoting rule of every address reader.  A sender keeps no '@'
    // inside quotes: whoever answers it later splits it at its last '@'.
    const qn::AddrScan scan = qn::addr_scan(bare);
    if (!scan.balanced || scan.quoted_at) {
        r.reply =
            "501 Command MAIL rejected: unbalanced quotes in (" + qn::printable(sender) + ")\r\n";
        return false;
    }
    if (scan.quote_after) {
        r.reply = "501 Command MAIL rejected: quotes are not allowed in the domain name\r\n";
        return false;
    }
    // A route ends at its first ':' outside quotes, as RCPT and the
    // resolution read it.
    if (sender[1] == '@' && qn::addr_find(sender, ':') == std::string::npos) {
        r.reply = "501 Command MAIL no actual sender\r\n";
        return false;
    }
    if (sender.size() >= 2 && sender.compare(sender.size() - 2, 2, "@>") == 0) {
        r.reply = "501 Command MAIL no sender domain\r\n";
        return false;
    }
    int limit = from_limit();
    if (limit != 0 && cmd_fromcount_check(sender.c_str()) >= limit) {
        XMSG(1, " in=%02d: Command rejected: FROM %s has exceed message count", c, sender.c_str());
        r.failure = "Command rejected: FROM has exceed message count";
        r.reply = "570 Command MAIL not OK\r\n";
        return false;
    }
    return true;
}

// Blocklist entries whose zone lists the sender as an exception no longer
// count for this connection.
void apply_rbl_exceptions(int c, CChan& ch, const std::string& bare) {
    if (ch.sess.rblrules) {
        for (auto& e : *ch.sess.rblrules) {
            if (e.num1 <= 1) continue;
            if (qn::lib_matchskipconf(qn::M_RBL_EXCEPT_ENVELOPE, e.string1, bare, qn::SKIP_ADDR) ||
                qn::lib_matchskipconf(qn::M_RBL_EXCEPT_MAIL, e.string1, bare, qn::SKIP_ADDR))
                e.num1 = -e.num1;
        }
    }
    ch.sess.rblaction = cmd_rblaction(c);
}

int vscan_combine_default() {
    return strcasecmp(qn::qnc_sgetn(qn::M_DOMAIN_VSCAN_COMBINE, 0), "or") == 0 ? 0 : 1;
}

std::string sender_domain(const std::string& sender) {
    if (sender == "<>") return qn::lib_domainname();
    size_t at = sender.rfind('@');
    std::string d = at == std::string::npos ? std::string() : sender.substr(at + 1);
    if (!d.empty() && d.back() == '>') d.pop_back();
    return d;
}

// The transaction is open: the sender's actions and the message state.
void open_transaction(int c, CChan& ch, const std::string& sender) {
    ChanTxn& t = ch.txn;
    qn::tcp_write_s(c, "250 Command MAIL OK\r\n");
    if (qn::lib_matchskipconf(qn::M_BAD_MAIL, "reject", sender, qn::SKIP_ADDR)) t.mailaction = 1;
    if (qn::lib_matchskipconf(qn::M_BAD_MAIL, "vanish", sender, qn::SKIP_ADDR)) t.mailaction = 2;
    t.revpath = sender;
    t.rcpts = t.gotvscan = t.remrcpts = 0;
    t.domvscanskip = vscan_combine_default();
    const std::string dom = sender_domain(sender);
    int n = qn::qnc_n(qn::M_DOMAIN_VSCAN_DO);
    for (int i = 0; i < n; i++) {
        const char* w = qn::qnc_sgetn(qn::M_DOMAIN_VSCAN_DO, i);
        if (w[0] && qn::lib_matchdom(w, dom)) {
            t.domvscanskip = 2;
            break;
        }
    }
    cmd_findfooter(c);
    if (t.ctstate == 0) msg_counters().totrcv++;
    t.ctstate = 1;
}

// SIZE: 1 accepted, 0 refused (reply sent).
int size_param(int c, const std::string& value) {
    errno = 0;
    char* end = nullptr;
    long long n = strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end != 0 || end == value.c_str()) {
        qn::tcp_write_s(c, "501 SIZE requires a numeric value\r\n");
        return 0;
    }
    if (errno == ERANGE && n > 0) n = LLONG_MAX;
    const long long m = cmd_maxmsgsize();
    if (m >= 0 && n >= 0 && n > m) {
        qn::tcp_write_s(c, "551 Sorry, your message is too large.\r\n");
        return 0;
    }
    return 1;
}

long long maxmsgsize_of(const char* p) {
    if (!p[0]) return -1;
    while (*p == ' ' || *p == '\t') p++;
    const double v = atof(p);
    while (*p && strchr("0123456789.-+", *p)) p++;
    while (*p == ' ' || *p == '\t') p++;
    double unit = 1024;
    if (*p == 'b' || *p == 'B') unit = 1;
    if (*p == 'm' || *p == 'M') unit = 1024.0 * 1024;
    const double bytes = v * unit;
    if (bytes < 0) return -1;
    if (bytes >= 9e18) return LLONG_MAX;
    return static_cast<long long>(bytes);
}

}  // namespace

long long cmd_maxmsgsize() {
    // Asked for every line of a message: the last text and its size are
    // kept, and a text that differs (a reload, another domain's block) is
    // worked out again.
    static std::string last_text;
    static long long last_size = -1;
    static bool known = false;
    const char* p = qn::qnc_get(qn::M_MAX_MSGSIZE);
    if (known && last_text == p) return last_size;
    last_size = maxmsgsize_of(p);
    last_text = p;
    known = true;
    return last_size;
}

int cmd_mail_ready(int c) {
    CChan& ch = chan_alloc(c);
    if (!ch.sess.domain.empty()) return 1;
    XMSG(1, " in=%02d: Premature MAIL\n", c);
    refuse(c, "Command rejected: premature FROM", "503 FROM not permitted before HELO/EHLO\r\n");
    cmd_addbadcom(c);
    return 0;
}

void cmd_mail(int c, const char* p1, const char* p2, const char* p3, const char* p4) {
    CChan& ch = chan_alloc(c);
    const std::string aliases = std::string(qn::qnc_get(qn::M_WORK)) + "aliases.qnl";
    if (!cmd_checkfreespace(aliases.c_str())) {
        refuse(c, "Connection refused: low diskspace",
               "432 space critically low, refusing all transactions for now\r\n");
        return;
    }
    if (!ch.txn.revpath.empty()) {
        XMSG(1, " in=%02d: Got duplicate reverse path %s\n", c, ch.txn.revpath.c_str());
        refuse(c, "Command rejected: more than one FROM", "501 Duplicate FROM\r\n");
        return;
    }
    std::string text = qn::str_remove(p1 ? p1 : "", "from:");
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, " >") == 0)
        text.erase(text.size() - 2, 1);

    if (text == "<>") {
        if (strcasecmp(qn::qnc_sgetn(qn::M_FAIL_BOUNCE, 0), "true") == 0) {
            refuse(c, "Command rejected: Bounces currently being rejected",
                   "501 Command MAIL Sorry, not interested in bounces right now\r\n");
            return;
        }
    } else {
        Refusal r;
        if (!check_sender(c, text, r)) {
            refuse(c, r.failure, r.reply);
            return;
        }
        apply_rbl_exceptions(c, ch, text.substr(1, text.size() - 2));
    }

    // A refused parameter leaves the connection as it was before the command.
    const int bitflags = ch.txn.bitflags;
    const std::string envid = ch.txn.envid;
    std::vector<std::string> params = {p2 ? p2 : "", p3 ? p3 : ""};
    for (auto& w : words_of(p4)) params.push_back(w);
    for (const auto& p : params) {
        if (!cmd_mail_param(c, p.c_str())) {
            ch.txn.bitflags = bitflags;
            ch.txn.envid = envid;
            return;
        }
    }
    open_transaction(c, ch, text);
}

int cmd_mail_param(int c, const char* param) {
    ChanTxn& t = chan_alloc(c).txn;
    std::string p = param ? param : "";
    if (p.empty()) return 1;
    size_t eq = p.find('=');
    std::string name = p.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : p.substr(eq + 1);
    const bool has_value = !value.empty();
    const char* v = value.c_str();

    if (strcasecmp(name.c_str(), "BODY") == 0) {
        if (!has_value) return refuse(c, nullptr, "501 BODY requires a value\r\n"), 0;
        if (strcasecmp(v, "7BIT") == 0) {
            if ((t.bitflags & MAIL_BODYGIVEN) && (t.bitflags & MAIL_BODY8BIT))
                return refuse(c, nullptr, "501 Conflicting BODY values\r\n"), 0;
            t.bitflags |= MAIL_BODYGIVEN;
            return 1;
        }
        if (strcasecmp(v, "8BITMIME") == 0) {
            if ((t.bitflags & MAIL_BODYGIVEN) && !(t.bitflags & MAIL_BODY8BIT))
                return refuse(c, nullptr, "501 Conflicting BODY values\r\n"), 0;
            t.bitflags |= MAIL_BODYGIVEN | MAIL_BODY8BIT;
            return 1;
        }
        if (value.find(',') != std::string::npos)
            return refuse(c, nullptr, "501 BODY cannot take multiple values\r\n"), 0;
        qn::tcp_printf(c, "501 Unknown BODY value %s\r\n", qn::printable(value).c_str());
        return 0;
    }
    if (strcasecmp(name.c_str(), "RET") == 0) {
        if (!has_value) return refuse(c, nullptr, "501 RET requires a value\r\n"), 0;
        if (strcasecmp(v, "FULL") == 0) {
            if (t.bitflags & MAIL_RETHDRS)
                return refuse(c, nullptr, "501 Conflicting RET values\r\n"), 0;
            t.bitflags |= MAIL_RETFULL;
            return 1;
        }
        if (strcasecmp(v, "HDRS") == 0) {
            if (t.bitflags & MAIL_RETFULL)
                return refuse(c, nullptr, "501 Conflicting RET values\r\n"), 0;
            t.bitflags |= MAIL_RETHDRS;
            return 1;
        }
        if (value.find(',') != std::string::npos)
            return refuse(c, nullptr, "501 RET cannot take multiple values\r\n"), 0;
        qn::tcp_printf(c, "501 Unknown RET value %s\r\n", qn::printable(value).c_str());
        return 0;
    }
    if (strcasecmp(name.c_str(), "ENVID") == 0) {
        if (!has_value) return refuse(c, nullptr, "501 ENVID requires a value\r\n"), 0;
        if (t.envid.empty()) {
            t.envid = value;
            return 1;
        }
        if (strcasecmp(t.envid.c_str(), v) == 0) return 1;
        return refuse(c, nullptr, "501 Multiple ENVIDs not permitted\r\n"), 0;
    }
    if (strcasecmp(name.c_str(), "SIZE") == 0) {
        if (!has_value) return refuse(c, nullptr, "501 SIZE requires a value\r\n"), 0;
        return size_param(c, value);
    }
    return 1;
}

void cmd_fixbrackets(std::string& text) {
    if (!text.empty() && text[0] == '<') return;
    bool quoted = false;
    size_t end = text.size();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '"') quoted = !quoted;
        if (text[i] == ' ' && !quoted) {
            end = i;
            break;
        }
    }
    std::string out = "<" + text.substr(0, end) + ">" + text.substr(end);
    if (out.size() > kFixBracketsMax) out.resize(kFixBracketsMax);
    text = out;
}

int cmd_rfcvalid(const char*) { return 1; }

namespace {
bool from_exempt(const std::string& s) {
    int n = qn::qnc_n(qn::M_MAX_FROM_EXCEPT);
    for (int i = 0; i < n; i++) {
        const char* w = qn::qnc_sgetn(qn::M_MAX_FROM_EXCEPT, i);
        if (w[0] && qn::match_wild_s(w, s)) return true;
    }
    return false;
}
}  // namespace

int cmd_fromcount_check(const char* sender) {
    std::string s = sender ? sender : "";
    if (shared()) {
        const bool exempt = from_exempt(s);
        const std::string key = shared_key(s);
        const int limit = from_limit();
        const time_t t = qn::clock_now();
        int count = 0;
        limits_locked([&](LimitTx& tx) {
            if (t - tx.state(kTable, 0) > kFromFlushEvery) update_shared(tx, limit, t);
            if (exempt) return;
            if (const LimitData* d = tx.find(kTable, key)) count = d->v[0];
        });
        return count;
    }
    if (qn::clock_now() - M().last_fromflush > kFromFlushEvery) cmd_fromcount_update();
    if (from_exempt(s)) return 0;
    const datalist* d = find_sender(s);
    return d ? d->num1 : 0;
}

void cmd_fromcount_add(const char* sender, int n) {
    std::string s = sender ? sender : "";
    if (shared()) {
        const std::string key = shared_key(s);
        const time_t t = qn::clock_now();
        limits_locked([&](LimitTx& tx) {
            if (LimitData* d = insert_shared(tx, key)) {
                d->v[0] += n;
                d->t = t;
            }
        });
        return;
    }
    datalist* d = find_sender(s);
    if (!d) {
        bucket(s).push_front(datalist{0, 0, s, {}});
        d = &bucket(s).front();
    }
    d->num1 += n;
    d->num2 = static_cast<int>(qn::clock_now());
}

void cmd_fromcount_update() {
    const int limit = from_limit();
    const time_t t = qn::clock_now();
    if (shared()) {
        limits_locked([&](LimitTx& tx) { update_shared(tx, limit, t); });
        return;
    }
    for (auto& b : M().fromcount) {
        if (limit == 0) {
            b.clear();
            continue;
        }
        const int step = std::max(limit / 6, 1);
        for (auto& d : b)
            if (d.num1 > 0) d.num1 = std::max(d.num1 - step, 0);
        b.remove_if([t](const datalist& d) { return t - d.num2 > kFromForget; });
    }
    M().last_fromflush = t;
}

int cmd_recentpop(int c, const char* ip) {
    int r = recent_test(ip);
    if (r < 0) return 0;
    if (r)
        XMSG(2, " in=%02d: (%s) is recent", c, ip ? ip : "");
    else
        XMSG(2, " in=%02d: ip (%s) is not recent", c, ip ? ip : "");
    return r;
}

void cmd_mail_init(int reload) {
    if (reload) return;
    reset_state();
    if (qn::qnc_true(qn::M_FORWARD_USER)) start_recent();
}

void mail_reset_for_test() { reset_state(); }

}  // namespace mta
