// loops_payload_fuzz.cpp - the payloads loops send each other: a control
// session handed to the first loop, its answer, a worker's statistics, and
// the spare files the first loop hands a worker.
//
// Every decoder reads only within the packet, and what it takes is within
// its bounds: the channel inside the table, the texts within their lengths,
// the input within the line buffer, an AUTH state that is no exchange under
// way, bad names that are names.  A payload taken is the encoding of what
// was taken, byte for byte: nothing is read twice or skipped.  A spare
// handed over is of the worker's own numbers and names a spare file, never
// another path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "quarnmta/commands/chan.h"
#include "quarnmta/commands/control_internal.h"
#include "quarnmta/engine/stats.h"
#include "quarnmta/engine/tcp.h"
#include "quarnmta/queue/queue_internal.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzutil::init_units();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    mta::CtlHandOver h;
    if (mta::ctl_handover_decode(in.data(), in.size(), h)) {
        check(h.chan >= 0 && h.chan < mta::MAX_CHANS);
        check(!h.ipnum.empty() && h.ipnum.size() <= mta::kCtlAddrMax);
        check(h.ipus.size() <= mta::kCtlAddrMax && h.ipname.size() <= mta::kCtlNameTextMax);
        check(!h.line.empty() && h.line.size() <= mta::kCtlLineMax);
        check(h.input.size() <= static_cast<size_t>(mta::IN_BUFFER));
        check(h.authstate == static_cast<int>(mta::AUTH_NONE) ||
              h.authstate == static_cast<int>(mta::AUTH_SUCCESS) ||
              h.authstate == static_cast<int>(mta::AUTH_RLYSUCCESS) ||
              h.authstate == static_cast<int>(mta::AUTH_NORLYSUCCESS));
        check(mta::ctl_handover_encode(h) == in);
    }
    mta::CtlTaken t;
    if (mta::ctl_taken_decode(in.data(), in.size(), t)) {
        check(t.chan >= 0 && t.chan < mta::MAX_CHANS);
        check(mta::ctl_taken_encode(t) == in);
    }
    mta::StatsDelta d;
    if (mta::stats_delta_decode(in.data(), in.size(), d)) {
        check(d.readbytes >= 0 && d.writebytes >= 0);
        check(d.badnames.size() <= static_cast<size_t>(mta::kBadNames));
        for (const mta::BadName& b : d.badnames)
            check(!b.name.empty() && b.name.size() <= mta::kBadNameMax && b.count >= 1);
        check(d.fails.size() <= static_cast<size_t>(qn::kFailTypes));
        for (const qn::FailCount& f : d.fails)
            check(!f.text.empty() && f.text.size() <= mta::kStatsFailTextMax && f.count >= 1);
        for (int v : d.rtysent) check(v >= 0);
        check(mta::stats_delta_encode(d) == in);
    }
    std::vector<mta::SpareGift> gifts;
    if (mta::que_spares_decode(in.data(), in.size(), 3, 1, gifts)) {
        check(gifts.size() <= (in.size() - 4) / 24);
        for (const mta::SpareGift& g : gifts) {
            check(g.n >= 1 && g.n < mta::QUE_RESERVED && g.n % 3 == 1);
            check(g.size >= -1 && g.size <= mta::kSpareMaxBytes);
            check(g.name.compare(0, 7, "qspare_") == 0);
            const size_t us = g.name.find('_', 7);
            check(us != std::string::npos && us > 7 && us + 1 < g.name.size());
            check(g.name.find_first_not_of("0123456789", 7) == us);
            check(g.name.find_first_not_of("0123456789", us + 1) == std::string::npos);
        }
    } else {
        check(gifts.empty());
    }
    return 0;
}
