// dispatch.cpp - the verb table of the POP3 server and the continuation of
// long answers.
//
// Owns the session records (one per channel), the capability list, the
// count of open bin files and the table of verbs: each row names a verb,
// the session states it is valid in and its handler.  The verbs valid in
// every state (CAPA, STLS, NOOP, XTRAUTH, ZODIROVUZUDU) come first; then
// the row for the session's state, else the state's refusal.
#include "quarnbox/dispatch.h"

#include <sys/random.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conf/qnconf.h"
#include "quarnbox/folder.h"
#include "quarnbox/listing.h"
#include "quarnbox/log.h"
#include "quarnbox/login.h"
#include "quarnbox/manager.h"
#include "quarnbox/quit.h"
#include "quarnbox/retr.h"
#include "quarnbox/tcp.h"
#include "shared/clock.h"
#include "shared/profile.h"
#include "shared/text.h"
#include "store/auth.h"
#include "store/session.h"
#include "store/strutil.h"

namespace pop {

namespace {

using store::pop3chan;
using namespace store;  // the S_ and I_ values

// The null at the end is what stops the loop in cmd_capa, so new words go in front of it.
const char* const kCapabilities[] = {"TOP", "USER", "UIDL", nullptr};

// Profiling slots of the handlers.
constexpr int PF_USER = 3, PF_PASS = 4, PF_RETR = 5, PF_QUIT = 6, PF_STAT = 27, PF_LIST = 28,
              PF_APOP = 29, PF_DELE = 32;

// One record for each channel number, in a fixed array: a reference from pchan stays valid while a
// handler runs, even across tcp_close. nbinf is kept by differences (bin_bookkeeping) and can
// drift from the real number of open files, which pchan_nopen and pchan_nbinf_reset put right.
struct DispatchUnit {
    std::array<pop3chan, MAX_CHANS> sessions;
    int nbinf = 0;  // estimate of the sessions with an open bin file
};

DispatchUnit& D() {
    static DispatchUnit u;
    return u;
}

// Turns a state into one bit, so a row can name several states in one word and do_cmd tests
// membership with a single AND. AUTH | TRANS, for instance, has three bits set. It holds only
// while the state values are smaller than the number of bits in an unsigned.
constexpr unsigned bit(SessState s) { return 1u << static_cast<unsigned>(s); }
constexpr unsigned AUTH = bit(S_AUTH1) | bit(S_AUTH2);
constexpr unsigned TRANS = bit(S_TRANS);

using handler = void (*)(int c, const char* args);

struct Verb {
    const char* name;
    unsigned states;
    handler fn;
    int slot;  // profiling slot, -1 none
};

void v_quit(int c, const char*) { cmd_quit(c); }

// isapop is cleared first because an earlier APOP on this channel may have left it at 1, and
// cmd_user works on the same record. USER is also valid inside a transaction: cmd_quit2 then deals
// with the old session before cmd_user starts the new login.
void v_user(int c, const char* args) {
    pop3chan& p = pchan(c);
    p.isapop = 0;
    if (p.state == S_TRANS) cmd_quit2(c);
    cmd_user(c, args);
}

void v_pass(int c, const char* args) { cmd_pass(c, args); }

// Runs USER and PASS in one go: the first word goes to cmd_user, the second to cmd_pass as if it
// were the password. An APOP that arrives after USER puts the session back to S_AUTH1, so the
// login starts over with the name given here.
void v_apop(int c, const char* args) {
    pop3chan& p = pchan(c);
    if (p.state == S_AUTH2) {
        log_debug("While waiting for password got APOP auth {%d}{%s}", c, args);
        p.state = S_AUTH1;
    }
    const int method = store::auth_method_id();
    // APOP needs the secret in clear: the external processes hold it, and
    // the built-in word is in the settings.
    if (!qn::qnc_true(qn::C_APOP_ENABLE) || (method != 4 && method != 0)) {
        tcp_write_t(c, "-ERR Authentication method APOP not supported");
        if (!qn::qnc_true(qn::C_APOP_ENABLE))
            log_info("APOP command not enabled,%s false.", qn::qnc_name(qn::C_APOP_ENABLE));
        else
            log_error("Rejecting APOP request when %s true - not using External Authentication!",
                      qn::qnc_name(qn::C_APOP_ENABLE));
        return;
    }
    // Set before cmd_user and cmd_pass run, since both get only the channel and a text and can
    // learn from the record alone that this is APOP.
    p.isapop = 1;
    // get_nextword is given a writable buffer, so args is copied first. The rest is copied into a
    // string of its own before the second call reuses the pointer: "bob 1a2b" gives the user "bob"
    // and the digest "1a2b". A missing digest becomes an empty word.
    std::string line(args);
    char* rest = nullptr;
    std::string user = store::get_nextword(line.data(), &rest);
    std::string tail = rest ? rest : "";
    std::string digest = store::get_nextword(tail.data(), &rest);
    log_debug("APOP authorisation, channel = %d,user = {%s}, isapop = %d", c, user.c_str(),
              p.isapop);
    cmd_user(c, user.c_str());
    // cmd_user moves the session to S_AUTH2 when a password may follow. In any other state the
    // digest is not tried, and nothing more is answered here.
    if (p.state != S_AUTH2) return;
    log_debug("apop check, chan = %d, digest = {%s}", c, digest.c_str());
    if (p.isapop) {
        // The APOP row has slot -1, so run() does not time it. Only the password step is measured,
        // without the name handling before it.
        qn::pf_start(PF_APOP);
        cmd_pass(c, digest.c_str());
        qn::pf_end(PF_APOP);
    } else {
        tcp_write_t(c, "-ERR apop Fatal error not logged in");
        log_error("-ERR Fatal error not logged in - got to apop check illegally!");
    }
}

void v_auth(int c, const char* args) {
    if (pchan(c).state != S_AUTH1) {
        tcp_write_t(c, "-ERR Invalid command not logged in");
        log_info("Unknown auth command  %s  received", "AUTH");
        return;
    }
    tcp_write_t(c, "-ERR Authentication method %s not supported", args);
    log_debug("AUTH command %s  not supported", args);
}

// clean is cleared before the handler runs, so it is down whatever the handler answers. DELE, RETR
// and TOP do the same, while STAT, LIST, UIDL, LAST and RSET leave it as it was.
void v_ravoruvid(int c, const char* args) {
    pchan(c).clean = 0;
    cmd_ravoruvid(c, args);
}
void v_stat(int c, const char*) { cmd_stat(c); }
void v_list(int c, const char* args) { cmd_list(c, args); }
void v_uidl(int c, const char* args) { cmd_uidl(c, args); }
void v_last(int c, const char*) { cmd_last(c); }
void v_rset(int c, const char*) { cmd_rset(c); }
void v_dele(int c, const char* args) {
    pchan(c).clean = 0;
    cmd_dele(c, args);
}
void v_retr(int c, const char* args) {
    pchan(c).clean = 0;
    cmd_retr(c, args);
}
void v_top(int c, const char* args) {
    pchan(c).clean = 0;
    cmd_top(c, args);
}

// Searched from the top for an exact match, so names must be in upper case, as do_cmd makes the
// client's word. The states column alone decides where a verb is accepted: PASS is found in
// S_TRANS too, but its mask lacks that bit and the client gets the refusal.
const Verb kVerbs[] = {
    {"QUIT", AUTH | TRANS, v_quit, PF_QUIT},
    {"USER", AUTH | TRANS, v_user, PF_USER},
    {"PASS", bit(S_AUTH2), v_pass, PF_PASS},
    {"APOP", AUTH, v_apop, -1},
    {"AUTH", bit(S_AUTH1), v_auth, -1},
    {"RAVORUVID", TRANS, v_ravoruvid, -1},
    {"STAT", TRANS, v_stat, PF_STAT},
    {"LIST", TRANS, v_list, PF_LIST},
    {"UIDL", TRANS, v_uidl, -1},
    {"LAST", TRANS, v_last, -1},
    {"RSET", TRANS, v_rset, -1},
    {"DELE", TRANS, v_dele, PF_DELE},
    {"RETR", TRANS, v_retr, PF_RETR},
    {"TOP", TRANS, v_top, -1},
};

// Only known_verb reads this list. do_cmd compares these verbs by itself before it looks at the
// table, so a verb for every state has to be entered in both places.
const char* const kEveryState[] = {"CAPA", "STLS", "NOOP", "XTRAUTH", "ZODIROVUZUDU"};

const Verb* find_verb(std::string_view v) {
    for (const Verb& row : kVerbs)
        if (v == row.name) return &row;
    return nullptr;
}

// A challenge no one can guess: the system's random source.
int new_token() {
    unsigned int r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        long long sec = 0;
        long usec = 0;
        qn::clock_read(sec, usec);
        r = static_cast<unsigned>(sec * 1000003 + usec) ^ static_cast<unsigned>(std::rand());
    }
    // The mask keeps the value from being negative and the low bit keeps it from being zero: a
    // random 0 becomes 1 and 6 becomes 7.
    return static_cast<int>(r & 0x7fffffff) | 1;
}

void run(const Verb& v, int c, const char* args) {
    if (v.slot >= 0) qn::pf_start(v.slot);
    v.fn(c, args);
    if (v.slot >= 0) qn::pf_end(v.slot);
}

// Compares whether the session had a bin file open before the command and after it, and reports
// the change only. A handler that closes one bin and opens another leaves the count alone. It must
// run after the handler, with before taken ahead of it.
void bin_bookkeeping(int c, bool before) {
    const bool now = static_cast<bool>(pchan(c).binf);
    if (!before && now) pchan_nopen(1);
    if (before && !now) pchan_nopen(-1);
}

}  // namespace

store::pop3chan& pchan(int c) {
    if (c < 0 || c >= MAX_CHANS) tcp_badchan(c);
    return D().sessions[static_cast<std::size_t>(c)];
}

void init_pchan(int c) { store::cmd_init_pchan(pchan(c)); }

// Only the lower end is checked: 1 gives 0, while 0 and negative numbers give -1. The caller still
// has to compare the index with the number of messages.
int db_lookup(int number) { return number < 1 ? -1 : number - 1; }

bool known_verb(std::string_view verb) {
    for (const char* v : kEveryState)
        if (verb == v) return true;
    return find_verb(verb) != nullptr;
}

void cmd_capa(int c) {
    tcp_write_s(c, "+OK Capability list follows");
    for (int i = 0; kCapabilities[i]; ++i) tcp_write_s(c, "%s", kCapabilities[i]);
    tcp_write_s(c, ".");
}

void cmd_starttls(int c) {
    if (pchan(c).allow_ssl)
        tcp_write_s(c, "-ERR Command STLS not implemented");
    else
        tcp_write_s(c, "-ERR not permitted for current user");
}

// Carries one command line through fixed stages: cut and split, log, QUIT outside a session, the
// secure-login filter, the verbs of every state, then the table. The state is read once at the
// start, so the choice of table row and refusal rests on the state the line arrived in, even if a
// handler changes it.
void do_cmd(int c, const char* text) {
    pop3chan& p = pchan(c);
    const SessState state = p.state;
    const bool binf_before = static_cast<bool>(p.binf);
    qn::qnc_set_did(p.did);

    // At most kCmdMax characters, without trailing blanks.
    char line[kCmdMax + 1];
    qn::ncpy(line, text ? text : "", kCmdMax);
    std::size_t n = std::strlen(line);
    while (n > 0 && line[n - 1] == ' ') line[--n] = 0;
    char* rest = nullptr;
    char* verb = store::get_nextword(line, &rest);
    // The verb is raised to upper case in place, inside line. args points into the same local
    // buffer, so a handler that needs its text after returning must copy it.
    for (char* q = verb; *q; ++q) *q = qn::ascii_upper(*q);
    const char* args = rest ? rest : "";

    if (log_data(D_TRUE)) {
        if (std::strcmp(verb, "PASS") == 0) {
            log_info("%s -> PASS xxxxxx", p.user.c_str());
        } else if (std::strcmp(verb, "ZODIROVUZUDU") == 0) {
            // The first argument is masked and what follows it is kept: "ZODIROVUZUDU abc def" is
            // logged as "ZODIROVUZUDU xxxxxx def". The blank before the tail belongs to the tail.
            std::string a(args);
            const std::size_t s = a.find_first_not_of(" \t");
            const std::size_t e = s == std::string::npos ? s : a.find_first_of(" \t", s);
            const std::string tail = e == std::string::npos ? "" : a.substr(e);
            log_info("%s -> %s xxxxxx%s", p.user.c_str(), verb, tail.c_str());
        } else {
            log_info("%s -> %s %s", p.user.c_str(), verb, args);
        }
    }
    const long long t0 = qn::clock_ms();

    // In S_AUTH2 and the waiting states QUIT ends the connection at once, without cmd_quit. The
    // path returns early, so it has to set the did of the settings back to 0 itself.
    if (std::strcmp(verb, "QUIT") == 0 && state != S_AUTH1 && state != S_TRANS) {
        tcp_write_s(c, "+OK");
        log_info("Recieved QUIT from ip=%s while not in transaction state disconnecting...",
                 tcp_ip_num(c));
        p.state = S_IDLE;
        p.did = 0;
        tcp_close(c);
        qn::qnc_set_did(0);
        return;
    }

    bool done = false;
    // With require_ssl set, only the five verbs named here go on. Even CAPA and NOOP are refused,
    // because the test comes before the verbs of every state.
    if (p.require_ssl == 1 && std::strcmp(verb, "ZODIROVUZUDU") != 0 &&
        std::strcmp(verb, "USER") != 0 && std::strcmp(verb, "XTRAUTH") != 0 &&
        std::strcmp(verb, "QUIT") != 0 && std::strcmp(verb, "STLS") != 0) {
        tcp_write_s(c, "-ERR Only secure authentication allowed");
        done = true;
    }
    if (!done) {
        done = true;
        if (std::strcmp(verb, "CAPA") == 0) {
            cmd_capa(c);
        } else if (std::strcmp(verb, "STLS") == 0) {
            cmd_starttls(c);
        } else if (std::strcmp(verb, "NOOP") == 0) {
            tcp_write_s(c, "+OK");
        } else if (std::strcmp(verb, "XTRAUTH") == 0) {
            p.token = new_token();
            tcp_write_s(c, "token %d", p.token);
        } else if (std::strcmp(verb, "ZODIROVUZUDU") == 0) {
            cmd_zodirovuzudu(c, args, 0);
        } else {
            done = false;
        }
    }
    // The row may be null for an unknown word, so each branch tests it before its mask. An unknown
    // verb and a known one in the wrong state get the same answer.
    if (!done) {
        const Verb* v = find_verb(verb);
        switch (state) {
            case S_AUTH1:
            case S_AUTH2:
                if (v && (v->states & bit(state))) {
                    run(*v, c, args);
                } else {
                    tcp_write_t(c, "-ERR Invalid command not logged in");
                    log_info("Unknown auth command  %s  received", verb);
                }
                break;
            case S_TRANS:
                if (v && (v->states & TRANS)) {
                    run(*v, c, args);
                } else {
                    tcp_write_t(c, "-ERR Invalid command");
                    log_info("Unknown transaction command  %s  received", verb);
                }
                break;
            case S_UPDATE:
                tcp_write_t(c, "-ERR no commands valid after quit");
                break;
            default:
                // Waiting for a slave or a lock, or no session: no reply.
                break;
        }
    }

    const long long took = qn::clock_ms() - t0;
    if (took > 2000)
        log_debug("Command: %s took %2.3f seconds", verb, static_cast<double>(took) / 1000.0);
    bin_bookkeeping(c, binf_before);
    // Comes after the handler and the bin count, so the command's own answer goes out before the
    // session is ended. Outside S_TRANS the mark has no effect here.
    if (p.corruption == 1 && p.state == S_TRANS) cmd_quit(c);
    qn::qnc_set_did(0);
}

void tcp_incmd(int c) {
    pop3chan& p = pchan(c);
    const bool binf_before = static_cast<bool>(p.binf);
    switch (p.incmd) {
        case I_RETR:
            cmd_retr_chunk(c);
            break;
        case I_LIST:
            cmd_list_cont(c);
            break;
        case I_UIDL:
            cmd_uidl_cont(c);
            break;
        case I_PASS:
            if (p.state == S_LCKWAIT) {
                log_debug("trying lock check for %s again", p.user.c_str());
                // other_checks decides how the waiting login goes on: 0 returns it to the password
                // stage, 1 opens the transaction, -1 leaves it waiting for a slave with nothing to
                // continue. Any other value keeps incmd at I_PASS, so the lock is tried again on
                // the next call.
                const int r = other_checks(c, 1);
                switch (r) {
                    case 0:
                        tcp_set_state(c, T_NEXTCMD);
                        p.state = S_AUTH2;
                        p.incmd = I_NONE;
                        break;
                    case 1:
                        tcp_set_state(c, T_NEXTCMD);
                        p.state = S_TRANS;
                        p.incmd = I_NONE;
                        break;
                    case -1:
                        tcp_set_state(c, T_INCMD);
                        p.state = S_SLVWAIT;
                        p.incmd = I_NONE;
                        break;
                    default:
                        tcp_set_state(c, T_INCMD);
                        p.state = S_LCKWAIT;
                        break;
                }
            }
            break;
        default:
            break;
    }
    bin_bookkeeping(c, binf_before);
}

// Does nothing more while the count stays from 0 to 79. When it reaches 80, or drops below 0 and
// so has proved wrong, the bin files of all sessions are closed, including the one just opened,
// and counting restarts at 0. Code that reads a bin therefore cannot count on binf still being
// open from an earlier command.
void pchan_nopen(int delta) {
    DispatchUnit& u = D();
    u.nbinf += delta;
    if (u.nbinf >= 0 && u.nbinf < kBinfRecount) return;
    const int real = pchan_nbinf();
    if (real != u.nbinf) log_debug("Handle BINF Count wrong %d!=%d", real, u.nbinf);
    int closed = 0;
    for (pop3chan& p : u.sessions)
        if (p.binf) {
            p.binf.close();
            ++closed;
        }
    log_debug("Closed %d binf handles\n", closed);
    u.nbinf = 0;
}

int pchan_nbinf() {
    int n = 0;
    for (const pop3chan& p : D().sessions) n += static_cast<bool>(p.binf);
    return n;
}

int pchan_nbinf2() { return D().nbinf; }
void pchan_nbinf_reset() { D().nbinf = pchan_nbinf(); }

void dispatch_reset_for_test() {
    for (pop3chan& p : D().sessions) store::cmd_init_pchan(p);
    D().nbinf = 0;
}

}  // namespace pop
