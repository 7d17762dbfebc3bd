// auth_fuzz.cpp - SMTP AUTH: the AUTH command lines, the continuation lines
// of LOGIN and CRAM-MD5 and the answers of the authentication processes.
//
// The input's first byte picks the lookup method (internal, system password
// file, authentication processes), whether the connection says HELO first
// and whether CRAM-MD5 has a key.  The rest is lines, each handed over as
// the channel layer does, except for four marks in its first byte: 0x01
// answers the oldest request queued for the authentication processes with
// the rest of the line (dropped, as the request queue drops it, when its
// connection was reset or went since); 0x02 answers a running CRAM-MD5
// challenge rightly, for the user name that follows; 0x03 starts a new
// connection on the channel (the requests of the old one stay queued);
// 0x04 hands the rest of the line to the completion of a check directly,
// as a stray answer would come.
//
// Invariants after every line: a success names a user without blank or
// control byte (PLAIN and LOGIN by the internal method: one that begins with
// the built-in word); a challenge is held only while its answer is awaited,
// a LOGIN user name only while its password is; the channel is paused
// exactly while a check waits; every request queued is "check", a user and a
// password, without control bytes, uncut; an answer that no check waits for
// changes nothing and writes nothing.  Every reply is whole printable lines.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "quarnmta/commands/auth.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/userlookup.h"
#include "quarnmta/commands/userlookup_internal.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/lookup_internal.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"
#include "shared/codec.h"

namespace {

constexpr int kChan = 7;
constexpr const char* kWord = "qtest";
constexpr const char* kKey = "fuzzkey";
int g_sock = -1;

struct Asked {
    std::string name;
    mta::lookup_fn fn;
    int n;
    std::string dom;
    uint32_t gen, fgen;  // the generations the request queue checks
};
std::vector<Asked> g_asked;

uint32_t flushgen(int n) { return mta::lookup_state().flushgen[static_cast<size_t>(n)]; }

int keep(const char* name, mta::lookup_fn fn, int n, const char* dom) {
    g_asked.push_back({name, fn, n, dom ? dom : "", mta::tcp_chan_gen(n), flushgen(n)});
    return 1;
}

bool safe_user(const std::string& u) {
    if (u.empty()) return false;
    for (char c : u)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    return true;
}

void check_request(const std::string& req) {
    FUZZ_CHECK(req.size() <= mta::kLookupRequestMax);
    for (char c : req) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    FUZZ_CHECK(req.compare(0, 6, "check ") == 0);
    const size_t b1 = 5, b2 = req.find(' ', b1 + 1);
    FUZZ_CHECK(b2 != std::string::npos && b2 > b1 + 1);
    FUZZ_CHECK(req.find(' ', b2 + 1) == std::string::npos);
}

std::string b64(const std::string& text) {
    std::vector<char> buf(qn::encode_base64_size(text.size()));
    const int n = qn::encode_base64(text, buf);
    return n < 0 ? "" : std::string(buf.data(), static_cast<size_t>(n));
}

// Whether the command line is an ETRN, as the verb table reads it (the
// verb after any leading blanks and control bytes, in any letter case).
bool is_etrn(const std::string& line) {
    size_t i = 0;
    while (i < line.size() && static_cast<unsigned char>(line[i]) <= ' ') i++;
    return strncasecmp(line.c_str() + i, "ETRN", 4) == 0;
}

void check_state(int method, bool by_cram) {
    const mta::CChan& ch = mta::chan_alloc(kChan);
    const mta::AuthState a = ch.auth.authstate;
    const bool ok =
        a == mta::AUTH_SUCCESS || a == mta::AUTH_RLYSUCCESS || a == mta::AUTH_NORLYSUCCESS;
    if (ok) {
        FUZZ_CHECK(safe_user(ch.auth.authuser));
        if (method == mta::kMethodInternal && !by_cram)
            FUZZ_CHECK(ch.auth.authuser.compare(0, strlen(kWord), kWord) == 0);
    }
    FUZZ_CHECK(ch.auth.cramid.empty() || a == mta::AUTH_REQCRAM);
    FUZZ_CHECK(ch.auth.authname.empty() || a == mta::AUTH_REQPASS);
    const bool paused = mta::tcp_chan(kChan).state == mta::T_PAUSED;
    FUZZ_CHECK(paused == (ch.auth.checking != 0));
    if (method != mta::kMethodExternal) FUZZ_CHECK(!paused);
}

void new_connection(bool helo) {
    mta::TcpChan& t = mta::tcp_chan(kChan);
    t.sock = g_sock;
    t.state = mta::T_WAITCMD;
    t.ipnum = "10.0.0.5";
    t.ipus = "192.0.2.1";
    t.ipname = "client.example.test";
    mta::chan_init(kChan);
    mta::chan_alloc(kChan).state = mta::C_NORM;
    if (helo) mta::cmd_event(kChan, "EHLO client.test", mta::CE_LINE);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    qn::clock_set_for_test(1000000000);
    g_sock = dup(2);  // a descriptor of its own; nothing is written to it
    mta::userlookup_set_queue_for_test(keep);
    // A domain's own password file for the system method (an MD5 crypt
    // hash keeps the checks quick).
    static std::string pw = std::string(qn::qnc_get(qn::M_WORK)) + "auth.passwd";
    FILE* f = fopen(pw.c_str(), "w");
    if (!f) fuzzutil::fail("password file");
    fputs("alice:$1$saltsalt$RwMqRjSWhXMKbW72DwzGd1:1:1::/home/alice:/bin/sh\nnopw::1:1:::\n", f);
    fclose(f);
    atexit([] { unlink(pw.c_str()); });
    qn::qnc_put(qn::M_VDOMAIN_PASSWD, ("mail.example.test " + pw).c_str());
    qn::qnc_put(qn::C_BUILTIN_AUTH_WORD, kWord);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const int method = (flags & 3) == 0   ? mta::kMethodInternal
                       : (flags & 3) == 1 ? mta::kMethodUnix
                                          : mta::kMethodExternal;
    mta::lookup_set_method_for_test(method);
    fuzzutil::setting(qn::M_CRAM_KEY, flags & 0x08 ? "10.0.0.* fuzzkey" : "");
    fuzzutil::setting(qn::M_AUTHENT_DOMAIN, flags & 0x10 ? "true" : "");
    fuzzutil::setting(qn::M_TARPIT_EXCEPT, flags & 0x20 ? "smtp_auth" : "");
    g_asked.clear();
    new_connection(flags & 0x04);
    fuzzutil::written().clear();
    mta::TcpChan& t = mta::tcp_chan(kChan);
    mta::CChan& ch = mta::chan_alloc(kChan);
    bool by_cram = false;

    std::string line;
    for (size_t i = 1; i <= size; i++) {
        if (i < size && data[i] != '\n') {
            line += data[i] ? static_cast<char>(data[i]) : ' ';
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t asked_before = g_asked.size();
        const mta::ChanAuth before = ch.auth;
        const unsigned char mark = line.empty() ? 0 : static_cast<unsigned char>(line[0]);
        if (mark == 0x01) {
            if (!g_asked.empty()) {
                const Asked a = g_asked.front();
                g_asked.erase(g_asked.begin());
                if (mta::tcp_chan_gen(a.n) == a.gen && flushgen(a.n) == a.fgen) {
                    mta::chandoms(a.n) = a.dom;
                    a.fn(a.n, line.c_str() + 1);
                    if (ch.auth.authstate != before.authstate) by_cram = false;
                }
            }
        } else if (mark == 0x04) {
            const size_t out = fuzzutil::written().size();
            mta::cmd_check_done(kChan, line.c_str() + 1);
            if (!before.checking) {
                FUZZ_CHECK(ch.auth == before);
                FUZZ_CHECK(fuzzutil::written().size() == out);
            } else if (ch.auth.authstate != before.authstate) {
                by_cram = false;
            }
        } else if (mark == 0x02) {
            if (!ch.auth.cramid.empty()) {
                std::array<char, qn::kMd5TextSize> hex{};
                qn::md5_print(qn::md5_keyed(ch.auth.cramid, kKey), hex);
                const std::string answer = b64(line.substr(1) + " " + hex.data());
                mta::cmd_event(kChan, answer.c_str(), mta::CE_LINE);
                by_cram = true;
            }
        } else if (mark == 0x03) {
            new_connection(true);
            by_cram = false;
        } else if (is_etrn(line)) {
            // ETRN pauses its channel until a queue scan that this harness
            // never runs answers it; the queue's own tests cover it.
        } else if (t.state != mta::T_PAUSED) {
            // A paused channel takes no lines; the channel layer holds them.
            mta::cmd_event(kChan, line.c_str(), mta::CE_LINE);
            if (ch.auth.authstate != before.authstate) by_cram = false;
        }
        for (size_t k = asked_before; k < g_asked.size(); ++k) check_request(g_asked[k].name);
        check_state(method, by_cram);
        line.clear();
        // A closing connection takes no more commands.
        if (t.state == mta::T_CLOSING) break;
    }
    FUZZ_CHECK(fuzzutil::printable_lines(fuzzutil::written()));

    mta::chan_clear(kChan, 0, __LINE__);
    ch.state = mta::C_CLOSED;
    t.sock = -1;
    t.state = mta::T_CLOSED;
    return 0;
}
