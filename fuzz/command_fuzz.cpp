// command_fuzz.cpp - command lines of the SMTP command phase.
//
// The input is what a client sends after the greeting, one command per line
// (a NUL arrives as a blank, as the channel layer reads it).  Its first byte
// picks a few settings that steer the verbs (bracket fixing, bounce refusal,
// the bad-command limit, the drop rules, VRFY answers, EHLO keywords), its
// second the AUTH state the connection starts in.  The lines go through cmd_event
// as the channel layer hands them over; the connection record starts afresh
// for every input.  Every reply must be whole lines ended by CR LF that
// carry printable ASCII only, whatever the client sent.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"

namespace {

constexpr int kChan = 6;
int g_sock = -1;

long plenty_of_space(const char*) { return 1L << 30; }

void settings_for(uint8_t f) {
    using fuzzutil::setting;
    setting(qn::M_FIX_BRACKETS, f & 0x01 ? "true" : "");
    setting(qn::M_FAIL_BOUNCE, f & 0x02 ? "true" : "");
    setting(qn::M_BAD_COMMANDS, f & 0x04 ? "3" : "");
    qn::qnc_remove(qn::M_DROP_CONNECTION);
    if (f & 0x08) {
        qn::qnc_putn(qn::M_DROP_CONNECTION, "mail *@evil.test>");
        qn::qnc_putn(qn::M_DROP_CONNECTION, "* *spam*");
    }
    setting(qn::C_FAKE_VERIFY, f & 0x10 ? "true" : "reject");
    setting(qn::M_SHOW_EHLO, f & 0x20 ? "8bit" : "");
    setting(qn::M_MAX_MSGSIZE, f & 0x20 ? "100" : "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    mta::mail_set_freespace_for_test(plenty_of_space);
    qn::clock_set_for_test(1000000000);
    mta::cmd_mail_init(0);
    g_sock = dup(2);  // a descriptor of its own; nothing is written to it
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    settings_for(data[0]);
    mta::TcpChan& t = mta::tcp_chan(kChan);
    t.sock = g_sock;
    t.state = mta::T_WAITCMD;
    t.ipnum = "10.0.0.5";
    t.ipname = "client.example.test";
    mta::chan_init(kChan);
    mta::CChan& ch = mta::chan_alloc(kChan);
    ch.state = mta::C_NORM;
    ch.auth.authstate = static_cast<mta::AuthState>(data[1] % 7);
    fuzzutil::written().clear();

    std::string line;
    for (size_t i = 2; i <= size; i++) {
        if (i < size && data[i] != '\n') {
            line += data[i] ? static_cast<char>(data[i]) : ' ';
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        mta::cmd_event(kChan, line.c_str(), mta::CE_LINE);
        line.clear();
        // A closing connection takes no more commands.
        if (t.state == mta::T_CLOSING) break;
    }
    FUZZ_CHECK(fuzzutil::printable_lines(fuzzutil::written()));

    mta::chan_clear(kChan, 0, __LINE__);
    ch.state = mta::C_CLOSED;
    t.sock = -1;
    t.state = mta::T_CLOSED;
    mta::mail_reset_for_test();
    return 0;
}
