// control_fuzz.cpp - control command lines (XTRAUTH, XQUARNCTL) and the
// arguments of their subcommands.
//
// The input is one subcommand with its arguments per line (a NUL arrives as
// a blank, as the channel layer reads it).  Its first byte picks how the
// password is given: the challenge answer after XTRAUTH, the password in
// clear, or a word of the input itself; and whether the peer is the
// loopback address.  Each line is sent as the control client sends it,
// through cmd_event; subcommands that stop the process, hold the loop,
// reload the settings or only list what the process holds are left out.
// Every reply must be whole lines that carry printable ASCII only, ended by
// CR LF (the listings of the channels, the queue and the like end their
// lines with LF alone), and the data log's form of the line never shows
// its first word, the password.  The trace of varaviz_test is the rule
// engine's own text, in lines ended by LF that may quote 8-bit message
// text: it must carry no control byte but its line ends.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "common/strings.h"
#include "fuzz_util.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/cmd.h"
#include "quarnmta/commands/control.h"
#include "quarnmta/commands/control_internal.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"
#include "shared/ctlpass.h"

namespace {

constexpr int kChan = 7;
constexpr const char* kPassword = "fuzz-ctl-word";
int g_sock = -1;

void no_exit(int) {}

// The subcommand of a whole command line as the command's own splitter
// cuts it: the word after the password, which is the first word of the
// line or stands before it (and takes the next word too when it ends in
// ':'); in lower case, to leave out more rather than less.
std::string subcommand(const std::string& full) {
    std::vector<char> buf(full.begin(), full.end());
    buf.push_back(0);
    char* words[mta::kCmdSplitRoom];
    const int n = qn::cmd_split(buf.data(), words, mta::kCmdSplitRoom);
    int i = 1;
    if (i < n) {
        const size_t len = std::strlen(words[i]);
        i++;
        if (len > 0 && words[i - 1][len - 1] == ':' && i < n) i++;
    }
    std::string sub = i < n ? words[i] : "";
    for (char& c : sub) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return sub;
}

bool left_out(const std::string& full) {
    const std::string sub = subcommand(full);
    for (const char* s : {"shutdown", "die", "reload", "sleep", "pause", "sendlog", "quiet",
                          "countfiles", "trace", "profile", "showfiles"})
        if (sub == s) return true;
    return false;
}

bool printable_listing(const std::string& text) {
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\r' && c != '\n') || u > 0x7e) return false;
    }
    return text.empty() || text.back() == '\n';
}

bool no_control_bytes(const std::string& text) {
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\r' && c != '\n') || u == 0x7f) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    qn::clock_set_for_test(1000000000);
    mta::control_set_exit_for_test(no_exit);
    if (qn::save_pass(kPassword, qn::qnc_get(qn::M_WORK)) != qn::kPassOk)
        fuzzutil::fail("save_pass");
    atexit([] { unlink((std::string(qn::qnc_get(qn::M_WORK)) + "ctlpass.dat").c_str()); });
    g_sock = dup(2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t how = data[0];
    mta::control_reset_for_test();
    mta::control_set_exit_for_test(no_exit);
    mta::TcpChan& t = mta::tcp_chan(kChan);
    t.sock = g_sock;
    t.state = mta::T_WAITCMD;
    t.ipnum = how & 0x04 ? "10.0.0.5" : "127.0.0.1";
    t.ipname = "client.example.test";
    mta::chan_init(kChan);
    mta::chan_alloc(kChan).state = mta::C_NORM;
    fuzzutil::written().clear();

    std::string line;
    for (size_t i = 1; i <= size; i++) {
        if (i < size && data[i] != '\n') {
            line += data[i] ? static_cast<char>(data[i]) : ' ';
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        {
            std::string p1;
            switch (how & 0x03) {
                case 0:
                    mta::cmd_event(kChan, "XTRAUTH", mta::CE_LINE);
                    p1 = std::to_string(qn::lib_hash(kPassword, mta::chan_alloc(kChan).sess.seed));
                    break;
                case 1:
                    p1 = kPassword;
                    break;
                default:
                    p1 = "";  // the line's first word stands for the password
                    break;
            }
            const std::string full = "xquarnctl " + (p1.empty() ? "" : p1 + " ") + line;
            if (left_out(full)) {
                line.clear();
                continue;
            }
            std::string masked;
            FUZZ_CHECK(mta::cmd_maskcontrol(full.c_str(), masked));
            FUZZ_CHECK(masked.compare(0, 14, "xquarnctl xxxx") == 0);
            const size_t out = fuzzutil::written().size();
            mta::cmd_event(kChan, full.c_str(), mta::CE_LINE);
            if (t.state == mta::T_PAUSED) mta::tcp_unpause(kChan);
            if (subcommand(full) == "varaviz_test") {
                FUZZ_CHECK(no_control_bytes(fuzzutil::written().substr(out)));
                fuzzutil::written().resize(out);
            }
        }
        line.clear();
        if (t.state == mta::T_CLOSING) break;
    }
    FUZZ_CHECK(printable_listing(fuzzutil::written()));

    mta::chan_clear(kChan, 0, __LINE__);
    mta::chan_alloc(kChan).state = mta::C_CLOSED;
    t.sock = -1;
    t.state = mta::T_CLOSED;
    return 0;
}
