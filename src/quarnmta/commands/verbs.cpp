// verbs.cpp - the SMTP verbs that need no other unit.
//
// HELO and EHLO name the client once per connection (each starts with a
// full reset of the connection record and asks the recent-login test for
// the peer), EHLO lists the service extensions the settings call for,
// HELP answers its fixed topic texts, RSET forgets the message transaction
// but keeps the HELO name and the AUTH state, QUIT says goodbye and closes,
// VRFY answers by fake_verify, and NOOP, STARTTLS and TURN give their fixed
// replies.  The dispatch table of dispatch.cpp calls these.
#include <strings.h>

#include <cstring>
#include <string>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/monitor.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/vrfy.h"
#include "quarnmta/engine/server.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/tcp.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;
constexpr size_t kEhloReplyMax = 4095;  // the EHLO reply is built in 4096 bytes

bool any_word(int id, const char* word) {
    int n = qn::qnc_n(id);
    for (int i = 0; i < n; i++)
        if (strcasecmp(qn::qnc_sgetn(id, i), word) == 0) return true;
    return false;
}

std::string lower(const char* text) {
    std::string s = text;
    return qn::strlwr(s);
}

// Whether auth_hide hides the AUTH keyword from this peer.
bool auth_hidden(int c, const CChan& ch) {
    const char* ip = tcp_chan_ipnum(c);
    bool seen_fwd = false;
    int n = qn::qnc_n(qn::M_AUTH_HIDE);
    bool hide = false;
    for (int i = 0; i < n; i++) {
        const char* v = qn::qnc_sgetn(qn::M_AUTH_HIDE, i);
        if (strcasecmp(v, "recentpop") == 0 || strcasecmp(v, "recent_pop") == 0) {
            if (ch.sess.recentpop) return true;
            continue;
        }
        if (!seen_fwd && strcasecmp(v, "forwardfromip") == 0) {
            seen_fwd = true;
            if (qn::lib_matchipconf(qn::M_FORWARD_FROM_IP, ip)) return true;
            continue;
        }
        if (v[0] && qn::lib_matchip(v, ip)) hide = true;
    }
    return hide;
}

// The keyword lines of the EHLO reply, the last one ending it.
std::string ehlo_keywords(int c, const CChan& ch) {
    std::string k = "250-ETRN\r\n250-DSN\r\n250-XSELF\r\n";
    if (qn::qnc_true(qn::M_SHOW_8BITMIME) || any_word(qn::M_SHOW_EHLO, "8bit"))
        k += "250-8BITMIME\r\n";
    if (any_word(qn::M_SHOW_EHLO, "vrfy")) k += "250-VRFY\r\n";
    if ((qn::qnc_get(qn::M_AUTH_ALLOW)[0] || any_word(qn::M_SHOW_EHLO, "auth")) &&
        !auth_hidden(c, ch)) {
        k += "250-AUTH";
        if (qn::qnc_true(qn::M_SHOW_CRAM_MD5)) k += " CRAM-MD5";
        k += " LOGIN PLAIN\r\n";
    }
    const long long size = cmd_maxmsgsize();
    if (qn::qnc_true(qn::M_SHOW_SIZE) && size > 0) k += "250-SIZE " + std::to_string(size) + "\r\n";
    k += "250 HELP\r\n";
    return k;
}

// The greeting text after "250 " or "250-": the peer's reverse name is added
// when it differs from the name it gave.
std::string hello_text(int c, const std::string& server, const std::string& given) {
    std::string t = server + ". Hello " + qn::printable(given);
    const char* real = tcp_realname(c);
    if (given != real) t += std::string(" (") + real + ")";
    return t;
}

// The start of HELO and EHLO once the name is known: full reset, the
// recent-login test, the name kept in lower case.
void take_name(int c, const std::string& name) {
    chan_clear(c, 0, __LINE__);
    CChan& ch = chan_alloc(c);
    ch.sess.recentpop = cmd_recentpop(c, tcp_chan_ipnum(c));
    ch.sess.domain = lower(name.c_str());
}

// The message transaction is over without a message: counted as abandoned
// when MAIL had counted it as received.
void count_abandoned(int c, CChan& ch) {
    if (ch.txn.ctstate > 0) msg_counters().totunk++;
    ch.txn.ctstate = 0;
    if (!ch.txn.revpath.empty() && ch.txn.fwdfirst.empty())
        XMSG(3, " in=%02d: No recipients for message from %s", c, ch.txn.revpath.c_str());
}

struct HelpTopic {
    const char* topic;
    const char* lines;          // each "214-...\r\n"
    const char* neutral_lines;  // with neutral wording, when it differs
};

const HelpTopic kHelp[] = {
    {"",
     "214-Available commands:\r\n"
     "214-    HELO    EHLO    MAIL    RCPT    DATA\r\n"
     "214-    RSET    NOOP    QUIT    HELP    VRFY\r\n"
     "214-    AUTH    ETRN\r\n"
     "214-For information on a specific command, type \"HELP <command>\".\r\n",
     nullptr},
    {"HELO", "214-HELO <hostname>\r\n214-Lets QUARNMTA know who you are.\r\n",
     "214-HELO <hostname>\r\n214-Lets the SMTP server know who you are.\r\n"},
    {"EHLO",
     "214-EHLO <hostname>\r\n"
     "214-Lets QUARNMTA know who you are, and that you are happy with ESMTP.\r\n",
     "214-EHLO <hostname>\r\n"
     "214-Lets the SMTP server know who you are, and that you are happy with ESMTP.\r\n"},
    {"MAIL",
     "214-MAIL FROM:<sender>\r\n"
     "214-Identifies the originator of the current SMTP transaction.\r\n",
     nullptr},
    {"RCPT",
     "214-RCPT TO:<recipient>\r\n"
     "214-Adds the given recipient to the list of destinations for\r\n"
     "214-the current SMTP transaction.\r\n",
     nullptr},
    {"AUTH", "214-AUTH\r\n214-Initiate a SASL authenticated transaction\r\n", nullptr},
    {"DATA",
     "214-DATA\r\n"
     "214-The text following a DATA command will be used as the body of the\r\n"
     "214-message. A single dot will let the server know when it's done.\r\n",
     nullptr},
    {"RSET",
     "214-RSET\r\n"
     "214-Resets the current transaction. All MAIL and RCPT entries will be forgotten.\r\n",
     nullptr},
    {"NOOP", "214-NOOP\r\n214-No operation. Does nothing at all.\r\n", nullptr},
    {"QUIT", "214-QUIT\r\n214-Terminate the connection, aborting any incomplete transactions.\r\n",
     nullptr},
    {"HELP",
     "214-HELP [topic]\r\n"
     "214-Displays help for the given topic, or a topic summary if none is given.\r\n",
     nullptr},
    {"VRFY",
     "214-VRFY <username>\r\n"
     "214-Verifies whether or not a message addressed to <username>\r\n"
     "214-would be delivered locally.\r\n",
     nullptr},
    {"ETRN",
     "214-ETRN <domainname>\r\n"
     "214-Queues any pending messages to <anyuser@domainname>.\r\n",
     nullptr},
};

}  // namespace

void cmd_noop(int c) { qn::tcp_write_s(c, "250 Command NOOP OK\r\n"); }

void cmd_helo(int c, const char* name) {
    CChan& ch = chan_alloc(c);
    const std::string server = cmd_servername(c);
    if (!ch.sess.domain.empty()) {
        XMSG(1, " in=%02d: Got second HELO name", c);
        qn::tcp_printf(c, "503 %s duplicate HELO\r\n", server.c_str());
        return;
    }
    std::string given = name ? name : "";
    if (given.empty()) {
        XMSG(1, " in=%02d: Got blank HELO name", c);
        qn::tcp_printf(c, "251 OK, then. I'll call you %s\r\n", tcp_chan_ipnum(c));
        take_name(c, tcp_chan_ipnum(c));
        return;
    }
    take_name(c, given);
    qn::tcp_write_s(c, "250 " + hello_text(c, server, given) + "\r\n");
}

// A blank EHLO gets the one "250" reply greeting the peer by its address;
// the "251" line of a blank HELO would make two replies to one command.
void cmd_ehlo(int c, const char* name) {
    CChan& ch = chan_alloc(c);
    const std::string server = cmd_servername(c);
    if (!ch.sess.domain.empty()) {
        XMSG(1, " in=%02d: Got second EHLO name", c);
        qn::tcp_printf(c, "503 %s, you've already said EHLO or HELO\r\n",
                       qn::printable(ch.sess.domain).c_str());
        return;
    }
    std::string given = name ? name : "";
    if (given.empty()) {
        XMSG(1, " in=%02d: Got blank EHLO name", c);
        given = tcp_chan_ipnum(c);
    }
    take_name(c, given);
    std::string keywords = ehlo_keywords(c, chan_alloc(c));
    std::string first = hello_text(c, server, given);
    const size_t room = kEhloReplyMax - keywords.size() - 6;  // "250-" and CR LF
    if (first.size() > room) first.resize(room);
    qn::tcp_write_s(c, "250-" + first + "\r\n" + keywords);
}

void cmd_help(int c, const char* topic) {
    std::string t = topic ? topic : "";
    qn::strupr(t);
    for (const HelpTopic& h : kHelp) {
        if (t != h.topic) continue;
        const char* lines = server().hideself && h.neutral_lines ? h.neutral_lines : h.lines;
        qn::tcp_write_s(c, std::string(lines) + "214 OK\r\n");
        return;
    }
    qn::tcp_printf(c, "501 No HELP available for topic \"%s\"\r\n", qn::printable(t).c_str());
}

// The transaction and the message content start afresh; the HELO name, the
// AUTH state and the connection's counters stay.
void cmd_rset(int c) {
    CChan& ch = chan_alloc(c);
    XMSG(1, " in=%02d: Command RSET received", c);
    count_abandoned(c, ch);
    chan_rset(c);
    ch.txn.domvscanskip =
        strcasecmp(qn::qnc_sgetn(qn::M_DOMAIN_VSCAN_COMBINE, 0), "or") == 0 ? 0 : 1;
    qn::tcp_write_s(c, "250 Command RSET OK\r\n");
}

void cmd_quit(int c) {
    CChan& ch = chan_alloc(c);
    count_abandoned(c, ch);
    qn::fail_add("Connection closed:(in) it was told to");
    const std::string server = cmd_servername(c);
    qn::tcp_printf(c, "221 Command QUIT %s Service closing transmission channel to %s\r\n",
                   server.c_str(),
                   ch.sess.domain.empty() ? "<unknown>" : qn::printable(ch.sess.domain).c_str());
    ch.sess.domain.clear();
    tcp_close(c);
}

void cmd_vrfy(int c, const char* user) {
    if (!user) user = "";
    if (qn::qnc_true(qn::C_FAKE_VERIFY)) {
        qn::tcp_printf(c, "250 Command VRFY User %s OK\r\n", qn::printable(user).c_str());
        return;
    }
    const char* how = qn::qnc_sgetn(qn::C_FAKE_VERIFY, 0);
    if (strcasecmp(how, "reject") == 0) {
        qn::tcp_printf(c, "550 Command VRFY User %s not OK\r\n", qn::printable(user).c_str());
    } else if (strcasecmp(how, "stonewall") != 0) {
        user_find(c, user);
    } else {
        qn::tcp_write_s(c, "502 Command VRFY not implemented\r\n");
    }
}

void cmd_starttls(int c) { qn::tcp_write_s(c, "502 Command STARTTLS not implemented\r\n"); }

void cmd_turn(int c) {
    qn::tcp_write_s(c, "502 Command TURN is not implemented, as it presents a security risk\r\n");
}

}  // namespace mta
