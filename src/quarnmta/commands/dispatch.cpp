// dispatch.cpp - command lines of the command phase.
//
// Every line an inbound connection sends while it is in the command phase
// comes to cmd_do: the continuation lines of a running AUTH exchange go to
// the AUTH steps, every other line is split into a verb and up to four
// parameters, logged (credentials masked), checked against the
// administrator's drop rules and run from the verb table below.  Each row
// names the verb, the state check that must pass before the verb runs (a
// check sends its own refusal) and the handler.  Verbs whose units are not
// built yet call their units all the same; the units' stand-ins answer them
// as verbs the server does not know.
//
// The unit also counts bad commands (bad_commands closes the connection).
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/match.h"
#include "common/strings.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/auth.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/control.h"
#include "quarnmta/commands/data.h"
#include "quarnmta/commands/etrn.h"
#include "quarnmta/commands/rcpt.h"
#include "quarnmta/engine/tcp.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_CMD;

// One split command line.
struct Command {
    std::string verb;  // lower case
    std::string p1, p2, p3, p4;
};

// How a command line is written to the log.
enum LogMask {
    LOG_PLAIN = 0,
    LOG_HIDE_P1P2,  // AUTH: the mechanism's answer may carry a password
    LOG_HIDE_P1,    // XQUARNCTL: the password or its challenge answer
};

using Handler = void (*)(int c, const Command& cmd);
using Check = int (*)(int c);

struct Verb {
    const char* name;
    LogMask log;
    Check check;  // nullptr: the verb has no state check
    Handler run;
};

void not_recognised(int c, const Command& cmd) { cmd_notrecognised(c, cmd.verb.c_str()); }

void not_implemented(int c, const Command&) {
    qn::tcp_write_s(c, "502 This command is not implemented\r\n");
}

void run_mail(int c, const Command& m) {
    cmd_mail(c, m.p1.c_str(), m.p2.c_str(), m.p3.c_str(), m.p4.c_str());
}

// The verbs in the order they are compared.
const Verb kVerbs[] = {
    {"noop", LOG_PLAIN, nullptr, [](int c, const Command&) { cmd_noop(c); }},
    {"ehlo", LOG_PLAIN, nullptr, [](int c, const Command& m) { cmd_ehlo(c, m.p1.c_str()); }},
    {"quit", LOG_PLAIN, nullptr, [](int c, const Command&) { cmd_quit(c); }},
    {"auth", LOG_HIDE_P1P2, nullptr,
     [](int c, const Command& m) { cmd_auth(c, m.p1.c_str(), m.p2.c_str(), m.p3.c_str()); }},
    {"helo", LOG_PLAIN, nullptr, [](int c, const Command& m) { cmd_helo(c, m.p1.c_str()); }},
    {"etrn", LOG_PLAIN, nullptr, [](int c, const Command& m) { cmd_etrn(c, m.p1.c_str()); }},
    {"help", LOG_PLAIN, nullptr, [](int c, const Command& m) { cmd_help(c, m.p1.c_str()); }},
    {"starttls", LOG_PLAIN, nullptr, [](int c, const Command&) { cmd_starttls(c); }},
    {"etrnx", LOG_PLAIN, nullptr, [](int c, const Command&) { cmd_etrnx(c); }},
    {"mail", LOG_PLAIN, cmd_mail_ready, run_mail},
    {"rcpt", LOG_PLAIN, nullptr,
     [](int c, const Command& m) {
         cmd_rcpt(c, m.p1.c_str(), m.p2.c_str(), m.p3.c_str(), m.p4.c_str());
     }},
    {"rset", LOG_PLAIN, nullptr, [](int c, const Command&) { cmd_rset(c); }},
    {"send", LOG_PLAIN, nullptr, not_implemented},
    {"soml", LOG_PLAIN, cmd_mail_ready, run_mail},
    {"saml", LOG_PLAIN, cmd_mail_ready, run_mail},
    {"vrfy", LOG_PLAIN, nullptr, [](int c, const Command& m) { cmd_vrfy(c, m.p1.c_str()); }},
    {"expn", LOG_PLAIN, nullptr, not_implemented},
    {"turn", LOG_PLAIN, nullptr, [](int c, const Command&) { cmd_turn(c); }},
    {"data", LOG_PLAIN, nullptr, [](int c, const Command&) { cmd_data(c); }},
    {"xquarnctl", LOG_HIDE_P1, nullptr,
     [](int c, const Command& m) {
         cmd_quarnctl(c, m.p1.c_str(), m.p2.c_str(), m.p3.c_str(), m.p4.c_str());
     }},
    {"xtrauth", LOG_PLAIN, nullptr, [](int c, const Command&) { cmd_xtrauth(c); }},
};

const Verb* find_verb(const std::string& verb) {
    for (const Verb& v : kVerbs)
        if (verb == v.name) return &v;
    return nullptr;
}

// A continuation line of a running AUTH exchange (user name, password or
// CRAM-MD5 digest) goes to its AUTH step: true when it was one.
bool auth_continue(int c, AuthState state, const char* line) {
    switch (state) {
        case AUTH_REQNAME:
            cmd_authgotuser(c, line);
            return true;
        case AUTH_REQPASS:
            cmd_authgotpass(c, line);
            return true;
        case AUTH_REQCRAM:
            cmd_authgotcram(c, line);
            return true;
        case AUTH_NONE:
        case AUTH_SUCCESS:
        case AUTH_RLYSUCCESS:
        case AUTH_NORLYSUCCESS:
            return false;
    }
    return false;
}

std::string param(const char* word) {
    std::string s = word ? word : "";
    if (s.size() > kCmdParamMax) s.resize(kCmdParamMax);
    return s;
}

// Words as cmd_do reads them: the verb, p1 (joined with the next word when
// it ends in ':'), p2, p3, and p4 with every further word after a blank.
Command split_command(char** words, int n) {
    Command m;
    m.verb = words[0];
    qn::strlwr(m.verb);
    int i = 1;
    if (i < n) {
        std::string p1 = words[i++];
        if (!p1.empty() && p1.back() == ':' && i < n) p1 += words[i++];
        m.p1 = param(p1.c_str());
    }
    if (i < n) m.p2 = param(words[i++]);
    if (i < n) m.p3 = param(words[i++]);
    if (i < n) {
        std::string p4 = words[i++];
        while (i < n) {
            p4 += ' ';
            p4 += words[i++];
        }
        m.p4 = param(p4.c_str());
    }
    return m;
}

void log_command(int c, const CChan& ch, const Command& m, LogMask mask) {
    const char* ip = tcp_chan_ipnum(c);
    const char* v = m.verb.c_str();
    const char* p1 = m.p1.c_str();
    const char* p2 = m.p2.c_str();
    const char* p3 = m.p3.c_str();
    const char* p4 = m.p4.c_str();
    const bool helo = !ch.sess.domain.empty();
    const char* dom = ch.sess.domain.c_str();
    switch (mask) {
        case LOG_HIDE_P1P2:
            if (helo)
                XMSG(4, " in=%02d: Command from domain %s [%s]: %s xxxx xxxx %s %s", c, dom, ip, v,
                     p3, p4);
            else
                XMSG(4, " in=%02d: Command from domain %s: %s xxxx xxxx %s %s", c, ip, v, p3, p4);
            return;
        case LOG_HIDE_P1:
            p1 = "xxxx";
            if (ctl_hidden_args(m.p2) & CTL_HIDE_P3 && *p3) p3 = "xxxx";
            if (ctl_hidden_args(m.p2) & CTL_HIDE_P4 && *p4) p4 = "xxxx";
            break;
        case LOG_PLAIN:
            break;
    }
    if (helo)
        XMSG(4, " in=%02d: Command from domain %s [%s]: %s %s %s %s %s", c, dom, ip, v, p1, p2, p3,
             p4);
    else
        XMSG(4, " in=%02d: Command from domain %s: %s %s %s %s %s", c, ip, v, p1, p2, p3, p4);
}

// The administrator's drop rules: "verb wildcard" values of drop_connection.
bool drop_requested(int c, const Command& m) {
    int n = qn::qnc_n(qn::M_DROP_CONNECTION);
    for (int i = 0; i < n; i++) {
        std::string rule = qn::qnc_sgetn(qn::M_DROP_CONNECTION, i);
        size_t b = rule.find(' ');
        if (b == std::string::npos) continue;
        std::string verb = rule.substr(0, b), wild = rule.substr(b + 1);
        if (wild.empty()) continue;
        if (verb != "*" && strcasecmp(verb.c_str(), m.verb.c_str()) != 0) continue;
        if (!qn::match_wild_s(wild, m.p1)) continue;
        XMSG(4, " in=%02d: Sysadmin requested drop for '%s %s'", c, m.verb.c_str(), m.p1.c_str());
        tcp_close(c);
        return true;
    }
    return false;
}

void dispatch(int c, const Command& m) {
    const Verb* v = find_verb(m.verb);
    if (!v) {
        not_recognised(c, m);
        return;
    }
    if (v->check && !v->check(c)) return;
    v->run(c, m);
}

}  // namespace

void cmd_addbadcom(int c) {
    CChan& ch = chan_alloc(c);
    ch.sess.badcoms++;
    const char* v = qn::qnc_get(qn::M_BAD_COMMANDS);
    if (v[0] && ch.sess.badcoms > atoi(v)) tcp_close(c);
}

void cmd_notrecognised(int c, const char* verb) {
    qn::tcp_printf(c, "500 Command %s not recognised\r\n", qn::printable(verb ? verb : "").c_str());
    cmd_addbadcom(c);
}

void cmd_do(int c, const char* line) {
    CChan& ch = chan_alloc(c);
    if (!line) line = "";
    const bool has_blank = strchr(line, ' ') != nullptr;
    if (!has_blank && strcasecmp(line, "quit") != 0 && auth_continue(c, ch.auth.authstate, line))
        return;
    if (ch.auth.authstate == AUTH_REQNAME || ch.auth.authstate == AUTH_REQPASS) {
        XMSG(2, " in=%02d: Out of step command during AUTH LOGIN. Resetting auth state", c);
        ch.auth.authstate = AUTH_NONE;
        ch.auth.authname.clear();
    }

    std::vector<char> buf(line, line + strlen(line) + 1);
    char* words[kCmdSplitRoom];
    int n = qn::cmd_split(buf.data(), words, kCmdSplitRoom);
    if (n <= 0) return;
    Command m = split_command(words, n);
    const Verb* v = find_verb(m.verb);
    log_command(c, ch, m, v ? v->log : LOG_PLAIN);
    if (m.verb.find("\"\"") != std::string::npos) {
        qn::tcp_printf(c, "501 Command %s has bad parameter\r\n", qn::printable(m.verb).c_str());
        return;
    }
    if (drop_requested(c, m)) return;
    dispatch(c, m);
}

bool cmd_maskcontrol(const char* line, std::string& masked) {
    if (!line) return false;
    const char* v = line;
    while (*v == ' ' || *v == '\t') ++v;
    if (strncasecmp(v, "xquarnctl", 9) != 0) return false;
    std::vector<char> buf(line, line + strlen(line) + 1);
    char* words[kCmdSplitRoom];
    const int n = qn::cmd_split(buf.data(), words, kCmdSplitRoom);
    if (n <= 0) return false;
    const Command m = split_command(words, n);
    if (m.verb != "xquarnctl") return false;
    const int hide = ctl_hidden_args(m.p2);
    masked = "xquarnctl xxxx";
    for (const std::string* p : {&m.p2, &m.p3, &m.p4}) {
        if (p->empty()) break;
        const bool secret =
            (p == &m.p3 && (hide & CTL_HIDE_P3)) || (p == &m.p4 && (hide & CTL_HIDE_P4));
        masked += ' ';
        masked += secret ? "xxxx" : *p;
    }
    return true;
}

void cmd_function(int c, const char* verb, const char* p1, const char* p2, const char* p3,
                  const char* p4) {
    Command m;
    m.verb = verb ? verb : "";
    m.p1 = param(p1);
    m.p2 = param(p2);
    m.p3 = param(p3);
    m.p4 = param(p4);
    dispatch(c, m);
}

}  // namespace mta
