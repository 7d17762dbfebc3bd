// rcpt_param_fuzz.cpp - RCPT TO: the address and its DSN parameters.
//
// The input is the text of the four words RCPT is given by the command
// splitter (p1 with "TO:" and the address, p2 to p4 the parameters),
// separated by line feeds; its first byte picks the settings that steer the
// checks (bracket fixing, delayed refusals, a relay grant for the client,
// a message limit, banned recipients, a fallback address).  Each input runs
// RCPT on a connection that has a sender, with the internal user method, so
// that every resolution completes at once: the RCPT is answered with
// exactly one line ended by CR LF that carries printable ASCII only, no
// record ever names a remote mailbox unless the client may relay, no record
// is a program or file target or names a path (a wildcard host_domain
// takes any domain), and the channel is not left paused.  Then every field goes alone through the
// parameter parser, the final-mailbox judgement and the route and blank
// rewrites.
#include <string>
#include <vector>

#include "common/match.h"
#include "common/strings.h"
#include "fuzz_util.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/rcpt.h"
#include "quarnmta/commands/rcpt_internal.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"

namespace {

constexpr int kChan = 9;
int g_sock = -1;

void settings_for(uint8_t f) {
    using fuzzutil::setting;
    setting(qn::M_FIX_BRACKETS, f & 0x01 ? "true" : "");
    setting(qn::M_DELAY_BADRCPT, f & 0x02 ? "true" : "");
    setting(qn::M_FORWARD_FROM_IP, f & 0x04 ? "10.0.0.*" : "");
    qn::lib_prepfastmatchipconf(qn::M_FORWARD_FROM_IP, 1);
    setting(qn::M_MAX_RCPTS, f & 0x08 ? "1" : "");
    setting(qn::M_BAN_RCPTTO, f & 0x10 ? "*@banned.test" : "");
    setting(qn::M_FALLBACK_ADDRESS, f & 0x20 ? "*.example.test <fb@example.test>" : "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    qn::qnc_putn(qn::M_HOST_DOMAIN, "other.example.test");
    qn::qnc_putn(qn::M_HOST_DOMAIN, "*.wild.test");
    qn::qnc_put(qn::M_AUTHENT_METHOD, "brindle");
    qn::qnc_put(qn::M_DROP_PATH, "/nonexistent/mail/");
    qn::lib_prepdomtable(0);
    mta::lookup_init();
    qn::clock_set_for_test(1000000000);
    g_sock = dup(2);  // a descriptor of its own; nothing is written to it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    settings_for(data[0]);
    const bool relay = data[0] & 0x04;
    std::vector<std::string> p(1);
    for (size_t i = 1; i < size; i++) {
        if (data[i] == '\n') {
            if (p.size() == 4) break;
            p.emplace_back();
        } else {
            p.back() += data[i] ? static_cast<char>(data[i]) : ' ';
        }
    }
    p.resize(4);

    mta::TcpChan& t = mta::tcp_chan(kChan);
    t.sock = g_sock;
    t.state = mta::T_WAITCMD;
    t.ipnum = "10.0.0.5";
    mta::chan_init(kChan);
    mta::CChan& ch = mta::chan_alloc(kChan);
    ch.state = mta::C_NORM;
    ch.sess.domain = "client.test";
    ch.txn.revpath = "<sender@remote.test>";
    fuzzutil::written().clear();
    mta::cmd_rcpt(kChan, p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str());
    FUZZ_CHECK(fuzzutil::one_reply_line(fuzzutil::written()));
    FUZZ_CHECK(t.state != mta::T_PAUSED);
    FUZZ_CHECK(ch.txn.nusers == ch.txn.upto);
    for (const mta::fwddata& f : ch.txn.fwdfirst) {
        FUZZ_CHECK(f.uinfo.size() <= mta::kUinfoMax);
        // What a client types is never a program, a file or a path.
        FUZZ_CHECK(f.uinfo.compare(0, 9, "xspecial ") != 0);
        if (!f.uinfo.empty() && !f.cur)
            FUZZ_CHECK(f.path.find_first_of("/|\\") == std::string::npos);
        if (const size_t star = f.uinfo.find('*'); star != std::string::npos) {
            // The drop path stays in the drop directory: no component of it
            // leads out.
            const size_t end = f.uinfo.find('*', star + 1);
            const std::string drop = f.uinfo.substr(star + 1, end - star - 1);
            FUZZ_CHECK(drop.compare(0, 18, "/nonexistent/mail/") == 0);
            FUZZ_CHECK((drop + "/").find("/../") == std::string::npos);
        }
        FUZZ_CHECK(fuzzutil::no_controls(f.path) && fuzzutil::no_controls(f.orcpt));
        // A remote mailbox is recorded only for a client that may relay, or
        // as the configured fallback.
        if (!relay && f.uinfo.empty() && f.path != "<fb@example.test>" && f.path.size() >= 2) {
            const mta::FinalAddr fin = mta::rcpt_final(f.path.substr(1, f.path.size() - 2));
            FUZZ_CHECK(qn::lib_isme(fin.domain) != qn::DOM_REMOTE);
        }
    }

    for (const std::string& f : p) {
        mta::extrcpt e;
        std::string reply;
        const int ok = mta::rcpt_param_parse(f, e, reply);
        FUZZ_CHECK(ok == 0 || ok == 1);
        FUZZ_CHECK(ok == 1 ? reply.empty() : fuzzutil::one_reply_line(reply));
        FUZZ_CHECK((e.flags & ~0x78) == 0);
        FUZZ_CHECK(!((e.flags & 0x08) && (e.flags & 0x70)));
        for (char c : e.orcpt) FUZZ_CHECK(c > 0x20 && c < 0x7f);

        const mta::FinalAddr fin = mta::rcpt_final(f);
        std::string lowered = fin.domain;
        qn::strlwr(lowered);
        FUZZ_CHECK(lowered == fin.domain);
        std::string r = "<" + f + ">";
        mta::remove_route(r);
        FUZZ_CHECK(!r.empty() && r[0] == '<');
        std::string s = f;
        mta::cmd_rcpt_checkspaces(s);
        FUZZ_CHECK(s.size() == f.size() || s.size() == f.size() + 2);
    }

    mta::chan_clear(kChan, 0, __LINE__);
    ch.state = mta::C_CLOSED;
    t.sock = -1;
    t.state = mta::T_CLOSED;
    return 0;
}
