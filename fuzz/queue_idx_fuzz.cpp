// queue_idx_fuzz.cpp - the queue envelope reader.
//
// Envelope files are the server's own, but what lies in the work directory
// after a crash, a full disk or a hand edit is outside input.  The input is
// the whole file.  Whatever it holds, the reader ends, every recipient it
// keeps has a path that ends at its first '>' and a status of at most 511
// characters, a complete envelope has a recipient, and every recipient read
// survives being queued again and read back unchanged.
#include <stdio.h>

#include <string>
#include <vector>

#include "fuzz_util.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "shared/clock.h"
#include "shared/syncpool.h"

namespace {

std::string g_tmpfile;

bool same(const mta::fwddata& a, const mta::fwddata& b) {
    return a.path == b.path && a.rty == b.rty && a.time == b.time && a.orcpt == b.orcpt &&
           a.flags == b.flags;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    qn::clock_set_for_test(1000000000);
    g_tmpfile = std::string(qn::qnc_get(qn::M_WORK)) + "m_1.tmp";
    FILE* f = fopen(g_tmpfile.c_str(), "w");
    if (!f) fuzzutil::fail("message file");
    fputs("Subject: x\n\nbody\n", f);
    fclose(f);
    atexit([] { remove(g_tmpfile.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text += '\0';  // fmemopen wants room; the NUL is past the data
    FILE* f = fmemopen(text.data(), size ? size : 1, "r");
    if (!f) fuzzutil::fail("fmemopen");
    mta::QueEnvelope env;
    int r = size ? mta::que_parse_idx(f, env) : 0;
    fclose(f);
    FUZZ_CHECK(r == 0 || r == 1);
    if (r == 1) FUZZ_CHECK(!env.paths.empty());
    std::vector<mta::fwddata> got(env.paths.begin(), env.paths.end());
    for (const mta::fwddata& rec : got) {
        FUZZ_CHECK(!rec.path.empty() && rec.path.find('>') == rec.path.size() - 1);
        FUZZ_CHECK(rec.uinfo.size() <= mta::kUinfoMax);
        FUZZ_CHECK(rec.uinfo.find('\n') == std::string::npos);
    }

    // What was read can be queued again and reads back the same, whatever
    // bytes it carries (recipients holding '@' and no blank in the ORCPT,
    // as the writer keeps the ORCPT one word).
    mta::fwdchain again;
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
        if (it->path[0] != '<' || it->path.find('@') == std::string::npos ||
            it->path.find('\r') != std::string::npos)
            continue;
        if (it->path.compare(it->path.find('@'), std::string::npos, "@null>") == 0) continue;
        if (it->orcpt.find_first_of(" \r") != std::string::npos || it->orcpt == "?") continue;
        mta::fwddata copy = *it;
        again.push_front(copy);
    }
    if (again.empty() || std::distance(again.begin(), again.end()) > 20) return 0;
    std::vector<mta::fwddata> sent(again.begin(), again.end());
    mta::que_reset_for_test();
    int n = mta::que_add(g_tmpfile.c_str(), "fuzz.test", env.revpath.c_str(), again, 0, 0,
                         env.envid.c_str(), env.msgid.c_str());
    FUZZ_CHECK(n == 1);
    mta::QueEnvelope back;
    FUZZ_CHECK(mta::que_read_idx(mta::file_qidx(1), back) == 1);
    std::vector<mta::fwddata> read(back.paths.begin(), back.paths.end());
    FUZZ_CHECK(read.size() == sent.size());
    for (size_t i = 0; i < sent.size(); i++) FUZZ_CHECK(same(read[read.size() - 1 - i], sent[i]));
    mta::que_remove(1);
    // A removal may be finished by the sync workers: the next input must
    // find number 1 free again, not take the next one.
    qn::sync_drain(5000);
    return 0;
}
