// sched_idx_fuzz.cpp - the queue index's reader of envelope files.
//
// The scheduler reads the recipient lines of every queue file it loads,
// and what lies in the work directory after a crash or a hand edit is
// outside input.  The input is the whole envelope file; it is loaded for
// the periodic rule and for an ETRN.  Whatever it holds, the reader ends,
// loads no more entries than the file has recipient lines, files every
// entry under this queue file with a lower-case domain, and the entries all
// go when the file is dropped.
#include <stdio.h>

#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "quarnmta/queue/queue.h"
#include "quarnmta/queue/queue_internal.h"
#include "quarnmta/queue/sched_internal.h"
#include "shared/clock.h"

namespace {
int count_lines(std::string_view text, std::string_view start) {
    int n = 0;
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        if (e == std::string_view::npos) e = text.size();
        if (text.substr(p, e - p).starts_with(start)) n++;
        p = e + 1;
    }
    return n;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    qn::clock_set_for_test(1700000000);
    qn::qnc_putn(qn::M_SUSPEND_DOMAIN, "*.held.test");
    // Names kept past the statics' destruction, for the exit handler.
    static const std::string* idx = new std::string(mta::file_qidx(1));
    atexit([] { remove(idx->c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    FILE* f = fopen(mta::file_qidx(1), "w");
    if (!f) fuzzutil::fail("envelope file");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    mta::que_reset_for_test();
    mta::que_remember(1);
    const int lines = count_lines(text, "fwd: ");
    for (const char* domain : {static_cast<const char*>(nullptr), "*.test", "x.test"}) {
        const int got = mta::que_readin(1, mta::que_retry_seconds() + 300, domain);
        FUZZ_CHECK(got >= 0 && got <= lines);
        FUZZ_CHECK(mta::que_numint() == got);
        for (const mta::q_entry& e : mta::que_entries(1)) {
            FUZZ_CHECK(e.qfile == 1 && e.busy == 0);
            for (char c : e.qdst) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        }
        std::string dst;
        const int n = mta::que_next(dst, 0);
        FUZZ_CHECK(n == -1 || n == 1);
        mta::que_reread(1, 0);
        FUZZ_CHECK(mta::que_numint() == 0 && mta::que_havegot(1) == 0);
    }
    return 0;
}
