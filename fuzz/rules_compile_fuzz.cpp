// rules_compile_fuzz.cpp - the rule compiler on any rules file, and the
// program it makes run once over a small message.
//
// The input is the rules file.  Includes are confined to the target's work
// directory (a rules file naming a device must not hang the run).  The
// compile either fails or gives a program within the name tables' bounds
// whose statements carry excerpts of at most 100 characters; the run gives
// 0 or 1 with a reason, marks only the recipients it was given and leaves a
// message file behind.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "quarnmta/rules/rules_internal.h"

namespace {

std::string& work() {
    static std::string w;
    return w;
}

void quiet(const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    work() = qn::qnc_get(qn::M_WORK);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string rules(reinterpret_cast<const char*>(data), size);
    const std::string file = work() + "fuzz.rul";
    const std::string msg = work() + "fuzz.msg";
    FILE* f = fopen(file.c_str(), "w");
    if (!f) fuzzutil::fail("rules file");
    fwrite(rules.data(), 1, rules.size(), f);
    fclose(f);
    f = fopen(msg.c_str(), "w");
    if (!f) fuzzutil::fail("message file");
    fputs("From: <a@x.test>\nTo: <b@x.test>\nSubject: hello world\n\nbody http://x.test/%41\n", f);
    fclose(f);

    mta::DfState& s = mta::df();
    mta::dfilter_emsg(quiet);
    mta::dfilter_imsg(quiet);
    s.confine = work();
    mta::fprog_ptr prog = mta::dfilter_compile(file);
    s.confine.clear();
    if (prog) {
        FUZZ_CHECK(prog->headers.size() <= static_cast<size_t>(mta::kHeadersMax));
        FUZZ_CHECK(prog->flags.size() <= static_cast<size_t>(mta::kFlagsMax));
        for (const mta::LINE& l : prog->lines) {
            FUZZ_CHECK(l.src.size() <= mta::kExcerpt);
            FUZZ_CHECK(l.action >= 0 && l.action < mta::A_COUNT);
        }
        mta::fwdchain r;
        mta::fwddata a;
        a.path = "<b@x.test>";
        r.push_front(a);
        a.path = "<c@x.test>";
        r.push_front(a);
        std::string reason;
        const int rc = mta::dfilter_do(-1, *prog, msg, r, reason);
        FUZZ_CHECK(rc == 0 || rc == 1);
        int n = 0;
        for (const mta::fwddata& x : r) {
            n++;
            FUZZ_CHECK(x.uinfo.size() <= 200);
            if (rc == 0) FUZZ_CHECK(x.cur == 1);
        }
        FUZZ_CHECK(n == 2);
        FILE* m = fopen(msg.c_str(), "r");
        FUZZ_CHECK(m != nullptr);
        fclose(m);
    }
    unlink(file.c_str());
    unlink(msg.c_str());
    unlink((work() + "df_send.tmp").c_str());
    unlink((msg + "_new").c_str());
    return 0;
}
