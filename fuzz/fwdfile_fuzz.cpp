// fwdfile_fuzz.cpp - users' forward files and alias include files.
//
// The input is the text of one file.  Its lines go through the line
// splitter and the parsers of forward-file and include-file lines, whose
// results are checked; then the file is written to disk and read for real,
// as the forward file of a user with uid 1234 and as an include file, on a
// channel whose RCPT is being resolved with the internal user method.
// Every record made carries delivery information that fits, a program or
// file target from these files never runs as root, and every reply is
// whole lines of printable ASCII.
#include <unistd.h>

#include <string>

#include "common/match.h"
#include "fuzz_util.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/rcpt.h"
#include "quarnmta/commands/rcpt_internal.h"
#include "quarnmta/engine/lookup.h"
#include "quarnmta/engine/tcp.h"
#include "shared/clock.h"

namespace {

constexpr int kChan = 11;
int g_sock = -1;
std::string g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    qn::qnc_put(qn::M_AUTHENT_METHOD, "brindle");
    qn::qnc_put(qn::M_DROP_PATH, "/nonexistent/mail/");
    qn::lib_prepdomtable(0);
    mta::lookup_init();
    qn::clock_set_for_test(1000000000);
    g_sock = dup(2);
    g_file = std::string(qn::qnc_get(qn::M_WORK)) + "user.fwd";
    atexit([] { unlink(g_file.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int toolong = 0;
    for (const std::string& line : mta::user_file_lines(text, toolong)) {
        FUZZ_CHECK(line.size() <= mta::kFwdLineMax);
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        const mta::FwdLine l = mta::fwdfile_line(line, "dom.test");
        if (l.skip) {
            FUZZ_CHECK(l.targets.empty() && l.count == 0 && !l.keep);
        } else {
            FUZZ_CHECK(l.count >= 1);
            FUZZ_CHECK(static_cast<size_t>(l.count) >= l.targets.size());
            for (const std::string& tg : l.targets) FUZZ_CHECK(!tg.empty());
        }
        const std::string inc = mta::include_line(line);
        FUZZ_CHECK(inc.size() <= line.size());
        FUZZ_CHECK(inc.find('\n') == std::string::npos);
    }

    FILE* f = fopen(g_file.c_str(), "w");
    if (!f) fuzzutil::fail("cannot write the file");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);

    mta::TcpChan& t = mta::tcp_chan(kChan);
    t.sock = g_sock;
    t.state = mta::T_WAITCMD;
    t.ipnum = "10.0.0.5";
    mta::chan_init(kChan);
    mta::CChan& ch = mta::chan_alloc(kChan);
    ch.state = mta::C_NORM;
    ch.txn.revpath = "<sender@remote.test>";
    ch.txn.e_rcpt = mta::extrcpt{0, 1, "", "<bob@mail.example.test>"};
    ch.txn.nusers = ch.txn.upto = 1;  // the user's own lookup answered the RCPT
    fuzzutil::written().clear();
    mta::donealiases_clear();
    mta::process_userfwds(kChan, g_file.c_str(), 1234, 1234, "mail.example.test", "bob");
    mta::process_aliasfwds(kChan, g_file.c_str(), "team@mail.example.test");
    FUZZ_CHECK(fuzzutil::printable_lines(fuzzutil::written()));
    for (const mta::fwddata& r : ch.txn.fwdfirst) {
        FUZZ_CHECK(r.uinfo.size() <= mta::kUinfoMax);
        if (r.uinfo.compare(0, 9, "xspecial ") == 0) {
            // "xspecial <address> <uid>/<gid> <target>": never uid 0.
            const size_t b = r.uinfo.find(' ', 9);
            FUZZ_CHECK(b != std::string::npos);
            FUZZ_CHECK(r.uinfo.compare(b + 1, 2, "0/") != 0);
            FUZZ_CHECK(r.uinfo.compare(b + 1, 1, "-") != 0);
        }
    }
    FUZZ_CHECK(ch.txn.usrfwdlvl == 0);

    mta::chan_clear(kChan, 0, __LINE__);
    ch.state = mta::C_CLOSED;
    t.sock = -1;
    t.state = mta::T_CLOSED;
    return 0;
}
