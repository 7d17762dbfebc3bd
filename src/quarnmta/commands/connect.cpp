// connect.cpp - connection rules and the greeting.
//
// Once the channel layer has admitted a connection and finished its reverse
// lookup and blocklist queries (CE_CONNECT), this unit decides whether the
// peer may talk to the server at all: offline mode, the per-IP hourly
// limits, recent invalid recipients, banned addresses and names, missing
// reverse names and blocklist bans each refuse with their reply and a close.
// An accepted peer gets its connection record, an optional relay check by an
// outside program, and the "220" greeting.
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/badip.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/engine/fromip.h"
#include "quarnmta/engine/process.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/queue/queue.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;
// Applied twice: to the whole template before it is split, then to each line after its tokens are
// expanded. With its four-character reply prefix and CR LF, a greeting line therefore goes out
// with at most 1029 characters.
constexpr size_t kTemplateMax = 1023;  // greeting template and each line

// Ignores case, unlike has_exact_word; a setting without entries gives false.
bool any_word(int id, const char* word) {
    int n = qn::qnc_n(id);
    for (int i = 0; i < n; i++)
        if (strcasecmp(qn::qnc_sgetn(id, i), word) == 0) return true;
    return false;
}

// A word value of a list setting, written exactly as given.
bool has_exact_word(int id, const char* word) {
    int n = qn::qnc_n(id);
    for (int i = 0; i < n; i++)
        if (strcmp(qn::qnc_sgetn(id, i), word) == 0) return true;
    return false;
}

// True when one of the setting's patterns matches text. Empty entries are skipped, so a blank
// setting line neither bans nor excepts a peer.
bool any_wild(int id, const char* text) {
    int n = qn::qnc_n(id);
    for (int i = 0; i < n; i++) {
        const char* w = qn::qnc_sgetn(id, i);
        if (w[0] && qn::match_wild_s(w, text)) return true;
    }
    return false;
}

// A refused peer: reply (unless silent), then close.
void refuse(int c, const char* reply) {
    // The reply has to be written before the close, while the channel can still take it.
    if (reply) qn::tcp_write_s(c, reply);
    tcp_close(c);
}

// Replaces the greeting tokens in one line.  A token is recognised by its
// full text; a replaced value is not scanned again; a '$' that starts no
// token (or a token without a value) stays as written.
std::string expand_welcome(int c, const std::string& line, const char* host) {
    struct Tok {
        const char* name;
        std::string value;
        bool has;
    };
    // With an empty M_SYSADMIN the $ADMIN entry gets has = false, so the token shows up unexpanded
    // in the greeting instead of vanishing.
    const char* admin = qn::qnc_sgetn(qn::M_SYSADMIN, 0);
    // Longer tokens first, so "$HOSTIP" is not taken as "$HOST" and "IP".
    Tok toks[] = {
        {"$HOSTIP", tcp_chan_ipus(c), true},    {"$HOST", host, true},
        {"$DATE", qn::rcvd_date(), true},       {"$WHOIP", tcp_chan_ipnum(c), true},
        {"$WHONAME", tcp_chan_ipname(c), true}, {"$ADMIN", admin, admin[0] != 0},
        {"$VERSION", kVersion, true},           {"$QFILES", std::to_string(que_filecount()), true},
    };
    std::string out;
    for (size_t i = 0; i < line.size();) {
        if (line[i] == '$') {
            bool done = false;
            // The first entry that matches wins, and nothing checks where the word ends: with host
            // "mx", "$HOSTNAME" becomes "mxNAME". In "$$HOST" the first '$' matches no entry and
            // is copied, then the rest expands, giving "$mx".
            for (const Tok& t : toks) {
                size_t n = strlen(t.name);
                if (line.compare(i, n, t.name) == 0 && t.has) {
                    out += t.value;
                    i += n;
                    done = true;
                    break;
                }
            }
            if (done) continue;
        }
        out += line[i++];
    }
    // Expansion can make a line longer than the template was, so the limit is enforced again here.
    if (out.size() > kTemplateMax) out.resize(kTemplateMax);
    return out;
}

// Completion callback of the relay check program. The peer may have hung up while the program ran,
// and without the open test a closed channel would get a connection record and a greeting.
void relay_done(int c, int code) {
    if (tcp_isopen(c)) cmd_relayprocess_catch(c, code);
}

}  // namespace

// Hands out one shared object by reference. The control subcommands "offline" and "online" write
// its flag, which cmd_newconnection reads for the next peer, and "status" divides ncon by the
// uptime.
ConnectState& connect_state() {
    static ConnectState s;
    return s;
}

// The returned pointer may refer to the static string, which the next call can overwrite, so
// callers should use or copy it at once. A virtual domain found with an empty name falls back to
// the first host_domain too.
const char* cmd_servername(int c) {
    static std::string name;
    if (qn::lib_find_ipvdomain(tcp_chan_ipus(c), &name) && !name.empty()) return name.c_str();
    return qn::qnc_sgetn(qn::M_HOST_DOMAIN, 0);
}

// Text is the peer's address, a blank and its reverse name. The tests run in a fixed order and the
// first that fails picks the reply and returns, so a refused peer never gets a connection record
// here. An accepted one goes on to cmd_relayprocess_catch, either directly or through relay_done
// once the outside program ends.
void cmd_newconnection(int c, const char* text, datalist_head* rblrules) {
    // Counted before any test, so refused peers are included.
    connect_state().ncon++;
    std::string ip = text ? text : "", name;
    size_t b = ip.find(' ');
    if (b == std::string::npos) {
        // Without a blank there is no reverse name and the address stands in for it. The
        // missing-name test further down relies on this when it compares name with ip.
        name = ip;
    } else {
        name = ip.substr(b + 1);
        ip.resize(b);
    }
    const bool neutral = server().hideself != 0;
    char buf[1200];

    // The loopback address is let through so that a local control session can still connect and
    // issue "online". The comparison is on the exact text, so another spelling of loopback is
    // refused.
    if (connect_state().offline && ip != "127.0.0.1") {
        XMSG(1, " in=%02d: Refusing connection from {%s} (offline)", c, ip.c_str());
        qn::fail_add(neutral ? "Connection refused: SMTP server is offline"
                             : "Connection refused: QUARNMTA is offline");
        snprintf(buf, sizeof buf, "451 Sorry {%s}, this server is currently offline\r\n",
                 name.c_str());
        refuse(c, buf);
        return;
    }
    if (qn::qnc_true(qn::M_FROMIP_DROP)) {
        int r = fromip_add(name.c_str(), ip.c_str(), 0, 0);
        if (r) {
            // A result of 1 gives the general wording, and another nonzero result adds "remote "
            // to both the log line and the reply.
            const char* w = r == 1 ? "" : "remote ";
            XMSG(1, " in=%02d: Refusing connection from {%s} (too many %sRCPTs this hour)", c,
                 ip.c_str(), w);
            qn::fail_add("Connection refused: Too many RCPTs this hour");
            // Only the two hourly limits and the address ban record the peer with badip_add; the
            // offline, name, reverse lookup and blocklist refusals do not.
            badip_add(ip.c_str());
            snprintf(buf, sizeof buf,
                     "451 Sorry {%s}, you have sent too many %smessages through this server "
                     "lately\r\n",
                     name.c_str(), w);
            refuse(c, buf);
            return;
        }
    }
    if (qn::qnc_n(qn::M_BADRCPTS_ACTION) && tcp_checkbad(ip.c_str())) {
        XMSG(1, " in=%02d: Refusing connection from {%s} (too many bad RCPTs this hour)", c,
             ip.c_str());
        qn::fail_add("Connection refused: Too many bad RCPTs this hour");
        badip_add(ip.c_str());
        snprintf(buf, sizeof buf,
                 "551 Sorry {%s}, you have issued too many invalid RCPT lines to this server "
                 "lately\r\n",
                 name.c_str());
        refuse(c, buf);
        return;
    }
    // Asked once and used twice: for the address ban just below and for the tarpit exemption after
    // acceptance. The two settings spell the word differently, "recentpop" (exact case) and
    // "recent_pop" (any case).
    const bool recent = cmd_recentpop(c, ip.c_str()) != 0;
    bool refused = false;
    // A recent POP login lifts the address ban only; the name ban below
    // still applies to such a peer.
    if (qn::lib_matchipconf(qn::M_BAN_IP, ip.c_str()) &&
        !qn::lib_matchipconf(qn::M_BAN_IP_EXCEPT, ip.c_str()) &&
        !(recent && has_exact_word(qn::M_BAN_IP_EXCEPT, "recentpop"))) {
        XMSG(1, " in=%02d: Refusing connection from {%s} (banned ip number)", c, ip.c_str());
        badip_add(ip.c_str());
        qn::fail_add("Connection refused: banned IP number");
        // Both bans only set this flag, so that they share the choice between a slow close and a
        // 551 reply below.
        refused = true;
    } else if (any_wild(qn::M_REVERSE_NAME_BAN, name.c_str()) &&
               !any_wild(qn::M_REVERSE_NAME_BAN_EXCEPT, name.c_str())) {
        XMSG(1, " in=%02d: Refusing connection from {%s} (reverse lookup failed)", c, name.c_str());
        qn::fail_add("Connection refused: banned IP name");
        refused = true;
    }
    if (refused) {
        // The slow close replaces the reply: no 551 line is written from here in that case.
        if (qn::qnc_true(qn::M_REJECT_SLOW)) {
            tcp_close_slow(c);
        } else {
            snprintf(buf, sizeof buf, "551 You have no permission to connect {%s}, Goodbye\r\n",
                     name.c_str());
            refuse(c, buf);
        }
        return;
    }
    // LOOKUP_NAMES is required as well, because with lookups switched off a missing name says
    // nothing about the peer.
    if (qn::qnc_true(qn::M_LOOKUP_NAMES) && qn::qnc_true(qn::M_REJECT_NO_REVERSE) && name == ip) {
        XMSG(1, " in=%02d: Reverse Name lookup failed for {%s}... rejecting connection", c,
             name.c_str());
        qn::fail_add("Connection refused: reverse lookup failed");
        snprintf(buf, sizeof buf,
                 "551 Connection refused, reverse lookup on you failed {%s}, Goodbye\r\n",
                 name.c_str());
        refuse(c, buf);
        return;
    }
    if (rblrules && !rblrules->empty()) {
        // Finding the server itself on a list only logs a warning; the loop below still decides
        // whether the peer is refused.
        if (qn::lib_isme(ip.c_str()) || qn::lib_isme(name.c_str()))
            XMSG(4, "*** Warning *** This server appears to be on the %s RBL list.",
                 rblrules->front().string1.c_str());
        for (const auto& e : *rblrules) {
            // Only entries with num1 equal to 1 refuse the connection. Other values are left for
            // cmd_rblaction, which turns them into an action for the session.
            if (e.num1 != 1) continue;
            qn::fail_add("Connection refused: server found in RBL database");
            snprintf(buf, sizeof buf,
                     "551 Connection refused. Your ip number %s was found on the %s RBL "
                     "database\r\n",
                     ip.c_str(), e.string1.c_str());
            XMSG(1, " in=%02d: Refusing connection from {%s} (%s RBL hit)", c, name.c_str(),
                 e.string1.c_str());
            refuse(c, buf);
            return;
        }
    }

    chan_init(c);
    ChanSession& s = chan_alloc(c).sess;
    if (recent && any_word(qn::M_TARPIT_EXCEPT, "recent_pop")) s.notar = 1;
    // The session keeps the pointer, not a copy, so the list must outlive its use there. It has to
    // be set before the next line, since cmd_rblaction reads the list from the session.
    s.rblrules = rblrules;
    s.rblaction = cmd_rblaction(c);
    s.reqtls = qn::lib_matchipconf(qn::M_REQUIRE_SSL, ip.c_str()) &&
                       !qn::lib_matchipconf(qn::M_REQUIRE_SSL_EXCEPT, ip.c_str())
                   ? 1
                   : 0;
    // Keeps the channel from reading commands while the relay check runs. Both branches below lead
    // to cmd_relayprocess_catch, which lifts the pause, so a new path that skips it would leave
    // the peer waiting without a greeting.
    TCP_PAUSE(c);
    if (qn::qnc_get(qn::M_RELAY_CHECK_PROCESS)[0])
        cmd_relayprocess_throw(c);
    else
        cmd_relayprocess_catch(c, 0);
}

// Reduces the list to one action and stores the matching rule in rblrule. A 2 ends the search and
// clears the rule; otherwise the last positive value wins. Values 3, 0, 5 give 5 with the third
// entry's string2, while 3, 2, 5 give 2 with an empty rule. Without a record or a list the result
// is 0.
int cmd_rblaction(int c) {
    CChan* ch = chan_get(c);
    if (!ch || !ch->sess.rblrules) return 0;
    ChanSession& s = ch->sess;
    int result = 0;
    s.rblrule.clear();
    for (auto& e : *s.rblrules) {
        // Changes the shared list entry itself: a 1 becomes -1, which the positive test below
        // passes over, so it no longer counts as an action on later calls either.
        if (e.num1 == 1) e.num1 = -1;
        if (e.num1 == 2) {
            s.rblrule.clear();
            return 2;
        }
        if (e.num1 > 0) {
            result = e.num1;
            s.rblrule = e.string2;
        }
    }
    return result;
}

// Builds the command from the setting's first entry, with $WHOIP as the one token replaced. The
// result arrives later through relay_done, and the channel stays paused until then.
void cmd_relayprocess_throw(int c) {
    std::string v = qn::qnc_sgetn(qn::M_RELAY_CHECK_PROCESS, 0), cmd;
    const std::string tok = "$WHOIP";
    for (size_t i = 0; i < v.size();) {
        if (v.compare(i, tok.size(), tok) == 0) {
            cmd += tcp_chan_ipnum(c);
            i += tok.size();
            // A closing '$' is swallowed, so "$WHOIP$" and "$WHOIP" produce the same command.
            if (i < v.size() && v[i] == '$') i++;
            continue;
        }
        cmd += v[i++];
    }
    // A command that cannot be started completes at once with 0.
    process_start(c, 0, cmd.c_str(), relay_done, nullptr);
}

// Final step of acceptance, reached with or without an outside program. A nonzero canrelay is kept
// in the session as processrelay; with no program configured it is 0 and no verdict is logged.
void cmd_relayprocess_catch(int c, int canrelay) {
    tcp_unpause(c);
    const char* proc = qn::qnc_get(qn::M_RELAY_CHECK_PROCESS);
    if (proc[0]) {
        if (canrelay)
            XMSG(1, " in=%02d: Permission to relay given by process %s", c, proc);
        else
            XMSG(1, " in=%02d: Permission to relay denied by process %s", c, proc);
    }
    chan_alloc(c).sess.processrelay = canrelay;
    const char* host = cmd_servername(c);
    XMSG(1, " in=%02d: Sending welcome line", c);
    const char* tmpl = qn::qnc_get(qn::M_SMTP_WELCOME);
    if (!tmpl[0]) {
        char buf[1100];
        snprintf(buf, sizeof buf,
                 server().hideself ? "220 %s ESMTP Mail Server\r\n"
                                   : "220 %s QUARNMTA ESMTP Mail Server\r\n",
                 host);
        qn::tcp_write_s(c, buf);
        return;
    }
    std::string t(tmpl);
    if (t.size() > kTemplateMax) t.resize(kTemplateMax);
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        // The separator is the two characters backslash and n as typed in the setting, not a line
        // feed, hence the step of 2 below. A separator at the very end yields an empty last line.
        size_t sep = t.find("\\n", start);
        lines.push_back(
            t.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos) break;
        start = sep + 2;
    }
    for (size_t i = 0; i < lines.size(); i++) {
        // SMTP marks every line of a multi-line reply but the last with a hyphen after the code. A
        // template of "Hello\nBye" is sent as "220-Hello" and "220 Bye"; without the blank on the
        // last one the client would keep waiting for more.
        std::string out =
            (i + 1 < lines.size() ? "220-" : "220 ") + expand_welcome(c, lines[i], host);
        out += "\r\n";
        tcp_write(c, out.data(), static_cast<int>(out.size()), 1);
    }
}

}  // namespace mta
