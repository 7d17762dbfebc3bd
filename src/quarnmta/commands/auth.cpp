// auth.cpp - SMTP AUTH: the command, the steps of the LOGIN and CRAM-MD5
// exchanges, the password check by the configured method and its
// completion.
//
// The state of an exchange lives in the connection record's AUTH part
// (authstate, authname between the two LOGIN steps, cramid while a CRAM-MD5
// challenge is out, checking while a password check waits), which HELO,
// EHLO and the close replace whole.  A check's answer is taken only while
// the record still waits for it: the request queue of the authentication
// processes drops an answer whose connection was reset or went, and
// cmd_check_done drops one that no check waits for, so a late answer never
// authenticates another session.
//
// What the client sends is bounded where it is decoded (a continuation
// line, and the PLAIN argument, must decode into their buffers whole or are
// refused as undecodable).  Credentials never reach a log line or the
// request queue's listings: user names are logged in printable form,
// passwords and digests not at all, and the copies made here are wiped when
// they are done with.
#include "quarnmta/commands/auth.h"

#include <strings.h>
#include <sys/random.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/maillib.h"
#include "common/match.h"
#include "common/strings.h"
#include "common/sysutil.h"
#include "conf/qnconf.h"
#include "quarnmta/commands/auth_internal.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/userlookup.h"
#include "quarnmta/commands/userlookup_internal.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"
#include "shared/codec.h"
#include "shared/text.h"

namespace mta {

namespace {
constexpr int kLogModule = qn::LM_AUTH;
constexpr const char* kQueueFull = "-DEAD XXX AUTHENT QUEUE FULL";

void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

// Wipes a secret when it goes out of scope, whichever way the function ends.
struct Wiped {
    std::string text;
    ~Wiped() { wipe(text); }
};

void reply(int c, const char* text) { qn::tcp_write_s(c, text); }

bool authenticated(AuthState a) {
    return a == AUTH_SUCCESS || a == AUTH_RLYSUCCESS || a == AUTH_NORLYSUCCESS;
}

// A tarpit_except value "smtp_auth" exempts authenticated sessions.
void maybe_untarpit(CChan& ch) {
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_TARPIT_EXCEPT, i); ++i) {
        if (strcasecmp(v, "smtp_auth") == 0) {
            ch.sess.notar = 1;
            return;
        }
    }
}

// Every byte from 1 to 31 becomes a blank, so that the credential checks
// see (and refuse) what would break the request line; a NUL stays and is
// refused as it is.
void blank_controls(std::string& s) {
    for (char& ch : s)
        if (ch >= 1 && ch <= 31) ch = ' ';
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> words_of(const char* v) {
    std::vector<std::string> out;
    std::string_view s = v ? v : "";
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        if (i >= s.size()) break;
        const size_t e = s.find(' ', i);
        out.emplace_back(s.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i));
        i = e == std::string_view::npos ? s.size() : e;
    }
    return out;
}

// The domain of a user name without one: a vdomain line bound to the
// address the client connected to, or whose suffix the name carries (cut
// off).  Empty when nothing fits.
std::string guess_domain(int c, const std::string& sent, std::string& user) {
    const std::string us = tcp_chan_ipus(c);
    if (us.empty() || us[0] == 'x') return "";
    // A domain block without a prefix counts as a line but reads as none.
    const int n = qn::qnc_n(qn::M_VDOMAIN);
    for (int i = 0; i < n; ++i) {
        const std::vector<std::string> w = words_of(qn::qnc_getn(qn::M_VDOMAIN, i));
        if (w.size() < 4) continue;
        if (w[1][0] >= '0' && w[1][0] <= '9') {
            if (w[1] != us) continue;
            XMSG(1,
                 " in=%02d: Guessed user %s to be %s from %s, based on the IP number they "
                 "connected to",
                 c, qn::printable(sent).c_str(), qn::printable(user).c_str(), w[2].c_str());
            return w[2];
        }
        if (w[1].size() < user.size() && ends_with(user, w[1])) {
            user.resize(user.size() - w[1].size());
            XMSG(1, " in=%02d: Guessed user %s to be %s from %s, based on their suffix", c,
                 qn::printable(sent).c_str(), qn::printable(user).c_str(), w[2].c_str());
            return w[2];
        }
    }
    return "";
}

// The request line of a check for the authentication processes.
std::string check_request(const std::string& user, const std::string& prefixed,
                          const std::string& domain, std::string_view password) {
    const bool preserve = qn::qnc_true(qn::M_PRESERVE_DOMAIN);
    const bool autohost = qn::qnc_true(qn::M_AUTHENT_AUTOHOST);
    std::string who;
    if (qn::qnc_true(qn::M_AUTHENT_DOMAIN) || autohost || preserve) {
        const int cls = qn::lib_isme(domain);
        if (qn::qnc_true(qn::M_AUTHENT_DOMAIN_LEGACY) &&
            (cls == qn::DOM_PRIMARY || cls == qn::DOM_LOCAL))
            who = user;
        else if (cls == qn::DOM_LOCAL && !preserve && !autohost)
            who = user + "@" + qn::lower(qn::lib_domainname());
        else
            who = user + "@" + domain;
    } else {
        who = prefixed;
    }
    std::string req = "check " + who + " ";
    req.append(password);
    return req;
}

// RFC 4954: a continuation line of a single "*" cancels the exchange, which
// the server must refuse with 501.
bool cancelled(int c, CChan& ch, const char* line) {
    if (!line || strcmp(line, "*") != 0) return false;
    XMSG(1, " in=%02d: AUTH cancelled by the client", c);
    reply(c, "501 Command AUTH cancelled\r\n");
    wipe(ch.auth.authname);
    wipe(ch.auth.cramid);
    ch.auth.authstate = AUTH_NONE;
    return true;
}

// The callback of a check queued for the authentication processes.
void check_answer(int c, const char* line) { cmd_check_done(c, line); }

}  // namespace

// --- shared with the tests and the fuzz target ------------------------------------

int auth_fits(std::string_view line, size_t room) {
    size_t data = line.size();
    while (data > 0 && line[data - 1] == '=') --data;
    return room > 0 && data / 4 * 3 + (data % 4 ? data % 4 - 1 : 0) <= room - 1 ? 1 : 0;
}

int auth_decode(std::string_view line, std::string& out, size_t room) {
    wipe(out);
    // The codec stops quietly at a full buffer; an answer that would not fit
    // whole is refused instead of being taken cut.
    if (!auth_fits(line, room)) return 0;
    std::vector<char> buf(room);
    const int n = qn::decode_base64(line, buf);
    if (n >= 0) out.assign(buf.data(), static_cast<size_t>(n));
    explicit_bzero(buf.data(), buf.size());
    return n >= 0 ? 1 : 0;
}

int cram_find_key(int c, std::string& key) {
    wipe(key);
    const CChan* ch = chan_get(c);
    const std::string helo = ch ? ch->sess.domain : "";
    const char* ip = tcp_chan_ipnum(c);
    for (int i = 0; const char* v = qn::qnc_getn(qn::M_CRAM_KEY, i); ++i) {
        const char* b = strchr(v, ' ');
        if (!b) continue;
        const std::string_view pattern(v, static_cast<size_t>(b - v));
        if (qn::lib_matchip(pattern, ip ? ip : "") ||
            (!helo.empty() && qn::lib_matchdom(pattern, helo))) {
            key = b + 1;
            return 1;
        }
    }
    return 0;
}

std::string cram_challenge() {
    std::array<unsigned char, kCramRandomBytes> r{};
    size_t got = 0;
    while (got < r.size()) {
        const ssize_t n = getrandom(r.data() + got, r.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < r.size()) {
        // No random source: the time to the microsecond still makes every
        // challenge of this process a new one.
        long long sec = 0;
        long usec = 0;
        qn::clock_read(sec, usec);
        const qn::Md5Digest d =
            qn::md5_digest(std::to_string(sec) + "." + std::to_string(usec) + "." +
                           std::to_string(getpid()) + "." + std::to_string(got));
        for (size_t i = 0; i < r.size(); ++i) r[i] = d[i % d.size()];
    }
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char u : r) {
        text += hex[u >> 4];
        text += hex[u & 15];
    }
    return text + "." + qn::get_msgid();
}

int cram_digest_matches(std::string_view expected, std::string_view answer) {
    if (answer.size() > kCramDigestLen) answer = answer.substr(0, kCramDigestLen);
    unsigned diff = expected.size() == kCramDigestLen && answer.size() == kCramDigestLen ? 0 : 1;
    for (size_t i = 0; i < kCramDigestLen; ++i) {
        const unsigned char x = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        const unsigned char y = i < answer.size() ? static_cast<unsigned char>(answer[i]) : 0;
        const unsigned char lx = x >= 'A' && x <= 'Z' ? static_cast<unsigned char>(x | 0x20) : x;
        const unsigned char ly = y >= 'A' && y <= 'Z' ? static_cast<unsigned char>(y | 0x20) : y;
        diff |= static_cast<unsigned>(lx ^ ly);
    }
    return diff == 0 ? 1 : 0;
}

AuthState auth_answer_state(std::string_view answer) {
    UserReply r;
    if (!user_reply_split(answer, r)) return AUTH_SUCCESS;
    const std::vector<UserAttr> attrs = user_attrs(r.attrs);
    for (const UserAttr& a : attrs)
        if (a.name == "relay" && a.value == "true") return AUTH_RLYSUCCESS;
    for (const UserAttr& a : attrs)
        if (a.name == "relay" && a.value == "false") return AUTH_NORLYSUCCESS;
    return AUTH_SUCCESS;
}

// --- the command ---------------------------------------------------------------------

void cmd_auth(int c, const char* mechanism, const char* initial, const char*) {
    ASSERTCHAN(c);
    CChan& ch = chan_alloc(c);
    const std::string mech = mechanism ? mechanism : "";
    const std::string init = initial ? initial : "";
    if (ch.sess.domain.empty()) {
        XMSG(1, " in=%02d: Premature AUTH", c);
        qn::fail_add("Command rejected: premature AUTH");
        reply(c, "503 Command AUTH not permitted before HELO/EHLO\r\n");
        return;
    }
    if (!ch.txn.revpath.empty()) {
        XMSG(1, " in=%02d: Late AUTH", c);
        qn::fail_add("Command rejected: late AUTH");
        reply(c, "503 Command AUTH rejected: not permitted after MAIL FROM\r\n");
        return;
    }
    if (ch.auth.authstate != AUTH_NONE || ch.auth.checking) {
        const bool done = authenticated(ch.auth.authstate);
        XMSG(1, " in=%02d: Duplicate AUTH command (%s)", c, done ? "already done" : "out of order");
        qn::fail_add("Command rejected: dup. AUTH");
        reply(c, done ? "503 Command AUTH rejected: you are already authenticated\r\n"
                      : "503 Command AUTH rejected: you are already partway thorugh the AUTH "
                        "process\r\n");
        return;
    }
    if (strcasecmp(mech.c_str(), "login") == 0) {
        XMSG(2, " in=%02d: Commencing AUTH LOGIN protocol", c);
        ch.auth.authstate = AUTH_REQNAME;
        // A client that sends the user name with the command (as RFC 4954
        // clients may) answers the first prompt before it is asked; taking
        // it as the answer keeps both sides in step, where a prompt would
        // make the client send its password as the user name.
        if (!init.empty()) {
            cmd_authgotuser(c, init.c_str());
            return;
        }
        reply(c, "334 VXNlcm5hbWU6\r\n");
        return;
    }
    if (strcasecmp(mech.c_str(), "cram-md5") == 0) {
        wipe(ch.auth.cramid);
        ch.auth.cramid = cram_challenge();
        XMSG(2, " in=%02d: Commencing AUTH CRAM-MD5 protocol", c);
        ch.auth.authstate = AUTH_REQCRAM;
        std::vector<char> b64(qn::encode_base64_size(ch.auth.cramid.size()));
        const int n = qn::encode_base64(ch.auth.cramid, b64);
        std::string out = "334 ";
        if (n > 0) out.append(b64.data(), static_cast<size_t>(n));
        out += "\r\n";
        reply(c, out.c_str());
        return;
    }
    if (strcasecmp(mech.c_str(), "plain") != 0) {
        XMSG(1, " in=%02d: Unsupported AUTH type", c);
        qn::fail_add("Command rejected: unsupported AUTH");
        reply(c, "503 Command AUTH rejected: That AUTH method is not available here\r\n");
        return;
    }
    if (init.empty()) {
        XMSG(1, " in=%02d: Invalid AUTH command: Zero length auth string", c);
        qn::fail_add("Command rejected: bad AUTH");
        reply(c, "503 Command AUTH rejected: must provide an authentication string\r\n");
        return;
    }
    Wiped user, pass;
    // The argument must decode whole into the codec's buffer.
    if (!auth_fits(init, AUTH_PLAIN_DECODED_MAX) ||
        !auth_plain_decode(init.c_str(), user.text, pass.text)) {
        XMSG(1, " in=%02d: Invalid AUTH command: Invalid auth string", c);
        qn::fail_add("Command rejected: bad AUTH");
        reply(c, "503 Command AUTH rejected: must provide a valid authentication string\r\n");
        return;
    }
    XMSG(2, " in=%02d: Dispatching AUTH PLAIN check for %s", c, qn::printable(user.text).c_str());
    blank_controls(user.text);
    blank_controls(pass.text);
    cmd_check(c, user.text, pass.text);
}

// --- AUTH LOGIN ----------------------------------------------------------------------

void cmd_authgotuser(int c, const char* line) {
    ASSERTCHAN(c);
    CChan& ch = chan_alloc(c);
    if (cancelled(c, ch, line)) return;
    wipe(ch.auth.authname);
    std::string name;
    if (!auth_decode(line ? line : "", name, kAuthDecodedMax)) {
        XMSG(1, " in=%02d: Could not decode username response", c);
        reply(c, "501 AUTH LOGIN protocol error: Could not decode username response\r\n");
        ch.auth.authstate = AUTH_NONE;
        return;
    }
    blank_controls(name);
    XMSG(2, " in=%02d: Got AUTH LOGIN username %s", c, qn::printable(name).c_str());
    reply(c, "334 UGFzc3dvcmQ6\r\n");
    ch.auth.authname = std::move(name);
    ch.auth.authstate = AUTH_REQPASS;
}

void cmd_authgotpass(int c, const char* line) {
    ASSERTCHAN(c);
    CChan& ch = chan_alloc(c);
    if (cancelled(c, ch, line)) return;
    Wiped pass;
    if (!auth_decode(line ? line : "", pass.text, kAuthDecodedMax)) {
        XMSG(1, " in=%02d: Could not decode password response", c);
        reply(c, "501 AUTH LOGIN protocol error: Could not decode password response\r\n");
        wipe(ch.auth.authname);
        ch.auth.authstate = AUTH_NONE;
        return;
    }
    blank_controls(pass.text);
    XMSG(2, " in=%02d: Dispatching AUTH LOGIN check for %s", c,
         qn::printable(ch.auth.authname).c_str());
    Wiped name;
    name.text = std::move(ch.auth.authname);
    ch.auth.authname.clear();
    cmd_check(c, name.text, pass.text);
}

// --- AUTH CRAM-MD5 -------------------------------------------------------------------

void cmd_authgotcram(int c, const char* line) {
    ASSERTCHAN(c);
    CChan& ch = chan_alloc(c);
    if (cancelled(c, ch, line)) return;
    const char* ip = tcp_chan_ipnum(c);
    Wiped key;
    if (!cram_find_key(c, key.text) || ch.auth.cramid.empty()) {
        wipe(ch.auth.cramid);
        XMSG(1, " in=%02d: Could not find CRAM-MD5 key for ip %s (%s)", c, ip,
             ch.sess.domain.empty() ? "unknown" : ch.sess.domain.c_str());
        reply(c, "501 AUTH CRAM-MD5 protocol error: Could not acquire key\r\n");
        ch.auth.authstate = AUTH_NONE;
        return;
    }
    // The challenge is good for this one answer, whatever it turns out to be.
    std::array<char, qn::kMd5TextSize> hex{};
    qn::md5_print(qn::md5_keyed(ch.auth.cramid, key.text), hex);
    Wiped expected;
    expected.text.assign(hex.data(), kCramDigestLen);
    explicit_bzero(hex.data(), hex.size());
    wipe(ch.auth.cramid);

    Wiped text;
    const bool decoded = auth_decode(line ? line : "", text.text, kAuthDecodedMax) != 0;
    const size_t b = decoded ? text.text.find(' ') : std::string::npos;
    if (!decoded || b == std::string::npos) {
        XMSG(1, " in=%02d: Could not decode CRAM-MD5 response from ip %s", c, ip);
        reply(c, "501 AUTH CRAM-MD5 protocol error: Could not decode response\r\n");
        ch.auth.authstate = AUTH_NONE;
        return;
    }
    const std::string user = text.text.substr(0, b);
    const std::string_view digest = std::string_view(text.text).substr(b + 1);
    // The user name becomes the session's authenticated user, which the
    // Received line and the statistics records carry: it may hold no
    // blank or control byte.
    if (!user_safetext(user) || !cram_digest_matches(expected.text, digest)) {
        XMSG(1, " in=%02d: Mismatching CRAM-MD5 response from user %s, ip %s", c,
             qn::printable(user).c_str(), ip);
        reply(c, "535 AUTH CRAM-MD5 failed\r\n");
        ch.auth.authstate = AUTH_NONE;
        return;
    }
    XMSG(2, " in=%02d: AUTH CRAM-MD5 succeeded for user %s, ip %s", c, qn::printable(user).c_str(),
         ip);
    reply(c, "235 Authentication succeeded\r\n");
    ch.auth.authstate = AUTH_SUCCESS;
    ch.auth.authuser = user;
    maybe_untarpit(ch);
}

// --- the check ---------------------------------------------------------------------------

void cmd_check(int c, std::string_view user_in, std::string_view password) {
    ASSERTCHAN(c);
    CChan& ch = chan_alloc(c);
    TCP_PAUSE(c);
    ch.auth.checking = 1;

    const std::string sent(user_in);
    std::string user = sent, domain;
    if (const size_t at = user.rfind('@'); at != std::string::npos) {
        domain = user.substr(at + 1);
        user.resize(at);
    } else {
        domain = guess_domain(c, sent, user);
        if (domain.empty()) {
            domain = qn::lib_domainname();
            XMSG(2, " in=%02d: Couldn't guess user %s's domain, assuming local user %s\n", c,
                 qn::printable(sent).c_str(), qn::printable(user).c_str());
        }
    }
    domain = qn::lower(domain);
    // Nothing of what follows may see a name it cannot use whole.
    if (!cmd_check_creds(c, sent, password) || !user_safetext(user) || !user_safetext(domain)) {
        cmd_check_done(c, kNotFound);
        return;
    }
    std::string prefixed = user;
    user_addprefix(prefixed, domain.c_str());

    const int method = lookup_method();
    if (method == kMethodInternal) {
        cmd_check_done(c, cmd_check_brindle(c, sent, user, domain, password).c_str());
        return;
    }
    if (method == kMethodUnix) {
        cmd_check_done(c, cmd_check_unix(c, sent, prefixed, domain, password).c_str());
        return;
    }
    Wiped req;
    req.text = check_request(user, prefixed, domain, password);
    if (req.text.size() > kLookupRequestMax) {
        // The queue would cut the line, and with it the password.
        XMSG(2, " in=%02d: refusing check for %s: the request would be cut", c,
             qn::printable(sent).c_str());
        cmd_check_done(c, kNotFound);
        return;
    }
    XMSG(2, " in=%02d: sending check for %s to external lookup", c, sent.c_str());
    if (!user_lookup_ask(req.text.c_str(), check_answer, c, domain.c_str())) {
        XMSG(4, " in=%02d: Lookup queue is full, check for %s not asked", c, sent.c_str());
        cmd_check_done(c, kQueueFull);
    }
}

void cmd_check_done(int c, const char* answer_in) {
    ASSERTCHAN(c);
    std::string answer = answer_in ? answer_in : "";
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    CChan* chp = chan_get(c);
    if (!chp || !chp->auth.checking) {
        XMSG(2, " in=%02d: Ignoring an authentication answer that no check waits for", c);
        return;
    }
    CChan& ch = *chp;
    ch.auth.checking = 0;
    tcp_unpause(c);
    ch.auth.authstate = AUTH_NONE;
    wipe(ch.auth.authname);

    if (answer.compare(0, 4, "-ERR") == 0) {
        XMSG(2, " in=%02d: AUTH failed", c);
        reply(c, "535 Authentication failed\r\n");
        return;
    }
    std::string user;
    if (answer.compare(0, 4, "+OK ") == 0) {
        const size_t e = answer.find(' ', 4);
        user = answer.substr(4, e == std::string::npos ? std::string::npos : e - 4);
    }
    if (answer.compare(0, 3, "+OK") != 0 || !user_safetext(user)) {
        XMSG(2, " in=%02d: AUTH dead or timed out", c);
        reply(c, "454 Temporary authentication failure, try again later\r\n");
        return;
    }
    XMSG(2, " in=%02d: AUTH succeeded", c);
    reply(c, "235 Authentication succeeded\r\n");
    ch.auth.authstate = auth_answer_state(answer);
    maybe_untarpit(ch);
    ch.auth.authuser = user;
}

}  // namespace mta
