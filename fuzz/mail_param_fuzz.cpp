// mail_param_fuzz.cpp - MAIL FROM: the reverse path and the ESMTP parameters.
//
// The input is the text of the four parameters MAIL is given by the command
// splitter (p1 with "FROM:" and the address, p2 to p4 the parameters),
// separated by line feeds; its first byte picks the settings that steer the
// checks (bracket fixing, bounce refusal, the message-size limit, the
// per-sender limit, banned senders).  Each input runs MAIL on a connection
// that has said HELO, then every field alone through the parameter check and
// the bracket fixer.  An accepted reverse path is "<>" or an address in
// angle brackets holding an '@', and the reply is one line ended by CR LF
// that carries printable ASCII only.
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"

namespace {

constexpr int kChan = 8;

long plenty_of_space(const char*) { return 1L << 30; }

void settings_for(uint8_t f) {
    using fuzzutil::setting;
    setting(qn::M_FIX_BRACKETS, f & 0x01 ? "true" : "");
    setting(qn::M_FAIL_BOUNCE, f & 0x02 ? "true" : "");
    setting(qn::M_MAX_MSGSIZE, f & 0x04 ? "100" : "");
    setting(qn::M_MAX_FROM, f & 0x08 ? "2" : "");
    setting(qn::M_BAN_MAILFROM, f & 0x10 ? "*@banned.test" : "");
}

bool one_line(const std::string& s) {
    return !s.empty() && fuzzutil::printable_lines(s) && s.find('\n') == s.size() - 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    mta::mail_set_freespace_for_test(plenty_of_space);
    qn::clock_set_for_test(1000000000);
    mta::cmd_mail_init(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    settings_for(data[0]);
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

    mta::chan_init(kChan);
    mta::CChan& ch = mta::chan_alloc(kChan);
    ch.state = mta::C_NORM;
    ch.sess.domain = "client.test";
    fuzzutil::written().clear();
    mta::cmd_mail(kChan, p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str());
    const std::string reply = fuzzutil::written();
    FUZZ_CHECK(one_line(reply));
    if (!ch.txn.revpath.empty()) {
        FUZZ_CHECK(reply == "250 Command MAIL OK\r\n");
        const std::string& r = ch.txn.revpath;
        FUZZ_CHECK(r.front() == '<' && r.back() == '>');
        FUZZ_CHECK(r == "<>" || r.find('@') != std::string::npos);
        // The sender's counter, as the end of an accepted message feeds it.
        mta::cmd_fromcount_add(r.c_str(), 1);
        FUZZ_CHECK(mta::cmd_fromcount_check(r.c_str()) >= 0);
    } else {
        FUZZ_CHECK(reply.compare(0, 4, "250 ") != 0);
    }

    for (const std::string& f : p) {
        fuzzutil::written().clear();
        int ok = mta::cmd_mail_param(kChan, f.c_str());
        FUZZ_CHECK(ok == 0 || ok == 1);
        FUZZ_CHECK(ok == 1 ? fuzzutil::written().empty() : one_line(fuzzutil::written()));
        std::string fixed = f;
        mta::cmd_fixbrackets(fixed);
        if (!f.empty() && f[0] == '<') {
            FUZZ_CHECK(fixed == f);  // already bracketed: left alone
        } else {
            FUZZ_CHECK(fixed.size() <= mta::kFixBracketsMax);
            FUZZ_CHECK(!fixed.empty() && fixed[0] == '<');
        }
    }

    mta::chan_clear(kChan, 0, __LINE__);
    ch.state = mta::C_CLOSED;
    mta::mail_reset_for_test();
    return 0;
}
