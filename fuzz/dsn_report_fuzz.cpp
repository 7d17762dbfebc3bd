// dsn_report_fuzz.cpp - the delivery status reports.
//
// A report is built from a queue file's recipients, whose status texts are
// the replies of other servers and whose ORCPT values and addresses came
// from clients: outside input all of it.  The input's first byte chooses
// the report's options (delay report, a peer with DSN, the RET flags and
// bounce_body), the rest is the envelope file the recipients are read
// from, their states taken from their statuses as the sender takes them.
// Whatever it holds, a report is written exactly when the sender is real
// and some recipient is to be told; its header and status parts are lines
// of printable ASCII no longer than SMTP allows, with one Final-Recipient
// and one Action per recipient told, and the report ends with its closing
// boundary.
#include <stdio.h>

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "quarnmta/queue/bounce.h"
#include "quarnmta/queue/queue.h"
#include "shared/clock.h"

namespace {
std::string g_itm;

mta::FwdState state_of(const std::string& status) {
    const char c = status.empty() ? 0 : status[0];
    return c == '2'   ? mta::FwdState::SENT
           : c == '4' ? mta::FwdState::RETRY
           : c == '5' ? mta::FwdState::FAILED
                      : mta::FwdState::NONE;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    qn::clock_set_for_test(1700000000);
    g_itm = std::string(qn::qnc_get(qn::M_WORK)) + "q_7.itm";
    FILE* f = fopen(g_itm.c_str(), "w");
    if (!f) fuzzutil::fail("message file");
    fputs("Subject: x\nMessage-ID: <1@x>\n\nbody\n.. stuffed\n", f);
    fclose(f);
    atexit([] { remove(g_itm.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const unsigned opt = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text += '\0';
    FILE* f = fmemopen(text.data(), size > 1 ? size - 1 : 1, "r");
    if (!f) fuzzutil::fail("fmemopen");
    mta::QueEnvelope env;
    if (size > 1) mta::que_parse_idx(f, env);
    fclose(f);
    for (mta::fwddata& r : env.paths) r.state = state_of(r.uinfo);
    static const char* bodies[] = {"false", "true", "always", "ALWAYS"};
    fuzzutil::setting(qn::M_BOUNCE_BODY, bodies[(opt >> 4) & 3]);

    mta::DsnSource src;
    src.revpath = env.revpath;
    src.envid = env.envid;
    src.flags = static_cast<int>((opt >> 2) & 3) << 1;
    src.fwds = &env.paths;
    src.gotdsn = (opt >> 1) & 1;
    src.delay = opt & 1;
    src.itm = g_itm;
    std::string report, msgid;
    const bool made = mta::send_dsn_text(src, report, msgid);

    int told = 0;
    for (const mta::fwddata& r : env.paths)
        if (mta::dsn_class(r, src.delay, src.gotdsn) != mta::NONE) told++;
    const bool real = !env.revpath.empty() && env.revpath != "<>";
    if (!made) {
        FUZZ_CHECK(report.empty());
        // Only a sender that is no address once its route is gone.
        FUZZ_CHECK(!real || told == 0 || env.revpath.size() <= 3 || env.revpath.starts_with("<@"));
        return 0;
    }
    FUZZ_CHECK(real && told > 0 && !msgid.empty());
    const std::string boundary = msgid + "/" + static_cast<char>('A' + qn::clock_now() % 26);
    const size_t quoted = report.find("\n--" + boundary + "\nContent-Type: message/rfc822\n\n");
    FUZZ_CHECK(quoted != std::string::npos);
    std::string_view head(report.data(), quoted);
    size_t p = 0;
    int finals = 0, actions = 0;
    while (p < head.size()) {
        size_t e = head.find('\n', p);
        FUZZ_CHECK(e != std::string_view::npos);
        std::string_view line = head.substr(p, e - p);
        FUZZ_CHECK(line.size() <= 998);
        for (char c : line) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
        if (line.starts_with("Final-Recipient: ")) finals++;
        if (line.starts_with("Action: ")) actions++;
        p = e + 1;
    }
    FUZZ_CHECK(finals == told && actions == told);
    const std::string close = "\n--" + boundary + "--\n";
    FUZZ_CHECK(report.size() > close.size());
    FUZZ_CHECK(report.compare(report.size() - close.size(), close.size(), close) == 0);
    return 0;
}
